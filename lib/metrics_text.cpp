// The text formats, written here rather than by the C++ Prometheus client's serializer: a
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

#include "metrics_encoder.h"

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

// What the two line formats share: a sample a line, its label set, a histogram's `le` texts,
// and the family's description written with its first sample.
class LineEncoder : public Encoder {
 public:
  explicit LineEncoder(BlockWriter& out) : out_(out) {}

  void begin(const FamilyHead& family) override {
    name_ = family.name;
    le_.clear();
    head_written_ = false;
  }

  void end(const FamilyHead&) override {}

 protected:
  // The family's name as this format writes it, its description written once.
  void head(const FamilyHead& family) {
    if (head_written_) return;
    head_written_ = true;
    write_head(family);
  }
  virtual void write_head(const FamilyHead& family) = 0;

  void type_line(const FamilyHead& family) {
    out_.append("# TYPE ");
    out_.append(name_);
    out_.append(" ");
    out_.append(type_name(family.type));
    out_.append("\n");
  }

  void help_line(const FamilyHead& family, bool quotes) {
    out_.append("# HELP ");
    out_.append(name_);
    out_.append(" ");
    escaped([this](std::string_view text) { out_.append(text); }, family.help, quotes);
    out_.append("\n");
  }

  // The `{name="value",...` of a series, without its closing brace: the buckets add `le`.
  void label_set(std::span<const LabelView> labels) {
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
  void le_texts(const FamilyHead& family) {
    if (!le_.empty()) return;
    char text[32];
    for (std::size_t i = 0; i <= family.bounds.size(); ++i) {
      std::string le = "le=\"";
      le += i < family.bounds.size() ? number(text, family.bounds[i], false) : "+Inf";
      le_.push_back(le + "\"} ");
    }
  }

  // One sample's line: the family's name and `suffix`, the label set made last, its value.
  void line(std::string_view suffix, std::string_view value) {
    out_.append(name_);
    out_.append(suffix);
    if (!labels_.empty()) {
      out_.append(labels_);
      out_.append("}");
    }
    out_.append(" ");
    out_.append(value);
    out_.append("\n");
  }

  // A histogram's bucket lines, the exemplar after the count of bucket `exemplar_bucket`.
  void buckets(std::span<const std::uint64_t> cumulative, const Exemplar* exemplar,
               std::size_t exemplar_bucket) {
    char text[32];
    for (std::size_t i = 0; i < cumulative.size() && i < le_.size(); ++i) {
      out_.append(name_);
      out_.append("_bucket");
      out_.append(labels_.empty() ? "{" : labels_);
      if (!labels_.empty()) out_.append(",");
      out_.append(le_[i]);
      out_.append(integer(text, cumulative[i]));
      if (i == exemplar_bucket) {
        out_.append(" # {");
        out_.append(exemplar->label.name);
        out_.append("=\"");
        escaped([this](std::string_view part) { out_.append(part); }, exemplar->label.value, true);
        out_.append("\"} ");
        out_.append(number(text, exemplar->value, true));
        out_.append(" ");
        out_.append(number(text, exemplar->unix_seconds, true));
      }
      out_.append("\n");
    }
  }

  BlockWriter& out_;
  std::string name_;
  std::string labels_;
  std::vector<std::string> le_;  // the bounds' `le="..."} ` texts, made with the first series

 private:
  bool head_written_ = true;
};

// Version 0.0.4: the help (when there is one, quotes as they are) before the type; numbers as
// "%.16g"; a histogram's _count and _sum before its buckets, and no exemplars.
class TextEncoder final : public LineEncoder {
 public:
  using LineEncoder::LineEncoder;

  void sample(const FamilyHead& family, std::span<const LabelView> labels, double value) override {
    head(family);
    label_set(labels);
    char text[32];
    line("", number(text, value, false));
  }

  void histogram(const FamilyHead& family, std::span<const LabelView> labels,
                 std::span<const std::uint64_t> cumulative, std::uint64_t count, double sum,
                 const NativeHistogram*, const Exemplar*) override {
    head(family);
    label_set(labels);
    le_texts(family);
    char text[32];
    line("_count", integer(text, count));
    line("_sum", number(text, sum, false));
    buckets(cumulative, nullptr, le_.size());
  }

  void finish() override {}

 private:
  void write_head(const FamilyHead& family) override {
    if (!family.help.empty()) help_line(family, false);
    type_line(family);
  }
};

// OpenMetrics 1.0: a counter's family named without its "_total", which its samples carry; the
// type, then the help always; numbers in their shortest exact form; a histogram's buckets
// before its _count and _sum, the exemplar after the bucket that holds its value; "# EOF".
class OpenMetricsEncoder final : public LineEncoder {
 public:
  using LineEncoder::LineEncoder;

  void begin(const FamilyHead& family) override {
    LineEncoder::begin(family);
    if (family.type == Family::Type::counter && name_.ends_with("_total")) {
      name_.resize(name_.size() - 6);
    }
  }

  void sample(const FamilyHead& family, std::span<const LabelView> labels, double value) override {
    head(family);
    label_set(labels);
    char text[32];
    line(family.type == Family::Type::counter ? "_total" : "", number(text, value, true));
  }

  void histogram(const FamilyHead& family, std::span<const LabelView> labels,
                 std::span<const std::uint64_t> cumulative, std::uint64_t count, double sum,
                 const NativeHistogram*, const Exemplar* exemplar) override {
    head(family);
    label_set(labels);
    le_texts(family);
    const std::size_t exemplar_bucket =
        exemplar != nullptr
            ? static_cast<std::size_t>(std::ranges::lower_bound(family.bounds, exemplar->value) -
                                       family.bounds.begin())
            : le_.size();
    buckets(cumulative, exemplar, exemplar_bucket);
    char text[32];
    line("_count", integer(text, count));
    line("_sum", number(text, sum, true));
  }

  void finish() override { out_.append("# EOF\n"); }

 private:
  void write_head(const FamilyHead& family) override {
    type_line(family);
    help_line(family, true);
  }
};

}  // namespace

std::unique_ptr<Encoder> text_encoder(BlockWriter& out) {
  return std::make_unique<TextEncoder>(out);
}

std::unique_ptr<Encoder> openmetrics_encoder(BlockWriter& out) {
  return std::make_unique<OpenMetricsEncoder>(out);
}

}  // namespace udprtt::metrics
