#include "overlay/server/event_streams.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/thread.h"

namespace overlay {

namespace {

// One turn of a short busy wait.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

// One sender thread and its streams.
class EventStreams::Sender {
 public:
  Sender(const Published& published, Clock::duration repeat, Clock::duration write_timeout)
      : published_(published), repeat_(repeat), write_timeout_(write_timeout) {}
  ~Sender() { stop(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  base::Status start() {
    if (!poller_.ok()) return base::err("no poller for the event streams");
    // Wakes the thread only when it has streams to send to, and when none of them may have
    // the new frame yet, only once the first may: one wake-up for the frame, not one for the
    // pass and one for the spacing.
    listener_ = published_.listen([this] {
      if (count_.load(std::memory_order_relaxed) == 0) return;
      const Clock::time_point due{Clock::duration(first_due_.load(std::memory_order_relaxed))};
      if (due <= Clock::now()) {
        poller_.wake();
      } else {
        poller_.wake_at(
            Clock::time_point{Clock::duration(first_wake_.load(std::memory_order_relaxed))});
      }
    });
    try {
      thread_ = std::thread(&Sender::run_, this);
    } catch (const std::system_error& e) {
      published_.unlisten(listener_);
      return base::err(std::string("cannot start a stream sender: ") + e.what());
    }
    return base::ok();
  }

  void stop() EXCLUDES(mu_) {
    if (!thread_.joinable()) return;
    published_.unlisten(listener_);
    {
      base::MutexLock g(mu_);
      stop_ = true;
    }
    poller_.wake();
    thread_.join();
  }

  // A stream that has sent frame `seen` at `last`; the id for remove().
  uint64_t add(int fd, Clock::duration spacing, uint64_t seen, Clock::time_point last)
      EXCLUDES(mu_) {
    uint64_t id;
    {
      base::MutexLock g(mu_);
      id = ++next_id_;
      streams_.push_back(Stream{id, fd, spacing, seen, last});
      count_.fetch_add(1, std::memory_order_relaxed);
      // A publication before the next pass must not wait for the streams the last pass had.
      const Clock::rep due = (last + spacing).time_since_epoch().count();
      if (due < first_due_.load(std::memory_order_relaxed))
        first_due_.store(due, std::memory_order_relaxed);
      if (due < first_wake_.load(std::memory_order_relaxed))
        first_wake_.store(due, std::memory_order_relaxed);
    }
    // Its repeat may come before the thread's next time.
    poller_.wake();
    return id;
  }

  // Once this returns the thread no longer touches the stream's socket.
  void remove(uint64_t id) EXCLUDES(mu_) {
    base::MutexLock g(mu_);
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      if (streams_[i].id == id) {
        if (streams_[i].watched) poller_.forget(streams_[i].fd);
        streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(i));
        count_.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
    }
  }

  std::size_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  struct Stream {
    uint64_t id;
    int fd;
    Clock::duration spacing;
    uint64_t seen;             // the sequence number of the previous frame
    Clock::time_point last;    // when the previous frame was written whole
    PublishedFrame pending{};  // a frame partly written (event empty when none)
    std::size_t sent = 0;      // its bytes written so far
    Clock::time_point pending_since{};
    bool watched = false;  // the poller watches the socket for room
    // From the publication of its previous frame to the frame; unknown (taken as out of
    // step) for the first.
    Clock::duration offset = Clock::duration::max() / 2;
  };

  void run_() {
    base::set_thread_name("streams-out");
    // A frame sent late holds the stream's next frame back as much (the spacing counts from
    // the previous frame): timers let fire late would pile up from pass to pass.
    base::set_precise_timers();
    std::vector<base::platform::Poller::Ready> ready;
    for (;;) {
      const PublishedFrame latest = published_.latest();
      Clock::time_point next;
      {
        base::MutexLock g(mu_);
        if (stop_) return;
        next = pass_(latest, ready);
      }
      poller_.wait(next, ready);
    }
  }

  // Finishes the writes whose sockets have room, drops the streams whose pages went, sends
  // the latest frame (or the repeat) to every stream that is due; the time the next is due.
  Clock::time_point pass_(const PublishedFrame& latest,
                          const std::vector<base::platform::Poller::Ready>& ready) REQUIRES(mu_) {
    for (const auto& r : ready) {
      auto it = std::find_if(streams_.begin(), streams_.end(),
                             [&](const Stream& s) { return s.id == r.token; });
      if (it == streams_.end()) continue;
      if ((r.what & base::platform::Poller::CLOSED) || (it->pending.event && !write_(*it)))
        drop_(it);
    }
    // In the order their frames are due: a stream whose spacing has not ended yet is passed
    // over only once the streams due before it have had their frames, so a pass that goes
    // faster than the one before leaves the late streams for one timed wake-up at its end
    // instead of holding back the streams after each of them.
    std::sort(streams_.begin(), streams_.end(),
              [&](const Stream& a, const Stream& b) { return due_(a, latest) < due_(b, latest); });
    // The next publication, as far as the last two tell.
    const bool first_pass = latest.seq != latest_seq_;
    if (first_pass) {
      const auto gap = (latest.at - latest_at_) / static_cast<Clock::rep>(latest.seq - latest_seq_);
      if (latest_seq_ != 0 && gap > Clock::duration::zero() && gap < repeat_) gap_ = gap;
      latest_seq_ = latest.seq;
      latest_at_ = latest.at;
    }
    Clock::time_point next = Clock::time_point::max();
    Clock::time_point first_due = Clock::time_point::max();   // of a frame yet to come
    Clock::time_point first_wake = Clock::time_point::max();  // for it
    for (auto it = streams_.begin(); it != streams_.end();) {
      Stream& s = *it;
      auto now = Clock::now();
      if (!s.pending.event) {
        const auto due = due_(s, latest);
        if (now < due && due - now <= SPIN) {
          // Due within less than a wake-up costs: this pass waits for it.
          while ((now = Clock::now()) < due) cpu_relax();
        }
        if (now < due) {
          next = std::min(next, wake_for_(s, due, latest.seq != s.seen));
          ++it;
          continue;
        }
        s.pending = latest;
        s.sent = 0;
        s.pending_since = now;
        s.offset = now - latest.at;
        if (!write_(s)) {
          it = drop_(it);
          continue;
        }
      }
      if (s.pending.event) {
        // A page that has not taken the frame within the time-out is gone for this server.
        if (now - s.pending_since >= write_timeout_) {
          it = drop_(it);
          continue;
        }
        next = std::min(next, s.pending_since + write_timeout_);
      } else {
        next = std::min(next, s.last + repeat_);
      }
      ++it;
    }
    if (first_pass) span_ += (Clock::now() - latest.at - span_) / 8;
    for (const Stream& s : streams_) {
      if (s.pending.event) continue;
      first_due = std::min(first_due, s.last + s.spacing);
      first_wake = std::min(first_wake, wake_for_(s, s.last + s.spacing, true));
    }
    // add() lowers them for the streams added after this pass.
    first_due_.store(first_due.time_since_epoch().count(), std::memory_order_relaxed);
    first_wake_.store(first_wake.time_since_epoch().count(), std::memory_order_relaxed);
    return next;
  }

  // When to wake for a stream whose frame is due at `due` (fresh: a new frame, else the
  // repeat): to the nanosecond for a repeat, and for a stream in step with a publisher of its
  // own rate (it is late only because this pass went faster than the one before); else up to
  // SLACK later, so that the streams due close together share one wake-up. A stream out of
  // step (its page came in the middle of a period, or a pass stalled) thus moves a little
  // later each time, until its spacing ends before a publication and that publication's pass
  // sends it; from then on it is in step.
  Clock::time_point wake_for_(const Stream& s, Clock::time_point due, bool fresh) const
      REQUIRES(mu_) {
    const bool in_step = s.spacing <= gap_ && s.offset <= span_ + STEP_MARGIN;
    return !fresh || in_step ? due : due + SLACK;
  }

  // When a stream that has no write pending is due: once its spacing has passed for a new
  // frame, else for the repeat of the current one. A pending write sorts by its start.
  Clock::time_point due_(const Stream& s, const PublishedFrame& latest) const {
    if (s.pending.event) return s.pending_since;
    return s.last + (latest.seq != s.seen ? s.spacing : repeat_);
  }

  // Writes what the socket takes of the pending frame, at once; false when the connection
  // failed. A frame written whole becomes the stream's previous frame.
  bool write_(Stream& s) REQUIRES(mu_) {
    const std::string_view wire = s.pending.wire();
    while (s.sent < wire.size()) {
      const ssize_t n =
          ::send(s.fd, wire.data() + s.sent, wire.size() - s.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        s.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!s.watched) {
          if (!poller_.watch(s.fd, base::platform::Poller::WRITABLE, s.id)) return false;
          s.watched = true;
        }
        return true;
      }
      return false;
    }
    s.seen = s.pending.seq;
    s.last = Clock::now();
    s.pending = {};
    if (s.watched) {
      poller_.forget(s.fd);
      s.watched = false;
    }
    return true;
  }

