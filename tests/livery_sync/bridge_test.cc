// Api, the object behind the web interface, against the fake site on a temporary ACC tree:
// the operations table, the sync state with its worker, jobs, the scheduler, the sign-in and
// the settings, all called in-process as the page calls them.

#include "livery_sync/app/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "livery_sync/engine/texts.h"
#include "tests/livery_sync/tree.h"
#include "tests/temp_dir.h"
#include "tools/lib/fake_site.h"

using namespace livery;
namespace fs = std::filesystem;
using kvtest::get;
using kvtest::le;
using kvtest::put;
using tools::fake_site::FakeSite;
using Members = std::vector<std::pair<std::string, std::string>>;

namespace {

// The eight-byte PNG signature followed by text that is no real image: enough for pick_preview,
// which accepts this content under a .png name.
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "image";

// Records what would have been opened instead of opening it. The lists are filled under the mutex
// because operations may run on a thread other than the test's.
class FakeDesktop final : public Desktop {
 public:
  bool open_url(const std::string& url) override {
    std::lock_guard<std::mutex> g(mu);
    urls.push_back(url);
    return true;
  }
  bool open_path(const fs::path& path) override {
    std::lock_guard<std::mutex> g(mu);
    paths.push_back(path);
    return true;
  }
  std::mutex mu;
  std::vector<std::string> urls;
  std::vector<fs::path> paths;
};

// Answers the dialogs with whatever folder and file hold at the time and records what it was
// asked. Left empty, they stand for a dialog the user closed, which pick_preview reports as
// cancelled.
class FakeWindow final : public Window {
 public:
  std::vector<std::string> choose_folder(const std::string& start) override {
    folder_starts.push_back(start);
    return folder;
  }
  std::vector<std::string> choose_file(const std::string& filter) override {
    filters.push_back(filter);
    return file;
  }
  std::vector<std::string> folder, file, folder_starts, filters;
};

// The tag goes into decals.png, so liveries added under different folders differ in content.
Members art(const std::string& tag) {
  return {{"decals.png", "decals " + tag}, {"decals.json", "{}"}, {"car.json", "{}"}};
}

// Waits (real time, bounded) until done() holds.
template <typename F>
bool eventually(F done, double seconds = 20.0) {
  // Measured on the steady clock, not on the fixture's fake one, because it waits for real
  // threads. The last call after the loop catches a condition that came true during the final
  // sleep.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// One temporary tree, one fake site and one Api for each test. The Api gets pointers to the clock
// and desktop, and its log callback uses log_mu, logged and records; api is declared after them
// and is also reset in TearDown, so its threads end before anything they use goes away.
class Bridge : public ::testing::Test {
 protected:
  kvtest::TempDir dir;
  FakeSite site;
  AccPaths acc{dir / "Assetto Corsa Competizione"};
  fs::path data = dir / "data";
  base::FakeClock clock;
  FakeDesktop desktop;
  struct Record {
    Level level;
    std::string source, message;
  };
  std::mutex log_mu;
  std::vector<std::string> logged;
  std::vector<Record> records;
  std::unique_ptr<Api> api;

  void SetUp() override {
    // The language is set outside the Api and outlives it. The expected texts are Russian, so it
    // is set before each test and put back after one that switched to English.
    set_lang("ru");
    fs::create_directories(acc.liveries());
    fs::create_directories(acc.cars());
    // Must come before make_api(), which writes the site's base_url() into the settings.
    site.start();
    make_api();
  }
  void TearDown() override {
    api.reset();
    set_lang("ru");
  }
  // Replaces the Api, also in the middle of a test. The old one is destroyed first, so that two
  // never work on the same data directory, and settings already saved there are read again by the
  // new one. With the default tick of 3600 s the scheduler stays out of the way of tests that are
  // not about it.
  void make_api(double tick_s = 3600.0) {
    api.reset();
    Api::Options o;
    o.data_dir = data;
    // The keys lie beside the data directory, not in it, so the search for a clear token in data
    // does not cover them.
    o.secrets = base::platform::SecretStore(dir / "keys");
    o.clock = &clock;
    o.desktop = &desktop;
    o.tick_s = tick_s;
    // Called from the Api's threads as well, so it locks log_mu. A test that holds log_mu while it
    // calls into the Api would block as soon as something is logged.
    o.log = [this](Level level, std::string_view source, std::string_view message) {
      std::lock_guard<std::mutex> g(log_mu);
      logged.emplace_back(message);
      records.push_back(Record{level, std::string(source), std::string(message)});
    };
    api = std::make_unique<Api>(std::move(o));
    // Points the Api at the fake site and the temporary tree and turns off the passes that start
    // by themselves, so that a pass runs only where a test asks for one. A failed ASSERT here
    // leaves this helper, not the test that called it.
    ASSERT_TRUE(api->config().update({{"site_url", site.base_url()},
                                      {"acc_dir", acc.root.string()},
                                      {"sync_on_start", false},
                                      {"auto_sync", false}}));
  }
  ojson call(const std::string& op, ojson args = ojson::array()) { return api->call(op, args); }
  // Stores a login straight in the settings, without the device flow. The fake site accepts
  // tok-fake-1; user 7 is the author to give to add() when a livery should count as the user's
  // own.
  void sign_in(const std::string& token = "tok-fake-1") {
    ASSERT_TRUE(api->config().set_login(token, {{"id", 7}, {"name", "red fox"}}));
  }
  // Author 1 is not the signed-in user 7, so by default the livery belongs to somebody else and
  // the site refuses to delete it.
  int64_t add(const std::string& folder, int64_t author = 1) {
    tools::fake_site::Livery l;
    l.folder = folder;
    l.title = folder + " title";
    l.author_id = author;
    l.members = art(folder);
    return site.add_livery(l);
  }
  // A car file in the game's form, a byte order mark and then the text through le(), with
  // customSkinName linking it to its livery folder. The decals.png is what makes the folder count
  // as installed; with decals.json alone it would be a stub.
  void own_car(const std::string& file, const std::string& skin) {
    put(acc.cars() / file,
        "\xFF\xFE" + le("{\r\n    \"carModelType\": 30,\r\n    \"customSkinName\": \"" + skin +
                        "\",\r\n    \"raceNumber\": 7\r\n}"));
    put(acc.liveries() / skin / "decals.png", "my art");
    put(acc.liveries() / skin / "decals.json", "{}");
  }
  // A fresh Api already answers running false, so seq above 0 is needed to tell a finished pass
  // from none. After an earlier pass seq is above 0 anyway and running alone holds the wait, so
  // tests with several passes also check seq. On a timeout the last state seen is returned and the
  // test goes on with a failure noted.
  ojson wait_sync() {
    ojson s;
    EXPECT_TRUE(eventually([&] {
      s = call("get_sync");
      return s["running"] == false && s["seq"].get<int64_t>() > 0;
    }));
    return s;
  }
  // The keys of a reply in their order, joined by blanks.
  static std::string keys(const ojson& j) {
    std::string out;
    for (const auto& [k, v] : j.items()) out += (out.empty() ? "" : " ") + k;
    return out;
  }
  // Ends on any state other than running, errors included, so the caller must check which. A reply
  // without a state, such as the one for an unknown id, ends the wait at once, since a missing key
  // reads as null.
  ojson wait_job(const std::string& id) {
    ojson j;
    EXPECT_TRUE(eventually([&] {
      j = call("get_job", {id});
      return j["state"] != "running";
    }));
    return j;
  }
};

// Compared with operation_names() as a whole, so the order counts too. A new operation needs an
// entry here, and a case in the test below, which counts the distinct names it called.
const std::vector<std::string> OPERATIONS = {
    "init",          "acc_status",    "pick_acc_dir", "reset_acc_dir", "open_acc",
    "get_sync",      "start_sync",    "cancel_sync",  "login_start",   "login_open",
    "login_status",  "login_cancel",  "logout",       "refresh_me",    "get_catalog",
    "start_install", "remove",        "get_job",      "get_local",     "get_mine",
    "propose_name",  "check_name",    "rename",       "pick_preview",  "start_upload",
    "delete_livery", "save_settings", "check_update", "open_url",      "open_site",
    "open_logs"};

}  // namespace

TEST_F(Bridge, EveryOperationAnswersThroughTheTable) {
  ASSERT_EQ(Api::operation_names(), OPERATIONS);
  ASSERT_EQ(OPERATIONS.size(), 31u);
  // The cases share this setup and build on one another: KV_Alpha is installed before it is
  // removed, KV_Mine is renamed before its car is uploaded, and the logout comes last because the
  // upload and the delete need the login.
  const int64_t id = add("KV_Alpha");
  own_car("mine.json", "KV_Mine");
  put(dir / "shot.png", PNG);
  FakeWindow window;
  // The Api is not embedded here, so paths come from these dialog answers. The second pick_acc_dir
  // leads back to the temporary tree after reset_acc_dir has dropped it.
  window.folder = {acc.root.string()};
  window.file = {(dir / "shot.png").string()};
  api->attach_(&window);
  sign_in();

  struct Case {
    std::string op;
    ojson args;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"init", ojson::array(), true},
      {"acc_status", ojson::array(), true},
      {"pick_acc_dir", ojson::array(), true},
      {"reset_acc_dir", ojson::array(), true},
      {"pick_acc_dir", {acc.root.string()}, true},
      {"open_acc", ojson::array(), true},
      {"get_sync", ojson::array(), true},
      {"start_sync", {"all"}, true},
      {"cancel_sync", ojson::array(), true},
      {"login_start", ojson::array(), true},
      {"login_open", ojson::array(), true},
      {"login_status", ojson::array(), true},
      {"login_cancel", ojson::array(), true},
      {"refresh_me", ojson::array(), true},
      {"get_catalog", ojson::array(), true},
      {"start_install", {std::to_string(id)}, true},
      {"get_job", {"000000000000"}, false},
      {"get_local", ojson::array(), true},
      {"get_mine", ojson::array(), true},
      {"propose_name", {"mine"}, true},
      {"check_name", {"KV_Free"}, true},
      {"rename", {"KV_Mine", "KV_Mine_2"}, true},
      {"remove", {"KV_Alpha"}, true},
      {"pick_preview", ojson::array(), true},
      {"start_upload", {"mine.json", "title"}, true},
      {"delete_livery", {id}, false},  // not this user's livery: the site refuses
      {"save_settings", {{{"cleanup_hours", 48}}}, true},
      {"check_update", ojson::array(), true},
      {"open_url", {"https://example.test/x"}, true},
      {"open_site", ojson::array(), true},
      {"open_logs", ojson::array(), true},
      {"logout", ojson::array(), true},
  };
  std::set<std::string> called;
  for (const Case& c : cases) {
    // Work started by an earlier case ends before the next one needs the work lock.
    ASSERT_TRUE(eventually([&] {
      const ojson s = call("get_sync");
      return s["running"] == false;
    }));
    ojson r = call(c.op, c.args);
    // For an operation that starts a job the record of the finished job replaces the first reply.
    // Its ok only says that the record was found, which is why the check below looks at state for
    // those two.
    if (r.contains("job")) r = wait_job(r["job"].get<std::string>());
    ASSERT_TRUE(r.contains("ok")) << c.op << " " << r.dump();
    // The code internal marks a call that failed in the table or by an unexpected error. Even the
    // refusals expected here must come from the operation itself.
    EXPECT_NE(r.value("code", ""), "internal") << c.op << " " << r.dump();
    if (c.op != "start_install" && c.op != "start_upload")
      EXPECT_EQ(r["ok"] == true, c.ok) << c.op << " " << r.dump();
    else
      EXPECT_EQ(r["state"], "done") << c.op << " " << r.dump();
    if (r["ok"] == false && !r.contains("cancelled")) {
      EXPECT_TRUE(r.contains("error")) << c.op;
    }
    called.insert(c.op);
  }
  // There are 32 cases for 31 operations, as pick_acc_dir is called twice; the set counts it once.
  EXPECT_EQ(called.size(), 31u);
  EXPECT_EQ(desktop.paths.size(), 2u);  // open_acc, open_logs
}

