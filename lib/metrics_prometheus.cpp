// The metrics endpoint on the C++ Prometheus client: its exposer (an embedded civetweb) answers
// the HTTP requests and its serializer writes the text format; we hand it our figures per scrape.
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include <exception>
#include <limits>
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

class Collector : public prometheus::Collectable {
 public:
  explicit Collector(metrics::Collect collect) : collect_(std::move(collect)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    for (const Family& family : collect_()) {
      prometheus::MetricFamily converted;
      converted.name = family.name;
      converted.help = family.help;
      converted.type = family.type == Family::Type::counter ? prometheus::MetricType::Counter
                       : family.type == Family::Type::gauge ? prometheus::MetricType::Gauge
                                                            : prometheus::MetricType::Histogram;
      for (const Series& series : family.series) {
        converted.metric.push_back(to_client(family, series));
      }
      out.push_back(std::move(converted));
    }
    return out;
  }

 private:
  metrics::Collect collect_;
};

// "/metrics" alone: civetweb would also hand it "/metrics/anything" without the anchor.
const std::string kPath = "/metrics$";

class PrometheusEndpoint : public Endpoint {
 public:
  PrometheusEndpoint(std::unique_ptr<prometheus::Exposer> exposer,
                     std::shared_ptr<Collector> collector, std::string host)
      : exposer_(std::move(exposer)), collector_(std::move(collector)), host_(std::move(host)) {
    exposer_->RegisterCollectable(collector_, kPath);
  }

  std::string url() const override {
    const std::vector<int> ports = exposer_->GetListeningPorts();
    return "http://" + host_ + ":" + std::to_string(ports.empty() ? 0 : ports.front()) + "/metrics";
  }

 private:
  std::unique_ptr<prometheus::Exposer> exposer_;
  std::shared_ptr<Collector> collector_;
  std::string host_;
};

}  // namespace

bool available() {
  return true;
}

Expected<std::unique_ptr<Endpoint>> Endpoint::open(const std::string& address, Collect collect) {
  // Two threads, a whole request within 5 s, one request a connection: a scraper needs no more,
  // and a client that holds a connection open cannot hold a thread for long. The request head
  // must fit civetweb's fixed buffer, so a request costs no more memory than that.
  std::vector<std::string> options = {"listening_ports",    address, "num_threads",       "2",
                                      "request_timeout_ms", "5000",  "enable_keep_alive", "no"};
  try {
    auto exposer = std::make_unique<prometheus::Exposer>(std::move(options));
    return std::make_unique<PrometheusEndpoint>(std::move(exposer),
                                                std::make_shared<Collector>(std::move(collect)),
                                                address.substr(0, address.rfind(':')));
  } catch (const std::exception& e) {
    return fail("cannot serve metrics on " + address + ": " + e.what());
  }
}

}  // namespace udprtt::metrics
