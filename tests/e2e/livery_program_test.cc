// The real korvelta-livery-sync program: --serve as a host drives it (the key, the port line
// and port file, the request table, the parent watch), the self-test's report and codes, and
// the log. Tests that need a ui/ folder beside the program run a copy of it in a temporary
// folder, where it finds its resources beside itself.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/file.h"
#include "livery_sync/app/config.h"
#include "tests/e2e/http_harness.h"
#include "tests/sanitizers.h"
#include "tests/temp_dir.h"
#include "tools/lib/fake_site.h"
#include "tools/lib/loopback.h"

using namespace kvhttp;
namespace fs = std::filesystem;

namespace {

const std::string PROGRAM = KV_BINARY_DIR "/livery_sync/korvelta-livery-sync";
const std::string KEY = "0123456789abcdef";

// A home of its own for one run of the program: data folder, HOME, key folder, runtime folder.
class LiveryEnv {
 public:
  LiveryEnv() {
    for (const char* d : {"home", "data", "state", "run"}) fs::create_directories(dir / d);
    fs::permissions(dir / "run", fs::perms::owner_all);
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    std::map<std::string, std::string> e = {{"HOME", (dir / "home").string()},
                                            {"KV_LIVERY_SYNC_HOME", (dir / "data").string()},
                                            {"XDG_STATE_HOME", (dir / "state").string()},
                                            {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                            {"PATH", "/usr/bin:/bin"}};
    for (auto& [k, v] : more) e[k] = v;
    return e;
  }
  // A copy of the program with a ui/ folder beside it (index.html only when given).
  std::string program_with_ui(const std::string& index_html) {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin / "ui");
    fs::copy_file(PROGRAM, bin / "korvelta-livery-sync", fs::copy_options::overwrite_existing);
    if (!index_html.empty()) kvtest_put(bin / "ui" / "index.html", index_html);
    kvtest_put(bin / "ui" / "app.js", "console.log(1)");
    kvtest_put(bin / "ui" / "mock.js", "mock");
    return (bin / "korvelta-livery-sync").string();
  }
  // A copy of the program alone in a folder, as a user who copied only the binary has it.
  std::string program_alone() {
    const fs::path bin = dir / "alone";
    fs::create_directories(bin);
    fs::copy_file(PROGRAM, bin / "korvelta-livery-sync", fs::copy_options::overwrite_existing);
    return (bin / "korvelta-livery-sync").string();
  }
  static void kvtest_put(const fs::path& p, const std::string& text) {
    ASSERT_TRUE(base::write_file_atomic(p, text));
  }
  std::string log() const { return slurp(dir / "data" / "app.log"); }

