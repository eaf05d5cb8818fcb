/*
 * Runs the code that locates, reads and repairs ACC's broadcasting.json against real files in a
 * throwaway folder. The fixture redirects HOME there and clears the Windows profile variables
 * before a test body starts, so lookups resolve below that folder. Most tests then take one path:
 * put() writes chosen bytes, ensure_broadcasting() receives a configuration from server_cfg(), and
 * the test compares the result kind, the message text, the changed configuration and the bytes
 * left on disk. The environment is process-wide state, which is why its old values are recorded
 * and put back when the fixture is destroyed.
 */
#include "overlay/game/acc_settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/utf8.h"

using overlay::BroadcastingKind;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Sets environment variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  // Undoes the changes newest first. OneDriveCommercial, for example, is unset in SetUp, then set
  // to "" and later to a folder; going backwards, the value from before the test is the last one
  // written. Going forwards would leave the variable at an intermediate value.
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      // An empty optional means the variable did not exist, which differs from existing with an
      // empty value, so it is removed instead of being set to "".
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    // Saving has to come first, because setenv replaces the value that must be restored later.
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    // The pointer from getenv may stop being valid after the next setenv or unsetenv, so the text
    // is copied into a string at once.
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // Holds one entry per set() or unset() call, oldest first. A name may occur several times, and
  // the destructor relies on this order.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Adds no byte-order mark. Cases that need one put "\xFF\xFE" in front themselves.
std::string utf16(const std::string& text) { return base::utf8_to_utf16le(text); }

// Turns a read failure into a marker text, so that a comparison fails with a visible value instead
// of dereferencing an empty result.
std::string read(const fs::path& p) {
  auto r = base::read_file(p);
  return r.ok() ? *r : std::string("<unreadable>");
}

class BroadcastingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs a name ending in six X characters and overwrites them in place, hence a
    // mutable string that is read back into root_ afterwards.
    std::string tmpl = (fs::temp_directory_path() / "kv-accsettings-XXXXXX").string();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
    // root_.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    env_.set("HOME", root_.string());
    // With these set on the developer's machine, the candidate list would hold folders outside
    // root_, and the tests expecting HOME's Documents folder would fail.
    for (const char* name : {"USERPROFILE", "OneDrive", "OneDriveConsumer", "OneDriveCommercial"})
      env_.unset(name);
    file_ = root_ / "Documents" / "Assetto Corsa Competizione" / "Config" / "broadcasting.json";
    // The suffix is appended with +=, giving "broadcasting.json.bak" next to the file; the /
    // operator would name a child of the file instead.
    backup_ = file_;
    backup_ += ".bak";
  }
  // Runs before env_ is destroyed. The error_code overload keeps a failed removal from throwing
  // out of the teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Callers do not create the parent folders, so this relies on write_file_atomic making them. The
  // ASSERT only leaves put() itself; the calling test goes on, with the failure recorded.
  void put(const fs::path& p, const std::string& bytes) {
    ASSERT_TRUE(base::write_file_atomic(p, bytes).ok()) << p;
  }

  // Returns a new object on each call, because ensure_broadcasting() modifies its argument. Tests
  // call it a second time to build the expected configuration.
  static ojson server_cfg() {
    return ojson{{"acc_host", "127.0.0.1"},
                 {"acc_port", 9000},
                 {"acc_password", "sandtrap"},
                 {"command_password", ""},
                 {"update_ms", 100}};
  }

  EnvGuard env_;
  fs::path root_, file_, backup_;
};

