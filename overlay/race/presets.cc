/*
 * Keeps the user's presets, each a named set of page settings with an optional hotkey, camera and
 * HUD, and stores them as a JSON file. Input from the page, the file or an import passes through
 * the same cleaning, which converts, cuts and clamps values or refuses them. Each change opens a
 * file change, locks mu_, adopts a list someone else wrote, builds a new list beside items_ and
 * writes it. Only after a successful write does that list replace items_ and version_ rise, so a
 * failed write leaves memory as it was.
 */
#include "overlay/race/presets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <utility>

#include "base/file.h"
#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/py.h"
#include "base/utf8.h"

namespace overlay {

namespace py = base::py;

// fits_key_re() checks this same form by hand, so the two have to be changed together.
const char* const KEY_RE =
    "(?:(?:Control|Shift|Alt)\\+){0,3}"
    "(?:[A-Z]|[0-9]|F(?:[1-9]|1[0-9]|2[0-4])|num[0-9]|Up|Down|Left|Right|Home|End|PageUp|"
    "PageDown|Insert|Delete)";

// clean_key() compares whole texts with this list. Some entries, such as those with Space, = or -,
// do not fit the key form and would be refused anyway; the loop adds the digits 1 to 9.
const std::vector<std::string> RESERVED = [] {
  std::vector<std::string> r = {
      "Control+Shift+F",     "Control+Shift+G", "Control+Shift+P", "Control+Shift+Up",
      "Control+Shift+Down",  "Control+Shift+R", "Control+Shift+I", "Control+Shift+K",
      "Control+Shift+Space", "Control+Shift+M", "Control+Shift+=", "Control+Shift+-",
  };
  for (char d = '1'; d <= '9'; ++d) r.push_back(std::string("Control+Shift+") + d);
  return r;
}();

// The table decides what a preset can hold: clean_ui_values() walks it and drops settings it does
// not list, and the kind picks the cleaning in clean_ui(). A new page setting is lost on save
// until it has a row here.
const std::vector<UiKey> UI_KEYS = {
    {"tower", UiKind::flag},        {"card", UiKind::flag},
    {"battle", UiKind::flag},       {"qtiles", UiKind::flag},
    {"transDriver", UiKind::flag},  {"transReplay", UiKind::flag},
    {"logos", UiKind::flag},        {"trackmap", UiKind::flag},
    {"incidents", UiKind::flag},    {"mapFlip", UiKind::flag},
    {"autoResults", UiKind::flag},  {"toasts", UiKind::flag},
    {"info", UiKind::flag},         {"classColors", UiKind::flag},
    {"camDock", UiKind::flag},      {"sponsor", UiKind::flag},
    {"intro", UiKind::flag},        {"director", UiKind::flag},
    {"dirAccidents", UiKind::flag}, {"towerMode", UiKind::text},
    {"title", UiKind::text},        {"layout", UiKind::layout},
    {"uiScale", UiKind::scale},     {"dirInterval", UiKind::interval},
    {"dirSets", UiKind::sets},
};

// Goes through Preset::from_json() like a stored entry, so keys and settings here must pass the
// same checks or the preset is left out. A setting not named, such as director in the second one,
// stays absent rather than false.
const Record DEFAULTS = Record::parse(R"([
  {"id": "qualy", "name": "Квалификация", "key": "Control+Alt+Q",
   "ui": {"tower": true, "towerMode": "best", "card": false, "battle": false, "qtiles": true,
          "toasts": true, "info": true, "sponsor": true, "intro": false, "director": false},
   "camera": null, "hud": null},
  {"id": "race", "name": "Гонка", "key": "Control+Alt+W",
   "ui": {"tower": true, "towerMode": "auto", "card": true, "battle": true, "qtiles": false,
          "toasts": true, "info": true, "sponsor": true, "intro": false},
   "camera": null, "hud": null}
])");

