// The exposition formats: the C++ Prometheus client's serializer writes the text format, and a
// scraper that asks for OpenMetrics gets it from the short writer below, which the library
// lacks. Our own server (metrics_http.h) answers the requests.
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <charconv>
#include <limits>
#include <utility>

#include "metrics.h"
#include "metrics_http.h"

namespace udprtt::metrics {

namespace {

// Only the member that matches the family's type is filled, the rest stay at their defaults.
// text_format() must therefore give the family the same type, since the serializer picks the
// member to print by it.
prometheus::ClientMetric to_client(const Family& family, const Series& series) {
  prometheus::ClientMetric metric;
  for (const Label& label : series.labels) metric.label.push_back({label.name, label.value});
  switch (family.type) {
    case Family::Type::counter:
      metric.counter.value = series.value;
      break;
    case Family::Type::gauge:
      metric.gauge.value = series.value;
      break;
    case Family::Type::histogram:
      metric.histogram.sample_count = series.count;
      metric.histogram.sample_sum = series.sum;
      // The counts go out as they stand, so they must already be cumulative. The one bucket past
      // the bounds is +Inf: with bounds {0.1, 1} and buckets {2, 5, 6}, i = 2 has no bound and
      // becomes {6, +Inf}.
      for (std::size_t i = 0; i < series.buckets.size(); ++i) {
        metric.histogram.bucket.push_back(
            {series.buckets[i], i < family.bounds.size()
                                    ? family.bounds[i]
                                    : std::numeric_limits<double>::infinity()});
      }
      break;
  }
  return metric;
}

std::string text_format(const std::vector<Family>& families) {
  std::vector<prometheus::MetricFamily> converted;
  for (const Family& family : families) {
    prometheus::MetricFamily out;
    out.name = family.name;
    out.help = family.help;
    out.type = family.type == Family::Type::counter ? prometheus::MetricType::Counter
               : family.type == Family::Type::gauge ? prometheus::MetricType::Gauge
                                                    : prometheus::MetricType::Histogram;
    for (const Series& series : family.series) out.metric.push_back(to_client(family, series));
    converted.push_back(std::move(out));
  }
  return prometheus::TextSerializer().Serialize(converted);
}

// OpenMetrics 1.0: the same samples; a counter's family is named without its "_total", and the
// text ends with "# EOF".
void escaped(std::string& out, std::string_view text, bool quotes) {
  // Going byte by byte is fine for UTF-8, as no byte of a multibyte character equals a backslash,
  // newline or quote.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Values in their shortest form; bucket bounds as the text format writes them ("0.0001", never
// "1e-04"), since `le` is a label and a different spelling would be another series.
std::string number(double value, std::chars_format format = {}) {
  // to_chars would spell infinity "inf", while the last bucket's `le` has to read "+Inf".
  if (value == std::numeric_limits<double>::infinity()) return "+Inf";
  char text[32];
  // An empty format matches no enumerator and selects the plain overload, which takes the shorter
  // of fixed and scientific: 0.0001 becomes "1e-04". With `general` it stays "0.0001". The
  // shortest form of a double needs at most 24 characters, so 32 suffice and the error code isn't
  // read.
  auto end = format == std::chars_format{}
                 ? std::to_chars(text, text + sizeof text, value).ptr
                 : std::to_chars(text, text + sizeof text, value, format).ptr;
  return std::string(text, end);
}

// Writes one line, with `extra` after the series' own labels: name "h_bucket", label t="a", extra
// le="0.5" and value "3" give `h_bucket{t="a",le="0.5"} 3`. The value comes as text so that counts
// keep their exact integer form and don't pass through a double.
void write_sample(std::string& out, std::string_view name, const std::vector<Label>& labels,
                  const Label* extra, const std::string& value) {
  out += name;
  if (!labels.empty() || extra != nullptr) {
    out += '{';
    // Shared by both uses of the lambda below, so a comma also separates the last series label
    // from `extra`, and none leads when `extra` stands alone.
    bool first = true;
    auto one = [&](const Label& label) {
      if (!first) out += ',';
      first = false;
      out += label.name + "=\"";
      escaped(out, label.value, true);
      out += '"';
    };
    for (const Label& label : labels) one(label);
    if (extra != nullptr) one(*extra);
    out += '}';
  }
  out += ' ' + value + '\n';
}

std::string openmetrics(const std::vector<Family>& families) {
  std::string out;
  for (const Family& family : families) {
    std::string_view name = family.name;
    // The view is shortened, not the family's own string. Samples get "_total" back below, so
    // families "x" and "x_total" both yield family "x" with samples "x_total".
    if (family.type == Family::Type::counter && name.ends_with("_total")) name.remove_suffix(6);
    out += "# TYPE " + std::string(name) + " ";
    out += family.type == Family::Type::counter ? "counter\n"
           : family.type == Family::Type::gauge ? "gauge\n"
                                                : "histogram\n";
    out += "# HELP " + std::string(name) + " ";
    escaped(out, family.help, true);
    out += '\n';
    for (const Series& series : family.series) {
      switch (family.type) {
        case Family::Type::counter:
          write_sample(out, std::string(name) + "_total", series.labels, nullptr,
                       number(series.value));
          break;
        case Family::Type::gauge:
          write_sample(out, name, series.labels, nullptr, number(series.value));
          break;
        case Family::Type::histogram:
          // Buckets are written in the order stored, so the bounds must be ascending for +Inf to
          // come last.
          for (std::size_t i = 0; i < series.buckets.size(); ++i) {
            const double bound = i < family.bounds.size() ? family.bounds[i]
                                                          : std::numeric_limits<double>::infinity();
            const Label le{"le", number(bound, std::chars_format::general)};
            write_sample(out, std::string(name) + "_bucket", series.labels, &le,
                         std::to_string(series.buckets[i]));
          }
          write_sample(out, std::string(name) + "_count", series.labels, nullptr,
                       std::to_string(series.count));
          write_sample(out, std::string(name) + "_sum", series.labels, nullptr, number(series.sum));
          break;
      }
    }
  }
  // The marker is written even for an empty list; OpenMetrics requires it, and a reader can tell a
  // cut-off page by its absence.
  return out + "# EOF\n";
}

// The page a scrape gets: OpenMetrics when its Accept names it, else the text format.
http::Page page(const std::vector<Family>& families, std::string_view accept) {
  // A substring search, so the type is found among several and with parameters after it; an empty
  // Accept gets the text format.
  if (accept.find("application/openmetrics-text") != std::string_view::npos) {
    return {"application/openmetrics-text; version=1.0.0; charset=utf-8", openmetrics(families)};
  }
  return {"text/plain; version=0.0.4; charset=utf-8", text_format(families)};
}

// Owns the server, so the server lives exactly as long as the exporter that open() hands out.
class HttpExporter : public Exporter {
 public:
  HttpExporter(std::unique_ptr<http::Server> server, std::string host)
      : server_(std::move(server)), host_(std::move(host)) {}

  std::string url() const override {
    return "http://" + host_ + ":" + std::to_string(server_->port()) + "/metrics";
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::string host_;
};

}  // namespace

bool available() {
  return true;
}

// `collect` moves into the handler and runs anew for each page. Its result is a temporary that
// lives until page() returns, which keeps the views openmetrics() takes of the family names valid.
Expected<std::unique_ptr<Exporter>> Exporter::open(const net::Address& address, Collect collect) {
  // The server has one thread, so the collections come one at a time.
  auto server = http::Server::open(
      address,
      [collect = std::move(collect)](std::string_view accept) { return page(collect(), accept); });
  const std::string text = address.text();
  if (!server) return fail("cannot serve metrics on " + text + ": " + server.error().text);
  // Cutting at the last colon keeps the colons inside an IPv6 host: "[::1]:9100" leaves "[::1]".
  // url() adds the port the server reports.
  return std::make_unique<HttpExporter>(std::move(*server), text.substr(0, text.rfind(':')));
}

}  // namespace udprtt::metrics
