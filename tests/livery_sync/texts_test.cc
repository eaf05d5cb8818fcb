#include "livery_sync/engine/texts.h"

#include <gtest/gtest.h>

using namespace livery;

TEST(Texts, LookupFillAndLanguage) {
  set_lang("ru");
  EXPECT_EQ(t("no_such_key"), "no_such_key");
  EXPECT_EQ(t("net"), "Нет связи с сайтом: {e}");
  EXPECT_EQ(t("net", {{"e", "timed out"}}), "Нет связи с сайтом: timed out");
  EXPECT_EQ(t("http", {{"status", "500"}}), "Сайт ответил ошибкой {status}: {e}");
  set_lang("en");
  EXPECT_EQ(lang(), "en");
  EXPECT_EQ(t("rename_exists", {{"name", "KV_A"}}),
            "Folder “KV_A” already exists in Customs\\Liveries");
  set_lang("de");
  EXPECT_EQ(lang(), "ru");
}

TEST(Texts, EveryKeyInBothLanguagesAndRenameRuleSaysSixtyThree) {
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

TEST(Texts, HumanSize) {
  struct Case {
    std::optional<int64_t> n;
    const char* want;
  } cases[] = {{std::nullopt, "0 B"}, {1023, "1023 B"},      {1024, "1 KB"},
               {1536, "2 KB"},        {2560, "2 KB"},        {1048575, "1024 KB"},
               {1048576, "1.0 MB"},   {62914560, "60.0 MB"}, {1572864, "1.5 MB"}};
  for (const auto& c : cases) EXPECT_EQ(human_size(c.n), c.want) << c.n.value_or(-1);
}
