// korvelta-server --pilot driven by the shared-memory page writer: the fast stream, the fuel
// history and GET /api/fuel as a driver sees them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/http_harness.h"
#include "tests/overlay/game/shm_page.h"

using kvhttp::Json;

namespace {

kvhttp::Env pilot_env(const std::string& prefix) {
  return {{"KV_SHM_PREFIX", prefix},
          {"KV_ACC_PORT", std::to_string(kvhttp::free_port(SOCK_DGRAM))}};
}

// The next data event of the stream, parsed; null on time-out.
Json next_packet(kvhttp::Sse& sse, double timeout_s = 5.0) {
  const double end = kvhttp::now_s() + timeout_s;
  while (kvhttp::now_s() < end) {
    auto f = sse.next(end - kvhttp::now_s());
    if (!f) break;
    if (!f->comment) return Json::parse(f->data, nullptr, false);
  }
  return nullptr;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

TEST(PilotShm, FastStreamAndFuelHistoryFollowTheGame) {
  kvtest::ShmPages pages;  // created with status 0: the game is off
  kvhttp::Server server(pilot_env(pages.prefix()), {"--pilot", "--no-browser"});
  ASSERT_TRUE(server.up()) << server.child().out() << server.child().err();

  kvhttp::Sse fast(server.port(), "/fast");
  Json first = next_packet(fast);
  ASSERT_TRUE(first.is_object()) << server.child().out();
  EXPECT_EQ(first.size(), 25u);
  for (const auto& [k, v] : first.items()) EXPECT_EQ(v, k == "status" ? Json("off") : Json()) << k;

  // A live stint: four laps of 3.1 l, the first seen from its middle.
  ASSERT_FALSE(pages.set_all(
      "static", {{"carModel", "ferrari_296_gt3"}, {"track", "monza"}, {"maxFuel", 120}}));
  double fuel = 60;
  // While the game is off the loop looks once a second: the stint starts once it is seen.
  ASSERT_FALSE(pages.set_all("physics", {{"fuel", fuel}, {"gear", 1}}));
  ASSERT_FALSE(pages.set_all("graphics", {{"status", 2}, {"session", 2}}));
  Json seen = next_packet(fast);
  ASSERT_EQ(seen["status"], "live") << seen;
  for (int lap = 0; lap < 4; ++lap) {
    for (int step = 0; step < 5; ++step) {
      fuel -= 0.62;
      ASSERT_FALSE(pages.set_all("physics", {{"fuel", fuel}, {"gear", 4}, {"speedKmh", 200}}));
      ASSERT_FALSE(pages.set_all("graphics", {{"status", 2},
                                              {"session", 2},
                                              {"completedLaps", lap},
                                              {"iCurrentTime", 1000 + step * 20000},
                                              {"iLastTime", lap ? 101000 + lap : 0}}));
      pause_ms(60);
    }
  }
  Json live = nullptr;
  for (Json p = next_packet(fast); p.is_object(); p = next_packet(fast, 1.0)) live = p;
  ASSERT_TRUE(live.is_object());
  EXPECT_EQ(live["status"], "live");
  EXPECT_EQ(live["lapNo"], 4);
  EXPECT_EQ(live["gear"], 3);
  EXPECT_EQ(live["lock"], 800);
  EXPECT_EQ(live["last"], 101003);

  // Laps 1-2 and 2-3 were measured; the one seen from its middle was not.
  kvhttp::Reply fuel_reply = server.get("/api/fuel");
  ASSERT_EQ(fuel_reply.status, 200);
  Json api = fuel_reply.json();
  ASSERT_EQ(api["combos"].size(), 1u) << fuel_reply.body;
  EXPECT_EQ(api["combos"][0]["laps"], 2);
  EXPECT_EQ(api["combos"][0]["fuel"], 3.1);
  EXPECT_EQ(api["combos"][0]["lap"], 101002);  // the median of 101002 and 101003, to even
  EXPECT_EQ(api["current"], (Json{{"car", "ferrari_296_gt3"}, {"track", "monza"}}));

  // The page shrinks under the reader: the game reads as off, and nothing crashes.
  pages.resize("graphics", 0);
  Json off = next_packet(fast);
  EXPECT_EQ(off["status"], "off");
  EXPECT_TRUE(server.child().running());

  const std::string history = kvhttp::slurp(server.env().data() / "fuel_history.json");
  ASSERT_FALSE(history.empty());
  // A restart keeps the history; with the game off there is no current combination.
  kvhttp::Server again(
      pilot_env(kvtest::shm_test_prefix()), {"--pilot", "--no-browser"},
      [&](const kvhttp::ServerEnv& env) {
        ASSERT_TRUE(base::write_file_atomic(env.data() / "fuel_history.json", history));
      });
  ASSERT_TRUE(again.up());
  Json after = again.get("/api/fuel").json();
  EXPECT_EQ(after["combos"], api["combos"]);
  EXPECT_EQ(after["current"], Json());
}

// A FIFO where a page belongs (any local user can make one in /dev/shm) reads as no page: the
// server, in pilot mode and in broadcast mode, neither hangs on it nor stops ending on SIGTERM.
TEST(PilotShm, FifoAtAPageNameNeitherHangsNorKeepsSigtermOut) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    kvhttp::Env env;
  };
  const std::vector<Case> cases = {
      {"pilot", {"--pilot", "--no-browser"}, {}},
      {"broadcast", {"--no-browser"}, {}},
  };
  for (const Case& c : cases) {
    const std::string prefix = kvtest::shm_test_prefix();
    std::vector<std::string> fifos;
    for (const char* page : {"acpmf_physics", "acpmf_graphics", "acpmf_static"}) {
      fifos.push_back("/dev/shm/" + prefix + page);
      ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0) << fifos.back();
    }
    kvhttp::Env env = pilot_env(prefix);
    for (const auto& [k, v] : c.env) env[k] = v;
    {
      kvhttp::Server server(env, c.args);
      EXPECT_TRUE(server.up()) << c.name << server.child().err();
      if (c.name == std::string("pilot") && server.up()) {
        kvhttp::Sse fast(server.port(), "/fast");
        const Json first = next_packet(fast);
        EXPECT_TRUE(first.is_object()) << c.name;
        if (first.is_object()) {
          EXPECT_EQ(first["status"], "off");
        }
      }
      pause_ms(300);  // the page readers have looked by now
      server.child().signal(SIGTERM);
      EXPECT_EQ(server.child().wait_exit(15.0), 0) << c.name << server.child().err();
    }
    for (const std::string& f : fifos) ::unlink(f.c_str());
  }
}

