#pragma once
// Configuration of korvelta-server: the built-in defaults (DEFAULT_CONFIG, DEFAULT_UI,
// PILOT_UI), the JSON file helpers every server file uses (load_json, save_json), the
// KV_<KEY> environment overrides converted by the kind of each key, the configuration
// object itself (ServerConfig) and the log of the process (Logger).
//
// ServerConfig keeps two layers: the values config.json holds (the file over the defaults,
// plus what the program changes at run time) and the effective values (those with the
// environment overrides and the run-time keys "_..." laid over). Only the first layer is ever
// written, so an override never reaches the file.
//
// Thread-safety: ServerConfig and Logger are safe to use from any thread; every reader of
// ServerConfig gets a whole value. The constant tables are immutable after static
// initialisation (do not read them from other static initialisers).

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/kept_json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/secret.h"
#include "overlay/game/game.h"
#include "overlay/race/page_settings.h"

namespace overlay {

// ACC broadcasting defaults of the server, shared with the bridge, which falls back to them
// when ACC's own settings file has none. "sandtrap" is the connection password that ACC's
// broadcasting setup documents; it is a setting like any other (config.json, KV_ACC_PASSWORD).
inline constexpr const char* ACC_DEFAULT_HOST = "127.0.0.1";
inline constexpr int ACC_DEFAULT_PORT = 9000;
inline constexpr const char* ACC_DEFAULT_PASSWORD = "sandtrap";
inline constexpr const char* ACC_DEFAULT_COMMAND_PASSWORD = "";
inline constexpr int ACC_DEFAULT_UPDATE_MS = 100;

inline constexpr int HTTP_PORT_BROADCAST = 8765;
inline constexpr int HTTP_PORT_PILOT = 8767;
inline constexpr int LMU_DEFAULT_PORT = 6397;
inline constexpr double LMU_DEFAULT_HZ = 5;
inline constexpr int PILOT_DEFAULT_HZ = 30;

// User-Agent of every request to the site.
inline constexpr const char* UA = "KORVELTA-Overlay/1.0";

// How the value of a configuration key is used, and so how its override converts.
enum class ConfigKind {
  whole,     // a whole number (ports, intervals)
  fraction,  // a number with a fraction
  text,      // a text
  any,       // a text or null (event_id: the site takes it either way)
  boolean,   // true/false, 1/0, yes/no, on/off
};

struct ConfigKey {
  std::string_view key;
  ConfigKind kind;
  bool secret;  // never logged; kept out of log lines by Logger
};

// The keys of DEFAULT_CONFIG in their order, with their kinds.
inline constexpr std::array<ConfigKey, 15> CONFIG_KEYS = {{
    {"acc_host", ConfigKind::text, false},
    {"acc_port", ConfigKind::whole, false},
    {"acc_password", ConfigKind::text, true},
    {"command_password", ConfigKind::text, true},
    {"update_ms", ConfigKind::whole, false},
    {"http_port", ConfigKind::whole, false},
    {"listen", ConfigKind::text, false},
    {"control_key", ConfigKind::text, true},
    {"korvelta_url", ConfigKind::text, false},
    {"event_id", ConfigKind::any, false},
    {"live_key", ConfigKind::text, true},
    {"game", ConfigKind::text, false},
    {"lmu_host", ConfigKind::text, false},
    {"lmu_port", ConfigKind::whole, false},
    {"lmu_hz", ConfigKind::fraction, false},
}};

// The built-in configuration of broadcast mode (http_port 8765).
extern const Record DEFAULT_CONFIG;

// DEFAULT_CONFIG for the mode: in pilot mode http_port is 8767.
Record default_config(bool pilot);

// The environment of the process as far as the server reads it: variable name to value.
using Env = std::map<std::string, std::string>;

// Reads the file as UTF-8 JSON and returns `defaults` with the file's top-level keys laid over
// them (a key of the file replaces the default's value whole). A missing or unreadable file,
// text that is not JSON (or nested too deeply) or JSON that is not an object gives a copy of
// `defaults`.
Record load_json(const std::filesystem::path& path, const Record& defaults);
// The same through a kept file, which warns about a file that is there but cannot be read or
// parsed and keeps a copy of it before the first write over it.
Record load_json(base::KeptJsonFile& file, const Record& defaults);

// Writes `data` as JSON indented by 2, non-ASCII characters as themselves (invalid UTF-8
// replaced), through a temporary sibling renamed over `path`. `private_file` makes the file
// readable by this user only (files that hold passwords or keys).
base::Status save_json(const std::filesystem::path& path, const Record& data,
                       bool private_file = false);
base::Status save_json(base::KeptJsonFile& file, const Record& data, bool private_file = false);
base::Status save_json(base::KeptJsonFile::Change& change, const Record& data,
                       bool private_file = false);
// The values to hold after a change of a file that another process changed meanwhile: the
// defaults with theirs (its top-level keys) laid over them, then what changed from before to
// after (base::lay_changes).
Record merged_json(const Record& defaults, const Record& theirs, const Record& before,
                   const Record& after);

// Converts the text of an override by the kind of its key. An error text says why.
base::Result<Record> convert_override(ConfigKind kind, std::string_view text);

// The environment overrides: for each key of CONFIG_KEYS, in order, whose variable KV_<KEY>
// (the key in capitals) is set and not empty, its converted value. A value that does not
// convert stops the start-up: the error names the variable (and shows the value unless the
// key is a secret).
base::Result<Record> env_overrides(const Env& env);

// Log lines for overrides the game clients take in their own way: LMU's port 0 (its default
// port) and a rate of 0 (5 a second) or outside 1..20 (kept within it).
std::vector<std::string> override_notes(const Record& overrides);

// The name of the override variable of a key: "KV_" + the key in capitals.
std::string env_name(std::string_view key);

// Outcome of ServerConfig::load, for the log.
struct ConfigLoad {
  bool existed = false;          // config.json was there before the start
  base::Status written;          // writing the defaults when it was missing
  std::vector<std::string> bad;  // log lines for file values that cannot work
};

class ServerConfig {
 public:
  // Over `path` (config.json) with the mode's defaults; holds the defaults until load().
  // log: where a config.json that cannot be read or parsed is reported, and a value another
  // process saved that cannot work, taken at a save.
  ServerConfig(std::filesystem::path path, Record defaults, base::LogFn log = base::no_log());

