/*
 * Keeps the live race model, built from the game's callbacks, the site roster and values set from
 * other threads. on_entry_list creates and removes cars, on_entry_car names them, and on_realtime
 * decides whether a new session has begun. Penalties that arrive before their car or session is
 * known are parked in penalty_deferred_ and flushed by on_realtime or on_entry_car; on_disconnect
 * saves those already counted so that a reconnect can restore them. lock_ guards the model,
 * shared_mu_ the small values such as the briefing and flag, and ui_mu_ the published page
 * settings. Where two are needed, lock_ is taken before shared_mu_.
 */
#include "overlay/state.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <unordered_set>

#include "base/json_read.h"
#include "base/py.h"
#include "base/utf8.h"

namespace overlay {

namespace {

// Bounds of the two histories: the 31st event pushes out the oldest one, as does the 41st
// incident.
constexpr size_t kEventRing = 30;
constexpr size_t kIncidentRing = 40;
constexpr size_t kIncidentMsgChars = 120;

// A site id or car number as a map key: whole numbers (also whole fractions) as their digits,
// texts as they are, so that 7, 7.0 and "7" name the same car.
std::string key_text(const Record& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Below 9e15 a double still holds whole numbers exactly and the cast to int64_t is defined:
    // 7.0 becomes "7", while 7.5 falls through to its JSON text.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15) {
      return std::to_string(static_cast<int64_t>(d));
    }
  }
  return v.dump();
}

std::string name_part(const Record& obj, const char* key) { return base::text(obj, key); }

}  // namespace

// Name key for matching. NFKD splits an accented letter into its base letter and a mark, and the
// mark is then dropped: "Pérez" gives "perez", "O'Neil 2" gives "oneil2". A purely Cyrillic name
// gives "", as does an ICU failure, so callers have to treat an empty key as no key.
std::string norm(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) return "";
  icu::UnicodeString src = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString decomposed = nfkd->normalize(src, status);
  if (U_FAILURE(status)) return "";
  std::string out;
  out.reserve(static_cast<size_t>(decomposed.length()));
  for (int32_t i = 0; i < decomposed.length(); ++i) {
    char16_t c = decomposed.charAt(i);
    if (c >= 128) continue;  // accents, other scripts, surrogate halves
    char a = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((a >= 'a' && a <= 'z') || (a >= '0' && a <= '9')) out.push_back(a);
  }
  return out;
}

// Spreads n points at equal distances along the closed outline, starting at its first point. On a
// square of side 10 with n = 8 the step is 5; k = 3 gives s = 15, which falls in segment 1 (10 to
// 20) with f = 0.5, the middle of the second side.
Outline resample(const Outline& pts, int n) {
  Outline out;
  const size_t m = pts.size();
  if (m == 0 || n <= 0) return out;
  // c[i] is the distance walked on reaching point i. The extra element c[m] includes the closing
  // segment back to point 0, which i % m supplies.
  std::vector<double> c(m + 1, 0.0);
  for (size_t i = 1; i <= m; ++i) {
    const auto& a = pts[i - 1];
    const auto& b = pts[i % m];
    c[i] = c[i - 1] + std::hypot(b.first - a.first, b.second - a.second);
  }
  const double total = c[m];
  out.reserve(static_cast<size_t>(n));
  // j is kept between rounds because s only grows, so the whole walk is linear. The bound m - 1
  // stops it on the closing segment and keeps c[j + 1] inside the array.
  size_t j = 0;
  for (int k = 0; k < n; ++k) {
    double s = total * k / n;
    while (j < m - 1 && c[j + 1] < s) ++j;
    const auto& a = pts[j];
    const auto& b = pts[(j + 1) % m];
    double len = c[j + 1] - c[j];
    // Repeated points make a segment of zero length; f = 0 then avoids dividing by zero, and an
    // outline of identical points yields n copies of that point.
    double f = len > 0 ? (s - c[j]) / len : 0.0;
    out.emplace_back(a.first + (b.first - a.first) * f, a.second + (b.second - a.second) * f);
  }
  return out;
}

