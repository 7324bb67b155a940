// The exposition formats, written here rather than by the C++ Prometheus client's serializer: a
// scrape of a thousand logs is some two hundred thousand samples, and the serializer's stream
// and the copy into its own types took most of a scrape's time. The text format is laid out as
// that serializer wrote it (help, type, then the samples; a histogram's _count and _sum before
// its buckets; numbers as printf's "%.16g"), so the bytes a scrape reads did not change.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "metrics.h"

namespace udprtt::metrics {

namespace {

std::string_view type_name(Family::Type type) {
  return type == Family::Type::counter ? "counter"
         : type == Family::Type::gauge ? "gauge"
                                       : "histogram";
}

// A label value's escapes (help texts take the same but for quotes): backslash, newline and,
// inside quotes, the double quote.
template <typename Append>
void escaped(const Append& append, std::string_view text, bool quotes) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n' && !(c == '"' && quotes)) continue;
    append(text.substr(from, i - from));
    append(c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\");
    from = i + 1;
  }
  append(text.substr(from));
}

// Values as "%.16g" does (the text format), or in their shortest exact form (OpenMetrics).
std::string_view number(char (&text)[32], double value, bool shortest) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Inf" : "+Inf";
  const char* end = shortest
                        ? std::to_chars(text, text + sizeof text, value).ptr
                        : std::to_chars(text, text + sizeof text, value, std::chars_format::general,
                                        std::numeric_limits<double>::max_digits10 - 1)
                              .ptr;
  return {text, static_cast<std::size_t>(end - text)};
}

std::string_view integer(char (&text)[32], std::uint64_t value) {
  const char* end = std::to_chars(text, text + sizeof text, value).ptr;
  return {text, static_cast<std::size_t>(end - text)};
}

}  // namespace

Exposition::Exposition(Format format, Blocks spare) : format_(format), spare_(std::move(spare)) {
  next_block();
}

Exposition::Exposition(Format format, Sink sink) : format_(format), sink_(std::move(sink)) {
  next_block();
}

void Exposition::next_block() {
  if (sink_ && !blocks_.empty()) {
    sink_(blocks_.back());
    blocks_.back().clear();
    return;
  }
  while (!spare_.empty() && spare_.back().capacity() < kBlockBytes) spare_.pop_back();
  if (spare_.empty()) {
    blocks_.emplace_back().reserve(kBlockBytes);
  } else {
    blocks_.push_back(std::move(spare_.back()));
    spare_.pop_back();
    blocks_.back().clear();
  }
}

void Exposition::append(std::string_view text) {
  if (blocks_.back().size() + text.size() > kBlockBytes && !blocks_.back().empty()) next_block();
  blocks_.back().append(text);
}

void Exposition::family(std::string_view name, std::string_view help, Family::Type type,
                        std::span<const double> bounds) {
  if (format_ == Format::protobuf) flush_family();
  name_ = name;
  // A counter's family is named without its "_total" in OpenMetrics, which its samples carry.
  if (format_ == Format::openmetrics && type == Family::Type::counter && name.ends_with("_total")) {
    name_.resize(name_.size() - 6);
  }
  help_ = help;
  type_ = type;
  bounds_.assign(bounds.begin(), bounds.end());
  le_.clear();
  head_written_ = false;
}

// The text format gives the help (when there is one, quotes as they are) before the type;
// OpenMetrics the type, then the help always.
void Exposition::head() {
  if (head_written_) return;
  head_written_ = true;
  const auto type = [this] {
    append("# TYPE ");
    append(name_);
    append(" ");
    append(type_name(type_));
    append("\n");
  };
  const auto help = [this](bool quotes) {
    append("# HELP ");
    append(name_);
    append(" ");
    escaped([this](std::string_view text) { append(text); }, help_, quotes);
    append("\n");
  };
  if (format_ == Format::text) {
    if (!help_.empty()) help(false);
    type();
  } else {
    type();
    help(true);
  }
}

// The `{name="value",...` of a series, without its closing brace: the buckets add `le`.
void Exposition::label_set(std::span<const LabelView> labels) {
  labels_.clear();
  const auto out = [this](std::string_view text) { labels_.append(text); };
  for (const LabelView& label : labels) {
    labels_ += labels_.empty() ? '{' : ',';
    labels_ += label.name;
    labels_ += "=\"";
    escaped(out, label.value, true);
    labels_ += '"';
  }
}