namespace {

const char* const MSG_BAD_KEY = "эту клавишу нельзя";
const char* const MSG_KEY_TAKEN = "клавиша уже занята другим конфигом";
const char* const MSG_TOO_MANY = "слишком много конфигов";
const char* const MSG_NO_PRESET = "нет такого конфига";
const char* const MSG_NOT_FILE = "это не файл конфигов";
const char* const DEFAULT_NAME = "Конфиг";

constexpr std::size_t NO_CUT = std::numeric_limits<std::size_t>::max();
// Nested values deeper than this are written as "..." when shown as text.
constexpr int TEXT_DEPTH = 100;

using base::field_or_null;

// Python's str() of a JSON value (repr() of texts nested in lists and objects), written into
// out until it holds budget bytes; nesting is cut off at TEXT_DEPTH.
void append_text(std::string& out, const Record& v, std::size_t budget, int depth, bool nested) {
  // The budget is a stopping mark, not an exact length: a text is appended whole and closing
  // brackets still follow, so text_of() makes the final cut.
  if (out.size() >= budget) return;
  // Ends the recursion on deeply nested input, which could otherwise exhaust the stack.
  if (depth > TEXT_DEPTH) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case Record::value_t::null:
      out += "None";
      break;
    case Record::value_t::boolean:
      out += py::bool_str(v.get<bool>());
      break;
    case Record::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Record::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Record::value_t::number_float:
      out += py::float_str(v.get<double>());
      break;
    case Record::value_t::string:
      // As in Python, a text on its own is written bare and one inside a container is quoted: "a"
      // gives a, while ["a"] gives ['a'].
      if (nested) {
        py::append_repr(out, v.get_ref<const std::string&>());
      } else {
        out += v.get_ref<const std::string&>();
      }
      break;
    case Record::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (out.size() >= budget) break;
        if (!first) out += ", ";
        first = false;
        append_text(out, item, budget, depth + 1, true);
      }
      out += ']';
      break;
    }
    case Record::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (out.size() >= budget) break;
        if (!first) out += ", ";
        first = false;
        py::append_repr(out, k);
        out += ": ";
        append_text(out, item, budget, depth + 1, true);
      }
      out += '}';
      break;
    }
    default:
      break;
  }
}

// The value as text (Python's str()), cut to max_chars code points.
std::string text_of(const Record& v, std::size_t max_chars = NO_CUT) {
  std::string out;
  // A code point takes at most 4 bytes in UTF-8, so a limit of 40 gives a budget of 168 bytes,
  // enough for the cut below. NO_CUT is handled apart because the multiplication would overflow.
  std::size_t budget = max_chars == NO_CUT ? NO_CUT : max_chars * 4 + 8;
  append_text(out, v, budget, 0, false);
  if (!base::utf8_valid(out)) out = base::utf8_replace_invalid(out);
  return max_chars == NO_CUT ? out : base::utf8_cut(out, max_chars);
}

// A conversion message with bad UTF-8 of the value shown as U+FFFD. The escapes repr() adds
// are ASCII, so replacing in the message gives what replacing in the value would.
base::Error conversion_error(const std::string& message) {
  return base::err(base::utf8_valid(message) ? message : base::utf8_replace_invalid(message));
}

// float(v) clamped to lo..hi.
base::Result<double> clamped_fraction(const Record& v, double lo, double hi) {
  auto f = py::to_float(v);
  if (!f) return conversion_error(py::float_error(v));
  // Checked before the clamp, which would let NaN through: both of its comparisons are false for
  // NaN.
  if (std::isnan(*f)) return base::err("cannot use float NaN as a number");
  return std::clamp(*f, lo, hi);
}

// int(v) (cut towards zero) clamped to lo..hi.
base::Result<int64_t> clamped_whole(const Record& v, int64_t lo, int64_t hi) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return base::err(py::int_error(v));
    // Clamped while still a double, because converting a double outside the int64_t range is
    // undefined. With bounds of 5 and 120, 7.9 gives 7 and 1e30 gives 120.
    return static_cast<int64_t>(
        std::clamp(std::trunc(d), static_cast<double>(lo), static_cast<double>(hi)));
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // Compared as unsigned first, so that a value above the int64_t range gives hi instead of
    // turning negative in the cast. This needs hi to be zero or more.
    return u > static_cast<uint64_t>(hi) ? hi : std::max(lo, static_cast<int64_t>(u));
  }
  if (auto i = py::to_int(v)) return std::clamp(*i, lo, hi);
  return conversion_error(py::int_error(v));
}

