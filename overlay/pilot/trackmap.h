#pragma once
// Track maps derived from where cars drive. ACC gives no track geometry, so a Model keeps,
// per track, a reference line (one recorded lap resampled every STEP metres, smoothed and
// closed, point 0 at the line), a histogram of the lateral offsets at which cars passed each
// point, a pit mask (the cells where the driver's own car drove in the pit lane, never
// counted) and the keys of the laps already added. From the histograms it computes the two
// edges, with the points where they are not sure. TrackMaps keeps one model per track, feeds
// it from the other cars' live positions, the driver's recorded laps and the reference laps,
// stores it and answers GET /api/trackmap.
//
// Geometry: ACC world coordinates x, z in metres. A position along the line is a fractional
// point index u in [0, n): u = i + t lies on the segment from point i to point i + 1 (point n
// is point 0). Offsets are signed distances from the line, positive along the normal
// (-dz, dx)/|(dx, dz)| of the direction of travel; edge `l` is on the negative side, `r` on
// the positive one. Positions that are not finite or lie beyond MAX_COORD are absent.
//
// Track model file trackmaps/<track>.json: one JSON object, compact, non-ASCII escaped, keys
// in this order:
//   {"v":1,"track":<key>,"step":2.0,"bin":0.5,"span":30.0,"ref":[[x,z],...],
//    "hist":<Base64 of zlib (level 6) of n x NB u16 little-endian counters, point-major>,
//    "pit":<Base64 of zlib of n x NB bytes 0/1, same layout>,"seen":[<lap key>,... sorted]}
// Bin b of point i is at index i * NB + b and holds offsets o with round_half_even(o / BIN) =
// b - C0. Counters stop at 65,535. A file of another version, step, bin or span, with tables
// that do not fit its line, with fewer than MIN_POINTS or more than MAX_POINTS points or with
// a segment longer than MAX_SEGMENT is no model; malformed content is an error. A file that is
// there but gives no model is named in the log with what is wrong, and its bytes are kept beside
// it as "<name>.bad" (base::keep_bad_copy) before a new model is stored over it.
//
// Thread-safety: a Model is not safe for concurrent use; TrackMaps uses its models only under
// its own mutex, and every member of TrackMaps may be called from any thread. tick() never
// waits for that mutex (a reading is dropped while another thread holds it). Lock order: the
// track maps' mutex before the recorder's index lock (ingestion calls sessions()).

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/lru_set.h"
#include "base/mutex.h"
#include "base/result.h"
#include "overlay/game/records.h"
#include "overlay/game/shm.h"
#include "overlay/pilot/reference.h"
#include "overlay/pilot/telemetry.h"

