#pragma once
// The two interfaces that join the game clients to the race model:
//  - GameConnection: the operations and status every game client offers (AccClient,
//    LmuClient, the bridge's read-only clients and the multiplexer GameClient itself);
//  - GameHandler: the callbacks every game client calls (implemented by State), with the game
//    records of overlay/records.h, passed by reference for the length of the call.
//
// Thread-safety: every GameConnection is safe to call from any thread; its status readers
// return one current value. GameHandler implementations do their own locking: callbacks come
// from the clients' threads.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "overlay/game/records.h"

namespace overlay {

using Outline = std::vector<std::pair<double, double>>;

class GameHandler {
 public:
  virtual ~GameHandler() = default;
  virtual void on_connect(bool readonly, const std::string& game = "ACC") = 0;
  virtual void on_disconnect() = 0;
  virtual void on_realtime(const RealtimeUpdate& update) = 0;
  virtual void on_entry_list(const std::vector<int>& cars) = 0;
  virtual void on_entry_car(const EntryListCar& entry) = 0;
  virtual void on_car(const RealtimeCarUpdate& update) = 0;
  // The car updates of one poll, in order, as one on_car each; a handler may take them at once.
  virtual void on_cars(std::span<const RealtimeCarUpdate> updates) {
    for (const auto& u : updates) on_car(u);
  }
  // An empty TrackData (TrackData{}) when the game on air is dropped.
  virtual void on_track(const TrackData& track) = 0;
  virtual void on_event(const BroadcastingEvent& event) = 0;
  virtual void set_outline(const Outline& points) = 0;
};

class GameConnection {
 public:
  virtual ~GameConnection() = default;

  // Status.
  virtual bool connected() const = 0;
  virtual bool readonly() const = 0;
  virtual std::string error() const = 0;
  virtual double last_rx() const = 0;  // monotonic seconds of the last data, 0.0 when none
  // The program's log, as given by the creator.
  virtual void log(const std::string& line) const = 0;

  virtual void start() = 0;
  virtual void stop() = 0;

  // Commands. An argument that cannot be encoded fails the call before anything is sent.
  virtual base::Status set_focus(std::optional<int> car, const std::string& cam_set = "",
                                 const std::string& cam = "") = 0;
  virtual base::Status set_hud(const std::string& page) = 0;
  virtual base::Status instant_replay(double start_ms, double duration_ms, int car = -1,
                                      const std::string& cam_set = "",
                                      const std::string& cam = "") = 0;
  virtual void request_entry_list() = 0;
  virtual void request_track_data() = 0;

  // Clients that can make themselves resend track, entries and outline (LMU).
  virtual bool can_resync() const { return false; }
  virtual void resync() {}
  // LMU clients only: the WebUI answers, in a session or not.
  virtual bool alive() const { return false; }
};

}  // namespace overlay

// ---------------------------------------------------------------------------------------------
// GameClient: the game multiplexer. It owns the clients of the two games, starts the ones the
// game mode wants and lets the callbacks of only one of them, the game on air, reach the race
// model. In mode "auto" both clients run side by side; the first game that delivers anything
// takes the air, and the other waits until the first is no longer connected.
//
// Thread-safety: every member may be called from any thread. `mu_` guards the
// client map, the game on air and the mode; it is held only for short reads and writes, never
// while the handler (State) or a client is called, so State may call into GameClient under its
// own lock. A callback of the game taking the air waits (without `mu_`) while the handler is
// told that the old game went, then goes through. `life_mu_` serialises start, stop and
// set_mode; it is taken before `mu_` and never by callbacks or status readers. A client is stopped
// (and its threads joined) before its gate is released, so a late callback of a removed client is
// dropped and never reaches freed memory. Clients must not call their handler from inside start().

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"

namespace overlay {

class GameClient : public GameConnection {
 public:
  class Gate;
  using Factory = std::function<std::shared_ptr<GameConnection>(GameHandler& gate)>;
  using Clients = std::map<std::string, std::shared_ptr<GameConnection>>;

  static constexpr std::array<std::string_view, 3> MODES = {"auto", "acc", "lmu"};
  // Labels of the game keys in log lines and status texts.
  inline static const std::map<std::string, std::string> NAMES = {{"acc", "ACC"}, {"lmu", "LMU"}};

