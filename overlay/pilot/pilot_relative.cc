// The cars around the driver (the relative view) and the pilot snapshot with its merged
// penalty notices.
#include <algorithm>
#include <cmath>

#include "base/finite.h"
#include "base/json_read.h"
#include "base/py.h"
#include "overlay/game/acc.h"
#include "overlay/pilot/pilot.h"
#include "overlay/race/penalties.h"
#include "overlay/race/state.h"

namespace overlay {

namespace {

constexpr double CAR_FRESH_S = 5.0;    // a car record older than this does not count
constexpr double FOCUS_MATCH = 0.03;   // the focused car stands for the driver this close
constexpr double GAP_AGE_LAP = 0.6;    // a crossing older than this part of a lap is stale
constexpr int64_t NO_REF_MS = 120000;  // the reference lap without any lap time
constexpr double MERGE_S = 2.0;        // own and broadcast events this close are one
constexpr size_t PEN_EVENTS = 40;      // merged penalty events shown

// Gives an empty Driver instead of null when the car has no entry or no drivers, so callers can
// read the names without a check. An index outside the list falls back to the first driver. The
// reference otherwise points into the car's entry and lasts no longer than that.
const Driver& driver_of(const Car& car) {
  static const Driver NONE;
  if (!car.entry || car.entry->drivers.empty()) return NONE;
  const auto& drivers = car.entry->drivers;
  const int64_t d = car.u ? car.u->driver_idx : 0;
  return d >= 0 && d < static_cast<int64_t>(drivers.size()) ? drivers[static_cast<size_t>(d)]
                                                            : drivers.front();
}

// Two events are one when the four fields agree and their times differ by less than two seconds:
// 100.0 and 101.9 match, 100.0 and 102.0 do not. A field missing on both sides compares equal, but
// an event without a numeric time matches nothing.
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

// The signed shorter way around the lap from b to a, in the range from -0.5 up to but not
// including 0.5. For a = 0.02 and b = 0.98: -0.96 + 0.5 = -0.46, plus 1 is 0.54, less 0.5 gives
// 0.04, so a is slightly ahead although its fraction is smaller.
double wrapped_diff(double a, double b) {
  double m = std::fmod(a - b + 0.5, 1.0);
  if (m < 0) m += 1.0;
  return m - 0.5;
}

// Finds when the car last passed the fraction s, from the times kept at the bucket borders. Gives
// nothing if no kept lap has that bucket.
std::optional<double> cross_time(const Car& car, double s) {
  // The cap at 0.9999 keeps the bucket below BUCKETS. A fraction of exactly 1 would otherwise land
  // in the first bucket of the next lap.
  const double x = std::clamp(base::finite(s).value_or(0.0), 0.0, 0.9999) * BUCKETS;
  const int64_t b = static_cast<int64_t>(std::floor(x));
  const double f = x - static_cast<double>(b);
  const int64_t lc = car.timing.lapc().value_or(0);
  const CrossingTimes& crossed = car.timing.crossed();
  // Goes from the newest lap backwards, so the latest crossing is the one returned. Lap and bucket
  // form one running number, which lets key + 1 step from the last bucket of a lap into the first
  // of the next.
  for (int64_t lap = lc; lap >= lc - KEEP_LAPS - 1; --lap) {
    const int64_t key = lap * BUCKETS + b;
    auto t0 = crossed.find(key);
    if (t0 == crossed.end()) continue;
    auto t1 = crossed.find(key + 1);
    if (t1 != crossed.end() && t1->second > t0->second)
      return t0->second + f * (t1->second - t0->second);
    // Without a later neighbour there is nothing to interpolate with, so the border's own time
    // stands. With one, a quarter of the way from 50.0 to 50.4 gives 50.1.
    return t0->second;
  }
  return std::nullopt;
}

// The car number from the game's page is tried first, and the focused car is the fallback. The
// focus can be on somebody else, so that car must also be close to the HUD's own position. The
// pointer leads into the state's car table and may be used only while the caller holds the lock.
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

Record RelativeRow::to_json() const {
  return Record{{"idx", idx},
                {"d", d},
                {"gap", gap},
                {"lap", lap},
                {"pos", pos},
                {"number", number},
                {"first", first},
                {"last", last},
                {"short", short_name},
                {"cls", cls},
                {"brand", brand},
                {"pit", pit},
                {"bestLap", best_lap ? Record(*best_lap) : Record(nullptr)},
                {"lastLap", last_lap ? Record(*last_lap) : Record(nullptr)},
                {"elo", elo},
                {"rank", rank}};
}

Record RelativeMe::to_json() const {
  Record out = Record::object();
  out["idx"] = idx;
  out["pos"] = pos;
  out["number"] = number;
  out["cls"] = cls;
  out["bcPens"] = bc_pens;
  out["bcPending"] = bc_pending;
  Record view = penalties.to_json();
  // The penalty view is laid flat into the same object, so a key of the view that matches one set
  // above would replace it.
  for (auto& [k, v] : view.items()) out[k] = std::move(v);
  Record evs = Record::array();
  for (const penalties::PenaltyEvent& e : penalty_events) evs.push_back(e.to_json());
  out["penaltyEvents"] = std::move(evs);
  return out;
}

Record RelativeView::to_json() const {
  Record out = {{"me", me ? me->to_json() : Record(nullptr)},
                {"ahead", Record::array()},
                {"behind", Record::array()}};
  for (const RelativeRow& r : ahead) out["ahead"].push_back(r.to_json());
  for (const RelativeRow& r : behind) out["behind"].push_back(r.to_json());
  return out;
}

// Gives up to n cars on each side, nearest first, or an empty view if the own car cannot be found.
// The state lock is held from the search to the last row because candidates are pointers into the
// car table.
RelativeView Pilot::relative(int n) const {
  const std::shared_ptr<const Hud> hud = me();
  base::MutexLock g(state_.lock());
  RelativeView view;
  const Car* mine = me_car_(*hud, clock_.now_mono());
  if (!mine) return view;

  const bool race = state_.session_type_locked() == SESSION_RACE;
  // Turns lap fractions into seconds. The HUD's reference lap is preferred, then the own best,
  // then the own last lap; the first that is present and not zero wins.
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
  // With a 100000 ms reference lap the limit is 60 seconds.
  const double lim = static_cast<double>(ref) / 1000.0 * GAP_AGE_LAP;

  struct Cand {
    const Car* car;
    double d;
  };
  std::vector<Cand> ahead, behind;
  for (const auto& [idx, c] : state_.cars_locked()) {
    // A row needs both the live update and the entry, for the number, drivers and model, so a car
    // lacking either is left out.
    if (&c == mine || !c.u || !c.entry) continue;
    if (clock_.now_mono() - c.updated > CAR_FRESH_S) continue;
    const double d = wrapped_diff(fraction_of(c), s_me);
    (d > 0 ? ahead : behind).push_back({&c, d});
  }
  // Cars level with each other keep the order in which they entered the model's car table.
  std::sort(ahead.begin(), ahead.end(), [](const Cand& a, const Cand& b) {
    return a.d != b.d ? a.d < b.d : a.car->entered < b.car->entered;
  });
  // Distances behind are zero or negative, so the larger value is the nearer car: -0.01 comes
  // before -0.05. A car exactly level is in this list too.
  std::sort(behind.begin(), behind.end(), [](const Cand& a, const Cand& b) {
    return a.d != b.d ? a.d > b.d : a.car->entered < b.car->entered;
  });
  if (ahead.size() > static_cast<size_t>(n)) ahead.resize(static_cast<size_t>(n));
  if (behind.size() > static_cast<size_t>(n)) behind.resize(static_cast<size_t>(n));

  const auto row = [&](const Cand& k) {
    state_.lock().assert_held();
    const Car& c = *k.car;
    // A first guess from distance alone: 0.02 of a 100000 ms lap is 2.0 seconds. It stays in place
    // when no crossing time fits.
    double gap = k.d * static_cast<double>(ref) / 1000.0;
    if (k.d > 0) {
      // For a car ahead, the gap is the time since it passed the place where the driver is now.
      // For a car behind, it is the time since the driver passed that car's place, with a minus
      // sign. An age below zero or beyond lim belongs to some other passage and is dropped.
      if (auto t = cross_time(c, s_me)) {
        const double age = mine->updated - *t;
        if (age >= 0 && age < lim) gap = age;
      }
    } else if (auto t = cross_time(*mine, fraction_of(c))) {
      const double age = c.updated - *t;
      if (age >= 0 && age < lim) gap = -age;
    }
    RelativeRow r;
    r.idx = c.idx;
    r.d = k.d;
    r.gap = base::py::round(gap, 2);
    if (race) {
      // Compares the whole race distance, not the place on the track. A car just ahead on the road
      // with a progress difference of 1.02 is a lap up, and one with -0.98 is a lap down.
      const double ahead_by = state_.progress_locked(c) - p_me;
      if (ahead_by > 0.5) r.lap = "up";
      if (ahead_by < -0.5) r.lap = "down";
    }
    r.pos = c.u->pos;
    r.number = car_number(*c.entry);
    const Driver& drv = driver_of(c);
    r.first = drv.first;
    r.last = drv.last;
    r.short_name = drv.short_name;
    const int model = c.entry->model.value_or(0);
    r.cls = acc::car_class(model);
    r.brand = acc::car_brand(model);
    r.pit = c.u->loc != "track";
    r.best_lap = c.u->best.ms;
    r.last_lap = c.u->last.ms;
    const Record kv = state_.site_match_locked(r.number, drv);
    r.elo = base::value_or_null(kv, "elo");
    r.rank = base::value_or_null(kv, "rank");
    return r;
  };
  for (const Cand& k : ahead) view.ahead.push_back(row(k));
  for (const Cand& k : behind) view.behind.push_back(row(k));

  RelativeMe me_row;
  me_row.idx = mine->idx;
  me_row.pos = mine->u->pos;
  // The search for the own car does not ask for an entry, so it can be absent here. The number is
  // then null and the model 0.
  me_row.number = mine->entry ? car_number(*mine->entry) : Record(nullptr);
  me_row.cls = acc::car_class(mine->entry ? mine->entry->model.value_or(0) : 0);
  me_row.bc_pens = penalties::labels(mine->pens);
  me_row.bc_pending = penalties::to_json(mine->pens);
  me_row.penalties = state_.car_penalty_view(*mine, false);
  me_row.penalty_events = state_.penalty_events_locked(mine->idx);
  view.me = std::move(me_row);
  return view;
}

// Joins the HUD record, the relative view and the penalty notices. It also feeds the penalty
// trackers, so a call changes state under pen_mu_. The relative view is finished, and the state
// lock released, before that mutex is taken.
Record Pilot::snapshot() {
  const std::shared_ptr<const Hud> hud = me();
  Record m = hud->to_json();
  if (hud->off()) return m;
  const RelativeView rel = relative(4);
  m["rel"] = rel.to_json();
  const RelativeMe* mine = rel.me ? &*rel.me : nullptr;
  const double now = clock_.now_mono();
  const Record rc_me = state_.flags().me();  // the feed locks for itself

  Record pen, sv;
  {
    base::MutexLock g(pen_mu_);
    // The Tracker follows the labels of the own car's game penalty records for time
    // penalties; its table tags (without the race direction's items) are the broadcast labels.
    if (mine) pen_.update_bc(mine->bc_pens, now);
    // The update has to precede both views below: sv is built from it, and the Tracker's view
    // takes its items.
    site_pens_.update(rc_me, now);
    sv = site_pens_.view(now);
    pen = pen_.view(
        now, mine ? std::optional<std::vector<std::string>>(mine->penalties.pens) : std::nullopt,
        mine ? mine->bc_pending : Record(nullptr), site_pens_.items(),
        mine && mine->penalties.state.baseline_known);
  }

  std::vector<Record> merged;
  if (mine) {
    for (const penalties::PenaltyEvent& e : mine->penalty_events) merged.push_back(e.to_json());
  }
  // Marks the end of the broadcast events. The Tracker's events are compared with these alone, so
  // two of its own that lie close together both survive. The race direction's events are added
  // further down without a comparison.
  const size_t n_bc = merged.size();
  for (const Record& e : pen["penaltyEvents"]) {
    const bool dup = std::any_of(merged.begin(), merged.begin() + static_cast<long>(n_bc),
                                 [&](const Record& b) { return same_keys(e, b); });
    if (!dup) merged.push_back(e);
  }
  for (const Record& e : sv["penaltyEvents"]) merged.push_back(e);
  // The stable sort keeps the order of insertion for equal times. An event without a time counts
  // as 0, so it goes to the front and is the first to be cut.
  std::stable_sort(merged.begin(), merged.end(), [](const Record& a, const Record& b) {
    return base::number(a, "at").value_or(0) < base::number(b, "at").value_or(0);
  });
  // Drops the oldest: of 45 events the first 5 go.
  if (merged.size() > PEN_EVENTS) merged.erase(merged.begin(), merged.end() - PEN_EVENTS);
  const Record car = mine ? Record(mine->idx) : Record(hud->car_id);
  const Record number = mine ? mine->number : Record(nullptr);
  Record events = Record::array();
  for (Record& e : merged) {
    // Fills gaps only; an event that already names its car or number keeps it.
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