TEST_F(Bridge, ArgumentsAreCheckedByTheTable) {
  struct Case {
    std::string op;
    ojson args;
  };
  // In turn: an unknown name, a method that is not an operation, an argument too many, one
  // missing, a number for a string, an id that is not a number, and an object in place of the
  // argument list.
  const Case cases[] = {{"no_such", ojson::array()}, {"_shutdown", ojson::array()},
                        {"get_sync", {1}},           {"get_job", ojson::array()},
                        {"check_name", {5}},         {"start_install", {"abc"}},
                        {"init", ojson::object()}};
  for (const Case& c : cases) {
    const ojson r = call(c.op, c.args);
    EXPECT_EQ(r["ok"], false) << c.op;
    EXPECT_EQ(r["code"], "internal") << c.op << r.dump();
    EXPECT_TRUE(r["error"].is_string()) << c.op;
  }
  // Defaults fill missing trailing arguments.
  EXPECT_EQ(call("start_install", {"12"})["error"], "not found");
  // A well-formed call that finds nothing gets the operation's own answer, without the code
  // internal.
  EXPECT_EQ(call("get_job", {"nope"}).dump(), R"({"ok":false,"error":"no job"})");
  EXPECT_EQ(call("remove")["result"]["status"], "skipped");
  EXPECT_EQ(call("propose_name")["ok"], true);
}

