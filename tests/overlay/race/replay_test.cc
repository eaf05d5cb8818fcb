/*
 * Sends replay commands to the race model and checks the status text, the replay calls made to the
 * game and the moves of its camera. A command leaves a watcher behind, which the model posts to
 * the test's own timer queue; it runs only inside wait(), which moves the fake clock. The game
 * answers either with lines appended to the log or with the replay flag of a realtime update. Log
 * lines that answer a request are therefore written after its command and before the next wait().
 */
#include "overlay/race/replay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/timer_queue.h"
#include "overlay/race/state.h"
#include "tests/overlay/race/state_fixture.h"
#include "tests/overlay/race/state_peer.h"
#include "tests/temp_dir.h"

using namespace kvtest;
using overlay::peer;

namespace {

const Record OK = {{"ok", true}};

// A model in a race with car 2 on the camera, a recording game, the shutter off, the model's
// timer run by hand on the fake clock and ACC's log in a temporary folder.
class ReplayTest : public ::testing::Test {
 protected:
  ReplayTest()
      : game(clock, "acc"), st(Record{{"transReplay", false}}, nullptr, clock, rng), queue(clock) {
    st.set_client(&game);
    st.set_run_later(
        [this](double delay, std::function<void()> fn) { queue.post(delay, std::move(fn)); });
    {
      // The replay part is reached directly through the peer, so the test takes the model's lock
      // itself; the block ends before the calls below go to the model.
      base::MutexLock g(st.lock());
      peer(st).replay().set_log_path(log_path());
    }
    st.on_track(track());
    st.on_entry_list({1, 2, 3});
    for (int i : {1, 2, 3}) st.on_entry_car(entry(i, 10 + i));
    st.on_realtime(realtime({.time_ms = 60000, .focused = 2}));
  }
  // Stops the model while the queue still exists: queue is declared after st, so it is destroyed
  // first, and the run-later callback refers to it.
  ~ReplayTest() override { st.stop(); }

  std::filesystem::path log_path() const { return dir.path() / "AC2.log"; }
  // Appends, so what an earlier call wrote stays in place, and creates the file if it is missing,
  // even for an empty string. The stream closes on return, so the text is there for the next
  // wait().
  void write_log(const std::string& lines) {
    std::ofstream out(log_path(), std::ios::binary | std::ios::app);
    out << lines;
  }
  // Moves the clock by s seconds in steps of the watcher, running what falls due.
  void wait(double s) {
    // The tolerance keeps rounding in the sum of 0.05 steps from adding a step: wait(0.2) makes
    // four.
    for (double t = 0; t < s - 1e-9; t += 0.05) {
      clock.advance(0.05);
      queue.run_due();
    }
  }
  std::string status() { return st.replay_status()["text"]; }
  std::vector<RecordingGame::Call> replays() {
    std::vector<RecordingGame::Call> out;
    for (const auto& c : game.calls()) {
      if (c.kind == "replay") out.push_back(c);
    }
    return out;
  }

  TempDir dir;
  base::FakeClock clock;
  base::SeededRandom rng{1};
  RecordingGame game;
  overlay::State st;
  base::TimerQueue queue;
};

TEST_F(ReplayTest, OutcomeFromAccsLog) {
  struct Case {
    const char* name;
    bool log_exists;
    std::string lines;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"played", true, "Broadcasting: Playing instant replay\n", "идёт повтор: последние 10 с"},
      {"already playing", true, "Instant replay: already playing one\n",
       "ACC уже показывает повтор — дождись конца"},
      {"recording off", true, "No replay manager around\n",
       "в ACC выключена запись повтора: Настройки → Общие → повтор (длина/качество)"},
      {"no longer recorded", true, "Instant replay refused: end time < start recording time\n",
       "этого момента уже нет в записи повтора ACC (запись идёт с захода в сессию)"},
      {"refused", true, "Instant replay refused: whatever\n", "ACC отказала: whatever"},
      {"silent game", true, "",
       "ACC не ответила на повтор — ты точно в сессии (на трассе/зрителем)?"},
      {"no log", false, "",
       "ACC не начала повтор (лог ACC не найден — программа и игра на разных ПК?)"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log_path());
    // Gives the silent case a log that exists but holds no answer, which must read differently
    // from a missing log.
    if (c.log_exists) write_log("old line\n");
    ASSERT_EQ(*st.command({{"cmd", "replay"}}), OK) << c.name;
    EXPECT_EQ(status(), "запрос: последние 10 с…") << c.name;
    if (c.log_exists) write_log(c.lines);
    wait(3.5);
    EXPECT_EQ(status(), c.want) << c.name;
    EXPECT_EQ(st.replay_status()["ok"], c.want.rfind("идёт", 0) == 0) << c.name;
  }
  EXPECT_EQ(replays().size(), cases.size()) << "no outcome brings a resend";
}

