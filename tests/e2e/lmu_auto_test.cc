// korvelta-server in auto mode with both fake games over loopback: LMU takes the air first and
// its cars and track reach the snapshot; once LMU leaves its session, ACC takes over; once ACC
// goes silent, LMU is back, with its own track and no stale one. In LMU mode, the game's own
// gaps, laps behind and counts as the snapshot's rows. Real time; every wait polls with a
// generous deadline.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "overlay/game/lmu_webui.h"
#include "tests/e2e/http_harness.h"
#include "tests/sanitizers.h"
#include "tests/temp_dir.h"
#include "tools/lib/fake_acc.h"
#include "tools/lib/fake_lmu.h"

namespace {

using kvhttp::Json;

Json lmu_script() {
  Json s = tools::FakeLmu::demo();
  s["run"] = false;
  return s;
}

// Waits up to 20 s for the server's snapshot to hold n car rows; state is the last one read.
bool has_cars(kvhttp::Server& server, std::size_t n, Json& state) {
  return kvhttp::wait_until(
      [&] {
        state = server.get("/api/state").json();
        return state.is_object() && state["cars"].is_array() && state["cars"].size() == n;
      },
      20.0);
}

TEST(LmuAuto, LmuOnAirThenAccTakesOverThenLmuIsBack) {
  tools::FakeLmu lmu(lmu_script());
  ASSERT_TRUE(lmu.start());
  tools::FakeAcc acc;
  acc.set_silent(true);
  tools::fake_acc::Race::Options race;
  race.cars = 3;
  acc.play(tools::fake_acc::Race(race));
  kvhttp::Server server(kvhttp::Env{{"KV_GAME", "auto"},
                                    {"KV_LMU_PORT", std::to_string(lmu.port())},
                                    {"KV_ACC_HOST", "127.0.0.1"},
                                    {"KV_ACC_PORT", std::to_string(acc.port())},
                                    {"KV_UPDATE_MS", "50"}});
  ASSERT_TRUE(server.up()) << server.child().err();
  Json state;
  auto poll = [&](const std::function<bool(const Json&)>& pred, double timeout_s = 20.0) {
    return kvhttp::wait_until(
        [&] {
          state = server.get("/api/state").json();
          return state.is_object() && pred(state);
        },
        timeout_s);
  };
  auto on_air = [](const std::string& game, const std::string& track) {
    return [game, track](const Json& d) {
      return d["game"] == game && d["connected"] == true && d["track"]["name"] == track &&
             d["cars"].is_array() && !d["cars"].empty();
    };
  };

  ASSERT_TRUE(poll(on_air("lmu", "Circuit de Test"))) << state.dump().substr(0, 400);
  EXPECT_EQ(state["cars"].size(), 4u);
  EXPECT_EQ(state["track"]["cameras"].size(), 6u);
  EXPECT_EQ(state["cars"][0]["brand"], "Ferrari");

  // LMU leaves its session; ACC comes on air and takes over.
  Json info = lmu_script()["sessionInfo"];
  info["session"] = "INVALID";
  lmu.set("sessionInfo", info);
  acc.set_silent(false);
  ASSERT_TRUE(poll(on_air("acc", "monza"))) << state.dump().substr(0, 400);
  EXPECT_EQ(state["cars"].size(), 3u);

  // ACC goes silent; LMU's session is back and takes the air with its own track.
  lmu.set("sessionInfo", lmu_script()["sessionInfo"]);
  acc.set_silent(true);
  ASSERT_TRUE(poll(on_air("lmu", "Circuit de Test"), 30.0)) << state.dump().substr(0, 400);
  EXPECT_EQ(state["cars"].size(), 4u);
  const std::string out = kvhttp::slurp(server.env().root() / "server.out");
  EXPECT_NE(out.find("В эфире: ACC"), std::string::npos) << out;
  EXPECT_NE(out.rfind("В эфире: LMU"), out.find("В эфире: LMU")) << out;
}

// The snapshot's rows carry an LMU number that is not all digits as its text, a whole number
// as the number.
TEST(LmuServer, TextNumbersReachTheSnapshotAsText) {
  Json script = lmu_script();
  script["standings"][2]["carNumber"] = "A22";  // slot 3 is "92A" already
  tools::FakeLmu lmu(script);
  ASSERT_TRUE(lmu.start());
  kvhttp::Server server(kvhttp::Env{
      {"KV_GAME", "lmu"}, {"KV_LMU_PORT", std::to_string(lmu.port())}, {"KV_UPDATE_MS", "50"}});
  ASSERT_TRUE(server.up()) << server.child().err();
  Json state;
  ASSERT_TRUE(has_cars(server, 4, state)) << state.dump().substr(0, 400);
  std::map<int, Json> numbers;
  for (const auto& r : state["cars"]) numbers[r["idx"].get<int>()] = r["number"];
  EXPECT_EQ(numbers, (std::map<int, Json>{{0, 50}, {1, 7}, {2, "A22"}, {3, "92A"}}));
}

// A started LMU race through the real server: the game's gaps, laps behind, pit stops, grid
// places and finish status of each standings row, as the snapshot's row keys.
TEST(LmuServer, StandingsGapsAndCountsReachTheRows) {
  auto car = [](int slot, int pos, const char* cls, int laps, Json more) {
    Json r = {{"slotID", slot},    {"position", pos},       {"carClass", cls},
              {"driverName", "D"}, {"lapsCompleted", laps}, {"lapDistance", 2500.0}};
    r.update(more);
    return r;
  };
  Json script = {{"sessionInfo",
                  {{"trackName", "Circuit de Test"},
                   {"session", "RACE1"},
                   {"currentEventTime", 500.0},
                   {"endEventTime", 3600.0},
                   {"gamePhase", 5},
                   {"lapDistance", 5000.0}}},
                 {"standings",
                  {car(11, 1, "Hyper", 12, {{"pitstops", 1}, {"qualification", 3}}),
                   car(12, 2, "Hyper", 12,
                       {{"timeBehindLeader", 4.5},
                        {"timeBehindNext", 4.5},
                        {"pitstops", 2},
                        {"qualification", 1}}),
                   car(13, 3, "GT3", 10,
                       {{"timeBehindLeader", 80.25},
                        {"lapsBehindLeader", 1},
                        {"timeBehindNext", 75.75},
                        {"lapsBehindNext", 1}}),
                   car(14, 4, "GT3", 8,
                       {{"timeBehindLeader", 200.5},
                        {"lapsBehindLeader", 3},
                        {"timeBehindNext", 9.5},
                        {"lapsBehindNext", 2},
                        {"pitstops", 4}}),
                   car(15, 5, "GT3", 8, {{"finishStatus", "FSTAT_DNF"}})}}};
  tools::FakeLmu lmu(script);
  ASSERT_TRUE(lmu.start());
  kvhttp::Server server(kvhttp::Env{
      {"KV_GAME", "lmu"}, {"KV_LMU_PORT", std::to_string(lmu.port())}, {"KV_UPDATE_MS", "50"}});
  ASSERT_TRUE(server.up()) << server.child().err();
  Json state;
  ASSERT_TRUE(has_cars(server, 5, state)) << state.dump().substr(0, 400);

  struct Case {
    int idx;
    const char* key;
    Json want;  // a discarded value: the row has no such key
  };
  const Json none = Json::value_t::discarded;
  const std::vector<Case> cases = {
      {11, "pos", 1},
      {11, "pits", 1},
      {11, "gained", 2},
      {11, "lapsDown", none},
      {11, "interval", none},
      {12, "gapLeader", 4.5},
      {12, "lapsDown", 0},
      {12, "interval", 4.5},
      {12, "intervalLaps", 0},
      {12, "gapClass", 4.5},
      {12, "pits", 2},
      {12, "gained", -1},
      {13, "lapsDown", 1},
      {13, "gapLeader", nullptr},
      {13, "interval", nullptr},
      {13, "intervalLaps", 1},
      {13, "cupPos", 1},
      {13, "gapClass", none},
      {14, "lapsDown", 3},
      {14, "gapLeader", nullptr},
      {14, "interval", nullptr},
      {14, "intervalLaps", 2},
      {14, "gapClass", nullptr},
      {14, "lapsClass", 2},
      {14, "cupPos", 2},
      {14, "pits", 4},
      {15, "dnf", "DNF"},
      {15, "pos", nullptr},
  };
  for (const auto& c : cases) {
    const Json row = kvhttp::car_row(state, c.idx);
    ASSERT_TRUE(row.is_object()) << c.idx;
    if (c.want.is_discarded()) {
      EXPECT_FALSE(row.contains(c.key)) << c.idx << " " << c.key << " " << row[c.key];
    } else {
      EXPECT_EQ(row.value(c.key, none), c.want) << c.idx << " " << c.key;
    }
  }
}

}  // namespace

