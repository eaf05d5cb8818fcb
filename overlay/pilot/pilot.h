#pragma once
// The pilot loop of korvelta-server --pilot: one Pilot follows the driver's own car through
// ACC's shared-memory pages on its thread "acc-shm", up to hz passes a second. For every new
// packet it keeps the lap and fuel accounting (measured laps, fuel per lap from this session,
// from the fuel history or from ACC, laps and fuel to the end), builds the HUD record `me`,
// hands the player car's shared-memory penalty to the race model, and publishes the fast
// packet (the FAST_KEYS of the HUD record) for the /fast stream when its bytes change.
//
// A measured lap is one whose fuel use counts: seen from its start line, no refuelling, never
// in the pit lane, no race-direction neutralisation ("fcy", "vsc", "sc", "red"), the count
// rising by exactly one, and more than 0.2 l but less than half the tank used.
//
// Pilot owns the driver-tool stores over the data folder: the fuel history, the lap telemetry
// recorder (tele, fed by every live packet; its writer thread hands clean laps to offer_best of
// the reference laps) and the reference laps (refs, whose prepared table gives the HUD's
// refDelta, refMs and ref; fetched again when the pair or the store's ver changes) and the
// track maps (maps, fed by every live packet and by the recorder's geometry hook). The own-car
// penalty notices (Tracker, SitePens) live under pen_mu_.
//
// The pilot snapshot (snapshot(), `me` of the pilot view) is the HUD record with the cars
// around the driver (`rel`: relative()) and the merged penalty notices (`pen`).
//
// Thread-safety: start() and stop() belong to the owner's thread; pass() and publish_fast()
// are the loop's (tests call them while the thread is not running). me(), combo(), fuel_api(),
// fast() and wait_fast() may be called from any thread: the HUD record and the static page's
// names are replaced whole under me_mu_, the fast packet under fast_mu_. The loop calls the
// race model (flag(), on_player_penalty) without holding any lock of its own. relative()
// takes the race model's lock for its whole run; snapshot() (the publisher's) takes it inside
// relative() and only afterwards pen_mu_, never both at once.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/component.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/mutex.h"
#include "overlay/game/records.h"
#include "overlay/game/shm.h"
#include "overlay/pilot/fuel_history.h"
#include "overlay/pilot/penalty_notices.h"
#include "overlay/pilot/reference.h"
#include "overlay/pilot/telemetry.h"
#include "overlay/pilot/trackmap.h"
#include "overlay/race/penalties.h"

namespace overlay {

class State;
struct Car;

// One other car of the relative view.
struct RelativeRow {
  int64_t idx = 0;
  double d = 0.0;    // wrapped lap-fraction difference to the own car: > 0 ahead
  double gap = 0.0;  // seconds, 2 decimals: > 0 ahead, <= 0 behind
  std::string lap;   // "up", "down" or ""
  int64_t pos = 0;
  Record number;  // the entry's number: an integer, or LMU's text
  std::string first, last, short_name;
  std::string cls, brand;
  bool pit = false;
  std::optional<int64_t> best_lap, last_lap;  // ms
  Record elo, rank;                           // of the matched site pilot, null without one

  Record to_json() const;
};

// The own car of the relative view with its broadcast penalties.
struct RelativeMe {
  int64_t idx = 0;
  int64_t pos = 0;
  Record number;  // null without an entry
  std::string cls;
  std::vector<std::string> bc_pens;     // labels of its game penalty records
  Record bc_pending = Record::array();  // copies of its game penalty records
  penalties::Presentation penalties;    // the model's view of it without the race direction
  std::vector<penalties::PenaltyEvent> penalty_events;  // the model's events of this car

  Record to_json() const;
};

// The cars around the driver: {me, ahead, behind}.
struct RelativeView {
  std::optional<RelativeMe> me;
  std::vector<RelativeRow> ahead, behind;

