// Standings order, gaps and the published snapshot. Everything here runs under the model's
// lock; snapshot() builds its object from copies, so nothing in it is shared with the model.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "base/json_read.h"
#include "base/py.h"
#include "overlay/acc.h"
#include "overlay/presets.h"
#include "overlay/state.h"

namespace overlay {

namespace {

// Seconds on the monotonic clock since car.updated. A row turns stale only beyond this, so an age
// of exactly 3.0 is still fresh.
constexpr double kStaleS = 3.0;
// Largest age in seconds, itself excluded, at which session_object_ still passes on the wx_
// values.
constexpr double kWxFreshS = 10.0;
constexpr size_t kSnapshotEvents = 10;
constexpr size_t kSnapshotPenaltyEvents = 40;
constexpr size_t kSnapshotIncidents = 12;
// Sort key for a car whose reported position is 0. Without it such a car would sort ahead of
// position 1. It is used for ordering only and never reaches a row.
constexpr int64_t kNoPos = 999;

// Copies the newest n entries and keeps them oldest first, as in the ring. With 14 entries and n =
// 12 the first 2 are skipped.
template <typename Ring>
Record last_n(const Ring& ring, size_t n) {
  Record out = Record::array();
  // The sizes are unsigned, so a ring shorter than n must not reach the subtraction, which would
  // wrap to a huge skip.
  size_t skip = ring.size() > n ? ring.size() - n : 0;
  for (auto it = ring.begin() + static_cast<std::ptrdiff_t>(skip); it != ring.end(); ++it) {
    out.push_back(*it);
  }
  return out;
}

// The result has three elements whatever is known: a missing sector becomes null and keeps its
// place, so an index still names the same sector.
Record splits3(const std::array<std::optional<int64_t>, 3>& s) {
  Record out = Record::array();
  for (const auto& v : s) out.push_back(v ? Record(*v) : Record(nullptr));
  return out;
}

// A null id and an id absent from the table both give empty text. The lookup uses find, so the
// table is never extended.
std::string label(const std::map<int, std::string>& table, const std::optional<int64_t>& id) {
  if (!id) return "";
  auto it = table.find(static_cast<int>(*id));
  return it == table.end() ? "" : it->second;
}

template <typename T>
Record int_or_null(const std::optional<T>& v) {
  return v ? Record(*v) : Record(nullptr);
}

// The first three sector times of a lap (ms or null).
Record lap_splits(const LapRecord& lap) {
  // Unlike splits3, this can return fewer than three elements, because a lap that holds fewer
  // splits is not padded with null.
  Record out = Record::array();
  for (size_t i = 0; i < 3 && i < lap.splits.size(); ++i) out.push_back(int_or_null(lap.splits[i]));
  return out;
}

// Rounds toward zero, so only whole laps count: 1.98 gives 1. A slightly negative difference such
// as -0.4 gives 0, where floor would give -1.
int64_t trunc_laps(double x) { return static_cast<int64_t>(std::trunc(x)); }

}  // namespace

// ---- Car information ----

std::array<std::string, 3> State::carinfo_(const EntryListCar& entry) {
  // A car name in the entry decides the source of all three values: brand and class then come from
  // the entry too, even when empty. Only without a name are they derived from the model number,
  // where a missing model is looked up as 0 and an unlisted one is named "?".
  const std::string car_name = entry.car_name.value_or("");
  if (!car_name.empty()) return {car_name, entry.brand.value_or(""), entry.cls.value_or("")};
  const int model = entry.model.value_or(0);
  auto it = acc::CARS.find(model);
  return {it == acc::CARS.end() ? "?" : it->second, acc::car_brand(model), acc::car_class(model)};
}

namespace {

// The car's current driver: the car record's driverIdx when there is a record, else the
// entry's; beyond the crew the first driver; a driver with empty names without drivers.
const Driver& current_driver(const Car& car) {
  // Static because the function returns a reference: the empty driver must outlive the call. In
  // the other case the reference points into the car's entry and is valid only as long as that
  // entry is unchanged.
  static const Driver kNone;
  if (!car.entry || car.entry->drivers.empty()) return kNone;
  const auto& drivers = car.entry->drivers;
  int64_t d = car.u ? car.u->driver_idx : car.entry->driver_idx;
  if (d < 0 || d >= static_cast<int64_t>(drivers.size())) d = 0;
  return drivers[static_cast<size_t>(d)];
}

// Gives a path only when the roster record has a non-empty avatar value; the path itself is built
// from the id. A string id is used as it is, because dump() would put quotes around it, while a
// numeric id 17 becomes "/avatar/17".
std::string avatar_of(const Record& pilot) {
  if (!base::py::truthy(base::value_or_null(pilot, "avatar"))) return "";
  const Record id = base::value_or_null(pilot, "id");
  return "/avatar/" + (id.is_string() ? id.get<std::string>() : id.dump());
}

}  // namespace

// ---- Standings ----

std::string State::effective_dnf_(const Car& car) const {
  // A disqualification outranks any other mark. The car's own flag is checked first, then the site
  // penalties filed under its race number, and only then does the stored mark count. Empty text
  // means the car is still classified.
  if (car.pen_dsq) return "DQ";
  if (car.entry) {
    auto it = site_pens.find(car.entry->number);
    if (it != site_pens.end() && it->second.is_array()) {
      for (const auto& item : it->second) {
        if (base::text(item, "kind") == "dsq") return "DQ";
      }
    }
  }
  return car.dnf;
}

// Sorts the cars into classified, retired and disqualified groups, each by game position. Cars
// lacking an entry or a realtime record are dropped here, which is why rows_ and row_ can
// dereference both without checking. The returned pointers lead into the cars map, so they hold
// only while the lock is kept and no car is erased.
std::vector<const Car*> State::order_() const {
  struct Key {
    int group;
    int64_t pos;
    int idx;
    const Car* car;
  };
  std::vector<Key> keys;
  keys.reserve(cars.size());
  for (const auto& [idx, car] : cars) {
    if (!car.u || !car.entry) continue;
    const std::string mark = effective_dnf_(car);
    // Group 0 has no mark, group 2 is "DQ" and group 1 is any other mark. A retired car in
    // position 2 therefore still sorts behind a running car in position 15.
    const int group = mark.empty() ? 0 : (mark == "DQ" ? 2 : 1);
    int64_t pos = car.u->pos;
    if (pos == 0) pos = kNoPos;
    keys.push_back({group, pos, idx, &car});
  }
  // The car index settles equal positions, so the order is the same on each pass and rows do not
  // swap places between snapshots.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return std::tie(a.group, a.pos, a.idx) < std::tie(b.group, b.pos, b.idx);
  });
  std::vector<const Car*> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(k.car);
  return out;
}

