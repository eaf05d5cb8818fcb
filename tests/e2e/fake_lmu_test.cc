// The real fake-lmu program: its help text, a bad option, a script file served with a status
// knob over keep-alive HTTP, and the demo's cars on the track; it ends with status 0 on SIGTERM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <set>

#include "base/file.h"
#include "base/http_client.h"
#include "tests/e2e/http_harness.h"
#include "tests/temp_dir.h"

using namespace kvhttp;

namespace {

const std::string FAKE_LMU = KV_BINARY_DIR "/tools/fake-lmu";

TEST(FakeLmuProgram, HelpNamesTheRoutesAndKnobs) {
  kvtest::TempDir dir;
  Child child(FAKE_LMU, {"--help"}, {}, dir / "out.txt");
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait_exit(), 0);
  for (const char* word : {"sessionInfo", "standings", "trackmap", "timeline", "--demo", "--script",
                           "--status", "--bom"})
    EXPECT_NE(child.out().find(word), std::string::npos) << word;
  Child bad(FAKE_LMU, {"--no-such-option"}, {}, dir / "bad.txt");
  EXPECT_EQ(bad.wait_exit(), 2);
}

TEST(FakeLmuProgram, ServesAScriptWithItsTimelineAndStatus) {
  kvtest::TempDir dir;
  ASSERT_TRUE(base::write_file_atomic(dir / "race.json",
                                      R"({"sessionInfo": {"session": "RACE1"}, "standings": [],
          "timeline": [{"at": 1.0, "sessionInfo": {"session": "RACE2"}}]})"));
  // The timeline runs from the program's start, which comes after this.
  const double spawned = kvhttp::now_s();
  Child child(FAKE_LMU,
              {"--port", "0", "--script", (dir / "race.json").string(), "--status",
               "/rest/watch/trackmap=503"},
              {}, dir / "out.txt");
  ASSERT_TRUE(child.started());
  const std::string port = kvhttp::listening_port(child);
  ASSERT_FALSE(port.empty()) << child.err();
  base::HttpClient http({true, ""});
  auto get = [&](const std::string& path) {
    base::HttpCall call;
    call.url = "http://127.0.0.1:" + port + path;
    return http.send(call);
  };
  const std::string first = get("/rest/watch/sessionInfo").body;
  // Before the entry's time only the script's own answer can come; a start slowed by a loaded
  // machine may leave no answer that early.
  if (kvhttp::now_s() - spawned < 1.0) {
    EXPECT_EQ(first, R"({"session":"RACE1"})");
  } else {
    EXPECT_TRUE(first == R"({"session":"RACE1"})" || first == R"({"session":"RACE2"})") << first;
  }
  EXPECT_EQ(get("/rest/watch/trackmap").status, 503);
  EXPECT_EQ(get("/rest/watch/focus").status, 404);
  ASSERT_TRUE(
      wait_until([&] { return get("/rest/watch/sessionInfo").body == R"({"session":"RACE2"})"; }));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

// The demo's cars drive round the outline it serves, so the overlay's map moves: each car's
// position lies on the track's ellipse, ahead of where it was a moment before, and the cars
// are at different places.
TEST(FakeLmuProgram, DemoCarsDriveRoundTheTrackOutline) {
  kvtest::TempDir dir;
  Child child(FAKE_LMU, {"--port", "0", "--demo"}, {}, dir / "out.txt");
  const std::string port = kvhttp::listening_port(child);
  ASSERT_FALSE(port.empty()) << child.err();
  base::HttpClient http({true, ""});
  auto standings = [&] {
    base::HttpCall call;
    call.url = "http://127.0.0.1:" + port + "/rest/watch/standings";
    return Json::parse(http.send(call).body);
  };
  const Json before = standings();
  ::usleep(300'000);
  const Json after = standings();
  ASSERT_EQ(before.size(), 4u);
  std::set<std::pair<long, long>> places;
  for (size_t i = 0; i < before.size(); ++i) {
    const Json& a = before[i]["carPosition"];
    const Json& b = after[i]["carPosition"];
    for (const Json* p : {&a, &b}) {
      const double x = (*p)["x"].get<double>() / 400, z = (*p)["z"].get<double>() / 250;
      EXPECT_NEAR(std::hypot(x, z), 1.0, 0.01) << p->dump();
    }
    EXPECT_GT(std::hypot(b["x"].get<double>() - a["x"].get<double>(),
                         b["z"].get<double>() - a["z"].get<double>()),
              5.0)
        << a.dump() << " " << b.dump();
    places.emplace(std::lround(a["x"].get<double>()), std::lround(a["z"].get<double>()));
  }
  EXPECT_EQ(places.size(), 4u);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