// A ui that is not an object becomes an empty one, and a missing save_ui becomes a function that
// does nothing, so later code can call save_ui_ without testing it.
State::State(Record ui, SaveFn save_ui, base::Clock& clock, base::Random& rng)
    : flag_feed(clock),
      clock_(clock),
      rng_(rng),
      ui_(ui.is_object() ? std::move(ui) : Record::object()),
      save_ui_(save_ui ? std::move(save_ui) : [](const Record&) {}) {
  // Cleaning comes before publishing, so the first reader of ui() already gets the cleaned
  // settings.
  clean_saved_ui_(ui_);
  ui_pub_ = std::make_shared<const Record>(ui_);
  // Default scheduler of the shutter transition. The timer is started here on posting, so
  // construction alone starts no timer.
  run_later_ = [this](double delay_s, std::function<void()> fn) {
    timers_.start("shutter");
    timers_.post(delay_s, std::move(fn));
  };
}

// Posted actions capture this and take lock_, so the timers have to stop before the members are
// destroyed.
State::~State() { stop(); }

void State::stop() { timers_.stop(); }

std::string State::game() const {
  std::string g;
  // dynamic_cast of a null pointer yields null, so a model without a client, or with one that is
  // not a GameClient, also ends up with "acc".
  if (auto* mux = dynamic_cast<const GameClient*>(client_)) g = mux->game();
  return g.empty() ? "acc" : g;
}

std::string State::game_mode() const {
  std::string m;
  if (auto* mux = dynamic_cast<const GameClient*>(client_)) m = mux->mode();
  return m.empty() ? game() : m;
}

// The mutex covers just the copy of the pointer. The record behind it is const, so the deep copy
// can be made after unlocking.
Record State::ui() const {
  std::shared_ptr<const Record> ui;
  {
    base::MutexLock g(ui_mu_);
    ui = ui_pub_;
  }
  return *ui;
}

// ---- Session callbacks ----

void State::on_connect(bool readonly, const std::string& game_name) {
  std::string msg = "Подключено к " + game_name;
  if (readonly) msg += " (только чтение)";
  push_event(Record{{"type", "system"}, {"msg", msg}});
}

// session_key_ is deliberately left alone: if the same session continues after a reconnect,
// on_realtime sees an unchanged key and restores the saved penalties instead of starting afresh.
// Until that update, penalty_wait_realtime_ makes on_event_ park new penalties.
void State::on_disconnect() {
  base::MutexLock g(lock_);
  penalty_baseline_known = false;
  // Has to precede cars.clear(), which destroys the per-car penalties being saved.
  for (const auto& [idx, car] : cars) save_car_penalties_(car);
  penalty_wait_realtime_ = true;
  cars.clear();
  session = Record::object();
  incidents.clear();
  game_flag.clear();
}

// Resets what belongs to one session but keeps the cars with their entries and last updates. The
// caller holds lock_. It leaves the stored session record untouched, so on_realtime can still read
// the previous phase from it afterwards.
void State::start_new_session_(const Record& key) {
  session_key_ = key;
  ++penalty_epoch_;
  penalty_seen_.clear();
  penalty_seen_order_.clear();
  penalty_saved_.clear();
  penalty_deferred_.clear();
  penalty_events.clear();
  penalty_last_clock_.reset();
  site_pens.clear();
  site_pen_ids_.reset();
  incidents.clear();
  results = nullptr;
  checkered_ = false;
  retired.clear();
  over_at_ = 0.0;
  session_best_splits = {};
  vmax = nullptr;
  vmax_evt_ = 0.0;
  for (auto& [idx, car] : cars) {
    car.pit_t0.reset();
    car.last_pit = nullptr;
    car.vmax = 0;
    car.dnf.clear();
    car.finished_at.reset();
    car.finish_laps = 0;
    clear_car_penalties_(car);
    car.crossed.clear();
    car.abs_bucket.reset();
    car.lapc.reset();
    car.pits = 0;
    car.grid_pos.reset();
    car.in_pit = false;
    car.best_splits = {};
  }
}

