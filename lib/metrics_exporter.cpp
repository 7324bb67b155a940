// The exporter: our HTTP server (metrics_http.h) answering each scrape with the exposition of
// the figures as they are then (metrics_text.cpp).
#include <utility>

#include "metrics.h"
#include "metrics_http.h"

namespace udprtt::metrics {

namespace {

// The content types served, in the order of Exposition::Format; the first is the default.
const std::vector<std::string> kTypes = {
    "text/plain; version=0.0.4; charset=utf-8",
    "application/openmetrics-text; version=1.0.0; charset=utf-8",
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited",
};

// A page of the format, compressed as it is written: the text is never held whole.
http::Page page(const Collect& collect, std::size_t type) {
  http::PageWriter writer;
  Exposition out(static_cast<Exposition::Format>(type),
                 [&writer](std::string_view block) { writer.write(block); });
  collect(out);
  out.finish();
  return writer.finish();
}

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

Expected<std::unique_ptr<Exporter>> Exporter::open(const net::Address& address, Collect collect) {
  // The server writes one page at a time, so the collections come one at a time.
  auto server = http::Server::open(
      address, kTypes,
      [collect = std::move(collect)](std::size_t type) { return page(collect, type); });
  const std::string text = address.text();
  if (!server) return fail("cannot serve metrics on " + text + ": " + server.error().text);
  return std::make_unique<HttpExporter>(std::move(*server), text.substr(0, text.rfind(':')));
}

}  // namespace udprtt::metrics