// Distance covered, in laps: 12 completed laps at spline 0.25 give 12.25. The model's own lap
// count is preferred to the one in the realtime record, and with neither the car counts from lap
// 0.
double State::progress_(const Car& car) const {
  double laps = car.lapc ? double(*car.lapc) : car.u ? double(car.u->laps) : 0.0;
  return laps + car.spline;
}

// Seconds by which car trails ref. The measured way compares when both crossed the bucket that car
// reached last; if either time is missing, the gap is estimated from progress and lap time. Null
// means neither way applies, including when car has no bucket yet.
std::optional<double> State::gap_(const Car& car, const Car& ref) const {
  if (!car.abs_bucket) return std::nullopt;
  auto mine = car.crossed.find(*car.abs_bucket);
  auto theirs = ref.crossed.find(*car.abs_bucket);
  if (mine != car.crossed.end() && theirs != ref.crossed.end()) {
    // Clamped so that a car which crossed the bucket before ref shows 0 rather than a negative
    // gap.
    return std::max(0.0, mine->second - theirs->second);
  }
  // Fallback estimate from the car's last lap, or its best when the last is missing or 0. Being
  // 0.1 lap behind with a lap of 100000 ms gives 10.0 s.
  const double diff = progress_(ref) - progress_(car);
  std::optional<double> lap_ms;
  if (car.u) {
    lap_ms = car.u->last.ms;
    if (!lap_ms || *lap_ms == 0) lap_ms = car.u->best.ms;
  }
  // The estimate holds only within one lap and with ref ahead. At a full lap or more the callers
  // show laps instead.
  if (lap_ms && *lap_ms != 0 && diff >= 0 && diff < 1) return diff * *lap_ms / 1000.0;
  return std::nullopt;
}

