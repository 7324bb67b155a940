/// Metrics: figures a program serves over HTTP on /metrics for Prometheus to scrape. The program
/// describes its figures in these plain types whenever a scrape asks; the exposition formats
/// (an encoder each, metrics_encoder.h) and the HTTP side (metrics_http.h) are ours; every build
/// of ours has the server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "listen_address.h"

namespace udprtt::metrics {

class BlockWriter;
class Encoder;
struct FamilyHead;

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
  std::string name;  // a counter's with its "_total"
  std::string help;
  Type type = Type::counter;
  std::vector<double> bounds;  // histogram: the buckets' upper bounds, ascending, without +Inf
  std::vector<Series> series;
};

/// A label as a sample is written: its texts need only last the call.
struct LabelView {
  std::string_view name;
  std::string_view value;
};

/// One occupied bucket of a native histogram: bucket `index` of schema s holds the values v with
/// base^(index-1) < |v| <= base^index, base = 2^(2^-s).
struct NativeBucket {
  std::int32_t index = 0;
  std::uint64_t count = 0;
};

/// The schema of our native histograms: 64 buckets to a doubling, each 1.09% wider than the one
/// below, so that histogram_quantile() reads a quantile within 2% (it interpolates in a bucket).
inline constexpr std::int32_t kNativeSchema = 6;
/// The zero bucket's half width: only a value of exactly 0 falls in it.
inline constexpr double kNativeZeroThreshold = 0x1p-128;

/// The bucket of kNativeSchema that holds |value| (value not 0, finite).
std::int32_t native_index(double value);

/// A histogram's exponential buckets as the protobuf exposition sends them: only the occupied
/// ones, ascending by index; the negative values by the index of their magnitude.
struct NativeHistogram {
  std::uint64_t zero_count = 0;
  std::span<const NativeBucket> positive, negative;
};

/// A sample that a histogram's bucket points to: one label (the reply's id), its value and when
/// it was taken.
struct Exemplar {
  LabelView label;
  double value = 0;
  double unix_seconds = 0;
};

/// An exposition written as it goes, so that a scrape of many sources never holds their figures
/// twice: a family's description, then its samples, family after family. The description is
/// written with the family's first sample, so that a family no source has a sample of is left
/// out. The page is kept in blocks of some hundreds of KiB, which the HTTP side sends as they
/// are: a page of a thousand logs runs to tens of MiB, and is neither copied whole nor moved.
class Exposition {
 public:
  enum class Format {
    text,         // version 0.0.4
    openmetrics,  // 1.0: a counter's family named without its "_total", and "# EOF" at the end
    protobuf,     // delimited MetricFamily messages, histograms as native ones
  };
  using Blocks = std::vector<std::string>;
  /// Every format, the default first: the order the HTTP side offers them in.
  static constexpr std::array<Format, 3> kFormats = {Format::text, Format::openmetrics,
                                                     Format::protobuf};
  /// A block is handed on once it holds this much: big enough that a page of tens of MiB is a
  /// few dozen sends, small enough that its slack is nothing beside the page.
  static constexpr std::size_t kBlockBytes = 256 * 1024;

  /// The content type a page of `format` is served as.
  static std::string_view content_type(Format format);

  /// `spare`: blocks to write into before any new one is taken (their text is dropped).
  explicit Exposition(Format format, Blocks spare = {});
  /// A page handed on a block at a time: `sink` is called with each block once it is full, and
  /// with the last by finish(), which then gives nothing. One block is held at any time.
  using Sink = std::function<void(std::string_view block)>;
  Exposition(Format format, Sink sink);
  ~Exposition();
  Exposition(const Exposition&) = delete;
  Exposition& operator=(const Exposition&) = delete;

  /// The family the next samples belong to. `name` a counter's with its "_total"; `bounds` a
  /// histogram's upper bounds, ascending, without +Inf. The texts last until the next family().
  void family(std::string_view name, std::string_view help, Family::Type type,
              std::span<const double> bounds = {});
  /// A counter's or a gauge's sample.
  void sample(std::span<const LabelView> labels, double value);
  /// A histogram's series: its cumulative counts, one per bound and +Inf, its count and sum.
  /// `native`: its exponential buckets, which the protobuf page sends instead of the classic
  /// ones (the others leave them out). `exemplar`: the sample that the bucket holding its value
  /// points to (OpenMetrics and protobuf; the text format has no place for it).
  void histogram(std::span<const LabelView> labels, std::span<const std::uint64_t> cumulative,
                 std::uint64_t count, double sum, const NativeHistogram* native = nullptr,
                 const Exemplar* exemplar = nullptr);
  /// Whole families, each after the family() of its description.
  void add(const std::vector<Family>& families);

  /// The page; the exposition is spent.
  Blocks finish();

 private:
  // The format's own writing lives in its encoder (metrics_encoder.h).
  std::unique_ptr<BlockWriter> out_;
  std::unique_ptr<Encoder> encoder_;
  std::unique_ptr<FamilyHead> family_;  // the family being written, as every encoder sees it
  bool begun_ = false;                  // family() was called since the page or its end
};

/// The text exposition format (version 0.0.4) of `families`, as a scrape reads it.
std::string text_exposition(const std::vector<Family>& families);
/// The same samples in OpenMetrics 1.0.
std::string openmetrics_exposition(const std::vector<Family>& families);
/// The same as delimited protobuf MetricFamily messages.
std::string protobuf_exposition(const std::vector<Family>& families);

/// The most connections the HTTP server holds at once: descriptors a program keeps free for it.
inline constexpr std::size_t kMaxConnections = 128;

/// Writes the figures as they are now; called from a thread of the exporter's, one page at a time
/// (a page serves every scrape that waited for it).
using Collect = std::function<void(Exposition& out)>;

/// Whether this build can serve metrics at all.
bool available();

/// The value of a -metrics option: nothing for an empty text (no metrics), else the endpoint's
/// listen address (ListenAddress::Form::endpoint); any other text is refused by a build that
/// cannot serve metrics, before anything is opened.
Expected<std::optional<ListenAddress>> parse_option(std::string_view text);

/// The HTTP server of the exposition: serves GET /metrics on `address` until destroyed; every other
/// path or method is refused. A request must arrive whole, in 16 KiB, within 5 s of its connection,
/// kMaxConnections are held at most and two pages, so that clients that are slow, say nothing or
/// read nothing can neither keep a scrape waiting nor grow the memory (metrics_http.h).
class Exporter {
 public:
  static Expected<std::unique_ptr<Exporter>> open(const ListenAddress& address, Collect collect);
  virtual ~Exporter() = default;
  /// "http://127.0.0.1:9602/metrics", with the port bound when port 0 was asked for.
  virtual std::string url() const = 0;
};

}  // namespace udprtt::metrics