  Record to_json() const;
};

// The wrapped difference of two lap fractions, in [-0.5, 0.5).
double wrapped_diff(double a, double b);
// The monotonic time at which a race-model car last passed lap fraction s (interpolated
// inside the timing bucket), over its crossing times of the last laps; none when unknown.
std::optional<double> cross_time(const Car& car, double s);

// The HUD keys the fast packet carries, in its order.
inline constexpr std::array<std::string_view, 25> FAST_KEYS = {
    "cur",      "delta",    "estimated", "validLap", "inPitLane", "gear",  "rpm",
    "kmh",      "gas",      "brakeIn",   "limiter",  "tc",        "abs",   "map",
    "timeLeft", "lapNo",    "last",      "best",     "status",    "steer", "lock",
    "inPit",    "refDelta", "refMs",     "setupMenu"};

// Tyre pressure windows, psi [low, high]: dry by car class (a class not listed takes GT3's),
// and on rain tyres for every class.
using PressureWindow = std::array<double, 2>;
inline constexpr PressureWindow PRESSURE_GT3 = {26.5, 27.5};
inline constexpr PressureWindow PRESSURE_GT4 = {26.5, 27.5};
inline constexpr PressureWindow PRESSURE_WET = {29.5, 31.0};
PressureWindow pressure_window(std::string_view cls, bool rain_tyres);

// The car class of an ACC car model key: "GT4", "GT2", "CUP", "ST", "CHL", "TCX" or "GT3".
std::string car_class_of(std::string_view model);

// The reference lap the live delta runs against (name, time, source).
struct RefInfo {
  std::string name;
  int64_t ms = 0;
  std::string source;
  Record to_json() const;
};

// The HUD record: the driver's own car as the pilot pages see it. While the game is off only
// `status` ("off") is set and the record is {"status": "off"}. Times are ms, rounded values
// are doubles already rounded (ties to even), whole values integers.
struct Hud {
  std::string status = "off";
  std::string session;
  int64_t position = 0;
  int64_t laps = 0;
  int64_t lap_no = 0;
  std::optional<int64_t> cur, last, best, delta, estimated;
  bool valid_lap = false;
  int64_t sector = 0;
  std::optional<int64_t> last_sector, split;
  int64_t time_left = 0;
  std::string flag;
  std::vector<bool> global_yellow;  // empty, or three flags
  std::string penalty;
  double penalty_time = 0;
  bool in_pit = false;
  bool in_pit_lane = false;
  bool limiter = false;
  bool mandatory_pit_done = false;
  int64_t missing_pits = 0;
  int64_t tc = 0, tc_cut = 0, map = 0, abs = 0;
  double fuel = 0;
  std::optional<double> max_fuel, fuel_per_lap, laps_in_tank, laps_to_go, fuel_to_end, fuel_add;
  int64_t fuel_measured = 0;
  std::optional<int64_t> ref_lap;
  std::optional<std::string> fuel_source;
  std::optional<FuelStats> fuel_hist;
  int64_t gear = 0, rpm = 0, max_rpm = 0, kmh = 0;
  double gas = 0, brake_in = 0, steer = 0;
  int64_t lock = 0;
  std::array<double, 5> damage_body{};
  std::array<double, 4> damage_susp{};
  std::array<double, 4> psi{}, pad{};
  std::array<int64_t, 4> core{}, brake{};
  PressureWindow target{};
  bool wet = false;
  std::string compound;
  double air = 0, road = 0;
  std::string grip;
  std::array<std::string, 3> rain;
  std::array<int64_t, 3> rain_level{};
  std::optional<int64_t> stint_left;
  std::string car, cls = "GT3", track;
  std::optional<std::array<int64_t, 2>> pit_window;
  int64_t car_id = 0;
  double spline = 0;
  std::optional<int64_t> ref_delta, ref_ms;
  std::optional<RefInfo> ref;
  bool setup_menu = false;

  bool off() const { return status == "off"; }
  // The record, its 65 keys in order (only `status` while off).
  Record to_json() const;
  // The fast packet: the FAST_KEYS of the record in that order (null for the keys an "off"
  // record lacks), as compact JSON.
  std::string fast_packet() const;
};

// What the fuel estimate of one HUD record gives (fuelPerLap ... refLap).
struct FuelEstimate {
  std::optional<double> per_lap;  // unrounded
  std::optional<std::string> source;
  std::optional<double> ref;                      // reference lap time, ms
  std::optional<double> laps_to_go, to_end, add;  // rounded
};

class Pilot final : public base::Component {
 public:
  static constexpr double OFF_CLOSE_S = 10.0;    // the pages are released this long into "off"
  static constexpr double STATIC_EVERY_S = 5.0;  // the static page is read again this often
  static constexpr double SLOW_PAUSE_S = 1.0;    // the pause after a slow pass
  static constexpr size_t KEEP_LAPS = 5;         // measured laps held for the estimate

  struct Options {
    double hz = 30;                         // passes a second: whole, 0 gives 30, clamped to 10..60
    std::filesystem::path home;             // the data folder; empty: no stores
    std::optional<std::string> shm_prefix;  // page name prefix; none: KV_SHM_PREFIX
  };
  // The rate of a configured hz (whole part; 0 or not a number gives 30; clamped to 10..60).
  static int rate_of(double hz);

  Pilot(State& state, base::LogFn log, Options options,
        base::Clock& clock = base::SystemClock::instance());
  ~Pilot() override;
  Pilot(const Pilot&) = delete;
  Pilot& operator=(const Pilot&) = delete;

  // Starts the loop on the thread "acc-shm"; stop() joins it.
  base::Status start() override;
  void stop() override;

  // One pass of the loop; true when it was slow (no game, no physics page, a failure).
  bool pass();
  // Publishes the fast packet of the current record when its bytes changed.
  void publish_fast();

  int hz() const { return hz_; }
  // The current HUD record (never null).
  std::shared_ptr<const Hud> me() const EXCLUDES(me_mu_);
  // (car model, track) while the game is not off and a static page with both texts is held.
  std::optional<std::pair<std::string, std::string>> combo() const EXCLUDES(me_mu_);
  // {combos, current} for GET /api/fuel.
  Record fuel_api() const EXCLUDES(me_mu_);
  // The last fast packet ("" before the first) and its number.
  std::pair<uint64_t, std::string> fast() const EXCLUDES(fast_mu_);
  // Waits until the packet number differs from seen, at most timeout_s (or until stop()).
  std::pair<uint64_t, std::string> wait_fast(int64_t seen, double timeout_s) const
      EXCLUDES(fast_mu_);

