/*
 * Learns where the edges of a race track lie from the positions of cars. One lap that closes on
 * itself becomes a reference line with evenly spaced points, and later passes add their sideways
 * offsets to a histogram at each point. Model owns the line, the counters and the pit flags, and
 * works the edges out of them on request. TrackMaps holds the models by lower-case track key and
 * feeds them from live readings, recorded sessions and reference laps under one mutex. Counting
 * only marks a model dirty, so touch() has to run before edges() shows the new passes. Live
 * positions seen before a line exists are buffered and replayed once it does.
 */
#include "overlay/pilot/trackmap.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/kept_json.h"
#include "base/py.h"
#include "base/thread.h"
#include "base/utf8.h"

namespace overlay::trackmap {

namespace fs = std::filesystem;

namespace {

constexpr int GAP_BINS = 6;           // GAP / BIN
constexpr int WIDEN = 3;              // edges widen and smooth over i - 3 .. i + 3
constexpr int MIN_OWN = 2;            // passes a point needs for edges of its own
constexpr int64_t WIDTH_PASSES = 30;  // passes of a point whose width tells the usual one
constexpr int MAX_STEP_POINTS = 60;   // a pass longer than this (120 m) is a jump
// The largest value of a 16-bit counter; count_cell stops there, since one more would wrap the
// counter to 0 and wipe the bin.
constexpr uint16_t FULL = 65535;

// make_ref's limits.
constexpr size_t REF_MIN_SAMPLES = 50;
// Metres between neighbouring samples. At 300 km/h (83 m/s) and 20 samples a second, 100 m is
// about 24 lost samples in a row, too long a hole to bridge with a straight line.
constexpr double REF_MAX_GAP = 100.0;
// Metres from the last sample back to the first; the line is closed with a straight segment over
// this distance.
constexpr double REF_MAX_CLOSE = 60.0;
// Metres. This is the only lower limit on the length when the length of the track is not known
// (lap_len 0).
constexpr double REF_MIN_LEN = 500.0;

// The names in the table have to be lower-case: usual_width lowers its argument and then compares
// exactly.
struct TrackWidth {
  std::string_view track;
  double w;
};
// Usual widths of ACC's tracks, m.
constexpr TrackWidth WIDTH[] = {
    {"nurburgring_24h", 9.0}, {"brands_hatch", 10.0}, {"oulton_park", 9.5},
    {"donington", 10.0},      {"snetterton", 11.0},   {"zolder", 10.0},
    {"mount_panorama", 9.0},  {"laguna_seca", 11.0},  {"kyalami", 12.0},
    {"watkins_glen", 11.0},   {"monza", 14.0},        {"spa", 13.0},
    {"silverstone", 14.0},    {"barcelona", 13.0},    {"paul_ricard", 14.0},
    {"cota", 14.0},
};

// ASCII only and independent of the locale, so a byte of a UTF-8 sequence does not pass as a
// letter.
bool alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Filters a single coordinate: NaN, infinity and magnitudes above MAX_COORD give none. cell_of
// casts to an integer, which is undefined for a value out of range, so positions pass through here
// before they reach the grid.
std::optional<double> coord(double v) {
  if (!std::isfinite(v) || std::fabs(v) > MAX_COORD) return std::nullopt;
  return v;
}

// Packs two signed cell numbers into one key, cx in the high half and cz in the low. The step
// through uint32_t keeps a negative cz from spreading its sign bits over cx: (1, -1) gives
// 0x00000001FFFFFFFF.
uint64_t cell_key(int64_t cx, int64_t cz) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(cx))) << 32) |
         static_cast<uint32_t>(static_cast<int32_t>(cz));
}

// Rounds down rather than towards zero, so a coordinate just below 0 falls in cell -1. Truncation
// would put both sides of 0 in one cell of double size.
int64_t cell_of(double v) { return static_cast<int64_t>(std::floor(v / CELL)); }

double dist(const Point& a, const Point& b) { return std::hypot(b[0] - a[0], b[1] - a[1]); }

// Compresses at level 6. compressBound gives the worst-case size, so the buffer fits whatever the
// input; compress2 then sets size to the real length, to which the result is cut. A zlib failure
// throws std::runtime_error.
std::string deflate6(std::string_view in) {
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  const int rc =
      compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()), 6);
  if (rc != Z_OK) throw std::runtime_error("zlib: " + std::to_string(rc));
  out.resize(size);
  return out;
}

// The inflated bytes, cut once they exceed limit (the caller then sees a size that does not
// fit); an error for data that is not one whole zlib stream.
base::Result<std::string> inflate_limited(std::string_view in, size_t limit) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return base::err("zlib: no stream");
  std::string out;
  std::array<char, 16384> buf{};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    // Data that ends early arrives here too: with no input left inflate makes no progress and
    // returns Z_BUF_ERROR, which ends the loop and leaves whole false.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf.data(), buf.size() - zs.avail_out);
    // Checked after each chunk, so a small input that expands hugely costs at most one 16 KB
    // buffer beyond the limit.
    if (out.size() > limit) {
      inflateEnd(&zs);
      return out;
    }
  }
  // Bytes left over after the end of the stream also make the data broken, not only a stream that
  // stops short.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return base::err("zlib: broken data");
  return out;
}

void write_line(base::JsonWriter& w, const Line& line) {
  w.begin_array();
  for (const Point& p : line) {
    w.begin_array();
    w.number(p[0]);
    w.number(p[1]);
    w.end_array();
  }
  w.end_array();
}