std::optional<UiKind> kind_of(std::string_view key) {
  for (const UiKey& k : UI_KEYS)
    if (k.name == key) return k.kind;
  return std::nullopt;
}

bool has_id(const std::vector<Preset>& items, const std::string& id) {
  for (const auto& p : items)
    if (p.id == id) return true;
  return false;
}

// 8 lower-case hexadecimal digits from the system's random source, not used in items.
std::string new_id(const std::vector<Preset>& items) {
  // One generator serves all callers in the process, and the mutex covers it because
  // std::random_device promises no safe concurrent use.
  static base::Mutex mu;
  static std::random_device rd;
  for (;;) {
    uint32_t r;
    {
      base::MutexLock g(mu);
      r = static_cast<uint32_t>(rd());
    }
    char buf[16];
    // Padded with zeros to a fixed width: 0x1a2b becomes "00001a2b".
    std::snprintf(buf, sizeof buf, "%08x", r);
    if (!has_id(items, buf)) return buf;
  }
}

// The values one preset is cleaned from; a null pointer id asks for a new id.
struct PresetFields {
  // The fields only point at the caller's records, which must outlive the call to clean_preset().
  // The other members start at a shared null value, so they can be dereferenced without a check.
  const Record* id = nullptr;
  const Record* name = &base::null_value<Record>();
  const Record* key = &base::null_value<Record>();
  const Record* ui = &base::null_value<Record>();
  const Record* camera = &base::null_value<Record>();
  const Record* hud = &base::null_value<Record>();
};

// One cleaned preset; taken is the list its new id must not clash with.
base::Result<Preset> clean_preset(const PresetFields& f, const std::vector<Preset>& taken) {
  Preset p;
  // An id that is absent, null or empty is replaced by a new one; a given id is turned into text
  // and cut to 16 code points.
  p.id = f.id && py::truthy(*f.id) ? text_of(*f.id, 16) : new_id(taken);
  std::string name = py::truthy(*f.name) ? py::strip(text_of(*f.name)) : "";
  // Tested after stripping, so a name of blanks alone also gets the default name.
  p.name = name.empty() ? DEFAULT_NAME : base::utf8_cut(name, 40);
  if (py::truthy(*f.key)) {
    // A refused hotkey fails the whole preset, not just the key; import_() therefore tries such an
    // entry again without it.
    auto key = clean_key(*f.key);
    if (!key) return base::err(key.error());
    p.key = std::move(*key);
  }
  auto ui = clean_ui_values(*f.ui);
  if (!ui) return base::err(ui.error());
  p.ui = std::move(*ui);
  const Record& cam = *f.camera;
  // A camera without a set is dropped as a whole, while a set without a cam is kept with an empty
  // cam.
  if (cam.is_object() && py::truthy(field_or_null(cam, "set"))) {
    const Record& c = field_or_null(cam, "cam");
    p.camera =
        PresetCamera{text_of(field_or_null(cam, "set"), 40), py::truthy(c) ? text_of(c, 40) : ""};
  }
  if (py::truthy(*f.hud)) p.hud = text_of(*f.hud, 40);
  return p;
}

// The JSON form of the typed preset records, walked from their visit() key lists.
Record json_of(const std::string& v) { return v; }
Record json_of(bool v) { return v; }
Record json_of(const Record& v) { return v; }
Record json_of(const std::vector<std::string>& v) { return v; }
// Declared ahead of the generic template, whose call for an optional member must find it.
// Otherwise the generic one would be chosen and would look for visit() in std::optional.
template <typename T>
Record json_of(const std::optional<T>& v);
template <typename T>
Record json_of(const T& v) {
  Record out = Record::object();
  // visit() hands over each key with its value, and the overload of json_of() for the value's type
  // does the rest, so nested records are written by the same code.
  auto put = [&out](const char* key, const auto& value) { out[key] = json_of(value); };
  v.visit(put);
  return out;
}
template <typename T>
Record json_of(const std::optional<T>& v) {
  return v ? json_of(*v) : Record(nullptr);
}

}  // namespace