TEST_F(Bridge, SyncPassProgressToCounts) {
  add("KV_Alpha");
  add("KV_Beta");
  const ojson before = call("get_sync");
  // Before the first pass seq is 0. With auto sync off there is no next start to count down to, so
  // next_auto_in is null.
  EXPECT_EQ(before["seq"], 0);
  EXPECT_EQ(before["running"], false);
  EXPECT_EQ(before["mode"], "all");
  EXPECT_TRUE(before["next_auto_in"].is_null());
  ASSERT_EQ(call("start_sync", {"all"}).dump(), R"({"ok":true})");
  // The mode given to start_sync is also saved as the setting, which the weekly case below relies
  // on.
  EXPECT_EQ(api->config().get().mode, "all");
  const ojson s = wait_sync();
  EXPECT_EQ(s["seq"], 1);
  EXPECT_EQ(s["auto"], false);
  EXPECT_EQ(s["stage"], "done");
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["total"], 2);
  EXPECT_EQ(s["index"], 2);
  EXPECT_EQ(s["counts"].dump(),
            R"({"created":2,"updated":0,"unchanged":0,"skipped":0,"error":0,"removed":0})");
  ASSERT_EQ(s["results"].size(), 2u);
  EXPECT_EQ(s["results"][0]["folder"], "KV_Alpha");
  EXPECT_GT(s["downloaded"].get<int64_t>(), 0);
  EXPECT_TRUE(s["finished_at"].is_string());
  EXPECT_TRUE(fs::exists(acc.liveries() / "KV_Beta" / "decals.png"));
  // A mode other than races or all leaves the setting and runs the setting's mode.
  ASSERT_EQ(call("start_sync", {"weekly"})["ok"], true);
  const ojson again = wait_sync();
  EXPECT_EQ(again["seq"], 2);
  EXPECT_EQ(again["mode"], "all");
  EXPECT_EQ(api->config().get().mode, "all");
  // Nothing changed at the site, so the second pass finds both liveries in place and creates none.
  EXPECT_EQ(again["counts"]["unchanged"], 2);
}

// The sync state and a job record in their key order, and the envelope of a site failure.
TEST_F(Bridge, RecordsAndEnvelopeInTheirKeyOrder) {
  EXPECT_EQ(Api::Options{}.tick_s, 15.0);
  // Before a pass has run the record is short; the progress fields appear with the first pass.
  EXPECT_EQ(keys(call("get_sync")), "ok running seq results counts error mode next_auto_in");
  const int64_t theirs = add("KV_Alpha");
  ASSERT_EQ(call("start_sync", {"all"})["ok"], true);
  const ojson s = wait_sync();
  EXPECT_EQ(keys(s),
            "ok running seq mode auto stage index total folder title bytes of results counts "
            "error started_at finished_at downloaded next_auto_in");
  EXPECT_EQ(keys(s["results"][0]),
            "folder status reason title author car_name number size downloaded id");
  for (const char* at : {"started_at", "finished_at"}) {
    const std::string t = s[at].get<std::string>();
    // The form is 2030-01-02T03:04:05Z: 20 characters with dashes at 4 and 7, T at 10 and Z at 19,
    // which joined give --TZ.
    EXPECT_EQ(t.size(), 20u) << t;
    EXPECT_EQ(t.substr(4, 1) + t.substr(7, 1) + t.substr(10, 1) + t.substr(19), "--TZ") << t;
  }

  ASSERT_EQ(call("get_catalog")["ok"], true);
  // The pass above has installed it, so it is removed first; otherwise the install would not
  // report created.
  ASSERT_EQ(call("remove", {"KV_Alpha"})["ok"], true);
  const ojson j = wait_job(call("start_install", {theirs})["job"]);
  EXPECT_EQ(keys(j), "ok id kind state stage bytes of result error code");
  EXPECT_EQ(j["kind"], "install");
  EXPECT_EQ(j["state"], "done");
  EXPECT_EQ(j["result"]["status"], "created");

  // The site refuses to delete another user's livery: "api" with the status and the site's reply.
  sign_in();
  const ojson refused = call("delete_livery", {theirs});
  EXPECT_EQ(keys(refused), "ok code status error data");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["code"], "api");
  EXPECT_EQ(refused["status"], 403);
  EXPECT_TRUE(refused["data"].is_object());
}

