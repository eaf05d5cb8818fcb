// korvelta-server --pilot with the lap-driving page writer playing a grid: twenty other cars
// weave across a 12 m road while the own car drives three laps, the second ending in the pit
// lane beside the main straight, where other cars follow it. GET /api/trackmap grows its
// passes as the cars drive, its edges lie within a metre of the road the writer drew on the
// straights, and the stored model holds the pit lane the own car drove.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "tests/e2e/http_harness.h"
#include "tests/overlay/game/shm_page.h"

using kvhttp::Json;
namespace fs = std::filesystem;

namespace {

// The distance from p to the drawn edge on `side` near lap fraction u.
double to_edge(const tools::ShmWriter::LapPlan& plan, double u, int side, double x, double z) {
  double best = 1e9;
  for (double v = u - 0.02; v <= u + 0.02; v += 0.0002) {
    const auto e = tools::ShmWriter::edge_point(plan, v, side);
    best = std::min(best, std::hypot(e[0] - x, e[1] - z));
  }
  return best;
}

}  // namespace

TEST(PilotTrackMap, TheGridDrawsTheRoadAndThePitMask) {
  kvtest::ShmPages pages;
  kvhttp::Server server({{"KV_SHM_PREFIX", pages.prefix()},
                         {"KV_ACC_PORT", std::to_string(kvhttp::free_port(SOCK_DGRAM))}},
                        {"--pilot", "--no-browser"});
  ASSERT_TRUE(server.up()) << server.child().out() << server.child().err();

  tools::ShmWriter::LapPlan plan;
  plan.track = "korvelta_ring";  // not in the width table: the usual width is 12 m
  plan.length_m = 600;
  plan.lap_ms = {10000};  // 60 m/s, 90 m/s at the speed played
  plan.laps = 3;
  plan.pit = 2;
  plan.cars = 20;
  plan.spread_m = 5.4;
  plan.width_m = 12;
  plan.pit_every = 10;
  auto steps = tools::ShmWriter::lap_steps(plan);
  ASSERT_FALSE(pages.apply(steps[0]));
  ASSERT_FALSE(pages.apply(steps[1]));
  ASSERT_FALSE(pages.apply(steps[2]));
  const int port = server.port();
  const std::string route = "/api/trackmap?track=korvelta_ring";
  // Live, on the line, until the pilot loop has seen the session.
  for (int i = 0; i < 50; ++i) {
    const Json fuel = kvhttp::request(port, "GET", "/api/fuel").json();
    if (fuel.is_object() && fuel["current"].is_object()) break;
    std::this_thread::sleep_for(std::chrono::duration<double>(0.1));
  }
  pages.play(std::move(steps), 1.5);

  std::vector<double> passes;
  Json map;
  const double end = kvhttp::now_s() + 60;
  while (kvhttp::now_s() < end) {
    const kvhttp::Reply r = kvhttp::request(port, "GET", route);
    ASSERT_EQ(r.status, 200);
    map = r.json();
    if (map.is_object()) passes.push_back(map["passes"].get<double>());
    if (pages.played()) break;
    std::this_thread::sleep_for(std::chrono::duration<double>(1.0));
  }
  ASSERT_TRUE(pages.played());
  map = kvhttp::request(port, "GET", route).json();
  ASSERT_TRUE(map.is_object()) << server.child().out();
  passes.push_back(map["passes"].get<double>());

  // Passes grow while the grid drives: at least three rises, to some 40 a point.
  int rises = 0;
  for (size_t i = 1; i < passes.size(); ++i) rises += passes[i] > passes[i - 1];
  EXPECT_GE(rises, 3);
  EXPECT_GT(passes.back(), 30.0);
  EXPECT_EQ(map["track"], "korvelta_ring");

  // On the straights (away from the pit lane's ends and the bends) both edges lie within a
  // metre of the road's drawn edges, and are sure. "r" is the edge on the left of the
  // direction of travel.
  const Json& ref = map["ref"];
  const std::string sure = map["s"].get<std::string>();
  const size_t n = ref.size();
  ASSERT_EQ(map["l"].size(), n);
  int checked = 0, worse = 0, unsure = 0;
  for (size_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(i) / static_cast<double>(n);
    const bool main_straight = u > 0.13 && u<0.28, back_straight = u> 0.52 && u < 0.78;
    if (!main_straight && !back_straight) continue;
    ++checked;
    const double dl =
        to_edge(plan, u, -1, map["l"][i][0].get<double>(), map["l"][i][1].get<double>());
    const double dr =
        to_edge(plan, u, +1, map["r"][i][0].get<double>(), map["r"][i][1].get<double>());
    if (dl > 1.0 || dr > 1.0) {
      ++worse;
      ADD_FAILURE() << "point " << i << ": " << dl << " m and " << dr << " m from the edges";
    }
    unsure += sure[i] != '1';
  }
  EXPECT_GT(checked, 100);
  EXPECT_EQ(worse, 0);
  EXPECT_EQ(unsure, 0);

  // The stored model holds the pit cells the own car drove.
  const Json file = Json::parse(
      kvhttp::slurp(server.env().data() / "trackmaps" / "korvelta_ring.json"), nullptr, false);
  ASSERT_TRUE(file.is_object());
  const auto packed = base::base64_decode(file["pit"].get<std::string>());
  ASSERT_TRUE(packed);
  std::string flags(n * 121, '\0');
  uLongf size = flags.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(flags.data()), &size,
                       reinterpret_cast<const Bytef*>(packed->data()), packed->size()),
            Z_OK);
  EXPECT_GT(std::count(flags.begin(), flags.end(), '\1'), 5 * 10);
}
