// AccClient against the fake ACC over loopback. The client reads time from a FakeClock, so
// the registration, silence and back-off rules are driven by moving the clock; waits for
// what arrives are generous real-time polls.
#include "overlay/game/acc_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log_limit.h"
#include "overlay/game/acc.h"
#include "tests/sanitizers.h"
#include "tools/lib/fake_acc.h"

namespace {

using overlay::AccClient;
using overlay::Record;
using tools::FakeAcc;
namespace acc = overlay::acc;
namespace fake = tools::fake_acc;

// Polls every 5 ms on the real steady clock, not the FakeClock, so a test can wait while its own
// clock stands still. The last call after the deadline catches a condition that came true during
// the final sleep. The predicate may run many times, and one test below relies on that to resend a
// datagram.
bool eventually(const std::function<bool()>& pred, double timeout_s = 10.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Long enough for several passes of the receive loop (0.1 s each) to have run.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(350)); }

// Records every callback in order, and each game record as it arrived.
class Recorder : public overlay::GameHandler {
 public:
  // One callback: its name and its data as JSON. Callbacks without data, such as on_disconnect,
  // and set_outline carry a null record.
  struct Call {
    std::string cb;
    Record rec;
  };

  void on_connect(bool readonly, const std::string& game) override {
    add("on_connect", Record{{"readonly", readonly}, {"game", game}});
  }
  void on_disconnect() override { add("on_disconnect", nullptr); }
  void on_realtime(const overlay::RealtimeUpdate& u) override {
    keep(realtimes_, u, "on_realtime");
  }
  // The list of car indexes has no typed copy; it is kept only as a JSON array, so tests read it
  // through records("on_entry_list").
  void on_entry_list(const std::vector<int>& cars) override { add("on_entry_list", Record(cars)); }
  void on_entry_car(const overlay::EntryListCar& e) override { keep(entries_, e, "on_entry_car"); }
  void on_car(const overlay::RealtimeCarUpdate& u) override { keep(cars_, u, "on_car"); }
  void on_track(const overlay::TrackData& t) override { keep(tracks_, t, "on_track"); }
  void on_event(const overlay::BroadcastingEvent& e) override { keep(events_, e, "on_event"); }
  void set_outline(const overlay::Outline&) override { add("set_outline", nullptr); }

  std::vector<overlay::RealtimeUpdate> realtimes() const { return copy(realtimes_); }
  std::vector<overlay::EntryListCar> entries() const { return copy(entries_); }
  std::vector<overlay::RealtimeCarUpdate> cars() const { return copy(cars_); }
  std::vector<overlay::TrackData> tracks() const { return copy(tracks_); }
  std::vector<overlay::BroadcastingEvent> events() const { return copy(events_); }

  // Counts from the start of the recording, not since the last look. Tests that expect a further
  // callback therefore pass a running total, such as 2 for the second on_connect.
  std::size_t count(const std::string& cb) const {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.cb == cb; }));
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // Takes no lock of its own: calls() locks and hands back a copy. Locking here as well would
  // deadlock, since std::mutex is not recursive.
  std::vector<Record> records(const std::string& cb) const {
    std::vector<Record> out;
    for (const auto& c : calls()) {
      if (c.cb == cb) out.push_back(c.rec);
    }
    return out;
  }
  // True as soon as at least n calls were seen, so it cannot prove that there were no more. Tests
  // that need an exact number call settle() and then compare count().
  bool wait(const std::string& cb, std::size_t n = 1) const {
    return eventually([&] { return count(cb) >= n; });
  }

 private:
  void add(const char* cb, Record rec) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back({cb, std::move(rec)});
  }
  // Appends the typed record and the call under one lock. Once wait() has seen the call, the
  // matching typed list already holds the record, so tests can use at(0) or front() straight after
  // it.
  template <typename T>
  void keep(std::vector<T>& list, const T& rec, const char* cb) {
    std::lock_guard<std::mutex> g(mu_);
    list.push_back(rec);
    calls_.push_back({cb, overlay::to_json(rec)});
  }
  template <typename T>
  std::vector<T> copy(const std::vector<T>& list) const {
    std::lock_guard<std::mutex> g(mu_);
    return list;
  }
  // Callbacks arrive from the client while the test thread polls, so every access to the lists
  // below goes through this mutex. It is mutable because the const readers lock it too.
  mutable std::mutex mu_;
  // All callbacks in one sequence; the typed lists below keep the order only within their own
  // kind.
  std::vector<Call> calls_;
  std::vector<overlay::RealtimeUpdate> realtimes_;
  std::vector<overlay::EntryListCar> entries_;
  std::vector<overlay::RealtimeCarUpdate> cars_;
  std::vector<overlay::TrackData> tracks_;
  std::vector<overlay::BroadcastingEvent> events_;
};

