#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "base/mutex.h"

namespace {

TEST(TimeText, UtcFormatAndTimesThatCannotBeHeldReadAsTheEpoch) {
  EXPECT_EQ(base::format_utc_time(1700000000.9, "%Y-%m-%dT%H:%M:%SZ"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(base::format_utc_time(-0.5, "%Y-%m-%d %H:%M:%S"), "1969-12-31 23:59:59");
  for (double bad : {std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
    EXPECT_EQ(base::format_utc_time(bad, "%Y-%m-%dT%H:%M:%SZ"), "1970-01-01T00:00:00Z") << bad;
    EXPECT_FALSE(base::format_local_time(bad, "%Y").empty()) << bad;
  }
}

// A wait on a FakeClock ends when the clock is moved past its end, not by real time; a
// notified `done` ends it at once.
TEST(FakeClock, WaitEndsWhenTheClockIsMovedOrWhenDone) {
  base::FakeClock clock;
  base::Mutex mu;
  base::CondVar cv;
  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};  // 1: the time passed, 2: done
  std::atomic<bool> waiting{false};
  auto done = [&] {
    waiting = true;  // the wait has read its end from the clock
    return stop.load();
  };
  std::thread waiter([&] {
    base::MutexLock lock(mu);
    ended = clock.wait_for(cv, lock, 30.0, done) ? 2 : 1;
  });
  while (!waiting) std::this_thread::yield();
  clock.advance(29.5);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ended.load(), 0) << "half a second of the wait is left";
  clock.advance(0.5);
  waiter.join();
  EXPECT_EQ(ended.load(), 1);

  std::thread second([&] {
    base::MutexLock lock(mu);
    ended = clock.wait_for(cv, lock, 30.0, done) ? 2 : 1;
  });
  {
    base::MutexLock lock(mu);
    stop = true;
    cv.notify_all();
  }
  second.join();
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