Record line_json(const Line& line) {
  Record a = Record::array();
  for (const Point& p : line) a.push_back(Record::array({p[0], p[1]}));
  return a;
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A null pointer, a value that is not a number and a non-finite number all give none, so callers
// can pass the result of a field lookup without checking it first.
std::optional<double> finite_number(const Record* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

double usual_width(std::string_view track) {
  const std::string key = base::ascii_lower(track);
  for (const TrackWidth& t : WIDTH)
    if (t.track == key) return t.w;
  return DEFAULT_W;
}

// A key is 1 to 64 characters, a letter or digit first. It becomes the file name "<key>.json"; as
// neither a dot nor a slash is allowed, a key cannot lead out of the folder.
bool name_re(std::string_view key) {
  if (key.empty() || key.size() > 64 || !alnum(key.front())) return false;
  return std::all_of(key.begin() + 1, key.end(),
                     [](char c) { return alnum(c) || c == '_' || c == '-'; });
}

// ---- Lap samples -----------------------------------------------------------------------------

LapPoints lap_points(const Record& samples, std::string* error) {
  // One point comes out per sample, unusable ones included. The place of a missing position is
  // kept that way, so add_lap ends its pass there instead of joining the points on both sides of
  // the hole.
  LapPoints out;
  if (!samples.is_array()) {
    if (error) *error = "нет точек";
    return out;
  }
  out.reserve(samples.size());
  size_t i = 0;
  for (const Record& smp : samples) {
    LapPoint p;
    if (!smp.is_object()) {
      p.object = false;
      out.push_back(p);
      ++i;
      continue;
    }
    const Record* s = base::field(smp, "s");
    if (s && s->is_number()) p.s = finite_number(s);
    // s has to be present as a number, while x and z may be missing or null: that is a sample
    // without a position, not a broken one. Only an x or z of another type makes the sample bad.
    bool bad = !s || !s->is_number();
    for (const char* k : {"x", "z"}) {
      const Record* v = base::field(smp, k);
      std::optional<double>& slot = k[0] == 'x' ? p.x : p.z;
      if (!v || v->is_null()) continue;
      if (!v->is_number()) {
        bad = true;
        continue;
      }
      if (auto d = finite_number(v)) slot = coord(*d);
    }
    // Only the first bad sample is described, because later ones find the text already filled. The
    // caller therefore has to pass an empty string.
    if (bad && error && error->empty()) *error = "точка " + std::to_string(i) + ": кривые s/x/z";
    out.push_back(p);
    ++i;
  }
  return out;
}

// The same conversion for samples still in memory. Their types are fixed, so there is nothing to
// report; values that are not finite or out of range just become none.
LapPoints lap_points(const std::vector<telemetry::LapSample>& samples) {
  LapPoints out;
  out.reserve(samples.size());
  for (const telemetry::LapSample& smp : samples) {
    LapPoint p;
    if (std::isfinite(smp.s)) p.s = smp.s;
    if (smp.x) p.x = coord(*smp.x);
    if (smp.z) p.z = coord(*smp.z);
    out.push_back(p);
  }
  return out;
}

// Builds a closed line with a point every STEP metres from one lap, or returns none if the lap is
// no full, unbroken round. Progress, gaps, closure and length are checked first, then the path is
// resampled and smoothed. A lap_len of 0 or less means the track length is unknown, and that check
// is left out.
std::optional<Line> make_ref(const LapPoints& lap, double lap_len) {
  std::vector<std::pair<double, Point>> kept;  // (s, point)
  for (const LapPoint& p : lap)
    if (p.object && p.s && p.x && p.z && *p.s >= 0 && *p.s <= 1)
      kept.push_back({*p.s, Point{*p.x, *p.z}});
  if (kept.size() < REF_MIN_SAMPLES) return std::nullopt;

  double progress = 0;
  for (size_t i = 1; i < kept.size(); ++i) {
    double step = kept[i].first - kept[i - 1].first;
    // Undoes the jump of the lap fraction at the start line: from 0.998 to 0.001 the raw step is
    // -0.997, and adding 1 gives 0.003. The next line does the same for a small move backwards
    // over the line.
    if (step < -0.5) step += 1;
    if (step > 0.5) step -= 1;
    // A little backward jitter is accepted, up to 2% of a lap; a forward step above 10% means a
    // piece of the lap is missing.
    if (step < -0.02 || step > 0.1) return std::nullopt;
    progress += step;
  }
  // The steps have to add up to about one round, which refuses laps recorded only in part.
  if (progress < 0.9 || progress > 1.1) return std::nullopt;

  double length = 0;
  for (size_t i = 1; i < kept.size(); ++i) {
    const double d = dist(kept[i - 1].second, kept[i].second);
    if (d > REF_MAX_GAP) return std::nullopt;
    length += d;
  }
  if (dist(kept.back().second, kept.front().second) > REF_MAX_CLOSE) return std::nullopt;
  if (length < REF_MIN_LEN) return std::nullopt;
  // With a known length of 5793 m the driven path has to measure between 5213.7 and 7241.25 m.
  if (lap_len > 0 && (length < 0.9 * lap_len || length > 1.25 * lap_len)) return std::nullopt;

  // Resample the closed polyline every STEP metres.
  Line pts{kept.front().second};
  // Carries the rest of a segment into the next one, so the spacing runs on across corners of the
  // polyline. With a STEP of 2 m and two segments of 3 m, the first emits a point at 2 m and
  // leaves 1 m; the second then emits after 1 m and at its end, which is 4 m and 6 m along the
  // path.
  double carried = 0;  // walked since the last emitted point
  // Runs one past the last index so that the segment from the last point back to the first is
  // walked as well.
  for (size_t i = 1; i <= kept.size(); ++i) {
    const Point& a = kept[i - 1].second;
    const Point& b = kept[i % kept.size()].second;
    const double d = dist(a, b);
    // A repeated position, as from a standing car, has no length: it adds nothing to the path and
    // would be a zero divisor for f.
    if (d <= 0) continue;
    double at = 0;  // along this segment
    while (carried + (d - at) >= STEP) {
      at += STEP - carried;
      carried = 0;
      const double f = at / d;
      pts.push_back({a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f});
    }
    carried += d - at;
  }
  // The walk ends close to where it began, so its last point can fall almost on the first.
  // Dropping it avoids a tiny closing segment with an unreliable direction.
  if (pts.size() > 2 && dist(pts.back(), pts.front()) < 1.0) pts.pop_back();
  if (pts.size() < MIN_POINTS) return std::nullopt;

  const size_t n = pts.size();
  Line out(n);
  // Takes the mean of five neighbours round the closed line, read from pts and written to out so
  // that smoothed points do not feed into the next ones. Rounding to 2 decimals keeps centimetres.
  for (size_t i = 0; i < n; ++i) {
    double sx = 0, sz = 0;
    for (int k = -2; k <= 2; ++k) {
      // The index stays non-negative in unsigned arithmetic because n is added before 2 is taken
      // off: i = 0 and k = -2 give n - 2.
      const Point& q = pts[(i + n + static_cast<size_t>(k + 2) - 2) % n];
      sx += q[0];
      sz += q[1];
    }
    out[i] = {base::py::round(sx / 5, 2), base::py::round(sz / 5, 2)};
  }
  return out;
}

// ---- Edges -----------------------------------------------------------------------------------

Record Edges::to_json() const {
  // Holds the same keys as the direct writer in write_edges_bytes, which falls back on this one
  // for a non-ASCII track. A key added or changed here has to be changed there too.
  Record out = Record::object();
  out["track"] = track;
  out["ver"] = ver;
  out["step"] = STEP;
  out["passes"] = passes;
  out["sure"] = sure;
  out["w"] = w;
  out["ref"] = line_json(ref);
  out["l"] = line_json(l);
  out["r"] = line_json(r);
  out["s"] = s;
  return out;
}

// ---- Model -----------------------------------------------------------------------------------

Model::Model(std::string track, Line ref)
    : track_(std::move(track)),
      ref_(std::move(ref)),
      hist_(ref_.size() * NB, 0),
      pit_(ref_.size() * NB, 0) {
  // Normals, segments and the grid are not part of dump(), so a loaded model gets them here just
  // as a new one does.
  derive_();
}

// Rebuilds everything that follows from ref_ alone: a normal per point, the segment from each
// point to the next, and a grid that lists which segments touch which cell. project() relies on
// all three matching ref_, so a change of the line needs this again.
void Model::derive_() {
  constexpr int64_t MAX_DENSE = 1 << 20;  // cells of a dense grid (a box of 25 x 25 km)
  const size_t n = ref_.size();
  normal_.assign(n, Point{0, 0});
  seg_.assign(n, Segment{});
  grid_.clear();
  grid_start_.clear();
  grid_segs_.clear();
  grid_w_ = grid_h_ = 0;
  // The range of grid cells, both ends included, that the bounding box of one segment covers.
  struct Box {
    int64_t x0, x1, z0, z1;
  };
  std::vector<Box> boxes(n);
  int64_t bx0 = 0, bx1 = -1, bz0 = 0, bz1 = -1;
  for (size_t i = 0; i < n; ++i) {
    const Point& prev = ref_[(i + n - 1) % n];
    const Point& next = ref_[(i + 1) % n];
    const double dx = next[0] - prev[0], dz = next[1] - prev[1];
    double len = std::hypot(dx, dz);
    // Two neighbours at the same place give no direction; dividing by 1 then leaves a zero normal
    // instead of NaN.
    if (len == 0) len = 1;
    // The direction from the previous to the next point, turned by 90 degrees: a line running
    // along +x gets the normal (0, 1). project() gives its offset the same sign, so positive
    // offsets lie on the side the normal points to.
    normal_[i] = {-dz / len, dx / len};

    const Point& a = ref_[i];
    const Point& b = ref_[(i + 1) % n];
    Segment& s = seg_[i];
    s.x = a[0];
    s.z = a[1];
    s.vx = b[0] - a[0];
    s.vz = b[1] - a[1];
    // The lower limit keeps the divisions in project() finite when two successive points coincide.
    s.len2 = std::max(s.vx * s.vx + s.vz * s.vz, 1e-9);
    s.len = std::sqrt(s.len2);
    Box& box = boxes[i];
    box = {cell_of(std::min(a[0], b[0])), cell_of(std::max(a[0], b[0])),
           cell_of(std::min(a[1], b[1])), cell_of(std::max(a[1], b[1]))};
    if (i == 0) {
      bx0 = box.x0, bx1 = box.x1, bz0 = box.z0, bz1 = box.z1;
    } else {
      bx0 = std::min(bx0, box.x0), bx1 = std::max(bx1, box.x1);
      bz0 = std::min(bz0, box.z0), bz1 = std::max(bz1, box.z1);
    }
  }
  if (n == 0) return;
  const int64_t w = bx1 - bx0 + 1, h = bz1 - bz0 + 1;
  if (w * h <= MAX_DENSE) {
    grid_x0_ = bx0, grid_z0_ = bz0, grid_w_ = w, grid_h_ = h;
    // Lays the lists of all cells end to end in one array. The count of cell c goes to index c +
    // 1, and the running sum below turns counts into starts: counts 2, 0, 3 become 0, 2, 2, 5, so
    // cell c owns the entries from start c up to start c + 1.
    grid_start_.assign(static_cast<size_t>(w * h) + 1, 0);
    for (const Box& box : boxes)
      for (int64_t cx = box.x0; cx <= box.x1; ++cx)
        for (int64_t cz = box.z0; cz <= box.z1; ++cz)
          ++grid_start_[static_cast<size_t>((cx - bx0) * h + (cz - bz0)) + 1];
    for (size_t c = 1; c < grid_start_.size(); ++c) grid_start_[c] += grid_start_[c - 1];
    grid_segs_.resize(grid_start_.back());
    // A copy of the starts serves as the write position of each cell and moves on as entries are
    // placed; grid_start_ itself has to stay as it is for cell_().
    std::vector<uint32_t> fill(grid_start_.begin(), grid_start_.end() - 1);
    for (size_t i = 0; i < n; ++i)
      for (int64_t cx = boxes[i].x0; cx <= boxes[i].x1; ++cx)
        for (int64_t cz = boxes[i].z0; cz <= boxes[i].z1; ++cz)
          grid_segs_[fill[static_cast<size_t>((cx - bx0) * h + (cz - bz0))]++] =
              static_cast<uint32_t>(i);
    return;
  }
  // A line spread over too large a box keeps only the cells that hold segments, in a map. grid_w_
  // is still 0 then, which is how cell_() tells the two layouts apart.
  for (size_t i = 0; i < n; ++i)
    for (int64_t cx = boxes[i].x0; cx <= boxes[i].x1; ++cx)
      for (int64_t cz = boxes[i].z0; cz <= boxes[i].z1; ++cz)
        grid_[cell_key(cx, cz)].push_back(static_cast<uint32_t>(i));
}

// Returns the segments of a cell as a begin and end pointer, equal when there are none. They point
// into the grid and are valid until derive_() runs again.
std::pair<const uint32_t*, const uint32_t*> Model::cell_(int64_t cx, int64_t cz) const {
  if (grid_w_ > 0) {
    // project() also asks for the neighbours of a cell, which can lie outside the box; without
    // this check they would index a wrong cell or none.
    if (cx < grid_x0_ || cz < grid_z0_ || cx >= grid_x0_ + grid_w_ || cz >= grid_z0_ + grid_h_)
      return {nullptr, nullptr};
    const size_t c = static_cast<size_t>((cx - grid_x0_) * grid_h_ + (cz - grid_z0_));
    const uint32_t* base = grid_segs_.data();
    return {base + grid_start_[c], base + grid_start_[c + 1]};
  }
  auto it = grid_.find(cell_key(cx, cz));
  if (it == grid_.end()) return {nullptr, nullptr};
  return {it->second.data(), it->second.data() + it->second.size()};
}

// The passes counted at a point. A pass outside the histogram or in a bin flagged as pit is not in
// it, so this can be less than the number of cars that went by.
int64_t Model::total(size_t i) const {
  int64_t t = 0;
  const uint16_t* h = &hist_[i * NB];
  for (int b = 0; b < NB; ++b) t += h[b];
  return t;
}

// A new key makes the model dirty even if its lap adds no pass, so that it is stored and the lap
// is not read again after a restart.
void Model::see(const std::string& key) {
  if (seen_.insert(key).second) dirty_ = true;
}

// Raises the version and drops the cached edges. count_cell does not do this for each pass;
// callers do it once after a batch, because edges() goes over the whole histogram. Edges already
// handed out live on in their shared pointers.
void Model::touch() {
  ++ver_;
  edges_.reset();
}

// Finds the nearest segment and returns the position along the line, in points, with the signed
// offset across it; none beyond SPAN metres. The hint is the car's last position on the line and
// limits the search to WIN points round it, which keeps a car from jumping to another stretch that
// runs close by.
std::optional<Projection> Model::project(double x, double z, std::optional<double> hint) const {
  const auto qx = coord(x), qz = coord(z);
  if (!qx || !qz || ref_.empty()) return std::nullopt;
  const double n = static_cast<double>(ref_.size());
  // Brings a hint outside the line back onto it, -5 on a line of 3000 points becoming 2995. A hint
  // that is not finite is dropped, since the window test could not use it.
  if (hint && !(*hint >= 0 && *hint < n))
    hint = std::isfinite(*hint) ? base::py::mod(*hint, n) : std::optional<double>();
  const int64_t cx = cell_of(*qx), cz = cell_of(*qz);

  auto search = [&](bool window, size_t& best, double& best_d2, double& best_t, double& best_o) {
    bool found = false;
    // Nine cells are enough for any segment within one CELL of the position: its nearest point
    // lies in one of them, and the segment is listed there.
    for (int64_t gx = cx - 1; gx <= cx + 1; ++gx) {
      for (int64_t gz = cz - 1; gz <= cz + 1; ++gz) {
        const auto [first, last] = cell_(gx, gz);
        for (const uint32_t* at = first; at != last; ++at) {
          const uint32_t i = *at;
          if (window) {
            // Both lie in [0, n): the distance needs no modulo.
            const double d = std::fabs(static_cast<double>(i) - *hint);
            // Measures the shorter way round the line: with 3000 points, segment 2998 and a hint
            // of 3 are 2995 apart one way and 5 the other, so 5 counts.
            if (std::min(d, n - d) > WIN) continue;
          }
          const Segment& s = seg_[i];
          const double px = *qx - s.x, pz = *qz - s.z;
          // The clamp holds the foot point on the segment. Past an end, the distance is taken to
          // that end point.
          const double t = std::clamp((px * s.vx + pz * s.vz) / s.len2, 0.0, 1.0);
          const double ex = px - t * s.vx, ez = pz - t * s.vz;
          const double d2 = ex * ex + ez * ez;
          if (!found || d2 < best_d2) {
            found = true;
            best = i;
            best_d2 = d2;
            best_t = t;
            // Only the part across the segment, signed like the normals. Beyond a clamped end the
            // distance d2 also has a part along the segment, which the offset leaves out.
            best_o = (ex * -s.vz + ez * s.vx) / s.len;
          }
        }
      }
    }
    return found;
  };
  size_t i = 0;
  double d2 = 0, t = 0, o = 0;
  bool found = search(hint.has_value(), i, d2, t, o);
  // The wide search runs only when the window held no segment at all. A segment found in the
  // window but farther than SPAN still gives none.
  if (!found && hint) found = search(false, i, d2, t, o);
  if (!found || d2 > SPAN * SPAN) return std::nullopt;
  // The end of the last segment is the first point again: i = n - 1 with t = 1 adds up to n, and
  // fmod turns it into 0.
  return Projection{std::fmod(static_cast<double>(i) + t, n), o};
}

void Model::count_cell(int64_t i, double offset, bool pit) {
  const double q = std::nearbyint(offset / BIN);  // ties to even
  // Written as a negated range test so that NaN is refused too, before the cast to int.
  if (!(q >= -C0 && q <= C0)) return;
  const int b = C0 + static_cast<int>(q);
  // span() counts past the end of the line without wrapping, so i can be n or more here.
  const size_t row = static_cast<size_t>(base::py::mod(i, static_cast<int64_t>(ref_.size()))) * NB;
  if (pit) {
    // A pass in the pit lane flags two bins on each side as well, cut off at the ends of the row
    // so that it cannot spill into the next point.
    for (int k = std::max(0, b - 2); k <= std::min(NB - 1, b + 2); ++k) {
      if (!pit_[row + k]) dirty_ = true;
      pit_[row + k] = 1;
    }
    return;
  }
  // A flagged bin takes no more passes. Other cars are fed without knowing whether they are in the
  // pit lane, and counting them there would push the track edge out.
  if (pit_[row + b] || hist_[row + b] >= FULL) return;
  ++hist_[row + b];
  dirty_ = true;
}

// Counts one pass at each whole point between two positions, the offset interpolated in between.
// On 3000 points, from 2998.5 to 1.5 gives du = 3 and counts points 2999, 0 and 1. The start is
// left out and the end included, so two spans that meet on a point count it once.
void Model::span(double u0, double o0, double u1, double o1, bool pit) {
  const double n = static_cast<double>(ref_.size());
  if (!std::isfinite(u0) || !std::isfinite(u1) || !std::isfinite(o0) || !std::isfinite(o1)) return;
  const double du = base::py::mod(u1 - u0, n);
  // Moving backwards shows up as almost a full round: from 5 to 4 on 3000 points du is 2999, so
  // the limit drops reversing cars along with jumps.
  if (du == 0 || du > MAX_STEP_POINTS) return;
  for (int64_t k = static_cast<int64_t>(std::floor(u0)) + 1; static_cast<double>(k) <= u0 + du; ++k)
    count_cell(k, o0 + (o1 - o0) * (static_cast<double>(k) - u0) / du, pit);
}

void Model::add_lap(const LapPoints& lap) {
  std::optional<Projection> prev;
  for (const LapPoint& p : lap) {
    if (!p.object || !p.x || !p.z) {
      // A hole in the positions ends the pass; the next good point starts a new one without a
      // hint.
      prev.reset();
      continue;
    }
    std::optional<Projection> now =
        project(*p.x, *p.z, prev ? std::optional<double>(prev->u) : std::nullopt);
    if (now && prev) span(prev->u, prev->offset, now->u, now->offset, false);
    // A point that did not project leaves prev empty, so here too nothing is counted across the
    // gap.
    prev = now;
  }
  touch();
}

namespace {

// The edges' lateral bounds at every point of a line: offsets along the normal, metres.
struct Bounds {
  std::vector<double> lo, hi;
};

// Step 1: a point's own bounds from its histogram h with `total` passes: the run of strong
// bins (each at least 1% of the passes, 2 at least; gaps of up to GAP_BINS weak bins inside)
// holding the most passes, widened by half a bin and half a car on each side. None below
// MIN_OWN passes or without a strong bin.
std::optional<std::pair<double, double>> own_bounds(const uint16_t* h, int64_t total) {
  if (total < MIN_OWN) return std::nullopt;
  // One percent rounded up: 250 passes need 3 in a bin, while up to 200 passes the minimum of 2
  // applies. Single stray passes therefore do not move an edge.
  const int64_t threshold = std::max<int64_t>(2, (total + 99) / 100);
  int run_first = -1, last_strong = -1;
  int best_first = -1, best_last = -1;
  int64_t best_sum = -1;
  auto close = [&] {
    if (run_first < 0) return;
    int64_t s = 0;
    for (int b = run_first; b <= last_strong; ++b) s += h[b];
    // The sum includes the weak bins inside the run. On a tie the run with the lower offsets
    // stays, as only a larger sum replaces it.
    if (s > best_sum) best_sum = s, best_first = run_first, best_last = last_strong;
  };
  for (int b = 0; b < NB; ++b) {
    if (h[b] < threshold) continue;
    // Strong bins 10 and 17 have 6 weak ones between them and stay in one run; 10 and 18 have 7
    // and are split.
    if (run_first < 0 || b - last_strong - 1 > GAP_BINS) {
      close();
      run_first = b;
    }
    last_strong = b;
  }
  close();
  if (best_first < 0) return std::nullopt;
  return std::make_pair((best_first - C0) * BIN - BIN / 2 - HALF_CAR,
                        (best_last - C0) * BIN + BIN / 2 + HALF_CAR);
}

// Step 2: the points without bounds of their own get them interpolated between the nearest
// points with, round the closed line (one such point gives its bounds to all).
void interpolate(Bounds& bounds, const std::vector<char>& own) {
  // If no point has bounds of its own, this changes nothing and the bounds stay 0 everywhere;
  // lay_edges then opens them to the usual width, centred on the line.
  const size_t n = own.size();
  std::vector<size_t> with;
  for (size_t i = 0; i < n; ++i)
    if (own[i]) with.push_back(i);
  std::vector<double>& lo = bounds.lo;
  std::vector<double>& hi = bounds.hi;
  for (size_t j = 0; j < with.size(); ++j) {
    const size_t a = with[j], b = with[(j + 1) % with.size()];
    // With a single point, a and b are the same and the formula would give 0, so the whole round
    // is used. Otherwise it counts across the seam: n = 10, a = 8, b = 2 gives a gap of 4, filling
    // points 9, 0 and 1.
    const size_t gap = with.size() == 1 ? n : (b + n - a) % n;
    for (size_t m = 1; m < gap; ++m) {
      const size_t k = (a + m) % n;
      const double f = static_cast<double>(m) / static_cast<double>(gap);
      lo[k] = lo[a] + (lo[b] - lo[a]) * f;
      hi[k] = hi[a] + (hi[b] - hi[a]) * f;
    }
  }
}

// Point i + k round a closed line of n points, for k within -WIDEN..WIDEN.
size_t around(size_t n, size_t i, int k) {
  // Adding n * 4 first keeps the unsigned sum from dropping below zero, even for a line shorter
  // than the window.
  return (i + n * 4 + static_cast<size_t>(k + WIDEN) - WIDEN) % n;
}

// Step 3: each point takes the widest bounds within WIDEN points; step 4: then their mean over
// the same window.
void widen_and_smooth(Bounds& bounds) {
  std::vector<double>& lo = bounds.lo;
  std::vector<double>& hi = bounds.hi;
  const size_t n = lo.size();
  // The widest values go to arrays of their own. Written in place, a widened point would widen its
  // neighbours again and one wide spot would run on round the line. As it is, a point reaches at
  // most 6 points to each side after both steps.
  std::vector<double> wlo(n), whi(n);
  for (size_t i = 0; i < n; ++i) {
    double a = lo[i], b = hi[i];
    for (int k = -WIDEN; k <= WIDEN; ++k) {
      a = std::min(a, lo[around(n, i, k)]);
      b = std::max(b, hi[around(n, i, k)]);
    }
    wlo[i] = a;
    whi[i] = b;
  }
  for (size_t i = 0; i < n; ++i) {
    double a = 0, b = 0;
    for (int k = -WIDEN; k <= WIDEN; ++k) {
      a += wlo[around(n, i, k)];
      b += whi[around(n, i, k)];
    }
    lo[i] = a / (2 * WIDEN + 1);
    hi[i] = b / (2 * WIDEN + 1);
  }
}

// Step 5: the track's usual width: 85% of the median width of the points with WIDTH_PASSES
// passes (within 7..20 m) when more than 30% of the points have them, else the table's.
double usual_width_of(const std::string& track, const Bounds& bounds,
                      const std::vector<int64_t>& totals) {
  const size_t n = totals.size();
  double w = usual_width(track);
  std::vector<double> widths;
  for (size_t i = 0; i < n; ++i)
    if (totals[i] >= WIDTH_PASSES) widths.push_back(bounds.hi[i] - bounds.lo[i]);
  // On 3000 points, more than 900 need WIDTH_PASSES passes. A median width of 14 m then gives 0.85
  // * 14 = 11.9 m. Below that share the table's value stands.
  if (static_cast<double>(widths.size()) > 0.3 * static_cast<double>(n)) {
    std::sort(widths.begin(), widths.end());
    w = std::clamp(0.85 * widths[widths.size() / 2], 7.0, 20.0);
  }
  return w;
}

// Step 6: the edge lines: a point narrower than the usual width w is widened to it round its
// middle; a point is sure with SURE passes unless it was narrower than 80% of w. The number of
// sure points.
size_t lay_edges(Edges& e, const Line& ref, const std::vector<Point>& normal, Bounds& bounds,
                 const std::vector<int64_t>& totals, double w) {
  std::vector<double>& lo = bounds.lo;
  std::vector<double>& hi = bounds.hi;
  const size_t n = ref.size();
  e.l.resize(n);
  e.r.resize(n);
  e.s.assign(n, '0');
  size_t sure = 0;
  for (size_t i = 0; i < n; ++i) {
    bool ok = totals[i] >= SURE;
    const double width = hi[i] - lo[i];
    // For w = 10 and bounds -3 and 5 the width is 8 and the middle 1, so the edges move to -4 and
    // 6. The point can still be sure, as 8 is not below 80% of 10; at 7.9 it could not.
    if (width < w) {
      const double c = (lo[i] + hi[i]) / 2;
      lo[i] = c - w / 2;
      hi[i] = c + w / 2;
      ok = ok && width >= 0.8 * w;
    }
    if (ok) {
      e.s[i] = '1';
      ++sure;
    }
    const Point& p = ref[i];
    const Point& nv = normal[i];
    e.l[i] = {base::py::round(p[0] + nv[0] * lo[i], 2), base::py::round(p[1] + nv[1] * lo[i], 2)};
    e.r[i] = {base::py::round(p[0] + nv[0] * hi[i], 2), base::py::round(p[1] + nv[1] * hi[i], 2)};
  }
  return sure;
}

// The compact bytes of GET /api/trackmap: written straight for an ASCII track key, else
// through the record (non-ASCII escaped).
void write_edges_bytes(Edges& e) {
  if (!ascii(e.track)) {
    e.bytes = e.to_json().dump(-1, ' ', true, Record::error_handler_t::replace);
    return;
  }
  base::JsonWriter jw(e.bytes, 64 + e.ref.size() * 60);
  jw.begin_object();
  jw.plain_key("track");
  jw.string(e.track);
  jw.plain_key("ver");
  jw.integer(e.ver);
  jw.plain_key("step");
  jw.number(STEP);
  jw.plain_key("passes");
  jw.number(e.passes);
  jw.plain_key("sure");
  jw.number(e.sure);
  jw.plain_key("w");
  jw.number(e.w);
  jw.plain_key("ref");
  write_line(jw, e.ref);
  jw.plain_key("l");
  write_line(jw, e.l);
  jw.plain_key("r");
  write_line(jw, e.r);
  jw.plain_key("s");
  jw.string(e.s);
  jw.end_object();
  jw.finish();
}

}  // namespace

// Returns the cached result until touch() drops it. The object is const and shared, so a caller
// can go on using it after the lock of TrackMaps is released.
std::shared_ptr<const Edges> Model::edges() {
  if (edges_) return edges_;
  const size_t n = ref_.size();
  std::vector<int64_t> totals(n);
  Bounds bounds{std::vector<double>(n, 0), std::vector<double>(n, 0)};
  std::vector<char> own(n, 0);
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    totals[i] = total(i);
    sum += totals[i];
    if (auto b = own_bounds(&hist_[i * NB], totals[i])) {
      own[i] = 1;
      bounds.lo[i] = b->first;
      bounds.hi[i] = b->second;
    }
  }
  // The order matters: points without bounds still hold 0 here, and widening or smoothing first
  // would mix those zeros into their neighbours.
  interpolate(bounds, own);
  widen_and_smooth(bounds);
  const double w = usual_width_of(track_, bounds, totals);

  auto e = std::make_shared<Edges>();
  e->track = track_;
  e->ver = ver_;
  e->ref = ref_;
  const size_t sure = lay_edges(*e, ref_, normal_, bounds, totals, w);
  const double dn = n ? static_cast<double>(n) : 1.0;
  e->passes = base::py::round(static_cast<double>(sum) / dn, 1);
  e->sure = base::py::round(static_cast<double>(sure) / dn, 3);
  e->w = base::py::round(w, 1);
  // Comes last because it serialises the fields set above; a later change to them would not reach
  // bytes.
  write_edges_bytes(*e);
  edges_ = std::move(e);
  return edges_;
}

// The stored form of the model: the line as numbers, the two tables compressed and in Base64.
// load() has to mirror any change made here.
Record Model::dump() const {
  std::string counters(hist_.size() * 2, '\0');
  for (size_t i = 0; i < hist_.size(); ++i) {
    // Low byte first whatever the machine's byte order: 300 is written as 0x2C, 0x01, and load()
    // puts it together in the same order.
    counters[2 * i] = static_cast<char>(hist_[i] & 0xff);
    counters[2 * i + 1] = static_cast<char>(hist_[i] >> 8);
  }
  const std::string flags(reinterpret_cast<const char*>(pit_.data()), pit_.size());
  Record r = Record::object();
  r["v"] = FORMAT;
  r["track"] = track_;
  r["step"] = STEP;
  r["bin"] = BIN;
  r["span"] = SPAN;
  r["ref"] = line_json(ref_);
  r["hist"] = base::base64_encode(deflate6(counters));
  r["pit"] = base::base64_encode(deflate6(flags));
  Record seen = Record::array();
  for (const std::string& k : seen_) seen.push_back(k);  // std::set: ascending
  r["seen"] = std::move(seen);
  return r;
}

// Escapes non-ASCII characters and replaces invalid UTF-8, where the library's default handler
// would throw.
std::string Model::dump_bytes() const {
  return dump().dump(-1, ' ', true, Record::error_handler_t::replace);
}

// There are three outcomes: an error for data that is malformed, a null pointer for data that is
// well formed but does not fit (other constants, a line outside the limits, tables of another
// size), and otherwise the model. lookup_ words its warning by which one it gets.
base::Result<std::unique_ptr<Model>> Model::load(const Record& obj) {
  if (!obj.is_object()) return base::err("не объект");
  for (const char* k : {"v", "track", "step", "bin", "span", "ref", "hist", "pit"})
    if (!obj.contains(k)) return base::err(std::string("нет ключа ") + k);
  auto equals = [&](const char* k, double want) {
    const Record& v = obj[k];
    return v.is_number() && v.get<double>() == want;
  };
  // The counters mean something only with the same spacing, bin size and span, so a file made with
  // other values is turned down before its line and tables are read.
  if (!equals("v", FORMAT) || !equals("step", STEP) || !equals("bin", BIN) || !equals("span", SPAN))
    return std::unique_ptr<Model>();
  const Record& track = obj["track"];
  const Record& ref = obj["ref"];
  if (!track.is_string()) return base::err("track не текст");
  if (!ref.is_array()) return base::err("ref не список");
  Line line;
  line.reserve(std::min<size_t>(ref.size(), MAX_POINTS + 1));
  for (const Record& p : ref) {
    if (!p.is_array() || p.size() != 2) return base::err("точка ref не пара");
    const auto x = finite_number(&p[0]), z = finite_number(&p[1]);
    if (!x || !z) return base::err("точка ref не число");
    if (!coord(*x) || !coord(*z)) return std::unique_ptr<Model>();
    line.push_back({*x, *z});
    if (line.size() > MAX_POINTS) return std::unique_ptr<Model>();
  }
  // A closed line needs three points; fewer would divide by a line of no length.
  if (line.size() < MIN_POINTS) return std::unique_ptr<Model>();
  // The wrap of the index includes the closing segment from the last point to the first.
  for (size_t i = 0; i < line.size(); ++i)
    if (dist(line[i], line[(i + 1) % line.size()]) > MAX_SEGMENT) return std::unique_ptr<Model>();
  const size_t cells = line.size() * NB;

  // Unpacks one table with width bytes per cell. The exact size expected is also the limit for
  // inflating; a longer result comes back cut but still over the limit, so the size comparison
  // turns it into none.
  auto table = [&](const char* k, size_t width) -> base::Result<std::optional<std::string>> {
    const Record& v = obj[k];
    if (!v.is_string()) return base::err(std::string(k) + " не текст");
    auto packed = base::base64_decode(v.get_ref<const std::string&>());
    if (!packed) return base::err(std::string(k) + ": не Base64");
    auto raw = inflate_limited(*packed, cells * width);
    if (!raw) return base::err(std::string(k) + ": " + raw.error());
    if (width == 2 && raw->size() % 2) return base::err(std::string(k) + ": нечётная длина");
    if (raw->size() != cells * width) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*raw));
  };
  auto counters = table("hist", 2);
  if (!counters) return base::err(counters.error());
  auto flags = table("pit", 1);
  if (!flags) return base::err(flags.error());
  if (!*counters || !*flags) return std::unique_ptr<Model>();

  std::set<std::string> seen;
  if (const Record* s = base::field(obj, "seen"); s && !s->is_null()) {
    if (!s->is_array()) return base::err("seen не список");
    for (const Record& k : *s) {
      if (!k.is_string()) return base::err("ключ seen не текст");
      seen.insert(k.get<std::string>());
    }
  }

  auto m = std::make_unique<Model>(track.get<std::string>(), std::move(line));
  const std::string& c = **counters;
  for (size_t i = 0; i < cells; ++i)
    m->hist_[i] = static_cast<uint16_t>(static_cast<uint8_t>(c[2 * i]) |
                                        (static_cast<uint8_t>(c[2 * i + 1]) << 8));
  // The size was checked against cells above, and the constructor gave pit_ the same number of
  // entries.
  std::memcpy(m->pit_.data(), (*flags)->data(), cells);
  m->seen_ = std::move(seen);
  return m;
}