base::Result<Preset> Preset::from_json(const Record& entry, const std::vector<Preset>& taken,
                                       bool with_id, bool with_key) {
  // Without with_id the id pointer stays null and clean_preset() makes a new id; without with_key
  // the preset gets no hotkey. The result fails only when the hotkey or a page setting cannot be
  // cleaned.
  PresetFields f;
  if (with_id) f.id = &field_or_null(entry, "id");
  f.name = &field_or_null(entry, "name");
  if (with_key) f.key = &field_or_null(entry, "key");
  f.ui = &field_or_null(entry, "ui");
  f.camera = &field_or_null(entry, "camera");
  f.hud = &field_or_null(entry, "hud");
  return clean_preset(f, taken);
}

Record to_json(const Preset& p) { return json_of(p); }
Record to_json(const PresetInfo& p) { return json_of(p); }
// The two-argument form is the one the JSON library looks up by itself; it lets save_() assign a
// whole vector of presets to a JSON value.
void to_json(Record& j, const Preset& p) { j = json_of(p); }
void to_json(Record& j, const PresetInfo& p) { j = json_of(p); }

bool fits_key_re(std::string_view s) {
  // No key contains '+', so everything before the last '+' is modifiers.
  std::size_t mods = 0;
  // Takes one modifier off the front in each round: "Control+Alt+Q" loses "Control" and "Alt", and
  // "Q" is left for the checks below. A text that ends in '+' leaves an empty rest, which no check
  // accepts.
  for (std::size_t plus; (plus = s.find('+')) != std::string_view::npos;
       s.remove_prefix(plus + 1)) {
    std::string_view mod = s.substr(0, plus);
    if (++mods > 3 || (mod != "Control" && mod != "Shift" && mod != "Alt")) return false;
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() == 1) return (s[0] >= 'A' && s[0] <= 'Z') || digit(s[0]);
  if (s.size() == 4 && s.substr(0, 3) == "num") return digit(s[3]);
  if (s.size() == 2 && s[0] == 'F') return s[1] >= '1' && s[1] <= '9';
  // F10 to F19 and F20 to F24 pass, F25 does not. Names of the same length, such as "End", go on
  // to the list below.
  if (s.size() == 3 && s[0] == 'F')
    return (s[1] == '1' && digit(s[2])) || (s[1] == '2' && s[2] >= '0' && s[2] <= '4');
  static constexpr std::string_view NAMED[] = {"Up",  "Down",   "Left",     "Right",  "Home",
                                               "End", "PageUp", "PageDown", "Insert", "Delete"};
  return std::find(std::begin(NAMED), std::end(NAMED), s) != std::end(NAMED);
}

base::Result<std::string> clean_key(const Record& key) {
  std::string s = py::truthy(key) ? py::strip(text_of(key)) : "";
  // An empty result is a success and means no hotkey; update() relies on it to take a hotkey away.
  if (s.empty()) return s;
  if (!fits_key_re(s) || std::find(RESERVED.begin(), RESERVED.end(), s) != RESERVED.end())
    return base::err(MSG_BAD_KEY);
  return s;
}

base::Result<Record> clean_ui(std::string_view key, const Record& value) {
  const std::optional<UiKind> kind = kind_of(key);
  if (!kind) return value;
  if (*kind == UiKind::flag) return Record(py::truthy(value));
  if (*kind == UiKind::text) return Record(text_of(value, 60));
  if (*kind == UiKind::layout) {
    Record out = Record::object();
    if (!value.is_object()) return out;
    for (const auto& [name, xy] : value.items()) {
      // Counts the panels kept so far, so pairs of a wrong shape do not use up the limit.
      if (out.size() >= MAX_LAYOUT_PANELS) break;
      if (!xy.is_array() || xy.size() != 2) continue;
      // A pair of the wrong shape is skipped, but a coordinate that is no number fails the whole
      // value. [2500, -3.7] becomes [2000, -3].
      auto x = clamped_whole(xy[0], -2000, 2000);
      if (!x) return base::err(x.error());
      auto y = clamped_whole(xy[1], -2000, 2000);
      if (!y) return base::err(y.error());
      // Bad UTF-8 is replaced before the name is cut to 16 code points. Names that become equal by
      // the cut share one entry, and the later one wins.
      out[base::utf8_cut(base::utf8_valid(name) ? name : base::utf8_replace_invalid(name), 16)] =
          Record::array({*x, *y});
    }
    return out;
  }
  if (*kind == UiKind::scale) {
    // A value outside the range is moved to the nearer bound, not refused: 2 becomes 1.6.
    auto f = clamped_fraction(value, 0.8, 1.6);
    if (!f) return base::err(f.error());
    return Record(*f);
  }
  if (*kind == UiKind::interval) {
    auto i = clamped_whole(value, 5, 120);
    if (!i) return base::err(i.error());
    return Record(*i);
  }
  if (*kind == UiKind::sets) {
    Record out = Record::array();
    if (!value.is_array()) return out;
    for (const auto& item : value) {
      // Later items are dropped without an error, and a value that is no list has already become
      // an empty one.
      if (out.size() >= 12) break;
      out.push_back(text_of(item, 40));
    }
    return out;
  }
  return value;
}

