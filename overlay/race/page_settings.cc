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

const char* const MSG_NOT_SAVED = "не записался: ";

std::size_t json_bytes(const Record& v) {
  return v.dump(-1, ' ', false, Record::error_handler_t::replace).size();
}

// The refusals of the three bounds.
base::Status value_too_large(const std::string& key) {
  return base::err("значение настройки «" + key + "» больше " +
                   std::to_string(UI_VALUE_BYTES / 1024) + " КБ");
}
base::Status too_many_keys() {
  return base::err("слишком много настроек страниц: не больше " + std::to_string(UI_MAX_KEYS));
}
base::Status too_large() {
  return base::err("настройки страниц заняли бы больше " + std::to_string(UI_TOTAL_BYTES / 1024) +
                   " КБ");
}

}  // namespace

base::Status ui_fits(const Record& ui) {
  if (!ui.is_object()) return base::ok();
  for (auto it = ui.begin(); it != ui.end(); ++it)
    if (json_bytes(*it) > UI_VALUE_BYTES) return value_too_large(it.key());
  if (ui.size() > UI_MAX_KEYS) return too_many_keys();
  if (json_bytes(ui) > UI_TOTAL_BYTES) return too_large();
  return base::ok();
}

const Record DEFAULT_UI = make_default_ui();
const Record PILOT_UI = make_pilot_ui();

PageSettings::MergeFn PageSettings::alone(SaveFn save) {
  return [save = std::move(save)](const Record&, const Record& after) {
    Saved out;
    if (base::Status fits = ui_fits(after); !fits) {
      out.status = std::move(fits);
      out.refused = true;
    } else {
      out.status = save ? save(after) : base::ok();
    }
    return out;
  };
}

PageSettings::PageSettings(Record ui) : ui_(ui.is_object() ? std::move(ui) : Record::object()) {
  clean_(ui_);
  saved_ = std::make_shared<const Record>(ui_);
  settled_ = saved_;
  base::MutexLock g(mu_);
  published_ = saved_;
}

base::Status PageSettings::put(const std::string& key, Record value) {
  auto it = ui_.find(key);
  const std::size_t bytes = json_bytes(value);
  const std::size_t old_bytes = it == ui_.end() ? 0 : json_bytes(*it);
  if (bytes > UI_VALUE_BYTES && bytes > old_bytes) return value_too_large(key);
  // The count of keys and the whole are judged by the save, on what it would write: another
  // process may have saved keys, or made room, since this one last read the file.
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

base::Status PageSettings::settle(const Pending& pending, Saved saved) {
  saved_through_ = std::max(saved_through_, pending.through);
  if (saved.refused) {
    // Nothing was written and the changes this save held go. What another process saved is
    // the base from now on, with this process's earlier unwritten changes over it.
    Record held = *settled_;
    if (saved.theirs) {
      Record theirs = std::move(*saved.theirs);
      clean_(theirs);
      held = theirs;
      base::lay_changes(held, *pending.before, *settled_);
      saved_ = std::make_shared<const Record>(std::move(theirs));
    }
    base::lay_changes(held, pending.after, ui_);
    ui_ = std::move(held);
    last_save_ = std::move(saved.status);
    settled_ = publish_();
    return last_save_;
  }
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
  last_save_ = saved.status ? base::ok() : base::err(MSG_NOT_SAVED + saved.status.error());
  settled_ = publish_();
  return last_save_;
}

std::shared_ptr<const Record> PageSettings::publish_() {
  auto published = std::make_shared<const Record>(ui_);
  base::MutexLock g(mu_);
  published_ = published;
  return published;
}

Record PageSettings::as_loaded(Record ui) {
  if (!ui.is_object()) ui = Record::object();
  clean_(ui);
  return ui;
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
