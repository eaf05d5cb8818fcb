#pragma once
// The page settings (`ui`): what the overlay and control pages show and how, as ui.json keeps
// it. The values the model computes with (uiScale, dirInterval, dirSets) are cleaned by the
// presets' rules when the settings are loaded; a value that does not convert is dropped, so the
// model's own fallback applies.
//
// Thread-safety: values() and changed() belong to the owner's lock (State's); published() may
// be called from any thread at any time: it reads an immutable copy made by the last changed()
// under a small lock of its own, taken after the owner's.

#include <functional>
#include <memory>

#include "base/mutex.h"
#include "overlay/game/game.h"

namespace overlay {

// The built-in page settings of broadcast mode (29 keys) and of pilot mode (22 keys).
extern const Record DEFAULT_UI;
extern const Record PILOT_UI;

class PageSettings {
 public:
  using SaveFn = std::function<void(const Record& ui)>;

  // ui: ui.json laid over the page defaults (anything but an object counts as empty); save
  // is called with the whole settings object after every change.
  PageSettings(Record ui, SaveFn save);

  const Record& values() const { return ui_; }
  // Changed in place by the owner, which then calls changed().
  Record& values() { return ui_; }
  // Publishes the current values to published() and saves them.
  void changed() EXCLUDES(mu_);

  // The settings as of the last change (or as loaded).
  Record published() const EXCLUDES(mu_);
  // The same, shared read-only instead of copied.
  std::shared_ptr<const Record> shared() const EXCLUDES(mu_);

 private:
  static void clean_(Record& ui);

  Record ui_;
  const SaveFn save_;
  mutable base::Mutex mu_;
  std::shared_ptr<const Record> published_ GUARDED_BY(mu_);
};

}  // namespace overlay
