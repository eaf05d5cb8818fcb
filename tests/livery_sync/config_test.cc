// The livery program's settings: defaults, clamps and tests on load and update, the file's
// layout, and the token protected at rest.

#include "livery_sync/app/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "livery_sync/engine/paths.h"
#include "tests/livery_sync/tree.h"
#include "tests/temp_dir.h"

using namespace livery;
namespace fs = std::filesystem;
using base::platform::SecretStore;
using kvtest::get;
using kvtest::put;

namespace {

// Each test gets its own directory, settings file path and key store. Calling open() again builds
// a second Config over the same file and keys, which stands in for restarting the program:
// whatever it reports must have come from disk.
class LiverySettings : public ::testing::Test {
 protected:
  // Declared first because the file path and the key store are both built from it, and members are
  // initialised in declaration order.
  kvtest::TempDir dir;
  fs::path file = dir / "data" / "config.json";
  SecretStore store{dir / "keys"};
  Config open() { return Config(file, store); }
};

}  // namespace

TEST_F(LiverySettings, DefaultsWithoutFileAndNothingWritten) {
  Config c = open();
  const Settings s = c.get();
  EXPECT_EQ(s.site_url, DEFAULT_SITE);
  EXPECT_EQ(s.lang, "ru");
  EXPECT_EQ(s.mode, "");
  EXPECT_EQ(s.auto_sync_minutes, 10);
  EXPECT_EQ(s.cleanup_hours, 24);
  EXPECT_TRUE(s.sync_on_start && s.auto_sync && s.cleanup);
  EXPECT_EQ(c.token(), "");
  EXPECT_TRUE(c.user().is_null());
  // Reading defaults must leave the disk untouched; the file first appears on a successful save or
  // update.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(LiverySettings, LoadClampsAndCorrects) {
  struct Case {
    const char* name;
    const char* text;
    int64_t minutes, hours;
    const char* lang;
    const char* mode;
    bool cleanup;
  };
  // A number out of range moves to the nearest bound (5000 minutes becomes 1440, 721 hours becomes
  // 720), while a value that cannot be read as a number takes the default ("abc" gives 24).
  // Fractions cut toward zero, so 2.9 gives 2, and true counts as 1. The text "1e3" is not
  // accepted as a number, although 1e30 written as a JSON number is. For cleanup, 0 and an empty
  // array mean false and a non-empty text means true.
  const Case cases[] = {
      {"issue", R"({"auto_sync_minutes":0,"cleanup_hours":"abc","lang":"de"})", 1, 24, "ru", "",
       true},
      {"high", R"({"auto_sync_minutes":5000,"cleanup_hours":721})", 1440, 720, "ru", "", true},
      {"text number", R"({"auto_sync_minutes":"30","cleanup_hours":2.9})", 30, 2, "ru", "", true},
      {"bad text", R"({"auto_sync_minutes":"abc","cleanup_hours":null})", 10, 24, "ru", "", true},
      // Past 64 bits a number still cuts toward zero and is bounded, not read as unreadable.
      {"huge", R"({"auto_sync_minutes":1e30,"cleanup_hours":-1e30})", 1440, 1, "ru", "", true},
      {"huge whole",
       R"({"auto_sync_minutes":99999999999999999999,"cleanup_hours":)"
       R"("-123456789012345678901234567890"})",
       1440, 1, "ru", "", true},
      {"not finite", R"({"auto_sync_minutes":"inf","cleanup_hours":"1e3"})", 10, 24, "ru", "",
       true},
      {"booleans", R"({"auto_sync_minutes":true,"cleanup":0,"lang":"en"})", 1, 24, "en", "", false},
      {"mode", R"({"mode":"weekly","cleanup":[]})", 10, 24, "ru", "", false},
      {"mode kept", R"({"mode":"races","cleanup":"x"})", 10, 24, "ru", "races", true},
      {"bounds kept", R"({"mode":"all","auto_sync_minutes":1440,"cleanup_hours":1})", 1440, 1, "ru",
       "all", true},
      {"lower bounds kept", R"({"auto_sync_minutes":1,"cleanup_hours":720})", 1, 720, "ru", "",
       true},
      {"not an object", R"([1,2])", 10, 24, "ru", "", true},
      {"not JSON", "{oops", 10, 24, "ru", "", true},
  };
  for (const Case& c : cases) {
    put(file, c.text);
    // A fresh Config for each case forces the load path to run and keeps one case's values from
    // leaking into the next.
    const Settings s = open().get();
    EXPECT_EQ(s.auto_sync_minutes, c.minutes) << c.name;
    EXPECT_EQ(s.cleanup_hours, c.hours) << c.name;
    EXPECT_EQ(s.lang, c.lang) << c.name;
    EXPECT_EQ(s.mode, c.mode) << c.name;
    EXPECT_EQ(s.cleanup, c.cleanup) << c.name;
  }
}

