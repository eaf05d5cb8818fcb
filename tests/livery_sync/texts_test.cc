/*
 * Pins the wording, the placeholder filling and the size format that the livery sync shows its
 * user. The language is state kept between calls: set_lang() picks it and each later t() reads it,
 * so a test sets the language before it compares texts and puts "ru" back at the end. One test
 * walks the MESSAGES table itself, another compares it with a hand-written copy, and the last
 * checks human_size(), which is called without any language.
 */
#include "livery_sync/engine/texts.h"

#include <gtest/gtest.h>

using namespace livery;

TEST(Texts, LookupFillAndLanguage) {
  set_lang("ru");
  // An unknown key comes back as its own text, so a missing message shows up as a readable name
  // instead of an empty string.
  EXPECT_EQ(t("no_such_key"), "no_such_key");
  EXPECT_EQ(t("net"), "Нет связи с сайтом: {e}");
  EXPECT_EQ(t("net", {{"e", "timed out"}}), "Нет связи с сайтом: timed out");
  // Filling is per placeholder: {status} has a value and is replaced, while {e} has none and stays
  // in the text as written.
  EXPECT_EQ(t("http", {{"status", "500"}}), "Сайт ответил ошибкой {status}: {e}");
  set_lang("en");
  EXPECT_EQ(lang(), "en");
  EXPECT_EQ(t("rename_exists", {{"name", "KV_A"}}),
            "Folder “KV_A” already exists in Customs\\Liveries");
  // The language is "en" at this point, so getting "ru" shows that an unsupported code selects
  // Russian and does not just keep the previous choice.
  set_lang("de");
  EXPECT_EQ(lang(), "ru");
}

TEST(Texts, EveryKeyInBothLanguagesAndRenameRuleSaysSixtyThree) {
  // Looping over MESSAGES itself means a newly added key is checked here for empty texts without
  // any edit to this test.
  for (const Message& m : MESSAGES) {
    EXPECT_NE(std::string(m.ru), "") << m.key;
    EXPECT_NE(std::string(m.en), "") << m.key;
  }
  set_lang("ru");
  EXPECT_NE(t("rename_invalid").find("до 63 символов"), std::string::npos);
  set_lang("en");
  EXPECT_NE(t("rename_invalid").find("up to 63 chars"), std::string::npos);
  set_lang("ru");
}

// Kilobytes are whole numbers with halves going to the even side: 1536 / 1024 = 1.5 gives 2, and
// 2560 / 1024 = 2.5 also gives 2. The unit is chosen before rounding, so 1048575 is still "1024
// KB", and one byte more becomes "1.0 MB" with one decimal.
TEST(Texts, HumanSize) {
  struct Case {
    std::optional<int64_t> n;
    const char* want;
  } cases[] = {{std::nullopt, "0 B"}, {1023, "1023 B"},      {1024, "1 KB"},
               {1536, "2 KB"},        {2560, "2 KB"},        {1048575, "1024 KB"},
               {1048576, "1.0 MB"},   {62914560, "60.0 MB"}, {1572864, "1.5 MB"}};
  // A missing size is printed as -1 in a failure message, which tells it apart from a real size of
  // 0.
  for (const auto& c : cases) EXPECT_EQ(human_size(c.n), c.want) << c.n.value_or(-1);
}

// Every row of the message table, in both languages, as the interface shows it (placeholders
// unfilled when no value is given). The rename rule's text says 63: the folder rule's limit.
TEST(Texts, EveryMessageOfTheTableInBothLanguages) {
  // The rows repeat the table's wording by hand, so a changed message has to be changed here as
  // well. Texts with placeholders are listed with the braces in place, because t() is called
  // without values below.
  struct Row {
    const char* key;
    const char* ru;
    const char* en;
  } rows[] = {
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
      {"rename_invalid",
       "Имя: KV_ и дальше латиница, цифры, пробел, «_», «-», «.» — до 63 символов",
       "Name: KV_ followed by latin letters, digits, space, “_”, “-”, “.” — up to 63 chars"},
      {"rename_same", "Имя не изменилось", "Name did not change"},
      {"upload_409", "Папка «{folder}» уже занята ливреей другого пилота — переименуй свою.",
       "Folder “{folder}” is already used by another driver — rename yours."},
      {"upload_400", "Сайт не принял архив: {e}", "The site rejected the archive: {e}"},
      {"preview_bad", "Скриншот — PNG или JPG до 8 МБ", "Screenshot must be PNG or JPG up to 8 MB"},
      {"stale", "Не нужна {h} ч — удалена", "Not needed for {h} h — removed"},
      {"link_expired", "Код устарел — запроси новый", "The code expired — request a new one"},
  };
  for (const Row& r : rows) {
    // Both languages are switched inside the loop, so each row is read once in either language and
    // a failure names its key.
    set_lang("ru");
    EXPECT_EQ(t(r.key), r.ru) << r.key;
    set_lang("en");
    EXPECT_EQ(t(r.key), r.en) << r.key;
  }
  set_lang("ru");
}
