#include "overlay/game/game.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace overlay {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Car index of the updates a pumping SpyClient sends.
constexpr int PUMP_IDX = 65535;

// One ordered record of everything that happens: client calls ("acc.resync"), handler calls
// ("on_car") and log lines ("log В эфире: ACC").
class Journal {
 public:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  // Returns what was recorded since the last take.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A game client that records its calls and lets the test drive its gate. With `pump` set it
// runs a thread that sends car updates until stopped, as a real client's receive loop does.
class SpyClient : public GameConnection {
 public:
  SpyClient(std::string name, GameHandler& handler, Journal& journal, bool resyncs, bool pump)
      : gate(handler), name_(std::move(name)), journal_(journal), resyncs_(resyncs), pump_(pump) {}
  ~SpyClient() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  GameHandler& gate;
  std::atomic<bool> is_connected{false};
  std::atomic<bool> is_readonly{false};
  std::atomic<bool> is_alive{false};
  std::atomic<double> rx{0.0};
  // Runs inside stop(), as the last pass of a receive loop that has not seen the flag yet.
  std::function<void()> on_stop;
  void set_error(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    error_ = text;
  }

  bool connected() const override { return is_connected; }
  bool readonly() const override { return is_readonly; }
  std::string error() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
  }
  double last_rx() const override { return rx; }
  void log(const std::string&) const override {}