// Collects the client's log lines so that tests can check both their wording and how often they
// were written.
class Log {
 public:
  // The returned function captures this, so the Log has to outlive the client that writes to it.
  base::LogFn fn() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Compares whole lines, so a line with a different number or ending is not counted.
  std::size_t count(const std::string& line) const {
    auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A loopback port on which nothing listens (bound once, then released).
int closed_port() {
  // UDP, like the client: a datagram sent to a closed loopback port is refused by the system,
  // which is how the client can tell a closed port from a silent game.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Zero initialisation leaves the port at 0, which asks the system to pick a free one;
  // getsockname() then reads back which port it was.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Source ports of the received datagrams of one type, in order of arrival. Two attempts with
// different ports came from different sockets, which is how tests see that the client made a new
// one.
std::vector<int> ports_of(const FakeAcc& f, uint8_t type) {
  std::vector<int> out;
  for (const auto& d : f.received()) {
    if (d.type == type) out.push_back(d.src_port);
  }
  return out;
}

std::string not_listening(int port) {
  return "ACC не слушает порт " + std::to_string(port) +
         ": не запущена, не в сессии (меню/список серверов) или Broadcasting выключен. Зайди на "
         "сервер пилотом или зрителем либо открой повтор";
}

// A client aimed at the given fake, with everything it reports to. The fake is passed in because
// tests set its behaviour before the client starts.
struct Rig {
  explicit Rig(FakeAcc& f, std::string password = "")
      : client("127.0.0.1", f.port(), std::move(password), "cmd", "KORVELTA Test", 100, &rec,
               log.fn(), clock) {}
  // The order of the members matters. The client is declared last, so the clock, recorder and log
  // exist before its constructor takes them, and it is destroyed first, while they can still be
  // used by a late callback or log line.
  base::FakeClock clock;
  Recorder rec;
  Log log;
  AccClient client;
};

TEST(AccClient, RegistersThenAsksForEntryListAndTrack) {
  FakeAcc f;
  // Without the stream the client gets only answers to its own requests, so the exchange stays
  // short and predictable.
  f.set_streaming(false);
  fake::Race race;
  f.set_entries(race.entries());
  Rig r(f, "secret");
  r.client.set_hint("подсказка");
  r.client.start();
  ASSERT_TRUE(r.rec.wait("on_track"));
  ASSERT_TRUE(r.rec.wait("on_entry_car", 3));

  // Checks the order on the wire: registration first, then the entry list, then the track, the
  // last two only after the fake has given a connection id.
  const auto got = f.received();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].type, acc::REGISTER);
  EXPECT_EQ(got[1].type, acc::REQUEST_ENTRY_LIST);
  EXPECT_EQ(got[2].type, acc::REQUEST_TRACK_DATA);
  auto reg = fake::parse_register(got[0].bytes);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->version, 4);
  EXPECT_EQ(reg->name, "KORVELTA Test");
  EXPECT_EQ(reg->password, "secret");
  EXPECT_EQ(reg->interval_ms, 100);
  EXPECT_EQ(reg->command_password, "cmd");
  EXPECT_EQ(fake::parse_conn_id(got[1].bytes), 1);

  const auto calls = r.rec.calls();
  EXPECT_EQ(calls.front().cb, "on_connect");
  EXPECT_EQ(calls.front().rec, Record({{"readonly", false}, {"game", "ACC"}}));
  EXPECT_EQ(r.rec.records("on_entry_list").front(), Record({1, 2, 3}));
  EXPECT_EQ(r.rec.entries().front().drivers.at(0).first, "Lewis");
  EXPECT_EQ(r.rec.tracks().front().name, "monza");
  EXPECT_TRUE(r.client.connected());
  EXPECT_FALSE(r.client.readonly());
  EXPECT_EQ(r.client.error(), "");
  // A hint was set before the start, yet none is reported once the client is connected.
  EXPECT_EQ(r.client.hint(), "");
  EXPECT_EQ(r.client.conn_id(), 1);
  // The clock never moves in this test, so the time of the last datagram equals the current time
  // exactly.
  EXPECT_DOUBLE_EQ(r.client.last_rx(), r.clock.now_mono());
  EXPECT_EQ(r.log.count("ACC: подключено id=1 readonly=False"), 1u);
}

TEST(AccClient, ReadOnlyRegistration) {
  FakeAcc f;
  f.accept_readonly(42);
  Rig r(f);
  r.client.start();
  ASSERT_TRUE(r.rec.wait("on_connect"));
  // The flag reaches the caller in three ways, the callback, readonly() and the log line, and all
  // three have to agree.
  EXPECT_EQ(r.rec.records("on_connect").front()["readonly"], true);
  EXPECT_TRUE(r.client.readonly());
  EXPECT_EQ(r.log.count("ACC: подключено id=42 readonly=True"), 1u);
}

