#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "output.h"
#include "svg.h"

namespace udprtt::report {

namespace {

using namespace svg;

constexpr double kWidth = 960, kPanelHeight = 450;
constexpr double kLeft = 80, kRight = 24, kTop = 62, kBottom = 128;
constexpr std::size_t kPanelsDrawn = 50;
constexpr std::size_t kLongestShownText = 120;
constexpr std::size_t kOutagesLabelled = 5;
constexpr std::size_t kShiftsDrawn = 5;
constexpr double kNarrowestOutage = 4;  // px: a short outage in a long run is still seen

// Below this many short losses in a run each is marked where it happened, as well as tinted.
constexpr std::size_t kLossesMarked = 120;
constexpr const char* kLostMark = "#b30000";
constexpr const char* kOutlierMark = "#d94801";
// A line of text across a panel, in characters of about 6.8 px (the summary's, mostly digits, of
// about 6.5); the footer wraps onto a second line at most.
constexpr std::size_t kLineChars = 126, kSummaryChars = 132;
constexpr const char* kOuterBand = "#c6dbef";  // p1 to p99
constexpr const char* kInnerBand = "#6baed6";  // p10 to p90

// How the run ended, on one line or two, from `y` down; gives the height taken.
double ended(std::string& out, const Report& report, const Run& run, double y) {
  if (run.errors.empty()) {
    out +=
        text(kLeft, y, "Ended with no error line (interrupted, or still running)", "fill=\"#444\"");
    return 16;
  }
  const std::string whole = "Ended at " + where(report, run.errors.front().where) + ": " +
                            printable(run.errors.front().text);
  std::string rest;
  out += text(kLeft, y, xml_safe(at_a_word(whole, kLineChars, &rest)), "fill=\"#444\"");
  if (rest.empty()) return 16;
  out += text(kLeft + 12, y + 16, xml_safe(at_a_word(rest, kLineChars - 2)), "fill=\"#444\"");
  return 32;
}

// The panel of a run that never started, or got no reply: a line or two instead of a chart.
double short_panel(std::string& out, const Report& report, const Run& run, double top) {
  std::string from = "from " + xml_safe(where(report, run.begins));
  if (run.first_time && !never_started(run)) {
    from +=
        ", " + format_report_time(*run.first_time) + " to " + format_report_time(*run.last_time);
  }
  out += text(kLeft, top + 42, from, "fill=\"#444\"");
  if (never_started(run)) return 60;
  out += text(kLeft, top + 64, std::string(kNoReplies), "fill=\"#b30000\" font-weight=\"bold\"");
  return 88 + ended(out, report, run, top + 86);
}

// The plot area of a panel, and where its buckets begin across it.
struct Plot {
  double left, right, top, bottom;
  const Chart& chart;
  TimeScale x;

  Plot(double left, double right, double top, double bottom, const Chart& chart)
      : left(left),
        right(right),
        top(top),
        bottom(bottom),
        chart(chart),
        x{static_cast<double>(chart.first_second),
          static_cast<double>(chart.first_second +
                              chart.width * static_cast<std::int64_t>(chart.buckets.size())),
          left, right} {}

