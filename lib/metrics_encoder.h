/// The exposition's encoders, one for each format, under metrics::Exposition: the family model
/// they all write from (a family's description, then its samples, family after family), the
/// blocks they write into, and the three formats (metrics_text.cpp, metrics_protobuf.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics.h"

namespace udprtt::metrics {

/// The family whose samples are being written.
struct FamilyHead {
  std::string name;  // a counter's with its "_total"
  std::string help;
  Family::Type type = Family::Type::counter;
  std::vector<double> bounds;  // a histogram's upper bounds, ascending, without +Inf
};

/// The page's blocks, each filled up to Exposition::kBlockBytes, the spare ones taken first.
class BlockWriter {
 public:
  explicit BlockWriter(Exposition::Blocks spare);
  /// Hands each block to `sink` as it fills, and the last at finish(): one block is held.
  explicit BlockWriter(Exposition::Sink sink);

  /// Appends `text` to one block: a new one is begun when it would not fit.
  void append(std::string_view text);
  /// Appends `data` of any length, cut across blocks as they fill.
  void bytes(std::string_view data);
  /// The blocks written (none with a sink); the spare ones left over are dropped.
  Exposition::Blocks finish();

 private:
  void next_block();

  Exposition::Blocks blocks_, spare_;
  Exposition::Sink sink_;
};

/// One format's writer. Each family is begun, given its samples and ended, in the page's order;
/// a family without samples is left out.
class Encoder {
 public:
  virtual ~Encoder() = default;

  virtual void begin(const FamilyHead& family) = 0;
  virtual void sample(const FamilyHead& family, std::span<const LabelView> labels,
                      double value) = 0;
  /// A histogram's series; `native` and `exemplar` may be null, and a format without a place
  /// for them leaves them out.
  virtual void histogram(const FamilyHead& family, std::span<const LabelView> labels,
                         std::span<const std::uint64_t> cumulative, std::uint64_t count, double sum,
                         const NativeHistogram* native, const Exemplar* exemplar) = 0;
  virtual void end(const FamilyHead& family) = 0;
  /// Whatever closes the page, after the last family's end().
  virtual void finish() = 0;
};

/// The text format, version 0.0.4.
std::unique_ptr<Encoder> text_encoder(BlockWriter& out);
/// OpenMetrics 1.0.
std::unique_ptr<Encoder> openmetrics_encoder(BlockWriter& out);
/// Delimited protobuf MetricFamily messages, histograms as native ones.
std::unique_ptr<Encoder> protobuf_encoder(BlockWriter& out);

}  // namespace udprtt::metrics
