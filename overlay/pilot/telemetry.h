#pragma once
// The lap telemetry recorder of pilot mode. Recorder samples the driver's own laps twenty
// times a second from ACC's shared-memory pages (tick, on the pilot loop's thread "acc-shm"),
// groups them into telemetry sessions (one per game session, track and car) and hands every
// finished lap to its writer thread "telemetry", which rewrites the session's file, keeps the
// folder's index and retention, and then calls the two hooks: on_geometry (timed laps outside
// the pit lane, for the track maps) and on_lap (clean laps, for the best reference).
//
// Files, in the folder given (created on the first write), each written compactly (no blanks),
// UTF-8 with non-ASCII as it is, numbers in their shortest round-trip form:
//   <stamp>_<track slug>_<car slug>_<session slug>.json   stamp: local "%Y%m%d-%H%M%S"
//     {"track":..,"car":..,"session":..,"started":"%Y-%m-%dT%H:%M:%S","len":..,"driver":..,
//      "laps":[<lap record>,...]}                 at most MAX_LAPS_FILE laps a file
//   lap record: {"n":..,"ms":<int or null>,"valid":..,"pit":..,"samples":[<lap sample>,...]}
//   lap sample: {"t":<int ms>,"s":<4 dec>,"v":<1 dec>,"g":<3>,"b":<3>,"gr":<int>,"st":<3>,
//                "x":<2 dec or null>,"z":<2 dec or null>}
//   _index     {"<file name>": {<session head>, "laps":[{"n","ms","valid","pit"},...]},...}
// Retention keeps the KEEP_FILES newest files the recorder owns (names matching OWN_RE);
// other files matching ID_RE are listed and never deleted. A session file that does not read is
// left out of the list and named in the log once, with what is wrong; before retention removes
// it, its bytes are kept beside it as "<name>.bad" (base::keep_bad_copy). _index is a kept file
// (base::KeptJsonFile): a broken one is named, and kept before the first write over it.
//
// Thread-safety: tick() belongs to one thread (acc-shm). sessions() and path_of() may be
// called from any thread. The hooks run on the writer thread, one lap at a time, after that
// lap's write; set them before the first tick. The telemetry session record is shared by
// acc-shm (which creates it and fills `len`) and the writer (file, started, kept laps): its
// changing fields sit under its own mutex. The index lock guards the in-memory index, the
// _index file and retention; the recorder takes no other lock while holding it (the track
// maps call sessions() under their own lock, which therefore always comes first).

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json_writer.h"
#include "base/kept_json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "overlay/game/records.h"
#include "overlay/game/shm.h"

namespace overlay::telemetry {

inline constexpr int HZ = 20;
inline constexpr size_t KEEP_FILES = 50;
inline constexpr size_t MAX_LAPS_FILE = 100;
inline constexpr size_t MAX_BUFFER = HZ * 1800;  // the lap buffer is emptied above this
inline constexpr int64_t LAP_MAX_MS = 3600000;   // a lap time counts only below this

// A session id: ^[A-Za-z0-9_.-]+\.json$ (whole name).
bool id_re(std::string_view name);
// A file the recorder owns: ^\d{8}-\d{6}_[A-Za-z0-9_.-]*\.json$ (whole name, ASCII digits).
bool own_re(std::string_view name);
// Every run of characters other than A-Z, a-z, 0-9 and "-" becomes one "-", "-" is stripped
// from both ends, the result cut to 40 characters; empty gives "x".
std::string slug(std::string_view text);

// A length in metres as the files write it: 0 when not available (written as the whole
// number 0), else a fraction rounded to 1 decimal (5793.0).
struct Length {
  double v = 0;
  bool fraction = false;
  static Length of(double metres);  // the track length rule: (0, 100000) exclusive
  void write(base::JsonWriter& w) const;
  bool operator==(const Length&) const = default;
};

// One lap sample (shared with the reference laps and the track maps).
struct LapSample {
  int64_t t = 0;  // ms into the lap
  double s = 0;   // lap fraction 0..1
  double v = 0;   // km/h
  double g = 0, b = 0;
  int64_t gr = 0;  // -1 reverse, 0 neutral, 1 first ...
  double st = 0;
  std::optional<double> x, z;  // world metres
  void write(base::JsonWriter& w) const;
  bool operator==(const LapSample&) const = default;
};

// One finished lap.
struct LapRecord {
  int64_t n = 0;              // completedLaps after the lap
  std::optional<int64_t> ms;  // iLastTime when 0 < ms < 3,600,000
  bool valid = true;
  bool pit = false;
  std::vector<LapSample> samples;
  bool clean() const { return valid && !pit && ms.has_value(); }
  // The compact bytes of the record as the session file holds it.
  std::string bytes() const;
};

// The lap summary of the index.
struct LapSummary {
  int64_t n = 0;
  std::optional<int64_t> ms;
  bool valid = true;
  bool pit = false;
};

// One telemetry session. The head fields are fixed at creation; `len` is filled by acc-shm
// when the static page gives it later; the file fields belong to the writer.
class TeleSession {
 public:
  TeleSession(std::string track_key, std::string car_key, std::string session_name,
              std::string driver_name, Length length, double start)
      : track(std::move(track_key)),
        car(std::move(car_key)),
        session(std::move(session_name)),
        driver(std::move(driver_name)),
        t0(start),
        len_(length) {}

