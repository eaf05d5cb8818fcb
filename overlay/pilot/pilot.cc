/*
 * Follows the player's car through ACC's shared memory and turns new packets into a HUD record,
 * lap and fuel figures, penalty notices and a compact fast packet. The loop thread repeats pass(),
 * which reads the pages, runs account_ first, then the stores, then build_hud, and publishes last.
 * The getters here hand other threads a shared pointer or a copy taken under me_mu_ or fast_mu_,
 * so a reader sees a whole record and not a half-written one. The stores exist only with a data
 * folder, hence the null tests before their use.
 */
#include "overlay/pilot/pilot.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "base/thread.h"
#include "overlay/race/state.h"

namespace overlay {

namespace {

constexpr double REFUEL_L = 0.3;   // a rise of the tank above this between packets is refuelling
constexpr double MIN_LAP_L = 0.2;  // a measured lap used more than this
constexpr double NO_TANK_L = 140;  // the tank assumed without a static page

bool neutralised(const std::string& flag) {
  return flag == "fcy" || flag == "vsc" || flag == "sc" || flag == "red";
}

}  // namespace

// Non-finite values go first because casting one to int is undefined. Truncation precedes the zero
// test, so 0.7 gives 30 rather than the minimum, while 5 and -3 give 10 and 144.9 gives 60.
int Pilot::rate_of(double hz) {
  if (!std::isfinite(hz)) return 30;
  const double w = std::trunc(hz);
  if (w == 0) return 30;
  return static_cast<int>(std::clamp(w, 10.0, 60.0));
}

Pilot::Pilot(State& state, base::LogFn log, Options options, base::Clock& clock)
    : state_(state),
      log_(std::move(log)),
      clock_(clock),
      hz_(rate_of(options.hz)),
      reader_(options.shm_prefix ? shm::Reader(*options.shm_prefix) : shm::Reader()),
      pen_(clock),
      site_pens_(clock) {
  if (!options.home.empty()) {
    fuel_hist_ = std::make_unique<FuelHistory>(options.home / "fuel_history.json", log_, clock_);
    refs_ = std::make_unique<reference::References>(options.home / "references", log_, clock_);
    tele_ = std::make_unique<telemetry::Recorder>(options.home / "telemetry", log_, clock_);
    // Created after tele_ and refs_, whose raw pointers it receives.
    maps_ = std::make_unique<trackmap::TrackMaps>(options.home / "trackmaps", tele_.get(),
                                                  refs_.get(), log_, clock_);
    // On the recorder's thread, after the lap is on disk; a failure is the recorder's to log.
    tele_->set_on_lap([this](const telemetry::TeleSession& s, const telemetry::LapRecord& lap) {
      auto r = refs_->offer_best(s, lap);
      if (!r) throw std::runtime_error(r.error());
    });
    tele_->set_on_geometry([this](const telemetry::TeleSession& s,
                                  const telemetry::LapRecord& lap) { maps_->offer_lap(s, lap); });
  }
  {
    // Readers get a non-null "off" record even before the first pass.
    base::MutexLock g(me_mu_);
    me_ = std::make_shared<const Hud>();
  }
  // Called for its clearing alone: the key is dropped right after, so the first packet opens a
  // session even if its own key is {0, 0}.
  reset_session_({0, 0});
  session_.reset();
}

// The loop must end first, as its passes call maps_->tick().
Pilot::~Pilot() {
  stop();
  if (maps_) maps_->stop();
}

base::Status Pilot::start() {
  if (thread_.joinable()) return base::err("acc-shm already runs");
  {
    base::MutexLock g(run_mu_);
    stop_ = false;
  }
  {
    base::MutexLock g(fast_mu_);
    fast_stop_ = false;
  }
  thread_ = std::thread(&Pilot::run_, this);
  return base::ok();
}

// Both flags are set under their mutexes before the notify, so a waiter cannot miss the change
// between its test and its sleep. Waiters in wait_fast() are released before the join, which may
// last as long as the current pass. A repeated call finds nothing to join, and start() may follow.
void Pilot::stop() {
  {
    base::MutexLock g(run_mu_);
    stop_ = true;
  }
  run_cv_.notify_all();
  {
    base::MutexLock g(fast_mu_);
    fast_stop_ = true;
  }
  fast_cond_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Pilot::run_() {
  base::set_thread_name("acc-shm");
  using Steady = std::chrono::steady_clock;
  const auto period =
      std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / hz_));
  const auto pause =
      std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(SLOW_PAUSE_S));
  auto next = Steady::now();
  base::MutexLock l(run_mu_);
  while (!stop_) {
    // The pass runs unlocked so that stop() can set stop_ meanwhile; the loop sees it at the next
    // test.
    l.unlock();
    // Stays true when pass() throws, so a failing read is retried after the long pause and not at
    // the full rate.
    bool slow = true;
    try {
      slow = pass();
    } catch (const std::exception& e) {
      log_(std::string("Пилот: ошибка чтения ACC: ") + e.what());
    }
    // A slow pass returns before its own publish, so the "off" record would otherwise not reach
    // the stream.
    if (slow) publish_fast();
    l.lock();
    if (slow) {
      run_cv_.wait_for(l, pause, [this] {
        run_mu_.assert_held();
        return stop_;
      });
      next = Steady::now();
      continue;
    }
    // Deadlines advance by whole periods, so the time a pass takes does not lower the rate: at 30
    // Hz a 10 ms pass is followed by a wait of about 23 ms.
    next += period;
    const auto now = Steady::now();
    if (next > now)
      run_cv_.wait_until(l, next, [this] {
        run_mu_.assert_held();
        return stop_;
      });
    else
      next = now;  // no catching up
  }
}

