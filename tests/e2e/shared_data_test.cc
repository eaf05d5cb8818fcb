// Two real programs on one data folder: korvelta-servers (a broadcast server and a pilot
// server, or two broadcast servers) and two korvelta-livery-sync --serve. Each save changes
// only what its command changed, so neither undoes what the other saved, and the one that
// saves takes the other's values: also after a save of one of them failed, when another
// writer rewrote a file in place with its old times, and while a stopped program holds a
// file's lock (then a save fails as busy after a bounded wait, and nothing else waits).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/file.h"
#include "livery_sync/app/config.h"
#include "tests/e2e/http_harness.h"
#include "tests/overlay/game/shm_page.h"
#include "tests/temp_dir.h"
#include "tools/lib/fake_site.h"

using namespace kvhttp;
namespace fs = std::filesystem;

// Named, not anonymous: the test program compiles its files in batches.
namespace shared_data {

// The servers of one data folder, each on a port of its own.
class Folder {
 public:
  // Starts a server and waits until it listens; the index of the server. Servers given the
  // same shm_prefix read one game's shared memory; each reads its own without.
  int start(bool pilot, const std::string& shm_prefix = "") {
    std::vector<std::string> args = {"--no-browser"};
    if (pilot) args.insert(args.begin(), "--pilot");
    const int n = static_cast<int>(servers_.size());
    Env extra = {{"KV_HTTP_PORT", std::to_string(free_port())},
                 {"KV_ACC_PORT", std::to_string(free_port())},
                 {"KV_LMU_PORT", std::to_string(env_.closed_lmu_port())},
                 {"KV_SHM_PREFIX", !shm_prefix.empty() ? shm_prefix
                                                       : "kv-shared-" + std::to_string(::getpid()) +
                                                             "-" + std::to_string(n) + "-"}};
    if (!pilot) extra["KV_GAME"] = "lmu";
    servers_.push_back(std::make_unique<Running>());
    Running& s = *servers_.back();
    s.child.emplace(KV_BINARY_DIR "/korvelta-server", args, env_.env(extra),
                    env_.root() / ("server" + std::to_string(n) + ".out"));
    wait_until(
        [&] {
          if (!s.child->running()) return true;
          s.port = logged_port(s.child->out());
          return s.port != 0;
        },
        15.0);
    return n;
  }
  // Ends a server as a stop of the desktop host does, and waits for it.
  std::optional<int> stop(int n) {
    child(n).signal(SIGTERM);
    return child(n).wait_exit(15.0);
  }
  int port(int n) const { return servers_[static_cast<std::size_t>(n)]->port; }
  Child& child(int n) { return *servers_[static_cast<std::size_t>(n)]->child; }
  Json post(int n, const Json& cmd) {
    return request(port(n), "POST", "/api/cmd", cmd.dump()).json();
  }
  Json get(int n, const std::string& target) { return request(port(n), "GET", target).json(); }
  fs::path data() const { return env_.data(); }
  Json file(const std::string& name) const {
    auto bytes = base::read_file(env_.data() / name);
    return bytes ? Json::parse(*bytes, nullptr, false) : Json();
  }

 private:
  struct Running {
    std::optional<Child> child;
    int port = 0;
  };
  ServerEnv env_;
  std::vector<std::unique_ptr<Running>> servers_;
};

// The names of the presets in presets.json, in order.
std::vector<std::string> preset_names(const Json& file) {
  std::vector<std::string> out;
  if (file.is_object() && file.contains("presets"))
    for (const Json& p : file["presets"]) out.push_back(p.value("name", ""));
  return out;
}

std::string preset_id(const Json& file, const std::string& name) {
  for (const Json& p : file["presets"])
    if (p.value("name", "") == name) return p.value("id", "");
  return "";
}

// One saving command and what it leaves in the files.
struct Step {
  int server;
  Json cmd;     // a field "id_of" names the preset whose id the command takes
  Json ui;      // keys ui.json holds from now on ("toggled" and "scaled up" are worked out)
  Json config;  // keys config.json holds from now on
  std::vector<std::string> presets;  // the preset names from now on; empty: unchanged
};

// Runs the steps; after each one, every key a step has set so far is checked in ui.json and
// config.json, and the preset names in presets.json. The server that saved last shows what
// ui.json holds.
void alternate(Folder& folder, const std::string& pair, const std::vector<Step>& steps) {
  Json ui = Json::object(), config = Json::object();
  std::vector<std::string> presets = preset_names(folder.file("presets.json"));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const std::string at = pair + ", step " + std::to_string(i + 1) + " " + s.cmd.dump();
    Json cmd = s.cmd;
    if (cmd.contains("id_of")) {
      cmd["id"] = preset_id(folder.file("presets.json"), cmd["id_of"]);
      cmd.erase("id_of");
    }
    const Json shown = folder.get(s.server, "/api/ui");
    const bool apply = cmd["cmd"] == "preset_apply";
    Json applied = Json::object();
    if (apply) {
      const Json file = folder.file("presets.json");
      for (const Json& p : file["presets"])
        if (p.value("id", "") == cmd["id"]) applied = p["ui"];
    }
    EXPECT_EQ(folder.post(s.server, cmd)["ok"], true) << at;
    // A preset that is applied sets every page setting it holds.
    for (auto it = applied.begin(); it != applied.end(); ++it) ui[it.key()] = it.value();
    for (auto it = s.ui.begin(); it != s.ui.end(); ++it) {
      if (it.value() == "toggled") {
        ui[it.key()] = !shown.value(it.key(), false);
      } else if (it.value() == "scaled up") {
        ui[it.key()] = std::min(1.6, std::round((shown.value(it.key(), 1.0) + 0.1) * 10) / 10);
      } else {
        ui[it.key()] = it.value();
      }
    }
    for (auto it = s.config.begin(); it != s.config.end(); ++it) config[it.key()] = it.value();
    if (!s.presets.empty()) presets = s.presets;

    const Json ui_file = folder.file("ui.json"), config_file = folder.file("config.json");
    for (auto it = ui.begin(); it != ui.end(); ++it)
      EXPECT_EQ(ui_file.value(it.key(), Json()), it.value()) << at << ": ui.json " << it.key();
    for (auto it = config.begin(); it != config.end(); ++it)
      EXPECT_EQ(config_file.value(it.key(), Json()), it.value())
          << at << ": config.json " << it.key();
    EXPECT_EQ(preset_names(folder.file("presets.json")), presets) << at;
    if (s.ui.empty() && !apply) continue;
    const Json now = folder.get(s.server, "/api/ui");
    for (auto it = ui.begin(); it != ui.end(); ++it)
      EXPECT_EQ(now.value(it.key(), Json()), it.value()) << at << ": shown " << it.key();
  }
}

