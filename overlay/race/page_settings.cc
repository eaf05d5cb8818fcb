#include "overlay/race/page_settings.h"

#include <algorithm>
#include <utility>

#include "base/kept_json.h"
#include "overlay/race/presets.h"

namespace overlay {

namespace {

Record make_default_ui() {
  Record u = Record::object();
  u["tower"] = true;
  u["towerMode"] = "auto";
  u["card"] = true;
  u["battle"] = false;
  u["toasts"] = true;
  u["info"] = true;
  u["classColors"] = true;
  u["director"] = false;
  u["dirInterval"] = 12;
  u["dirSets"] = Record::array({"set1", "set2"});
  u["dirAccidents"] = true;
  u["title"] = "";
  u["accent"] = "#e8202a";
  u["sitePush"] = true;
  u["camDock"] = false;
  u["sponsor"] = true;
  u["intro"] = false;
  u["qtiles"] = false;
  u["transDriver"] = false;
  u["transReplay"] = true;
  u["logos"] = false;
  u["trackmap"] = true;
  u["incidents"] = false;
  u["mapFlip"] = false;
  u["layout"] = Record::object();
  u["autoResults"] = true;
  u["gameOverlay"] = "always";
  u["sponsorUrl"] = "korvelta.ru/partners";
  u["siteUrl"] = "korvelta.ru";
  return u;
}

Record make_pilot_ui() {
  Record u = Record::object();
  for (const char* k :
       {"pRel", "pStand", "pDelta", "pFuel", "pTyres", "pSess", "pInputs", "pSound", "pFlags"})
    u[k] = true;
  u["uiScale"] = 1;
  u["layout"] = Record::object();
  u["relCars"] = 4;
  u["standRows"] = 9;
  u["autoResults"] = false;
  u["pGpu"] = false;
  for (const char* k : {"pMap", "pDamage", "pTrace", "pElo", "pHideOff", "pPens"}) u[k] = true;
  u["panels"] = Record::object();
  return u;
}

std::size_t json_bytes(const Record& v) {
  return v.dump(-1, ' ', false, Record::error_handler_t::replace).size();
}

}  // namespace

const Record DEFAULT_UI = make_default_ui();
const Record PILOT_UI = make_pilot_ui();

PageSettings::MergeFn PageSettings::merge_fn(SaveFn save) {
  return [save = std::move(save)](const Record&, const Record& after) {
    return Saved{save ? save(after) : base::ok(), std::nullopt, std::nullopt};
  };
}

PageSettings::PageSettings(Record ui) : ui_(ui.is_object() ? std::move(ui) : Record::object()) {
  clean_(ui_);
  saved_ = std::make_shared<const Record>(ui_);
  base::MutexLock g(mu_);
  published_ = saved_;
}

base::Status PageSettings::put(const std::string& key, Record value) {
  auto it = ui_.find(key);
  const std::size_t bytes = json_bytes(value);
  const std::size_t old_bytes = it == ui_.end() ? 0 : json_bytes(*it);
  if (bytes > UI_VALUE_BYTES && bytes > old_bytes)
    return base::err("значение настройки «" + key + "» больше " +
                     std::to_string(UI_VALUE_BYTES / 1024) + " КБ");
  if (it == ui_.end() && ui_.size() >= UI_MAX_KEYS)
    return base::err("слишком много настроек страниц: не больше " + std::to_string(UI_MAX_KEYS));
  if (bytes > old_bytes) {
    // The whole as it would be: the key, its quotes, the colon and a comma come with a new one.
    const std::size_t total =
        json_bytes(ui_) + bytes - old_bytes + (it == ui_.end() ? json_bytes(key) + 2 : 0);
    if (total > UI_TOTAL_BYTES)
      return base::err("настройки страниц заняли бы больше " +
                       std::to_string(UI_TOTAL_BYTES / 1024) + " КБ");
  }
  if (it == ui_.end()) {
    ui_[key] = std::move(value);
  } else {
    *it = std::move(value);
  }
  return base::ok();
}

uint64_t PageSettings::changed() {
  publish_();
  return ++changes_;
}

std::optional<base::Status> PageSettings::saved(uint64_t change) const {
  if (saved_through_ < change) return std::nullopt;
  return last_save_;
}

PageSettings::Pending PageSettings::pending() const { return Pending{saved_, ui_, changes_}; }

void PageSettings::settle(const Pending& pending, Saved saved) {
  std::optional<Record> written;
  if (saved.merged) {
    // Another process changed the file: its values, with this change over them, are held now,
    // and every key a command changed while the save ran keeps its new value.
    Record next = std::move(*saved.merged);
    clean_(next);
    written = next;
    base::lay_changes(next, pending.after, ui_);
    ui_ = std::move(next);
  }
  if (saved.status) {
    saved_ = std::make_shared<const Record>(written ? std::move(*written) : pending.after);
  } else if (saved.theirs) {
    // Not written, but the file was seen to hold theirs: that is what the next save compares
    // with, so that this change, and only this change, is written with it.
    Record theirs = std::move(*saved.theirs);
    clean_(theirs);
    saved_ = std::make_shared<const Record>(std::move(theirs));
  }
  saved_through_ = std::max(saved_through_, pending.through);
  last_save_ = saved.status;
  publish_();
}

void PageSettings::publish_() {
  auto published = std::make_shared<const Record>(ui_);
  base::MutexLock g(mu_);
  published_ = std::move(published);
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
  return *ui;
}

void PageSettings::clean_(Record& ui) {
  // Within the bounds: first every value too large, then the keys beyond the count, then the
  // last keys until the whole fits.
  for (auto it = ui.begin(); it != ui.end();) {
    if (json_bytes(*it) > UI_VALUE_BYTES) {
      it = ui.erase(it);
    } else {
      ++it;
    }
  }
  while (ui.size() > UI_MAX_KEYS) ui.erase(std::prev(ui.end()));
  while (!ui.empty() && json_bytes(ui) > UI_TOTAL_BYTES) ui.erase(std::prev(ui.end()));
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
