#pragma once
// The race model of one process: everything known about the race on air. The game clients feed
// it through the GameHandler callbacks; the publisher and the bridge read it through snapshot()
// after advance(); control commands change it; the driver tools read its cars under its lock.
//
// Thread-safety: one plain lock (lock(), not re-entrant) guards every field of the model and of
// every Car. Each callback, snapshot(), track_map() and set_korvelta() takes it for its whole
// work; command() takes it for the command's work on the model and releases it before the
// page settings or a preset are written (those wait, a bounded time, for the file's lock,
// which another program may hold). The model's fields are private; other modules read them
// through the snapshot and the few public reads below. Functions marked REQUIRES(lock_) run with it
// held and never take it again; Clang's thread-safety analysis checks both. A few values are
// written by server threads without that lock (briefing, weather, site flag, site push status,
// results-image status); they sit behind a small mutex of their own, taken after lock() and never
// the other way round. snapshot() returns a typed copy: nothing in it is shared with the model, so
// it is serialised after the lock is gone. Lock order: lock() before the lock of Presets, of the
// flag feed and of the game clients. The model calls the game client while it holds lock(), but
// only calls that cannot block (status reads, a command queued or sent as one datagram); the client
// never holds its own lock while it calls the model. The shutter's delayed actions and the replay
// watcher's steps run on the model's timer with lock() held.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/result.h"
#include "base/timer_queue.h"
#include "overlay/game/game.h"
#include "overlay/game/records.h"
#include "overlay/race/car_number.h"
#include "overlay/race/director.h"
#include "overlay/race/flagfeed.h"
#include "overlay/race/lap_timing.h"
#include "overlay/race/page_settings.h"
#include "overlay/race/penalty_keeper.h"
#include "overlay/race/replay.h"
#include "overlay/race/results.h"
#include "overlay/race/retirement.h"
#include "overlay/race/roster.h"
#include "overlay/race/snapshot_version.h"
#include "overlay/race/state_snapshot.h"

namespace overlay {

class Presets;

// Bins of the track outline per lap.
inline constexpr int MAP_BINS = 240;
// Samples after which an outline bin is full and takes no more (a bin set from a whole outline
// counts as full).
inline constexpr int MAP_BIN_FULL = 40;
// Seconds between raising a shutter transition and the camera call behind it.
inline constexpr double TRANSITION_SWITCH_S = 0.85;

// n points evenly spaced along the closed contour pts (the closing segment counts).
Outline resample(const Outline& pts, int n);

// One entry of the race, keyed by its car index in the model's table of cars. Only State creates
// cars. Every field is guarded by State::lock().
struct Car {
  explicit Car(int index) : idx(index) {}

  int idx;              // ACC car index, or LMU slot id
  int64_t entered = 0;  // the order in which the car entered the model's cars (1 for the first)
  std::optional<EntryListCar> entry;   // the last EntryListCar; none before the first
  std::optional<RealtimeCarUpdate> u;  // the last RealtimeCarUpdate, as received
  double updated = 0.0;                // monotonic seconds of the last car record

  // Own timing: the lap counter over the lap-fraction wraps, the clamped fraction and the
  // crossing times of about the last KEEP_LAPS laps.
  LapTiming timing;

  int pits = 0;                     // pit stops in the race
  bool in_pit = false;              // in the pit box or pit entry at the last race update
  std::optional<int64_t> grid_pos;  // starting position, from the first race update
  std::array<std::optional<int64_t>, 3> best_splits;  // best sector times, ms
  std::optional<int64_t> last_lap_seen;  // game lap count at which sectors were last taken

  std::optional<double> pit_t0;      // monotonic time of pit-lane entry; empty outside a visit
  double pit_stop = 0.0;             // seconds below 3 km/h in the current visit
  double pit_prev = 0.0;             // monotonic time of the previous update in the lane
  std::optional<PitVisit> last_pit;  // the last counted visit

  int vmax = 0;  // top speed, km/h
  Retirement dnf = Retirement::running;
  std::optional<double> finished_at;  // session ms at the chequered flag
  int64_t finish_laps = 0;            // lap count frozen at the flag, then at the finish
  std::optional<double> slow_since;   // monotonic time since which below 5 km/h

