#include "overlay/pilot/setups.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/json_parse.h"
#include "base/platform/documents.h"
#include "base/py.h"
#include "base/utf8.h"
#include "overlay/game/acc_settings.h"

namespace overlay {

namespace fs = std::filesystem;
using Json = Setups::Json;

const std::array<const char*, 25> Setups::ACC_TRACKS = {
    "barcelona",   "brands_hatch",   "cota",         "donington",       "hungaroring",
    "imola",       "indianapolis",   "kyalami",      "laguna_seca",     "misano",
    "monza",       "mount_panorama", "nurburgring",  "nurburgring_24h", "oulton_park",
    "paul_ricard", "red_bull_ring",  "silverstone",  "snetterton",      "spa",
    "suzuka",      "valencia",       "watkins_glen", "zandvoort",       "zolder"};

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view BOM_UTF8 = "\xEF\xBB\xBF";
constexpr int MAX_SETUP_DEPTH = 8;
constexpr int64_t MAX_SETUP_INT = 100000;
constexpr double MAX_NUMBER = 1000000.0;
constexpr std::size_t MAX_TEXT = 200;
constexpr std::size_t MAX_ITEMS = 64;
constexpr std::size_t MAX_KEY = 64;
constexpr std::size_t MAX_NAME = 80;
// The most digits of a backup's counter (<name>-<stamp>-<n>.json) that a listing takes.
constexpr std::size_t MAX_COUNTER_DIGITS = 9;
// The most a save adds to a setup's name: the backup's "-<YYYYmmdd-HHMMSS>-<n>.json" and its
// temporary's suffix (the target's ".json" and temporary are shorter).
constexpr std::size_t NAME_SUFFIX_BYTES =
    1 + 15 + 1 + MAX_COUNTER_DIGITS + 5 + base::TEMPORARY_SUFFIX_BYTES;
// The most bytes a setup's name may have, so that it can always be saved and backed up.
constexpr std::size_t MAX_NAME_BYTES = base::name_bytes_with(NAME_SUFFIX_BYTES);
static_assert(MAX_NAME_BYTES == 189, "the refusal below names the figure");

const char* const NO_FOLDER = "папка сетапов ACC не найдена";
const char* const BAD_NAME = "имя файла — до 80 знаков, без \\ / : * ? \" < > |";
const char* const LONG_NAME = "имя файла — до 189 байт (буква кириллицы — 2 байта, эмодзи — 4)";
const char* const NO_CAR = "нет такой машины в сетапах";
const char* const NOT_SETUP = "это не сетап ACC";
const char* const OTHER_CAR = "сетап другой машины";
const char* const UNKNOWN_TRACK = "неизвестная трасса";
const char* const TOO_BIG = "сетап слишком большой";
const char* const NAME_TAKEN = "файл с таким именем уже есть";
const char* const NO_OVERWRITE = "перезапись недоступна";
const char* const OUTSIDE =
    "папка машины или трассы ведёт за пределы папки сетапов ACC — туда не пишу";
const char* const NOT_A_FILE = "файл с таким именем — ссылка или не обычный файл — туда не пишу";

bool ends_with_json(std::string_view name) {
  if (name.size() < 5) return false;
  std::string tail(name.substr(name.size() - 5));
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".json";
}

// A number a listing takes: a JSON number (never a boolean) whose size is below 1,000,000.
std::optional<double> small_number(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d) || std::fabs(d) >= MAX_NUMBER) return std::nullopt;
  return d;
}

