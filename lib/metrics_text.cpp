// The exposition formats, written here rather than by the C++ Prometheus client's serializer: a
// scrape of a thousand logs is some two hundred thousand samples, and the serializer's stream
// and the copy into its own types took most of a scrape's time. The text format is laid out as
// that serializer wrote it (help, type, then the samples; a histogram's _count and _sum before
// its buckets; numbers as printf's "%.16g"), so the bytes a scrape reads did not change.
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "metrics.h"

namespace udprtt::metrics {

namespace {

// Where the text goes: its length is measured first, so that the string of a large page is
// made once at its full size, then it is written.
struct Measure {
  std::size_t size = 0;
  void append(std::string_view text) { size += text.size(); }
};
struct Write {
  std::string& out;
  void append(std::string_view text) { out.append(text); }
};

// A label value's escapes (help texts take the same but for quotes): backslash, newline and,
// inside quotes, the double quote.
template <typename Out>
void escaped(Out& out, std::string_view text, bool quotes) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n' && !(c == '"' && quotes)) continue;
    out.append(text.substr(from, i - from));
    out.append(c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\");
    from = i + 1;
  }
  out.append(text.substr(from));
}

// Values as "%.16g" does (the text format), or in their shortest exact form (OpenMetrics).
template <typename Out>
void number(Out& out, double value, bool shortest = false) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value < 0 ? "-Inf" : "+Inf");
  } else {
    char text[32];
    const char* end =
        shortest ? std::to_chars(text, text + sizeof text, value).ptr
                 : std::to_chars(text, text + sizeof text, value, std::chars_format::general,
                                 std::numeric_limits<double>::max_digits10 - 1)
                       .ptr;
    out.append({text, static_cast<std::size_t>(end - text)});
  }
}

template <typename Out>
void integer(Out& out, std::uint64_t value) {
  char text[24];
  const char* end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append({text, static_cast<std::size_t>(end - text)});
}

// The `{name="value",...` of a series, without its closing brace: the buckets add `le`.
std::string label_set(const std::vector<Label>& labels) {
  std::string out;
  Write write{out};
  for (const Label& label : labels) {
    out += out.empty() ? '{' : ',';
    out += label.name;
    out += "=\"";
    escaped(write, label.value, true);
    out += '"';
  }
  return out;
}

std::string_view type_name(Family::Type type) {
  return type == Family::Type::counter ? "counter"
         : type == Family::Type::gauge ? "gauge"
                                       : "histogram";
}

// A sample's name, suffix and label set (closed here), up to its value.
template <typename Out>
void sample_head(Out& out, std::string_view name, std::string_view suffix,
                 const std::string& labels) {
  out.append(name);
  out.append(suffix);
  if (!labels.empty()) {
    out.append(labels);
    out.append("}");
  }
  out.append(" ");
}

template <typename Out>
void value_sample(Out& out, std::string_view name, std::string_view suffix,
                  const std::string& labels, double value, bool shortest) {
  sample_head(out, name, suffix, labels);
  number(out, value, shortest);
  out.append("\n");
}

template <typename Out>
void count_sample(Out& out, std::string_view name, std::string_view suffix,
                  const std::string& labels, std::uint64_t count) {
  sample_head(out, name, suffix, labels);
  integer(out, count);
  out.append("\n");
}

// The bucket bounds as `le` texts, `,le="0.001"} `, made once for a family's series.
class BucketLabels {
 public:
  explicit BucketLabels(const std::vector<double>& bounds) : bounds_(bounds) {}

  const std::vector<std::string>& of(bool any_labels) {
    std::vector<std::string>& texts = any_labels ? with_ : alone_;
    if (texts.empty()) {
      for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        std::string text = any_labels ? ",le=\"" : "{le=\"";
        Write write{text};
        if (i < bounds_.size()) {
          number(write, bounds_[i]);
        } else {
          text += "+Inf";
        }
        texts.push_back(text + "\"} ");
      }
    }
    return texts;
  }

 private:
  const std::vector<double>& bounds_;
  std::vector<std::string> with_, alone_;
};

template <typename Out>
void buckets(Out& out, std::string_view name, const Series& series, const std::string& labels,
             BucketLabels& le) {
  const std::vector<std::string>& texts = le.of(!labels.empty());
  for (std::size_t i = 0; i < series.buckets.size() && i < texts.size(); ++i) {
    out.append(name);
    out.append("_bucket");
    out.append(labels);
    out.append(texts[i]);
    integer(out, series.buckets[i]);
    out.append("\n");
  }
}

template <typename Out>
void text_format(Out& out, const std::vector<Family>& families) {
  for (const Family& family : families) {
    if (!family.help.empty()) {
      out.append("# HELP ");
      out.append(family.name);
      out.append(" ");
      escaped(out, family.help, false);
      out.append("\n");
    }
    out.append("# TYPE ");
    out.append(family.name);
    out.append(" ");
    out.append(type_name(family.type));
    out.append("\n");
    BucketLabels le(family.bounds);
    for (const Series& series : family.series) {
      const std::string labels = label_set(series.labels);
      if (family.type == Family::Type::histogram) {
        count_sample(out, family.name, "_count", labels, series.count);
        value_sample(out, family.name, "_sum", labels, series.sum, false);
        buckets(out, family.name, series, labels, le);
      } else {
        value_sample(out, family.name, "", labels, series.value, false);
      }
    }
  }
}

template <typename Out>
void openmetrics_format(Out& out, const std::vector<Family>& families) {
  for (const Family& family : families) {
    // A counter's family is named without its "_total", which its samples carry.
    std::string_view name = family.name;
    if (family.type == Family::Type::counter && name.ends_with("_total")) name.remove_suffix(6);
    out.append("# TYPE ");
    out.append(name);
    out.append(" ");
    out.append(type_name(family.type));
    out.append("\n# HELP ");
    out.append(name);
    out.append(" ");
    escaped(out, family.help, true);
    out.append("\n");
    BucketLabels le(family.bounds);
    for (const Series& series : family.series) {
      const std::string labels = label_set(series.labels);
      switch (family.type) {
        case Family::Type::counter:
          value_sample(out, name, "_total", labels, series.value, true);
          break;
        case Family::Type::gauge:
          value_sample(out, name, "", labels, series.value, true);
          break;
        case Family::Type::histogram:
          buckets(out, name, series, labels, le);
          count_sample(out, name, "_count", labels, series.count);
          value_sample(out, name, "_sum", labels, series.sum, true);
          break;
      }
    }
  }
  out.append("# EOF\n");
}

// Writes the page twice, measuring, then filling a string allocated once.
template <typename Format>
std::string measured_page(const Format& format) {
  Measure measure;
  format(measure);
  std::string out;
  out.reserve(measure.size);
  Write write{out};
  format(write);
  return out;
}

}  // namespace

void Gathered::add(std::vector<Family> families) {
  for (Family& family : families) {
    auto [at, added] = index_.try_emplace(family.name, families_.size());
    if (added) {
      families_.push_back(std::move(family));
    } else {
      auto& series = families_[at->second].series;
      series.insert(series.end(), std::make_move_iterator(family.series.begin()),
                    std::make_move_iterator(family.series.end()));
    }
  }
}

std::vector<Family> Gathered::take() {
  index_.clear();
  return std::move(families_);
}

std::string text_exposition(const std::vector<Family>& families) {
  return measured_page([&](auto& out) { text_format(out, families); });
}

std::string openmetrics_exposition(const std::vector<Family>& families) {
  return measured_page([&](auto& out) { openmetrics_format(out, families); });
}

}  // namespace udprtt::metrics