// The commands both servers take, alternating; the commands of a broadcast server only
// (the game switch) are given to the first.
std::vector<Step> steps_for_both() {
  const std::vector<std::string> two_builtin = {"Квалификация", "Гонка"};
  return {
      {0, {{"cmd", "ui"}, {"key", "title"}, {"value", "Кубок A"}}, {{"title", "Кубок A"}}, {}, {}},
      {1, {{"cmd", "ui"}, {"key", "scale"}, {"value", 1.1}}, {{"scale", 1.1}}, {}, {}},
      {0,
       {{"cmd", "ui"}, {"key", "accent"}, {"value", "#00ff00"}},
       {{"accent", "#00ff00"}},
       {},
       {}},
      {1, {{"cmd", "toggle"}, {"key", "tower"}}, {{"tower", "toggled"}}, {}, {}},
      {0, {{"cmd", "toggle"}, {"key", "sponsor"}}, {{"sponsor", "toggled"}}, {}, {}},
      {1, {{"cmd", "scale"}, {"dir", 1}}, {{"uiScale", "scaled up"}}, {}, {}},
      {0,
       {{"cmd", "preset_save"}, {"name", "Из A"}, {"key", "Control+Alt+A"}},
       {},
       {},
       {"Квалификация", "Гонка", "Из A"}},
      {1,
       {{"cmd", "preset_save"}, {"name", "Из B"}, {"key", "Control+Alt+B"}},
       {},
       {},
       {"Квалификация", "Гонка", "Из A", "Из B"}},
      {0,
       {{"cmd", "preset_rename"}, {"id_of", "Из B"}, {"name", "B у A"}},
       {},
       {},
       {"Квалификация", "Гонка", "Из A", "B у A"}},
      {1,
       {{"cmd", "preset_delete"}, {"id_of", "Гонка"}},
       {},
       {},
       {"Квалификация", "Из A", "B у A"}},
      {0,
       {{"cmd", "preset_move"}, {"id_of", "B у A"}, {"dir", -1}},
       {},
       {},
       {"Квалификация", "B у A", "Из A"}},
      {1, {{"cmd", "preset_key"}, {"id_of", "Квалификация"}, {"key", "Control+Alt+K"}}, {}, {}, {}},
      {0,
       {{"cmd", "preset_import"}, {"data", {{"presets", {{{"name", "Ввезён"}}}}}}},
       {},
       {},
       {"Квалификация", "B у A", "Из A", "Ввезён"}},
      {1, {{"cmd", "preset_apply"}, {"id_of", "Из A"}}, {}, {}, {}},
      {0, {{"cmd", "game"}, {"value", "acc"}}, {}, {{"game", "acc"}}, {}},
      {1, {{"cmd", "korvelta"}, {"event", "77"}}, {}, {{"event_id", 77}}, {}},
      {0,
       {{"cmd", "ui"}, {"key", "title"}, {"value", "Кубок A2"}},
       {{"title", "Кубок A2"}},
       {},
       {}},
      {1, {{"cmd", "ui"}, {"key", "scale"}, {"value", 1.2}}, {{"scale", 1.2}}, {}, {}},
      {0, {{"cmd", "korvelta"}, {"event", "78"}}, {}, {{"event_id", 78}}, {}},
      {1, {{"cmd", "toggle"}, {"key", "card"}}, {{"card", "toggled"}}, {}, {}},
      {0, {{"cmd", "game"}, {"value", "lmu"}}, {}, {{"game", "lmu"}}, {}},
      {1, {{"cmd", "preset_overwrite"}, {"id_of", "Из A"}}, {}, {}, {}},
  };
}

