// LmuClient against the fake WebUI over loopback: the poll rate and its one keep-alive
// connection, the connection rules, the error texts, leaving a session, the outline refetch
// and the order of the commands. Real time where the rate matters; an injected clock where
// the client's own timings do.
#include "overlay/game/lmu_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "overlay/game/lmu.h"
#include "tools/lib/fake_lmu.h"

namespace overlay {
namespace {

using J = tools::FakeLmu::Json;
using tools::FakeLmu;

// Checks the condition every 10 ms by the steady clock, then once more after the deadline, so a
// condition that turns true during the last sleep still counts. The timeout is real time, even in
// a test whose client runs on a FakeClock.
bool wait_until(const std::function<bool()>& cond, double timeout_s = 5.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Counts the handler calls by name; safe from the client's threads.
class Counter : public GameHandler {
 public:
  // Matches the whole recorded text. on_connect is stored together with the game name, so a test
  // has to ask for "on_connect LMU" and not for "on_connect".
  int count(const std::string& name) const {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c == name;
    return n;
  }
  std::vector<std::string> brands() const {
    std::lock_guard<std::mutex> g(mu_);
    return brands_;
  }
  std::size_t outline() const {
    std::lock_guard<std::mutex> g(mu_);
    return outline_;
  }

  void on_connect(bool, const std::string& game) override { add("on_connect " + game); }
  void on_disconnect() override { add("on_disconnect"); }
  void on_realtime(const RealtimeUpdate&) override { add("on_realtime"); }
  void on_entry_list(const std::vector<int>&) override { add("on_entry_list"); }
  // Stores the call and the "brand/car name" text under one lock, so a reader sees both or
  // neither. It can't use add() for the first part: add() locks mu_ again, and a std::mutex must
  // not be locked twice by one thread. An absent brand or name becomes an empty half, as in "/".
  void on_entry_car(const EntryListCar& e) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back("on_entry_car");
    brands_.push_back(e.brand.value_or("") + "/" + e.car_name.value_or(""));
  }
  void on_car(const RealtimeCarUpdate&) override { add("on_car"); }
  void on_track(const TrackData&) override { add("on_track"); }
  void on_event(const BroadcastingEvent&) override { add("on_event"); }
  void set_outline(const Outline& points) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back("set_outline");
    outline_ = points.size();
  }