TEST_F(Bridge, BusyDuringInstallAndInstallJob) {
  const int64_t id = add("KV_Alpha");
  ASSERT_EQ(call("get_catalog")["items"][0]["state"], "none");
  // Slows the download so that the job still runs while the next calls are refused as busy.
  site.set_slow_body(300);
  const ojson started = call("start_install", {id});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string job = started["job"].get<std::string>();
  EXPECT_EQ(job.size(), 12u);
  EXPECT_EQ(call("start_sync", {"all"}).dump(),
            R"({"ok":false,"code":"busy","error":"Уже идёт другая операция — подожди"})");
  EXPECT_EQ(api->config().get().mode, "all");  // stored although the start was refused
  EXPECT_EQ(call("start_install", {id})["code"], "busy");
  const ojson j = wait_job(job);
  EXPECT_EQ(j["kind"], "install");
  EXPECT_EQ(j["state"], "done");
  EXPECT_EQ(j["result"]["status"], "created");
  EXPECT_GT(j["bytes"].get<int64_t>(), 0);
  EXPECT_EQ(j["code"], "");
  // The zip_size key belongs to upload jobs; an install record goes without it.
  EXPECT_FALSE(j.contains("zip_size"));
  const ojson card = call("get_catalog")["items"][0];
  EXPECT_EQ(card["state"], "installed");
  EXPECT_EQ(card["managed"], true);
  // An installation asked for by hand is marked manual besides being managed.
  EXPECT_EQ(card["manual"], true);
}

// An entry whose folder breaks the folder rule is offered with the reason it cannot be
// installed, the one a pass gives for it; an entry that keeps the rule has none.
TEST_F(Bridge, CatalogueCardOfABadFolderSaysWhyItCannotInstall) {
  add("KV_Good");
  add("NoPrefix_Livery");
  const ojson items = call("get_catalog")["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["reason"], "");
  EXPECT_EQ(items[1]["folder"], "NoPrefix_Livery");
  EXPECT_EQ(items[1]["reason"], "Имя папки не KV_… — пропущено");
  ASSERT_EQ(call("start_sync", {"all"})["ok"], true);
  const ojson s = wait_sync();
  for (const ojson& row : s["results"])
    if (row["folder"] == "NoPrefix_Livery") {
      EXPECT_EQ(row["reason"], items[1]["reason"]);
    }
}

TEST_F(Bridge, UploadJobStagesAndRefusals) {
  own_car("mine.json", "KV_Mine");
  put(dir / "shot.png", PNG);
  // The login is checked before a job is made: the refusal is a direct reply without a job id.
  EXPECT_EQ(call("start_upload", {"mine.json"}).dump(),
            R"({"ok":false,"code":"login_required","error":"Вход устарел — войди снова"})");
  sign_in();
  // Embedded, pick_preview takes the path from the page instead of a dialog. The page gets a token
  // for the picture and hands that, not the path, to start_upload.
  api->set_embedded_(true);
  const ojson preview = call("pick_preview", {(dir / "shot.png").string()});
  ASSERT_EQ(preview["ok"], true) << preview.dump();
  EXPECT_EQ(preview["token"].get<std::string>().size(), 16u);
  EXPECT_EQ(preview["name"], "shot.png");

  ojson j = wait_job(call("start_upload", {"mine.json", "  My livery  ", preview["token"]})["job"]);
  EXPECT_EQ(j["kind"], "upload");
  EXPECT_EQ(j["state"], "done") << j.dump();
  EXPECT_EQ(j["stage"], "upload");
  ASSERT_TRUE(j["zip_size"].is_number());
  EXPECT_EQ(j["result"]["zip_size"], j["zip_size"]);
  // The progress counts the whole request body, form fields and preview included, so its total is
  // larger than the archive alone.
  EXPECT_EQ(j["of"].get<int64_t>() > j["zip_size"].get<int64_t>(), true);  // the whole body
  EXPECT_EQ(j["bytes"], j["of"]);
  std::map<std::string, std::string> parts;
  for (const auto& p : site.last_upload())
    parts[p.name] = p.file_name.empty() ? p.value : p.file_name;
  EXPECT_EQ(parts["folder"], "KV_Mine");
  EXPECT_EQ(parts["title"], "My livery");
  EXPECT_EQ(parts["preview"], "shot.png");

  // The folder now belongs to another pilot and the site answers 409. That status and 400 have
  // codes and texts of their own; the 500 further down falls back to api with the status and the
  // site's reply.
  site.take_folder("KV_Mine");
  j = wait_job(call("start_upload", {"mine.json"})["job"]);
  EXPECT_EQ(j["state"], "error");
  EXPECT_EQ(j["code"], "upload_409");
  EXPECT_EQ(j["error"], "Папка «KV_Mine» уже занята ливреей другого пилота — переименуй свою.");
  EXPECT_TRUE(j["data"].is_object());
  EXPECT_EQ(j["stage"], "upload");
  EXPECT_TRUE(j["zip_size"].is_number());

  site.set_answer("POST", "/api/liveries", 500, "application/json", R"({"error":"boom"})");
  j = wait_job(call("start_upload", {"mine.json"})["job"]);
  EXPECT_EQ(j["code"], "api");
  EXPECT_EQ(j["status"], 500);
  EXPECT_EQ(j["data"], ojson({{"error", "boom"}}));
  EXPECT_EQ(keys(j), "ok id kind state stage bytes of result error code status data zip_size");
  const std::string id = j["id"].get<std::string>();
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  site.set_answer("POST", "/api/liveries", 400, "application/json", R"({"error":"bad zip"})");
  j = wait_job(call("start_upload", {"mine.json"})["job"]);
  EXPECT_EQ(j["code"], "upload_400");
  EXPECT_EQ(j["error"], "Сайт не принял архив: bad zip");
  // A missing car file fails while packing, before anything is sent, so the 400 still set at the
  // site plays no part.
  j = wait_job(call("start_upload", {"nope.json"})["job"]);
  EXPECT_EQ(j["code"], "car_not_found");
  EXPECT_EQ(j["stage"], "pack");
}

TEST_F(Bridge, UnauthorizedSignsOutLocally) {
  // The site does not know this token. Its refusal clears both the token and the user, and the
  // next get_mine answers with an empty list instead of another error.
  sign_in("tok-wrong");
  const ojson r = call("get_mine");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["code"], "unauthorized");
  EXPECT_EQ(r["error"], "Вход устарел — войди снова");
  EXPECT_EQ(r["logged_out"], true);
  EXPECT_EQ(api->config().token(), "");
  EXPECT_TRUE(api->config().user().is_null());
  EXPECT_EQ(call("get_mine").dump(), R"({"ok":true,"items":[]})");
}