TEST(AccClient, DecodesEveryStreamedMessage) {
  FakeAcc f;
  f.set_streaming(false);
  Rig r(f);
  r.client.start();
  ASSERT_TRUE(r.rec.wait("on_connect"));
  fake::Realtime rt;
  rt.replay = true;
  rt.replay_time = 5000;
  f.send_realtime(rt);
  f.send_car(Record::parse(R"({"idx":4,"loc":"pitentry","gear":-1,"kmh":80,"spline":0.5,
                               "last":{"ms":null,"splits":[30000,null],"type":"in"}})"));
  f.send_event(Record::parse(R"({"type":"accident","msg":"Контакт","timeMs":1500,"car":4})"));
  // The event is sent last and loopback keeps the order, so once it has arrived the realtime and
  // car records are there too.
  ASSERT_TRUE(r.rec.wait("on_event"));
  const overlay::RealtimeUpdate u = r.rec.realtimes().at(0);
  EXPECT_EQ(u.replay, true);
  EXPECT_EQ(u.replay_time, 5000.0);
  EXPECT_EQ(u.clouds, 0.1);
  const overlay::RealtimeCarUpdate c = r.rec.cars().at(0);
  EXPECT_EQ(c.loc, "pitentry");
  EXPECT_EQ(c.gear, -1);
  EXPECT_EQ(c.spline, 0.5);
  EXPECT_EQ(c.last.ms, std::nullopt);
  // A missing split keeps its place as an empty value, so the splits after it do not shift to a
  // wrong sector.
  EXPECT_EQ(c.last.splits, (overlay::LapSplits{30000, std::nullopt}));
  EXPECT_EQ(c.last.type, overlay::LapType::in);
  EXPECT_EQ(r.rec.events().at(0), (overlay::BroadcastingEvent{"accident", "Контакт", 1500, 4}));
}

TEST(AccClient, MalformedDatagramsAreDroppedAndUnknownTypesCountAsData) {
  FakeAcc f;
  f.set_streaming(false);
  Rig r(f);
  r.client.start();
  ASSERT_TRUE(r.rec.wait("on_track"));
  const std::string car = fake::encode_car(fake::Car{});
  f.send_raw(car.substr(0, car.size() - 1));  // ends inside the last lap
  f.send_raw(std::string(1, '\x63'));
  // Moving the clock gives the present a value no earlier read could have stored. last_rx() can
  // match it only after a datagram has been taken in following the move.
  r.clock.advance(1);
  f.send_raw(std::string("\x63", 1));  // unknown type: still data
  ASSERT_TRUE(eventually([&] { return r.client.last_rx() == r.clock.now_mono(); }));
  f.send_raw(car);
  ASSERT_TRUE(r.rec.wait("on_car"));
  // The truncated car was sent before the whole one. The pause leaves time for a second callback,
  // so a count of one means the short datagram produced none.
  settle();
  EXPECT_EQ(r.rec.count("on_car"), 1u);
}

TEST(AccClient, RefusalTextFromTheCallbackAndNormalSpacing) {
  FakeAcc f;
  f.refuse("Wrong password");
  Rig r(f);
  std::mutex mu;
  std::vector<std::string> asked;
  // The text the callback returns becomes error(), while the log keeps the game's own words. The
  // list needs a lock because the callback runs while the test thread reads it.
  r.client.set_on_rejected([&](const std::string& text) -> std::optional<std::string> {
    std::lock_guard<std::mutex> g(mu);
    asked.push_back(text);
    return std::string("Неверный пароль в настройках");
  });
  r.client.start();
  ASSERT_TRUE(eventually([&] { return r.client.error() == "Неверный пароль в настройках"; }));
  settle();
  EXPECT_EQ(f.count(acc::REGISTER), 1u);  // no new attempt before 2 s

  // Attempts are spaced 2 s apart on the fake clock, so 2.1 s allows exactly one more, however
  // much real time has passed.
  r.clock.advance(2.1);
  ASSERT_TRUE(f.wait_count(acc::REGISTER, 2));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return asked.size() == 2;
  }));
  const auto ports = ports_of(f, acc::REGISTER);
  EXPECT_NE(ports[0], ports[1]) << "a retry after a refusal comes from a new socket";
  EXPECT_EQ(asked[0], "Wrong password");
  // Two refusals with the same text leave a single log line.
  EXPECT_EQ(r.log.count("ACC отклонила регистрацию: Wrong password"), 1u);
  EXPECT_FALSE(r.client.connected());
  EXPECT_EQ(r.rec.count("on_connect"), 0u);
}

TEST(AccClient, RefusalWithoutCallbackText) {
  FakeAcc f;
  // With an empty reason and no callback set, the client falls back to a text of its own that
  // suggests the password.
  f.refuse("");
  Rig r(f);
  r.client.start();
  ASSERT_TRUE(
      eventually([&] { return r.client.error() == "Игра отклонила подключение (пароль?)"; }));
}

