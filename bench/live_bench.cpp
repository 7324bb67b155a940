// One scrape of many followed logs: each log's families, merged by name as the exporter merges
// them, and the text exposition, ours against the C++ Prometheus client's serializer (fed the
// same families through its own types), side by side in one run.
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
#include <string>
#include <vector>

#include "instant.h"
#include "live.h"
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

// Every log's families, merged by name into one list, as a scrape of the exporter takes them.
std::vector<Family> merged(const Fleet& f) {
  udprtt::metrics::Gathered gathered;
  for (std::size_t i = 0; i < f.logs.size(); ++i) {
    gathered.add(f.logs[i]->families(f.names[i], f.now));
  }
  return gathered.take();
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

void BM_Families(benchmark::State& state) {
  const Fleet& f = fleet();
  for (auto _ : state) benchmark::DoNotOptimize(merged(f));
}

void BM_ScrapeOurs(benchmark::State& state) {
  const Fleet& f = fleet();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = udprtt::metrics::text_exposition(merged(f));
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// What Prometheus asks for first.
void BM_ScrapeOpenMetrics(benchmark::State& state) {
  const Fleet& f = fleet();
  for (auto _ : state) benchmark::DoNotOptimize(udprtt::metrics::openmetrics_exposition(merged(f)));
}

void BM_ScrapePrometheusCpp(benchmark::State& state) {
  const Fleet& f = fleet();
  for (auto _ : state) benchmark::DoNotOptimize(by_prometheus_cpp(merged(f)));
}

BENCHMARK(BM_Families)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrapeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrapeOpenMetrics)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrapePrometheusCpp)->Unit(benchmark::kMillisecond);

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
  // Both writers must give the same bytes, or the comparison means nothing.
  const auto families = merged(fleet());
  if (udprtt::metrics::text_exposition(families) != by_prometheus_cpp(families)) {
    std::fprintf(stderr, "live_bench: the two expositions differ\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