 private:
  void add(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(name);
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> brands_;
  std::size_t outline_ = 0;
};

// Makes n points of type 0, the kind that lmu::track_points keeps. The count is what the tests
// vary: 9 points are too few to be delivered, 10 and 12 are enough.
J outline(int n) {
  J pts = J::array();
  for (int i = 0; i < n; ++i) pts.push_back({{"x", i}, {"z", -i}, {"type", 0}});
  return pts;
}

// The answers the fake starts with, one key for each WebUI resource. The parts refer to one
// another: focus 0 is the slotID of the single row, and the catalogue's vehFile is that row's
// vehicleFilename with ".veh" added. A test that changes one side has to keep the other in step.
J script() {
  return J{{"sessionInfo",
            {{"trackName", "Spa"},
             {"session", "RACE1"},
             {"currentEventTime", 10.0},
             {"gamePhase", 5},
             {"lapDistance", 7004.0}}},
           {"standings", J::array({{{"slotID", 0},
                                    {"position", 1},
                                    {"driverName", "Anna Berg"},
                                    {"vehicleName", "Hyper 50"},
                                    {"vehicleFilename", "499P_50"},
                                    {"carClass", "Hyper"}}})},
           {"focus", 0},
           {"activeCamera", {{"index", 2}}},
           {"getAllVehicles", J::array({{{"vehFile", "499P_50.veh"},
                                         {"manufacturer", "Ferrari"},
                                         {"fullPathTree", "Hypercar, Ferrari 499P "}}})},
           {"trackmap", outline(12)}};
}

// Returns copies of the requests whose path matches exactly, in the fake's own order. The result
// is a snapshot, so a wait has to call this again to see requests that came later.
std::vector<FakeLmu::Request> of(const FakeLmu& fake, const std::string& path) {
  std::vector<FakeLmu::Request> out;
  for (auto& r : fake.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

const std::string INFO = "/rest/watch/sessionInfo";

// A fake and a client that points at it, built but not started: the test sets up its answers first
// and then calls lmu->start(). The clock is held by reference, so a test with its own clock
// declares it before the Rig.
struct Rig {
  explicit Rig(J s = script(), base::Clock& clock = base::SystemClock::instance(), double hz = 5.0)
      : fake(std::move(s)) {
    EXPECT_TRUE(fake.start());
    // Built in the body and not in the initializer list, because the fake must already be started
    // when its port is passed on.
    lmu = std::make_unique<LmuClient>(
        "127.0.0.1", fake.port(), hz, &handler,
        [this](const std::string& line) {
          // The client can log from its own thread while the test calls logged(), so both take
          // log_mu.
          std::lock_guard<std::mutex> g(log_mu);
          lines.push_back(line);
        },
        0.3, clock);
  }
  // Ends the client before any member goes, since its callbacks write to handler, log_mu and
  // lines. A test that leaves early through an ASSERT is covered as well.
  ~Rig() { lmu->stop(); }
  bool logged(const std::string& line) {
    std::lock_guard<std::mutex> g(log_mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  FakeLmu fake;
  Counter handler;
  std::mutex log_mu;
  std::vector<std::string> lines;
  std::unique_ptr<LmuClient> lmu;
};

TEST(LmuClient, PollsAboutFiveTimesASecondOverOneConnection) {
  Rig rig;
  // Stays on for the whole test, so the track name, brand and outline checked below were all read
  // from answers sent with this option.
  rig.fake.set_bom(true);
  rig.lmu->start();
  ASSERT_TRUE(wait_until([&] { return rig.lmu->connected(); }));
  // Drops the requests made while connecting, so that the spacing below is measured between
  // regular polls.
  rig.fake.clear_requests();
  // Ten poll intervals, however long a loaded machine takes for them, then their spacing by
  // the fake's clock: never faster than five a second (less the delivery of one request), and
  // nowhere near the one-second pace of a WebUI that does not answer.
  ASSERT_TRUE(wait_until([&] { return of(rig.fake, INFO).size() >= 11; }, 30.0));
  const auto info = of(rig.fake, INFO);
  const auto rows = of(rig.fake, "/rest/watch/standings");
  const double from = info[0].at_s, to = info[10].at_s;
  // Eleven requests span ten intervals of 0.2 s, which is 2.0 s; less the 0.3 s allowed for
  // delivery, the span must be at least 1.7 s.
  EXPECT_GE(to - from, 10 * 0.2 - 0.3);
  EXPECT_LT(to - from, 10 * 1.0);
  auto within = [&](const std::vector<FakeLmu::Request>& list) {
    return std::count_if(list.begin(), list.end(),
                         [&](const FakeLmu::Request& r) { return r.at_s >= from && r.at_s <= to; });
  };
  // Each poll reads the standings after the session; the focus once a second.
  EXPECT_GE(within(rows), 10);
  // Ten standings reads lie between the first and the eleventh session read, one after each of the
  // first ten. The upper bound of 11 leaves room for one more at the edge of the window.
  EXPECT_LE(within(rows), 11);
  // One focus read a second, plus two for the edges and the rounding down: a span of 2.4 s allows
  // at most 4.
  EXPECT_LE(within(of(rig.fake, "/rest/watch/focus")), static_cast<long>(to - from) + 2);
  std::set<int> conns;
  for (const auto* list : {&info, &rows}) {
    for (const auto& r : *list) {
      conns.insert(r.conn);
      EXPECT_EQ(r.header("User-Agent"), "KORVELTA-Overlay/1.0");
      EXPECT_EQ(r.header("Accept"), "application/json");
    }
  }
  EXPECT_EQ(conns.size(), 1u);

  EXPECT_EQ(rig.handler.count("on_connect LMU"), 1);
  EXPECT_EQ(rig.handler.count("on_track"), 1);
  EXPECT_EQ(rig.lmu->error(), "");
  EXPECT_TRUE(rig.lmu->alive());
  EXPECT_EQ(rig.lmu->cam(), "Капот");  // activeCamera {"index": 2}
  // The catalogue came on a connection of its own and named the brand and the model.
  EXPECT_TRUE(wait_until([&] {
    auto b = rig.handler.brands();
    return !b.empty() && b.back() == "Ferrari/Ferrari 499P";
  }));
  EXPECT_TRUE(wait_until([&] { return rig.handler.outline() == 12; }));
  EXPECT_TRUE(rig.logged("LMU: подключено — Spa, RACE1"));
}

// The period is 1 / hz with hz held between 1 and 20: 0.5 becomes 1 and gives 1.0 s, 50 becomes 20
// and gives 0.05 s. Zero isn't raised to 1 but selects the default of five a second, 0.2 s. No
// client is started, so the host and port don't matter.
TEST(LmuClient, HzIsClamped) {
  EXPECT_DOUBLE_EQ(LmuClient("h", 1, 0).period(), 0.2);
  EXPECT_DOUBLE_EQ(LmuClient("h", 1, 50).period(), 0.05);
  EXPECT_DOUBLE_EQ(LmuClient("h", 1, 0.5).period(), 1.0);
  EXPECT_DOUBLE_EQ(LmuClient("h", 1, 1).period(), 1.0);
  EXPECT_DOUBLE_EQ(LmuClient("h", 1, 1.25).period(), 0.8);
  EXPECT_DOUBLE_EQ(LmuClient("h", 1, 20).period(), 0.05);
  EXPECT_DOUBLE_EQ(LmuClient("h", 1, 16).period(), 0.0625);
  EXPECT_DOUBLE_EQ(LmuClient("h", 1, 21).period(), 0.05);
}

// The connection rules the poll relies on, on the keep-alive client it polls with: requests
// share one connection, and a request on a reused connection that the game closed while it
// was idle is sent once more on a new one instead of failing.
TEST(LmuClient, KeepAliveConnectionIsReusedAndRetriedOnceWhenTheGameClosedIt) {
  FakeLmu fake(script());
  ASSERT_TRUE(fake.start());
  base::HttpClient http({true, lmu::UA});
  base::HttpCall call;
  call.url = "http://127.0.0.1:" + std::to_string(fake.port()) + INFO;
  call.timeout_s = 1.0;
  ASSERT_EQ(http.send(call).status, 200);
  ASSERT_EQ(http.send(call).status, 200);
  fake.close_idle();
  auto after = http.send(call);
  EXPECT_TRUE(after.answered()) << after.error;
  EXPECT_EQ(after.status, 200);
  const auto reqs = of(fake, INFO);
  // Three and not four: the attempt on the closed connection never reached the fake as a request,
  // so the repeated send is the only trace of the third call.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].conn, reqs[1].conn);
  EXPECT_NE(reqs[2].conn, reqs[1].conn);
  EXPECT_EQ(fake.connections(), 2);
}

// The game closes the idle keep-alive connection: the request goes again on a new one and the
// pass goes on as if nothing happened.
TEST(LmuClient, ClosedIdleConnectionIsRetriedOnANewOne) {
  Rig rig;
  rig.lmu->start();
  ASSERT_TRUE(wait_until([&] { return rig.lmu->connected(); }));
  const int before = of(rig.fake, INFO).back().conn;
  for (int i = 0; i < 3; ++i) {
    rig.fake.close_idle();
    const std::size_t n = of(rig.fake, INFO).size();
    // Waits for two more polls and not one, because a request already under way when the
    // connections were closed could be the first of them. The second was surely sent after the
    // close.
    ASSERT_TRUE(wait_until([&] { return of(rig.fake, INFO).size() > n + 1; }));
  }
  EXPECT_NE(of(rig.fake, INFO).back().conn, before);
  EXPECT_TRUE(rig.lmu->connected());
  EXPECT_EQ(rig.lmu->error(), "");
  EXPECT_EQ(rig.handler.count("on_disconnect"), 0);
}

TEST(LmuClient, RefusedAndNotLmuGiveTheirTexts) {
  {
    // Started and stopped just to learn a port on which nothing listens any more, so the
    // connection is refused.
    FakeLmu closed;
    ASSERT_TRUE(closed.start());
    const int port = closed.port();
    closed.stop();
    // No handler is passed. The client must still poll and keep its error text without one.
    LmuClient lmu("127.0.0.1", port, 5.0, nullptr, base::no_log(), 0.3);
    lmu.start();
    const std::string text = "LMU не отвечает на 127.0.0.1:" + std::to_string(port) +
                             ": игра не запущена или WebUI на другом порту (Settings.JSON LMU, "
                             "«WebUI port»)";
    EXPECT_TRUE(wait_until([&] { return lmu.error() == text; })) << lmu.error();
    EXPECT_FALSE(lmu.alive());
  }
  Rig rig;
  // Something answers on the port but has no session resource. That is neither alive nor
  // connected, and it gets another text than a refused connection.
  rig.fake.set_status(INFO, 404);
  rig.lmu->start();
  const std::string text = "На 127.0.0.1:" + std::to_string(rig.fake.port()) +
                           " отвечает не LMU (HTTP 404) — проверь «WebUI port» в настройках LMU";
  EXPECT_TRUE(wait_until([&] { return rig.lmu->error() == text; })) << rig.lmu->error();
  EXPECT_FALSE(rig.lmu->alive());
  EXPECT_FALSE(rig.lmu->connected());
}

TEST(LmuClient, StandingsFailureTextGoesWhenTheStandingsAnswerAgain) {
  Rig rig;
  rig.lmu->start();
  ASSERT_TRUE(wait_until([&] { return rig.lmu->connected(); }));
  // Only the standings fail here while the session goes on answering, so the client reports the
  // error but stays connected.
  rig.fake.set_status("/rest/watch/standings", 500);
  EXPECT_TRUE(wait_until([&] { return rig.lmu->error() == "LMU: таблица не отвечает (HTTP 500)"; }))
      << rig.lmu->error();
  EXPECT_TRUE(rig.lmu->connected());
  // Status 0 takes the forced status away, and the fake gives its normal answer again.
  rig.fake.set_status("/rest/watch/standings", 0);
  EXPECT_TRUE(wait_until([&] { return rig.lmu->error().empty(); })) << rig.lmu->error();
}

TEST(LmuClient, InvalidSessionDisconnectsOnce) {
  Rig rig;
  rig.lmu->start();
  ASSERT_TRUE(wait_until([&] { return rig.lmu->connected(); }));
  J info = script()["sessionInfo"];
  info["session"] = "INVALID";
  rig.fake.set(("sessionInfo"), info);
  ASSERT_TRUE(wait_until([&] { return !rig.lmu->connected(); }));
  // Counted after the disconnect, so the two further polls both see the INVALID session. They show
  // that on_disconnect is sent on the change and not on each poll that finds no session.
  const std::size_t n = of(rig.fake, INFO).size();
  ASSERT_TRUE(wait_until([&] { return of(rig.fake, INFO).size() >= n + 2; }));  // 1 s apart
  EXPECT_EQ(rig.handler.count("on_disconnect"), 1);
  // alive() tells that the WebUI answers, connected() that there is a session to follow. Here the
  // first holds without the second.
  EXPECT_TRUE(rig.lmu->alive());
  EXPECT_EQ(
      rig.lmu->error(),
      "LMU запущена, но не в сессии: зайди на сервер (пилотом или зрителем) или открой повтор");
  EXPECT_TRUE(rig.logged("LMU: сессии нет — отключаюсь"));
}

TEST(LmuClient, ShortOutlineIsFetchedAgainAfterThirtySeconds) {
  base::FakeClock clock;
  J s = script();
  // Nine points, one short of what is delivered, wrapped in an object with "waypoints" instead of
  // the bare array used elsewhere.
  s["trackmap"] = {{"waypoints", outline(9)}};
  Rig rig(s, clock);
  rig.lmu->start();
  const std::string map = "/rest/watch/trackmap";
  ASSERT_TRUE(wait_until([&] { return of(rig.fake, map).size() == 1; }));
  // A real sleep, though the client's clock stands still: it gives the client's thread time to
  // fetch again if it wrongly would.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(of(rig.fake, map).size(), 1u);
  EXPECT_EQ(rig.handler.count("set_outline"), 0);
  // The full outline is ready before the clock moves, so the next fetch would deliver it at once.
  // At 29 s there must still be no fetch; the next 1.0 s makes 30 and brings it.
  rig.fake.set("trackmap", outline(10));
  clock.advance(29.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(of(rig.fake, map).size(), 1u);
  clock.advance(1.0);
  ASSERT_TRUE(wait_until([&] { return rig.handler.outline() == 10; }));
  EXPECT_EQ(of(rig.fake, map).size(), 2u);
  // Delivered: not fetched again.
  clock.advance(31.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(of(rig.fake, map).size(), 2u);
}

TEST(LmuClient, CameraCommandGoesBeforeTheCarCommand) {
  Rig rig;
  rig.lmu->start();
  ASSERT_TRUE(wait_until([&] { return rig.lmu->connected(); }));
  ASSERT_TRUE(rig.lmu->set_focus(3, "Капот"));
  // No car is given and "x" names no camera, so the third argument decides: one camera command
  // goes out and no car command.
  ASSERT_TRUE(rig.lmu->set_focus(std::nullopt, "x", "Бортовая"));
  // A car of -1 with no camera is accepted but sends nothing, which is why four calls with five
  // possible commands leave four PUT requests.
  ASSERT_TRUE(rig.lmu->set_focus(-1));
  ASSERT_TRUE(rig.lmu->set_focus(5, "none"));
  std::vector<std::string> puts;
  ASSERT_TRUE(wait_until([&] {
    // The condition runs again and again over the whole request list, so the result of the
    // previous round has to go first.
    puts.clear();
    for (const auto& r : rig.fake.requests()) {
      if (r.method != "PUT") continue;
      puts.push_back(r.path);
      EXPECT_EQ(r.header("User-Agent"), "KORVELTA-Overlay/1.0");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    return puts.size() >= 4;
  }));
  EXPECT_EQ(puts, (std::vector<std::string>{
                      "/rest/watch/focus/SCV_NOSECAM/GROUP1/false", "/rest/watch/focus/3",
                      "/rest/watch/focus/SCV_COCKPIT/GROUP1/true", "/rest/watch/focus/5"}));
  // The fake still answers camera index 2, which is "Капот"; the label commanded last is the one
  // shown, and "none" in the last call didn't replace it.
  EXPECT_EQ(rig.lmu->cam(), "Бортовая");
}

// Counts the cars of each entry list and each pass; safe from the client's threads.
class SizeCounter : public GameHandler {
 public:
  void on_connect(bool, const std::string&) override {}
  void on_disconnect() override {}
  void on_entry_car(const EntryListCar&) override {}
  void on_track(const TrackData&) override {}
  void on_event(const BroadcastingEvent&) override {}
  void set_outline(const Outline&) override {}
  void on_entry_list(const std::vector<int>& list) override {
    std::lock_guard<std::mutex> g(mu_);
    biggest_list = std::max(biggest_list, list.size());
  }
  void on_realtime(const RealtimeUpdate&) override {
    std::lock_guard<std::mutex> g(mu_);
    ++passes;
  }
  void on_car(const RealtimeCarUpdate& u) override {
    std::lock_guard<std::mutex> g(mu_);
    ++cars;
    highest_slot = std::max(highest_slot, u.idx);
  }
  std::size_t biggest_list = 0;
  int passes = 0;
  long cars = 0;
  // Starts below 0 so that slot 0 counts as seen.
  int highest_slot = -1;
  std::mutex mu_;  // guards the counts
};

// A local process on the WebUI port that answers 300,000 minimal rows (4.8 MB, cut at the
// standings' read bound): a pass holds the first MAX_CARS cars, and stop() ends the client
// while it polls and translates such answers.
TEST(LmuClient, HugeStandingsAreCappedAndStopEndsTheClient) {
  std::string rows = "[";
  for (int i = 0; i < 300000; ++i)
    rows += (i ? ",{\"slotID\":" : "{\"slotID\":") + std::to_string(i) + "}";
  rows += "]";
  FakeLmu fake(script());
  // Handed over as finished text, so the fake doesn't have to build and write a document of
  // 300,000 objects itself.
  fake.set_raw("standings", std::move(rows));
  ASSERT_TRUE(fake.start());
  SizeCounter handler;
  LmuClient lmu("127.0.0.1", fake.port(), 5.0, &handler, base::no_log(), 0.3);
  lmu.start();
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> g(handler.mu_);
        return handler.passes >= 1;
      },
      120.0));
  // Comes before the lock is taken: a callback that is still running needs mu_ to finish, and
  // stop() could otherwise wait for it without end.
  lmu.stop();
  std::lock_guard<std::mutex> g(handler.mu_);
  EXPECT_EQ(handler.biggest_list, 256u);
  EXPECT_EQ(handler.highest_slot, 255);
  // A whole pass adds 256 cars, so three passes give 768 and no remainder. A pass cut short by
  // stop() after some of its cars would leave one.
  EXPECT_EQ(handler.cars % 256, 0) << "every pass that reached the handler was whole";
}

}  // namespace
}  // namespace overlay