  kvtest::TempDir dir;
};

// The port of the port line on a child's standard output, once it is there.
int port_of(Child& child) {
  int port = 0;
  wait_until([&] {
    const std::string out = child.out();
    if (out.find('\n') == std::string::npos) return !child.running();
    port = Json::parse(out.substr(0, out.find('\n')))["port"].get<int>();
    return true;
  });
  return port;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST(LiveryServe, KeyOfFifteenCharactersExitsTwoWithoutPortLine) {
  LiveryEnv e;
  for (const auto& extra : std::vector<std::map<std::string, std::string>>{
           {{"KV_LIVERY_KEY", KEY.substr(0, 15)}}, {}, {{"KV_LIVERY_KEY", ""}}}) {
    Child child(PROGRAM, {"--serve", "--port", "0"}, e.env(extra), e.dir / "out.txt");
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait_exit(), 2);
    EXPECT_EQ(child.out(), "");
    // The reason reaches a terminal too, not only the log.
    EXPECT_EQ(child.err(), "--serve без KV_LIVERY_KEY\n");
  }
  EXPECT_NE(e.log().find(" ERROR main: --serve без KV_LIVERY_KEY"), std::string::npos) << e.log();
}

TEST(LiveryServe, SixteenCharactersServeThePortLineAndPortFile) {
  LiveryEnv e;
  const fs::path port_file = e.dir / "port.json";
  ASSERT_TRUE(base::write_file_atomic(port_file, "old content that is longer"));
  Child child(PROGRAM, {"--serve", "--port", "0"},
              e.env({{"KV_LIVERY_KEY", KEY}, {"KV_LIVERY_PORTFILE", port_file.string()}}),
              e.dir / "out.txt");
  const int port = port_of(child);
  ASSERT_GT(port, 0) << child.err();
  EXPECT_EQ(child.out(), "{\"port\": " + std::to_string(port) + "}\n");
  EXPECT_EQ(slurp(port_file), "{\"port\": " + std::to_string(port) + "}");
  EXPECT_EQ(request(port, "POST", "/api/get_sync", "", {{"X-KV-Key", KEY}}).json()["ok"], true);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
  const std::string log = e.log();
  EXPECT_NE(log.find(" INFO main: KORVELTA Livery Sync 1.1.0 запуск --serve --port 0"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" INFO serve: serve 127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_EQ(log.find("get_sync"), std::string::npos);  // no request is logged
}

TEST(LiveryServe, RequestTableThroughTheProgram) {
  LiveryEnv e;
  const std::string program =
      e.program_with_ui("<!doctype html><html><head><title>KV</title></head></html>");
  LiveryEnv::kvtest_put(e.dir / "data" / "config.json", "{}");
  Child child(program, {"--serve"}, e.env({{"KV_LIVERY_KEY", KEY}}), e.dir / "out.txt");
  const int port = port_of(child);
  ASSERT_GT(port, 0) << child.err();
  const std::string self = "127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string method, target, body;
    Fields fields;
    int status;
    std::string reply;  // "*" for any
  };
  const std::string other_port = "127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1);
  const std::vector<Case> cases = {
      {"GET", "/index.html", "", {{"Host", "localhost:" + std::to_string(port)}}, 403, ""},
      // Host names this service exactly: its address and its own port.
      {"GET", "/index.html", "", {{"Host", other_port}}, 403, ""},
      {"GET", "/index.html", "", {{"Host", "127.0.0.1"}}, 403, ""},
      {"POST",
       "/api/get_sync",
       "",
       {{"X-KV-Key", KEY}, {"Host", other_port}},
       403,
       R"({"ok":false,"error":"key"})"},
      {"POST",
       "/api/get_sync",
       "",
       {{"X-KV-Key", KEY}, {"Host", "127.0.0.1"}},
       403,
       R"({"ok":false,"error":"key"})"},
      // Two Host fields are refused before the Host rule, even when the first is right.
      {"GET", "/index.html", "", {{"Host", self}, {"Host", "evil.example"}}, 400, ""},
      {"POST", "/api/get_sync", "", {{"X-KV-Key", KEY}, {"Host", self}, {"Host", self}}, 400, ""},
      {"POST", "/api/get_sync", "", {}, 403, R"({"ok":false,"error":"key"})"},
      {"POST",
       "/api/get_sync",
       "",
       {{"X-KV-Key", KEY}, {"Host", "localhost:" + std::to_string(port)}},
       403,
       R"({"ok":false,"error":"key"})"},
      {"POST", "/api/get_sync", "{}", {{"X-KV-Key", KEY}}, 400, R"({"ok":false,"error":"args"})"},
      {"POST", "/api/_shutdown", "", {{"X-KV-Key", KEY}}, 404, R"({"ok":false,"error":"method"})"},
      {"GET", "/../config.json", "", {}, 404, ""},
      {"GET", "/mock.js", "", {}, 404, ""},
      {"GET", "/app.js?v=3", "", {}, 200, "console.log(1)"},
      {"POST", "/api/get_sync", "", {{"X-KV-Key", KEY}}, 200, "*"},
  };
  for (const Case& c : cases) {
    const Reply r = request(port, c.method, c.target, c.body, c.fields);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.reply != "*") {
      EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target;
    }
  }
  const Reply index = request(port, "GET", "/index.html");
  EXPECT_NE(index.body.find("<head><script src=\"serve-shim.js\"></script><title>"),
            std::string::npos)
      << index.body;
  EXPECT_EQ(request(port, "GET", "/").body, index.body);
  // The service never reads the data folder's settings as a file.
  EXPECT_EQ(request(port, "GET", "/../data/config.json").status, 404);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

// Connections that hold an unfinished request head wait in a budget of their own: the host's
// keyed call still answers at once.
TEST(LiveryServe, HalfOpenHeadsLeaveTheHostsCallItsRoom) {
  LiveryEnv e;
  Child child(PROGRAM, {"--serve"}, e.env({{"KV_LIVERY_KEY", KEY}}), e.dir / "out.txt");
  const int port = port_of(child);
  ASSERT_GT(port, 0) << child.err();
  const std::string half =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-a: ";
  HeldConnections heads(port, half, 300);
  ASSERT_TRUE(heads.all_connected());
  const auto t0 = std::chrono::steady_clock::now();
  const Reply r = request(port, "POST", "/api/get_sync", "", {{"X-KV-Key", KEY}});
  const double took = seconds_since(t0);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.json()["ok"], true) << r.body;
  EXPECT_LT(took, 1.0);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

// Connections that send a whole request head and then stall its body, held and coming back
// when dropped, in the three HTTP servers (the overlay's two modes and the livery program's
// --serve): the authorised command still answers at once, the overlay's event stream still
// opens, and a large upload that keeps coming still goes through meanwhile.
TEST(HttpServers, StalledBodiesLeaveTheAuthorisedCommandItsRoom) {
  const std::string control_key = "s3cret-key";
  const std::string toggle = R"({"cmd":"toggle","key":"tower"})";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(12'000'000 - 8, 'x');
  const std::string big_args = "[\"" + std::string(999'000, 'x') + "\"]";
  for (const std::string kind : {"broadcast", "pilot", "livery"}) {
    LiveryEnv e;
    std::optional<Child> livery;
    std::optional<Server> overlay;
    int port = 0;
    if (kind == "livery") {
      livery.emplace(PROGRAM, std::vector<std::string>{"--serve"}, e.env({{"KV_LIVERY_KEY", KEY}}),
                     e.dir / "out.txt");
      port = port_of(*livery);
    } else {
      Env env = {{"KV_ACC_PORT", std::to_string(free_port(SOCK_DGRAM))}};
      std::vector<std::string> args = {"--no-browser"};
      if (kind == "pilot") {
        env["KV_CONTROL_KEY"] = control_key;
        args.insert(args.begin(), "--pilot");
      }
      overlay.emplace(env, args);
      ASSERT_TRUE(overlay->up()) << overlay->child().err();
      port = overlay->port();
    }
    ASSERT_GT(port, 0) << kind;
    // The stalled request: a whole head the server takes, and the start of its body. Without
    // a control key the loopback director may command; with one (and for the livery program's
    // key) a peer without it is refused before its body, so it stalls a loopback-only upload
    // or comes with the key.
    const std::string head_start = "HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string stalled;
    std::function<Reply()> command, upload;
    if (kind == "broadcast") {
      stalled = "POST /api/cmd " + head_start + "Content-Length: 1000\r\n\r\n{\"cmd\":";
      command = [&] { return request(port, "POST", "/api/cmd", toggle); };
    } else if (kind == "pilot") {
      stalled =
          "POST /api/results/png " + head_start + "Content-Length: 1000\r\n\r\n" + png.substr(0, 8);
      command = [&] { return request(port, "POST", "/api/cmd", toggle, {{"X-Key", control_key}}); };
    } else {
      stalled = "POST /api/get_sync " + head_start + "X-KV-Key: " + KEY +
                "\r\nContent-Length: 1000\r\n\r\n[";
      command = [&] { return request(port, "POST", "/api/get_sync", "", {{"X-KV-Key", KEY}}); };
    }
    if (overlay) {
      upload = [&] { return request(port, "POST", "/api/results/png", png); };
    } else {
      upload = [&] {
        return request(port, "POST", "/api/get_sync", big_args, {{"X-KV-Key", KEY}});
      };
    }
    auto answers_at_once = [&](const std::string& while_) {
      const auto t0 = std::chrono::steady_clock::now();
      const Reply r = command();
      const double took = seconds_since(t0);
      EXPECT_EQ(r.status, 200) << kind << ", " << while_ << ": " << r.raw;
      const Json j = r.json();
      EXPECT_TRUE(j.is_object() && j["ok"] == true) << kind << ", " << while_ << ": " << r.body;
      // Far below the stalled bodies' time-outs: the command did not wait behind them. A
      // sanitized build on a busy machine takes longer for any request.
      EXPECT_LT(took, KV_SANITIZED ? 5.0 : 1.0) << kind << ", " << while_;
    };
    for (const int held : {256, 300}) {
      HeldConnections bodies(port, stalled, held);
      ASSERT_TRUE(bodies.all_connected()) << kind;
      answers_at_once(std::to_string(held) + " stalled bodies");
      if (overlay) {
        Sse events(port, "/events");
        EXPECT_TRUE(events.next(5.0).has_value()) << kind << ", " << held;
        EXPECT_EQ(events.head().status, 200) << kind << ", " << held << ": " << events.head().raw;
      }
    }
    HeldConnections bodies(port, stalled, 300, true);
    ASSERT_TRUE(wait_until([&] { return bodies.opened() > 600; }, KV_SANITIZED ? 60.0 : 10.0))
        << kind << ": " << bodies.opened();
    auto uploaded = std::async(std::launch::async, upload);
    answers_at_once("300 stalled bodies that reconnect");
    const Reply u = uploaded.get();
    EXPECT_EQ(u.status, 200) << kind << ": " << u.raw.substr(0, 200);
    if (livery) {
      const Json j = u.json();  // read whole: one argument too many
      EXPECT_TRUE(j.is_object() && j["code"] == "internal") << u.body.substr(0, 200);
      livery->signal(SIGTERM);
      EXPECT_EQ(livery->wait_exit(), 0);
    }
  }
}

// Under a low limit of open files, a soft one of 64 (which the programs raise to the hard one)
// or a hard one of 256, more stalled bodies than the limit allows leave the authorised command
// its room in the three HTTP servers: it is answered while the flood still holds connections,
// long before the stalls' time-out would free them.
TEST(HttpServers, AFloodBeyondALowLimitOfOpenFilesLeavesTheCommandItsRoom) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const std::string hard =
      own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  constexpr int FLOOD = 300;
  ASSERT_TRUE(own.rlim_cur > 2 * FLOOD) << own.rlim_cur;  // this test's own side of the flood
  const std::string control_key = "s3cret-key";
  const std::string toggle = R"({"cmd":"toggle","key":"tower"})";
  for (const std::string& limit : {"64:" + hard, std::string("256:256")}) {
    for (const std::string kind : {"broadcast", "pilot", "livery"}) {
      const std::string what = kind + " under --nofile=" + limit;
      const std::vector<std::string> launcher = {"/usr/bin/prlimit", "--nofile=" + limit, "--"};
      LiveryEnv e;
      std::optional<Child> livery;
      std::optional<Server> overlay;
      int port = 0;
      if (kind == "livery") {
        std::vector<std::string> args(launcher.begin() + 1, launcher.end());
        args.insert(args.end(), {PROGRAM, "--serve"});
        livery.emplace(launcher.front(), args, e.env({{"KV_LIVERY_KEY", KEY}}), e.dir / "out.txt");
        port = port_of(*livery);
      } else {
        Env env = {{"KV_ACC_PORT", std::to_string(free_port(SOCK_DGRAM))}};
        std::vector<std::string> args = {"--no-browser"};
        if (kind == "pilot") {
          env["KV_CONTROL_KEY"] = control_key;
          args.insert(args.begin(), "--pilot");
        }
        overlay.emplace(env, args, nullptr, launcher);
        ASSERT_TRUE(overlay->up()) << what << ": " << overlay->child().err();
        port = overlay->port();
      }
      ASSERT_GT(port, 0) << what;
      // A whole head and the start of a body too large to be read with it: each waits for its
      // body (30 s) on a thread of its own.
      const std::string head_start = "HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
      std::string stalled;
      std::function<Reply()> command;
      if (kind == "broadcast") {
        stalled = "POST /api/cmd " + head_start + "Content-Length: 200000\r\n\r\n{\"cmd\":";
        command = [&] { return request(port, "POST", "/api/cmd", toggle); };
      } else if (kind == "pilot") {
        stalled = "POST /api/results/png " + head_start + "Content-Length: 1000000\r\n\r\n\x89PNG";
        command = [&] {
          return request(port, "POST", "/api/cmd", toggle, {{"X-Key", control_key}});
        };
      } else {
        stalled = "POST /api/get_sync " + head_start + "X-KV-Key: " + KEY +
                  "\r\nContent-Length: 1000000\r\n\r\n[";
        command = [&] { return request(port, "POST", "/api/get_sync", "", {{"X-KV-Key", KEY}}); };
      }
      HeldConnections flood(port, stalled, FLOOD);
      ASSERT_TRUE(flood.all_connected()) << what;
      for (int i = 0; i < 3; ++i) {
        const Reply r = command();
        EXPECT_EQ(r.status, 200) << what << ", " << i << ": " << r.raw;
        const Json j = r.json();
        EXPECT_TRUE(j.is_object() && j["ok"] == true) << what << ", " << i << ": " << r.body;
        // Answered while the flood still holds its connections, and within request()'s wait of
        // 15 s, before the stalled bodies' time-out of 30 s could have let any of them go.
        EXPECT_GT(flood.held(), 0) << what << ", " << i;
      }
      if (livery) {
        livery->signal(SIGTERM);
        EXPECT_EQ(livery->wait_exit(), 0) << what;
      }
    }
  }
}

// At every limit of open files the three HTTP servers start with, however low, a command gets
// in while a page streams and another loads: the overlay's /events (twice: one more than the
// least limit lets stream) beside /api/state, the livery service's page. Below the least limit
// that keeps a command its room beside them (33), a program does not start, and says what its
// limit is and how to raise it.
TEST(HttpServers, AtEveryLimitOfOpenFilesTheyStartWithACommandGetsIn) {
  struct Case {
    int limit;
    bool starts;
  };
  const Case cases[] = {{24, false}, {32, false}, {33, true}, {40, true}};
  const std::string toggle = R"({"cmd":"toggle","key":"tower"})";
  for (const std::string kind : {"broadcast", "pilot", "livery"}) {
    for (const Case& c : cases) {
      const std::string n = std::to_string(c.limit);
      const std::string what = kind + " under --nofile=" + n + ":" + n;
      const std::vector<std::string> launcher = {"/usr/bin/prlimit", "--nofile=" + n + ":" + n,
                                                 "--"};
      LiveryEnv e;
      std::optional<Child> livery;
      std::optional<Server> overlay;
      if (kind == "livery") {
        std::vector<std::string> args(launcher.begin() + 1, launcher.end());
        args.insert(args.end(), {e.program_with_ui("<html><head></head></html>"), "--serve"});
        livery.emplace(launcher.front(), args, e.env({{"KV_LIVERY_KEY", KEY}}), e.dir / "out.txt");
      } else {
        std::vector<std::string> args = {"--no-browser"};
        if (kind == "pilot") args.insert(args.begin(), "--pilot");
        overlay.emplace(Env{{"KV_ACC_PORT", std::to_string(free_port(SOCK_DGRAM))}}, args, nullptr,
                        launcher);
      }
      Child& child = livery ? *livery : overlay->child();
      if (!c.starts) {
        EXPECT_EQ(child.wait_exit(15), livery ? 2 : 1) << what << "\n" << child.out();
        EXPECT_NE(child.err().find("лимит открытых файлов — " + n +
                                   ", а нужно не меньше 33, чтобы команды всегда проходили: "
                                   "подними его перед запуском (ulimit -n 1024; "),
                  std::string::npos)
            << what << "\n"
            << child.err();
        if (livery)
          EXPECT_EQ(child.out(), "") << what;  // no port line: the service did not start
        else
          EXPECT_EQ(child.out().find("Пульт режиссёра"), std::string::npos) << what;
        continue;
      }
      const int port = livery ? port_of(*livery) : overlay->port();
      ASSERT_GT(port, 0) << what << "\n" << child.err();
      std::optional<Sse> streams[2];
      if (!livery) {
        for (auto& stream : streams) {
          stream.emplace(port, "/events");
          stream->next(5.0);  // the first one streams; the second may be refused
        }
        ASSERT_EQ(streams[0]->head().status, 200) << what;
      }
      for (int i = 0; i < 3; ++i) {
        const Reply page = request(port, "GET", livery ? "/" : "/api/state");
        EXPECT_EQ(page.status, 200) << what << ", " << i << ": " << page.raw;
        const Reply r = livery ? request(port, "POST", "/api/get_sync", "", {{"X-KV-Key", KEY}})
                               : request(port, "POST", "/api/cmd", toggle);
        EXPECT_EQ(r.status, 200) << what << ", " << i << ": " << r.raw;
        const Json j = r.json();
        EXPECT_TRUE(j.is_object() && j["ok"] == true) << what << ", " << i << ": " << r.body;
      }
      if (livery) {
        livery->signal(SIGTERM);
        EXPECT_EQ(livery->wait_exit(), 0) << what;
      }
    }
  }
}

TEST(LiveryServe, EndsSoonAfterTheHostProcess) {
  LiveryEnv e;
  Child host("/bin/sleep", {"3"}, {}, e.dir / "sleep.txt");
  ASSERT_TRUE(host.started());
  const auto started = std::chrono::steady_clock::now();
  Child child(PROGRAM, {"--serve"},
              e.env({{"KV_LIVERY_KEY", KEY}, {"KV_PARENT_PID", std::to_string(host.pid())}}),
              e.dir / "out.txt");
  ASSERT_GT(port_of(child), 0) << child.err();
  // The host is a child of this test, so it is gone only once reaped here.
  ASSERT_TRUE(host.wait_exit(10).has_value());
  EXPECT_EQ(child.wait_exit(5), 0);
  const double took = seconds_since(started);
  EXPECT_GT(took, 2.5);
  EXPECT_LT(took, 5.5);
}

// The host's end, or SIGTERM, takes the service with it within a second also while site
// requests hang: a pass and a catalogue call both wait on a catalogue that the site holds back.
TEST(LiveryServe, EndsWithinASecondOfItsHostWhileTheSiteStalls) {
  tools::fake_site::FakeSite site;
  site.start();
  site.set_delay("/api/liveries", 60000);
  for (const bool host_ends : {true, false}) {
    LiveryEnv e;
    LiveryEnv::kvtest_put(e.dir / "data" / "config.json",
                          R"({"site_url": ")" + site.base_url() +
                              R"(", "sync_on_start": false, "auto_sync": false})");
    const fs::path acc = e.dir / "home" / "Documents" / "Assetto Corsa Competizione";
    fs::create_directories(acc / "Customs" / "Cars");
    fs::create_directories(acc / "Customs" / "Liveries");
    Child host("/bin/sleep", {"60"}, {}, e.dir / "sleep.txt");
    ASSERT_TRUE(host.started());
    std::map<std::string, std::string> more = {{"KV_LIVERY_KEY", KEY}};
    if (host_ends) more["KV_PARENT_PID"] = std::to_string(host.pid());
    Child child(PROGRAM, {"--serve"}, e.env(more), e.dir / "out.txt");
    const int port = port_of(child);
    ASSERT_GT(port, 0) << child.err();
    const std::size_t before = site.requests_to("/api/liveries").size();
    EXPECT_EQ(
        request(port, "POST", "/api/start_sync", R"(["all"])", {{"X-KV-Key", KEY}}).json()["ok"],
        true);
    std::jthread waiting([port] {
      (void)request(port, "POST", "/api/get_catalog", "", {{"X-KV-Key", KEY}});
    });
    ASSERT_TRUE(wait_until([&] { return site.requests_to("/api/liveries").size() >= before + 2; }))
        << e.log();
    const auto ended = std::chrono::steady_clock::now();
    if (host_ends) {
      host.signal(SIGKILL);
      ASSERT_TRUE(host.wait_exit().has_value());
    } else {
      child.signal(SIGTERM);
    }
    EXPECT_EQ(child.wait_exit(10), 0) << child.err();
    EXPECT_LT(seconds_since(ended), 1.0) << (host_ends ? "host ended" : "SIGTERM");
  }
}

