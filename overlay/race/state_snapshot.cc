// Standings order, gaps and the published snapshot. Everything here runs under the model's
// lock; snapshot() copies values into a typed Snapshot, so nothing in it is shared with the
// model and it is serialised after the lock is released (state_snapshot_json.cc).
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "base/json_read.h"
#include "base/py.h"
#include "overlay/game/acc.h"
#include "overlay/race/presets.h"
#include "overlay/race/state.h"

namespace overlay {

namespace {

// Turns the latest update of the cars into sorted rows and wraps them with the session, flag and
// event values of one moment. order_() picks and sorts the cars, rows_() walks that order once and
// works out what depends on other cars (position, gaps, laps down), and row_() fills what one car
// tells by itself. snapshot() collects the rows and the rest under one hold of the lock and ends
// by telling version_ how long they stay good, which snapshot_version() draws on. advance() passes
// the same rows to the director.
constexpr double STALE_S = 3.0;
constexpr double WX_FRESH_S = 10.0;
constexpr size_t SNAPSHOT_EVENTS = 10;
constexpr size_t SNAPSHOT_PENALTY_EVENTS = 40;
constexpr size_t SNAPSHOT_INCIDENTS = 12;
// Sort key for a car whose position is 0, so that it lands behind the placed cars of its group
// instead of in front of them.
constexpr int64_t NO_POS = 999;

// Copies the newest n entries, oldest first: 25 entries with n = 10 skip 15. The size test comes
// first because the subtraction is unsigned and would wrap around on a short ring.
template <typename Ring>
std::vector<typename Ring::value_type> last_n(const Ring& ring, size_t n) {
  const size_t skip = ring.size() > n ? ring.size() - n : 0;
  return {ring.begin() + static_cast<std::ptrdiff_t>(skip), ring.end()};
}

// A missing id and an id the table lacks both give empty text.
std::string label(const std::map<int, std::string>& table, const std::optional<int64_t>& id) {
  if (!id) return "";
  auto it = table.find(static_cast<int>(*id));
  return it == table.end() ? "" : it->second;
}

// The first three sector times of a lap (ms or null).
Splits lap_splits(const LapRecord& lap) {
  // A lap may hold fewer than three splits, and the iterator must not run past its end.
  const size_t n = std::min<size_t>(3, lap.splits.size());
  return Splits(lap.splits.begin(), lap.splits.begin() + static_cast<std::ptrdiff_t>(n));
}

// Cuts toward zero, so 1.9 laps count as 1 and -0.4 as 0: a car slightly ahead is not a lap ahead.
int64_t trunc_laps(double x) { return static_cast<int64_t>(std::trunc(x)); }

}  // namespace

// ---- Car information ----

std::array<std::string, 3> State::carinfo_(const EntryListCar& entry) {
  const std::string car_name = entry.car_name.value_or("");
  // A name in the entry wins as a whole: brand and class then come from the entry too, even when
  // empty, and the model tables are not asked.
  if (!car_name.empty()) return {car_name, entry.brand.value_or(""), entry.cls.value_or("")};
  const int model = entry.model.value_or(0);
  auto it = acc::CARS.find(model);
  return {it == acc::CARS.end() ? "?" : it->second, acc::car_brand(model), acc::car_class(model)};
}

namespace {

// The car's current driver: the car record's driverIdx when there is a record, else the
// entry's; beyond the crew the first driver; a driver with empty names without drivers.
const Driver& current_driver(const Car& car) {
  // Static because a reference is returned, which has to outlive the call.
  static const Driver NONE;
  if (!car.entry || car.entry->drivers.empty()) return NONE;
  const auto& drivers = car.entry->drivers;
  int64_t d = car.u ? car.u->driver_idx : car.entry->driver_idx;
  if (d < 0 || d >= static_cast<int64_t>(drivers.size())) d = 0;
  return drivers[static_cast<size_t>(d)];
}

std::string avatar_of(const Record& pilot) {
  if (!base::py::truthy(base::value_or_null(pilot, "avatar"))) return "";
  const Record id = base::value_or_null(pilot, "id");
  // A string id goes in as it is, since dump() would put quotes around it; a numeric id 17 gives
  // "/avatar/17".
  return "/avatar/" + (id.is_string() ? id.get<std::string>() : id.dump());
}

}  // namespace

// ---- Standings ----

Retirement State::effective_dnf_(const Car& car) const {
  // A disqualification, from the car's penalties or from the site, outranks the car's own mark, so
  // a car that retired first still sorts with the disqualified ones.
  if (car.pen_dsq) return Retirement::dq;
  if (car.entry && penalties_.site_dsq(whole_car_number(*car.entry))) return Retirement::dq;
  return car.dnf;
}

// The pointers lead into cars_, so they hold just as long as the lock is kept and no car is
// removed.
std::vector<const Car*> State::order_() const {
  struct Key {
    int group;
    int64_t pos;
    int idx;
    const Car* car;
  };
  std::vector<Key> keys;
  keys.reserve(cars_.size());
  for (const auto& [idx, car] : cars_) {
    // Callers dereference u and entry of the returned cars without a test; this filter is what
    // allows it.
    if (!car.u || !car.entry) continue;
    const Retirement mark = effective_dnf_(car);
    // Running cars come first, then retired ones, then disqualified ones, whatever position the
    // game still gives them.
    const int group = mark == Retirement::running ? 0 : (mark == Retirement::dq ? 2 : 1);
    int64_t pos = car.u->pos;
    if (pos == 0) pos = NO_POS;
    keys.push_back({group, pos, idx, &car});
  }
  // idx is the key of cars_ and so unique. As the last criterion it keeps two cars with equal
  // positions from swapping places between snapshots, since std::sort is not stable.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return std::tie(a.group, a.pos, a.idx) < std::tie(b.group, b.pos, b.idx);
  });
  std::vector<const Car*> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(k.car);
  return out;
}

