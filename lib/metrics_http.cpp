#include "metrics_http.h"

#include <algorithm>
#include <tuple>

namespace udprtt::metrics::http {

namespace {

std::string response_head(int status, std::string_view reason, std::string_view type,
                          std::string_view extra_headers, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n" +
         std::string(extra_headers) + "\r\n";
}

// A refusal's whole response; a HEAD's has the head alone.
std::string refusal(int status, std::string_view reason, std::string_view body,
                    std::string_view extra_headers = "", bool head_only = false) {
  std::string out = response_head(status, reason, "text/plain", extra_headers, body.size());
  if (!head_only) out.append(body);
  return out;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// A token's byte: what method, header names and media types are made of.
bool token_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, token_byte);
}

// A field value's byte: visible ASCII, space, tab, or any byte past ASCII; never a control.
bool value_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return c == ' ' || c == '\t' || (u > 0x20 && u != 0x7f);
}

// A request target's byte: visible ASCII only.
bool target_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f;
}

// The weight in "q=..." (RFC 9110's qvalue, three decimals at most); nothing when malformed.
std::optional<int> weight(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int thousandths = (text[0] - '0') * 1000;
  if (text.size() > 1) {
    if (text[1] != '.') return std::nullopt;
    int scale = 100;
    for (const char c : text.substr(2)) {
      if (c < '0' || c > '9') return std::nullopt;
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
  }
  if (thousandths > 1000) return std::nullopt;
  return thousandths;
}

// The elements of a comma-separated list, with commas inside quoted strings kept.
std::vector<std::string_view> elements(std::string_view list, char separator) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size()) {
      if (quoted && list[i] == '\\') {
        ++i;
        continue;
      }
      if (list[i] == '"') quoted = !quoted;
      if (quoted || list[i] != separator) continue;
    }
    out.push_back(trimmed(list.substr(start, i - start)));
    start = i + 1;
  }
  return out;
}

struct Range {
  std::string_view type, subtype;  // "*" for a wildcard
  int weight = 1000;
};

// One element of an Accept list; nothing when malformed, which then counts for no type.
std::optional<Range> range_of(std::string_view element) {
  const std::vector<std::string_view> parts = elements(element, ';');
  const std::size_t slash = parts[0].find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Range range{parts[0].substr(0, slash), parts[0].substr(slash + 1)};
  if (!token(range.type) || !token(range.subtype) || (range.type == "*" && range.subtype != "*")) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::size_t equals = parts[i].find('=');
    if (equals == std::string_view::npos) {
      if (parts[i].empty()) continue;  // "a/b;" is allowed
      return std::nullopt;
    }
    if (!same_name(trimmed(parts[i].substr(0, equals)), "q")) continue;
    const std::optional<int> q = weight(trimmed(parts[i].substr(equals + 1)));
    if (!q) return std::nullopt;
    range.weight = *q;
    break;  // what follows the weight are extensions, of no meaning here
  }
  return range;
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

std::optional<std::size_t> negotiate(std::string_view accept, std::span<const std::string> types) {
  // Each type's weight from the most specific range that names it (RFC 9110, 12.5.1).
  struct Best {
    int specificity = -1;
    int weight = 0;
  };
  std::vector<Best> best(types.size());
  bool any = false;
  for (const std::string_view element : elements(accept, ',')) {
    if (element.empty()) continue;
    const std::optional<Range> range = range_of(element);
    if (!range) continue;
    any = true;
    for (std::size_t i = 0; i < types.size(); ++i) {
      const std::string_view type = std::string_view(types[i]).substr(0, types[i].find(';'));
      const std::size_t slash = type.find('/');
      int specificity = 0;
      if (range->type != "*") {
        if (!same_name(range->type, type.substr(0, slash))) continue;
        specificity = 1;
        if (range->subtype != "*") {
          if (!same_name(range->subtype, type.substr(slash + 1))) continue;
          specificity = 2;
        }
      }
      if (specificity > best[i].specificity) best[i] = {specificity, range->weight};
    }
  }
  if (!any) return 0;  // nothing that reads as a media range: as if there were no Accept
  // At a tie, a type named in full is preferred to the default one: a scraper that names a
  // format beside the default asks for that format, as it always got.
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (best[i].weight == 0) continue;
    const auto rank = [&best](std::size_t t) {
      return std::tuple(best[t].weight, best[t].specificity, t != 0 && best[t].specificity == 2);
    };
    if (!chosen || rank(i) > rank(*chosen)) chosen = i;
  }
  return chosen;
}

