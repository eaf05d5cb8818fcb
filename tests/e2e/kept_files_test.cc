// The real programs against hostile kept files: a FIFO where a kept file or one of ACC's files
// should be (read as an unreadable file, never waited on, and a stop signal still ends the
// program at once), and the temporaries, downloads and staged files a killed run leaves
// behind (removed at the next start, and only those).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "tests/e2e/bridge_harness.h"
#include "tests/e2e/http_harness.h"

using namespace kvhttp;
namespace fs = std::filesystem;

// Named, not anonymous: the test program compiles its files in batches, and these helpers
// must not meet the other files' own.
namespace kept_files {

constexpr double ANSWER_S = 3.0;  // what a route may take to answer
constexpr double STOP_S = 2.0;    // what a stop signal may take to end a program

const std::string SERVER = KV_BINARY_DIR "/korvelta-server";
const std::string LIVERY = KV_BINARY_DIR "/livery_sync/korvelta-livery-sync";
const std::string LIVERY_KEY = "0123456789abcdef";

const fs::path ACC = fs::path("Documents") / "Assetto Corsa Competizione";

void make_fifo(const fs::path& p) {
  fs::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

void put(const fs::path& p, const std::string& text, int age_s = 0) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::write_file_atomic(p, text).ok()) << p;
  if (age_s > 0)
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// SIGTERM, then the time the program took to end (or a large number when it did not).
double stop_time(Child& child) {
  const auto t0 = std::chrono::steady_clock::now();
  child.signal(SIGTERM);
  if (!child.wait_exit(STOP_S + 3.0)) return 1e9;
  return seconds_since(t0);
}

// A GET through a fresh connection with a bounded wait; status 0 when nothing answered.
int get_status(int port, const std::string& target) {
  const std::string req =
      "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  return exchange(port, req, ANSWER_S).status;
}

// The environment of a --serve livery program with its data, HOME and state folders under dir.
std::map<std::string, std::string> livery_env(const fs::path& dir, const fs::path& home,
                                              const fs::path& data) {
  fs::create_directories(dir / "state");
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  return {{"HOME", home.string()},
          {"KV_LIVERY_SYNC_HOME", data.string()},
          {"XDG_STATE_HOME", (dir / "state").string()},
          {"XDG_RUNTIME_DIR", (dir / "run").string()},
          {"KV_LIVERY_KEY", LIVERY_KEY},
          {"PATH", "/usr/bin:/bin"}};
}

// The id of a process that has ended: a child started and reaped.
int gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<int>(pid);
}

// One korvelta-server run over a data folder with FIFOs at the given kept files (relative to
// the data folder, or to HOME when they start with "HOME/"), and the routes that read them.
struct ServerCase {
  std::string name;
  std::vector<std::string> args;
  Env env;
  std::vector<std::string> fifos;
  std::vector<std::pair<std::string, int>> routes;  // and the status each answers with
};

class ServerRun {
 public:
  // prepare runs before the server starts, to put files into its folders.
  explicit ServerRun(const ServerCase& c,
                     const std::function<void(const ServerRun&)>& prepare = nullptr) {
    for (const std::string& f : c.fifos) make_fifo(path_of(f));
    // The setups folder must exist for the pilot to look into it.
    fs::create_directories(path_of("HOME/" + (ACC / "Setups").string()));
    if (prepare) prepare(*this);
    Env extra = c.env;
    // config.json may be a FIFO: the port comes from here.
    extra["KV_HTTP_PORT"] = std::to_string(free_port());
    extra["KV_ACC_PORT"] = std::to_string(free_port());
    extra["KV_SHM_PREFIX"] = "kv-kept-" + std::to_string(::getpid()) + "-" + c.name + "-";
    extra.emplace("KV_LMU_PORT", std::to_string(env_.closed_lmu_port()));
    child_.emplace(SERVER, c.args, env_.env(extra), env_.root() / "server.out");
  }
  fs::path path_of(const std::string& f) const {
    return f.starts_with("HOME/") ? env_.root() / "home" / f.substr(5) : env_.data() / f;
  }
  // The port once the server has logged it, 0 when it did not within the time.
  int wait_port() {
    wait_until(
        [&] {
          if (!child_->running()) return true;
          port_ = logged_port(child_->out());
          return port_ != 0;
        },
        10.0);
    return port_;
  }
  Child& child() { return *child_; }
  ServerEnv& env() { return env_; }

