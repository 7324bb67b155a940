#include <algorithm>
#include <array>
#include <cmath>

#include "output.h"
#include "overview.h"
#include "svg.h"

namespace udprtt::report {

namespace {

using namespace svg;

// Across the page: the names, the strips of the shared time axis, the figures of each row.
constexpr double kPageWidth = 1400;
constexpr double kNameLeft = 12, kStripLeft = 214, kRightEdge = 1392;
constexpr double kRowPitch = 22, kStripHeight = 16, kZoneRoom = 14;
constexpr double kNarrowestBand = 2;  // px: a short outage over a month is still seen
// Characters of about 0.62 em; names in 11 px, the rest in 12 px.
constexpr double kEm = 0.62;
constexpr double kNameSize = 11;
constexpr std::size_t kNameChars = 29;
// The figures at the right of each row, in columns as wide as their widest cell.
constexpr const char* kFigureHeadings[] = {"lost", "p50 ms", "p99 ms", "outages", "runs"};
constexpr std::size_t kFigureCount = std::size(kFigureHeadings);
constexpr double kFigureGap = 14;
constexpr const char* kNoData = "url(#no-data)";
constexpr const char* kNotKept = "url(#not-kept)";
// Rows drawn at most: the rest are named in a line under them.
constexpr std::size_t kRowsDrawn = 500;
constexpr std::size_t kRestLineChars = 200;
// With logs from several vantages, each lane of a row is this high.
constexpr double kLaneHeight = 8;
constexpr double kOutageLabelSize = 9;
// The mark of a change of the RTT's level: a bar this high along its length, at least this wide,
// and a line down the strip where it begins.
constexpr double kLevelBar = 3, kLevelTick = 5;

// The page, and the boxes of the texts on it.
struct Page {
  std::string out;
  std::vector<TextBox> labels;

  // A text with its box; `anchor` as SVG's text-anchor.
  void label(double x, double y, std::string_view content, double size, std::string_view anchor,
             std::string_view attributes = "", std::size_t chars = 0) {
    const double width = static_cast<double>(chars ? chars : content.size()) * size * kEm;
    const double left = anchor == "end" ? x - width : anchor == "middle" ? x - width / 2 : x;
    labels.push_back({left, y - size * 0.8, left + width, y + size * 0.25});
    std::string more = anchor == "start" ? "" : "text-anchor=\"" + std::string(anchor) + "\"";
    if (size != 12) more += (more.empty() ? "" : " ") + ("font-size=\"" + fixed(size, 0) + "\"");
    if (!attributes.empty()) more += (more.empty() ? "" : " ") + std::string(attributes);
    out += text(x, y, content, more);
  }
};

// Characters of UTF-8 text, counted by their lead bytes.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// A target's name cut to fit its column, "..." in its middle when cut, so that the port stays.
std::string short_name(const std::string& name) {
  if (characters(name) <= kNameChars) return name;
  std::string head = clipped(name, kNameChars / 2);
  head.resize(head.size() - 3);
  std::size_t from = name.size();
  for (std::size_t kept = 0; from > 0 && kept < kNameChars - kNameChars / 2 - 1;) {
    --from;
    if ((static_cast<unsigned char>(name[from]) & 0xC0) != 0x80) ++kept;
  }
  return head + "..." + name.substr(from);
}

// One scale for every row, so that rows compare: logarithmic, from the lowest column median of
// the page to the highest, in round steps of 1, 2 and 5. The same height is the same RTT on
// every row, and a step of the same ratio looks the same at 5 ms and at 300 ms, where a shared
// linear scale would flatten the rows of low RTTs and rows of their own would make a 25 ms step
// on one look smaller than another's daily cycle.
struct RttLogScale {
  double low = 1, high = 10;
  // 0 at the bottom of a strip, 1 at its top.
  double operator()(double ms) const {
    const double at =
        (std::log(std::max(ms, low)) - std::log(low)) / (std::log(high) - std::log(low));
    return std::clamp(at, 0.0, 1.0);
  }
};

RttLogScale shared_scale(const Overview& overview) {
  std::optional<std::int64_t> lowest, highest;
  auto visit = [&](const Chart& chart) {
    for (const Bucket& bucket : chart.buckets) {
      if (bucket.measured == 0) continue;
      const std::int64_t ms = std::max<std::int64_t>(1, bucket.p50);
      lowest = std::min(lowest.value_or(ms), ms);
      highest = std::max(highest.value_or(ms), ms);
    }
  };
  for (const OverviewRow& row : overview.rows) {
    visit(row.chart);
    for (const OverviewLane& lane : row.lanes) visit(lane.chart);
  }
  RttLogScale scale;
  if (!lowest) return scale;
  auto round_down = [](double ms) {
    const double decade = std::pow(10, std::floor(std::log10(ms)));
    for (double step : {5.0, 2.0, 1.0}) {
      if (step * decade <= ms) return step * decade;
    }
    return decade;
  };
  auto round_up = [](double ms) {
    const double decade = std::pow(10, std::floor(std::log10(ms)));
    for (double step : {1.0, 2.0, 5.0, 10.0}) {
      if (step * decade >= ms) return step * decade;
    }
    return 10 * decade;
  };
  scale.low = round_down(static_cast<double>(*lowest) * 0.9);
  scale.high = std::max(round_up(static_cast<double>(*highest) * 1.1), scale.low * 2);
  return scale;
}

// Whether any of the spans, in time order, overlaps [from, to).
bool covered(const std::vector<std::pair<std::int64_t, std::int64_t>>& spans, std::int64_t from,
             std::int64_t to) {
  const auto after =
      std::lower_bound(spans.begin(), spans.end(), to,
                       [](const auto& span, std::int64_t t) { return span.first < t; });
  return after != spans.begin() && std::prev(after)->second > from;
}

// Where one strip lies: its box on the page, and the columns of its chart across it.
struct StripBox {
  const Chart& chart;
  const TimeScale& x;
  double top, height;