TEST_F(LiverySettings, SiteUrlCleaningAndRefusal) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"  https://example.test/// ", "https://example.test"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://example.test/base", "https://example.test/base"},
      {"HTTPS://x", std::nullopt},
      {"ftp://example.test", std::nullopt},
      {"https://exa mple.test", std::nullopt},
      {"example.test", std::nullopt},
      {"https://" + std::string(192, 'a'), "https://" + std::string(192, 'a')},
      {"https://" + std::string(193, 'a'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_site_url(c.in), c.want) << c.in;

  Config cfg = open();
  ASSERT_TRUE(cfg.update({{"site_url", "  https://example.test/// "}}));
  EXPECT_EQ(cfg.get().site_url, "https://example.test");
  auto refused = cfg.update({{"site_url", "HTTPS://x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "site_url");
  EXPECT_EQ(refused.error().detail, "URL: https://…");
  // A number is refused outright, not turned into text and then checked.
  EXPECT_FALSE(cfg.update({{"site_url", 5}}));
}

TEST_F(LiverySettings, HalfBadUpdateChangesNothing) {
  Config cfg = open();
  // This first update creates the file, so the later comparisons are against real saved contents.
  ASSERT_TRUE(cfg.update({{"lang", "ru"}}));
  const std::string before = get(file);
  // The good keys come first: they must not be saved, nor kept for the next save.
  auto r = cfg.update({{"lang", "en"}, {"cleanup_hours", 5}, {"site_url", "HTTPS://x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(get(file), before);
  EXPECT_EQ(cfg.get().lang, "ru");
  EXPECT_EQ(cfg.get().cleanup_hours, 24);
  // Saving after the refusal is what exposes a half-applied update: had "en" or 5 stayed pending
  // in memory, this save would write it and the file would differ from before.
  ASSERT_TRUE(cfg.save());
  EXPECT_EQ(get(file), before);
}

TEST_F(LiverySettings, UpdateRulesAndFileLayout) {
  Config cfg = open();
  // One update mixes values that are converted with keys that must have no effect. A null folder
  // becomes empty text and "15" becomes 15. The token and the user cannot be set this way, since
  // only set_login changes them here, and neither the unknown key nor the unknown mode makes the
  // update fail.
  ASSERT_TRUE(cfg.update({{"auto_sync", "false"},
                          {"sync_on_start", 0},
                          {"acc_dir", nullptr},
                          {"token", "forged"},
                          {"user", {{"id", 1}}},
                          {"colour", "red"},
                          {"mode", "weekly"},
                          {"auto_sync_minutes", "15"}}));
  const Settings s = cfg.get();
  EXPECT_TRUE(s.auto_sync);  // the text "false" is true
  EXPECT_FALSE(s.sync_on_start);
  EXPECT_EQ(s.acc_dir, "");
  EXPECT_EQ(s.token, "");
  EXPECT_TRUE(s.user.is_null());
  EXPECT_EQ(s.mode, "");
  EXPECT_EQ(s.auto_sync_minutes, 15);
  ASSERT_TRUE(cfg.update({{"acc_dir", "D:\\Игры\\ACC"}}));
  // The whole text is compared, so key order, the two-space indent, CR LF line ends and the
  // absence of a final line break are all fixed. Backslashes are escaped, but Cyrillic letters are
  // written as they are.
  EXPECT_EQ(
      get(file),
      "{\r\n  \"site_url\": \"https://korvelta.ru\",\r\n  \"acc_dir\": \"D:\\\\Игры\\\\ACC\",\r\n"
      "  \"lang\": \"ru\",\r\n  \"mode\": \"\",\r\n  \"sync_on_start\": false,\r\n"
      "  \"auto_sync\": true,\r\n  \"auto_sync_minutes\": 15,\r\n  \"cleanup\": true,\r\n"
      "  \"cleanup_hours\": 24,\r\n  \"token\": \"\",\r\n  \"user\": null\r\n}");
  // Keys that are not settings are gone after the next save; the values read back the same.
  put(file, R"({"lang":"en","extra":1})");
  Config again = open();
  ASSERT_TRUE(again.save());
  EXPECT_EQ(get(file).find("extra"), std::string::npos);
  EXPECT_EQ(open().get(), again.get());
}

// A save laid over what another program saved meanwhile holds every setting to its bounds:
// the other's values are read as at load (clamped and corrected), this save's as update
// takes them, so the merged file never holds a value the program would not.
TEST_F(LiverySettings, AMergeWithAnotherProgramsFileKeepsEverySettingWithinItsBounds) {
  Config cfg = open();
  ASSERT_TRUE(cfg.update({{"lang", "en"}}));
  // The file changes behind the back of cfg, which still remembers "en" from its own earlier save.
  put(file, R"({"auto_sync_minutes":5000,"cleanup_hours":-3,"lang":"de","mode":"weekly",)"
            R"("site_url":"https://other.example"})");
  // Only the two keys given here may override the file. The remembered "en" must not come back,
  // which is why lang ends as "ru", the correction of the other program's "de".
  ASSERT_TRUE(cfg.update({{"cleanup", false}, {"auto_sync_minutes", 0}}));
  const Settings s = open().get();
  EXPECT_EQ(s.auto_sync_minutes, 1);  // this save's, clamped
  EXPECT_EQ(s.cleanup_hours, 1);      // theirs, clamped as at load
  EXPECT_EQ(s.lang, "ru");            // theirs, corrected as at load
  EXPECT_EQ(s.mode, "");
  EXPECT_FALSE(s.cleanup);
  EXPECT_EQ(s.site_url, "https://other.example");
  // After the merge the open Config must hold the merged values too, not just the file.
  EXPECT_EQ(cfg.get(), s);
}

TEST_F(LiverySettings, TokenProtectedAtRest) {
  Config cfg = open();
  ASSERT_TRUE(cfg.set_login("tok-secret-1", {{"id", 7}}));
  EXPECT_EQ(cfg.token(), "tok-secret-1");
  // The login gave no name, so the user is kept with an empty one.
  EXPECT_EQ(cfg.user().dump(), R"({"id":7,"name":""})");
  const std::string text = get(file);
  EXPECT_EQ(text.find("tok-secret-1"), std::string::npos);
  // The token field of the settings holds the protected form that goes to the file, while token()
  // returns the plain one.
  const std::string stored = cfg.get().token;
  EXPECT_FALSE(stored.empty());
  EXPECT_NE(text.find(stored), std::string::npos);
  EXPECT_EQ(open().token(), "tok-secret-1");  // a new process reads it back

  // Another user's key, a damaged value, bad Base64: signed out, settings kept.
  EXPECT_EQ(Config(file, SecretStore(dir / "other-keys")).token(), "");
  // Dropping 8 Base64 characters removes the end of the protected value, and decryption must then
  // give empty text, not a partial token.
  EXPECT_EQ(decrypt_str(store, stored.substr(0, stored.size() - 8)), "");
  std::string tampered = stored;
  // The replacement depends on the current character so that the value is sure to change, even if
  // an 'A' already stood there.
  tampered[stored.size() / 2] = tampered[stored.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(decrypt_str(store, tampered), "");
  EXPECT_EQ(decrypt_str(store, "!!!"), "");
  // A plain token found in the file is not taken as a fallback; only protected values are read.
  EXPECT_EQ(decrypt_str(store, "tok-secret-1"), "");
  // A token of the wrong type signs the user out without spoiling the rest of the file: lang still
  // loads.
  put(file, R"({"token": 5, "lang": "en"})");
  EXPECT_EQ(open().token(), "");
  EXPECT_EQ(open().get().lang, "en");

  Config cleared = open();
  ASSERT_TRUE(cleared.set_login("t2", {{"id", 8}, {"name", "Ива"}}));
  ASSERT_TRUE(cleared.clear_login());
  EXPECT_EQ(cleared.get().token, "");
  EXPECT_TRUE(cleared.user().is_null());
}
