/*
 * Samples the player's car while driving and turns each finished lap into part of a JSON session
 * file. tick() gathers samples and detects lap and session changes; close_() queues a finished lap
 * for the writer thread, which saves it, updates the index and calls the hooks. sessions() lists
 * the files through that index, parsing only those it lacks, and path_of() turns a listed id into
 * a path. The queue and hooks are under queue_mu_, the index and the set of broken files under
 * index_mu_, and a session's kept laps under its own lock. Laps still queued at destruction are
 * written before the thread ends.
 */
#include "overlay/pilot/telemetry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>

#include "base/file.h"
#include "base/json_parse.h"
#include "base/kept_json.h"
#include "base/py.h"
#include "base/thread.h"

namespace overlay::telemetry {

namespace fs = std::filesystem;

namespace {

constexpr double ASIDE_S = 1.5;       // a set-aside buffer still counts this long
constexpr int64_t RESTART_MS = 1000;  // a lap clock falling by more than this restarted
constexpr size_t MIN_SAMPLES = 20;    // a shorter lap is dropped
constexpr int64_t FIRST_T_MS = 2000;  // a lap whose first sample is later is dropped
constexpr double SAMPLE_S = 1.0 / HZ;
constexpr double CATCH_UP_S = 0.2;  // the sample clock keeps its rhythm within this

// Plain ASCII ranges, independent of the locale; the bytes of a non-ASCII UTF-8 character fail all
// three.
bool alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool digit(char c) { return c >= '0' && c <= '9'; }
// Neither slash, backslash nor colon passes, so a name made of these characters is a single path
// component.
bool id_char(char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; }

double round_f(float v, int digits) { return base::py::round(static_cast<double>(v), digits); }

std::string stamp(double wall, const char* fmt) { return base::format_local_time(wall, fmt); }

// Writes members only; the caller opens and closes the object. The length is passed in because it
// is guarded by the session's lock.
void write_head(base::JsonWriter& w, const TeleSession& s, const std::string& started, Length len) {
  w.plain_key("track"), w.string(s.track);
  w.plain_key("car"), w.string(s.car);
  w.plain_key("session"), w.string(s.session);
  w.plain_key("started"), w.string(started);
  w.plain_key("len"), len.write(w);
  w.plain_key("driver"), w.string(s.driver);
}

// The index keeps a lap without its samples, under the same four keys that parse_entry_() takes
// from a file.
Record summary_json(const LapSummary& l) {
  Record r = Record::object();
  r["n"] = l.n;
  r["ms"] = l.ms ? Record(*l.ms) : Record(nullptr);
  r["valid"] = l.valid;
  r["pit"] = l.pit;
  return r;
}

}  // namespace

// The shortest match is one character and ".json", six in all. The index itself, "_index", has no
// such ending and so is never listed.
bool id_re(std::string_view name) {
  if (name.size() < 6 || !name.ends_with(".json")) return false;
  return std::all_of(name.begin(), name.end() - 5, id_char);
}

// Stricter than id_re(): eight digits, "-", six digits, "_", then the slugs. The least length is
// 15 + 1 + 5 = 21. Only names of this form are pruned by update_index_(); other session files are
// listed but never deleted.
bool own_re(std::string_view name) {
  if (name.size() < 21 || !name.ends_with(".json")) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i == 8 ? name[i] != '-' : !digit(name[i])) return false;
  }
  if (name[15] != '_') return false;
  return std::all_of(name.begin() + 16, name.end() - 5, id_char);
}

// The longest session file name: the stamp, three slugs of at most SLUG_CHARS ASCII characters
// joined by "_", and ".json"; with a kept copy's and a temporary's suffixes it always makes a
// file name.
constexpr std::size_t SLUG_CHARS = 40;
// The left side is 15 + 3 * 41 + 5 = 143 bytes. Raising SLUG_CHARS too far stops the build here
// instead of failing at a write.
static_assert(15 + 3 * (1 + SLUG_CHARS) + 5 <=
              base::name_bytes_with(base::KeptJsonFile::BAD_COPY_SUFFIX_BYTES +
                                    base::TEMPORARY_SUFFIX_BYTES));