base::Result<Record> clean_ui_values(const Record& ui) {
  Record out = Record::object();
  if (!ui.is_object()) return out;
  // Walks the table rather than the input, so unlisted settings fall away and absent ones stay
  // absent. The first value that cannot be cleaned fails the whole set.
  for (const UiKey& key : UI_KEYS) {
    auto it = ui.find(key.name);
    if (it == ui.end()) continue;
    auto v = clean_ui(key.name, *it);
    if (!v) return base::err(v.error());
    out[key.name] = std::move(*v);
  }
  return out;
}

// ---- Presets ----

Presets::Presets(std::filesystem::path path, base::LogFn log)
    : path_(std::move(path)), file_(path_, std::move(log)) {
  std::optional<Record> data =
      file_.read(MAX_IMPORT_DEPTH, base::JsonDepth::containers, /*want_object=*/false);
  if (!data) {
    for (const auto& d : DEFAULTS) {
      // The list built so far is passed along, so that a new id differs from those already taken.
      // The defaults stay in memory until the first change writes the list.
      if (auto p = Preset::from_json(d, items_)) items_.push_back(std::move(*p));
    }
    return;
  }
  // Not a presets file: the store starts empty, and the file is kept before the first change.
  std::string why;
  if (auto items = parse_(*data, &why)) {
    items_ = std::move(*items);
  } else {
    file_.mark_broken(why);
  }
}

std::optional<std::vector<Preset>> Presets::parse_(const Record& data, std::string* why) {
  if (!data.is_object()) {
    *why = "испорчен: не объект JSON";
    return std::nullopt;
  }
  const Record& list = field_or_null(data, "presets");
  if (!list.is_array()) {
    *why = "испорчен: в нём нет списка presets";
    return std::nullopt;
  }
  std::vector<Preset> items;
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    // An entry that cannot be cleaned is left out and the rest still load. MAX_PRESETS is not
    // applied here; add() and import_() check it when presets are to be added.
    if (auto p = Preset::from_json(entry, items)) items.push_back(std::move(*p));
  }
  return items;
}

base::KeptJsonFile::Change Presets::begin_() {
  // The changing methods call this before they lock mu_, and the order must stay the same in all
  // of them. The read options match those of the constructor, so both accept the same files.
  return file_.change(MAX_IMPORT_DEPTH, base::JsonDepth::containers, /*want_object=*/false);
}

void Presets::take_(const base::KeptJsonFile::Change& change) {
  // Runs with mu_ held. No foreign list means that items_ is current; an unusable one leaves
  // items_ alone and marks the file as broken.
  if (!change.theirs()) return;
  std::string why;
  if (auto items = parse_(*change.theirs(), &why)) {
    items_ = std::move(*items);
    // Raised here and not left to the caller, because the adopted list stays even when the change
    // that follows is refused.
    ++version_;
  } else {
    file_.mark_broken(why);
  }
}

base::Status Presets::save_(base::KeptJsonFile::Change& change, const std::vector<Preset>& items) {
  Record root = Record::object();
  root["presets"] = items;
  // Replaces bad UTF-8 in the output; with the library's default handling, dump() would throw on
  // it.
  std::string text = root.dump(2, ' ', false, Record::error_handler_t::replace);
  if (base::Status st = change.write(text); !st) return base::err("не записался: " + st.error());
  return base::ok();
}

