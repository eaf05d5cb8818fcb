// Sync passes against the fake site on a temporary ACC tree.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/file.h"
#include "livery_sync/engine/sync.h"
#include "livery_sync/engine/texts.h"
#include "tests/livery_sync/tree.h"
#include "tests/temp_dir.h"
#include "tools/lib/fake_site.h"

// POSIX leaves this declaration to the program. The tests that start child processes use it to
// hand on their own environment.
extern char** environ;

using namespace livery;
namespace fs = std::filesystem;
using kvtest::get;
using kvtest::listing;
using kvtest::put;
using tools::fake_site::FakeSite;
using Members = std::vector<std::pair<std::string, std::string>>;

namespace {

// The default author differs from the my_id of 7 that the fixture sets, so a livery counts as
// someone else's unless a test passes 7.
tools::fake_site::Livery livery(const std::string& folder, Members members, int64_t author = 1) {
  tools::fake_site::Livery l;
  l.folder = folder;
  l.title = folder + " title";
  l.author_id = author;
  l.members = std::move(members);
  return l;
}

// The tag changes the content of every member but car.json, so two tags make two distinguishable
// versions. The site lists car.json too, yet the tests expect it never to appear in an installed
// folder.
Members art(const std::string& tag) {
  return {{"decals.png", "decals " + tag},
          {"decals.json", "{\"v\": \"" + tag + "\"}"},
          {"decals_1.dds", "dds " + tag},
          {"car.json", "{\"carModelType\": 30}"}};
}

// Keeps the order of the results, so comparing this text checks the order as well as the statuses,
// as in "KV_A:created KV_B:error". No results give an empty string.
std::string statuses(const Report& r) {
  std::string out;
  for (const Result& x : r.results) out += (out.empty() ? "" : " ") + x.folder + ":" + x.status;
  return out;
}

int archive_requests(const FakeSite& site) {
  int n = 0;
  // rfind with position 0 can match only at the start, which makes it a prefix test; the resulting
  // bool adds 1 or 0.
  for (const auto& r : site.requests()) n += r.target.rfind("/files/", 0) == 0;
  return n;
}

constexpr double HOUR = 3600.0;

// A file that not even root may delete while this lives (the immutable flag); ok() is false
// where the flag cannot be set (no privilege, or a file system without it).
class Undeletable {
 public:
  explicit Undeletable(fs::path file) : file_(std::move(file)) { ok_ = set(true); }
  ~Undeletable() {
    // A flag left on would also keep the temporary folder from being removed. The object is a
    // local of the test body, so this runs before the fixture's folder is deleted.
    if (ok_) set(false);
  }
  Undeletable(const Undeletable&) = delete;
  Undeletable& operator=(const Undeletable&) = delete;
  bool ok() const { return ok_; }
  // Clears ok_ so that the destructor does not try again: after lift() the file may well have been
  // deleted by a pass.
  void lift() {
    if (ok_) set(false);
    ok_ = false;
  }

 private:
  bool set(bool on) {
    // Read-only is enough for the flag calls, and it is needed to clear the flag, since an
    // immutable file cannot be opened for writing.
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      // The flags are read first and only one bit is changed, so other attributes of the file
      // survive.
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  fs::path file_;
  bool ok_ = false;
};

// Starts this test program again with a gtest filter and extra environment.
pid_t spawn_self(const std::string& test, std::vector<std::string> env_text) {
  const std::string filter = "--gtest_filter=" + test;
  std::vector<char*> env;
  // These pointers borrow from env_text, which is taken by value and so stays alive until
  // posix_spawn has returned.
  for (std::string& e : env_text) env.push_back(e.data());
  // The inherited variables come after the new ones, so a lookup from the front finds the test's
  // value if a name occurs twice.
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno. The caller sees -1 and must
  // check it before waiting.
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
  return pid;
}

// Each test drives run_sync against a local fake site and then checks three places: the livery
// folders, the registry file read afresh, and the cache. The registry and the context sit behind
// pointers so that reload() can replace them in the middle of a test while the files, the site and
// the clock carry on.
class SyncPass : public ::testing::Test {
 protected:
  kvtest::TempDir dir;
  FakeSite site;
  AccPaths paths{dir / "ACC"};
  fs::path data = dir / "data";
  // Stands still except where a test advances it, so the cleanup limit can be hit to the second.
  base::FakeClock clock;
  std::vector<std::string> logged;
  std::unique_ptr<Client> client;
  std::unique_ptr<Registry> registry;
  std::unique_ptr<Context> ctx;

