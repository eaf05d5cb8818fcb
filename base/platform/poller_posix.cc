#include "base/platform/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace base::platform {

namespace {

// The token of the wake-up descriptor; the owner's tokens are anything else.
constexpr uint64_t WAKE_TOKEN = UINT64_MAX;

uint32_t epoll_events(uint32_t what) {
  uint32_t e = EPOLLRDHUP;
  if (what & Poller::WRITABLE) e |= EPOLLOUT;
  return e;
}

}  // namespace

Poller::Poller()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!ok()) return;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = WAKE_TOKEN;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &e) != 0) wake_.reset();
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
  epoll_event events[64];
  const int n = ::epoll_pwait2(epoll_.get(), events, 64, timeout, nullptr);
  bool woken = false;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == WAKE_TOKEN) {
      uint64_t count;
      [[maybe_unused]] const ssize_t r = ::read(wake_.get(), &count, sizeof count);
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
