#pragma once
// The signals that ask the process to stop (an interrupt from the console, a termination
// request, the terminal going away) and broken pipes.
//
// block_stop_signals() is called first thing in main: every thread started afterwards
// inherits the mask, so a stop signal never lands in a worker thread and is taken only by
// wait_stop_signal() in the thread that waits for it.

#include <thread>

#include "base/mutex.h"

namespace base::platform {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and in threads it starts later).
void block_stop_signals();

// Waits up to timeout_s for one of the blocked stop signals; true when one came.
bool wait_stop_signal(double timeout_s);

// A bound on how long a stop may take. Made when the process begins to stop: unless it is
// destroyed (the stop finished) within seconds, it ends the process at once with code, by
// _exit, so that a worker stuck in a call that never returns cannot keep the process alive
// after it was asked to end. Nothing is flushed then: a stuck thread may hold the lock of an
// output stream.
//
// Thread-safety: made and destroyed by one thread; its own thread only waits.
inline constexpr double STOP_GRACE_S = 1.5;  // what each program gives its stop

class ExitDeadline {
 public:
  ExitDeadline(double seconds, int code);
  ~ExitDeadline();
  ExitDeadline(const ExitDeadline&) = delete;
  ExitDeadline& operator=(const ExitDeadline&) = delete;

 private:
  Mutex mu_;
  CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Writes to a closed pipe or socket fail with an error instead of ending the process.
void ignore_broken_pipe();

}  // namespace base::platform