  void SetUp() override {
    set_lang("ru");
    fs::create_directories(paths.liveries());
    site.start();
    client = std::make_unique<Client>(site.base_url());
    reload();
  }
  // A new process's view: the registry read from the file.
  void reload() {
    registry = std::make_unique<Registry>(data / "installed.json");
    // The context is built over *registry, so it has to be made anew whenever the registry is
    // replaced. Settings a test made on the old context are lost.
    ctx = std::make_unique<Context>(*client, paths, *registry, data / "cache", clock);
    ctx->my_id = 7;
    ctx->log = [this](const std::string& s) { logged.push_back(s); };
    ctx->warn = ctx->log;
  }
  fs::path folder(const std::string& name) { return paths.liveries() / name; }
  Report pass(const OnProgress& on = {}, const std::atomic<bool>* cancel = nullptr) {
    return run_sync(*ctx, "all", false, on, cancel);
  }
};

TEST_F(SyncPass, InstallThenUnchangedWithoutArchiveThenUpdate) {
  const int64_t a = site.add_livery(livery("KV_Alpha", art("1")));
  site.add_livery(livery("KV_Beta", art("b")));
  std::vector<std::string> stages;
  Report r = pass([&](const SyncEvent& e) { stages.push_back(e.stage); });
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(statuses(r), "KV_Alpha:created KV_Beta:created");
  EXPECT_EQ(r.counts().dump(),
            R"({"created":2,"updated":0,"unchanged":0,"skipped":0,"error":0,"removed":0})");
  EXPECT_EQ(stages.front(), "fetch");
  // Bodies this small give one download event each; a larger one could give more.
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "download"), 2);
  EXPECT_EQ(stages.back(), "done_item");
  EXPECT_EQ(listing(folder("KV_Alpha")), "decals.json decals.png decals_1.dds");
  EXPECT_EQ(get(folder("KV_Alpha") / "decals.png"), "decals 1");
  EXPECT_EQ(listing(data / "cache"), "");
  const std::string saved = get(data / "installed.json");
  // Names are stored in lower case with Windows line ends, while get() still finds the entry by
  // its name as the site spells it.
  EXPECT_NE(saved.find("\"kv_alpha\": {\r\n"), std::string::npos);
  EXPECT_EQ(Registry(data / "installed.json").get("KV_Alpha")->installed_at, iso(clock.now_wall()));

  // A second pass, in a new process: nothing to fetch.
  reload();
  // Taken before the second pass so that only requests made by that pass can change the count.
  const int before = archive_requests(site);
  clock.advance(HOUR);
  r = pass();
  EXPECT_EQ(statuses(r), "KV_Alpha:unchanged KV_Beta:unchanged");
  EXPECT_EQ(archive_requests(site), before);
  // An unchanged livery still gets a new last_seen, and the new registry object shows it after an
  // hour's advance.
  EXPECT_EQ(registry->get("KV_Alpha")->last_seen, iso(clock.now_wall()));

  // A new version: the png changed, so ACC's own texture of it goes.
  put(folder("KV_Alpha") / "decals_0.dds", "made by ACC");
  put(folder("KV_Alpha") / "notes.txt", "mine");
  const auto installed_at = registry->get("KV_Alpha")->installed_at;
  // Only decals.png differs from version 1. The json and decals_1.dds carry the same bytes as
  // before.
  site.update_livery(
      a,
      {{"decals.png", "decals 2"}, {"decals.json", "{\"v\": \"1\"}"}, {"decals_1.dds", "dds 1"}});
  clock.advance(HOUR);
  r = pass();
  EXPECT_EQ(statuses(r), "KV_Alpha:updated KV_Beta:unchanged");
  EXPECT_EQ(get(folder("KV_Alpha") / "decals.png"), "decals 2");
  EXPECT_EQ(listing(folder("KV_Alpha")), "decals.json decals.png decals_1.dds notes.txt");
  // Read from disk, not from the live object: an update keeps the time of the first install and
  // raises the version.
  const auto e = Registry(data / "installed.json").get("KV_Alpha");
  EXPECT_EQ(e->installed_at, installed_at);
  EXPECT_EQ(e->version, 2);
}