Request read_request(std::string_view head, std::span<const std::string> types) {
  const auto bad = [](std::string_view why) {
    return Request{refusal(400, "Bad Request", std::string(why) + "\n")};
  };
  // A CR is only ever the first half of a line end.
  for (std::size_t cr = head.find('\r'); cr != std::string_view::npos;
       cr = head.find('\r', cr + 1)) {
    if (cr + 1 == head.size() || head[cr + 1] != '\n') return bad("a CR that ends no line");
  }
  auto next_line = [&head] {
    const std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  const std::string_view start = next_line();
  const std::size_t space = start.find(' ');
  const std::size_t second = start.find(' ', space == std::string_view::npos ? space : space + 1);
  if (second == std::string_view::npos) return bad("not an HTTP/1.x request");
  const std::string_view method = start.substr(0, space);
  const std::string_view target = start.substr(space + 1, second - space - 1);
  const std::string_view version = start.substr(second + 1);
  if (!token(method) || target.empty() || !std::ranges::all_of(target, target_byte)) {
    return bad("not an HTTP/1.x request");
  }
  if (version != "HTTP/1.0" && version != "HTTP/1.1") {
    const bool well_formed = version.size() == 8 && version.starts_with("HTTP/") &&
                             version[5] >= '0' && version[5] <= '9' && version[6] == '.' &&
                             version[7] >= '0' && version[7] <= '9';
    if (!well_formed) return bad("not an HTTP/1.x request");
    return {refusal(505, "HTTP Version Not Supported", "only HTTP/1.0 and HTTP/1.1\n")};
  }

  std::string accept, encodings;
  bool body = false;
  for (std::string_view line = next_line(); !line.empty(); line = next_line()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !token(line.substr(0, colon))) {
      return bad("a header line that is not a name and a value");
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (!std::ranges::all_of(value, value_byte)) return bad("a control byte in a header value");
    if (same_name(name, "Accept")) {
      // Headers of one list name are one list, in their order.
      if (!accept.empty()) accept += ", ";
      accept += value;
    } else if (same_name(name, "Accept-Encoding")) {
      if (!encodings.empty()) encodings += ", ";
      encodings += value;
    } else if (same_name(name, "Content-Length")) {
      body = body || value != "0";
    } else if (same_name(name, "Transfer-Encoding")) {
      body = true;
    }
  }

  const bool head_only = method == "HEAD";
  if (target.substr(0, target.find('?')) != "/metrics") {
    return {refusal(404, "Not Found", "not found\n", "", head_only)};
  }
  if (method != "GET" && !head_only) {
    return {refusal(405, "Method Not Allowed", "only GET and HEAD\n", "Allow: GET, HEAD\r\n")};
  }
  if (body) return bad("a GET takes no body");
  const std::optional<std::size_t> type = negotiate(accept, types);
  if (!type) {
    std::string offered;
    for (const std::string& one : types) offered += one + "\n";
    return {refusal(406, "Not Acceptable", offered, "", head_only)};
  }
  return {"", *type, head_only, accepts_gzip(encodings)};
}

bool accepts_gzip(std::string_view accept_encoding) {
  // The weight of gzip named (or its old alias), else of "*" (RFC 9110, 12.5.3).
  std::optional<int> named, any;
  for (const std::string_view element : elements(accept_encoding, ',')) {
    const std::vector<std::string_view> parts = elements(element, ';');
    int q = 1000;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::size_t equals = parts[i].find('=');
      if (equals == std::string_view::npos ||
          !same_name(trimmed(parts[i].substr(0, equals)), "q")) {
        continue;
      }
      q = weight(trimmed(parts[i].substr(equals + 1))).value_or(0);
    }
    if (same_name(parts[0], "gzip") || same_name(parts[0], "x-gzip")) {
      named = std::max(named.value_or(0), q);
    } else if (parts[0] == "*") {
      any = q;
    }
  }
  return named.value_or(any.value_or(0)) > 0;
}