// The folder the host's dialog chose (or the user typed) is taken as the ACC folder, also
// before ACC has made anything in it; it is stored in the settings.
TEST(LiveryServe, TakesTheAccFolderTheHostChose) {
  LiveryEnv e;
  const fs::path chosen = e.dir / "Games" / "ACC";
  fs::create_directories(chosen);
  Child child(PROGRAM, {"--serve"}, e.env({{"KV_LIVERY_KEY", KEY}}), e.dir / "out.txt");
  const int port = port_of(child);
  ASSERT_GT(port, 0) << child.err();
  const Json bad =
      request(port, "POST", "/api/pick_acc_dir", R"(["Games/ACC"])", {{"X-KV-Key", KEY}}).json();
  EXPECT_EQ(bad["code"], "acc_missing") << bad.dump();
  const Json r = request(port, "POST", "/api/pick_acc_dir", Json::array({chosen.string()}).dump(),
                         {{"X-KV-Key", KEY}})
                     .json();
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["acc"]["root"], chosen.string());
  EXPECT_EQ(r["acc"]["exists"], true);
  EXPECT_EQ(Json::parse(slurp(e.dir / "data" / "config.json"))["acc_dir"], chosen.string());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(LiveryServe, ParentIdThatIsNotAProcessOrNotANumber) {
  LiveryEnv e;
  // An id that names no process: the service runs on until it is stopped otherwise.
  Child gone(PROGRAM, {"--serve"}, e.env({{"KV_LIVERY_KEY", KEY}, {"KV_PARENT_PID", "2147483646"}}),
             e.dir / "a.txt");
  ASSERT_GT(port_of(gone), 0) << gone.err();
  EXPECT_FALSE(gone.wait_exit(1).has_value());
  gone.signal(SIGTERM);
  EXPECT_EQ(gone.wait_exit(), 0);
  // Not a whole number: the service does not start.
  Child bad(PROGRAM, {"--serve"}, e.env({{"KV_LIVERY_KEY", KEY}, {"KV_PARENT_PID", "12x"}}),
            e.dir / "b.txt");
  EXPECT_EQ(bad.wait_exit(), 2);
  EXPECT_EQ(bad.out(), "");
  EXPECT_EQ(bad.err(), "KV_PARENT_PID не число: 12x\n");
}

