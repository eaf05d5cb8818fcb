// korvelta-rc-bridge end to end: the parent's side over pipes, ACC played by FakeAcc and
// push-to-talk by the test input source.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "tests/e2e/bridge_harness.h"
#include "tests/overlay/game/shm_page.h"
#include "tests/sanitizers.h"
#include "tools/lib/fake_acc.h"
#include "tools/lib/fake_lmu.h"
#include "tools/lib/loopback.h"

using kvbridge::Bridge;
using kvbridge::Json;
using tools::FakeAcc;
using namespace tools::fake_acc;
namespace fs = std::filesystem;

namespace {

constexpr uint8_t REGISTER = 1;
constexpr uint8_t UNREGISTER = 9;

// How long the process may take to end once it has been told to: generous, for a sanitizer
// runtime's exit checks on a loaded machine. A wait, not a measure of speed.
constexpr double EXIT_S = 20.0;

double secs_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

bool wait_log(const Bridge& b, const std::string& text, double timeout_s = 5.0) {
  auto t = std::chrono::steady_clock::now();
  while (secs_since(t) < timeout_s) {
    if (b.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void write_bc(const fs::path& home, int port, const std::string& password) {
  fs::path dir = home / "Documents" / "Assetto Corsa Competizione" / "Config";
  fs::create_directories(dir);
  std::ofstream(dir / "broadcasting.json") << Json{
      {"updListenerPort", port},
      {"connectionPassword", password},
      {"commandPassword", ""}}.dump();
}

// Lets the bridge in and plays a race of three cars on a short track for `seconds`.
void play_three_cars(FakeAcc& acc, double seconds) {
  acc.accept();
  Race::Options o;
  o.cars = 3;
  o.track_m = 400;
  o.kmh = 200;
  acc.play(Race(o), seconds);
}

}  // namespace

TEST(RcBridge, WithoutAGameSendsStatusThenAnIdleFrameEverySecondAndQuits) {
  Bridge b({"--ipc", "--game", "acc", "--acc-port", "1", "--no-shm"});
  auto status = b.message();
  ASSERT_TRUE(status) << b.err();
  EXPECT_EQ((*status)["type"], "status");
  EXPECT_EQ((*status)["acc"], false);
  auto f1 = b.message();
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->dump(), R"({"type":"telemetry","game":null,"connected":false,"session":null,)"
                        R"("track":"","replay":false,"cars":[]})");
  auto t1 = std::chrono::steady_clock::now();
  auto f2 = b.until_type("telemetry", 3.0);
  ASSERT_TRUE(f2);
  EXPECT_NEAR(secs_since(t1), 1.0, 0.35);
  for (char c : b.raw()) EXPECT_LT(static_cast<unsigned char>(c), 128u);

  auto t = std::chrono::steady_clock::now();
  b.send(R"({"cmd":"quit"})");
  ASSERT_EQ(b.wait(EXIT_S), 0);
  // A sanitizer runtime adds its own checks to the process's end.
  EXPECT_LT(secs_since(t), KV_SANITIZED ? 2.5 : 0.8);
  EXPECT_NE(b.log().find("Команда quit — выхожу"), std::string::npos);
  EXPECT_EQ(b.err(), "");  // --ipc: nothing echoed
}

TEST(RcBridge, BadLinesAreIgnoredAndForeignCommandsLoggedCutAndQuoted) {
  Bridge b({"--game", "acc", "--acc-port", "1", "--no-shm"});
  ASSERT_TRUE(b.message());
  b.send("");
  b.send("not json");
  b.send("[1,2]");
  b.send(R"({"cmd":"set_ptt"})");
  b.send(R"({"cmd":"set_ptt","code":"key:999"})");
  b.send(R"({"x":1})");
  std::string long_cmd = "forged\n2026-01-01 00:00:00 fake line" + std::string(40, 'z');
  b.send(Json{{"cmd", long_cmd}}.dump());
  b.send(R"({"cmd":"quit"})");
  ASSERT_EQ(b.wait(EXIT_S), 0);
  std::string log = b.log();
  EXPECT_NE(log.find(R"(set_ptt: непонятный код "key:999" — PTT снята)"), std::string::npos);
  EXPECT_NE(log.find("Неизвестная команда: \"null\""), std::string::npos);
  // Cut to 40 characters, quoted: the line feed cannot start a log line of its own.
  EXPECT_NE(log.find(R"(Неизвестная команда: "forged\n2026-01-01 00:00:00 fake linezzzz")"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n2026-01-01 00:00:00 fake"), std::string::npos);
  EXPECT_EQ(log.find("not json"), std::string::npos);
  // Without --ipc the log is echoed to standard error.
  EXPECT_NE(b.err().find("Команда quit — выхожу"), std::string::npos);
}

TEST(RcBridge, ClosedStdinUnregistersFromAccAndExitsZero) {
  FakeAcc acc;
  acc.accept();
  Bridge b({"--ipc", "--game", "acc", "--acc-port", std::to_string(acc.port()), "--acc-password",
            "pw", "--no-shm"});
  ASSERT_TRUE(acc.wait_count(REGISTER, 1, 5.0)) << b.err();
  auto reg = parse_register(acc.received().front().bytes);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->name, "KORVELTA Race Control");
  EXPECT_EQ(reg->password, "pw");
  EXPECT_EQ(reg->interval_ms, 200);
  ASSERT_TRUE(b.until([](const Json& m) { return m["type"] == "status" && m["acc"] == true; }));
  b.close_stdin();
  ASSERT_EQ(b.wait(EXIT_S), 0);
  // Sent before the exit; the fake's thread may still be reading it.
  ASSERT_TRUE(acc.wait_count(UNREGISTER, 1, 10.0));
  EXPECT_EQ(acc.count(UNREGISTER), 1u);
  EXPECT_NE(b.log().find("stdin закрыт — выхожу"), std::string::npos);
}

TEST(RcBridge, ClosedStdoutEndsTheProcessWithZeroNotSigpipe) {
  Bridge b({"--ipc", "--game", "acc", "--acc-port", "1", "--no-shm"});
  ASSERT_TRUE(b.message());
  b.close_stdout();
  ASSERT_EQ(b.wait(EXIT_S), 0);
  EXPECT_TRUE(wait_log(b, "stdout закрыт — выхожу"));
}

TEST(RcBridge, WithoutBroadcastingJsonTheStatusNamesTheFile) {
  Bridge b({"--ipc", "--game", "acc", "--no-shm"});
  auto hint = b.until_type("status");
  ASSERT_TRUE(hint);
  EXPECT_NE((*hint)["message"].get<std::string>().find("broadcasting.json"), std::string::npos);
  EXPECT_EQ((*hint)["acc"], false);
}

TEST(RcBridge, FramesFromAccFiveASecondWithTheOutline) {
  FakeAcc acc;
  play_three_cars(acc, 4.0);
  // The bridge starts on a port that nothing answers (never on ACC's default, where another
  // program of the machine may listen); the file then names the fake, and a re-read while not
  // connected picks it up.
  tools::loopback::ClosedPort silent(SOCK_DGRAM);
  Bridge b({"--ipc", "--game", "acc", "--no-shm"}, {},
           [&](const fs::path& home) { write_bc(home, silent.port(), "secret"); });
  auto silent_status = b.until_type("status");
  ASSERT_TRUE(silent_status);
  EXPECT_EQ((*silent_status)["acc"], false) << b.log();
  EXPECT_TRUE(wait_log(b, "Broadcasting порт " + std::to_string(silent.port()))) << b.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  write_bc(b.home(), acc.port(), "secret");
  ASSERT_TRUE(acc.wait_count(REGISTER, 1, 12.0)) << b.log();
  EXPECT_EQ(parse_register(acc.received().front().bytes)->password, "secret");
  EXPECT_NE(b.log().find("ACC: broadcasting.json изменился"), std::string::npos);

  auto status = b.until([](const Json& m) { return m["type"] == "status" && m["acc"] == true; });
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["message"].get<std::string>().rfind("ACC: на связи", 0), 0u);
  auto first = b.until([](const Json& m) { return m["type"] == "telemetry" && m["connected"]; });
  ASSERT_TRUE(first);
  auto t = std::chrono::steady_clock::now();
  int frames = 0;
  std::optional<Json> last, map;
  while (secs_since(t) < 2.0) {
    auto m = b.message(1.0);
    ASSERT_TRUE(m);
    if ((*m)["type"] == "telemetry") {
      ++frames;
      last = m;
    }
    if ((*m)["type"] == "map") map = m;
  }
  EXPECT_GE(frames, 8);
  EXPECT_LE(frames, 11);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["game"], "acc");
  EXPECT_EQ((*last)["session"], "race");
  ASSERT_EQ((*last)["cars"].size(), 3u);
  std::vector<std::string> keys;
  for (auto& [k, v] : (*last)["cars"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"number", "name", "car_class", "speed_kph", "location",
                                            "position", "class_position", "laps", "gap_ms",
                                            "spline", "x", "y", "player", "id", "age_ms", "dnf"}));
  EXPECT_EQ((*last)["cars"][0]["gap_ms"], 0);
  EXPECT_EQ((*last)["cars"][0]["class_position"], 1);
  EXPECT_EQ((*last)["cars"][1]["class_position"], 2);
  if (map) {
    EXPECT_GE((*map)["points"].size(), 10u);
  }
}