TEST_F(SyncPass, BadArchivesLeaveFolderAndCacheAsTheyWere) {
  site.add_livery(livery("KV_Alpha", art("1")));
  // The archive arrives whole but does not match the announced sha256. The check falls after the
  // download, hence downloaded above zero, and before anything is written to the livery folder.
  site.set_wrong_digest(true);
  Report r = pass();
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].status, ERROR);
  EXPECT_EQ(r.results[0].reason, "Архив пришёл повреждённым (sha256 не совпал) — попробуй ещё раз");
  EXPECT_GT(r.results[0].downloaded, 0);
  EXPECT_FALSE(fs::exists(folder("KV_Alpha")));
  EXPECT_EQ(listing(data / "cache"), "");
  EXPECT_FALSE(Registry(data / "installed.json").get("KV_Alpha"));

  site.set_wrong_digest(false);
  // Puts the archive just past the limit, by 65,536 bytes.
  site.set_oversize(MAX_DOWNLOAD + 65536);
  r = pass();
  EXPECT_EQ(r.results[0].reason, "Архив слишком большой");
  EXPECT_FALSE(fs::exists(folder("KV_Alpha")));
  EXPECT_EQ(listing(data / "cache"), "");

  site.set_oversize(std::nullopt);
  const int64_t b = site.add_livery(livery("KV_Beta", art("b")));
  // One name that is not allowed refuses the whole archive, even though decals.png beside it is
  // fine. KV_Alpha installs in the same pass, so neither its own earlier failures nor KV_Beta's
  // error hold it back.
  site.set_archive(b, tools::fake_site::build_zip({{"decals.png", "x"}, {"evil.exe", "x"}}));
  r = pass();
  EXPECT_EQ(statuses(r), "KV_Alpha:created KV_Beta:error");
  EXPECT_EQ(r.results[1].reason, "В архиве недопустимые файлы (evil.exe) — не распаковываем");
  // For data that is no archive at all there is no file name to give, so the brackets hold "zip"
  // instead.
  site.set_archive(b, "not a zip");
  r = pass();
  EXPECT_EQ(r.results[1].reason, "В архиве недопустимые файлы (zip) — не распаковываем");
  EXPECT_FALSE(fs::exists(folder("KV_Beta")));
}

TEST_F(SyncPass, StaleTextureThatCannotBeDeletedFailsTheUpdate) {
  const int64_t a = site.add_livery(livery("KV_Alpha", art("1")));
  ASSERT_EQ(statuses(pass()), "KV_Alpha:created");
  put(folder("KV_Alpha") / "decals_0.dds", "made by ACC");
  // Has to come after the file is written, since an immutable file can be neither changed nor
  // replaced.
  Undeletable stuck(folder("KV_Alpha") / "decals_0.dds");
  if (!stuck.ok()) GTEST_SKIP() << "cannot make a file undeletable here";
  // A new png without its texture: both textures of the old png must go.
  site.update_livery(a, {{"decals.png", "decals 2"}, {"decals.json", "{\"v\": \"1\"}"}});
  Report r = pass();
  ASSERT_EQ(statuses(r), "KV_Alpha:error");
  // Only the start of the reason and the file name are compared, because the rest depends on the
  // temporary path and the system's message.
  EXPECT_EQ(r.results[0].reason.rfind("Не удалось записать файлы: ", 0), 0u) << r.results[0].reason;
  EXPECT_NE(r.results[0].reason.find("decals_0.dds"), std::string::npos);
  // The old livery stays whole, without temporary files.
  EXPECT_EQ(get(folder("KV_Alpha") / "decals.png"), "decals 1");
  // decals_1.dds is still here although nothing prevented its deletion: one file that cannot go
  // must not leave the folder half updated.
  EXPECT_EQ(listing(folder("KV_Alpha")), "decals.json decals.png decals_0.dds decals_1.dds");
  EXPECT_EQ(listing(data / "cache"), "");

  // With the flag off the same update goes through on the next pass, so a failed write is not
  // remembered against the entry.
  stuck.lift();
  EXPECT_EQ(statuses(pass()), "KV_Alpha:updated");
  EXPECT_EQ(listing(folder("KV_Alpha")), "decals.json decals.png");
  EXPECT_EQ(get(folder("KV_Alpha") / "decals.png"), "decals 2");
}

TEST_F(SyncPass, ArchiveLackingAListedFileIsAnErrorNotFetchedAgain) {
  const int64_t a = site.add_livery(livery("KV_Alpha", art("1")));
  // Adds the file to what the site lists but not to the archive, so the gap can be found only
  // after one download.
  site.list_extra_file(a, "sponsors.png", "sponsors 1");
  const std::string why =
      "В архиве нет файла sponsors.png, который указан на сайте — не устанавливаем, пока ливрею "
      "не обновят";
  Report r = pass();
  ASSERT_EQ(statuses(r), "KV_Alpha:error");
  EXPECT_EQ(r.results[0].reason, why);
  EXPECT_GT(r.results[0].downloaded, 0);
  EXPECT_FALSE(fs::exists(folder("KV_Alpha")));
  EXPECT_FALSE(registry->get("KV_Alpha"));
  EXPECT_EQ(archive_requests(site), 1);
  // The same entry again: the same error, without a download.
  for (int i = 0; i < 2; ++i) {
    r = pass();
    ASSERT_EQ(statuses(r), "KV_Alpha:error");
    EXPECT_EQ(r.results[0].reason, why);
    // Zero bytes show that the answer came from the remembered failure and not from a second look
    // at the archive.
    EXPECT_EQ(r.results[0].downloaded, 0);
  }
  // Still one request after three passes.
  EXPECT_EQ(archive_requests(site), 1);
  // A new version of the entry is tried again.
  site.update_livery(a, art("2"));
  // "created", not "updated", because the failed attempts left neither a folder nor a registry
  // entry.
  EXPECT_EQ(statuses(pass()), "KV_Alpha:created");
  EXPECT_EQ(get(folder("KV_Alpha") / "decals.png"), "decals 2");
}

