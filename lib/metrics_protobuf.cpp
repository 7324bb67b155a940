// The protobuf exposition: every family as a length-delimited MetricFamily message of the
// client model (io.prometheus.client), histograms as native ones. A family's message is written
// once its last sample is in, since its length comes first.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "metrics_encoder.h"
#include "protobuf.h"

namespace udprtt::metrics {

namespace {

namespace pb = protobuf;

// MetricType of the client model.
constexpr std::uint64_t kCounter = 0, kGauge = 1, kHistogram = 4;

// Buckets further apart than this start a span of their own; closer, the empty ones between
// are sent as zeros, which cost less than a span.
constexpr std::int32_t kSpanGap = 2;

void label_pairs(std::string& out, std::span<const LabelView> labels, std::string& scratch) {
  for (const LabelView& label : labels) {
    scratch.clear();
    pb::bytes_field(scratch, 1, label.name);
    pb::bytes_field(scratch, 2, label.value);
    pb::bytes_field(out, 1, scratch);
  }
}

std::string exemplar_message(const Exemplar& exemplar) {
  std::string out, label;
  pb::bytes_field(label, 1, exemplar.label.name);
  pb::bytes_field(label, 2, exemplar.label.value);
  pb::bytes_field(out, 1, label);
  pb::double_field(out, 2, exemplar.value);
  // A google.protobuf.Timestamp: whole seconds and nanoseconds.
  const double whole = std::floor(exemplar.unix_seconds);
  std::string timestamp;
  pb::int_field(timestamp, 1, static_cast<std::int64_t>(whole));
  const auto nanos = static_cast<std::int64_t>(std::llround((exemplar.unix_seconds - whole) * 1e9));
  if (nanos > 0) pb::int_field(timestamp, 2, std::min<std::int64_t>(nanos, 999'999'999));
  pb::bytes_field(out, 3, timestamp);
  return out;
}

// The spans and the deltas of one side's buckets: each count sent as the change from the one
// before it, the empty buckets inside a span as zeros.
void native_side(std::string& out, std::span<const NativeBucket> buckets, std::uint32_t span_field,
                 std::uint32_t delta_field) {
  if (buckets.empty()) return;
  std::string span;
  const auto put_span = [&](std::int64_t offset, std::uint64_t length) {
    span.clear();
    pb::sint_field(span, 1, offset);
    pb::uint_field(span, 2, length);
    pb::bytes_field(out, span_field, span);
  };
  // The spans first, then the deltas, each field in its order.
  std::int64_t start = buckets[0].index, end = start;  // the span's first index, one past its last
  std::int64_t previous_end = 0;
  bool first = true;
  for (std::size_t i = 1; i <= buckets.size(); ++i) {
    const std::int64_t index = buckets[i - 1].index;
    end = index + 1;
    if (i < buckets.size() && buckets[i].index - end <= kSpanGap) continue;
    put_span(first ? start : start - previous_end, static_cast<std::uint64_t>(end - start));
    first = false;
    previous_end = end;
    if (i < buckets.size()) start = buckets[i].index;
  }
  std::int64_t before = 0;
  std::int64_t next_index = buckets[0].index;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const std::int64_t gap = buckets[i].index - next_index;
    if (i > 0 && gap <= kSpanGap) {
      for (std::int64_t z = 0; z < gap; ++z) {
        pb::sint_field(out, delta_field, -before);
        before = 0;
      }
    }
    const auto count = static_cast<std::int64_t>(buckets[i].count);
    pb::sint_field(out, delta_field, count - before);
    before = count;
    next_index = buckets[i].index + 1;
  }
}

}  // namespace

std::int32_t native_index(double value) {
  // The boundaries within one doubling, as fractions in [0.5, 1): 2^(j/64) / 2.
  static const auto bounds = [] {
    std::array<double, 1 << kNativeSchema> out{};
    for (std::size_t j = 0; j < out.size(); ++j) {
      out[j] = std::exp2(static_cast<double>(j) / static_cast<double>(out.size())) / 2;
    }
    return out;
  }();
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);
  const auto j =
      static_cast<std::int32_t>(std::ranges::lower_bound(bounds, fraction) - bounds.begin());
  return j + (exponent - 1) * static_cast<std::int32_t>(bounds.size());
}