void State::on_realtime(const Record& update) {
  const double now = clock_.now_mono();
  base::MutexLock g(lock_);
  Record u = update.is_object() ? update : Record::object();

  // Identity of a session. After a track change session_key_ is null, which equals no array, so
  // the next update starts a new session.
  Record key =
      Record::array({game(), base::value_or_null(u, "event"), base::value_or_null(u, "session")});
  const bool replay = base::py::truthy(base::value_or_null(u, "replay"));
  const std::optional<double> clock = base::number(u, "sessionTime");
  const std::optional<int64_t> phase = base::whole(u, "phase");
  const std::optional<int64_t> type = base::whole(u, "type");

  // A clock that falls back by more than 1000 ms under the same key means a restarted session.
  // With 600000 seen last, 598999 is a rollback and 599500 is taken as jitter. Replays move the
  // clock freely and are excluded.
  const bool rollback =
      !replay && clock && penalty_last_clock_ && *clock < *penalty_last_clock_ - 1000.0;
  if (key != session_key_ || rollback) {
    // Read first, because start_new_session_ empties the queue.
    const bool were_waiting = !penalty_deferred_.empty();
    start_new_session_(key);
    // The penalty baseline counts as known only if the session is met in phases 1 to 4, outside a
    // replay and with no parked packets discarded; otherwise earlier penalties may have been
    // missed.
    penalty_baseline_known = phase && *phase >= 1 && *phase <= 4 && !replay && !were_waiting;
  }
  // Replay times are not stored, so the first live update after a replay is compared with the last
  // live clock.
  if (!replay && clock) penalty_last_clock_ = *clock;

  penalty_wait_realtime_ = false;
  for (auto& [idx, car] : cars) restore_car_penalties_(car);

  // Race start: gaps count from the green flag.
  const std::optional<int64_t> prev_phase = base::whole(session, "phase");
  // The previous phase comes from the record not yet replaced, so this runs on the update that
  // enters phase 5 and not on those that follow within it.
  if (type == 10 && phase == 5 && prev_phase != 5 && !replay) {
    for (auto& [idx, car] : cars) {
      car.crossed.clear();
      car.abs_bucket.reset();
      car.lapc.reset();
    }
  }

  const bool was_replay = base::py::truthy(base::value_or_null(session, "replay"));
  // Latches the moment the session was first seen in phase 6 or later; 0.0 means not yet, and
  // start_new_session_ restores it.
  if (phase && *phase >= 6 && over_at_ == 0.0) over_at_ = now;
  game_flag = base::text(u, "flag");
  // The arrival time travels inside the record, where session_now_ uses it to extend the session
  // clock between updates.
  u["at"] = now;
  session = std::move(u);

  // The indices are copied first because flushing may change penalty_deferred_ and invalidate an
  // iterator over it.
  std::vector<int> ids;
  ids.reserve(penalty_deferred_.size());
  for (const auto& [idx, evs] : penalty_deferred_) ids.push_back(idx);
  for (int idx : ids) flush_penalty_packets_(idx);

  // On leaving a replay the camera goes back once: the stored return is cleared before the command
  // is sent. A negative car means there is nothing to return to.
  if (was_replay && !replay && after_replay_) {
    CameraReturn back = *after_replay_;
    after_replay_.reset();
    if (client_ && back.car >= 0) (void)client_->set_focus(back.car, back.cam_set, back.cam);
  }
  // A replay focus is taken once, on the update that enters the replay, and just while its
  // deadline lies ahead. The command is sent after shared_mu_ is released.
  if (replay && !was_replay) {
    std::optional<ReplayFocus> focus;
    {
      base::MutexLock s(shared_mu_);
      if (replay_focus_ && replay_focus_->deadline > now) {
        focus = replay_focus_;
        replay_focus_.reset();
      }
    }
    if (focus && client_ && focus->car >= 0) (void)client_->set_focus(focus->car);
  }
}