  double bucket_x(std::size_t i) const {
    return x(static_cast<double>(chart.first_second + chart.width * static_cast<std::int64_t>(i)));
  }
};

// Where RTTs go up a panel: milliseconds to y.
struct RttScale {
  double low, high, top, bottom;
  double operator()(double ms) const { return bottom - (ms - low) / (high - low) * (bottom - top); }
};

// The line under a panel's title: replies, span, losses, outages, silence, RTT percentiles and
// jitter.
std::string summary_line(const Run& run) {
  const ReplyStats& stats = run.stats;
  std::string summary = plural(stats.replies, "reply", "replies");
  if (run.first_time) {
    summary += " in " + duration_text(run.last_time->unix_seconds - run.first_time->unix_seconds) +
               " from " + format_report_time(*run.first_time);
  }
  summary += ", lost " + std::to_string(stats.missing) + " (" + fixed(stats.loss_percent, 2) + "%)";
  if (stats.outages.size() == 1) summary += ", 1 outage";
  if (stats.outages.size() > 1) {
    summary += ", " + std::to_string(stats.outages.size()) + " outages (" +
               duration_text(outage_downtime(stats)) + ")";
  }
  if (const std::string silence = silence_text(run); !silence.empty()) summary += ", " + silence;
  if (stats.rtt) {
    summary += ", RTT p50 " + std::to_string(stats.rtt->p50) + " / p90 " +
               std::to_string(stats.rtt->p90) + " / p99 " + std::to_string(stats.rtt->p99) +
               " / max " + std::to_string(stats.rtt->max) + " ms";
  }
  if (stats.jitter) {
    summary += ", jitter " + fixed(stats.jitter->smoothed_ms, 2) + " ms";
  }
  if (stats.saturated_high + stats.saturated_low > 0) {
    summary += ", not measured " + std::to_string(stats.saturated_high + stats.saturated_low);
  }
  return summary;
}

// As much of the summary as fits on its line, cut after one of its parts (", ") where one ends
// late enough, else at a word; the rest, for the next line, in `rest`.
std::string summary_first_line(const std::string& summary, std::string* rest) {
  std::string first = at_a_word(summary, kSummaryChars, rest);
  if (rest->empty()) return first;
  if (const std::size_t part = first.rfind(", ");
      part != std::string::npos && part > first.size() / 2) {
    *rest = summary.substr(part + 2);
    return summary.substr(0, part + 1);
  }
  return first;
}

// Loss: each tint column (kTintIds ids or more) tinted by its class, neighbours of one class as
// one rectangle. Gives which classes were met, with "none" last.
std::vector<bool> loss_bands(std::string& out, const Plot& plot) {
  const std::vector<TintColumn> columns = tint_columns(plot.chart);
  std::vector<bool> classes_drawn(kLossClassCount + 1, false);
  for (std::size_t i = 0; i < columns.size();) {
    const std::size_t shade = loss_class(columns[i].ratio);
    std::size_t end = i + 1;
    while (end < columns.size() && loss_class(columns[end].ratio) == shade) ++end;
    classes_drawn[shade] = true;
    if (shade < kLossClassCount) {
      const double from = plot.bucket_x(columns[i].first);
      out +=
          rect(from, plot.top, plot.bucket_x(columns[end - 1].end) - from, plot.bottom - plot.top,
               "class=\"loss-" + std::to_string(shade + 1) + "\" fill=\"" +
                   kLossClasses[shade].colour + "\"");
    }
    i = end;
  }
  return classes_drawn;
}

// A short loss each, marked where it happened along the bottom of the chart, when there are few
// enough to tell apart. Gives how many were marked.
std::size_t lost_marks(std::string& out, const Plot& plot, const ReplyStats& stats) {
  if (stats.short_losses.periods == 0 || stats.short_losses.periods > kLossesMarked) return 0;
  std::string path;
  for (const LossPeriod& period : stats.loss_periods) {
    if (period.count >= kOutageIds) continue;
    const double middle = (static_cast<double>(period.after.unix_seconds) +
                           static_cast<double>(period.before.unix_seconds)) /
                              2 +
                          0.5;
    const double mx = plot.x(middle);
    path += "M" + svg_number(mx) + " " + svg_number(plot.bottom) + "l-3.5 -9h7Z";
  }
  out += "<path class=\"lost-id\" d=\"" + path + "\" fill=\"" + kLostMark + "\"/>\n";
  return stats.short_losses.periods;
}

// The RTT axis: from zero (or the lowest p1) to above the highest p99 in round steps, with a grid
// line and a label at each step.
RttScale rtt_axis(std::string& out, const Plot& plot) {
  std::int64_t lowest = 0, highest = 0;
  bool any = false;
  for (const Bucket& bucket : plot.chart.buckets) {
    if (bucket.measured == 0) continue;
    lowest = any ? std::min(lowest, bucket.p1) : std::min<std::int64_t>(0, bucket.p1);
    highest = any ? std::max(highest, bucket.p99) : bucket.p99;
    any = true;
  }
  double low = static_cast<double>(lowest), high = static_cast<double>(highest);
  high += std::max(1.0, (high - low) * 0.08);  // room above the highest band
  const double step = nice_step(high - low, 5);
  low = std::floor(low / step) * step;
  high = std::ceil(high / step) * step;
  const RttScale y{low, high, plot.top, plot.bottom};
  for (double ms = low; ms <= high + step / 2; ms += step) {
    out += "<line x1=\"" + svg_number(plot.left) + "\" x2=\"" + svg_number(plot.right) +
           "\" y1=\"" + svg_number(y(ms)) + "\" y2=\"" + svg_number(y(ms)) +
           "\" stroke=\"#ddd\"/>\n";
    out += text(plot.left - 6, y(ms) + 4, fixed(ms, step < 1 ? 1 : 0),
                "text-anchor=\"end\" fill=\"#333\"");
  }
  out += text(18, (plot.top + plot.bottom) / 2, "RTT (ms)",
              "text-anchor=\"middle\" transform=\"rotate(-90 18 " +
                  svg_number((plot.top + plot.bottom) / 2) + ")\" fill=\"#333\"");
  return y;
}

// RTT: the median of each bucket as a line, p10 to p90 and p1 to p99 as bands around it.
void rtt_columns(std::string& out, const Plot& plot, const RttScale& y) {
  const std::vector<Bucket>& buckets = plot.chart.buckets;
  // A band over each row of buckets with RTTs: along its top edge, then back along its bottom.
  auto band = [&](std::int64_t Bucket::*upper, std::int64_t Bucket::*lower) {
    std::string path;
    for (std::size_t i = 0; i < buckets.size();) {
      if (buckets[i].measured == 0) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < buckets.size() && buckets[end].measured > 0) ++end;
      path += "M" + svg_number(plot.bucket_x(i)) + " " +
              svg_number(y(static_cast<double>(buckets[i].*upper)));
      for (std::size_t j = i; j < end; ++j) {
        if (j > i) path += "V" + svg_number(y(static_cast<double>(buckets[j].*upper)));
        path += "H" + svg_number(plot.bucket_x(j + 1));
      }
      for (std::size_t j = end; j-- > i;) {
        path += "V" + svg_number(y(static_cast<double>(buckets[j].*lower))) + "H" +
                svg_number(plot.bucket_x(j));
      }
      path += "Z";
      i = end;
    }
    return path;
  };
  out += "<path class=\"p1-p99\" d=\"" + band(&Bucket::p99, &Bucket::p1) + "\" fill=\"" +
         kOuterBand + "\"/>\n";
  out += "<path class=\"p10-p90\" d=\"" + band(&Bucket::p90, &Bucket::p10) + "\" fill=\"" +
         kInnerBand + "\"/>\n";
  std::string medians;
  std::size_t measured_buckets = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (buckets[i].measured == 0) continue;
    ++measured_buckets;
    const double my = y(static_cast<double>(buckets[i].p50));
    const bool alone = (i == 0 || buckets[i - 1].measured == 0) &&
                       (i + 1 == buckets.size() || buckets[i + 1].measured == 0);
    const bool joined = i > 0 && buckets[i - 1].measured > 0;
    if (alone) {
      medians += "M" + svg_number(plot.bucket_x(i)) + " " + svg_number(my) + "H" +
                 svg_number(plot.bucket_x(i + 1));
    } else {
      medians += (joined ? "L" : "M") + svg_number((plot.bucket_x(i) + plot.bucket_x(i + 1)) / 2) +
                 " " + svg_number(my);
    }
  }
  out += "<path class=\"median\" d=\"" + medians + "\" stroke=\"" + kMedianLine +
         "\" stroke-width=\"1.5\" fill=\"none\" stroke-linejoin=\"round\"/>\n";
  if (measured_buckets <= 120) {
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      if (buckets[i].measured == 0) continue;
      out += "<circle cx=\"" + svg_number((plot.bucket_x(i) + plot.bucket_x(i + 1)) / 2) +
             "\" cy=\"" + svg_number(y(static_cast<double>(buckets[i].p50))) +
             "\" r=\"2.5\" fill=\"" + kMedianLine + "\"/>\n";
    }
  }
}