  void start() override {
    record("start");
    if (!pump_) return;
    running_ = true;
    thread_ = std::thread([this] {
      RealtimeCarUpdate update;
      update.idx = PUMP_IDX;  // marks a pumped update; loc names its client
      update.loc = name_;
      while (running_) {
        gate.on_car(update);
        std::this_thread::yield();
      }
    });
  }
  void stop() override {
    record("stop");
    if (on_stop) on_stop();
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  base::Status set_focus(std::optional<int> car, const std::string& cam_set,
                         const std::string& cam) override {
    record("set_focus " + (car ? std::to_string(*car) : std::string("none")) + " " + cam_set + "/" +
           cam);
    return base::ok();
  }
  base::Status set_hud(const std::string& page) override {
    record("set_hud " + page);
    return base::err("hud refused");
  }
  base::Status instant_replay(double start_ms, double duration_ms, int car,
                              const std::string& cam_set, const std::string& cam) override {
    record("instant_replay " + std::to_string(static_cast<int>(start_ms)) + " " +
           std::to_string(static_cast<int>(duration_ms)) + " " + std::to_string(car) + " " +
           cam_set + "/" + cam);
    return base::ok();
  }
  void request_entry_list() override { record("request_entry_list"); }
  void request_track_data() override { record("request_track_data"); }
  bool can_resync() const override { return resyncs_; }
  void resync() override { record("resync"); }
  bool alive() const override { return is_alive; }

 private:
  void record(const std::string& call) {
    if (!pump_) journal_.add(name_ + "." + call);
  }

  const std::string name_;
  Journal& journal_;
  const bool resyncs_;
  const bool pump_;
  mutable std::mutex mu_;
  std::string error_;  // guarded by mu_
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// The race model's side: records every callback; `hook` runs inside each one.
class RecordingHandler : public GameHandler {
 public:
  explicit RecordingHandler(Journal& journal) : journal_(journal) {}
  // `from`: the client of a pumped car update, else "".
  std::function<void(const std::string& call, const std::string& from)> hook;

  void on_connect(bool readonly, const std::string& game) override {
    got(std::string("on_connect ") + (readonly ? "True " : "False ") + game);
  }
  void on_disconnect() override { got("on_disconnect"); }
  void on_realtime(const RealtimeUpdate&) override { got("on_realtime"); }
  void on_entry_list(const std::vector<int>& cars) override {
    got("on_entry_list " + std::to_string(cars.size()));
  }
  void on_entry_car(const EntryListCar&) override { got("on_entry_car"); }
  void on_car(const RealtimeCarUpdate& r) override {
    got("on_car", r.idx == PUMP_IDX ? r.loc : "");
  }
  void on_track(const TrackData& r) override {
    got("on_track " + (r == TrackData{} ? std::string("{}") : to_json(r).dump()));
  }
  void on_event(const BroadcastingEvent&) override { got("on_event"); }
  void set_outline(const Outline& points) override {
    got("set_outline " + std::to_string(points.size()));
  }

 private:
  void got(const std::string& call, const std::string& from = "") {
    if (from.empty()) journal_.add(call);
    if (hook) hook(call, from);
  }
  Journal& journal_;
};

// Runs `f` on another thread and tells whether it finished within a generous deadline (a
// deadlock shows as false).
bool finishes_elsewhere(std::function<void()> f) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  return finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

struct Rig {
  Journal journal;
  RecordingHandler handler{journal};
  std::map<std::string, std::vector<std::shared_ptr<SpyClient>>> made;
  bool pump = false;
  std::unique_ptr<GameClient> mux;

  explicit Rig(const std::string& mode, std::vector<std::string> keys = {"acc", "lmu"}) {
    std::map<std::string, GameClient::Factory> factories;
    for (const auto& key : keys) {
      factories[key] = [this, key](GameHandler& gate) {
        auto spy = std::make_shared<SpyClient>(key, gate, journal, key == "lmu", pump);
        made[key].push_back(spy);
        return spy;
      };
    }
    mux = std::make_unique<GameClient>(
        mode, std::move(factories), &handler,
        [this](const std::string& line) { journal.add("log " + line); });
  }
  ~Rig() { mux.reset(); }  // the clients go before the journal
  SpyClient& acc() { return *made.at("acc").back(); }
  SpyClient& lmu() { return *made.at("lmu").back(); }
  void started() {
    mux->start();
    journal.take();
  }
};

TEST(GameClient, AutoModeLetsOnlyTheGameOnAirThrough) {
  Rig rig("auto");
  rig.started();
  rig.lmu().is_connected = true;
  rig.lmu().gate.on_connect(false, "LMU");
  EXPECT_THAT(rig.journal.take(),
              ElementsAre("lmu.resync", "log В эфире: LMU", "on_connect False LMU"));
  EXPECT_EQ(rig.mux->active(), "lmu");

  // Nothing of ACC gets through while LMU is connected, its connect and disconnect included.
  rig.acc().is_connected = true;
  rig.acc().gate.on_connect(true, "ACC");
  rig.acc().gate.on_car({});
  rig.acc().gate.on_track({});
  rig.acc().gate.on_entry_list({1, 2});
  rig.acc().gate.on_disconnect();
  EXPECT_THAT(rig.journal.take(), IsEmpty());
  EXPECT_EQ(rig.mux->active(), "lmu");

  rig.lmu().is_connected = false;
  rig.lmu().gate.on_disconnect();
  EXPECT_THAT(rig.journal.take(), ElementsAre("on_disconnect"));
  EXPECT_EQ(rig.mux->active(), "");

  // The next ACC callback takes the air: no on_disconnect, as no game was on air.
  rig.acc().gate.on_car({});
  EXPECT_THAT(rig.journal.take(), ElementsAre("acc.request_entry_list", "acc.request_track_data",
                                              "log В эфире: ACC", "on_car"));
  EXPECT_EQ(rig.mux->active(), "acc");
  EXPECT_EQ(rig.mux->game(), "acc");

  // LMU's disconnect no longer reaches the handler; the game on air's does.
  rig.lmu().gate.on_disconnect();
  EXPECT_THAT(rig.journal.take(), IsEmpty());
  rig.acc().gate.on_disconnect();
  EXPECT_THAT(rig.journal.take(), ElementsAre("on_disconnect"));
  EXPECT_EQ(rig.mux->active(), "");
}

// The cars of one poll cross the gate on one decision: all of them, in order, or none; an
// empty poll decides nothing (it does not take the air).
TEST(GameClient, ThePollsCarsPassTheGateTogether) {
  Rig rig("auto");
  rig.started();
  const std::vector<RealtimeCarUpdate> cars(3);
  rig.lmu().gate.on_cars({});
  EXPECT_THAT(rig.journal.take(), IsEmpty());
  EXPECT_EQ(rig.mux->active(), "");

  rig.lmu().is_connected = true;
  rig.lmu().gate.on_cars(cars);
  EXPECT_THAT(rig.journal.take(),
              ElementsAre("lmu.resync", "log В эфире: LMU", "on_car", "on_car", "on_car"));
  rig.acc().is_connected = true;
  rig.acc().gate.on_cars(cars);
  EXPECT_THAT(rig.journal.take(), IsEmpty());
  rig.lmu().gate.on_cars(cars);
  EXPECT_THAT(rig.journal.take(), ElementsAre("on_car", "on_car", "on_car"));
}

TEST(GameClient, OtherGameTakesTheAirOnceTheGameOnAirIsNoLongerConnected) {
  Rig rig("auto");
  rig.started();
  rig.acc().is_connected = true;
  rig.acc().gate.on_connect(false, "ACC");
  // Taking the air with on_connect: ACC has asked for entries and track itself.
  EXPECT_THAT(rig.journal.take(), ElementsAre("log В эфире: ACC", "on_connect False ACC"));

  rig.lmu().is_connected = true;
  rig.lmu().gate.on_realtime({});
  EXPECT_THAT(rig.journal.take(), IsEmpty());

  // ACC goes silent but its on_disconnect has not come yet.
  rig.acc().is_connected = false;
  rig.lmu().gate.on_realtime({});
  EXPECT_THAT(rig.journal.take(),
              ElementsAre("on_disconnect", "lmu.resync", "log В эфире: LMU", "on_realtime"));
  EXPECT_EQ(rig.mux->active(), "lmu");

  // ACC's late on_disconnect and data are dropped.
  rig.acc().gate.on_disconnect();
  rig.acc().gate.on_car({});
  rig.lmu().gate.set_outline({{0.0, 1.0}});
  EXPECT_THAT(rig.journal.take(), ElementsAre("set_outline 1"));
}

TEST(GameClient, TakingTheAirAsksTheClientToResend) {
  struct Case {
    std::string key;
    std::string callback;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"lmu", "on_connect", {"lmu.resync", "log В эфире: LMU", "on_connect False LMU"}},
      {"lmu", "on_car", {"lmu.resync", "log В эфире: LMU", "on_car"}},
      {"acc", "on_connect", {"log В эфире: ACC", "on_connect False LMU"}},
      {"acc",
       "on_event",
       {"acc.request_entry_list", "acc.request_track_data", "log В эфире: ACC", "on_event"}},
  };
  for (const auto& c : cases) {
    Rig rig("auto");
    rig.started();
    SpyClient& spy = c.key == "lmu" ? rig.lmu() : rig.acc();
    if (c.callback == "on_connect") {
      spy.gate.on_connect(false, "LMU");
    } else if (c.callback == "on_car") {
      spy.gate.on_car({});
    } else {
      spy.gate.on_event({});
    }
    EXPECT_EQ(rig.journal.take(), c.want) << c.key << " " << c.callback;
  }
}

TEST(GameClient, SetModeRemovesTheGameOnAirAndClearsTheRaceModel) {
  Rig rig("auto");
  rig.started();
  rig.lmu().is_connected = true;
  rig.lmu().gate.on_car({});
  rig.journal.take();
  SpyClient& old_lmu = rig.lmu();

  EXPECT_TRUE(rig.mux->set_mode("auto").ok());
  EXPECT_THAT(rig.journal.take(), IsEmpty());

  auto bad = rig.mux->set_mode("xyz");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "неизвестная игра");
  EXPECT_EQ(rig.mux->mode(), "auto");
  EXPECT_THAT(rig.journal.take(), IsEmpty());

