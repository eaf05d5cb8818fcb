#pragma once
// LapTiming: one car's own timing, from its car records alone. An own lap counter that follows
// the lap-fraction wraps (the game counts a lap a little before or after the car crosses the
// line), the clamped lap fraction, and the monotonic time at which the car crossed the start of
// each timing bucket of about its last KEEP_LAPS laps. Gaps between two cars are the difference
// of their times at one bucket; the pilot's relative view reads the times directly.
//
// A plain value: no clock, no lock. Thread-safety: none; the race model guards every car's
// timing with its lock.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "overlay/race/crossings.h"

namespace overlay {

// Timing buckets per lap: a bucket is 1/400 of the lap.
inline constexpr int BUCKETS = 400;
// Laps of crossing times a car keeps after a trim.
inline constexpr int KEEP_LAPS = 3;

class LapTiming {
 public:
  // Largest forward or backward step between two updates that still counts as driving.
  static constexpr int QUARTER_LAP = BUCKETS / 4;
  // Longest time between two updates over which crossing times are interpolated, seconds.
  static constexpr double INTERPOLATE_MAX_S = 1.0;
  // Longest time the own counter may stay one lap ahead of the game's count, seconds.
  static constexpr double AHEAD_MAX_S = 3.0;
  // Upper clamp of the lap fraction.
  static constexpr double FRACTION_MAX = 0.9999;
  // Entries past which the crossing table is trimmed, and the buckets a trim keeps.
  static constexpr std::size_t CROSSED_MAX = BUCKETS * (KEEP_LAPS + 1);
  static constexpr int64_t CROSSED_KEEP = BUCKETS * KEEP_LAPS;
  // A table never outgrows its ring between two trims.
  static_assert(CROSSED_MAX + QUARTER_LAP <= CrossingTimes::CAPACITY);

  // One car record: the game's lap count, the record's lap fraction as received (a value that
  // is not a finite number counts as 0), its arrival time and the arrival time of the car's
  // previous record (0 when there was none). Follows the lap, records the crossing time of
  // every bucket passed since the last update, and trims the table to the last laps.
  void update(int64_t laps, double spline, double now, double prev_t);
  // Forgets the counter and the crossing times, so that timing starts again from the game's
  // count at the next update (a new session, the race start). The fraction and the time since
  // which the counter ran ahead are kept.
  void restart();

  // The own lap counter; none before the first update and after a restart.
  std::optional<int64_t> lapc() const { return lapc_; }
  // Monotonic time since which lapc() is one ahead of the game's count; none otherwise.
  std::optional<double> lapc_ahead() const { return lapc_ahead_; }
  // The absolute bucket last reached, lap counter * BUCKETS + bucket: the furthest one, as a
  // car that moves backwards records nothing.
  std::optional<int64_t> abs_bucket() const { return abs_bucket_; }
  // Absolute bucket -> monotonic time the car crossed its start: a contiguous range ending at
  // abs_bucket().
  const CrossingTimes& crossed() const { return crossed_; }
  // The last lap fraction, clamped to 0..FRACTION_MAX (0 before the first update).
  double spline() const { return spline_; }

  // Laps plus lap fraction: the own counter, or game_laps while it is unset.
  double progress(int64_t game_laps) const {
    return (lapc_ ? double(*lapc_) : double(game_laps)) + spline_;
  }
  // Seconds by which this car trails ref at the bucket it reached last (0 when it does not
  // trail), when both cars crossed that bucket; none otherwise.
  std::optional<double> behind(const LapTiming& ref) const;

  bool operator==(const LapTiming&) const = default;

 private:
  // The own counter over the wraps and the clamped fraction; returns the previous continuous
  // position in buckets (none when the counter was unset).
  std::optional<double> follow_lap_(int64_t laps, double spline, double now);
  // The crossing time of every bucket passed since the last update.
  void record_crossings_(int64_t laps, std::optional<double> prev_x, double now, double prev_t);
  // The crossing table cut back to the last KEEP_LAPS laps once it holds more.
  void trim_crossings_();

  std::optional<int64_t> abs_bucket_;
  CrossingTimes crossed_;
  std::optional<int64_t> lapc_;
  std::optional<double> lapc_ahead_;
  double spline_ = 0.0;
};

}  // namespace overlay
