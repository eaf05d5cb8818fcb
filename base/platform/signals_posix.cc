/*
 * Stop signals are blocked and then collected synchronously by one waiting call, while a helper
 * thread bounds how long the shutdown that follows may take.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>

#include "base/platform/signals.h"

namespace base::platform {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_stop_signals() {
  sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool wait_stop_signal(double timeout_s) {
  sigset_t set = stop_set();
  if (timeout_s < 0) timeout_s = 0;
  struct timespec ts;
  // A time-out of 1.5 splits into tv_sec 1 and tv_nsec 500000000.
  ts.tv_sec = static_cast<time_t>(std::floor(timeout_s));
  ts.tv_nsec = static_cast<long>((timeout_s - std::floor(timeout_s)) * 1e9);
  int s = sigtimedwait(&set, nullptr, &ts);
  // A time-out and an interruption by another handled signal both give -1, so false can come
  // early.
  return s > 0;
}

ExitDeadline::ExitDeadline(double seconds, int code) {
  thread_ = std::thread([this, seconds, code] {
    MutexLock l(mu_);
    const bool done = cv_.wait_for(l, std::chrono::duration<double>(seconds), [this] {
      mu_.assert_held();
      return done_;
    });
    if (!done) ::_exit(code);
  });
}

ExitDeadline::~ExitDeadline() {
  {
    // Setting done_ under the mutex keeps the waiter from missing it between its test and its
    // sleep.
    MutexLock l(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ignore_broken_pipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace base::platform
