/*
 * Keeps delayed actions in a map sorted by due time and post number, and runs them from the front.
 * Posting inserts under mu_ and wakes the worker; the worker loop and run_due() both take an
 * action out under mu_, then call it with mu_ released. Stopping sets a flag that refuses later
 * posts and ends the loop.
 */
#include "base/timer_queue.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/thread.h"

namespace base {

TimerQueue::TimerQueue(Clock& clock, LogFn log)
    : clock_(clock), log_(log ? std::move(log) : no_log()) {}

TimerQueue::~TimerQueue() { stop(); }

void TimerQueue::start(const std::string& thread_name) {
  MutexLock j(thread_mu_);
  MutexLock g(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  thread_ = std::thread([this, thread_name] {
    set_thread_name(thread_name);
    run_();
  });
  // Set while mu_ is still held: the new thread needs mu_ before it can run an action, so a stop()
  // called from an action finds the id in place.
  thread_id_ = thread_.get_id();
}

void TimerQueue::stop() {
  std::thread::id worker;
  {
    MutexLock g(mu_);
    stopped_ = true;
    actions_.clear();
    // The id is copied under mu_ because an action calling stop() must not wait for thread_mu_,
    // which another stop() may hold while it joins this very thread.
    worker = thread_id_;
  }
  cv_.notify_all();
  if (worker == std::this_thread::get_id()) return;  // from an action: the destructor joins
  MutexLock j(thread_mu_);
  if (thread_.joinable()) thread_.join();
}

bool TimerQueue::post(double delay_s, Action fn) {
  return post_at(clock_.now_mono() + std::max(0.0, delay_s), std::move(fn));
}

bool TimerQueue::post_at(double due, Action fn) {
  if (!fn) return false;
  {
    MutexLock g(mu_);
    if (stopped_) return false;
    // seq_ makes each key unique, so equal due times neither collide nor lose their posting order.
    actions_.emplace(Key{due, seq_++}, std::move(fn));
  }
  cv_.notify_all();
  return true;
}

std::size_t TimerQueue::pending() const {
  MutexLock g(mu_);
  return actions_.size();
}

std::optional<double> TimerQueue::next_due() const {
  MutexLock g(mu_);
  if (actions_.empty()) return std::nullopt;
  return actions_.begin()->first.first;
}

std::optional<TimerQueue::Action> TimerQueue::take_due_() {
  if (stopped_ || actions_.empty()) return std::nullopt;
  auto first = actions_.begin();
  if (first->first.first > clock_.now_mono()) return std::nullopt;
  Action fn = std::move(first->second);
  actions_.erase(first);
  return fn;
}

void TimerQueue::run_one_(const Action& fn) {
  // An exception leaving the worker's thread function would end the process.
  try {
    fn();
  } catch (const std::exception& e) {
    log_(std::string("Отложенное действие не выполнено: ") + e.what());
  } catch (...) {
    log_("Отложенное действие не выполнено");
  }
}

std::size_t TimerQueue::run_due() {
  MutexLock serial(run_mu_);
  std::size_t ran = 0;
  for (;;) {
    std::optional<Action> fn;
    {
      MutexLock g(mu_);
      fn = take_due_();
    }
    if (!fn) return ran;
    run_one_(*fn);
    ++ran;
  }
}

void TimerQueue::run_() {
  MutexLock l(mu_);
  while (!stopped_) {
    if (std::optional<Action> fn = take_due_()) {
      l.unlock();
      run_one_(*fn);
      fn.reset();  // the action's captures go before the lock is taken again
      l.lock();
      continue;
    }
    if (actions_.empty()) {
      cv_.wait(l, [this] {
        mu_.assert_held();
        return stopped_ || !actions_.empty();
      });
      continue;
    }
    // Due in 0.03 s waits 0.03 s, due in 5 s waits 0.1 s. Any wake-up, early or not, just leads to
    // another look at the queue.
    const double wait =
        std::clamp(actions_.begin()->first.first - clock_.now_mono(), 0.0, MAX_SLEEP_S);
    cv_.wait_for(l, std::chrono::duration<double>(wait));
  }
}

}  // namespace base