// Each run of other characters becomes one "-", so "Monza  GP_2" gives "Monza-GP-2". "_" is
// replaced too, which leaves it free to separate the slugs in a file name. Text with no letter or
// digit gives "x".
std::string slug(std::string_view text) {
  std::string out;
  bool run = false;
  for (char c : text) {
    if (alnum(c) || c == '-') {
      out += c;
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  const size_t a = out.find_first_not_of('-');
  if (a == std::string::npos) return "x";
  const size_t b = out.find_last_not_of('-');
  // The ends are trimmed before the cut, so a cut slug may still end in "-".
  out = out.substr(a, b - a + 1).substr(0, SLUG_CHARS);
  return out.empty() ? "x" : out;
}

// Not a number, infinite, zero, negative or 100000 and above all give the default Length, which
// tick() treats as not known yet when its v is 0.
Length Length::of(double metres) {
  if (std::isfinite(metres) && metres > 0 && metres < 100000)
    return {base::py::round(metres, 1), true};
  return {};
}

// A measured length is written as a floating-point number, the default one as an integer.
void Length::write(base::JsonWriter& w) const {
  if (fraction)
    w.number(v);
  else
    w.integer(static_cast<int64_t>(v));
}

void LapSample::write(base::JsonWriter& w) const {
  w.begin_object();
  w.plain_key("t"), w.integer(t);
  w.plain_key("s"), w.number(s);
  w.plain_key("v"), w.number(v);
  w.plain_key("g"), w.number(g);
  w.plain_key("b"), w.number(b);
  w.plain_key("gr"), w.integer(gr);
  w.plain_key("st"), w.number(st);
  w.plain_key("x"), x ? w.number(*x) : w.null();
  w.plain_key("z"), z ? w.number(*z) : w.null();
  w.end_object();
}

// A lap is serialised once; write_() keeps these bytes and reuses them each time it rewrites the
// session file.
std::string LapRecord::bytes() const {
  std::string out;
  base::JsonWriter w(out, 64 + samples.size() * 96);
  w.begin_object();
  w.plain_key("n"), w.integer(n);
  w.plain_key("ms"), ms ? w.integer(*ms) : w.null();
  w.plain_key("valid"), w.boolean(valid);
  w.plain_key("pit"), w.boolean(pit);
  w.plain_key("samples"), w.begin_array();
  for (const LapSample& s : samples) s.write(w);
  w.end_array();
  w.end_object();
  w.finish();
  return out;
}

// Locked because tick() may set the length while the writer thread is building a file head from
// it.
Length TeleSession::len() const {
  base::MutexLock g(mu_);
  return len_;
}

void TeleSession::set_len(Length len) {
  base::MutexLock g(mu_);
  len_ = len;
}

// Empty until write_() has taken the session's first lap.
std::optional<std::string> TeleSession::file() const {
  base::MutexLock g(mu_);
  return file_;
}

// ---- Recorder: the reading side (acc-shm) ----------------------------------------------------

Recorder::Recorder(fs::path folder, base::LogFn log, base::Clock& clock)
    : folder_(std::move(folder)),
      log_(std::move(log)),
      clock_(clock),
      index_file_(folder_ / "_index", log_) {
  // Started in the body, after every member is built, because run_() uses the queue, its lock and
  // the index at once.
  thread_ = std::thread(&Recorder::run_, this);
}

// The flag is set under the lock so that the writer cannot miss it between its test and its wait.
// The join lasts until run_() has emptied the queue.
Recorder::~Recorder() {
  {
    base::MutexLock g(queue_mu_);
    stop_ = true;
  }
  queue_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// handle_() copies the hook for each job, so a change takes effect from the next job it starts.
void Recorder::set_on_lap(Hook h) {
  base::MutexLock g(queue_mu_);
  on_lap_ = std::move(h);
}

void Recorder::set_on_geometry(Hook h) {
  base::MutexLock g(queue_mu_);
  on_geometry_ = std::move(h);
}

// Forgetting the last clock value keeps the restart test from comparing times of two laps. The
// sample clock is left alone and keeps its rhythm across laps.
void Recorder::clear_lap_() {
  buffer_.clear();
  valid_ = true;
  pit_ = false;
  last_time_.reset();
  aside_.reset();
}

void Recorder::tick(const shm::Graphics& g, const shm::Physics& p, const shm::Static* s,
                    std::string_view session_name) {
  const double now = clock_.now_mono();
  const int64_t laps = g.completedLaps;
  // The names are decoded only when the static page's texts change.
  if (s) {
    // Compares the raw page bytes, which spares decoding the text on each tick.
    if (!names_from_static_ || std::memcmp(raw_track_.data(), s->track, sizeof s->track) != 0 ||
        std::memcmp(raw_car_.data(), s->carModel, sizeof s->carModel) != 0) {
      std::memcpy(raw_track_.data(), s->track, sizeof s->track);
      std::memcpy(raw_car_.data(), s->carModel, sizeof s->carModel);
      track_ = shm::text(s->track);
      car_ = shm::text(s->carModel);
      names_from_static_ = true;
    }
  } else if (names_from_static_) {
    // Without the static page both names are empty. That changes the key, so a new session begins
    // now and another when the page returns.
    track_.clear();
    car_.clear();
    names_from_static_ = false;
  }
  const std::string& track = track_;
  const std::string& car = car_;
  const bool same_key = key_ && std::get<0>(*key_) == g.session &&
                        std::get<1>(*key_) == g.sessionIndex && std::get<2>(*key_) == track &&
                        std::get<3>(*key_) == car;
  // A new session starts on the first tick, on a changed key, or when the lap count falls, as
  // after a restart with the same key. The lap in progress is discarded.
  if (!same_key || !laps_ || laps < *laps_) {
    std::string driver;
    if (s) driver = base::py::strip(shm::text(s->playerName) + " " + shm::text(s->playerSurname));
    const Length len = s ? Length::of(static_cast<double>(s->trackSPlineLength)) : Length{};
    session_ = std::make_shared<TeleSession>(track, car, std::string(session_name),
                                             std::move(driver), len, clock_.now_wall());
    key_.emplace(g.session, g.sessionIndex, track, car);
    len_known_ = len.v != 0;
    laps_ = laps;
    clear_lap_();
  } else if (laps > *laps_) {
    // If the clock reset shortly before the count rose, the finished lap is in the set-aside
    // buffer and buffer_ holds only the first samples of the next. Example: 900 samples set aside
    // 0.1 s ago against 2 in buffer_ selects the 900, with the flags that belong to them.
    std::vector<LapSample>* take = &buffer_;
    bool valid = valid_, pit = pit_;
    if (aside_ && now - aside_->at < ASIDE_S && aside_->buffer.size() > buffer_.size()) {
      take = &aside_->buffer;
      valid = aside_->valid;
      pit = aside_->pit;
    }
    // A count that jumps by more than one closes nothing, since the buffer cannot be assigned to
    // one lap. take may point into aside_, so the lap must be moved out before clear_lap_() resets
    // it.
    if (laps == *laps_ + 1) close_(laps, g.iLastTime, std::move(*take), valid, pit);
    laps_ = laps;
    clear_lap_();
  } else if (last_time_ && g.iCurrentTime < *last_time_ - RESTART_MS) {
    // The lap clock restarted before the count rose: keep what was gathered for a moment.
    aside_ = Aside{std::move(buffer_), valid_, pit_, now};
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    buffer_.clear();
    valid_ = true;
    pit_ = false;
    last_time_.reset();
  }
  // The length may appear after the session began. It is then added to the same session, and files
  // written from then on carry it.
  if (s && !len_known_) {
    const Length len = Length::of(static_cast<double>(s->trackSPlineLength));
    if (len.v != 0) session_->set_len(len);
    len_known_ = len.v != 0;
  }
  last_time_ = g.iCurrentTime;
  // Both flags stick for the lap and follow every tick, not just sampled ones. They are updated
  // after the lap change, so the tick that raises the count marks the new lap.
  valid_ = valid_ && g.isValidLap != 0;
  pit_ = pit_ || g.isInPitLane != 0;

  if (now < next_sample_) return;
  // A tick less than 0.2 s late moves the due time by one fixed step, so small delays do not add
  // up. After a longer gap the rhythm restarts from now, without a burst of samples to catch up.
  next_sample_ = now - next_sample_ < CATCH_UP_S ? next_sample_ + SAMPLE_S : now + SAMPLE_S;
  // An overlong buffer starts again from empty; if its first sample is then later than FIRST_T_MS,
  // close_() drops the lap.
  if (buffer_.size() > MAX_BUFFER) buffer_.clear();
  buffer_.push_back(sample_(g, p));
}

LapSample Recorder::sample_(const shm::Graphics& g, const shm::Physics& p) {
  LapSample x;
  x.t = g.iCurrentTime;
  x.s = round_f(g.normalizedCarPosition, 4);
  x.v = round_f(p.speedKmh, 1);
  x.g = round_f(p.gas, 3);
  x.b = round_f(p.brake, 3);
  // Shifts the raw gear down by one: 0 becomes -1, 2 becomes 1.
  x.gr = static_cast<int64_t>(p.gear) - 1;
  x.st = round_f(p.steerAngle, 3);
  // The count comes from shared memory and bounds the array indexes below, so it is held to 0..60.
  const int n = std::clamp<int32_t>(g.activeCars, 0, 60);
  int slot = -1;
  // Tries the slot found last time before scanning. The bound is tested first, as the number of
  // active cars may have shrunk.
  if (slot_ < n && g.carID[slot_] == g.playerCarID) {
    slot = slot_;
  } else {
    for (int i = 0; i < n; ++i) {
      if (g.carID[i] == g.playerCarID) {
        slot = i;
        break;
      }
    }
  }
  // With the player's car in no slot, x and z stay unset and are written as null.
  if (slot >= 0) {
    slot_ = slot;
    x.x = round_f(g.carCoordinates[slot][0], 2);
    x.z = round_f(g.carCoordinates[slot][2], 2);
  }
  return x;
}

void Recorder::close_(int64_t n, int64_t ms, std::vector<LapSample> samples, bool valid, bool pit) {
  // The size test comes first, so front() is never asked of an empty lap.
  if (samples.size() < MIN_SAMPLES || samples.front().t > FIRST_T_MS) return;
  // The job shares ownership of the session, so a lap still goes to its own session after tick()
  // has started another.
  Job job{session_, LapRecord{n, std::nullopt, valid, pit, std::move(samples)}};
  // A time out of range leaves the lap saved with a null time.
  if (ms > 0 && ms < LAP_MAX_MS) job.lap.ms = ms;
  {
    base::MutexLock g(queue_mu_);
    queue_.push_back(std::move(job));
  }
  queue_cv_.notify_all();
}

// ---- The writer (thread "telemetry") ---------------------------------------------------------

void Recorder::run_() {
  base::set_thread_name("telemetry");
  base::MutexLock g(queue_mu_);
  for (;;) {
    queue_cv_.wait(g, [this] {
      queue_mu_.assert_held();
      return stop_ || !queue_.empty();
    });
    // Tested after the wait, so a stop request still lets the queued jobs run.
    if (queue_.empty()) return;  // stopped with nothing left to write
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the pop; otherwise wait_idle() could see an empty queue while
    // this job is still being written.
    busy_ = true;
    // Files and hooks are handled unlocked, so tick() can queue a lap meanwhile.
    g.unlock();
    handle_(job);
    g.lock();
    busy_ = false;
    // Wakes wait_idle(), which waits on the same condition variable.
    queue_cv_.notify_all();
  }
}

// Returns false if work remains when the time runs out.
bool Recorder::wait_idle(double timeout_s) {
  base::MutexLock g(queue_mu_);
  return queue_cv_.wait_for(g, std::chrono::duration<double>(timeout_s), [this] {
    queue_mu_.assert_held();
    return queue_.empty() && !busy_;
  });
}

// The hooks are copied under the lock and called without it, so a hook may itself replace the
// hooks.
void Recorder::handle_(Job& job) {
  Hook on_geometry, on_lap;
  {
    base::MutexLock g(queue_mu_);
    on_geometry = on_geometry_;
    on_lap = on_lap_;
  }
  // Each step is guarded separately: a failed write is logged and the hooks still run. An
  // exception leaving the thread would end the program.
  auto guarded = [this](const char* what, auto&& f) {
    try {
      base::Status st = f();
      if (!st.ok()) log_(what + st.error());
    } catch (const std::exception& e) {
      log_(what + std::string(e.what()));
    }
  };
  guarded("Телеметрия не сохранена: ", [&] { return write_(*job.session, job.lap); });
  // Validity is not asked here, so a timed lap marked invalid still feeds the geometry if it
  // stayed out of the pit lane.
  if (!job.lap.pit && job.lap.ms && on_geometry) {
    guarded("Карта трассы не обновлена: ", [&] {
      on_geometry(*job.session, job.lap);
      return base::ok();
    });
  }
  if (job.lap.clean() && on_lap) {
    guarded("Эталон не обновлён: ", [&] {
      on_lap(*job.session, job.lap);
      return base::ok();
    });
  }
}

// Writes on the caller's thread, past the queue, and calls no hooks.
void Recorder::write_now(const std::shared_ptr<TeleSession>& session, const LapRecord& lap) {
  base::Status st = write_(*session, lap);
  if (!st.ok()) log_("Телеметрия не сохранена: " + st.error());
}

base::Status Recorder::write_(TeleSession& session, const LapRecord& lap) {
  std::string head;
  std::vector<std::shared_ptr<const std::string>> kept;
  std::string file;
  Record entry;
  auto bytes = std::make_shared<const std::string>(lap.bytes());  // serialised outside the lock
  {
    base::MutexLock g(session.mu_);
    if (!session.file_ || session.laps_.size() >= MAX_LAPS_FILE) {
      // The first file is named by the session's start, a later one by the current time. A full
      // file stays on disk with its laps, and the new one begins empty.
      const double at = session.file_ ? clock_.now_wall() : session.t0;
      session.started_ = stamp(at, "%Y-%m-%dT%H:%M:%S");
      session.file_ = stamp(at, "%Y%m%d-%H%M%S") + "_" + slug(session.track) + "_" +
                      slug(session.car) + "_" + slug(session.session) + ".json";
      session.laps_.clear();
      session.summaries_.clear();
    }
    // Added before the file is written, so a lap whose write failed is included when the next lap
    // rewrites the file.
    session.laps_.push_back(std::move(bytes));
    session.summaries_.push_back({lap.n, lap.ms, lap.valid, lap.pit});
    file = *session.file_;
    // Copies the shared pointers, not the bytes. They keep the laps alive for the pieces below
    // after the lock is released.
    kept = session.laps_;
    {
      base::JsonWriter w(head);
      w.begin_object();
      write_head(w, session, session.started_, session.len_);
      w.end_object();
    }
    // {"track":...} becomes {"track":...,"laps":[ and the last piece closes both.
    head.pop_back();  // the head without its closing "}"
    head += ",\"laps\":[";

    // Must keep the shape parse_entry_() produces, since sessions() returns either kind.
    entry = Record::object();
    entry["track"] = session.track;
    entry["car"] = session.car;
    entry["session"] = session.session;
    entry["started"] = session.started_;
    if (session.len_.fraction)
      entry["len"] = session.len_.v;
    else
      entry["len"] = static_cast<int64_t>(session.len_.v);
    entry["driver"] = session.driver;
    Record laps = Record::array();
    for (const LapSummary& l : session.summaries_) laps.push_back(summary_json(l));
    entry["laps"] = std::move(laps);
  }
  // The file as the head, the kept laps joined by "," and "]}", written from where the pieces
  // lie rather than joined into one copy of the whole file first.
  std::vector<std::string_view> pieces;
  // Three laps make 7 pieces: the head, three laps, two commas and the end; 8 are reserved.
  pieces.reserve(2 * kept.size() + 2);
  pieces.push_back(head);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) pieces.push_back(",");
    pieces.push_back(*kept[i]);
  }
  pieces.push_back("]}");
  // The file goes first, so a failed write never leaves an index entry for it. The session's lock
  // is already released when index_mu_ is taken.
  if (base::Status st = base::write_file_atomic(folder_ / file, pieces); !st.ok()) return st;
  base::MutexLock g(index_mu_);
  return update_index_(file, entry);
}

// Reads the index once, on first use, with index_mu_ held by the caller. An index that cannot be
// read starts empty, and sessions() refills it from the files.
Record& Recorder::load_index_() {
  if (!index_) {
    auto v = index_file_.read(base::MAX_JSON_DEPTH);
    index_ = v ? std::move(*v) : Record::object();
  }
  return *index_;
}

base::Status Recorder::update_index_(const std::string& file, const Record& entry) {
  Record& index = load_index_();
  index[file] = entry;
  std::vector<std::string> own;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (own_re(name)) own.push_back(std::move(name));
  }
  // Names begin with their time stamp, so descending order puts the newest first and the loop
  // below starts at the first file beyond KEEP_FILES.
  std::sort(own.begin(), own.end(), std::greater<>());
  for (size_t i = KEEP_FILES; i < own.size(); ++i) {
    const fs::path path = folder_ / own[i];
    // One that does not read (known from a listing, or read now when the index does not know
    // it) goes only once its bytes are kept beside it.
    if (broken_.count(own[i]) || (!index.contains(own[i]) && !parse_entry_(own[i]))) {
      auto kept = base::keep_bad_copy(path);
      if (!kept) {
        log_(kept.error());
        // Without a copy the file stays, and the next update tries again.
        continue;
      }
      if (!kept->empty())
        log_("Испорченный файл " + path.string() + " сохранён как " + kept->string());
      broken_.erase(own[i]);
    }
    std::error_code rm;
    // The entry goes only if the file was really removed.
    if (fs::remove(path, rm) && !rm) index.erase(own[i]);
  }
  // Written last, so the new entry and the removals are saved together.
  return index_file_.write(index.dump());
}

