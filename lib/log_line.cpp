// The writers of the client's lines. The reader stands apart (log_line_read.cpp), so that the
// client, which links these alone, carries none of it.
#include "log_line.h"

#include <string>

#include "escape.h"

namespace udprtt::log_line {

namespace {

// The rest of a line that quotes the command line or the system (the server as given, the
// lookup's text) is escaped as a datagram is: one line a record, never a terminal's command.
std::string untimed(std::string_view label, std::string_view rest) {
  std::string line(label);
  line += escape_controls(rest);
  line += '\n';
  return line;
}

std::string timed(const Instant& reported, std::string_view label, std::string_view rest) {
  std::string line = reported.rfc3339_seconds();
  line += label::after_time;
  line += label;
  line += rest;
  line += '\n';
  return line;
}

}  // namespace

std::string start(std::string_view target) {
  return untimed(label::start, target);
}

std::string reply(const Instant& reported, std::int64_t id, std::int64_t rtt_ms) {
  std::string rest = std::to_string(id);
  rest += label::rtt;
  rest += std::to_string(rtt_ms);
  rest += label::rtt_unit;
  return timed(reported, label::reply, rest);
}

std::string receive_error(const Instant& reported, std::string_view why) {
  return timed(reported, label::receive_error, escape_controls(why));
}

std::string decode_error(const Instant& reported, std::string_view datagram, std::string_view why) {
  std::string record(datagram);
  record += ", ";
  record += why;
  return timed(reported, label::decode_error, escape_controls(record));
}

std::string resolve_error(std::string_view why) {
  return untimed(label::resolve_error, why);
}

std::string dial_error(std::string_view why) {
  return untimed(label::dial_error, why);
}

std::string create_error(std::string_view why) {
  return untimed(label::create_error, why);
}

std::string send_error(std::string_view why) {
  return untimed(label::send_error, why);
}

}  // namespace udprtt::log_line
