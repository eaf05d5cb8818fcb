// The real acc-probe against the real fake-acc, over loopback: registration, the entry-list
// and track requests, decoded records of every inbound type, refusal status, and the
// unregistration on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// A child process whose standard output is read line by line.
class Child {
 public:
  // Forks and runs argv[0] with its standard output tied to a pipe; standard error is discarded,
  // so only the program's output lines reach line(). Close-on-exec keeps the pipe ends from
  // leaking into this child and into children started later, while dup2 gives descriptor 1 without
  // that flag.
  explicit Child(std::vector<std::string> argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      // execv wants a null-terminated array of writable char pointers. They point into the strings
      // of argv, which live on in the child until the exec replaces its memory.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent keeps only the read end. With its own write end closed, read() reports the end of
    // the output once the child's copies are gone.
    fd_ = out[0];
  }
  ~Child() {
    // A set status_ means waitpid has already reaped the child, so its pid must not be signalled
    // again: the system may have given it to another process. Otherwise the child is killed and
    // reaped here, even when a failed assertion leaves the test early.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // The next line, or nullopt after timeout_s or at the end of the output.
  std::optional<std::string> line(double timeout_s = 10.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
      // Buffered text is searched before the deadline is checked, because one read can bring
      // several lines. Reading "a\nb\nc" gives a, then b on the next call without touching the
      // pipe, and c stays buffered until its newline arrives.
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || fd_ < 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above decides
      // whether to give up.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // At the end of the output an unfinished last line stays in buf_ and is not returned.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends sig and waits for the exit status (-1 when the child did not exit normally).
  int signal_and_wait(int sig, double timeout_s = 10.0) {
    ::kill(pid_, sig);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      // WNOHANG makes waitpid return at once while the child still runs, so the loop can keep to
      // its deadline, polling every 10 ms.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return *status_;
      }
      ::usleep(10000);
    }
    // -2 sets a timeout apart from -1, a death by signal. status_ stays empty, so the destructor
    // still kills and reaps the child.
    return -2;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
  std::optional<int> status_;
};

std::string tool(const char* name) { return std::string(KV_BINARY_DIR) + "/tools/" + name; }

// Lists the keys in the order they were written, which ordered_json preserves, so comparisons with
// this list check the field order of a record as well as its names.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Starts fake-acc with the given options and returns its port (0 when it did not start).
int start_fake(Child& fake) {
  auto first = fake.line();
  const std::string prefix = "fake-acc listening on 127.0.0.1:";
  if (!first || first->rfind(prefix, 0) != 0) return 0;
  return std::stoi(first->substr(prefix.size()));
}

TEST(AccProbeE2E, ReceivesEveryRecordFromTheFakeGame) {
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The 40-fold speed
  // and the short 1000 m track bring the scripted pit stop within the 30 s allowed below.
  Child fake({tool("fake-acc"), "--port", "0", "--race", "--cars", "3", "--speedup", "40",
              "--interval-ms", "50", "--track-m", "1000", "--log-received"});
  const int port = start_fake(fake);
  ASSERT_GT(port, 0);

  Child probe({tool("acc-probe"), "--port", std::to_string(port), "--interval-ms", "50",
               "--password", "", "--command-password", ""});
  std::map<std::string, Json> first;  // first record of each callback
  std::vector<std::string> order;
  std::set<std::string> locations;
  const std::set<std::string> wanted = {"on_connect",  "on_entry_list", "on_entry_car", "on_track",
                                        "on_realtime", "on_car",        "on_event"};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Seeing each wanted callback once is not enough: the loop goes on until some car is also
  // reported in the pit, which happens later in the race.
  while (std::chrono::steady_clock::now() < end &&
         (first.size() < wanted.size() || !locations.count("pit"))) {
    auto l = probe.line(5);
    ASSERT_TRUE(l) << "acc-probe went quiet";
    // Exceptions are off for this parse, so a malformed line comes back as a discarded value and
    // the assertion can print it.
    const Json line = Json::parse(*l, nullptr, false);
    ASSERT_FALSE(line.is_discarded()) << *l;
    const std::string cb = line["cb"];
    // Status lines are not in the wanted set; counting them would let first reach the wanted size
    // with a callback still absent, and could put a status ahead of on_connect in order.
    if (cb == "status") continue;
    if (!first.count(cb)) {
      first[cb] = line["rec"];
      order.push_back(cb);
    }
    if (cb == "on_car") locations.insert(line["rec"]["loc"].get<std::string>());
  }
  for (const auto& cb : wanted) ASSERT_TRUE(first.count(cb)) << cb << " never arrived";
  EXPECT_EQ(order[0], "on_connect");
  EXPECT_EQ(first["on_connect"], Json({{"readonly", false}, {"game", "ACC"}}));
  // One index for each of the three cars asked for with --cars 3.
  EXPECT_EQ(first["on_entry_list"], Json({1, 2, 3}));
  EXPECT_EQ(keys(first["on_entry_car"]),
            (std::vector<std::string>{"idx", "model", "team", "number", "cup", "driverIdx", "nat",
                                      "drivers"}));
  EXPECT_EQ(keys(first["on_entry_car"]["drivers"][0]),
            (std::vector<std::string>{"first", "last", "short", "cat", "nat"}));
  EXPECT_EQ(first["on_track"]["name"], "monza");
  EXPECT_EQ(first["on_track"]["meters"], 1000);
  EXPECT_EQ(keys(first["on_track"]),
            (std::vector<std::string>{"name", "id", "meters", "cameras", "hud"}));
  EXPECT_EQ(keys(first["on_realtime"]),
            (std::vector<std::string>{"event", "session", "type", "phase", "sessionTime",
                                      "sessionEndTime", "focused", "camSet", "cam", "hud", "replay",
                                      "timeOfDay", "ambient", "trackTemp", "clouds", "rain",
                                      "wetness", "best"}));
  EXPECT_EQ(first["on_realtime"]["type"], 10);
  EXPECT_EQ(keys(first["on_car"]),
            (std::vector<std::string>{"idx", "driverIdx", "driverCount", "gear", "x", "y", "yaw",
                                      "loc", "kmh", "pos", "cupPos", "trackPos", "spline", "laps",
                                      "delta", "best", "last", "cur"}));
  EXPECT_EQ(keys(first["on_car"]["last"]),
            (std::vector<std::string>{"ms", "car", "driver", "splits", "invalid", "validForBest",
                                      "type"}));
  EXPECT_EQ(keys(first["on_event"]), (std::vector<std::string>{"type", "msg", "timeMs", "car"}));
  EXPECT_TRUE(locations.count("track"));
  EXPECT_TRUE(locations.count("pit")) << "the scripted pit stop";

  // An exit code of 0 shows that the probe handled SIGTERM and left normally; death by the signal
  // would give -1.
  EXPECT_EQ(probe.signal_and_wait(SIGTERM), 0);

  // What the fake game received, in order: registration, both requests, and at the end the
  // unregistration.
  std::vector<int> types;
  // Type 9 is the unregistration, sent as the probe shuts down, so reading up to it collects the
  // whole exchange. If it never comes, line() runs out of time and the assertion ends the test.
  while (types.empty() || types.back() != 9) {
    auto l = fake.line(10);
    ASSERT_TRUE(l) << "no UNREGISTER reached the fake game";
    const Json d = Json::parse(*l, nullptr, false);
    ASSERT_FALSE(d.is_discarded()) << *l;
    types.push_back(d["type"]);
    // The first message is the registration, and its interval must be the 50 given to the probe as
    // --interval-ms.
    if (types.size() == 1) {
      EXPECT_EQ(d["client"], "KORVELTA Probe");
      EXPECT_EQ(d["interval"], 50);
      EXPECT_EQ(d["version"], 4);
    }
  }
  // Four is the least a full exchange can hold: types 1, 10 and 11, then the closing 9. The
  // assertion also guards the indexing below.
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types[0], 1);
  EXPECT_EQ(types[1], 10);
  EXPECT_EQ(types[2], 11);
  EXPECT_EQ(fake.signal_and_wait(SIGINT), 0);
}

TEST(AccProbeE2E, ShowsARefusalAsStatus) {
  Child fake({tool("fake-acc"), "--port", "0", "--refuse", "Wrong password"});
  const int port = start_fake(fake);
  ASSERT_GT(port, 0);
  Child probe({tool("acc-probe"), "--port", std::to_string(port), "--password", "x"});
  auto l = probe.line(10);
  ASSERT_TRUE(l);
  // The refusal text given to the fake must come out unchanged as the first line the probe prints,
  // with no on_connect before it.
  EXPECT_EQ(Json::parse(*l), Json({{"cb", "status"}, {"rec", "Wrong password"}}));
  // The probe is still running after the refusal and ends normally on SIGINT, as it does on
  // SIGTERM in the test above.
  EXPECT_EQ(probe.signal_and_wait(SIGINT), 0);
  EXPECT_EQ(fake.signal_and_wait(SIGTERM), 0);
}

}  // namespace