// ---- Listing ---------------------------------------------------------------------------------

base::Result<Record> Recorder::parse_entry_(const std::string& name) const {
  // Rebuilds an index entry from a session file. Missing texts become "", a missing length 0 and a
  // missing pit flag false, but a file without a proper laps list is an error.
  auto raw = base::read_file(folder_ / name);
  if (!raw) return base::err("не читается: " + raw.error());
  auto v = base::parse_json_limited(*raw, base::MAX_JSON_DEPTH);
  if (!v) return base::err("испорчен: " + base::why_not_json(*raw));
  if (!v->is_object()) return base::err("испорчен: " + std::string(base::NOT_A_JSON_OBJECT));
  const Record& d = *v;
  Record e = Record::object();
  for (const char* k : {"track", "car", "session", "started"}) {
    auto it = d.find(k);
    e[k] = it != d.end() && it->is_string() ? *it : Record("");
  }
  auto len = d.find("len");
  e["len"] = len != d.end() && len->is_number() && *len != 0 ? *len : Record(0);
  auto laps = d.find("laps");
  if (laps == d.end() || !laps->is_array()) return base::err("испорчен: в нём нет списка laps");
  Record out = Record::array();
  for (const Record& l : *laps) {
    if (!l.is_object()) return base::err("испорчен: в списке laps не только круги");
    Record s = Record::object();
    // Values are copied without a type check; an absent one becomes null.
    for (const char* k : {"n", "ms", "valid"}) {
      auto it = l.find(k);
      s[k] = it != l.end() ? *it : Record(nullptr);
    }
    auto pit = l.find("pit");
    s["pit"] = pit != l.end() ? *pit : Record(false);
    out.push_back(std::move(s));
  }
  e["laps"] = std::move(out);
  return e;
}