  // Reads config.json over the defaults; when it does not exist, writes the result to it.
  // A file value of a key of CONFIG_KEYS that cannot work (of another type, a number out of
  // its range, a game other than auto, acc or lmu, a site address without http:// or
  // https://, a listen address that is neither an IP address nor a host name, an empty
  // acc_host) falls back to the default in the effective layer (the file is left as it is)
  // and is reported in `bad`, naming the key and the value (a secret's value is not shown).
  ConfigLoad load() EXCLUDES(save_mu_, mu_);

  // Lays the environment overrides over the effective values only.
  void apply_overrides(const Record& overrides) EXCLUDES(mu_);

  // Effective values. get() gives null for an unknown key.
  Record get(std::string_view key) const EXCLUDES(mu_);
  // Text of a value: a text as it is, null as "", other JSON as compact JSON.
  std::string text(std::string_view key) const EXCLUDES(mu_);
  // Whole number (Python's int() rules) or fraction of a value; nullopt when it does not
  // convert or is absent.
  std::optional<int64_t> whole(std::string_view key) const EXCLUDES(mu_);
  std::optional<double> fraction(std::string_view key) const EXCLUDES(mu_);
  // All effective values, run-time keys included.
  Record effective() const EXCLUDES(mu_);
  // What save() writes: the file's values over the defaults and the values set at run time.
  Record kept() const EXCLUDES(mu_);

  // Sets a value at run time. A key that begins with "_" is run-time only and never written;
  // any other changes both layers (it replaces an environment override of the key) and is
  // written by the next save().
  void set(std::string_view key, Record value) EXCLUDES(mu_);
  // Writes kept() to config.json (readable by this user only: it holds passwords and keys).
  // When another process (a second server on the data folder) wrote the file since this one
  // last read or wrote it, only the keys set here since the last save go over its values, and
  // its values are taken into both layers (except where an override of the environment holds),
  // also when the write then fails; one of them that cannot work takes the default in the
  // effective layer and is logged as load() reports it. The wait for the file's lock is bounded: a
  // save that cannot take it fails as busy, and what it would have written stays to write next
  // time.
  base::Status save() EXCLUDES(save_mu_, mu_);

