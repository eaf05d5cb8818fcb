#pragma once
// The korvelta-server application: App builds everything the process needs, in a fixed order
// (configuration, pilot lock, ACC's broadcasting settings, race model, presets, game
// multiplexer), and run() starts its components, waits until a stop signal comes, then stops
// them in reverse order; a registered ACC client unregisters.
//
// Thread-safety: after construction every public member may be called from any thread (HTTP
// threads, acc-udp through the rejection recovery, the site threads). The configuration
// guards itself (ServerConfig); the hint and the settings check are guarded by bc_mu_;
// set_game calls are serialised by game_mu_. Construction and run() belong to the main
// thread. Components own their threads and join them in stop(); nothing outlives App.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/component.h"
#include "base/kept_json.h"
#include "base/mutex.h"
#include "base/platform/instance_lock.h"
#include "base/platform/signals.h"
#include "base/random.h"
#include "base/result.h"
#include "overlay/game/game.h"
#include "overlay/game/shm.h"
#include "overlay/pilot/setups.h"
#include "overlay/race/presets.h"
#include "overlay/race/state.h"
#include "overlay/server/publisher.h"
#include "overlay/server/server_config.h"

namespace overlay {

class HttpApi;
class Pilot;
class Publisher;
class SiteSync;

// What the process was started with.
struct AppOptions {
  bool pilot = false;          // --pilot
  bool no_browser = false;     // --no-browser
  std::filesystem::path home;  // data folder (KV_HOME, else the program's folder)
  std::filesystem::path web;   // page folder
  std::string web_error;       // why no page folder was found (web then empty)
  Env env;                     // the KV_ variables of the environment
  std::FILE* out = stdout;     // standard output of the log; null when there is none

  // From the command line and the environment of this process.
  static AppOptions from_process(int argc, char** argv);
};

// Thread acc-wx (broadcast mode): every 2 s the ACC weather from the shared-memory graphics
// page into State::set_wx: {rain: [now, in 10 min, in 30 min], grip, t (monotonic)}, {} when
// the game is off or not on this PC, or when a value lies outside its table.
class WeatherReader final : public base::Component {
 public:
  static constexpr double PERIOD_S = 2.0;

  // shm_prefix: the page name prefix; none: KV_SHM_PREFIX.
  WeatherReader(State& state, base::Clock& clock, base::LogFn log,
                std::optional<std::string> shm_prefix = std::nullopt);
  ~WeatherReader() override;
  base::Status start() override EXCLUDES(mu_);
  void stop() override EXCLUDES(mu_);

  // One pass: the weather object as it would be stored. The thread's own (or a test's while
  // the thread does not run): the page reader belongs to one thread.
  Record read();

 private:
  void run_() EXCLUDES(mu_);

  State& state_;
  base::Clock& clock_;
  const base::LogFn log_;
  shm::Reader reader_;
  base::Mutex mu_;
  base::CondVar cv_;  // with mu_: wakes the thread at stop()
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // start() and stop() only, on the owner's thread
};

// Opens a web address in the default browser after a delay, on a thread of its own; stop()
// before the delay cancels it.
class BrowserTimer final : public base::Component {
 public:
  BrowserTimer(std::string url, double delay_s);
  ~BrowserTimer() override;
  base::Status start() override EXCLUDES(mu_);
  void stop() override EXCLUDES(mu_);

 private:
  const std::string url_;
  const double delay_s_;
  base::Mutex mu_;
  base::CondVar cv_;  // with mu_: cancels the delay at stop()
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // start() and stop() only, on the owner's thread
};

class App {
 public:
  // Builds the application in order. Throws base::FatalError on a bad environment override or
  // an unusable lock folder; in pilot mode, when another pilot server holds the port's lock,
  // logs so and throws base::FatalError with an empty text and exit code 0.
  explicit App(AppOptions options);
  // Stops whatever still runs: the components, then the game clients (no callback reaches
  // the race model afterwards), then the race model (whose timers may still call a client).
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the components, logs the addresses, opens the control page (unless --no-browser),
  // waits for a stop signal, then stops everything in reverse order.
  // Throws base::FatalError when a component cannot start (the started ones are stopped).
  void run();

  // The log of the process.
  void log(const std::string& msg) const;
  base::LogFn log_fn() const;

