#include "line.h"

#include <string>
#include <vector>

#include "packet.h"

namespace udprtt::report {

std::size_t decoding_error_lines(std::span<const std::string_view> lines) {
  if (lines.empty()) return 0;
  const Line first = parse_line(lines[0]);
  if (first.kind != Line::Kind::decode_error) return 1;
  // The record's text after the label, the lines joined again (the first one's "\r" kept, as it
  // may be a byte of the datagram), and where each line ends in it.
  std::string text(lines[0].substr(static_cast<std::size_t>(first.why.data() - lines[0].data())));
  std::vector<std::size_t> ends{text.size()};
  for (std::size_t i = 1; i < lines.size() && text.size() < log_line::kLongestDatagram; ++i) {
    text += '\n';
    text += lines[i];
    ends.push_back(text.size());
  }
  // The decoder's text holds no line end, so it ends a line and ", " stands before it on that
  // line. The longest record wins: the client writes nothing after a decoding error, so every
  // shorter one is made of bytes of the datagram.
  for (std::size_t k = ends.size(); k-- > 0;) {
    const std::size_t begin = k == 0 ? 0 : ends[k - 1] + 1;
    std::string_view line = std::string_view(text).substr(begin, ends[k] - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);  // a log with CRLF line ends
    for (std::size_t comma = line.find(", ");
         comma != std::string_view::npos && begin + comma <= log_line::kLongestDatagram;
         comma = line.find(", ", comma + 1)) {
      const std::string_view error = line.substr(comma + 2);
      if (!may_be_decoding_error(error)) continue;  // spares decoding most candidates
      auto decoded = decode(std::string_view(text).substr(0, begin + comma));
      if (!decoded && decoded.error().text == error) return k + 1;
    }
  }
  return 1;
}

}  // namespace udprtt::report
