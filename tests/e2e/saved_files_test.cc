// The real korvelta-server and what a user saved: a kept file with a mistake in it is reported
// at start and kept beside it before the first change overwrites it, and a change that the
// disk does not take is answered as a failure, never as saved.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "tests/e2e/http_harness.h"

using namespace kvhttp;
namespace fs = std::filesystem;

// Named, not anonymous: the test program compiles its files in batches.
namespace saved_files {

const fs::path ACC_SETUPS = fs::path("Documents") / "Assetto Corsa Competizione" / "Setups";

// A korvelta-server over a data folder that prepare fills first; the port comes from the
// environment, so config.json may hold anything.
class DataRun {
 public:
  // more is laid over the environment (KV_GAME=acc, say, for a start that looks at ACC's
  // broadcasting.json).
  DataRun(const std::function<void(const fs::path& data, const fs::path& home)>& prepare,
          std::vector<std::string> args = {"--no-browser"}, const Env& more = {}) {
    fs::create_directories(env_.root() / "home" / ACC_SETUPS);
    prepare(env_.data(), env_.root() / "home");
    Env extra = {{"KV_HTTP_PORT", std::to_string(free_port())},
                 {"KV_ACC_PORT", std::to_string(free_port())},
                 {"KV_GAME", "lmu"},
                 {"KV_LMU_PORT", std::to_string(env_.closed_lmu_port())}};
    for (const auto& [k, v] : more) extra[k] = v;
    child_.emplace(KV_BINARY_DIR "/korvelta-server", args, env_.env(extra),
                   env_.root() / "server.out");
    wait_until(
        [&] {
          if (!child_->running()) return true;
          port_ = logged_port(child_->out());
          return port_ != 0;
        },
        15.0);
  }
  int port() const { return port_; }
  Child& child() { return *child_; }
  fs::path data() const { return env_.data(); }
  fs::path home() const { return env_.root() / "home"; }
  Json post(const std::string& target, const Json& body) {
    return request(port_, "POST", target, body.dump()).json();
  }
  Reply post_reply(const std::string& target, const Json& body) {
    return request(port_, "POST", target, body.dump());
  }

 private:
  ServerEnv env_;
  std::optional<Child> child_;
  int port_ = 0;
};

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read(const fs::path& p) {
  auto b = base::read_file(p);
  return b ? *b : "<missing>";
}

// The permission bits of the file itself (a link's own are not asked).
fs::perms mode_of(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).permissions() & fs::perms::all;
}
constexpr fs::perms PRIVATE = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms OPEN = PRIVATE | fs::perms::group_read | fs::perms::others_read;

// A private file outside every folder the programs serve, and the bytes it holds.
void put_private(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::write_file_atomic(p, bytes, base::PRIVATE_FILE_MODE).ok()) << p;
  ASSERT_EQ(mode_of(p), PRIVATE) << p;
}