// Outages, and the silence at a run's end: a band each over the seconds with no reply, named by
// its length inside it when it is wide enough, or else above the chart (the silence and the
// longest few outages, where their labels do not overlap), with a tick down to its band.
void outage_bands(std::string& out, const Plot& plot, const Run& run) {
  const ReplyStats& stats = run.stats;
  struct Band {
    double from, to;
    std::int64_t seconds;
    const char* kind;
  };
  std::vector<Band> bands;
  if (const std::int64_t silence = silent_at_end(run).value_or(0);
      silence >= 2 && !silence_text(run).empty()) {
    const auto from = static_cast<double>(run.last_reply->unix_seconds + 1);
    bands.push_back({from, from + static_cast<double>(silence), silence, "silence"});
  }
  for (std::size_t k : stats.outages) {
    const LossPeriod& outage = stats.loss_periods[k];
    const auto from = static_cast<double>(outage_start(outage).unix_seconds);
    bands.push_back({from, from + static_cast<double>(outage_seconds(outage)),
                     outage_seconds(outage), "outage"});
  }
  std::vector<std::pair<double, double>> labels_above;
  for (std::size_t k = 0; k < bands.size(); ++k) {
    const Band& band = bands[k];
    double left = plot.x(band.from), right = plot.x(band.to);
    if (right - left < kNarrowestOutage) {
      left = std::clamp((left + right - kNarrowestOutage) / 2, plot.left,
                        plot.right - kNarrowestOutage);
      right = left + kNarrowestOutage;
    }
    out += rect(left, plot.top, right - left, plot.bottom - plot.top,
                std::string("class=\"") + band.kind + "\" fill=\"" + kOutageColour +
                    "\" fill-opacity=\"" + (band.kind[0] == 's' ? "0.55" : "0.9") + "\"");
    if (k >= kOutagesLabelled + (bands.front().kind[0] == 's')) continue;
    const std::string length = duration_text(band.seconds);
    const double label_width = 6.5 * static_cast<double>(length.size()) + 8;
    const double middle = (left + right) / 2;
    if (right - left >= label_width) {
      out += text(middle, plot.top + 16, length,
                  "text-anchor=\"middle\" fill=\"white\" font-weight=\"bold\"");
      continue;
    }
    const double from_x = std::clamp(middle - label_width / 2, plot.left, plot.right - label_width);
    const bool free = std::none_of(labels_above.begin(), labels_above.end(), [&](auto placed) {
      return from_x < placed.second + 4 && placed.first < from_x + label_width + 4;
    });
    if (!free) continue;
    labels_above.emplace_back(from_x, from_x + label_width);
    out += text(from_x + label_width / 2, plot.top - 5, length,
                "text-anchor=\"middle\" fill=\"#252525\" font-size=\"11\" font-weight=\"bold\"");
    out += "<line class=\"label-tick\" x1=\"" + svg_number(from_x + label_width / 2) + "\" y1=\"" +
           svg_number(plot.top - 3) + "\" x2=\"" + svg_number(middle) + "\" y2=\"" +
           svg_number(plot.top + 3) + "\" stroke=\"#252525\"/>\n";
  }
}