  // The removed client still delivers while it stops; that is dropped.
  old_lmu.on_stop = [&old_lmu] {
    old_lmu.gate.on_car({});
    old_lmu.gate.on_disconnect();
  };
  EXPECT_TRUE(rig.mux->set_mode("acc").ok());
  EXPECT_THAT(rig.journal.take(),
              ElementsAre("lmu.stop", "on_disconnect", "on_track {}", "log Игра: ACC"));
  EXPECT_EQ(rig.mux->mode(), "acc");
  EXPECT_EQ(rig.mux->active(), "");
  auto clients = rig.mux->clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients.begin()->first, "acc");
  EXPECT_EQ(clients["acc"].get(), &rig.acc());
  EXPECT_EQ(rig.mux->acc().get(), &rig.acc());

  // ACC kept running and takes the air with its next callback.
  rig.acc().gate.on_car({});
  EXPECT_THAT(rig.journal.take(), ElementsAre("acc.request_entry_list", "acc.request_track_data",
                                              "log В эфире: ACC", "on_car"));

  // Back to auto: a fresh LMU client is built and started; ACC stays on air.
  EXPECT_TRUE(rig.mux->set_mode("auto").ok());
  EXPECT_THAT(rig.journal.take(), ElementsAre("lmu.start", "log Игра: авто (LMU или ACC)"));
  ASSERT_EQ(rig.made["lmu"].size(), 2u);
  EXPECT_NE(&rig.lmu(), &old_lmu);
  EXPECT_EQ(rig.mux->active(), "acc");

  // To LMU with ACC on air, then LMU without a game on air: only the latter spares the
  // handler.
  EXPECT_TRUE(rig.mux->set_mode("lmu").ok());
  EXPECT_THAT(rig.journal.take(),
              ElementsAre("acc.stop", "on_disconnect", "on_track {}", "log Игра: LMU"));
  EXPECT_EQ(rig.mux->acc(), nullptr);
  EXPECT_TRUE(rig.mux->set_mode("acc").ok());
  EXPECT_THAT(rig.journal.take(), ElementsAre("lmu.stop", "acc.start", "log Игра: ACC"));
}

