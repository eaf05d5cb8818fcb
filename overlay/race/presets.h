#pragma once
// Overlay presets ("Конфиг" on the control page): a name, an optional hotkey, a cleaned subset
// of the page settings and optionally a game camera and an ACC HUD page. The store keeps them
// in display order in presets.json ({"presets": [...]}, indent 2, UTF-8 as itself); the
// exported file of GET /api/presets has the same shape and imports unchanged.
//
// Thread-safety: every operation takes the store's own mutex, so any thread may call any of
// them. A change first takes presets.json's lock (KeptJsonFile::change, a bounded wait) and
// only then the store's mutex, so the readers never wait for another process: callers may hold
// State's lock when they read (get, public_, version), and hold no lock of theirs when they
// change. The store never calls out while it holds its own. A change reaches memory only after
// presets.json was written: a failed write (a busy lock included) leaves the store's presets
// as the file holds them and reports the failure.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/kept_json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "overlay/game/game.h"

namespace overlay {

// Hotkey grammar: up to three modifiers (Control+, Shift+, Alt+ in any order, repeats
// allowed), then one key: A-Z, 0-9, F1-F24, num0-num9, Up, Down, Left, Right, Home, End,
// PageUp, PageDown, Insert, Delete. Exact and case-sensitive. KEY_RE is the grammar as a
// regular expression; fits_key_re matches it without a regular-expression engine.
extern const char* const KEY_RE;
bool fits_key_re(std::string_view key);
// Hotkeys the desktop host keeps for itself; refused even when they fit the grammar.
extern const std::vector<std::string> RESERVED;
inline constexpr std::size_t MAX_PRESETS = 60;
// Panel offsets a preset's layout keeps at most (the pages have a few dozen panels), so that
// neither presets.json nor the settings a preset is applied to grow with an imported file.
inline constexpr std::size_t MAX_LAYOUT_PANELS = 64;
// How a page setting is cleaned (see clean_ui).
enum class UiKind { flag, text, layout, scale, interval, sets };
struct UiKey {
  const char* name;
  UiKind kind;
};
// The page-settings keys a preset carries with their kinds, in the order a cleaned `ui` keeps
// them.
extern const std::vector<UiKey> UI_KEYS;

// The trimmed hotkey ("" for none: missing, null or blank); failure "эту клавишу нельзя"
// when it does not fit KEY_RE or is reserved.
base::Result<std::string> clean_key(const Record& key);

// The cleaned value of one UI_KEYS page setting, by its kind:
//   flag (tower, card, ... dirAccidents): the value's truth;
//   text (towerMode, title): the value as text, cut to 60 characters;
//   layout: {name (cut to 16): [x, y]} for entries holding a list of two items, each a whole
//           number (cut towards zero) clamped to -2000..2000, the first MAX_LAYOUT_PANELS
//           such entries; {} when not an object;
//   scale (uiScale): a fraction clamped to 0.8..1.6;
//   interval (dirInterval): a whole number (cut towards zero) clamped to 5..120;
//   sets (dirSets): the first 12 items as text cut to 40 each; [] when not a list.
// Failure (with the conversion's text) when a value does not convert to the number its key
// needs. A key outside UI_KEYS is returned unchanged.
base::Result<Record> clean_ui(std::string_view key, const Record& value);
// Cleans a whole settings object: only the UI_KEYS it holds, in UI_KEYS order, each cleaned
// as clean_ui does; {} when ui is not an object. Fails on the first value that does not convert.
base::Result<Record> clean_ui_values(const Record& ui);

// The built-in presets ("qualy", "race"), uncleaned; used when presets.json is missing or
// unreadable.
extern const Record DEFAULTS;

// Deepest nesting accepted in import data (a presets file needs about 6 levels).
inline constexpr int MAX_IMPORT_DEPTH = 64;

// The game camera a preset moves to.
struct PresetCamera {
  std::string set;  // at most 40 characters, never empty
  std::string cam;  // at most 40 characters

  bool operator==(const PresetCamera&) const = default;
  template <typename V>
  void visit(V& v) const {
    v("set", set);
    v("cam", cam);
  }
};

// One stored preset, as presets.json and GET /api/presets hold it (keys in this order).
struct Preset {
  std::string id;                // at most 16 characters
  std::string name;              // 1 to 40 characters, trimmed
  std::string key;               // the hotkey, "" for none
  Record ui = Record::object();  // cleaned page settings, in UI_KEYS order
  std::optional<PresetCamera> camera;
  std::optional<std::string> hud;  // ACC HUD page, at most 40 characters

  bool operator==(const Preset&) const = default;
  template <typename V>
  void visit(V& v) const {
    v("id", id);
    v("name", name);
    v("key", key);
    v("ui", ui);
    v("camera", camera);
    v("hud", hud);
  }

  // A preset of a presets file or of import data, cleaned with every tolerance of the file:
  // texts cut, "Конфиг" for an empty name, the hotkey checked, the page settings cleaned, a
  // camera without a set and an empty HUD page as none. Without an id (or with_id false) it
  // gets a new random id that none of taken holds; with with_key false the hotkey is dropped.
  // Failures: the hotkey's and the page settings' cleaning failures.
  static base::Result<Preset> from_json(const Record& entry, const std::vector<Preset>& taken,
                                        bool with_id = true, bool with_key = true);
};

// A preset as the snapshot lists it: parts are the keys of its ui, sorted by code point, and
// bad tells that the desktop host failed to register its hotkey.
struct PresetInfo {
  std::string id;
  std::string name;
  std::string key;
  bool bad = false;
  std::optional<PresetCamera> camera;
  std::optional<std::string> hud;
  std::vector<std::string> parts;