std::vector<Preset>::iterator Presets::find_(const std::string& id) {
  // The iterator points into items_, so it has to be taken after take_(), which may replace the
  // vector.
  return std::find_if(items_.begin(), items_.end(), [&id](const Preset& p) { return p.id == id; });
}

base::Status Presets::key_free_(const std::string& key, const std::string& id) const {
  // Any number of presets may go without a hotkey. The id leaves the preset itself out of the
  // search, so an update can send its own key again.
  if (key.empty()) return base::ok();
  for (const auto& p : items_)
    if (p.id != id && p.key == key) return base::err(MSG_KEY_TAKEN);
  return base::ok();
}

std::optional<Preset> Presets::get(const std::string& id) const {
  base::MutexLock g(mu_);
  for (const auto& p : items_)
    if (p.id == id) return p;
  return std::nullopt;
}

base::Result<Preset> Presets::add(const Record& name, const Record& key, const Record& ui,
                                  const Record& camera, const Record& hud) {
  auto change = begin_();
  base::MutexLock g(mu_);
  take_(change);
  // Checked after take_(), since an adopted list may have another length than the one held before.
  if (items_.size() >= MAX_PRESETS) return base::err(MSG_TOO_MANY);
  PresetFields f;
  f.name = &name;
  f.key = &key;
  f.ui = &ui;
  f.camera = &camera;
  f.hud = &hud;
  auto p = clean_preset(f, items_);
  if (!p) return p;
  if (auto st = key_free_(p->key, p->id); !st) return base::err(st.error());
  std::vector<Preset> next = items_;
  next.push_back(*p);
  if (auto st = save_(change, next); !st) return base::err(st.error());
  items_ = std::move(next);
  ++version_;
  return p;
}

base::Status Presets::update(const std::string& id, const Record& fields) {
  auto change = begin_();
  base::MutexLock g(mu_);
  take_(change);
  auto it = find_(id);
  if (it == items_.end()) return base::err(MSG_NO_PRESET);
  Preset p = *it;
  // Null or absent leaves the hotkey as it is, while an empty text takes it away.
  if (const Record& k = field_or_null(fields, "key"); !k.is_null()) {
    auto key = clean_key(k);
    if (!key) return base::err(key.error());
    if (auto st = key_free_(*key, id); !st) return st;
    p.key = std::move(*key);
  }
  const Record& name = field_or_null(fields, "name");
  if (!name.is_null()) {
    std::string n = py::strip(text_of(name));
    // A blank name keeps the old one here, unlike in clean_preset(), which falls back to the
    // default name.
    if (!n.empty()) p.name = base::utf8_cut(n, 40);
  }
  const Record& ui = field_or_null(fields, "ui");
  if (!ui.is_null()) {
    auto cleaned = clean_ui_values(ui);
    if (!cleaned) return base::err(cleaned.error());
    // Replaces the settings as a whole: one missing from the new object is gone from the preset,
    // not kept from before.
    p.ui = std::move(*cleaned);
  }
  std::vector<Preset> next = items_;
  // The position is worked out from items_ and used in the copy, because the iterator does not
  // belong to next.
  next[static_cast<std::size_t>(it - items_.begin())] = std::move(p);
  if (auto st = save_(change, next); !st) return st;
  items_ = std::move(next);
  ++version_;
  return base::ok();
}

base::Status Presets::delete_(const std::string& id) {
  auto change = begin_();
  base::MutexLock g(mu_);
  take_(change);
  // An id that is not found is no error: the unchanged list is written again and the version still
  // rises.
  std::vector<Preset> next;
  for (const auto& p : items_)
    if (p.id != id) next.push_back(p);
  if (auto st = save_(change, next); !st) return st;
  items_ = std::move(next);
  ++version_;
  return base::ok();
}