// Call it after gapClass is set: at one lap or more behind the class leader it replaces that gap
// with null and adds lapsClass. For 20.1 against 18.9 laps the difference 1.2 gives 1. Below one
// lap the row is left alone and has no lapsClass key.
void State::class_laps_(Record& row, const Car& car, const Car& leader) const {
  int64_t n;
  // For LMU both sides use the game's lap count and spline, not the model's own count that
  // progress_ prefers.
  if (car.u->is_lmu()) {
    n = trunc_laps(leader.u->laps + leader.u->spline - car.u->laps - car.u->spline);
  } else {
    n = trunc_laps(progress_(leader) - progress_(car));
  }
  if (n >= 1) {
    row["gapClass"] = nullptr;
    row["lapsClass"] = n;
  }
}

// The caller must pass a car that has both an entry and a realtime record, since neither is
// checked. Position and mark are the stored values, whereas row_ takes the corrected position and
// effective mark from its caller.
Record State::row_basic_(const Car& car) const {
  const EntryListCar& e = *car.entry;
  const RealtimeCarUpdate& u = *car.u;
  const auto info = carinfo_(e);
  const Driver& drv = current_driver(car);
  // Stays null when the roster is empty or has no match for this number and driver.
  Record kv = nullptr;
  if (!roster_.empty()) {
    Record p = roster_.match(e.number, drv);
    if (p.is_object()) {
      kv = {{"id", base::value_or_null(p, "id")},     {"first", base::value_or_null(p, "first")},
            {"last", base::value_or_null(p, "last")}, {"avatar", avatar_of(p)},
            {"team", base::value_or_null(p, "team")}, {"rank", base::value_or_null(p, "rank")},
            {"elo", base::value_or_null(p, "elo")}};
    }
  }
  Record gained = nullptr;
  // Positive means places won: from grid 8 to position 5 gives 3. A 0 on either side means the
  // position is not known, so the result stays null.
  if (car.grid_pos && *car.grid_pos != 0 && u.pos != 0) gained = *car.grid_pos - u.pos;
  return Record{{"idx", car.idx},
                {"number", e.number},
                {"model", int_or_null(e.model)},
                {"car", info[0]},
                {"brand", info[1]},
                {"cls", info[2]},
                {"team", e.team},
                {"driver", {{"first", drv.first}, {"last", drv.last}, {"short", drv.short_name}}},
                {"kv", std::move(kv)},
                {"pos", u.pos},
                {"laps", u.laps},
                {"best", int_or_null(u.best.ms)},
                {"pits", car.pits},
                {"gained", std::move(gained)},
                {"dnf", car.dnf}};
}

