// A short race end to end through the real korvelta-server: the fake ACC plays a scripted race
// over loopback UDP, the server's race model computes standings, gaps, pits and events, the
// publisher streams them on /events and serves them on /api/state, and control commands posted
// to /api/cmd reach the game as broadcasting datagrams whose effect comes back in the stream.
// Real time; every wait polls with a generous deadline.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "tests/e2e/http_harness.h"
#include "tools/lib/fake_acc.h"

namespace {

using kvhttp::Json;
using tools::FakeAcc;
using tools::fake_acc::Race;

constexpr uint8_t CHANGE_HUD_PAGE = 49;
constexpr uint8_t CHANGE_FOCUS = 50;

// Reads frames of the stream until pred holds for one (that frame), or the deadline passes
// (null). Every frame must be a JSON object.
Json until(kvhttp::Sse& sse, const std::function<bool(const Json&)>& pred,
           double timeout_s = 40.0) {
  const double end = kvhttp::now_s() + timeout_s;
  while (kvhttp::now_s() < end) {
    auto f = sse.next(end - kvhttp::now_s());
    if (!f) break;
    Json d = Json::parse(f->data, nullptr, false);
    EXPECT_TRUE(d.is_object()) << f->data.substr(0, 200);
    if (d.is_object() && pred(d)) return d;
  }
  return nullptr;
}

bool has_event(const Json& d, const std::string& type) {
  for (const auto& e : d["events"])
    if (e["type"] == type) return true;
  return false;
}

struct RaceRig {
  explicit RaceRig(Race race, double speedup)
      : script(race),
        server(kvhttp::Env{{"KV_GAME", "acc"},
                           {"KV_ACC_HOST", "127.0.0.1"},
                           {"KV_ACC_PORT", std::to_string(acc.port())},
                           {"KV_UPDATE_MS", "50"}}) {
    acc.play(std::move(race), speedup);
  }
  FakeAcc acc;
  Race script;
  kvhttp::Server server;
};

Race::Options short_race() {
  Race::Options o;
  o.cars = 3;
  o.track_m = 500;
  o.kmh = 180;
  o.pit_car = 0;  // the leader pits at the end of its first lap
  o.pit_lap = 1;
  o.pit_stop_s = 5;
  return o;
}

}  // namespace

TEST(RaceStream, StandingsGapsPitsAndEventsReachTheStream) {
  RaceRig rig(Race(short_race()), 2.0);
  ASSERT_TRUE(rig.server.up()) << rig.server.child().err();
  kvhttp::Sse sse(rig.server.port(), "/events");

  Json d =
      until(sse, [](const Json& s) { return s["connected"] == true && s["cars"].size() == 3; });
  ASSERT_TRUE(d.is_object()) << rig.server.child().out();
  EXPECT_EQ(d["game"], "acc");
  EXPECT_EQ(d["track"]["name"], "monza");
  EXPECT_EQ(d["session"]["typeId"], 10);
  EXPECT_TRUE(has_event(d, "system"));

  // The cars of the script, with their numbers and drivers.
  std::set<std::pair<int, std::string>> want, got;
  for (const auto& e : rig.script.entries()) want.emplace(e.number, e.drivers.at(0).last);
  for (const auto& r : d["cars"]) got.emplace(r["number"].get<int>(), r["driver"]["last"]);
  EXPECT_EQ(got, want);

  // Gaps: once the rear cars pass where the car ahead has been, the intervals are times.
  d = until(sse, [](const Json& s) {
    if (s["cars"].size() != 3) return false;
    for (std::size_t i = 1; i < 3; ++i) {
      if (!s["cars"][i]["interval"].is_number() || !s["cars"][i]["gapLeader"].is_number())
        return false;
    }
    return true;
  });
  ASSERT_TRUE(d.is_object());
  std::vector<int> positions;
  for (const auto& r : d["cars"]) positions.push_back(r["pos"].get<int>());
  EXPECT_EQ(positions, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(d["cars"][0].contains("interval"));
  EXPECT_FALSE(d["cars"][0].contains("gapLeader"));
  for (std::size_t i = 1; i < 3; ++i) {
    const double interval = d["cars"][i]["interval"].get<double>();
    EXPECT_GT(interval, 0.0) << d["cars"][i].dump();
    EXPECT_LT(interval, 10.0) << d["cars"][i].dump();
    EXPECT_GE(d["cars"][i]["gapLeader"].get<double>(), interval - 1e-9);
  }

  // The pit stop of car 1 at the end of its first lap, counted and announced.
  d = until(
      sse,
      [](const Json& s) {
        return has_event(s, "pit") && kvhttp::car_row(s, 1)["lastPit"].is_object();
      },
      60.0);
  ASSERT_TRUE(d.is_object());
  Json pit;
  for (const auto& e : d["events"])
    if (e["type"] == "pit") pit = e;
  EXPECT_EQ(pit["car"], 1);
  EXPECT_EQ(pit["n"], 1);
  EXPECT_GT(pit["stopMs"].get<int>(), 1000);
  EXPECT_LT(pit["stopMs"].get<int>(), pit["laneMs"].get<int>());
  EXPECT_EQ(kvhttp::car_row(d, 1)["pits"], 1);
  EXPECT_EQ(kvhttp::car_row(d, 1)["lastPit"]["laneMs"], pit["laneMs"]);
  EXPECT_TRUE(d["session"]["best"]["ms"].is_number());

  // /api/state serves the same published view.
  Json state = rig.server.get("/api/state").json();
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["cars"].size(), 3u);
  EXPECT_EQ(kvhttp::car_row(state, 1)["pits"], 1);
}