  // Penalties (kept by PenaltyKeeper).
  penalties::PenaltyRecords pens;  // open game penalty records
  bool pen_dsq = false;
  std::string pen_dsq_id;
  Retirement pen_before_dsq = Retirement::running;  // the mark before the disqualification
  Record shm_penalty = nullptr;                     // the player car's shared-memory penalty
  bool shm_penalty_seen = false;
};

class State : public GameHandler {
 public:
  using SaveFn = PageSettings::SaveFn;
  // Runs fn after delay_s seconds on some other thread (the shutter transition's timer).
  using RunLater = std::function<void(double delay_s, std::function<void()> fn)>;

  // ui: the page settings (ui.json laid over the page defaults); save_ui is called with the
  // whole settings object after every change a command makes, once the command has released
  // the model's lock; the command answers how the save went. clock and rng must outlive the
  // model. The owner then calls set_client (and the server set_presets) before any game
  // client starts.
  State(Record ui, SaveFn save_ui, base::Clock& clock, base::Random& rng);
  // The same with a save that keeps what another process wrote to the file (PageSettings).
  State(Record ui, PageSettings::MergeFn save_ui, base::Clock& clock, base::Random& rng);
  // Without saving (tests, tools).
  State(Record ui, std::nullptr_t, base::Clock& clock, base::Random& rng)
      : State(std::move(ui), SaveFn(), clock, rng) {}
  // Stops the model's timer (see stop()).
  ~State() override;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The game connection (the multiplexer, GameClient); set once before the clients start.
  // Game and mode are read from it when it is a GameClient.
  void set_client(GameConnection* client) { client_ = client; }
  GameConnection* client() const { return client_; }
  // The preset store; set once by the server before the threads start.
  void set_presets(Presets* presets) { presets_ = presets; }
  Presets* presets() const { return presets_; }
  // Replaces the shutter transition's timer (tests run the delayed action by hand). By
  // default the delayed actions go to one ordered timer queue with a thread of its own
  // ("shutter"), started at the first delayed action: they run in the order they fall due.
  void set_run_later(RunLater run_later) { run_later_ = std::move(run_later); }
  // Stops the timer: joins its thread and drops the delayed actions not yet run, so none of
  // them outlives the model or reaches a client that is gone. Call it before the game client
  // is destroyed, and never while holding lock(). Idempotent; the destructor calls it.
  void stop();

  // The model's lock (held by the callers of the REQUIRES(lock_) reads below).
  base::Mutex& lock() const RETURN_CAPABILITY(lock_) { return lock_; }

  // "acc" or "lmu": the game on air.
  std::string game() const;
  // The client's game mode ("auto", "acc", "lmu"), or game() when it has none.
  std::string game_mode() const;

  // A copy of the page settings as of the last change. Reads a published copy under a small
  // lock of its own (never lock()), so any thread may call it at any time.
  Record ui() const EXCLUDES(lock_);

  // GameHandler.
  void on_connect(bool readonly, const std::string& game = "ACC") override EXCLUDES(lock_);
  void on_disconnect() override EXCLUDES(lock_);
  void on_realtime(const RealtimeUpdate& update) override EXCLUDES(lock_);
  void on_entry_list(const std::vector<int>& cars) override EXCLUDES(lock_);
  void on_entry_car(const EntryListCar& entry) override EXCLUDES(lock_);
  void on_car(const RealtimeCarUpdate& update) override EXCLUDES(lock_);
  // The cars of one poll under one hold of the lock, all with the arrival time read before it.
  void on_cars(std::span<const RealtimeCarUpdate> updates) override EXCLUDES(lock_);
  void on_track(const TrackData& track) override EXCLUDES(lock_);
  void on_event(const BroadcastingEvent& event) override EXCLUDES(lock_);
  void set_outline(const Outline& points) override EXCLUDES(lock_);