// Drops cars missing from the list and creates the new ones; a car that stays keeps its state.
void State::on_entry_list(const std::vector<int>& ids) {
  base::MutexLock g(lock_);
  const std::set<int> listed(ids.begin(), ids.end());
  const bool race_on =
      base::whole(session, "type") == 10 && base::whole(session, "phase").value_or(0) >= 5;
  for (auto it = cars.begin(); it != cars.end();) {
    Car& car = it->second;
    if (listed.count(car.idx)) {
      ++it;
      continue;
    }
    save_car_penalties_(car);
    // A car that vanishes during a race is kept as retired. One that has finished is not, nor one
    // without an entry or an update, which has no data for a row. The row is built before the
    // erase below.
    if (race_on && !car.entry.empty() && !car.u.empty() && !car.finished_at) {
      Record row = row_basic_(car);
      row["dnf"] = "отключился";
      retired[car.idx] = std::move(row);
    }
    it = cars.erase(it);
  }
  for (int idx : ids) cars.try_emplace(idx, idx);
}

void State::on_entry_car(const Record& e) {
  base::MutexLock g(lock_);
  const std::optional<int64_t> idx64 = base::whole(e, "idx");
  if (!idx64) return;
  const int idx = static_cast<int>(*idx64);
  Car& car = cars.try_emplace(idx, idx).first->second;
  // Compared before the entry is overwritten. An empty old entry means a newly listed car, not a
  // changed one.
  if (!car.entry.empty() && penalty_identity_(car.entry) != penalty_identity_(e)) {
    // Another car in the same slot.
    clear_car_penalties_(car);
    if (car.dnf == "DQ") car.dnf.clear();
  }
  // The order matters: first the entry, then the saved penalties, then the parked packets, so that
  // these reach a car that is named and has its earlier penalties back.
  car.entry = e;
  restore_car_penalties_(car);
  flush_penalty_packets_(idx);
  // A car returning under the same number is no longer retired; a different number in the slot
  // leaves the retired row in place.
  auto r = retired.find(idx);
  if (r != retired.end() &&
      base::value_or_null(r->second, "number") == base::value_or_null(e, "number")) {
    retired.erase(r);
  }
}

void State::on_track(const Record& tr) {
  base::MutexLock g(lock_);
  const std::string old_name = base::text(track, "name");
  const std::string new_name = base::text(tr, "name");
  // Skipped for the first track received. On a change, the null key also makes on_event_ park
  // penalties until on_realtime has begun the new session.
  if (!old_name.empty() && new_name != old_name) {
    penalty_saved_.clear();
    session_key_ = nullptr;
  }
  track = tr.is_object() ? tr : Record::object();
  // Zero weight marks a bin as empty, which track_map reports as null; the higher version tells
  // readers that the outline changed.
  if (new_name != map_track_) {
    map_track_ = new_name;
    for (auto& bin : map_) bin = {0.0, 0.0, 0.0};
    ++map_ver;
  }
}

void State::on_event(const Record& ev) {
  base::MutexLock g(lock_);
  on_event_(ev);
}