TEST_F(Bridge, DeviceSignInAndSignOut) {
  const ojson started = call("login_start");
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["state"], "pending");
  EXPECT_TRUE(started["code"].is_string());
  // Starting the sign-in also opens the link page on the desktop.
  ASSERT_EQ(desktop.urls.size(), 1u);
  EXPECT_EQ(desktop.urls[0], started["url"]);
  ojson status;
  // Each try moves the clock by half a second and eventually() sleeps 10 ms between tries, so the
  // poll interval passes quickly in real time.
  ASSERT_TRUE(eventually([&] {
    clock.advance(0.5);  // the poll waits on the injected clock
    status = call("login_status");
    return status["state"] != "pending";
  }));
  EXPECT_EQ(status["state"], "ok");
  EXPECT_EQ(status["logged_in"], true);
  EXPECT_EQ(api->config().user()["id"], 7);
  EXPECT_EQ(call("init")["logged_in"], true);
  // No mode was chosen in this test. Signed out, untouched settings are reported as all; after the
  // sign-in the answer is races.
  EXPECT_EQ(call("init")["mode"], "races");
  const ojson me = call("refresh_me");
  EXPECT_EQ(me["logged_in"], true);
  EXPECT_EQ(me["user"]["name"], "red fox");

  ASSERT_EQ(call("logout")["ok"], true);
  // The logout is also told to the site, not just forgotten locally.
  EXPECT_TRUE(site.last("/api/app/logout").has_value());
  EXPECT_EQ(call("login_status")["logged_in"], false);
  EXPECT_EQ(call("refresh_me").dump(), R"({"ok":true,"logged_in":false})");
}

TEST_F(Bridge, TokenNeverInTheClear) {
  add("KV_Alpha");
  // The token comes in through the device flow, so that this path and its log lines are covered as
  // well.
  ASSERT_EQ(call("login_start")["ok"], true);
  ASSERT_TRUE(eventually([&] {
    clock.advance(0.5);  // the poll waits on the injected clock
    return call("login_status")["state"] == "ok";
  }));
  std::string replies;
  for (const char* op : {"init", "get_sync", "refresh_me", "get_mine", "login_status"})
    replies += call(op).dump();
  ASSERT_EQ(call("start_sync", {"races"})["ok"], true);
  // The pass must be over before the files are searched, so that what it writes is among them.
  wait_sync();
  replies += call("get_sync").dump();
  replies += call("save_settings", {{{"lang", "ru"}}}).dump();
  EXPECT_EQ(replies.find("tok-fake-1"), std::string::npos);
  for (const auto& e : fs::recursive_directory_iterator(data))
    if (e.is_regular_file()) {
      EXPECT_EQ(get(e.path()).find("tok-fake-1"), std::string::npos) << e.path();
    }
  // The scheduler and other threads may still log, so the lines are read under the lock.
  std::lock_guard<std::mutex> g(log_mu);
  for (const std::string& line : logged) EXPECT_EQ(line.find("tok-fake-1"), std::string::npos);
}

TEST_F(Bridge, TokenGoesOnlyOverHttpsOrLoopback) {
  sign_in();
  // The fake site is plain http too, but on loopback, where the token may go. For another http
  // host the call is refused; status 0 says that no HTTP answer was received.
  ASSERT_TRUE(api->config().update({{"site_url", "http://example.test"}}));
  const ojson r = call("get_mine");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["code"], "api");
  EXPECT_EQ(r["status"], 0);
  EXPECT_EQ(api->config().token(), "tok-fake-1");  // refused here, not signed out
  ASSERT_EQ(call("start_sync", {"races"})["ok"], true);
  EXPECT_NE(wait_sync()["error"], "");
}

