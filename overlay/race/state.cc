/*
 * Feeds game callbacks, site data and camera actions into the race model and builds the results
 * table from it. A callback takes the lock through Change, which raises the change count on the
 * way out, and the helpers it calls run under that same hold. on_realtime sets the session key
 * that on_event_ needs: a penalty message that comes too early is put aside and handed back once
 * the session or the car's entry is known. Camera calls pass through shutter_, which may delay
 * them and take the lock again on the timer's thread. The setters behind shared_mu_ skip the
 * model's lock and raise the count themselves.
 */
#include "overlay/race/state.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <unordered_set>

#include "base/json_read.h"
#include "base/py.h"
#include "base/utf8.h"
#include "overlay/game/acc.h"

namespace overlay {

namespace {

constexpr size_t EVENT_RING = 30;
constexpr size_t INCIDENT_RING = 40;
constexpr size_t INCIDENT_MSG_CHARS = 120;

}  // namespace

// Walks the contour by distance, not by point index. For the square (0,0), (10,0), (10,10), (0,10)
// and n = 8 the length is 40 and the step 5; k = 3 gives s = 15, which lies halfway along the
// second side, so the point is (10,5).
Outline resample(const Outline& pts, int n) {
  Outline out;
  const size_t m = pts.size();
  if (m == 0 || n <= 0) return out;
  // c[i] is the distance from the first point to point i; c[m] includes the closing segment,
  // because i % m wraps to point 0.
  std::vector<double> c(m + 1, 0.0);
  for (size_t i = 1; i <= m; ++i) {
    const auto& a = pts[i - 1];
    const auto& b = pts[i % m];
    c[i] = c[i - 1] + std::hypot(b.first - a.first, b.second - a.second);
  }
  const double total = c[m];
  out.reserve(static_cast<size_t>(n));
  size_t j = 0;
  for (int k = 0; k < n; ++k) {
    // k stops at n - 1, so the starting point is not repeated at the end. s never falls, so j only
    // moves forward and the whole walk is linear.
    double s = total * k / n;
    while (j < m - 1 && c[j + 1] < s) ++j;
    const auto& a = pts[j];
    const auto& b = pts[(j + 1) % m];
    double len = c[j + 1] - c[j];
    // Two equal neighbouring points make a segment of length 0; f = 0 avoids the division. A
    // contour of one point yields n copies of it.
    double f = len > 0 ? (s - c[j]) / len : 0.0;
    out.emplace_back(a.first + (b.first - a.first) * f, a.second + (b.second - a.second) * f);
  }
  return out;
}

State::State(Record ui, SaveFn save_ui, base::Clock& clock, base::Random& rng)
    : State(std::move(ui), PageSettings::alone(std::move(save_ui)), clock, rng) {}

// An empty save function is replaced here, so save_ui_fn_ is given a PageSettings function even
// when nothing is to be saved.
State::State(Record ui, PageSettings::MergeFn save_ui, base::Clock& clock, base::Random& rng)
    : flag_feed_(clock),
      clock_(clock),
      rng_(rng),
      ui_(std::move(ui)),
      save_ui_fn_(save_ui ? std::move(save_ui) : PageSettings::alone(nullptr)),
      director_(rng),
      // The replay watcher's steps run on the shutter's timer with the model's lock held.
      replay_(
          clock,
          [this](double delay_s, std::function<void()> step) {
            // run_later_ is read when a step is scheduled, not when this lambda is built. That is
            // why the constructor body may assign it afterwards and set_run_later may replace it.
            run_later_(delay_s, [this, step = std::move(step)] {
              Change g(*this);
              step();
            });
          },
          [this] {
            // The thread-safety analysis cannot follow a held lock into a callback, so the
            // assertion states it.
            lock_.assert_held();
            return session_replay_();
          }) {
  run_later_ = [this](double delay_s, std::function<void()> fn) {
    timers_.start("shutter");
    timers_.post(delay_s, std::move(fn));
  };
}

State::~State() { stop(); }

void State::stop() { timers_.stop(); }

// The cast of a null client_ is null too, so no client, a connection of another type and an empty
// game name all read as "acc".
std::string State::game() const {
  std::string g;
  if (auto* mux = dynamic_cast<const GameClient*>(client_)) g = mux->game();
  return g.empty() ? "acc" : g;
}

std::string State::game_mode() const {
  std::string m;
  if (auto* mux = dynamic_cast<const GameClient*>(client_)) m = mux->mode();
  return m.empty() ? game() : m;
}

// published() takes a lock of its own: the model's lock is not needed for it.
Record State::ui() const NO_THREAD_SAFETY_ANALYSIS { return ui_.published(); }

// ---- Session callbacks ----

void State::on_connect(bool readonly, const std::string& game_name) {
  std::string msg = "Подключено к " + game_name;
  if (readonly) msg += " (только чтение)";
  Change g(*this);
  add_event_(SystemEvent{std::move(msg)});
}

// The penalty keeper gets the cars before they are cleared. session_key_, retired_ and checkered_
// stay, so a reconnect to the same session is not taken for a new one by its key.
void State::on_disconnect() {
  Change g(*this);
  penalties_.disconnect(cars_);
  cars_.clear();
  session_.reset();
  session_at_ = 0.0;
  incidents_.clear();
  game_flag_.clear();
}

void State::start_new_session_(const Record& key) {
  session_key_ = key;
  incidents_.clear();
  results_.clear_shown();
  checkered_ = false;
  retired_.clear();
  over_at_ = 0.0;
  session_best_splits_ = {};
  vmax_.reset();
  vmax_evt_ = 0.0;
  // The cars stay in the table with their entry and last record. Their penalties are left to
  // penalties_.new_session, which on_realtime calls next.
  for (auto& [idx, car] : cars_) {
    car.pit_t0.reset();
    car.last_pit.reset();
    car.vmax = 0;
    car.dnf = Retirement::running;
    car.finished_at.reset();
    car.finish_laps = 0;
    car.timing.restart();
    car.pits = 0;
    car.grid_pos.reset();
    car.in_pit = false;
    car.best_splits = {};
  }
}

std::optional<int> State::session_type_() const {
  return session_ ? std::optional<int>(session_->type) : std::nullopt;
}

std::optional<int> State::session_phase_() const {
  return session_ ? std::optional<int>(session_->phase) : std::nullopt;
}

void State::on_realtime(const RealtimeUpdate& u) {
  const double now = clock_.now_mono();
  Change g(*this);

  Record key = Record::array({game(), event_id(u), session_id(u)});
  const bool replay = u.replay;
  const int phase = u.phase;
  const int type = u.type;

  // A true answer from rollback starts a new session even under an unchanged key; it is asked only
  // when the key matches.
  if (key != session_key_ || penalties_.rollback(u)) {
    start_new_session_(key);
    penalties_.new_session(cars_, phase >= 1 && phase <= 4 && !replay);
  }
  penalties_.realtime(u, cars_);

  // Race start: gaps count from the green flag.
  const std::optional<int> prev_phase = session_phase_();
  // prev_phase has to be read before session_ is overwritten below. Without an earlier record it
  // is empty and so differs from PHASE_SESSION: joining a race already under way restarts the
  // timing as well.
  if (type == SESSION_RACE && phase == PHASE_SESSION && prev_phase != PHASE_SESSION && !replay) {
    for (auto& [idx, car] : cars_) car.timing.restart();
  }

  const bool was_replay = session_replay_();
  // 0.0 means "not over yet", so only the first update at or past this phase sets the time;
  // start_new_session_ puts it back to 0.0.
  if (phase >= PHASE_SESSION_OVER && over_at_ == 0.0) over_at_ = now;
  game_flag_ = u.flag.value_or("");
  session_ = u;
  session_at_ = now;

  // Runs after session_ and session_at_ are stored, because a message handed back to on_event_ is
  // stamped with session_now_().
  for (int idx : penalties_.deferred_cars()) flush_penalty_packets_(idx);

  // was_replay was taken before session_ was replaced, so these two branches fire once per change
  // of the replay flag. They call the client directly: no shutter is raised and the director is
  // not told of a focus.
  if (was_replay && !replay) {
    const std::optional<InstantReplay::Live> back = replay_.on_replay_end();
    if (back && client_ && back->car >= 0)
      (void)client_->set_focus(back->car, back->cam_set, back->cam);
  }
  if (replay && !was_replay) {
    const std::optional<int> car = replay_.on_replay_start(now);
    if (car && client_ && *car >= 0) (void)client_->set_focus(*car);
  }
}

void State::on_entry_list(const std::vector<int>& ids) {
  Change g(*this);
  const std::set<int> listed(ids.begin(), ids.end());
  // Before the first session record the type is empty, so this is false and no car is written down
  // as retired.
  const bool race_on =
      session_type_() == SESSION_RACE && session_phase_().value_or(0) >= PHASE_SESSION;
  for (auto it = cars_.begin(); it != cars_.end();) {
    Car& car = it->second;
    if (listed.count(car.idx)) {
      ++it;
      continue;
    }
    // Penalties are saved before the car is erased; on_entry_car restores them once an entry
    // arrives again.
    penalties_.save(car);
    // The row must be built while the car still exists, from its entry and last record. A car that
    // had already finished gets no retirement row when it leaves.
    if (race_on && car.entry && car.u && !car.finished_at) {
      ResultsRow row = row_basic_(car);
      row.dnf = "отключился";
      retired_[car.idx] = std::move(row);
    }
    it = cars_.erase(it);
  }
  // Cars already present are untouched; new ones are numbered in list order. With an empty table
  // and ids 7, 3, car 7 is numbered before car 3 although the map iterates 3 first.
  for (int idx : ids) car_at_(idx);
}

void State::on_entry_car(const EntryListCar& e) {
  Change g(*this);
  const int idx = e.idx;
  Car& car = car_at_(idx);
  // The order matters: the keeper sees the old entry beside the new one, then the new entry is
  // stored, then saved penalties are restored, and the waiting messages come last because they
  // need the entry.
  penalties_.entry_changing(car, e);
  car.entry = e;
  penalties_.restore(car);
  flush_penalty_packets_(idx);
  auto r = retired_.find(idx);
  // The index alone is not enough, as it can be reused. If index 5 retired as number 12 and
  // returns as 12, the row goes; if it now carries number 88, the row of 12 stays.
  if (r != retired_.end() && r->second.number == car_number(e)) {
    retired_.erase(r);
  }
}

void State::on_track(const TrackData& tr) {
  Change g(*this);
  const std::string& new_name = tr.name;
  // The first track after start has no predecessor and is not a change. On a real change the null
  // key makes the next on_realtime start a new session, and until then on_event_ reports to the
  // penalty keeper that no session is known.
  if (!track_.name.empty() && new_name != track_.name) {
    penalties_.track_changed();
    session_key_ = nullptr;
  }
  track_ = tr;
  // Compared apart from the check above, so the first named track also resets the outline. The new
  // version number tells readers to fetch the map again.
  if (new_name != map_track_) {
    map_track_ = new_name;
    for (auto& bin : map_) bin = {0.0, 0.0, 0.0};
    ++map_ver_;
  }
}

void State::on_event(const BroadcastingEvent& ev) {
  Change g(*this);
  on_event_(ev);
}

void State::on_event_(const BroadcastingEvent& ev) {
  const std::string& type = ev.type;
  if (type == "lap" || type == "best_personal" || type == "none") return;
  GameEvent e{ev.type, ev.msg, ev.time_ms, ev.car, nullptr, {}};
  {
    const double now = clock_.now_mono();
    const int car_idx = ev.car;
    Car* car = nullptr;
    if (auto it = cars_.find(car_idx); it != cars_.end()) car = &it->second;
    // A deferred message leaves no event or incident yet; flush_penalty_packets_ brings it back
    // through this function later, when it gets its number and times.
    if (penalties_.defer(ev, car, !session_key_.is_null())) return;
    e.number = car_number_(car);
    if (type == "penalty" && car && car->entry) {
      const PenaltyKeeper::MessageResult p = penalties_.message(*car, ev);
      if (p.duplicate) return;  // a duplicate leaves no trace
      if (p.event) e.penalty.set(*p.event);
    }
    if (type == "accident" || type == "penalty") {
      std::string name, first;
      if (car && car->entry && !car->entry->drivers.empty()) {
        const auto& drivers = car->entry->drivers;
        int64_t d = car->u ? car->u->driver_idx : 0;
        // A driver index outside the entry's list falls back to the first driver; without a car
        // record the first driver is used too.
        if (d < 0 || d >= static_cast<int64_t>(drivers.size())) d = 0;
        const Driver& drv = drivers[static_cast<size_t>(d)];
        name = drv.last;
        first = drv.first;
      }
      incidents_.push_back(
          Incident{++inc_id_, type, ev.car, e.number, std::move(name), std::move(first),
                   base::utf8_cut(base::utf8_replace_invalid(ev.msg), INCIDENT_MSG_CHARS),
                   ev.time_ms, session_now_(), now, clock_.now_wall()});
      while (incidents_.size() > INCIDENT_RING) incidents_.pop_front();
    }
    if (type == "accident" && car &&
        base::py::truthy(base::value_or_null(ui_.values(), "dirAccidents")) &&
        base::py::truthy(base::value_or_null(ui_.values(), "director")) && !session_replay_()) {
      focus_(car->idx, "", "", "авария");
      director_.hold_until(now + 10.0);
    }
  }
  add_event_(std::move(e));
}

void State::push_event(const Record& ev) {
  Change g(*this);
  add_event_(ev);
}

void State::add_event_(RaceEvent::Body ev) {
  // The number starts at 1 and keeps growing across sessions and after old events leave the ring,
  // so it identifies an event for good.
  RaceEvent e{std::move(ev), ++event_id_, clock_.now_wall()};
  // An object from outside keeps its own keys: its number and time are set in it.
  if (Record* given = std::get_if<Record>(&e.body)) {
    (*given)["id"] = e.id;
    (*given)["at"] = e.at;
  }
  events_.push_back(std::move(e));
  while (events_.size() > EVENT_RING) events_.pop_front();
}

// try_emplace leaves an existing car alone. The reference stays valid while other cars come and
// go, because std::map does not move its nodes.
Car& State::car_at_(int idx) {
  auto [it, made] = cars_.try_emplace(idx, idx);
  if (made) it->second.entered = ++cars_entered_;
  return it->second;
}

Record State::car_number_(const Car* car) const {
  if (!car || !car->entry) return nullptr;
  return car_number(*car->entry);
}

double State::session_now_() const {
  if (!session_) return 0.0;
  double t = session_->session_time;
  // With a session time of 60000 ms that arrived 0.25 s ago the result is 60250; after 5 s without
  // an update it stays at 61000, so a silent game cannot run the clock away.
  if (t > 0 && !session_->replay) t += std::min(1000.0, (clock_.now_mono() - session_at_) * 1000.0);
  return t;
}

// ---- Track outline ----

void State::set_outline(const Outline& points) {
  if (points.size() < 10) return;
  Change g(*this);
  Outline pts = resample(points, MAP_BINS);
  for (int k = 0; k < MAP_BINS; ++k) {
    // Bins hold sums, so the point is multiplied by the count that track_map divides by: x = 12.5
    // is stored as 500 with count 40 and reads back as 12.5.
    map_[k] = {pts[k].first * MAP_BIN_FULL, pts[k].second * MAP_BIN_FULL, double(MAP_BIN_FULL)};
  }
  ++map_ver_;
}

size_t State::deferred_penalties() const {
  base::MutexLock g(lock_);
  return penalties_.deferred();
}

Record State::track_map() const {
  base::MutexLock g(lock_);
  Record pts = Record::array();
  for (const auto& bin : map_) {
    // A bin without samples is sent as null, which keeps the list at MAP_BINS places and avoids
    // dividing by zero.
    if (bin[2] <= 0) {
      pts.push_back(nullptr);
    } else {
      pts.push_back(Record::array(
          {base::py::round(bin[0] / bin[2], 1), base::py::round(bin[1] / bin[2], 1)}));
    }
  }
  return Record{{"ver", map_ver_}, {"track", track_.name}, {"pts", std::move(pts)}};
}

// ---- Site roster and pilot matching ----

void State::set_korvelta(const Record& roster, const std::string& error) {
  Change g(*this);
  roster_.set(roster, error);
}

void State::set_kv_error(const std::string& error) {
  Change g(*this);
  roster_.set_error(error);
}

Record State::site_match_locked(const Record& number, const Driver& driver) const {
  if (roster_.empty()) return nullptr;
  Record p = roster_.match(number, driver);
  return p.is_object() ? p : Record(nullptr);
}

std::vector<penalties::PenaltyEvent> State::penalty_events_locked(int idx) const {
  std::vector<penalties::PenaltyEvent> out;
  for (const penalties::PenaltyEvent& ev : penalties_.events()) {
    if (ev.car && ev.car->car == idx) out.push_back(ev);
  }
  return out;
}

bool State::has_site_pilots() const {
  base::MutexLock g(lock_);
  return !roster_.empty();
}

Record State::site_pilot(const std::string& id) const {
  base::MutexLock g(lock_);
  return roster_.pilot(id);
}

std::string State::track_name() const {
  base::MutexLock g(lock_);
  return track_.name;
}

// ---- Values written without the model lock ----

// The loops behind these setters hand over the same value pass after pass: only a different
// one counts as a change of the snapshot.
void State::set_briefing(Record briefing) {
  // Normalised before the comparison, so a repeated null equals the stored {} and does not count
  // as a change.
  if (!briefing.is_object()) briefing = Record::object();
  base::MutexLock g(shared_mu_);
  if (briefing_ == briefing) return;
  briefing_ = std::move(briefing);
  // Raised after the value is stored and while shared_mu_ is still held: a reader who sees the new
  // count and then takes the mutex finds the new value.
  changed_();
}

void State::set_wx(Record wx) {
  if (!wx.is_object()) wx = Record::object();
  base::MutexLock g(shared_mu_);
  if (wx_ == wx) return;
  wx_ = std::move(wx);
  changed_();
}

void State::set_flag(std::string flag) {
  base::MutexLock g(shared_mu_);
  if (flag_ == flag) return;
  flag_ = std::move(flag);
  changed_();
}

std::string State::flag() const {
  base::MutexLock g(shared_mu_);
  return flag_;
}

void State::set_site_status(std::string status) {
  base::MutexLock g(shared_mu_);
  if (site_status_ == status) return;
  site_status_ = std::move(status);
  changed_();
}

void State::set_results_saved(std::string text, bool ok) {
  // Holds the current time, so unlike the setters above every call counts as a change, even with
  // the same text.
  Record saved = {{"text", std::move(text)}, {"ok", ok}, {"at", clock_.now_wall()}};
  base::MutexLock g(shared_mu_);
  results_saved_ = std::move(saved);
  changed_();
}

Record State::replay_status() const {
  base::MutexLock g(lock_);
  return replay_.status();
}

double State::replay_offset_ms() const {
  base::MutexLock g(lock_);
  return replay_.offset_ms();
}

// ---- Camera focus and the shutter transition ----

void State::focus_(int idx, const std::string& cam_set, const std::string& cam,
                   const std::string& reason) {
  if (client_) {
    GameConnection* client = client_;
    const std::optional<int> focused =
        session_ ? std::optional<int>(session_->focused) : std::nullopt;
    // An empty focused, before the first session record, also differs from idx and goes through
    // the shutter. The lambdas copy the strings because a delayed action outlives the caller's
    // references.
    if (focused != idx) {
      shutter_("driver",
               [client, idx, cam_set, cam] { return client->set_focus(idx, cam_set, cam); });
    } else {
      safe_(client, [client, idx, cam_set, cam] { return client->set_focus(idx, cam_set, cam); })();
    }
  }
  // Recorded at the time of the decision, even when the camera call is still waiting behind the
  // shutter or there is no client.
  director_.focused(idx, clock_.now_mono(), reason);
}

void State::shutter_(const std::string& kind, std::function<base::Status()> action) {
  const Record* setting =
      base::field(ui_.values(), kind == "replay" ? "transReplay" : "transDriver");
  // A missing setting means on for a replay and off for a change of driver.
  const bool on = setting ? base::py::truthy(*setting) : kind == "replay";
  std::function<void()> safe = safe_(client_, std::move(action));
  if (!on) {
    safe();
    return;
  }
  ++trans_id_;
  // The transition is published at once and the camera call follows TRANSITION_SWITCH_S later, so
  // the page can cover the picture before it switches.
  transition_ = Transition{trans_id_, kind};
  // The delayed action runs with the model's lock held, as it does when the shutter is off.
  run_later_(TRANSITION_SWITCH_S, [this, safe = std::move(safe)] {
    // Takes the lock anew, as the caller has let go by then. A run_later_ that called this action
    // at once would deadlock, because the caller still holds the lock.
    Change g(*this);
    safe();
  });
}

// ---- The automatic director, the results and the instant replays: the model's side ----

void State::direct_(const std::vector<SnapshotRow>& rows) {
  const double now = clock_.now_mono();
  const DirectorSettings settings = DirectorSettings::from_ui(ui_.values());
  // An empty table, a missing client or a running replay leaves the camera alone, even when the
  // director is on and due.
  if (!settings.on || !director_.due(now) || rows.empty() || !client_ || session_replay_()) return;
  const std::optional<int> focused =
      session_ ? std::optional<int>(session_->focused) : std::nullopt;
  const std::optional<DirectorPick> pick =
      director_.decide(settings, rows, track_.cameras, focused, now);
  if (pick) focus_(pick->car, pick->cam_set, pick->cam, pick->reason);
}

ResultsTable State::build_results_(const Record& kind) {
  const std::optional<int> type = session_type_();
  ResultsInput in;
  // Without a kind, anything but a race, an unknown session type included, gives a qualifying
  // table.
  in.kind = kind.is_null() ? Record(type == SESSION_RACE ? "race" : "qualy") : kind;
  in.lmu = game() == "lmu";
  in.checkered = checkered_;
  for (const auto& [idx, car] : cars_) {
    // A car without an entry or a first record has nothing to rank; cars that left the race come
    // from retired_ instead.
    if (!car.entry || !car.u) continue;
    const RealtimeCarUpdate& u = *car.u;
    ResultsCar c;
    c.row = row_basic_(car);
    c.finished_at = car.finished_at;
    c.finish_laps = car.finish_laps;
    c.dnf = car.dnf;
    c.pos = u.pos;
    c.laps = u.laps;
    if (u.best.ms) c.best = *u.best.ms;
    if (u.laps_leader) c.laps_leader = *u.laps_leader;
    c.gap_leader = u.gap_leader;
    in.cars.push_back(std::move(c));
  }
  for (const auto& [idx, row] : retired_) in.retired.push_back(row);
  in.track = track_.name;
  in.session = session_ ? session_->type_name.value_or("") : "";
  // The name sent by the game wins; the ACC table is used when it is missing or empty.
  if (in.session.empty() && type) {
    auto it = acc::SESSION_TYPES.find(*type);
    if (it != acc::SESSION_TYPES.end()) in.session = it->second;
  }
  {
    // Taken while lock_ is held, which is the permitted order; taking the two the other way round
    // elsewhere could deadlock.
    base::MutexLock g(shared_mu_);
    const Record* ev = base::field(briefing_, "event");
    in.event = ev ? base::text(*ev, "title") : std::string();
  }
  in.at = clock_.now_wall();
  ResultsTable table = Results::table(in);
  results_.built(table);
  return table;
}

bool State::auto_results_() {
  if (results_.shown()) return false;  // the common case: nothing to look at
  const double now = clock_.now_mono();
  ResultsWatch w;
  const Record* setting = base::field(ui_.values(), "autoResults");
  // A missing autoResults counts as on, whereas a missing dirAccidents in on_event_ counts as off.
  w.enabled = !setting || base::py::truthy(*setting);
  w.session_key = session_key_;
  w.type = session_type_();
  w.phase = session_phase_();
  w.lmu = game() == "lmu";
  w.now = now;
  w.over_at = over_at_;
  for (const auto& [idx, car] : cars_) {
    if (!car.entry || !car.u) continue;
    ResultsWatchCar c;
    c.dnf = car.dnf;
    c.finished = car.finished_at.has_value();
    c.loc = car.u->loc;
    c.age_s = now - car.updated;
    if (car.slow_since) c.slow_for_s = now - *car.slow_since;
    c.cur_type = to_text(car.u->cur.type);
    w.cars.push_back(std::move(c));
  }
  if (const std::optional<std::string> kind = results_.due(w)) {
    // Showing the table under the session key makes the first check of this function return early
    // on later passes, until start_new_session_ clears it.
    results_.show(build_results_(Record(*kind)), session_key_);
    return true;
  }
  return false;
}

Record State::last_results() const {
  base::MutexLock g(lock_);
  const std::optional<ResultsTable>& last = results_.last();
  return last ? last->to_json() : Record(nullptr);
}

Record State::request_replay_(double start_ms, double dur_ms, int car, const std::string& what) {
  if (auto refused = replay_.refusal(game() == "lmu", client_ && client_->connected(),
                                     session_replay_(), client_)) {
    return *refused;
  }
  std::optional<InstantReplay::Live> live;
  // The view is noted before the replay takes the camera, so that on_realtime can put it back when
  // the replay ends. Without a session record there is no view to return to.
  if (session_) live = InstantReplay::Live{session_->focused, session_->cam_set, session_->cam};
  const InstantReplay::Ticket ticket = replay_.accept(start_ms, dur_ms, car, what, live, client_);
  GameConnection* client = client_;
  // Runs with lock_ held (now, or behind the shutter).
  shutter_("replay", [this, client, ticket]() -> base::Status {
    lock_.assert_held();
    // The session time is read when the request is sent, not when it was accepted, so the
    // shutter's delay of 0.85 s is already in it.
    return replay_.send(ticket, client, session_now_());
  });
  // This says that the request was accepted; the send may still be waiting behind the shutter, and
  // its failure would not change this reply.
  return Record{{"ok", true}};
}

}  // namespace overlay