// Clearing laps_seen_ makes account_ treat the lap in progress as unmeasured, which also overrides
// the true given to lap_clean_ here.
void Pilot::reset_session_(SessionKey key) {
  session_ = key;
  {
    base::MutexLock g(pen_mu_);
    pen_.reset();
  }
  laps_seen_.reset();
  lap_fuel0_.reset();
  last_fuel_.reset();
  lap_clean_ = true;
  fuel_laps_.clear();
  lap_times_.clear();
  ol_laps_.reset();
  ol_t_.reset();
  ol_ok_ = false;
  ol_at_ = 0.0;
  ol_drop_.reset();
}

bool Pilot::pass() {
  const double now = clock_.now_mono();
  std::optional<shm::Graphics> g = reader_.graphics();
  if (!g || g->status == shm::STATUS_OFF) {
    if (!off_since_) off_since_ = now;
    if (now - *off_since_ > OFF_CLOSE_S) {
      // The game's pages live as long as someone holds them: let them go, and open the new
      // ones when the game starts again.
      reader_.close();
      if (static_) {
        static_.reset();
        share_static_();
      }
    }
    if (!me()->off()) set_me_(std::make_shared<const Hud>());
    return true;
  }
  off_since_.reset();
  std::optional<shm::Physics> p = reader_.physics();
  if (!p) return true;

  const std::pair<int32_t, int32_t> pid{g->packetId, p->packetId};
  // False keeps the normal rate, so a resumed game is noticed within one period. Either id
  // changing counts as new.
  if (pid_ && *pid_ == pid) return false;  // nothing new (pause, menus)
  pid_ = pid;
  if (!static_ || now - static_at_ > STATIC_EVERY_S) {
    static_ = reader_.static_page();
    static_at_ = now;
    share_static_();
  }

  account_(*g, *p);
  if (g->status == shm::STATUS_LIVE && tele_) {
    try {
      const auto name = shm::session_label(g->session);
      tele_->tick(*g, *p, static_ ? &*static_ : nullptr, name ? *name : std::string_view());
    } catch (const std::exception& e) {
      if (!tele_err_) log_(std::string("Телеметрия: ошибка записи круга: ") + e.what());
      tele_err_ = true;
    }
  }
  if (g->status == shm::STATUS_LIVE && maps_) {
    try {
      maps_->tick(*g, static_ ? &*static_ : nullptr);
    } catch (const std::exception& e) {
      if (!map_err_) log_(std::string("Карта трассы: ") + e.what());
      map_err_ = true;
    }
  }
  set_me_(std::make_shared<const Hud>(build_hud(*g, *p, static_ ? &*static_ : nullptr)));
  // The race model first, the announcement after: a view taken in between shows the old
  // toast beside the new badges rather than "served" beside the badge it served.
  if (g->status == shm::STATUS_LIVE)
    state_.on_player_penalty(g->playerCarID, g->penalty, static_cast<double>(g->penaltyTime));
  {
    // Unlike the model call above, this runs for every new packet, live or not.
    base::MutexLock l(pen_mu_);
    pen_.update(g->penalty, static_cast<double>(g->penaltyTime), now);
  }
  publish_fast();
  return false;
}