TEST_F(Bridge, SchedulerStartsPassWhenDue) {
  // The tick is real time, 10 ms, while the due time is read from the fake clock. So the scheduler
  // looks often, but a pass becomes due only when the test moves the clock.
  make_api(0.01);
  ASSERT_TRUE(api->config().update({{"auto_sync", true}, {"auto_sync_minutes", 1}}));
  add("KV_Alpha");
  const ojson first = call("init");
  EXPECT_EQ(first["sync"]["seq"], 0);
  EXPECT_EQ(first["sync"]["next_auto_in"], 60);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // many ticks, none due
  EXPECT_EQ(call("get_sync")["seq"], 0);
  clock.advance(30.5);
  // After 30.5 of 60 seconds 29.5 remain, shown as whole seconds rounded down.
  EXPECT_EQ(call("get_sync")["next_auto_in"], 29);
  // A second init starts neither a pass nor a second scheduler.
  EXPECT_EQ(call("init")["sync"]["seq"], 0);
  // Due once exactly the minutes have passed.
  clock.advance(29.5);
  const ojson s = wait_sync();
  EXPECT_EQ(s["seq"], 1);
  EXPECT_EQ(s["auto"], true);
  EXPECT_EQ(s["counts"]["created"], 1);
  // The countdown starts anew after the pass; it still shows the full 60 because the fake clock
  // has stood still since.
  EXPECT_EQ(call("get_sync")["next_auto_in"], 60);
  // Switched off: nothing more starts however much time passes.
  ASSERT_EQ(call("save_settings", {{{"auto_sync", false}}})["ok"], true);
  clock.advance(3600);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(call("get_sync")["seq"], 1);
  EXPECT_TRUE(call("get_sync")["next_auto_in"].is_null());
}

TEST_F(Bridge, StartUpPassOnFirstInit) {
  ASSERT_TRUE(api->config().update({{"sync_on_start", true}}));
  add("KV_Alpha");
  const ojson r = call("init");
  EXPECT_EQ(r["version"], "1.1.0");
  EXPECT_EQ(r["app"], "KORVELTA Livery Sync");
  EXPECT_EQ(r["config"]["acc_dir"], acc.root.string());
  // The configuration sent to the page leaves out the token and carries acc_dir_auto besides.
  EXPECT_FALSE(r["config"].contains("token"));
  EXPECT_TRUE(r["config"].contains("acc_dir_auto"));
  EXPECT_EQ(r["acc"]["exists"], true);
  const ojson s = wait_sync();
  // A pass started by init counts as automatic, like one from the scheduler.
  EXPECT_EQ(s["auto"], true);
  EXPECT_EQ(s["seq"], 1);
}

TEST_F(Bridge, CancelEndsThePass) {
  for (const char* f : {"KV_A", "KV_B", "KV_C"}) add(f);
  site.set_slow_body(200);
  ASSERT_EQ(call("cancel_sync")["ok"], true);  // nothing runs: changes nothing
  ASSERT_EQ(call("start_sync", {"all"})["ok"], true);
  // Waits until a download is under way, so that the cancel lands in the middle of the pass. With
  // three slowed liveries there is work left to skip.
  ASSERT_TRUE(eventually([&] { return call("get_sync")["stage"] == "download"; }));
  ASSERT_EQ(call("cancel_sync")["ok"], true);
  const ojson s = wait_sync();
  EXPECT_EQ(s["error"], "Отменено");
  EXPECT_LT(s["results"].size(), 3u);
  // The next pass runs with a fresh flag.
  site.set_slow_body(0);
  ASSERT_EQ(call("start_sync", {"all"})["ok"], true);
  // Waits for the number of the new pass first; wait_sync() by itself could be satisfied by the
  // state of the cancelled one.
  ASSERT_TRUE(eventually([&] { return call("get_sync")["seq"] == 2; }));
  EXPECT_EQ(wait_sync()["error"], "");
}

TEST_F(Bridge, ShutdownJoinsRunningWork) {
  for (const char* f : {"KV_A", "KV_B"}) add(f);
  site.set_slow_body(200);
  ASSERT_EQ(call("start_sync", {"all"})["ok"], true);
  ASSERT_TRUE(eventually([&] { return call("get_sync")["stage"] == "download"; }));
  api.reset();  // joins the pass; nothing touches a destroyed Api afterwards
  make_api();
  // The count of passes lives in the Api object and is not stored, so a new one on the same data
  // directory starts at 0.
  EXPECT_EQ(call("get_sync")["seq"], 0);
}

// Shutdown ends every site request in flight, whoever made it: an install's download, a
// catalogue call of the page, a pass waiting for its list; then every thread has ended.
TEST_F(Bridge, ShutdownCancelsTheSiteRequestsInFlight) {
  const int64_t id = add("KV_Held");
  // Fills the catalogue beforehand, so start_install needs no list request of its own. The count
  // of two below is then this call and the one from the page thread.
  ASSERT_EQ(call("get_catalog")["ok"], true);
  // Held this long, the requests cannot finish by themselves within the limit given to shutdown_,
  // so they have to be cancelled.
  site.set_delay("/files/" + std::to_string(id) + ".zip", 60000);
  site.set_delay("/api/liveries", 60000);
  const ojson job = call("start_install", {id});
  ASSERT_EQ(job["ok"], true);
  ojson catalogue;
  std::thread page([&] { catalogue = call("get_catalog"); });
  ASSERT_TRUE(eventually([&] {
    return site.requests_to("/api/liveries").size() == 2 &&
           !site.requests_to("/files/" + std::to_string(id) + ".zip").empty();
  }));
  EXPECT_TRUE(api->shutdown_(10.0));
  // The thread writes catalogue, so it is joined before the reply is read.
  page.join();
  EXPECT_EQ(catalogue["code"], "cancelled") << catalogue.dump();
  // The id as a string: clang reads {job["job"]} as a copy of that one value, not a list of it.
  EXPECT_EQ(call("get_job", {job["job"].get<std::string>()})["result"]["status"], "error");

  make_api();
  ASSERT_EQ(call("start_sync", {"all"})["ok"], true);
  // The delay on the list still holds, so the third list request shows a pass stuck waiting for
  // its catalogue.
  ASSERT_TRUE(eventually([&] { return site.requests_to("/api/liveries").size() == 3; }));
  EXPECT_TRUE(api->shutdown_(10.0));
  EXPECT_EQ(call("get_sync")["running"], false);
}

