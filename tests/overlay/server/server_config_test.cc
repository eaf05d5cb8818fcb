/*
 * Checks how the server's settings travel between defaults, config.json, the environment and the
 * code that uses them. A ServerConfig starts from a table of defaults, load() lays the file over
 * it, apply_overrides() adds values that stay in memory, and save() writes the kept values back
 * after taking in what another server stored there. The tests therefore look at three views of one
 * key: the converted value, kept() and the text on disk. Each test that touches files works in a
 * temporary folder of its own. The last tests cover the log's line forms and the masking of
 * secrets.
 */
#include "overlay/server/server_config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "tests/temp_dir.h"

using overlay::ConfigKind;
using overlay::Record;
using overlay::ServerConfig;
namespace fs = std::filesystem;

namespace {

using kvtest::TempDir;

// Replaces earlier content. The temporary stream is closed at the end of the statement, so the
// text is on disk before the next line reads it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// An unreadable file gives an empty text, which makes the comparison fail instead of ending the
// test run.
std::string slurp(const fs::path& p) {
  auto r = base::read_file(p);
  return r ? *r : "";
}

// Strict parsing: a missing or broken file throws here, so a test never goes on with a half-read
// record.
Record file_json(const fs::path& p) { return Record::parse(slurp(p)); }

// Gives the keys in the record's own order, so a test can compare order as well as presence.
std::vector<std::string> keys(const Record& r) {
  std::vector<std::string> out;
  for (auto it = r.begin(); it != r.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

// The three tables of defaults, every row with its value, in their order. The site's address
// and the two page links are this program's own choice: texts, the links without a scheme.
TEST(ServerConfigDefaults, TablesHoldTheirKeysInOrder) {
  // Works on a copy. Each named key must hold a non-empty text and is then masked with "-";
  // assigning to an existing key keeps its place, so the dump still shows the order of the table.
  auto without = [](Record r, std::initializer_list<const char*> own) {
    for (const char* k : own) {
      EXPECT_TRUE(r[k].is_string() && !r[k].get<std::string>().empty()) << k;
      r[k] = "-";
    }
    return r.dump();
  };
  // The percent sign marks the port, the one value in which the two modes differ here.
  const std::string config =
      R"({"acc_host":"127.0.0.1","acc_port":9000,"acc_password":"sandtrap",)"
      R"("command_password":"","update_ms":100,"http_port":%,"listen":"127.0.0.1",)"
      R"("control_key":"","korvelta_url":"-","event_id":null,"live_key":"","game":"auto",)"
      R"("lmu_host":"127.0.0.1","lmu_port":6397,"lmu_hz":5})";
  // Copies the template first, so the marker is still there for the next call.
  auto with_port = [&](const char* port) {
    std::string c = config;
    return c.replace(c.find('%'), 1, port);
  };
  EXPECT_EQ(without(overlay::DEFAULT_CONFIG, {"korvelta_url"}), with_port("8765"));
  EXPECT_EQ(without(overlay::default_config(false), {"korvelta_url"}), with_port("8765"));
  EXPECT_EQ(without(overlay::default_config(true), {"korvelta_url"}), with_port("8767"));
  EXPECT_TRUE(overlay::DEFAULT_CONFIG["korvelta_url"].get<std::string>().starts_with("https://"));

  // The kind each override converts to follows the default: whole numbers, a fraction for
  // the LMU rate, event_id as given, texts.
  using K = ConfigKind;
  // Listed in table order, because the loop below compares row by row.
  const std::vector<std::pair<std::string, K>> kinds = {
      {"acc_host", K::text},         {"acc_port", K::whole},   {"acc_password", K::text},
      {"command_password", K::text}, {"update_ms", K::whole},  {"http_port", K::whole},
      {"listen", K::text},           {"control_key", K::text}, {"korvelta_url", K::text},
      {"event_id", K::any},          {"live_key", K::text},    {"game", K::text},
      {"lmu_host", K::text},         {"lmu_port", K::whole},   {"lmu_hz", K::fraction}};
  // Must stop the test on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(overlay::CONFIG_KEYS.size(), kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(overlay::CONFIG_KEYS[i].key, kinds[i].first) << i;
    EXPECT_EQ(overlay::CONFIG_KEYS[i].kind, kinds[i].second) << kinds[i].first;
  }

  // Comparing the dumped text checks order and number form too: 12 would not match 12.0.
  EXPECT_EQ(without(overlay::DEFAULT_UI, {"sponsorUrl", "siteUrl"}),
            R"({"tower":true,"towerMode":"auto","card":true,"battle":false,"toasts":true,)"
            R"("info":true,"classColors":true,"director":false,"dirInterval":12,)"
            R"("dirSets":["set1","set2"],"dirAccidents":true,"title":"","accent":"#e8202a",)"
            R"("sitePush":true,"camDock":false,"sponsor":true,"intro":false,"qtiles":false,)"
            R"("transDriver":false,"transReplay":true,"logos":false,"trackmap":true,)"
            R"("incidents":false,"mapFlip":false,"layout":{},"autoResults":true,)"
            R"("gameOverlay":"always","sponsorUrl":"-","siteUrl":"-"})");
  for (const char* link : {"sponsorUrl", "siteUrl"})
    EXPECT_EQ(overlay::DEFAULT_UI[link].get<std::string>().find("://"), std::string::npos) << link;

  // autoResults appears in both tables with different defaults: true in DEFAULT_UI, false here.
  EXPECT_EQ(overlay::PILOT_UI.dump(),
            R"({"pRel":true,"pStand":true,"pDelta":true,"pFuel":true,"pTyres":true,)"
            R"("pSess":true,"pInputs":true,"pSound":true,"pFlags":true,"uiScale":1,)"
            R"("layout":{},"relCars":4,"standRows":9,"autoResults":false,"pGpu":false,)"
            R"("pMap":true,"pDamage":true,"pTrace":true,"pElo":true,"pHideOff":true,)"
            R"("pPens":true,"panels":{}})");
}

// The merge goes one level deep. A key known to the defaults keeps its place and takes the file's
// value; an unknown key goes to the end.
TEST(LoadJson, FileKeysReplaceDefaultsWhole) {
  TempDir d;
  Record defaults = {{"a", 1}, {"obj", {{"x", 1}, {"y", 2}}}, {"b", "two"}};
  write(d.path() / "f.json", R"({"b": "три", "obj": {"z": 3}, "extra": [1]})");
  Record got = overlay::load_json(d.path() / "f.json", defaults);
  EXPECT_EQ(keys(got), (std::vector<std::string>{"a", "obj", "b", "extra"}));
  // The x and y of the default object are gone: the file's object replaces it and is not merged
  // into it.
  EXPECT_EQ(got["obj"], Record({{"z", 3}}));
  EXPECT_EQ(got["b"], "три");
}

// Every refused file gives the untouched defaults, with nothing taken from the part that could be
// read.
TEST(LoadJson, BadFilesGiveTheDefaults) {
  TempDir d;
  Record defaults = {{"a", 1}};
  // 200 properly closed arrays: well-formed JSON, so the nesting depth is the only ground for
  // refusing it.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not json", "{nope"},
      {"array", "[1, 2]"},
      {"empty", ""},
      {"too deep", "{\"a\": " + deep + "}"},
      {"invalid utf-8", "{\"a\": \"\xff\"}"},
  };
  for (const auto& c : cases) {
    write(d.path() / "f.json", c.text);
    EXPECT_EQ(overlay::load_json(d.path() / "f.json", defaults), defaults) << c.name;
  }
  // A missing file ends the same way as a bad one.
  EXPECT_EQ(overlay::load_json(d.path() / "missing.json", defaults), defaults);
}

TEST(SaveJson, IndentedUtf8AndReplacedInOneStep) {
  TempDir d;
  Record data = {{"title", "Гонка"}, {"bad", std::string("a\xff")}, {"layout", Record::object()}};
  ASSERT_TRUE(overlay::save_json(d.path() / "ui.json", data).ok());
  EXPECT_EQ(slurp(d.path() / "ui.json"),
            "{\n  \"title\": \"Гонка\",\n  \"bad\": \"a\xEF\xBF\xBD\",\n  \"layout\": {}\n}");
  // The third argument asks for a file only its owner can read and write, which suits config.json
  // with its passwords and keys.
  ASSERT_TRUE(overlay::save_json(d.path() / "config.json", data, true).ok());
  struct stat st {};
  ASSERT_EQ(::stat((d.path() / "config.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the two files is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 2);
}

// The mode picks the port only when the file is created: true gives 8767, false 8765. Once stored,
// the file's value wins over the defaults of whichever mode starts next.
TEST(ServerConfig, MissingFileIsWrittenWithTheModesDefaults) {
  TempDir d;
  ServerConfig cfg(d.path() / "config.json", overlay::default_config(true));
  overlay::ConfigLoad load = cfg.load();
  EXPECT_FALSE(load.existed);
  EXPECT_TRUE(load.written.ok());
  Record on_disk = file_json(d.path() / "config.json");
  EXPECT_EQ(on_disk, overlay::default_config(true));
  EXPECT_EQ(on_disk["http_port"], 8767);

  // A later broadcast-mode start on the same folder keeps the stored port.
  ServerConfig again(d.path() / "config.json", overlay::default_config(false));
  // existed is true now, so nothing is rewritten and 8767 stays although this object's default is
  // 8765.
  EXPECT_TRUE(again.load().existed);
  EXPECT_EQ(again.whole("http_port"), 8767);
}

TEST(ServerConfig, BadFileIsLeftAloneAndDefaultsUsed) {
  TempDir d;
  // Valid JSON, but not an object, so there are no keys to take.
  write(d.path() / "config.json", "[1]");
  ServerConfig cfg(d.path() / "config.json", overlay::DEFAULT_CONFIG);
  // existed tells a file that is present but unusable from a missing one; only the missing one is
  // created, and the user's text stays for them to mend.
  EXPECT_TRUE(cfg.load().existed);
  EXPECT_EQ(slurp(d.path() / "config.json"), "[1]");
  EXPECT_EQ(cfg.effective(), overlay::DEFAULT_CONFIG);
}

// Values stay as the file has them and are converted by the accessor that reads them, so one key
// can be a text in kept() and a number in whole().
TEST(ServerConfig, FileValuesConvertWhereUsed) {
  TempDir d;
  write(d.path() / "config.json",
        R"({"acc_port": "9100", "lmu_hz": "2.5", "update_ms": "fast", "event_id": 42,
            "pilot_hz": 0, "_bc_file": "x"})");
  ServerConfig cfg(d.path() / "config.json", overlay::DEFAULT_CONFIG);
  overlay::ConfigLoad load = cfg.load();
  EXPECT_EQ(cfg.whole("acc_port"), 9100);
  EXPECT_EQ(cfg.fraction("lmu_hz"), 2.5);
  // The number 42 read as text, the form an event id given through the environment has as well.
  EXPECT_EQ(cfg.text("event_id"), "42");
  EXPECT_EQ(cfg.text("korvelta_url"), "https://korvelta.ru");
  // pilot_hz is not in the table of defaults, yet it can be read once the file names it.
  EXPECT_EQ(cfg.whole("pilot_hz"), 0);
  // A number key whose file value is no number: the default, a log line, the file untouched.
  EXPECT_EQ(cfg.whole("update_ms"), 100);
  ASSERT_EQ(load.bad.size(), 1u);
  EXPECT_EQ(load.bad[0], "config.json: update_ms = \"fast\" — не число, беру 100");
  // The kept value is still the user's "fast", so a later save would not replace it with the 100
  // in use.
  EXPECT_EQ(cfg.kept()["update_ms"], "fast");
  // Run-time keys are never written.
  EXPECT_FALSE(cfg.kept().contains("_bc_file"));
}

// The values whose fall-back the server makes itself, and the forms the keys take as written,
// are no refusal: LMU's empty host, an empty or 0 port and rate, http_port 0 (any free port),
// numbers as text, every interface (0.0.0.0), a host name to listen on, an event id as a
// number.
TEST(ServerConfig, TheKeysOwnFallBacksAreNoBadValue) {
  TempDir d;
  write(d.path() / "config.json",
        R"({"lmu_host": "", "lmu_port": 0, "lmu_hz": 0, "http_port": 0, "pilot_hz": 0,
            "acc_port": "9100", "update_ms": "250", "listen": "0.0.0.0", "event_id": 42,
            "korvelta_url": "HTTP://127.0.0.1:1", "game": "lmu"})");
  ServerConfig cfg(d.path() / "config.json", overlay::DEFAULT_CONFIG);
  EXPECT_TRUE(cfg.load().bad.empty());
  write(d.path() / "config.json",
        R"({"lmu_port": "", "lmu_hz": "", "listen": "obs-pc.local", "event_id": "spring-42"})");
  // load() reads the file anew on each call, so one object can serve all the texts; its list of
  // bad values covers that load only.
  EXPECT_TRUE(cfg.load().bad.empty());
  write(d.path() / "config.json", R"({"listen": "::1"})");
  EXPECT_TRUE(cfg.load().bad.empty());
  // A form no address has, and an empty text (every interface is 0.0.0.0): the default.
  for (const char* listen : {"0.0.0.0:8765", ""}) {
    // Pieced together by hand so that the empty text becomes a real "" in the JSON.
    write(d.path() / "config.json", std::string(R"({"listen": ")") + listen + "\"}");
    EXPECT_EQ(cfg.load().bad,
              std::vector<std::string>{"config.json: listen = \"" + std::string(listen) +
                                       "\" — нужен IP-адрес или имя хоста, беру 127.0.0.1"})
        << listen;
    EXPECT_EQ(cfg.text("listen"), "127.0.0.1") << listen;
  }
}

// The whole numbers of config.json at the ends of their ranges: ACC's port 1..65535, the HTTP
// port 0 (any free one)..65535, LMU's port 0 (its default)..65535, the update interval
// 1..2147483647 ms. A value beyond is named in a line and the default taken.
TEST(ServerConfig, FileNumbersAtTheEndsOfTheirRanges) {
  // taken says whether the value itself is used; if not, one line is expected and the default
  // applies.
  struct Case {
    const char* key;
    int64_t value;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"acc_port", 0, false},          {"acc_port", 1, true},
      {"acc_port", 65535, true},       {"acc_port", 65536, false},
      {"http_port", -1, false},        {"http_port", 0, true},
      {"http_port", 65535, true},      {"http_port", 65536, false},
      {"lmu_port", -1, false},         {"lmu_port", 0, true},
      {"lmu_port", 65535, true},       {"lmu_port", 65536, false},
      {"update_ms", 0, false},         {"update_ms", 1, true},
      {"update_ms", 2147483647, true}, {"update_ms", 2147483648, false},
  };
  for (const auto& c : cases) {
    // A new folder and a new object for each case, so no value is left over from the row before.
    TempDir d;
    write(d.path() / "config.json", Record{{c.key, c.value}}.dump());
    ServerConfig cfg(d.path() / "config.json", overlay::DEFAULT_CONFIG);
    const auto bad = cfg.load().bad;
    const std::string name = std::string(c.key) + " = " + std::to_string(c.value);
    if (c.taken) {
      // The message reads bad[0] only when there is one, because the right side runs even if the
      // check passes.
      EXPECT_TRUE(bad.empty()) << name << ": " << (bad.empty() ? "" : bad[0]);
      EXPECT_EQ(cfg.whole(c.key), c.value) << name;
    } else {
      ASSERT_EQ(bad.size(), 1u) << name;
      // rfind from position 0 can match only at the start, so this is a prefix test: acc_port with
      // 0 must begin "config.json: acc_port = 0 — ". The reason after the dash is left open.
      EXPECT_EQ(bad[0].rfind("config.json: " + name + " — ", 0), 0u) << bad[0];
      // For example lmu_port -1 gives 6397 and http_port 65536 gives 8765.
      EXPECT_EQ(cfg.whole(c.key), overlay::DEFAULT_CONFIG[c.key].get<int64_t>()) << name;
    }
  }
}

// Two servers on one config.json: each save writes the keys it set over what the other saved,
// and takes the other's values, except where an override of its environment holds.
TEST(ServerConfig, SavesOfTwoServersKeepEachOthersKeys) {
  TempDir d;
  // The two objects have different default ports. a loads first and creates the file with 8765, so
  // b finds 8765 there and its own 8767 is never stored.
  ServerConfig a(d.path() / "config.json", overlay::DEFAULT_CONFIG);
  ServerConfig b(d.path() / "config.json", overlay::default_config(true));
  a.load();
  b.load();
  // Held in a's memory only: it must hide the "acc" that b saves later, yet not push "lmu" into
  // the file.
  a.apply_overrides(Record{{"game", "lmu"}});
  a.set("live_key", "key-a");
  ASSERT_TRUE(a.save());
  b.set("event_id", 77);
  b.set("game", "acc");
  ASSERT_TRUE(b.save());
  b.set("update_ms", "fast");  // a value of the file that does not convert
  ASSERT_TRUE(b.save());
  // a last saw the file before b's two saves, so this save has to pick up event_id, game and
  // update_ms along with writing acc_port.
  a.set("acc_port", 9100);
  ASSERT_TRUE(a.save());
  const Record on_disk = file_json(d.path() / "config.json");
  EXPECT_EQ(on_disk["live_key"], "key-a");
  EXPECT_EQ(on_disk["event_id"], 77);
  EXPECT_EQ(on_disk["game"], "acc");
  EXPECT_EQ(on_disk["acc_port"], 9100);
  EXPECT_EQ(on_disk["update_ms"], "fast");
  EXPECT_EQ(on_disk["http_port"], 8765) << "the first file's, kept by both";
  EXPECT_EQ(a.text("event_id"), "77");
  EXPECT_EQ(a.text("game"), "lmu") << "the override holds";
  // kept() shows the file's side of the key, text() the override on top of it.
  EXPECT_EQ(a.kept()["game"], "acc");
  EXPECT_EQ(a.whole("update_ms"), 100) << "the default, as on load";
  EXPECT_EQ(b.text("live_key"), "key-a");
  EXPECT_EQ(b.whole("acc_port"), 9000) << "b takes a's last value with its next save";
  // b has nothing new of its own here; the save still reads the file and so brings in 9100.
  ASSERT_TRUE(b.save());
  EXPECT_EQ(b.whole("acc_port"), 9100);
}

// A save whose write failed after it read the other server's values takes them as what the
// file holds: its next save writes only its own key, and the other's later save stays.
TEST(ServerConfig, AFailedSaveLeavesTheOthersKeysAsTheFileHeldThem) {
  TempDir d;
  ServerConfig a(d.path() / "config.json", overlay::DEFAULT_CONFIG);
  ServerConfig b(d.path() / "config.json", overlay::DEFAULT_CONFIG);
  a.load();
  b.load();
  // Saved after b has loaded, so b learns of 111 only when it saves.
  a.set("event_id", 111);
  ASSERT_TRUE(a.save());
  b.set("game", "acc");
  {
    // Every write beyond the first byte fails, as on a full disk.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing beyond the limit raises SIGXFSZ, which by default ends the process. Ignored, the
    // signal gives way to a write that fails with an error, which save() can report.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    // Lowers the soft limit only. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    const rlimit small{1, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked after both settings are restored, because the limit holds for
    // every file the process writes, not just config.json.
    const base::Status st = b.save();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(st);
  }
  // The merge takes effect in memory even though the write failed.
  EXPECT_EQ(b.whole("event_id"), 111) << "taken at the failed save";
  a.set("event_id", 222);
  ASSERT_TRUE(a.save());
  // The point of the test: b holds 111 while the file now has 222. If b took 111 for a change of
  // its own, this save would write it over 222; as it counts as read from the file, only game is
  // written.
  b.set("game", "auto");
  ASSERT_TRUE(b.save());
  const Record on_disk = file_json(d.path() / "config.json");
  EXPECT_EQ(on_disk["event_id"], 222);
  EXPECT_EQ(on_disk["game"], "auto");
  EXPECT_EQ(b.whole("event_id"), 222);
}

// A value the other server saved that cannot work takes the default at this server's next
// save and is logged once, in the line a start gives for it: the key and the value, a secret's
// value never.
TEST(ServerConfig, AValueTheOtherSavedThatCannotWorkIsLoggedAtTheSaveAsAtLoad) {
  TempDir d;
  const std::filesystem::path path = d.path() / "config.json";
  std::vector<std::string> logged;
  // Only a gets a log callback, so each collected line comes from a's saves.
  ServerConfig a(path, overlay::DEFAULT_CONFIG,
                 [&logged](const std::string& line) { logged.push_back(line); });
  ServerConfig b(path, overlay::DEFAULT_CONFIG);
  a.load();
  b.load();
  b.set("update_ms", "fast");
  // A number where a text is needed. Its digits are easy to search for in the log lines below.
  b.set("acc_password", 271828);
  ASSERT_TRUE(b.save());
  a.set("event_id", 5);
  ASSERT_TRUE(a.save());
  EXPECT_EQ(a.whole("update_ms"), 100);
  // a falls back to the default password and does not use the digits as text.
  EXPECT_EQ(a.get("acc_password"), overlay::DEFAULT_CONFIG["acc_password"]);
  // A third server starts on the same file; its load gives the reference lines, so the wording is
  // compared without being repeated here.
  ServerConfig started(path, overlay::DEFAULT_CONFIG);
  const std::vector<std::string> at_load = started.load().bad;
  ASSERT_EQ(at_load.size(), 2u);
  EXPECT_EQ(logged, at_load);
  for (const std::string& line : logged) EXPECT_EQ(line.find("271828"), std::string::npos) << line;
  // The file still holds both bad values, but a has already reported them, so the count must stay
  // at two.
  a.set("event_id", 6);
  ASSERT_TRUE(a.save());
  EXPECT_EQ(logged.size(), 2u);
}

// One variable at a time gives a record with exactly one key, whose name must lead back to the
// variable through env_name().
TEST(EnvOverrides, ConvertByTheKindOfEachKey) {
  struct Case {
    const char* var;
    const char* text;
    Record want;
  } cases[] = {
      {"KV_ACC_PORT", " 9001 ", 9001},
      {"KV_HTTP_PORT", "8800", 8800},
      {"KV_UPDATE_MS", "250", 250},
      {"KV_LMU_HZ", "2.5", 2.5},
      {"KV_LMU_HZ", "10", 10.0},
      {"KV_EVENT_ID", "42", "42"},
      {"KV_ACC_HOST", "192.168.1.5", "192.168.1.5"},
      {"KV_ACC_PASSWORD", "секрет 1", "секрет 1"},
      {"KV_GAME", "lmu", "lmu"},
      {"KV_COMMAND_PASSWORD", "cmd-1", "cmd-1"},
      {"KV_LISTEN", "0.0.0.0", "0.0.0.0"},
      {"KV_CONTROL_KEY", "ctl-1", "ctl-1"},
      {"KV_KORVELTA_URL", "https://site.example", "https://site.example"},
      {"KV_LIVE_KEY", "live-1", "live-1"},
      {"KV_LMU_HOST", "10.0.0.3", "10.0.0.3"},
      {"KV_LMU_PORT", "7100", 7100},
  };
  for (const auto& c : cases) {
    auto got = overlay::env_overrides({{c.var, c.text}});
    ASSERT_TRUE(got.ok()) << c.var << ": " << got.error();
    ASSERT_EQ(got->size(), 1u) << c.var;
    EXPECT_EQ(got->begin().value(), c.want) << c.var;
    // Needed beside the value check, because JSON numbers compare by value: 10 equals 10.0, and
    // only the type shows that "10" became a fraction.
    EXPECT_EQ(got->begin().value().type(), c.want.type()) << c.var;
    EXPECT_EQ(overlay::env_name(got->begin().key()), c.var);
  }
  // Empty and unrelated variables change nothing; pilot_hz has no override.
  auto none = overlay::env_overrides({{"KV_ACC_PORT", ""}, {"KV_PILOT_HZ", "60"}, {"HOME", "/"}});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A bad variable gives an error instead of a record, unlike a bad file value, which falls back to
// its default. The messages are compared whole because the user has to find the variable and the
// accepted range in them.
TEST(EnvOverrides, BadValuesStopTheStartNamingTheVariable) {
  struct Case {
    const char* var;
    const char* text;
    const char* want;
  } cases[] = {
      {"KV_ACC_PORT", "abc", "Переменная окружения KV_ACC_PORT = «abc»: нужно целое число"},
      {"KV_UPDATE_MS", "1.5", "Переменная окружения KV_UPDATE_MS = «1.5»: нужно целое число"},
      {"KV_LMU_HZ", "fast", "Переменная окружения KV_LMU_HZ = «fast»: нужно число"},
      {"KV_LMU_HZ", "inf", "Переменная окружения KV_LMU_HZ = «inf»: нужно число"},
      {"KV_HTTP_PORT", "70000",
       "Переменная окружения KV_HTTP_PORT = «70000»: порт должен быть от 1 до 65535"},
      {"KV_ACC_PORT", "0",
       "Переменная окружения KV_ACC_PORT = «0»: порт должен быть от 1 до 65535"},
      {"KV_LMU_PORT", "-1",
       "Переменная окружения KV_LMU_PORT = «-1»: порт должен быть от 1 до 65535 (0 — порт LMU по "
       "умолчанию)"},
      {"KV_GAME", "foo", "Переменная окружения KV_GAME = «foo»: нужно auto, acc или lmu"},
      {"KV_GAME", "ACC", "Переменная окружения KV_GAME = «ACC»: нужно auto, acc или lmu"},
      {"KV_UPDATE_MS", "0",
       "Переменная окружения KV_UPDATE_MS = «0»: интервал должен быть от 1 до 2147483647 мс"},
      {"KV_UPDATE_MS", "-5",
       "Переменная окружения KV_UPDATE_MS = «-5»: интервал должен быть от 1 до 2147483647 мс"},
      {"KV_KORVELTA_URL", "korvelta.example",
       "Переменная окружения KV_KORVELTA_URL = «korvelta.example»: нужен адрес, начинающийся с "
       "http:// или https://"},
  };
  for (const auto& c : cases) {
    auto got = overlay::env_overrides({{c.var, c.text}});
    // Has to stop here on success, since the next line reads the error.
    ASSERT_FALSE(got.ok()) << c.var << "=" << c.text;
    EXPECT_EQ(got.error(), c.want);
  }
}

// LMU's client takes a port of 0 and any rate in its own way; the log says what it takes.
TEST(EnvOverrides, LmuFallBacksAreTakenAndNoted) {
  // An empty notes list means the value is used as given. A rate of 0 selects the default of 5,
  // while others are held to 1..20: 50 becomes 20 and 0.5 becomes 1.
  struct Case {
    const char* var;
    const char* text;
    std::vector<std::string> notes;
  } cases[] = {
      {"KV_LMU_PORT", "0", {"KV_LMU_PORT = 0: порт WebUI LMU по умолчанию, 6397"}},
      {"KV_LMU_HZ", "0", {"KV_LMU_HZ = 0.0: опрос LMU по умолчанию, 5 раз в секунду"}},
      {"KV_LMU_HZ", "50", {"KV_LMU_HZ = 50.0: опрос LMU не чаще 20 раз в секунду — беру 20"}},
      {"KV_LMU_HZ", "0.5", {"KV_LMU_HZ = 0.5: опрос LMU не реже 1 раза в секунду — беру 1"}},
      {"KV_LMU_HZ", "2.5", {}},
      {"KV_LMU_PORT", "7100", {}},
  };
  for (const auto& c : cases) {
    auto got = overlay::env_overrides({{c.var, c.text}});
    ASSERT_TRUE(got.ok()) << c.var << ": " << got.error();
    // The notes are made from the converted record, so "0" for the rate is shown as 0.0 and "50"
    // as 50.0.
    EXPECT_EQ(overlay::override_notes(*got), c.notes) << c.var << "=" << c.text;
  }
}

TEST(EnvOverrides, BooleansAndTextsConvert) {
  struct Case {
    const char* text;
    // No value means the text must be refused. Letter case and outer spaces do not matter, but "2"
    // is not a true.
    std::optional<bool> want;
  } cases[] = {{"1", true},      {"true", true}, {" YES ", true}, {"on", true},  {"0", false},
               {"False", false}, {"no", false},  {"off", false},  {"maybe", {}}, {"2", {}}};
  for (const auto& c : cases) {
    // Calls the converter directly, since no key in the table of kinds is a boolean.
    auto got = overlay::convert_override(ConfigKind::boolean, c.text);
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, Record(*c.want)) << c.text;
  }
  // Outer spaces can be part of a password, so a text is not trimmed.
  EXPECT_EQ(*overlay::convert_override(ConfigKind::text, " a b "), " a b ");
  // The any kind leaves "42" a text and does not turn it into a number.
  EXPECT_EQ(*overlay::convert_override(ConfigKind::any, "42"), "42");
}

TEST(ServerConfig, OverridesNeverReachTheFile) {
  TempDir d;
  // lmu_hz is left out on purpose: its override must not reach the file through the default that
  // the save fills in.
  write(d.path() / "config.json", R"({"acc_port": 9000, "live_key": "", "game": "auto"})");
  ServerConfig cfg(d.path() / "config.json", overlay::DEFAULT_CONFIG);
  cfg.load();
  auto ov = overlay::env_overrides(
      {{"KV_ACC_PORT", "9555"}, {"KV_LIVE_KEY", "live-secret"}, {"KV_LMU_HZ", "2.5"}});
  ASSERT_TRUE(ov.ok());
  // Applied after load(), so the overrides lie on top of the file's values.
  cfg.apply_overrides(*ov);
  EXPECT_EQ(cfg.whole("acc_port"), 9555);
  EXPECT_EQ(cfg.text("live_key"), "live-secret");

  // Run-time changes are kept; the overrides stay in memory only.
  cfg.set("game", "lmu");
  cfg.set("_bc_file", "/x/broadcasting.json");
  ASSERT_TRUE(cfg.save().ok());
  Record on_disk = file_json(d.path() / "config.json");
  EXPECT_EQ(on_disk["game"], "lmu");
  EXPECT_EQ(on_disk["acc_port"], 9000);
  EXPECT_EQ(on_disk["live_key"], "");
  // The default, and not the override's 2.5, is written for the key the file lacked.
  EXPECT_EQ(on_disk["lmu_hz"], 5);
  EXPECT_FALSE(on_disk.contains("_bc_file"));
  // Saving drops the run-time key from the file only; the object still has it.
  EXPECT_EQ(cfg.text("_bc_file"), "/x/broadcasting.json");
  EXPECT_EQ(cfg.whole("acc_port"), 9555);

  // A value set at run time replaces the override of its key, in memory and on disk.
  cfg.set("acc_port", 9200);
  ASSERT_TRUE(cfg.save().ok());
  EXPECT_EQ(cfg.whole("acc_port"), 9200);
  EXPECT_EQ(file_json(d.path() / "config.json")["acc_port"], 9200);
  // Only acc_port lost its override; the one for live_key still holds and stays out of the file.
  EXPECT_EQ(file_json(d.path() / "config.json")["live_key"], "");
}

// Commands save config.json on threads of their own; whatever order the saves finish in, the
// file ends with the values in memory.
TEST(ServerConfig, ConcurrentSavesLeaveTheLatestValues) {
  TempDir d;
  ServerConfig cfg(d.path() / "config.json", overlay::DEFAULT_CONFIG);
  cfg.load();
  // Repeated because a wrong order of writes shows up only with some thread timings.
  for (int round = 0; round < 10; ++round) {
    std::vector<std::thread> posts;
    for (int i = 0; i < 20; ++i) {
      posts.emplace_back([&cfg, round, i] {
        // Gives each thread a value of its own, such as 307 for round 3 and thread 7, so a stale
        // save cannot pass for the latest.
        cfg.set("event_id", round * 100 + i);
        EXPECT_TRUE(cfg.save().ok());
      });
    }
    for (auto& t : posts) t.join();
    // Compared after all joins, when nothing changes the file or the memory any more. Which thread
    // came last is left open; the two only have to agree.
    EXPECT_EQ(file_json(d.path() / "config.json"), cfg.kept()) << "round " << round;
  }
}

// "sandtrap" is the default acc_password. command_password and live_key are empty here and must be
// left out, as an empty secret has nothing to mask.
TEST(ServerConfig, SecretsAreTheNonEmptyPasswordsAndKeys) {
  TempDir d;
  ServerConfig cfg(d.path() / "config.json", overlay::DEFAULT_CONFIG);
  cfg.load();
  cfg.set("control_key", "ctl-key-1");
  EXPECT_EQ(cfg.secrets(), (std::vector<std::string>{"sandtrap", "ctl-key-1"}));
}

// The typed settings: the defaults, the file's values and the overrides, converted and
// bounded as the server uses them.
TEST(ServerConfig, SettingsAreReadTypedWithTheirDefaultsAndBounds) {
  // Each row gives a file, an environment and a function that checks only the settings the row is
  // about.
  struct Case {
    const char* what;
    const char* file;
    overlay::Env env;
    std::function<void(const overlay::ServerSettings&)> check;
  } cases[] = {
      {"defaults",
       "{}",
       {},
       [](const overlay::ServerSettings& s) {
         EXPECT_EQ(s.listen, "127.0.0.1");
         EXPECT_EQ(s.http_port, 8765);
         EXPECT_TRUE(s.control_key.empty());
         // Null means the list was not given, as it has no entry in the table of defaults.
         EXPECT_TRUE(s.allowed_hosts.is_null());
         EXPECT_EQ(s.acc_host, "127.0.0.1");
         EXPECT_EQ(s.update_ms, 100);
         EXPECT_EQ(s.lmu_host, "127.0.0.1");
         EXPECT_EQ(s.lmu_port, 6397);
         EXPECT_EQ(s.lmu_hz, 5.0);
         // pilot_hz is missing from DEFAULT_CONFIG too; its 30 is supplied when the settings are
         // read.
         EXPECT_EQ(s.pilot_hz, 30.0);
       }},
      {"file values",
       R"({"listen":"0.0.0.0","http_port":"9001","lmu_hz":2.5,"pilot_hz":"60",
          "allowed_hosts":["obs-pc"],"acc_host":"10.0.0.2"})",
       {},
       [](const overlay::ServerSettings& s) {
         EXPECT_EQ(s.listen, "0.0.0.0");
         EXPECT_EQ(s.http_port, 9001);
         EXPECT_EQ(s.lmu_hz, 2.5);
         EXPECT_EQ(s.pilot_hz, 60.0);
         EXPECT_EQ(s.allowed_hosts, Record::array({"obs-pc"}));
         EXPECT_EQ(s.acc_host, "10.0.0.2");
       }},
      {"overrides win",
       R"({"control_key":"file-key","lmu_port":7000})",
       {{"KV_CONTROL_KEY", "env-key"}, {"KV_LMU_PORT", "7100"}, {"KV_HTTP_PORT", "9100"}},
       [](const overlay::ServerSettings& s) {
         EXPECT_TRUE(s.control_key.matches("env-key"));
         // The environment's 7100 beats the file's 7000; http_port is in the environment alone and
         // beats the default.
         EXPECT_EQ(s.lmu_port, 7100);
         EXPECT_EQ(s.http_port, 9100);
       }},
      {"bounds",
       R"({"lmu_port":70000,"update_ms":-5,"pilot_hz":"fast","http_port":"x"})",
       {},
       [](const overlay::ServerSettings& s) {
         // Out of range in the file: the load's fallback to the default.
         EXPECT_EQ(s.lmu_port, 6397);
         EXPECT_EQ(s.update_ms, 100);
         EXPECT_EQ(s.pilot_hz, 30.0);
         EXPECT_EQ(s.http_port, 8765);  // the load's fallback to the default
         // The text form follows the fallback as well and does not keep the file's "x".
         EXPECT_EQ(s.http_port_text, "8765");
       }},
  };
  for (const Case& c : cases) {
    // The checks sit in shared lambdas, so the trace is what names the row in a failure message.
    SCOPED_TRACE(c.what);
    TempDir d;
    write(d.path() / "config.json", c.file);
    ServerConfig cfg(d.path() / "config.json", overlay::DEFAULT_CONFIG);
    cfg.load();
    auto ov = overlay::env_overrides(c.env);
    ASSERT_TRUE(ov.ok()) << ov.error();
    cfg.apply_overrides(*ov);
    // Read last, once the file and the overrides are both in place.
    c.check(overlay::ServerSettings::read(cfg));
  }
}