// Spoiling conditions are applied before the lap count is compared, so the packet that completes a
// lap can still disqualify it. With a 120 l tank, a clean lap from 50.0 to 47.1 l gives 2.9 l,
// between 0.2 and 60, and is kept.
void Pilot::account_(const shm::Graphics& g, const shm::Physics& p) {
  const double fuel = p.fuel;
  const int64_t laps = g.completedLaps;
  const SessionKey key{g.session, g.sessionIndex};
  if (!session_ || *session_ != key) reset_session_(key);
  if (!laps_seen_ || laps < *laps_seen_) {
    // The lap in progress when the loop starts, or when the count goes back, never counts.
    laps_seen_ = laps;
    lap_fuel0_ = fuel;
    lap_clean_ = false;
  }
  if (neutralised(state_.flag())) lap_clean_ = false;
  if (last_fuel_ && fuel > *last_fuel_ + REFUEL_L) {
    lap_clean_ = false;
    lap_fuel0_ = fuel;
  }
  if (g.isInPitLane != 0) lap_clean_ = false;
  last_fuel_ = fuel;
  if (laps <= *laps_seen_) return;

  // An unset or zero start level makes the result zero or negative, which fails the minimum below.
  const double used = (lap_fuel0_ && *lap_fuel0_ != 0 ? *lap_fuel0_ : 0.0) - fuel;
  const double cap =
      (static_ && static_->maxFuel > 0 ? static_cast<double>(static_->maxFuel) : NO_TANK_L) * 0.5;
  // A count jumping from 3 to 5 is refused, since the fuel of two laps would pass for one.
  if (lap_clean_ && laps == *laps_seen_ + 1 && used > MIN_LAP_L && used < cap) {
    fuel_laps_.push_back(used);
    if (fuel_laps_.size() > KEEP_LAPS) fuel_laps_.pop_front();
    std::optional<int64_t> ms;
    // A lap without a usable time still counts for fuel, so lap_times_ can be shorter than
    // fuel_laps_ and the two must not be paired by index.
    if (g.iLastTime > 0 && g.iLastTime < telemetry::LAP_MAX_MS) ms = g.iLastTime;
    if (ms) {
      lap_times_.push_back(*ms);
      if (lap_times_.size() > KEEP_LAPS) lap_times_.pop_front();
    }
    if (fuel_hist_ && static_) {
      fuel_hist_->add(shm::text(static_->carModel), shm::text(static_->track), used, ms);
      hist_key_.reset();
    }
  }
  laps_seen_ = laps;
  lap_fuel0_ = fuel;
  // The next lap starts spoiled if the line is crossed in the pit lane.
  lap_clean_ = g.isInPitLane == 0;
}

// ---- Shared with other threads ---------------------------------------------------------------

void Pilot::set_me_(std::shared_ptr<const Hud> me) {
  base::MutexLock g(me_mu_);
  me_ = std::move(me);
}

void Pilot::share_static_() {
  std::optional<std::pair<std::string, std::string>> names;
  if (static_) names.emplace(shm::text(static_->carModel), shm::text(static_->track));
  base::MutexLock g(me_mu_);
  static_names_ = std::move(names);
}

std::shared_ptr<const Hud> Pilot::me() const {
  base::MutexLock g(me_mu_);
  return me_;
}

std::optional<std::pair<std::string, std::string>> Pilot::combo() const {
  base::MutexLock g(me_mu_);
  // Reads me_ directly because me() takes me_mu_ itself.
  if (me_->off() || !static_names_ || static_names_->first.empty() || static_names_->second.empty())
    return std::nullopt;
  return static_names_;
}

Record Pilot::fuel_api() const {
  Record current = nullptr;
  {
    base::MutexLock g(me_mu_);
    if (!me_->off() && static_names_)
      current = {{"car", static_names_->first}, {"track", static_names_->second}};
  }
  // Called after me_mu_ is released, so the history's work does not hold up the HUD readers.
  if (fuel_hist_) return fuel_hist_->api(current);
  return {{"combos", Record::array()}, {"current", std::move(current)}};
}

// The packet is built before fast_mu_ is taken. Equal bytes leave the number alone, so waiters
// sleep on.
void Pilot::publish_fast() {
  std::string bytes = me()->fast_packet();
  {
    base::MutexLock g(fast_mu_);
    if (bytes == fast_) return;
    fast_ = std::move(bytes);
    ++fast_seq_;
  }
  fast_cond_.notify_all();
}

std::pair<uint64_t, std::string> Pilot::fast() const {
  base::MutexLock g(fast_mu_);
  return {fast_seq_, fast_};
}

// A seen of -1 matches no number and returns at once, with "" if nothing was published. After a
// timeout or stop() the number may still equal seen, so the caller must compare it.
std::pair<uint64_t, std::string> Pilot::wait_fast(int64_t seen, double timeout_s) const {
  base::MutexLock g(fast_mu_);
  fast_cond_.wait_for(g, std::chrono::duration<double>(timeout_s), [&] {
    fast_mu_.assert_held();
    return fast_stop_ || static_cast<int64_t>(fast_seq_) != seen;
  });
  return {fast_seq_, fast_};
}

}  // namespace overlay
