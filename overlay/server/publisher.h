#pragma once
// The snapshot publisher of korvelta-server (thread "publisher"): about ten times a second it
// advances the race model's automatic steps (director, results), takes the model's typed
// snapshot, serialises it once to compact JSON (in pilot mode the pilot view cut from it) and
// hands the bytes to Published, which raises the sequence number and wakes every event stream.
// This thread is what drives the director and the results. Every page connection then sends
// those same bytes; the publisher's rate never depends on the pages. A pass that finds the
// model's version as it was at the last snapshot (nothing changed, and time alone moves nothing
// that snapshot shows) publishes the same bytes again without taking a snapshot.
//
// Thread-safety: start() and stop() belong to the owner's thread; pass() is for tests and must
// not run beside the thread. The steps and the snapshot take State's lock inside and release
// it; serialising runs after that and before Published's lock is taken, so no two of these
// locks are ever held together.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/component.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "overlay/game/game.h"
#include "overlay/race/state_snapshot.h"

namespace overlay {

// One publication: its sequence number and its event frame, the compact JSON between
// Published::EVENT_HEAD and Published::EVENT_TAIL, built once and never changed afterwards.
// Every stream writes the same buffer; a reader keeps it alive for as long as it holds it.
struct PublishedFrame {
  uint64_t seq = 0;
  std::shared_ptr<const std::string> event;
  // When it was published, on the monotonic clock (the clock's epoch for the first "{}").
  std::chrono::steady_clock::time_point at;

  // The whole frame as it goes to a page: "data: " + JSON + two line feeds.
  std::string_view wire() const { return *event; }
  // The JSON text alone.
  std::string_view bytes() const;
};

class Published;

// The snapshot bytes the publisher hands to the event streams: the latest compact JSON ("{}"
// before the first pass) and its sequence number (0 at start), behind one lock and condition.
// The lock guards only the exchange of a shared, immutable frame: no reader copies bytes or
// writes to a socket while holding it.
class Published {
 public:
  static constexpr std::string_view EVENT_HEAD = "data: ";
  static constexpr std::string_view EVENT_TAIL = "\n\n";

  Published();

  // Publishes one JSON text (framed here, one copy).
  void publish(std::string_view bytes) EXCLUDES(mu_);
  // Publishes a frame already laid out as EVENT_HEAD + JSON + EVENT_TAIL (the publisher
  // writes the JSON straight after the head). Anything else is framed as a JSON text.
  void publish_event(std::string event) EXCLUDES(mu_);
  // Publishes a frame laid out as above, shared as it is: publishing the same frame again
  // (a pass with nothing new) copies and allocates nothing. Anything else is framed as a JSON
  // text.
  void publish_frame(std::shared_ptr<const std::string> event) EXCLUDES(mu_);
  // The current sequence number and bytes, copied.
  std::pair<uint64_t, std::string> current() const EXCLUDES(mu_);
  // The current frame, shared.
  PublishedFrame latest() const EXCLUDES(mu_);
  // Waits until the sequence number differs from `seen` or timeout_s passes (or wake_all());
  // then the current frame.
  PublishedFrame wait_newer(int64_t seen, double timeout_s) const EXCLUDES(mu_);
  // Wakes every waiter (at stop, so that streams notice a closed connection).
  void wake_all() const EXCLUDES(mu_);