TEST(SharedDataFolder, TwoServersKeepEachOthersSaves) {
  for (const bool second_is_pilot : {true, false}) {
    const std::string pair = second_is_pilot ? "broadcast + pilot" : "two broadcast";
    Folder folder;
    ASSERT_EQ(folder.start(false), 0);
    ASSERT_NE(folder.port(0), 0) << pair << "\n" << folder.child(0).out();
    ASSERT_EQ(folder.start(second_is_pilot), 1);
    ASSERT_NE(folder.port(1), 0) << pair << "\n" << folder.child(1).out();
    alternate(folder, pair, steps_for_both());
    // The hotkeys of both servers' presets are all there, each once.
    const Json presets = folder.file("presets.json");
    std::vector<std::string> keys;
    for (const Json& p : presets["presets"]) keys.push_back(p.value("key", ""));
    EXPECT_EQ(keys,
              (std::vector<std::string>{"Control+Alt+K", "Control+Alt+B", "Control+Alt+A", ""}))
        << pair;
    // The server that did not save last shows the other's presets after its own next change.
    EXPECT_EQ(
        folder.post(
            0, {{"cmd", "preset_move"}, {"id", preset_id(presets, "Ввезён")}, {"dir", -1}})["ok"],
        true);
    const std::vector<std::string> shown = preset_names(folder.get(0, "/api/presets"));
    EXPECT_EQ(shown, (std::vector<std::string>{"Квалификация", "B у A", "Ввезён", "Из A"})) << pair;
  }
}

// A value as a failure message shows it: its start and its size when it is long.
std::string brief(const Json& v) {
  const std::string text = v.dump();
  if (text.size() <= 60) return text;
  return text.substr(0, 40) + "... (" + std::to_string(text.size()) + " bytes)";
}

// Whether obj holds want at key (null: does not hold the key).
testing::AssertionResult holds(const Json& obj, const std::string& key, const Json& want) {
  const Json got = obj.is_object() && obj.contains(key) ? obj[key] : Json();
  if (got == want) return testing::AssertionSuccess();
  return testing::AssertionFailure() << key << " is " << brief(got) << ", not " << brief(want);
}

// The bounds of ui.json hold for what a save writes, this server's change over what the other
// saved meanwhile: a save that would pass one is refused up front with the bound's text, on
// whichever server it is made, and nothing a server acknowledged is missing after a restart.
// Each row is one folder with two broadcast servers, A (0) and B (1); neither reads the
// other's values before its own next save.
TEST(SharedDataFolder, SavesThatWouldPassTheBoundsOfUiJsonAreRefusedUpFront) {
  struct Save {
    int server;
    std::string key;
    std::function<Json(const Folder&)> value;
    std::string refusal;  // "" for a save that is taken
  };
  auto text = [](std::size_t n) {
    return [n](const Folder&) { return Json(std::string(n, 'v')); };
  };
  // A text that takes ui.json as the saving server merges it (the other's file, this key
  // added) to exactly `bytes` as compact JSON: ,"key":"..." adds the key's length and 6.
  auto filling = [](std::size_t bytes, const std::string& key) {
    return [bytes, key](const Folder& f) {
      return Json(std::string(bytes - f.file("ui.json").dump().size() - key.size() - 6, 'f'));
    };
  };
  const std::string whole = "настройки страниц заняли бы больше 64 КБ";
  struct Row {
    const char* name;
    std::size_t keys;  // B first saves keys k0, k1, ... until ui.json holds this many (0: none)
    std::vector<Save> saves;
  };
  const std::vector<Row> rows = {
      {"the whole, passed by a merge",
       0,
       {{1, "b1", text(14336), ""},
        {1, "b2", text(14336), ""},
        {1, "b3", text(14336), ""},
        {1, "b4", text(14336), ""},
        {0, "a1", text(15360), whole},
        {1, "b9", text(1), ""}}},
      {"the whole, reached by a merge",
       0,
       {{1, "b1", text(14336), ""},
        {1, "b2", text(14336), ""},
        {1, "b3", text(14336), ""},
        {1, "b4", text(14336), ""},
        {0, "a1", filling(65536, "a1"), ""},
        {1, "b9", text(1), whole},
        {1, "b1", text(5), ""},
        {0, "a2", text(1), ""}}},
      {"the count of keys",
       99,
       {{0, "a1", text(1), ""},
        {1, "b1", text(1), "слишком много настроек страниц: не больше 100"},
        {1, "k0", text(2), ""}}},
      {"the size of a value",
       0,
       {{1, "v1", text(16382), ""},
        {0, "v2", text(16382), ""},
        {0, "v3", text(16383), "значение настройки «v3» больше 16 КБ"}}},
  };
  for (const Row& row : rows) {
    Folder folder;
    ASSERT_EQ(folder.start(false), 0);
    ASSERT_EQ(folder.start(false), 1);
    ASSERT_NE(folder.port(0), 0) << row.name << "\n" << folder.child(0).out();
    ASSERT_NE(folder.port(1), 0) << row.name << "\n" << folder.child(1).out();
    Json acked = Json::object();  // each key's value as last acknowledged
    std::set<std::string> refused;
    for (int k = 0; row.keys > 0; ++k) {
      const Json file = folder.file("ui.json");
      if (file.is_object() && file.size() >= row.keys) break;
      const std::string key = "k" + std::to_string(k);
      ASSERT_EQ(folder.post(1, {{"cmd", "ui"}, {"key", key}, {"value", 1}})["ok"], true) << key;
      acked[key] = 1;
    }
    for (std::size_t i = 0; i < row.saves.size(); ++i) {
      const Save& s = row.saves[i];
      const std::string at = std::string(row.name) + ", save " + std::to_string(i + 1) + " (" +
                             (s.server ? "B " : "A ") + s.key + ")";
      const Json value = s.value(folder);
      const Json reply = folder.post(s.server, {{"cmd", "ui"}, {"key", s.key}, {"value", value}});
      if (s.refusal.empty()) {
        EXPECT_EQ(reply, (Json{{"ok", true}})) << at;
        acked[s.key] = value;
      } else {
        EXPECT_EQ(reply, (Json{{"ok", false}, {"error", s.refusal}})) << at;
        if (!acked.contains(s.key)) refused.insert(s.key);
      }
      // The file and the server that saved hold every acknowledged value, and no refused one.
      const Json file = folder.file("ui.json");
      const Json shown = folder.get(s.server, "/api/ui");
      for (auto it = acked.begin(); it != acked.end(); ++it) {
        EXPECT_TRUE(holds(file, it.key(), it.value())) << at << ": ui.json";
        EXPECT_TRUE(holds(shown, it.key(), it.value())) << at << ": shown";
      }
      for (const std::string& key : refused) {
        EXPECT_TRUE(holds(file, key, Json())) << at << ": ui.json";
        EXPECT_TRUE(holds(shown, key, Json())) << at << ": shown";
      }
    }
    // After a restart every acknowledged value is there.
    EXPECT_EQ(folder.stop(0), 0) << row.name;
    EXPECT_EQ(folder.stop(1), 0) << row.name;
    const int again = folder.start(false);
    ASSERT_NE(folder.port(again), 0) << row.name << "\n" << folder.child(again).out();
    const Json shown = folder.get(again, "/api/ui");
    for (auto it = acked.begin(); it != acked.end(); ++it)
      EXPECT_TRUE(holds(shown, it.key(), it.value())) << row.name << ": restarted";
    for (const std::string& key : refused)
      EXPECT_TRUE(holds(shown, key, Json())) << row.name << ": restarted";
  }
}

