// korvelta-server --pilot with the lap-driving page writer: three laps round a closed track
// leave a telemetry session file and its index on disk in their exact form, make the best
// reference, and the fast stream's refDelta follows the car ahead of and behind it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "tests/e2e/http_harness.h"
#include "tests/overlay/game/shm_page.h"

using kvhttp::Json;
namespace fs = std::filesystem;

namespace {

Json next_packet(kvhttp::Sse& sse, double timeout_s) {
  const double end = kvhttp::now_s() + timeout_s;
  while (kvhttp::now_s() < end) {
    auto f = sse.next(end - kvhttp::now_s());
    if (!f) break;
    if (!f->comment) return Json::parse(f->data, nullptr, false);
  }
  return nullptr;
}

}  // namespace

TEST(PilotLaps, ThreeLapsMakeASessionFileAnIndexABestReferenceAndALiveDelta) {
  kvtest::ShmPages pages;
  kvhttp::Server server({{"KV_SHM_PREFIX", pages.prefix()},
                         {"KV_ACC_PORT", std::to_string(kvhttp::free_port(SOCK_DGRAM))}},
                        {"--pilot", "--no-browser"});
  ASSERT_TRUE(server.up()) << server.child().out() << server.child().err();
  kvhttp::Sse fast(server.port(), "/fast");

  tools::ShmWriter::LapPlan plan;
  plan.lap_ms = {20000, 19000, 21000};
  plan.laps = 3;
  plan.cars = 2;
  plan.spread_m = 3;
  auto steps = tools::ShmWriter::lap_steps(plan);
  // The car waits on the line, live, until the loop has seen it; then the laps run five times
  // faster than real time.
  ASSERT_FALSE(pages.apply(steps[0]));
  ASSERT_FALSE(pages.apply(steps[1]));
  ASSERT_FALSE(pages.apply(steps[2]));
  for (Json p = next_packet(fast, 5); p.is_object(); p = next_packet(fast, 5))
    if (p["status"] == "live") break;
  pages.play(std::move(steps), 5.0);

  struct Seen {
    int lap;
    Json delta, ms;
  };
  std::vector<Seen> seen;
  const double end = kvhttp::now_s() + 30;
  while (!pages.played() && kvhttp::now_s() < end) {
    Json p = next_packet(fast, 2);
    if (p.is_object() && p["lapNo"].is_number())
      seen.push_back({p["lapNo"].get<int>(), p["refDelta"], p["refMs"]});
  }
  ASSERT_TRUE(pages.played());

  // Lap 1 has no reference; lap 2 (19 s) runs ahead of lap 1's 20 s, lap 3 (21 s) behind
  // lap 2's 19 s, by more the further round it is.
  int ahead = 0, behind = 0, lap1_deltas = 0;
  for (const Seen& s : seen) {
    if (s.lap == 1 && !s.delta.is_null()) ++lap1_deltas;
    if (s.lap == 2 && s.delta.is_number() && s.delta.get<int>() < -300) {
      ++ahead;
      EXPECT_EQ(s.ms, 20000);
    }
    if (s.lap == 3 && s.delta.is_number() && s.delta.get<int>() > 600) {
      ++behind;
      EXPECT_EQ(s.ms, 19000);
    }
  }
  EXPECT_EQ(lap1_deltas, 0);
  EXPECT_GT(ahead, 3);
  EXPECT_GT(behind, 3);

  // The session file and the index, as the driver finds them.
  const fs::path dir = server.env().data() / "telemetry";
  std::string name;
  for (int i = 0; i < 50 && name.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string n = e.path().filename().string();
      if (n.ends_with("_monza_ferrari-296-gt3_RACE.json")) name = n;
    }
  }
  ASSERT_FALSE(name.empty()) << server.child().out();
  for (int i = 0; i < 50; ++i) {
    Json f = Json::parse(kvhttp::slurp(dir / name), nullptr, false);
    if (f.is_object() && f["laps"].size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string bytes = kvhttp::slurp(dir / name);
  const Json file = Json::parse(bytes);
  EXPECT_EQ(file.dump(), bytes);  // compact, shortest numbers
  std::vector<std::string> keys;
  for (const auto& [k, v] : file.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"track", "car", "session", "started", "len", "driver",
                                            "laps"}));
  EXPECT_EQ(file["track"], "monza");
  EXPECT_EQ(file["car"], "ferrari_296_gt3");
  EXPECT_EQ(file["session"], "RACE");
  EXPECT_EQ(file["driver"], "Иван Петров");
  EXPECT_EQ(bytes.find(R"("len":1200.0,)") != std::string::npos, true);
  const std::string started = file["started"].get<std::string>();
  ASSERT_EQ(started.size(), 19u);
  EXPECT_EQ(name.substr(0, 15), started.substr(0, 4) + started.substr(5, 2) + started.substr(8, 2) +
                                    "-" + started.substr(11, 2) + started.substr(14, 2) +
                                    started.substr(17, 2));
  ASSERT_EQ(file["laps"].size(), 3u);
  Json summaries = Json::array();
  const int want_ms[] = {20000, 19000, 21000};
  for (int i = 0; i < 3; ++i) {
    const Json& l = file["laps"][i];
    EXPECT_EQ(l["n"], i + 1);
    EXPECT_EQ(l["ms"], want_ms[i]);
    EXPECT_EQ(l["valid"], true);
    EXPECT_EQ(l["pit"], false);
    EXPECT_GE(l["samples"].size(), 40u);
    EXPECT_LE(l["samples"][0]["t"].get<int>(), 2000);
    EXPECT_TRUE(l["samples"][5]["x"].is_number());
    summaries.push_back({{"n", l["n"]}, {"ms", l["ms"]}, {"valid", l["valid"]}, {"pit", l["pit"]}});
  }
  Json entry = file;
  entry["laps"] = summaries;
  EXPECT_EQ(kvhttp::slurp(dir / "_index"), Json({{name, entry}}).dump());

  // The best reference: lap 2, the faster of the two clean laps before it was beaten by none.
  const std::string ref =
      kvhttp::slurp(server.env().data() / "references" / "ferrari_296_gt3__monza.json");
  ASSERT_FALSE(ref.empty());
  const Json r = Json::parse(ref);
  EXPECT_EQ(r["ms"], 19000);
  EXPECT_EQ(r["source"], "best");
  EXPECT_EQ(r["name"], "Мой лучший");
  EXPECT_EQ(r["samples"], file["laps"][1]["samples"]);
  EXPECT_NE(server.child().out().find("Эталон ferrari_296_gt3 / monza: свой лучший 19.000"),
            std::string::npos)
      << server.child().out();
}
