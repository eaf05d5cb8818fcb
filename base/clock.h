#pragma once
// Injectable clocks. Every timing rule in the system reads time through a Clock, so tests
// move a FakeClock instead of sleeping. Both implementations are safe for concurrent use.

#include <atomic>
#include <functional>
#include <string>

#include "base/mutex.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic seconds (arbitrary origin, never goes back).
  virtual double now_mono() const = 0;
  // Wall-clock seconds since the Unix epoch.
  virtual double now_wall() const = 0;
  // Waits on cv, whose lock the caller holds in `lock`, until `done` holds or `seconds` have
  // passed on this clock; true when `done` holds. Whoever makes `done` true notifies cv.
  virtual bool wait_for(CondVar& cv, MutexLock& lock, double seconds,
                        const std::function<bool()>& done) const;
};

class SystemClock final : public Clock {
 public:
  double now_mono() const override;
  double now_wall() const override;
  // The process-wide instance.
  static SystemClock& instance();
};

// Wall-clock seconds as text in strftime's format, in the machine's time zone or in UTC (at
// most 63 bytes). A time that is not a finite number, or lies beyond what the C library's
// time can hold, reads as the epoch.
std::string format_local_time(double wall, const char* fmt);
std::string format_utc_time(double wall, const char* fmt);

// A clock that only moves when told to. Starts at mono 1000 s and wall 1.7e9 s so that
// "0 means never" fields stay distinguishable from real times.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(double mono = 1000.0, double wall = 1.7e9) : mono_(mono), wall_(wall) {}
  double now_mono() const override { return mono_.load(); }
  double now_wall() const override { return wall_.load(); }
  void advance(double seconds) EXCLUDES(mu_) {
    MutexLock g(mu_);
    mono_.store(mono_.load() + seconds);
    wall_.store(wall_.load() + seconds);
  }
  // Ends when `done` holds or the clock has been moved past the wait's end, whatever the real
  // time: the waiting thread looks at the clock every few milliseconds.
  bool wait_for(CondVar& cv, MutexLock& lock, double seconds,
                const std::function<bool()>& done) const override;

 private:
  Mutex mu_;  // serialises advance(); the readers read the atomics without it
  std::atomic<double> mono_;
  std::atomic<double> wall_;
};

}  // namespace base
