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

// Speeds are in km/h, and a sample must be above this value, so one at exactly 20 is dropped.
constexpr double OUTLINE_MIN_KMH = 20.0;
// The distance in metres between two successive updates of one car, not a distance to the pits.
constexpr double TELEPORT_M = 40.0;
constexpr double SLOW_KMH = 5.0;
constexpr double STOPPED_KMH = 3.0;
constexpr double PIT_MIN_MS = 3000.0;
constexpr double TOP_SPEED_MAX_KMH = 420.0;
constexpr double SPEED_EVENT_GAP_S = 20.0;

std::string one_decimal(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return buf;
}

// LMU's finish status "DNF" or "DQ" as a retirement mark; none for any other status.
std::optional<Retirement> finish_status_mark(const std::string& fstat) {
  if (fstat == "DNF") return Retirement::dnf;
  if (fstat == "DQ") return Retirement::dq;
  return std::nullopt;
}

// Wider than the test in count_pit_stops_, which leaves out "pitexit": lane time runs until the
// car is back out, while a stop is counted on entry.
bool is_lane(const std::string& loc) {
  return loc == "pitentry" || loc == "pit" || loc == "pitexit";
}

}  // namespace

// Adds the position to the bin for the car's place on the lap. A bin holds the sums of x and y and
// the sample count, so its mean point is sum divided by count.
void State::outline_sample_(const RealtimeCarUpdate& u) {
  if (u.loc != "track") return;
  const double x = u.x;
  const double y = u.y;
  // An exact (0, 0) is taken as no position.
  if (x == 0.0 && y == 0.0) return;
  if (!std::isfinite(x) || !std::isfinite(y)) return;  // would poison the bin for good
  if (u.kmh <= OUTLINE_MIN_KMH) return;
  const double f = base::finite(u.spline).value_or(0.0);
  // The cap comes before the cast, so a huge spline cannot overflow int; a missing, non-finite or
  // negative one lands in bin 0.
  int bin = f > 0 ? static_cast<int>(std::min(f * MAP_BINS, double(MAP_BINS - 1))) : 0;
  bin = std::clamp(bin, 0, MAP_BINS - 1);
  auto& b = map_[bin];
  // A full bin is frozen.
  if (b[2] >= MAP_BIN_FULL) return;
  b[0] += x;
  b[1] += y;
  b[2] += 1;
  // The version moves only at these counts, not on every sample.
  if (b[2] == 1 || b[2] == 5 || b[2] == MAP_BIN_FULL) ++map_ver_;
}

void State::on_car(const RealtimeCarUpdate& update) {
  const double now = clock_.now_mono();  // before the lock: a wait must not delay the times
  Change g(*this);
  car_update_(update, now);
}

void State::on_cars(std::span<const RealtimeCarUpdate> updates) {
  // One time and one Change cover the whole batch, so its cars share the same timestamp.
  const double now = clock_.now_mono();
  Change g(*this);
  for (const RealtimeCarUpdate& u : updates) car_update_(u, now);
}

// The order matters. The record is taken first because later steps read car.u and the previous
// values kept in pass. Retirement comes before the pit steps, which skip cars no longer running,
// so a teleport to the pits is not counted as a stop. Stops are counted before lane timing because
// PitEvent carries car.pits.
void State::car_update_(const RealtimeCarUpdate& update, double now) {
  Car& car = car_at_(update.idx);
  const CarPass pass = take_car_record_(car, update, now);
  slow_clock_(car, now);
  outline_sample_(*car.u);
  if (pass.type == SESSION_RACE && pass.phase >= PHASE_SESSION) retire_or_finish_(car, pass);
  if (pass.racing) count_pit_stops_(car, pass);
  if (pass.live) {
    time_pit_lane_(car, pass);
    top_speed_(car, pass);
  }
  car.timing.update(car.u->laps, car.u->spline, now, pass.prev_t);
  best_sectors_(car);
}