  FuelHistory* fuel_hist() { return fuel_hist_.get(); }
  // The lap telemetry recorder and the reference laps; null without a data folder.
  telemetry::Recorder* tele() { return tele_.get(); }
  reference::References* refs() { return refs_.get(); }
  // The track maps; null without a data folder.
  trackmap::TrackMaps* maps() { return maps_.get(); }

  // The cars around the driver: {me, ahead, behind}, at most n on each side, from the race
  // model's broadcast cars. Takes the race model's lock.
  RelativeView relative(int n = 4) const EXCLUDES(pen_mu_);
  // The pilot snapshot: the HUD record, and while the game is not off `rel` (relative()) and
  // `pen` (the own-car penalty notices merged with the broadcast's penalty events).
  Record snapshot() EXCLUDES(pen_mu_);

  // The record of one packet, built as the loop builds it (public for tests and benchmarks).
  Hud build_hud(const shm::Graphics& g, const shm::Physics& p, const shm::Static* s);

 private:
  using SessionKey = std::pair<int32_t, int32_t>;  // (session, sessionIndex)

  void run_();
  void reset_session_(SessionKey key);
  void account_(const shm::Graphics& g, const shm::Physics& p);
  FuelEstimate estimate_(const shm::Graphics& g, const shm::Physics& p, const shm::Static* s,
                         const std::optional<FuelStats>& hist) const;
  std::optional<FuelStats> hist_stats_(const shm::Static* s);
  bool lap_observed_(const shm::Graphics& g, double now);
  // refDelta, refMs and ref of one record, with the lap observation.
  void ref_delta_(Hud& h, const shm::Graphics& g, const shm::Static* s);
  void set_me_(std::shared_ptr<const Hud> me) EXCLUDES(me_mu_);
  // The race-model car of the driver (the player car, else the focused car at the HUD's
  // position), or null. Caller holds the race model's lock.
  const Car* me_car_(const Hud& hud, double now) const;
  void share_static_() EXCLUDES(me_mu_);

  State& state_;
  const base::LogFn log_;
  base::Clock& clock_;
  const int hz_;
  std::unique_ptr<FuelHistory> fuel_hist_;  // with a data folder
  // The references and the track maps outlive the recorder, whose writer calls offer_best and
  // offer_lap until it is joined; the track maps' threads, which read the recorder, are joined
  // in the destructor before it goes.
  std::unique_ptr<reference::References> refs_;
  std::unique_ptr<trackmap::TrackMaps> maps_;
  std::unique_ptr<telemetry::Recorder> tele_;

  // The loop's own fields (thread acc-shm, or the test that calls pass()).
  shm::Reader reader_;
  std::optional<shm::Static> static_;
  double static_at_ = 0.0;
  std::optional<double> off_since_;
  std::optional<std::pair<int32_t, int32_t>> pid_;
  std::optional<SessionKey> session_;
  std::optional<int64_t> laps_seen_;
  std::optional<double> lap_fuel0_;
  bool lap_clean_ = true;
  std::optional<double> last_fuel_;
  std::deque<double> fuel_laps_;
  std::deque<int64_t> lap_times_;
  std::optional<int64_t> ol_laps_, ol_t_;
  bool ol_ok_ = false;
  double ol_at_ = 0.0;
  std::optional<double> ol_drop_;
  std::optional<std::pair<std::string, std::string>> hist_key_;
  std::optional<FuelStats> hist_;
  std::optional<std::tuple<std::string, std::string, int64_t>> ref_key_;
  std::shared_ptr<const reference::Live> ref_;
  bool tele_err_ = false;
  bool map_err_ = false;

  // Shared with the HTTP threads and the publisher.
  mutable base::Mutex me_mu_;
  std::shared_ptr<const Hud> me_ GUARDED_BY(me_mu_);
  // carModel and track of the static page held; none while no static page is held.
  std::optional<std::pair<std::string, std::string>> static_names_ GUARDED_BY(me_mu_);

  mutable base::Mutex fast_mu_;
  mutable base::CondVar fast_cond_;
  std::string fast_ GUARDED_BY(fast_mu_);
  uint64_t fast_seq_ GUARDED_BY(fast_mu_) = 0;
  bool fast_stop_ GUARDED_BY(fast_mu_) = false;

  // The own-car penalty notices: the loop's readings and the publisher's snapshot.
  mutable base::Mutex pen_mu_;
  penalties::Tracker pen_ GUARDED_BY(pen_mu_);
  penalties::SitePens site_pens_ GUARDED_BY(pen_mu_);

  base::Mutex run_mu_;
  base::CondVar run_cv_;
  bool stop_ GUARDED_BY(run_mu_) = false;
  std::thread thread_;
};

}  // namespace overlay