TEST(LiverySelftest, CodesOfTheInterfaceFileAndTheSite) {
  struct Case {
    std::string index_html;
    std::vector<std::string> extra;
    int code;
  };
  const std::vector<Case> cases = {
      {"", {}, 1},  // the first code set stays, though the site is down too
      {"<html><head></head></html>", {}, 3},
      {"", {"--uitest", "report.json"}, 1},  // --selftest wins over --uitest
      {"", {"--serve"}, 1},                  // and over --serve
  };
  for (const Case& c : cases) {
    LiveryEnv e;
    const std::string program = e.program_with_ui(c.index_html);
    std::vector<std::string> args = {"--selftest", "--site", "http://127.0.0.1:1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Child child(program, args, e.env({{"KV_LIVERY_KEY", KEY}}), e.dir / "out.txt");
    EXPECT_EQ(child.wait_exit(30), c.code) << child.out() << child.err();
    const std::string out = child.out();
    const std::string last = "result: FAIL " + std::to_string(c.code) + "\n";
    EXPECT_TRUE(out.ends_with(last)) << out;
    EXPECT_TRUE(out.starts_with("KORVELTA Livery Sync 1.1.0 — selftest\n")) << out;
    const std::string ui_line = "ui: " + (e.dir / "bin" / "ui" / "index.html").string() +
                                " exists=" + (c.index_html.empty() ? "False" : "True") + "\n";
    EXPECT_NE(out.find(ui_line), std::string::npos) << out;
    EXPECT_NE(out.find("\nsite: http://127.0.0.1:1\n/api/app/version: ОШИБКА 0 "),
              std::string::npos)
        << out;
    // No ACC folder in this home: the catalogue, not a dry run.
    EXPECT_NE(out.find("acc root: " + (e.dir / "home" / "Documents").string()), std::string::npos);
    EXPECT_NE(out.find("\n/api/liveries: ОШИБКА 0 "), std::string::npos) << out;
    // The report in the data folder, with CR LF line ends.
    const std::string stored = slurp(e.dir / "data" / "selftest.txt");
    EXPECT_TRUE(stored.ends_with("result: FAIL " + std::to_string(c.code) + "\r\n")) << stored;
    EXPECT_FALSE(fs::exists(e.dir / "report.json"));
  }
}

// The runtime line says whether the program runs as delivered: from a laid-out folder (ui/
// beside it, or in ../share/korvelta) it does, from its build folder it does not.
TEST(LiverySelftest, RuntimeLineTellsAnInstalledCopyFromTheBuildFolder) {
  LiveryEnv e;
  const std::string beside = e.program_with_ui("<html><head></head></html>");
  const fs::path prefix = e.dir / "prefix";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share" / "korvelta" / "ui");
  fs::copy_file(PROGRAM, prefix / "bin" / "korvelta-livery-sync");
  LiveryEnv::kvtest_put(prefix / "share" / "korvelta" / "ui" / "index.html", "<html></html>");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {PROGRAM, "False"},
      {beside, "True"},
      {(prefix / "bin" / "korvelta-livery-sync").string(), "True"}};
  for (const auto& [program, installed] : cases) {
    Child child(program, {"--selftest", "--site", "http://127.0.0.1:1"}, e.env(),
                e.dir / "out.txt");
    ASSERT_TRUE(child.wait_exit(30).has_value()) << program;
    const std::vector<std::string> lines = lines_of(child.out());
    ASSERT_GT(lines.size(), 2u) << child.out();
    EXPECT_TRUE(lines[1].starts_with("runtime: ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(", installed=" + installed)) << program << ": " << lines[1];
  }
}

// The stored token goes to the configured site only: --site names another address, which is
// probed without it; the configured site gets it and the dry run of the user's races.
TEST(LiverySelftest, TokenGoesOnlyToTheConfiguredSite) {
  LiveryEnv e;
  tools::fake_site::FakeSite configured, other;
  configured.start();
  other.start();
  for (tools::fake_site::FakeSite* site : {&configured, &other}) {
    tools::fake_site::Livery l;
    l.folder = "KV_Probe";
    l.members = {{"decals.png", "png"}};
    site->add_livery(l);
  }
  {
    livery::Config config(e.dir / "data" / "config.json",
                          base::platform::SecretStore(e.dir / "state" / "korvelta-secrets"));
    ASSERT_TRUE(config.update(livery::ojson{{"site_url", configured.base_url()}}));
    ASSERT_TRUE(config.set_login("tok-fake-1", livery::ojson{{"id", 7}, {"name", "red fox"}}));
  }
  const fs::path acc = e.dir / "acc";
  fs::create_directories(acc / "Customs" / "Cars");
  fs::create_directories(acc / "Customs" / "Liveries");
  const std::string program = e.program_with_ui("<html><head></head></html>");

  Child probe(program,
              {"--selftest", "--site", other.base_url(), "--acc-dir", acc.string(), "--out",
               (e.dir / "probe.txt").string()},
              e.env(), e.dir / "probe.out");
  EXPECT_EQ(probe.wait_exit(30), 0) << probe.out();
  EXPECT_NE(probe.out().find("logged in: True\nsite: " + other.base_url() + "\n"),
            std::string::npos)
      << probe.out();
  EXPECT_NE(probe.out().find("dry-run (all): всего 1, {\"created\": 1, \"updated\": 0, "
                             "\"unchanged\": 0, \"skipped\": 0, \"error\": 0, \"removed\": 0}\n"
                             "  created   KV_Probe  \n"),
            std::string::npos)
      << probe.out();
  EXPECT_EQ(slurp(e.dir / "probe.txt").find("result: OK\r\n"),
            slurp(e.dir / "probe.txt").size() - 12);
  EXPECT_FALSE(other.requests().empty());
  for (const tools::fake_site::Recorded& r : other.requests())
    EXPECT_EQ(r.header("Authorization"), "") << r.target;
  EXPECT_TRUE(configured.requests().empty());

  Child own(program, {"--selftest", "--acc-dir", acc.string()}, e.env(), e.dir / "own.out");
  EXPECT_EQ(own.wait_exit(30), 0) << own.out();
  EXPECT_NE(own.out().find("dry-run (races): "), std::string::npos) << own.out();
  ASSERT_TRUE(configured.last("/api/liveries"));
  EXPECT_EQ(configured.last("/api/liveries")->header("Authorization"), "Bearer tok-fake-1");
  // The self-test changes neither the ACC folder nor the registry.
  EXPECT_TRUE(fs::is_empty(acc / "Customs" / "Liveries"));
  EXPECT_FALSE(fs::exists(e.dir / "data" / "installed.json"));
}

// A plain start where no window can open says why on the terminal, not only in the log.
// What the program says when it cannot start or cannot do its job is Russian, with the
// system's or the parser's own words kept in brackets.
TEST(LiveryStart, FailuresAreSaidInRussianWithTheirDetail) {
  int taken = 0;
  const int holder = tools::loopback::bind_loopback(SOCK_STREAM, &taken);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(LiveryEnv&)> prepare;
    int code;
    std::string said;  // on standard error
  };
  const std::vector<Case> cases = {
      {"data folder is a file",
       {"--selftest"},
       [](LiveryEnv& e) {
         fs::remove_all(e.dir / "data");
         LiveryEnv::kvtest_put(e.dir / "data", "x");
       },
       2,
       "KORVELTA Livery Sync: папка данных: на месте папки — файл ("},
      {"bad value of a known option",
       {"--serve", "--port", "abc"},
       {},
       2,
       "KORVELTA Livery Sync: недопустимое значение параметра (Value abc not in range 0 to "
       "65535)\nСправка: --help\n"},
      {"port taken",
       {"--serve", "--port", std::to_string(taken)},
       {},
       2,
       "порт уже занят другой программой (127.0.0.1:" + std::to_string(taken) +
           ": Address already in use)"},
      {"log is a folder",
       {"--selftest", "--site", "http://127.0.0.1:1"},
       [](LiveryEnv& e) { fs::create_directories(e.dir / "data" / "app.log"); },
       3,
       "KORVELTA Livery Sync: лог не пишется: на месте файла — папка ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveryEnv e;
    if (c.prepare) c.prepare(e);
    Child child(PROGRAM, c.args, e.env({{"KV_LIVERY_KEY", KEY}}), e.dir / "out.txt");
    EXPECT_EQ(child.wait_exit(30), c.code) << child.out() << child.err();
    EXPECT_NE(child.err().find(c.said), std::string::npos) << child.err();
  }
  ::close(holder);

  // The usage in Russian; an option it does not know is ignored.
  LiveryEnv e;
  Child help(PROGRAM, {"--frobnicate", "--help"}, e.env(), e.dir / "help.txt");
  EXPECT_EQ(help.wait_exit(20), 0) << help.err();
  EXPECT_NE(help.out().find("Запуск: KORVELTA Livery Sync [ПАРАМЕТРЫ]"), std::string::npos)
      << help.out();
  EXPECT_NE(help.out().find("-h,--help"), std::string::npos) << help.out();
  EXPECT_NE(help.out().find("эта справка"), std::string::npos) << help.out();
  // Each option for the user on its line with its text; those for hosts and tests are hidden.
  const std::pair<std::string, std::string> options[] = {
      {"--selftest", "проверка без окна: пути + пробная синхронизация"},
      {"--site", "адрес сайта для --selftest"},
      {"--acc-dir", "папка ACC для --selftest"},
      {"--out", "куда записать отчёт --selftest"},
      {"--debug", "инструменты разработчика WebView2"},
  };
  for (const auto& [option, text] : options) {
    const std::string out = help.out();
    const auto at = out.find("  " + option + " ");
    ASSERT_NE(at, std::string::npos) << option << "\n" << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(text), std::string::npos) << line;
  }
  for (const char* hidden : {"--uitest", "--serve", "--port"})
    EXPECT_EQ(help.out().find(hidden), std::string::npos) << hidden << "\n" << help.out();
  EXPECT_EQ(help.out().find("Print this help"), std::string::npos) << help.out();

  // The self-test: the site's failure in our words, an absent value in ours too.
  LiveryEnv s;
  const fs::path acc = s.dir / "acc";
  fs::create_directories(acc / "Customs" / "Cars");
  Child test(PROGRAM, {"--selftest", "--site", "http://127.0.0.1:1", "--acc-dir", acc.string()},
             s.env(), s.dir / "selftest.txt");
  EXPECT_EQ(test.wait_exit(30), 3) << test.out() << test.err();
  EXPECT_NE(test.out().find("menuSettings: texDDS=нет texCap=нет\n"), std::string::npos)
      << test.out();
  EXPECT_NE(test.out().find("Нет связи с сайтом: не удалось подключиться (Couldn't connect to "
                            "server)"),
            std::string::npos)
      << test.out();
  EXPECT_EQ(test.out().find("None"), std::string::npos) << test.out();
}

TEST(LiveryStart, NoWindowSaysWhyOnStandardError) {
  LiveryEnv e;
  Child child(PROGRAM, {}, e.env(), e.dir / "out.txt");  // no DISPLAY in this environment
  EXPECT_EQ(child.wait_exit(20), 1);
  EXPECT_EQ(child.out(), "");
#if KV_WINDOW_TESTS
  const std::string why = "нет экрана для окна\n";
#else
  const std::string why = "эта сборка без окна: запусти с --serve\n";
#endif
  EXPECT_NE(child.err().find(why), std::string::npos) << child.err();
  EXPECT_NE(e.log().find(" ERROR main: " + why), std::string::npos) << e.log();
}

// A kept file of the program that is there but cannot be used: a warning on the terminal and
// in app.log naming it, the defaults (or an empty registry) meanwhile, and its bytes kept
// beside it by the first change that writes over it. A missing file stays silent.
TEST(LiveryKeptFiles, BrokenFileWarnsAndItsBytesSurviveTheNextWrite) {
  struct Case {
    std::string file, bytes, source, op, args, why;
  };
  const std::vector<Case> cases = {
      {"config.json", "{\"site_url\": \"https://my.example\", \"cleanup_hours\": 5,",
       "livery_sync.config", "save_settings", R"([{"auto_sync": false}])",
       ": не JSON (ошибка около байта 55)) — беру настройки по умолчанию"},
      {"config.json", "[\"not settings\"]", "livery_sync.config", "save_settings",
       R"([{"auto_sync": false}])", ": не объект JSON) — беру настройки по умолчанию"},
      {"installed.json", "{\"folders\": {\"kv_a\": {\"manual\": true}},}", "livery_sync.sync",
       "remove", R"(["KV_Gone"])", ": не JSON (ошибка около байта 40)"},
  };
  for (const Case& c : cases) {
    LiveryEnv e;
    const fs::path file = e.dir / "data" / c.file;
    LiveryEnv::kvtest_put(file, c.bytes);
    Child child(PROGRAM, {"--serve"}, e.env({{"KV_LIVERY_KEY", KEY}}), e.dir / "out.txt");
    const int port = port_of(child);
    ASSERT_GT(port, 0) << child.err();
    const std::string warning = c.file + " не читается";
    EXPECT_NE(child.err().find(warning), std::string::npos) << c.file << ": " << child.err();
    EXPECT_NE(e.log().find(" WARNING " + c.source + ": " + warning), std::string::npos) << e.log();
    EXPECT_NE(child.err().find(file.string() + c.why), std::string::npos) << child.err();
    const Json r = request(port, "POST", "/api/" + c.op, c.args, {{"X-KV-Key", KEY}}).json();
    EXPECT_EQ(r["ok"], true) << c.file << ": " << r.dump();
    EXPECT_EQ(slurp(e.dir / "data" / (c.file + ".bad")), c.bytes) << c.file;
    EXPECT_TRUE(Json::parse(slurp(file)).is_object()) << c.file;
    // A second write finds a good file: nothing more is kept.
    request(port, "POST", "/api/" + c.op, c.args, {{"X-KV-Key", KEY}});
    EXPECT_FALSE(fs::exists(e.dir / "data" / (c.file + ".bad.2"))) << c.file;
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(), 0);
  }
  LiveryEnv none;
  Child child(PROGRAM, {"--serve"}, none.env({{"KV_LIVERY_KEY", KEY}}), none.dir / "out.txt");
  ASSERT_GT(port_of(child), 0) << child.err();
  EXPECT_EQ(child.err(), "");
  EXPECT_EQ(none.log().find("WARNING"), std::string::npos) << none.log();
}