TEST(AccClient, CallbackThatChangesThePasswordGetsAnImmediateRetry) {
  FakeAcc f;
  f.require_password("new");
  Rig r(f, "old");
  // Changing the password inside the callback is what earns the immediate retry. The clock stands
  // still here, so under the usual 2 s spacing the client would never connect.
  r.client.set_on_rejected([&](const std::string&) -> std::optional<std::string> {
    r.client.set_password("new");
    return std::nullopt;
  });
  r.client.start();
  // No clock move: the second attempt comes at once, from a new socket.
  ASSERT_TRUE(r.rec.wait("on_connect"));
  const auto got = f.received();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(fake::parse_register(got[0].bytes)->password, "old");
  EXPECT_EQ(fake::parse_register(got[1].bytes)->password, "new");
  EXPECT_NE(got[0].src_port, got[1].src_port);
  EXPECT_EQ(r.client.error(), "");
}

TEST(AccClient, SilentGameAfterEightSeconds) {
  FakeAcc f;
  f.set_silent(true);
  Rig r(f);
  r.client.start();
  ASSERT_TRUE(f.wait_count(acc::REGISTER, 1));
  // Time since the first attempt runs 2.1, then 7.9, then 8.1 s. The first two steps each allow
  // one more registration, and only the last passes the 8 s after which the silence is reported.
  r.clock.advance(2.1);
  ASSERT_TRUE(f.wait_count(acc::REGISTER, 2));
  r.clock.advance(5.8);  // 7.9 s after the first attempt
  ASSERT_TRUE(f.wait_count(acc::REGISTER, 3));
  settle();
  // At 7.9 s and after three unanswered attempts there is still no error: the elapsed time
  // decides, not the number of tries.
  EXPECT_EQ(r.client.error(), "");
  r.clock.advance(0.2);
  ASSERT_TRUE(eventually([&] {
    return r.client.error() ==
           "ACC не отвечает на подключение (порт открыт, игра молчит). Если игра грузится — "
           "подожди. Если уже на сервере — выйди в меню и зайди снова зрителем (или перезапусти "
           "ACC): старая регистрация повисла";
  }));
  const auto ports = ports_of(f, acc::REGISTER);
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_NE(ports[1], ports[2]);
  // Attempts go on after the text has appeared, but the fourth one adds no second log line.
  r.clock.advance(2.1);
  ASSERT_TRUE(f.wait_count(acc::REGISTER, 4));
  settle();
  EXPECT_EQ(r.log.count("ACC: порт открыт, но игра не отвечает на подключение"), 1u);

  // A datagram from the game, of any type, clears the text.
  f.send_to(ports_of(f, acc::REGISTER).back(), std::string(1, '\x63'));
  ASSERT_TRUE(eventually([&] { return r.client.error().empty(); }));
  f.set_silent(false);
  // Attempts are timed by the fake clock, so a game that has started to answer gets no new
  // registration until the clock moves.
  r.clock.advance(2.1);
  ASSERT_TRUE(r.rec.wait("on_connect"));
}

TEST(AccClient, DataSilenceAfterRealtimeReRegistersAtOnce) {
  FakeAcc f;
  f.set_session(fake::Realtime{});
  Rig r(f);
  r.client.start();
  ASSERT_TRUE(r.rec.wait("on_realtime"));
  f.set_streaming(false);
  // Lets datagrams already on their way be read before the clock moves. One read after the move
  // would renew last_rx() and hide the silence.
  settle();
  const auto old_id = r.client.conn_id();
  r.clock.advance(5.1);
  ASSERT_TRUE(r.rec.wait("on_disconnect"));
  ASSERT_TRUE(f.wait_count(acc::REGISTER, 2));  // same pass, no clock move
  ASSERT_TRUE(r.rec.wait("on_connect", 2));
  const auto got = f.received();
  auto unreg = std::find_if(got.begin(), got.end(),
                            [](const FakeAcc::Datagram& d) { return d.type == acc::UNREGISTER; });
  ASSERT_NE(unreg, got.end());
  // The old connection is released under its own id before the new one counts, so the game does
  // not keep a dead registration.
  EXPECT_EQ(fake::parse_conn_id(unreg->bytes), old_id);
  const auto ports = ports_of(f, acc::REGISTER);
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_EQ(r.log.count("ACC: нет данных 5 с — переподключаюсь"), 1u);
  // The fake gives each accepted registration the next id, so the new id is one higher than the
  // old.
  EXPECT_EQ(r.client.conn_id(), old_id + 1);
}