  const std::string track, car, session, driver;
  const double t0;  // wall clock at the start

  Length len() const EXCLUDES(mu_);
  void set_len(Length len) EXCLUDES(mu_);
  // The current file name; none before the first write.
  std::optional<std::string> file() const EXCLUDES(mu_);

 private:
  friend class Recorder;
  mutable base::Mutex mu_;
  Length len_ GUARDED_BY(mu_);
  std::optional<std::string> file_ GUARDED_BY(mu_);
  std::string started_ GUARDED_BY(mu_);
  // Serialised lap records of the file, shared with a write in progress (which writes them
  // from where they lie, outside the lock).
  std::vector<std::shared_ptr<const std::string>> laps_ GUARDED_BY(mu_);
  std::vector<LapSummary> summaries_ GUARDED_BY(mu_);
};

class Recorder {
 public:
  using Hook = std::function<void(const TeleSession&, const LapRecord&)>;

  // Starts the writer thread "telemetry"; the folder is created on the first write.
  Recorder(std::filesystem::path folder, base::LogFn log,
           base::Clock& clock = base::SystemClock::instance());
  // Writes what is still queued, then joins the writer.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Hooks: set before the first tick (they are read by the writer thread).
  void set_on_lap(Hook h) EXCLUDES(queue_mu_);
  void set_on_geometry(Hook h) EXCLUDES(queue_mu_);

  // One shared-memory reading while the game is live; the static page may be absent.
  void tick(const shm::Graphics& g, const shm::Physics& p, const shm::Static* s,
            std::string_view session_name);

  // {"sessions": [index entry + "id", ...]} for every session file, newest first.
  Record sessions() EXCLUDES(index_mu_);
  // The session file of an id, or none (bad id, a link out of the folder, not a file).
  std::optional<std::filesystem::path> path_of(std::string_view id) const;

  const std::filesystem::path& folder() const { return folder_; }
  // Waits until the writer has handled every queued lap (tests, benchmarks); false on time-out.
  bool wait_idle(double timeout_s) EXCLUDES(queue_mu_);
  // The writer's work on one lap, run in the caller's thread (benchmarks).
  void write_now(const std::shared_ptr<TeleSession>& session, const LapRecord& lap)
      EXCLUDES(index_mu_);

 private:
  struct Job {
    std::shared_ptr<TeleSession> session;
    LapRecord lap;
  };
  struct Aside {
    std::vector<LapSample> buffer;
    bool valid, pit;
    double at;
  };
  using Key = std::tuple<int32_t, int32_t, std::string, std::string>;

  void clear_lap_();
  void close_(int64_t n, int64_t ms, std::vector<LapSample> samples, bool valid, bool pit);
  LapSample sample_(const shm::Graphics& g, const shm::Physics& p);
  void run_() EXCLUDES(queue_mu_);
  void handle_(Job& job) EXCLUDES(index_mu_, queue_mu_);
  base::Status write_(TeleSession& session, const LapRecord& lap) EXCLUDES(index_mu_);
  base::Status update_index_(const std::string& file, const Record& entry) REQUIRES(index_mu_);
  Record& load_index_() REQUIRES(index_mu_);
  // The index entry of a session file read from it, or what is wrong with the file.
  base::Result<Record> parse_entry_(const std::string& name) const;

  const std::filesystem::path folder_;
  const base::LogFn log_;
  base::Clock& clock_;

  // The reading side (acc-shm only).
  std::optional<Key> key_;
  std::optional<int64_t> laps_;
  std::shared_ptr<TeleSession> session_;
  std::vector<LapSample> buffer_;
  bool valid_ = true, pit_ = false;
  std::optional<int64_t> last_time_;
  std::optional<Aside> aside_;
  double next_sample_ = 0;
  int slot_ = 0;
  std::array<char16_t, 33> raw_track_{}, raw_car_{};  // the static texts last decoded
  bool names_from_static_ = false;
  bool len_known_ = false;  // the session's len is not 0
  std::string track_, car_;

  base::Mutex queue_mu_;
  base::CondVar queue_cv_;
  std::deque<Job> queue_ GUARDED_BY(queue_mu_);
  bool busy_ GUARDED_BY(queue_mu_) = false;
  bool stop_ GUARDED_BY(queue_mu_) = false;
  Hook on_lap_ GUARDED_BY(queue_mu_);
  Hook on_geometry_ GUARDED_BY(queue_mu_);

  base::Mutex index_mu_;
  std::optional<Record> index_ GUARDED_BY(index_mu_);  // loaded on first use
  base::KeptJsonFile index_file_;                      // _index
  // Session files of the last listing that do not read (each named in the log once).
  std::set<std::string> broken_ GUARDED_BY(index_mu_);

  std::thread thread_;
};

}  // namespace overlay::telemetry