// The presets' limits hold for what the other server saved: a server that has not read the
// other's presets still finds its hotkeys taken and the list full, since each change is made
// to presets.json as it is.
TEST(SharedDataFolder, PresetLimitsHoldForWhatTheOtherServerSaved) {
  Folder folder;
  ASSERT_EQ(folder.start(false), 0);
  ASSERT_EQ(folder.start(false), 1);
  ASSERT_NE(folder.port(0), 0) << folder.child(0).out();
  ASSERT_NE(folder.port(1), 0) << folder.child(1).out();
  Json many = Json::array();
  for (int i = 0; i < 56; ++i) many.push_back({{"name", "Ввоз " + std::to_string(i)}});
  const std::string qualy = "qualy";
  struct Change {
    int server;
    Json cmd;
    Json reply;
  };
  const Json ok = {{"ok", true}};
  const std::vector<Change> steps = {
      {1, {{"cmd", "preset_save"}, {"name", "B1"}, {"key", "Control+Alt+H"}}, ok},
      {0,
       {{"cmd", "preset_save"}, {"name", "A1"}, {"key", "Control+Alt+H"}},
       {{"ok", false}, {"error", "клавиша уже занята другим конфигом"}}},
      {0,
       {{"cmd", "preset_key"}, {"id", qualy}, {"key", "Control+Alt+H"}},
       {{"ok", false}, {"error", "клавиша уже занята другим конфигом"}}},
      {1, {{"cmd", "preset_import"}, {"data", many}}, {{"ok", true}, {"added", 56}}},
      {0, {{"cmd", "preset_save"}, {"name", "A60"}}, ok},
      {1,
       {{"cmd", "preset_save"}, {"name", "B61"}},
       {{"ok", false}, {"error", "слишком много конфигов"}}},
      {1, {{"cmd", "preset_import"}, {"data", many}}, {{"ok", true}, {"added", 0}}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(folder.post(steps[i].server, steps[i].cmd), steps[i].reply)
        << "step " << i + 1 << " " << steps[i].cmd.dump().substr(0, 80);
  const std::vector<std::string> names = preset_names(folder.file("presets.json"));
  EXPECT_EQ(names.size(), 60u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "B1"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "A60"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "A1"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "B61"), 0);
}

// Two pilot servers on one data folder read the same game and both measure every lap: the
// fuel history holds each lap once. The page writer drives four laps; the first, under way
// when the servers see the game, is not measured.
TEST(SharedDataFolder, TwoPilotServersRecordEachLapOnce) {
  const std::string prefix = kvtest::shm_test_prefix();
  Folder folder;
  ASSERT_EQ(folder.start(true, prefix), 0);
  ASSERT_EQ(folder.start(true, prefix), 1);
  ASSERT_NE(folder.port(0), 0) << folder.child(0).out();
  ASSERT_NE(folder.port(1), 0) << folder.child(1).out();
  Child writer(
      KV_BINARY_DIR "/tools/shm-writer",
      {"--prefix", prefix, "--drive", "--laps", "4", "--lap-ms", "12000,5000,6000,7000", "--exit"},
      {}, folder.data().parent_path() / "writer.out");
  auto sees_the_game = [&](int n) { return folder.get(n, "/api/fuel")["current"].is_object(); };
  EXPECT_TRUE(wait_until([&] { return sees_the_game(0) && sees_the_game(1); }, 30.0))
      << writer.err();
  EXPECT_EQ(writer.wait_exit(90.0), 0) << writer.err();
  // Once both see the game gone, both have seen every lap.
  EXPECT_TRUE(wait_until([&] { return !sees_the_game(0) && !sees_the_game(1); }, 30.0));
  std::map<int64_t, int> entries;  // per lap time, the laps recorded with it
  const Json history = folder.file("fuel_history.json");
  ASSERT_TRUE(history.is_object()) << slurp(folder.data() / "fuel_history.json");
  ASSERT_EQ(history["combos"].size(), 1u) << history.dump();
  for (const Json& lap : history["combos"][0]["laps"]) ++entries[lap["ms"].get<int64_t>()];
  EXPECT_EQ(entries, (std::map<int64_t, int>{{5000, 1}, {6000, 1}, {7000, 1}})) << history.dump();
  for (int n : {0, 1}) {
    const Json combos = folder.get(n, "/api/fuel")["combos"];
    ASSERT_EQ(combos.size(), 1u) << n << ": " << combos.dump();
    EXPECT_EQ(combos[0]["laps"], 3) << n;
  }
}

const std::string LIVERY = KV_BINARY_DIR "/livery_sync/korvelta-livery-sync";
const std::string LIVERY_KEY = "0123456789abcdef";

// korvelta-livery-sync --serve on one data folder, signed in to a fake site whose catalogue
// holds one livery for each of `folders`.
class LiveryFolder {
 public:
  explicit LiveryFolder(const std::vector<std::string>& folders = {}) {
    site_.start();
    for (const std::string& folder : folders) {
      tools::fake_site::Livery l;
      l.folder = folder;
      l.members = {{"decals.png", "png"}};
      ids[folder] = site_.add_livery(l);
    }
    for (const char* d : {"home", "data", "state", "run"}) fs::create_directories(dir_ / d);
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    const fs::path acc = dir_ / "home" / "Documents" / "Assetto Corsa Competizione";
    fs::create_directories(acc / "Customs" / "Cars");
    fs::create_directories(acc / "Customs" / "Liveries");
    {
      livery::Config config(data() / "config.json",
                            base::platform::SecretStore(dir_ / "state" / "korvelta-secrets"));
      EXPECT_TRUE(config.update(livery::ojson{
          {"site_url", site_.base_url()}, {"sync_on_start", false}, {"auto_sync", false}}));
      EXPECT_TRUE(config.set_login("tok-fake-1", livery::ojson{{"id", 7}, {"name", "red fox"}}));
    }
    env_ = {{"HOME", (dir_ / "home").string()},
            {"KV_LIVERY_SYNC_HOME", data().string()},
            {"XDG_STATE_HOME", (dir_ / "state").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"KV_LIVERY_KEY", LIVERY_KEY},
            {"PATH", "/usr/bin:/bin"}};
  }

  // Starts one more service and waits for its port (0 when it did not start); its index.
  int start() {
    const int n = static_cast<int>(services_.size());
    services_.push_back(std::make_unique<Child>(LIVERY, std::vector<std::string>{"--serve"}, env_,
                                                dir_ / ("out" + std::to_string(n) + ".txt")));
    int port = 0;
    wait_until([&] {
      const std::string out = services_.back()->out();
      if (out.find('\n') == std::string::npos) return !services_.back()->running();
      port = Json::parse(out.substr(0, out.find('\n')))["port"].get<int>();
      return true;
    });
    EXPECT_GT(port, 0) << services_.back()->err();
    ports_.push_back(port);
    return n;
  }
  int port(int n) const { return ports_[static_cast<std::size_t>(n)]; }
  Child& child(int n) { return *services_[static_cast<std::size_t>(n)]; }
  Json call(int n, const std::string& op, const Json& args, double timeout_s = 15.0) {
    const std::string body = args.dump();
    const std::string req =
        "POST /api/" + op + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port(n)) +
        "\r\nX-KV-Key: " + LIVERY_KEY + "\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    return exchange(port(n), req, timeout_s).json();
  }
  fs::path data() const { return dir_ / "data"; }
  Json config() const { return Json::parse(slurp(data() / "config.json"), nullptr, false); }
  std::string site_url() { return site_.base_url(); }

  std::map<std::string, int64_t> ids;  // livery id by folder

 private:
  tools::fake_site::FakeSite site_;
  kvtest::TempDir dir_;
  Env env_;
  std::vector<std::unique_ptr<Child>> services_;
  std::vector<int> ports_;
};