TEST(GameClient, StartBuildsTheClientsTheModeWants) {
  struct Case {
    std::string mode;
    std::vector<std::string> keys;
    std::string want_mode;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"auto", {"acc", "lmu"}, "auto", {"lmu.start", "acc.start"}},
      {"acc", {"acc", "lmu"}, "acc", {"acc.start"}},
      {"lmu", {"acc", "lmu"}, "lmu", {"lmu.start"}},
      {"auto", {"acc"}, "auto", {"acc.start"}},
      {"lmu", {"acc"}, "lmu", {}},
      {"nonsense", {"acc", "lmu"}, "auto", {"lmu.start", "acc.start"}},
  };
  for (const auto& c : cases) {
    Rig rig(c.mode, c.keys);
    EXPECT_EQ(rig.mux->mode(), c.want_mode) << c.mode;
    EXPECT_TRUE(rig.mux->clients().empty()) << c.mode;
    rig.mux->start();
    rig.mux->start();  // nothing new: a key with a client is not built again
    EXPECT_EQ(rig.journal.take(), c.want) << c.mode;
    EXPECT_EQ(rig.mux->clients().size(), c.want.size()) << c.mode;
  }
}

TEST(GameClient, StopStopsEveryClientOnce) {
  {
    Rig rig("auto");
    rig.started();
    rig.mux->stop();
    EXPECT_THAT(rig.journal.take(), UnorderedElementsAre("lmu.stop", "acc.stop"));
    EXPECT_EQ(rig.mux->clients().size(), 2u);
    rig.mux->stop();
    rig.mux.reset();
    EXPECT_THAT(rig.journal.take(), IsEmpty());
  }
  {
    // Destroying a running multiplexer stops its clients.
    Rig rig("auto");
    rig.started();
    rig.mux.reset();
    EXPECT_THAT(rig.journal.take(), UnorderedElementsAre("lmu.stop", "acc.stop"));
  }
}