// Customs/Liveries/KV_evil as a link to a folder outside: removal by hand refuses it and
// deletes nothing there, neither the livery files nor staging leftovers.
TEST(LiveryServe, RemoveRefusesALinkOutOfTheLiveriesFolder) {
  LiveryEnv e;
  const fs::path acc = e.dir / "acc";
  fs::create_directories(acc / "Customs" / "Cars");
  fs::create_directories(acc / "Customs" / "Liveries");
  const fs::path outside = e.dir / "elsewhere";
  const std::vector<std::string> files = {"decals.png", "sponsors.json",
                                          ".decals.png.part-0a1b2c3d"};
  for (const std::string& f : files) LiveryEnv::kvtest_put(outside / f, "keep me");
  fs::create_directory_symlink(outside, acc / "Customs" / "Liveries" / "KV_evil");
  LiveryEnv::kvtest_put(e.dir / "data" / "config.json",
                        Json{{"acc_dir", acc.string()}, {"sync_on_start", false}}.dump());
  Child child(PROGRAM, {"--serve"}, e.env({{"KV_LIVERY_KEY", KEY}}), e.dir / "out.txt");
  const int port = port_of(child);
  ASSERT_GT(port, 0) << child.err();
  const Json r = request(port, "POST", "/api/remove", R"(["KV_evil"])", {{"X-KV-Key", KEY}}).json();
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["result"]["status"], "skipped") << r.dump();
  EXPECT_NE(r["error"].get<std::string>().find("ссылка"), std::string::npos) << r.dump();
  for (const std::string& f : files) EXPECT_EQ(slurp(outside / f), "keep me") << f;
  EXPECT_TRUE(fs::is_symlink(acc / "Customs" / "Liveries" / "KV_evil"));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