namespace overlay::trackmap {

inline constexpr double STEP = 2.0;        // spacing of reference points, m
inline constexpr double BIN = 0.5;         // histogram bin width, m
inline constexpr double SPAN = 30.0;       // largest lateral offset counted either side, m
inline constexpr int NB = 121;             // bins per point: 2 * SPAN / BIN + 1
inline constexpr int C0 = 60;              // the bin of offset 0
inline constexpr double GAP = 3.0;         // largest gap inside the main mass, m (6 bins)
inline constexpr double HALF_CAR = 0.6;    // added outside the outermost bins, m
inline constexpr int SURE = 8;             // passes a point needs for a sure edge
inline constexpr double CELL = 25.0;       // side of a square cell of the search grid, m
inline constexpr int WIN = 40;             // search window around a hint, in reference points
inline constexpr double DEFAULT_W = 12.0;  // usual width of a track not in WIDTH, m
inline constexpr int FORMAT = 1;           // the model file's version

// Bounds that keep outside data away from undefined conversions and unbounded tables.
inline constexpr double MAX_COORD = 1e6;     // |x|, |z| beyond this is no position, m
inline constexpr size_t MIN_POINTS = 3;      // the fewest points of a closed line
inline constexpr size_t MAX_POINTS = 60000;  // a 120 km line
inline constexpr double MAX_SEGMENT = 50.0;  // the longest segment of a loaded line, m
// Track keys remembered as having no model, at most: a lookup of another key forgets the one
// asked for least recently (it is looked for on disk again when asked once more).
inline constexpr size_t ABSENT_TRACKS = 256;

// The usual width of a track by its key (lower case), DEFAULT_W when not listed.
double usual_width(std::string_view track);

// Live feeding.
inline constexpr int LIVE_HZ = 10;          // live readings a second
inline constexpr double SAVE_EVERY = 60.0;  // s between stores of a model changed live
inline constexpr size_t BUFFER = 200000;    // positions kept per track without a model
inline constexpr double HINT_AGE = 2.0;     // a projection this young serves as hint, s
inline constexpr double PASS_GAP = 0.6;     // two positions further apart add no pass, s
inline constexpr double MAX_SPEED = 120.0;  // m/s along the line; faster adds no pass

// A track key: ^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$.
bool name_re(std::string_view key);

using Point = std::array<double, 2>;  // (x, z)
using Line = std::vector<Point>;

// One lap sample as the model reads it.
struct LapPoint {
  bool object = true;          // false: the sample was not an object
  std::optional<double> s;     // lap fraction, when a finite number
  std::optional<double> x, z;  // world metres; none when null, missing, not finite or huge
};
using LapPoints = std::vector<LapPoint>;

// The points of a lap of a file (a list of lap samples), every unusable value absent. error
// (when given) receives why the lap cannot be added as passes as it is: not a list, or a
// sample object whose `s` is not a number or whose `x` or `z` is neither null nor a number.
LapPoints lap_points(const Record& samples, std::string* error = nullptr);
LapPoints lap_points(const std::vector<telemetry::LapSample>& samples);

// The reference line of a lap, or none when the lap cannot serve. lap_len: the track length
// in metres, 0 when not available.
std::optional<Line> make_ref(const LapPoints& lap, double lap_len);

// A position on the line.
struct Projection {
  double u = 0;  // fractional point index in [0, n)
  double offset = 0;
};

// The edges object (GET /api/trackmap).
struct Edges {
  std::string track;
  int64_t ver = 0;
  double passes = 0;  // mean counted passes per point, 1 decimal
  double sure = 0;    // share of points with a sure edge, 3 decimals
  double w = 0;       // the minimum width used, 1 decimal
  Line ref, l, r;
  std::string s;      // "1" where a point's edges are sure, else "0"
  std::string bytes;  // the compact JSON, ASCII only
  Record to_json() const;
};

class Model {
 public:
  // An empty model over a line of at least MIN_POINTS points.
  Model(std::string track, Line ref);

  // The model of a file's object: null for another version, step, bin or span, tables that
  // do not fit the line, or a line outside the bounds above; an error for malformed content.
  static base::Result<std::unique_ptr<Model>> load(const Record& obj);
  // The file's object, and its compact bytes (non-ASCII escaped).
  Record dump() const;
  std::string dump_bytes() const;

  const std::string& track() const { return track_; }
  void set_track(std::string track) { track_ = std::move(track); }
  const Line& ref() const { return ref_; }
  size_t n() const { return ref_.size(); }
  uint16_t count(size_t i, int b) const { return hist_[i * NB + b]; }
  bool pit(size_t i, int b) const { return pit_[i * NB + b] != 0; }
  // The passes counted at point i (its 121 counters).
  int64_t total(size_t i) const;

  const std::set<std::string>& seen() const { return seen_; }
  bool saw(const std::string& key) const { return seen_.count(key) != 0; }
  // Records a lap key; a new one marks the model dirty.
  void see(const std::string& key);

  int64_t ver() const { return ver_; }
  bool dirty() const { return dirty_; }
  void set_dirty(bool d) { dirty_ = d; }
  // Raises ver by one and drops the edges cache.
  void touch();

  // The nearest position on the line within SPAN, searched in the 3 x 3 grid cells around
  // (x, z); with a hint, first only within WIN points of it.
  std::optional<Projection> project(double x, double z, std::optional<double> hint) const;
  // One count at point i (modulo n) and offset; with pit it marks the pit cells instead.
  void count_cell(int64_t i, double offset, bool pit);
  // One pass from (u0, o0) to (u1, o1): a count at every point crossed, offsets interpolated.
  // Backwards, standing or more than 60 points (120 m) at once: nothing.
  void span(double u0, double o0, double u1, double o1, bool pit);
  // A lap as passes (no pit), then touch().
  void add_lap(const LapPoints& lap);
  // The edges, computed once per version.
  std::shared_ptr<const Edges> edges();

 private:
  struct Segment {
    double x, z, vx, vz, len2, len;
  };
  void derive_();

