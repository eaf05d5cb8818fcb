#pragma once
// The page settings (`ui`): what the overlay and control pages show and how, as ui.json keeps
// it. The values the model computes with (uiScale, dirInterval, dirSets) are cleaned by the
// presets' rules when the settings are loaded; a value that does not convert is dropped, so the
// model's own fallback applies.
//
// Thread-safety: values() and changed() belong to the owner's lock (State's); published() may
// be called from any thread at any time: it reads an immutable copy made by the last changed()
// under a small lock of its own, taken after the owner's.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "overlay/game/game.h"

namespace overlay {

// Bounds of the page settings, so that neither a page nor a command nor a saved file grows
// ui.json, and with it every published snapshot, without end: one value holds at most
// UI_VALUE_BYTES as compact JSON, the settings hold at most UI_MAX_KEYS keys and
// UI_TOTAL_BYTES in all. A save whose settings would pass them, this process's change laid
// over what another process saved meanwhile, is refused with its reason and changes nothing;
// loading drops the values beyond them (the model's fallback then applies).
inline constexpr std::size_t UI_VALUE_BYTES = 16 * 1024;
inline constexpr std::size_t UI_MAX_KEYS = 100;
inline constexpr std::size_t UI_TOTAL_BYTES = 64 * 1024;

// Whether whole page settings keep within the bounds: ok, or the refusal of the first bound
// they pass (a value, the count of keys, the whole), in the words a command answers with.
base::Status ui_fits(const Record& ui);

// The built-in page settings of broadcast mode (29 keys) and of pilot mode (22 keys).
extern const Record DEFAULT_UI;
extern const Record PILOT_UI;

class PageSettings {
 public:
  // Writes the whole settings object; a failure says why they were not kept.
  using SaveFn = std::function<base::Status(const Record& ui)>;
  // What a save of settings that another process may change too answers: how the write went,
  // and the settings to hold from now on when that process changed the file meanwhile (its
  // values, over the page defaults, with this change laid over them). A save whose settings,
  // merged or not, would pass a bound (ui_fits) is refused and writes nothing: status holds
  // the bound's text, and merged, when that process changed the file, what the file holds over
  // the defaults (as_loaded), which becomes the base this process's changes are told from.
  struct Saved {
    base::Status status;
    std::optional<Record> merged;
    bool refused = false;
  };
  // Saves one change: before is what the settings were at the last save that was written (or
  // as loaded), after what they are now.
  using MergeFn = std::function<Saved(const Record& before, const Record& after)>;
  // The save of a process alone: writes the whole settings, refused beyond the bounds.
  static MergeFn alone(SaveFn save);

  // ui: ui.json laid over the page defaults (anything but an object counts as empty); save
  // is called with the whole settings object after every change.
  PageSettings(Record ui, SaveFn save);
  // The same with a save that keeps what another process wrote; the merged settings it
  // answers are cleaned as loaded ones are, then held and published.
  PageSettings(Record ui, MergeFn save);

  const Record& values() const { return ui_; }
  // Changed in place by the owner, which then calls changed().
  Record& values() { return ui_; }
  // Sets one value; the owner then calls changed(), whose save holds the count of keys and the
  // whole to their bounds. Refused (the reply's text given, nothing changed) when the value
  // goes beyond its own; a value that shrinks or stays is always taken.
  base::Status put(const std::string& key, Record value);
  // Publishes the current values to published() and saves them. A failed save keeps the
  // change in memory and is returned ("не записался: " and why). A change whose settings, alone
  // or merged with what another process saved, would pass a bound is undone, nothing is
  // written, and the bound's refusal is returned.
  base::Status changed() EXCLUDES(mu_);

  // Settings read from ui.json (laid over the page defaults) as loading judges them: values
  // beyond the bounds dropped, those the model computes with cleaned.
  static Record as_loaded(Record ui);

  // The settings as of the last change (or as loaded).
  Record published() const EXCLUDES(mu_);
  // The same, shared read-only instead of copied.
  std::shared_ptr<const Record> shared() const EXCLUDES(mu_);

 private:
  static void clean_(Record& ui);

  Record ui_;
  const MergeFn save_;
  std::shared_ptr<const Record> saved_;  // the settings as last written or loaded
  mutable base::Mutex mu_;
  std::shared_ptr<const Record> published_ GUARDED_BY(mu_);
};

}  // namespace overlay