// Handles one game event with lock_ held by the caller. Parked penalties and duplicates return
// early and so do not reach the event feed at this point.
void State::on_event_(const Record& ev) {
  const std::string type = base::text(ev, "type");
  if (type == "lap" || type == "best_personal" || type == "none") return;
  Record e = ev.is_object() ? ev : Record::object();
  {
    const double now = clock_.now_mono();
    const std::optional<int64_t> car_idx = base::whole(e, "car");
    Car* car = nullptr;
    if (car_idx) {
      auto it = cars.find(static_cast<int>(*car_idx));
      if (it != cars.end()) car = &it->second;
    }
    // A penalty cannot be assigned until the session, the car and its entry are known. Parking is
    // limited by the total across cars; beyond PENALTY_DEFERRED_MAX the packet is dropped.
    if (type == "penalty" && car_idx && *car_idx >= 0 &&
        (penalty_wait_realtime_ || !car || car->entry.empty() || session_key_.is_null())) {
      if (deferred_count_() < PENALTY_DEFERRED_MAX)
        penalty_deferred_[static_cast<int>(*car_idx)].push_back(e);
      return;
    }
    e["number"] = car_number_(car);
    if (type == "penalty" && car) {
      // penalty_ has three outcomes: false marks a duplicate, an object is attached to the event,
      // and any other value lets the event through without one.
      Record p = penalty_(*car, e);
      if (p.is_boolean() && !p.get<bool>()) return;  // a duplicate leaves no trace
      if (p.is_object()) e["penalty"] = std::move(p);
    }
    if (type == "accident" || type == "penalty") {
      std::string name, first;
      if (car) {
        const Record* drivers = base::field(car->entry, "drivers");
        if (drivers && drivers->is_array() && !drivers->empty()) {
          // A missing or out-of-range driver index falls back to the first driver, so the lookup
          // below stays inside the array.
          int64_t d = base::whole(car->u, "driverIdx").value_or(0);
          if (d < 0 || d >= static_cast<int64_t>(drivers->size())) d = 0;
          const Record& drv = (*drivers)[static_cast<size_t>(d)];
          name = name_part(drv, "last");
          first = name_part(drv, "first");
        }
      }
      // Incidents are numbered apart from events. Invalid UTF-8 in the message is replaced before
      // it is cut to length.
      Record inc = {{"id", ++inc_id_},
                    {"type", type},
                    {"car", base::value_or_null(e, "car")},
                    {"number", e["number"]},
                    {"name", name},
                    {"first", first},
                    {"msg", base::utf8_cut(base::utf8_replace_invalid(base::text(e, "msg")),
                                           kIncidentMsgChars)},
                    {"timeMs", base::number(e, "timeMs") ? e["timeMs"] : Record(0)},
                    {"sessionMs", session_now_()},
                    {"mono", now},
                    {"at", clock_.now_wall()}};
      incidents.push_back(std::move(inc));
      while (incidents.size() > kIncidentRing) incidents.pop_front();
    }
    // An accident moves the camera only with both settings on and outside a replay, where the live
    // car on screen is not the point.
    if (type == "accident" && car && base::py::truthy(base::value_or_null(ui_, "dirAccidents")) &&
        base::py::truthy(base::value_or_null(ui_, "director")) &&
        !base::py::truthy(base::value_or_null(session, "replay"))) {
      focus_(car->idx, "", "", "авария");
      dir_next_ = now + 10.0;
    }
  }
  add_event_(e);
}

void State::push_event(const Record& ev) {
  base::MutexLock g(lock_);
  add_event_(ev);
}

// Callers hold lock_; push_event is the entry for those that do not. An id or at already in the
// record is overwritten, and ids go on growing when old events drop out.
void State::add_event_(const Record& ev) {
  Record e = ev;
  e["id"] = ++event_id_;
  e["at"] = clock_.now_wall();
  events.push_back(std::move(e));
  while (events.size() > kEventRing) events.pop_front();
}

Record State::car_number_(const Car* car) const {
  if (!car) return nullptr;
  return base::value_or_null(car->entry, "number");
}

// Estimates the session clock in milliseconds between updates, running on for at most one second.
// 60000 received 0.4 s ago gives 60400; received 4 s ago it gives 61000. A replay or a zero clock
// is returned as stored.
double State::session_now_() const {
  double t = base::number(session, "sessionTime").value_or(0.0);
  std::optional<double> at = base::number(session, "at");
  if (t > 0 && at && !base::py::truthy(base::value_or_null(session, "replay"))) {
    t += std::min(1000.0, (clock_.now_mono() - *at) * 1000.0);
  }
  return t;
}

// ---- Track outline ----

void State::set_outline(const Outline& points) {
  // Too short an outline is ignored and the present map stays.
  if (points.size() < 10) return;
  base::MutexLock g(lock_);
  Outline pts = resample(points, MAP_BINS);
  for (int k = 0; k < MAP_BINS; ++k) {
    // A bin holds weighted sums of x and y and the weight. Multiplying by MAP_BIN_FULL makes the
    // point count as a full bin, and track_map's division gives the same point back.
    map_[k] = {pts[k].first * MAP_BIN_FULL, pts[k].second * MAP_BIN_FULL, double(MAP_BIN_FULL)};
  }
  ++map_ver;
}

