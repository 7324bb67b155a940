#include "records.h"

#include <vector>

namespace udprtt::report {

void Records::add(std::string_view text, bool too_long, Location where) {
  if (held_bytes_ > kDecodingErrorReach) settle(false);
  if (held_.empty()) {
    pass(text, too_long, where);
    return;
  }
  held_.push_back({std::string(text), too_long, where});
  held_bytes_ += text.size() + 1;
  if (too_long) settle(true);  // no record holds a line that long
}

void Records::pass(std::string_view text, bool too_long, Location where) {
  const Line line = too_long ? Line{} : parse_line(text);
  if (line.kind == Line::Kind::decode_error) {
    // Handed over once the lines that its datagram may hold are known (settle()).
    held_.push_back({std::string(text), false, where});
    held_bytes_ = text.size() + 1;
    return;
  }
  sink_(line, text, where);
}

void Records::settle(bool to_the_end) {
  std::vector<std::string_view> lines;
  while (!held_.empty() && (to_the_end || held_bytes_ > kDecodingErrorReach)) {
    lines.clear();
    for (const Held& held : held_) lines.push_back(held.text);
    const std::size_t taken = decoding_error_lines(lines);
    std::string record = std::move(held_.front().text);
    const Location where = held_.front().where;
    held_.pop_front();
    for (std::size_t i = 1; i < taken; ++i) {
      record += '\n';
      record += held_.front().text;
      held_.pop_front();
    }
    sink_(parse_line(record.substr(0, record.find('\n'))), record, where);
    // The lines after the record, up to the next decoding error, are read as usual.
    while (!held_.empty()) {
      const Held& next = held_.front();
      const Line line = next.too_long ? Line{} : parse_line(next.text);
      if (line.kind == Line::Kind::decode_error) break;
      sink_(line, next.text, next.where);
      held_.pop_front();
    }
    held_bytes_ = 0;
    for (const Held& held : held_) held_bytes_ += held.text.size() + 1;
  }
}

}  // namespace udprtt::report
