#include "metrics_http.h"

#include <algorithm>
#include <map>
#include <optional>

namespace udprtt::metrics::http {

namespace {

std::string head_of(int status, std::string_view reason, std::string_view type,
                    std::string_view extra_headers, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n" +
         std::string(extra_headers) + "\r\n";
}

std::string refusal(int status, std::string_view reason, std::string_view body,
                    std::string_view extra_headers = "") {
  return head_of(status, reason, "text/plain", extra_headers, body.size()).append(body);
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

// What the answer needs of a head; nothing when it is not an HTTP/1.x request.
struct Request {
  std::string_view method;
  std::string_view path;
  std::string_view accept;
  bool body = false;
};

std::optional<Request> parse(std::string_view head) {
  auto next_line = [&head] {
    const std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  const std::string_view start = next_line();
  const std::size_t space = start.find(' ');
  const std::size_t second = start.find(' ', space + 1);
  if (space == 0 || space == std::string_view::npos || second == std::string_view::npos ||
      second == space + 1 || !start.substr(second + 1).starts_with("HTTP/1.") ||
      start.find(' ', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  Request request;
  request.method = start.substr(0, space);
  const std::string_view target = start.substr(space + 1, second - space - 1);
  request.path = target.substr(0, target.find('?'));
  bool accept_seen = false;
  for (std::string_view line = next_line(); !line.empty(); line = next_line()) {
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (same_name(name, "Accept") && !accept_seen) {
      request.accept = value;
      accept_seen = true;
    } else if (same_name(name, "Content-Length")) {
      request.body = request.body || value != "0";
    } else if (same_name(name, "Transfer-Encoding")) {
      request.body = true;
    }
  }
  return request;
}

}  // namespace

std::size_t head_length(std::string_view received, std::size_t from) {
  // A line end that began before `from` may end the head with the bytes after it.
  for (std::size_t i = received.find('\n', from >= 2 ? from - 2 : 0); i != std::string_view::npos;
       i = received.find('\n', i + 1)) {
    if (i + 1 < received.size() && received[i + 1] == '\n') return i + 2;
    if (i + 2 < received.size() && received[i + 1] == '\r' && received[i + 2] == '\n') {
      return i + 3;
    }
  }
  return 0;
}

Blocks answer(std::string_view head, const Serve& serve, Blocks spare) {
  const std::optional<Request> request = parse(head);
  if (!request) return {refusal(400, "Bad Request", "not an HTTP/1.x request\n")};
  if (request->path != "/metrics") return {refusal(404, "Not Found", "not found\n")};
  if (request->method != "GET") {
    return {refusal(405, "Method Not Allowed", "only GET\n", "Allow: GET\r\n")};
  }
  if (request->body) return {refusal(400, "Bad Request", "a GET takes no body\n")};
  Page page = serve(request->accept, std::move(spare));
  std::size_t length = 0;
  for (const std::string& block : page.body) length += block.size();
  Blocks out;
  out.reserve(page.body.size() + 1);
  out.push_back(head_of(200, "OK", page.type, "", length));
  for (std::string& block : page.body) out.push_back(std::move(block));
  return out;
}

std::string head_too_large() {
  return refusal(431, "Request Header Fields Too Large", "request head too large\n");
}

std::string timed_out() {
  return refusal(
      408, "Request Timeout",
      "no whole request within " + std::to_string(kRequestDeadline.count()) + " seconds\n");
}

std::size_t evict(const std::vector<Held>& held) {
  std::map<std::uint64_t, std::size_t> per_group;
  for (const Held& one : held) ++per_group[one.peer_group];
  std::size_t chosen = held.size();
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (chosen == held.size() ||
        per_group[held[i].peer_group] > per_group[held[chosen].peer_group] ||
        (per_group[held[i].peer_group] == per_group[held[chosen].peer_group] &&
         held[i].accepted < held[chosen].accepted)) {
      chosen = i;
    }
  }
  return chosen;
}

}  // namespace udprtt::metrics::http