std::string page_head(std::string_view type, std::size_t length, bool gzip) {
  // Vary tells a cache between us and the scraper that the body depends on the request's
  // Accept and Accept-Encoding.
  return response_head(200, "OK", type,
                       gzip ? "Content-Encoding: gzip\r\nVary: Accept, Accept-Encoding\r\n"
                            : "Vary: Accept, Accept-Encoding\r\n",
                       length);
}

std::string head_too_large() {
  return refusal(431, "Request Header Fields Too Large", "request head too large\n");
}

std::string timed_out() {
  return refusal(
      408, "Request Timeout",
      "no whole request within " + std::to_string(kRequestDeadline.count()) + " seconds\n");
}

std::string build_failed() {
  return refusal(500, "Internal Server Error", "cannot write the page\n");
}

std::string unavailable() {
  return refusal(503, "Service Unavailable", "every place is taken: try again\n",
                 "Retry-After: 5\r\n");
}

Held peer_of(const net::Address& peer) {
  const std::span<const std::uint8_t> ip(peer.ip.data(),
                                         peer.family == net::Address::Family::ipv6 ? 16 : 4);
  const net::SenderGroup group = net::sender_group(ip);
  // The family's tag in the top byte keeps an IPv4 address apart from an IPv6 prefix.
  const auto fold = [tag = group.sender.size()](std::span<const std::uint8_t> bytes) {
    std::uint64_t out = tag;
    for (std::uint8_t byte : bytes) out = out << 8 | byte;
    return out;
  };
  Held held;
  held.source = fold(group.sender);
  held.prefix = fold(group.network);
  return held;
}

std::optional<std::size_t> evict(const std::vector<Held>& held,
                                 const std::function<bool(const Held&)>& among) {
  // What each place holds, counted in sorted copies: this runs for every connection accepted
  // while a flood holds every place, so it takes no memory a place.
  std::vector<std::uint64_t> sources, prefixes;
  sources.reserve(held.size());
  prefixes.reserve(held.size());
  for (const Held& one : held) {
    sources.push_back(one.source);
    prefixes.push_back(one.prefix);
  }
  std::ranges::sort(sources);
  std::ranges::sort(prefixes);
  const auto count = [](const std::vector<std::uint64_t>& sorted, std::uint64_t value) {
    return std::ranges::equal_range(sorted, value).size();
  };
  // More held by its prefix, then its source, then older: closed first.
  const auto rank = [&](const Held& one) {
    return std::tuple(count(prefixes, one.prefix), count(sources, one.source),
                      -one.accepted.time_since_epoch().count());
  };
  std::optional<std::size_t> chosen;
  decltype(rank(Held{})) best{};
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i].asked || (among && !among(held[i]))) continue;
    const auto ranked = rank(held[i]);
    if (!chosen || ranked > best) {
      chosen = i;
      best = ranked;
    }
  }
  return chosen;
}

std::optional<std::size_t> give_way(const std::vector<Held>& held,
                                    std::chrono::steady_clock::time_point now) {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i].holding == std::chrono::steady_clock::time_point::max() ||
        now - held[i].holding < kHeldBeforeGivingWay) {
      continue;
    }
    if (!chosen || held[i].holding < held[*chosen].holding) chosen = i;
  }
  return chosen;
}

Admission admit(const std::vector<Held>& held, const Held& newcomer) {
  std::size_t source = 0, prefix = 0;
  for (const Held& one : held) {
    source += one.source == newcomer.source;
    prefix += one.prefix == newcomer.prefix;
  }
  // What is full: the newcomer's source, its prefix, or all.
  std::optional<std::size_t> close;
  if (source >= kMaxPerSource) {
    close = evict(held, [&](const Held& one) { return one.source == newcomer.source; });
  } else if (prefix >= kMaxPerPrefix) {
    close = evict(held, [&](const Held& one) { return one.prefix == newcomer.prefix; });
  } else if (held.size() >= kMaxConnections) {
    close = evict(held);
  } else {
    return {};
  }
  return {close.has_value(), close};
}

}  // namespace udprtt::metrics::http
