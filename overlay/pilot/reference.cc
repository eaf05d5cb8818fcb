/*
 * Turns recorded laps into reference laps, keeps one per car and track as a JSON file, and tells
 * how far the current lap is from it. Laps come from imported bytes, a session file or a newly
 * driven best lap; each passes through prepare(), which makes a table of position against time,
 * before it is written and cached. Live::delta() reads that table for the pilot loop. One mutex
 * guards the cache, the pairs known to have no reference and the pairs with a broken file. A
 * version counter rises with every save and removal, so a holder of a table knows when to fetch
 * again.
 */
#include "overlay/pilot/reference.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "base/failure_text.h"
#include "base/file.h"
#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/kept_json.h"
#include "base/py.h"
#include "base/utf8.h"

namespace overlay::reference {

namespace fs = std::filesystem;
using telemetry::LapSample;
using telemetry::Length;
using Table = std::pair<std::vector<double>, std::vector<double>>;

namespace {

// One hour, as an exclusive limit on the time that validate() accepts.
constexpr double LAP_MAX_MS = 3600000;
constexpr double BIG = 1e15;  // whole values beyond this are no lap data
constexpr const char* AT_FORMAT = "%Y-%m-%dT%H:%M:%S";
constexpr size_t NAME_CHARS = 60;

// A missing key, a value of another type and a number that is not finite all give the same empty
// result, so callers need one check for the three cases.
std::optional<double> finite_number(const Record* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}
std::optional<double> finite_number(const Record& obj, std::string_view key) {
  return finite_number(base::field(obj, key));
}

bool alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Looks at length and characters, from a bare date of 10 up to a full stamp of 19. The order of
// the parts is not examined.
bool at_form(const Record* v) {
  if (!v || !v->is_string()) return false;
  const std::string& s = v->get_ref<const std::string&>();
  if (s.size() < 10 || s.size() > 19) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == 'T' || c == ':' || c == '-';
  });
}

// Keeps the number's original kind, so a length given as an integer is not turned into a fraction
// in the metadata.
Record length_json(Length l) {
  if (l.fraction) return Record(l.v);
  return Record(static_cast<int64_t>(l.v));
}

std::string now_at(base::Clock& clock) {
  return base::format_local_time(clock.now_wall(), AT_FORMAT);
}

}  // namespace

// Car and track names become part of a file name in References::path(). Letters, digits, "_" and
// "-" are the whole alphabet, which keeps out dots, separators and the "@" that path() uses as a
// joint. The first character must be a letter or digit.
bool valid_name(std::string_view x) {
  if (x.empty() || x.size() > 64 || !alnum(x.front())) return false;
  return std::all_of(x.begin() + 1, x.end(),
                     [](char c) { return alnum(c) || c == '_' || c == '-'; });
}

bool valid_name_of(const Record& x) {
  return x.is_string() && valid_name(x.get_ref<const std::string&>());
}

