/*
 * Turns short keys into Russian or English text, and byte counts and caught exceptions into words
 * for the user. set_lang() stores one process-wide flag and passes the same choice to the failure
 * table, so that t() and the library failures reported through said_of() speak the same language.
 * t() scans MESSAGES for the key, picks the column by the flag and hands it to fill(), falling
 * back to the raw template when filling fails. The table is never changed after start-up, so the
 * flag is the only state here that threads share.
 */
#include "livery_sync/engine/texts.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <typeinfo>

#include "base/failure_text.h"

namespace livery {

// Both texts of a row use the same placeholder names, because one TextArgs list serves either
// language; a name changed in one column only would make fill() fail for that language alone. The
// vector is built during static initialisation, so a global in another source file cannot count on
// the rows being there while it is constructed itself.
const std::vector<Message> MESSAGES = {
    {"own", "Твоя ливрея — её не трогаем", "Your own livery — left untouched"},
    {"own_local", "У тебя есть машина с этой ливреей (Customs\\Cars) — не перезаписываем",
     "You have a car using this livery (Customs\\Cars) — not overwritten"},
    {"bad_name", "Имя папки не KV_… — пропущено", "Folder name is not KV_… — skipped"},
    {"no_files", "В ливрее на сайте нет файлов", "The livery on the site has no files"},
    {"sha_mismatch", "Архив пришёл повреждённым (sha256 не совпал) — попробуй ещё раз",
     "Archive arrived corrupted (sha256 mismatch) — try again"},
    {"unsafe_zip", "В архиве недопустимые файлы ({name}) — не распаковываем",
     "Archive has forbidden files ({name}) — not extracted"},
    {"too_big", "Архив слишком большой", "Archive is too big"},
    {"net", "Нет связи с сайтом: {e}", "Can't reach the site: {e}"},
    {"http", "Сайт ответил ошибкой {status}: {e}", "Site returned error {status}: {e}"},
    {"login_required", "Для режима «Мои гонки» войди на сайт (вкладка «Мои ливреи»)",
     "Sign in to use “My races” mode (My liveries tab)"},
    {"unauthorized", "Вход устарел — войди снова", "Session expired — sign in again"},
    {"acc_missing", "Папка ACC не найдена: {path}. Укажи её в настройках.",
     "ACC folder not found: {path}. Set it in Settings."},
    {"busy", "Уже идёт другая операция — подожди", "Another operation is running — please wait"},
    {"cancelled", "Отменено", "Cancelled"},
    {"write_failed", "Не удалось записать файлы: {e}", "Failed to write files: {e}"},
    {"fs_error", "Ошибка при работе с файлами: {path} — {e}", "File system error: {path} — {e}"},
    {"zip_incomplete",
     "В архиве нет файла {name}, который указан на сайте — не устанавливаем, пока ливрею не "
     "обновят",
     "The archive lacks {name}, which the site lists — not installed until the livery is "
     "updated"},
    {"pack_too_big",
     "Архив получается {size} — больше 60 МБ. Уменьши sponsors.png / decals.png (например, до "
     "2048×2048) и сохрани ливрею в игре заново.",
     "The archive is {size} — over 60 MB. Downscale sponsors.png / decals.png (e.g. to "
     "2048×2048) and save the livery in the game again."},
    {"pack_no_art", "В папке ливреи нет рисунка (decals/sponsors .png или _1.dds)",
     "The livery folder has no artwork (decals/sponsors .png or _1.dds)"},
    {"pack_not_kv", "Сначала переименуй ливрею в KV_…", "Rename the livery to KV_… first"},
    {"car_not_found", "Файл машины не найден", "Car file not found"},
    {"folder_not_found", "Папка ливреи не найдена", "Livery folder not found"},
    {"rename_exists", "Папка «{name}» уже есть в Customs\\Liveries",
     "Folder “{name}” already exists in Customs\\Liveries"},
    // The folder rule allows names of up to 63 characters.
    {"rename_invalid", "Имя: KV_ и дальше латиница, цифры, пробел, «_», «-», «.» — до 63 символов",
     "Name: KV_ followed by latin letters, digits, space, “_”, “-”, “.” — up to 63 chars"},
    {"rename_same", "Имя не изменилось", "Name did not change"},
    {"upload_409", "Папка «{folder}» уже занята ливреей другого пилота — переименуй свою.",
     "Folder “{folder}” is already used by another driver — rename yours."},
    {"upload_400", "Сайт не принял архив: {e}", "The site rejected the archive: {e}"},
    {"preview_bad", "Скриншот — PNG или JPG до 8 МБ", "Screenshot must be PNG or JPG up to 8 MB"},
    {"stale", "Не нужна {h} ч — удалена", "Not needed for {h} h — removed"},
    {"link_folder",
     "Папка ливреи в Customs\\Liveries — ссылка на другое место: через неё ничего не "
     "удаляем и не пишем",
     "The livery folder in Customs\\Liveries is a link to elsewhere: nothing is deleted or "
     "written through it"},
    {"link_expired", "Код устарел — запроси новый", "The code expired — request a new one"},
};

namespace {

std::atomic<bool> english{false};

// Fills {name} placeholders; nullopt when one has no value or a brace is left open.
std::optional<std::string> fill(std::string_view text, const TextArgs& args) {
  // One pass from left to right: "Site returned error {status}: {e}" with status "404" and e "Not
  // Found" gives "Site returned error 404: Not Found". Inserted values are not scanned again, so a
  // brace inside an error text comes out as it is.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '{') {
      const auto close = text.find('}', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view name = text.substr(i + 1, close - i - 1);
      const std::string* value = nullptr;
      // The loop runs on after a match, so the last of several equal names wins.
      for (const auto& [k, v] : args)
        if (k == name) value = &v;
      if (value == nullptr) return std::nullopt;
      out += *value;
      i = close + 1;
    } else if (c == '}') {
      // A closing brace with no opening one also makes the template invalid; there is no escape
      // for a literal brace.
      return std::nullopt;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace

void set_lang(std::string_view lang) {
  // The comparison is exact: "EN" or "en-US" selects Russian.
  english.store(lang == "en");
  base::set_failure_language(lang == "en" ? "en" : "ru");
}

std::string lang() { return english.load() ? "en" : "ru"; }

std::string t(std::string_view key, const TextArgs& args) {
  for (const Message& m : MESSAGES) {
    if (key != m.key) continue;
    const char* text = english.load() ? m.en : m.ru;
    // A failed fill shows the template with its braces, so the user still gets the sentence.
    return fill(text, args).value_or(text);
  }
  return std::string(key);
}

std::string said_of(const std::exception& e) {
  // typeid compares the exact dynamic type. Classes derived from runtime_error, such as
  // std::system_error and the filesystem errors, therefore go to the failure table, which a catch
  // or dynamic_cast on runtime_error would not achieve.
  if (typeid(e) == typeid(std::runtime_error)) return e.what();
  return base::failure_text(e);
}

std::string human_size(std::optional<int64_t> n_in) {
  const int64_t n = n_in.value_or(0);
  char buf[64];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else if (n < 1048576) {
    // Steps are of 1024 and KB has no decimals: 1536 bytes is 1.5 and prints as "2 KB", while
    // 1048575, one byte below the MB branch, prints as "1024 KB".
    std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(n) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1024.0 / 1024.0);
  }
  return buf;
}

}  // namespace livery
