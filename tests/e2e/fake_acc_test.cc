// The real fake-acc program as a person runs it: its command line, and the ready demo race
// reaching the overlay's stream through the real korvelta-server.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/http_harness.h"

namespace {

using kvhttp::Child;
using kvhttp::Json;
using kvhttp::listening_port;
using kvhttp::ServerEnv;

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
