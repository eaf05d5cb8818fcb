// Watching a process for its end through a pidfd: a process that ends, one that is gone
// already, and a watch stopped before the end.
#include "base/platform/process_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

// POSIX leaves this declaration to the program; it hands the child this process's environment.
extern char** environ;

namespace {

// Returns without waiting for the child. The caller must reap it with waitpid, and until then its
// id stays taken even after it has ended.
pid_t start_sleep(const char* seconds) {
  pid_t pid = -1;
  const char* argv[] = {"sleep", seconds, nullptr};
  EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return pid;
}

// Looks every 10 ms and returns early once the flag is set; the last load decides the result at
// the deadline.
bool wait_for(const std::atomic<bool>& flag, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!flag.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag.load();
}

}  // namespace

TEST(ProcessWatch, CallsBackOnceTheProcessHasEnded) {
  const pid_t pid = start_sleep("0.3");
  // Declared before the watch, so it outlives the watch whose callback refers to it.
  std::atomic<bool> ended{false};
  base::platform::ProcessWatch watch;
  ASSERT_TRUE(watch.start(pid, [&] { ended = true; }));
  EXPECT_FALSE(ended.load());
  EXPECT_TRUE(wait_for(ended, 5.0));
  ::waitpid(pid, nullptr, 0);
}

TEST(ProcessWatch, NoWatchForAProcessThatIsGone) {
  const pid_t pid = start_sleep("0");
  ::waitpid(pid, nullptr, 0);  // reaped: the id names nothing now
  base::platform::ProcessWatch watch;
  EXPECT_FALSE(watch.start(pid, [] {}));
  // Neither 0 nor -1 is the id of a single child.
  EXPECT_FALSE(watch.start(0, [] {}));
  EXPECT_FALSE(watch.start(-1, [] {}));
  EXPECT_FALSE(watch.active());
}

TEST(ProcessWatch, StoppedWatchNeverCallsBack) {
  const pid_t pid = start_sleep("0.3");
  std::atomic<bool> ended{false};
  {
    base::platform::ProcessWatch watch;
    ASSERT_TRUE(watch.start(pid, [&] { ended = true; }));
    watch.stop();
    EXPECT_FALSE(watch.active());
  }
  ::waitpid(pid, nullptr, 0);
  // waitpid has seen the end by now, so this wait gives a late callback time to show itself.
  EXPECT_FALSE(wait_for(ended, 0.3));
}