TEST(RcBridge, TheOwnAccCarIsTheOneTheGraphicsPageNames) {
  kvtest::ShmPages pages;  // the game's pages, status 0 until the game is live
  FakeAcc acc;
  play_three_cars(acc, 6.0);
  Bridge b({"--ipc", "--game", "acc", "--acc-port", std::to_string(acc.port())},
           {{"KV_SHM_PREFIX", pages.prefix()}});
  auto players_of = [](const Json& frame) {
    std::set<int64_t> ids;
    for (const auto& car : frame["cars"])
      if (car["player"] == true) ids.insert(car["id"].get<int64_t>());
    return ids;
  };
  auto full = [](const Json& m) { return m["type"] == "telemetry" && m["cars"].size() == 3; };
  auto first = b.until(full, 8.0);
  ASSERT_TRUE(first) << b.log();
  EXPECT_TRUE(players_of(*first).empty()) << "the game is not live: no own car";

  const int64_t own = (*first)["cars"][1]["id"].get<int64_t>();
  ASSERT_FALSE(pages.set_all("graphics", {{"status", 2}, {"playerCarID", own}}));
  auto marked = b.until([&](const Json& m) { return full(m) && !players_of(m).empty(); }, 5.0);
  ASSERT_TRUE(marked) << b.log();
  EXPECT_EQ(players_of(*marked), std::set<int64_t>{own});

  // The driver leaves the session: the page says off and the mark goes.
  ASSERT_FALSE(pages.set_all("graphics", {{"status", 0}}));
  auto gone = b.until([&](const Json& m) { return full(m) && players_of(m).empty(); }, 5.0);
  ASSERT_TRUE(gone) << b.log();
}