// The bounds as `le` texts, `le="0.001"} `, made once for a family's series.
void Exposition::le_texts() {
  if (!le_.empty()) return;
  char text[32];
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    std::string le = "le=\"";
    le += i < bounds_.size() ? number(text, bounds_[i], false) : "+Inf";
    le_.push_back(le + "\"} ");
  }
}

// One sample's line: the family's name and `suffix`, the label set made last, its value.
void Exposition::line(std::string_view suffix, std::string_view value) {
  append(name_);
  append(suffix);
  if (!labels_.empty()) {
    append(labels_);
    append("}");
  }
  append(" ");
  append(value);
  append("\n");
}

void Exposition::sample(std::span<const LabelView> labels, double value) {
  if (format_ == Format::protobuf) return protobuf_sample(labels, value);
  head();
  label_set(labels);
  char text[32];
  const bool openmetrics = format_ == Format::openmetrics;
  line(openmetrics && type_ == Family::Type::counter ? "_total" : "",
       number(text, value, openmetrics));
}

void Exposition::histogram(std::span<const LabelView> labels,
                           std::span<const std::uint64_t> cumulative, std::uint64_t count,
                           double sum, const NativeHistogram* native, const Exemplar* exemplar) {
  if (format_ == Format::protobuf) {
    return protobuf_histogram(labels, cumulative, count, sum, native, exemplar);
  }
  head();
  label_set(labels);
  le_texts();
  char text[32];
  const bool shortest = format_ == Format::openmetrics;
  // OpenMetrics: the exemplar follows the count of the bucket that holds its value.
  const std::size_t exemplar_bucket =
      exemplar != nullptr && format_ == Format::openmetrics
          ? static_cast<std::size_t>(std::ranges::lower_bound(bounds_, exemplar->value) -
                                     bounds_.begin())
          : le_.size();
  const auto buckets = [&] {
    for (std::size_t i = 0; i < cumulative.size() && i < le_.size(); ++i) {
      append(name_);
      append("_bucket");
      append(labels_.empty() ? "{" : labels_);
      if (!labels_.empty()) append(",");
      append(le_[i]);
      append(integer(text, cumulative[i]));
      if (i == exemplar_bucket) {
        append(" # {");
        append(exemplar->label.name);
        append("=\"");
        escaped([this](std::string_view part) { append(part); }, exemplar->label.value, true);
        append("\"} ");
        append(number(text, exemplar->value, true));
        append(" ");
        append(number(text, exemplar->unix_seconds, true));
      }
      append("\n");
    }
  };
  if (format_ == Format::openmetrics) buckets();
  line("_count", integer(text, count));
  line("_sum", number(text, sum, shortest));
  if (format_ == Format::text) buckets();
}

void Exposition::add(const std::vector<Family>& families) {
  std::vector<LabelView> labels;
  for (const Family& family : families) {
    this->family(family.name, family.help, family.type, family.bounds);
    for (const Series& series : family.series) {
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

Exposition::Blocks Exposition::finish() {
  if (format_ == Format::openmetrics) append("# EOF\n");
  if (format_ == Format::protobuf) flush_family();
  spare_.clear();
  if (sink_) {
    sink_(blocks_.back());
    return {};
  }
  return std::move(blocks_);
}

namespace {

std::string joined(const Exposition::Blocks& blocks) {
  std::size_t size = 0;
  for (const std::string& block : blocks) size += block.size();
  std::string out;
  out.reserve(size);
  for (const std::string& block : blocks) out += block;
  return out;
}

std::string page_of(Exposition::Format format, const std::vector<Family>& families) {
  Exposition out(format);
  out.add(families);
  return joined(out.finish());
}

}  // namespace

std::string text_exposition(const std::vector<Family>& families) {
  return page_of(Exposition::Format::text, families);
}

std::string openmetrics_exposition(const std::vector<Family>& families) {
  return page_of(Exposition::Format::openmetrics, families);
}

}  // namespace udprtt::metrics
