/*
 * Keeps the program's settings in memory and in a JSON file that other processes may write too.
 * Reading goes through parse_settings, which replaces unusable values. A change is made on a copy
 * of data_, merged with the file and written by save_locked_, and becomes data_ only after the
 * write succeeded. Writers take the folder lock first and mu_ second; readers need mu_ alone.
 * seen_ remembers the file content last known, and broken_ marks a file that must be copied aside
 * before it is overwritten. The token is held in protected form and decrypted on request.
 */
#include "livery_sync/app/config.h"

#include <cmath>
#include <system_error>

#include "base/base64.h"
#include "base/failure_text.h"
#include "base/file.h"
#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/kept_json.h"
#include "base/platform/file_lock.h"
#include "base/py.h"
#include "base/utf8.h"
#include "livery_sync/engine/paths.h"
#include "livery_sync/engine/sync.h"

namespace livery {

namespace fs = std::filesystem;

namespace {

// Nothing is converted: a number 5 gives the fallback, not the text 5.
std::string text_or(const ojson& v, std::string fallback) {
  return v.is_string() ? v.get<std::string>() : std::move(fallback);
}

// Any value but the two known languages, a wrong type included, becomes "ru".
std::string clean_lang(const ojson& v) {
  const std::string s = text_or(v, "");
  return s == "ru" || s == "en" ? s : "ru";
}

std::string clean_mode(const ojson& v) {
  const std::string s = text_or(v, "");
  return s == "races" || s == "all" ? s : "";
}

// The stored form of a user: {id, name} ("" for a missing or non-text name); null for none.
ojson user_record(const ojson& user) {
  // An empty object counts as no user. Only id and name are kept, so other fields the site sends
  // do not reach the file through set_login.
  if (!user.is_object() || user.empty()) return nullptr;
  ojson u = ojson::object();
  u["id"] = base::value_or_null(user, "id");
  u["name"] = base::text(user, "name");
  return u;
}

}  // namespace

Settings::Settings() : site_url(DEFAULT_SITE) {}

// The form written to disk: the public fields plus the token, placed just before "user". The token
// is added only when that key is met, so public_json must go on writing it even for a null user,
// or the token would be lost on the next save.
ojson Settings::to_json() const {
  ojson j = public_json();
  ojson out = ojson::object();
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "user") out["token"] = token;
    out[it.key()] = it.value();
  }
  return out;
}

// Leaves the token out; a field added here appears in the file as well, since to_json builds on
// it.
ojson Settings::public_json() const {
  ojson j = ojson::object();
  j["site_url"] = site_url;
  j["acc_dir"] = acc_dir;
  j["lang"] = lang;
  j["mode"] = mode;
  j["sync_on_start"] = sync_on_start;
  j["auto_sync"] = auto_sync;
  j["auto_sync_minutes"] = auto_sync_minutes;
  j["cleanup"] = cleanup;
  j["cleanup_hours"] = cleanup_hours;
  j["user"] = user;
  return j;
}

std::optional<std::string> clean_site_url(std::string_view url) {
  std::string s = base::py::strip(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (!(s.starts_with("https://") || s.starts_with("http://"))) return std::nullopt;
  if (s.find(' ') != std::string::npos) return std::nullopt;
  // Measured with utf8_length and not in bytes, so letters outside ASCII do not use up the limit
  // faster.
  if (base::utf8_length(s) > MAX_SITE_URL) return std::nullopt;
  return s;
}

namespace {

// A whole number too large for 64 bits still reads as one: only its side of the range counts
// (1e30, 2**70, a text of forty digits). -1 and 1 stand for below and above every int64_t.
std::optional<int> beyond_int64(const ojson& value) {
  if (value.is_number_unsigned()) return 1;  // to_int read every unsigned that fits
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Infinity and NaN have no usable side and end in the fallback.
    if (std::isfinite(d)) return d < 0 ? -1 : 1;
  }
  if (value.is_string()) {
    const std::string s = base::py::strip(value.get_ref<const std::string&>());
    const std::size_t digits = s.starts_with('-') || s.starts_with('+') ? 1 : 0;
    // Needs at least one character after the sign, so a lone "-" is not a number. Underscores are
    // let through here, and parse_float then decides whether they stand where they may.
    if (s.size() > digits && s.find_first_not_of("0123456789_", digits) == std::string::npos &&
        base::py::parse_float(s))
      return s.starts_with('-') ? -1 : 1;
  }
  return std::nullopt;
}

}  // namespace