// No log is written here: the replay flag alone turns the status to playing and sends the camera
// to car 3. When the flag goes away, the camera returns to car 2 with the set and camera it had
// before the replay, although the last update reports car 3 in focus.
TEST_F(ReplayTest, ReplayShowingMovesTheCameraAndBringsTheLiveOneBack) {
  ASSERT_EQ(*st.command({{"cmd", "replay"}, {"car", 3}}), OK);
  wait(0.5);
  st.on_realtime(realtime({.time_ms = 60500, .focused = 2, .replay = true}));
  wait(0.2);
  EXPECT_EQ(status(), "идёт повтор: последние 10 с");
  st.on_realtime(realtime({.time_ms = 61000, .focused = 3}));
  std::vector<std::string> focus;
  for (const auto& c : game.calls()) {
    if (c.kind == "focus") focus.push_back(std::to_string(*c.car) + " " + c.a + " " + c.b);
  }
  EXPECT_EQ(focus, (std::vector<std::string>{"3  ", "2 set1 cam1"}));
}

// The 10 s wait outlasts the six seconds in which a starting replay still belongs to the request.
// A camera kept beyond that would send the game back to car 2 at 72000, when the other replay
// ends.
TEST_F(ReplayTest, TheLiveCameraOfARequestThatNeverPlayedIsForgotten) {
  ASSERT_EQ(*st.command({{"cmd", "replay"}, {"car", 3}}), OK);
  wait(10);                                                    // ACC never played it
  st.on_realtime(realtime({.time_ms = 70000, .focused = 1}));  // the director moved on
  // Later a replay started in the game itself comes and goes.
  st.on_realtime(realtime({.time_ms = 71000, .focused = 1, .replay = true}));
  st.on_realtime(realtime({.time_ms = 72000, .focused = 1}));
  for (const auto& c : game.calls()) EXPECT_NE(c.kind, "focus") << "camera moved to " << *c.car;
}

TEST_F(ReplayTest, TheRequestedCarIsFocusedOnlyWhenTheReplayStartsWithinSixSeconds) {
  const std::pair<double, bool> cases[] = {{5.9, true}, {6.1, false}};
  double session_ms = 60000;
  for (const auto& [after, focused] : cases) {
    const size_t before = game.calls().size();
    ASSERT_EQ(*st.command({{"cmd", "replay"}, {"car", 3}}), OK);
    // At 5.9 s the watcher has already reported a failure, as no log exists, yet a replay that
    // starts now still gets its camera.
    wait(after);
    session_ms += 10000;
    st.on_realtime(realtime({.time_ms = session_ms, .focused = 2, .replay = true}));
    std::vector<int> cars;
    const auto calls = game.calls();
    for (size_t i = before; i < calls.size(); ++i) {
      if (calls[i].kind == "focus") cars.push_back(*calls[i].car);
    }
    EXPECT_EQ(cars, focused ? std::vector<int>{3} : std::vector<int>{}) << after << " s";
    st.on_realtime(realtime({.time_ms = session_ms, .focused = 2}));
  }
}