 private:
  ServerEnv env_;
  std::optional<Child> child_;
  int port_ = 0;
};

// Every kept file of both server modes, and ACC's broadcasting.json and setups, with a FIFO in
// its place: the server starts, every route that reads one answers, and SIGTERM ends it within
// two seconds. An open that waited for a FIFO's writer would hang the route for good (and,
// in /api/telemetry, the recorder's index lock with it, so /api/trackmap too) and the stop.
TEST(KeptFileFifo, ServerAnswersAndStopsInBothModes) {
  const std::string setup =
      "HOME/" + (ACC / "Setups" / "bmw_m4_gt3" / "monza" / "fast.json").string();
  const std::string bc = "HOME/" + (ACC / "Config" / "broadcasting.json").string();
  const std::vector<ServerCase> cases = {
      {"pilot",
       {"--pilot", "--no-browser"},
       {},
       {"config.json", "ui.json", "presets.json", "overlay.log", "fuel_history.json",
        "telemetry/_index", "telemetry/x.json", "telemetry/20261217-120000_monza.json",
        "references/bmw_m4_gt3__monza.json", "trackmaps/monza.json", "cache/pilots.json", bc,
        setup},
       {{"/api/telemetry", 200},
        {"/api/telemetry/x.json", 404},  // unreadable: as if it were not there
        {"/api/trackmap?track=monza", 200},
        {"/api/ref?car=bmw_m4_gt3&track=monza", 200},
        {"/api/ref/full?car=bmw_m4_gt3&track=monza", 200},
        {"/api/fuel", 200},
        {"/api/setups", 200},
        {"/api/setups/file?car=bmw_m4_gt3&track=monza&name=fast", 404},
        {"/api/presets", 200},
        {"/api/ui", 200},
        {"/api/state", 200},
        {"/api/telemetry", 200}}},
      {"broadcast",
       {"--no-browser"},
       {{"KV_GAME", "acc"}},
       {"config.json", "ui.json", "presets.json", "overlay.log", "cache/pilots.json", bc},
       {{"/api/state", 200}, {"/api/presets", 200}, {"/api/ui", 200}, {"/api/results/last", 200}}},
  };
  std::vector<std::unique_ptr<ServerRun>> runs;
  for (const ServerCase& c : cases) runs.push_back(std::make_unique<ServerRun>(c));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ServerCase& c = cases[i];
    ServerRun& run = *runs[i];
    const int port = run.wait_port();
    ASSERT_NE(port, 0) << c.name << ": the server never listened\n"
                       << run.child().out() << run.child().err();
    // The site is a closed port: its first failure reads the pilots' cache, a FIFO here.
    EXPECT_TRUE(wait_until(
        [&] { return run.child().out().find("KORVELTA недоступен") != std::string::npos; }, 5.0))
        << c.name;
    for (const auto& [route, status] : c.routes)
      EXPECT_EQ(get_status(port, route), status) << c.name << " " << route;
    EXPECT_TRUE(run.child().running()) << c.name;
    EXPECT_LT(stop_time(run.child()), STOP_S) << c.name;
    EXPECT_EQ(run.child().poll(), 0) << c.name;
    // An unreadable kept file stays as it is: nothing replaced any of them.
    for (const std::string& f : c.fifos) {
      std::error_code ec;
      EXPECT_TRUE(fs::is_fifo(run.path_of(f), ec)) << c.name << " " << f;
    }
  }
}