  // A call made after each publication and at wake_all(), on the publishing thread, once the
  // new frame is what latest() returns and with the lock of the listeners held (not the
  // frame's, so the thread it wakes never waits for the publisher to let go of it): it must
  // neither block nor take a lock, nor call listen() or unlisten() (it wakes a sender, which
  // then reads latest()). listen() gives the id that unlisten() takes; once unlisten() has
  // returned it is not called.
  using Listener = std::function<void()>;
  uint64_t listen(Listener listener) const EXCLUDES(listeners_mu_);
  void unlisten(uint64_t id) const EXCLUDES(listeners_mu_);

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar cond_;
  std::shared_ptr<const std::string> event_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point at_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  mutable uint64_t wakes_ GUARDED_BY(mu_) = 0;  // raised by wake_all()
  // Never held together with mu_.
  mutable base::Mutex listeners_mu_;
  mutable std::vector<std::pair<uint64_t, Listener>> listeners_ GUARDED_BY(listeners_mu_);
  mutable uint64_t next_listener_ GUARDED_BY(listeners_mu_) = 0;
  void notify_listeners_() const EXCLUDES(mu_, listeners_mu_);
};

// The compact JSON text of a record: no blanks after "," and ":", non-ASCII written as itself,
// invalid UTF-8 replaced, one line (line breaks inside strings are escaped).
std::string compact_json(const Record& record);

// The pilot view of snapshot d (pilot mode), cut straight from the typed snapshot: pilot,
// connected, error, flag, flagNext, flagLimit, ui, track {name}, session {type, typeId, phase,
// leftMs, best {ms}}, cars (idx, pos, number, cls, loc, dnf, best, interval, intervalLaps, kv
// {last, elo, rank}, spline, x, y, driver {last}) and me, the pilot's own snapshot. Absent
// values become null.
Record pilot_view(const Snapshot& d, Record me);

class Publisher final : public base::Component {
 public:
  // The pause after each pass.
  static constexpr double PERIOD_S = 0.1;

  using StepFn = std::function<void()>;
  using SnapshotFn = std::function<Snapshot()>;
  using RecordFn = std::function<Record()>;
  using VersionFn = std::function<uint64_t()>;

  struct Options {
    // Publish the pilot view instead of the whole snapshot.
    bool pilot = false;
    // The pilot's own snapshot (`me` of the pilot view), taken after the race model's snapshot
    // has returned; empty: null.
    RecordFn pilot_snapshot;
    double pause_s = PERIOD_S;
    // A count that stays the same for as long as the snapshot would show the same
    // (State::snapshot_version), read after the steps: a pass that finds the count of the
    // last snapshot taken publishes that snapshot's bytes again and takes none. Empty: every
    // pass takes one.
    VersionFn version;
  };

  // advance runs the model's automatic steps (State::advance in the server; may be empty),
  // snapshot then takes the model's snapshot (State::snapshot); out receives the bytes; log
  // gets a line when a pass fails (once per distinct failure).
  Publisher(StepFn advance, SnapshotFn snapshot, Published& out, base::LogFn log, Options options);
  Publisher(StepFn advance, SnapshotFn snapshot, Published& out, base::LogFn log)
      : Publisher(std::move(advance), std::move(snapshot), out, std::move(log), Options()) {}
  ~Publisher() override;
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Makes the first pass, then starts the thread that makes the rest.
  base::Status start() override;
  void stop() override;

  // One pass: steps, snapshot, view, bytes, publish. A failure publishes nothing (the streams
  // keep the previous bytes) and is returned. With Options::version, a pass with nothing new
  // publishes the previous bytes again (the streams still get a pass: the page's rate does not
  // depend on the race).
  base::Status pass();
  // The snapshots taken so far (the passes that had something new).
  uint64_t snapshots() const { return snapshots_.load(std::memory_order_relaxed); }

 private:
  void run_();
  void step_();  // pass() and the log of a new failure

  const StepFn advance_;
  const SnapshotFn snapshot_;
  Published& out_;
  const base::LogFn log_;
  const Options options_;

  // Guards start() and stop() against each other; the thread never takes it.
  base::Mutex mu_;
  std::thread thread_ GUARDED_BY(mu_);
  // 1 once stop() is called: the pause sleeps on it, so a pass costs one wait and nothing to
  // lock or unlock around it.
  std::atomic<uint32_t> stop_{0};
  // The failure last logged: start()'s thread, then the publisher thread only.
  std::string last_failure_;
  // The size of the last frame, room to make at once for the next: the same threads.
  std::size_t last_size_ = 0;
  // With Options::version: the frame of the last snapshot taken and the count read before it
  // (none after a failed pass); the same threads.
  std::optional<uint64_t> last_version_;
  std::shared_ptr<const std::string> last_event_;
  std::atomic<uint64_t> snapshots_{0};
};

}  // namespace overlay