  // Appends a copy of ev with `id` (the next event number) and `at` (wall seconds) to the
  // event ring (newest 30).
  void push_event(const Record& ev) EXCLUDES(lock_);

  // The site roster: {pilots: [...], entries: [...], event}. Null marks the roster failed with
  // error and keeps the last good indexes.
  void set_korvelta(const Record& roster, const std::string& error = "") EXCLUDES(lock_);
  // Sets the roster status's error text (after a fall-back to a cached roster).
  void set_kv_error(const std::string& error) EXCLUDES(lock_);
  // Whether the roster holds site pilots, and the site pilot of an id (text), or null.
  bool has_site_pilots() const EXCLUDES(lock_);
  Record site_pilot(const std::string& id) const EXCLUDES(lock_);
  // The name of the track on air ("" before the first TrackData).
  std::string track_name() const EXCLUDES(lock_);
  // The race-direction flag feed (it guards itself; call it without lock()).
  FlagFeed& flags() { return flag_feed_; }
  const FlagFeed& flags() const { return flag_feed_; }

  // {ver, track, pts}: the outline, MAP_BINS points [x, y] (one decimal) or null.
  Record track_map() const EXCLUDES(lock_);
  // Game penalty messages waiting for their car.
  size_t deferred_penalties() const EXCLUDES(lock_);

  // The model's automatic steps, run once per publisher pass before the snapshot: the
  // automatic director (only while it is on and due) and the automatic results. Takes lock();
  // the only calls it makes out of the model queue a command to the game client.
  void advance() EXCLUDES(lock_);
  // The published view of the model (see state_snapshot.cc): a read that changes nothing the
  // snapshot shows. Takes lock() while it copies; the result shares nothing with the model.
  Snapshot snapshot() const EXCLUDES(lock_);
  // A count that stays the same for as long as snapshot() would show the same: raised by every
  // change to the model and to what the snapshot reads beside it (the game connection's status,
  // the flag feed, the presets, the values written without lock()), and at every call while
  // time alone moves a value the last snapshot showed (a car's age, a running session clock,
  // fresh weather, a flag test, a fresh race-control packet). Read it before snapshot(): a
  // change between the two raises it again, so the next read differs.
  uint64_t snapshot_version() const EXCLUDES(lock_);

  // Values written by server threads without lock().
  void set_briefing(Record briefing);
  void set_wx(Record wx);  // {rain: [..], grip, t (monotonic)} or {}
  void set_flag(std::string flag);
  std::string flag() const;
  void set_site_status(std::string status);
  void set_results_saved(std::string text, bool ok);
  // The instant replay's last status {text, ok, at} and its learned offset, ms.
  Record replay_status() const EXCLUDES(lock_);
  double replay_offset_ms() const EXCLUDES(lock_);

  // Control commands (state_commands.cc): cmd is the posted object ({"cmd": name, ...}); the
  // result is the reply ({"ok": true}, {"ok": false[, "error": text]}, ...), or an argument
  // failure (a required argument missing, a value that does not convert, a body nested too
  // deeply) that the caller answers as {"ok": false, "error": failure text}. Takes lock() for
  // the whole command, the save of the settings and the preset store included.
  base::Result<Record> command(const Record& cmd) EXCLUDES(lock_);

  // Penalties: the shared-memory penalty of the player's car (pilot loop) and the race
  // direction's penalty lists (server's penalty loop). Take lock().
  void on_player_penalty(int idx, int code, double seconds);
  void set_site_pens(const Record& data);
  // The penalty presentation of a car's row: pens, penList, penaltyState,
  // pendingPenaltySeconds, pendingPenaltyTypes, is_dsq. Caller holds lock().
  Record car_penalties(const Car& car, bool include_site = true) const REQUIRES(lock_);
  CarPenalties car_penalty_view(const Car& car, bool include_site = true) const REQUIRES(lock_);

  // The results table last built (automatically or on command), or null before the first.
  Record last_results() const EXCLUDES(lock_);

