// The car update: track-outline samples, retirements and the finish, pit stops and pit-lane
// times, top speeds, the own lap counter and the crossing times per lap bucket, best sectors.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/finite.h"
#include "base/json_read.h"
#include "base/py.h"
#include "overlay/race/state.h"

namespace overlay {

namespace {

constexpr int kQuarterLap = BUCKETS / 4;  // largest step that still counts as driving
constexpr double kInterpolateMaxS = 1.0;  // longest gap between updates to interpolate
constexpr double kAheadMaxS = 3.0;        // longest time the counter may stay one ahead
constexpr double kFractionMax = 0.9999;
constexpr double kOutlineMinKmh = 20.0;
constexpr double kTeleportM = 40.0;
constexpr double kSlowKmh = 5.0;
constexpr double kStoppedKmh = 3.0;
constexpr double kPitMinMs = 3000.0;
constexpr double kTopSpeedMaxKmh = 420.0;
constexpr double kSpeedEventGapS = 20.0;
constexpr size_t kCrossedMax = BUCKETS * (KEEP_LAPS + 1);
constexpr int64_t kCrossedKeep = BUCKETS * KEEP_LAPS;

std::string one_decimal(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return buf;
}

bool is_lane(const std::string& loc) {
  return loc == "pitentry" || loc == "pit" || loc == "pitexit";
}

}  // namespace

void State::outline_sample_(const RealtimeCarUpdate& u) {
  if (u.loc != "track") return;
  const double x = u.x;
  const double y = u.y;
  if (x == 0.0 && y == 0.0) return;
  if (!std::isfinite(x) || !std::isfinite(y)) return;  // would poison the bin for good
  if (u.kmh <= kOutlineMinKmh) return;
  const double f = base::finite(u.spline).value_or(0.0);
  int bin = f > 0 ? static_cast<int>(std::min(f * MAP_BINS, double(MAP_BINS - 1))) : 0;
  bin = std::clamp(bin, 0, MAP_BINS - 1);
  auto& b = map_[bin];
  if (b[2] >= MAP_BIN_FULL) return;
  b[0] += x;
  b[1] += y;
  b[2] += 1;
  if (b[2] == 1 || b[2] == 5 || b[2] == MAP_BIN_FULL) ++map_ver;
}

void State::on_car(const RealtimeCarUpdate& update) {
  const double now = clock_.now_mono();  // before the lock: a wait must not delay the times
  base::MutexLock g(lock_);
  const int idx = update.idx;

  // 1. The car and its previous record.
  Car& car = cars.try_emplace(idx, idx).first->second;
  const bool had_prev = car.u.has_value();
  const std::string prev_loc = had_prev ? car.u->loc : "";
  const double prev_x_m = had_prev ? car.u->x : 0.0;
  const double prev_y_m = had_prev ? car.u->y : 0.0;
  const double prev_t = car.updated;
  car.u = update;
  car.updated = now;
  const RealtimeCarUpdate& u = *car.u;

  const std::string& loc = u.loc;
  const double kmh = u.kmh;
  const int64_t laps = u.laps;
  const bool lmu = u.is_lmu();

  // 2. Slow clock.
  if (kmh < kSlowKmh) {
    if (!car.slow_since) car.slow_since = now;
  } else {
    car.slow_since.reset();
  }

  // 3. Track outline.
  outline_sample_(u);

  // 4. Session flags.
  const std::optional<int> type = session_type_();
  const int64_t phase = session_phase_().value_or(0);
  const bool racing = type == 10 && phase == 5;
  const bool live = !session_replay_();
  const Record number = car_number_(&car);

  // 5. Retirement and finish.
  if (type == 10 && phase >= 5) {
    if (!lmu && phase == 5 && prev_loc == "track" && loc == "pit" && car.dnf.empty()) {
      double dist = 0.0;
      if (had_prev) dist = std::hypot(u.x - prev_x_m, u.y - prev_y_m);
      if (dist > kTeleportM || kmh < kSlowKmh) {
        car.dnf = "в боксы";
        add_event_({{"type", "dnf"},
                    {"msg", "DNF — телепорт в боксы"},
                    {"car", idx},
                    {"number", number},
                    {"timeMs", 0}});
      }
    }
    if (phase >= 6 && !checkered_) {
      checkered_ = true;
      for (auto& [i, c] : cars) c.finish_laps = c.u ? c.u->laps : 0;
    }
    const std::string fstat = u.fstat.value_or("");
    if ((fstat == "DNF" || fstat == "DQ") && fstat != car.dnf) {
      if (had_prev && car.dnf.empty()) {
        add_event_({{"type", "dnf"},
                    {"msg", fstat == "DQ" ? "DQ — дисквалификация" : "DNF — сход"},
                    {"car", idx},
                    {"number", number},
                    {"timeMs", 0}});
      }
      car.dnf = fstat;
    } else if (fstat == "FINISHED") {
      if (!car.finished_at && car.dnf.empty()) {
        car.finished_at = session_now_();
        car.finish_laps = laps;
      }
    } else if (!lmu && checkered_ && !car.finished_at && car.dnf.empty() &&
               laps > car.finish_laps) {
      car.finished_at = session_now_();
      car.finish_laps = laps;
    }
  }

  // 6. Pit stops.
  if (racing) {
    if (!car.grid_pos) {
      std::optional<int64_t> grid = u.grid;
      if (!grid || *grid == 0) grid = u.pos;
      car.grid_pos = grid;
    }
    const bool in_pit = loc == "pit" || loc == "pitentry";
    if (lmu) {
      car.pits = u.pitstops.value_or(0);
    } else if (in_pit && !car.in_pit && had_prev && prev_loc != "pit" && prev_loc != "pitentry" &&
               car.dnf.empty()) {
      ++car.pits;
    }
    car.in_pit = in_pit;
  }

  // 7. Pit-lane time (live only).
  if (live) {
    const bool lane = is_lane(loc);
    if (racing && lane && !car.pit_t0 && prev_loc == "track" && car.dnf.empty()) {
      car.pit_t0 = now;
      car.pit_stop = 0.0;
      car.pit_prev = now;
    }
    if (car.pit_t0 && lane) {
      if (kmh < kStoppedKmh) car.pit_stop += now - car.pit_prev;
      car.pit_prev = now;
    } else if (car.pit_t0 && !lane) {
      const double lane_ms = (now - *car.pit_t0) * 1000.0;
      const double stop_ms = car.pit_stop * 1000.0;
      car.pit_t0.reset();
      if (racing && loc == "track" && car.dnf.empty() && lane_ms > kPitMinMs) {
        const int64_t lane_i = base::py::round_int(lane_ms);
        const int64_t stop_i = base::py::round_int(stop_ms);
        car.last_pit = {{"laneMs", lane_i}, {"stopMs", stop_i}, {"lap", laps}, {"n", car.pits}};
        add_event_({{"type", "pit"},
                    {"car", idx},
                    {"number", number},
                    {"timeMs", 0},
                    {"laneMs", lane_i},
                    {"stopMs", stop_i},
                    {"n", car.pits},
                    {"msg", "пит-лейн " + one_decimal(lane_ms / 1000.0) + " с, стоял " +
                                one_decimal(stop_ms / 1000.0) + " с"}});
      }
    }
  }

  // 8. Top speed (live, on track, plausible speeds).
  if (live && loc == "track" && kmh > 0 && kmh < kTopSpeedMaxKmh) {
    const int speed = static_cast<int>(kmh);
    car.vmax = std::max(car.vmax, speed);
    const std::optional<double> record = base::number(vmax, "kmh");
    if (phase == 5 && (!record || kmh > *record)) {
      const Record holder = base::value_or_null(vmax, "car");
      const bool had_record = vmax.is_object();
      vmax = {{"kmh", speed}, {"car", idx}};
      if (had_record && holder != Record(idx) && laps >= 1 && now - vmax_evt_ > kSpeedEventGapS) {
        add_event_({{"type", "speed"},
                    {"car", idx},
                    {"number", number},
                    {"kmh", speed},
                    {"timeMs", 0},
                    {"msg", std::to_string(speed) + " км/ч"}});
        vmax_evt_ = now;
      }
    }
  }

  // 9. Own lap counter and lap fraction. The wrap is applied before the counter is checked
  // against the game's count: the game usually counts the lap in the very update in which the
  // fraction wraps, and checking the old counter would restart the timing at every line.
  // A fraction that is not a finite number counts as absent; clamping alone lets NaN through.
  const double fraction = std::clamp(base::finite(u.spline).value_or(0.0), 0.0, kFractionMax);
  std::optional<double> prev_x;
  if (!car.lapc) {
    car.lapc = laps;
  } else {
    prev_x = (double(*car.lapc) + car.spline) * BUCKETS;
    if (fraction < 0.25 && car.spline > 0.75) {
      *car.lapc += 1;
    } else if (fraction > 0.75 && car.spline < 0.25) {
      *car.lapc -= 1;
    }
    if (*car.lapc == laps + 1) {
      if (!car.lapc_ahead) car.lapc_ahead = now;
    } else {
      car.lapc_ahead.reset();
    }
    if (*car.lapc < laps || *car.lapc > laps + 1 ||
        (car.lapc_ahead && now - *car.lapc_ahead > kAheadMaxS)) {
      car.crossed.clear();
      car.abs_bucket.reset();
      car.lapc = laps;
      car.lapc_ahead.reset();
    }
  }
  car.spline = fraction;

  // 10. Crossing times.
  const int64_t in_lap = static_cast<int64_t>(fraction * BUCKETS);
  int64_t b = *car.lapc * BUCKETS + in_lap;
  if (!car.abs_bucket || b - *car.abs_bucket > kQuarterLap || *car.abs_bucket - b > kQuarterLap) {
    car.crossed.clear();
    car.lapc = laps;
    b = laps * BUCKETS + in_lap;
    car.crossed[b] = now;
    car.abs_bucket = b;
  } else if (b > *car.abs_bucket) {
    const double span = prev_x ? (double(*car.lapc) + fraction) * BUCKETS - *prev_x : 0.0;
    const double dt = prev_t != 0.0 ? now - prev_t : 0.0;
    const bool interpolate = span > 0 && dt > 0 && dt < kInterpolateMaxS;
    auto hint = car.crossed.end();
    // The quarter-lap check above bounds the loop; the bound is kept here all the same.
    const int64_t last = std::min(b, *car.abs_bucket + kQuarterLap);
    for (int64_t x = *car.abs_bucket + 1; x <= last; ++x) {
      const double t = interpolate ? prev_t + (double(x) - *prev_x) / span * dt : now;
      hint = car.crossed.insert_or_assign(hint, x, t);
      ++hint;
    }
    car.abs_bucket = b;
  }

  // 11. Trim to the last KEEP_LAPS laps.
  if (car.crossed.size() > kCrossedMax) {
    car.crossed.erase(car.crossed.begin(), car.crossed.lower_bound(*car.abs_bucket - kCrossedKeep));
  }

  // 12. Best sectors, once per game lap count.
  {
    const LapRecord& last = u.last;
    if (last.ms && *last.ms != 0 && car.last_lap_seen != laps) {
      car.last_lap_seen = laps;
      if (!last.invalid) {
        for (size_t i = 0; i < 3 && i < last.splits.size(); ++i) {
          const std::optional<int64_t> s = last.splits[i];
          if (!s || *s == 0) continue;
          if (!car.best_splits[i] || *s < *car.best_splits[i]) car.best_splits[i] = *s;
          if (!session_best_splits[i] || *s < *session_best_splits[i]) {
            session_best_splits[i] = *s;
          }
        }
      }
    }
  }
}

}  // namespace overlay