// The regular files under folder (links and what they lead to left out) whose bytes hold mark.
std::vector<fs::path> files_holding(const fs::path& folder, const std::string& mark) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto bytes = base::read_file(it->path(), base::Links::refuse);
    if (bytes && bytes->find(mark) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// A kept file with one mistake: the start names it on the terminal, the defaults are used, and
// the first change that rewrites it keeps the user's bytes beside it as <name>.bad (once: a
// second change makes no second copy). A missing file says nothing.
TEST(SavedFiles, BrokenKeptFileIsReportedAndKeptBeforeTheFirstChange) {
  struct Case {
    std::string name;
    std::string file;
    std::string bytes;
    Json change;
    std::string what;  // in the warning
  };
  const std::vector<Case> cases = {
      {"ui trailing comma",
       "ui.json",
       R"({"title": "Мой кубок", "sponsor": "acme.ru", "accent": "#00ff00",})",
       {{"cmd", "ui"}, {"key", "title"}, {"value", "Другой"}},
       "испорчен: не JSON"},
      {"config truncated",
       "config.json",
       R"({"http_port": 8765, "live_key": "secret-k)",
       {{"cmd", "game"}, {"value", "auto"}},
       "испорчен: не JSON"},
      {"presets comma",
       "presets.json",
       R"({"presets": [{"name": "Мой", "key": ""},]})",
       {{"cmd", "preset_save"}, {"name", "Новый"}},
       "испорчен: не JSON"},
      {"presets list",
       "presets.json",
       R"([{"name": "Мой"}])",
       {{"cmd", "preset_save"}, {"name", "Новый"}},
       "не объект JSON"},
      {"ui not an object",
       "ui.json",
       R"(["title"])",
       {{"cmd", "toggle"}, {"key", "tower"}},
       "не объект JSON"},
  };
  std::vector<std::unique_ptr<DataRun>> runs;
  for (const Case& c : cases)
    runs.push_back(std::make_unique<DataRun>(
        [&](const fs::path& data, const fs::path&) { put(data / c.file, c.bytes); }));
  DataRun quiet([](const fs::path&, const fs::path&) {});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    DataRun& run = *runs[i];
    ASSERT_NE(run.port(), 0) << c.name << "\n" << run.child().out() << run.child().err();
    const fs::path file = run.data() / c.file;
    const std::string out = run.child().out();
    EXPECT_NE(out.find("Файл " + file.string() + " "), std::string::npos) << c.name << "\n" << out;
    EXPECT_NE(out.find(c.what), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(read(file), c.bytes) << c.name << ": nothing written at start";

    EXPECT_EQ(run.post("/api/cmd", c.change)["ok"], true) << c.name;
    EXPECT_EQ(read(fs::path(file.string() + ".bad")), c.bytes) << c.name;
    EXPECT_TRUE(Json::parse(read(file), nullptr, false).is_object()) << c.name;
    EXPECT_EQ(run.post("/api/cmd", c.change)["ok"], true) << c.name;
    EXPECT_FALSE(fs::exists(file.string() + ".bad.2")) << c.name;
  }
  // config.json's copy stays private: it may hold passwords and keys.
  EXPECT_EQ(fs::status(runs[1]->data() / "config.json.bad").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_NE(quiet.port(), 0);
  EXPECT_EQ(quiet.child().out().find("Файл "), std::string::npos) << quiet.child().out();
}

// With a folder in place of each kept file (a write that fails even as root), every command
// whose change goes to one answers that it was not saved, and why. The pilot's setup save and
// reference laps (made from a lap, imported from a file) answer 500 the same way, and its page
// settings as the broadcast's.
TEST(SavedFiles, ChangeTheDiskRefusesIsAnsweredAsNotSaved) {
  DataRun broadcast([](const fs::path& data, const fs::path&) {
    for (const char* f : {"config.json", "ui.json", "presets.json"})
      fs::create_directories(data / f);
  });
  ASSERT_NE(broadcast.port(), 0) << broadcast.child().out() << broadcast.child().err();
  const std::vector<Json> commands = {
      {{"cmd", "ui"}, {"key", "title"}, {"value", "Кубок"}},
      {{"cmd", "toggle"}, {"key", "tower"}},
      {{"cmd", "scale"}, {"dir", 1}},
      {{"cmd", "game"}, {"value", "auto"}},
      {{"cmd", "korvelta"}, {"event", "42"}},
      {{"cmd", "preset_apply"}, {"id", "race"}},
      {{"cmd", "preset_save"}, {"name", "Новый"}},
      {{"cmd", "preset_rename"}, {"id", "race"}, {"name", "Финал"}},
      {{"cmd", "preset_key"}, {"id", "race"}, {"key", "Control+Alt+E"}},
      {{"cmd", "preset_move"}, {"id", "race"}, {"dir", -1}},
      {{"cmd", "preset_delete"}, {"id", "race"}},
      {{"cmd", "preset_import"}, {"data", {{"presets", {{{"name", "Чужой"}}}}}}},
  };
  for (const Json& cmd : commands) {
    const Reply r = broadcast.post_reply("/api/cmd", cmd);
    EXPECT_EQ(r.status, 200) << cmd.dump();
    const Json reply = r.json();
    EXPECT_EQ(reply["ok"], false) << cmd.dump() << " " << r.body;
    EXPECT_TRUE(reply["error"].is_string() &&
                reply["error"].get<std::string>().starts_with("не записался: "))
        << cmd.dump() << " " << r.body;
  }
  // The changes that live in memory stay there: the page settings carry the new title.
  EXPECT_EQ(Json::parse(request(broadcast.port(), "GET", "/api/ui").body)["title"], "Кубок");

  // One recorded session with one timed lap, and a folder where its reference goes.
  const std::string id = "20261216-120000_monza_ferrari-488-gt3_race.json";
  Json samples = Json::array();
  for (int i = 0; i < 50; ++i)
    samples.push_back({{"t", i * 1669},
                       {"s", i / 50.0},
                       {"v", 200.0},
                       {"g", 1.0},
                       {"b", 0.0},
                       {"gr", 4},
                       {"st", 0.0},
                       {"x", nullptr},
                       {"z", nullptr}});
  const Json session = {
      {"car", "ferrari_488_gt3"},
      {"track", "monza"},
      {"len", 5793.0},
      {"started", "2026-12-16T12:00:00"},
      {"laps",
       Json::array(
           {{{"n", 1}, {"ms", 83456}, {"valid", true}, {"pit", false}, {"samples", samples}}})}};
  DataRun pilot(
      [&](const fs::path& data, const fs::path& home) {
        put(home / ACC_SETUPS / "bmw_m4_gt3" / "monza" / "fast.json", "{}");
        put(data / "setup-backups", "a file where the backups folder goes");
        fs::create_directories(data / "ui.json");
        put(data / "telemetry" / id, session.dump());
        fs::create_directories(data / "references" / "ferrari_488_gt3__monza.json");
      },
      {"--pilot", "--no-browser"});
  ASSERT_NE(pilot.port(), 0) << pilot.child().out() << pilot.child().err();
  const Json setup = {{"basicSetup", Json::object()}, {"advancedSetup", Json::object()}};
  Reply r = pilot.post_reply("/api/setups/save", {{"car", "bmw_m4_gt3"},
                                                  {"track", "monza"},
                                                  {"name", "fast"},
                                                  {"setup", setup},
                                                  {"overwrite", true}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(r.json()["error"].get<std::string>().starts_with(
      "не записался: на месте папки — файл (" + (pilot.data() / "setup-backups").string()))
      << r.body;
  EXPECT_EQ(read(pilot.home() / ACC_SETUPS / "bmw_m4_gt3" / "monza" / "fast.json"), "{}");
  const Json reply = pilot.post("/api/cmd", {{"cmd", "ui"}, {"key", "pRel"}, {"value", false}});
  EXPECT_EQ(reply["ok"], false) << reply.dump();

  const Reply lap = request(pilot.port(), "GET", "/api/telemetry/" + id + "/lap/1");
  ASSERT_EQ(lap.status, 200) << lap.body;
  const fs::path ref = pilot.data() / "references" / "ferrari_488_gt3__monza.json";
  const std::string why =
      "не записался: на месте файла — папка (" + ref.string() + ": Is a directory)";
  const std::pair<std::string, std::string> refs[] = {
      {"/api/ref", Json{{"session", id}, {"lap", 1}}.dump()},
      {"/api/ref/import", lap.body},
  };
  for (const auto& [target, body] : refs) {
    r = request(pilot.port(), "POST", target, body);
    EXPECT_EQ(r.status, 500) << target << " " << r.body;
    EXPECT_EQ(r.json()["error"], why) << target << " " << r.body;
  }
}

// The lap samples of one timed lap round a circle of 1.26 km, `n` of them.
Json circle_lap(int n, int ms) {
  Json samples = Json::array();
  for (int i = 0; i < n; ++i) {
    const double a = 2 * 3.14159265358979323846 * i / n;
    samples.push_back({{"t", i * (ms / n)},
                       {"s", static_cast<double>(i) / n},
                       {"v", 200.0},
                       {"g", 1.0},
                       {"b", 0.0},
                       {"gr", 4},
                       {"st", 0.0},
                       {"x", std::round(200 * std::cos(a) * 100) / 100},
                       {"z", std::round(200 * std::sin(a) * 100) / 100}});
  }
  return samples;
}

// A file the pilot keeps for itself that cannot be read: the pilot server names it and what is
// wrong on the terminal when it comes upon it, and the bytes are kept beside it as <name>.bad
// before anything is written over them (once: a second write makes no second copy).
TEST(SavedFiles, BrokenPilotFileIsReportedAndKeptBeforeItIsReplaced) {
  const std::string session_id = "20261216-120000_monza_ferrari-488-gt3_RACE.json";
  const Json session = {{"track", "monza"},
                        {"car", "ferrari_488_gt3"},
                        {"session", "RACE"},
                        {"started", "2026-12-16T12:00:00"},
                        {"len", 0},
                        {"laps", Json::array({{{"n", 1},
                                               {"ms", 100000},
                                               {"valid", true},
                                               {"pit", false},
                                               {"samples", circle_lap(400, 100000)}}})}};
  const Json lap = {{"car", "ferrari_488_gt3"},
                    {"track", "monza"},
                    {"ms", 100000},
                    {"samples", circle_lap(400, 100000)}};
  const std::string ref_query = "?car=ferrari_488_gt3&track=monza";
  struct Case {
    std::string name;
    std::string file;   // in the data folder
    std::string bytes;  // what is there
    std::string what;   // in the warning
    std::string look;   // a GET that comes upon it, with the answer it gets
    std::string seen;
    // A write that replaces the file (none where nothing of the program writes there).
    std::function<void(DataRun&)> write;
  };
  auto import_lap = [&](DataRun& run) {
    const Reply r = request(run.port(), "POST", "/api/ref/import", lap.dump());
    EXPECT_EQ(r.status, 200) << r.body;
  };
  // The map is built from the recorded lap and stored at once.
  auto map = [](DataRun& run) {
    EXPECT_TRUE(request(run.port(), "GET", "/api/trackmap?track=monza").json().is_object());
  };
  const std::string truncated_ref = R"({"car":"ferrari_488_gt3","track":"monza","len":0,"na)";
  const std::vector<Case> cases = {
      {"reference truncated", "references/ferrari_488_gt3__monza.json", truncated_ref,
       "испорчен: не JSON", "/api/ref" + ref_query, "null", import_lap},
      {"reference never looked at", "references/ferrari_488_gt3__monza.json", truncated_ref,
       "испорчен: не JSON", "", "", import_lap},
      {"reference without samples", "references/ferrari_488_gt3__monza.json",
       R"({"car":"ferrari_488_gt3","track":"monza","ms":100000})", "в нём нет списка samples",
       "/api/ref" + ref_query, "null", import_lap},
      {"reference not a lap", "references/ferrari_488_gt3__monza.json",
       R"({"car":"ferrari_488_gt3","track":"monza","ms":100000,"samples":[]})",
       "круг в нём неполный", "/api/ref" + ref_query, "null", import_lap},
      {"track map truncated", "trackmaps/monza.json", R"({"v":1,"track":"monza","step":2.0,"re)",
       "испорчен: не JSON", "/api/trackmap?track=monza", "", map},
      {"track map of another version", "trackmaps/monza.json",
       R"({"v":2,"track":"monza","step":2.0,"bin":0.5,"span":30.0,"ref":[],"hist":"","pit":""})",
       "не подходит", "/api/trackmap?track=monza", "", map},
      {"session truncated", "telemetry/20261215-080000_monza_ferrari-488-gt3_RACE.json",
       R"({"track":"monza","car":"ferrari_488_gt3","session":"RACE","laps":[{"n":1,"ms":9)",
       "испорчен: не JSON", "/api/telemetry", "", nullptr},
  };
  std::vector<std::unique_ptr<DataRun>> runs;
  for (const Case& c : cases)
    runs.push_back(std::make_unique<DataRun>(
        [&](const fs::path& data, const fs::path&) {
          put(data / c.file, c.bytes);
          put(data / "telemetry" / session_id, session.dump());
        },
        std::vector<std::string>{"--pilot", "--no-browser"}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    DataRun& run = *runs[i];
    ASSERT_NE(run.port(), 0) << c.name << "\n" << run.child().out() << run.child().err();
    const fs::path file = run.data() / c.file;
    if (!c.look.empty()) {
      const Reply r = request(run.port(), "GET", c.look);
      EXPECT_EQ(r.status, 200) << c.name << " " << r.body;
      if (!c.seen.empty()) {
        EXPECT_EQ(r.body, c.seen) << c.name;
      }
    }
    if (c.name.starts_with("session")) {  // left out of the list, the good one still there
      const Json list = request(run.port(), "GET", "/api/telemetry").json()["sessions"];
      ASSERT_EQ(list.size(), 1u) << c.name << " " << list.dump();
      EXPECT_EQ(list[0]["id"], session_id) << c.name;
    }
    if (c.write) c.write(run);
    // The warning reaches the terminal (and overlay.log) naming the file and what is wrong.
    // The console gets the line before overlay.log does.
    std::string out, log;
    wait_until(
        [&] {
          out = run.child().out();
          log = read(run.data() / "overlay.log");
          return out.find(c.what) != std::string::npos && log.find(c.what) != std::string::npos;
        },
        10.0);
    EXPECT_NE(out.find("Файл " + file.string() + " "), std::string::npos) << c.name << "\n" << out;
    EXPECT_NE(out.find(c.what), std::string::npos) << c.name << "\n" << out;
    EXPECT_NE(log.find("Файл " + file.string() + " "), std::string::npos) << c.name;
    if (!c.write) {
      EXPECT_EQ(read(file), c.bytes) << c.name << ": nothing wrote over it";
      continue;
    }
    EXPECT_EQ(read(fs::path(file.string() + ".bad")), c.bytes) << c.name;
    EXPECT_TRUE(Json::parse(read(file), nullptr, false).is_object()) << c.name;
    c.write(run);
    EXPECT_FALSE(fs::exists(file.string() + ".bad.2")) << c.name;
  }
}

// Every setup name the rule takes is saved and overwritten (twice within a second, so that a
// backup gets its counter); one whose bytes, with the longest suffix the program adds to it
// (backup stamp and counter, the temporary's suffix), would not fit in a file name of 255
// bytes is refused before anything is written, as the rule refuses a name.
TEST(SavedFiles, EverySetupNameTheRuleTakesIsSavedAndOverwritten) {
  DataRun pilot(
      [&](const fs::path&, const fs::path& home) {
        put(home / ACC_SETUPS / "bmw_m4_gt3" / "monza" / "fast.json", "{}");
      },
      {"--pilot", "--no-browser"});
  ASSERT_NE(pilot.port(), 0) << pilot.child().out() << pilot.child().err();
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string emoji = "\xF0\x9F\x8F\x81";  // 🏁, 4 bytes
  const std::string euro = "€";                  // 3 bytes
  const std::string ru = "ж";                    // 2 bytes
  const std::string too_long = "имя файла — до 189 байт (буква кириллицы — 2 байта, эмодзи — 4)";
  const std::string bad_name = "имя файла — до 80 знаков, без \\ / : * ? \" < > |";
  struct Case {
    std::string name;
    std::string setup_name;
    std::string refused;  // empty: saved and overwritten
  };
  const std::vector<Case> cases = {
      {"80 ASCII", std::string(80, 'a'), ""},
      {"81 ASCII", std::string(81, 'b'), bad_name},
      {"80 Cyrillic, 160 bytes", times(ru, 80), ""},
      {"63 of 3 bytes, 189 bytes", times(euro, 63), ""},
      {"64 of 3 bytes, 192 bytes", times(euro, 64), too_long},
      {"47 emoji and a letter, 189 bytes", times(emoji, 47) + "a", ""},
      {"47 emoji and two letters, 190 bytes", times(emoji, 47) + "ab", too_long},
      {"48 emoji, 192 bytes", times(emoji, 48), too_long},
      {"55 emoji, 220 bytes", times(emoji, 55), too_long},
      {"80 emoji, 320 bytes", times(emoji, 80), too_long},
      {"81 emoji", times(emoji, 81), bad_name},
  };
  const fs::path folder = pilot.home() / ACC_SETUPS / "bmw_m4_gt3" / "monza";
  const fs::path backups = pilot.data() / "setup-backups" / "bmw_m4_gt3" / "monza";
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      const Json setup = {{"basicSetup", Json::object()},
                          {"advancedSetup", {{"aeroBalance", {{"rearWing", round}}}}}};
      const Reply r = pilot.post_reply("/api/setups/save", {{"car", "bmw_m4_gt3"},
                                                            {"track", "monza"},
                                                            {"name", c.setup_name},
                                                            {"setup", setup},
                                                            {"overwrite", round > 0}});
      if (!c.refused.empty()) {
        EXPECT_EQ(r.status, 400) << c.name << " " << r.body;
        EXPECT_EQ(r.json()["error"], c.refused) << c.name << " " << r.body;
        std::error_code ec;  // a name too long for the disk is not there either
        EXPECT_FALSE(fs::exists(folder / (c.setup_name + ".json"), ec)) << c.name;
        break;
      }
      ASSERT_EQ(r.status, 200) << c.name << " round " << round << " " << r.body;
      EXPECT_EQ(r.json()["name"], c.setup_name) << c.name;
      EXPECT_NE(
          read(folder / (c.setup_name + ".json")).find("\"rearWing\": " + std::to_string(round)),
          std::string::npos)
          << c.name << " round " << round;
      if (round > 0) {
        EXPECT_TRUE(fs::exists(r.json()["backup"].get<std::string>())) << c.name << " " << r.body;
      }
    }
  }
  // Nothing but the saved setups and their backups was left behind.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 1u + 4u);
  std::size_t kept = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(backups)) ++kept;
  EXPECT_EQ(kept, 4u * 2u);
}