namespace {

// The resident memory of a process now, in KiB; -1 when it cannot be read.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

// A WebUI whose standings hold 70,000 cars (each with a name and a position): the server keeps
// the first MAX_CARS, refuses the rest, and stays small and readable.
TEST(LmuServer, AGridOfSeventyThousandCarsIsCutToTheBound) {
  kvtest::TempDir dir;
  kvhttp::Child lmu(KV_BINARY_DIR "/tools/fake-lmu", {"--port", "0", "--cars", "70000"}, {},
                    dir / "lmu.out");
  const std::string port = kvhttp::listening_port(lmu);
  ASSERT_FALSE(port.empty()) << lmu.err();
  kvhttp::Server server(kvhttp::Env{{"KV_GAME", "lmu"}, {"KV_LMU_PORT", port}});
  ASSERT_TRUE(server.up()) << server.child().err();
  Json state;
  const double slack = KV_SANITIZED ? 10.0 : 1.0;
  EXPECT_TRUE(kvhttp::wait_until(
      [&] {
        state = server.get("/api/state").json();
        return state.is_object() && state["cars"].is_array() && !state["cars"].empty();
      },
      2.0 * slack))
      << state.dump().substr(0, 400);
  // A few seconds of polls of the whole grid.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  state = server.get("/api/state").json();
  ASSERT_TRUE(state.is_object());
  ASSERT_TRUE(state["cars"].is_array());
  EXPECT_EQ(state["cars"].size(), overlay::lmu::MAX_CARS);
  std::set<int> slots;
  for (const auto& r : state["cars"]) slots.insert(r["idx"].get<int>());
  EXPECT_EQ(*slots.rbegin(), static_cast<int>(overlay::lmu::MAX_CARS) - 1);  // the first rows
  const long rss = rss_kib(server.child().pid());
  ASSERT_GT(rss, 0);
  if (!KV_SANITIZED) {
    EXPECT_LT(rss, 100 * 1024) << rss << " KiB";
  }
}
