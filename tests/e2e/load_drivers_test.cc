// The load drivers of bench/ as a person runs them: --help answers without starting a race,
// and an interrupt or a termination ends the server and the fakes they started. The drivers
// are built with Google Benchmark; without them these tests are skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/http_harness.h"

namespace {

namespace fs = std::filesystem;

fs::path bench_program(const std::string& name) { return fs::path(KV_BINARY_DIR) / "bench" / name; }

// /proc/<pid>/stat, "" once the process is gone: a process that ends between the open and the
// read fails the read (ESRCH), which the stream reports by throwing.
std::string proc_stat(const fs::path& file) {
  try {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return "";
  }
}

// The processes whose parent is pid, with their descendants.
std::set<pid_t> descendants(pid_t pid) {
  std::set<pid_t> out;
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string text = proc_stat(e.path() / "stat");
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
      const pid_t child = std::stoi(name);
      if (ppid == parent && out.insert(child).second) todo.push_back(child);
    }
  }
  return out;
}

bool alive(pid_t pid) {
  const std::string text = proc_stat("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

}  // namespace

TEST(LoadDrivers, HelpAnswersWithoutStartingARace) {
  for (const char* name : {"bench-soak", "bench-events-load", "bench-floor"}) {
    const fs::path program = bench_program(name);
    if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
    kvhttp::ServerEnv env;
    kvhttp::Child child(program.string(), {"--help"}, env.env({}), env.root() / "out.txt");
    ASSERT_TRUE(child.started()) << name;
    EXPECT_EQ(child.wait_exit(10.0), 0) << name << " did not answer --help at once";
    EXPECT_NE(child.out().find("usage: " + std::string(name)), std::string::npos)
        << name << ": " << child.out();
    // A wrong argument is refused with the usage, and starts nothing either.
    kvhttp::Child wrong(program.string(), {"--no-such-option"}, env.env({}),
                        env.root() / "wrong.txt");
    EXPECT_EQ(wrong.wait_exit(10.0), 2) << name;
    EXPECT_NE(wrong.err().find("usage: "), std::string::npos) << name;
  }
}

TEST(LoadDrivers, AnInterruptOrTerminationEndsTheServerAndTheFakes) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* ready;  // printed once the race is on
    int signal;
  };
  const std::vector<Case> cases = {
      {"bench-soak", {"--seconds", "600", "--pages", "2", "--cars", "4"}, "soak:", SIGTERM},
      {"bench-events-load",
       {"--seconds", "600", "--clients", "2", "--cars", "4"},
       "events-load:",
       SIGINT},
  };
  for (const Case& c : cases) {
    const fs::path program = bench_program(c.program);
    if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
    kvhttp::ServerEnv env;
    kvhttp::Child child(program.string(), c.args, env.env({}), env.root() / "out.txt");
    ASSERT_TRUE(child.started()) << c.program;
    const bool ready = kvhttp::wait_until(
        [&] { return child.out().find(c.ready) != std::string::npos || !child.running(); }, 60.0);
    if (!ready || !child.running()) {
      child.signal(SIGTERM);  // a kill would leave its children behind
      child.wait_exit(20.0);
      FAIL() << c.program << " never got its race going: " << child.out() << child.err();
    }
    // The server and fake-acc (and, once the pages run, the floor).
    std::set<pid_t> started;
    kvhttp::wait_until(
        [&] {
          started = descendants(child.pid());
          return started.size() >= 3;
        },
        10.0);
    ASSERT_GE(started.size(), 2u) << c.program;
    child.signal(c.signal);
    EXPECT_TRUE(child.wait_exit(20.0).has_value()) << c.program << " did not end";
    for (pid_t pid : started) {
      EXPECT_TRUE(kvhttp::wait_until([&] { return !alive(pid); }, 10.0))
          << c.program << ": child " << pid << " outlived the driver";
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
  }
}