double State::progress_(const Car& car) const {
  return car.timing.progress(car.u ? car.u->laps : 0);
}

// Seconds by which car is behind ref, or null. The time measured by the timing comes first;
// failing that, the gap is estimated from the distance and a lap time.
std::optional<double> State::gap_(const Car& car, const Car& ref) const {
  if (!car.timing.abs_bucket()) return std::nullopt;
  if (const std::optional<double> behind = car.timing.behind(ref.timing)) return behind;
  const double diff = progress_(ref) - progress_(car);
  std::optional<double> lap_ms;
  if (car.u) {
    lap_ms = car.u->last.ms;
    // A last lap that is missing or 0 gives no scale, so the best lap steps in.
    if (!lap_ms || *lap_ms == 0) lap_ms = car.u->best.ms;
  }
  // A quarter lap behind with a lap of 100000 ms gives 25.0 s. A car ahead of ref, or a full lap
  // or more behind it, gets no estimate.
  if (lap_ms && *lap_ms != 0 && diff >= 0 && diff < 1) return diff * *lap_ms / 1000.0;
  return std::nullopt;
}

// Replaces the class gap in time with whole laps once the car is a lap or more behind its class
// leader. Below one lap the row stays as it was.
void State::class_laps_(SnapshotRow& row, const Car& car, const Car& leader) const {
  int64_t n;
  if (car.u->is_lmu()) {
    // Leader on 12 laps at 0.10, car on 10 laps at 0.95: 12.10 - 10.95 = 1.15, so one lap,
    // although the lap counters differ by two.
    n = trunc_laps(leader.u->laps + leader.u->spline - car.u->laps - car.u->spline);
  } else {
    n = trunc_laps(progress_(leader) - progress_(car));
  }
  if (n >= 1) {
    row.gap_class.set(std::nullopt);
    row.laps_class.set(n);
  }
}

// The car must have both an entry and an update, as they are dereferenced untested.
ResultsRow State::row_basic_(const Car& car) const {
  const EntryListCar& e = *car.entry;
  const RealtimeCarUpdate& u = *car.u;
  const auto info = carinfo_(e);
  const Driver& drv = current_driver(car);
  ResultsRow row;
  row.idx = car.idx;
  row.number = car_number(e);
  if (e.model) row.model = *e.model;
  row.car = info[0];
  row.brand = info[1];
  row.cls = info[2];
  row.team = e.team;
  row.driver = {drv.first, drv.last, drv.short_name};
  if (!roster_.empty()) {
    Record p = roster_.match(row.number, drv);
    // Without a match in the roster, kv keeps its default.
    if (p.is_object()) {
      row.kv = ResultsKv{base::value_or_null(p, "id"),   base::value_or_null(p, "first"),
                         base::value_or_null(p, "last"), avatar_of(p),
                         base::value_or_null(p, "team"), base::value_or_null(p, "rank"),
                         base::value_or_null(p, "elo")};
    }
  }
  row.pos = u.pos;
  row.laps = u.laps;
  if (u.best.ms) row.best = *u.best.ms;
  row.pits = car.pits;
  // From 8th on the grid to 5th gives 3; lost places come out negative. A 0 on either side means
  // no position, and then nothing is set.
  if (car.grid_pos && *car.grid_pos != 0 && u.pos != 0) row.gained = *car.grid_pos - u.pos;
  row.dnf = to_text(car.dnf);
  return row;
}