size_t State::deferred_penalties() const {
  base::MutexLock g(lock_);
  return deferred_count_();
}

// Counts events, not cars: three parked for car 4 and one for car 9 make 4. The caller holds
// lock_.
size_t State::deferred_count_() const {
  size_t n = 0;
  for (const auto& [idx, evs] : penalty_deferred_) n += evs.size();
  return n;
}

Record State::track_map() const {
  base::MutexLock g(lock_);
  Record pts = Record::array();
  for (const auto& bin : map_) {
    // Empty bins are sent as null rather than skipped, so a position in the list still equals the
    // bin number.
    if (bin[2] <= 0) {
      pts.push_back(nullptr);
    } else {
      pts.push_back(Record::array(
          {base::py::round(bin[0] / bin[2], 1), base::py::round(bin[1] / bin[2], 1)}));
    }
  }
  return Record{{"ver", map_ver}, {"track", base::text(track, "name")}, {"pts", std::move(pts)}};
}

// ---- Site roster and pilot matching ----

void State::set_korvelta(const Record& roster, const std::string& error) {
  base::MutexLock g(lock_);
  // A roster that is not an object reports a failed sync: the status changes, while pilots and
  // entries of the last good one stay in use.
  if (!roster.is_object()) {
    kv_status["ok"] = false;
    kv_status["error"] = error;
    return;
  }
  static const Record kEmpty = Record::array();
  const Record* pilots = base::field(roster, "pilots");
  if (!pilots || !pilots->is_array()) pilots = &kEmpty;
  kv_pilots.clear();
  kv_by_name.clear();
  kv_by_last.clear();
  for (const auto& p : *pilots) {
    if (!p.is_object() || !p.contains("id")) continue;
    kv_pilots[key_text(p["id"])] = p;
  }
  for (const auto& p : *pilots) {
    if (!p.is_object() || !p.contains("id")) continue;
    const std::string first = name_part(p, "first");
    const std::string last = name_part(p, "last");
    for (const std::string& k :
         {norm(first + last), norm(last + first), norm(name_part(p, "name"))}) {
      // If two pilots share a key, the first in the roster keeps it.
      if (!k.empty()) kv_by_name.try_emplace(k, p);
    }
    // Namesakes are collected instead of overwritten, so match_ can tell a unique last name from
    // an ambiguous one.
    kv_by_last[norm(last)].push_back(p);
  }
  kv_entries.clear();
  const Record* entries = base::field(roster, "entries");
  if (entries && entries->is_array()) {
    for (const auto& e : *entries) {
      // A repeated number replaces the earlier entry.
      if (e.is_object() && e.contains("number")) kv_entries[key_text(e["number"])] = e;
    }
  }
  kv_status = {{"ok", true},
               {"count", kv_pilots.size()},
               {"event", base::value_or_null(roster, "event")},
               {"error", ""}};
}

// Leaves ok as it was, unlike a failed set_korvelta, so a text can be shown beside a roster that
// is still valid.
void State::set_kv_error(const std::string& error) {
  base::MutexLock g(lock_);
  kv_status["error"] = error;
}

