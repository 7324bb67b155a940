// The exporter: our HTTP server (metrics_http.h) answering each scrape with the exposition of
// the figures as they are then (metrics_text.cpp).
#include <mutex>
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

// The blocks of pages sent, kept for the next page rather than given back, since memory taken
// afresh for a page of tens of MiB costs a fault a page. One page's blocks are kept, and only
// while at most one other page is out, so that pages and spare stay within two pages together.
class Spare {
 public:
  Exposition::Blocks take() {
    std::scoped_lock lock(mutex_);
    ++out_;
    return std::exchange(blocks_, {});
  }

  void give_back(Exposition::Blocks blocks) {
    std::scoped_lock lock(mutex_);
    --out_;
    if (blocks_.empty() && out_ <= 1) blocks_ = std::move(blocks);
  }

 private:
  std::mutex mutex_;
  Exposition::Blocks blocks_;
  std::size_t out_ = 0;  // pages written from here and not yet given back
};

// A page of the format, written into the spare blocks, which go back there once it is sent.
http::Page page(const Collect& collect, const std::shared_ptr<Spare>& spare, std::size_t type) {
  Exposition out(Exposition::kFormats.at(type), spare->take());
  try {
    collect(out);
  } catch (...) {
    spare->give_back({});
    throw;
  }
  return {new Exposition::Blocks(out.finish()), [spare](const Exposition::Blocks* blocks) {
            spare->give_back(std::move(*const_cast<Exposition::Blocks*>(blocks)));
            delete blocks;
          }};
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
  auto server =
      http::Server::open(address, content_types(),
                         [collect = std::move(collect), spare = std::make_shared<Spare>()](
                             std::size_t type) { return page(collect, spare, type); });
  const std::string text = address.text();
  if (!server) return fail("cannot serve metrics on " + text + ": " + server.error().text);
  return std::make_unique<HttpExporter>(std::move(*server), text.substr(0, text.rfind(':')));
}

}  // namespace udprtt::metrics