// Changes of the RTT's level: a dashed line where each begins, named by its level and its time to
// the minute (with its date in a run of more than a day) where the label does not overlap
// another. Gives whether any was drawn.
bool level_changes(std::string& out, const Plot& plot, const Run& run) {
  const std::vector<LevelShift>& shifts = run.stats.level_shifts;
  const bool dated =
      run.first_time && run.last_time->unix_seconds - run.first_time->unix_seconds >= 86400;
  std::vector<std::pair<double, double>> placed;
  for (std::size_t i = 0; i < shifts.size() && i < kShiftsDrawn; ++i) {
    const LevelShift& shift = shifts[i];
    const double mx =
        std::clamp(plot.x(static_cast<double>(shift.from.unix_seconds)), plot.left, plot.right);
    out += "<line class=\"level-change\" x1=\"" + svg_number(mx) + "\" x2=\"" + svg_number(mx) +
           "\" y1=\"" + svg_number(plot.top) + "\" y2=\"" + svg_number(plot.bottom) +
           "\" stroke=\"" + kLevelMark + "\" stroke-width=\"1.5\" stroke-dasharray=\"5 3\"/>\n";
    const std::string when = format_report_time(shift.from);
    std::string label = std::to_string(shift.median) + " ms from " +
                        (dated ? when.substr(5, 5) + " " : "") + when.substr(11, 5);
    label += shift.after ? " for " + duration_text(shift.seconds) : std::string(", to the end");
    label += " (was " + std::to_string(shift.before) + " ms)";
    const double width = 6.5 * static_cast<double>(label.size());
    const bool to_the_left = mx + 4 + width > plot.right;
    const double from_x = to_the_left ? mx - 4 - width : mx + 4;
    const double y = plot.top + 34 + 14 * static_cast<double>(i % 2);
    const bool free = std::none_of(placed.begin(), placed.end(), [&](auto other) {
      return from_x < other.second + 4 && other.first < from_x + width + 4;
    });
    if (!free && i % 2 == 0) continue;
    placed.emplace_back(from_x, from_x + width);
    out +=
        text(to_the_left ? mx - 4 : mx + 4, y, label,
             std::string("class=\"level-label\" ") + (to_the_left ? "text-anchor=\"end\" " : "") +
                 "fill=\"" + kLevelMark + "\" font-size=\"11\" font-weight=\"bold\"");
  }
  return !shifts.empty();
}