TEST_F(Bridge, PathsFromThePageAreChecked) {
  api->set_embedded_(true);
  // Only a folder given in full that exists: a relative or a missing path is refused.
  for (const std::string& bad : {std::string("Documents"), (dir / "no such folder").string()}) {
    const ojson r = call("pick_acc_dir", {bad});
    EXPECT_EQ(r["ok"], false) << bad;
    EXPECT_EQ(r["code"], "acc_missing") << bad;
    EXPECT_EQ(api->config().get().acc_dir, acc.root.string()) << bad;
  }
  // The Customs folder inside the game's folder is accepted too, and its parent is what gets
  // stored.
  const ojson good = call("pick_acc_dir", {(acc.root / "Customs").string()});
  EXPECT_EQ(good["ok"], true);
  EXPECT_EQ(good["config"]["acc_dir"], acc.root.string());
  // The host's choice stands even before ACC has made anything there.
  fs::create_directories(dir / "Games" / "ACC");
  const ojson fresh = call("pick_acc_dir", {(dir / "Games" / "ACC").string()});
  EXPECT_EQ(fresh["ok"], true) << fresh.dump();
  EXPECT_EQ(fresh["acc"]["root"], (dir / "Games" / "ACC").string());
  EXPECT_EQ(fresh["acc"]["exists"], true);
  ASSERT_EQ(call("pick_acc_dir", {acc.root.string()})["ok"], true);
  // Without a path the call needs a dialog, and no window is attached yet.
  EXPECT_EQ(call("pick_acc_dir").dump(), R"({"ok":false,"error":"no window"})");

  put(dir / "fake.png", "not an image");
  // The three signature bytes come on top of PREVIEW_MAX, so the file is three bytes over the
  // limit. The other files have the wrong content, the wrong extension, or do not exist.
  put(dir / "big.jpg", "\xff\xd8\xff" + std::string(PREVIEW_MAX, 'x'));
  put(dir / "note.txt", PNG);
  for (const char* f : {"fake.png", "big.jpg", "note.txt", "missing.png"})
    EXPECT_EQ(call("pick_preview", {(dir / f).string()})["error"], "Скриншот — PNG или JPG до 8 МБ")
        << f;
  // In the window the page's path is ignored: the dialog decides.
  api->set_embedded_(false);
  FakeWindow window;
  api->attach_(&window);
  EXPECT_EQ(call("pick_preview", {(dir / "fake.png").string()}).dump(),
            R"({"ok":false,"cancelled":true})");
  EXPECT_EQ(window.filters, std::vector<std::string>{PREVIEW_FILTER});
}