// The livery program's --serve twice on one data folder, signed in to a fake site: settings
// and installs alternate between them, and config.json and installed.json keep all of them.
TEST(SharedDataFolder, TwoLiveryServicesKeepEachOthersSaves) {
  LiveryFolder liveries({"KV_One", "KV_Two", "KV_Three"});
  std::map<std::string, int64_t>& ids = liveries.ids;
  const fs::path data = liveries.data();
  ASSERT_EQ(liveries.start(), 0);
  ASSERT_EQ(liveries.start(), 1);
  auto call = [&](int n, const std::string& op, const Json& args) {
    return liveries.call(n, op, args);
  };
  for (int n = 0; n < 2; ++n) {
    const Json catalog = call(n, "get_catalog", Json::array());
    ASSERT_EQ(catalog["ok"], true) << catalog.dump();
  }
  auto install = [&](int n, const std::string& folder) {
    const Json started = call(n, "start_install", Json::array({std::to_string(ids[folder])}));
    if (started["ok"] != true) return started;
    const std::string job = started["job"];
    Json j;
    wait_until([&] {
      j = call(n, "get_job", Json::array({job}));
      return j["state"] != "running";
    });
    return j;
  };
  struct LiveryStep {
    int service;
    std::string op;  // save_settings, install or remove
    Json arg;
  };
  const std::vector<LiveryStep> steps = {
      {0, "save_settings", {{"cleanup_hours", 5}}},
      {1, "save_settings", {{"auto_sync_minutes", 30}}},
      {0, "install", "KV_One"},
      {1, "install", "KV_Two"},
      {0, "save_settings", {{"lang", "en"}}},
      {1, "install", "KV_Three"},
      {0, "remove", "KV_One"},
      {1, "save_settings", {{"mode", "all"}}},
      {0, "save_settings", {{"cleanup", false}}},
  };
  Json settings = {
      {"site_url", liveries.site_url()}, {"sync_on_start", false}, {"auto_sync", false}};
  std::set<std::string> installed;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const LiveryStep& s = steps[i];
    const std::string at = "step " + std::to_string(i + 1) + " " + s.op + " " + s.arg.dump();
    if (s.op == "save_settings") {
      EXPECT_EQ(call(s.service, s.op, Json::array({s.arg}))["ok"], true) << at;
      for (auto it = s.arg.begin(); it != s.arg.end(); ++it) settings[it.key()] = it.value();
    } else if (s.op == "install") {
      const Json job = install(s.service, s.arg);
      EXPECT_EQ(job["state"], "done") << at << ": " << job.dump();
      installed.insert(base::ascii_lower(s.arg.get<std::string>()));
    } else {
      EXPECT_EQ(call(s.service, s.op, Json::array({s.arg}))["ok"], true) << at;
      installed.erase(base::ascii_lower(s.arg.get<std::string>()));
    }
    const Json config = liveries.config();
    for (auto it = settings.begin(); it != settings.end(); ++it)
      EXPECT_EQ(config.value(it.key(), Json()), it.value()) << at << ": config.json " << it.key();
    EXPECT_NE(config.value("token", ""), "") << at << ": still signed in";
    const Json registry = Json::parse(slurp(data / "installed.json"), nullptr, false);
    std::set<std::string> folders;
    if (registry.is_object() && registry.contains("folders"))
      for (auto it = registry["folders"].begin(); it != registry["folders"].end(); ++it)
        folders.insert(base::ascii_lower(it.key()));
    EXPECT_EQ(folders, installed) << at << ": installed.json";
  }
  // The service that saved last shows the other's settings too.
  const Json shown = call(0, "init", Json::array());
  EXPECT_EQ(shown["config"].value("auto_sync_minutes", Json()), 30) << shown.dump();
  EXPECT_EQ(shown["config"].value("mode", Json()), "all") << shown.dump();
}