// A setup name held by a link, wherever it leads, or by anything but a file of its own is
// refused as a link folder is, with and without overwrite: the link is neither followed,
// copied into setup-backups nor replaced, and the private file outside it stays as it was,
// its bytes in no file of the data folder or the Setups folder. A file of its own is backed
// up, and rewritten, no more open than it was.
TEST(SavedFiles, SetupSaveNeverCopiesThroughALinkNorMoreOpenThanTheFile) {
  const std::string secret = "OUTSIDE-SECRET-41d9";
  const Json outside_setup = {{"carName", "ferrari_488_gt3"},
                              {"basicSetup", Json::object()},
                              {"advancedSetup", Json::object()},
                              {"note", secret}};
  const std::string mine_before = Json{
      {"basicSetup", Json::object()},
      {"advancedSetup", Json::object()},
      {"note", "mine"}}.dump();
  const fs::path rel = fs::path("ferrari_488_gt3") / "monza";
  DataRun pilot(
      [&](const fs::path&, const fs::path& home) {
        const fs::path folder = home / ACC_SETUPS / rel;
        put_private(home / "private" / "setup.json", outside_setup.dump());
        put(folder / "fast.json", mine_before);
        fs::create_symlink(home / "private" / "setup.json", folder / "link2.json");
        fs::create_symlink(folder / "fast.json", folder / "inside.json");
        fs::create_directories(folder / "folder.json");
        ASSERT_EQ(::mkfifo((folder / "pipe.json").c_str(), 0600), 0);
        put_private(folder / "mine.json", mine_before);
      },
      {"--pilot", "--no-browser"});
  ASSERT_NE(pilot.port(), 0) << pilot.child().out() << pilot.child().err();
  const fs::path folder = pilot.home() / ACC_SETUPS / rel;
  const std::string link_refused =
      "файл с таким именем — ссылка или не обычный файл — туда не пишу";
  struct Case {
    std::string name;
    bool overwrite;
    int status;
    fs::perms mode;  // of the backup and the setup written, when saved
  };
  const std::vector<Case> cases = {
      {"link2", false, 400, {}},    {"link2", true, 400, {}},  {"LINK2.json", true, 400, {}},
      {"inside", true, 400, {}},    {"folder", true, 400, {}}, {"pipe", true, 400, {}},
      {"mine", true, 200, PRIVATE}, {"fast", true, 200, OPEN},
  };
  for (const Case& c : cases) {
    const Json setup = {{"basicSetup", Json::object()},
                        {"advancedSetup", {{"aeroBalance", {{"rearWing", 4}}}}}};
    const Reply r = pilot.post_reply("/api/setups/save", {{"car", "ferrari_488_gt3"},
                                                          {"track", "monza"},
                                                          {"name", c.name},
                                                          {"setup", setup},
                                                          {"overwrite", c.overwrite}});
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.json()["error"], link_refused) << c.name << " " << r.body;
      EXPECT_FALSE(r.json().contains("exists")) << c.name << " " << r.body;
      continue;
    }
    const fs::path backup = r.json()["backup"].get<std::string>();
    EXPECT_EQ(read(backup), mine_before) << c.name;
    EXPECT_EQ(mode_of(backup), c.mode) << c.name;
    EXPECT_EQ(mode_of(folder / (c.name + ".json")), c.mode) << c.name;
  }
  EXPECT_EQ(
      request(pilot.port(), "GET", "/api/setups/file?car=ferrari_488_gt3&track=monza&name=link2")
          .status,
      404);
  EXPECT_EQ(read(pilot.home() / "private" / "setup.json"), outside_setup.dump());
  EXPECT_EQ(mode_of(pilot.home() / "private" / "setup.json"), PRIVATE);
  EXPECT_TRUE(fs::is_symlink(folder / "link2.json"));
  EXPECT_TRUE(fs::is_symlink(folder / "inside.json"));
  EXPECT_TRUE(fs::is_directory(folder / "folder.json"));
  EXPECT_EQ(files_holding(pilot.data(), secret), std::vector<fs::path>{});
  EXPECT_EQ(files_holding(pilot.home() / ACC_SETUPS, secret), std::vector<fs::path>{});
}

