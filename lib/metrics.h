/// Metrics: figures a program serves over HTTP on /metrics for Prometheus to scrape. The program
/// describes its figures in these plain types whenever a scrape asks; the exposition formats
/// (metrics_text.cpp) and the HTTP side (metrics_http.h) are ours. A build without the HTTP
/// server (the Windows one) has metrics_none.cpp instead, which refuses to serve.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "net.h"

namespace udprtt::metrics {

struct Label {
  std::string name;
  std::string value;  // any text: the exposition escapes it
};

/// One series of a family: a counter's or gauge's value, or a histogram.
struct Series {
  std::vector<Label> labels;
  double value = 0;                    // counter, gauge
  std::vector<std::uint64_t> buckets;  // histogram: cumulative counts, one per bound and +Inf
  std::uint64_t count = 0;             // histogram
  double sum = 0;                      // histogram
};

struct Family {
  enum class Type { counter, gauge, histogram };
  std::string name;  // counters without their "_total", which the exposition adds
  std::string help;
  Type type = Type::counter;
  std::vector<double> bounds;  // histogram: the buckets' upper bounds, ascending, without +Inf
  std::vector<Series> series;
};

/// The families of many sources gathered for one exposition: the series of one name go under
/// one family, described as its first source describes it.
class Gathered {
 public:
  void add(std::vector<Family> families);
  std::vector<Family> take();

 private:
  std::vector<Family> families_;
  std::map<std::string, std::size_t, std::less<>> index_;  // name -> place in families_
};

/// The text exposition format (version 0.0.4) of `families`, as a scrape reads it.
std::string text_exposition(const std::vector<Family>& families);
/// The same samples in OpenMetrics 1.0: a counter's family named without its "_total", and
/// "# EOF" at the end.
std::string openmetrics_exposition(const std::vector<Family>& families);

/// Gives the figures as they are now; called from the exporter's thread, one scrape at a time.
using Collect = std::function<std::vector<Family>()>;

/// Whether this build can serve metrics at all.
bool available();

/// A metrics address as the user writes it: "PORT" or ":PORT" (loopback), "HOST:PORT" with a
/// numeric address or "localhost", "[IPv6]:PORT". Gives the address to bind (127.0.0.1:9602).
Expected<net::Address> parse_address(std::string_view text);

/// The value of a -metrics option: nothing for an empty text (no metrics), else parse_address();
/// any other text is refused by a build that cannot serve metrics, before anything is opened.
Expected<std::optional<net::Address>> parse_option(std::string_view text);

/// The HTTP server of the exposition: serves GET /metrics on `address` until destroyed; every other
/// path or method is refused. A request must arrive whole, in 16 KiB, within 5 s of its connection,
/// and a few dozen connections are held at most, so that clients that are slow or say nothing
/// cannot keep a scrape waiting.
class Exporter {
 public:
  static Expected<std::unique_ptr<Exporter>> open(const net::Address& address, Collect collect);
  virtual ~Exporter() = default;
  /// "http://127.0.0.1:9602/metrics", with the port bound when port 0 was asked for.
  virtual std::string url() const = 0;
};

}  // namespace udprtt::metrics