// ---- A failed save, another writer in place, a lock held by a stopped program ---------------

// While it lives, a write of a file by process `pid` fails beyond the file's first byte, as on
// a full disk; reading is untouched. The process ignores SIGXFSZ (SignalsIgnored below, taken
// before it starts), so such a write fails with EFBIG instead of ending it.
class FailingWrites {
 public:
  explicit FailingWrites(pid_t pid) : pid_(pid) {
    EXPECT_EQ(::prlimit(pid_, RLIMIT_FSIZE, nullptr, &old_), 0);
    const rlimit small{1, old_.rlim_max};
    EXPECT_EQ(::prlimit(pid_, RLIMIT_FSIZE, &small, nullptr), 0);
  }
  ~FailingWrites() { ::prlimit(pid_, RLIMIT_FSIZE, &old_, nullptr); }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;

 private:
  pid_t pid_;
  rlimit old_{};
};

// SIGXFSZ ignored in this process while it lives, and so in the programs it starts.
class SignalsIgnored {
 public:
  SignalsIgnored() : old_(::signal(SIGXFSZ, SIG_IGN)) {}
  ~SignalsIgnored() { ::signal(SIGXFSZ, old_); }
  SignalsIgnored(const SignalsIgnored&) = delete;
  SignalsIgnored& operator=(const SignalsIgnored&) = delete;

 private:
  void (*old_)(int);
};

// Holds the lock of a lock file as another program would (flock), until release().
class HeldLock {
 public:
  explicit HeldLock(const fs::path& path)
      : path_(path), fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Whether process `pid` has the lock file open: it is trying to take the lock.
  bool opened_by(pid_t pid) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(e.path(), link_ec) == path_) return true;
    }
    return false;
  }

 private:
  fs::path path_;
  int fd_;
};

// Rewrites a file in place, as an editor or another program may: the same inode, the same
// size, and its access and modification times put back, so that only its bytes tell.
void rewrite_in_place(const fs::path& file, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0) << file;
  std::string bytes = slurp(file);
  const std::size_t at = bytes.find(from);
  ASSERT_NE(at, std::string::npos) << from << " in " << bytes;
  bytes.replace(at, from.size(), to);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// What a server answers a command that may wait (at most a few seconds for a file's lock).
Json post_slow(int port, const Json& cmd) {
  const std::string body = cmd.dump();
  const std::string req = "POST /api/cmd HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return exchange(port, req, 30.0).json();
}

// The text of a reply's field; "" for none (also for no reply at all).
std::string field_text(const Json& reply, const char* key) {
  return reply.is_object() ? reply.value(key, "") : "";
}

// Every expected value (JSON pointer -> value) in `data`; the ones that differ, for the message.
std::string differences(const Json& data, const Json& want) {
  std::string out;
  for (auto it = want.begin(); it != want.end(); ++it) {
    const Json::json_pointer at(it.key());
    const Json got = data.is_object() && data.contains(at) ? data[at] : Json();
    if (got != it.value())
      out += " " + it.key() + "=" + got.dump() + " (want " + it.value().dump() + ")";
  }
  return out;
}