// What the server copies or rewrites at start: ACC's broadcasting.json without a port is
// backed up no more open than it is (it holds the passwords), and one that is a link is read
// (its settings adopted) but never copied beside it nor written through; a kept file that is a
// link is replaced by the save, with no .bad copy of what it leads to, and a private kept
// file's .bad copy stays private.
TEST(SavedFiles, StartCopiesNoFileThroughALinkNorMoreOpenThanItIs) {
  const fs::path bc =
      fs::path("Documents") / "Assetto Corsa Competizione" / "Config" / "broadcasting.json";
  const std::string secret = "outside-pw-8c21";
  const std::string no_port = R"({"updListenerPort": 0, "connectionPassword": ")" + secret + "\"}";
  const std::string with_port =
      R"({"updListenerPort": 9111, "connectionPassword": ")" + secret + "\"}";
  const std::string broken_ui = R"({"title": ")" + secret + "\",}";
  struct Case {
    std::string name;
    std::function<void(const fs::path& data, const fs::path& home)> prepare;
    std::function<void(DataRun&)> check;
  };
  const Json ui_change = {{"cmd", "ui"}, {"key", "title"}, {"value", "Кубок"}};
  const std::vector<Case> cases = {
      {"private broadcasting.json without a port",
       [&](const fs::path&, const fs::path& home) { put_private(home / bc, no_port); },
       [&](DataRun& run) {
         const fs::path file = run.home() / bc;
         EXPECT_NE(run.child().out().find("Включил Broadcasting в ACC"), std::string::npos)
             << run.child().out();
         EXPECT_EQ(read(fs::path(file.string() + ".bak")), no_port);
         EXPECT_EQ(mode_of(fs::path(file.string() + ".bak")), PRIVATE);
         EXPECT_EQ(mode_of(file), PRIVATE);
       }},
      {"broadcasting.json a link to a private file, without a port",
       [&](const fs::path&, const fs::path& home) {
         put_private(home / "private" / "bc.json", no_port);
         fs::create_directories((home / bc).parent_path());
         fs::create_symlink(home / "private" / "bc.json", home / bc);
       },
       [&](DataRun& run) {
         const fs::path file = run.home() / bc;
         const std::string out = run.child().out();
         EXPECT_NE(out.find("Не смог сохранить копию " + file.string() +
                            ".bak (на месте файла — ссылка (" + file.string() + ")), " +
                            file.string() + " не менял"),
                   std::string::npos)
             << out;
         EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(file.string() + ".bak"))));
         EXPECT_TRUE(fs::is_symlink(file));
         EXPECT_EQ(read(run.home() / "private" / "bc.json"), no_port);
         EXPECT_EQ(mode_of(run.home() / "private" / "bc.json"), PRIVATE);
         EXPECT_EQ(files_holding(run.home() / "Documents", secret), std::vector<fs::path>{});
         EXPECT_EQ(files_holding(run.data(), secret), std::vector<fs::path>{});
       }},
      {"broadcasting.json a link to a private file with a port",
       [&](const fs::path&, const fs::path& home) {
         put_private(home / "private" / "bc.json", with_port);
         fs::create_directories((home / bc).parent_path());
         fs::create_symlink(home / "private" / "bc.json", home / bc);
       },
       [&](DataRun& run) {
         EXPECT_NE(run.child().out().find("Broadcasting ACC уже настроен: порт 9111"),
                   std::string::npos)
             << run.child().out();
         EXPECT_EQ(read(run.home() / "private" / "bc.json"), with_port);
       }},
      {"ui.json a link to a private broken file",
       [&](const fs::path& data, const fs::path& home) {
         put_private(home / "private" / "ui.json", broken_ui);
         fs::create_symlink(home / "private" / "ui.json", data / "ui.json");
       },
       [&](DataRun& run) {
         EXPECT_EQ(run.post("/api/cmd", ui_change)["ok"], true);
         EXPECT_FALSE(fs::is_symlink(run.data() / "ui.json"));
         EXPECT_FALSE(fs::exists(fs::symlink_status(run.data() / "ui.json.bad")));
         EXPECT_EQ(read(run.home() / "private" / "ui.json"), broken_ui);
         EXPECT_EQ(mode_of(run.home() / "private" / "ui.json"), PRIVATE);
         EXPECT_EQ(files_holding(run.data(), secret), std::vector<fs::path>{});
       }},
      {"private broken ui.json",
       [&](const fs::path& data, const fs::path&) { put_private(data / "ui.json", broken_ui); },
       [&](DataRun& run) {
         EXPECT_EQ(run.post("/api/cmd", ui_change)["ok"], true);
         EXPECT_EQ(read(run.data() / "ui.json.bad"), broken_ui);
         EXPECT_EQ(mode_of(run.data() / "ui.json.bad"), PRIVATE);
       }},
  };
  std::vector<std::unique_ptr<DataRun>> runs;
  for (const Case& c : cases)
    runs.push_back(std::make_unique<DataRun>(c.prepare, std::vector<std::string>{"--no-browser"},
                                             Env{{"KV_GAME", "acc"}}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    DataRun& run = *runs[i];
    ASSERT_NE(run.port(), 0) << run.child().out() << run.child().err();
    cases[i].check(run);
  }
}

}  // namespace saved_files