// Replies above the RTT axis, which the bands leave out: a mark over each column that holds one,
// and the highest named by its RTT. Gives whether any was marked.
bool outliers(std::string& out, const Plot& plot, const RttScale& y) {
  const std::vector<Bucket>& buckets = plot.chart.buckets;
  std::string path;
  std::optional<std::size_t> highest;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (buckets[i].measured == 0 || static_cast<double>(buckets[i].max) <= y.high) continue;
    // As wide as its column, so that the marks of neighbouring columns stay apart.
    const double width = std::clamp(plot.bucket_x(i + 1) - plot.bucket_x(i) - 1, 2.0, 8.0);
    const double mx = (plot.bucket_x(i) + plot.bucket_x(i + 1)) / 2;
    path += "M" + svg_number(mx) + " " + svg_number(plot.top + 1) + "l" + svg_number(-width / 2) +
            " 8h" + svg_number(width) + "Z";
    if (!highest || buckets[i].max > buckets[*highest].max) highest = i;
  }
  if (!highest) return false;
  out += "<path class=\"outlier\" d=\"" + path + "\" fill=\"" + kOutlierMark + "\"/>\n";
  const double mx = (plot.bucket_x(*highest) + plot.bucket_x(*highest + 1)) / 2;
  // The highest named under the marks, on a ground of its own, so that a row of marks never
  // hides it.
  const std::string label = std::to_string(buckets[*highest].max) + " ms";
  const double width = 6.5 * static_cast<double>(label.size()) + 6;
  const double left = std::clamp(mx - width / 2, plot.left, plot.right - width);
  out += rect(left, plot.top + 11, width, 14,
              "class=\"outlier-label\" fill=\"white\" fill-opacity=\"0.85\" stroke=\"" +
                  std::string(kOutlierMark) + "\" stroke-width=\"0.8\"");
  out += text(left + width / 2, plot.top + 22, label,
              std::string("text-anchor=\"middle\" fill=\"") + kOutlierMark +
                  "\" font-size=\"11\" font-weight=\"bold\"");
  return true;
}

