/// JsonWriter: the JSON text of the report's outputs (-json and the follower's JSON lines), built
/// front to back: objects and arrays opened and closed, members in the order they are given, the
/// commas placed by the writer. Its strings are texts already made safe to show (printable());
/// text() makes them so.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace udprtt::report {

class JsonWriter {
 public:
  JsonWriter& object();  // {
  JsonWriter& array();   // [
  JsonWriter& end();     // closes the object or array opened last

  /// The next member's name; its value follows.
  JsonWriter& key(std::string_view name);

  /// A text already safe to show, as a JSON string: quotes and backslashes escaped (and, should
  /// a control character be left, it too, so that the text stays JSON).
  JsonWriter& string(std::string_view safe);
  JsonWriter& string_or_null(const std::optional<std::string>& safe);
  /// A text from a log or a command line, escaped as every output escapes it, as a JSON string.
  JsonWriter& text(std::string_view raw);
  JsonWriter& text_or_null(const std::optional<std::string>& raw);

  template <std::integral T>
  JsonWriter& number(T value) {
    static_assert(!std::same_as<T, bool>, "boolean() writes a bool");
    return literal(std::to_string(value));
  }
  template <std::integral T>
  JsonWriter& number_or_null(const std::optional<T>& value) {
    return value ? number(*value) : null();
  }
  /// A number with a fixed count of decimals, as the text report shows it.
  JsonWriter& fixed(double value, int decimals);
  JsonWriter& boolean(bool value) { return literal(value ? "true" : "false"); }
  JsonWriter& null() { return literal("null"); }

  /// An object whose members `members(*value)` writes, or null without a value.
  template <typename T, typename Members>
  JsonWriter& object_or_null(const std::optional<T>& value, Members members) {
    if (!value) return null();
    object();
    members(*value);
    return end();
  }

  /// The text written so far; the writer is empty after it.
  std::string take();

 private:
  JsonWriter& literal(std::string_view text);
  JsonWriter& open(char opener, char closer);
  void separate();
  void quoted(std::string_view safe);

  std::string out_;
  std::vector<char> closers_;  // of the objects and arrays open, the innermost last
  bool first_ = true;          // nothing written yet in the innermost
  bool after_key_ = false;     // a key written, its value not yet
};

}  // namespace udprtt::report
