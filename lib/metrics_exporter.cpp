// The exporter: our HTTP server (metrics_http.h) answering each scrape with the exposition of
// the figures as they are then (metrics_text.cpp).
#include <utility>

#include "metrics.h"
#include "metrics_http.h"

namespace udprtt::metrics {

namespace {

// The page a scrape gets: OpenMetrics when its Accept names it, else the text format.
http::Page page(const Collect& collect, std::string_view accept, Exposition::Blocks spare) {
  const bool openmetrics = accept.find("application/openmetrics-text") != std::string_view::npos;
  Exposition out(openmetrics ? Exposition::Format::openmetrics : Exposition::Format::text,
                 std::move(spare));
  collect(out);
  return {openmetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                      : "text/plain; version=0.0.4; charset=utf-8",
          out.finish()};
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
  // The server has one thread, so the collections come one at a time.
  auto server = http::Server::open(
      address, [collect = std::move(collect)](std::string_view accept, http::Blocks spare) {
        return page(collect, accept, std::move(spare));
      });
  const std::string text = address.text();
  if (!server) return fail("cannot serve metrics on " + text + ": " + server.error().text);
  return std::make_unique<HttpExporter>(std::move(*server), text.substr(0, text.rfind(':')));
}

}  // namespace udprtt::metrics
