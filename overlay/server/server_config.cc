#include "overlay/server/server_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <system_error>

#include "base/ascii.h"
#include "base/file.h"
#include "base/json_parse.h"
#include "base/py.h"
#include "base/utf8.h"

namespace overlay {

namespace fs = std::filesystem;

namespace {

Record make_default_config(bool pilot) {
  Record c = Record::object();
  c["acc_host"] = ACC_DEFAULT_HOST;
  c["acc_port"] = ACC_DEFAULT_PORT;
  c["acc_password"] = ACC_DEFAULT_PASSWORD;
  c["command_password"] = ACC_DEFAULT_COMMAND_PASSWORD;
  c["update_ms"] = ACC_DEFAULT_UPDATE_MS;
  c["http_port"] = pilot ? HTTP_PORT_PILOT : HTTP_PORT_BROADCAST;
  c["listen"] = "127.0.0.1";
  c["control_key"] = "";
  c["korvelta_url"] = "https://korvelta.ru";
  c["event_id"] = nullptr;
  c["live_key"] = "";
  c["game"] = "auto";
  c["lmu_host"] = "127.0.0.1";
  c["lmu_port"] = LMU_DEFAULT_PORT;
  c["lmu_hz"] = 5;
  return c;
}

std::string lower(std::string_view s) { return base::ascii_lower(base::py::strip(s)); }

constexpr const char* PORT_RANGE = "порт должен быть от 1 до 65535";
constexpr const char* LMU_PORT_RANGE = "порт должен быть от 1 до 65535 (0 — порт LMU по умолчанию)";
constexpr const char* UPDATE_MS_RANGE = "интервал должен быть от 1 до 2147483647 мс";
constexpr const char* GAME_VALUES = "нужно auto, acc или lmu";
constexpr const char* SITE_URL_FORM = "нужен адрес, начинающийся с http:// или https://";
constexpr const char* LISTEN_FORM = "нужен IP-адрес или имя хоста";

bool site_url(std::string_view url) {
  const std::string u = lower(url);
  return u.starts_with("http://") || u.starts_with("https://");
}

// An address the HTTP server can be asked to bind by its form: an IPv4 or IPv6 address, or a
// host name (letters, digits and hyphens in labels split by dots); every interface is 0.0.0.0
// or ::. An empty text is neither (and an empty KV_LISTEN counts as unset). Whether this
// machine has the address is told by the bind.
bool listen_form(const std::string& s) {
  if (s.empty()) return false;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) return true;
  if (s.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (label == 0 || label > 63) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-') {
      ++label;
    } else {
      return false;
    }
  }
  return true;
}

// Why a value of config.json cannot work for its key, "" when it can. The fall-backs the
// server's users make themselves are no refusal: LMU's empty host, an empty or 0 port (6397)
// and an empty or 0 rate (5 a second); http_port 0 asks for any free port.
std::string file_refusal(const ConfigKey& k, const Record& v) {
  const std::string_view key = k.key;
  switch (k.kind) {
    case ConfigKind::whole: {
      if (key == "lmu_port" && v.is_string() && v.get<std::string>().empty()) return "";
      const std::optional<int64_t> n = v.is_boolean() ? std::nullopt : base::py::to_int(v);
      if (!n) return "не число";
      if (key == "update_ms" && (*n < 1 || *n > INT32_MAX)) return UPDATE_MS_RANGE;
      if (key == "http_port" && (*n < 0 || *n > 65535))
        return "порт должен быть от 0 (любой свободный) до 65535";
      if (key == "lmu_port" && (*n < 0 || *n > 65535)) return LMU_PORT_RANGE;
      if (key == "acc_port" && (*n < 1 || *n > 65535)) return PORT_RANGE;
      return "";
    }
    case ConfigKind::fraction: {
      if (v.is_string() && v.get<std::string>().empty()) return "";
      const std::optional<double> f = v.is_boolean() ? std::nullopt : base::py::to_float(v);
      if (!f || !std::isfinite(*f)) return "не число";
      if (*f < 0) return "частота опроса не может быть меньше 0 (0 — 5 раз в секунду)";
      return "";
    }
    case ConfigKind::any:
      if (v.is_null() || v.is_string() || v.is_number_integer() || v.is_number_unsigned())
        return "";
      return "нужен номер события или null";
    case ConfigKind::text:
    case ConfigKind::boolean:
      break;
  }
  if (!v.is_string()) return "не текст";
  const std::string s = v.get<std::string>();
  if (key == "game" && s != "auto" && s != "acc" && s != "lmu") return GAME_VALUES;
  if (key == "korvelta_url" && !site_url(s)) return SITE_URL_FORM;
  if (key == "listen" && !listen_form(s)) return LISTEN_FORM;
  if (key == "acc_host" && base::py::strip(s).empty()) return "пустой адрес";
  return "";
}

