// The registry of installed liveries (installed.json) and the times it stores.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "base/failure_text.h"
#include "base/file.h"
#include "base/json_parse.h"
#include "base/kept_json.h"
#include "base/platform/file_lock.h"
#include "base/platform/path_case.h"
#include "base/py.h"
#include "base/sha256.h"
#include "livery_sync/engine/sync.h"

namespace livery {

namespace fs = std::filesystem;

// ---- Times -------------------------------------------------------------------------------

std::string iso(double unix_s) { return base::format_utc_time(unix_s, "%Y-%m-%dT%H:%M:%SZ"); }

namespace {

// Reads exactly n digits at pos.
bool digits(std::string_view s, std::size_t& pos, int n, int& out) {
  // The length is checked before the loop, so every index below stays inside s.
  if (pos + static_cast<std::size_t>(n) > s.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  // pos moves only once all n digits are read, so a failed call leaves it where it was, though out
  // may hold a partial number.
  pos += static_cast<std::size_t>(n);
  return true;
}

// Steps over c if it comes next and otherwise leaves pos alone. parse_iso uses the result to
// demand a separator, or drops it where the separator may be missing.
bool skip(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

// One cursor, p, walks the text: the date is required, while the time, its seconds, their fraction
// and the zone may be left out. For 2024-03-01T12:30:00+02:00 the offset is 7200 s, so the result
// is the moment 10:30:00 UTC. A bare 2024-03-01 is midnight local time.
std::optional<double> parse_iso(std::string_view text) {
  const std::string s = base::py::strip(text);
  std::size_t p = 0;
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (!digits(s, p, 4, y) || !skip(s, p, '-') || !digits(s, p, 2, mo) || !skip(s, p, '-') ||
      !digits(s, p, 2, d))
    return std::nullopt;
  double frac = 0;
  if (p < s.size()) {
    if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return std::nullopt;
    ++p;
    if (!digits(s, p, 2, h) || !skip(s, p, ':') || !digits(s, p, 2, mi)) return std::nullopt;
    // Seconds may be missing, but a colon after the minutes demands two more digits.
    if (skip(s, p, ':') && !digits(s, p, 2, sec)) return std::nullopt;
    if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
      ++p;
      // Each digit weighs a tenth of the one before: .25 adds 2 * 0.1 and then 5 * 0.01.
      double scale = 0.1;
      const std::size_t start = p;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        frac += (s[p] - '0') * scale;
        scale /= 10;
        ++p;
      }
      if (p == start) return std::nullopt;
    }
  }
  // The ranges are checked by hand because mktime and timegm would carry a month 13 into the next
  // year instead of refusing it.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  if (p == s.size()) {  // no zone: local time
    // A negative tm_isdst leaves it to mktime to find out whether summer time applies on that
    // date.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<double>(t) + frac;
  }
  int offset_s = 0;
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    const int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int oh, om = 0;
    if (!digits(s, p, 2, oh)) return std::nullopt;
    // The colon may be left out: +05:30, +0530 and +05 are all read, the first two as 5 * 3600 +
    // 30 * 60 = 19800 s.
    skip(s, p, ':');
    if (p < s.size() && !digits(s, p, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_s = sign * (oh * 3600 + om * 60);
  }
  // Refuses text after the zone, and also a character that starts no zone, since p has not moved
  // past it.
  if (p != s.size()) return std::nullopt;
  // timegm reads the fields as UTC. A zone ahead of UTC has a positive offset, so it is subtracted
  // to get back to UTC.
  const std::time_t t = timegm(&tm);
  return static_cast<double>(t) - offset_s + frac;
}

// ---- Entries -----------------------------------------------------------------------------

ojson InstalledEntry::to_json() const {
  ojson j = ojson::object();
  j["id"] = id;
  j["version"] = version;
  j["sha256"] = sha256;
  j["author_id"] = author_id;
  j["installed_at"] = installed_at ? ojson(*installed_at) : ojson(nullptr);
  j["last_seen"] = last_seen ? ojson(*last_seen) : ojson(nullptr);
  j["manual"] = manual;
  j["folder"] = folder;
  return j;
}

// Lenient on purpose of the format: a missing key reads as null and a text field of another type
// as absent, so an incomplete entry still loads. contains() goes first because operator[] on a
// const object needs the key to exist.
InstalledEntry InstalledEntry::from_json(const ojson& j) {
  InstalledEntry e;
  auto value = [&](const char* key) { return j.contains(key) ? j[key] : ojson(nullptr); };
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
    return std::nullopt;
  };
  e.id = value("id");
  e.version = value("version");
  e.sha256 = value("sha256");
  e.author_id = value("author_id");
  e.installed_at = text("installed_at");
  e.last_seen = text("last_seen");
  e.manual = base::py::truthy(value("manual"));
  e.folder = text("folder").value_or("");
  return e;
}

// Both maps are walked in key order, so equal tables give equal text. The three places of a hash
// row, size, mtime_ns and sha256, are the shape load_() insists on.
std::string dump_registry(const std::map<std::string, InstalledEntry>& folders,
                          const std::map<std::string, FileDigest>& hashes) {
  ojson root = ojson::object();
  ojson f = ojson::object();
  for (const auto& [key, e] : folders) f[key] = e.to_json();
  ojson h = ojson::object();
  for (const auto& [key, d] : hashes) h[key] = ojson::array({d.size, d.mtime_ns, d.sha256});
  root["folders"] = std::move(f);
  root["hashes"] = std::move(h);
  // Raw line breaks only ever separate items (a break inside a text is written \n).
  const std::string lf = root.dump(1, ' ', false, ojson::error_handler_t::replace);
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// ---- Registry ----------------------------------------------------------------------------

namespace {

// The size and modification time of a regular file, from one look at it.
std::optional<FileDigest> digest_key(const std::optional<base::platform::FileStat>& st) {
  if (!st || !st->regular) return std::nullopt;
  // sha256 stays empty here; remember() and file_sha() fill it in before the row is stored.
  FileDigest d;
  d.size = st->size;
  d.mtime_ns = st->mtime_ns;
  return d;
}

std::optional<FileDigest> stat_file(const fs::path& file) {
  return digest_key(base::platform::file_stat(file));
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// Fills fresh tables and leaves the members alone, so the constructor and save() can both use it.
// An absent file gives empty tables; one that cannot be read or is not a JSON object gives empty
// tables with unreadable set.
Registry::Tables Registry::load_(const fs::path& path, const base::LogFn* warn) {
  Tables t;
  std::error_code ec;
  // Only a definite absence counts as an empty registry. If the look itself fails, ec is set and
  // the read below decides.
  if (!fs::exists(path, ec) && !ec) return t;
  auto raw = base::read_file(path);
  if (!raw) {
    if (warn) (*warn)("installed.json не читается: " + raw.error());
    t.unreadable = true;
    return t;
  }
  std::string_view text = *raw;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto parsed = base::parse_json_limited(text, base::MAX_JSON_DEPTH);
  if (!parsed || !parsed->is_object()) {
    if (warn)
      (*warn)("installed.json не читается: " + path.string() + ": " +
              (parsed ? std::string(base::NOT_A_JSON_OBJECT) : base::why_not_json(text)));
    t.unreadable = true;
    return t;
  }
  if (auto it = parsed->find("folders"); it != parsed->end() && it->is_object())
    for (auto e = it->begin(); e != it->end(); ++e)
      if (e.value().is_object()) t.folders[e.key()] = InstalledEntry::from_json(e.value());
  if (auto it = parsed->find("hashes"); it != parsed->end() && it->is_object()) {
    for (auto e = it->begin(); e != it->end(); ++e) {
      const ojson& v = e.value();
      // A malformed row is left out by itself and the others are kept; the cost is that file_sha()
      // has to hash that file again.
      if (!v.is_array() || v.size() != 3) continue;
      if (!v[0].is_number_integer() || !v[1].is_number_integer() || !v[2].is_string()) continue;
      t.hashes[e.key()] =
          FileDigest{v[0].get<int64_t>(), v[1].get<int64_t>(), v[2].get<std::string>()};
    }
  }
  return t;
}

Registry::Registry(fs::path path, base::LogFn log) : path_(std::move(path)), log_(std::move(log)) {
  Tables t = load_(path_, &log_);
  base::MutexLock l(mu_);
  t_ = std::move(t);
}

// Returns a copy, so the caller can use the entry after the lock is released. Names that differ
// only in case find the same entry.
std::optional<InstalledEntry> Registry::get(std::string_view folder) const {
  const std::string key = casefold(folder);
  base::MutexLock l(mu_);
  auto it = t_.folders.find(key);
  if (it == t_.folders.end()) return std::nullopt;
  return it->second;
}

// The key is casefolded while entry.folder keeps the caller's spelling. The change stays in
// memory, marked dirty, until save() carries it to the file.
void Registry::put(std::string_view folder, InstalledEntry entry) {
  entry.folder = std::string(folder);
  const std::string key = casefold(folder);
  base::MutexLock l(mu_);
  t_.folders[key] = std::move(entry);
  dirty_folders_.insert(key);
}

void Registry::drop(std::string_view folder) {
  const std::string key = casefold(folder);
  base::MutexLock l(mu_);
  // A dirty key with no entry in t_ is how save() learns of a removal. A folder unknown here gets
  // no mark, so save() keeps whatever the file has for it.
  if (t_.folders.erase(key) > 0) dirty_folders_.insert(key);
}

std::map<std::string, InstalledEntry> Registry::folders() const {
  base::MutexLock l(mu_);
  return t_.folders;
}

std::size_t Registry::hash_count() const {
  base::MutexLock l(mu_);
  return t_.hashes.size();
}

std::string Registry::hash_key_(const std::string& file) {
  return base::platform::paths_ignore_case() ? casefold(file) : file;
}

void Registry::note_incomplete(std::string_view folder, std::string entry_form,
                               std::string missing) {
  const std::string key = casefold(folder);
  base::MutexLock l(mu_);
  incomplete_[key] = {std::move(entry_form), std::move(missing)};
}

// The note answers only for the same entry_form it was made with; any other form gets nullopt.
// save() does not write these notes, so they last no longer than this object.
std::optional<std::string> Registry::incomplete(std::string_view folder,
                                                std::string_view entry_form) const {
  const std::string key = casefold(folder);
  base::MutexLock l(mu_);
  auto it = incomplete_.find(key);
  if (it == incomplete_.end() || it->second.first != entry_form) return std::nullopt;
  return it->second.second;
}

// Takes no lock itself: the caller must hold mu_.
void Registry::store_digest_(const std::string& file, FileDigest d) {
  const std::string key = hash_key_(file);
  t_.hashes[key] = std::move(d);
  dirty_hashes_.insert(key);
  note_seen_(key, file);
}

// Keeps the real spelling of a file whose key was folded, because save() looks for the file on
// disk under that spelling. The caller must hold mu_.
void Registry::note_seen_(const std::string& key, const std::string& file) {
  if (key == file) {  // the key names the file itself, as met last
    if (!seen_paths_.empty()) seen_paths_.erase(key);
    return;
  }
  auto [seen, added] = seen_paths_.try_emplace(key, file);
  if (!added && seen->second != file) seen->second = file;
}

// Trusts the caller's digest and pairs it with the size and time the file has now, so call it once
// the file has its final content. A file that is not there is silently not recorded.
void Registry::remember(const fs::path& file, std::string_view digest) {
  auto d = stat_file(file);
  if (!d) return;
  d->sha256 = std::string(digest);
  base::MutexLock l(mu_);
  store_digest_(file.string(), std::move(*d));
}

std::optional<std::string> Registry::file_sha(const fs::path& file) {
  const std::string name = file.string();
  return file_sha(name, base::platform::file_stat(name.c_str()));
}

// Answers from the stored row while size and mtime_ns both match, and otherwise reads the file and
// stores a new row. mu_ is free during the read, so a large file does not hold up other threads;
// two of them may then hash the same file, and the later row stays.
std::optional<std::string> Registry::file_sha(const std::string& file,
                                              const std::optional<base::platform::FileStat>& st) {
  auto d = digest_key(st);
  if (!d) return std::nullopt;
  // Where paths keep their case the key is the path itself, looked up without a copy.
  const bool fold = base::platform::paths_ignore_case();
  const std::string folded = fold ? hash_key_(file) : std::string();
  const std::string& key = fold ? folded : file;
  {
    base::MutexLock l(mu_);
    auto it = t_.hashes.find(key);
    if (it != t_.hashes.end() && it->second.size == d->size && it->second.mtime_ns == d->mtime_ns) {
      note_seen_(key, file);
      return it->second.sha256;
    }
  }
  auto in = base::RegularFile::open(fs::path(file));
  if (!in) return std::nullopt;
  base::Sha256 sha;
  for (std::uint64_t at = 0;;) {
    auto piece = in->read_at(at, HASH_PIECE);
    if (!piece) return std::nullopt;
    if (piece->empty()) break;
    sha.update(*piece);
    at += piece->size();
  }
  d->sha256 = sha.hex_digest();
  base::MutexLock l(mu_);
  // The row carries the size and time from st, taken before the read, so a later change to either
  // one makes the row miss and the file is hashed again.
  store_digest_(file, *d);
  return d->sha256;
}

// Merges this object's changes into the file as it is now. On a failure before the new tables are
// adopted, t_ and the dirty marks are untouched, so a later save() can try again.
base::Status Registry::save() {
  base::MutexLock l(mu_);
  const fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::err(base::failure_text(ec, dir.string()));
  // Held until the function returns, so the reading, merging and writing are one step for every
  // process that takes this lock. The folder is made first because the lock file lives in it.
  auto lock = base::platform::FileLock::acquire(dir / DATA_LOCK_FILE);
  if (!lock) return base::err(lock.error().text);

  // Another process may have saved since this one loaded: start from the file as it is now,
  // judged as at load.
  Tables merged = load_(path_, &log_);
  if (merged.unreadable) {
    // What could not be read is not written over before its bytes are kept beside it.
    auto kept = base::keep_bad_copy(path_);
    if (!kept) return base::err(kept.error());
    if (!kept->empty()) log_("installed.json: прежний файл сохранён как " + kept->string());
  }
  // Only keys changed here are laid over the file's rows. If this process put a and another has
  // since saved b, the result holds both.
  for (const std::string& key : dirty_folders_) {
    auto it = t_.folders.find(key);
    if (it != t_.folders.end())
      merged.folders[key] = it->second;
    else
      merged.folders.erase(key);
  }
  for (const std::string& key : dirty_hashes_) {
    auto it = t_.hashes.find(key);
    if (it != t_.hashes.end()) merged.hashes[key] = it->second;
  }
  // Rows whose file is gone are dropped, which costs one look at the disk for each row.
  for (auto it = merged.hashes.begin(); it != merged.hashes.end();) {
    auto seen = seen_paths_.find(it->first);
    const bool exists = is_regular(fs::path(seen != seen_paths_.end() ? seen->second : it->first));
    it = exists ? std::next(it) : merged.hashes.erase(it);
  }
  if (auto st = base::write_file_atomic(path_, dump_registry(merged.folders, merged.hashes)); !st)
    return st;
  // Adopted only after the write succeeded; from here this object also sees what other processes
  // saved.
  t_ = std::move(merged);
  dirty_folders_.clear();
  dirty_hashes_.clear();
  // Spellings go together with their hash rows, so the map does not outgrow the table.
  for (auto it = seen_paths_.begin(); it != seen_paths_.end();)
    it = t_.hashes.count(it->first) ? std::next(it) : seen_paths_.erase(it);
  return base::ok();
}

}  // namespace livery
