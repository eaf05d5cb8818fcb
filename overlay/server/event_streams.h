#pragma once
// The senders of the /events streams: one thread ("streams-out") for up to 128 streams, one
// more for each 128 after, woken by each publication. A woken sender makes one pass over its
// streams in the order their frames are due and sends the latest frame to every stream whose
// spacing since its previous frame has ended: one non-blocking send() of the whole shared frame
// each, no copy. A page at the publisher's rate is thus sent every frame by the publication's
// own wake-up, in the same place of the pass each time. One whose spacing ends a little after
// the sender reaches it is waited for in the pass (SPIN), or timed to the nanosecond; a repeat
// too. A stream out of step with the publications (a page at a lower rate, or one that came in
// the middle of a period) may go out up to SLACK after its spacing ends, so that the streams
// due close together share one wake-up, and so falls in step. The rare partial write is
// finished once the socket is writable again and that stream waits meanwhile, so a page that
// stops reading holds up no other; one that has not taken a frame within the write time-out is
// dropped. The connection's own thread writes the first frame at once, then sleeps until the
// page goes (HttpResponder::wait_closed()), so it wakes for no frame.
//
// Thread-safety: serve() runs on connection threads, any number at once; start() and stop()
// belong to the owner, and stop() comes after the last serve() has returned. A sender's lock and
// Published's are never held together; the call Published makes for each publication only
// wakes the sender (an eventfd write) and takes no lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/mutex.h"
#include "base/platform/poller.h"
#include "base/result.h"
#include "overlay/server/publisher.h"

namespace overlay {

class EventStreams {
 public:
  using Clock = std::chrono::steady_clock;
  // A sender takes this many streams before the next sender starts; at most MAX_SENDERS.
  // One pass over a hundred pages' sockets takes a few milliseconds, well inside a period,
  // and costs one wake-up where a thread for each few pages costs one each.
  static constexpr std::size_t STREAMS_PER_SENDER = 128;
  static constexpr std::size_t MAX_SENDERS = 8;
  // A stream due within SPIN of a pass is waited for in the pass (less than a wake-up costs);
  // one out of step with the publications may go out up to SLACK late, to share a wake-up.
  static constexpr Clock::duration SPIN = std::chrono::microseconds(50);
  static constexpr Clock::duration SLACK = std::chrono::milliseconds(10);

  // repeat: how long a stream waits for a new pass before it sends the current frame again;
  // write_timeout: how long a frame may wait for a page that does not read.
  EventStreams(const Published& published, Clock::duration repeat, Clock::duration write_timeout);
  ~EventStreams();
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Starts the first sender.
  base::Status start() EXCLUDES(mu_);
  // Stops and joins every sender.
  void stop() EXCLUDES(mu_);

  // Streams the published frames on the responder's begun stream: the current one at once,
  // then the latest pass once `spacing` has passed since the previous frame, or the current
  // frame again after `repeat` without a new pass. Returns when the page has closed or reset
  // the connection, a write failed, or the server stops.
  void serve(base::HttpResponder& responder, Clock::duration spacing) EXCLUDES(mu_);

  // Streams now sent by the senders (not counting those still at their first frame).
  std::size_t streams() const EXCLUDES(mu_);

 private:
  class Sender;
  Sender* pick_() EXCLUDES(mu_);

  const Published& published_;
  const Clock::duration repeat_;
  const Clock::duration write_timeout_;
  mutable base::Mutex mu_;
  // Only grows while running; stop() ends them all.
  std::vector<std::unique_ptr<Sender>> senders_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
};

}  // namespace overlay
