#pragma once
// The two interfaces that join the game clients to the race model:
//  - GameConnection: the operations and status every game client offers (AccClient,
//    LmuClient, the bridge's read-only clients and the multiplexer GameClient itself);
//  - GameHandler: the callbacks every game client calls (implemented by State).
// Records are plain key-value objects (Record) whose keys keep the order they were filled in.
//
// Thread-safety: every GameConnection is safe to call from any thread; its status readers
// return one current value. GameHandler implementations do their own locking: callbacks come
// from the clients' threads.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace overlay {

using Record = nlohmann::ordered_json;
using Outline = std::vector<std::pair<double, double>>;

class GameHandler {
 public:
  virtual ~GameHandler() = default;
  virtual void on_connect(bool readonly, const std::string& game = "ACC") = 0;
  virtual void on_disconnect() = 0;
  virtual void on_realtime(const Record& update) = 0;
  virtual void on_entry_list(const std::vector<int>& cars) = 0;
  virtual void on_entry_car(const Record& entry) = 0;
  virtual void on_car(const Record& update) = 0;
  virtual void on_track(const Record& track) = 0;
  virtual void on_event(const Record& event) = 0;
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
