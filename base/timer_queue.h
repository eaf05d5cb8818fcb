#pragma once
// TimerQueue: delayed actions in one ordered queue. Actions run one at a time in due-time
// order (first posted first among equal due times), so two actions posted 0.1 s apart with
// the same delay always run in the order they were posted. Due times are read on the injected
// clock.
//
// A queue runs its actions either on its own thread (start()) or, when never started, on the
// caller's thread through run_due(), so tests can move a FakeClock and run what fell due.
//
// Thread-safety: every member may be called from any thread. No lock of the queue is held
// while an action runs, so an action may post to the same queue. stop() wakes the thread,
// lets a running action finish, joins the thread and drops every pending action; posts after
// stop() are refused. An action that throws is logged and the queue goes on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"

namespace base {

class TimerQueue {
 public:
  using Action = std::function<void()>;

  // The thread, once started, sleeps at most this long between looks at the clock, so a
  // clock that jumps ahead (a FakeClock moved by hand) is noticed without a wake-up.
  static constexpr double MAX_SLEEP_S = 0.1;

  explicit TimerQueue(Clock& clock, LogFn log = no_log());
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Starts the queue's thread with that name. Only the first call of a queue that has not
  // been stopped starts it.
  void start(const std::string& thread_name) EXCLUDES(thread_mu_, mu_);
  // Joins the thread (when started) and drops the pending actions. Idempotent. Called from an
  // action of this queue it only marks the queue stopped and drops the rest; the thread ends
  // when that action returns and is joined by a later stop() or the destructor (which must
  // not run inside an action of its own queue).
  void stop() EXCLUDES(thread_mu_, mu_);

  // Runs fn delay_s seconds from now (at once when delay_s <= 0, on the queue's thread or at
  // the next run_due()). False after stop().
  bool post(double delay_s, Action fn) EXCLUDES(mu_);
  // Runs fn at the monotonic time due.
  bool post_at(double due, Action fn) EXCLUDES(mu_);

  // For queues without a thread: runs, on the caller's thread and in order, every action due
  // at the clock's time now (also those that fall due while it runs). Returns how many ran.
  std::size_t run_due() EXCLUDES(run_mu_, mu_);

  std::size_t pending() const EXCLUDES(mu_);
  // The due time of the next action, if any.
  std::optional<double> next_due() const EXCLUDES(mu_);

 private:
  using Key = std::pair<double, uint64_t>;  // (due time, post number)

  void run_() EXCLUDES(mu_);
  void run_one_(const Action& fn) EXCLUDES(mu_);
  // Takes the first action when it is due now.
  std::optional<Action> take_due_() REQUIRES(mu_);

  Clock& clock_;
  const LogFn log_;

  // Lock order: thread_mu_, then run_mu_, then mu_.
  Mutex thread_mu_;                          // serialises starting and joining thread_
  Mutex run_mu_ ACQUIRED_AFTER(thread_mu_);  // one run_due() at a time, so order holds
  mutable Mutex mu_ ACQUIRED_AFTER(thread_mu_, run_mu_);
  CondVar cv_;  // with mu_
  std::map<Key, Action> actions_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;

  std::thread thread_ GUARDED_BY(thread_mu_);
  std::thread::id thread_id_ GUARDED_BY(mu_);
};

}  // namespace base
