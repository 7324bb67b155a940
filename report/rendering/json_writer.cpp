/*
 * Builds JSON by appending to one string, with a stack of closing characters for the containers
 * still open. Values reach separate(), which decides on the comma, directly or through open() and
 * literal(); key() leaves a flag so that its value gets none. The caller keeps JSON's order, with
 * a key before the value of each member of an object.
 */
#include "json_writer.h"

#include <cstdio>
#include <utility>

#include "output.h"

namespace udprtt::report {

void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

void JsonWriter::quoted(std::string_view safe) {
  out_ += '"';
  for (char c : safe) {
    // The unsigned value keeps bytes from 0x80 up out of the control range; as a signed char they
    // would fall below 0x20, so this lets UTF-8 pass through whole.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out_ += '\\';
      out_ += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out_ += escaped;
    } else {
      out_ += c;
    }
  }
  out_ += '"';
}

JsonWriter& JsonWriter::open(char opener, char closer) {
  separate();
  out_ += opener;
  closers_.push_back(closer);
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::object() {
  return open('{', '}');
}

JsonWriter& JsonWriter::array() {
  return open('[', ']');
}

JsonWriter& JsonWriter::end() {
  if (closers_.empty()) return *this;
  out_ += closers_.back();
  closers_.pop_back();
  // The parent now holds the container just closed, so its next item needs a comma even after an
  // empty child.
  first_ = false;
  after_key_ = false;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  quoted(name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view safe) {
  separate();
  quoted(safe);
  return *this;
}

JsonWriter& JsonWriter::string_or_null(const std::optional<std::string>& safe) {
  return safe ? string(*safe) : null();
}

JsonWriter& JsonWriter::text(std::string_view raw) {
  // printable() escapes first and quoted() then doubles its backslashes: byte 0x1b ends as \\x1b
  // in the JSON.
  return string(printable(raw));
}

JsonWriter& JsonWriter::text_or_null(const std::optional<std::string>& raw) {
  return raw ? text(*raw) : null();
}

JsonWriter& JsonWriter::fixed(double value, int decimals) {
  return literal(report::fixed(value, decimals));
}

JsonWriter& JsonWriter::literal(std::string_view text) {
  separate();
  out_ += text;
  return *this;
}

std::string JsonWriter::take() {
  closers_.clear();
  first_ = true;
  after_key_ = false;
  return std::exchange(out_, {});
}

}  // namespace udprtt::report