// A rename copies each car file that uses the livery to backups/ before it rewrites it: a
// private car file's copy stays private, and so does the car file rewritten; a car file that is
// a link to a private file outside is never copied through, so the rename stops before
// anything moved, the link and the file it leads to stay as they were, and no file of the data
// folder holds those bytes.
TEST(LiveryServe, RenameCopiesNoCarFileThroughALinkNorMoreOpenThanItIs) {
  const std::string secret = "OUTSIDE-CAR-5e07";
  const std::string car =
      "{\r\n    \"carModelType\": 30,\r\n    \"customSkinName\": \"KV_Me_Old\",\r\n"
      "    \"teamName\": \"" +
      secret + "\"\r\n}";
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  const auto mode_of = [](const fs::path& p) {
    return fs::symlink_status(p).permissions() & fs::perms::all;
  };
  struct Case {
    std::string name;
    bool link;
  };
  for (const Case& c : {Case{"private car file", false}, Case{"car file a link outside", true}}) {
    SCOPED_TRACE(c.name);
    LiveryEnv e;
    const fs::path acc = e.dir / "acc";
    const fs::path cars = acc / "Customs" / "Cars";
    const fs::path liveries = acc / "Customs" / "Liveries";
    const fs::path outside = e.dir / "private" / "car.json";
    ASSERT_TRUE(base::write_file_atomic(c.link ? outside : cars / "mine.json", car,
                                        base::PRIVATE_FILE_MODE));
    if (c.link) {
      fs::create_directories(cars);
      fs::create_symlink(outside, cars / "mine.json");
    }
    LiveryEnv::kvtest_put(liveries / "KV_Me_Old" / "decals.png", "art");
    LiveryEnv::kvtest_put(e.dir / "data" / "config.json",
                          Json{{"acc_dir", acc.string()}, {"sync_on_start", false}}.dump());
    Child child(PROGRAM, {"--serve"}, e.env({{"KV_LIVERY_KEY", KEY}}), e.dir / "out.txt");
    const int port = port_of(child);
    ASSERT_GT(port, 0) << child.err();
    const Json r =
        request(port, "POST", "/api/rename", R"(["KV_Me_Old", "KV_Me_New"])", {{"X-KV-Key", KEY}})
            .json();
    const fs::path backups = e.dir / "data" / "backups";
    if (c.link) {
      EXPECT_EQ(r["ok"], false) << r.dump();
      EXPECT_NE(r["error"].get<std::string>().find("на месте файла — ссылка"), std::string::npos)
          << r.dump();
      EXPECT_TRUE(fs::is_symlink(cars / "mine.json"));
      EXPECT_EQ(slurp(outside), car);
      EXPECT_EQ(mode_of(outside), owner_only);
      EXPECT_TRUE(fs::exists(liveries / "KV_Me_Old" / "decals.png"));
      EXPECT_FALSE(fs::exists(liveries / "KV_Me_New"));
      std::error_code ec;
      for (fs::recursive_directory_iterator it(e.dir / "data", ec), end; !ec && it != end;
           it.increment(ec)) {
        auto bytes = base::read_file(it->path(), base::Links::refuse);
        EXPECT_FALSE(bytes && bytes->find(secret) != std::string::npos) << it->path();
      }
    } else {
      EXPECT_EQ(r["ok"], true) << r.dump();
      EXPECT_EQ(r["cars"], Json::array({"mine.json"})) << r.dump();
      EXPECT_NE(slurp(cars / "mine.json").find("KV_Me_New"), std::string::npos);
      EXPECT_EQ(mode_of(cars / "mine.json"), owner_only);
      int copies = 0;
      for (const auto& b : fs::directory_iterator(backups)) {
        ++copies;
        EXPECT_EQ(slurp(b.path()), car) << b.path();
        EXPECT_EQ(mode_of(b.path()), owner_only) << b.path();
      }
      EXPECT_EQ(copies, 1);
    }
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(), 0);
  }
}