TEST(AccClient, AcceptedWithoutDataBacksOff) {
  FakeAcc f;
  f.set_streaming(false);
  Rig r(f);
  r.client.start();
  // The wait doubles after each accepted connection that brings no realtime data, 5, 10, 20, and
  // the next doubling to 40 is cut to 30, where it stays.
  const std::vector<double> waits = {5, 10, 20, 30, 30};
  for (std::size_t cycle = 0; cycle < waits.size(); ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle + 1));
    // The track answer is awaited before the clock moves, so last_rx() belongs to the old time and
    // 5.1 s counts as silence.
    ASSERT_TRUE(r.rec.wait("on_track", cycle + 1));
    r.clock.advance(5.1);
    ASSERT_TRUE(r.rec.wait("on_disconnect", cycle + 1));
    EXPECT_EQ(r.client.error(), "Игра перестала отвечать");
    EXPECT_FALSE(r.client.connected());
    ASSERT_TRUE(f.wait_count(acc::UNREGISTER, cycle + 1));
    // Probes both sides of the limit. In the first cycle 4.9 s after the disconnect nothing may be
    // sent, and 0.2 s later, at 5.1 s, the registration has to come.
    r.clock.advance(waits[cycle] - 0.1);
    settle();
    EXPECT_EQ(f.count(acc::REGISTER), cycle + 1) << "registered before the wait was over";
    r.clock.advance(0.2);
    ASSERT_TRUE(f.wait_count(acc::REGISTER, cycle + 2));
  }
  EXPECT_EQ(r.log.count("ACC: нет данных 5 с — переподключаюсь через 5 с"), 1u);
  EXPECT_EQ(
      r.log.count("ACC: принимает подключение, но не шлёт данные — повторяю реже, до раза в 30 с"),
      1u);
  // Counts by the start of the line, so a variant with another number of seconds would be noticed
  // as well. Five silent cycles may leave only the two lines checked above.
  std::size_t silence_lines = 0;
  for (const auto& line : r.log.lines()) {
    if (line.rfind("ACC: нет данных", 0) == 0 || line.rfind("ACC: принимает", 0) == 0) {
      ++silence_lines;
    }
  }
  EXPECT_EQ(silence_lines, 2u);

  // Realtime data resets the count: the next silence re-registers at once. The answers to the
  // connection's own requests come first, so none lands after the clock has moved on.
  ASSERT_TRUE(r.rec.wait("on_track", waits.size() + 1));
  f.send_realtime(fake::Realtime{});
  ASSERT_TRUE(r.rec.wait("on_realtime"));
  const auto before = f.count(acc::REGISTER);
  // One step is enough here: 5.1 s of silence leads straight to a registration, with no added wait
  // as in the cycles above.
  r.clock.advance(5.1);
  ASSERT_TRUE(f.wait_count(acc::REGISTER, before + 1));
}

TEST(AccClient, PortNotListeningShowsTheTextWithTheHintAndRetriesQuickly) {
  // The port is kept because the fake is opened on the same one later, playing a game that starts
  // after the client.
  const int port = closed_port();
  base::FakeClock clock;
  Recorder rec;
  AccClient client("127.0.0.1", port, "", "", "KORVELTA Test", 100, &rec, base::no_log(), clock);
  client.set_hint("broadcasting.json не найден");
  client.start();
  ASSERT_TRUE(eventually(
      [&] { return client.error() == not_listening(port) + " · broadcasting.json не найден"; }));

  // The game comes up (its port answers nothing yet): the next attempt comes 0.25 s after a
  // reset, not 2 s.
  FakeAcc f(port);
  f.set_silent(true);
  settle();
  // The port is open now, but the fake clock has not moved, so not even the short retry is due.
  EXPECT_EQ(f.count(acc::REGISTER), 0u);
  clock.advance(0.3);
  ASSERT_TRUE(f.wait_count(acc::REGISTER, 1));
  f.set_silent(false);
  // The fake ignored the attempt made at 0.3 s. An unanswered attempt, unlike a refused port, is
  // followed by the normal 2 s spacing.
  clock.advance(2.1);
  ASSERT_TRUE(rec.wait("on_connect"));
  EXPECT_EQ(client.error(), "");
}

TEST(AccClient, NotListeningWithoutHint) {
  const int port = closed_port();
  base::FakeClock clock;
  // Uses a host name instead of a numeric address, and no handler at all: errors are reported
  // through error() even so.
  AccClient client("localhost", port, "", "", "KORVELTA Test", 100, nullptr, base::no_log(), clock);
  client.start();
  ASSERT_TRUE(eventually([&] { return client.error() == not_listening(port); }));
}

TEST(AccClient, DatagramsFromAnotherAddressAreIgnored) {
  FakeAcc f;
  f.set_streaming(false);
  FakeAcc other;
  Rig r(f);
  r.client.start();
  ASSERT_TRUE(r.rec.wait("on_track"));
  // The port the client sends from, as seen by the real fake. The other fake shares its host and
  // differs only in its own port, so the sender's port has to be part of the check.
  const int client_port = f.clients().at(0);
  fake::Realtime rt;
  rt.hud = "from elsewhere";
  other.send_to(client_port, fake::encode_realtime(rt));
  // The foreign datagram is given time to be handled before the real one goes out. A single
  // callback with the default page name then shows which of the two was accepted.
  settle();
  f.send_realtime(fake::Realtime{});
  ASSERT_TRUE(r.rec.wait("on_realtime"));
  settle();
  ASSERT_EQ(r.rec.count("on_realtime"), 1u);
  EXPECT_EQ(r.rec.realtimes()[0].hud, "Basic HUD");
}