// A value in a log line: a text as it is (an empty one as such), other JSON compact.
std::string shown(const Record& v) {
  if (v.is_string()) return v.get<std::string>().empty() ? "пустое значение" : v.get<std::string>();
  if (v.is_null()) return "пустое значение";
  return v.dump(-1, ' ', false, Record::error_handler_t::replace);
}

// The log line for a file value that cannot work and takes the default instead, naming the key
// and the value. A secret is never written into the log, not even one that does not fit.
std::string refusal_line(const ConfigKey& k, const Record& value, const std::string& why,
                         const Record& def) {
  const std::string key(k.key);
  if (k.secret) return "config.json: " + key + " — " + why + ", беру значение по умолчанию";
  return "config.json: " + key + " = " +
         value.dump(-1, ' ', false, Record::error_handler_t::replace) + " — " + why + ", беру " +
         shown(def);
}

}  // namespace

const Record DEFAULT_CONFIG = make_default_config(false);

Record default_config(bool pilot) { return make_default_config(pilot); }

Record load_json(const fs::path& path, const Record& defaults) {
  Record out = defaults;
  auto bytes = base::read_file(path);
  if (!bytes) return out;
  auto parsed = base::parse_json_limited(*bytes, base::MAX_JSON_DEPTH, base::JsonDepth::items);
  if (!parsed || !parsed->is_object()) return out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) out[it.key()] = it.value();
  return out;
}

Record load_json(base::KeptJsonFile& file, const Record& defaults) {
  Record out = defaults;
  std::optional<Record> parsed = file.read(base::MAX_JSON_DEPTH, base::JsonDepth::items);
  if (!parsed) return out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) out[it.key()] = it.value();
  return out;
}

namespace {

std::string json_text(const Record& data) {
  return data.dump(2, ' ', false, Record::error_handler_t::replace);
}

mode_t file_mode(bool private_file) {
  return private_file ? base::PRIVATE_FILE_MODE : base::DEFAULT_FILE_MODE;
}

}  // namespace

base::Status save_json(const fs::path& path, const Record& data, bool private_file) {
  return base::write_file_atomic(path, json_text(data), file_mode(private_file));
}

base::Status save_json(base::KeptJsonFile& file, const Record& data, bool private_file) {
  return file.write(json_text(data), file_mode(private_file));
}

base::Status save_json(base::KeptJsonFile::Change& change, const Record& data, bool private_file) {
  return change.write(json_text(data), file_mode(private_file));
}

Record merged_json(const Record& defaults, const Record& theirs, const Record& before,
                   const Record& after) {
  Record out = defaults;
  for (auto it = theirs.begin(); it != theirs.end(); ++it) out[it.key()] = it.value();
  base::lay_changes(out, before, after);
  return out;
}