// What a panel drew besides its RTT and tint, for the legend.
struct Drawn {
  std::vector<bool> classes;  // the loss classes met, "none" last
  std::size_t lost_marks = 0;
  bool outliers = false;
  bool level_changes = false;
};

// The legend names what is drawn: the RTT line and bands, the bands of no reply and the marks
// from `row` on, then the whole scale of loss classes (one for every panel) on a row of its own
// when any loss is tinted. Entries flow onto the next row when one is full. Gives the y of the
// row after the last.
double legend(std::string& out, double row, const Run& run, const Drawn& drawn) {
  const ReplyStats& stats = run.stats;
  const std::vector<Bucket>& buckets = stats.chart.buckets;
  double at = kLeft;
  auto entry = [&](std::string swatch_attributes, double swatch_height, std::string_view words) {
    const double width = 20 + 6.5 * static_cast<double>(words.size()) + 18;
    if (at > kLeft && at + width - 18 > kWidth - kRight) {
      at = kLeft;
      row += 20;
    }
    legend_entry(out, at, row,
                 rect(at, row - (swatch_height > 3 ? 11 : 6), 14, swatch_height, swatch_attributes),
                 words);
  };
  auto fill = [](std::string_view colour, std::string_view more = "") {
    return "fill=\"" + std::string(colour) + "\"" + std::string(more);
  };
  if (stats.rtt) {
    entry(fill(kMedianLine), 2.5, "median RTT");
    // A band as high as nothing is not drawn, whatever the path says.
    auto spread = [&](std::int64_t Bucket::*upper, std::int64_t Bucket::*lower) {
      return std::any_of(buckets.begin(), buckets.end(), [&](const Bucket& bucket) {
        return bucket.measured > 0 && bucket.*upper > bucket.*lower;
      });
    };
    if (spread(&Bucket::p90, &Bucket::p10)) entry(fill(kInnerBand), 12, "p10 to p90");
    if (spread(&Bucket::p99, &Bucket::p1)) entry(fill(kOuterBand), 12, "p1 to p99");
  }
  if (drawn.outliers) entry(fill(kOutlierMark), 12, "replies above the scale (the highest named)");
  if (drawn.level_changes) entry(fill(kLevelMark), 2.5, "change of the RTT's level");
  if (!stats.outages.empty()) {
    entry(fill(kOutageColour, " fill-opacity=\"0.9\""), 12,
          "outage: " + std::to_string(kOutageIds) + " ids or more lost in a row (" +
              std::to_string(stats.outages.size()) + ")");
  }
  if (!silence_text(run).empty()) {
    entry(fill(kOutageColour, " fill-opacity=\"0.55\""), 12, "no reply at the end");
  }
  if (drawn.lost_marks > 0) {
    entry(fill(kLostMark), 12,
          plural(drawn.lost_marks, "short loss", "short losses") + " (under " +
              std::to_string(kOutageIds) + " ids)");
  }
  const bool any_loss_drawn =
      std::any_of(drawn.classes.begin(), drawn.classes.end() - 1, [](bool shown) { return shown; });
  if (any_loss_drawn) {
    row += 20;
    const std::string heading = std::string("loss rate") +
                                (stats.outages.empty() ? "" : " outside outages") + ", per " +
                                fixed(kTintIds, 0) + " ids or more:";
    out += text(kLeft, row, heading);
    at = kLeft + 6.5 * static_cast<double>(heading.size()) + 12;
    for (std::size_t i = 0; i < kLossClassCount; ++i) {
      entry(fill(kLossClasses[i].colour), 12, kLossClasses[i].name);
    }
  }
  return row + 22;
}

