/// Level shifts: changes of a run's RTT level, found in the medians of its clock minutes, and
/// the episodes far above the level that are not changes of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chart.h"
#include "line.h"

namespace udprtt::report {

/// Changes of the RTT's level, found in the medians of clock minutes (in the run's zone), so that
/// a change is timed to the minute whether the run lasts a quarter of an hour or a month. The
/// level is the median of the last kLevelHours hours of minutes that stood with it (at first, of
/// the run's first few minutes). A minute stands apart when its median differs from the level by
/// more than a third of it and by kLeastShiftMs at least: a daily cycle of some tens of percent
/// stays within. kChangeMinutes such minutes on one side, through returns shorter than that,
/// are a change; it ends where kChangeMinutes minutes in a row are back, or runs to the end of
/// the run. A minute needs kLeastInMinute measured RTTs to count; one with fewer is passed over.
/// A rise far above the level (see Episode) shorter than kShiftHours that comes back is an
/// episode, not a change.
inline constexpr std::int64_t kLevelHours = 24;
inline constexpr std::int64_t kLeastShiftMs = 2;
inline constexpr std::uint64_t kLeastInMinute = 10;
inline constexpr std::size_t kChangeMinutes = 5;
inline constexpr std::size_t kAfterMinutes = 180;  // "after" is the median of these
struct LevelShift {
  ReportTime from;                    // the start of its first minute
  std::int64_t seconds;               // from its first minute to the end of its last
  std::int64_t median;                // the median of its minutes' medians, ms
  std::int64_t before;                // the level before it, ms
  std::optional<std::int64_t> after;  // the median of the few hours after; none: to the end
};

/// Episodes far above the level (bufferbloat): chart columns in a row whose median RTT is over
/// twice the level of their minute and kEpisodeMs above it, where columns are an hour or shorter.
/// Those within a change of level of kShiftHours or more, or one that lasts to the end of the
/// run, are the change, not an episode.
inline constexpr std::int64_t kEpisodeMs = 50;
inline constexpr std::int64_t kShiftHours = 3;
struct Episode {
  ReportTime from;
  std::int64_t seconds;
  std::int64_t peak;  // the highest RTT in it, ms
};

/// The changes of level and the level in force at each minute: the normal one before a change,
/// which episodes are measured against.
struct Levels {
  std::vector<LevelShift> shifts;
  std::vector<std::int64_t> at;
};
/// The changes of level in the minutes' medians; `rtts` holds each minute's RTTs side by side
/// (Minute::first_rtt), which give a change's median and the level after it pooled. The shifts
/// are told in the zone `offset_minutes` east of UTC.
Levels level_shifts(const std::vector<Minute>& minutes, std::span<const std::int64_t> rtts,
                    std::int64_t offset_minutes);

/// The rows of chart columns far above the level of their minutes, longest first.
std::vector<Episode> episodes(const Chart& chart, const std::vector<Minute>& minutes,
                              const std::vector<std::int64_t>& level_at,
                              const std::vector<LevelShift>& shifts, std::int64_t offset_minutes);

}  // namespace udprtt::report
