#include "overlay/race/lap_timing.h"

#include <algorithm>

#include "base/finite.h"

namespace overlay {

void LapTiming::update(int64_t laps, double spline, double now, double prev_t) {
  const std::optional<double> prev_x = follow_lap_(laps, spline, now);
  record_crossings_(laps, prev_x, now, prev_t);
  trim_crossings_();
}

void LapTiming::restart() {
  crossed_.clear();
  abs_bucket_.reset();
  lapc_.reset();
}

std::optional<double> LapTiming::behind(const LapTiming& ref) const {
  if (!abs_bucket_) return std::nullopt;
  auto mine = crossed_.find(*abs_bucket_);
  auto theirs = ref.crossed_.find(*abs_bucket_);
  if (mine == crossed_.end() || theirs == ref.crossed_.end()) return std::nullopt;
  return std::max(0.0, mine->second - theirs->second);
}

// The wrap is applied before the counter is checked against the game's count: the game
// usually counts the lap in the very update in which the fraction wraps, and checking the old
// counter would restart the timing at every line.
std::optional<double> LapTiming::follow_lap_(int64_t laps, double spline, double now) {
  // A fraction that is not a finite number counts as absent; clamping alone lets NaN through.
  const double fraction = std::clamp(base::finite(spline).value_or(0.0), 0.0, FRACTION_MAX);
  std::optional<double> prev_x;
  if (!lapc_) {
    lapc_ = laps;
  } else {
    prev_x = (double(*lapc_) + spline_) * BUCKETS;
    if (fraction < 0.25 && spline_ > 0.75) {
      *lapc_ += 1;
    } else if (fraction > 0.75 && spline_ < 0.25) {
      *lapc_ -= 1;
    }
    if (*lapc_ == laps + 1) {
      if (!lapc_ahead_) lapc_ahead_ = now;
    } else {
      lapc_ahead_.reset();
    }
    if (*lapc_ < laps || *lapc_ > laps + 1 || (lapc_ahead_ && now - *lapc_ahead_ > AHEAD_MAX_S)) {
      crossed_.clear();
      abs_bucket_.reset();
      lapc_ = laps;
      lapc_ahead_.reset();
    }
  }
  spline_ = fraction;
  return prev_x;
}

void LapTiming::record_crossings_(int64_t laps, std::optional<double> prev_x, double now,
                                  double prev_t) {
  const double fraction = spline_;
  const int64_t in_lap = static_cast<int64_t>(fraction * BUCKETS);
  int64_t b = *lapc_ * BUCKETS + in_lap;
  if (!abs_bucket_ || b - *abs_bucket_ > QUARTER_LAP || *abs_bucket_ - b > QUARTER_LAP) {
    crossed_.clear();
    lapc_ = laps;
    b = laps * BUCKETS + in_lap;
    crossed_.assign(b, now);
    abs_bucket_ = b;
  } else if (b > *abs_bucket_) {
    const double span = prev_x ? (double(*lapc_) + fraction) * BUCKETS - *prev_x : 0.0;
    const double dt = prev_t != 0.0 ? now - prev_t : 0.0;
    const bool interpolate = span > 0 && dt > 0 && dt < INTERPOLATE_MAX_S;
    // The quarter-lap check above bounds the loop; the bound is kept here all the same.
    const int64_t last = std::min(b, *abs_bucket_ + QUARTER_LAP);
    for (int64_t x = *abs_bucket_ + 1; x <= last; ++x) {
      const double t = interpolate ? prev_t + (double(x) - *prev_x) / span * dt : now;
      crossed_.assign(x, t);
    }
    abs_bucket_ = b;
  }
}

void LapTiming::trim_crossings_() {
  if (crossed_.size() > CROSSED_MAX) crossed_.drop_before(*abs_bucket_ - CROSSED_KEEP);
}

}  // namespace overlay