// pos and dnf come from the caller: the position depends on which other cars are out, and the mark
// has already been worked out for sorting the marks and positions in rows_().
SnapshotRow State::row_(const Car& car, std::optional<int64_t> pos, Retirement dnf,
                        double now) const {
  const EntryListCar& e = *car.entry;
  const RealtimeCarUpdate& u = *car.u;
  const bool lmu = u.is_lmu();
  const auto info = carinfo_(e);
  const Driver& drv = current_driver(car);

  SnapshotRow row;
  row.idx = car.idx;
  row.pos = pos;
  row.cup_pos = u.cup_pos;
  row.number = car_number(e);
  if (!lmu && e.model) row.model = *e.model;
  row.car = info[0];
  row.brand = info[1];
  row.cls = info[2];
  row.cup = lmu ? "" : label(acc::CUP_CATEGORIES, e.cup);  // LMU has no cup categories
  row.team = e.team;
  row.driver = {drv.first, drv.last, drv.short_name, drv.cat};
  // An entry without drivers still counts as a crew of one.
  row.crew = e.drivers.empty() ? 1 : static_cast<int64_t>(e.drivers.size());
  row.laps = u.laps;
  row.spline = base::py::round(u.spline, 4);
  row.loc = u.loc;
  row.kmh = u.kmh;
  if (!lmu) row.gear = u.gear;
  row.delta = lmu ? 0 : u.delta;
  row.best = u.best.ms;
  row.last = u.last.ms;
  row.cur = u.cur.ms;
  row.last_invalid = u.last.invalid;
  row.cur_invalid = u.cur.invalid;
  row.last_splits = lap_splits(u.last);
  row.cur_splits = lap_splits(u.cur);
  row.cur_type = to_text(u.cur.type);
  row.best_splits = car.best_splits;
  row.pits = car.pits;
  // A start position of 0 is none (the game had not placed the car yet).
  if (session_type_() == SESSION_RACE && car.grid_pos && *car.grid_pos > 0 && pos) {
    // Measured against the corrected position from rows_(), not the game's own, so places
    // inherited from retired cars count as gained.
    row.gained = *car.grid_pos - *pos;
  }
  row.x = base::py::round(u.x, 1);
  row.y = base::py::round(u.y, 1);
  row.stale = now - car.updated > STALE_S;
  row.age_ms = static_cast<int64_t>((now - car.updated) * 1000.0);
  row.dnf = dnf;
  row.finished = car.finished_at.has_value();
  row.penalties = car_penalty_view(car);
  if (car.vmax) row.vmax = car.vmax;
  row.last_pit = car.last_pit;
  // The lane time grows with now from one snapshot to the next; both values are turned from
  // seconds into milliseconds.
  if (car.pit_t0) {
    row.pit_lane_ms = base::py::round_int((now - *car.pit_t0) * 1000.0);
    row.pit_stop_ms = base::py::round_int(car.pit_stop * 1000.0);
  }
  if (!roster_.empty()) {
    Record p = roster_.match(row.number, drv);
    if (p.is_object()) {
      row.kv = SnapshotKv{base::value_or_null(p, "id"),
                          base::value_or_null(p, "first"),
                          base::value_or_null(p, "last"),
                          base::value_or_null(p, "short"),
                          avatar_of(p),
                          base::value_or_null(p, "elo"),
                          base::value_or_null(p, "rank"),
                          base::value_or_null(p, "team"),
                          base::value_or_null(p, "country")};
    }
  }
  return row;
}