  // `mode` outside MODES becomes "auto". `factories` maps a game key ("acc", "lmu") to a
  // function that builds a new, not yet started client calling the given gate. `state` is the
  // handler the gates forward to (may be null: callbacks then go nowhere). Nothing starts
  // until start().
  GameClient(const std::string& mode, std::map<std::string, Factory> factories, GameHandler* state,
             base::LogFn log);
  // Stops every client not yet stopped.
  ~GameClient() override;
  GameClient(const GameClient&) = delete;
  GameClient& operator=(const GameClient&) = delete;

  // Builds and starts every client the mode wants that does not exist yet.
  void start() override EXCLUDES(life_mu_, mu_);
  // Stops every client once; the clients stay in the map.
  void stop() override EXCLUDES(life_mu_, mu_);
  // Switches the game mode: removes and stops the clients the new mode does not want (when the
  // game on air goes, the handler gets on_disconnect() and an empty on_track), then builds and
  // starts the wanted ones. Fails with "неизвестная игра" for a value outside MODES.
  base::Status set_mode(const std::string& mode) EXCLUDES(life_mu_, mu_);

  // The running ACC client, or null.
  std::shared_ptr<GameConnection> acc() const EXCLUDES(mu_);
  // The game on air; else the mode when not "auto"; else "lmu" when the LMU client is alive;
  // else "acc".
  std::string game() const EXCLUDES(mu_);
  std::string mode() const EXCLUDES(mu_);
  // A copy of the map of game key to running client.
  Clients clients() const EXCLUDES(mu_);
  // Key of the game on air, "" when none.
  std::string active() const EXCLUDES(mu_);

  // Status of the game on air (false, false, 0.0 when none); error() as described in game.cc.
  bool connected() const override;
  bool readonly() const override;
  std::string error() const override;
  double last_rx() const override;
  void log(const std::string& line) const override;

  // Forwarded to the client on air; dropped (ok) when no game is on air.
  base::Status set_focus(std::optional<int> car, const std::string& cam_set = "",
                         const std::string& cam = "") override;
  base::Status set_hud(const std::string& page) override;
  base::Status instant_replay(double start_ms, double duration_ms, int car = -1,
                              const std::string& cam_set = "",
                              const std::string& cam = "") override;
  void request_entry_list() override;
  void request_track_data() override;

 private:
  // Which callback a gate is delivering.
  enum class Callback {
    on_connect,
    on_disconnect,
    on_realtime,
    on_entry_list,
    on_entry_car,
    on_car,
    on_track,
    on_event,
    set_outline,
  };

  // Decides whether one callback of one client may reach the handler; when the client takes
  // the air it also hands over (on_disconnect to the handler, resync or requests, log line).
  bool claim_(Gate& gate, Callback callback) EXCLUDES(mu_);
  std::vector<std::string> wanted_keys_() const REQUIRES(mu_);
  void spawn_wanted_() REQUIRES(life_mu_) EXCLUDES(mu_);
  std::shared_ptr<GameConnection> on_air_() const EXCLUDES(mu_);
  std::shared_ptr<GameConnection> client_of_(const std::string& key) const REQUIRES(mu_);
  static std::string label_(const std::string& key);
  void end_handover_() EXCLUDES(mu_);

  const std::map<std::string, Factory> factories_;
  GameHandler* const state_;
  const base::LogFn log_;

  // Lock order: life_mu_, then mu_. Neither is held while the handler or a client is called
  // (a client's stop() joins threads that may be waiting in claim_ for mu_).
  mutable base::Mutex life_mu_ ACQUIRED_BEFORE(mu_);
  mutable base::Mutex mu_;
  std::string mode_ GUARDED_BY(mu_);
  // Changed only with life_mu_ held as well.
  std::map<std::string, std::shared_ptr<Gate>> gates_ GUARDED_BY(mu_);
  std::string active_ GUARDED_BY(mu_);
  // The threads delivering a change of the game on air to the handler (one entry per change
  // in progress). Meanwhile the game going off the air is refused, and the game taking it
  // (or any game, while none holds it) waits on handover_done_ until the handler is done.
  std::vector<std::thread::id> handing_over_ GUARDED_BY(mu_);
  base::CondVar handover_done_;
};

}  // namespace overlay