// Two rules are checked: the first candidate that holds the file is used, and if none does, the
// first candidate's path is returned as the default.
TEST_F(BroadcastingTest, FileIsLookedUpInTheDocumentsCandidates) {
  const fs::path tail = fs::path("Assetto Corsa Competizione") / "Config" / "broadcasting.json";
  // Nothing anywhere: under the profile's Documents folder (HOME here).
  EXPECT_EQ(overlay::broadcasting_file(), root_ / "Documents" / tail);

  // Once USERPROFILE is set, HOME's Documents folder no longer appears among the candidates.
  env_.set("USERPROFILE", (root_ / "profile").string());
  env_.set("OneDrive", (root_ / "od").string());
  // An empty value counts as not set: the list below has no entry for it.
  env_.set("OneDriveCommercial", "");
  // The profile contributes only "Documents", while a OneDrive folder contributes the English and
  // the Russian name, in that order.
  std::vector<fs::path> want = {root_ / "profile" / "Documents", root_ / "od" / "Documents",
                                root_ / "od" / "Документы"};
  EXPECT_EQ(overlay::documents_candidates(), want);
  EXPECT_EQ(overlay::broadcasting_file(), root_ / "profile" / "Documents" / tail);

  // Only OneDrive's Russian Documents folder holds the file: that one is used.
  put(root_ / "od" / "Документы" / tail, "{}");
  EXPECT_EQ(overlay::broadcasting_file(), root_ / "od" / "Документы" / tail);
  // An earlier candidate with the file wins.
  put(root_ / "profile" / "Documents" / tail, "{}");
  EXPECT_EQ(overlay::broadcasting_file(), root_ / "profile" / "Documents" / tail);

  // Each of the three OneDrive folders that is named adds its two Documents folders, in order.
  env_.set("OneDriveConsumer", (root_ / "odc").string());
  env_.set("OneDriveCommercial", (root_ / "odb").string());
  want = {root_ / "profile" / "Documents", root_ / "od" / "Documents",  root_ / "od" / "Документы",
          root_ / "odc" / "Documents",     root_ / "odc" / "Документы", root_ / "odb" / "Documents",
          root_ / "odb" / "Документы"};
  EXPECT_EQ(overlay::documents_candidates(), want);
}

// The last case carries two marks: the UTF-8 mark inside the text becomes a second FF FE when
// converted, and both have to be dropped before parsing.
TEST_F(BroadcastingTest, EveryEncodingReadsTheSameObject) {
  const std::string text =
      "{\r\n  \"updListenerPort\": 9232,\r\n  \"connectionPassword\": \"пароль\",\r\n"
      "  \"commandPassword\": \"\",\r\n  \"other\": [1, 2]\r\n}\r\n";
  const ojson want = ojson::parse(text);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"utf-16le with BOM", "\xFF\xFE" + utf16(text)},
      {"utf-16le without BOM", utf16(text)},
      {"utf-8 with BOM", "\xEF\xBB\xBF" + text},
      {"utf-8 without BOM", text},
      {"utf-16le with BOM twice", "\xFF\xFE" + utf16("\xEF\xBB\xBF" + text)},
  };
  for (const auto& c : cases) {
    put(file_, c.bytes);
    auto got = overlay::read_broadcasting(file_);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, want) << c.name;
    // Shows that file order survives. With sorted keys the object would begin with
    // "commandPassword".
    EXPECT_EQ(got->begin().key(), "updListenerPort") << c.name;
  }
}

// Valid JSON that is not an object (array, null, number) gives the same empty result as broken
// text, an empty file or a missing one.
TEST_F(BroadcastingTest, NoObjectReadsAsNone) {
  // These brackets are also left unclosed. That moderate nesting is accepted is shown by the
  // adoption test, which closes its 40 lists.
  std::string deep(100, '[');
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"array", "[1, 2]"},
      {"empty", ""},
      {"null", "null"},
      {"number", utf16("9000")},
      {"broken", "{\"updListenerPort\": 9000"},
      {"trailing garbage", "{} x"},
      {"too deep", "{\"a\": " + deep},
      {"odd utf-16 tail", "\xFF\xFE" + utf16("{}") + "x"},
  };
  for (const auto& c : cases) {
    put(file_, c.bytes);
    EXPECT_FALSE(overlay::read_broadcasting(file_).has_value()) << c.name;
  }
  EXPECT_FALSE(overlay::read_broadcasting(root_ / "nothing.json").has_value());
}