  // Reads for the driver tools (the pilot's cars around the driver); caller holds lock().
  const std::map<int, Car>& cars_locked() const REQUIRES(lock_) { return cars_; }
  // The focused car and the session type of the session on air; none before the first.
  std::optional<int> focused_locked() const REQUIRES(lock_) {
    return session_ ? std::optional<int>(session_->focused) : std::nullopt;
  }
  std::optional<int> session_type_locked() const REQUIRES(lock_) { return session_type_(); }
  // Laps plus lap fraction of a car, by its own lap counter.
  double progress_locked(const Car& car) const REQUIRES(lock_) { return progress_(car); }
  // The site pilot of a car number and driver; null without site pilots or without a match.
  Record site_match_locked(const Record& number, const Driver& driver) const REQUIRES(lock_);
  // The model's penalty events whose car is idx, in the model's order.
  std::vector<penalties::PenaltyEvent> penalty_events_locked(int idx) const REQUIRES(lock_);

 private:
  // The tests reach the model's internals through this one peer (tests/state_peer.h).
  friend class StateTestPeer;

  // Standings and gaps; caller holds lock().
  std::vector<const Car*> order_() const REQUIRES(lock_);
  Retirement effective_dnf_(const Car& car) const REQUIRES(lock_);
  double progress_(const Car& car) const REQUIRES(lock_);
  std::optional<double> gap_(const Car& car, const Car& ref) const REQUIRES(lock_);
  std::vector<SnapshotRow> rows_() const REQUIRES(lock_);
  // The results row of a car without `gap` and `place`.
  ResultsRow row_basic_(const Car& car) const REQUIRES(lock_);
  // (car name, brand, class) of an entry.
  static std::array<std::string, 3> carinfo_(const EntryListCar& entry);
  // ACC's session time now, ms: the last sessionTime plus the time since it arrived (at most
  // 1 s) while it is above 0 and no replay plays. Caller holds lock().
  double session_now_() const REQUIRES(lock_);

  // Focuses the game camera on car idx (through the shutter of kind "driver" when it is another
  // car), records the focus time and, when given, the reason. Caller holds lock().
  void focus_(int idx, const std::string& cam_set = "", const std::string& cam = "",
              const std::string& reason = "") REQUIRES(lock_);
  // Runs action now, or behind the shutter of kind ("driver" or "replay") when the page
  // settings turn that shutter on; either way with lock() held. Caller holds lock().
  void shutter_(const std::string& kind, std::function<base::Status()> action) REQUIRES(lock_);
  // A callable that runs action and logs its failure (a failed status or an exception)
  // through the client's log as "Команда ACC не отправлена: ..."; the failure goes no further.
  static std::function<void()> safe_(GameConnection* client, std::function<base::Status()> action);

  // ---- The race model, guarded by lock(). ----
  TrackData track_ GUARDED_BY(lock_);  // the last TrackData
  std::optional<RealtimeUpdate> session_
      GUARDED_BY(lock_);                       // the last RealtimeUpdate; none before the first
  double session_at_ GUARDED_BY(lock_) = 0.0;  // monotonic arrival time of session
  std::map<int, Car> cars_ GUARDED_BY(lock_);
  int64_t cars_entered_ GUARDED_BY(lock_) = 0;        // cars made so far (Car::entered)
  std::deque<RaceEvent> events_ GUARDED_BY(lock_);    // newest 30
  std::deque<Incident> incidents_ GUARDED_BY(lock_);  // newest 40
  std::array<std::optional<int64_t>, 3> session_best_splits_ GUARDED_BY(lock_);
  std::optional<TopSpeed> vmax_ GUARDED_BY(lock_);  // session top speed
  std::map<int, ResultsRow> retired_
      GUARDED_BY(lock_);                     // car index -> results row of a car that left a race
  std::string game_flag_ GUARDED_BY(lock_);  // the flag the game reports (LMU)
  int64_t map_ver_ GUARDED_BY(lock_) = 0;

  // Settings, control and publishing.
  Transition transition_ GUARDED_BY(lock_);
  std::vector<std::string> windows_ GUARDED_BY(lock_);  // window titles of the desktop host
  std::string active_preset_ GUARDED_BY(lock_);