TEST_F(SyncPass, CleanupAfterTheHoursNotBefore) {
  const int64_t a = site.add_livery(livery("KV_Alpha", art("1")));
  ASSERT_EQ(statuses(pass()), "KV_Alpha:created");
  put(folder("KV_Alpha") / "notes.txt", "mine");
  site.remove_livery(a);
  // 24 × 3600 − 60 = 86,340 seconds, one minute short of the limit. The pass at this point reports
  // nothing for the livery, and it must not restart the count, or the next check would fail.
  clock.advance(24 * HOUR - 60);
  EXPECT_EQ(statuses(pass()), "");
  EXPECT_TRUE(fs::exists(folder("KV_Alpha") / "decals.png"));
  // Brings the total to 86,400 seconds exactly, so reaching the limit is enough and it need not be
  // exceeded.
  clock.advance(60);
  const Report r = pass();
  EXPECT_EQ(statuses(r), "KV_Alpha:removed");
  EXPECT_EQ(r.results[0].reason, "Не нужна 24 ч — удалена");
  // The user's own file, and so the folder, stay.
  EXPECT_EQ(listing(folder("KV_Alpha")), "notes.txt");
  // The entry goes even though the folder stays, so the remaining file is no longer tracked.
  EXPECT_FALSE(Registry(data / "installed.json").get("KV_Alpha"));
}

// A link in place of a livery folder (to a folder outside Customs/Liveries): a pass neither
// updates through it nor cleans it up, and what lies behind it stays as it was.
TEST_F(SyncPass, LinkInPlaceOfALiveryFolderIsNeverWrittenOrDeletedThrough) {
  const int64_t a = site.add_livery(livery("KV_Alpha", art("a")));
  const int64_t b = site.add_livery(livery("KV_Beta", art("b")));
  ASSERT_EQ(statuses(pass()), "KV_Alpha:created KV_Beta:created");
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  // Moving the real folder and linking back to it keeps the contents identical seen through the
  // link. Only a check for the link itself can stop the pass.
  for (const char* name : {"KV_Alpha", "KV_Beta"}) {
    fs::rename(folder(name), outside / name);
    fs::create_directory_symlink(outside / name, folder(name));
  }
  site.remove_livery(a);
  site.update_livery(b, {{"decals.png", "decals new"}, {"decals.json", "{}"}});
  // Now both dangerous paths are due: KV_Alpha has been unlisted long enough for cleanup and
  // KV_Beta has a new version.
  clock.advance(24 * HOUR);
  const Report r = pass();
  // KV_Beta comes first because cleanup results follow those of the entries the site lists.
  EXPECT_EQ(statuses(r), "KV_Beta:skipped KV_Alpha:skipped");
  for (const Result& x : r.results) EXPECT_EQ(x.reason, t("link_folder")) << x.folder;
  EXPECT_EQ(listing(outside / "KV_Alpha"), "decals.json decals.png decals_1.dds");
  EXPECT_EQ(listing(outside / "KV_Beta"), "decals.json decals.png decals_1.dds");
  EXPECT_EQ(get(outside / "KV_Beta" / "decals.png"), "decals b");
  // The entry of the link is gone: it is no longer the program's to clean up.
  EXPECT_FALSE(Registry(data / "installed.json").get("KV_Alpha"));
  EXPECT_TRUE(fs::is_symlink(folder("KV_Alpha")));
}

// The registry of what a pass installed cannot be written: the pass says so.
TEST_F(SyncPass, RegistryThatCannotBeSavedFailsThePass) {
  site.add_livery(livery("KV_Alpha", art("a")));
  fs::create_directories(data / "installed.json");  // a folder where the file goes
  // Needed so that the registry is opened with the folder already in the way.
  reload();
  const Report r = pass();
  // The livery itself was installed, so its result stays "created" and the failure to record it
  // goes to the error of the whole pass.
  EXPECT_EQ(statuses(r), "KV_Alpha:created");
  EXPECT_NE(r.error.find("installed.json"), std::string::npos) << r.error;
  EXPECT_EQ(r.error.rfind("Не удалось записать файлы: ", 0), 0u) << r.error;
}