TEST_F(ReplayTest, SessionClockRunsAtMostOneSecondPastTheLastUpdate) {
  // The default request starts 10 s back from the estimated time: 60000 + 500 - 10000 = 50500. At
  // an age of 3 s just 1000 ms is added, giving 51000.
  const std::pair<double, double> cases[] = {
      {0.5, 50500}, {0.999, 50999}, {1.0, 51000}, {3.0, 51000}};
  for (const auto& [age, start] : cases) {
    st.on_realtime(realtime({.time_ms = 60000, .focused = 2}));
    clock.advance(age);
    ASSERT_EQ(*st.command({{"cmd", "replay"}}), OK);
    ASSERT_FALSE(replays().empty());
    EXPECT_NEAR(replays().back().start, start, 1e-6) << age;
  }
}

TEST_F(ReplayTest, AccsClockCorrectsTheOffsetOnceAndResendsOnce) {
  write_log("");
  // Our estimate of ACC's time is 60 s; ACC says 62.4 s and gives its times in seconds.
  ASSERT_EQ(*st.command({{"cmd", "replay"}}), OK);
  write_log(
      "Broadcasting: current time 62.4 sessiontimeRequested 50.0 durationRequested 10.0\n"
      "Instant replay refused: requested session time < current session time\n");
  wait(0.2);
  EXPECT_EQ(status(),
            "ACC: requested session time < current session time — поправил время на +2.4 с, "
            "пробую ещё раз");
  EXPECT_DOUBLE_EQ(st.replay_offset_ms(), 2400);
  auto r = replays();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_DOUBLE_EQ(r[0].start, 50000);
  // 50000 + 2400: the resend shifts the first start and ignores the 0.2 s that passed meanwhile.
  EXPECT_DOUBLE_EQ(r[1].start, 52400);
  write_log("Instant replay refused: requested session time < current session time\n");
  wait(0.2);
  EXPECT_EQ(status(), "ACC отказала: requested session time < current session time");
  EXPECT_EQ(replays().size(), 2u) << "one resend only";

  // The next request carries the learned offset; when ACC's clock has drifted 0.6 s more,
  // only that is added, not the whole difference again.
  st.on_realtime(realtime({.time_ms = 100000, .focused = 2}));
  ASSERT_EQ(*st.command({{"cmd", "replay"}}), OK);
  // Here the times are in milliseconds. The estimate was 100000 + 2400 = 102400, so ACC is 600
  // ahead: the offset becomes 3000 and the start 92400 + 600 = 93000.
  write_log(
      "Broadcasting: current time 103000 sessiontimeRequested 92400 durationRequested 10000\n"
      "Instant replay refused: requested session time < current session time\n");
  wait(0.2);
  EXPECT_DOUBLE_EQ(st.replay_offset_ms(), 3000);
  r = replays();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_DOUBLE_EQ(r[2].start, 92400);
  EXPECT_DOUBLE_EQ(r[3].start, 93000);
  EXPECT_NE(status().find("поправил время на +0.6 с"), std::string::npos) << status();
  bool resend_logged = false;
  for (const auto& l : game.lines()) {
    if (l == "INSTANT_REPLAY (повтор) start=93000 dur=10000") resend_logged = true;
  }
  EXPECT_TRUE(resend_logged);
}

TEST_F(ReplayTest, ANewerRequestSilencesTheOlderWatcher) {
  write_log("");
  ASSERT_EQ(*st.command({{"cmd", "replay"}}), OK);
  wait(1.0);
  ASSERT_EQ(*st.command({{"cmd", "replay"}, {"seconds", 20}}), OK);
  // This is 3.2 s after the first request and 2.2 s after the second: a first watcher still at
  // work would have put its no-answer text here.
  wait(2.2);  // past the first request's deadline, within the second one's
  EXPECT_EQ(status(), "запрос: последние 20 с…");
  wait(1.0);
  EXPECT_EQ(status(), "ACC не ответила на повтор — ты точно в сессии (на трассе/зрителем)?");
}

}  // namespace