// The bridge with FIFOs at ACC's broadcasting.json, its own log and the input-state file:
// it reports the unreadable settings, and ends on quit and on SIGTERM within two seconds.
TEST(KeptFileFifo, BridgeReportsAndEndsOnQuitAndSignal) {
  for (const bool by_signal : {false, true}) {
    kvtest::TempDir home;
    make_fifo(home / ACC / "Config" / "broadcasting.json");
    make_fifo(home / "KORVELTA Race Control" / "rc-bridge.log");
    make_fifo(home / "input.json");
    auto made = std::make_unique<kvbridge::Bridge>(
        std::vector<std::string>{"--ipc", "--game", "acc", "--no-shm"},
        std::map<std::string, std::string>{{"HOME", home.path().string()},
                                           {"APPDATA", home.path().string()},
                                           {"USERPROFILE", home.path().string()},
                                           {"XDG_CONFIG_HOME", (home / ".config").string()},
                                           {"KV_INPUT_STATE", (home / "input.json").string()}});
    auto status = made->until_type("status", ANSWER_S);
    ASSERT_TRUE(status) << made->err();
    EXPECT_NE((*status)["message"].get<std::string>().find("broadcasting.json"), std::string::npos)
        << status->dump();
    const auto t0 = std::chrono::steady_clock::now();
    if (by_signal)
      ::kill(made->pid(), SIGTERM);
    else
      made->send(R"({"cmd":"quit"})");
    EXPECT_EQ(made->wait(STOP_S), 0) << (by_signal ? "SIGTERM" : "quit");
    EXPECT_LT(seconds_since(t0), STOP_S);
  }
}

// The livery program's --serve with FIFOs at its config.json, installed.json and app.log and
// at ACC's menuSettings.json and a car file: it prints its port line, the operations that
// read them answer, and SIGTERM ends it within two seconds.
TEST(KeptFileFifo, LiveryServesAndStops) {
  kvtest::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path home = dir / "home";
  for (const fs::path& f :
       {data / "config.json", data / "installed.json", data / "app.log",
        home / ACC / "Config" / "menuSettings.json", home / ACC / "Customs" / "Cars" / "x.json"})
    make_fifo(f);
  fs::create_directories(home / ACC / "Customs" / "Liveries");
  Child child(LIVERY, {"--serve", "--port", "0"}, livery_env(dir.path(), home, data),
              dir / "out.txt");
  int port = 0;
  wait_until([&] {
    const std::string out = child.out();
    if (out.find('\n') == std::string::npos) return !child.running();
    port = Json::parse(out.substr(0, out.find('\n')))["port"].get<int>();
    return true;
  });
  ASSERT_GT(port, 0) << child.err();
  for (const char* op : {"acc_status", "get_local", "get_sync", "init"}) {
    const Reply r =
        request(port, "POST", std::string("/api/") + op, "", {{"X-KV-Key", LIVERY_KEY}});
    EXPECT_EQ(r.status, 200) << op << " " << r.raw;
  }
  EXPECT_LT(stop_time(child), STOP_S);
  EXPECT_EQ(child.poll(), 0);
}