// Log lines show local time, so the tests fix the zone to UTC and expect the same text on every
// machine. TZ belongs to the whole process and is put back after each test.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    old_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Runs even when an ASSERT ended the test early, so the zone does not leak into later tests.
  void TearDown() override {
    if (old_tz_)
      ::setenv("TZ", old_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // Empty when TZ was not set at all, which is restored by unsetting it and not by setting an
  // empty text.
  std::optional<std::string> old_tz_;
};

TEST_F(LoggerTest, LineFormsOnConsoleAndInTheFile) {
  // 2024-03-05 07:08:09 UTC
  double wall = 1709622489.75;
  // The .75 of the time is cut off, not rounded: second 9, not 10. The console form leaves out the
  // date.
  EXPECT_EQ(overlay::Logger::console_line(wall, "Игра: ACC"), "07:08:09 Игра: ACC");
  EXPECT_EQ(overlay::Logger::file_line(wall, "Игра: ACC"), "2024-03-05 07:08:09 Игра: ACC");

  TempDir d;
  base::FakeClock clock(1000.0, wall);
  // An unnamed temporary file stands in for the console and vanishes when closed.
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  overlay::Logger logger(d.path() / "overlay.log", clock, out);
  // Both words are listed, but the expected lines mask only "sandtrap"; the three-letter "abc" is
  // printed as it is.
  logger.set_secrets({"sandtrap", "abc"});
  logger.log("первая");
  // 61 seconds move both minute and second: 07:08:09 becomes 07:09:10.
  clock.advance(61);
  logger.log("пароль sandtrap, ключ abc");
  // The byte that is not valid UTF-8 must reach both outputs as U+FFFD, so the log stays readable
  // as UTF-8.
  logger.log(std::string("bad \xff byte"));

  EXPECT_EQ(slurp(d.path() / "overlay.log"),
            "2024-03-05 07:08:09 первая\n"
            "2024-03-05 07:09:10 пароль ***, ключ abc\n"
            "2024-03-05 07:09:10 bad \xEF\xBF\xBD byte\n");
  // The logger wrote through this same stream, so its position is at the end and has to go back
  // before reading.
  std::rewind(out);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n),
            "07:08:09 первая\n07:09:10 пароль ***, ключ abc\n07:09:10 bad \xEF\xBF\xBD byte\n");
}

// A null stream turns console output off, and a log file that cannot be opened must not disturb
// the caller.
TEST_F(LoggerTest, NoStandardOutputAndNoFileAreFine) {
  TempDir d;
  base::FakeClock clock;
  overlay::Logger to_file(d.path() / "overlay.log", clock, nullptr);
  to_file.log("x");
  // Compares the length only, with a sample line that has the form of a dated entry.
  EXPECT_EQ(slurp(d.path() / "overlay.log").size(), std::string("2023-11-14 22:13:20 x\n").size());
  overlay::Logger nowhere(d.path() / "no" / "such" / "overlay.log", clock, nullptr);
  // Has no check of its own: it passes if the call returns normally.
  nowhere.log("still fine");
}
