#pragma once
// The page settings (`ui`): what the overlay and control pages show and how, as ui.json keeps
// it. The values the model computes with (uiScale, dirInterval, dirSets) are cleaned by the
// presets' rules when the settings are loaded; a value that does not convert is dropped, so the
// model's own fallback applies.
//
// Thread-safety: everything but published() and shared() belongs to the owner's lock
// (State's), which is never held while the settings are written: the owner changes them and
// calls changed() under its lock, then, without it, saves (State::command): it takes pending()
// under its lock, runs the MergeFn without it (the file lock's bounded wait, the read of what
// another process wrote, the write) and hands the outcome to settle() under its lock again.
// published() may be called from any thread at any time: it reads an immutable copy made by the
// last changed() or settle() under a small lock of its own, taken after the owner's.

#include <cstddef>
#include <cstdint>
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
  // What a save of settings that another process may change too answers: how the write went
  // and, when that process changed the file since it was last seen, what the file held (its
  // values over the page defaults, judged as loaded ones are: as_loaded) and the settings
  // written, or to be written (theirs with this change laid over them). A save whose settings,
  // merged or not, would pass a bound (ui_fits) is refused: nothing is written, status holds
  // the bound's text and merged is none.
  struct Saved {
    base::Status status;
    std::optional<Record> theirs;
    std::optional<Record> merged;
    bool refused = false;
  };
  // Saves one change: before is what the file was last seen to hold (as written, read or
  // loaded), after what the settings are now.
  using MergeFn = std::function<Saved(const Record& before, const Record& after)>;
  // The save of a process alone: writes after and answers how it went, refused beyond the
  // bounds.
  static MergeFn alone(SaveFn save);

  // ui: ui.json laid over the page defaults (anything but an object counts as empty).
  explicit PageSettings(Record ui);

  const Record& values() const { return ui_; }
  // Changed in place by the owner, which then calls changed().
  Record& values() { return ui_; }
  // Sets one value; the owner then calls changed(), whose save holds the count of keys and the
  // whole to their bounds. Refused (the reply's text given, nothing changed) when the value
  // goes beyond its own; a value that shrinks or stays is always taken.
  base::Status put(const std::string& key, Record value);
  // Publishes the current values to published() and counts a change to save; answers its
  // number, which the save of it is asked for.
  uint64_t changed() EXCLUDES(mu_);
  // The number of the last change.
  uint64_t changes() const { return changes_; }

  // One save of the settings: the file as last seen, the settings to write and the count of
  // changes they hold.
  struct Pending {
    std::shared_ptr<const Record> before;
    Record after;
    uint64_t through = 0;
  };
  // How the save that wrote change `change` went, when a save since it has run; a save that
  // waits behind another thus takes that one's answer instead of waiting again.
  std::optional<base::Status> saved(uint64_t change) const;
  Pending pending() const;
  // Takes the outcome of the save of `pending` and answers it as a command does: ok, the
  // failed write ("не записался: " and why) or the refusal of a bound. The file as last seen
  // becomes what was written, or, when the write failed or was refused after another process's
  // values were read, those values: nothing of theirs counts as a change of this process's own.
  // A failed write keeps this change in memory, the difference to write with the next save. A
  // refused save undoes the changes it held: the settings go back to what the last save left,
  // over theirs when they were read. Either way, when their values were read they are held
  // from now on, with this process's changes over them, and every key changed since pending()
  // was taken keeps its new value.
  base::Status settle(const Pending& pending, Saved saved) EXCLUDES(mu_);

  // Settings read from ui.json (laid over the page defaults) as loading judges them: values
  // beyond the bounds dropped, those the model computes with cleaned.
  static Record as_loaded(Record ui);

  // The settings as of the last change (or as loaded).
  Record published() const EXCLUDES(mu_);
  // The same, shared read-only instead of copied.
  std::shared_ptr<const Record> shared() const EXCLUDES(mu_);

 private:
  static void clean_(Record& ui);
  // Publishes ui_ and answers what it published.
  std::shared_ptr<const Record> publish_() EXCLUDES(mu_);

  Record ui_;
  std::shared_ptr<const Record> saved_;    // the settings as the file was last seen to hold
  std::shared_ptr<const Record> settled_;  // the settings as the last save left them (or loaded)
  uint64_t changes_ = 0;                   // changes counted by changed()
  uint64_t saved_through_ = 0;             // the changes the last save wrote or failed to
  base::Status last_save_;                 // how that save went
  mutable base::Mutex mu_;
  std::shared_ptr<const Record> published_ GUARDED_BY(mu_);
};

}  // namespace overlay