TEST_F(SyncPass, OwnLiveriesAreSkippedAndStillWanted) {
  // Author 7 equals the context's my_id, which makes this the user's own upload.
  site.add_livery(livery("KV_Mine", art("m"), 7));
  site.add_livery(livery("KV_Car", art("c")));
  // The skin name is in lower case while the site says KV_Car, so the match must ignore case.
  put(paths.cars() / "car.json", R"({"carModelType": 30, "customSkinName": "kv_car"})");
  // An older copy of the own upload that the program once installed.
  registry->put("KV_Mine", InstalledEntry{});
  // Far beyond the 24-hour limit, so KV_Mine's entry can survive only because the site still lists
  // it: a skipped livery counts as wanted.
  clock.advance(100 * HOUR);
  const Report r = pass();
  EXPECT_EQ(statuses(r), "KV_Mine:skipped KV_Car:skipped");
  EXPECT_EQ(r.results[0].reason, "Твоя ливрея — её не трогаем");
  EXPECT_EQ(r.results[1].reason,
            "У тебя есть машина с этой ливреей (Customs\\Cars) — не перезаписываем");
  EXPECT_EQ(archive_requests(site), 0);
  EXPECT_FALSE(fs::exists(folder("KV_Car")));
  EXPECT_TRUE(registry->get("KV_Mine"));  // wanted: never cleaned
}

TEST_F(SyncPass, CancelEndsThePassWithoutCleanup) {
  // A recorded livery the site no longer lists, due for cleanup.
  const int64_t old = site.add_livery(livery("KV_Old", art("o")));
  ASSERT_EQ(statuses(pass()), "KV_Old:created");
  site.remove_livery(old);
  clock.advance(48 * HOUR);
  // KV_Old is no longer listed, so these three take the indexes 0, 1 and 2 that the callbacks
  // below rely on.
  for (const char* n : {"KV_A", "KV_B", "KV_C"}) site.add_livery(livery(n, art(n)));

  std::atomic<bool> cancel{false};
  Report r = pass(
      [&](const SyncEvent& e) {
        // Set once KV_A is finished, so the pass stops between two entries. The ones not reached
        // get no result at all.
        if (e.stage == "done_item" && e.index == 0) cancel = true;
      },
      &cancel);
  EXPECT_EQ(r.error, "Отменено");
  EXPECT_EQ(statuses(r), "KV_A:created");
  EXPECT_TRUE(Registry(data / "installed.json").get("KV_A"));  // still saved
  // Due for 24 hours already and still here: a cancelled pass leaves the cleanup out.
  EXPECT_TRUE(fs::exists(folder("KV_Old")));

  // A cancel during the last entry's download: cancelled too, and still no cleanup.
  cancel = false;
  r = pass(
      [&](const SyncEvent& e) {
        // Index 2 is KV_C, the last entry, so no later entry is left at which the pass could
        // notice the cancel.
        if (e.stage == "download" && e.index == 2) cancel = true;
      },
      &cancel);
  EXPECT_EQ(r.error, "Отменено");
  // Unlike a cancel between entries, one during a download gives the entry a result of its own, an
  // error with the cancel text as its reason.
  EXPECT_EQ(statuses(r), "KV_A:unchanged KV_B:created KV_C:error");
  EXPECT_EQ(r.results[2].reason, "Отменено");
  EXPECT_FALSE(fs::exists(folder("KV_C")));
  EXPECT_TRUE(fs::exists(folder("KV_Old") / "decals.png"));
  EXPECT_EQ(listing(data / "cache"), "");
}

TEST_F(SyncPass, FailureEscapingApplyStillSavesWhatWasInstalled) {
  const int64_t a = site.add_livery(livery("KV_A", art("a")));
  site.add_livery(livery("KV_B", art("b")));
  // After the first livery the download folder becomes a file: the next one cannot start.
  Report r = pass([&](const SyncEvent& e) {
    // Waiting for the first done_item lets KV_A install normally before the cache path is spoiled.
    if (e.stage == "done_item" && e.index == 0) {
      fs::remove_all(data / "cache");
      put(data / "cache", "in the way");
    }
  });
  EXPECT_NE(r.error, "");
  // In the program's words, with the path; the system's own message only in brackets.
  EXPECT_EQ(r.error, "Ошибка при работе с файлами: " + (data / "cache").string() +
                         " — на месте папки — файл (Not a directory)");
  // KV_B has no result: this failure ends the whole pass and does not count as an error of one
  // livery.
  EXPECT_EQ(statuses(r), "KV_A:created");
  EXPECT_FALSE(fs::exists(folder("KV_B")));

  // A later process knows KV_A and cleans it once it is no longer wanted.
  fs::remove(data / "cache");
  reload();
  EXPECT_TRUE(registry->get("KV_A"));
  site.remove_livery(a);
  clock.advance(24 * HOUR);
  // KV_A can be removed here only if the failed pass had written its entry to disk, since reload()
  // dropped everything held in memory.
  EXPECT_EQ(statuses(pass()), "KV_B:created KV_A:removed");
  EXPECT_FALSE(fs::exists(folder("KV_A")));
}

