/*
 * Checks that a timer queue runs actions by due time, survives one that throws, and shuts down
 * without losing control of its thread. The first test calls run_due() on its own thread, while
 * the others call start() and let the queue's thread do the work. A fake clock moves only when a
 * test advances it, so due times are exact, but waiting for the other thread still takes real time
 * through eventually().
 */
#include "base/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace {

// Waits (real time) until pred holds, at most 10 s.
template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Actions append on the queue's thread while the test reads, so both sides lock, and get() returns
// a copy that stays valid after the lock is released.
struct Trace {
  void add(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    items.push_back(s);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(mu);
    return items;
  }
  std::mutex mu;
  std::vector<std::string> items;
};

TEST(TimerQueue, RunsByDueTimeThenInPostingOrder) {
  base::FakeClock clock;
  base::TimerQueue q(clock);
  Trace t;
  q.post(0.85, [&] { t.add("a"); });
  q.post(0.5, [&] { t.add("b"); });
  q.post(0.85, [&] { t.add("c"); });
  q.post(0.0, [&] { t.add("now"); });
  EXPECT_EQ(q.run_due(), 1u);
  // At 0.6 only b (0.5) is due; the next advance makes it 0.9, past the 0.85 shared by a and c,
  // which then run in posting order.
  clock.advance(0.6);
  EXPECT_EQ(q.run_due(), 1u);
  clock.advance(0.3);
  EXPECT_EQ(q.run_due(), 2u);
  EXPECT_EQ(t.get(), (std::vector<std::string>{"now", "b", "a", "c"}));
  EXPECT_EQ(q.pending(), 0u);
}

TEST(TimerQueue, ThreadRunsActionsInOrderAndAFailingOneDoesNotStopIt) {
  base::FakeClock clock;
  std::vector<std::string> logged;
  std::mutex log_mu;
  base::TimerQueue q(clock, [&](const std::string& l) {
    std::lock_guard<std::mutex> g(log_mu);
    logged.push_back(l);
  });
  q.start("test-timer");
  Trace t;
  for (int i = 0; i < 20; ++i) q.post(0.85, [&t, i] { t.add(std::to_string(i)); });
  q.post(0.85, [] { throw std::runtime_error("boom"); });
  q.post(0.85, [&] { q.post(0.0, [&] { t.add("posted by an action"); }); });
  clock.advance(0.85);
  // Twenty numbers plus the nested post make 21; the throwing action adds nothing. The nested item
  // comes from an action posted after the throwing one, so its arrival shows the thread went on.
  ASSERT_TRUE(eventually([&] { return t.get().size() == 21; }));
  auto items = t.get();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(items[static_cast<size_t>(i)], std::to_string(i));
  EXPECT_EQ(items.back(), "posted by an action");
  std::lock_guard<std::mutex> g(log_mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("boom"), std::string::npos);
}

TEST(TimerQueue, StopJoinsAndDropsPendingActions) {
  base::FakeClock clock;
  std::atomic<int> ran{0};
  {
    base::TimerQueue q(clock);
    q.start("test-timer");
    q.post(1.0, [&] { ++ran; });
    q.stop();
    EXPECT_EQ(q.pending(), 0u);
    EXPECT_FALSE(q.post(0.0, [&] { ++ran; })) << "refused after stop";
    clock.advance(2.0);
    q.stop();  // idempotent
  }
  EXPECT_EQ(ran.load(), 0);
}

TEST(TimerQueue, StopWaitsForTheRunningAction) {
  base::SystemClock& clock = base::SystemClock::instance();
  base::TimerQueue q(clock);
  q.start("test-timer");
  std::atomic<bool> started{false}, finished{false};
  q.post(0.0, [&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  // Without this wait stop() could come before the action began and drop it, and finished would
  // stay false.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  q.stop();
  EXPECT_TRUE(finished.load());
}

TEST(TimerQueue, StopFromInsideAnActionDoesNotDeadlock) {
  base::FakeClock clock;
  base::TimerQueue q(clock);
  q.start("test-timer");
  std::atomic<bool> after{false};
  std::atomic<bool> done{false};
  q.post(0.0, [&] {
    q.stop();
    done = true;
  });
  // This post may land before or after the stop made inside the first action. It is then dropped
  // or refused, and after stays false either way.
  q.post(0.0, [&] { after = true; });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  q.stop();
  EXPECT_FALSE(after.load()) << "actions after the stop are dropped";
}

}  // namespace
