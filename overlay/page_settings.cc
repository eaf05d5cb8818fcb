/*
 * Keeps a working settings Record and gives readers immutable snapshots of it. An edit of ui_
 * reaches them only through changed(), which copies ui_, swaps the copy in under mu_ and then
 * saves that same copy.
 */
#include "overlay/page_settings.h"

#include <utility>

#include "overlay/presets.h"

namespace overlay {

PageSettings::PageSettings(Record ui, SaveFn save)
    : ui_(ui.is_object() ? std::move(ui) : Record::object()),
      save_(save ? std::move(save) : [](const Record&) {}) {
  clean_(ui_);
  base::MutexLock g(mu_);
  published_ = std::make_shared<const Record>(ui_);
}

void PageSettings::changed() {
  auto published = std::make_shared<const Record>(ui_);
  {
    base::MutexLock g(mu_);
    published_ = published;
  }
  // Runs after mu_ is released, so a slow save never blocks readers.
  save_(*published);
}

std::shared_ptr<const Record> PageSettings::shared() const {
  base::MutexLock g(mu_);
  return published_;
}

Record PageSettings::published() const {
  std::shared_ptr<const Record> ui;
  {
    base::MutexLock g(mu_);
    ui = published_;
  }
  // The copy is made outside the lock; the shared_ptr keeps the snapshot alive meanwhile.
  return *ui;
}

void PageSettings::clean_(Record& ui) {
  for (const char* key : {"uiScale", "dirInterval", "dirSets"}) {
    auto it = ui.find(key);
    if (it == ui.end()) continue;
    auto cleaned = clean_ui(key, *it);
    if (cleaned) {
      *it = std::move(*cleaned);
    } else {
      ui.erase(it);  // the model's own fallback for an absent key applies
    }
  }
}

}  // namespace overlay