TEST_F(Bridge, SettingsNamesAndLocalOperations) {
  // The single argument is an array where an object of settings is expected.
  EXPECT_EQ(call("save_settings", ojson::array({ojson::array()})).dump(),
            R"({"ok":false,"error":"bad"})");
  // The scheme in capitals is refused, and one bad value refuses the whole save: the language sent
  // with it changes neither in memory nor in the file.
  EXPECT_EQ(call("save_settings", {{{"lang", "en"}, {"site_url", "HTTPS://x"}}}).dump(),
            R"({"ok":false,"code":"site_url","error":"URL: https://…"})");
  EXPECT_EQ(api->config().get().lang, "ru");
  EXPECT_EQ(get(data / "config.json").find("\"en\""), std::string::npos);
  const ojson saved = call("save_settings", {{{"lang", "en"}, {"cleanup_hours", 0}}});
  // Zero hours is raised to the minimum of 1 instead of being refused.
  EXPECT_EQ(saved["config"]["cleanup_hours"], 1);
  EXPECT_EQ(saved["mode"], "all");
  // The new language applies to the very next message. The name breaks the folder rule, so it is
  // never used as a path.
  EXPECT_EQ(call("remove", {"../etc"})["error"], "Folder name is not KV_… — skipped");
  ASSERT_EQ(call("save_settings", {{{"lang", "ru"}}})["ok"], true);

  const ojson removed = call("remove", {"bad name"});
  EXPECT_EQ(removed["ok"], false);
  EXPECT_EQ(removed["result"]["status"], "skipped");
  EXPECT_EQ(removed["error"], "Имя папки не KV_… — пропущено");
  EXPECT_EQ(call("check_name", {" KV_Free "}).dump(),
            R"({"ok":true,"valid":true,"exists":false,"error":""})");
  own_car("mine.json", "KV_Mine");
  EXPECT_EQ(call("check_name", {"KV_Mine"})["error"],
            "Папка «KV_Mine» уже есть в Customs\\Liveries");
  EXPECT_EQ(call("rename", {"KV_Mine", "KV_Mine"})["code"], "rename_same");
  // Blanks around the new name are trimmed. The car files that used the old folder are listed in
  // the reply.
  const ojson renamed = call("rename", {"KV_Mine", " KV_New "});
  EXPECT_EQ(renamed["folder"], "KV_New");
  EXPECT_EQ(renamed["cars"], ojson::array({"mine.json"}));
  EXPECT_EQ(call("get_local")["items"][0]["folder"], "KV_New");

  const ojson status = call("acc_status");
  EXPECT_EQ(status["cars"], 1);
  EXPECT_EQ(status["installed"], 1);
  EXPECT_TRUE(status["texDDS"].is_null());
  // A folder that does not exist is a normal answer with zeros and no DDS warning, not an error.
  ASSERT_TRUE(api->config().update({{"acc_dir", (dir / "nowhere").string()}}));
  const ojson missing = call("acc_status");
  EXPECT_EQ(missing["exists"], false);
  EXPECT_EQ(missing["cars"], 0);
  EXPECT_EQ(missing["warn_dds"], false);
  EXPECT_EQ(call("get_local").dump(), R"({"ok":true,"exists":false,"items":[]})");

  // A file address is refused, unlike the web address in the table test above.
  EXPECT_EQ(call("open_url", {"file:///etc/passwd"}).dump(), R"({"ok":false})");
  ASSERT_EQ(call("open_site", {"liveries"})["ok"], true);
  EXPECT_EQ(desktop.urls.back(), site.base_url() + "/liveries");
  api->set_embedded_(true);
  // Embedded, check_update answers without asking the site, so the number of requests stays the
  // same.
  const size_t before = site.requests().size();
  EXPECT_EQ(call("check_update")["update"], false);
  EXPECT_EQ(site.requests().size(), before);
}

// The page's records in their key order: the ACC status with its counts and DDS warning, the
// catalogue card, the own upload, the update check; and where open_site goes for each path.
TEST_F(Bridge, PageRepliesInTheirKeyOrder) {
  own_car("mine.json", "KV_Mine");
  // Without a decals.png this folder is counted as a stub, and notes.txt is not counted as a car:
  // one car, one installed, one stub.
  put(acc.liveries() / "KV_Stub" / "decals.json", "{}");
  put(acc.cars() / "notes.txt", "not a car file");
  // The warning belongs to texDDS 0. With 1 there is none, and a missing key gives null and no
  // warning either.
  const struct {
    const char* settings;
    ojson tex_dds;
    bool warn;
  } menus[] = {{"{\"texDDS\": 0, \"texCap\": 2}", 0, true},
               {"{\"texDDS\": 1, \"texCap\": 2}", 1, false},
               {"{\"texCap\": 2}", nullptr, false}};
  for (const auto& m : menus) {
    put(acc.menu_settings(), m.settings);
    const ojson st = call("acc_status");
    EXPECT_EQ(keys(st),
              "ok root auto documents exists liveries_dir cars installed stubs managed texDDS "
              "texCap warn_dds");
    EXPECT_EQ(st["root"], acc.root.string());
    EXPECT_EQ(st["auto"], false);
    EXPECT_EQ(st["liveries_dir"], acc.liveries().string());
    EXPECT_EQ(st["cars"], 1);
    EXPECT_EQ(st["installed"], 1);
    EXPECT_EQ(st["stubs"], 1);
    EXPECT_EQ(st["managed"], 0);
    EXPECT_EQ(st["texDDS"], m.tex_dds) << m.settings;
    EXPECT_EQ(st["texCap"], 2);
    EXPECT_EQ(st["warn_dds"], m.warn) << m.settings;
  }

  add("KV_Alpha");
  // Written by user 7, who signs in below, so get_mine lists this one and not KV_Alpha.
  add("KV_Ours", 7);
  const ojson card = call("get_catalog")["items"][0];
  EXPECT_EQ(keys(card),
            "id folder title author author_id car number car_name size size_h version updated_at "
            "preview state managed manual reason");
  sign_in();
  const ojson row = call("get_mine")["items"][0];
  EXPECT_EQ(keys(row), "id folder title car_name number version size size_h updated_at preview");
  EXPECT_EQ(row["folder"], "KV_Ours");
  EXPECT_EQ(keys(call("check_update")), "ok current latest update url");

  // No argument means the liveries page, while an empty string means the root. A leading slash may
  // be given or left out.
  const struct {
    ojson args;
    std::string path;
  } sites[] = {{ojson::array(), "/liveries"},
               {{""}, "/"},
               {{"liveries"}, "/liveries"},
               {{"/races"}, "/races"}};
  for (const auto& c : sites) {
    ASSERT_EQ(call("open_site", c.args)["ok"], true) << c.args.dump();
    EXPECT_EQ(desktop.urls.back(), site.base_url() + c.path) << c.args.dump();
  }
}

// Each part logs under its own source, at the level of what happened.
TEST_F(Bridge, LogRecordsCarryTheirLevelAndSource) {
  struct Case {
    const char* name;
    std::function<void()> make;
    Level level;
    const char* source;
    const char* starts;
  };
  // Each case provokes one event and names the level, the source and the start of the message
  // expected for it. The first two damage a stored file and build a new Api, since those files are
  // read at start.
  const Case cases[] = {
      {"unreadable config.json",
       [&] {
         put(data / "config.json", "{oops");
         make_api();
       },
       Level::warning, "livery_sync.config", "config.json не читается"},
      {"unreadable installed.json",
       [&] {
         put(data / "installed.json", "{oops");
         make_api();
       },
       Level::warning, "livery_sync.sync", "installed.json не читается"},
      {"digest mismatch",
       [&] {
         add("KV_Digest");
         site.set_wrong_digest(true);
         ASSERT_EQ(call("start_sync", {"all"})["ok"], true);
         EXPECT_EQ(wait_sync()["counts"]["error"], 1);
         site.set_wrong_digest(false);
       },
       Level::warning, "livery_sync.sync", "KV_Digest: sha256 "},
      {"internal failure of an operation",
       [&] {
         // One argument more than remove takes; the failure is logged as well as returned.
         EXPECT_EQ(call("remove", {"a", "b"})["code"], "internal");
       },
       Level::error, "livery_sync.bridge", "remove: TypeError"},
  };
  for (const Case& c : cases) {
    {
      // The lock is released before make() runs, because the log callback takes the same mutex.
      std::lock_guard<std::mutex> g(log_mu);
      records.clear();
    }
    c.make();
    std::lock_guard<std::mutex> g(log_mu);
    bool found = false;
    for (const Record& r : records) {
      // Other parts may log in between, so records are picked by the start of their text. Several
      // may match; at least one must, and those that do need the right level and source.
      if (!r.message.starts_with(c.starts)) continue;
      found = true;
      EXPECT_EQ(static_cast<int>(r.level), static_cast<int>(c.level)) << c.name;
      EXPECT_EQ(r.source, c.source) << c.name;
    }
    EXPECT_TRUE(found) << c.name;
  }
}