// Builds the part of a row that depends on this car alone; rows_ adds the gaps, which need the
// other cars. pos is null for a car with a mark, and dnf is the effective mark. Like row_basic_,
// it requires an entry and a realtime record.
Record State::row_(const Car& car, const Record& pos, const std::string& dnf, double now) const {
  const EntryListCar& e = *car.entry;
  const RealtimeCarUpdate& u = *car.u;
  const bool lmu = u.is_lmu();
  const auto info = carinfo_(e);
  const Driver& drv = current_driver(car);
  const size_t crew = e.drivers.empty() ? 1 : e.drivers.size();
  const LapRecord& best = u.best;
  const LapRecord& last = u.last;
  const LapRecord& cur = u.cur;

  Record gained = nullptr;
  // Computed only in a race (session type 10) and from the corrected position. A car with a mark
  // has a null pos and so gets null here.
  if (session_type_() == 10 && car.grid_pos && pos.is_number()) {
    gained = *car.grid_pos - pos.get<int64_t>();
  }
  const Record number = e.number;

  Record row = Record::object();
  row["idx"] = car.idx;
  row["pos"] = pos;
  row["cupPos"] = u.cup_pos;
  row["number"] = number;
  // For LMU cars the model and gear are sent as null and the delta as 0, whatever the record
  // holds.
  row["model"] = lmu ? Record(nullptr) : int_or_null(e.model);
  row["car"] = info[0];
  row["brand"] = info[1];
  row["cls"] = info[2];
  row["cup"] = label(acc::CUP_CATEGORIES, e.cup);
  row["team"] = e.team;
  row["driver"] = {
      {"first", drv.first}, {"last", drv.last}, {"short", drv.short_name}, {"cat", drv.cat}};
  row["crew"] = crew;
  row["laps"] = u.laps;
  row["spline"] = base::py::round(u.spline, 4);
  row["loc"] = u.loc;
  row["kmh"] = u.kmh;
  row["gear"] = lmu ? Record(nullptr) : Record(u.gear);
  row["delta"] = lmu ? 0 : u.delta;
  row["best"] = int_or_null(best.ms);
  row["last"] = int_or_null(last.ms);
  row["cur"] = int_or_null(cur.ms);
  row["lastInvalid"] = last.invalid;
  row["curInvalid"] = cur.invalid;
  row["lastSplits"] = lap_splits(last);
  row["curSplits"] = lap_splits(cur);
  row["curType"] = cur.type;
  row["bestSplits"] = splits3(car.best_splits);
  row["pits"] = car.pits;
  row["gained"] = std::move(gained);
  row["x"] = base::py::round(u.x, 1);
  row["y"] = base::py::round(u.y, 1);
  row["stale"] = now - car.updated > kStaleS;
  row["ageMs"] = static_cast<int64_t>((now - car.updated) * 1000.0);
  row["dnf"] = dnf;
  row["finished"] = car.finished_at.has_value();
  // The penalty fields are merged into the row itself rather than nested. Because this assigns by
  // key, a penalty field with the name of an earlier field would replace it.
  Record pens = car_penalties(car);
  for (auto& [k, v] : pens.items()) row[k] = std::move(v);
  row["vmax"] = car.vmax ? Record(car.vmax) : Record(nullptr);
  row["lastPit"] = car.last_pit;
  // Both pit times are non-null exactly while pit_t0 is set. The lane time grows with now, while
  // the stop time comes from the seconds gathered in pit_stop.
  row["pitLaneMs"] =
      car.pit_t0 ? Record(base::py::round_int((now - *car.pit_t0) * 1000.0)) : Record(nullptr);
  row["pitStopMs"] =
      car.pit_t0 ? Record(base::py::round_int(car.pit_stop * 1000.0)) : Record(nullptr);
  Record kv = nullptr;
  if (!roster_.empty()) {
    Record p = roster_.match(number, drv);
    if (p.is_object()) {
      kv = {{"id", base::value_or_null(p, "id")},
            {"first", base::value_or_null(p, "first")},
            {"last", base::value_or_null(p, "last")},
            {"short", base::value_or_null(p, "short")},
            {"avatar", avatar_of(p)},
            {"elo", base::value_or_null(p, "elo")},
            {"rank", base::value_or_null(p, "rank")},
            {"team", base::value_or_null(p, "team")},
            {"country", base::value_or_null(p, "country")}};
    }
  }
  row["kv"] = std::move(kv);
  return row;
}