  // The current non-empty values of the secret keys (for Logger::set_secrets).
  std::vector<std::string> secrets() const EXCLUDES(mu_);

  const std::filesystem::path& path() const { return path_; }

 private:
  // The lines for the file's values that cannot work; each of them takes the default in
  // `effective`.
  std::vector<std::string> refuse_bad_values_(const Record& file, Record& effective) const;
  Record kept_locked_() const REQUIRES(mu_);

  const std::filesystem::path path_;
  const Record defaults_;
  const base::LogFn log_;
  mutable base::KeptJsonFile file_;
  mutable base::Mutex save_mu_;  // serialises save(); taken before mu_
  mutable base::Mutex mu_ ACQUIRED_AFTER(save_mu_);
  Record kept_ GUARDED_BY(mu_);
  Record effective_ GUARDED_BY(mu_);
  std::set<std::string> overridden_ GUARDED_BY(mu_);  // keys an override holds in effective_
  uint64_t looks_ GUARDED_BY(mu_) = 0;                // saves that took kept() so far
  Record saved_ GUARDED_BY(save_mu_);  // what config.json was last seen to hold (kept() form)
  uint64_t last_look_ GUARDED_BY(save_mu_) = 0;  // the number of the last save's take
  base::Status last_save_ GUARDED_BY(save_mu_);  // how that save went
};

// The settings of config.json that the server reads as typed values, taken from a
// ServerConfig's effective values (file, defaults and overrides) in one place, with the
// defaults and bounds of each key. The keys that change while the server runs are read from
// ServerConfig where they are used: event_id, game, acc_port, acc_password, command_password
// (the broadcasting settings check and the rejection recovery set them), and the site's
// korvelta_url and live_key, which SiteSync reads for each request.
struct ServerSettings {
  std::string listen;                // the HTTP server's address; "" for every interface
  std::optional<int64_t> http_port;  // nullopt when it is no whole number
  std::string http_port_text;        // as written, for the error that names it
  base::Secret control_key;          // empty for none
  Record allowed_hosts;              // more names the HTTP server answers to
  std::string acc_host;
  int update_ms = ACC_DEFAULT_UPDATE_MS;  // 0..INT_MAX
  std::string lmu_host;
  int lmu_port = LMU_DEFAULT_PORT;  // 0..65535
  double lmu_hz = LMU_DEFAULT_HZ;
  double pilot_hz = PILOT_DEFAULT_HZ;  // config.json only: 30 when absent or no whole number

  static ServerSettings read(const ServerConfig& cfg);
};

// The log of the process. Each line is the local time of day "%H:%M:%S", a blank and the
// message; it goes to standard output (flushed, when the process has one) and, with the local
// date "%Y-%m-%d" and a blank in front, is appended to the log file. Failures of the file are
// ignored. Known secret values are masked in every line.
class Logger {
 public:
  // `out` may be null (no standard output); a closed descriptor also counts as none.
  Logger(std::filesystem::path file, const base::Clock& clock, std::FILE* out = stdout);
  void log(const std::string& msg) const EXCLUDES(mu_);
  // Values that must never appear in a line (passwords, keys). Values shorter than four
  // characters are not masked: they would mangle ordinary text.
  void set_secrets(std::vector<std::string> secrets) EXCLUDES(mu_);

  // The two line forms, for a wall time in seconds since the epoch (local time zone).
  static std::string console_line(double wall, const std::string& msg);
  static std::string file_line(double wall, const std::string& msg);

 private:
  std::string mask(const std::string& msg) const REQUIRES(mu_);

  const std::filesystem::path file_;
  const base::Clock& clock_;
  std::FILE* const out_;
  mutable base::Mutex mu_;  // one whole line per call, in both places
  std::vector<std::string> secrets_ GUARDED_BY(mu_);
};

}  // namespace overlay