TEST(GameClient, ErrorAndGameSayWhatIsAwaited) {
  struct Case {
    std::string name;
    std::string mode;
    bool start;
    std::string acc_error;
    bool lmu_alive;
    std::string lmu_error;
    std::string want_error;
    std::string want_game;
  };
  const std::vector<Case> cases = {
      {"auto before start", "auto", false, "", false, "",
       "Жду игру. ACC: нет связи · LMU: не запущена", "acc"},
      {"auto, ACC without error", "auto", true, "", false, "",
       "Жду игру. ACC: нет связи · LMU: не запущена", "acc"},
      {"auto, ACC error", "auto", true, "Игра перестала отвечать", false, "",
       "Жду игру. ACC: Игра перестала отвечать · LMU: не запущена", "acc"},
      {"auto, LMU answers", "auto", true, "x", true, "нет сессии", "нет сессии", "lmu"},
      {"auto, LMU answers without error", "auto", true, "x", true, "", "", "lmu"},
      {"acc before start", "acc", false, "", false, "", "", "acc"},
      {"acc started", "acc", true, "порт закрыт", false, "", "порт закрыт", "acc"},
      {"lmu started", "lmu", true, "", false, "WebUI молчит", "WebUI молчит", "lmu"},
  };
  for (const auto& c : cases) {
    Rig rig(c.mode);
    if (c.start) {
      rig.started();
      if (rig.made.count("acc")) rig.acc().set_error(c.acc_error);
      if (rig.made.count("lmu")) {
        rig.lmu().set_error(c.lmu_error);
        rig.lmu().is_alive = c.lmu_alive;
      }
    }
    EXPECT_EQ(rig.mux->error(), c.want_error) << c.name;
    EXPECT_EQ(rig.mux->game(), c.want_game) << c.name;
    EXPECT_FALSE(rig.mux->connected()) << c.name;
    EXPECT_FALSE(rig.mux->readonly()) << c.name;
    EXPECT_EQ(rig.mux->last_rx(), 0.0) << c.name;
  }
}

TEST(GameClient, StatusAndCommandsFollowTheGameOnAir) {
  Rig rig("auto");
  rig.started();

  // No game on air: commands are dropped without a failure.
  EXPECT_TRUE(rig.mux->set_focus(3, "set", "cam").ok());
  EXPECT_TRUE(rig.mux->set_hud("Basic").ok());
  EXPECT_TRUE(rig.mux->instant_replay(1000, 5000).ok());
  rig.mux->request_entry_list();
  rig.mux->request_track_data();
  EXPECT_THAT(rig.journal.take(), IsEmpty());

  rig.acc().is_connected = true;
  rig.acc().is_readonly = true;
  rig.acc().rx = 12.5;
  rig.acc().set_error("");
  rig.lmu().set_error("LMU error");
  rig.lmu().is_alive = true;
  rig.acc().gate.on_connect(true, "ACC");
  rig.journal.take();
  EXPECT_TRUE(rig.mux->connected());
  EXPECT_TRUE(rig.mux->readonly());
  EXPECT_EQ(rig.mux->last_rx(), 12.5);
  EXPECT_EQ(rig.mux->error(), "");
  EXPECT_EQ(rig.mux->game(), "acc");

  EXPECT_TRUE(rig.mux->set_focus(std::nullopt).ok());
  EXPECT_TRUE(rig.mux->set_focus(7, "Drivable", "Chase").ok());
  auto hud = rig.mux->set_hud("Broadcasting");
  ASSERT_FALSE(hud.ok());
  EXPECT_EQ(hud.error(), "hud refused");
  EXPECT_TRUE(rig.mux->instant_replay(60000, 10000, 4, "set", "cam").ok());
  rig.mux->request_entry_list();
  rig.mux->request_track_data();
  EXPECT_THAT(rig.journal.take(),
              ElementsAre("acc.set_focus none /", "acc.set_focus 7 Drivable/Chase",
                          "acc.set_hud Broadcasting", "acc.instant_replay 60000 10000 4 set/cam",
                          "acc.request_entry_list", "acc.request_track_data"));
  rig.mux->log("строка");
  EXPECT_THAT(rig.journal.take(), ElementsAre("log строка"));
}