// A port of 0, 0.0, "", null or no port key at all counts as not configured. The file is then
// replaced as a whole, not merged: the extra key "x" of the first case is gone from the expected
// bytes.
TEST_F(BroadcastingTest, NoPortBacksUpAndRewritesExactly) {
  // UTF-16LE without a byte-order mark, indent 4, LF, no final line break, ASCII only.
  const std::string want_sandtrap = utf16(
      "{\n    \"updListenerPort\": 9000,\n    \"connectionPassword\": \"sandtrap\",\n"
      "    \"commandPassword\": \"\"\n}");
  struct Case {
    const char* name;
    std::string before;
  } cases[] = {
      {"port 0, utf-16", "\xFF\xFE" + utf16("{\"updListenerPort\": 0, \"connectionPassword\": "
                                            "\"\", \"commandPassword\": \"\", \"x\": 1}")},
      {"port empty text", "{\"updListenerPort\": \"\", \"connectionPassword\": \"sandtrap\"}"},
      {"port null", "{\"updListenerPort\": null}"},
      {"no port", "{}"},
      {"port 0.0", utf16("{\"updListenerPort\": 0.0}")},
  };
  for (const auto& c : cases) {
    put(file_, c.before);
    // A backup from an earlier run is planted to show that it gets overwritten with the bytes the
    // file holds now.
    put(backup_, "older backup");
    ojson cfg = server_cfg();
    auto r = overlay::ensure_broadcasting(cfg);
    EXPECT_EQ(r.kind, BroadcastingKind::written) << c.name << ": " << r.text;
    EXPECT_EQ(r.text,
              "Включил Broadcasting в ACC (порт 9000). ПЕРЕЗАПУСТИТЕ ACC, если она запущена.")
        << c.name;
    EXPECT_EQ(read(file_), want_sandtrap) << c.name;
    EXPECT_EQ(read(backup_), c.before) << c.name;
    // The configuration gains only the path under "_bc_file"; port and passwords stay as the
    // server had them.
    ojson want_cfg = server_cfg();
    want_cfg["_bc_file"] = file_.string();
    EXPECT_EQ(cfg, want_cfg) << c.name;
  }

  // Passwords outside ASCII are written as \u escapes; the file reads back to the same values.
  put(file_, "{\"updListenerPort\": 0}");
  ojson cfg = server_cfg();
  cfg["acc_port"] = 9100;
  cfg["acc_password"] = "пароль\"\\";
  cfg["command_password"] = "☃x";
  auto r = overlay::ensure_broadcasting(cfg);
  ASSERT_EQ(r.kind, BroadcastingKind::written) << r.text;
  EXPECT_EQ(read(file_), utf16("{\n    \"updListenerPort\": 9100,\n    \"connectionPassword\": "
                               "\"\\u043f\\u0430\\u0440\\u043e\\u043b\\u044c\\\"\\\\\",\n"
                               "    \"commandPassword\": \"\\u2603x\"\n}"));
  auto back = overlay::read_broadcasting(file_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (ojson{{"updListenerPort", 9100},
                          {"connectionPassword", "пароль\"\\"},
                          {"commandPassword", "☃x"}}));
}

// Here the settings flow the other way: the file's port and passwords replace those in the
// configuration, the file keeps its bytes and no backup appears. One differing value is enough, as
// the case with only another command password shows.
TEST_F(BroadcastingTest, FileWithItsOwnPortIsAdopted) {
  struct Case {
    const char* name;
    std::string file;
    // A password key missing from the file is adopted as "", so the server's own password does not
    // survive in the configuration.
    ojson want_port, want_password, want_command;
    const char* want_text;
  } cases[] = {
      {"same port, other password",
       utf16("{\"updListenerPort\": 9000, \"connectionPassword\": \"other\"}"), 9000, "other", "",
       "Broadcasting ACC уже настроен: порт 9000 — использую его настройки"},
      {"other port, both passwords",
       "\xFF\xFE" + utf16("{\"updListenerPort\": 9232, \"connectionPassword\": \"a\", "
                          "\"commandPassword\": \"b\"}"),
       9232, "a", "b", "Broadcasting ACC уже настроен: порт 9232 — использую его настройки"},
      {"other port, no passwords", "{\"updListenerPort\": 9001.0}", 9001, "", "",
       "Broadcasting ACC уже настроен: порт 9001 — использую его настройки"},
      {"deeply nested key it ignores",
       "{\"updListenerPort\": 9232, \"connectionPassword\": \"a\", \"extra\": " +
           std::string(40, '[') + std::string(40, ']') + "}",
       9232, "a", "", "Broadcasting ACC уже настроен: порт 9232 — использую его настройки"},
      {"same port and password, other command password",
       "{\"updListenerPort\": 9000, \"connectionPassword\": \"sandtrap\", "
       "\"commandPassword\": \"cmd\"}",
       9000, "sandtrap", "cmd",
       "Broadcasting ACC уже настроен: порт 9000 — использую его настройки"},
  };
  for (const auto& c : cases) {
    put(file_, c.file);
    ojson cfg = server_cfg();
    auto r = overlay::ensure_broadcasting(cfg);
    EXPECT_EQ(r.kind, BroadcastingKind::adopted) << c.name << ": " << r.text;
    EXPECT_EQ(r.text, c.want_text) << c.name;
    EXPECT_EQ(cfg["acc_port"], c.want_port) << c.name;
    // The JSON library treats 9001.0 and 9001 as equal, so the comparison above would pass for a
    // float. This check makes sure the port is stored as an integer.
    EXPECT_TRUE(cfg["acc_port"].is_number_integer()) << c.name;
    EXPECT_EQ(cfg["acc_password"], c.want_password) << c.name;
    EXPECT_EQ(cfg["command_password"], c.want_command) << c.name;
    EXPECT_EQ(cfg["_bc_file"], file_.string()) << c.name;
    EXPECT_EQ(read(file_), c.file) << c.name;
    EXPECT_FALSE(fs::exists(backup_)) << c.name;
  }
}