// A save that failed after it read what the other server had saved leaves nothing that a later
// save of its server takes for a change of its own: the other's later saves stay.
TEST(SharedDataFolder, AFailedSaveLeavesNoChangeForALaterSaveToTakeAsItsOwn) {
  struct Save {
    int server;
    Json cmd;
    bool fails;  // every write of that server fails meanwhile
  };
  struct Case {
    const char* file;
    std::vector<Save> saves;
    Json want;      // in the file at the end
    Json shown_ui;  // in the second server's /api/ui at the end
  };
  auto ui = [](const char* key, const char* value) {
    return Json{{"cmd", "ui"}, {"key", key}, {"value", value}};
  };
  const std::vector<Case> cases = {
      {"ui.json",
       {{1, ui("bb", "y1"), false},
        {0, ui("aa", "x1"), false},
        {1, ui("bb", "y2"), true},
        {0, ui("aa", "x2"), false},
        {1, ui("bb", "y3"), false}},
       {{"/aa", "x2"}, {"/bb", "y3"}},
       {{"/aa", "x2"}, {"/bb", "y3"}}},
      {"config.json",
       {{0, {{"cmd", "korvelta"}, {"event", "111"}}, false},
        {1, {{"cmd", "game"}, {"value", "acc"}}, true},
        {0, {{"cmd", "korvelta"}, {"event", "222"}}, false},
        {1, {{"cmd", "game"}, {"value", "auto"}}, false}},
       {{"/event_id", 222}, {"/game", "auto"}},
       Json::object()},
  };
  SignalsIgnored ignored;
  for (const Case& c : cases) {
    Folder folder;
    ASSERT_EQ(folder.start(false), 0);
    ASSERT_EQ(folder.start(false), 1);
    ASSERT_NE(folder.port(0), 0) << folder.child(0).out();
    ASSERT_NE(folder.port(1), 0) << folder.child(1).out();
    for (std::size_t i = 0; i < c.saves.size(); ++i) {
      const Save& s = c.saves[i];
      const std::string at = std::string(c.file) + ", save " + std::to_string(i + 1);
      std::optional<FailingWrites> failing;
      if (s.fails) failing.emplace(folder.child(s.server).pid());
      const Json reply = folder.post(s.server, s.cmd);
      EXPECT_EQ(reply["ok"], !s.fails) << at << ": " << reply.dump();
    }
    EXPECT_EQ(differences(folder.file(c.file), c.want), "") << c.file;
    EXPECT_EQ(differences(folder.get(1, "/api/ui"), c.shown_ui), "") << c.file << " shown";
  }
}

// Another writer that rewrote a file in place, with the same size and its old times, is seen
// all the same: the next save keeps what it wrote, and the server shows it.
TEST(SharedDataFolder, AFileRewrittenInPlaceWithItsOldTimesIsSeen) {
  struct Case {
    const char* file;
    Json first;  // a command that saves the file
    std::string from, to;
    Json second;  // a command that saves it again
    Json want;    // in the file after the second
    Json shown;   // in /api/ui after the second
  };
  const std::vector<Case> cases = {
      {"ui.json",
       {{"cmd", "ui"}, {"key", "title"}, {"value", "AAAA"}},
       "AAAA",
       "BBBB",
       {{"cmd", "ui"}, {"key", "accent"}, {"value", "#00ff01"}},
       {{"/title", "BBBB"}, {"/accent", "#00ff01"}},
       {{"/title", "BBBB"}}},
      {"config.json",
       {{"cmd", "korvelta"}, {"event", "111"}},
       "\"event_id\": 111",
       "\"event_id\": 333",
       {{"cmd", "game"}, {"value", "acc"}},
       {{"/event_id", 333}, {"/game", "acc"}},
       Json::object()},
      {"presets.json",
       {{"cmd", "preset_save"}, {"name", "Пресет1"}},
       "Пресет1",
       "Пресет2",
       {{"cmd", "preset_save"}, {"name", "Другой"}},
       {{"/presets/2/name", "Пресет2"}, {"/presets/3/name", "Другой"}},
       Json::object()},
  };
  for (const Case& c : cases) {
    Folder folder;
    ASSERT_EQ(folder.start(false), 0);
    ASSERT_NE(folder.port(0), 0) << folder.child(0).out();
    EXPECT_EQ(folder.post(0, c.first)["ok"], true) << c.file;
    rewrite_in_place(folder.data() / c.file, c.from, c.to);
    EXPECT_EQ(folder.post(0, c.second)["ok"], true) << c.file;
    EXPECT_EQ(differences(folder.file(c.file), c.want), "") << c.file;
    EXPECT_EQ(differences(folder.get(0, "/api/ui"), c.shown), "") << c.file << " shown";
  }
}