  std::string track_;
  Line ref_;
  std::vector<uint16_t> hist_;
  std::vector<uint8_t> pit_;
  std::set<std::string> seen_;
  int64_t ver_ = 0;
  bool dirty_ = false;
  // Derived from ref_.
  std::vector<Point> normal_;
  std::vector<Segment> seg_;
  // The search grid: the segments listed in each cell, in increasing order. Dense over the
  // line's bounding box (CSR: cell c holds grid_segs_[grid_start_[c] .. grid_start_[c + 1]))
  // unless that box has too many cells, then by cell key.
  std::pair<const uint32_t*, const uint32_t*> cell_(int64_t cx, int64_t cz) const;
  int64_t grid_x0_ = 0, grid_z0_ = 0, grid_w_ = 0, grid_h_ = 0;
  std::vector<uint32_t> grid_start_, grid_segs_;
  std::unordered_map<uint64_t, std::vector<uint32_t>> grid_;
  std::shared_ptr<const Edges> edges_;
};

class TrackMaps {
 public:
  // recorder and refs may be null; nothing is read until first use.
  TrackMaps(std::filesystem::path folder, telemetry::Recorder* recorder,
            reference::References* refs, base::LogFn log,
            base::Clock& clock = base::SystemClock::instance());
  // Joins the threads "trackmap".
  ~TrackMaps();
  TrackMaps(const TrackMaps&) = delete;
  TrackMaps& operator=(const TrackMaps&) = delete;

  // One live reading (thread acc-shm); the static page may be absent.
  void tick(const shm::Graphics& g, const shm::Static* s) EXCLUDES(mu_);
  // The recorder's geometry hook (thread telemetry): a timed lap outside the pit lane may
  // seed the line of a track without a model.
  void offer_lap(const telemetry::TeleSession& session, const telemetry::LapRecord& lap)
      EXCLUDES(mu_);
  // The edges of a track (GET /api/trackmap); null for a key that is no track key, or when
  // no model exists or can be built.
  std::shared_ptr<const Edges> api(std::string_view track) EXCLUDES(mu_);
  // Waits for the threads "trackmap" and starts no more (the owner's stop, before the
  // recorder goes).
  void stop() EXCLUDES(mu_);

  // Waits for the threads "trackmap" started so far (tests).
  void wait_threads() EXCLUDES(mu_);

  // What a test or a benchmark looks at: a copy of a track's model (loaded once), or null.
  std::unique_ptr<Model> model_copy(std::string_view track) EXCLUDES(mu_);
  // Positions buffered for a track without a model.
  size_t buffered(std::string_view track) EXCLUDES(mu_);
  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Follow {
    double u, offset, t;
  };
  using Followed = std::unordered_map<int32_t, Follow>;
  struct Buffered {
    int32_t id;
    double t;
    float x, z;
  };
  // One lap that ingestion may add or build a line from.
  struct Row {
    std::string key;
    Record samples;
    double len = 0;
    double ms = 0;
  };

  Model* lookup_(const std::string& key) REQUIRES(mu_);
  Model* create_(const std::string& key, const LapPoints& lap, double lap_len) REQUIRES(mu_);
  Model* ingest_(const std::string& key, Model* model) REQUIRES(mu_);
  void feed_(Model& m, Followed& followed, int32_t id, double t, double x, double z, bool pit);
  void store_(Model& m) REQUIRES(mu_);
  std::vector<Row> references_(const std::string& key, const Model* model) const;
  // A thread "trackmap" that runs api(key) once, or with store stores the key's model.
  void start_thread_(const std::string& key, bool store) REQUIRES(mu_);

  const std::filesystem::path folder_;
  telemetry::Recorder* const recorder_;
  reference::References* const refs_;
  const base::LogFn log_;
  base::Clock& clock_;

  base::Mutex mu_;
  std::map<std::string, std::unique_ptr<Model>> models_ GUARDED_BY(mu_);  // never null
  base::LruSet<std::string> absent_ GUARDED_BY(mu_){ABSENT_TRACKS};       // keys without one
  std::set<std::string> broken_ GUARDED_BY(mu_);  // keys whose file was unusable, not yet kept
  Followed followed_ GUARDED_BY(mu_);
  std::map<std::string, std::deque<Buffered>> buffers_ GUARDED_BY(mu_);
  std::string current_ GUARDED_BY(mu_);
  double last_store_ GUARDED_BY(mu_) = 0;
  double next_live_ = 0;  // thread acc-shm only

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace overlay::trackmap
