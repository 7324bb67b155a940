// One scrape of many followed logs as the exporter makes it: every log's figures copied, then
// written family after family. And the text exposition's writer, ours against the C++
// Prometheus client's serializer, fed the same families (read back from our page), side by side
// in one run.
//   live_bench [--logs N] [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "instant.h"
#include "live.h"
#include "live_metrics.h"
#include "log_line.h"
#include "metrics.h"

namespace {

using udprtt::Instant;
using udprtt::metrics::Family;
using udprtt::report::LiveLog;

int g_logs = 1000;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kStart = 1714521600;  // 2024-05-01T00:00:00Z

// A day of a client's output: a reply a second around 20 ms with some spread, one in 200 lost,
// now and then a copy or a late one.
std::vector<std::string> day_of_replies(unsigned seed) {
  std::vector<std::string> lines = {"Starting UDP ping to target-" + std::to_string(seed) +
                                    ".example.org:9600"};
  std::uint64_t state = seed * 2654435761u + 1;
  auto next = [&] { return (state = state * 6364136223846793005u + 1442695040888963407u) >> 33; };
  for (std::int64_t id = 0; id < kDay; ++id) {
    const std::uint64_t r = next();
    if (r % 200 == 0) continue;
    const std::int64_t rtt = 18 + static_cast<std::int64_t>(r % 7) + (r % 97 == 0 ? 150 : 0);
    const std::string line =
        udprtt::log_line::reply(Instant::from_unix(kStart + id, 0, 0), id, rtt);
    lines.push_back(line.substr(0, line.size() - 1));
    if (r % 1000 == 1) lines.push_back(lines.back());
  }
  return lines;
}

struct Fleet {
  std::vector<std::unique_ptr<LiveLog>> logs;
  std::vector<std::string> names;
  Instant now = Instant::from_unix(kStart + kDay, 500'000'000, 0);
};

const Fleet& fleet() {
  static const Fleet* built = [] {
    auto* out = new Fleet;
    // Ten different days, each read by a hundred logs: the reading is not what is measured.
    std::vector<std::vector<std::string>> days;
    for (unsigned i = 0; i < 10; ++i) days.push_back(day_of_replies(i));
    for (int i = 0; i < g_logs; ++i) {
      auto log = std::make_unique<LiveLog>();
      for (const std::string& line : days[i % days.size()]) log->add(line, false, out->now);
      out->logs.push_back(std::move(log));
      out->names.push_back("/var/log/udprtt/target-" + std::to_string(i) + ".example.org.log");
    }
    return out;
  }();
  return *built;
}

// Every log's figures, as a scrape copies them under each log's lock.
std::vector<udprtt::report::LiveFigures> figures(const Fleet& f) {
  std::vector<udprtt::report::LiveFigures> out;
  out.reserve(f.logs.size());
  for (std::size_t i = 0; i < f.logs.size(); ++i)
    out.push_back(f.logs[i]->figures(f.names[i], f.now));
  return out;
}

udprtt::metrics::Exposition::Blocks scrape(const Fleet& f,
                                           udprtt::metrics::Exposition::Format format) {
  udprtt::metrics::Exposition out(format);
  udprtt::report::write_metrics(out, figures(f));
  return out.finish();
}

std::string joined(const udprtt::metrics::Exposition::Blocks& blocks) {
  std::string out;
  for (const std::string& block : blocks) out += block;
  return out;
}

// A text page read back into families: enough of the format for the page of this fleet, whose
// names and label values hold nothing to unescape.
std::vector<Family> families_of(std::string_view page) {
  std::vector<Family> out;
  auto labels_of = [](std::string_view text, std::string* le) {
    std::vector<udprtt::metrics::Label> labels;
    while (!text.empty()) {
      const std::size_t eq = text.find("=\"");
      const std::size_t end = text.find('"', eq + 2);
      std::string name(text.substr(0, eq)), value(text.substr(eq + 2, end - eq - 2));
      if (name == "le") {
        *le = value;
      } else {
        labels.push_back({name, value});
      }
      text.remove_prefix(std::min(text.size(), end + 2));
    }
    return labels;
  };
  while (!page.empty()) {
    const std::string_view line = page.substr(0, page.find('\n'));
    page.remove_prefix(std::min(page.size(), line.size() + 1));
    if (line.starts_with("# HELP ")) {
      const std::string_view rest = line.substr(7);
      out.push_back({std::string(rest.substr(0, rest.find(' '))),
                     std::string(rest.substr(rest.find(' ') + 1)),
                     Family::Type::counter,
                     {},
                     {}});
    } else if (line.starts_with("# TYPE ")) {
      const std::string_view type = line.substr(line.rfind(' ') + 1);
      out.back().type = type == "counter" ? Family::Type::counter
                        : type == "gauge" ? Family::Type::gauge
                                          : Family::Type::histogram;
    } else {
      Family& family = out.back();
      const std::size_t open = line.find('{');
      const std::size_t space = line.rfind(' ');
      const std::string_view name = line.substr(0, std::min(open, space));
      std::string le;
      auto labels = open < space ? labels_of(line.substr(open + 1, space - open - 2), &le)
                                 : std::vector<udprtt::metrics::Label>{};
      const double value = std::stod(std::string(line.substr(space + 1)));
      if (family.type != Family::Type::histogram) {
        family.series.push_back({std::move(labels), value, {}, 0, 0});
      } else if (name.ends_with("_count")) {
        family.series.push_back({std::move(labels), 0, {}, static_cast<std::uint64_t>(value), 0});
      } else if (name.ends_with("_sum")) {
        family.series.back().sum = value;
      } else {
        if (family.series.size() == 1 && le != "+Inf") family.bounds.push_back(std::stod(le));
        family.series.back().buckets.push_back(static_cast<std::uint64_t>(value));
      }
    }
  }
  return out;
}

std::string by_prometheus_cpp(const std::vector<Family>& families) {
  std::vector<prometheus::MetricFamily> converted;
  for (const Family& family : families) {
    prometheus::MetricFamily out;
    out.name = family.name;
    out.help = family.help;
    out.type = family.type == Family::Type::counter ? prometheus::MetricType::Counter
               : family.type == Family::Type::gauge ? prometheus::MetricType::Gauge
                                                    : prometheus::MetricType::Histogram;
    for (const auto& series : family.series) {
      prometheus::ClientMetric metric;
      for (const auto& label : series.labels) metric.label.push_back({label.name, label.value});
      metric.counter.value = series.value;
      metric.gauge.value = series.value;
      metric.histogram.sample_count = series.count;
      metric.histogram.sample_sum = series.sum;
      for (std::size_t i = 0; i < series.buckets.size(); ++i) {
        metric.histogram.bucket.push_back(
            {series.buckets[i], i < family.bounds.size()
                                    ? family.bounds[i]
                                    : std::numeric_limits<double>::infinity()});
      }
      out.metric.push_back(std::move(metric));
    }
    converted.push_back(std::move(out));
  }
  return prometheus::TextSerializer().Serialize(converted);
}

void BM_Figures(benchmark::State& state) {
  const Fleet& f = fleet();
  for (auto _ : state) benchmark::DoNotOptimize(figures(f));
}

// Scrapes in `format`, the page's bytes counted.
void scrapes(benchmark::State& state, udprtt::metrics::Exposition::Format format) {
  const Fleet& f = fleet();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto page = scrape(f, format);
    bytes = 0;
    for (const std::string& block : page) bytes += block.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ScrapeOurs(benchmark::State& state) {
  scrapes(state, udprtt::metrics::Exposition::Format::text);
}

// What Prometheus asks for first.
void BM_ScrapeOpenMetrics(benchmark::State& state) {
  const Fleet& f = fleet();
  for (auto _ : state) {
    benchmark::DoNotOptimize(scrape(f, udprtt::metrics::Exposition::Format::openmetrics));
  }
}

// What Prometheus asks for with native histograms on: the histograms as native ones.
void BM_ScrapeProtobuf(benchmark::State& state) {
  scrapes(state, udprtt::metrics::Exposition::Format::protobuf);
}

// The writers alone, on the same families.
const std::vector<Family>& fleet_families() {
  static const auto* families = new std::vector<Family>(
      families_of(joined(scrape(fleet(), udprtt::metrics::Exposition::Format::text))));
  return *families;
}

void BM_WriteOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(udprtt::metrics::text_exposition(fleet_families()));
}

void BM_WritePrometheusCpp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(by_prometheus_cpp(fleet_families()));
}

BENCHMARK(BM_Figures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrapeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrapeOpenMetrics)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrapeProtobuf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePrometheusCpp)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--logs") == 0) {
      g_logs = std::atoi(argv[i + 1]);
      std::memmove(argv + i, argv + i + 2, sizeof(char*) * static_cast<std::size_t>(argc - i - 1));
      argc -= 2;
      break;
    }
  }
  // The page read back must be the page, and both writers must give its bytes, or the
  // comparison means nothing.
  const std::string page = joined(scrape(fleet(), udprtt::metrics::Exposition::Format::text));
  if (udprtt::metrics::text_exposition(fleet_families()) != page ||
      by_prometheus_cpp(fleet_families()) != page) {
    std::fprintf(stderr, "live_bench: the expositions differ\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