namespace {

// A family's Metric messages are gathered until its last sample is in: its message's length
// comes first.
class ProtobufEncoder final : public Encoder {
 public:
  explicit ProtobufEncoder(BlockWriter& out) : out_(out) {}

  void begin(const FamilyHead&) override {}

  void sample(const FamilyHead& family, std::span<const LabelView> labels, double value) override {
    std::string metric, scratch;
    label_pairs(metric, labels, scratch);
    scratch.clear();
    pb::double_field(scratch, 1, value);
    pb::bytes_field(metric, family.type == Family::Type::counter ? 3 : 2, scratch);
    pb::bytes_field(metrics_, 4, metric);
  }

  void histogram(const FamilyHead& family, std::span<const LabelView> labels,
                 std::span<const std::uint64_t> cumulative, std::uint64_t count, double sum,
                 const NativeHistogram* native, const Exemplar* exemplar) override {
    const std::vector<double>& bounds = family.bounds;
    std::string metric, scratch, histogram;
    label_pairs(metric, labels, scratch);
    pb::uint_field(histogram, 1, count);
    pb::double_field(histogram, 2, sum);
    // The classic buckets: all of them without native ones; with them, only the one that holds
    // the exemplar (a coarser histogram, still a true one), as that is where a scraper looks.
    const auto bucket = [&](std::size_t i, bool with_exemplar) {
      std::string message;
      pb::uint_field(message, 1, cumulative[i]);
      pb::double_field(message, 2,
                       i < bounds.size() ? bounds[i] : std::numeric_limits<double>::infinity());
      if (with_exemplar) pb::bytes_field(message, 3, exemplar_message(*exemplar));
      pb::bytes_field(histogram, 3, message);
    };
    const std::size_t buckets = std::min(cumulative.size(), bounds.size() + 1);
    std::size_t exemplar_bucket = buckets;
    if (exemplar != nullptr) {
      exemplar_bucket = static_cast<std::size_t>(std::ranges::lower_bound(bounds, exemplar->value) -
                                                 bounds.begin());
    }
    if (native == nullptr) {
      for (std::size_t i = 0; i < buckets; ++i) bucket(i, i == exemplar_bucket);
    } else {
      if (exemplar_bucket < buckets) bucket(exemplar_bucket, true);
      pb::sint_field(histogram, 5, kNativeSchema);
      pb::double_field(histogram, 6, kNativeZeroThreshold);
      pb::uint_field(histogram, 7, native->zero_count);
      native_side(histogram, native->negative, 9, 10);
      native_side(histogram, native->positive, 12, 13);
      if (native->negative.empty() && native->positive.empty()) {
        // No bucket yet: a span of none keeps it a native histogram to every reader.
        scratch.clear();
        pb::sint_field(scratch, 1, 0);
        pb::uint_field(scratch, 2, 0);
        pb::bytes_field(histogram, 12, scratch);
      }
      if (exemplar != nullptr) pb::bytes_field(histogram, 16, exemplar_message(*exemplar));
    }
    pb::bytes_field(metric, 7, histogram);
    pb::bytes_field(metrics_, 4, metric);
  }

  // The family's message, once its last sample is in.
  void end(const FamilyHead& family) override {
    if (metrics_.empty()) return;
    scratch_.clear();
    pb::bytes_field(scratch_, 1, family.name);
    if (!family.help.empty()) pb::bytes_field(scratch_, 2, family.help);
    pb::uint_field(scratch_, 3,
                   family.type == Family::Type::counter ? kCounter
                   : family.type == Family::Type::gauge ? kGauge
                                                        : kHistogram);
    std::string length;
    pb::varint(length, scratch_.size() + metrics_.size());
    out_.bytes(length);
    out_.bytes(scratch_);
    out_.bytes(metrics_);
    metrics_.clear();
  }

  void finish() override {}

 private:
  BlockWriter& out_;
  std::string metrics_;  // the family's Metric messages so far
  std::string scratch_;
};

}  // namespace

std::unique_ptr<Encoder> protobuf_encoder(BlockWriter& out) {
  return std::make_unique<ProtobufEncoder>(out);
}

}  // namespace udprtt::metrics
