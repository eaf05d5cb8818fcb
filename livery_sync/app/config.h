#pragma once
// The settings of korvelta-livery-sync in config.json in its data folder: the site address,
// the ACC folder, the language, the sync mode and switches, the cleanup delay, and the
// sign-in (the site token, protected, and the signed-in user). Every value is tested or
// clamped when it comes in, so the rest of the program reads settings without further checks.
//
// config.json: one JSON object with exactly the eleven keys of Settings in their order, UTF-8
// without a byte-order mark, indented by 2 blanks, non-ASCII as it is, CR LF line ends and no
// line end after the closing brace; written 0600 through an atomic replace while the data
// folder's lock (DATA_LOCK_FILE, the one Registry::save takes) is held; a save lays its change
// over what another process on the data folder saved meanwhile. A config.json that is
// there but cannot be read or is no JSON object is kept as config.json.bad (base::keep_bad_copy) by
// the first save that writes over it.
//
// The token is never stored in the clear: "token" holds the Base64 text (with padding) of a
// blob of base::platform::SecretStore, bound to TOKEN_DESCRIPTION and TOKEN_ENTROPY. A blob
// that cannot be read back (another user or machine, a damaged file) reads as "" (signed out).
//
// Thread-safety: every member is safe from any thread; mu_ guards the settings and is held
// across a save, so a save never interleaves with an update. Lock order: the data folder's
// lock, then mu_: a change waits for the folder's lock (a bounded wait; one that another
// process holds for the whole of it fails the save as busy) before it takes mu_, so get() and
// the other readers never wait for another process. Config never calls the registry, so it
// never waits inside a registry save.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/kept_json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/platform/file_lock.h"
#include "base/platform/secret_store.h"
#include "base/result.h"

namespace livery {

using ojson = nlohmann::ordered_json;

inline constexpr const char* CONFIG_FILE = "config.json";
inline constexpr const char* TOKEN_DESCRIPTION = "KORVELTA Livery Sync";
// 31 ASCII bytes mixed into every token blob.
inline constexpr std::string_view TOKEN_ENTROPY = "KORVELTA.LiverySync/token-v1.k9";
static_assert(TOKEN_ENTROPY.size() == 31);
inline constexpr std::size_t MAX_SITE_URL = 200;

// The bounds of the whole-number settings, both ends included.
struct Limit {
  const char* key;
  int64_t low;
  int64_t high;
  int64_t fallback;
};
inline constexpr Limit LIMITS[] = {{"auto_sync_minutes", 1, 1440, 10},
                                   {"cleanup_hours", 1, 720, 24}};

struct Settings {
  std::string site_url;  // DEFAULT_SITE
  std::string acc_dir;   // "" for the automatic ACC folder
  std::string lang = "ru";
  std::string mode;  // "", "races" or "all"
  bool sync_on_start = true;
  bool auto_sync = true;
  int64_t auto_sync_minutes = 10;
  bool cleanup = true;
  int64_t cleanup_hours = 24;
  std::string token;     // "" or the protected token in Base64
  ojson user = nullptr;  // null or {"id", "name"}

  Settings();
  ojson to_json() const;      // the eleven keys in order
  ojson public_json() const;  // every key but token
  bool operator==(const Settings&) const = default;
};

// Why update() refused: code "site_url" for an address that fails its check (nothing was
// changed), "save" when the file could not be written (nothing was changed either).
struct ConfigError {
  std::string code;
  std::string detail;
};

// The tested and trimmed site address, or nullopt: surrounding white space and every trailing
// "/" go; the rest must begin with "https://" or "http://" (lower case), hold no blank and be
// at most MAX_SITE_URL characters long.
std::optional<std::string> clean_site_url(std::string_view url);

// Whole-number reading of a setting, cut to its range; the key's fallback when unreadable.
int64_t clamp_setting(const Limit& limit, const ojson& value);

// The token as stored: Base64 of its protected UTF-8 bytes ("" for ""); and back ("" on every
// failure: bad Base64, a foreign or damaged blob, bytes that are not UTF-8).
base::Result<std::string> encrypt_str(const base::platform::SecretStore& store,
                                      std::string_view text);
std::string decrypt_str(const base::platform::SecretStore& store, std::string_view stored);

// The settings of a file's text (the defaults for anything unusable), as load reads them; the
// warning text for a file that is not JSON goes to warn.
Settings parse_settings(std::string_view text, std::string* warn = nullptr);
// The file's text for settings.
std::string dump_settings(const Settings& s);

class Config {
 public:
  // Loads path (a missing file gives the defaults, silently; one that cannot be read or is no
  // JSON object gives them with a warning to log); the store seals the token.
  explicit Config(std::filesystem::path path,
                  base::platform::SecretStore store = base::platform::SecretStore(),
                  base::LogFn log = base::no_log());
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  const std::filesystem::path& path() const { return path_; }

  Settings get() const EXCLUDES(mu_);
  ojson public_json() const EXCLUDES(mu_);

  // Checks every value first, then stores and saves them all, or changes nothing. Keys that
  // are not settings, and token and user, are skipped; saves also when nothing changed.
  base::Result<void, ConfigError> update(const ojson& values) EXCLUDES(mu_);
  base::Status save() EXCLUDES(mu_);

  // The token in the clear, read back at every call; "" when signed out or unreadable.
  std::string token() const EXCLUDES(mu_);
  bool signed_in() const { return !token().empty(); }
  // The stored user when it is an object, else null.
  ojson user() const EXCLUDES(mu_);
  // Stores the protected token ("" for an empty one) and {id, name} of user (null for a
  // missing or empty user), then saves; on a failure nothing changes.
  base::Status set_login(std::string_view token, const ojson& user) EXCLUDES(mu_);
  base::Status clear_login() EXCLUDES(mu_);

 private:
  // Writes s; a file that was there but could not be read is first kept beside it
  // (keep_bad_copy), and when that fails nothing is written. When another process (the window
  // and --serve, or two --serve, on one data folder) saved the file since this one last read
  // or wrote it, only the keys s changes from data_ go over the file's settings, s becomes
  // what was written and data_ what the file held (the caller takes s on success). The caller
  // holds the data folder's lock.
  base::Status save_locked_(Settings& s) REQUIRES(mu_);
  // Takes the data folder's lock (making the folder when it is missing) for one save.
  base::Result<base::platform::FileLock> lock_folder_() const;
  // Lays values over next as update() takes them; the refusal of a bad site_url.
  static std::optional<ConfigError> apply_(Settings& next, const ojson& values);

  const std::filesystem::path path_;
  const base::platform::SecretStore store_;
  base::LogFn log_;
  mutable base::Mutex mu_;
  Settings data_ GUARDED_BY(mu_);
  bool broken_ GUARDED_BY(mu_) = false;              // the file on disk could not be read at load
  std::optional<std::string> seen_ GUARDED_BY(mu_);  // base::FileLook::mark as last read or written
};

}  // namespace livery