State::CarPass State::take_car_record_(Car& car, const RealtimeCarUpdate& update, double now) {
  CarPass pass;
  pass.now = now;
  pass.had_prev = car.u.has_value();
  // The old values must be copied before car.u and car.updated are overwritten below.
  if (pass.had_prev) {
    pass.prev_loc = car.u->loc;
    pass.prev_x_m = car.u->x;
    pass.prev_y_m = car.u->y;
  }
  pass.prev_t = car.updated;
  car.u = update;
  car.updated = now;
  pass.type = session_type_();
  pass.phase = session_phase_().value_or(0);
  pass.racing = pass.type == SESSION_RACE && pass.phase == PHASE_SESSION;
  pass.live = !session_replay_();
  return pass;
}

void State::slow_clock_(Car& car, double now) {
  if (car.u->kmh < SLOW_KMH) {
    // Keeps the start of the slow spell; later slow updates do not move it.
    if (!car.slow_since) car.slow_since = now;
  } else {
    car.slow_since.reset();
  }
}

void State::retire_or_finish_(Car& car, const CarPass& pass) {
  const RealtimeCarUpdate& u = *car.u;
  const double kmh = u.kmh;
  const int64_t laps = u.laps;
  const bool lmu = u.is_lmu();
  // Going from "track" straight to "pit" counts as a teleport if the car jumped over 40 m or is
  // below 5 km/h.
  if (!lmu && pass.phase == PHASE_SESSION && pass.prev_loc == "track" && u.loc == "pit" &&
      car.dnf == Retirement::running) {
    double dist = 0.0;
    if (pass.had_prev) dist = std::hypot(u.x - pass.prev_x_m, u.y - pass.prev_y_m);
    if (dist > TELEPORT_M || kmh < SLOW_KMH) {
      car.dnf = Retirement::teleported;
      add_event_(DnfEvent{"DNF — телепорт в боксы", car.idx, car_number_(&car)});
    }
  }
  // Runs once and stores every car's lap count at that moment. A car on 30 laps then finishes when
  // its count reaches 31.
  if (pass.phase >= PHASE_SESSION_OVER && !checkered_) {
    checkered_ = true;
    for (auto& [i, c] : cars_) c.finish_laps = c.u ? c.u->laps : 0;
  }
  const std::string fstat = u.fstat.value_or("");
  const std::optional<Retirement> status = finish_status_mark(fstat);
  if (status && *status != car.dnf) {
    // A car first seen with this status, or already marked as teleported, changes its mark without
    // an event.
    if (pass.had_prev && car.dnf == Retirement::running) {
      add_event_(DnfEvent{*status == Retirement::dq ? "DQ — дисквалификация" : "DNF — сход",
                          car.idx, car_number_(&car)});
    }
    car.dnf = *status;
  } else if (fstat == "FINISHED") {
    if (!car.finished_at && car.dnf == Retirement::running) {
      car.finished_at = session_now_();
      car.finish_laps = laps;
    }
  } else if (!lmu && checkered_ && !car.finished_at && car.dnf == Retirement::running &&
             laps > car.finish_laps) {
    car.finished_at = session_now_();
    car.finish_laps = laps;
  }
}

void State::count_pit_stops_(Car& car, const CarPass& pass) {
  const RealtimeCarUpdate& u = *car.u;
  // Set once; a missing or zero grid slot falls back to the current position.
  if (!car.grid_pos) {
    std::optional<int64_t> grid = u.grid;
    if (!grid || *grid == 0) grid = u.pos;
    car.grid_pos = grid;
  }
  const bool in_pit = u.loc == "pit" || u.loc == "pitentry";
  if (u.is_lmu()) {
    car.pits = u.pitstops.value_or(0);
  } else if (in_pit && !car.in_pit && pass.had_prev && pass.prev_loc != "pit" &&
             pass.prev_loc != "pitentry" && car.dnf == Retirement::running) {
    ++car.pits;
  }
  car.in_pit = in_pit;
}