  // The race-direction flag feed (fed by the server; has its own lock).
  FlagFeed flag_feed_;

  // The command table (state_commands.cc).
  struct Commands;
  // The preset commands. They take lock() for what they read or change of the model, and call
  // the store's changes without it: a change waits for presets.json's lock.
  Record preset_cmd_(const std::string& name, const Record& cmd) EXCLUDES(lock_);
  // Saves the page settings up to change `change` (PageSettings::changed) without lock(): the
  // wait for ui.json's lock and the write happen outside it, one save at a time; a save that
  // waited behind one which wrote its change takes that one's answer.
  base::Status save_ui_(uint64_t change) EXCLUDES(lock_, ui_save_mu_);
  // The results table of that kind (null: by the session type); stored as last_results.
  // Caller holds lock().
  ResultsTable build_results_(const Record& kind = nullptr) REQUIRES(lock_);
  // An instant replay of car from start_ms for dur_ms, described by what; the reply of the
  // request. Caller holds lock().
  Record request_replay_(double start_ms, double dur_ms, int car, const std::string& what)
      REQUIRES(lock_);

  // Hands the waiting game penalty messages of car idx back to on_event_ once the car can
  // take them (state_penalties.cc).
  void flush_penalty_packets_(int idx) REQUIRES(lock_);

  // The passes of the automatic director and the automatic results; called by advance().
  void direct_(const std::vector<SnapshotRow>& rows) REQUIRES(lock_);
  // True when it showed a results table.
  bool auto_results_() REQUIRES(lock_);

  // Snapshot helpers (state_snapshot.cc); caller holds lock().
  void class_laps_(SnapshotRow& row, const Car& car, const Car& class_leader) const REQUIRES(lock_);
  SnapshotRow row_(const Car& car, std::optional<int64_t> pos, Retirement dnf, double now) const
      REQUIRES(lock_);
  SnapshotSession session_object_(double now, double running, bool acc) const REQUIRES(lock_);

  // on_event and push_event with lock() held.
  void on_event_(const BroadcastingEvent& event) REQUIRES(lock_);
  void add_event_(RaceEvent::Body ev) REQUIRES(lock_);

  // The steps of a car update (state_car.cc), in the order on_car runs them; caller holds
  // lock(). What the steps share of one update: its arrival time, the car's previous record
  // (its place and time), the session flags and the car's number.
  struct CarPass {
    double now = 0.0;
    bool had_prev = false;
    std::string prev_loc;  // "" without a previous record
    double prev_x_m = 0.0, prev_y_m = 0.0;
    double prev_t = 0.0;  // the previous `updated`
    std::optional<int> type;
    int64_t phase = 0;
    bool racing = false;  // a race, session running
    bool live = false;    // no replay
  };
  // The steps above for one update that arrived at `now`.
  void car_update_(const RealtimeCarUpdate& update, double now) REQUIRES(lock_);
  // Stores the record and its arrival time; what the steps below share.
  CarPass take_car_record_(Car& car, const RealtimeCarUpdate& update, double now) REQUIRES(lock_);
  // The time since which the car runs below 5 km/h.
  void slow_clock_(Car& car, double now) REQUIRES(lock_);
  // A sample of the track outline.
  void outline_sample_(const RealtimeCarUpdate& u) REQUIRES(lock_);
  // In a race from the green flag on: the ACC teleport to the pits, the chequered flag, LMU's
  // finish status and the finish.
  void retire_or_finish_(Car& car, const CarPass& pass) REQUIRES(lock_);
  // While racing: the starting position and the pit stops.
  void count_pit_stops_(Car& car, const CarPass& pass) REQUIRES(lock_);
  // Live: the pit-lane visit, its record and its "pit" event.
  void time_pit_lane_(Car& car, const CarPass& pass) REQUIRES(lock_);
  // Live: the car's and the session's top speed and the "speed" event.
  void top_speed_(Car& car, const CarPass& pass) REQUIRES(lock_);
  // The car's and the session's best sectors, once per game lap count.
  void best_sectors_(Car& car) REQUIRES(lock_);