base::Status Presets::move(const std::string& id, int64_t d) {
  auto change = begin_();
  base::MutexLock g(mu_);
  take_(change);
  auto it = find_(id);
  if (it == items_.end()) return base::ok();
  std::size_t i = static_cast<std::size_t>(it - items_.begin());
  // At either end there is nothing to swap with, so the call succeeds without writing. In a list
  // of three, a step down from index 2 stops here because 3 >= 3.
  if (d > 0 ? i + 1 >= items_.size() : i == 0) return base::ok();
  // Only the sign of d is used: 5 moves the preset one place down, just as 1 does.
  std::size_t j = d > 0 ? i + 1 : i - 1;
  std::vector<Preset> next = items_;
  std::swap(next[i], next[j]);
  if (auto st = save_(change, next); !st) return st;
  items_ = std::move(next);
  ++version_;
  return base::ok();
}

base::Result<int> Presets::import_(const Record& data) {
  // Depth and shape are checked before the file change begins, so unusable data touches neither
  // the file nor items_. Both a bare list and an object with a presets list are accepted.
  if (base::json_deeper_than(data, MAX_IMPORT_DEPTH)) return base::err(MSG_NOT_FILE);
  const Record& list = data.is_object() ? field_or_null(data, "presets") : data;
  if (!list.is_array()) return base::err(MSG_NOT_FILE);

  auto change = begin_();
  base::MutexLock g(mu_);
  take_(change);
  std::set<std::string> used;
  for (const auto& p : items_)
    if (!p.key.empty()) used.insert(p.key);
  std::vector<Preset> next = items_;
  int added = 0;
  std::size_t seen = 0;
  for (const auto& entry : list) {
    if (seen++ >= MAX_PRESETS) break;
    if (next.size() >= MAX_PRESETS || !entry.is_object()) break;
    auto p = Preset::from_json(entry, next, false, true);
    // The second try leaves the hotkey out, so an entry whose only trouble is a refused key still
    // comes in. Both tries give it a new id, and an import never overwrites a preset.
    if (!p) p = Preset::from_json(entry, next, false, false);
    // Page settings that do not clean even without the hotkey: the entry is skipped, as a
    // damaged entry is on load, and the rest of the list still comes in.
    if (!p) continue;
    // insert() tells whether the key was still free. If a present preset or an earlier entry
    // already has Control+Alt+Q, this one comes in without a hotkey.
    if (!p->key.empty() && !used.insert(p->key).second) p->key.clear();
    next.push_back(std::move(*p));
    ++added;
  }
  if (auto st = save_(change, next); !st) return base::err(st.error());
  items_ = std::move(next);
  ++version_;
  return added;
}

base::Result<int> Presets::import_text(std::string_view text) {
  auto data = base::parse_json_limited(text, MAX_IMPORT_DEPTH);
  if (!data) return base::err(MSG_NOT_FILE);
  return import_(*data);
}

std::vector<PresetInfo> Presets::public_() const {
  base::MutexLock g(mu_);
  std::vector<PresetInfo> out;
  out.reserve(items_.size());
  for (const auto& p : items_) {
    PresetInfo row;
    row.id = p.id;
    row.name = p.name;
    row.key = p.key;
    // Marks a hotkey found in the set last given to set_bad_keys(); a preset without a hotkey is
    // never marked.
    row.bad = !p.key.empty() && bad_keys_.count(p.key) > 0;
    row.camera = p.camera;
    row.hud = p.hud;
    // Only the names of the settings go out, not their values, sorted so that the order does not
    // depend on the JSON container.
    for (const auto& [k, v] : p.ui.items()) row.parts.push_back(k);
    std::sort(row.parts.begin(), row.parts.end());
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<Preset> Presets::items() const {
  base::MutexLock g(mu_);
  return items_;
}

std::size_t Presets::size() const {
  base::MutexLock g(mu_);
  return items_.size();
}

uint64_t Presets::version() const {
  base::MutexLock g(mu_);
  return version_;
}

std::set<std::string> Presets::bad_keys() const {
  base::MutexLock g(mu_);
  return bad_keys_;
}

void Presets::set_bad_keys(std::set<std::string> keys) {
  base::MutexLock g(mu_);
  bad_keys_ = std::move(keys);
  // The bad marks are part of what public_() returns, so the version must rise for them too,
  // although no preset changed.
  ++version_;
}

}  // namespace overlay
