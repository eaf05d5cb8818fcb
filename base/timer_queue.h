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

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/log.h"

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
  void start(const std::string& thread_name);
  // Joins the thread (when started) and drops the pending actions. Idempotent. Called from an
  // action of this queue it only marks the queue stopped and drops the rest; the thread ends
  // when that action returns and is joined by a later stop() or the destructor (which must
  // not run inside an action of its own queue).
  void stop();

  // Runs fn delay_s seconds from now (at once when delay_s <= 0, on the queue's thread or at
  // the next run_due()). False after stop().
  bool post(double delay_s, Action fn);
  // Runs fn at the monotonic time due.
  bool post_at(double due, Action fn);

  // For queues without a thread: runs, on the caller's thread and in order, every action due
  // at the clock's time now (also those that fall due while it runs). Returns how many ran.
  std::size_t run_due();

  std::size_t pending() const;
  // The due time of the next action, if any.
  std::optional<double> next_due() const;

 private:
  using Key = std::pair<double, uint64_t>;  // (due time, post number)

  void run_();
  void run_one_(const Action& fn);
  // Takes the first action when it is due now; requires mu_.
  std::optional<Action> take_due_();

  Clock& clock_;
  const LogFn log_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Action> actions_;  // guarded by mu_
  uint64_t seq_ = 0;               // guarded by mu_
  bool stopped_ = false;           // guarded by mu_
  bool started_ = false;           // guarded by mu_

  std::mutex run_mu_;          // one run_due() at a time, so order holds across callers
  std::mutex thread_mu_;       // taken before mu_; serialises starting and joining thread_
  std::thread thread_;         // guarded by thread_mu_
  std::thread::id thread_id_;  // guarded by mu_
};

}  // namespace base