// Only the binary, copied to a folder of its own: the service still answers its pages with
// 404, but says at start, on standard error and in app.log, that the interface is missing and
// where it was looked for.
TEST(LiveryServe, WithoutItsInterfaceSaysSoAtStart) {
  LiveryEnv e;
  const std::string program = e.program_alone();
  Child child(program, {"--serve"}, e.env({{"KV_LIVERY_KEY", KEY}}), e.dir / "out.txt");
  const int port = port_of(child);
  ASSERT_GT(port, 0) << child.err();
  const std::string index = (e.dir / "alone" / "ui" / "index.html").string();
  EXPECT_NE(child.err().find("нет интерфейса: " + index), std::string::npos) << child.err();
  EXPECT_NE(child.err().find((e.dir / "alone").string() + ","), std::string::npos)
      << "the places looked at: " << child.err();
  EXPECT_NE(e.log().find(" WARNING serve: нет интерфейса: " + index), std::string::npos) << e.log();
  EXPECT_EQ(request(port, "GET", "/").status, 404);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

// Paths the caller gave in a folder that does not exist: no folder is made for them, and the
// program says so and fails before it does anything else: the service does not start, and the
// self-test does not run, nor ask the site.
TEST(LiveryStart, PortFileAndSelftestReportInAMissingFolderFail) {
  LiveryEnv e;
  const fs::path missing = e.dir / "missing";
  Child serve(PROGRAM, {"--serve"},
              e.env({{"KV_LIVERY_KEY", KEY},
                     {"KV_LIVERY_PORTFILE", (missing / "sub" / "port.json").string()}}),
              e.dir / "serve.txt");
  EXPECT_EQ(serve.wait_exit(), 2);
  EXPECT_EQ(serve.out(), "");  // the service did not start
  EXPECT_NE(serve.err().find("KV_LIVERY_PORTFILE: нет папки " + (missing / "sub").string()),
            std::string::npos)
      << serve.err();
  EXPECT_FALSE(fs::exists(missing));

  // A self-test that would pass otherwise.
  tools::fake_site::FakeSite site;
  site.start();
  const fs::path acc = e.dir / "acc";
  fs::create_directories(acc / "Customs" / "Cars");
  fs::create_directories(acc / "Customs" / "Liveries");
  const std::string program = e.program_with_ui("<html><head></head></html>");
  Child probe(program,
              {"--selftest", "--site", site.base_url(), "--acc-dir", acc.string(), "--out",
               (missing / "report.txt").string()},
              e.env(), e.dir / "probe.txt");
  EXPECT_EQ(probe.wait_exit(30), 2) << probe.out() << probe.err();
  EXPECT_EQ(probe.out(), "");  // no report
  EXPECT_EQ(probe.err(), "--out: нет папки " + missing.string() + " — проверка не запущена\n");
  EXPECT_TRUE(site.requests().empty()) << site.requests().front().target;
  EXPECT_FALSE(fs::exists(missing));
}

// ---- The window, under Xvfb ----------------------------------------------------------------
// What WebKit needs as root in a container without a GPU is set here, never by the program.

namespace {

const std::string FIXTURE_PAGE = R"(<!doctype html><html><head><meta charset="utf-8">
<style>body{color:#e6e6e6;font:16px sans-serif;margin:24px}</style></head><body>
<section id="tab-sync"><h1></h1><p class="path-line"><span class="mono"></span></p>
<pre id="out"></pre></section><div id="ver"></div>
<script>
window.kvBridge.api.init().then(function (r) {
  document.querySelector("#tab-sync h1").textContent = "Синхронизация";
  document.getElementById("ver").textContent = "v" + r.version;
  document.querySelector("#tab-sync .path-line .mono").textContent = r.acc.root;
  return window.kvBridge.api.check_name("KV_Test");
}).then(function (r) { document.getElementById("out").textContent = JSON.stringify(r); });
</script></body></html>)";

std::map<std::string, std::string> webkit_env(LiveryEnv& e,
                                              std::map<std::string, std::string> more) {
  more["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
  more["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  more["LIBGL_ALWAYS_SOFTWARE"] = "1";
  if (::geteuid() == 0) more["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  return e.env(more);
}

// One pixel of an xwd dump of the root window (ZPixmap, as Xvfb writes it): {r, g, b}.
std::array<int, 3> xwd_pixel(const std::string& raw, int x, int y) {
  auto field = [&](int i) {
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data()) + 4 * i;
    return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  };
  const int header = field(0), bpp = field(11), bpl = field(12), ncolors = field(19);
  const std::size_t at = static_cast<std::size_t>(header + ncolors * 12 + y * bpl + x * (bpp / 8));
  const auto* px = reinterpret_cast<const unsigned char*>(raw.data()) + at;
  return {px[2], px[1], px[0]};
}

}  // namespace

TEST(LiveryWindow, StartsShowsThePageAndASecondStartBringsItForward) {
#if !KV_WINDOW_TESTS
  GTEST_SKIP() << "built without the window (KV_WINDOW)";
#endif
  LiveryEnv e;
  const std::string program = e.program_with_ui(FIXTURE_PAGE);
  fs::create_directories(e.dir / "bin" / "assets");
  fs::copy_file(fs::path(KV_SOURCE_DIR) / "assets" / "icon.ico",
                e.dir / "bin" / "assets" / "icon.ico");
  Xvfb xvfb(e.dir / "xvfb.txt");
  const std::string display = xvfb.display();
  ASSERT_FALSE(display.empty()) << xvfb.err();

  Child first(program, {}, webkit_env(e, {{"DISPLAY", display}}), e.dir / "first.txt");
  // The page called init through the script bridge: that started the start-up sync.
  ASSERT_TRUE(
      wait_until([&] { return e.log().find("синхронизация all:") != std::string::npos; }, 30))
      << e.log() << first.err();
  // A second start needs no screen: it finds the first and asks for its window.
  Child second(program, {}, e.env(), e.dir / "second.txt");
  EXPECT_EQ(second.wait_exit(10), 0);
  EXPECT_TRUE(wait_until([&] { return e.log().find("окно выведено вперёд") != std::string::npos; }))
      << e.log();
  EXPECT_NE(e.log().find("INFO main: уже запущено — показываю окно"), std::string::npos);
  EXPECT_TRUE(first.running());

  // The window: its title and size, and the page drawn over the background colour.
  Child info("/usr/bin/xwininfo", {"-root", "-tree"}, {{"DISPLAY", display}}, e.dir / "tree.txt");
  EXPECT_EQ(info.wait_exit(), 0);
  EXPECT_NE(info.out().find("\"KORVELTA Livery Sync\": (\"korvelta-livery-sync\""),
            std::string::npos)
      << info.out();
  EXPECT_NE(info.out().find("1100x720+"), std::string::npos) << info.out();
  bool drawn = false;
  for (int i = 0; i < 20 && !drawn; ++i) {
    Child shot("/usr/bin/xwd", {"-root", "-silent", "-out", (e.dir / "shot.xwd").string()},
               {{"DISPLAY", display}}, e.dir / "shot.txt");
    ASSERT_EQ(shot.wait_exit(), 0) << shot.err();
    const std::string raw = slurp(e.dir / "shot.xwd");
    drawn = raw.size() > 200 && xwd_pixel(raw, 900, 600) == std::array<int, 3>{13, 17, 22} &&
            xwd_pixel(raw, 1200, 600) == std::array<int, 3>{0, 0, 0};
    if (!drawn) ::usleep(500000);
  }
  EXPECT_TRUE(drawn) << "no #0d1116 page in the 1100-pixel window";

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(15), 0) << first.err();
}

// Closing the window while a page call waits on the site cancels that call: the program ends
// at once, not when the site answers.
TEST(LiveryWindow, ClosesWhileAPageCallWaitsOnTheSite) {
#if !KV_WINDOW_TESTS
  GTEST_SKIP() << "built without the window (KV_WINDOW)";
#endif
  tools::fake_site::FakeSite site;
  site.start();
  site.set_delay("/api/liveries", 60000);
  LiveryEnv e;
  LiveryEnv::kvtest_put(
      e.dir / "data" / "config.json",
      R"({"site_url": ")" + site.base_url() + R"(", "sync_on_start": false, "auto_sync": false})");
  const std::string program = e.program_with_ui(
      "<!doctype html><html><body><script>"
      "window.kvBridge.api.init().then(function () { return window.kvBridge.api.get_catalog(); });"
      "</script></body></html>");
  Xvfb xvfb(e.dir / "xvfb.txt");
  const std::string display = xvfb.display();
  ASSERT_FALSE(display.empty()) << xvfb.err();
  Child window(program, {}, webkit_env(e, {{"DISPLAY", display}}), e.dir / "window.txt");
  ASSERT_TRUE(wait_until([&] { return !site.requests_to("/api/liveries").empty(); }, 30))
      << e.log() << window.err();
  const auto closed = std::chrono::steady_clock::now();
  window.signal(SIGTERM);
  EXPECT_EQ(window.wait_exit(30), 0) << window.err();
  // WebKit's own teardown takes a second or two; the site would hold the call for a minute.
  EXPECT_LT(seconds_since(closed), 8.0) << e.log();
}

// The hidden UI test of a page that works, and of one that loads mock.js: each lasts its 90 s.
TEST(LiveryWindow, UiTestPassesForAWorkingPageOnly) {
#if !KV_WINDOW_TESTS
  GTEST_SKIP() << "built without the window (KV_WINDOW)";
#endif
  LiveryEnv good, bad;
  const std::string good_program = good.program_with_ui(FIXTURE_PAGE);
  std::string with_mock = FIXTURE_PAGE;
  with_mock.replace(with_mock.find("<script>"), 8, "<script src=\"mock.js\"></script><script>");
  const std::string bad_program = bad.program_with_ui(with_mock);
  // One X server, its display number chosen by the server itself, holds both hidden windows:
  // the two runs start together and the test lasts their 90 s once.
  Xvfb xvfb(good.dir / "xvfb.txt");
  const std::string display = xvfb.display();
  ASSERT_FALSE(display.empty()) << xvfb.err();
  Child pass(good_program, {"--uitest", (good.dir / "report.json").string()},
             webkit_env(good, {{"DISPLAY", display}}), good.dir / "pass.txt");
  Child fail(bad_program, {"--uitest", (bad.dir / "report.json").string()},
             webkit_env(bad, {{"DISPLAY", display}}), bad.dir / "fail.txt");
  EXPECT_EQ(pass.wait_exit(150), 0) << pass.err();
  EXPECT_EQ(fail.wait_exit(150), 1) << fail.err();

  const std::string report = slurp(good.dir / "report.json");
  EXPECT_TRUE(report.starts_with("{\r\n \"ok\": true,\r\n \"api\": true,\r\n")) << report;
  const Json j = Json::parse(report);
  EXPECT_EQ(j["h1"], "Синхронизация");
  EXPECT_EQ(j["ver"], "v1.1.0");
  EXPECT_NE(j["acc"].get<std::string>().find("/kv-uitest-"), std::string::npos);
  EXPECT_TRUE(j["acc"].get<std::string>().ends_with("/Assetto Corsa Competizione"));
  EXPECT_EQ(j["mock"], false);
  const Json failed = Json::parse(slurp(bad.dir / "report.json"));
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["mock"], true);
}

// Only the binary, copied to a folder of its own: the window, whose only content is the
// interface, says that it is missing and ends with a failure instead of showing an empty frame.
TEST(LiveryWindow, WithoutItsInterfaceSaysSoAndFails) {
#if !KV_WINDOW_TESTS
  GTEST_SKIP() << "built without the window (KV_WINDOW)";
#endif
  LiveryEnv e;
  const std::string program = e.program_alone();
  Xvfb xvfb(e.dir / "xvfb.txt");
  const std::string display = xvfb.display();
  ASSERT_FALSE(display.empty()) << xvfb.err();
  Child window(program, {}, webkit_env(e, {{"DISPLAY", display}}), e.dir / "window.txt");
  const auto status = window.wait_exit(20);
  ASSERT_TRUE(status.has_value()) << "the window kept running without its interface";
  EXPECT_EQ(*status, 1);
  const std::string why = "нет интерфейса: " + (e.dir / "alone" / "ui" / "index.html").string();
  EXPECT_NE(window.err().find(why), std::string::npos) << window.err();
  EXPECT_NE(e.log().find(" ERROR main: " + why), std::string::npos) << e.log();
}

// A data folder the program may not write (another user's): every operation that writes answers
// in the user's words (the language of the setting `lang`), the system's own message only in
// brackets, never a library's English on its own ("filesystem_error: cannot open ...").
// Run as root (CI), the program runs as the user nobody, for whom the folder is truly closed.
TEST(LiveryServe, UnwritableDataFolderIsToldInTheUsersWords) {
  const bool root = ::geteuid() == 0;
  if (root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to drop root";
  struct Case {
    std::string operation, args;
  };
  const std::vector<Case> cases = {
      {"save_settings", R"([{"cleanup_hours": 48}])"},
      {"reset_acc_dir", "[]"},
      {"pick_acc_dir", ""},  // the ACC folder, filled in below
      {"start_sync", R"(["all"])"},
      {"logout", "[]"},
      {"remove", R"(["KV_X"])"},
  };
  struct Lang {
    std::string lang, words;
  };
  for (const Lang& l :
       std::vector<Lang>{{"ru", "нет прав на запись"}, {"en", "no right to write"}}) {
    SCOPED_TRACE(l.lang);
    LiveryEnv e;
    tools::fake_site::FakeSite site;
    site.start();
    tools::fake_site::Livery livery;
    livery.folder = "KV_New";
    livery.members = {{"decals.png", "png"}};
    const int64_t id = site.add_livery(livery);
    const fs::path acc = e.dir / "acc";
    fs::create_directories(acc / "Customs" / "Cars");
    fs::create_directories(acc / "Customs" / "Liveries" / "KV_X");
    LiveryEnv::kvtest_put(e.dir / "data" / "config.json", Json{{"lang", l.lang},
                                                               {"acc_dir", acc.string()},
                                                               {"site_url", site.base_url()},
                                                               {"sync_on_start", false}}
                                                              .dump());
    std::string program = PROGRAM;
    std::vector<std::string> args = {"--serve"};
    if (root) {
      // Root writes anywhere: the program runs as nobody, who may read the folders but not write,
      // from a copy in the temporary folder (the build folder may be closed to nobody).
      const std::string copy = e.program_alone();
      for (const fs::path& p : {e.dir.path(), e.dir / "data", e.dir / "home", e.dir / "run"})
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
      program = "/usr/bin/setpriv";
      args = {"--reuid=65534", "--regid=65534", "--clear-groups", copy, "--serve"};
    } else {
      fs::permissions(e.dir / "data", fs::perms::owner_read | fs::perms::owner_exec);
    }
    // The folder opens again at the end, however the test ends, so that it can be removed.
    struct Reopen {
      fs::path dir;
      ~Reopen() {
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, ec);
      }
    } reopen{e.dir / "data"};
    Child child(program, args, e.env({{"KV_LIVERY_KEY", KEY}}), e.dir / "out.txt");
    const int port = port_of(child);
    ASSERT_GT(port, 0) << child.err();
    const std::string lock = (e.dir / "data" / ".lock").string();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.operation);
      const std::string body = c.args.empty() ? Json::array({acc.string()}).dump() : c.args;
      const Reply r = request(port, "POST", "/api/" + c.operation, body, {{"X-KV-Key", KEY}});
      ASSERT_EQ(r.status, 200) << r.body;
      const Json j = r.json();
      EXPECT_EQ(j["ok"], false) << r.body;
      EXPECT_EQ(j["code"], "internal") << r.body;
      EXPECT_EQ(j["error"], l.words + " (" + lock + ": Permission denied)") << r.body;
    }
    // A sync pass and an install job end with their failure said in the same words.
    auto call = [&](const std::string& op, const std::string& body) {
      return request(port, "POST", "/api/" + op, body, {{"X-KV-Key", KEY}}).json();
    };
    ASSERT_EQ(call("start_sync", "[]")["ok"], true);
    Json sync;
    ASSERT_TRUE(
        wait_until([&] { return (sync = call("get_sync", "[]"))["running"] == false; }, 30));
    const std::string cache = (e.dir / "data" / "cache").string();
    const std::string fs_words = l.lang == "en" ? "File system error: " + cache + " — "
                                                : "Ошибка при работе с файлами: " + cache + " — ";
    EXPECT_EQ(sync["error"], fs_words + l.words + " (Permission denied)") << sync.dump();
    ASSERT_EQ(call("get_catalog", "[]")["ok"], true);
    const Json job = call("start_install", "[" + std::to_string(id) + "]");
    ASSERT_EQ(job["ok"], true) << job.dump();
    Json done;
    ASSERT_TRUE(wait_until(
        [&] {
          return (done = call("get_job", Json::array({job["job"]}).dump()))["state"] != "running";
        },
        30));
    EXPECT_EQ(done["state"], "error") << done.dump();
    EXPECT_EQ(done["error"], fs_words + l.words + " (Permission denied)") << done.dump();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(), 0);
  }
}
