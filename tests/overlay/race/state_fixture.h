#pragma once
// Builders of the game records and a model under a fake clock with a fake game connection,
// shared by the race-model tests.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "overlay/game/game.h"
#include "overlay/race/state.h"
#include "tests/overlay/race/state_peer.h"

namespace kvtest {

using overlay::Record;

inline overlay::LapRecord lap(std::optional<int> ms = std::nullopt,
                              std::vector<std::optional<int>> splits = {}, bool invalid = false,
                              const std::string& type = "lap", int car = 0) {
  overlay::LapRecord l;
  l.ms = ms;
  l.car = car;
  l.splits.assign(splits.begin(), splits.end());
  l.invalid = invalid;
  l.valid_for_best = !invalid;
  l.type = overlay::lap_type(type);
  return l;
}

struct RealtimeSpec {
  int event = 0;
  int session = 0;
  int type = 10;
  int phase = 5;
  double time_ms = 60000.0;
  double end_ms = 600000.0;
  int focused = 0;
  bool replay = false;
  std::optional<int> best_ms = std::nullopt;
};

inline overlay::RealtimeUpdate realtime(const RealtimeSpec& s) {
  overlay::RealtimeUpdate r;
  r.event = s.event;
  r.session = s.session;
  r.type = s.type;
  r.phase = s.phase;
  r.session_time = s.time_ms;
  r.session_end_time = s.end_ms;
  r.focused = s.focused;
  r.cam_set = "set1";
  r.cam = "cam1";
  r.hud = "Basic HUD";
  r.replay = s.replay;
  if (s.replay) {
    r.replay_time = 0.0;
    r.replay_remaining = 0.0;
  }
  r.time_of_day = 50400.0;
  r.ambient = 22;
  r.track_temp = 31;
  r.clouds = 0.3;
  r.rain = 0.0;
  r.wetness = 0.0;
  r.best = lap(s.best_ms, {});
  return r;
}

struct CarSpec {
  int idx = 1;
  std::string loc = "track";
  double spline = 0.5;
  int laps = 0;
  int kmh = 150;
  double x = 100.0;
  double y = 200.0;
  int pos = 1;
  int driver_idx = 0;
  std::optional<int> last_ms = std::nullopt;
  std::optional<int> best_ms = std::nullopt;
};

inline overlay::RealtimeCarUpdate car_update(const CarSpec& c) {
  overlay::RealtimeCarUpdate u;
  u.idx = c.idx;
  u.driver_idx = c.driver_idx;
  u.driver_count = 1;
  u.gear = 4;
  u.x = c.x;
  u.y = c.y;
  u.yaw = 0.0;
  u.loc = c.loc;
  u.kmh = c.kmh;
  u.pos = c.pos;
  u.cup_pos = c.pos;
  u.track_pos = c.pos;
  u.spline = c.spline;
  u.laps = c.laps;
  u.delta = 0;
  u.best = lap(c.best_ms, {}, false, "lap", c.idx);
  u.last = lap(c.last_ms, {}, false, "lap", c.idx);
  u.cur = lap(std::nullopt, {}, false, "lap", c.idx);
  return u;
}

inline overlay::Driver driver(const std::string& first, const std::string& last,
                              const std::string& short_name = "") {
  return overlay::Driver{first, last, short_name, "SILVER", 0};
}

inline overlay::EntryListCar entry(int idx, int number, int model = 1,
                                   std::vector<overlay::Driver> drivers = {}) {
  if (drivers.empty()) drivers.push_back(driver("Ann", "Driver" + std::to_string(idx), "DR"));
  overlay::EntryListCar e;
  e.idx = idx;
  e.model = model;
  e.team = "Team " + std::to_string(idx);
  e.number = number;
  e.cup = 0;
  e.driver_idx = 0;
  e.nat = 0;
  e.drivers = std::move(drivers);
  return e;
}

// An open penalty record of that kind, with that identity when given.
inline overlay::penalties::PenaltyRecord open_penalty(const std::string& kind,
                                                      const std::string& id = "") {
  overlay::penalties::PenaltyRecord r;
  r.kind = kind;
  if (!id.empty()) r.id = id;
  return r;
}

// An entry whose race number is a text, as the LMU translation gives one that is not all
// digits: the text, and its leading digits in the whole number.
inline overlay::EntryListCar text_numbered(overlay::EntryListCar e, const std::string& text) {
  e.number_text = text;
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  e.number = digits ? std::stoi(text.substr(0, digits)) : 0;
  return e;
}

inline overlay::TrackData track(const std::string& name = "monza", int meters = 5793) {
  overlay::TrackData t;
  t.name = name;
  t.id = 1;
  t.meters = meters;
  t.cameras = {{"set1", {"cam1", "cam2"}}, {"set2", {"tv1"}}};
  t.hud = {"Basic HUD", "Broadcasting"};
  return t;
}

inline overlay::BroadcastingEvent event(const std::string& type, const std::string& msg, int car,
                                        int time_ms = 1000) {
  return overlay::BroadcastingEvent{type, msg, time_ms, car};
}

// A multiplexer whose game and mode are fixed by its mode and which records the camera calls.
class FakeGame : public overlay::GameClient {
 public:
  explicit FakeGame(const std::string& mode = "acc")
      : GameClient(mode, {}, nullptr, [this](const std::string& l) { lines.push_back(l); }) {}
  bool connected() const override { return is_connected; }
  bool readonly() const override { return is_readonly; }
  std::string error() const override { return err; }
  void log(const std::string& line) const override { lines.push_back(line); }
  base::Status set_focus(std::optional<int> car, const std::string& cam_set = "",
                         const std::string& cam = "") override {
    focus_calls.push_back({car.value_or(-1), cam_set, cam});
    return base::ok();
  }
  base::Status set_hud(const std::string& page) override {
    hud_calls.push_back(page);
    return base::ok();
  }