TEST(RaceStream, CommandsReachTheGameAndComeBackInTheStream) {
  RaceRig rig(Race(short_race()), 1.0);
  ASSERT_TRUE(rig.server.up()) << rig.server.child().err();
  kvhttp::Sse sse(rig.server.port(), "/events?hz=5");
  ASSERT_TRUE(until(sse,
                    [](const Json& s) {
                      return s["connected"] == true && s["cars"].size() == 3 &&
                             !s["track"]["cameras"].empty();
                    })
                  .is_object())
      << rig.server.child().out();
  rig.acc.clear_received();

  kvhttp::Reply r = rig.server.post("/api/cmd", R"({"cmd":"camera","set":"set1","cam":"Camera1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), Json({{"ok", true}}));
  ASSERT_TRUE(rig.acc.wait_count(CHANGE_FOCUS, 1));
  std::string datagram;
  for (const auto& g : rig.acc.received())
    if (g.type == CHANGE_FOCUS) datagram = g.bytes;
  EXPECT_NE(datagram.find("set1"), std::string::npos);
  EXPECT_NE(datagram.find("Camera1"), std::string::npos);
  EXPECT_TRUE(until(sse, [](const Json& s) {
                return s["session"]["camSet"] == "set1" && s["session"]["cam"] == "Camera1";
              }).is_object());

  r = rig.server.post("/api/cmd", R"({"cmd":"focus","car":2})");
  EXPECT_EQ(r.json(), Json({{"ok", true}}));
  ASSERT_TRUE(rig.acc.wait_count(CHANGE_FOCUS, 2));
  EXPECT_TRUE(until(sse, [](const Json& s) { return s["session"]["focused"] == 2; }).is_object());

  r = rig.server.post("/api/cmd", R"({"cmd":"hud","page":"Broadcasting"})");
  EXPECT_EQ(r.json(), Json({{"ok", true}}));
  ASSERT_TRUE(rig.acc.wait_count(CHANGE_HUD_PAGE, 1));
  EXPECT_TRUE(
      until(sse, [](const Json& s) { return s["session"]["hud"] == "Broadcasting"; }).is_object());

  // A settings command shows in the next frames and lands in ui.json.
  r = rig.server.post("/api/cmd", R"({"cmd":"ui","key":"title","value":"Кубок"})");
  EXPECT_EQ(r.json(), Json({{"ok", true}}));
  EXPECT_TRUE(until(
                  sse, [](const Json& s) { return s["ui"]["title"] == "Кубок"; }, 5.0)
                  .is_object());
  auto ui = base::read_file(rig.server.env().data() / "ui.json");
  ASSERT_TRUE(ui);
  EXPECT_EQ(Json::parse(*ui)["title"], "Кубок");
}
