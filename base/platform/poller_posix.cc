/*
 * Waits on an epoll set that holds the owner's sockets plus two descriptors of its own, an eventfd
 * and a timer, each marked by a reserved token. wake() and wake_at() make one of those two
 * readable, which ends wait(); wait() drains it and tells of it by its return value, while sockets
 * go into ready under the owner's token. Registrations are level-triggered, so a socket that stays
 * writable keeps being reported until the owner changes or forgets it.
 */
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/platform/poller.h"

namespace base::platform {

namespace {

// The tokens of the wake-up descriptors; the owner's tokens are anything else.
constexpr uint64_t WAKE_TOKEN = UINT64_MAX;
constexpr uint64_t TIMER_TOKEN = UINT64_MAX - 1;

// Set once epoll_pwait2 has answered that the kernel lacks it.
std::atomic<bool> no_pwait2{false};

uint32_t epoll_events(uint32_t what) {
  // Hang-up and error need no request, as epoll always reports them; a peer's half-close does.
  uint32_t e = EPOLLRDHUP;
  if (what & Poller::WRITABLE) e |= EPOLLOUT;
  return e;
}

}  // namespace

Poller::Poller()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (!ok()) return;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = WAKE_TOKEN;
  // Without this registration a wake-up could not end a wait, so the descriptor is dropped and
  // ok() turns false.
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &e) != 0) wake_.reset();
  e.data.u64 = TIMER_TOKEN;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, timer_.get(), &e) != 0) timer_.reset();
}

bool Poller::watch(int fd, uint32_t what, uint64_t token) {
  epoll_event e{};
  e.events = epoll_events(what);
  e.data.u64 = token;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &e) == 0;
}

bool Poller::change(int fd, uint32_t what, uint64_t token) {
  epoll_event e{};
  e.events = epoll_events(what);
  e.data.u64 = token;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &e) == 0;
}

void Poller::forget(int fd) { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void Poller::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void Poller::wake_at(Clock::time_point at) {
  // steady_clock is CLOCK_MONOTONIC, the timer's clock; a time already past fires at once.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  itimerspec t{};
  // An all-zero time would disarm the timer, so a time at or before the clock's zero becomes 1 ns.
  const int64_t n = ns.count() > 0 ? ns.count() : 1;
  t.it_value.tv_sec = static_cast<time_t>(n / 1000000000);
  t.it_value.tv_nsec = static_cast<long>(n % 1000000000);
  ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &t, nullptr);
}

bool Poller::wait(Clock::time_point deadline, std::vector<Ready>& ready) {
  ready.clear();
  if (!ok()) return false;
  timespec left{};
  timespec* timeout = nullptr;
  if (deadline != Clock::time_point::max()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    const int64_t n = ns.count() > 0 ? ns.count() : 0;
    left.tv_sec = static_cast<time_t>(n / 1000000000);
    left.tv_nsec = static_cast<long>(n % 1000000000);
    timeout = &left;
  }
  // Ready descriptors beyond 64 are left for a later wait; level triggering keeps them from being
  // lost.
  epoll_event events[64];
  int n = -1;
  if (!no_pwait2.load(std::memory_order_relaxed)) {
    n = ::epoll_pwait2(epoll_.get(), events, 64, timeout, nullptr);
    if (n < 0 && errno == ENOSYS) no_pwait2.store(true, std::memory_order_relaxed);
  }
  // Not an else: the call that has just learned of ENOSYS goes on to wait here.
  if (no_pwait2.load(std::memory_order_relaxed)) {
    // A kernel before 5.11 has no epoll_pwait2: a wait in milliseconds, rounded up so that it
    // never ends before the deadline (an early end would return at once again and again).
    int ms = -1;
    if (timeout) {
      // 2 s and 1 ns left give 2000 + 1 = 2001 ms.
      const int64_t whole =
          static_cast<int64_t>(left.tv_sec) * 1000 + (left.tv_nsec + 999999) / 1000000;
      ms = whole > INT32_MAX ? INT32_MAX : static_cast<int>(whole);
    }
    n = ::epoll_wait(epoll_.get(), events, 64, ms);
  }
  bool woken = false;
  // n is -1 when the wait failed or a signal ended it: then ready stays empty and the result is
  // false.
  for (int i = 0; i < n; ++i) {
    const uint64_t token = events[i].data.u64;
    if (token == WAKE_TOKEN || token == TIMER_TOKEN) {
      // Reading sets the count back to zero; left unread, the descriptor would end every later
      // wait at once.
      uint64_t count;
      [[maybe_unused]] const ssize_t r =
          ::read(token == WAKE_TOKEN ? wake_.get() : timer_.get(), &count, sizeof count);
      woken = true;
      continue;
    }
    uint32_t what = 0;
    if (events[i].events & EPOLLOUT) what |= WRITABLE;
    if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) what |= CLOSED;
    ready.push_back({events[i].data.u64, what});
  }
  return woken;
}

}  // namespace base::platform