void State::time_pit_lane_(Car& car, const CarPass& pass) {
  const RealtimeCarUpdate& u = *car.u;
  const double now = pass.now;
  const bool lane = is_lane(u.loc);
  // The timer starts only on a move from "track", so a car already in the lane is not timed.
  if (pass.racing && lane && !car.pit_t0 && pass.prev_loc == "track" &&
      car.dnf == Retirement::running) {
    car.pit_t0 = now;
    car.pit_stop = 0.0;
    car.pit_prev = now;
  }
  if (car.pit_t0 && lane) {
    // Adds the whole gap since the last lane update if the car is stopped now. Stopped at 10.0 and
    // 10.5 s, then moving at 11.0 s, gives 0.5 s.
    if (u.kmh < STOPPED_KMH) car.pit_stop += now - car.pit_prev;
    car.pit_prev = now;
  } else if (car.pit_t0 && !lane) {
    const double lane_ms = (now - *car.pit_t0) * 1000.0;
    const double stop_ms = car.pit_stop * 1000.0;
    // Cleared before the checks, so a rejected visit, such as one of 2.9 s, leaves no running
    // timer.
    car.pit_t0.reset();
    if (pass.racing && u.loc == "track" && car.dnf == Retirement::running && lane_ms > PIT_MIN_MS) {
      const int64_t lane_i = base::py::round_int(lane_ms);
      const int64_t stop_i = base::py::round_int(stop_ms);
      const int64_t laps = u.laps;
      car.last_pit = PitVisit{lane_i, stop_i, laps, car.pits};
      add_event_(PitEvent{car.idx, car_number_(&car), lane_i, stop_i, car.pits,
                          "пит-лейн " + one_decimal(lane_ms / 1000.0) + " с, стоял " +
                              one_decimal(stop_ms / 1000.0) + " с"});
    }
  }
}

void State::top_speed_(Car& car, const CarPass& pass) {
  const RealtimeCarUpdate& u = *car.u;
  const double kmh = u.kmh;
  if (u.loc != "track" || kmh <= 0 || kmh >= TOP_SPEED_MAX_KMH) return;
  const int idx = car.idx;
  const int speed = static_cast<int>(kmh);
  car.vmax = std::max(car.vmax, speed);
  if (pass.phase == PHASE_SESSION && (!vmax_ || kmh > static_cast<double>(vmax_->kmh))) {
    // Must be read before vmax_ is replaced. The record is updated regardless, but the event needs
    // a new holder, a completed lap and over 20 s since the last one.
    const bool another_holder = vmax_ && vmax_->car != idx;
    vmax_ = TopSpeed{speed, idx};
    if (another_holder && u.laps >= 1 && pass.now - vmax_evt_ > SPEED_EVENT_GAP_S) {
      add_event_(SpeedEvent{idx, car_number_(&car), speed, std::to_string(speed) + " км/ч"});
      vmax_evt_ = pass.now;
    }
  }
}

void State::best_sectors_(Car& car) {
  const LapRecord& last = car.u->last;
  const int64_t laps = car.u->laps;
  // Without a lap time, last_lap_seen stays unset for this count, so a time arriving in a later
  // update is still used.
  if (!last.ms || *last.ms == 0 || car.last_lap_seen == laps) return;
  // Marked before the validity check, so an invalid lap is also handled once.
  car.last_lap_seen = laps;
  if (last.invalid) return;
  for (size_t i = 0; i < 3 && i < last.splits.size(); ++i) {
    const std::optional<int64_t> s = last.splits[i];
    if (!s || *s == 0) continue;
    // Sectors are compared separately, so the bests may come from different laps.
    if (!car.best_splits[i] || *s < *car.best_splits[i]) car.best_splits[i] = *s;
    if (!session_best_splits_[i] || *s < *session_best_splits_[i]) session_best_splits_[i] = *s;
  }
}

}  // namespace overlay