// A missing "commandPassword" equals the server's empty one, and 9000.0 equals 9000, so neither
// difference leads to adoption or a rewrite.
TEST_F(BroadcastingTest, MatchingFileIsEnabledAndLeftAlone) {
  const char* files[] = {
      "{\"updListenerPort\": 9000, \"connectionPassword\": \"sandtrap\", \"commandPassword\": "
      "\"\"}",
      "{\"updListenerPort\": 9000.0, \"connectionPassword\": \"sandtrap\"}",
  };
  for (const char* f : files) {
    const std::string bytes = utf16(f);
    put(file_, bytes);
    ojson cfg = server_cfg();
    auto r = overlay::ensure_broadcasting(cfg);
    EXPECT_EQ(r.kind, BroadcastingKind::enabled) << f << ": " << r.text;
    EXPECT_EQ(r.text, "Broadcasting ACC включён: порт 9000") << f;
    EXPECT_EQ(read(file_), bytes) << f;
    EXPECT_FALSE(fs::exists(backup_)) << f;
    ojson want_cfg = server_cfg();
    want_cfg["_bc_file"] = file_.string();
    EXPECT_EQ(cfg, want_cfg) << f;
  }
}

// A missing file is reported, not created, and the path in the message is the default location a
// user would have to look at.
TEST_F(BroadcastingTest, MissingFileNamesTheFirstCandidate) {
  ojson cfg = server_cfg();
  auto r = overlay::ensure_broadcasting(cfg);
  EXPECT_EQ(r.kind, BroadcastingKind::missing);
  EXPECT_EQ(r.text, "Не нашёл " + file_.string() + " — включите Broadcasting вручную (порт 9000)");
  EXPECT_EQ(cfg["_bc_file"], file_.string());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(overlay::makes_hint(r.kind));
  EXPECT_FALSE(overlay::makes_hint(BroadcastingKind::adopted));
  EXPECT_FALSE(overlay::makes_hint(BroadcastingKind::enabled));
}

// A port that is present but unusable is kept apart from an absent one: 70000, -5, 9000.5 or the
// text "9000" leave the file alone, whereas 0 or "" lead to a rewrite. A password of the wrong
// type also stops adoption, even with a valid port.
TEST_F(BroadcastingTest, UnreadableOrUnusableFileChangesNothing) {
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"array", "[1]"},
      {"empty", ""},
      {"not json", utf16("updListenerPort=9000")},
      {"port 70000", "{\"updListenerPort\": 70000, \"connectionPassword\": \"x\"}"},
      {"port abc", "{\"updListenerPort\": \"abc\"}"},
      {"port as text", "{\"updListenerPort\": \"9000\", \"connectionPassword\": \"sandtrap\"}"},
      {"port negative", "{\"updListenerPort\": -5}"},
      {"port fraction", "{\"updListenerPort\": 9000.5}"},
      {"port list", "{\"updListenerPort\": [9000]}"},
      {"password not text", "{\"updListenerPort\": 9232, \"connectionPassword\": 1234}"},
  };
  for (const auto& c : cases) {
    put(file_, c.file);
    ojson cfg = server_cfg();
    auto r = overlay::ensure_broadcasting(cfg);
    EXPECT_EQ(r.kind, BroadcastingKind::unreadable) << c.name << ": " << r.text;
    EXPECT_EQ(r.text, file_.string() + " не читается — проверьте вручную") << c.name;
    ojson want_cfg = server_cfg();
    want_cfg["_bc_file"] = file_.string();
    EXPECT_EQ(cfg, want_cfg) << c.name;
    EXPECT_EQ(read(file_), c.file) << c.name;
    EXPECT_FALSE(fs::exists(backup_)) << c.name;
  }

  // A path that exists but cannot be read as a file.
  fs::remove(file_);
  // The regular file is removed first, since a folder cannot be created in its place. The path
  // exists, so the outcome is unreadable and not missing.
  fs::create_directories(file_);
  ojson cfg = server_cfg();
  EXPECT_EQ(overlay::ensure_broadcasting(cfg).kind, BroadcastingKind::unreadable);
}