  // Ends a stream: its connection's thread wakes from wait_closed() and removes nothing.
  std::vector<Stream>::iterator drop_(std::vector<Stream>::iterator it) REQUIRES(mu_) {
    if (it->watched) poller_.forget(it->fd);
    ::shutdown(it->fd, SHUT_RDWR);
    count_.fetch_sub(1, std::memory_order_relaxed);
    return streams_.erase(it);
  }

  const Published& published_;
  const Clock::duration repeat_;
  const Clock::duration write_timeout_;
  base::platform::Poller poller_;
  uint64_t listener_ = 0;
  std::thread thread_;

  base::Mutex mu_;
  std::vector<Stream> streams_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::atomic<std::size_t> count_{0};  // streams_.size(), read without the lock
  // The earliest time one of the streams may have a new frame, as of the last pass and the
  // streams added since (steady_clock ticks); written under mu_, read by the publisher without
  // it. A pass under way only moves it later, so a wake-up set from an older value comes
  // early, never late.
  std::atomic<Clock::rep> first_due_{0};
  // When the sender is to wake for the first of those frames (the slack included): a
  // publication that finds a frame due wakes it at once, else it sets this time.
  std::atomic<Clock::rep> first_wake_{0};
  // The latest publication a pass saw, and the gap before it (the publisher's period).
  uint64_t latest_seq_ GUARDED_BY(mu_) = 0;
  Clock::time_point latest_at_ GUARDED_BY(mu_){};
  Clock::duration gap_ GUARDED_BY(mu_) = std::chrono::milliseconds(100);
  // How long a publication's pass takes, from the publication to its end, on average.
  Clock::duration span_ GUARDED_BY(mu_) = Clock::duration::zero();
  // A stream whose previous frame went out within a pass's time and this margin of its
  // publication is in step: when the next pass reaches it early it is timed to the
  // nanosecond, and is back in step by the pass after. Later than that, the streams catch up
  // sooner (a fraction of a second) moving later by the slack than earlier by the
  // publisher's own pass time each period.
  static constexpr Clock::duration STEP_MARGIN = std::chrono::milliseconds(4);
};

EventStreams::EventStreams(const Published& published, Clock::duration repeat,
                           Clock::duration write_timeout)
    : published_(published), repeat_(repeat), write_timeout_(write_timeout) {}

EventStreams::~EventStreams() { stop(); }

base::Status EventStreams::start() {
  base::MutexLock g(mu_);
  if (running_) return base::err("event streams already run");
  auto sender = std::make_unique<Sender>(published_, repeat_, write_timeout_);
  if (base::Status st = sender->start(); !st) return st;
  senders_.push_back(std::move(sender));
  running_ = true;
  return base::ok();
}

void EventStreams::stop() {
  std::vector<std::unique_ptr<Sender>> senders;
  {
    base::MutexLock g(mu_);
    running_ = false;
    senders.swap(senders_);
  }
  for (auto& s : senders) s->stop();
}

std::size_t EventStreams::streams() const {
  base::MutexLock g(mu_);
  std::size_t n = 0;
  for (const auto& s : senders_) n += s->count();
  return n;
}

EventStreams::Sender* EventStreams::pick_() {
  base::MutexLock g(mu_);
  if (!running_ || senders_.empty()) return nullptr;
  Sender* least = senders_.front().get();
  for (const auto& s : senders_) {
    if (s->count() < least->count()) least = s.get();
  }
  if (least->count() < STREAMS_PER_SENDER || senders_.size() >= MAX_SENDERS) return least;
  auto sender = std::make_unique<Sender>(published_, repeat_, write_timeout_);
  if (!sender->start()) return least;
  senders_.push_back(std::move(sender));
  return senders_.back().get();
}

void EventStreams::serve(base::HttpResponder& responder, Clock::duration spacing) {
  if (responder.stream_socket() < 0) return;
  // The first frame goes out at once, from this thread.
  const PublishedFrame first = published_.latest();
  if (!responder.write(first.wire())) return;
  const auto last = Clock::now();
  const int fd = responder.stream_socket();
  Sender* sender = pick_();
  if (fd < 0 || !sender) return;
  const uint64_t id = sender->add(fd, spacing, first.seq, last);
  responder.wait_closed();
  sender->remove(id);
}

}  // namespace overlay