Record Recorder::sessions() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (id_re(name)) names.push_back(std::move(name));
  }
  // A listing that broke off gives no sessions at all rather than some of them.
  if (ec) names.clear();
  std::sort(names.begin(), names.end(), std::greater<>());
  Record list = Record::array();
  std::vector<std::string> warnings;  // logged once the lock is released
  {
    base::MutexLock g(index_mu_);
    Record& index = load_index_();
    // Built afresh on each listing, so a name that was repaired or deleted drops out and would be
    // warned about again if it broke later.
    std::set<std::string> broken;
    for (const std::string& name : names) {
      auto it = index.find(name);
      if (it == index.end() || !it->is_object()) {
        auto parsed = parse_entry_(name);
        if (!parsed) {
          if (!broken_.count(name))
            warnings.push_back(base::broken_file_warning(folder_ / name, parsed.error(),
                                                         "в списке сессий его нет",
                                                         "перед удалением старых сессий"));
          broken.insert(name);
          continue;
        }
        // Kept in memory only; it reaches the disk with the next update_index_().
        index[name] = std::move(*parsed);
        it = index.find(name);
      }
      // A copy, so that "id" does not get into the index.
      Record e = *it;
      e["id"] = name;
      list.push_back(std::move(e));
    }
    broken_ = std::move(broken);
  }
  for (const std::string& w : warnings) log_(w);
  Record out = Record::object();
  out["sessions"] = std::move(list);
  return out;
}

// Gives a path only for a regular file directly in the folder. Both paths are made canonical,
// which resolves links: a link that leads elsewhere has another parent and is refused, and a
// missing file fails in canonical().
std::optional<fs::path> Recorder::path_of(std::string_view id) const {
  if (!id_re(id) || id.front() == '.') return std::nullopt;
  std::error_code ec;
  const fs::path dir = fs::canonical(folder_, ec);
  if (ec) return std::nullopt;
  const fs::path p = fs::canonical(folder_ / std::string(id), ec);
  if (ec || p.parent_path() != dir) return std::nullopt;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

}  // namespace overlay::telemetry