TEST(AccClient, EntryListReRequestedAtMostOncePerSecond) {
  FakeAcc f;
  fake::Car car;
  // The stream carries car 5 while the entry list does not know it, so every car update is a
  // reason to ask for the list again.
  car.idx = 5;
  car.driver_count = 1;
  f.set_cars({car});
  f.set_interval_ms(20);
  Rig r(f);
  r.client.start();
  // Ten updates of an unknown car cause no further request, because the clock still shows the time
  // of the request made at registration.
  ASSERT_TRUE(r.rec.wait("on_car", 10));
  EXPECT_EQ(f.count(acc::REQUEST_ENTRY_LIST), 1u) << "asked at registration only";

  r.clock.advance(1.1);
  ASSERT_TRUE(f.wait_count(acc::REQUEST_ENTRY_LIST, 2));
  const auto cars = r.rec.count("on_car");
  ASSERT_TRUE(r.rec.wait("on_car", cars + 10));
  EXPECT_EQ(f.count(acc::REQUEST_ENTRY_LIST), 2u);

  // Once the entry is known with the same driver count, no more requests.
  fake::Entry entry;
  entry.idx = 5;
  entry.drivers = {{"A", "B", "ABC", 0, 0}};
  // The third request, allowed by the next 1.1 s, is the first to be answered with car 5. After
  // another 1.1 s the limit would allow a fourth, but the entry now matches.
  f.set_entries({entry});
  r.clock.advance(1.1);
  ASSERT_TRUE(r.rec.wait("on_entry_car"));
  r.clock.advance(1.1);
  const auto later = r.rec.count("on_car");
  ASSERT_TRUE(r.rec.wait("on_car", later + 10));
  EXPECT_EQ(f.count(acc::REQUEST_ENTRY_LIST), 3u);

  // A change in the number of drivers asks again.
  car.driver_count = 2;
  // No clock move is needed: 1.1 s have already passed since the last request, so the changed
  // driver count is acted on at the next update.
  f.set_cars({car});
  ASSERT_TRUE(f.wait_count(acc::REQUEST_ENTRY_LIST, 4));
}

TEST(AccClient, SecondAcceptWhileConnectedChangesIdOnly) {
  FakeAcc f;
  f.set_streaming(false);
  Rig r(f);
  r.client.start();
  ASSERT_TRUE(r.rec.wait("on_track"));
  f.send_raw(fake::encode_registration_result(7, true, false, ""));
  // The id changes before the line is logged: wait for the line.
  ASSERT_TRUE(eventually(
      [&] { return r.log.count("ACC: повторный ответ на регистрацию id=7 ok=True") == 1; }));
  EXPECT_EQ(r.client.conn_id(), 7);
  // The read-only flag follows the new answer along with the id, even though on_connect is not
  // called again to announce it.
  EXPECT_TRUE(r.client.readonly());
  // A refusal that arrives while connected is logged but changes nothing: the id stays 7 and the
  // connection is kept.
  f.send_raw(fake::encode_registration_result(8, false, true, "x"));
  ASSERT_TRUE(eventually(
      [&] { return r.log.count("ACC: повторный ответ на регистрацию id=8 ok=False") == 1; }));
  EXPECT_EQ(r.client.conn_id(), 7);
  EXPECT_TRUE(r.client.connected());
  EXPECT_EQ(r.rec.count("on_connect"), 1u);
}

// Junk registration results, repeated or each different, write a bounded number of lines
// (each text once a minute, few distinct texts a minute) and are still handled.
TEST(AccClient, RegistrationResultFloodWritesFewLines) {
  FakeAcc f;
  f.set_streaming(false);
  Rig r(f);
  r.client.start();
  ASSERT_TRUE(r.rec.wait("on_track"));
  const std::size_t before = r.log.lines().size();
  for (int i = 0; i < 3000; ++i) {
    // Odd steps repeat id 9 and even steps give 1000, 1002 and so on up to 3998. That makes 1500
    // equal lines and 1500 different ones, so both limits of the log are put to work.
    f.send_raw(fake::encode_registration_result(i % 2 ? 9 : 1000 + i, true, false, ""));
  }
  // The end mark is sent until it arrives: a flood may overrun the socket's buffer.
  ASSERT_TRUE(eventually([&] {
    f.send_raw(fake::encode_registration_result(77, true, false, ""));
    return r.client.conn_id() == 77;
  }));
  const std::size_t written = r.log.lines().size() - before;
  // The fake clock stands still, so the whole flood falls into one period of the limiter and its
  // maximum of distinct texts applies to all of it.
  EXPECT_LE(written, base::LogLimiter::DEFAULT_MAX_TEXTS);
  EXPECT_EQ(r.log.count("ACC: повторный ответ на регистрацию id=9 ok=True"), 1u);
}

