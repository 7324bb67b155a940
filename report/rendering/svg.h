/// SVG pieces the report's pictures share (the panels of -svg and the page of -overview), so that
/// both read alike: text made safe for XML, numbers, the time axis, the loss classes' colours.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chart.h"

namespace udprtt::report::svg {

/// The loss scale's classes (kLossClassBounds) by name and colour.
struct LossClass {
  const char* name;
  const char* colour;
};
inline constexpr LossClass kLossClasses[] = {{"under 0.3%", "#fff5cc"},
                                             {"0.3% to 3%", "#ffe08a"},
                                             {"3% to 15%", "#fdae61"},
                                             {"15% or more", "#e34a33"}};
static_assert(std::size(kLossClasses) == kLossClassCount);
inline constexpr const char* kOutageColour = "#525252";
inline constexpr const char* kMedianLine = "#08306b";
inline constexpr const char* kLevelMark = "#6a3d9a";  // a change of the RTT's level

/// Text already passed through printable(), for an XML document: no control character is left,
/// but XML also refuses U+FFFE and U+FFFF and gives meaning to five characters.
std::string xml_safe(std::string_view safe);
/// At most `limit` bytes of UTF-8 text, cut at a character boundary, with "..." when cut.
std::string clipped(std::string text, std::size_t limit);
/// A coordinate or a length, to a tenth of a pixel.
std::string svg_number(double value);
/// A step of 1, 2 or 5 times a power of ten that cuts `range` into about `parts`.
double nice_step(double range, int parts);

std::string text(double x, double y, std::string_view content, std::string_view attributes = "");
std::string rect(double x, double y, double width, double height, std::string_view attributes);
/// A whole SVG document of `width` by `height` on a white ground: its title, then `defs` (whole
/// elements, or nothing), then what is drawn.
std::string document(double width, double height, std::string_view title, std::string_view defs,
                     std::string_view drawn);

/// Text cut at a word to at most `limit` characters (counted as UTF-8 lead bytes), ending in
/// "..." when cut; or, given `rest`, with what was cut off left there to wrap onto the next line.
std::string at_a_word(std::string_view text, std::size_t limit, std::string* rest = nullptr);

/// Where things go across a chart: report time to x.
struct TimeScale {
  double first, last, left, right;
  double operator()(double second) const;
};

/// The zone's offset in seconds east of UTC from each time on, the first from the start.
using Zones = std::vector<std::pair<std::int64_t, std::int64_t>>;

/// Ticks over the time axis: labelled ones as far apart as their labels need, finer grid lines
/// from `top` to `bottom` between them, and the date under the first tick and where it changes
/// when the span covers days. Ticks and labels follow the zone's offset, and a change of it is
/// marked where it happens, so that the chart agrees with the text. Labels take 46 px below
/// `bottom`; one near `page_width` ends there.
void time_axis(std::string& out, const TimeScale& x, const Zones& zones, double top, double bottom,
               double page_width);

/// A legend entry: a swatch and its words, from `at`, which it moves past them.
void legend_entry(std::string& out, double& at, double y, std::string_view swatch,
                  std::string_view words);

}  // namespace udprtt::report::svg
