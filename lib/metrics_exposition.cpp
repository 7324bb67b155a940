// The exposition: the family model that every program writes its figures in, handed to the
// encoder of the format a scrape asked for (metrics_encoder.h).
#include <algorithm>
#include <utility>

#include "metrics_encoder.h"

namespace udprtt::metrics {

BlockWriter::BlockWriter(Exposition::Blocks spare) : spare_(std::move(spare)) {
  // Opens a block at once, so that append() and bytes() can rely on blocks_.back() from their
  // first call.
  next_block();
}

BlockWriter::BlockWriter(Exposition::Sink sink) : sink_(std::move(sink)) {
  next_block();
}

// With a sink, the full block is handed over and then cleared for the next text, so one block
// serves throughout. Without a sink, blocks collect in blocks_ until finish(), and spare storage
// is used before any is allocated.
void BlockWriter::next_block() {
  if (sink_ && !blocks_.empty()) {
    sink_(blocks_.back());
    blocks_.back().clear();
    return;
  }
  while (!spare_.empty() && spare_.back().capacity() < Exposition::kBlockBytes) spare_.pop_back();
  // The loop above dropped spares smaller than a block, so one that is left takes a full block
  // without growing.
  if (spare_.empty()) {
    blocks_.emplace_back().reserve(Exposition::kBlockBytes);
  } else {
    blocks_.push_back(std::move(spare_.back()));
    spare_.pop_back();
    blocks_.back().clear();
  }
}

// Keeps `text` whole in one block: when the room left is too small, it goes to the next. A text
// longer than kBlockBytes goes into an empty block, which grows past that size.
void BlockWriter::append(std::string_view text) {
  if (blocks_.back().size() + text.size() > Exposition::kBlockBytes && !blocks_.back().empty()) {
    next_block();
  }
  blocks_.back().append(text);
}

// Unlike append(), splits `data` wherever a block fills: with 10 bytes of room, 25 bytes leave 15
// for the next block.
void BlockWriter::bytes(std::string_view data) {
  while (!data.empty()) {
    // Has to come before the subtraction: append() may have grown the block past kBlockBytes, and
    // `room` would wrap around.
    if (blocks_.back().size() >= Exposition::kBlockBytes) next_block();
    const std::size_t room = Exposition::kBlockBytes - blocks_.back().size();
    blocks_.back().append(data.substr(0, room));
    data.remove_prefix(std::min(room, data.size()));
  }
}

// Ends the writing. The sink gets the last block, however little it holds, and the caller an empty
// list; without a sink the caller gets the blocks, and blocks_ is moved from, so nothing may be
// written afterwards.
Exposition::Blocks BlockWriter::finish() {
  spare_.clear();
  if (sink_) {
    sink_(blocks_.back());
    return {};
  }
  return std::move(blocks_);
}

std::string_view Exposition::content_type(Format format) {
  switch (format) {
    case Format::openmetrics:
      return "application/openmetrics-text; version=1.0.0; charset=utf-8";
    case Format::protobuf:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case Format::text:
      break;
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

namespace {

std::unique_ptr<Encoder> encoder_of(Exposition::Format format, BlockWriter& out) {
  switch (format) {
    case Exposition::Format::openmetrics:
      return openmetrics_encoder(out);
    case Exposition::Format::protobuf:
      return protobuf_encoder(out);
    case Exposition::Format::text:
      break;
  }
  return text_encoder(out);
}

}  // namespace

// encoder_of() dereferences out_, so the class has to declare out_ before encoder_: members are
// initialised in that order, not in this list's.
Exposition::Exposition(Format format, Blocks spare)
    : out_(std::make_unique<BlockWriter>(std::move(spare))),
      encoder_(encoder_of(format, *out_)),
      family_(std::make_unique<FamilyHead>()) {}

Exposition::Exposition(Format format, Sink sink)
    : out_(std::make_unique<BlockWriter>(std::move(sink))),
      encoder_(encoder_of(format, *out_)),
      family_(std::make_unique<FamilyHead>()) {}

Exposition::~Exposition() = default;

void Exposition::family(std::string_view name, std::string_view help, Family::Type type,
                        std::span<const double> bounds) {
  // The previous family is ended while family_ still holds its head; filled in first, end() would
  // be given the new family's.
  if (begun_) encoder_->end(*family_);
  family_->name = name;
  family_->help = help;
  family_->type = type;
  family_->bounds.assign(bounds.begin(), bounds.end());
  encoder_->begin(*family_);
  begun_ = true;
}

void Exposition::sample(std::span<const LabelView> labels, double value) {
  encoder_->sample(*family_, labels, value);
}

void Exposition::histogram(std::span<const LabelView> labels,
                           std::span<const std::uint64_t> cumulative, std::uint64_t count,
                           double sum, const NativeHistogram* native, const Exemplar* exemplar) {
  encoder_->histogram(*family_, labels, cumulative, count, sum, native, exemplar);
}

void Exposition::add(const std::vector<Family>& families) {
  std::vector<LabelView> labels;
  for (const Family& family : families) {
    this->family(family.name, family.help, family.type, family.bounds);
    for (const Series& series : family.series) {
      // One vector serves all the series, so its storage is reused from one to the next.
      labels.clear();
      for (const Label& label : series.labels) labels.push_back({label.name, label.value});
      if (family.type == Family::Type::histogram) {
        histogram(labels, series.buckets, series.count, series.sum);
      } else {
        sample(labels, series.value);
      }
    }
  }
}

// Ends the last family, if one was begun, then the encoder, then the writer: what the encoder
// still writes needs an open block.
Exposition::Blocks Exposition::finish() {
  if (begun_) encoder_->end(*family_);
  begun_ = false;
  encoder_->finish();
  return out_->finish();
}

namespace {

std::string page_of(Exposition::Format format, const std::vector<Family>& families) {
  Exposition out(format);
  out.add(families);
  const Exposition::Blocks blocks = out.finish();
  std::size_t size = 0;
  // Sums the sizes first, so that the page is allocated once.
  for (const std::string& block : blocks) size += block.size();
  std::string page;
  page.reserve(size);
  for (const std::string& block : blocks) page += block;
  return page;
}

}  // namespace

std::string text_exposition(const std::vector<Family>& families) {
  return page_of(Exposition::Format::text, families);
}

std::string openmetrics_exposition(const std::vector<Family>& families) {
  return page_of(Exposition::Format::openmetrics, families);
}

std::string protobuf_exposition(const std::vector<Family>& families) {
  return page_of(Exposition::Format::protobuf, families);
}

}  // namespace udprtt::metrics