// Always returns a value inside the limits. With a range of 5 to 60 and a fallback of 15, for
// example, 3 gives 5, 1e30 gives 60 through beyond_int64, and "abc" gives 15. The fallback is
// clamped too.
int64_t clamp_setting(const Limit& limit, const ojson& value) {
  if (const auto v = base::py::to_int(value)) return std::clamp(*v, limit.low, limit.high);
  if (const auto side = beyond_int64(value)) return *side < 0 ? limit.low : limit.high;
  return std::clamp(limit.fallback, limit.low, limit.high);
}

base::Result<std::string> encrypt_str(const base::platform::SecretStore& store,
                                      std::string_view text) {
  // An empty token is stored as empty without asking the store, so clearing a login does not
  // depend on the store working.
  if (text.empty()) return std::string();
  auto blob = store.protect(text, TOKEN_DESCRIPTION, TOKEN_ENTROPY);
  if (!blob) return base::err(blob.error());
  // The protected form is raw bytes; base64 makes it fit a JSON string.
  return base::base64_encode(*blob);
}

// Every failure ends in an empty text, which callers treat as signed out. TOKEN_ENTROPY must be
// the value encrypt_str used, or tokens already stored become unreadable.
std::string decrypt_str(const base::platform::SecretStore& store, std::string_view stored) {
  if (stored.empty()) return "";
  const auto blob = base::base64_decode(stored);
  if (!blob) return "";
  auto plain = store.unprotect(*blob, TOKEN_ENTROPY);
  if (!plain || !base::utf8_valid(*plain)) return "";
  return std::move(*plain);
}

// Does not report failure by its result: bad text gives the defaults, and a missing key keeps its
// default. The reason is written to warn only when something is wrong, so the caller must pass an
// empty string and test it afterwards.
Settings parse_settings(std::string_view text, std::string* warn) {
  Settings s;
  const auto parsed = base::parse_json_limited(text, base::MAX_JSON_DEPTH);
  if (!parsed) {
    if (warn) *warn = base::why_not_json(text);
  } else if (!parsed->is_object()) {
    if (warn) *warn = base::NOT_A_JSON_OBJECT;
  } else {
    const ojson& j = *parsed;
    if (const ojson* v = base::field(j, "site_url")) s.site_url = text_or(*v, s.site_url);
    if (const ojson* v = base::field(j, "acc_dir")) s.acc_dir = text_or(*v, "");
    if (const ojson* v = base::field(j, "lang")) s.lang = clean_lang(*v);
    if (const ojson* v = base::field(j, "mode")) s.mode = clean_mode(*v);
    if (const ojson* v = base::field(j, "sync_on_start")) s.sync_on_start = base::py::truthy(*v);
    if (const ojson* v = base::field(j, "auto_sync")) s.auto_sync = base::py::truthy(*v);
    if (const ojson* v = base::field(j, "auto_sync_minutes"))
      s.auto_sync_minutes = clamp_setting(LIMITS[0], *v);
    if (const ojson* v = base::field(j, "cleanup")) s.cleanup = base::py::truthy(*v);
    if (const ojson* v = base::field(j, "cleanup_hours"))
      s.cleanup_hours = clamp_setting(LIMITS[1], *v);
    if (const ojson* v = base::field(j, "token")) s.token = text_or(*v, "");
    if (const ojson* v = base::field(j, "user")) s.user = v->is_object() ? *v : ojson(nullptr);
  }
  return s;
}