// ---- TrackMaps -------------------------------------------------------------------------------

TrackMaps::TrackMaps(fs::path folder, telemetry::Recorder* recorder, reference::References* refs,
                     base::LogFn log, base::Clock& clock)
    : folder_(std::move(folder)),
      recorder_(recorder),
      refs_(refs),
      log_(std::move(log)),
      clock_(clock) {}

TrackMaps::~TrackMaps() { stop(); }

// Refuses new threads and waits for the running ones. The list is taken out under the lock and
// joined without it, because the workers need mu_ themselves and joining while holding it would
// deadlock.
void TrackMaps::stop() {
  std::vector<Worker> workers;
  {
    base::MutexLock l(mu_);
    stopped_ = true;
    workers.swap(workers_);
  }
  for (Worker& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

// Like stop(), but new threads may start afterwards.
void TrackMaps::wait_threads() {
  std::vector<Worker> workers;
  {
    base::MutexLock l(mu_);
    workers.swap(workers_);
  }
  for (Worker& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

// Starts a thread that either stores the model of key or, through api(), takes in the recorded
// laps. The caller holds mu_, so the thread's own work begins once that is released. Threads that
// have finished are joined first, which keeps the list from growing.
void TrackMaps::start_thread_(const std::string& key, bool store) {
  if (stopped_) return;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();  // it has left api(), so this returns at once
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  // Shared by the thread and the list entry, so the flag exists as long as either of them uses it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, key, done, store] {
    base::set_thread_name("trackmap");
    try {
      if (store) {
        base::MutexLock l(mu_);
        auto it = models_.find(key);
        if (it != models_.end() && it->second) store_(*it->second);
      } else {
        (void)api(key);
      }
    } catch (const std::exception&) {
      // Ends quietly: the next request or store tries again.
    }
    // Set outside the try block, so a worker that ended with an exception is also cleaned up by a
    // later start.
    done->store(true);
  });
  workers_.push_back({std::move(t), std::move(done)});
}

// Returns the model in memory, else loads its file, else null. A key without a usable file goes
// into absent_, so tick(), which asks at each reading, does not search the folder every time. The
// caller holds mu_.
Model* TrackMaps::lookup_(const std::string& key) {
  auto it = models_.find(key);
  if (it != models_.end()) return it->second.get();
  if (absent_.touch(key)) return nullptr;
  std::unique_ptr<Model> model;
  fs::path file = folder_ / (key + ".json");
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    file.clear();
    std::vector<fs::path> names;
    // Looks for the same name in other letter case. Directory order is not defined, so the names
    // are sorted to pick the same file each time.
    for (fs::directory_iterator d(folder_, ec), end; !ec && d != end; d.increment(ec)) {
      const fs::path& p = d->path();
      if (p.extension() == ".json" && base::ascii_lower(p.stem().string()) == key)
        names.push_back(p);
    }
    std::sort(names.begin(), names.end());
    if (!names.empty()) file = names.front();
  }
  std::string what;  // what is wrong with a file that is there
  if (!file.empty()) {
    if (auto bytes = base::read_file(file)) {
      if (auto obj = reference::parse_strict(*bytes)) {
        auto loaded = Model::load(*obj);
        if (!loaded) {
          what = "испорчен: " + loaded.error();
        } else if (!*loaded) {
          what = "не подходит: другая версия формата или таблицы не по линии";
        } else if (base::utf8_lower((*loaded)->track()) != key) {
          // The track named inside the file has to match too, or a renamed file would supply the
          // line of another circuit.
          what = "не подходит: в нём карта трассы " + (*loaded)->track();
        } else {
          model = std::move(*loaded);
          model->set_track(key);
        }
      } else {
        what = "испорчен: " + reference::why_not_strict(*bytes);
      }
    } else {
      what = "не читается: " + bytes.error();
    }
  }
  Model* out = model.get();
  if (model) {
    models_[key] = std::move(model);
  } else {
    absent_.insert(key);
    // Logged when the key first enters broken_. The entry also tells store_ to keep a copy of the
    // bad file before writing over it.
    if (!what.empty() && broken_.insert(key).second)
      log_(base::broken_file_warning(file, what, "карта трассы строится заново"));
  }
  return out;
}

// Makes a model from one lap, or returns null if make_ref refuses the lap. The lap gives only the
// line here, its own passes are not counted; the buffered live positions are.
Model* TrackMaps::create_(const std::string& key, const LapPoints& lap, double lap_len) {
  auto line = make_ref(lap, lap_len);
  if (!line) return nullptr;
  auto owned = std::make_unique<Model>(key, std::move(*line));
  Model* m = owned.get();
  m->set_dirty(true);
  absent_.erase(key);
  models_[key] = std::move(owned);
  if (auto b = buffers_.find(key); b != buffers_.end()) {
    const std::deque<Buffered> positions = std::move(b->second);
    buffers_.erase(b);
    // A separate set of followed cars, so that the replayed old positions do not join up with the
    // live ones in followed_.
    Followed fresh;
    for (const Buffered& p : positions) feed_(*m, fresh, p.id, p.t, p.x, p.z, false);
    m->touch();
  }
  char km[32];
  std::snprintf(km, sizeof km, "%.2f", static_cast<double>(m->n()) * STEP / 1000.0);
  log_("Карта трассы " + key + ": опорная линия " + km + " км");
  return m;
}

// Moves one car on to its new position and counts the stretch since its last. Without a projection
// the car is forgotten, so the next position starts a new pass. The time has to come from one
// clock for all calls with the same followed.
void TrackMaps::feed_(Model& m, Followed& followed, int32_t id, double t, double x, double z,
                      bool pit) {
  auto it = followed.find(id);
  std::optional<double> hint;
  if (it != followed.end() && t - it->second.t < HINT_AGE) hint = it->second.u;
  const auto p = m.project(x, z, hint);
  if (!p) {
    if (it != followed.end()) followed.erase(it);
    return;
  }
  if (it != followed.end()) {
    const Follow& prev = it->second;
    const double dt = t - prev.t;
    if (dt > 0 && dt < PASS_GAP) {
      const double du = base::py::mod(p->u - prev.u, static_cast<double>(m.n()));
      // Metres per second along the line. With points 2 m apart, 5 points in 0.1 s are 100 m/s;
      // one point backwards on a line of 3000 comes out as nearly 60,000 m/s and is refused with
      // the jumps.
      if (du * STEP / dt < MAX_SPEED) m.span(prev.u, prev.offset, p->u, p->offset, pit);
    }
    // The position is taken over even when the span was refused, so one jump costs a single
    // stretch and not the ones after it.
    it->second = {p->u, p->offset, t};
  } else {
    followed.emplace(id, Follow{p->u, p->offset, t});
  }
}

void TrackMaps::tick(const shm::Graphics& g, const shm::Static* s) {
  const double now = clock_.now_mono();
  if (now < next_live_) return;
  // Moved on before the lock is tried, so a reading lost to a busy lock is not tried again until
  // the next period.
  next_live_ = now + 1.0 / LIVE_HZ;
  const std::string track = s ? shm::text(s->track) : std::string();
  if (!name_re(track)) return;
  if (!mu_.try_lock()) return;  // another thread ingests: this reading is lost
  try {
    const std::string key = base::ascii_lower(track);
    // On a change of track the followed cars belong to the old line and are dropped, and a thread
    // reads the recorded laps of the new one so that this loop does not wait for the disk.
    if (key != current_) {
      current_ = key;
      followed_.clear();
      start_thread_(key, false);
    }
    Model* m = lookup_(key);
    // The count comes from shared memory and bounds the index into the car arrays, so it is held
    // within 0..60.
    const int cars = std::clamp<int32_t>(g.activeCars, 0, 60);
    for (int k = 0; k < cars; ++k) {
      const int32_t id = g.carID[k];
      const double x = g.carCoordinates[k][0], z = g.carCoordinates[k][2];
      // Exactly 0, 0 is taken as a slot with no position.
      if (x == 0 && z == 0) continue;
      if (!coord(x) || !coord(z)) continue;  // a torn or absurd reading: no position
      if (id == g.playerCarID) {
        // The driver's own car is followed here only in the pit lane, to flag the pit bins. Its
        // laps on the track come in through ingest_ from the recorded sessions, and counting them
        // here as well would double them.
        if (m && g.isInPitLane != 0)
          feed_(*m, followed_, id, now, x, z, true);
        else
          followed_.erase(id);
        continue;
      }
      if (m) {
        feed_(*m, followed_, id, now, x, z, false);
      } else {
        std::deque<Buffered>& b = buffers_[key];
        b.push_back({id, now, static_cast<float>(x), static_cast<float>(z)});
        // The oldest position goes first, so the buffer holds the latest BUFFER readings until a
        // line exists.
        if (b.size() > BUFFER) b.pop_front();
      }
    }
    if (m && m->dirty() && now - last_store_ > SAVE_EVERY) {
      // Compressing and writing a model takes milliseconds: a thread "trackmap" stores it,
      // so that this loop only loses the readings that find the lock taken meanwhile.
      m->touch();
      last_store_ = now;
      start_thread_(key, true);
    }
  } catch (...) {
    // The lock was taken with try_lock and no guard object, so each way out has to release it by
    // hand.
    mu_.unlock();
    throw;
  }
  mu_.unlock();
}

// Uses a finished lap only to create a missing model. Its key is not marked as seen, so ingest_
// can still count its passes later from the session file. Laps through the pit lane are refused as
// a line.
void TrackMaps::offer_lap(const telemetry::TeleSession& session, const telemetry::LapRecord& lap) {
  if (lap.pit || !name_re(session.track)) return;
  const std::string key = base::ascii_lower(session.track);
  base::MutexLock l(mu_);
  if (lookup_(key)) return;
  if (Model* m = create_(key, lap_points(lap.samples), session.len().v)) store_(*m);
}

// Takes in laps not yet seen, stores the model if anything changed and returns its edges; null for
// a bad key or when no lap gives a line. The lock is held throughout, file reading included, and
// tick() skips its readings meanwhile.
std::shared_ptr<const Edges> TrackMaps::api(std::string_view track) {
  if (!name_re(track)) return nullptr;
  const std::string key = base::ascii_lower(track);
  base::MutexLock l(mu_);
  Model* m = ingest_(key, lookup_(key));
  if (!m) return nullptr;
  if (m->dirty()) {
    m->touch();
    store_(*m);
  }
  return m->edges();
}

// Collects the reference laps of a track that the model has not seen. Files that do not read or
// lack the needed fields are passed over without a message. Sorting the paths gives the same order
// on each run.
std::vector<TrackMaps::Row> TrackMaps::references_(const std::string& key,
                                                   const Model* model) const {
  std::vector<Row> rows;
  if (!refs_) return rows;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator d(refs_->folder(), ec), end; !ec && d != end; d.increment(ec))
    if (d->path().filename().string().ends_with(".json")) files.push_back(d->path());
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    auto bytes = base::read_file(f);
    if (!bytes) continue;
    auto obj = reference::parse_strict(*bytes);
    if (!obj || !obj->is_object()) continue;
    const Record* t = base::field(*obj, "track");
    const std::string source = base::text(*obj, "source");
    const Record* samples = base::field(*obj, "samples");
    if (!t || !t->is_string() || base::utf8_lower(t->get_ref<const std::string&>()) != key)
      continue;
    if (source != "best" && source != "import" && source != "manual") continue;
    if (!samples || !samples->is_array()) continue;
    Row row;
    // Car, time and date together name the lap, so a reference file overwritten with a newer lap
    // gets a new key and is counted again.
    row.key = "ref:" + base::py::str_or_dump(base::value_or_null(*obj, "car")) + ":" +
              base::py::str_or_dump(base::value_or_null(*obj, "ms")) + ":" +
              base::py::str_or_dump(base::value_or_null(*obj, "at"));
    if (model && model->saw(row.key)) continue;
    row.len = finite_number(base::field(*obj, "len")).value_or(0);
    row.ms = finite_number(base::field(*obj, "ms")).value_or(0);
    row.samples = std::move((*obj)["samples"]);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Counts the recorded and reference laps the model has not seen and returns it, first creating one
// if there is none. Null means that no lap gave a usable line. The caller holds mu_, and the
// recorder's index lock is taken inside it, in that order.
Model* TrackMaps::ingest_(const std::string& key, Model* model) {
  std::vector<Row> candidates, geometry;
  if (recorder_) {
    const Record listing = recorder_->sessions();
    const Record& entries = base::field_or_null(listing, "sessions");
    if (entries.is_array())
      for (const Record& entry : entries) {
        const Record* t = base::field(entry, "track");
        if (!t || !t->is_string() || base::utf8_lower(t->get_ref<const std::string&>()) != key)
          continue;
        const std::string id = base::text(entry, "id");
        auto ms_of = [](const Record& lap) { return finite_number(base::field(lap, "ms")); };
        auto good = [&](const Record& lap) {
          const auto ms = ms_of(lap);
          return base::py::truthy(base::value_or_null(lap, "valid")) && ms && *ms != 0 &&
                 !base::py::truthy(base::value_or_null(lap, "pit"));
        };
        const Record& laps = base::field_or_null(entry, "laps");
        double best = 0;
        bool any = false;
        if (laps.is_array())
          for (const Record& lap : laps)
            if (good(lap) && (!any || *ms_of(lap) < best)) best = *ms_of(lap), any = true;
        // The limit applies within one session: with a best lap of 100,000 ms, laps up to 107,000
        // ms count and slower ones are left out.
        const double cut = any ? 1.07 * best : 0;
        std::set<std::string> wanted;
        if (laps.is_array())
          for (const Record& lap : laps) {
            if (!good(lap) || *ms_of(lap) > cut) continue;
            const std::string k = id + "#" + base::py::str_or_dump(base::value_or_null(lap, "n"));
            if (!model || !model->saw(k)) wanted.insert(k);
          }
        // With a model and nothing new the session file need not be opened. Without a model it is
        // read all the same, since its invalid laps may still yield a line.
        if (wanted.empty() && model) continue;
        auto path = recorder_->path_of(id);
        if (!path) continue;
        auto bytes = base::read_file(*path);
        if (!bytes) continue;
        auto file = reference::parse_strict(*bytes);
        if (!file || !file->is_object()) continue;
        const double len = finite_number(base::field(*file, "len")).value_or(0);
        const Record& file_laps = base::field_or_null(*file, "laps");
        if (!file_laps.is_array()) continue;
        for (const Record& lap : file_laps) {
          if (!lap.is_object()) continue;
          const Record* samples = base::field(lap, "samples");
          if (!samples || !samples->is_array()) continue;
          if (base::py::truthy(base::value_or_null(lap, "pit"))) continue;
          Row row;
          row.key = id + "#" + base::py::str_or_dump(base::value_or_null(lap, "n"));
          row.len = len;
          row.ms = ms_of(lap).value_or(0);
          if (wanted.count(row.key)) {
            row.samples = *samples;
            candidates.push_back(std::move(row));
          } else if (!model && row.ms != 0 &&
                     !base::py::truthy(base::value_or_null(lap, "valid"))) {
            row.samples = *samples;
            geometry.push_back(std::move(row));
          }
        }
      }
  }
  for (Row& r : references_(key, model)) candidates.push_back(std::move(r));

  if (!model) {
    // A time of 0 stands for none and sorts last, behind the laps with a known time.
    auto by_time = [](const Row& a, const Row& b) {
      const double x = a.ms == 0 ? std::numeric_limits<double>::infinity() : a.ms;
      const double y = b.ms == 0 ? std::numeric_limits<double>::infinity() : b.ms;
      return x < y;
    };
    // Pointers into candidates and geometry, so neither vector may grow from here on.
    std::vector<const Row*> order;
    for (const Row& r : candidates) order.push_back(&r);
    std::stable_sort(order.begin(), order.end(),
                     [&](const Row* a, const Row* b) { return by_time(*a, *b); });
    std::vector<const Row*> rest;
    for (const Row& r : geometry) rest.push_back(&r);
    std::stable_sort(rest.begin(), rest.end(),
                     [&](const Row* a, const Row* b) { return by_time(*a, *b); });
    // Invalid laps come after all the candidates, however fast they were. The first lap that
    // make_ref accepts gives the line.
    order.insert(order.end(), rest.begin(), rest.end());
    for (const Row* r : order) {
      model = create_(key, lap_points(r->samples), r->len);
      if (model) break;
    }
    if (!model) return nullptr;
  }

  for (const Row& r : candidates) {
    // Candidates gathered while there was no model were not checked against seen keys, and a key
    // may occur twice; the second one is skipped here.
    if (model->saw(r.key)) continue;
    // A lap is checked whole before any of it counts: one that cannot be read is marked seen
    // and skipped, so it is never counted in part, nor tried again.
    std::string bad;
    const LapPoints lap = lap_points(r.samples, &bad);
    model->see(r.key);
    if (!bad.empty()) {
      log_("Карта трассы " + key + ": круг " + r.key + " пропущен: " + bad);
      continue;
    }
    model->add_lap(lap);
  }
  return model;
}

// Writes the model to "<track>.json"; the caller holds mu_. The flag is cleared together with
// taking the bytes, under the same lock, so a pass counted later makes the model dirty again.
void TrackMaps::store_(Model& m) {
  m.set_dirty(false);
  const fs::path file = folder_ / (m.track() + ".json");
  if (auto b = broken_.find(m.track()); b != broken_.end()) {
    // The file found unusable, when this is it (a file whose name differed only in case is
    // this one where names ignore case), is kept beside it before it is written over.
    auto kept = base::keep_bad_copy(file);
    // If the copy cannot be made, nothing is written and the bad file stays as it is. The entry in
    // broken_ stays as well, so the next store tries the copy again.
    if (!kept) {
      log_("Карта трассы не сохранена: " + kept.error());
      return;
    }
    if (!kept->empty())
      log_("Испорченный файл " + file.string() + " сохранён как " + kept->string());
    broken_.erase(b);
  }
  const base::Status st = base::write_file_atomic(file, m.dump_bytes());
  if (!st) log_("Карта трассы не сохранена: " + st.error());
}

// The copy is made under the lock and belongs to the caller, who can read it while the live model
// goes on changing; null if the track has no model.
std::unique_ptr<Model> TrackMaps::model_copy(std::string_view track) {
  base::MutexLock l(mu_);
  Model* m = lookup_(base::ascii_lower(track));
  return m ? std::make_unique<Model>(*m) : nullptr;
}

// Gives 0 for a track without buffered positions, which includes one whose buffer create_ has
// already replayed.
size_t TrackMaps::buffered(std::string_view track) {
  base::MutexLock l(mu_);
  auto it = buffers_.find(base::ascii_lower(track));
  return it == buffers_.end() ? 0 : it->second.size();
}

}  // namespace overlay::trackmap