TEST(AccClient, CommandsCarryTheConnectionId) {
  FakeAcc f;
  f.set_streaming(false);
  f.accept(12);
  Rig r(f);
  EXPECT_TRUE(r.client.set_hud("Blank").ok()) << "before start: nothing to send, no failure";
  r.client.start();
  ASSERT_TRUE(r.rec.wait("on_connect"));
  ASSERT_TRUE(r.client.set_focus(1004, "set1", "Camera1").ok());
  ASSERT_TRUE(r.client.set_hud("Broadcasting").ok());
  ASSERT_TRUE(r.client.instant_replay(61000, 10000).ok());
  // The replay command is sent last, so its arrival means the focus and page commands are already
  // in the fake's list.
  ASSERT_TRUE(f.wait_count(acc::INSTANT_REPLAY, 1));
  for (uint8_t type : {acc::CHANGE_FOCUS, acc::CHANGE_HUD_PAGE, acc::INSTANT_REPLAY}) {
    for (const auto& d : f.received()) {
      if (d.type == type) {
        EXPECT_EQ(fake::parse_conn_id(d.bytes), 12) << int(type);
      }
    }
  }
  const auto n = f.received().size();
  // Each call has one value that cannot be sent: 70000 is above 65535, the byte ff is not valid
  // UTF-8, and 1e40 is beyond the range of a float. The failure is returned to the caller and the
  // connection carries on.
  EXPECT_FALSE(r.client.set_focus(70000).ok());
  EXPECT_FALSE(r.client.set_hud("\xff").ok());
  EXPECT_FALSE(r.client.instant_replay(1e40, 1).ok());
  settle();
  EXPECT_EQ(f.received().size(), n) << "a failed command sends nothing";
}

TEST(AccClient, StopUnregistersOnlyWhenConnectedAndEndsTheCallbacks) {
  {
    FakeAcc f;
    // A silent fake never accepts, so there is no connection id to give back and stop() has to
    // send nothing.
    f.set_silent(true);
    Rig r(f);
    r.client.start();
    ASSERT_TRUE(f.wait_count(acc::REGISTER, 1));
    r.client.stop();
    settle();
    EXPECT_EQ(f.count(acc::UNREGISTER), 0u);
  }
  FakeAcc f;
  f.set_cars({fake::Car{}});
  f.set_interval_ms(10);
  f.accept(3);
  Rig r(f);
  r.client.start();
  ASSERT_TRUE(r.rec.wait("on_car", 5));
  r.client.stop();
  // Taken right after stop() returns, with the fake still streaming every 10 ms. Any callback that
  // came later would raise the number.
  const auto calls = r.rec.calls().size();
  ASSERT_TRUE(f.wait_count(acc::UNREGISTER, 1));
  for (const auto& d : f.received()) {
    if (d.type == acc::UNREGISTER) {
      EXPECT_EQ(fake::parse_conn_id(d.bytes), 3);
    }
  }
  settle();
  EXPECT_EQ(r.rec.calls().size(), calls) << "no callback after stop()";
  // A stop the caller asked for is not reported as a lost connection.
  EXPECT_EQ(r.rec.count("on_disconnect"), 0u);
  r.client.start();  // a stopped client never starts again
  settle();
  EXPECT_EQ(f.count(acc::REGISTER), 1u);
}

// The loop ends soon after stop() and closes its socket on the way out; the unregistration
// must have left by then, however busy the loop is with the game's data.
TEST(AccClient, StopUnregistersWhileDataStreams) {
  FakeAcc f;
  f.set_cars({fake::Car{}, fake::Car{}, fake::Car{}});
  f.set_interval_ms(5);
  // The outcome depends on where the loop is when stop() comes, so it is tried many times. All
  // rounds share one fake, which is why the expected count grows with the round.
  for (std::size_t round = 0; round < 20; ++round) {
    Rig r(f);
    r.client.start();
    ASSERT_TRUE(r.rec.wait("on_car", 6)) << "round " << round;
    r.client.stop();
    ASSERT_TRUE(f.wait_count(acc::UNREGISTER, round + 1, 5.0)) << "round " << round;
  }
}

TEST(AccClient, AddressChangeIsFollowed) {
  FakeAcc first;
  first.refuse("nope");
  FakeAcc second;
  base::FakeClock clock;
  Recorder rec;
  AccClient client("127.0.0.1", first.port(), "", "", "KORVELTA Test", 100, &rec, base::no_log(),
                   clock);
  client.set_on_rejected([&](const std::string&) -> std::optional<std::string> {
    // A new address set inside the refusal callback works like a new password: the retry comes at
    // once, without a clock move, and goes to the second fake.
    client.set_addr("127.0.0.1", second.port());
    return std::nullopt;
  });
  client.start();
  ASSERT_TRUE(rec.wait("on_connect"));
  EXPECT_EQ(client.addr(), std::make_pair(std::string("127.0.0.1"), second.port()));
  EXPECT_EQ(first.count(acc::REGISTER), 1u);
  EXPECT_EQ(second.count(acc::REGISTER), 1u);
}

