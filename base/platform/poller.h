#pragma once
// Poller: one thread's wait on several sockets at once, with a deadline to the nanosecond (to the
// millisecond, rounded up, on a kernel without epoll_pwait2) and a wake-up that any thread may
// give (epoll with an eventfd here). Sockets are watched for being writable or closed and are
// named by a token of the owner's choice; the owner adds, changes and removes them.
//
// Thread-safety: wake() may be called from any thread at any time, including under another
// lock (it never blocks). watch(), change() and forget() may come from other threads than the
// one that waits, under the owner's own lock (the system serialises them with the wait).

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/platform/fd.h"

namespace base::platform {

class Poller {
 public:
  using Clock = std::chrono::steady_clock;

  // What a socket is watched for, and what a wait reports.
  static constexpr uint32_t WRITABLE = 1;
  static constexpr uint32_t CLOSED = 2;  // reported always: hang-up, reset or error

  struct Ready {
    uint64_t token;
    uint32_t what;
  };

  Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // False when the system gave no poller (then every wait returns at once).
  bool ok() const { return epoll_.valid() && wake_.valid() && timer_.valid(); }

  // Starts, changes or ends the watch of fd; false when the system refuses.
  bool watch(int fd, uint32_t what, uint64_t token);
  bool change(int fd, uint32_t what, uint64_t token);
  void forget(int fd);

  // Ends the current or the next wait; wake-ups that come together end one wait.
  void wake();
  // Ends the wait that is under way at `at` (or the next one, once `at` has passed), to the
  // nanosecond; a later call replaces the time. From any thread, like wake().
  void wake_at(Clock::time_point at);

  // Sleeps until a watched socket is ready, until wake(), or until deadline (Clock's max for
  // none); then the ready sockets, and whether a wake() came.
  bool wait(Clock::time_point deadline, std::vector<Ready>& ready);

 private:
  UniqueFd epoll_;
  UniqueFd wake_;
  UniqueFd timer_;  // wake_at()'s
};

}  // namespace base::platform