// Makes the finished rows in standings order. A first pass collects the marks and the positions
// held by marked cars; the second corrects each position and adds gaps against the overall leader,
// the car before and the class leader. Which gap fields a row has depends on the session: a race
// before the start, a running race, or any other session.
std::vector<Record> State::rows_() const {
  const double now = clock_.now_mono();
  const std::vector<const Car*> order = order_();
  const bool racing = session_type_() == 10;
  const int64_t phase = session_phase_().value_or(0);
  const bool started = racing && phase >= 5;
  std::optional<int64_t> session_best;
  if (session && session->best.ms) session_best = *session->best.ms;

  std::vector<std::string> marks;
  marks.reserve(order.size());
  std::vector<int64_t> retired_pos;
  for (const Car* c : order) {
    marks.push_back(effective_dnf_(*c));
    const int64_t p = c->u->pos;
    // Position 0 is left out, as it would otherwise count as a car ahead of everybody and shift
    // all positions up by one.
    if (!marks.back().empty() && p != 0) retired_pos.push_back(p);
  }
  std::sort(retired_pos.begin(), retired_pos.end());

  std::vector<Record> rows;
  rows.reserve(order.size());
  const Car* leader = order.empty() ? nullptr : order.front();
  std::map<std::string, const Car*> class_leaders;
  const Car* previous = nullptr;
  for (size_t i = 0; i < order.size(); ++i) {
    const Car& c = *order[i];
    const RealtimeCarUpdate& u = *c.u;
    const bool lmu = u.is_lmu();
    Record pos = nullptr;
    if (marks[i].empty()) {
      const int64_t p = u.pos;
      // Closes the holes left by marked cars: lower_bound counts those with a smaller game
      // position. With marked cars at 3 and 7, position 5 becomes 4 and position 8 becomes 6. It
      // needs retired_pos sorted.
      const auto ahead = std::lower_bound(retired_pos.begin(), retired_pos.end(), p);
      pos = p - static_cast<int64_t>(ahead - retired_pos.begin());
    }
    Record row = row_(c, pos, marks[i], now);

    // Before phase 5 of a race the cars have no meaningful gaps, so fixed zero and null values are
    // sent.
    if (racing && !started) {
      row["lapsDown"] = 0;
      row["gapLeader"] = nullptr;
      row["interval"] = nullptr;
      row["intervalLaps"] = 0;
    } else if (started) {
      auto opt = [](const std::optional<double>& v) { return v ? Record(*v) : Record(nullptr); };
      // The leader's row gets no lapsDown or gapLeader key, and likewise the first row gets no
      // interval. Comparing addresses works because both refer to elements of the cars map.
      if (&c != leader) {
        if (lmu) {
          const int64_t down = u.laps_leader.value_or(0);
          row["lapsDown"] = down;
          const std::optional<double> g = u.gap_leader;
          // The game's own gap is preferred for LMU. A missing or zero value counts as unknown and
          // falls back to gap_, and a car one lap or more down shows null.
          row["gapLeader"] =
              down >= 1 ? Record(nullptr) : (g && *g != 0 ? Record(*g) : opt(gap_(c, *leader)));
        } else {
          // Truncated progress, so a car 1.3 laps behind is 1 lap down with no time gap, and one
          // 0.9 behind has a time gap and 0 laps.
          const int64_t laps = trunc_laps(progress_(*leader) - progress_(c));
          row["lapsDown"] = laps >= 1 ? laps : 0;
          row["gapLeader"] = laps >= 1 ? Record(nullptr) : opt(gap_(c, *leader));
        }
      }
      if (previous) {
        if (lmu) {
          const int64_t ld = u.laps_next.value_or(0);
          const std::optional<double> g = u.gap_next;
          row["interval"] =
              ld >= 1 ? Record(nullptr) : (g && *g != 0 ? Record(*g) : opt(gap_(c, *previous)));
          row["intervalLaps"] = ld;
        } else {
          const int64_t ld = trunc_laps(progress_(*previous) - progress_(c));
          row["interval"] = ld >= 1 ? Record(nullptr) : opt(gap_(c, *previous));
          row["intervalLaps"] = ld >= 1 ? ld : 0;
        }
      }
      const std::string cls = row["cls"].get<std::string>();
      auto cl = class_leaders.find(cls);
      // Cars come in standings order, so the first one seen of a class is its leader. Its own row
      // gets no gapClass.
      if (cl == class_leaders.end()) {
        class_leaders.emplace(cls, &c);
      } else {
        const Car& lead = *cl->second;
        if (lmu) {
          const std::optional<double> g = u.gap_leader;
          // Two gaps to the overall leader can be subtracted only when both cars are the same
          // number of laps down. Then 42.5 s against the class leader's 30.0 s gives 12.5 s;
          // otherwise gap_ compares the two cars directly.
          const bool same_laps = u.laps_leader.value_or(0) == lead.u->laps_leader.value_or(0);
          if (same_laps && g && *g != 0) {
            row["gapClass"] = std::max(0.0, *g - lead.u->gap_leader.value_or(0.0));
          } else {
            row["gapClass"] = opt(gap_(c, lead));
          }
        } else {
          row["gapClass"] = opt(gap_(c, lead));
        }
        class_laps_(row, c, lead);
      }
    } else {
      // Outside a race the gap is to the session's best lap: 101500 ms against 100000 ms gives 1.5
      // s. It is null when either time is missing or 0.
      const std::optional<int64_t> best = u.best.ms;
      row["gapBest"] = best && *best != 0 && session_best && *session_best != 0
                           ? Record(double(*best - *session_best) / 1000.0)
                           : Record(nullptr);
    }
    previous = &c;
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Snapshot ----

Record State::session_object_(double now, double running) const {
  // Null before the first session update. Each use below then falls back to null, empty text or
  // zero, so the object keeps the same keys.
  const RealtimeUpdate* s = session ? &*session : nullptr;
  const std::optional<int64_t> type = session_type_();
  const std::optional<int64_t> phase = session_phase_();
  std::string type_name = s ? s->type_name.value_or("") : "";
  if (type_name.empty()) type_name = label(acc::SESSION_TYPES, type);
  std::string phase_name = s ? s->phase_name.value_or("") : "";
  if (phase_name.empty()) phase_name = label(acc::PHASES, phase);

  Record left = nullptr;
  // The remaining time dates from the last session update, so the milliseconds run since then are
  // taken off: 60000 less 1500 leaves 58500, never below 0. Without an end time it is 0 from phase
  // 6 on and null before that.
  if (s && s->session_end_time > 0) {
    left = std::max(0.0, s->session_end_time - running);
  } else if (phase && *phase >= 6) {
    left = 0.0;
  }

  Record wx = nullptr;
  {
    // wx_ is guarded by shared_mu_, taken here while the model's lock is already held. snapshot()
    // must have released shared_mu_ before it calls this method.
    base::MutexLock g(shared_mu_);
    const std::optional<double> t = base::number(wx_, "t");
    // The age is taken against the monotonic now, so "t" has to be a reading of the same clock. It
    // serves only this check and is not copied into the result.
    if (game() == "acc" && t && now - *t < kWxFreshS) {
      wx = Record::object();
      for (const auto& [k, v] : wx_.items()) {
        if (k != "t") wx[k] = v;
      }
    }
  }

  Record best = {{"ms", s ? int_or_null(s->best.ms) : Record(nullptr)},
                 {"car", s ? Record(s->best.car) : Record(nullptr)},
                 {"splits", s ? lap_splits(s->best) : Record::array()}};
  auto value = [s](auto field) { return s ? Record(s->*field) : Record(nullptr); };
  static const std::string kNoText;

  return Record{{"type", type_name},
                {"typeId", int_or_null(type)},
                {"phase", phase_name},
                {"phaseId", int_or_null(phase)},
                {"timeMs", (s ? s->session_time : 0.0) + running},
                {"leftMs", std::move(left)},
                {"focused", value(&RealtimeUpdate::focused)},
                {"camSet", s ? s->cam_set : kNoText},
                {"cam", s ? s->cam : kNoText},
                {"hud", s ? s->hud : kNoText},
                {"replay", session_replay_()},
                {"ambient", value(&RealtimeUpdate::ambient)},
                {"trackTemp", value(&RealtimeUpdate::track_temp)},
                {"rain", value(&RealtimeUpdate::rain)},
                {"wetness", value(&RealtimeUpdate::wetness)},
                {"clouds", value(&RealtimeUpdate::clouds)},
                {"timeOfDay", value(&RealtimeUpdate::time_of_day)},
                {"wxLive", s && s->wx_live.value_or(false)},
                {"lapsTotal", s ? int_or_null(s->laps_total) : Record(nullptr)},
                {"wx", std::move(wx)},
                {"best", std::move(best)},
                {"bestSplits", splits3(session_best_splits)},
                {"vmax", vmax}};
}

// Takes the model's lock for the whole build, so rows, session and events belong to one state. The
// rows are computed first because direct_ takes them as input, and they are moved into the result
// only after that.
Record State::snapshot() {
  base::MutexLock g(lock_);
  std::vector<Record> rows = rows_();
  direct_(rows);
  auto_results_();

  const double now = clock_.now_mono();
  double running = 0.0;
  // Milliseconds since the last session update, used to carry the session clock forward between
  // updates. Only phase 5 counts on; in other phases the time stands still.
  if (session && session->phase == 5) running = (now - session_at) * 1000.0;
  // flag_test_ is a deadline on the monotonic clock, so a test flag ends by itself once now
  // reaches it.
  const bool flag_test = now < flag_test_;

  Record briefing, site_status, results_saved, replay_status;
  std::string site_flag;
  {
    // Copies the shared values in one short block, so they match each other and shared_mu_ is free
    // again before session_object_ takes it.
    base::MutexLock s(shared_mu_);
    briefing = briefing_;
    site_status = site_status_;
    results_saved = results_saved_;
    replay_status = replay_status_;
    site_flag = flag_;
  }
  // A site flag replaces the game's flag when it is not empty. The view is needed during a test
  // too, because flagLimit is still read from it while the flag is forced to "fcy" and the next
  // flag to null.
  const Record view = flag_feed.view(Record(site_flag.empty() ? game_flag : site_flag));
  // Names the source in the same order of precedence as the flag itself: test, site, game. It
  // stays empty when none of them applies.
  std::string flag_src;
  if (flag_test) {
    flag_src = "test";
  } else if (!site_flag.empty()) {
    flag_src = "site";
  } else if (!game_flag.empty()) {
    flag_src = "game";
  }

  Record cameras = Record::object();
  for (const auto& [set, names] : track.cameras) cameras[set] = names;
  Record track_obj = {{"name", track.name},
                      {"meters", track.meters},
                      {"cameras", std::move(cameras)},
                      {"hud", track.hud}};

  Record cars_list = Record::array();
  // Moves the records out, so rows must not be read after this loop.
  for (auto& r : rows) cars_list.push_back(std::move(r));

  return Record{
      {"connected", client_ != nullptr && client_->connected()},
      {"readonly", client_ != nullptr && client_->readonly()},
      {"error", client_ ? client_->error() : std::string()},
      {"game", game()},
      {"gameMode", game_mode()},
      {"track", std::move(track_obj)},
      {"session", session_object_(now, running)},
      {"cars", std::move(cars_list)},
      {"events", last_n(events, kSnapshotEvents)},
      {"penaltyEvents", last_n(penalty_events, kSnapshotPenaltyEvents)},
      {"ui", ui_.values()},
      {"korvelta", roster_.status()},
      {"director", base::py::truthy(base::value_or_null(ui_.values(), "director")) ? dir_info : ""},
      {"site", std::move(site_status)},
      {"flag", flag_test ? Record("fcy") : base::value_or_null(view, "flag")},
      {"flagNext", flag_test ? Record(nullptr) : base::value_or_null(view, "next")},
      {"flagLimit", base::value_or_null(view, "limit")},
      {"flagSrc", flag_src},
      {"briefing", std::move(briefing)},
      {"presets", presets_ ? presets_->public_() : Record::array()},
      {"preset", active_preset},
      {"transition", transition},
      {"incidents", last_n(incidents, kSnapshotIncidents)},
      {"mapVer", map_ver},
      {"replayStatus", std::move(replay_status)},
      {"results", results},
      {"resultsSaved", std::move(results_saved)},
      {"windows", windows}};
}

}  // namespace overlay