TEST(AccClient, SocketFailureIsReportedAsSuchAndTheClientRecovers) {
#if KV_SANITIZED
  // The sanitizer runtime checks memory through a pipe of its own; with no free descriptor it
  // reports faults that are not there.
  GTEST_SKIP() << "needs every descriptor of the process, which the sanitizer runtime uses too";
#endif
  FakeAcc f;
  Rig r(f);
  // Leave no free descriptor for the client's socket.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The limit is one above the highest descriptor allowed. If the probe gets 9, then 0 to 8 are
  // taken, and a limit of 9 leaves no number for a new socket. The fake already has its own socket
  // by then.
  const int probe = ::open("/dev/null", O_RDONLY);  // the lowest free descriptor
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  r.client.start();
  const std::string want =
      "Сокет UDP для ACC не создан: " + std::error_code(EMFILE, std::generic_category()).message();
  // The result is kept and the limit restored before anything is asserted. A failed ASSERT returns
  // from the test, and the low limit would then break the tests that follow.
  const bool reported = eventually([&] { return r.client.error() == want; });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(reported) << r.client.error();
  EXPECT_EQ(r.log.count("ACC: " + want), 1u);

  r.clock.advance(2.1);  // the next attempt makes a new socket
  ASSERT_TRUE(r.rec.wait("on_connect"));
  EXPECT_EQ(r.client.error(), "");
}

TEST(AccClient, AddressTheSocketCannotBeAimedAtIsReported) {
  // A UDP socket without SO_BROADCAST cannot be connected to the broadcast address.
  base::FakeClock clock;
  AccClient client("255.255.255.255", 9000, "", "", "KORVELTA Test", 100, nullptr, base::no_log(),
                   clock);
  client.start();
  // The expected text names host, port and the system's reason, so a wrong address can be told
  // from a game that is not running.
  const std::string want = "Сокет UDP не направлен на адрес ACC 255.255.255.255:9000: " +
                           std::error_code(EACCES, std::generic_category()).message();
  ASSERT_TRUE(eventually([&] { return client.error() == want; })) << client.error();
}

TEST(AccClientDeathTest, DestroyedFromItsOwnCallbackStopsTheProcess) {
  // This style runs the test program anew for the child instead of continuing from a fork, which
  // matters because threads are involved here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FakeAcc f;
        struct Killer : Recorder {
          AccClient* client = nullptr;
          // Deletes the client while it is still inside this callback. The statement runs in a
          // child process; if that survived the sleep after start(), the death test would fail.
          void on_connect(bool, const std::string&) override { delete client; }
        } killer;
        base::FakeClock clock;
        killer.client = new AccClient("127.0.0.1", f.port(), "", "", "KORVELTA Test", 100, &killer,
                                      base::no_log(), clock);
        killer.client->start();
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "");
}

// The race script the fake plays: laps at the line, lap times, the pit stop of the last car.
TEST(FakeAccRace, CountsLapsAndMakesOnePitStop) {
  fake::Race::Options o;
  o.cars = 2;
  o.track_m = 1000;
  // 180 km/h is 50 m/s, so 1000 m take 20 s. The loop below covers 700 x 0.1 = 70 s, or three and
  // a half laps, hence 3 completed laps for the car that does not stop.
  o.kmh = 180;  // 20 s a lap
  fake::Race race(o);
  std::vector<int> pit_locations;
  bool stood = false;
  for (int i = 0; i < 700; ++i) {
    race.step(0.1);
    const auto cars = race.cars();
    const auto& pitter = cars[1];
    // Only changes are stored, so hundreds of steps shrink to the order of places visited, and a
    // second stop would make the list longer than expected.
    if (pit_locations.empty() || pit_locations.back() != pitter.location) {
      pit_locations.push_back(pitter.location);
    }
    if (pitter.location == 2 && pitter.kmh == 0) stood = true;
  }
  const auto cars = race.cars();
  EXPECT_EQ(cars[0].laps, 3);
  EXPECT_EQ(cars[0].pos, 1);
  EXPECT_EQ(cars[1].pos, 2);
  ASSERT_TRUE(cars[0].last.ms);
  // The race moves in steps of 0.1 s, yet the lap time has to be within 20 ms of the exact value,
  // finer than one step.
  EXPECT_NEAR(*cars[0].last.ms, 20000, 20);
  EXPECT_EQ(cars[0].last.splits.size(), 3u);
  EXPECT_EQ(pit_locations, (std::vector<int>{1, 3, 2, 4, 1}));
  EXPECT_TRUE(stood) << "the pit car stands in its box";
  // Session time is in milliseconds: 70 s of steps have to add up to exactly 70000.
  EXPECT_EQ(race.realtime().session_time, 70000.f);
  const auto events = race.take_events();
  EXPECT_GE(
      std::count_if(events.begin(), events.end(), [](const fake::Event& e) { return e.type == 5; }),
      5);
}

}  // namespace
