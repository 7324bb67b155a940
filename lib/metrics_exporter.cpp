// The exporter: our HTTP server (metrics_http.h) answering each scrape with the exposition of
// the figures as they are then (metrics_text.cpp).
#include <utility>

#include "metrics.h"
#include "metrics_http.h"
#include "net.h"

namespace udprtt::metrics {

namespace {

// The content types served, one for each of Exposition::kFormats; the first is the default.
std::vector<std::string> content_types() {
  std::vector<std::string> types;
  for (const Exposition::Format format : Exposition::kFormats) {
    types.emplace_back(Exposition::content_type(format));
  }
  return types;
}

// A page of the format, compressed as it is written: the text is never held whole.
http::Page page(const Collect& collect, std::size_t type) {
  http::PageWriter writer;
  Exposition out(Exposition::kFormats.at(type),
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

Expected<std::unique_ptr<Exporter>> Exporter::open(const ListenAddress& listen, Collect collect) {
  // The endpoint's host is a numeric address: it names that one address.
  auto found = net::lookup(listen.host, listen.port, net::Purpose::listen);
  if (!found || found->size() != 1) {
    return fail("cannot serve metrics on " + net::join_host_port(listen.host, listen.port) + ": " +
                (found ? "not one address" : found.error().text));
  }
  const net::Address& address = found->front();
  // The server writes one page at a time, so the collections come one at a time.
  auto server = http::Server::open(
      address, content_types(),
      [collect = std::move(collect)](std::size_t type) { return page(collect, type); });
  const std::string text = address.text();
  if (!server) return fail("cannot serve metrics on " + text + ": " + server.error().text);
  return std::make_unique<HttpExporter>(std::move(*server), text.substr(0, text.rfind(':')));
}

}  // namespace udprtt::metrics