std::string env_name(std::string_view key) {
  std::string name = "KV_";
  for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

base::Result<Record> convert_override(ConfigKind kind, std::string_view text) {
  switch (kind) {
    case ConfigKind::whole: {
      auto v = base::py::parse_int(text);
      if (!v) return base::err("нужно целое число");
      return Record(*v);
    }
    case ConfigKind::fraction: {
      auto v = base::py::parse_float(text);
      if (!v || !std::isfinite(*v)) return base::err("нужно число");
      return Record(*v);
    }
    case ConfigKind::boolean: {
      std::string s = lower(text);
      if (s == "1" || s == "true" || s == "yes" || s == "on") return Record(true);
      if (s == "0" || s == "false" || s == "no" || s == "off") return Record(false);
      return base::err("нужно 1/0, true/false, yes/no или on/off");
    }
    case ConfigKind::text:
    case ConfigKind::any:
      break;
  }
  return Record(std::string(text));
}

namespace {

// Why a converted override does not fit its key, "" when it does. LMU's port 0 and any rate
// are taken: the LMU client falls back to 6397, and to 5 a second for a rate of 0 or less, and
// keeps the rate within 1..20 (override_notes says so in the log).
std::string override_refusal(std::string_view key, const Record& v) {
  if (key == "game") {
    const std::string g = v.get<std::string>();
    if (g != "auto" && g != "acc" && g != "lmu") return GAME_VALUES;
  } else if (key == "update_ms") {
    const int64_t ms = v.get<int64_t>();
    if (ms < 1 || ms > INT32_MAX) return UPDATE_MS_RANGE;
  } else if (key == "lmu_port") {
    const int64_t p = v.get<int64_t>();
    if (p < 0 || p > 65535) return LMU_PORT_RANGE;
  } else if (key.ends_with("_port")) {
    const int64_t p = v.get<int64_t>();
    if (p < 1 || p > 65535) return PORT_RANGE;
  } else if (key == "korvelta_url") {
    if (!site_url(v.get<std::string>())) return SITE_URL_FORM;
  } else if (key == "listen") {
    if (!listen_form(v.get<std::string>())) return LISTEN_FORM;
  }
  return "";
}

}  // namespace

std::vector<std::string> override_notes(const Record& overrides) {
  std::vector<std::string> notes;
  if (overrides.contains("lmu_port") && overrides["lmu_port"] == 0)
    notes.push_back("KV_LMU_PORT = 0: порт WebUI LMU по умолчанию, " +
                    std::to_string(LMU_DEFAULT_PORT));
  if (overrides.contains("lmu_hz")) {
    const double hz = overrides["lmu_hz"].get<double>();
    if (hz <= 0)
      notes.push_back("KV_LMU_HZ = " + overrides["lmu_hz"].dump() +
                      ": опрос LMU по умолчанию, 5 раз в секунду");
    else if (hz < 1)
      notes.push_back("KV_LMU_HZ = " + overrides["lmu_hz"].dump() +
                      ": опрос LMU не реже 1 раза в секунду — беру 1");
    else if (hz > 20)
      notes.push_back("KV_LMU_HZ = " + overrides["lmu_hz"].dump() +
                      ": опрос LMU не чаще 20 раз в секунду — беру 20");
  }
  return notes;
}

base::Result<Record> env_overrides(const Env& env) {
  Record out = Record::object();
  for (const ConfigKey& k : CONFIG_KEYS) {
    std::string name = env_name(k.key);
    auto it = env.find(name);
    if (it == env.end() || it->second.empty()) continue;
    auto v = convert_override(k.kind, it->second);
    if (!v) {
      std::string shown = k.secret ? "" : " = «" + base::utf8_replace_invalid(it->second) + "»";
      return base::err("Переменная окружения " + name + shown + ": " + v.error());
    }
    if (std::string why = override_refusal(k.key, *v); !why.empty())
      return base::err("Переменная окружения " + name + " = «" +
                       base::utf8_replace_invalid(it->second) + "»: " + why);
    out[std::string(k.key)] = std::move(*v);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

ServerConfig::ServerConfig(fs::path path, Record defaults, base::LogFn log)
    : path_(std::move(path)),
      defaults_(std::move(defaults)),
      log_(log),
      file_(path_, std::move(log)) {
  kept_ = defaults_;
  effective_ = defaults_;
}

ConfigLoad ServerConfig::load() {
  ConfigLoad out;
  std::error_code ec;
  out.existed = fs::exists(path_, ec);
  Record file = load_json(file_, defaults_);
  Record effective = file;
  out.bad = refuse_bad_values_(file, effective);
  {
    base::MutexLock g(mu_);
    kept_ = file;
    effective_ = effective;
  }
  {
    base::MutexLock g(save_mu_);
    saved_ = kept();
  }
  if (!out.existed) out.written = save();
  return out;
}

std::vector<std::string> ServerConfig::refuse_bad_values_(const Record& file,
                                                          Record& effective) const {
  std::vector<std::string> lines;
  for (const ConfigKey& k : CONFIG_KEYS) {
    const std::string key(k.key);
    if (!file.contains(key)) continue;
    const std::string why = file_refusal(k, file[key]);
    if (why.empty()) continue;
    const Record def = defaults_.contains(key) ? defaults_[key] : Record();
    lines.push_back(refusal_line(k, file[key], why, def));
    effective[key] = def;
  }
  return lines;
}

void ServerConfig::apply_overrides(const Record& overrides) {
  base::MutexLock g(mu_);
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    effective_[it.key()] = it.value();
    overridden_.insert(it.key());
  }
}

Record ServerConfig::get(std::string_view key) const {
  base::MutexLock g(mu_);
  auto it = effective_.find(std::string(key));
  return it == effective_.end() ? Record() : *it;
}

std::string ServerConfig::text(std::string_view key) const {
  Record v = get(key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, Record::error_handler_t::replace);
}

std::optional<int64_t> ServerConfig::whole(std::string_view key) const {
  return base::py::to_int(get(key));
}

std::optional<double> ServerConfig::fraction(std::string_view key) const {
  auto v = base::py::to_float(get(key));
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

Record ServerConfig::effective() const {
  base::MutexLock g(mu_);
  return effective_;
}

Record ServerConfig::kept() const {
  base::MutexLock g(mu_);
  return kept_locked_();
}

Record ServerConfig::kept_locked_() const {
  Record out = Record::object();
  for (auto it = kept_.begin(); it != kept_.end(); ++it)
    if (!it.key().starts_with("_")) out[it.key()] = it.value();
  return out;
}

void ServerConfig::set(std::string_view key, Record value) {
  base::MutexLock g(mu_);
  std::string k(key);
  if (!k.starts_with("_")) kept_[k] = value;
  overridden_.erase(k);
  effective_[k] = std::move(value);
}

base::Status ServerConfig::save() {
  uint64_t called = 0;
  {
    base::MutexLock m(mu_);
    called = looks_;
  }
  // One writer at a time, each writing the values of the moment it writes: the last save
  // leaves the latest values on disk, never an older copy taken before another save's. A save
  // that waited behind one which took the values and looked at the file after it was called
  // takes that one's answer: no save waits for config.json's lock more than twice.
  base::MutexLock g(save_mu_);
  if (last_look_ > called) return last_save_;
  auto change = file_.change(base::MAX_JSON_DEPTH, base::JsonDepth::items);
  Record mine;
  uint64_t look = 0;
  {
    base::MutexLock m(mu_);
    mine = kept_locked_();
    look = ++looks_;
  }
  last_look_ = look;
  if (!change.theirs()) {
    last_save_ = save_json(change, mine, true);
    if (last_save_) saved_ = mine;
    return last_save_;
  }
  // Another server saved since: its values, with the keys set here since the last save over
  // them. What it changed is taken here too, unless this process set the key meanwhile.
  const Record merged = merged_json(defaults_, *change.theirs(), saved_, mine);
  base::Status st = save_json(change, merged, true);
  std::vector<std::string> refused;
  {
    base::MutexLock m(mu_);
    for (auto it = merged.begin(); it != merged.end(); ++it) {
      const std::string& key = it.key();
      if (mine.contains(key) && mine[key] == it.value()) continue;
      if (kept_.contains(key) != mine.contains(key) ||
          (mine.contains(key) && kept_[key] != mine[key]))
        continue;  // set again since kept() was taken
      kept_[key] = it.value();
      if (overridden_.contains(key)) continue;
      const ConfigKey* k = nullptr;
      for (const ConfigKey& c : CONFIG_KEYS)
        if (c.key == key) k = &c;
      // A value that cannot work falls back to the default, and is logged, as on load.
      const std::string why = k == nullptr ? "" : file_refusal(*k, it.value());
      if (why.empty() || !defaults_.contains(key)) {
        effective_[key] = it.value();
      } else {
        effective_[key] = defaults_[key];
        refused.push_back(refusal_line(*k, it.value(), why, defaults_[key]));
      }
    }
  }
  if (log_)
    for (const std::string& line : refused) log_(line);
  // The file holds what was written, or, when the write failed, theirs: the keys set here
  // since the last save stay the difference that the next save writes, and none of theirs
  // counts as set here.
  saved_ =
      st ? merged : merged_json(defaults_, *change.theirs(), Record::object(), Record::object());
  last_save_ = st;
  return st;
}

std::vector<std::string> ServerConfig::secrets() const {
  std::vector<std::string> out;
  for (const ConfigKey& k : CONFIG_KEYS) {
    if (!k.secret) continue;
    std::string v = text(k.key);
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

namespace {

bool stream_open(std::FILE* f) { return f != nullptr && ::fcntl(::fileno(f), F_GETFD) != -1; }

}  // namespace

Logger::Logger(fs::path file, const base::Clock& clock, std::FILE* out)
    : file_(std::move(file)), clock_(clock), out_(stream_open(out) ? out : nullptr) {}

std::string Logger::console_line(double wall, const std::string& msg) {
  return base::format_local_time(wall, "%H:%M:%S") + " " + msg;
}

std::string Logger::file_line(double wall, const std::string& msg) {
  return base::format_local_time(wall, "%Y-%m-%d") + " " + console_line(wall, msg);
}

void Logger::set_secrets(std::vector<std::string> secrets) {
  base::MutexLock g(mu_);
  secrets_.clear();
  for (std::string& s : secrets)
    if (s.size() >= 4) secrets_.push_back(std::move(s));
}

std::string Logger::mask(const std::string& msg) const {
  std::string out = msg;
  for (const std::string& s : secrets_) {
    for (size_t pos = out.find(s); pos != std::string::npos; pos = out.find(s, pos + 3))
      out.replace(pos, s.size(), "***");
  }
  return out;
}

void Logger::log(const std::string& msg) const {
  double wall = clock_.now_wall();
  base::MutexLock g(mu_);
  std::string text = mask(base::utf8_replace_invalid(msg));
  if (out_ != nullptr) {
    std::string line = console_line(wall, text) + "\n";
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }
  // One append of the whole line, so that two servers sharing the data folder never
  // interleave inside a line.
  std::string line = file_line(wall, text) + "\n";
  // A FIFO or a folder under the log's name is no log: the line then goes to the console only.
  auto fd = base::open_append(file_);
  if (!fd) return;
  ssize_t n = ::write(fd->get(), line.data(), line.size());
  (void)n;
}

// ---- ServerSettings --------------------------------------------------------------------------

ServerSettings ServerSettings::read(const ServerConfig& cfg) {
  auto clamped = [](int64_t v, int64_t lo, int64_t hi) {
    return static_cast<int>(std::clamp<int64_t>(v, lo, hi));
  };
  ServerSettings s;
  s.listen = cfg.text("listen");
  s.http_port = cfg.whole("http_port");
  s.http_port_text = cfg.text("http_port");
  s.control_key = cfg.text("control_key");
  s.allowed_hosts = cfg.get("allowed_hosts");
  s.acc_host = cfg.text("acc_host");
  s.update_ms = clamped(cfg.whole("update_ms").value_or(ACC_DEFAULT_UPDATE_MS), 0, INT_MAX);
  s.lmu_host = cfg.text("lmu_host");
  s.lmu_port = clamped(cfg.whole("lmu_port").value_or(LMU_DEFAULT_PORT), 0, 65535);
  s.lmu_hz = cfg.fraction("lmu_hz").value_or(LMU_DEFAULT_HZ);
  s.pilot_hz =
      static_cast<double>(base::py::to_int(cfg.get("pilot_hz")).value_or(PILOT_DEFAULT_HZ));
  return s;
}

}  // namespace overlay