std::string dump_settings(const Settings& s) {
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw and the save
  // would be lost.
  const std::string text = s.to_json().dump(2, ' ', false, ojson::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    // A line break inside a value is already escaped by dump, so only the breaks of the layout get
    // a carriage return.
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

Config::Config(fs::path path, base::platform::SecretStore store, base::LogFn log)
    : path_(std::move(path)), store_(std::move(store)), log_(std::move(log)) {
  auto text = base::read_file(path_);
  std::error_code ec;
  if (!text) {
    // A missing file is a first start and passes silently. The link itself is examined, not its
    // target, so a dangling link counts as a file that cannot be read.
    if (fs::symlink_status(path_, ec).type() != fs::file_type::not_found) {
      log_("config.json не читается (" + text.error() + ") — беру настройки по умолчанию");
      base::MutexLock lock(mu_);
      broken_ = true;
      seen_ = std::string();
    }
    return;
  }
  std::string warn;
  Settings s = parse_settings(*text, &warn);
  if (!warn.empty())
    log_("config.json не читается (" + path_.string() + ": " + warn +
         ") — беру настройки по умолчанию");
  base::MutexLock lock(mu_);
  data_ = std::move(s);
  // The defaults are now in use, and the flag makes the next save copy the bad file aside before
  // it writes.
  broken_ = !warn.empty();
  seen_ = base::content_mark(*text);
}

// Returns a copy, so the caller can go on with it while another thread saves.
Settings Config::get() const {
  base::MutexLock lock(mu_);
  return data_;
}

ojson Config::public_json() const { return get().public_json(); }

// Changes next key by key and stops at the first refusal, with earlier keys already applied.
// Callers must therefore hand in a copy and drop it on an error. A value that is not an object
// changes nothing and is no error.
std::optional<ConfigError> Config::apply_(Settings& next, const ojson& values) {
  if (values.is_object()) {
    for (auto it = values.begin(); it != values.end(); ++it) {
      const std::string& key = it.key();
      const ojson& v = it.value();
      if (key == "auto_sync_minutes") {
        next.auto_sync_minutes = clamp_setting(LIMITS[0], v);
      } else if (key == "cleanup_hours") {
        next.cleanup_hours = clamp_setting(LIMITS[1], v);
      } else if (key == "site_url") {
        std::optional<std::string> url =
            v.is_string() ? clean_site_url(v.get<std::string>()) : std::nullopt;
        if (!url) return ConfigError{"site_url", "URL: https://…"};
        next.site_url = std::move(*url);
      } else if (key == "lang") {
        next.lang = clean_lang(v);
      } else if (key == "mode") {
        next.mode = clean_mode(v);
      } else if (key == "acc_dir") {
        // Null, false or an empty text all mean automatic choice; a truthy value that is no text
        // is kept as its JSON text.
        if (!base::py::truthy(v))
          next.acc_dir = "";
        else
          next.acc_dir = v.is_string() ? v.get<std::string>() : v.dump();
      } else if (key == "sync_on_start") {
        next.sync_on_start = base::py::truthy(v);
      } else if (key == "auto_sync") {
        next.auto_sync = base::py::truthy(v);
      } else if (key == "cleanup") {
        next.cleanup = base::py::truthy(v);
      }
      // token and user change only through set_login; other keys are not settings.
    }
  }
  return std::nullopt;
}

base::Result<void, ConfigError> Config::update(const ojson& values) {
  // Checked before anything waits: a refused address needs no lock.
  Settings probe;
  if (std::optional<ConfigError> refused = apply_(probe, values))
    return base::unexpected(std::move(*refused));
  // Taken before mu_, as in save and set_login. Waiting for another process then does not block
  // readers, and one common order keeps two writers from blocking each other.
  auto folder_lock = lock_folder_();
  if (!folder_lock) return base::unexpected(ConfigError{"save", folder_lock.error()});
  base::MutexLock lock(mu_);
  // Copied only now, under both locks, so a change that another thread has just saved is not
  // undone.
  Settings next = data_;
  (void)apply_(next, values);
  if (auto st = save_locked_(next); !st) return base::unexpected(ConfigError{"save", st.error()});
  data_ = std::move(next);
  return {};
}

base::Status Config::save() {
  auto folder_lock = lock_folder_();
  if (!folder_lock) return base::err(folder_lock.error());
  base::MutexLock lock(mu_);
  Settings s = data_;
  if (auto st = save_locked_(s); !st) return st;
  // The saved copy may have gained another process's values in save_locked_, so memory takes it
  // over.
  data_ = std::move(s);
  return base::ok();
}

// The lock is returned by value and lasts as long as the caller keeps it; the folder is created
// first because the lock file lies in it.
base::Result<base::platform::FileLock> Config::lock_folder_() const {
  const fs::path dir = path_.parent_path();
  std::error_code ec;
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) return base::err(base::failure_text(ec, dir.string()));
  auto lock = base::platform::FileLock::acquire(dir / DATA_LOCK_FILE);
  // A busy lock is reported against the settings file, which means more to the user than the lock
  // file's name.
  if (!lock)
    return base::err(lock.error().busy
                         ? base::failure_text(base::FailureKind::file_busy, path_.string())
                         : lock.error().text);
  return std::move(*lock);
}

// The caller must hold the folder lock and mu_. The argument is rewritten when the file has
// changed meanwhile, so the caller should store it only after success.
base::Status Config::save_locked_(Settings& s) {
  // Compared by content: a disk with coarse times, an inode number used again or a file
  // rewritten in place cannot hide another process's save.
  const base::FileLook look = base::look_at(path_);
  if (look.mark && look.mark != seen_) {
    // Saved by another process since: its settings, with what this save changes over them.
    // They are what the file was seen to hold, whether or not this write succeeds: a failed
    // save leaves them in memory, so the next save lays only its own change over them.
    seen_ = look.mark;
    std::string warn = look.bytes ? "" : look.bytes.error();
    Settings theirs = look.bytes ? parse_settings(*look.bytes, &warn) : Settings();
    if (warn.empty()) {
      ojson merged = theirs.to_json();
      // Only fields in which s differs from data_ are laid over the file. If memory has "ru", the
      // other process saved "en" and this save changes cleanup, the result keeps "en" and takes
      // the new cleanup.
      base::lay_changes(merged, data_.to_json(), s.to_json());
      s = parse_settings(merged.dump());
      // Must follow the merge, which still needs the old data_ to tell what this save changes.
      data_ = std::move(theirs);
    } else {
      log_("config.json не читается (" + path_.string() + ": " + warn +
           ") — записываю настройки этой программы");
      broken_ = true;
    }
  }
  if (broken_) {
    // The file that could not be read is the user's: its bytes stay beside it.
    auto kept = base::keep_bad_copy(path_, base::PRIVATE_FILE_MODE);
    // Without a copy there is no write, so the user's unreadable file is not lost.
    if (!kept) return base::err(kept.error());
    if (!kept->empty()) log_("config.json: прежний файл сохранён как " + kept->string());
  }
  const std::string text = dump_settings(s);
  if (auto st = base::write_file_atomic(path_, text, base::PRIVATE_FILE_MODE); !st) return st;
  // Marks our own write as known; otherwise the next save would take it for another process's.
  seen_ = base::content_mark(text);
  // Cleared only after the write: a failed one leaves the flag set, and the next attempt secures
  // the file again.
  broken_ = false;
  return base::ok();
}

std::string Config::token() const {
  std::string stored;
  {
    // Only the copy is made under the lock; decryption runs after it is released, so a slow store
    // does not hold up other threads.
    base::MutexLock lock(mu_);
    stored = data_.token;
  }
  return decrypt_str(store_, stored);
}

ojson Config::user() const {
  base::MutexLock lock(mu_);
  return data_.user.is_object() ? data_.user : ojson(nullptr);
}

base::Status Config::set_login(std::string_view token, const ojson& user) {
  // Encrypted before any lock is taken, so a failing store changes neither memory nor the file.
  auto stored = encrypt_str(store_, token);
  if (!stored) return base::err(stored.error());
  auto folder_lock = lock_folder_();
  if (!folder_lock) return base::err(folder_lock.error());
  base::MutexLock lock(mu_);
  Settings next = data_;
  next.token = std::move(*stored);
  next.user = user_record(user);
  if (auto st = save_locked_(next); !st) return st;
  data_ = std::move(next);
  return base::ok();
}

base::Status Config::clear_login() {
  // An empty token and a null user go through the same save as a sign-in. If it fails, the login
  // stays as it was and the temporaries are not touched.
  if (auto st = set_login("", nullptr); !st) return st;
  // A temporary that a killed save left beside the file may still hold the protected token.
  base::remove_stale_temporaries(path_);
  return base::ok();
}

}  // namespace livery