  double column_x(std::size_t i) const {
    return x(static_cast<double>(chart.first_second + chart.width * static_cast<std::int64_t>(i)));
  }
  // A stretch of the strip, its full height, `width` from x `left`.
  std::string span(double left, double width, std::string_view attributes) const {
    return rect(left, top, width, height, attributes);
  }
};

// No data: the columns outside every run, where no id was sent, hatched. Inside a run an empty
// column is a second the client's pace skipped, or one an outage band covers.
void no_data(std::string& out, const OverviewLane& row, const StripBox& box) {
  const Chart& chart = box.chart;
  auto empty = [&](std::size_t k) {
    const std::int64_t from = chart.first_second + chart.width * static_cast<std::int64_t>(k);
    return !covered(row.spans, from, from + chart.width);
  };
  for (std::size_t i = 0; i < chart.buckets.size();) {
    if (!empty(i)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < chart.buckets.size() && empty(end)) ++end;
    out += box.span(box.column_x(i), box.column_x(end) - box.column_x(i),
                    std::string("class=\"no-data\" fill=\"") + kNoData + "\"");
    i = end;
  }
}

// The runs a long log held too many of to keep: counted, not drawn.
void not_kept(std::string& out, const OverviewLane& row, const StripBox& box) {
  for (const auto& [from, to] : row.not_kept) {
    const double left = box.x(static_cast<double>(from)), right = box.x(static_cast<double>(to));
    out += box.span(left, std::max(right - left, kNarrowestBand),
                    std::string("class=\"not-kept\" fill=\"") + kNotKept + "\"");
  }
}

// Loss: the tint of -svg's panels, by the same columns of kTintIds ids and the same classes.
void loss_tint(std::string& out, const StripBox& box) {
  const std::vector<TintColumn> columns = tint_columns(box.chart);
  for (std::size_t i = 0; i < columns.size();) {
    const std::size_t shade = loss_class(columns[i].ratio);
    std::size_t end = i + 1;
    while (end < columns.size() && loss_class(columns[end].ratio) == shade) ++end;
    if (shade < kLossClassCount) {
      const double from = box.column_x(columns[i].first);
      out += box.span(from, box.column_x(columns[end - 1].end) - from,
                      "class=\"loss-" + std::to_string(shade + 1) + "\" fill=\"" +
                          kLossClasses[shade].colour + "\"");
    }
    i = end;
  }
}

// Outages and silences, those closer than a pixel drawn as one, each with its length inside it
// where it fits.
void bands(Page& page, const OverviewLane& row, const StripBox& box) {
  const TimeScale& x = box.x;
  std::vector<OverviewBand> bands = row.bands;
  std::sort(bands.begin(), bands.end(), [](const OverviewBand& a, const OverviewBand& b) {
    return std::tie(a.silence, a.from) < std::tie(b.silence, b.from);
  });
  for (std::size_t i = 0; i < bands.size();) {
    double left = x(static_cast<double>(bands[i].from)),
           right = x(static_cast<double>(bands[i].to));
    std::size_t end = i + 1;
    while (end < bands.size() && bands[end].silence == bands[i].silence &&
           x(static_cast<double>(bands[end].from)) <= std::max(right, left + kNarrowestBand) + 1) {
      right = std::max(right, x(static_cast<double>(bands[end].to)));
      ++end;
    }
    if (right - left < kNarrowestBand) {
      left = std::clamp((left + right - kNarrowestBand) / 2, x.left, x.right - kNarrowestBand);
      right = left + kNarrowestBand;
    }
    page.out += box.span(left, right - left,
                         std::string("class=\"") + (bands[i].silence ? "silence" : "outage") +
                             "\" fill=\"" + kOutageColour + "\" fill-opacity=\"" +
                             (bands[i].silence ? "0.55" : "0.9") + "\"");
    std::int64_t seconds = 0;
    for (std::size_t k = i; k < end; ++k) seconds += bands[k].to - bands[k].from;
    const std::string length = duration_text(seconds);
    const double width = static_cast<double>(length.size()) * kOutageLabelSize * kEm + 4;
    if (right - left >= width && box.height >= kOutageLabelSize + 1) {
      page.label((left + right) / 2, box.top + box.height / 2 + kOutageLabelSize * 0.35, length,
                 kOutageLabelSize, "middle", "class=\"outage-label\" fill=\"white\"");
    }
    i = end;
  }
}

// The changes of the RTT's level, which a column's median can hide (a quarter of an hour in a
// column of hours): a line down the strip where each begins and a bar along the strip's top over
// its length, its figures in its title.
void level_changes(std::string& out, const OverviewLane& row, const StripBox& box) {
  for (const OverviewShift& shift : row.shifts) {
    const auto from = static_cast<double>(shift.from.unix_seconds);
    double left = box.x(from);
    const double right = box.x(from + static_cast<double>(shift.seconds));
    left = std::min(left, box.x.right - kLevelTick);
    out += "<g class=\"level-change\"><title>RTT " + std::to_string(shift.median) + " ms (was " +
           std::to_string(shift.before) + " ms) from " + format_report_time(shift.from) + " for " +
           duration_text(shift.seconds) + "</title>" +
           rect(left, box.top, std::max(right - left, kLevelTick), kLevelBar,
                std::string("fill=\"") + kLevelMark + "\"") +
           rect(left, box.top, 1.5, box.height, std::string("fill=\"") + kLevelMark + "\"") +
           "</g>\n";
  }
}

// The median RTT of each column, on the page's one scale.
void medians(std::string& out, const StripBox& box, const RttLogScale& scale) {
  const Chart& chart = box.chart;
  const double bottom = box.top + box.height - 1.5, rise = box.height - 3;
  std::string path;
  for (std::size_t i = 0; i < chart.buckets.size(); ++i) {
    const Bucket& bucket = chart.buckets[i];
    if (bucket.measured == 0) continue;
    const double my = bottom - scale(static_cast<double>(bucket.p50)) * rise;
    const bool joined = i > 0 && chart.buckets[i - 1].measured > 0;
    const bool alone =
        !joined && (i + 1 == chart.buckets.size() || chart.buckets[i + 1].measured == 0);
    if (alone) {
      path += "M" + svg_number(box.column_x(i)) + " " + svg_number(my) + "H" +
              svg_number(std::max(box.column_x(i + 1), box.column_x(i) + 1.5));
    } else {
      path += (joined ? "L" : "M") + svg_number((box.column_x(i) + box.column_x(i + 1)) / 2) + " " +
              svg_number(std::clamp(my, box.top, bottom));
    }
  }
  if (!path.empty()) {
    out += "<path class=\"median\" d=\"" + path + "\" stroke=\"" + kMedianLine +
           "\" stroke-width=\"1.2\" fill=\"none\" stroke-linejoin=\"round\"/>\n";
  }
}

// One strip: a row's runs, or those of one vantage, `height` high from `top`.
void strip(Page& page, const OverviewLane& row, const TimeScale& x, double top, double height,
           const RttLogScale& scale) {
  const StripBox box{row.chart, x, top, height};
  page.out += box.span(x.left, x.right - x.left, "fill=\"#fcfcfc\"");
  no_data(page.out, row, box);
  not_kept(page.out, row, box);
  loss_tint(page.out, box);
  bands(page, row, box);
  medians(page.out, box, scale);
  level_changes(page.out, row, box);
  page.out += box.span(x.left, x.right - x.left, "fill=\"none\" stroke=\"#bbb\"");
}

// The figures of a row: loss, the RTT's median and 99th percentile, the counts of outages and
// of runs.
std::array<std::string, kFigureCount> figures(const OverviewRow& row) {
  const bool any_ids = row.unique_ids + row.missing > 0;
  const double loss = row.loss_percent();
  return {!any_ids ? "-" : fixed(loss, loss >= 10 ? 1 : 2) + "%",
          row.p50 ? std::to_string(*row.p50) : "-", row.p99 ? std::to_string(*row.p99) : "-",
          std::to_string(row.outages), std::to_string(row.runs)};
}

// The legend, in rows from `y`, flowing onto the next when one is full; gives the y after it.
double legend(Page& page, double y, const Overview& overview, const RttLogScale& scale) {
  double at = kNameLeft;
  auto entry = [&](std::string swatch_attributes, double swatch_height, std::string_view words) {
    const double width = 20 + static_cast<double>(words.size()) * 12 * kEm + 18;
    if (at > kNameLeft && at + width - 18 > kPageWidth - 8) {
      at = kNameLeft;
      y += 20;
    }
    page.out += rect(at, y - (swatch_height > 3 ? 11 : 6), 14, swatch_height, swatch_attributes);
    page.label(at + 20, y, words, 12, "start");
    at += width;
  };
  auto fill = [](std::string_view colour, std::string_view more = "") {
    return "fill=\"" + std::string(colour) + "\"" + std::string(more);
  };
  entry(fill(kMedianLine), 2,
        "median RTT of each column, every row on one logarithmic scale: " + fixed(scale.low, 0) +
            " ms at a strip's foot to " + fixed(scale.high, 0) + " ms at its top");
  entry(fill(kOutageColour, " fill-opacity=\"0.9\""), 12,
        "outage: " + std::to_string(kOutageIds) + " ids or more lost in a row");
  entry(fill(kOutageColour, " fill-opacity=\"0.55\""), 12, "no reply at a run's end");
  entry(std::string("fill=\"") + kNoData + "\" stroke=\"#bbb\"", 12, "no data (no run)");
  const bool any_shift = std::any_of(overview.rows.begin(), overview.rows.end(),
                                     [](const OverviewRow& row) { return !row.shifts.empty(); });
  if (any_shift) entry(fill(kLevelMark), 3, "change of the RTT's level, over its length");
  const bool any_not_kept =
      std::any_of(overview.rows.begin(), overview.rows.end(),
                  [](const OverviewRow& row) { return row.runs_not_kept > 0; });
  if (any_not_kept) {
    entry(std::string("fill=\"") + kNotKept + "\" stroke=\"#bbb\"", 12,
          "runs a long log held too many of to keep: counted, not drawn");
  }
  if (!overview.vantages.empty()) {
    std::string lanes = "a lane for each vantage, from the top:";
    for (const std::string& vantage : overview.vantages) lanes += " " + vantage + ",";
    lanes.pop_back();
    y += 20;
    at = kNameLeft;
    page.label(at, y, xml_safe(clipped(lanes, 200)), 12, "start", "",
               characters(clipped(lanes, 200)));
  }
  y += 20;
  at = kNameLeft;
  const std::string heading =
      "loss rate outside outages, per " + fixed(kTintIds, 0) + " ids or more:";
  page.label(at, y, heading, 12, "start");
  at += static_cast<double>(heading.size()) * 12 * kEm + 12;
  for (std::size_t i = 0; i < kLossClassCount; ++i) {
    entry(fill(kLossClasses[i].colour), 12, kLossClasses[i].name);
  }
  return y + 16;
}

// The page's title: its rows, its files and the span they cover.
void title(Page& page, const Overview& overview) {
  std::string title = "Overview: " + plural(overview.rows.size(), "row", "rows") + " from " +
                      plural(overview.logs, "file", "files");
  if (overview.span) {
    const std::int64_t offset = overview.zones.empty() ? 0 : overview.zones.front().second;
    title +=
        ", " +
        format_report_time({.unix_seconds = overview.span->first, .offset_minutes = offset / 60}) +
        " to " +
        format_report_time({.unix_seconds = overview.span->second,
                            .offset_minutes = overview.zones.back().second / 60});
  }
  page.label(kNameLeft, 24, title, 16, "start", "font-weight=\"bold\"");
}

// The figures at the right of the rows drawn: each row's cells, and the right edge of each
// column, as wide as its widest cell, from the page's right edge.
struct FigureColumns {
  std::vector<std::array<std::string, kFigureCount>> cells;
  std::array<double, kFigureCount> right{};
  double left = kRightEdge;  // where the strips end
};

FigureColumns figure_columns(const Overview& overview, std::size_t drawn) {
  FigureColumns columns;
  std::array<std::size_t, kFigureCount> widest{};
  for (std::size_t k = 0; k < kFigureCount; ++k) widest[k] = characters(kFigureHeadings[k]);
  for (std::size_t r = 0; r < drawn; ++r) {
    columns.cells.push_back(figures(overview.rows[r]));
    for (std::size_t k = 0; k < kFigureCount; ++k) {
      widest[k] = std::max(widest[k], columns.cells.back()[k].size());
    }
  }
  for (std::size_t k = kFigureCount; k-- > 0;) {
    columns.right[k] = columns.left;
    columns.left -= static_cast<double>(widest[k]) * 12 * kEm + kFigureGap;
  }
  return columns;
}

// One row: its name, its strip (or a lane for each vantage) and its figures, from `top`.
void draw_row(Page& page, const OverviewRow& row,
              const std::array<std::string, kFigureCount>& cells, const FigureColumns& columns,
              const TimeScale& x, double top, double pitch, double strip_height,
              const RttLogScale& scale) {
  std::string& out = page.out;
  const double baseline = top + pitch / 2 + 4;
  const std::string name = short_name(row.name);
  out += "<g class=\"row\">\n<title>" + xml_safe(row.name) + "</title>\n";
  page.label(kNameLeft, baseline, xml_safe(name), kNameSize, "start",
             row.named_by_file ? "font-style=\"italic\" fill=\"#444\"" : "fill=\"#111\"",
             characters(name));
  const double strip_top = top + (pitch - strip_height) / 2;
  if (row.lanes.size() > 1) {
    // A lane for each vantage: down from all reads apart from down from one.
    for (std::size_t l = 0; l < row.lanes.size(); ++l) {
      out += "<g class=\"lane\"><title>" + xml_safe(row.name + " from " + row.lanes[l].vantage) +
             "</title>\n";
      strip(page, row.lanes[l], x, strip_top + kLaneHeight * static_cast<double>(l), kLaneHeight,
            scale);
      out += "</g>\n";
    }
  } else {
    strip(page, row, x, strip_top, strip_height, scale);
  }
  for (std::size_t k = 0; k < kFigureCount; ++k) {
    // What calls for a look stands out: loss of the third class or worse, any outage.
    const bool marked =
        (k == 0 && row.unique_ids + row.missing > 0 && row.loss_percent() >= kLossClassBounds[1]) ||
        (k == 3 && row.outages > 0);
    page.label(columns.right[k], baseline, cells[k], 12, "end",
               marked ? "fill=\"#222\" font-weight=\"bold\"" : "fill=\"#222\"");
  }
  out += "</g>\n";
}

// The rows past those drawn, named in a line at `y`, those that call for a look (an outage, loss
// of the third class or worse) first.
void rows_not_drawn(Page& page, const Overview& overview, std::size_t drawn, double y) {
  std::vector<const OverviewRow*> rest;
  for (std::size_t r = drawn; r < overview.rows.size(); ++r) rest.push_back(&overview.rows[r]);
  std::stable_partition(rest.begin(), rest.end(), [](const OverviewRow* row) {
    return row->outages > 0 || row->loss_percent() >= kLossClassBounds[1];
  });
  std::string line = plural(rest.size(), "more row is", "more rows are") +
                     " not drawn (the first " + std::to_string(drawn) + " by name are):";
  std::size_t named = 0;
  for (const OverviewRow* row : rest) {
    if (characters(line) + characters(row->name) + 2 > kRestLineChars) break;
    line += (named++ == 0 ? " " : ", ") + row->name;
  }
  if (named < rest.size())
    line += (named > 0 ? ", and " : " ") + std::to_string(rest.size() - named) + " others";
  page.label(kNameLeft, y, xml_safe(line), 12, "start", "class=\"not-drawn\" fill=\"#b30000\"",
             characters(line));
}

// The rows under their headings from `y`, on one time axis; gives the page's height.
double rows(Page& page, const Overview& overview, double y, const RttLogScale& scale) {
  const std::size_t drawn = std::min(overview.rows.size(), kRowsDrawn);
  const std::size_t lanes = overview.vantages.size();
  const double strip_height = lanes > 1 ? kLaneHeight * static_cast<double>(lanes) : kStripHeight;
  const double pitch = strip_height + (kRowPitch - kStripHeight);
  const FigureColumns columns = figure_columns(overview, drawn);
  const double heading = y + 22;
  page.label(kNameLeft, heading, "log, target", 12, "start", "fill=\"#444\" font-weight=\"bold\"");
  for (std::size_t k = 0; k < kFigureCount; ++k) {
    page.label(columns.right[k], heading, kFigureHeadings[k], 12, "end",
               "fill=\"#444\" font-weight=\"bold\"");
  }
  const double rows_top = heading + 8;
  const double rows_bottom = rows_top + pitch * static_cast<double>(drawn);
  const TimeScale x{
      static_cast<double>(overview.first_second),
      static_cast<double>(overview.first_second +
                          overview.width * static_cast<std::int64_t>(overview.columns)),
      kStripLeft, columns.left};
  for (std::size_t r = 1; r < drawn; r += 2) {
    page.out += rect(4, rows_top + pitch * static_cast<double>(r), kPageWidth - 8, pitch,
                     "fill=\"#f2f2f2\"");
  }
  // The axis's labels from a little below the rows, where a change of zone is named.
  time_axis(page.out, x, overview.zones, rows_top, rows_bottom + kZoneRoom, kPageWidth);
  for (std::size_t r = 0; r < drawn; ++r) {
    draw_row(page, overview.rows[r], columns.cells[r], columns, x,
             rows_top + pitch * static_cast<double>(r), pitch, strip_height, scale);
  }
  double height = rows_bottom + kZoneRoom + 56;
  if (drawn < overview.rows.size()) {
    rows_not_drawn(page, overview, drawn, height - 16);
    height += 8;
  }
  return height;
}

// The hatches of the columns with no data and of the runs not kept.
constexpr std::string_view kPatterns =
    "<defs><pattern id=\"no-data\" width=\"6\" height=\"6\" "
    "patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(45)\">"
    "<rect width=\"6\" height=\"6\" fill=\"#f4f4f4\"/>"
    "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#c8c8c8\" stroke-width=\"2\"/>"
    "</pattern>"
    "<pattern id=\"not-kept\" width=\"6\" height=\"6\" "
    "patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(-45)\">"
    "<rect width=\"6\" height=\"6\" fill=\"#fff3d6\"/>"
    "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#e0a030\" stroke-width=\"2\"/>"
    "</pattern></defs>";

}  // namespace

OverviewPage overview_page(const Overview& overview) {
  Page page;
  title(page, overview);
  const RttLogScale scale = shared_scale(overview);
  const double y = legend(page, 48, overview, scale);
  double height = y + 20;
  if (!overview.span) {
    page.label(kNameLeft, y + 24, "No timed line in the logs: nothing to draw over time.", 12,
               "start");
    height = y + 40;
  } else {
    height = rows(page, overview, y, scale);
  }
  return {document(kPageWidth, height, "udprtt-report: overview", kPatterns, page.out),
          std::move(page.labels)};
}

}  // namespace udprtt::report