const Json* path_in(const Json& doc, std::initializer_list<const char*> keys) {
  const Json* at = &doc;
  for (const char* k : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::optional<int64_t> whole(const Json* v) {
  auto d = small_number(v);
  if (!d) return std::nullopt;
  return static_cast<int64_t>(std::trunc(*d));
}

// Names of the sub-folders that do not start with ".", by their lower-case form (equal forms
// keep the listing's order); nothing when the folder cannot be read.
std::vector<std::string> dirs(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {};
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::string lower = base::utf8_lower(name);
    found.emplace_back(std::move(lower), std::move(name));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

int64_t mtime_ns(const fs::path& path, std::error_code& ec) {
  const auto t = fs::last_write_time(path, ec);
  if (ec) return 0;
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
}

std::string tabs(int n) { return std::string(static_cast<std::size_t>(n), '\t'); }

std::string scalar(const Json& v) {
  if (v.is_number_float()) return base::py::float_str(v.get<double>());
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write_value(std::string& out, const Json& v, int lvl) {
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{";
    out += CRLF;
    bool first = true;
    for (const auto& [key, value] : v.items()) {
      if (!first) {
        out += ",";
        out += CRLF;
      }
      first = false;
      out += tabs(lvl + 1);
      out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
      if (value.is_object() && !value.empty()) {
        out += ":";
        out += CRLF;
        out += tabs(lvl + 1);
      } else {
        out += ": ";
      }
      write_value(out, value, lvl + 1);
    }
    out += CRLF;
    out += tabs(lvl);
    out += "}";
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    const bool nested = std::any_of(v.begin(), v.end(),
                                    [](const Json& e) { return e.is_object() || e.is_array(); });
    if (nested) {
      out += "[";
      out += CRLF;
      bool first = true;
      for (const Json& e : v) {
        if (!first) {
          out += ",";
          out += CRLF;
        }
        first = false;
        out += tabs(lvl + 1);
        write_value(out, e, lvl + 1);
      }
      out += CRLF;
      out += tabs(lvl);
      out += "]";
    } else {
      out += "[ ";
      bool first = true;
      for (const Json& e : v) {
        if (!first) out += ", ";
        first = false;
        write_value(out, e, lvl);
      }
      out += " ]";
    }
  } else {
    out += scalar(v);
  }
}

bool check_at(const Json& v, int depth) {
  if (depth > MAX_SETUP_DEPTH) return false;
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
      return true;
    case Json::value_t::number_integer: {
      const int64_t n = v.get<int64_t>();
      return n >= -MAX_SETUP_INT && n <= MAX_SETUP_INT;
    }
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() <= static_cast<uint64_t>(MAX_SETUP_INT);
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      return std::isfinite(d) && std::fabs(d) < MAX_NUMBER;
    }
    case Json::value_t::string:
      return base::utf8_length(v.get_ref<const std::string&>()) <= MAX_TEXT;
    case Json::value_t::array:
      if (v.size() > MAX_ITEMS) return false;
      return std::all_of(v.begin(), v.end(), [&](const Json& e) { return check_at(e, depth + 1); });
    case Json::value_t::object:
      if (v.size() > MAX_ITEMS) return false;
      for (const auto& [key, value] : v.items()) {
        if (base::utf8_length(key) > MAX_KEY) return false;
        if (!check_at(value, depth + 1)) return false;
      }
      return true;
    default:
      return false;
  }
}

bool is_reserved(const std::string& lower) {
  static const char* const fixed[] = {"con", "prn", "aux", "nul"};
  for (const char* r : fixed)
    if (lower == r) return true;
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
      lower[3] >= '1' && lower[3] <= '9')
    return true;
  return false;
}

bool plain_name(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return !s.empty() && s.find('/') == std::string::npos && s.find('\\') == std::string::npos;
}

bool all_digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A backup of `stem` as its name gives it: <stem>-<YYYYmmdd-HHMMSS>.json, or with -<n> before
// ".json" for the n-th of the same stamp. Names are chosen so that their order, the stamp and
// then n, is the order they were made in (next_backup below).
struct Backup {
  std::string stamp;
  uint64_t n = 1;
  fs::path path;
  bool operator<(const Backup& o) const { return std::tie(stamp, n) < std::tie(o.stamp, o.n); }
};

// The backups of `stem` in `dir`, oldest first; other files are not listed.
std::vector<Backup> list_backups(const fs::path& dir, const std::string& stem) {
  std::vector<Backup> found;
  const std::string head = stem + "-";
  std::error_code ec;
  for (fs::directory_iterator d(dir, ec), end; !ec && d != end; d.increment(ec)) {
    const std::string name = d->path().filename().string();
    if (name.size() < head.size() + 5 || !name.starts_with(head) || !name.ends_with(".json"))
      continue;
    const std::string_view rest =
        std::string_view(name).substr(head.size(), name.size() - head.size() - 5);
    if (rest.size() < 15 || !all_digits(rest.substr(0, 8)) || rest[8] != '-' ||
        !all_digits(rest.substr(9, 6)))
      continue;
    Backup b{std::string(rest.substr(0, 15)), 1, d->path()};
    if (rest.size() > 15) {
      const std::string_view n = rest.substr(16);
      if (rest[15] != '-' || !all_digits(n) || n.size() > MAX_COUNTER_DIGITS) continue;
      b.n = std::stoull(std::string(n));
    }
    found.push_back(std::move(b));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The name of the next backup of `stem`, made at local time `stamp`: one that sorts after every
// backup there, so that pruning never takes the newest. In the same second it counts on from
// the highest n there (a number that pruning freed is not taken again); when the clock has
// gone back behind the newest backup, that backup's stamp is kept and counted on from.
fs::path next_backup(const fs::path& dir, const std::string& stem, std::string stamp) {
  const std::vector<Backup> found = list_backups(dir, stem);
  uint64_t n = 1;
  if (!found.empty() && found.back().stamp >= stamp) {
    stamp = found.back().stamp;
    n = found.back().n + 1;
  }
  fs::path backup = dir / (stem + "-" + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ".json");
  std::error_code ec;
  // A file of that name that is no backup (a folder, say) is stepped over.
  while (fs::exists(fs::symlink_status(backup, ec)))
    backup = dir / (stem + "-" + stamp + "-" + std::to_string(++n) + ".json");
  return backup;
}

// Removes the oldest backups of `stem` in `dir` beyond `keep`, never `newest` (the one the
// reply names). Other files stay, and a file that cannot be removed is left for the next save.
void prune_backups(const fs::path& dir, const std::string& stem, std::size_t keep,
                   const fs::path& newest) {
  const std::vector<Backup> found = list_backups(dir, stem);
  std::error_code ec;
  for (std::size_t i = 0; i + keep < found.size(); ++i)
    if (found[i].path != newest) fs::remove(found[i].path, ec);
}

// Whether `path`, once its links are resolved, lies inside the folder `real_root` (resolved).
bool inside(const fs::path& real_root, const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  const auto [root_end, at] =
      std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  return root_end == real_root.end() && at != real.end();
}

Setups::SaveResult refused(std::string text, bool exists = false) {
  Setups::SaveResult r;
  r.error = std::move(text);
  r.exists = exists;
  return r;
}

}  // namespace

Json Setups::Entry::to_json() const {
  Json e = Json::object();
  e["name"] = name;
  e["mtime"] = mtime;
  if (values.psi)
    e["psi"] =
        Json::array({(*values.psi)[0], (*values.psi)[1], (*values.psi)[2], (*values.psi)[3]});
  else
    e["psi"] = nullptr;
  e["wing"] = values.wing ? Json(*values.wing) : Json(nullptr);
  e["bias"] = values.bias ? Json(*values.bias) : Json(nullptr);
  return e;
}

Json Setups::SaveResult::to_json() const {
  Json r = Json::object();
  r["ok"] = ok;
  if (!ok) {
    if (exists) r["exists"] = true;
    r["error"] = error;
    return r;
  }
  r["car"] = car;
  r["track"] = track;
  r["name"] = name;
  r["backup"] = backup ? Json(*backup) : Json(nullptr);
  return r;
}

std::vector<fs::path> setups_candidates() {
  const fs::path tail = fs::path("Assetto Corsa Competizione") / "Setups";
  std::vector<fs::path> candidates;
  if (auto docs = base::platform::known_documents()) candidates.push_back(*docs / tail);
  fs::path own = user_profile() / "Documents" / tail;
  if (candidates.empty() || candidates.front() != own) candidates.push_back(std::move(own));
  return candidates;
}

std::optional<fs::path> setups_root() {
  for (const fs::path& c : setups_candidates()) {
    std::error_code ec;
    if (fs::is_directory(c, ec)) return c;
  }
  return std::nullopt;
}

Setups::Setups(RootFinder root, std::optional<fs::path> backups, const base::Clock& clock)
    : root_(root ? std::move(root) : RootFinder(setups_root)),
      clock_(clock),
      backups_(std::move(backups)) {}

std::optional<fs::path> Setups::root() const { return root_(); }

std::string Setups::text(std::string_view bytes) {
  std::string out;
  if (bytes.size() >= 2 && ((static_cast<unsigned char>(bytes[0]) == 0xFF &&
                             static_cast<unsigned char>(bytes[1]) == 0xFE) ||
                            bytes[1] == '\0')) {
    out = base::utf16le_to_utf8(bytes);
  } else {
    if (bytes.starts_with(BOM_UTF8)) bytes.remove_prefix(BOM_UTF8.size());
    out = base::utf8_replace_invalid(bytes);
  }
  if (std::string_view(out).starts_with(BOM_UTF8)) out.erase(0, BOM_UTF8.size());
  return out;
}

Setups::Values Setups::parse(std::string_view bytes) {
  Values v;
  auto doc = base::parse_json_limited(text(bytes), base::MAX_JSON_DEPTH);
  if (!doc) return v;
  const Json* p = path_in(*doc, {"basicSetup", "tyres", "tyrePressure"});
  if (p != nullptr && p->is_array() && p->size() == 4) {
    std::array<double, 4> psi{};
    bool all = true;
    for (std::size_t i = 0; i < 4; ++i) {
      auto clicks = small_number(&(*p)[i]);
      if (!clicks) {
        all = false;
        break;
      }
      psi[i] = base::py::round(20.3 + 0.1 * *clicks, 1);
    }
    if (all) v.psi = psi;
  }
  v.wing = whole(path_in(*doc, {"advancedSetup", "aeroBalance", "rearWing"}));
  v.bias = whole(path_in(*doc, {"advancedSetup", "mechanicalBalance", "brakeBias"}));
  return v;
}

std::string Setups::dump(const Json& setup) {
  std::string out;
  write_value(out, setup, 0);
  out += CRLF;
  return out;
}

bool Setups::check(const Json& v) { return check_at(v, 0); }

std::optional<std::string> Setups::clean_name(const Json& name) {
  if (!name.is_string()) return std::nullopt;
  std::string s = base::py::strip(name.get_ref<const std::string&>());
  if (ends_with_json(s)) s.erase(s.size() - 5);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  if (s.empty() || base::utf8_length(s) > MAX_NAME || s[0] == '.') return std::nullopt;
  for (unsigned char c : s)
    if (c < 0x20 ||
        std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
      return std::nullopt;
  if (is_reserved(base::utf8_lower(s))) return std::nullopt;
  return s;
}

Setups::Entry Setups::entry_(const fs::path& path, bool& ok) const {
  Entry e;
  ok = false;
  std::error_code ec;
  const int64_t ns = mtime_ns(path, ec);
  if (ec) return e;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return e;
  const std::string name = path.filename().string();
  e.name = name.substr(0, name.size() - 5);
  e.mtime = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  const std::string key = path.string();
  {
    base::MutexLock g(lock_);
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second.first == std::make_pair(ns, size)) {
      e.values = it->second.second;
      ok = true;
      return e;
    }
  }
  if (size <= MAX_FILE) {
    auto bytes = base::read_file(path);
    if (!bytes) return e;
    e.values = parse(*bytes);
  }
  base::MutexLock g(lock_);
  cache_[key] = {{ns, size}, e.values};
  ok = true;
  return e;
}

Json Setups::api() const {
  const std::optional<fs::path> dir = root();
  if (!dir) {
    // Where the folder was looked for, so the page can name it.
    Json looked = Json::array();
    for (const fs::path& c : setups_candidates()) looked.push_back(c.string());
    return Json{{"root", nullptr}, {"cars", Json::array()}, {"looked", std::move(looked)}};
  }
  // As file() serves them: only what lies inside the setups folder once links are resolved.
  std::error_code root_ec;
  const fs::path real_root = fs::canonical(*dir, root_ec);
  Json cars = Json::array();
  for (const std::string& car : dirs(*dir)) {
    Json tracks = Json::array();
    for (const std::string& track : dirs(*dir / car)) {
      const fs::path folder = *dir / car / track;
      if (root_ec || !inside(real_root, folder)) continue;
      std::error_code ec;
      fs::directory_iterator it(folder, ec);
      if (ec) continue;
      std::vector<fs::path> files;
      for (const fs::directory_iterator end; it != end && files.size() < MAX_FILES;
           it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (name.size() > 5 && ends_with_json(name) && it->is_regular_file(type_ec) &&
            (!it->is_symlink(type_ec) || inside(real_root, it->path())))
          files.push_back(it->path());
      }
      std::vector<Entry> entries;
      for (const fs::path& f : files) {
        bool ok = false;
        Entry e = entry_(f, ok);
        if (ok) entries.push_back(std::move(e));
      }
      if (entries.empty()) continue;
      std::stable_sort(entries.begin(), entries.end(),
                       [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
      Json list = Json::array();
      for (const Entry& e : entries) list.push_back(e.to_json());
      tracks.push_back(Json{{"track", track}, {"files", std::move(list)}});
    }
    if (!tracks.empty()) cars.push_back(Json{{"car", car}, {"tracks", std::move(tracks)}});
  }
  Json track_keys = Json::array();
  for (const char* t : ACC_TRACKS) track_keys.push_back(t);
  return Json{
      {"root", dir->string()}, {"cars", std::move(cars)}, {"tracks", std::move(track_keys)}};
}

std::optional<std::string> Setups::file(const Json& car, const Json& track,
                                        const Json& name) const {
  const std::optional<fs::path> dir = root();
  if (!dir || !plain_name(car) || !plain_name(track) || !plain_name(name)) return std::nullopt;
  std::string file_name = name.get<std::string>();
  if (!ends_with_json(file_name)) file_name += ".json";
  const std::string car_name = car.get<std::string>();
  const std::string track_name = track.get<std::string>();
  if (!contains(dirs(*dir), car_name) || !contains(dirs(*dir / car_name), track_name))
    return std::nullopt;
  const fs::path folder = *dir / car_name / track_name;
  // The name must be one of the folder's own entries, as listed.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> found;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    if (it->path().filename().string() == file_name) {
      found = it->path();
      break;
    }
  }
  if (!found || !fs::is_regular_file(*found, ec)) return std::nullopt;
  // A link is served only when what it names lies inside the setups folder.
  const fs::path real_root = fs::canonical(*dir, ec);
  if (ec || !inside(real_root, *found)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(*found, ec);
  if (ec || size > MAX_FILE) return std::nullopt;
  auto bytes = base::read_file(*found);
  if (!bytes) return std::nullopt;
  std::string out = text(*bytes);
  if (!base::parse_json_limited(out, base::MAX_JSON_DEPTH)) return std::nullopt;
  return out;
}

Setups::SaveResult Setups::save(const Json& car, const Json& track, const Json& name,
                                const Json& setup, bool overwrite) {
  const std::optional<fs::path> dir = root();
  if (!dir) return refused(NO_FOLDER);
  const std::optional<std::string> clean = clean_name(name);
  if (!clean) return refused(BAD_NAME);
  if (clean->size() > MAX_NAME_BYTES) return refused(LONG_NAME);
  const std::vector<std::string> car_dirs = dirs(*dir);
  if (!car.is_string() || !contains(car_dirs, car.get<std::string>())) return refused(NO_CAR);
  const std::string car_name = car.get<std::string>();
  if (!setup.is_object() || !setup.contains("basicSetup") || !setup["basicSetup"].is_object() ||
      !setup.contains("advancedSetup") || !setup["advancedSetup"].is_object() || !check(setup))
    return refused(NOT_SETUP);
  if (setup.contains("carName") && setup["carName"] != Json(car_name)) return refused(OTHER_CAR);

  std::optional<std::string> track_folder;
  if (track.is_string()) {
    const std::string wanted = base::utf8_lower(track.get<std::string>());
    for (const std::string& t : dirs(*dir / car_name))
      if (base::utf8_lower(t) == wanted) {
        track_folder = t;
        break;
      }
    if (!track_folder) {
      const std::string& t = track.get_ref<const std::string&>();
      if (std::any_of(ACC_TRACKS.begin(), ACC_TRACKS.end(), [&](const char* k) { return t == k; }))
        track_folder = t;
    }
  }
  if (!track_folder) return refused(UNKNOWN_TRACK);

  Json full = Json::object();
  if (!setup.contains("carName")) full["carName"] = car_name;
  for (const auto& [k, v] : setup.items()) full[k] = v;
  const std::string content = dump(full);
  if (content.size() > MAX_FILE) return refused(TOO_BIG);

  base::MutexLock g(lock_);
  const fs::path folder = *dir / car_name / *track_folder;
  // What the reading side serves lies inside the setups folder, links resolved; a car or
  // track folder that links elsewhere is not written through either.
  const fs::path real_root = fs::canonical(*dir);  // throws on failure
  if (!inside(real_root, *dir / car_name)) return refused(OUTSIDE);
  fs::create_directory(folder);  // the car folder exists; throws on failure
  if (!inside(real_root, folder)) return refused(OUTSIDE);
  const std::string wanted = base::utf8_lower(*clean + ".json");
  std::optional<fs::path> existing;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    if (base::utf8_lower(e.path().filename().string()) == wanted) {
      // Only a file of its own is replaced: a link (wherever it leads) or anything else of
      // that name is neither followed, copied nor written over.
      std::error_code type_ec;
      if (!e.is_regular_file(type_ec) || e.is_symlink(type_ec)) return refused(NOT_A_FILE);
      existing = e.path();
      break;
    }
  }
  const fs::path target = existing ? *existing : folder / (*clean + ".json");
  const std::string stem = target.stem().string();
  // An existing file found by letter case may spell its name in more bytes than the one asked.
  if (stem.size() > MAX_NAME_BYTES) return refused(LONG_NAME);
  SaveResult r;
  mode_t mode = base::DEFAULT_FILE_MODE;
  if (existing) {
    if (!overwrite) return refused(NAME_TAKEN, true);
    if (!backups_) return refused(NO_OVERWRITE);
    // Opened without following a link, so a link put there since the look above is refused
    // here and nothing it names is read.
    auto old = base::RegularFile::open(target, base::Links::refuse);
    if (!old) throw std::runtime_error(old.error());
    auto bytes = old->read_all();
    if (!bytes) throw std::runtime_error(bytes.error());
    // The backup, and the setup that replaces the file, are no more open than the file was.
    mode = old->mode() & base::DEFAULT_FILE_MODE;
    const fs::path backup_dir = *backups_ / car_name / *track_folder;
    fs::create_directories(backup_dir);
    const fs::path backup =
        next_backup(backup_dir, stem, base::format_local_time(clock_.now_wall(), "%Y%m%d-%H%M%S"));
    if (auto s = base::write_file_atomic(backup, *bytes, mode); !s)
      throw std::runtime_error(s.error());
    r.backup = backup.string();
    prune_backups(backup_dir, stem, MAX_BACKUPS, backup);
  }
  // A random temporary beside the target, renamed over it: a crash leaves the old file, and
  // no fixed temporary name is left for the next save to trip on.
  if (auto s = base::write_file_atomic(target, content, mode); !s)
    throw std::runtime_error(s.error());
  r.ok = true;
  r.car = car_name;
  r.track = *track_folder;
  r.name = stem;
  return r;
}

}  // namespace overlay