std::vector<SnapshotRow> State::rows_() const {
  const double now = clock_.now_mono();
  const std::vector<const Car*> order = order_();
  const bool racing = session_type_() == SESSION_RACE;
  const int64_t phase = session_phase_().value_or(0);
  // Splits the rows into three cases: a race not yet under way, a race that is, and other
  // sessions, which compare best laps. A missing phase reads as 0.
  const bool started = racing && phase >= PHASE_SESSION;
  std::optional<int64_t> session_best;
  if (session_ && session_->best.ms) session_best = *session_->best.ms;

  // Runs parallel to order, so marks[i] belongs to order[i].
  std::vector<Retirement> marks;
  marks.reserve(order.size());
  std::vector<int64_t> retired_pos;
  for (const Car* c : order) {
    marks.push_back(effective_dnf_(*c));
    const int64_t p = c->u->pos;
    if (marks.back() != Retirement::running && p != 0) retired_pos.push_back(p);
  }
  // The binary search below needs ascending positions.
  std::sort(retired_pos.begin(), retired_pos.end());

  std::vector<SnapshotRow> rows;
  rows.reserve(order.size());
  // The first car in sorted order, which is a retired one if no car is running.
  const Car* leader = order.empty() ? nullptr : order.front();
  std::map<std::string, const Car*> class_leaders;
  const Car* previous = nullptr;
  for (size_t i = 0; i < order.size(); ++i) {
    const Car& c = *order[i];
    const RealtimeCarUpdate& u = *c.u;
    const bool lmu = u.is_lmu();
    std::optional<int64_t> pos;
    // LMU reports a car it has not placed yet with position 0: no position.
    if (marks[i] == Retirement::running && !(lmu && u.pos == 0)) {
      const int64_t p = u.pos;
      // Counts the retired cars placed ahead and closes their gaps: with cars out at 2 and 5, the
      // car at 6 becomes 4th and the one at 4 becomes 3rd.
      const auto ahead = std::lower_bound(retired_pos.begin(), retired_pos.end(), p);
      pos = p - static_cast<int64_t>(ahead - retired_pos.begin());
    }
    SnapshotRow row = row_(c, pos, marks[i], now);

    if (racing && !started) {
      // Before the start the distances mean nothing yet, so gaps are null and laps 0.
      row.laps_down.set(0);
      row.gap_leader.set(std::nullopt);
      row.interval.set(std::nullopt);
      row.interval_laps.set(0);
    } else if (started) {
      if (&c != leader) {
        if (lmu) {
          const int64_t down = u.laps_leader.value_or(0);
          row.laps_down.set(down);
          const std::optional<double> g = u.gap_leader;
          // From one lap down, laps replace the time. A reported gap of 0 counts as not reported
          // and falls back to gap_().
          row.gap_leader.set(down >= 1 ? std::nullopt : (g && *g != 0 ? g : gap_(c, *leader)));
        } else {
          // Here the laps come from the progress of both cars; a negative difference is shown as
          // 0.
          const int64_t laps = trunc_laps(progress_(*leader) - progress_(c));
          row.laps_down.set(laps >= 1 ? laps : 0);
          row.gap_leader.set(laps >= 1 ? std::nullopt : gap_(c, *leader));
        }
      }
      // The car directly ahead in sorted order, of whatever class.
      if (previous) {
        if (lmu) {
          const int64_t ld = u.laps_next.value_or(0);
          const std::optional<double> g = u.gap_next;
          row.interval.set(ld >= 1 ? std::nullopt : (g && *g != 0 ? g : gap_(c, *previous)));
          row.interval_laps.set(ld);
        } else {
          const int64_t ld = trunc_laps(progress_(*previous) - progress_(c));
          row.interval.set(ld >= 1 ? std::nullopt : gap_(c, *previous));
          row.interval_laps.set(ld >= 1 ? ld : 0);
        }
      }
      // As the order is sorted, the first car met of a class is its leader; it gets no class gap.
      auto cl = class_leaders.find(row.cls);
      if (cl == class_leaders.end()) {
        class_leaders.emplace(row.cls, &c);
      } else {
        const Car& lead = *cl->second;
        if (lmu) {
          const std::optional<double> g = u.gap_leader;
          // Both gaps are measured to the overall leader, so they can be subtracted just when both
          // cars are equally many laps down: 42.5 - 30.0 gives 12.5 s. A class leader without a
          // gap counts as 0, and a negative result is raised to 0.
          const bool same_laps = u.laps_leader.value_or(0) == lead.u->laps_leader.value_or(0);
          if (same_laps && g && *g != 0) {
            row.gap_class.set(std::max(0.0, *g - lead.u->gap_leader.value_or(0.0)));
          } else {
            row.gap_class.set(gap_(c, lead));
          }
        } else {
          row.gap_class.set(gap_(c, lead));
        }
        // Has to follow the gap_class assignments above, since it may overwrite them.
        class_laps_(row, c, lead);
      }
    } else {
      const std::optional<int64_t> best = u.best.ms;
      // A best lap of 91500 ms against a session best of 90250 ms gives 1.25 s. A lap time of 0
      // counts as none.
      row.gap_best.set(best && *best != 0 && session_best && *session_best != 0
                           ? std::optional<double>(double(*best - *session_best) / 1000.0)
                           : std::nullopt);
    }
    previous = &c;
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Snapshot ----

SnapshotSession State::session_object_(double now, double running, bool acc) const {
  const RealtimeUpdate* s = session_ ? &*session_ : nullptr;
  SnapshotSession out;
  const std::optional<int64_t> type = session_type_();
  const std::optional<int64_t> phase = session_phase_();
  if (s && s->type_name) out.type = *s->type_name;
  // The game's own text wins; the table is asked when it is missing or empty.
  if (out.type.empty()) out.type = label(acc::SESSION_TYPES, type);
  out.type_id = type;
  if (s && s->phase_name) out.phase = *s->phase_name;
  if (out.phase.empty()) out.phase = label(acc::PHASES, phase);
  out.phase_id = phase;
  // running is the time in ms since the last session update, so the clock moves on between
  // updates.
  out.time_ms = (s ? s->session_time : 0.0) + running;
  if (s && s->session_end_time > 0) {
    // 5000 ms left at the update and 1200 ms since then give 3800; the value stops at 0 if the
    // next update is late.
    out.left_ms = std::max(0.0, s->session_end_time - running);
  } else if (phase && *phase >= PHASE_SESSION_OVER) {
    out.left_ms = 0.0;
  }
  out.replay = session_replay_();
  if (s) {
    // LMU: a focused car below 0 is none; LMU does not report the time of day.
    if (!s->is_lmu() || s->focused >= 0) out.focused = s->focused;
    out.cam_set = s->cam_set;
    out.cam = s->cam;
    out.hud = s->hud;
    out.ambient = s->ambient;
    out.track_temp = s->track_temp;
    out.rain = s->rain;
    out.wetness = s->wetness;
    out.clouds = s->clouds;
    if (!s->is_lmu()) out.time_of_day = s->time_of_day;
    out.wx_live = s->wx_live.value_or(false);
    if (s->laps_total) out.laps_total = *s->laps_total;
    out.best = {s->best.ms, s->best.car, lap_splits(s->best)};
  }

  {
    // Taken while lock_ is held. Code that needs both must keep this order, or two threads can
    // block each other.
    base::MutexLock g(shared_mu_);
    const std::optional<double> t = base::number(wx_, "t");
    // t has to be on the same monotonic clock as now. Old weather, or weather without t, leaves wx
    // unset.
    if (acc && t && now - *t < WX_FRESH_S) {
      out.wx = Record::object();
      for (const auto& [k, v] : wx_.items()) {
        if (k != "t") out.wx[k] = v;
      }
    }
  }

  out.best_splits = session_best_splits_;
  out.vmax = vmax_;
  return out;
}

void State::advance() {
  base::MutexLock g(lock_);
  bool changed = false;
  // The director decides nothing while it is off or waiting: the rows are built only for it.
  if (base::py::truthy(base::value_or_null(ui_.values(), "director")) &&
      director_.due(clock_.now_mono())) {
    // Counts as a change whatever the director decides.
    direct_(rows_());
    changed = true;
  }
  // Runs on every pass, whether or not the director was due.
  if (auto_results_()) changed = true;
  // A pass of the steps that did nothing is no change: the snapshot stays as it was.
  if (changed) changed_();
}

// State kept outside the model, gathered so that a change in it can be noticed too. client_ and
// presets_ may be null, and their fields then keep their defaults.
SnapshotVersion::Beside State::beside_() const {
  SnapshotVersion::Beside b;
  if (client_) {
    b.connected = client_->connected();
    b.readonly = client_->readonly();
    b.error = client_->error();
  }
  b.game = game();
  b.mode = game_mode();
  b.flags = flag_feed_.version();
  if (presets_) b.presets = presets_->version();
  return b;
}

uint64_t State::snapshot_version() const {
  // Read in the order the snapshot reads: the connection's status before the lock.
  SnapshotVersion::Beside beside = beside_();
  base::MutexLock g(lock_);
  const uint64_t seen = version_.read(std::move(beside), clock_.now_mono());
  // A rise in either count raises the sum, be it a change of the model or one that read() noticed.
  return changes_.load(std::memory_order_acquire) + seen;
}

Snapshot State::snapshot() const {
  Snapshot snap;
  // The connection's status belongs to the client, not to the model: read before the lock.
  if (client_) {
    snap.connected = client_->connected();
    snap.readonly = client_->readonly();
    snap.error = client_->error();
  }
  snap.game = game();
  snap.game_mode = game_mode();

  base::MutexLock g(lock_);
  snap.cars = rows_();

  const double now = clock_.now_mono();
  double running = 0.0;
  // Outside the running phase the session clock stands still at its last reported value.
  if (session_ && session_->phase == PHASE_SESSION) running = (now - session_at_) * 1000.0;
  const bool flag_test = now < flag_test_;

  std::string site_flag;
  {
    // This block must end before session_object_() is called, which locks shared_mu_ itself.
    base::MutexLock s(shared_mu_);
    snap.briefing = briefing_;
    snap.site = site_status_;
    snap.results_saved = results_saved_;
    site_flag = flag_;
  }
  snap.replay_status = replay_.status();
  snap.ui = ui_.shared();
  // The site's flag outranks the game's; the feed is asked with whichever applies, or with empty
  // text.
  const Record view = flag_feed_.view(Record(site_flag.empty() ? game_flag_ : site_flag));
  if (flag_test) {
    snap.flag_src = "test";
  } else if (!site_flag.empty()) {
    snap.flag_src = "site";
  } else if (!game_flag_.empty()) {
    snap.flag_src = "game";
  }

  snap.track.name = track_.name;
  snap.track.meters = track_.meters;
  snap.track.cameras.assign(track_.cameras.begin(), track_.cameras.end());
  snap.track.hud = track_.hud;

  snap.session = session_object_(now, running, snap.game == "acc");
  snap.events = last_n(events_, SNAPSHOT_EVENTS);
  {
    const auto& all = penalties_.events();
    // With 42 events the first 2 are skipped.
    const size_t skip =
        all.size() > SNAPSHOT_PENALTY_EVENTS ? all.size() - SNAPSHOT_PENALTY_EVENTS : 0;
    snap.penalty_events.assign(all.begin() + static_cast<std::ptrdiff_t>(skip), all.end());
  }
  snap.korvelta = roster_.status();
  if (base::py::truthy(base::value_or_null(ui_.values(), "director")))
    snap.director = director_.info();
  // The view's flag is the text asked with or one of the feed's own flags.
  snap.flag = flag_test ? "fcy" : base::text(view, "flag");
  // A flag test replaces the flag and the next flag, while the limit still comes from the feed's
  // view.
  snap.flag_next = flag_test ? Record(nullptr) : base::value_or_null(view, "next");
  snap.flag_limit = base::value_or_null(view, "limit");
  if (presets_) snap.presets = presets_->public_();
  snap.preset = active_preset_;
  snap.transition = transition_;
  snap.incidents = last_n(incidents_, SNAPSHOT_INCIDENTS);
  snap.map_ver = map_ver_;
  snap.results = results_.shown();
  snap.windows = windows_;

  // Until when these values hold while nothing changes: time alone moves the cars' ages, the
  // clock of a running session, a flag test, fresh weather and the flag feed's fresh values.
  double until = std::numeric_limits<double>::infinity();
  const bool clock_runs = session_ && session_->phase == PHASE_SESSION;
  if (!snap.cars.empty() || clock_runs || !snap.session.wx.is_null() || flag_feed_.timed(now)) {
    // A limit of now has passed by the next look at the clock, so these values are not taken as
    // lasting; infinity means they hold until something changes.
    until = now;
  } else if (flag_test) {
    until = flag_test_;
  }
  // Comes last because the limit depends on the finished cars and weather. The held lock_ covers
  // this write made from a const method.
  version_.shown(until);
  return snap;
}

}  // namespace overlay