// Finds the site pilot for a driver, from the strongest evidence to the weakest: the crew entered
// under the car number, then the full name across the roster, then a last name that is unique
// there. Returns null when none fits.
Record State::match_(const Record& number, const Record& driver) const {
  const std::string first = name_part(driver, "first");
  const std::string last = name_part(driver, "last");
  const std::string full_key = norm(first + last);
  const std::string last_key = norm(last);

  auto entry = kv_entries.find(key_text(number));
  if (entry != kv_entries.end()) {
    std::vector<const Record*> crew;
    const Record* ids = base::field(entry->second, "drivers");
    if (ids && ids->is_array()) {
      for (const auto& id : *ids) {
        // Crew ids absent from the roster are skipped, so crew may be shorter than the entry's
        // list.
        auto p = kv_pilots.find(key_text(id));
        if (p != kv_pilots.end()) crew.push_back(&p->second);
      }
    }
    // A full-name match first: two crew members may share a last name.
    for (const Record* p : crew) {
      if (norm(name_part(*p, "first") + name_part(*p, "last")) == full_key) return *p;
    }
    for (const Record* p : crew) {
      if (norm(name_part(*p, "last")) == last_key) return *p;
    }
    // With a single known crew member the car number decides, even if the names differ.
    if (crew.size() == 1) return *crew.front();
  }
  // Both orders are tried, in case the game has first and last name swapped.
  for (const std::string& k : {full_key, norm(last + first)}) {
    auto it = kv_by_name.find(k);
    if (!k.empty() && it != kv_by_name.end()) return it->second;
  }
  // A last name without a Latin key (say, Cyrillic only) must not match the one roster pilot
  // whose last name has no key either.
  if (!last_key.empty()) {
    auto it = kv_by_last.find(last_key);
    // Two pilots with the same last name give no match rather than a guess.
    if (it != kv_by_last.end() && it->second.size() == 1) return it->second.front();
  }
  return nullptr;
}

// ---- Values written without the model lock ----

void State::set_briefing(Record briefing) {
  // These setters take shared_mu_ instead of lock_, so they need not wait for work on the model.
  base::MutexLock g(shared_mu_);
  briefing_ = briefing.is_object() ? std::move(briefing) : Record::object();
}

void State::set_wx(Record wx) {
  base::MutexLock g(shared_mu_);
  wx_ = wx.is_object() ? std::move(wx) : Record::object();
}

void State::set_flag(std::string flag) {
  base::MutexLock g(shared_mu_);
  flag_ = std::move(flag);
}

std::string State::flag() const {
  base::MutexLock g(shared_mu_);
  return flag_;
}

void State::set_site_status(std::string status) {
  base::MutexLock g(shared_mu_);
  site_status_ = std::move(status);
}

void State::set_results_saved(std::string text, bool ok) {
  const double at = clock_.now_wall();
  base::MutexLock g(shared_mu_);
  results_saved_ = {{"text", std::move(text)}, {"ok", ok}, {"at", at}};
}

Record State::replay_status() const {
  base::MutexLock g(shared_mu_);
  return replay_status_;
}

double State::replay_offset_ms() const {
  base::MutexLock g(shared_mu_);
  return replay_offset_ms_;
}

// ---- Camera focus and the shutter transition ----

void State::focus_(int idx, const std::string& cam_set, const std::string& cam,
                   const std::string& reason) {
  if (client_) {
    GameConnection* client = client_;
    const std::optional<int64_t> focused = base::whole(session, "focused");
    // An unknown focused car compares as different and goes through the transition. If the car is
    // already on screen, just the camera changes, so the command is sent at once without a
    // shutter.
    if (focused != idx) {
      transition_("driver",
                  [client, idx, cam_set, cam] { return client->set_focus(idx, cam_set, cam); });
    } else {
      base::Status st = client->set_focus(idx, cam_set, cam);
      if (!st.ok()) client->log("Команда ACC не отправлена: " + st.error());
    }
  }
  dir_recent_[idx] = clock_.now_mono();
  if (!reason.empty()) dir_info = reason;
}

void State::transition_(const std::string& kind, std::function<base::Status()> action) {
  const Record* setting = base::field(ui_, kind == "replay" ? "transReplay" : "transDriver");
  // Without a stored setting the shutter is on for "replay" and off for other kinds, such as
  // "driver".
  const bool on = setting ? base::py::truthy(*setting) : kind == "replay";
  std::function<void()> safe = safe_(client_, std::move(action));
  if (!on) {
    safe();
    return;
  }
  // A fresh id tells two successive transitions of the same kind apart. It is set before the
  // action is scheduled, so the shutter is announced ahead of the camera switch.
  ++trans_id_;
  transition = {{"id", trans_id_}, {"kind", kind}};
  // The delayed action runs with the model's lock held, as it does when the shutter is off.
  run_later_(TRANSITION_SWITCH_S, [this, safe = std::move(safe)] {
    base::MutexLock g(lock_);
    safe();
  });
}

}  // namespace overlay