TEST(GameClient, HandlerIsCalledWithoutTheLockHeld) {
  Rig rig("auto");
  rig.started();
  int calls = 0;
  // The race model calls GameClient's status under its own lock, possibly from another thread
  // than the one delivering the callback.
  rig.handler.hook = [&](const std::string& call, const std::string&) {
    ++calls;
    EXPECT_TRUE(finishes_elsewhere([&] {
      (void)rig.mux->error();
      (void)rig.mux->game();
      (void)rig.mux->connected();
      (void)rig.mux->set_focus(1);
      (void)rig.mux->clients();
    })) << call;
  };
  rig.acc().is_connected = true;
  rig.acc().gate.on_connect(false, "ACC");  // first game
  rig.acc().is_connected = false;
  rig.lmu().gate.on_car({});                   // direct on_disconnect, then the callback
  ASSERT_TRUE(rig.mux->set_mode("acc").ok());  // on_disconnect and empty on_track
  EXPECT_EQ(calls, 5);
}

TEST(GameClient, GameTakingTheAirIsHeardOnceTheHandlerForgotTheOldOne) {
  Rig rig("auto");
  rig.started();
  std::vector<std::string> during;
  std::vector<std::function<void()>> deliveries;
  std::vector<std::thread> threads;
  rig.handler.hook = [&](const std::string& call, const std::string&) {
    if (call != "on_disconnect") return;
    // Threads of the running games deliver data while the handler forgets the old game.
    for (auto& deliver : deliveries) threads.emplace_back(deliver);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    during = rig.journal.take();
  };
  auto join = [&] {
    for (auto& t : threads) t.join();
    threads.clear();
  };

  rig.lmu().gate.on_connect(false, "LMU");
  rig.journal.take();
  // LMU is no longer connected: ACC takes the air. Its on_connect from another thread waits
  // for the handover and then gets through; LMU's late data stays off the air.
  deliveries = {[&] { rig.acc().gate.on_connect(false, "ACC"); },
                [&] { rig.lmu().gate.on_car({}); }};
  rig.acc().gate.on_car({});
  join();
  EXPECT_THAT(during, ElementsAre("on_disconnect"));
  std::vector<std::string> after = rig.journal.take();
  ASSERT_EQ(after.size(), 5u) << ::testing::PrintToString(after);
  EXPECT_THAT(std::vector<std::string>(after.begin(), after.begin() + 3),
              ElementsAre("acc.request_entry_list", "acc.request_track_data", "log В эфире: ACC"));
  EXPECT_THAT(std::vector<std::string>(after.begin() + 3, after.end()),
              UnorderedElementsAre("on_connect False ACC", "on_car"));

  // The mode drops ACC: LMU's data waits until the race model has forgotten ACC's session.
  deliveries = {[&] { rig.lmu().gate.on_realtime({}); }};
  ASSERT_TRUE(rig.mux->set_mode("lmu").ok());
  join();
  EXPECT_THAT(during, ElementsAre("acc.stop", "on_disconnect"));
  EXPECT_THAT(rig.journal.take(), ElementsAre("on_track {}", "log Игра: LMU", "lmu.resync",
                                              "log В эфире: LMU", "on_realtime"));
  rig.handler.hook = nullptr;
}

TEST(GameClient, RemovedClientIsStoppedBeforeItsGateGoes) {
  Rig rig("auto");
  rig.pump = true;  // each client's thread sends car updates until stopped
  std::atomic<int> lmu_cars{0};
  std::atomic<int> acc_cars{0};
  rig.handler.hook = [&](const std::string& call, const std::string& from) {
    if (call != "on_car") return;
    (from == "lmu" ? lmu_cars : acc_cars)++;
    (void)rig.mux->game();  // the race model reads the status inside its callbacks
    (void)rig.mux->error();
  };
  rig.mux->start();
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(rig.mux->set_mode(round % 2 ? "lmu" : "acc").ok());
    // Once set_mode is back, nothing of the removed game arrives any more.
    std::atomic<int>& removed = round % 2 ? acc_cars : lmu_cars;
    std::atomic<int>& kept = round % 2 ? lmu_cars : acc_cars;
    const int after = removed.load();
    const int kept_before = kept.load();
    for (int i = 0; i < 1000 && kept.load() < kept_before + 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(kept.load(), kept_before) << "round " << round;
    EXPECT_EQ(removed.load(), after) << "round " << round;
  }
  rig.mux->stop();
  rig.handler.hook = nullptr;
}

}  // namespace
}  // namespace overlay