// The backup comes before the rewrite, so if it fails the original must not be touched.
TEST_F(BroadcastingTest, FailedBackupLeavesAccsFileAlone) {
  const std::string before = utf16("{\"updListenerPort\": 0, \"connectionPassword\": \"x\"}");
  put(file_, before);
  fs::create_directories(backup_);  // the backup cannot replace a folder
  ojson cfg = server_cfg();
  auto r = overlay::ensure_broadcasting(cfg);
  EXPECT_EQ(r.kind, BroadcastingKind::failed) << r.text;
  EXPECT_TRUE(overlay::makes_hint(r.kind));
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message may hold a system error text.
  EXPECT_EQ(r.text.rfind("Не смог сохранить копию " + backup_.string(), 0), 0u) << r.text;
  EXPECT_NE(r.text.find("включите Broadcasting вручную (порт 9000)"), std::string::npos);
  EXPECT_EQ(read(file_), before);
  EXPECT_TRUE(fs::is_directory(backup_));
  EXPECT_TRUE(fs::is_empty(backup_));
}

TEST_F(BroadcastingTest, FailedRewriteIsReportedAndUndone) {
  const std::string before = "{\"updListenerPort\": 0}";
  put(file_, before);
  ojson cfg = server_cfg();

  // Limit file sizes so the backup (a few bytes) fits but the new file (UTF-16) does not.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignoring it makes the write
  // fail with an error that the code can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges.
  rlimit small = old;
  // The old text has 22 bytes and fits. The new one has 96 characters, 192 bytes in UTF-16, and
  // does not.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit applies to the whole process, so nothing else runs until it is lifted; the checks
  // wait until after that.
  auto r = overlay::ensure_broadcasting(cfg);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(r.kind, BroadcastingKind::failed) << r.text;
  EXPECT_EQ(r.text.rfind("Не смог записать " + file_.string(), 0), 0u) << r.text;
  EXPECT_NE(r.text.find("файл оставлен как был"), std::string::npos) << r.text;
  EXPECT_EQ(read(file_), before);
  EXPECT_EQ(read(backup_), before);
}

// The server's port is checked before anything is written: 0, 70000, null and "abc" fail without
// even a backup.
TEST_F(BroadcastingTest, UnusableServerPortIsNotWritten) {
  const std::string before = "{\"updListenerPort\": 0}";
  for (const ojson& port : {ojson("abc"), ojson(0), ojson(70000), ojson(nullptr)}) {
    put(file_, before);
    ojson cfg = server_cfg();
    cfg["acc_port"] = port;
    auto r = overlay::ensure_broadcasting(cfg);
    EXPECT_EQ(r.kind, BroadcastingKind::failed) << port.dump() << ": " << r.text;
    EXPECT_EQ(read(file_), before) << port.dump();
    EXPECT_FALSE(fs::exists(backup_)) << port.dump();
  }
  // A whole number given as text (as a configuration file may hold it) is written as a number.
  ojson cfg = server_cfg();
  // The file still holds port 0 from the last pass of the loop, so this call reaches the rewrite.
  cfg["acc_port"] = "9300";
  auto r = overlay::ensure_broadcasting(cfg);
  EXPECT_EQ(r.kind, BroadcastingKind::written) << r.text;
  EXPECT_EQ((*overlay::read_broadcasting(file_))["updListenerPort"], 9300);
}

}  // namespace