TEST_F(SyncPass, ManualInstallIsKeptAndRemovalByHand) {
  site.add_livery(livery("KV_A", art("a")));
  auto entries = client->liveries();
  ASSERT_TRUE(entries);
  auto installed = install_one(*ctx, entries->at(0));
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->status, CREATED);
  // The manual mark is what keeps this livery from the cleanup below.
  EXPECT_TRUE(Registry(data / "installed.json").get("KV_A")->manual);
  EXPECT_EQ(catalog_state(*ctx, entries->at(0), {}), "installed");

  site.remove_livery(entries->at(0).id.get<int64_t>());
  // More than forty times the limit, and the livery is no longer listed, yet the pass reports
  // nothing and leaves the folder.
  clock.advance(1000 * HOUR);
  EXPECT_EQ(statuses(pass()), "");
  EXPECT_TRUE(fs::exists(folder("KV_A") / "decals.png"));

  // A car that uses the livery blocks even a removal by hand. Once the car file is gone, the same
  // call succeeds.
  put(paths.cars() / "car.json", R"({"carModelType": 30, "customSkinName": "KV_A"})");
  EXPECT_EQ(remove_one(*ctx, "KV_A")->status, SKIPPED);
  fs::remove(paths.cars() / "car.json");
  EXPECT_EQ(remove_one(*ctx, "KV_A")->status, REMOVED);
  EXPECT_FALSE(fs::exists(folder("KV_A")));
  EXPECT_FALSE(Registry(data / "installed.json").get("KV_A"));
}

TEST_F(SyncPass, DryRunChangesNothing) {
  site.add_livery(livery("KV_A", art("a")));
  const Report r = run_sync(*ctx, "all", true);
  EXPECT_EQ(statuses(r), "KV_A:created");
  EXPECT_FALSE(fs::exists(folder("KV_A")));
  // Not even an empty registry file may appear.
  EXPECT_FALSE(fs::exists(data / "installed.json"));
  EXPECT_EQ(archive_requests(site), 0);
}

// What a dry run reports for each decision of the plan, and that it still writes nothing.
TEST_F(SyncPass, DryRunStatusOfEachDecision) {
  site.add_livery(livery("KV_Changed", art("c")));
  site.add_livery(livery("KV_Same", art("s")));
  site.add_livery(livery("KV_Extra", art("e")));
  ASSERT_EQ(statuses(pass()), "KV_Changed:created KV_Same:created KV_Extra:created");
  site.add_livery(livery("KV_New", art("n")));
  site.add_livery(livery("Not_KV", art("b")));
  // The site's version has not changed, so this "updated" can come only from comparing the file on
  // disk with the site's list.
  put(folder("KV_Changed") / "decals.png", "edited");
  // An extra sponsors.png also makes the folder differ, though each listed file is intact.
  put(folder("KV_Extra") / "sponsors.png", "left over");
  const std::string registry_before = get(data / "installed.json");
  const int archives_before = archive_requests(site);

  const Report r = run_sync(*ctx, "all", true);
  EXPECT_TRUE(r.dry_run);
  EXPECT_EQ(statuses(r),
            "KV_Changed:updated KV_Same:unchanged KV_Extra:updated KV_New:created "
            "Not_KV:skipped");
  ASSERT_EQ(r.results.size(), 5u);
  // Stops before the last result, the only one that carries a reason.
  for (std::size_t i = 0; i + 1 < r.results.size(); ++i) EXPECT_EQ(r.results[i].reason, "");
  EXPECT_EQ(r.results[4].reason, "Имя папки не KV_… — пропущено");
  EXPECT_EQ(archive_requests(site), archives_before);
  EXPECT_EQ(get(folder("KV_Changed") / "decals.png"), "edited");
  EXPECT_EQ(get(folder("KV_Extra") / "sponsors.png"), "left over");
  EXPECT_FALSE(fs::exists(folder("KV_New")));
  EXPECT_EQ(get(data / "installed.json"), registry_before);
}