  // Switches the game mode ("auto", "acc", "lmu") and saves it in config.json. Fails with
  // "у HUD пилота — только ACC" in pilot mode and "неизвестная игра" for any other value
  // (a value that is not a text included); nothing changes then. When config.json cannot be
  // written the switch is made all the same and the failure reads "не записался: " and why.
  base::Status set_game(const Record& mode) EXCLUDES(game_mu_, bc_mu_);

  // The pages' address on this machine: "http://" + the address the HTTP server listens on
  // (127.0.0.1 when it listens on every IPv4 interface, [::1] on every IPv6 one; an IPv6
  // address in brackets) + ":" + the port it got.
  std::string base_url() const;

  // The hint of ACC's settings check ("" when none): shown with the ACC connection error.
  std::string bc_hint() const EXCLUDES(bc_mu_);

  bool pilot() const { return options_.pilot; }
  bool no_browser() const { return options_.no_browser; }
  const std::filesystem::path& home() const { return options_.home; }
  const std::filesystem::path& web() const { return options_.web; }
  std::filesystem::path cache() const { return options_.home / "cache"; }
  std::filesystem::path ui_file() const { return options_.home / "ui.json"; }

  // The published snapshot frames (what the pages are sent).
  Published& published() { return published_; }

  // The texts of the rejection recovery.
  static std::string no_settings_text(const std::string& err);
  static const char* const OLD_SETTINGS_TEXT;

 private:
  // Tests reach the parts (configuration, race model, game multiplexer, HTTP API) and the
  // rejection recovery through it (tests/overlay/server/app_peer.h).
  friend class AppTestPeer;

  // The steps of construction, in their order: the page folder and the data folder,
  // config.json with the overrides, the pilot's port lock (then the stale temporaries are
  // removed and ACC's settings checked), the race model with its settings, presets, setups
  // and game multiplexer, then the components.
  void prepare_home_();
  void load_config_();
  void lock_pilot_port_();
  void check_http_port_();
  void build_model_(const std::string& mode);
  void build_components_();
  void build_publisher_();
  // The HTTP API over the parts, with the hooks of the pilot and the site sync.
  void build_http_();

  // The game-client factory of ACC and its rejection recovery.
  std::shared_ptr<GameConnection> make_acc_(GameHandler& handler);
  std::optional<std::string> on_rejected_(const std::string& err);
  void ensure_bc_() EXCLUDES(bc_mu_);
  std::map<std::string, GameClient::Factory> factories_();
  void update_secrets_();
  // Removes what a killed run left behind in the folders this server writes.
  void remove_stale_temporaries_() const;
  void log_addresses_() const;
  void stop_components_(std::vector<base::Component*>& started);

  // Armed when run() begins to stop; declared first so that it is destroyed last and bounds
  // the destruction of every part too.
  std::optional<base::platform::ExitDeadline> stop_deadline_;
  const AppOptions options_;
  base::Clock& clock_;
  Logger logger_;
  ServerConfig cfg_;
  ServerSettings settings_;  // read from cfg_ once its overrides are laid over
  base::platform::InstanceLock pilot_lock_;
  base::SeededRandom rng_;

  // Lock order: game_mu_, then bc_mu_, then the configuration's own.
  base::Mutex game_mu_;                                 // serialises set_game
  mutable base::Mutex bc_mu_ ACQUIRED_AFTER(game_mu_);  // serialises the settings check
  std::string bc_hint_ GUARDED_BY(bc_mu_);

  // Declared in the order they are built; destroyed in reverse, so the game clients stop
  // before the race model they feed goes away.
  std::unique_ptr<base::KeptJsonFile> ui_kept_;  // ui.json
  std::unique_ptr<State> state_;
  std::unique_ptr<Presets> presets_;
  std::unique_ptr<GameClient> client_;
  Published published_;

  // What run() starts, in this order, and stops in reverse.
  std::unique_ptr<base::StartStop<GameClient>> game_runner_;
  std::unique_ptr<Pilot> pilot_;    // pilot mode only
  std::unique_ptr<Setups> setups_;  // both modes; its routes answer in pilot mode
  std::unique_ptr<SiteSync> site_;
  std::unique_ptr<Publisher> publisher_;
  std::unique_ptr<WeatherReader> weather_;  // broadcast mode only
  std::unique_ptr<HttpApi> http_;
  std::vector<base::Component*> components_;
  std::unique_ptr<BrowserTimer> browser_;  // started after the addresses are logged
};

}  // namespace overlay