TEST(RcBridge, PushToTalkAndBindingThroughTheInputSource) {
  kvtest::TempDir dir;
  fs::path state = dir.path() / "input.json";
  auto press = [&](const Json& s) {
    std::ofstream tmp(state.string() + ".tmp");
    tmp << s.dump();
    tmp.close();
    fs::rename(state.string() + ".tmp", state);
  };
  press(Json{{"keys", Json::array()}});
  Bridge b({"--ipc", "--game", "acc", "--acc-port", "1", "--no-shm"},
           {{"KV_INPUT_STATE", state.string()}});
  ASSERT_TRUE(b.message());
  auto is = [](const std::string& type) {
    return [type](const Json& m) { return m["type"] == type; };
  };

  b.send(R"({"cmd":"set_ptt","code":"key:32"})");
  press(Json{{"keys", {32}}});
  auto down = b.until(is("ptt"));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->dump(), R"({"type":"ptt","down":true})");
  press(Json{{"keys", Json::array()}});
  auto up = b.until(is("ptt"));
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["down"], false);

  struct Case {
    Json start;  // held when the binding starts: never counts
    Json press;
    std::string code, label;
  };
  const std::vector<Case> cases = {
      {Json{{"keys", {65}}}, Json{{"keys", {65, 70}}}, "key:70", "F"},
      {Json{{"keys", {70}}}, Json{{"keys", {162, 165}}}, "key:165", "Правый Alt"},
      {Json{{"keys", {65}}, {"joy", {{"2", 1}}}}, Json{{"keys", {65}}, {"joy", {{"2", 9}}}},
       "joy:2:3", "Руль/геймпад 3, кнопка 4"},
  };
  // Commands run in order on one thread, and an unknown one is logged: once its line is in the
  // log, the binding has taken the held keys and buttons as they were before the press.
  int fences = 0;
  auto fence = [&] {
    const std::string name = "fence-" + std::to_string(++fences);
    b.send(Json{{"cmd", name}}.dump());
    return wait_log(b, "Неизвестная команда: \"" + name + "\"", 10.0);
  };
  for (const Case& c : cases) {
    press(c.start);
    b.send(R"({"cmd":"bind_start"})");
    ASSERT_TRUE(fence()) << c.code << "\n" << b.log();
    press(c.press);
    auto bind = b.until(is("bind"), 4.0);
    ASSERT_TRUE(bind) << c.code;
    EXPECT_EQ((*bind)["code"], c.code);
    EXPECT_EQ((*bind)["label"], c.label);
    press(Json{{"keys", Json::array()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // Every byte on standard output is ASCII, Cyrillic labels included.
  for (char ch : b.raw()) EXPECT_LT(static_cast<unsigned char>(ch), 128u);

  // A broken state file fails every poll but is logged once.
  std::ofstream(state) << "{broken";
  ASSERT_TRUE(wait_log(b, "Кнопки: ", 10.0)) << b.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // many more polls fail
  b.send(R"({"cmd":"quit"})");
  ASSERT_EQ(b.wait(EXIT_S), 0);
  std::string log = b.log();
  size_t first = log.find("Кнопки: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("Кнопки: ", first + 1), std::string::npos);
}

TEST(RcBridge, LmuIsOnlyReadWithThePlayerFlagAndTheOutline) {
  auto script = tools::FakeLmu::demo();
  script["standings"][1]["player"] = true;
  script["standings"][2]["player"] = 1;  // not a boolean: not the player
  tools::FakeLmu lmu(script);
  ASSERT_TRUE(lmu.start());
  Bridge b(
      {"--ipc", "--game", "lmu", "--lmu-url", "http://127.0.0.1:" + std::to_string(lmu.port())});
  // The connection comes a moment before the first standings reach the model.
  auto frame = b.until(
      [](const Json& m) {
        return m["type"] == "telemetry" && m["connected"] == true && !m["cars"].empty();
      },
      8.0);
  ASSERT_TRUE(frame) << b.log();
  EXPECT_EQ((*frame)["game"], "lmu");
  ASSERT_EQ((*frame)["cars"].size(), 4u);
  std::map<int, bool> player;
  for (const auto& c : (*frame)["cars"]) player[c["id"].get<int>()] = c["player"].get<bool>();
  EXPECT_EQ(player, (std::map<int, bool>{{0, false}, {1, true}, {2, false}, {3, false}}));
  auto map = b.until_type("map", 8.0);
  ASSERT_TRUE(map);
  EXPECT_EQ((*map)["game"], "lmu");
  EXPECT_GE((*map)["points"].size(), 10u);
  // Let the client run through its focus and camera schedule, then look at what it asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  b.send(R"({"cmd":"quit"})");
  ASSERT_EQ(b.wait(EXIT_S), 0);
  const std::set<std::string> allowed = {"/rest/watch/sessionInfo", "/rest/watch/standings",
                                         "/rest/watch/trackmap"};
  ASSERT_FALSE(lmu.requests().empty());
  for (const auto& r : lmu.requests()) {
    EXPECT_EQ(r.method, "GET") << r.path;
    EXPECT_TRUE(allowed.count(r.path)) << r.path;
  }
}

// LMU numbers that are not all digits reach the frames as the game wrote them, never as their
// digits ("A22" is not 0, "92A" is not 92).
TEST(RcBridge, LmuTextNumbersReachTheFramesAsText) {
  auto script = tools::FakeLmu::demo();
  script["standings"][2]["carNumber"] = "A22";  // slot 3 is "92A" already
  tools::FakeLmu lmu(script);
  ASSERT_TRUE(lmu.start());
  Bridge b(
      {"--ipc", "--game", "lmu", "--lmu-url", "http://127.0.0.1:" + std::to_string(lmu.port())});
  auto frame = b.until(
      [](const Json& m) {
        return m["type"] == "telemetry" && m["connected"] == true && m["cars"].size() == 4;
      },
      8.0);
  ASSERT_TRUE(frame) << b.log();
  std::map<int, std::string> numbers;
  for (const auto& c : (*frame)["cars"]) numbers[c["id"].get<int>()] = c["number"];
  EXPECT_EQ(numbers, (std::map<int, std::string>{{0, "50"}, {1, "7"}, {2, "A22"}, {3, "92A"}}));
  b.send(R"({"cmd":"quit"})");
  ASSERT_EQ(b.wait(EXIT_S), 0);
}

namespace {

// A line the bridge logs once it has taken everything sent before it: commands run in order.
bool fence(Bridge& b, const std::string& name, double timeout_s = 20.0) {
  b.send(Json{{"cmd", name}}.dump());
  return wait_log(b, "Неизвестная команда: \"" + name + "\"", timeout_s);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(RcBridge, ALineNestedHundredThousandDeepIsSkippedAndTheBridgeRunsOn) {
  Bridge b({"--ipc", "--game", "acc", "--acc-port", "1", "--no-shm"});
  ASSERT_TRUE(b.message()) << b.err();
  const size_t depth = 100000;
  b.send("{\"cmd\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
  std::string object;
  for (size_t i = 0; i < depth; ++i) object += "{\"a\":";
  b.send(object + "1" + std::string(depth, '}'));
  ASSERT_TRUE(fence(b, "after-deep")) << b.log();
  EXPECT_EQ(b.log().find("Неизвестная команда: \"["), std::string::npos);
  b.send(R"({"cmd":"quit"})");
  ASSERT_EQ(b.wait(EXIT_S), 0);
}

TEST(RcBridge, AnOverlongStdinLineIsDroppedWithOneLogLineInBoundedMemory) {
  Bridge b({"--ipc", "--game", "acc", "--acc-port", "1", "--no-shm"});
  ASSERT_TRUE(b.message()) << b.err();
  ASSERT_TRUE(fence(b, "before"));
  const long before = b.peak_rss_kib();
  ASSERT_GT(before, 0);
  // 96 MiB without a line feed, then the end of that line and a command.
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 96; ++i) ASSERT_TRUE(b.send_raw(chunk));
  b.send("");
  ASSERT_TRUE(fence(b, "after-long", 60.0)) << b.log();
  EXPECT_LT(b.peak_rss_kib() - before, 32 * 1024) << "the line was buffered";
  EXPECT_EQ(count_of(b.log(), "Строка stdin длиннее 1048576 байт — пропущена"), 1u) << b.log();
  // A line just under the limit is still a line.
  b.send(Json{{"cmd", "near-limit"}, {"pad", std::string((1 << 20) - 64, 'p')}}.dump());
  ASSERT_TRUE(wait_log(b, "Неизвестная команда: \"near-limit\""));
  b.send(R"({"cmd":"quit"})");
  ASSERT_EQ(b.wait(EXIT_S), 0);
}

TEST(RcBridge, TheLogIsMovedAsideWhileRunningAndStaysOpen) {
  Bridge b({"--ipc", "--game", "acc", "--acc-port", "1", "--no-shm"});
  ASSERT_TRUE(b.message()) << b.err();
  ASSERT_TRUE(fence(b, "first"));
  auto open_in_bridge = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(b.pid()) + "/fd", ec))
      if (fs::read_symlink(e.path(), ec) == b.log_path()) ++n;
    return n;
  };
  EXPECT_EQ(open_in_bridge(), 1);
  // About 100 bytes of log per unknown command: 25,000 of them make 2.5 MB of log.
  std::string batch;
  for (int i = 0; i < 25000; ++i)
    batch += Json{{"cmd", "unknown-" + std::to_string(i)}}.dump() + "\n";
  ASSERT_TRUE(b.send_raw(batch));
  ASSERT_TRUE(fence(b, "last", 60.0));
  const fs::path old = b.log_path().parent_path() / "rc-bridge.old.log";
  ASSERT_TRUE(fs::exists(old));
  EXPECT_LE(fs::file_size(old), 1000000u + 200u);
  EXPECT_LE(fs::file_size(b.log_path()), 1000000u + 200u);
  EXPECT_EQ(open_in_bridge(), 1);
  b.send(R"({"cmd":"quit"})");
  ASSERT_EQ(b.wait(EXIT_S), 0);
  EXPECT_NE(b.log().find("Команда quit — выхожу"), std::string::npos);
}

TEST(RcBridge, AParentThatStopsReadingStillGetsCommandsAndQuitHeard) {
  kvtest::TempDir dir;
  fs::path state = dir.path() / "input.json";
  auto press = [&](const Json& s) {
    std::ofstream tmp(state.string() + ".tmp");
    tmp << s.dump();
    tmp.close();
    fs::rename(state.string() + ".tmp", state);
  };
  press(Json{{"keys", Json::array()}});
  FakeAcc acc;
  play_three_cars(acc, 1.0);
  Bridge b({"--ipc", "--game", "acc", "--acc-port", std::to_string(acc.port()), "--no-shm"},
           {{"KV_INPUT_STATE", state.string()}});
  ASSERT_TRUE(b.shrink_stdout_pipe());
  b.send(R"({"cmd":"set_ptt","code":"key:32"})");
  ASSERT_TRUE(
      b.until([](const Json& m) { return m["type"] == "telemetry" && m["connected"]; }, 10.0))
      << b.log();
  // From here on nothing is read: frames of three cars fill the page-sized pipe in a second.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (int i = 0; i < 6; ++i) {  // push-to-talk changes while the writer is stalled
    press(Json{{"keys", i % 2 == 0 ? Json::array({32}) : Json::array()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  b.send(R"({"cmd":"set_ptt","code":"key:33"})");
  ASSERT_TRUE(fence(b, "while-stalled")) << b.log();
  b.send(R"({"cmd":"quit"})");
  ASSERT_EQ(b.wait(EXIT_S), 0) << b.log();
  ASSERT_TRUE(acc.wait_count(UNREGISTER, 1, 10.0));
}

TEST(RcBridge, BindStartOnASourceThatDoesNotReadKeepsTheBridgeRunning) {
  kvtest::TempDir dir;
  fs::path state = dir.path() / "input.json";
  auto press = [&](const Json& s) {
    std::ofstream tmp(state.string() + ".tmp");
    tmp << s.dump();
    tmp.close();
    fs::rename(state.string() + ".tmp", state);
  };
  std::ofstream(state) << "{broken";
  FakeAcc acc;
  acc.accept();
  Bridge b({"--ipc", "--game", "acc", "--acc-port", std::to_string(acc.port()), "--no-shm"},
           {{"KV_INPUT_STATE", state.string()}});
  ASSERT_TRUE(acc.wait_count(REGISTER, 1, 5.0)) << b.err();
  b.send(R"({"cmd":"bind_start"})");
  ASSERT_TRUE(fence(b, "after-bind-start")) << b.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // rc-input fails on
  EXPECT_EQ(count_of(b.log(), "Кнопки: "), 1u) << b.log();

  // The file reads again with A held: held at that moment, it is not a new press.
  press(Json{{"keys", {65}}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  press(Json{{"keys", {65, 70}}});
  auto bind = b.until_type("bind", 5.0);
  ASSERT_TRUE(bind) << b.log();
  EXPECT_EQ((*bind)["code"], "key:70");
  b.send(R"({"cmd":"quit"})");
  ASSERT_EQ(b.wait(EXIT_S), 0) << b.log();
  ASSERT_TRUE(acc.wait_count(UNREGISTER, 1, 10.0));
}

TEST(RcBridge, AStopSignalUnregistersAndEndsWithZero) {
  FakeAcc acc;
  acc.accept();
  Bridge b({"--ipc", "--game", "acc", "--acc-port", std::to_string(acc.port()), "--no-shm"});
  ASSERT_TRUE(acc.wait_count(REGISTER, 1, 5.0)) << b.err();
  ASSERT_TRUE(b.until([](const Json& m) { return m["type"] == "status" && m["acc"] == true; }));
  ::kill(b.pid(), SIGTERM);
  ASSERT_EQ(b.wait(EXIT_S), 0);
  ASSERT_TRUE(acc.wait_count(UNREGISTER, 1, 10.0));
  EXPECT_NE(b.log().find("Сигнал остановки — выхожу"), std::string::npos);
}

// The command line speaks Russian: a refused value or option names what is wrong with the
// parser's words in brackets and where the help is (status 2); the help has a text for each
// option.
TEST(RcBridge, CommandLineInRussian) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"--game", "foo"},
       "korvelta-rc-bridge: недопустимое значение параметра (--game: foo not in "
       "{auto,acc,lmu})\nСправка: korvelta-rc-bridge --help\n"},
      {{"--ipc", "--frobnicate"},
       "korvelta-rc-bridge: неизвестный параметр (--frobnicate)\nСправка: korvelta-rc-bridge "
       "--help\n"},
      // The parameters it does not know, in the order given.
      {{"--port", "abc"},
       "korvelta-rc-bridge: неизвестный параметр (--port abc)\nСправка: korvelta-rc-bridge "
       "--help\n"},
      // LMU's WebUI is an http:// address; anything else would read the default one.
      {{"--lmu-url", "notaurl"},
       "korvelta-rc-bridge: недопустимое значение параметра (--lmu-url: notaurl — не адрес "
       "http://хост:порт)\nСправка: korvelta-rc-bridge --help\n"},
      {{"--lmu-url", "https://lmu-pc:6397"},
       "korvelta-rc-bridge: недопустимое значение параметра (--lmu-url: https://lmu-pc:6397 — не "
       "адрес http://хост:порт)\nСправка: korvelta-rc-bridge --help\n"},
  };
  for (const Case& c : cases) {
    Bridge b(c.args);
    EXPECT_EQ(b.wait(EXIT_S), 2) << c.args.back();
    EXPECT_EQ(b.err(), c.said);
  }

  kvtest::TempDir dir;
  const fs::path out = dir.path() / "help.txt";
  const std::string bin = std::string(KV_BINARY_DIR) + "/korvelta-rc-bridge";
  ASSERT_EQ(std::system(("'" + bin + "' --help > '" + out.string() + "' < /dev/null").c_str()), 0);
  std::ifstream in(out);
  const std::string help((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* said : {"Запуск: korvelta-rc-bridge", "эта справка", "--game auto|acc|lmu",
                           "игра: auto", "--acc-port 0..65535"})
    EXPECT_NE(help.find(said), std::string::npos) << said << "\n" << help;
  for (const char* english : {"Print this help", "Usage", "Options", "TEXT", "INT"})
    EXPECT_EQ(help.find(english), std::string::npos) << english << "\n" << help;
}