  bool operator==(const PresetInfo&) const = default;
  template <typename V>
  void visit(V& v) const {
    v("id", id);
    v("name", name);
    v("key", key);
    v("bad", bad);
    v("camera", camera);
    v("hud", hud);
    v("parts", parts);
  }
};

Record to_json(const Preset& p);
Record to_json(const PresetInfo& p);
// The same for nlohmann's conversions, so that a list of them converts as a whole.
void to_json(Record& j, const Preset& p);
void to_json(Record& j, const PresetInfo& p);

class Presets {
 public:
  // Loads path: a missing, unreadable or non-JSON file gives the two built-in presets (the
  // file is not written until the first change); an object gives the entries of its
  // "presets" list that clean (others are skipped); any other JSON value gives none.
  // A file that is there but cannot be read or parsed (or is no object, or holds no list) is
  // reported to log and kept beside it before the first change overwrites it.
  explicit Presets(std::filesystem::path path, base::LogFn log = base::no_log());

  const std::filesystem::path& path() const { return path_; }

  // The first preset with that id.
  std::optional<Preset> get(const std::string& id) const EXCLUDES(mu_);

  // A new preset at the end of the list, cleaned from these values; returns it. Failures: "слишком
  // много конфигов", "эту клавишу нельзя", "клавиша уже занята другим конфигом", a cleaning failure
  // of ui, or the write failure of presets.json.
  base::Result<Preset> add(const Record& name, const Record& key, const Record& ui,
                           const Record& camera = nullptr, const Record& hud = nullptr)
      EXCLUDES(mu_);

  // Changes those of "key", "name" and "ui" that fields holds (a null value counts as not
  // given; a "key" of "" removes the hotkey; a name that is empty after trimming keeps the old).
  // Failures: "нет такого конфига", the hotkey failures, a cleaning failure, a write failure.
  base::Status update(const std::string& id, const Record& fields) EXCLUDES(mu_);

  // Removes every preset with that id and saves (also when none matched).
  base::Status delete_(const std::string& id) EXCLUDES(mu_);

  // One place down when d > 0, else one place up; nothing (and no write) when the preset is
  // missing or already at that end.
  base::Status move(const std::string& id, int64_t d) EXCLUDES(mu_);

  // Adds the presets of data ({"presets": [...]} or a bare list) with new ids, up to
  // MAX_PRESETS in all; a hotkey that does not clean or is already used is dropped. Saves
  // once; returns the count added. Failure "это не файл конфигов" when there is no list or
  // the data is nested deeper than MAX_IMPORT_DEPTH.
  base::Result<int> import_(const Record& data) EXCLUDES(mu_);
  // The same for the text of a presets file, parsed with the depth limit.
  base::Result<int> import_text(std::string_view text) EXCLUDES(mu_);

  // For the snapshot: per preset {id, name, key, bad, camera, hud, parts}, parts being the
  // keys of its ui sorted by code point.
  std::vector<PresetInfo> public_() const EXCLUDES(mu_);

  // A copy of the stored presets, in display order, as GET /api/presets serves them.
  std::vector<Preset> items() const EXCLUDES(mu_);
  std::size_t size() const EXCLUDES(mu_);

  // A count raised by every change of the presets or of the failed hotkeys.
  uint64_t version() const EXCLUDES(mu_);

  // The hotkeys that the desktop host failed to register (memory only).
  std::set<std::string> bad_keys() const EXCLUDES(mu_);
  void set_bad_keys(std::set<std::string> keys) EXCLUDES(mu_);

 private:
  base::Status key_free_(const std::string& key, const std::string& id) const REQUIRES(mu_);
  std::vector<Preset>::iterator find_(const std::string& id) REQUIRES(mu_);
  // Begins a change: takes the lock of presets.json (a bounded wait, before the store's own
  // lock, which the readers need) and looks at the file.
  base::KeptJsonFile::Change begin_() EXCLUDES(mu_);
  // When another server on the data folder saved presets.json since, takes its presets into
  // items_, so that the change is made to them (also when its write then fails: they are what
  // the file holds).
  void take_(const base::KeptJsonFile::Change& change) REQUIRES(mu_);
  // The presets of a presets file's data; none when it is no presets file (not an object, or
  // no "presets" list), with what is wrong in why.
  static std::optional<std::vector<Preset>> parse_(const Record& data, std::string* why);
  // Writes {"presets": items} to path_; the caller commits items to items_ only on success.
  // A failure reads "не записался: " and why.
  static base::Status save_(base::KeptJsonFile::Change& change, const std::vector<Preset>& items);

  const std::filesystem::path path_;
  mutable base::KeptJsonFile file_;
  mutable base::Mutex mu_;
  std::vector<Preset> items_ GUARDED_BY(mu_);
  std::set<std::string> bad_keys_ GUARDED_BY(mu_);
  uint64_t version_ GUARDED_BY(mu_) = 0;
};

}  // namespace overlay