  // Holds lock() for a change to the model and raises the count of changes before it lets go.
  // Every call that may change what the snapshot shows takes the lock this way.
  class SCOPED_CAPABILITY Change {
   public:
    explicit Change(State& state) ACQUIRE(state.lock_) : state_(state) { state_.lock_.lock(); }
    ~Change() RELEASE() {
      state_.changed_();
      state_.lock_.unlock();
    }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

   private:
    State& state_;
  };
  void changed_() { changes_.fetch_add(1, std::memory_order_release); }

  // Fields of the session on air; nullopt (false) before its first record. Caller holds lock().
  std::optional<int> session_type_() const REQUIRES(lock_);
  std::optional<int> session_phase_() const REQUIRES(lock_);
  bool session_replay_() const REQUIRES(lock_) { return session_ && session_->replay; }

  void start_new_session_(const Record& key) REQUIRES(lock_);
  // The car of idx, made (and numbered in the order cars enter the table) when there is none.
  Car& car_at_(int idx) REQUIRES(lock_);
  Record car_number_(const Car* car) const REQUIRES(lock_);

  mutable base::Mutex lock_;
  base::Clock& clock_;
  base::Random& rng_;
  GameConnection* client_ = nullptr;  // set once before the threads start
  Presets* presets_ = nullptr;        // set once before the threads start

  Roster roster_ GUARDED_BY(lock_);

  // The page settings: values() and changed() under lock_; ui() reads published(), which
  // locks for itself. Their saves run one at a time under ui_save_mu_, taken before lock_.
  PageSettings ui_ GUARDED_BY(lock_);
  const PageSettings::MergeFn save_ui_fn_;
  base::Mutex ui_save_mu_ ACQUIRED_BEFORE(lock_);

  // The automatic director, the results and the instant replays with their outcome.
  Director director_ GUARDED_BY(lock_);
  Results results_ GUARDED_BY(lock_);
  InstantReplay replay_ GUARDED_BY(lock_);

  // Guarded by lock_.
  int64_t event_id_ GUARDED_BY(lock_) = 0;
  double vmax_evt_ GUARDED_BY(lock_) = 0.0;
  Record session_key_ GUARDED_BY(lock_) = nullptr;  // [game, event, session] of the session on air
  bool checkered_ GUARDED_BY(lock_) = false;
  double over_at_ GUARDED_BY(lock_) = 0.0;
  int64_t inc_id_ GUARDED_BY(lock_) = 0;
  std::array<std::array<double, 3>, MAP_BINS> map_
      GUARDED_BY(lock_){};  // [sum x, sum y, count] per bin
  std::string map_track_ GUARDED_BY(lock_);

  // Penalties of every car, their identities and events (penalty_keeper.h).
  PenaltyKeeper penalties_ GUARDED_BY(lock_){clock_};

  int64_t trans_id_ GUARDED_BY(lock_) = 0;
  double flag_test_ GUARDED_BY(lock_) = 0.0;

  // Written by server threads without lock_; guarded by shared_mu_ (taken after lock_).
  mutable base::Mutex shared_mu_ ACQUIRED_AFTER(lock_);
  Record briefing_ GUARDED_BY(shared_mu_) = Record::object();
  Record wx_ GUARDED_BY(shared_mu_) = Record::object();
  std::string flag_ GUARDED_BY(shared_mu_);
  std::string site_status_ GUARDED_BY(shared_mu_);
  Record results_saved_ GUARDED_BY(shared_mu_) = {{"text", ""}, {"ok", true}, {"at", 0.0}};

  // What snapshot_version() counts: every change to the model (Change) and to the values
  // behind shared_mu_, and the reader's memory of what the snapshots showed beside the model
  // and until when they hold with time alone.
  std::atomic<uint64_t> changes_{0};
  SnapshotVersion::Beside beside_() const;
  mutable SnapshotVersion version_ GUARDED_BY(lock_);

  // The shutter timer: delayed actions in due-time order on one thread, stopped by stop().
  RunLater run_later_;
  base::TimerQueue timers_{clock_};
};

}  // namespace overlay