// The records a pass gives and the progress it reports, each in its key order.
TEST_F(SyncPass, RecordsAndEventsInTheirKeyOrder) {
  {
    // A context of its own, because reload() has already set my_id on the fixture's. The default
    // of 24 hours is what the cleanup tests count on.
    Context fresh(*client, paths, *registry, data / "cache");
    EXPECT_TRUE(fresh.my_id.is_null());
    EXPECT_TRUE(fresh.cleanup);
    EXPECT_EQ(fresh.cleanup_hours, 24);
  }
  Report counted;
  // Each status gets a different number, so two counters mixed up would show.
  const std::pair<const char*, int> statuses_made[] = {{"created", 1},   {"updated", 2},
                                                       {"unchanged", 3}, {"skipped", 4},
                                                       {"error", 5},     {"removed", 6}};
  for (const auto& [status, n] : statuses_made)
    for (int i = 0; i < n; ++i) {
      Result one;
      one.status = status;
      counted.results.push_back(one);
    }
  // Compares the text, not the values, so the order of the keys is checked too.
  EXPECT_EQ(counted.counts().dump(),
            R"({"created":1,"updated":2,"unchanged":3,"skipped":4,"error":5,"removed":6})");
  EXPECT_EQ(Report{}.counts().dump(),
            R"({"created":0,"updated":0,"unchanged":0,"skipped":0,"error":0,"removed":0})");

  site.add_livery(livery("KV_A", art("a")));
  std::vector<ojson> events;
  const Report r = pass([&](const SyncEvent& e) { events.push_back(e.to_json()); });
  ASSERT_EQ(r.results.size(), 1u);
  auto keys = [](const ojson& j) {
    std::string out;
    for (const auto& [k, v] : j.items()) out += (out.empty() ? "" : " ") + k;
    return out;
  };
  // One fetch, one item, at least one download and one done_item make four. It is an assertion
  // because the lines below index into the list.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().dump(), R"({"stage":"fetch"})");
  EXPECT_EQ(events[1].dump(),
            R"({"stage":"item","index":0,"total":1,"folder":"KV_A","title":"KV_A title"})");
  // Everything between the item event and the final one must be download progress.
  for (std::size_t i = 2; i + 1 < events.size(); ++i) {
    EXPECT_EQ(keys(events[i]), "stage index total folder bytes of") << events[i].dump();
    EXPECT_EQ(events[i]["stage"], "download");
    EXPECT_EQ(events[i]["folder"], "KV_A");
  }
  // The event before the last is the final progress report, which must have reached the full size.
  EXPECT_EQ(events[events.size() - 2]["bytes"], events[events.size() - 2]["of"]);
  const ojson& done = events.back();
  EXPECT_EQ(keys(done), "stage index total result");
  EXPECT_EQ(done["stage"], "done_item");
  EXPECT_EQ(done["index"], 0);
  EXPECT_EQ(done["total"], 1);
  EXPECT_EQ(keys(done["result"]),
            "folder status reason title author car_name number size downloaded id");
  EXPECT_EQ(done["result"], r.results[0].as_json());
  const ojson row = r.results[0].as_json();
  EXPECT_EQ(row["folder"], "KV_A");
  EXPECT_EQ(row["status"], "created");
  EXPECT_EQ(row["title"], "KV_A title");
  EXPECT_EQ(row["author"], "someone");
  EXPECT_EQ(row["car_name"], "BMW M4 GT3");
  EXPECT_EQ(row["number"], 1);
  EXPECT_GT(row["size"].get<int64_t>(), 0);
  EXPECT_EQ(row["downloaded"], row["size"]);
  EXPECT_TRUE(row["id"].is_number_integer());
}

// ---- Two processes on one data folder -----------------------------------------------------------

// Run by SyncTwoProcesses in child processes of this test program; skipped otherwise.
TEST(SyncTwoProcesses, ChildPass) {
  const char* site_url = std::getenv("KV_SYNC_CHILD_SITE");
  if (site_url == nullptr) GTEST_SKIP() << "runs as a child of SyncTwoProcesses.NothingIsLost";
  const fs::path root = std::getenv("KV_SYNC_CHILD_DIR");
  Client client(site_url);
  // Each child opens the registry before its pass, so neither starts out knowing what the other
  // will install.
  Registry registry(root / "data" / "installed.json");
  Context ctx(client, AccPaths{root / "ACC"}, registry, root / "data" / "cache");
  const Report r = run_sync(ctx);
  // A failed assertion gives the child a non-zero exit code, which is how the parent learns of it.
  ASSERT_EQ(r.error, "");
  for (const Result& x : r.results) ASSERT_EQ(x.status, CREATED) << x.folder;
}

