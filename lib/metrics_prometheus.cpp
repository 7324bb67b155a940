// The metrics endpoint on the field's libraries: civetweb (the embedded HTTP server the C++
// Prometheus client itself uses) answers the requests, and the C++ Prometheus client's
// serializer writes the text format. A scraper that asks for OpenMetrics gets it from the short
// writer below, which the library lacks.
#include <civetweb.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <charconv>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "metrics.h"

namespace udprtt::metrics {

namespace {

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
  if (value == std::numeric_limits<double>::infinity()) return "+Inf";
  char text[32];
  auto end = format == std::chars_format{}
                 ? std::to_chars(text, text + sizeof text, value).ptr
                 : std::to_chars(text, text + sizeof text, value, format).ptr;
  return std::string(text, end);
}

void write_sample(std::string& out, std::string_view name, const std::vector<Label>& labels,
                  const Label* extra, const std::string& value) {
  out += name;
  if (!labels.empty() || extra != nullptr) {
    out += '{';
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
  return out + "# EOF\n";
}

int respond(mg_connection* conn, int status, std::string_view reason, std::string_view type,
            std::string_view extra_headers, const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                     "\r\nContent-Type: " + std::string(type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n";
  mg_write(conn, head.data(), head.size());
  mg_write(conn, body.data(), body.size());
  return status;
}

class CivetEndpoint : public Endpoint {
 public:
  explicit CivetEndpoint(Collect collect) : collect_(std::move(collect)) {}
  ~CivetEndpoint() override {
    if (context_ != nullptr) mg_stop(context_);
  }

  Expected<void> start(const std::string& address) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { mg_init_library(0); });
    constexpr unsigned kIpv6 = 8;  // mg_check_feature(): built with IPv6
    if (address.starts_with('[') && mg_check_feature(kIpv6) == 0) {
      return fail("cannot serve metrics on " + address +
                  ": this build's HTTP library (civetweb) has no IPv6; name an IPv4 address");
    }
    mg_callbacks callbacks{};
    callbacks.begin_request = [](mg_connection* conn) {
      auto* self = static_cast<CivetEndpoint*>(mg_get_request_info(conn)->user_data);
      return self->answer(conn);
    };
    callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
    // Two threads, a whole request within 5 s, one request a connection: a scraper needs no
    // more, and a client that holds a connection open holds a thread for 5 s at most. A request
    // head must fit civetweb's fixed buffer (16 KiB, 64 headers), so none costs more than that.
    const char* options[] = {"listening_ports",
                             address.c_str(),
                             "num_threads",
                             "2",
                             "request_timeout_ms",
                             "5000",
                             "enable_keep_alive",
                             "no",
                             nullptr};
    mg_init_data init{&callbacks, this, options};
    char error[256] = "";
    mg_error_data error_data{nullptr, error, sizeof error};
    context_ = mg_start2(&init, &error_data);
    if (context_ == nullptr) return fail("cannot serve metrics on " + address + ": " + error);
    host_ = address.substr(0, address.rfind(':'));
    return {};
  }

  std::string url() const override {
    mg_server_port ports[4]{};
    const int count = mg_get_server_ports(context_, 4, ports);
    return "http://" + host_ + ":" + std::to_string(count > 0 ? ports[0].port : 0) + "/metrics";
  }

 private:
  int answer(mg_connection* conn) {
    const mg_request_info* request = mg_get_request_info(conn);
    const std::string_view path = request->local_uri_raw ? request->local_uri_raw : "";
    if (path != "/metrics") return respond(conn, 404, "Not Found", "text/plain", "", "not found\n");
    if (std::string_view(request->request_method) != "GET") {
      return respond(conn, 405, "Method Not Allowed", "text/plain", "Allow: GET\r\n", "only GET\n");
    }
    const char* accept = mg_get_header(conn, "Accept");
    std::vector<Family> families;
    {
      std::lock_guard lock(mutex_);  // one collection at a time
      families = collect_();
    }
    if (accept != nullptr &&
        std::string_view(accept).find("application/openmetrics-text") != std::string_view::npos) {
      return respond(conn, 200, "OK", "application/openmetrics-text; version=1.0.0; charset=utf-8",
                     "", openmetrics(families));
    }
    return respond(conn, 200, "OK", "text/plain; version=0.0.4; charset=utf-8", "",
                   text_format(families));
  }

  Collect collect_;
  std::mutex mutex_;
  mg_context* context_ = nullptr;
  std::string host_;
};

}  // namespace

bool available() {
  return true;
}

Expected<std::unique_ptr<Endpoint>> Endpoint::open(const std::string& address, Collect collect) {
  auto endpoint = std::make_unique<CivetEndpoint>(std::move(collect));
  if (auto started = endpoint->start(address); !started) return std::unexpected(started.error());
  return endpoint;
}

}  // namespace udprtt::metrics
