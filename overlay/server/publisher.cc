/*
 * Turns the race model's state into event frames and hands them to the streams. The publisher's
 * thread repeats a pause and a pass: it advances the model, asks for its version, takes a snapshot
 * if the version moved, and writes the JSON into a string that already starts with the event head.
 * The finished frame is swapped in under the frame lock and numbered; listeners, then waiting
 * readers, are woken after that lock is released. Readers share the immutable frame, so a slow one
 * delays neither the publisher nor the others.
 */
#include "overlay/server/publisher.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "base/json_writer.h"
#include "base/platform/wait_word.h"
#include "base/thread.h"

namespace overlay {

std::string compact_json(const Record& record) {
  // The replace handler keeps one invalid UTF-8 byte from throwing, which in pilot mode would cost
  // the whole pass.
  return record.dump(-1, ' ', false, Record::error_handler_t::replace);
}

Record pilot_view(const Snapshot& d, Record me) {
  const auto opt = [](const auto& v) { return v ? Record(*v) : Record(nullptr); };
  Record v = Record::object();
  v["pilot"] = true;
  v["connected"] = d.connected;
  v["error"] = d.error;
  v["flag"] = d.flag;
  v["flagNext"] = d.flag_next;
  v["flagLimit"] = d.flag_limit;
  v["ui"] = d.ui ? *d.ui : Record::object();
  v["track"] = {{"name", d.track.name}};
  v["session"] = {{"type", d.session.type},
                  {"typeId", opt(d.session.type_id)},
                  {"phase", d.session.phase},
                  {"leftMs", opt(d.session.left_ms)},
                  {"best", {{"ms", opt(d.session.best.ms)}}}};
  Record cars = Record::array();
  for (const SnapshotRow& row : d.cars) {
    Record car = Record::object();
    car["idx"] = row.idx;
    car["pos"] = opt(row.pos);
    car["number"] = row.number;
    car["cls"] = row.cls;
    car["loc"] = row.loc;
    car["dnf"] = to_text(row.dnf);
    car["best"] = opt(row.best);
    car["interval"] = row.interval.present ? opt(row.interval.value) : Record(nullptr);
    // Unlike the interval above, a missing lap count becomes 0, not null: present with value 2
    // gives 2, while not present or present without a value gives 0.
    car["intervalLaps"] = row.interval_laps.present && row.interval_laps.value
                              ? Record(*row.interval_laps.value)
                              : Record(0);
    if (row.kv) {
      car["kv"] = {{"last", row.kv->last.is_null() ? Record("") : row.kv->last},
                   {"elo", row.kv->elo},
                   {"rank", row.kv->rank}};
    } else {
      car["kv"] = nullptr;
    }
    car["spline"] = row.spline;
    car["x"] = row.x;
    car["y"] = row.y;
    car["driver"] = {{"last", row.driver.last}};
    cars.push_back(std::move(car));
  }
  v["cars"] = std::move(cars);
  v["me"] = std::move(me);
  return v;
}

// ---- Published -------------------------------------------------------------------------------

std::string_view PublishedFrame::bytes() const {
  // For the frame of "{}" the wire is 6 + 2 + 2 = 10 bytes, so this returns the 2 bytes from
  // offset 6. The subtraction cannot wrap for a published frame, since publish_frame() admits none
  // shorter than head and tail. The view points into the shared string and is valid only while
  // somebody holds the frame.
  std::string_view w = wire();
  return w.substr(Published::EVENT_HEAD.size(),
                  w.size() - Published::EVENT_HEAD.size() - Published::EVENT_TAIL.size());
}

namespace {

std::string framed(std::string_view bytes) {
  std::string event;
  event.reserve(Published::EVENT_HEAD.size() + bytes.size() + Published::EVENT_TAIL.size());
  event.append(Published::EVENT_HEAD).append(bytes).append(Published::EVENT_TAIL);
  return event;
}

}  // namespace

Published::Published() : event_(std::make_shared<const std::string>(framed("{}"))) {}

void Published::publish(std::string_view bytes) { publish_event(framed(bytes)); }

void Published::publish_event(std::string event) {
  publish_frame(std::make_shared<const std::string>(std::move(event)));
}

void Published::publish_frame(std::shared_ptr<const std::string> event) {
  const std::size_t edges = EVENT_HEAD.size() + EVENT_TAIL.size();
  if (!event) event = std::make_shared<const std::string>(framed("{}"));
  // A text without the head or the tail is taken as bare JSON and wrapped: "{}" becomes the
  // 10-byte frame.
  if (event->size() < edges || !event->starts_with(EVENT_HEAD) || !event->ends_with(EVENT_TAIL))
    event = std::make_shared<const std::string>(framed(*event));
  const auto now = std::chrono::steady_clock::now();
  {
    base::MutexLock g(mu_);
    event_.swap(event);
    at_ = now;
    // Raised even when the same frame is published again, so that wait_newer() sees a repeat as a
    // new publication.
    ++seq_;
  }
  notify_listeners_();
  cond_.notify_all();
  // The previous frame is released here, outside the lock, unless a stream still writes it.
}

void Published::notify_listeners_() const {
  // Held through the whole round, so unlisten() waits for a round in progress and its caller may
  // then destroy what the listener uses.
  base::MutexLock g(listeners_mu_);
  for (const auto& [id, listener] : listeners_) listener();
}

std::pair<uint64_t, std::string> Published::current() const {
  // The shared frame is taken under the lock and its text copied after it, so a long copy does not
  // hold up a publication.
  const PublishedFrame f = latest();
  return {f.seq, std::string(f.bytes())};
}

PublishedFrame Published::latest() const {
  base::MutexLock g(mu_);
  return {seq_, event_, at_};
}

PublishedFrame Published::wait_newer(int64_t seen, double timeout_s) const {
  base::MutexLock l(mu_);
  uint64_t woken = wakes_;
  cond_.wait_for(l, std::chrono::duration<double>(timeout_s), [&] {
    mu_.assert_held();
    // The test is for a difference, not for a greater number: seen = 7 returns at once at 8 and
    // also at 3, and -1 gets the current frame without waiting. After a time-out or wake_all() the
    // returned seq may still equal seen.
    return static_cast<int64_t>(seq_) != seen || wakes_ != woken;
  });
  return {seq_, event_, at_};
}

void Published::wake_all() const {
  {
    base::MutexLock g(mu_);
    // Changed under the lock the waiters test it with, so a wake-up cannot slip in between a
    // waiter's test and its sleep.
    ++wakes_;
  }
  notify_listeners_();
  cond_.notify_all();
}

uint64_t Published::listen(Listener listener) const {
  base::MutexLock g(listeners_mu_);
  // Ids start at 1, so 0 is never a listener's id.
  listeners_.emplace_back(++next_listener_, std::move(listener));
  return next_listener_;
}

void Published::unlisten(uint64_t id) const {
  base::MutexLock g(listeners_mu_);
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

Publisher::Publisher(StepFn advance, SnapshotFn snapshot, Published& out, base::LogFn log,
                     Options options)
    : advance_(std::move(advance)),
      snapshot_(std::move(snapshot)),
      out_(out),
      log_(log ? std::move(log) : base::no_log()),
      options_(std::move(options)) {}

Publisher::~Publisher() { stop(); }

base::Status Publisher::start() {
  base::MutexLock g(mu_);
  if (thread_.joinable()) return base::err("publisher already runs");
  stop_.store(0);
  // The first pass is made before start() returns, so from the moment the HTTP server
  // listens every reader gets a real snapshot, never the placeholder "{}".
  step_();
  // The thread starts even if the first pass failed; it tries again after the pause.
  thread_ = std::thread(&Publisher::run_, this);
  return base::ok();
}

void Publisher::stop() {
  base::MutexLock g(mu_);
  // Set before the wake-up, so the woken thread finds 1 and returns.
  stop_.store(1);
  base::platform::wake_all_on(stop_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

base::Status Publisher::pass() {
  // The frame is laid out once, here: the JSON is written straight after the event head.
  std::string event(Published::EVENT_HEAD);
  std::optional<uint64_t> version;
  try {
    if (advance_) advance_();
    if (options_.version) {
      version = options_.version();
      // An empty last_version_ equals no count, so the first pass takes a snapshot. With 41
      // remembered, 41 shares the old frame and 42 takes a new snapshot.
      if (version == last_version_) {
        // Nothing new since the last snapshot: the same frame again, shared.
        out_.publish_frame(last_event_);
        return base::ok();
      }
    }
    // Read before the snapshot: a change while it is taken raises the count again.
    last_version_.reset();
    snapshots_.fetch_add(1, std::memory_order_relaxed);
    const Snapshot snap = snapshot_();
    if (options_.pilot) {
      // The pilot's snapshot reads the race model too: it is taken only once the model's
      // snapshot has returned and released the model's lock.
      Record me = options_.pilot_snapshot ? options_.pilot_snapshot() : Record(nullptr);
      event += compact_json(pilot_view(snap, std::move(me)));
    } else {
      // Room for the last size plus an eighth: after 80000 bytes it is 90000, so modest growth
      // needs no reallocation.
      base::JsonWriter w(event, last_size_ + last_size_ / 8);
      snap.write(w);
      w.finish();
    }
  } catch (const std::exception& e) {
    // Exceptions become a status here, because one that escaped the thread's function would end
    // the process.
    return base::err(e.what());
  } catch (...) {
    return base::err("unknown failure");
  }
  event.append(Published::EVENT_TAIL);
  last_size_ = event.size();
  auto frame = std::make_shared<const std::string>(std::move(event));
  // Remembered only once the frame is complete: a snapshot or serialisation that throws leaves
  // last_version_ empty, and the next pass takes a snapshot again.
  if (version) {
    last_event_ = frame;
    last_version_ = version;
  }
  out_.publish_frame(std::move(frame));
  return base::ok();
}

void Publisher::run_() {
  base::set_thread_name("publisher");
  const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options_.pause_s));
  // The pause comes first because start() has already made a pass.
  for (;;) {
    // The pause follows each pass: the period is the pause plus the time of the pass.
    const auto until = std::chrono::steady_clock::now() + pause;
    // A wait may end early, so the flag and the clock are tested again each time.
    while (stop_.load() == 0 && std::chrono::steady_clock::now() < until)
      base::platform::wait_on(stop_, 0, until);
    if (stop_.load() != 0) return;
    step_();
  }
}

void Publisher::step_() {
  base::Status st = pass();
  if (!st) {
    // Ten passes a second: a lasting failure is logged once, not ten times a second.
    if (st.error() != last_failure_) log_("Снимок гонки не опубликован: " + st.error());
    last_failure_ = st.error();
  } else {
    // After a good pass the same failure counts as new and is logged again.
    last_failure_.clear();
  }
}

}  // namespace overlay