// A file lock that another program holds (stopped with Ctrl+Z, hung) stops no command: a
// command that saves that file answers within the bound that it is busy, a command that does
// not save answers while the lock is still held, and after the release the next save writes
// what the busy one could not (the page settings and config.json keep it to write).
TEST(SharedDataFolder, ALockAnotherProgramHoldsStopsNoCommand) {
  struct Case {
    const char* lock;
    Json saving;
    Json next;  // a save after the release
    const char* file;
    Json want;  // in the file after it
  };
  const std::vector<Case> cases = {
      {"ui.json.lock",
       {{"cmd", "ui"}, {"key", "title"}, {"value", "Ждал"}},
       {{"cmd", "ui"}, {"key", "accent"}, {"value", "#123456"}},
       "ui.json",
       {{"/title", "Ждал"}, {"/accent", "#123456"}}},
      {"presets.json.lock",
       {{"cmd", "preset_save"}, {"name", "Ждал"}},
       {{"cmd", "preset_save"}, {"name", "Ждал"}},
       "presets.json",
       {{"/presets/2/name", "Ждал"}}},
      {"config.json.lock",
       {{"cmd", "game"}, {"value", "acc"}},
       {{"cmd", "korvelta"}, {"event", "5"}},
       "config.json",
       {{"/game", "acc"}, {"/event_id", 5}}},
  };
  Folder folder;
  ASSERT_EQ(folder.start(false), 0);
  ASSERT_NE(folder.port(0), 0) << folder.child(0).out();
  const int port = folder.port(0);
  for (const Case& c : cases) {
    HeldLock held(folder.data() / c.lock);
    std::future<Json> saving =
        std::async(std::launch::async, [&] { return post_slow(port, c.saving); });
    EXPECT_TRUE(wait_until([&] { return held.opened_by(folder.child(0).pid()); }, 20.0))
        << c.lock << ": the save never tried the lock";
    const Json other = folder.post(0, {{"cmd", "focus"}, {"car", 1}});
    EXPECT_EQ(field_text(other, "error"), "нет такой машины")
        << c.lock << ": focus while the lock is held: " << other.dump();
    ASSERT_EQ(saving.wait_for(std::chrono::seconds(40)), std::future_status::ready) << c.lock;
    const Json busy = saving.get();
    EXPECT_EQ(busy.is_object() ? busy["ok"] : Json(), false) << c.lock << ": " << busy.dump();
    EXPECT_NE(field_text(busy, "error").find("файл занят другой программой"), std::string::npos)
        << c.lock << ": " << busy.dump();
    held.release();
    EXPECT_EQ(folder.post(0, c.next)["ok"], true) << c.lock;
    EXPECT_EQ(differences(folder.file(c.file), c.want), "") << c.lock;
  }
}

// The livery program's settings: a save that failed after it read another service's settings
// leaves them in memory, so the next save does not put this service's old values back.
TEST(SharedDataFolder, ALiveryServiceKeepsAnothersSettingsAfterAFailedSave) {
  SignalsIgnored ignored;
  LiveryFolder liveries;
  ASSERT_EQ(liveries.start(), 0);
  ASSERT_EQ(liveries.start(), 1);
  auto save = [&](int n, const Json& values) {
    return liveries.call(n, "save_settings", Json::array({values}));
  };
  EXPECT_EQ(save(0, {{"cleanup_hours", 5}})["ok"], true);
  {
    FailingWrites failing(liveries.child(1).pid());
    const Json reply = save(1, {{"auto_sync_minutes", 30}});
    EXPECT_EQ(reply["ok"], false) << reply.dump();
  }
  EXPECT_EQ(save(1, {{"lang", "en"}})["ok"], true);
  const Json config = liveries.config();
  EXPECT_EQ(config.value("cleanup_hours", Json()), 5) << config.dump();
  EXPECT_EQ(config.value("lang", Json()), "en") << config.dump();
  EXPECT_NE(config.value("token", ""), "") << "still signed in";
}

// The livery program's config.json rewritten in place by another writer with its old times is
// seen by the next save.
TEST(SharedDataFolder, ALiveryServiceSeesAConfigRewrittenInPlace) {
  LiveryFolder liveries;
  ASSERT_EQ(liveries.start(), 0);
  auto save = [&](const Json& values) {
    return liveries.call(0, "save_settings", Json::array({values}));
  };
  EXPECT_EQ(save({{"cleanup_hours", 11}})["ok"], true);
  rewrite_in_place(liveries.data() / "config.json", "\"cleanup_hours\": 11",
                   "\"cleanup_hours\": 33");
  EXPECT_EQ(save({{"auto_sync_minutes", 20}})["ok"], true);
  const Json config = liveries.config();
  EXPECT_EQ(config.value("cleanup_hours", Json()), 33) << config.dump();
  EXPECT_EQ(config.value("auto_sync_minutes", Json()), 20) << config.dump();
}

// The data folder's lock held by another program: save_settings answers within the bound that
// the file is busy, the page's other calls answer while it is held, and after the release the
// save goes through.
TEST(SharedDataFolder, ALiveryServiceAnswersWhileAnotherHoldsTheFolderLock) {
  LiveryFolder liveries;
  ASSERT_EQ(liveries.start(), 0);
  HeldLock held(liveries.data() / ".lock");
  std::future<Json> saving = std::async(std::launch::async, [&] {
    return liveries.call(0, "save_settings", Json::array({Json{{"cleanup_hours", 7}}}), 30.0);
  });
  EXPECT_TRUE(wait_until([&] { return held.opened_by(liveries.child(0).pid()); }, 20.0));
  const Json init = liveries.call(0, "init", Json::array());
  EXPECT_EQ(init.is_object() ? init.value("ok", false) : false, true)
      << "init while the lock is held: " << init.dump();
  ASSERT_EQ(saving.wait_for(std::chrono::seconds(40)), std::future_status::ready);
  const Json busy = saving.get();
  EXPECT_EQ(busy.is_object() ? busy["ok"] : Json(), false) << busy.dump();
  EXPECT_NE(busy.dump().find("файл занят другой программой"), std::string::npos) << busy.dump();
  held.release();
  EXPECT_EQ(liveries.call(0, "save_settings", Json::array({Json{{"cleanup_hours", 7}}}))["ok"],
            true);
  EXPECT_EQ(liveries.config().value("cleanup_hours", Json()), 7);
}

}  // namespace shared_data