std::optional<Record> parse_strict(std::string_view bytes) {
  // A leading byte order mark is not part of JSON, so it is cut off before the parser sees the
  // text.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!base::utf8_valid(bytes)) return std::nullopt;
  // nlohmann's reader knows no NaN or Infinity literals, and the limit keeps nesting bounded.
  auto v = base::parse_json_limited(bytes, base::MAX_JSON_DEPTH);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Repeats the steps of parse_strict() in the same order, so the reason given belongs to the step
// that failed.
std::string why_not_strict(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return base::utf8_valid(bytes) ? base::why_not_json(bytes) : std::string("не UTF-8");
}

// Makes a name fit for one line. A run of control characters becomes one space, so a tab and a
// newline between A and B give "A B". Anything that is not a string, or has nothing left after
// trimming, gives the fallback.
std::string clean_name(const Record& v, std::string_view fallback) {
  std::string out;
  if (v.is_string()) {
    const std::u32string cps = base::utf8_to_utf32(v.get_ref<const std::string&>());
    std::string s;
    bool run = false;
    for (char32_t c : cps) {
      if (c <= 0x1F || c == 0x7F) {
        if (!run) s += ' ';
        run = true;
        continue;
      }
      run = false;
      // Append the code point as UTF-8.
      if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0x800) {
        // Two bytes hold 5 + 6 bits. For U+0416: 0x416 >> 6 is 0x10, giving D0, and the low six
        // bits are 0x16, giving 96.
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    // Trimmed before the cut, so leading blanks do not use up the 60 characters.
    out = base::utf8_cut(base::py::strip(s), NAME_CHARS);
  }
  return out.empty() ? std::string(fallback) : out;
}

// ---- Metadata and the reference ----------------------------------------------------------

Record RefMeta::to_json() const {
  Record r = Record::object();
  r["car"] = car;
  r["track"] = track;
  r["len"] = len;
  r["name"] = name;
  r["ms"] = ms;
  r["source"] = source;
  r["at"] = at;
  return r;
}

// Missing fields become null instead of failing. The values are matched to the members of RefMeta
// by position, so the order here must follow the struct.
RefMeta meta_of(const Record& ref) {
  auto get = [&](std::string_view k) { return base::value_or_null(ref, k); };
  return {get("car"), get("track"), get("len"), get("name"), get("ms"), get("source"), get("at")};
}

RefMeta Reference::meta() const { return {car, track, length_json(len), name, ms, source, at}; }

// The content of the stored file. Its key names are the ones that meta_of(), prepare() and
// validate() look up when a reference is read back.
std::string Reference::bytes() const {
  std::string out;
  base::JsonWriter w(out, 256 + samples.size() * 96);
  w.begin_object();
  w.plain_key("car"), w.string(car);
  w.plain_key("track"), w.string(track);
  w.plain_key("len"), len.write(w);
  w.plain_key("name"), w.string(name);
  w.plain_key("ms"), w.integer(ms);
  w.plain_key("source"), w.string(source);
  w.plain_key("at"), w.string(at);
  w.plain_key("samples"), w.begin_array();
  for (const LapSample& s : samples) s.write(w);
  w.end_array();
  w.end_object();
  w.finish();
  return out;
}

// ---- The prepared table --------------------------------------------------------------------

std::optional<Table> prepare(const Points& pts, double ms) {
  // In the finished table positions strictly rise and times do not fall, and it ends with ms
  // exactly one lap after the line. Live::time_at() divides by the difference of neighbouring
  // positions, so it depends on the strict rise.
  if (!std::isfinite(ms) || !(ms > 0)) return std::nullopt;
  // Unwrap: the line need not lie at fraction 0, and there s flickers between 0.9999 and 0.
  std::vector<double> pos, tim;
  pos.reserve(pts.size());
  tim.reserve(pts.size());
  double offset = 0, prev = 0;
  for (const auto& [t, s] : pts) {
    // The overload for JSON hands over NaN for a missing field, and such a point is passed over
    // here.
    if (!std::isfinite(t) || !std::isfinite(s)) continue;
    if (!pos.empty()) {
      // A jump of more than half a lap is a crossing of the line, not movement. 0.9999 followed by
      // 0.0001 becomes 1.0001; a flicker back to 0.9998 takes the offset away again and stays
      // 0.9998.
      if (s < prev - 0.5)
        offset += 1;
      else if (s > prev + 0.5)
        offset -= 1;
    }
    prev = s;
    pos.push_back(s + offset);
    tim.push_back(t);
  }
  if (pos.size() < MIN_SAMPLES) return std::nullopt;
  // A lap recorded from just before the line, say at 0.998, is moved down by one and starts at
  // -0.002. Without this its table would cover about 1 to 2 instead of 0 to 1.
  const double shift = pos.front() > 0.5 ? -1.0 : pos.front() <= -0.5 ? 1.0 : 0.0;
  std::vector<double> us, ts;
  us.reserve(pos.size() + 2);
  ts.reserve(pos.size() + 2);
  for (size_t i = 0; i < pos.size(); ++i) {
    const double u = pos[i] + shift;
    // Drops points that do not move forward or whose time goes back. Of positions 0.10, 0.12, 0.11
    // and 0.13 the third is left out.
    if (!us.empty() && !(u > us.back() && tim[i] >= ts.back())) continue;
    us.push_back(u);
    ts.push_back(tim[i]);
  }
  if (us.size() < MIN_SAMPLES) return std::nullopt;
  // Extends the first step back to time 0 to find where the lap began. With 0.002 at 200 ms and
  // 0.003 at 300 ms the rate is 0.00001 per ms, and the line is at 0.002 - 200 * 0.00001 = 0. Two
  // equal times give no rate, and the line is then the first point itself.
  const double rate = ts[1] > ts[0] ? (us[1] - us[0]) / (ts[1] - ts[0]) : 0.0;
  const double line = us[0] - std::max(0.0, ts[0]) * rate;
  // Points at or past the end of the lap, in position or in time, must go, so that the closing
  // point added below is strictly the last.
  while (!us.empty() && (us.back() >= line + 1 || ts.back() >= ms)) {
    us.pop_back();
    ts.pop_back();
  }
  // The lap must reach at least 0.9 from its line. One that breaks off at 0.87 is refused.
  if (us.size() < MIN_SAMPLES || us.back() - line < 0.9) return std::nullopt;
  // Adds the start at time 0 when the first sample came later than the line.
  if (line < us.front()) {
    us.insert(us.begin(), line);
    ts.insert(ts.begin(), 0.0);
  }
  us.push_back(line + 1);
  ts.push_back(ms);
  return Table{std::move(us), std::move(ts)};
}

std::optional<Table> prepare(const std::vector<LapSample>& samples, double ms) {
  Points pts;
  pts.reserve(samples.size());
  for (const LapSample& s : samples) pts.emplace_back(static_cast<double>(s.t), s.s);
  return prepare(pts, ms);
}

// One bad sample does not spoil a stored lap: it turns into NaN and is skipped. A bad lap time or
// a missing list does.
std::optional<Table> prepare(const Record& samples, const Record& ms) {
  const auto m = finite_number(&ms);
  if (!m || !samples.is_array()) return std::nullopt;
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  Points pts;
  pts.reserve(samples.size());
  for (const Record& s : samples)
    pts.emplace_back(finite_number(s, "t").value_or(nan), finite_number(s, "s").value_or(nan));
  return prepare(pts, *m);
}

// Linear interpolation between the two neighbours: with 50000 ms at 0.50 and 51000 ms at 0.51,
// 0.505 gives 50500. Outside the table the nearest end's time is returned. The table must not be
// empty, which delta() checks first.
double Live::time_at(double u) const {
  const auto it = std::lower_bound(us.begin(), us.end(), u);
  if (it == us.begin()) return ts.front();
  if (it == us.end()) return ts.back();
  const size_t i = static_cast<size_t>(it - us.begin());
  const double u0 = us[i - 1], u1 = us[i];
  return ts[i - 1] + (ts[i] - ts[i - 1]) * (u - u0) / (u1 - u0);
}

// Positive means slower than the reference. Near the line the same fraction can mean the start or
// the end of a lap, so s is tried as it is, one lap lower and one lap higher, and the reading
// whose time is nearest to cur wins. In a 100000 ms table from 0 to 1, s = 0.999 with cur = 50
// reads as -0.001 and time 0, so the delta is 50 and not about -99850.
std::optional<int64_t> Live::delta(double s, double cur) const {
  if (us.empty() || !std::isfinite(cur)) return std::nullopt;
  s = std::isfinite(s) ? std::clamp(s, 0.0, 1.0) : 0.0;
  // The margin lets a position slightly outside the table still count; time_at() then gives the
  // end's time.
  const double lo = us.front() - 0.05, hi = us.back() + 0.05;
  std::optional<double> best;
  double best_gap = 0;
  for (double c : {s, s - 1, s + 1}) {
    if (c < lo || c > hi) continue;
    const double t = time_at(c);
    const double gap = std::fabs(t - cur);
    if (!best || gap < best_gap) {
      best = t;
      best_gap = gap;
    }
  }
  if (!best) return std::nullopt;
  return base::py::round_int(cur - *best);
}

// ---- Validation and export -----------------------------------------------------------------

base::Result<Reference> validate(const Record& obj, std::string_view source,
                                 const std::optional<std::string>& name, base::Clock& clock) {
  // Checks parsed JSON piece by piece and stops at the first failure. The result is built from
  // known fields alone, so other keys of the input do not reach the store, and the source is the
  // caller's, not the one in the object.
  if (!obj.is_object()) return base::err("не круг телеметрии");
  const Record& car = base::field_or_null(obj, "car");
  const Record& track = base::field_or_null(obj, "track");
  if (!valid_name_of(car) || !valid_name_of(track)) return base::err("нет машины или трассы");
  const auto ms = finite_number(obj, "ms");
  if (!ms || *ms < 1 || *ms >= LAP_MAX_MS) return base::err("нет времени круга");
  Reference r;
  r.car = car.get<std::string>();
  r.track = track.get<std::string>();
  const Record* len = base::field(obj, "len");
  // The length is optional. A missing or out-of-range value leaves the default and does not refuse
  // the lap. The number's kind is remembered for writing it back.
  if (auto l = finite_number(len); l && *l >= 0 && *l < 100000)
    r.len = Length{base::py::round(*l, 1), len->is_number_float()};
  const Record* samples = base::field(obj, "samples");
  if (!samples || !samples->is_array() || samples->size() < MIN_SAMPLES ||
      samples->size() > MAX_SAMPLES)
    return base::err("мало или слишком много точек");
  r.samples.reserve(samples->size());
  for (size_t i = 0; i < samples->size(); ++i) {
    const Record& s = (*samples)[i];
    const std::string at = "точка " + std::to_string(i) + ": ";
    LapSample x;
    double t = 0;
    // dst and keys are walked with one index, so their order has to agree.
    double* dst[] = {&t, &x.s, &x.v, &x.g, &x.b, &x.st};
    static const char* const keys[] = {"t", "s", "v", "g", "b", "st"};
    bool ok = s.is_object();
    for (int k = 0; ok && k < 6; ++k) {
      auto v = finite_number(s, keys[k]);
      if (!v)
        ok = false;
      else
        *dst[k] = *v;
    }
    // The limit on t comes before round_int() below, so that the value fits an int64.
    if (!ok || std::fabs(t) > BIG) return base::err(at + "нет t/s/v/g/b/st");
    const auto gr = finite_number(s, "gr");
    // gr is required and must be whole; testing for its absence first keeps the later parts from
    // reading an empty value. x and z may be missing or null, but if present they must be finite
    // numbers.
    bool curved = !gr || *gr != std::trunc(*gr) || std::fabs(*gr) > BIG;
    for (const char* k : {"x", "z"}) {
      const Record& v = base::field_or_null(s, k);
      if (v.is_null()) continue;
      auto d = finite_number(&v);
      if (!d)
        curved = true;
      else
        (k[0] == 'x' ? x.x : x.z) = *d;
    }
    if (curved) return base::err(at + "кривые gr/x/z");
    // Allows 0.01 on either side for positions recorded right at the line.
    if (x.s < -0.01 || x.s > 1.01) return base::err(at + "s вне 0…1");
    x.t = base::py::round_int(t);
    x.gr = static_cast<int64_t>(*gr);
    r.samples.push_back(x);
  }
  // Run just to see whether the lap is complete. The table is discarded, and prepare_save_()
  // builds it again.
  if (!prepare(r.samples, *ms)) return base::err("круг неполный");
  r.name = clean_name(name ? Record(*name) : base::field_or_null(obj, "name"), "Импорт");
  r.ms = base::py::round_int(*ms);
  r.source = std::string(source);
  const Record* at = base::field(obj, "at");
  r.at = at_form(at) ? at->get<std::string>() : now_at(clock);
  return r;
}

// Takes one lap from a session file and gives it the form that validate() reads. All failures,
// from an unreadable file to an unknown lap number, give the same empty result. If a number occurs
// twice, the first lap with it is taken.
std::optional<Record> lap_export(const fs::path& path, int64_t n,
                                 const std::optional<std::string>& name, base::Clock& clock) {
  auto raw = base::read_file(path);
  if (!raw) return std::nullopt;
  auto d = parse_strict(*raw);
  if (!d || !d->is_object()) return std::nullopt;
  const Record* laps = base::field(*d, "laps");
  if (!laps || !laps->is_array()) return std::nullopt;
  const Record* lap = nullptr;
  for (const Record& l : *laps) {
    const Record* ln = base::field(l, "n");
    if (ln && ln->is_number() && ln->get<double>() == static_cast<double>(n)) {
      lap = &l;
      break;
    }
  }
  if (!lap) return std::nullopt;
  const Record& ms = base::field_or_null(*lap, "ms");
  // Null, false and zero each stand for a lap without a time, and such a lap cannot be exported.
  if (ms.is_null() || ms == false || (ms.is_number() && ms.get<double>() == 0)) return std::nullopt;
  const Record* samples = base::field(*lap, "samples");
  if (!samples || !samples->is_array()) return std::nullopt;

  Record out = Record::object();
  auto head = [&](const char* k) {
    const Record* v = base::field(*d, k);
    return v ? *v : Record("");
  };
  out["car"] = head("car");
  out["track"] = head("track");
  const Record* len = base::field(*d, "len");
  out["len"] = finite_number(len) ? *len : Record(0);
  out["name"] = clean_name(name ? Record(*name) : base::field_or_null(*d, "driver"),
                           "Круг " + std::to_string(n));
  out["ms"] = ms;
  out["source"] = "import";
  const Record& started = base::field_or_null(*d, "started");
  out["at"] = started.is_null() || started == "" ? Record(now_at(clock)) : started;
  out["valid"] = base::py::truthy(base::field_or_null(*lap, "valid"));
  out["samples"] = *samples;
  return out;
}

// ---- The store -----------------------------------------------------------------------------

References::References(fs::path folder, base::LogFn log, base::Clock& clock)
    : folder_(std::move(folder)), log_(std::move(log)), clock_(clock) {}

std::optional<fs::path> References::path(std::string_view car, std::string_view track) const {
  if (!valid_name(car) || !valid_name(track)) return std::nullopt;
  const bool plain =
      car.find("__") == std::string_view::npos && track.find("__") == std::string_view::npos;
  // "@" cannot occur in a valid name, so it keeps pairs apart when a name itself holds the usual
  // joint. "a__b" with "c" and "a" with "b__c" would share one file; they become "a__b@c" and
  // "a@b__c".
  return folder_ / (std::string(car) + (plain ? "__" : "@") + std::string(track) + ".json");
}

std::optional<Record> References::read_(const fs::path& file, std::string* what) const {
  std::error_code ec;
  // A file that does not exist leaves what untouched. That is how live_() tells a pair without a
  // reference from a broken file, which it reports.
  if (fs::status(file, ec).type() == fs::file_type::not_found) return std::nullopt;
  auto raw = base::read_file(file);
  if (!raw) {
    if (what) *what = "не читается: " + raw.error();
    return std::nullopt;
  }
  auto v = parse_strict(*raw);
  if (!v || !v->is_object()) {
    if (what)
      *what = "испорчен: " + (v ? std::string(base::NOT_A_JSON_OBJECT) : why_not_strict(*raw));
    return std::nullopt;
  }
  const Record* samples = base::field(*v, "samples");
  if (!samples || !samples->is_array()) {
    if (what) *what = "испорчен: в нём нет списка samples";
    return std::nullopt;
  }
  return v;
}

// Goes to the disk each time, past the cache and without the mutex.
std::optional<Record> References::load(std::string_view car, std::string_view track) const {
  const auto p = path(car, track);
  if (!p) return std::nullopt;
  return read_(*p, nullptr);
}

// The caller must hold mu_. Looks in the cache, then among the pairs known to have nothing, and
// last on disk. The outcome is remembered either way, so a loop that keeps asking does not read
// the file each time.
std::shared_ptr<const Live> References::live_(const Key& key) {
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  if (absent_.touch(key)) return nullptr;
  const auto file = path(key.first, key.second);
  if (!file) return nullptr;
  std::shared_ptr<const Live> table;
  std::string what;
  if (auto ref = read_(*file, &what)) {
    if (auto t = prepare((*ref)["samples"], base::field_or_null(*ref, "ms")))
      table = std::make_shared<const Live>(
          Live{meta_of(*ref), std::move(t->first), std::move(t->second)});
    else
      what = "испорчен: круг в нём неполный";
  }
  if (table) {
    cache_.emplace(key, table);
  } else {
    absent_.insert(key);
    // insert() reports whether the pair is new in the set, so a broken file is logged once until
    // its mark is taken away.
    if (!what.empty() && broken_.insert(key).second)
      log_(base::broken_file_warning(*file, what, "эталона нет"));
  }
  return table;
}

// The result is shared and constant: a caller can go on using its table after a save has put
// another into the cache.
std::shared_ptr<const Live> References::live(std::string_view car, std::string_view track) {
  base::MutexLock g(mu_);
  return live_({std::string(car), std::string(track)});
}

std::optional<RefMeta> References::meta(std::string_view car, std::string_view track) {
  auto t = live(car, track);
  if (!t) return std::nullopt;
  return t->meta;
}

// Does the slow work, table and bytes, without touching shared state, so save() and offer_best()
// can call it before they take the mutex.
base::Result<References::Prepared> References::prepare_save_(const Reference& ref) const {
  auto file = path(ref.car, ref.track);
  if (!file) return base::err("нет машины или трассы");
  auto table = prepare(ref.samples, static_cast<double>(ref.ms));
  if (!table) return base::err("круг неполный");
  Prepared p;
  p.file = std::move(*file);
  p.table = std::make_shared<const Live>(
      Live{ref.meta(), std::move(table->first), std::move(table->second)});
  p.bytes = ref.bytes();
  if (p.bytes.size() > MAX_BYTES && ref.samples.size() > THIN_FLOOR) {
    Reference thin = ref;
    // Halves the samples until the file fits or the count is down to THIN_FLOOR. The last sample
    // is kept each time so the lap still reaches its end: samples 0 to 8 become 0, 2, 4, 6, 8, and
    // 0 to 7 become 0, 2, 4, 6, 7. Only the file is thinned; the table in memory was made from the
    // full lap.
    while (p.bytes.size() > MAX_BYTES && thin.samples.size() > THIN_FLOOR) {
      std::vector<LapSample> kept;
      kept.reserve(thin.samples.size() / 2 + 1);
      for (size_t i = 0; i + 1 < thin.samples.size(); i += 2) kept.push_back(thin.samples[i]);
      kept.push_back(thin.samples.back());
      thin.samples = std::move(kept);
      p.bytes = thin.bytes();
    }
  }
  return p;
}

// The caller must hold mu_. Disk comes first and memory after it, so a failed write leaves the
// cached table and the version as they were.
base::Status References::commit_(const Reference& ref, Prepared& p) {
  Key key{ref.car, ref.track};
  // A file of the pair never looked up is looked at (and reported) before it is replaced; one
  // that gives no reference is kept beside it first.
  if (!cache_.count(key)) (void)live_(key);
  if (broken_.count(key)) {
    auto kept = base::keep_bad_copy(p.file);
    // If the broken file cannot be kept, the save stops here, before anything is overwritten.
    if (!kept) return base::err(kept.error());
    if (!kept->empty())
      log_("Испорченный файл " + p.file.string() + " сохранён как " + kept->string());
    broken_.erase(key);
  }
  if (base::Status st = base::write_file_atomic(p.file, p.bytes); !st.ok()) return st;
  absent_.erase(key);
  // The key is moved away, so this must remain its last use.
  cache_[std::move(key)] = p.table;
  // Raised after the cache is changed: whoever sees the new number also finds the new table.
  ver_.fetch_add(1, std::memory_order_acq_rel);
  return base::ok();
}

base::Result<RefMeta> References::save(const Reference& ref) {
  auto p = prepare_save_(ref);
  if (!p) return base::err(p.error());
  base::MutexLock g(mu_);
  if (base::Status st = commit_(ref, *p); !st.ok())
    return base::err(std::string(NOT_WRITTEN) + st.error());
  return p->table->meta;
}

// The pair is forgotten in memory before the file is deleted, so it stops being served even if the
// deletion fails. The result is false when there was no file to delete.
base::Result<bool> References::remove(std::string_view car, std::string_view track) {
  const auto p = path(car, track);
  if (!p) return base::err("нет машины или трассы");
  base::MutexLock g(mu_);
  Key key{std::string(car), std::string(track)};
  cache_.erase(key);
  absent_.insert(key);
  ver_.fetch_add(1, std::memory_order_acq_rel);
  std::error_code ec;
  const bool removed = fs::remove(*p, ec);
  if (ec) return base::err(base::failure_text(ec, p->string()));
  broken_.erase(key);  // asked for by name: its bytes go as a good file's would
  return removed;
}

// Stores a driven lap if the pair has no reference, or if the present one is also a "best" and is
// strictly slower. A reference from any other source is left alone. An empty result means nothing
// was stored; an error is returned only when the commit fails.
base::Result<std::optional<RefMeta>> References::offer_best(const telemetry::TeleSession& session,
                                                            const telemetry::LapRecord& lap) {
  if (!valid_name(session.car) || !valid_name(session.track) || !lap.ms)
    return std::optional<RefMeta>();
  Reference ref;
  ref.car = session.car;
  ref.track = session.track;
  ref.len = session.len();
  ref.name = "Мой лучший";
  ref.ms = *lap.ms;
  ref.source = "best";
  ref.at = now_at(clock_);
  ref.samples = lap.samples;
  auto p = prepare_save_(ref);
  if (!p) return std::optional<RefMeta>();  // an incomplete lap: silently nothing
  {
    // Comparison and commit share one lock, so no other save can slip in between and be
    // overwritten by a slower lap.
    base::MutexLock g(mu_);
    if (auto have = live_({ref.car, ref.track})) {
      // An old time that is not a number reads as 0. No lap is faster than that, so the existing
      // reference stays.
      const double old = finite_number(&have->meta.ms).value_or(0);
      if (have->meta.source != "best" || !(static_cast<double>(ref.ms) < old))
        return std::optional<RefMeta>();
    }
    if (base::Status st = commit_(ref, *p); !st.ok()) return base::err(st.error());
  }
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.3f", static_cast<double>(ref.ms) / 1000.0);
  log_("Эталон " + ref.car + " / " + ref.track + ": свой лучший " + secs);
  return std::optional<RefMeta>(p->table->meta);
}

base::Result<RefMeta> References::from_session(const fs::path& file, int64_t n,
                                               const std::optional<std::string>& name) {
  // The name is not given here because validate() applies it below, and an absent one has to
  // remain recognisable.
  auto lap = lap_export(file, n, std::nullopt, clock_);
  if (!lap) return base::err("круг не найден");
  auto ref = validate(*lap, "manual", name, clock_);
  if (!ref) return base::err(ref.error());
  if (!name || name->empty()) {
    const std::string& at = ref->at;
    auto cut = [&](size_t from, size_t to) {
      return from < at.size() ? at.substr(from, to - from) : std::string();
    };
    // Composes lap number, day, month and time from fixed places in the stamp: characters 8-9, 5-6
    // and 11-15. If the stamp holds just a date, the last part is empty and strip() takes off the
    // blank left behind. An empty name from the caller gets this label as well.
    ref->name = base::py::strip("Круг " + std::to_string(n) + " · " + cut(8, 10) + "." + cut(5, 7) +
                                " " + cut(11, 16));
  }
  return save(*ref);
}

// The same path as from_session() after parsing, with the source set to "import" whatever the
// bytes say.
base::Result<RefMeta> References::import_bytes(std::string_view raw,
                                               const std::optional<std::string>& name) {
  auto v = parse_strict(raw);
  if (!v) return base::err("не JSON");
  auto ref = validate(*v, "import", name, clock_);
  if (!ref) return base::err(ref.error());
  return save(*ref);
}

}  // namespace overlay::reference