double panel(std::string& out, const Report& report, const Run& run, std::size_t number,
             double top) {
  const ReplyStats& stats = run.stats;
  out += text(
      kLeft, top + 22,
      "Run " + std::to_string(number) + ": " + xml_safe(clipped(run_title(run), kLongestShownText)),
      "font-size=\"16\" font-weight=\"bold\"");
  if (stats.replies == 0 || stats.chart.buckets.empty()) return short_panel(out, report, run, top);

  // A summary too long for one line goes on onto a second, and the chart moves down under it.
  std::string rest;
  out += text(kLeft, top + 42, xml_safe(summary_first_line(summary_line(run), &rest)),
              "fill=\"#444\"");
  const double shift = rest.empty() ? 0 : 16;
  if (!rest.empty()) {
    out +=
        text(kLeft + 12, top + 58, xml_safe(at_a_word(rest, kSummaryChars - 2)), "fill=\"#444\"");
  }
  const Plot plot(kLeft, kWidth - kRight, top + shift + kTop, top + shift + kPanelHeight - kBottom,
                  stats.chart);
  out +=
      rect(plot.left, plot.top, plot.right - plot.left, plot.bottom - plot.top, "fill=\"#fafafa\"");
  // The offsets in force over the chart, as the replies tell them; the first from its start.
  Zones zones;
  for (const ZoneChange& zone : stats.zones) {
    zones.emplace_back(zone.from, std::int64_t{zone.offset_minutes} * 60);
  }
  if (zones.empty())
    zones.emplace_back(0, run.first_time ? run.first_time->offset_minutes * 60 : 0);
  time_axis(out, plot.x, zones, plot.top, plot.bottom, kWidth);
  Drawn drawn;
  drawn.classes = loss_bands(out, plot);
  if (stats.rtt) {
    const RttScale y = rtt_axis(out, plot);
    rtt_columns(out, plot, y);
    drawn.outliers = outliers(out, plot, y);
    drawn.level_changes = level_changes(out, plot, run);
  } else {
    out += text((plot.left + plot.right) / 2, (plot.top + plot.bottom) / 2,
                "no round-trip times to show", "text-anchor=\"middle\" fill=\"#666\"");
  }
  drawn.lost_marks = lost_marks(out, plot, stats);
  outage_bands(out, plot, run);
  out += rect(plot.left, plot.top, plot.right - plot.left, plot.bottom - plot.top,
              "fill=\"none\" stroke=\"#999\"");
  const double footer = legend(out, plot.bottom + 68, run, drawn);
  const double bottom = footer + ended(out, report, run, footer);
  return std::max(kPanelHeight + shift, bottom - top + 4);
}

}  // namespace

std::string svg_chart(const Report& report) {
  const std::size_t panels = std::min(report.runs.size(), kPanelsDrawn);
  std::string body;
  double height = 0;
  if (report.window.bounded()) {
    // The dates and times as given: validated, so nothing to escape.
    body += text(kLeft, 24,
                 (report.runs.empty() ? "No lines " : "Window: ") + window_text(report.window));
    height = 36;
  }
  if (report.runs.empty()) {
    if (!report.window.bounded()) body += text(kLeft, 40, "No run of the client in the input.");
    height = 60;
  }
  // Runs the window fell within a silence of, a line or two each.
  for (const SilentRun& silent : report.silent) {
    std::string rest;
    const std::string first = at_a_word(silent_run_text(report, silent), kLineChars, &rest);
    body += text(kLeft, height + 14, xml_safe(first), "fill=\"#b30000\"");
    if (!rest.empty()) {
      height += 16;
      body += text(kLeft + 12, height + 14, xml_safe(at_a_word(rest, kLineChars - 2)),
                   "fill=\"#b30000\"");
    }
    height += 22;
  }
  for (std::size_t i = 0; i < panels; ++i) {
    height += panel(body, report, report.runs[i], report.runs[i].number, height);
  }
  if (report.runs.size() > panels) {
    height += 30;
    body += text(kLeft, height - 12,
                 std::to_string(report.runs.size() - panels + report.runs_not_kept) +
                     " more runs are not drawn.");
  }
  return document(kWidth, height, "udprtt-report: round-trip time", "", body);
}

}  // namespace udprtt::report