TEST(SyncTwoProcesses, NothingIsLost) {
  kvtest::TempDir dir;
  fs::create_directories(dir / "ACC" / "Customs" / "Liveries");
  // Each child gets a site with four liveries of its own, but both share one data folder. If a
  // save wrote back only what its process knew, the later one would drop the other's four entries.
  FakeSite one, two;
  for (FakeSite* s : {&one, &two}) {
    s->start();
    s->set_slow_body(40);  // both passes are under way before either saves
  }
  for (int i = 0; i < 4; ++i) {
    one.add_livery(livery("KV_One" + std::to_string(i), art("1")));
    two.add_livery(livery("KV_Two" + std::to_string(i), art("2")));
  }
  // Both children are started before either is waited for; waiting inside the first loop would run
  // them one after the other.
  std::vector<pid_t> children;
  for (FakeSite* s : {&one, &two}) {
    const std::string filter = "--gtest_filter=SyncTwoProcesses.ChildPass";
    std::vector<std::string> env_text = {"KV_SYNC_CHILD_SITE=" + s->base_url(),
                                         "KV_SYNC_CHILD_DIR=" + dir.path().string()};
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that crashed has no exit code to read, so WIFEXITED has to be tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto folders = Registry(dir / "data" / "installed.json").folders();
  // Four from each site. The names are in lower case below because the registry stores its keys
  // that way.
  EXPECT_EQ(folders.size(), 8u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(folders.count("kv_one" + std::to_string(i)));
    EXPECT_TRUE(folders.count("kv_two" + std::to_string(i)));
  }
}

// ---- A pass killed with SIGKILL ----------------------------------------------------------------

// Run by SyncKilled in a child process: a pass that kills itself with SIGKILL at the event named
// by KV_SYNC_KILL_AT ("<stage> <index>"); skipped otherwise.
TEST(SyncKilled, ChildPass) {
  const char* site_url = std::getenv("KV_SYNC_KILL_SITE");
  if (site_url == nullptr)
    GTEST_SKIP() << "runs as a child of SyncKilled.EveryCompleteFolderIsRecorded";
  const fs::path root = std::getenv("KV_SYNC_KILL_DIR");
  const std::string at = std::getenv("KV_SYNC_KILL_AT");
  Client client(site_url);
  Registry registry(root / "data" / "installed.json");
  Context ctx(client, AccPaths{root / "ACC"}, registry, root / "data" / "cache");
  run_sync(ctx, "all", false, [&](const SyncEvent& e) {
    // SIGKILL cannot be caught, so no destructor and no closing save runs. The disk keeps just
    // what had been written by the time of this event.
    if (e.stage + " " + std::to_string(e.index) == at) ::kill(::getpid(), SIGKILL);
  });
  // Reached only if the named event never came, for example after a stage was renamed.
  ADD_FAILURE() << "the pass was not killed at " << at;
}

TEST(SyncKilled, EveryCompleteFolderIsRecorded) {
  // The points are right after the first install, during the second download, right after the
  // second install, and at the start of the third entry. An entry saved only at the end of a pass
  // would be missing at all of them.
  for (const char* at : {"done_item 0", "download 1", "done_item 1", "item 2"}) {
    kvtest::TempDir dir;
    const fs::path liveries = dir / "ACC" / "Customs" / "Liveries";
    fs::create_directories(liveries);
    FakeSite site;
    site.start();
    std::vector<int64_t> ids;
    for (const char* n : {"KV_A", "KV_B", "KV_C"})
      ids.push_back(site.add_livery(livery(n, art(n))));
    const pid_t pid = spawn_self("SyncKilled.ChildPass", {"KV_SYNC_KILL_SITE=" + site.base_url(),
                                                          "KV_SYNC_KILL_DIR=" + dir.path().string(),
                                                          std::string("KV_SYNC_KILL_AT=") + at});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Also rules out a child that skipped its test or ended normally, in which case the checks
    // below would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << at;

    // Every folder that holds a livery is one the registry on disk knows.
    Registry registry(dir / "data" / "installed.json");
    int complete = 0;
    for (const char* n : {"KV_A", "KV_B", "KV_C"}) {
      // An entry cut short has no complete folder and need not be recorded; KV_C is not reached
      // far enough at any of the four points.
      if (!is_installed(liveries / n)) continue;
      ++complete;
      EXPECT_TRUE(registry.get(n)) << n << " killed at " << at;
    }
    // KV_A is finished at each point, so at least one folder must count. Without this the loop
    // above could pass by checking nothing.
    EXPECT_GE(complete, 1) << at;

    // So a later pass cleans them once the site no longer lists them.
    for (int64_t id : ids) site.remove_livery(id);
    // The child was given no clock and so recorded real time. The fake clock therefore starts from
    // the real time plus 48 hours, which is past the 24-hour limit.
    base::FakeClock clock(1000.0, base::SystemClock::instance().now_wall() + 48 * HOUR);
    Client client(site.base_url());
    Context ctx(client, AccPaths{dir / "ACC"}, registry, dir / "data" / "cache", clock);
    // Uses the registry as read back after the kill, so a complete folder missing from it would be
    // left behind and fail the check below.
    const Report r = run_sync(ctx);
    EXPECT_EQ(r.error, "") << at;
    for (const char* n : {"KV_A", "KV_B", "KV_C"})
      EXPECT_FALSE(is_installed(liveries / n)) << n << " killed at " << at;
  }
}

}  // namespace
