/*
 * Gives race-model tests valid input and a place to look at the output. The free functions return
 * Records whose defaults already form a complete lap, car, track or session, so a test names just
 * the values it cares about. StateTest passes such records to overlay::State through the on_*
 * calls, and whatever the model saves is appended to saved. Camera, HUD and log calls that reach
 * the FakeGame end up in its vectors, where a test can compare them. start() has to come before
 * car() for the cars it enters.
 */
#pragma once
// Builders of the game records (keys in the order the decoders fill them) and a model under a
// fake clock with a fake game connection, shared by the race-model tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "overlay/game.h"
#include "overlay/state.h"

namespace kvtest {

using overlay::Record;

// A missing time becomes a JSON null and not a missing key: lap(90000, {30000, std::nullopt}) has
// ms 90000 and splits [30000, null]. validForBest is derived as the opposite of invalid, so a test
// that needs the two to disagree has to change the returned record.
inline Record lap(std::optional<int> ms = std::nullopt, std::vector<std::optional<int>> splits = {},
                  bool invalid = false, const std::string& type = "lap", int car = 0) {
  // Starts as an array so that a lap without splits holds [] and not null.
  Record s = Record::array();
  for (const auto& v : splits) s.push_back(v ? Record(*v) : Record(nullptr));
  return Record{{"ms", ms ? Record(*ms) : Record(nullptr)},
                {"car", car},
                {"driver", 0},
                {"splits", std::move(s)},
                {"invalid", invalid},
                {"validForBest", !invalid},
                {"type", type}};
}

// Times are milliseconds held as doubles; the defaults are 60 s and 600 s. Designated initializers
// must follow the order of the fields here, so moving a field can stop tests from compiling.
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

inline Record realtime(const RealtimeSpec& s) {
  Record r = {{"event", s.event},     {"session", s.session},     {"type", s.type},
              {"phase", s.phase},     {"sessionTime", s.time_ms}, {"sessionEndTime", s.end_ms},
              {"focused", s.focused}, {"camSet", "set1"},         {"cam", "cam1"},
              {"hud", "Basic HUD"},   {"replay", s.replay}};
  // The replay keys exist only in a replay, and are added at this point to keep their place before
  // timeOfDay.
  if (s.replay) {
    r["replayTime"] = 0.0;
    r["replayRemaining"] = 0.0;
  }
  r["timeOfDay"] = 50400.0;
  r["ambient"] = 22;
  r["trackTemp"] = 31;
  r["clouds"] = 0.3;
  r["rain"] = 0.0;
  r["wetness"] = 0.0;
  // Without best_ms this is still a whole lap record, with a null ms, and not a null in its place.
  r["best"] = lap(s.best_ms, {});
  return r;
}

// The default idx is 1, while RealtimeSpec::focused defaults to 0.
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

// The one pos fills pos, cupPos and trackPos, so a test where they differ must overwrite keys
// afterwards. All three laps carry the car's own idx, and cur has no time yet.
inline Record car_update(const CarSpec& c) {
  return Record{{"idx", c.idx},
                {"driverIdx", c.driver_idx},
                {"driverCount", 1},
                {"gear", 4},
                {"x", c.x},
                {"y", c.y},
                {"yaw", 0.0},
                {"loc", c.loc},
                {"kmh", c.kmh},
                {"pos", c.pos},
                {"cupPos", c.pos},
                {"trackPos", c.pos},
                {"spline", c.spline},
                {"laps", c.laps},
                {"delta", 0},
                {"best", lap(c.best_ms, {}, false, "lap", c.idx)},
                {"last", lap(c.last_ms, {}, false, "lap", c.idx)},
                {"cur", lap(std::nullopt, {}, false, "lap", c.idx)}};
}

inline Record driver(const std::string& first, const std::string& last,
                     const std::string& short_name = "") {
  return Record{
      {"first", first}, {"last", last}, {"short", short_name}, {"cat", "SILVER"}, {"nat", 0}};
}

inline Record entry(int idx, int number, int model = 1, Record drivers = Record::array()) {
  // An empty list is replaced by one made-up driver; to get an entry without drivers, clear the
  // key in the result.
  if (drivers.empty()) drivers.push_back(driver("Ann", "Driver" + std::to_string(idx), "DR"));
  return Record{{"idx", idx},
                {"model", model},
                {"team", "Team " + std::to_string(idx)},
                {"number", number},
                {"cup", 0},
                {"driverIdx", 0},
                {"nat", 0},
                {"drivers", std::move(drivers)}};
}

// set1, cam1 and Basic HUD are also the values that realtime() reports as current, so change them
// in both places.
inline Record track(const std::string& name = "monza", int meters = 5793) {
  Record cams = Record::object();
  cams["set1"] = Record::array({"cam1", "cam2"});
  cams["set2"] = Record::array({"tv1"});
  return Record{{"name", name},
                {"id", 1},
                {"meters", meters},
                {"cameras", std::move(cams)},
                {"hud", Record::array({"Basic HUD", "Broadcasting"})}};
}

inline Record event(const std::string& type, const std::string& msg, int car, int time_ms = 1000) {
  return Record{{"type", type}, {"msg", msg}, {"timeMs", time_ms}, {"car", car}};
}

// A multiplexer whose game and mode are fixed by its mode and which records the camera calls.
class FakeGame : public overlay::GameClient {
 public:
  // The lambda writes to lines, which is constructed after the base class, so it must not be
  // called before construction is complete.
  explicit FakeGame(const std::string& mode = "acc")
      : GameClient(mode, {}, nullptr, [this](const std::string& l) { lines.push_back(l); }) {}
  bool connected() const override { return is_connected; }
  bool readonly() const override { return is_readonly; }
  std::string error() const override { return err; }
  void log(const std::string& line) const override { lines.push_back(line); }
  base::Status set_focus(std::optional<int> car, const std::string& cam_set = "",
                         const std::string& cam = "") override {
    // A call without a car is stored as -1, which keeps it distinct from a focus on car 0.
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
  // Tests set these three to choose what connected(), readonly() and error() answer.
  bool is_connected = true;
  bool is_readonly = false;
  std::string err;
  std::vector<Focus> focus_calls;
  std::vector<std::string> hud_calls;
  // Mutable because log() is const and still has to append.
  mutable std::vector<std::string> lines;
};

// A model over a fake clock and a fake game, with helpers to drive it.
class StateTest : public ::testing::Test {
 protected:
  explicit StateTest(Record ui = Record::object())
      : st(
            std::move(ui), [this](const Record& u) { saved.push_back(u); }, clock, rng) {
    st.set_client(&game);
  }

  // Puts the model into a session with the given cars entered (car i has number 10 + i).
  void start(const RealtimeSpec& s, const std::vector<int>& ids) {
    st.on_track(track());
    st.on_entry_list(ids);
    for (int i : ids) st.on_entry_car(entry(i, 10 + i));
    // No car update is sent, so a test that needs positions or laps sends its own.
    st.on_realtime(realtime(s));
  }

  // The car must already be in the model, since at() does not add a missing one.
  overlay::Car& car(int idx) { return st.cars.at(idx); }

  base::FakeClock clock;
  // The fixed seed makes each test see the same random sequence on every run.
  base::SeededRandom rng{7};
  FakeGame game;
  std::vector<Record> saved;
  // Declared last because its constructor is passed clock and rng, which must exist by then. It is
  // also destroyed first, while the game it was given a pointer to is still alive.
  overlay::State st;
};

}  // namespace kvtest
