// The HUD record of the pilot loop: its fields from the three pages, the fuel estimate, the
// lap observation behind the reference delta, and its two JSON forms (the whole record and
// the fast packet).
#include <algorithm>
#include <cmath>

#include "base/json_read.h"
#include "base/py.h"
#include "overlay/pilot/pilot.h"
#include "overlay/pilot/steer_locks.h"

namespace overlay {

namespace {

// Ten minutes in milliseconds, as an exclusive limit. The game's own delta and the reference delta
// both stay empty at or above it.
constexpr int64_t DELTA_MAX_MS = 600000;

// Zero, a negative number and anything from LAP_MAX_MS up count as "no time", so the field goes
// out as null instead of as a false lap time.
std::optional<int64_t> lap_time(int64_t v) {
  return v > 0 && v < telemetry::LAP_MAX_MS ? std::optional<int64_t>(v) : std::nullopt;
}

double round_to(double x, int digits) { return base::py::round(x, digits); }

// Rounded to a whole number; a value that is not finite (a page the game never filled
// properly) gives 0 rather than stopping the loop.
int64_t whole(double x) {
  if (!std::isfinite(x)) return 0;
  // The clamp comes before the conversion because a double outside the int64 range has no defined
  // integer value. 9e15 is still below 2^53, so whole numbers up to the limit are exact in a
  // double.
  return base::py::round_int(std::clamp(x, -9e15, 9e15));
}

std::string label(std::optional<std::string_view> v) { return v ? std::string(*v) : std::string(); }

Record opt(const std::optional<int64_t>& v) { return v ? Record(*v) : Record(nullptr); }
Record opt(const std::optional<double>& v) { return v ? Record(*v) : Record(nullptr); }

template <typename T, size_t N>
Record list(const std::array<T, N>& a) {
  Record out = Record::array();
  for (const T& v : a) out.push_back(v);
  return out;
}

void put(base::JsonWriter& w, const std::optional<int64_t>& v) {
  if (v)
    w.integer(*v);
  else
    w.null();
}

}  // namespace

// Rain tyres decide before the class does. Every class other than GT4, for example CUP or TCX,
// takes the GT3 window when dry.
PressureWindow pressure_window(std::string_view cls, bool rain_tyres) {
  if (rain_tyres) return PRESSURE_WET;
  if (cls == "GT4") return PRESSURE_GT4;
  return PRESSURE_GT3;
}

std::string car_class_of(std::string_view model) {
  std::string m(model);
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The first match wins, so the order of these tests is part of the result: a lowercased name
  // holding both "gt4" and "m2" is GT4, not TCX. A name with no match, including the empty one
  // used while there is no static page, falls through to GT3.
  auto has = [&](const char* part) { return m.find(part) != std::string::npos; };
  if (has("gt4")) return "GT4";
  if (has("gt2")) return "GT2";
  if (has("cup")) return "CUP";
  if (has("st_") || has("super_trofeo") || has("_st")) return "ST";
  if (has("challenge")) return "CHL";
  if (has("m2")) return "TCX";
  return "GT3";
}

Record RefInfo::to_json() const { return {{"name", name}, {"ms", ms}, {"source", source}}; }

// ---- The record's two forms ------------------------------------------------------------------

Record Hud::to_json() const {
  // An off record carries nothing but its status, so a reader has to check that before it expects
  // another key. Pilot::snapshot() passes this short form on unchanged.
  if (off()) return {{"status", status}};
  Record yellow = Record::array();
  for (bool b : global_yellow) yellow.push_back(b);
  Record r;
  r["status"] = status;
  r["session"] = session;
  r["position"] = position;
  r["laps"] = laps;
  r["lapNo"] = lap_no;
  r["cur"] = opt(cur);
  r["last"] = opt(last);
  r["best"] = opt(best);
  r["delta"] = opt(delta);
  r["estimated"] = opt(estimated);
  r["validLap"] = valid_lap;
  r["sector"] = sector;
  r["lastSector"] = opt(last_sector);
  r["split"] = opt(split);
  r["timeLeft"] = time_left;
  r["flag"] = flag;
  r["globalYellow"] = std::move(yellow);
  r["penalty"] = penalty;
  r["penaltyTime"] = penalty_time;
  r["inPit"] = in_pit;
  r["inPitLane"] = in_pit_lane;
  r["limiter"] = limiter;
  r["mandatoryPitDone"] = mandatory_pit_done;
  r["missingPits"] = missing_pits;
  r["tc"] = tc;
  r["tcCut"] = tc_cut;
  r["map"] = map;
  r["abs"] = abs;
  r["fuel"] = fuel;
  r["maxFuel"] = opt(max_fuel);
  r["fuelPerLap"] = opt(fuel_per_lap);
  r["lapsInTank"] = opt(laps_in_tank);
  r["lapsToGo"] = opt(laps_to_go);
  r["fuelToEnd"] = opt(fuel_to_end);
  r["fuelAdd"] = opt(fuel_add);
  r["fuelMeasured"] = fuel_measured;
  r["refLap"] = opt(ref_lap);
  r["fuelSource"] = fuel_source ? Record(*fuel_source) : Record(nullptr);
  r["fuelHist"] = fuel_hist ? fuel_hist->to_json() : Record(nullptr);
  r["gear"] = gear;
  r["rpm"] = rpm;
  r["maxRpm"] = max_rpm;
  r["kmh"] = kmh;
  r["gas"] = gas;
  r["brakeIn"] = brake_in;
  r["steer"] = steer;
  r["lock"] = lock;
  r["damage"] = {{"body", list(damage_body)}, {"susp", list(damage_susp)}};
  r["tyres"] = {{"psi", list(psi)},    {"core", list(core)},     {"brake", list(brake)},
                {"pad", list(pad)},    {"target", list(target)}, {"wet", wet},
                {"compound", compound}};
  r["air"] = air;
  r["road"] = road;
  r["grip"] = grip;
  r["rain"] = list(rain);
  r["rainLevel"] = list(rain_level);
  r["stintLeft"] = opt(stint_left);
  r["car"] = car;
  r["cls"] = cls;
  r["track"] = track;
  r["pitWindow"] = pit_window ? list(*pit_window) : Record(nullptr);
  r["carId"] = car_id;
  r["spline"] = spline;
  r["refDelta"] = opt(ref_delta);
  r["refMs"] = opt(ref_ms);
  r["ref"] = ref ? ref->to_json() : Record(nullptr);
  r["setupMenu"] = setup_menu;
  return r;
}

// Writes straight into a string instead of building a Record. The off branch walks FAST_KEYS and
// gives null for all but the status, while the live branch names its keys by hand. A key added to
// one has to be added to the other, or the packet changes shape between the two states.
std::string Hud::fast_packet() const {
  std::string out;
  base::JsonWriter w(out, 512);
  w.begin_object();
  if (off()) {
    for (std::string_view k : FAST_KEYS) {
      w.key(k);
      if (k == "status")
        w.string(status);
      else
        w.null();
    }
  } else {
    // The comma operator runs its left side first, so each key is written before its value. The
    // writer takes both as one stream, so a pair must stay together and in this order.
    w.plain_key("cur"), put(w, cur);
    w.plain_key("delta"), put(w, delta);
    w.plain_key("estimated"), put(w, estimated);
    w.plain_key("validLap"), w.boolean(valid_lap);
    w.plain_key("inPitLane"), w.boolean(in_pit_lane);
    w.plain_key("gear"), w.integer(gear);
    w.plain_key("rpm"), w.integer(rpm);
    w.plain_key("kmh"), w.integer(kmh);
    w.plain_key("gas"), w.number(gas);
    w.plain_key("brakeIn"), w.number(brake_in);
    w.plain_key("limiter"), w.boolean(limiter);
    w.plain_key("tc"), w.integer(tc);
    w.plain_key("abs"), w.integer(abs);
    w.plain_key("map"), w.integer(map);
    w.plain_key("timeLeft"), w.integer(time_left);
    w.plain_key("lapNo"), w.integer(lap_no);
    w.plain_key("last"), put(w, last);
    w.plain_key("best"), put(w, best);
    w.plain_key("status"), w.string(status);
    w.plain_key("steer"), w.number(steer);
    w.plain_key("lock"), w.integer(lock);
    w.plain_key("inPit"), w.boolean(in_pit);
    w.plain_key("refDelta"), put(w, ref_delta);
    w.plain_key("refMs"), put(w, ref_ms);
    w.plain_key("setupMenu"), w.boolean(setup_menu);
  }
  w.end_object();
  w.finish();
  return out;
}

// ---- Building the record ---------------------------------------------------------------------

std::optional<FuelStats> Pilot::hist_stats_(const shm::Static* s) {
  if (!fuel_hist_ || !s) return std::nullopt;
  std::pair<std::string, std::string> key{shm::text(s->carModel), shm::text(s->track)};
  // The history is asked again only when the car or the track differs from the last call. While
  // the pair stays the same, hist_ is returned as it was first read, even if that was an empty
  // result.
  if (!hist_key_ || *hist_key_ != key) {
    hist_ = fuel_hist_->stats(key.first, key.second);
    hist_key_ = std::move(key);
  }
  return hist_;
}

// Works in stages: fuel per lap, then a reference lap time, then the laps to go, then the fuel for
// them. Each stage needs the earlier ones, and a missing input leaves the later fields empty
// rather than zero. Nothing in the object changes here.
FuelEstimate Pilot::estimate_(const shm::Graphics& g, const shm::Physics& p, const shm::Static* s,
                              const std::optional<FuelStats>& hist) const {
  FuelEstimate e;
  // One measured lap is not enough to be used. From two on, the mean covers at most the last three
  // entries: with 2.9, 3.1, 3.0 and 3.2 stored, it is (3.2 + 3.0 + 3.1) / 3 = 3.1.
  if (fuel_laps_.size() >= 2) {
    double sum = 0;
    size_t n = 0;
    for (auto it = fuel_laps_.rbegin(); it != fuel_laps_.rend() && n < 3; ++it, ++n) sum += *it;
    e.per_lap = sum / static_cast<double>(n);
    e.source = "session";
  } else if (hist && hist->fuel && *hist->fuel != 0) {
    e.per_lap = *hist->fuel;
    e.source = "history";
  } else if (g.fuelXLap > 0.1) {
    // Last choice, used only above 0.1, which also turns away a NaN since that comparison is
    // false.
    e.per_lap = static_cast<double>(g.fuelXLap);
    e.source = "acc";
  }

  if (!lap_times_.empty()) {
    // The median is taken so that one slow lap hardly moves the reference: 100000, 101000 and
    // 130000 give 101000. An even count uses the mean of the middle two. The sort works on a copy
    // because lap_times_ has to keep its own order.
    std::vector<int64_t> t(lap_times_.begin(), lap_times_.end());
    std::sort(t.begin(), t.end());
    const size_t m = t.size() / 2;
    e.ref = t.size() % 2 ? static_cast<double>(t[m])
                         : (static_cast<double>(t[m - 1]) + static_cast<double>(t[m])) / 2.0;
  } else if (auto best = lap_time(g.iBestTime)) {
    e.ref = static_cast<double>(*best);
  } else if (auto last = lap_time(g.iLastTime)) {
    e.ref = static_cast<double>(*last);
  } else if (hist && hist->lap) {
    e.ref = static_cast<double>(*hist->lap);
  }

  const double time_left = g.sessionTimeLeft > 0 ? static_cast<double>(g.sessionTimeLeft) : 0.0;
  // Laps to go are worked out for a timed race with a usable reference lap. In other sessions the
  // field stays empty, and the fuel to the end and the fuel to add stay empty with it.
  if (label(shm::session_label(g.session)) == "RACE" && e.ref && *e.ref != 0 && time_left > 0) {
    double pos = static_cast<double>(g.normalizedCarPosition);
    pos = std::isfinite(pos) ? std::clamp(pos, 0.0, 1.0) : 0.0;
    // The lap under way when the time runs out is still driven to the line, hence floor plus one.
    // With 600000 ms left, a 100000 ms lap and position 0.25: 6 + 0.25 = 6.25, floor 6, plus 1 is
    // 7. Less the 0.25 already driven, 6.75 laps remain for the car in first place. Any other
    // position adds one lap, and so does the page's extra lap setting.
    const double laps = std::floor(time_left / *e.ref + pos) + 1;
    double extra = 0;
    if (s && s->hasExtraLap != 0) extra += 1;
    if (g.position != 1) extra += 1;
    e.laps_to_go = round_to(laps - pos + extra, 2);
  }

  if (e.per_lap && *e.per_lap != 0 && e.laps_to_go) {
    e.to_end = round_to(*e.laps_to_go * *e.per_lap, 1);
    const double fuel = round_to(static_cast<double>(p.fuel), 2);
    // A reserve of 0.3 lap goes on top before the result is cut off at zero. For 6.5 laps at 3.0
    // the need is 19.5; with 12.0 in the tank the answer is 19.5 - 12.0 + 0.9 = 8.4.
    e.add = round_to(std::max(0.0, *e.to_end - fuel + 0.3 * *e.per_lap), 1);
  }
  return e;
}

// Tells whether the current lap was watched from its start, which a comparison with a reference
// lap requires. It compares this call with the values kept from the one before, so it has to run
// for every record and with a time that does not go back.
bool Pilot::lap_observed_(const shm::Graphics& g, double now) {
  const int64_t laps = g.completedLaps;
  const int64_t t = g.iCurrentTime;
  if (!ol_laps_ || laps < *ol_laps_ || laps > *ol_laps_ + 1) {
    // The first call, a lap count that falls and a count that jumps by two or more all mean that
    // the start of this lap was not seen.
    ol_ok_ = false;
    ol_drop_.reset();
  } else if (laps == *ol_laps_ + 1) {
    ol_ok_ = true;
    ol_at_ = now;
    ol_drop_.reset();
  } else if (ol_t_ && t < *ol_t_ - 1000 && now - ol_at_ > 1.5) {
    // The lap clock fell by more than a second though the lap count has not moved. That is normal
    // for a moment at the line, so the time is only noted here. If the count rises within 1.5 s,
    // the branch above clears the note; otherwise the lap stops counting as observed. A fall
    // within 1.5 s after a counted lap is ignored, as the clock may reset a little after the
    // count.
    if (!ol_drop_) ol_drop_ = now;
  }
  if (ol_drop_ && now - *ol_drop_ > 1.5) {
    ol_ok_ = false;
    ol_drop_.reset();
  }
  ol_laps_ = laps;
  ol_t_ = t;
  return ol_ok_;
}

void Pilot::ref_delta_(Hud& h, const shm::Graphics& g, const shm::Static* s) {
  std::optional<std::tuple<std::string, std::string, int64_t>> key;
  // The store's version is part of the key, so a save or a removal makes the next call fetch the
  // table again. It is read before the table: a save between the two costs one more lookup on the
  // next call and cannot leave an old table in use.
  if (refs_ && s) key.emplace(shm::text(s->carModel), shm::text(s->track), refs_->ver());
  if (key != ref_key_) {
    ref_key_ = key;
    ref_ = key ? refs_->live(std::get<0>(*key), std::get<1>(*key)) : nullptr;
  }
  // Runs before the early return, so that the lap is followed even without a reference. One that
  // appears in mid-lap can then be used at once.
  const bool observed = lap_observed_(g, clock_.now_mono());
  if (!ref_) return;
  const reference::RefMeta& m = ref_->meta;
  const auto ms = base::whole(m.ms);
  // The reference's time and name are filled in whether or not a delta can be given, so the
  // display can show them in the pits too.
  h.ref_ms = ms;
  h.ref = RefInfo{base::as_text(m.name), ms.value_or(0), base::as_text(m.source)};
  if (!observed || g.isInPitLane != 0 || g.isInPit != 0) return;
  if (g.iCurrentTime < 0 || g.iCurrentTime >= telemetry::LAP_MAX_MS) return;
  double pos = static_cast<double>(g.normalizedCarPosition);
  pos = std::isfinite(pos) ? std::clamp(pos, 0.0, 1.0) : 0.0;
  // While a clock reset is waiting for its lap count, position and clock may belong to different
  // laps. A delta is then given only within 0.02 of the table's start, measured around the lap, so
  // 0.995 against a start at 0.0 passes with a distance of 0.005.
  if (ol_drop_ && std::fabs(wrapped_diff(pos, ref_->us.front())) > 0.02) return;
  const auto d = ref_->delta(pos, static_cast<double>(g.iCurrentTime));
  if (d && std::abs(*d) < DELTA_MAX_MS) h.ref_delta = d;
}

// Makes one record from one reading of the pages. Without the static page the car and track are
// empty, the maximum rpm is 0 and the tank size is null. The call also moves the history cache and
// the lap observation forward, so it belongs in the loop, once per reading.
Hud Pilot::build_hud(const shm::Graphics& g, const shm::Physics& p, const shm::Static* s) {
  Hud h;
  h.status = label(shm::status_label(g.status));
  h.session = label(shm::session_label(g.session));
  h.position = g.position;
  h.laps = g.completedLaps;
  h.lap_no = static_cast<int64_t>(g.completedLaps) + 1;
  h.cur = lap_time(g.iCurrentTime);
  h.last = lap_time(g.iLastTime);
  h.best = lap_time(g.iBestTime);
  // Widened before abs, since the smallest 32-bit value has no positive counterpart in 32 bits.
  // The sign comes from the separate flag, and without a best lap there is no delta at all.
  const int64_t delta_size = std::abs(static_cast<int64_t>(g.iDeltaLapTime));
  if (h.best && delta_size < DELTA_MAX_MS) h.delta = g.isDeltaPositive ? delta_size : -delta_size;
  h.estimated = lap_time(g.iEstimatedLapTime);
  h.valid_lap = g.isValidLap != 0;
  h.sector = g.currentSectorIndex;
  h.last_sector = lap_time(g.lastSectorTime);
  h.split = lap_time(g.iSplit);
  h.time_left = g.sessionTimeLeft > 0 ? whole(g.sessionTimeLeft) : 0;
  h.flag = label(shm::flag_label(g.flag));
  if (g.GlobalYellow != 0)
    h.global_yellow = {g.GlobalYellow1 != 0, g.GlobalYellow2 != 0, g.GlobalYellow3 != 0};
  if (g.penalty != 0) {
    auto l = shm::penalty_label(g.penalty);
    // A code without a label is shown by its number, so the driver still sees that a penalty
    // exists.
    h.penalty = l ? std::string(*l) : "Штраф #" + std::to_string(g.penalty);
  }
  h.penalty_time = round_to(g.penaltyTime, 1);
  h.in_pit = g.isInPit != 0;
  h.in_pit_lane = g.isInPitLane != 0;
  h.limiter = p.pitLimiterOn != 0;
  h.mandatory_pit_done = g.mandatoryPitDone != 0;
  h.missing_pits = std::max<int64_t>(0, g.missingMandatoryPits);
  h.tc = g.TC;
  h.tc_cut = g.TCCut;
  h.map = static_cast<int64_t>(g.EngineMap) + 1;
  h.abs = g.ABS;

  h.fuel = round_to(p.fuel, 2);
  if (s) h.max_fuel = round_to(s->maxFuel, 1);
  const std::optional<FuelStats> hist = hist_stats_(s);
  const FuelEstimate e = estimate_(g, p, s, hist);
  // Guards the division below. With 30.0 in the tank and 2.5 per lap, laps_in_tank is 12.0.
  if (e.per_lap && *e.per_lap != 0) {
    h.fuel_per_lap = round_to(*e.per_lap, 2);
    h.laps_in_tank = round_to(h.fuel / *e.per_lap, 1);
  }
  h.laps_to_go = e.laps_to_go;
  h.fuel_to_end = e.to_end;
  h.fuel_add = e.add;
  // Counts every stored lap, also when there is just one and the estimate came from another
  // source.
  h.fuel_measured = static_cast<int64_t>(fuel_laps_.size());
  if (e.ref && *e.ref != 0) h.ref_lap = whole(*e.ref);
  h.fuel_source = e.source;
  h.fuel_hist = hist;

  // Shifted by one: a page gear of 0 becomes -1, 1 becomes 0 and 2 becomes 1.
  h.gear = static_cast<int64_t>(p.gear) - 1;
  h.rpm = p.rpms;
  h.max_rpm = s ? s->maxRpm : 0;
  h.kmh = whole(p.speedKmh);
  h.gas = round_to(p.gas, 2);
  h.brake_in = round_to(p.brake, 2);
  h.steer = round_to(p.steerAngle, 3);
  const std::string car = s ? shm::text(s->carModel) : "";
  h.lock = lock_of(car);
  for (int i = 0; i < 5; ++i) h.damage_body[i] = round_to(p.carDamage[i], 1);
  for (int i = 0; i < 4; ++i) {
    h.damage_susp[i] = round_to(p.suspensionDamage[i], 3);
    h.psi[i] = round_to(p.wheelsPressure[i], 1);
    h.core[i] = whole(p.tyreCoreTemperature[i]);
    h.brake[i] = whole(p.brakeTemp[i]);
    h.pad[i] = round_to(p.padLife[i], 1);
  }
  h.wet = g.rainTyres != 0;
  h.cls = car_class_of(car);
  // Needs cls and wet, so it has to come after both are set.
  h.target = pressure_window(h.cls, h.wet);
  h.compound = shm::text(g.tyreCompound);
  h.air = round_to(p.airTemp, 1);
  h.road = round_to(p.roadTemp, 1);
  h.grip = label(shm::grip_label(g.trackGripStatus));
  const int32_t rain[3] = {g.rainIntensity, g.rainIntensityIn10min, g.rainIntensityIn30min};
  for (int i = 0; i < 3; ++i) {
    h.rain[i] = label(shm::rain_label(rain[i]));
    h.rain_level[i] = rain[i];
  }
  if (g.DriverStintTimeLeft > 0) h.stint_left = g.DriverStintTimeLeft;
  h.car = car;
  h.track = s ? shm::text(s->track) : "";
  // A window is shown only if it starts above zero and ends after its start; otherwise the field
  // is null.
  if (s && s->PitWindowStart > 0 && s->PitWindowEnd > s->PitWindowStart)
    h.pit_window = std::array<int64_t, 2>{s->PitWindowStart, s->PitWindowEnd};
  h.car_id = g.playerCarID;
  h.spline = round_to(g.normalizedCarPosition, 4);

  ref_delta_(h, g, s);
  h.setup_menu = g.isSetupMenuVisible != 0;
  return h;
}

}  // namespace overlay
