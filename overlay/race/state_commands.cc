// The control commands of the director's page and the desktop hosts: one dispatcher over a
// table of commands, the cleaning of the page settings the pages send, and the preset
// commands. Everything runs under the model's lock (command() takes it for the whole
// command, the preset store's lock is taken inside it).
//
// Argument failures (a required argument missing, a value that does not convert to the
// number a command needs, a body nested too deeply) are not answered here: command() returns
// them as errors and the HTTP layer answers {"ok": false, "error": text}. Their texts follow
// the conversion messages the page settings use elsewhere ("invalid literal for int() ...").
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/py.h"
#include "base/utf8.h"
#include "overlay/race/presets.h"
#include "overlay/race/state.h"

namespace overlay {

namespace py = base::py;

namespace {

const char* const MSG_UNKNOWN = "неизвестная команда";
const char* const MSG_NO_CAR = "нет такой машины";
const char* const MSG_NO_INCIDENT = "нет такого инцидента";
const char* const MSG_NO_PRESET = "нет такого конфига";
const char* const MSG_TOO_DEEP = "слишком глубокая вложенность данных";

// A command body may carry a whole presets file in `data`, which the store accepts up to
// MAX_IMPORT_DEPTH levels deep.
constexpr int MAX_COMMAND_DEPTH = MAX_IMPORT_DEPTH + 1;

constexpr std::size_t UI_KEY_CHARS = 40;
constexpr std::size_t MAX_WINDOWS = 80;
constexpr std::size_t WINDOW_CHARS = 160;
constexpr double FLAG_TEST_S = 6.0;

// The log line of a game command that failed: the failure's kind and text. A client refuses
// a command whose values its wire cannot carry; exceptions are named by what went wrong.
const char* const VALUE_ERROR = "ValueError";
std::string not_sent(const char* kind, const std::string& text) {
  return std::string("Команда ACC не отправлена: ") + kind + ": " + text;
}

Record ok_reply() { return Record{{"ok", true}}; }
Record fail_reply() { return Record{{"ok", false}}; }
Record fail_reply(const std::string& error) { return Record{{"ok", false}, {"error", error}}; }

// The reply to a change of the page settings, which are written to a kept file: ok, or the
// failure of the write (the change itself stays in memory), or the refusal of a bound.
Record saved_reply(const base::Status& saved) {
  return saved ? ok_reply() : fail_reply(saved.error());
}

// A whole number: a number cut towards zero (booleans count as 1 and 0), or a text that
// spells a whole number.
base::Result<int64_t> to_whole(const Record& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return base::err(py::int_error(v));
    const double lim = 9.2e18;
    return static_cast<int64_t>(std::trunc(std::clamp(d, -lim, lim)));
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (auto i = py::to_int(v)) return *i;
  return base::err(py::int_error(v));
}

// A fraction: a number, or a text that spells one.
base::Result<double> to_fraction(const Record& v) {
  if (auto f = py::to_float(v)) return *f;
  return base::err(py::float_error(v));
}

// The text of a missing required argument.
base::Error missing(const char* key) { return base::err(py::repr(key)); }

base::Result<int64_t> whole_arg(const Record& cmd, const char* key,
                                std::optional<int64_t> fallback = std::nullopt) {
  const Record* v = base::field(cmd, key);
  if (!v) {
    if (fallback) return *fallback;
    return missing(key);
  }
  return to_whole(*v);
}

base::Result<double> fraction_arg(const Record& cmd, const char* key, double fallback) {
  const Record* v = base::field(cmd, key);
  return v ? to_fraction(*v) : base::Result<double>(fallback);
}

base::Result<std::string> text_arg(const Record& cmd, const char* key,
                                   std::optional<std::string> fallback = std::nullopt) {
  const Record* v = base::field(cmd, key);
  if (!v) {
    if (fallback) return *fallback;
    return missing(key);
  }
  return py::str_or_dump(*v);
}

// A car index as the game takes it; nothing for values beyond the index range.
std::optional<int> car_index(int64_t v) {
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(v);
}

// A number (booleans as 1 and 0) as a double; nothing for other values.
std::optional<double> number_or_bool(const Record& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// A number that is not a boolean.
std::optional<double> plain_number(const Record& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// ---- Cleaning of the page settings the pilot HUD and the onboard inset send ----

bool hud_key_name(std::string_view key) {
  if (key.empty() || key.size() > 12) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

using OptionTable = std::vector<std::pair<const char*, std::vector<const char*>>>;

const OptionTable HUD_THEME = {
    {"font", {"montserrat", "bahnschrift", "segoe", "arial", "consolas"}},
    {"head", {"accent", "dark"}},
    {"bg", {"black", "graphite", "navy", "wine"}},
    {"colors", {"std", "cb"}},
    {"edge", {"none", "line", "acc"}},
    {"shadow", {"on", "off"}},
    {"text", {"white", "soft"}},
    {"ital", {"on", "off"}},
};

const OptionTable HUD_UNITS = {
    {"speed", {"kmh", "mph"}},
    {"temp", {"c", "f"}},
    {"press", {"psi", "bar"}},
    {"fuel", {"l", "gal"}},
};

// The keys of table whose value is one of the allowed texts, in the table's order.
Record pick_options(const OptionTable& table, const Record& value) {
  Record out = Record::object();
  for (const auto& [key, allowed] : table) {
    const Record* v = base::field(value, key);
    if (!v || !v->is_string()) continue;
    const auto& s = v->get_ref<const std::string&>();
    if (std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return s == a; }))
      out[key] = s;
  }
  return out;
}

bool hex_colour(const std::string& s) {
  if (s.size() != 7 || s[0] != '#') return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

Record clean_panels(const Record& value) {
  Record out = Record::object();
  if (!value.is_object()) return out;
  static const std::array<std::tuple<const char*, double, double>, 3> ranges = {
      std::tuple{"z", 0.6, 1.6}, std::tuple{"a", 0.3, 1.0}, std::tuple{"bg", 0.0, 1.0}};
  std::size_t seen = 0;
  for (const auto& [key, panel] : value.items()) {
    if (seen++ >= 40) break;
    if (!panel.is_object()) continue;
    Record p = Record::object();
    for (const auto& [name, lo, hi] : ranges) {
      const Record* v = base::field(panel, name);
      if (!v) continue;
      if (auto d = number_or_bool(*v)) p[name] = py::round(std::clamp(*d, lo, hi), 2);
    }
    out[base::utf8_cut(key, 24)] = std::move(p);
  }
  return out;
}

Record clean_hud_options(const Record& value) {
  Record out = Record::object();
  if (!value.is_object()) return out;
  std::size_t seen = 0;
  for (const auto& [key, inner] : value.items()) {
    if (seen++ >= 24) break;
    if (!hud_key_name(key) || !inner.is_object()) continue;
    Record kept = Record::object();
    std::size_t inner_seen = 0;
    for (const auto& [name, v] : inner.items()) {
      if (inner_seen++ >= 24) break;
      if (!hud_key_name(name)) continue;
      if (v.is_boolean()) {
        kept[name] = v;
      } else if (auto d = plain_number(v); d && *d >= -100 && *d <= 100) {
        kept[name] = py::round(*d, 2);
      }
    }
    if (!kept.empty()) out[key] = std::move(kept);
  }
  return out;
}

Record clean_hud_theme(const Record& value) {
  if (!value.is_object()) return Record::object();
  Record out = pick_options(HUD_THEME, value);
  if (const Record* accent = base::field(value, "accent");
      accent && accent->is_string() && hex_colour(accent->get<std::string>())) {
    std::string s = accent->get<std::string>();
    std::transform(s.begin(), s.end(), s.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    out["accent"] = s;
  }
  if (const Record* radius = base::field(value, "radius")) {
    if (auto d = plain_number(*radius); d && *d >= 0 && *d <= 14)
      out["radius"] = static_cast<int64_t>(std::trunc(*d));
  }
  return out;
}

// A text field of the onboard inset: "" when absent or empty, else the value as text, cut.
std::string inset_text(const Record& value, const char* key, std::size_t chars) {
  const Record* v = base::field(value, key);
  if (!v || !py::truthy(*v)) return "";
  return base::utf8_cut(py::str_or_dump(*v), chars);
}

Record clean_onboard(const Record& value) {
  if (!value.is_object()) return Record::object();
  Record number = nullptr;
  if (const Record* n = base::field(value, "number");
      n && (n->is_number_integer() || n->is_number_unsigned())) {
    if (n->is_number_unsigned() ? n->get<uint64_t>() <= 9999
                                : (n->get<int64_t>() >= 0 && n->get<int64_t>() <= 9999))
      number = *n;
  }
  std::string size = "m";
  if (const Record* s = base::field(value, "size"); s && s->is_string()) {
    const auto& t = s->get_ref<const std::string&>();
    if (t == "s" || t == "m" || t == "l") size = t;
  }
  Record crop = Record::object();
  if (const Record* c = base::field(value, "crop"); c && c->is_object()) {
    for (const char* side : {"t", "r", "b", "l"}) {
      const Record* v = base::field(*c, side);
      if (!v) continue;
      if (auto d = plain_number(*v)) crop[side] = py::round(std::clamp(*d, 0.0, 40.0), 1);
    }
  }
  const Record* on = base::field(value, "on");
  return Record{{"on", on && on->is_boolean() && on->get<bool>()},
                {"src", inset_text(value, "src", 160)},
                {"number", std::move(number)},
                {"label", inset_text(value, "label", 40)},
                {"size", size},
                {"crop", std::move(crop)}};
}

// The settings keys that the model itself computes with; they keep the cleaning rules of the
// presets so that no page and no saved file can put a value there that breaks the snapshot.
bool computed_key(std::string_view key) {
  return key == "uiScale" || key == "dirInterval" || key == "dirSets";
}

// The value of one page setting as it is stored: cleaned for the keys that have rules,
// unchanged for the others. Fails for a computed key whose value does not convert.
base::Result<Record> clean_setting(const std::string& key, const Record& value) {
  if (key == "panels") return clean_panels(value);
  if (key == "pOpt") return clean_hud_options(value);
  if (key == "pUnits") return value.is_object() ? pick_options(HUD_UNITS, value) : Record::object();
  if (key == "pTheme") return clean_hud_theme(value);
  if (key == "onboard") return clean_onboard(value);
  if (computed_key(key)) return clean_ui(key, value);
  return value;
}

}  // namespace

// ---- The command table ----

struct State::Commands {
  using Fn = base::Result<Record> (*)(State&, const Record&);

  static const std::map<std::string, Fn, std::less<>>& table() {
    static const std::map<std::string, Fn, std::less<>> t = {
        {"focus", &focus},
        {"step", &step},
        {"scale", &scale},
        {"toggle", &toggle},
        {"camset", &camset},
        {"camera", &camera},
        {"hud", &hud},
        {"incident_replay", &incident_replay},
        {"results_show", &results_show},
        {"results_hide", &results_hide},
        {"results_toggle", &results_toggle},
        {"incident_clear", &incident_clear},
        {"replay", &replay},
        {"windows", &windows},
        {"flag_test", &flag_test},
        {"ui", &ui},
    };
    return t;
  }

  static bool is_preset_command(std::string_view name) {
    static const std::vector<std::string_view> names = {
        "preset_save",   "preset_apply", "preset_overwrite", "preset_key",  "preset_rename",
        "preset_delete", "preset_move",  "preset_import",    "preset_bound"};
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // The focused car of the last realtime update.
  static std::optional<int> focused(const State& s) REQUIRES(s.lock_) {
    return s.session_ ? car_index(s.session_->focused) : std::nullopt;
  }

  // A camera or HUD call at once; a failure to send is logged, the reply stays ok.
  static void report(const State& s, const base::Status& st) REQUIRES(s.lock_) {
    if (!st.ok() && s.client_) s.client_->log(not_sent(VALUE_ERROR, st.error()));
  }

  static base::Result<Record> focus(State& s, const Record& cmd) REQUIRES(s.lock_) {
    auto car = whole_arg(cmd, "car");
    if (!car) return base::err(car.error());
    auto cam_set = text_arg(cmd, "set", "");
    auto cam = text_arg(cmd, "cam", "");
    const std::optional<int> idx = car_index(*car);
    if (!idx || !s.cars_.count(*idx)) return fail_reply(MSG_NO_CAR);
    s.focus_(*idx, *cam_set, *cam);
    if (py::truthy(base::value_or_null(s.ui_.values(), "director"))) {
      const double interval = base::number(s.ui_.values(), "dirInterval").value_or(12.0);
      s.director_.hold_until(s.clock_.now_mono() + std::max(8.0, interval));
    }
    return ok_reply();
  }

  static base::Result<Record> step(State& s, const Record& cmd) REQUIRES(s.lock_) {
    auto dir = whole_arg(cmd, "dir", 1);
    if (!dir) return base::err(dir.error());
    const std::vector<const Car*> order = s.order_();
    if (order.empty()) return ok_reply();
    const auto n = static_cast<int64_t>(order.size());
    int64_t i = 0;
    if (const auto f = focused(s)) {
      for (int64_t k = 0; k < n; ++k) {
        if (order[static_cast<size_t>(k)]->idx == *f) i = k;
      }
    }
    const int64_t target = py::mod(i + py::mod(*dir, n), n);
    s.focus_(order[static_cast<size_t>(target)]->idx);
    return ok_reply();
  }

  static base::Result<Record> scale(State& s, const Record& cmd) REQUIRES(s.lock_) {
    auto dir = fraction_arg(cmd, "dir", 1.0);
    if (!dir) return base::err(dir.error());
    const double old = base::number(s.ui_.values(), "uiScale").value_or(1.0);
    const double next = py::round(old + (*dir > 0 ? 0.1 : -0.1), 1);
    s.ui_.values()["uiScale"] = std::clamp(next, 0.8, 1.6);
    s.ui_.changed();
    return ok_reply();
  }

  static base::Result<Record> toggle(State& s, const Record& cmd) REQUIRES(s.lock_) {
    static const std::vector<std::string_view> keys = {"intro",  "sponsor", "tower",   "card",
                                                       "battle", "camDock", "director"};
    const Record* key = base::field(cmd, "key");
    if (!key || !key->is_string() ||
        std::find(keys.begin(), keys.end(), key->get_ref<const std::string&>()) == keys.end())
      return fail_reply();
    const std::string& k = key->get_ref<const std::string&>();
    s.ui_.values()[k] = !py::truthy(base::value_or_null(s.ui_.values(), k));
    s.ui_.changed();
    return ok_reply();
  }

  static base::Result<Record> camset(State& s, const Record& cmd) REQUIRES(s.lock_) {
    auto n = whole_arg(cmd, "n", 1);
    if (!n) return base::err(n.error());
    const auto& sets = s.track_.cameras;
    if (!s.client_ || *n < 1 || *n > static_cast<int64_t>(sets.size())) return ok_reply();
    const auto& [set_name, cams] = sets[static_cast<size_t>(*n - 1)];
    if (cams.empty()) return ok_reply();
    std::string cam = cams[0];
    if (s.session_ && s.session_->cam_set == set_name) {
      const std::string& current = s.session_->cam;
      for (size_t k = 0; k < cams.size(); ++k) {
        if (cams[k] == current) {
          cam = cams[(k + 1) % cams.size()];
          break;
        }
      }
    }
    report(s, s.client_->set_focus(focused(s), set_name, cam));
    return ok_reply();
  }

  static base::Result<Record> camera(State& s, const Record& cmd) REQUIRES(s.lock_) {
    auto cam_set = text_arg(cmd, "set");
    if (!cam_set) return base::err(cam_set.error());
    auto cam = text_arg(cmd, "cam");
    if (!cam) return base::err(cam.error());
    if (s.client_) report(s, s.client_->set_focus(focused(s), *cam_set, *cam));
    return ok_reply();
  }

  static base::Result<Record> hud(State& s, const Record& cmd) REQUIRES(s.lock_) {
    auto page = text_arg(cmd, "page");
    if (!page) return base::err(page.error());
    if (s.client_) report(s, s.client_->set_hud(*page));
    return ok_reply();
  }

  static base::Result<Record> incident_replay(State& s, const Record& cmd) REQUIRES(s.lock_) {
    auto id = whole_arg(cmd, "id", 0);
    if (!id) return base::err(id.error());
    const Incident* inc = nullptr;
    for (const Incident& i : s.incidents_) {
      if (i.id == *id) {
        inc = &i;
        break;
      }
    }
    if (!inc) return fail_reply(MSG_NO_INCIDENT);
    double t = inc->session_ms;
    if (t <= 0) t = s.session_now_() - (s.clock_.now_mono() - inc->mono) * 1000.0;
    const double duration = inc->type == "penalty" ? 6000.0 : 10000.0;
    const int car = car_index(inc->car).value_or(-1);
    const std::string what = "инцидент #" + py::str_or_dump(inc->number);
    return s.request_replay_(t - 10000.0, duration, car, what);
  }

  static base::Result<Record> results_show(State& s, const Record& cmd) REQUIRES(s.lock_) {
    s.results_.show(s.build_results_(base::value_or_null(cmd, "kind")), s.session_key_);
    return ok_reply();
  }

  static base::Result<Record> results_hide(State& s, const Record&) REQUIRES(s.lock_) {
    s.results_.show(std::nullopt, s.session_key_);
    return ok_reply();
  }

  static base::Result<Record> results_toggle(State& s, const Record& cmd) REQUIRES(s.lock_) {
    s.results_.show(s.results_.shown() ? std::nullopt
                                       : std::optional<ResultsTable>(
                                             s.build_results_(base::value_or_null(cmd, "kind"))),
                    s.session_key_);
    return ok_reply();
  }

  static base::Result<Record> incident_clear(State& s, const Record&) REQUIRES(s.lock_) {
    s.incidents_.clear();
    return ok_reply();
  }

  static base::Result<Record> replay(State& s, const Record& cmd) REQUIRES(s.lock_) {
    auto seconds = fraction_arg(cmd, "seconds", 10.0);
    if (!seconds) return base::err(seconds.error());
    auto car = whole_arg(cmd, "car", focused(s).value_or(-1));
    if (!car) return base::err(car.error());
    // NaN reads as the longest replay, as an unbounded request would.
    const double secs = std::isnan(*seconds) ? 120.0 : std::clamp(*seconds, 3.0, 120.0);
    const std::string what = "последние " + std::to_string(py::round_int(secs)) + " с";
    return s.request_replay_(s.session_now_() - secs * 1000.0, secs * 1000.0,
                             car_index(*car).value_or(-1), what);
  }

  static base::Result<Record> windows(State& s, const Record& cmd) REQUIRES(s.lock_) {
    std::vector<std::string> out;
    const Record* list = base::field(cmd, "list");
    if (list && list->is_array()) {
      for (size_t i = 0; i < list->size() && i < MAX_WINDOWS; ++i) {
        const Record& title = (*list)[i];
        if (!title.is_string()) continue;
        const auto& t = title.get_ref<const std::string&>();
        if (py::strip(t).empty()) continue;
        out.push_back(base::utf8_cut(t, WINDOW_CHARS));
      }
    }
    s.windows_ = std::move(out);
    return ok_reply();
  }

  static base::Result<Record> flag_test(State& s, const Record&) REQUIRES(s.lock_) {
    s.flag_test_ = s.clock_.now_mono() + FLAG_TEST_S;
    return ok_reply();
  }

  static base::Result<Record> ui(State& s, const Record& cmd) REQUIRES(s.lock_) {
    const Record* key = base::field(cmd, "key");
    if (!key || !key->is_string() ||
        base::utf8_length(key->get_ref<const std::string&>()) > UI_KEY_CHARS)
      return fail_reply();
    const std::string& k = key->get_ref<const std::string&>();
    auto value = clean_setting(k, base::value_or_null(cmd, "value"));
    if (!value) return base::err(value.error());
    const bool director_on = k == "director" && py::truthy(*value);
    if (base::Status put = s.ui_.put(k, std::move(*value)); !put) return fail_reply(put.error());
    if (director_on) s.director_.hold_until(0.0);
    s.ui_.changed();
    return ok_reply();
  }
};

base::Result<Record> State::command(const Record& cmd) {
  if (base::json_deeper_than(cmd, MAX_COMMAND_DEPTH)) return base::err(MSG_TOO_DEEP);
  const Record* name = base::field(cmd, "cmd");
  if (!name || !name->is_string()) return fail_reply(MSG_UNKNOWN);
  const std::string& n = name->get_ref<const std::string&>();
  if (Commands::is_preset_command(n)) return preset_cmd_(n, cmd);
  const auto& table = Commands::table();
  auto it = table.find(n);
  if (it == table.end()) return fail_reply(MSG_UNKNOWN);
  std::optional<uint64_t> change;
  base::Result<Record> reply = ok_reply();
  {
    Change g(*this);
    const uint64_t changes = ui_.changes();
    reply = it->second(*this, cmd);
    if (ui_.changes() != changes) change = ui_.changes();
  }
  // The page settings are written after the model's lock is released: the other commands and
  // the snapshot go on while the save waits for ui.json's lock.
  if (change) {
    const base::Status saved = save_ui_(*change);
    if (!saved && reply) return saved_reply(saved);
  }
  return reply;
}

base::Status State::save_ui_(uint64_t change) {
  base::MutexLock one(ui_save_mu_);
  PageSettings::Pending pending;
  {
    base::MutexLock g(lock_);
    if (std::optional<base::Status> done = ui_.saved(change)) return *done;
    pending = ui_.pending();
  }
  PageSettings::Saved saved = save_ui_fn_(*pending.before, pending.after);
  Change g(*this);
  return ui_.settle(pending, std::move(saved));
}

// ---- Preset commands ----

Record State::preset_cmd_(const std::string& name, const Record& cmd) {
  if (!presets_) return fail_reply();
  // The preset id, always as text; none when absent (it then matches no preset).
  const Record* id_v = base::field(cmd, "id");
  const std::optional<std::string> id =
      id_v ? std::optional<std::string>(py::str_or_dump(*id_v)) : std::nullopt;
  auto arg = [&cmd](const char* key, const char* fallback) {
    const Record* v = base::field(cmd, key);
    return v && !v->is_null() ? *v : Record(fallback);
  };
  auto status_reply = [](const base::Status& st) {
    return st.ok() ? ok_reply() : fail_reply(st.error());
  };

  // The store's changes wait for presets.json's lock: they run without the model's lock, on
  // copies of what they need of the model.
  if (name == "preset_save") {
    Record cam = nullptr;
    Record hud = nullptr;
    Record ui;
    {
      base::MutexLock g(lock_);
      if (py::truthy(base::value_or_null(cmd, "camera")))
        cam = session_ ? Record{{"set", session_->cam_set}, {"cam", session_->cam}}
                       : Record{{"set", ""}, {"cam", ""}};
      if (py::truthy(base::value_or_null(cmd, "hud"))) hud = session_ ? session_->hud : "";
      ui = ui_.values();
    }
    auto rec = presets_->add(arg("name", ""), arg("key", ""), ui, cam, hud);
    if (!rec) return fail_reply(rec.error());
    Change g(*this);
    active_preset_ = rec->id;
    return ok_reply();
  }
  if (name == "preset_apply") {
    uint64_t change = 0;
    {
      Change g(*this);
      const std::optional<Preset> p = id ? presets_->get(*id) : std::nullopt;
      if (!p) return fail_reply(MSG_NO_PRESET);
      for (const auto& [k, v] : p->ui.items()) ui_.values()[k] = v;
      change = ui_.changed();
      if (client_ && p->camera) {
        Commands::report(
            *this, client_->set_focus(Commands::focused(*this), p->camera->set, p->camera->cam));
      }
      if (client_ && p->hud) Commands::report(*this, client_->set_hud(*p->hud));
      if (py::truthy(base::value_or_null(p->ui, "director"))) director_.hold_until(0.0);
      active_preset_ = *id;
    }
    return saved_reply(save_ui_(change));
  }
  if (name == "preset_overwrite") {
    if (!id) return fail_reply(MSG_NO_PRESET);
    Record ui;
    {
      base::MutexLock g(lock_);
      ui = ui_.values();
    }
    return status_reply(presets_->update(*id, Record{{"ui", std::move(ui)}}));
  }
  if (name == "preset_key") {
    if (!id) return fail_reply(MSG_NO_PRESET);
    return status_reply(presets_->update(*id, Record{{"key", arg("key", "")}}));
  }
  if (name == "preset_rename") {
    if (!id) return fail_reply(MSG_NO_PRESET);
    return status_reply(presets_->update(*id, Record{{"name", arg("name", "")}}));
  }
  if (name == "preset_delete") {
    if (!id) return ok_reply();
    return status_reply(presets_->delete_(*id));
  }
  if (name == "preset_move") {
    auto dir = whole_arg(cmd, "dir", 1);
    if (!dir) return fail_reply(dir.error());
    if (!id) return ok_reply();
    return status_reply(presets_->move(*id, *dir));
  }
  if (name == "preset_import") {
    // The body was depth-checked by command(); the store checks again before it copies.
    auto added = presets_->import_(base::value_or_null(cmd, "data"));
    if (!added) return fail_reply(added.error());
    return Record{{"ok", true}, {"added", *added}};
  }
  if (name == "preset_bound") {
    std::set<std::string> bad;
    const Record* list = base::field(cmd, "bad");
    if (list && list->is_array()) {
      for (const auto& item : *list) bad.insert(py::str_or_dump(item));
    }
    presets_->set_bad_keys(std::move(bad));
    return ok_reply();
  }
  return fail_reply(MSG_UNKNOWN);
}

// ---- Settings helpers ----

std::function<void()> State::safe_(GameConnection* client, std::function<base::Status()> action) {
  return [client, action = std::move(action)] {
    std::optional<std::string> failure;
    try {
      base::Status st = action();
      if (!st.ok()) failure = not_sent(VALUE_ERROR, st.error());
    } catch (const std::system_error& e) {
      failure = not_sent("OSError", e.what());
    } catch (const std::bad_alloc& e) {
      failure = not_sent("MemoryError", e.what());
    } catch (const std::logic_error& e) {
      failure = not_sent(VALUE_ERROR, e.what());
    } catch (const std::exception& e) {
      failure = not_sent("RuntimeError", e.what());
    } catch (...) {
      failure = not_sent("Exception", "неизвестная ошибка");
    }
    if (failure && client) client->log(*failure);
  };
}

}  // namespace overlay
