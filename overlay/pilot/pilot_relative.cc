// The cars around the driver (the relative view) and the pilot snapshot with its merged
// penalty notices.
#include <algorithm>
#include <cmath>

#include "base/finite.h"
#include "base/json_read.h"
#include "base/py.h"
#include "overlay/game/acc.h"
#include "overlay/race/penalties.h"
#include "overlay/pilot/pilot.h"
#include "overlay/race/state.h"

namespace overlay {

namespace {

constexpr double CAR_FRESH_S = 5.0;    // a car record older than this does not count
constexpr double FOCUS_MATCH = 0.03;   // the focused car stands for the driver this close
constexpr double GAP_AGE_LAP = 0.6;    // a crossing older than this part of a lap is stale
constexpr int64_t NO_REF_MS = 120000;  // the reference lap without any lap time
constexpr double MERGE_S = 2.0;        // own and broadcast events this close are one
constexpr size_t PEN_EVENTS = 40;      // merged penalty events shown

const Driver& driver_of(const Car& car) {
  static const Driver kNone;
  if (!car.entry || car.entry->drivers.empty()) return kNone;
  const auto& drivers = car.entry->drivers;
  const int64_t d = car.u ? car.u->driver_idx : 0;
  return d >= 0 && d < static_cast<int64_t>(drivers.size()) ? drivers[static_cast<size_t>(d)]
                                                            : drivers.front();
}

Record opt_ms(const std::optional<int>& ms) { return ms ? Record(*ms) : Record(nullptr); }

bool same_keys(const Record& a, const Record& b) {
  for (const char* key : {"action", "type", "seconds", "mandatorySeconds"})
    if (base::value_or_null(a, key) != base::value_or_null(b, key)) return false;
  const auto at_a = base::number(a, "at");
  const auto at_b = base::number(b, "at");
  return at_a && at_b && std::fabs(*at_a - *at_b) < MERGE_S;
}

}  // namespace

// A car's lap fraction as received, with a value that is not a finite number read as 0.
double fraction_of(const Car& car) { return base::finite(car.u->spline).value_or(0.0); }

double wrapped_diff(double a, double b) {
  double m = std::fmod(a - b + 0.5, 1.0);
  if (m < 0) m += 1.0;
  return m - 0.5;
}

std::optional<double> cross_time(const Car& car, double s) {
  const double x = std::clamp(base::finite(s).value_or(0.0), 0.0, 0.9999) * BUCKETS;
  const int64_t b = static_cast<int64_t>(std::floor(x));
  const double f = x - static_cast<double>(b);
  const int64_t lc = car.lapc.value_or(0);
  for (int64_t lap = lc; lap >= lc - KEEP_LAPS - 1; --lap) {
    const int64_t key = lap * BUCKETS + b;
    auto t0 = car.crossed.find(key);
    if (t0 == car.crossed.end()) continue;
    auto t1 = car.crossed.find(key + 1);
    if (t1 != car.crossed.end() && t1->second > t0->second)
      return t0->second + f * (t1->second - t0->second);
    return t0->second;
  }
  return std::nullopt;
}

const Car* Pilot::me_car_(const Hud& hud, double now) const {
  state_.lock().assert_held();
  const auto& cars = state_.cars_locked();
  auto fresh = [&](const Car& c) { return c.u && now - c.updated <= CAR_FRESH_S; };
  if (auto it = cars.find(static_cast<int>(hud.car_id)); it != cars.end() && fresh(it->second))
    return &it->second;
  if (std::optional<int> f = state_.focused_locked()) {
    auto it = cars.find(*f);
    if (it != cars.end() && fresh(it->second) &&
        std::fabs(wrapped_diff(fraction_of(it->second), hud.spline)) < FOCUS_MATCH)
      return &it->second;
  }
  return nullptr;
}

Record Pilot::relative(int n) const {
  const std::shared_ptr<const Hud> hud = me();
  base::MutexLock g(state_.lock());
  Record view = {{"me", nullptr}, {"ahead", Record::array()}, {"behind", Record::array()}};
  const Car* mine = me_car_(*hud, clock_.now_mono());
  if (!mine) return view;

  const bool race = state_.session_type_locked() == 10;
  int64_t ref = NO_REF_MS;
  for (std::optional<int64_t> v :
       {hud->ref_lap, mine->u->best.ms ? std::optional<int64_t>(*mine->u->best.ms) : std::nullopt,
        mine->u->last.ms ? std::optional<int64_t>(*mine->u->last.ms) : std::nullopt}) {
    if (v && *v != 0) {
      ref = *v;
      break;
    }
  }
  const double s_me = fraction_of(*mine);
  const double p_me = state_.progress_locked(*mine);
  const double lim = static_cast<double>(ref) / 1000.0 * GAP_AGE_LAP;

  struct Cand {
    const Car* car;
    double d;
  };
  std::vector<Cand> ahead, behind;
  for (const auto& [idx, c] : state_.cars_locked()) {
    if (&c == mine || !c.u || !c.entry) continue;
    if (clock_.now_mono() - c.updated > CAR_FRESH_S) continue;
    const double d = wrapped_diff(fraction_of(c), s_me);
    (d > 0 ? ahead : behind).push_back({&c, d});
  }
  std::stable_sort(ahead.begin(), ahead.end(),
                   [](const Cand& a, const Cand& b) { return a.d < b.d; });
  std::stable_sort(behind.begin(), behind.end(),
                   [](const Cand& a, const Cand& b) { return a.d > b.d; });
  if (ahead.size() > static_cast<size_t>(n)) ahead.resize(static_cast<size_t>(n));
  if (behind.size() > static_cast<size_t>(n)) behind.resize(static_cast<size_t>(n));

  const auto row = [&](const Cand& k) {
    state_.lock().assert_held();
    const Car& c = *k.car;
    double gap = k.d * static_cast<double>(ref) / 1000.0;
    if (k.d > 0) {
      if (auto t = cross_time(c, s_me)) {
        const double age = mine->updated - *t;
        if (age >= 0 && age < lim) gap = age;
      }
    } else if (auto t = cross_time(*mine, fraction_of(c))) {
      const double age = c.updated - *t;
      if (age >= 0 && age < lim) gap = -age;
    }
    std::string lap;
    if (race) {
      const double ahead_by = state_.progress_locked(c) - p_me;
      if (ahead_by > 0.5) lap = "up";
      if (ahead_by < -0.5) lap = "down";
    }
    const Driver& drv = driver_of(c);
    const Record number =
        c.entry->number_text ? Record(*c.entry->number_text) : Record(c.entry->number);
    const Record kv = state_.site_match_locked(number, drv);
    const int model = c.entry->model.value_or(0);
    return Record{{"idx", c.idx},
                  {"d", k.d},
                  {"gap", base::py::round(gap, 2)},
                  {"lap", lap},
                  {"pos", c.u->pos},
                  {"number", number},
                  {"first", drv.first},
                  {"last", drv.last},
                  {"short", drv.short_name},
                  {"cls", acc::car_class(model)},
                  {"brand", acc::car_brand(model)},
                  {"pit", c.u->loc != "track"},
                  {"bestLap", opt_ms(c.u->best.ms)},
                  {"lastLap", opt_ms(c.u->last.ms)},
                  {"elo", base::value_or_null(kv, "elo")},
                  {"rank", base::value_or_null(kv, "rank")}};
  };
  for (const Cand& k : ahead) view["ahead"].push_back(row(k));
  for (const Cand& k : behind) view["behind"].push_back(row(k));

  Record me_obj = Record::object();
  me_obj["idx"] = mine->idx;
  me_obj["pos"] = mine->u->pos;
  me_obj["number"] = mine->entry ? (mine->entry->number_text ? Record(*mine->entry->number_text)
                                                             : Record(mine->entry->number))
                                 : Record(nullptr);
  me_obj["cls"] = acc::car_class(mine->entry ? mine->entry->model.value_or(0) : 0);
  me_obj["bcPens"] = penalties::labels(mine->pens);
  me_obj["bcPending"] = mine->pens;
  const Record pv = state_.car_penalties(*mine, false);
  for (const auto& [k, v] : pv.items()) me_obj[k] = v;
  Record evs = Record::array();
  for (Record& ev : state_.penalty_events_locked(mine->idx)) evs.push_back(std::move(ev));
  me_obj["penaltyEvents"] = std::move(evs);
  view["me"] = std::move(me_obj);
  return view;
}

Record Pilot::snapshot() {
  const std::shared_ptr<const Hud> hud = me();
  Record m = hud->to_json();
  if (hud->off()) return m;
  m["rel"] = relative(4);
  const Record& mine_rel = m["rel"]["me"];
  // The table tags of the own car's row (without the race direction's items), and the labels
  // of its game penalty records, which the Tracker follows for time penalties.
  std::optional<std::vector<std::string>> bc, bc_pens;
  if (mine_rel.is_object()) {
    bc = mine_rel.value("pens", std::vector<std::string>{});
    bc_pens = mine_rel.value("bcPens", std::vector<std::string>{});
  }
  const double now = clock_.now_mono();
  const Record rc_me = state_.flags().me();  // the feed locks for itself
  const Record mine = mine_rel.is_object() ? mine_rel : Record::object();

  Record pen, sv;
  {
    base::MutexLock g(pen_mu_);
    if (bc_pens) pen_.update_bc(*bc_pens, now);
    site_pens_.update(rc_me, now);
    sv = site_pens_.view(now);
    const Record* ps = base::field(mine, "penaltyState");
    const Record* known = ps ? base::field(*ps, "baselineKnown") : nullptr;
    pen = pen_.view(now, bc, base::value_or_null(mine, "bcPending"), site_pens_.items(),
                    known && known->is_boolean() && known->get<bool>());
  }

  std::vector<Record> merged;
  const Record* broadcast = base::field(mine, "penaltyEvents");
  if (broadcast && broadcast->is_array())
    for (const Record& e : *broadcast) merged.push_back(e);
  const size_t n_bc = merged.size();
  for (const Record& e : pen["penaltyEvents"]) {
    const bool dup = std::any_of(merged.begin(), merged.begin() + static_cast<long>(n_bc),
                                 [&](const Record& b) { return same_keys(e, b); });
    if (!dup) merged.push_back(e);
  }
  for (const Record& e : sv["penaltyEvents"]) merged.push_back(e);
  std::stable_sort(merged.begin(), merged.end(), [](const Record& a, const Record& b) {
    return base::number(a, "at").value_or(0) < base::number(b, "at").value_or(0);
  });
  if (merged.size() > PEN_EVENTS) merged.erase(merged.begin(), merged.end() - PEN_EVENTS);
  const Record car = mine.contains("idx") ? mine["idx"] : Record(hud->car_id);
  const Record number = base::value_or_null(mine, "number");
  Record events = Record::array();
  for (Record& e : merged) {
    if (!e.contains("car")) e["car"] = car;
    if (!e.contains("number")) e["number"] = number;
    events.push_back(std::move(e));
  }
  // Key order of `pen`: the Tracker's view with the merged events in its place, then the race
  // direction's toast, badges and disqualification.
  pen["penaltyEvents"] = std::move(events);
  pen["stoast"] = sv["toast"];
  pen["site"] = sv["badges"];
  pen["sdsq"] = sv["dsq"];
  m["pen"] = std::move(pen);
  return m;
}

}  // namespace overlay