// A fuel history another program left broken while the pilot runs is judged as at start: at
// the next lap the warning naming the file goes to the console and to overlay.log, and the
// file's bytes are kept as fuel_history.json.bad before the lap is written over it. Each row
// is put in place between two laps.
TEST(PilotShm, AHistoryAnotherProgramLeftBrokenIsKeptAtTheNextLap) {
  struct Row {
    const char* text;
    const char* why;
  };
  const std::vector<Row> rows = {
      {R"({"combo": []})", "испорчен: в нём нет списка combos"},
      {R"({"combos": 7})", "испорчен: в нём нет списка combos"},
      {"[]", "испорчен: не объект JSON"},
  };
  kvtest::ShmPages pages;
  kvhttp::Server server(pilot_env(pages.prefix()), {"--pilot", "--no-browser"});
  ASSERT_TRUE(server.up()) << server.child().out() << server.child().err();
  const std::filesystem::path file = server.env().data() / "fuel_history.json";
  kvhttp::Sse fast(server.port(), "/fast");
  ASSERT_FALSE(pages.set_all(
      "static", {{"carModel", "ferrari_296_gt3"}, {"track", "monza"}, {"maxFuel", 120}}));
  double fuel = 60;
  // One lap after another; the pilot has seen it once the fast record shows the next lap.
  auto lap = [&](int completed) {
    fuel -= 3;
    EXPECT_FALSE(pages.set_all("physics", {{"fuel", fuel}, {"gear", 4}, {"speedKmh", 200}}));
    EXPECT_FALSE(pages.set_all("graphics", {{"status", 2},
                                            {"session", 2},
                                            {"completedLaps", completed},
                                            {"iLastTime", completed ? 100000 + completed : 0}}));
    for (Json p = next_packet(fast, 15.0); p.is_object(); p = next_packet(fast, 15.0))
      if (p["lapNo"] == completed + 1) return true;
    return false;
  };
  ASSERT_TRUE(lap(0)) << server.child().out();
  ASSERT_TRUE(lap(1));  // under way when the pilot first saw the game: not measured
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    ASSERT_TRUE(base::write_file_atomic(file, r.text));
    const int completed = static_cast<int>(i) + 2;
    ASSERT_TRUE(lap(completed)) << r.text;
    // The lap is in the file once it is written.
    Json history;
    EXPECT_TRUE(kvhttp::wait_until(
        [&] {
          history = Json::parse(kvhttp::slurp(file), nullptr, false);
          return history.is_object() && history.contains("combos") &&
                 history["combos"].dump().find(std::to_string(100000 + completed)) !=
                     std::string::npos;
        },
        15.0))
        << r.text << ": " << kvhttp::slurp(file);
    EXPECT_EQ(kvhttp::slurp(file.string() + ".bad"), r.text);
    const std::string warning = "Файл " + file.string() + " " + r.why;
    EXPECT_NE(server.child().out().find(warning), std::string::npos) << r.text;
    EXPECT_NE(kvhttp::slurp(server.env().data() / "overlay.log").find(warning), std::string::npos)
        << r.text;
  }
  // Each kept copy moved on for the next: the first row's bytes are the oldest copy.
  EXPECT_EQ(kvhttp::slurp(file.string() + ".bad.3"), rows[0].text);
}