  struct Focus {
    int car;
    std::string cam_set;
    std::string cam;
  };
  bool is_connected = true;
  bool is_readonly = false;
  std::string err;
  std::vector<Focus> focus_calls;
  std::vector<std::string> hud_calls;
  mutable std::vector<std::string> lines;
};

// A multiplexer that records every game call with the fake clock's time of the call. Safe to
// call from the shutter's thread.
class RecordingGame : public overlay::GameClient {
 public:
  struct Call {
    std::string kind;  // "focus", "hud", "replay"
    std::optional<int> car;
    std::string a;  // camera set, or HUD page
    std::string b;  // camera
    double start = 0, dur = 0;
    double at = 0;  // monotonic time of the call
  };

  RecordingGame(base::Clock& clock, const std::string& mode)
      : GameClient(mode, {}, nullptr, base::no_log()), clock_(clock) {}

  bool connected() const override { return is_connected.load(); }
  bool readonly() const override { return false; }
  std::string error() const override { return ""; }
  void log(const std::string& line) const override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(line);
  }
  base::Status set_focus(std::optional<int> car, const std::string& cam_set = "",
                         const std::string& cam = "") override {
    return add({"focus", car, cam_set, cam, 0, 0, clock_.now_mono()});
  }
  base::Status set_hud(const std::string& page) override {
    return add({"hud", std::nullopt, page, "", 0, 0, clock_.now_mono()});
  }
  base::Status instant_replay(double start_ms, double duration_ms, int car, const std::string&,
                              const std::string&) override {
    return add({"replay", car, "", "", start_ms, duration_ms, clock_.now_mono()});
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

  std::atomic<bool> is_connected{true};

 private:
  base::Status add(Call c) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(std::move(c));
    return base::ok();
  }

  base::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;                 // guarded by mu_
  mutable std::vector<std::string> lines_;  // guarded by mu_
};

// The model as its snapshot publishes it, the way the pages read it.
inline Record published(const overlay::State& st) { return st.snapshot().to_json(); }

// The model's cars, read under its lock (one thread: the reference stays good while the test
// drives the model itself).
inline const std::map<int, overlay::Car>& cars_of(const overlay::State& st) {
  base::MutexLock g(st.lock());
  return st.cars_locked();
}

// A model over a fake clock and a fake game, with helpers to drive it.
class StateTest : public ::testing::Test {
 protected:
  explicit StateTest(Record ui = Record::object())
      : st(
            std::move(ui),
            [this](const Record& u) {
              saved.push_back(u);
              return base::ok();
            },
            clock, rng) {
    st.set_client(&game);
  }

  // Puts the model into a session with the given cars entered (car i has number 10 + i).
  void start(const RealtimeSpec& s, const std::vector<int>& ids) {
    st.on_track(track());
    st.on_entry_list(ids);
    for (int i : ids) st.on_entry_car(entry(i, 10 + i));
    st.on_realtime(realtime(s));
  }

  overlay::Car& car(int idx) { return peer(st).cars().at(idx); }

  base::FakeClock clock;
  base::SeededRandom rng{7};
  FakeGame game;
  std::vector<Record> saved;
  overlay::State st;
};

}  // namespace kvtest
