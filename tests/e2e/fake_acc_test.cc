// The real fake-acc program as a person runs it: its command line, and the ready demo race
// reaching the overlay's stream through the real korvelta-server, by hand and through the demo
// script.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/file.h"
#include "tests/e2e/http_harness.h"

namespace {

using kvhttp::Child;
using kvhttp::Json;
using kvhttp::listening_port;
using kvhttp::ServerEnv;
namespace fs = std::filesystem;

const std::string FAKE_ACC = KV_BINARY_DIR "/tools/fake-acc";

}  // namespace

TEST(FakeAccProgram, HelpListsEveryOptionAndBadCommandLinesExitTwo) {
  ServerEnv env;
  Child help(FAKE_ACC, {"--help"}, env.env({}), env.root() / "help.out");
  ASSERT_EQ(help.wait_exit(), 0) << help.err();
  const std::string text = help.out();
  for (const char* option :
       {"--port", "--accept", "--readonly", "--refuse", "--refuse-first", "--password", "--silent",
        "--cars", "--interval-ms", "--race", "--speedup", "--track-m", "--session-min", "--demo",
        "--log-received", "--help"}) {
    EXPECT_NE(text.find(std::string("  ") + option + " "), std::string::npos) << option;
  }

  struct Case {
    std::vector<std::string> args;
    const char* name;
  };
  const Case cases[] = {
      {{"--cars", "61"}, "above the range"}, {{"--port", "-1"}, "below the range"},
      {{"--port", "90x"}, "not a number"},   {{"--speedup", "0"}, "zero speed-up"},
      {{"--track-m"}, "missing value"},      {{"--frobnicate"}, "unknown option"},
  };
  for (const auto& c : cases) {
    Child bad(FAKE_ACC, c.args, env.env({}), env.root() / "bad.out");
    EXPECT_EQ(bad.wait_exit(), 2) << c.name;
    EXPECT_NE(bad.err().find("fake-acc --help"), std::string::npos) << c.name << bad.err();
    EXPECT_EQ(bad.out(), "") << c.name;
  }
}

TEST(FakeAccProgram, DemoRaceShowsOnTheOverlayStream) {
  ServerEnv env;
  Child fake(FAKE_ACC, {"--demo", "--port", "0", "--speedup", "20"}, env.env({}),
             env.root() / "fake.out");
  const std::string acc_port = listening_port(fake);
  ASSERT_FALSE(acc_port.empty()) << fake.err();

  kvhttp::Server server(kvhttp::Env{{"KV_GAME", "acc"}, {"KV_ACC_PORT", acc_port}});
  ASSERT_TRUE(server.up()) << server.child().err();
  kvhttp::Sse sse(server.port(), "/events");
  // Twelve cars on the grid, then laps that count and a lead with gaps behind it.
  Json last;
  const bool racing = kvhttp::wait_until(
      [&] {
        auto f = sse.next(1.0);
        if (!f) return false;
        last = Json::parse(f->data, nullptr, false);
        if (!last.is_object() || last["connected"] != true || last["cars"].size() != 12)
          return false;
        const Json& second = last["cars"][1];
        return second["interval"].is_number() && last["session"]["best"]["ms"].is_number();
      },
      60);
  ASSERT_TRUE(racing) << last.dump().substr(0, 600) << "\n" << server.child().out();
  EXPECT_EQ(last["track"]["name"], "monza");
  fake.signal(SIGTERM);
  EXPECT_EQ(fake.wait_exit(), 0) << fake.err();
}

// scripts/demo's race (scripts/demo-race, run on a built tree) on a machine whose ACC has its
// broadcasting configured: a broadcasting.json naming port 9000 in every Documents folder the
// server looks at (the desktop's, $USERPROFILE's, $HOME's, OneDrive's). The demo keeps to a
// Documents folder of its own, so the server plays the fake's race and leaves the user's files
// as they were.
TEST(DemoScript, ShowsItsRaceWhateverTheUsersAccBroadcastingHolds) {
  ServerEnv env;
  const std::string bc = R"({"updListenerPort": 9000, "connectionPassword": "asd", )"
                         R"("commandPassword": ""})";
  const fs::path tail = fs::path("Assetto Corsa Competizione") / "Config" / "broadcasting.json";
  const fs::path home = env.root() / "home";
  std::vector<fs::path> files;
  for (const fs::path& docs :
       {home / "Documents", home / "Dokumente", env.root() / "profile" / "Documents",
        env.root() / "od" / "Documents"}) {
    fs::create_directories((docs / tail).parent_path());
    ASSERT_TRUE(base::write_file_atomic(docs / tail, bc));
    files.push_back(docs / tail);
  }
  fs::create_directories(home / ".config");
  ASSERT_TRUE(base::write_file_atomic(home / ".config" / "user-dirs.dirs",
                                      "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"));
  ASSERT_TRUE(base::write_file_atomic(env.data() / "config.json", R"({"http_port": 0})"));
  // In a session of its own, so that the whole demo (the script, the fake, the server) stops.
  Child demo("/usr/bin/setsid", {"bash", KV_SOURCE_DIR "/scripts/demo-race", "--no-browser"},
             env.env({{"KV_BUILD_DIR", KV_BINARY_DIR},
                      {"KV_DEMO_SPEEDUP", "20"},
                      {"USERPROFILE", (env.root() / "profile").string()},
                      {"OneDrive", (env.root() / "od").string()}}),
             env.root() / "demo.out");
  ASSERT_TRUE(demo.started());
  struct StopAll {
    Child& c;
    ~StopAll() {
      ::kill(-c.pid(), SIGTERM);
      if (!c.wait_exit(20)) ::kill(-c.pid(), SIGKILL);
    }
  } stop_all{demo};
  int port = 0;
  ASSERT_TRUE(kvhttp::wait_until(
      [&] {
        port = kvhttp::logged_port(demo.out());
        return port != 0 || !demo.running();
      },
      60))
      << demo.out() << demo.err();
  ASSERT_NE(port, 0) << demo.out() << demo.err();
  Json state;
  const bool cars = kvhttp::wait_until(
      [&] {
        state = kvhttp::request(port, "GET", "/api/state").json();
        return state.is_object() && state["connected"] == true && state["cars"].size() == 12;
      },
      60);
  EXPECT_TRUE(cars) << state.dump().substr(0, 400) << "\n" << demo.out();
  EXPECT_EQ(demo.out().find("уже настроен"), std::string::npos) << demo.out();
  for (const fs::path& f : files) EXPECT_EQ(kvhttp::slurp(f), bc) << f;
}