// What kill -9 leaves behind in the server's folders goes at the next start: temporaries of
// a writer that is gone, and those of any writer from long ago. A fresh temporary of a live
// writer (another server sharing the folder) and every user file stay.
TEST(StaleTemporaries, ServerRemovesOnlyItsOwnStaleOnesAtStart) {
  const std::string gone = std::to_string(gone_pid());
  const std::string alive = std::to_string(::getpid());
  const std::string hex = ".0123456789abcdef.tmp";
  struct Case {
    std::string path;  // as ServerRun::path_of takes it
    int age_s;
    bool removed;
  };
  const std::string setups = "HOME/" + (ACC / "Setups" / "bmw_m4_gt3" / "monza").string() + "/";
  const std::vector<Case> cases = {
      {"config.json.kv-" + gone + hex, 0, true},
      {"ui.json.kv-" + gone + hex, 0, true},
      {"presets.json" + hex, 3600, true},  // an earlier version's
      {"fuel_history.json.kv-" + alive + hex, 3600, true},
      {"telemetry/20261217-120000_monza.json.kv-" + gone + hex, 0, true},
      {"telemetry/_index.kv-" + gone + hex, 0, true},
      {"trackmaps/monza.json.kv-" + gone + hex, 0, true},
      {"references/bmw_m4_gt3__monza.json.kv-" + gone + hex, 0, true},
      {"cache/pilots.json.kv-" + gone + hex, 0, true},
      {"setup-backups/bmw_m4_gt3/monza/fast-20261217-120000.json.kv-" + gone + hex, 0, true},
      {setups + "fast.json.kv-" + gone + hex, 0, true},
      {setups + "fast.json.kv-" + alive + hex, 0, false},  // a live writer's, fresh
      {"ui.json.kv-" + alive + hex, 0, false},
      {"presets.json.fedcba9876543210.tmp", 0, false},  // an earlier version's, fresh
      {setups + "fast.json", 3600, false},
      {setups + "notes.tmp", 3600, false},
      {setups + "fast.json.0123456789abcdef.tmp.txt", 3600, false},
      {"telemetry/my.kv-" + gone + ".tmp", 3600, false},
      {"cache/readme.txt", 3600, false},
  };
  ServerRun run({"stale", {"--pilot", "--no-browser"}, {}, {}, {}}, [&](const ServerRun& r) {
    for (const Case& k : cases) put(r.path_of(k.path), "left", k.age_s);
  });
  ASSERT_NE(run.wait_port(), 0) << run.child().out() << run.child().err();
  for (const Case& k : cases) EXPECT_EQ(!fs::exists(run.path_of(k.path)), k.removed) << k.path;
  EXPECT_LT(stop_time(run.child()), STOP_S);
}
// The livery program at start: its temporaries (one of them holding the protected token),
// the download of a killed pass and the staged files of a killed install go; a fresh download
// (another instance's), staged-like files outside the livery folders and user files stay.
// After logout no temporary that may hold the token is left in the data folder.
TEST(StaleTemporaries, LiveryRemovesItsLeftoversAtStartAndLogout) {
  kvtest::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path home = dir / "home";
  const fs::path liveries = home / ACC / "Customs" / "Liveries";
  const std::string gone = std::to_string(gone_pid());
  const std::string hex = ".0123456789abcdef.tmp";
  struct Case {
    fs::path path;
    int age_s;
    bool removed;
  };
  const std::vector<Case> cases = {
      {data / ("config.json.kv-" + gone + hex), 0, true},
      {data / ("config.json" + hex), 3600, true},
      {data / ("installed.json.kv-" + gone + hex), 0, true},
      {home / ACC / "Customs" / "Cars" / ("x.json.kv-" + gone + hex), 0, true},
      {data / "cache" / "dl-0123456789abcdef.zip", 3600, true},
      {data / "cache" / "dl-fedcba9876543210.zip", 0, false},  // a download going on
      {data / "cache" / "dl-mine.zip", 3600, false},
      {liveries / "KV_Team" / ".decals.png.part-0123abcd", 3600, true},
      {liveries / "KV_Team" / ".decals.png.part-89abcdef", 0, false},
      {liveries / "KV_Team" / "decals.png", 3600, false},
      {liveries / "KV_Team" / ".notes.part-xyz", 3600, false},
      {liveries / "Own" / ".decals.png.part-0123abcd", 3600, false},  // not a program's folder
      {data / "config.json.bak", 3600, false},
  };
  for (const Case& k : cases) put(k.path, "{\"token\": \"blob\"}", k.age_s);
  Child child(LIVERY, {"--serve", "--port", "0"}, livery_env(dir.path(), home, data),
              dir / "out.txt");
  ASSERT_TRUE(wait_until([&] { return child.out().find('\n') != std::string::npos; }))
      << child.err();
  const int port = Json::parse(child.out().substr(0, child.out().find('\n')))["port"].get<int>();
  for (const Case& k : cases) EXPECT_EQ(!fs::exists(k.path), k.removed) << k.path;

  // A temporary that a killed save of another instance left while this one runs goes with
  // the logout.
  const fs::path late = data / ("config.json.kv-" + gone + ".00000000deadbeef.tmp");
  put(late, "{\"token\": \"blob\"}");
  EXPECT_EQ(request(port, "POST", "/api/logout", "", {{"X-KV-Key", LIVERY_KEY}}).status, 200);
  EXPECT_FALSE(fs::exists(late));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data, ec))
    EXPECT_FALSE(e.path().filename().string().starts_with("config.json.kv-")) << e.path();
  EXPECT_LT(stop_time(child), STOP_S);
}

}  // namespace kept_files
