// The HTTP API of the real korvelta-server over raw loopback sockets: the HTTP/1.0 answer
// form, methods, routes, body limits, the event streams' rates, the access rules with and
// without a control key, and the stop request. No game runs (mode "lmu" without an LMU client);
// the publisher still publishes the empty race ten times a second.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/platform/host_name.h"
#include "tests/e2e/http_harness.h"

using kvhttp::Fields;
using kvhttp::Json;
using kvhttp::Reply;
using kvhttp::Server;

namespace {

// Eight bytes of PNG signature and four dots make the 12 bytes: enough for the results route to
// accept it as an image in these tests.
const std::string PNG("\x89PNG\r\n\x1a\n....", 12);
// The refusal body of /api/cmd. The refusals of /api/quit and /api/results/png that check a body
// expect an empty one.
constexpr const char* KEY_BODY = R"({"ok":false,"error":"key"})";
// A command the server accepts with {"ok":true}, so a 403 in the tests below comes from the access
// rules and not from the command itself.
constexpr const char* TOGGLE = R"({"cmd":"toggle","key":"tower"})";

// Threads of a process now.
int thread_count(pid_t pid) {
  // Linux keeps one entry per thread in this folder, named by its number; the entries that begin
  // with a dot are skipped.
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  // A process that is gone gives -1, which also passes a "not more than" comparison. Callers that
  // wait for the count to fall must check separately that the process still runs.
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Builds a request head and its closing blank line, without a body. `extra` is either empty or
// whole header lines, each with its own \r\n; a missing one would merge the last header with the
// end of the head.
std::string head_only(const std::string& method, const std::string& target, int port,
                      const std::string& extra) {
  return method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         extra + "\r\n";
}

}  // namespace

TEST(HttpApiE2E, AnswersAreHttp10AndCloseTheConnection) {
  Server s;
  ASSERT_TRUE(s.up()) << s.child().err();
  // Even an HTTP/1.1 request asking to keep the connection gets one answer and a close.
  Reply r = kvhttp::exchange(
      s.port(), "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  // Guards the indexed reads below. The fields are compared by position, so a change in the order
  // of the headers fails this test too.
  ASSERT_GE(r.fields.size(), 4u);
  EXPECT_EQ(r.fields[0], std::make_pair(std::string("Server"), std::string("KorveltaOverlay")));
  EXPECT_EQ(r.fields[1].first, "Content-Type");
  EXPECT_EQ(r.fields[1].second, "application/json");
  EXPECT_EQ(r.fields[2].first, "Content-Length");
  EXPECT_EQ(r.fields[2].second, std::to_string(r.body.size()));
  EXPECT_EQ(r.fields[3], std::make_pair(std::string("Cache-Control"), std::string("no-store")));
  Json state = r.json();
  ASSERT_TRUE(state.is_object()) << r.body;
  // The number of top-level keys in the snapshot: adding or removing one in the server means
  // changing this number.
  EXPECT_EQ(state.size(), 28u);
  EXPECT_EQ(state["connected"], false);
  // No access log: requests leave no line.
  EXPECT_EQ(s.child().out().find("/api/state"), std::string::npos);
}

TEST(HttpApiE2E, OnlyGetPostAndDeleteAreServed) {
  Server s;
  ASSERT_TRUE(s.up()) << s.child().err();
  for (const char* method : {"OPTIONS", "PUT", "HEAD", "PATCH", "TRACE", "BREW"}) {
    // Origin together with Access-Control-Request-Method is what a browser sends in a preflight.
    // An answer without Access-Control-Allow-Origin gives the foreign page no permission.
    Reply r = kvhttp::exchange(s.port(), head_only(method, "/api/cmd", s.port(),
                                                   "Origin: http://evil.example\r\n"
                                                   "Access-Control-Request-Method: POST\r\n"));
    EXPECT_EQ(r.status, 501) << method;
    EXPECT_FALSE(r.has("access-control-allow-origin")) << method;
  }
}

TEST(HttpApiE2E, RoutesThatDoNotExist) {
  Server s;
  ASSERT_TRUE(s.up()) << s.child().err();
  for (const char* target : {"/nothing", "/api/fuel", "/api/telemetry", "/fast", "/coach",
                             "/avatar/12a", "/api/state/", "/Events"}) {
    // Routes match exactly: a trailing slash, a capital letter or a letter after the avatar's
    // number makes another target. Unknown GET targets get the text "not found", while the avatar
    // that is merely absent and the POST and DELETE cases below get an empty body.
    Reply r = s.get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "not found") << target;
    EXPECT_EQ(r.header("content-type"), "text/plain") << target;
  }
  Reply r = s.get("/avatar/12");  // no site avatar cache: none
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  for (const char* target : {"/nothing", "/api/ref", "/api/rc-feed", "/api/cmd/"}) {
    r = s.post(target, "{}");
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "") << target;
  }
  r = kvhttp::request(s.port(), "DELETE", "/api/ref?car=a&track=b");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
}

TEST(HttpApiE2E, PagesAndStaticFilesStayInsideThePageFolder) {
  Server s;
  ASSERT_TRUE(s.up()) << s.child().err();
  Reply r = s.get("/overlay");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(s.get("/static/common.js").header("content-type"), "text/javascript; charset=utf-8");
  // The source tree holds CMakeLists.txt one level above the page folder.
  for (const char* target :
       {"/static/../CMakeLists.txt", "/static/%2e%2e/CMakeLists.txt", "/static/.%2e/CMakeLists.txt",
        "/static/..%2fCMakeLists.txt", "/static/", "/static/../web", "/static//etc/passwd",
        "/static/../../../../../../etc/passwd"}) {
    // The head is put together by hand so that dots and escapes are sent as written. %2e decodes
    // to a dot and %2f to a slash, so "/static/%2e%2e/CMakeLists.txt" names the same file as the
    // first target and must be refused after decoding as well.
    r = kvhttp::exchange(s.port(), head_only("GET", target, s.port(), ""));
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "not found") << target;
  }
}

TEST(HttpApiE2E, BodyLimitsAreDecidedBeforeTheBodyIsRead) {
  Server s;
  ASSERT_TRUE(s.up()) << s.child().err();
  // Only the head is sent: the answer must come without waiting for a body.
  struct Case {
    // Lengths one byte above 300000 and 12000000 give 413, and so does one too large for 32 bits.
    // Negative, non-numeric and listed values give 400. An image of length 0 is answered with 413,
    // although an empty command body is accepted.
    const char* target;
    const char* length;
    int status;
  } cases[] = {
      {"/api/cmd", "300001", 413},    {"/api/cmd", "99999999999", 413},
      {"/api/cmd", "-1", 400},        {"/api/cmd", "abc", 400},
      {"/api/cmd", "12, 13", 400},    {"/api/results/png", "12000001", 413},
      {"/api/results/png", "0", 413}, {"/api/results/png", "-5", 400},
  };
  for (const auto& c : cases) {
    // The clock tells a prompt refusal from a server that sits waiting for the body: the exchange
    // gets 8 seconds, and using them up fails the check below.
    const double t0 = kvhttp::now_s();
    Reply r = kvhttp::exchange(
        s.port(),
        head_only("POST", c.target, s.port(), std::string("Content-Length: ") + c.length + "\r\n"),
        8.0);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.length;
    EXPECT_TRUE(r.closed) << c.target << " " << c.length;
    EXPECT_LT(kvhttp::now_s() - t0, 8.0) << c.target << " " << c.length;
  }
  // Without a length the command body is empty: the command {}.
  Reply r = kvhttp::exchange(s.port(), head_only("POST", "/api/cmd", s.port(), ""));
  // The error text means "unknown command": the empty body got past the length checks and was
  // handled as a command.
  EXPECT_EQ(r.json(), Json({{"ok", false}, {"error", "неизвестная команда"}}));
}

TEST(HttpApiE2E, EventStreamRates) {
  Server s;
  ASSERT_TRUE(s.up()) << s.child().err();
  struct Case {
    // The rate asked for is limited to between one and ten frames a second. hz=0 is served as 1,
    // so 4 frames in 4 s; hz=50 as 10, so 40; an unreadable value also gets 10. The bounds are
    // wide because timing on a busy machine varies.
    const char* query;
    int min_frames, max_frames;  // over 4 s; ideal 8, 4, 40, 40
  } cases[] = {
      {"?hz=2", 5, 11},
      {"?hz=0", 2, 7},
      {"?hz=abc", 20, 48},
      {"?hz=50", 20, 48},
  };
  std::vector<std::unique_ptr<kvhttp::Sse>> streams;
  for (const auto& c : cases)
    streams.push_back(std::make_unique<kvhttp::Sse>(s.port(), std::string("/events") + c.query));
  // The first frame of each comes at once; then count over the same window for all.
  for (auto& st : streams) ASSERT_TRUE(st->next());
  std::vector<std::vector<kvhttp::Sse::Frame>> frames(streams.size());
  const double end = kvhttp::now_s() + 4.0;
  while (kvhttp::now_s() < end) {
    for (std::size_t i = 0; i < streams.size(); ++i) {
      // The short wait lets one loop serve all four streams: a round in which none has a frame
      // takes about 40 ms, less than the 100 ms between frames of the fastest, so no stream is
      // starved by a slow one.
      if (auto f = streams[i]->next(0.01)) frames[i].push_back(*f);
    }
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(streams[i]->head().status, 200) << c.query;
    EXPECT_EQ(streams[i]->head().header("content-type"), "text/event-stream") << c.query;
    // The stream has no end known in advance, so it cannot announce a length.
    EXPECT_FALSE(streams[i]->head().has("content-length")) << c.query;
    EXPECT_GE(static_cast<int>(frames[i].size()), c.min_frames) << c.query;
    EXPECT_LE(static_cast<int>(frames[i].size()), c.max_frames) << c.query;
    for (const auto& f : frames[i]) {
      EXPECT_FALSE(f.comment) << c.query;
      // In an event stream a line break ends the data field, so each snapshot has to be JSON on a
      // single line.
      EXPECT_EQ(f.data.find('\n'), std::string::npos) << c.query;
      EXPECT_TRUE(Json::parse(f.data, nullptr, false).is_object()) << c.query;
    }
  }
}

TEST(HttpApiE2E, PagesThatGoAwayMidStreamFreeTheirThreads) {
  Server s;
  ASSERT_TRUE(s.up()) << s.child().err();
  const pid_t pid = s.child().pid();
  // The connection that found the server up may still be winding down.
  int before = -1;
  // The baseline counts as settled when two readings 300 ms apart agree. The result of the wait is
  // not checked: if the count keeps changing, `before` is simply the last reading.
  kvhttp::wait_until([&] {
    int now = thread_count(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    before = thread_count(pid);
    return now == before;
  });
  {
    std::vector<std::unique_ptr<kvhttp::Sse>> streams;
    for (int i = 0; i < 8; ++i) {
      streams.push_back(
          std::make_unique<kvhttp::Sse>(s.port(), i % 2 ? "/events?hz=1" : "/events"));
      // Waiting for a frame proves that the server is already streaming to this page, so its
      // thread exists when the threads are counted.
      ASSERT_TRUE(streams.back()->next());
    }
    // Each open stream holds a thread of its own, so eight pages add at least eight to the
    // baseline.
    EXPECT_TRUE(kvhttp::wait_until([&] { return thread_count(pid) >= before + 8; }))
        << thread_count(pid) << " threads, " << before << " before";
    // One page resets its connection instead of closing it.
    int fd = kvhttp::connect_to(s.port());
    // Lingering switched on with a time of zero makes close() send a reset instead of the normal
    // end of the connection.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    kvhttp::send_all(fd, "GET /events HTTP/1.0\r\n\r\n");
    // Gives the server time to take the request and begin streaming, so that the reset hits a
    // running stream and not a connection still waiting to be accepted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(fd);
  }
  // The end of the block above has closed the eight streams. The server notices a lost page while
  // it goes on sending, so the count gets up to 10 seconds to return to the baseline.
  EXPECT_TRUE(kvhttp::wait_until([&] { return thread_count(pid) <= before; }, 10.0))
      << thread_count(pid) << " threads, " << before << " before";
  // Needed next to the count: a server that had crashed would give -1 threads and pass the wait
  // above.
  EXPECT_TRUE(s.child().running());
  EXPECT_EQ(s.get("/api/state").status, 200);
}

TEST(HttpApiE2E, CommandsWithoutAControlKey) {
  Server s;
  ASSERT_TRUE(s.up()) << s.child().err();
  const std::string port = std::to_string(s.port());
  // May be empty; the case with the machine's own name then has a Host of just ":port" and is
  // expected to be refused.
  const std::string name = base::platform::host_name();
  // `fields` are added to the request, and a Host given there stands in for the usual one. The
  // connection itself comes over loopback in every case, so the outcome depends on Host and Origin
  // alone: Host must be a name or address the server answers to, and Origin, when present, must be
  // a loopback page or match Host in scheme, name and port.
  struct Case {
    const char* what;
    Fields fields;
    bool allowed;
  } cases[] = {
      {"desktop host, no Origin", {}, true},
      {"own page", {{"Origin", "http://127.0.0.1:" + port}}, true},
      {"loopback page on another port", {{"Origin", "http://localhost:3000"}}, true},
      {"foreign page", {{"Origin", "http://evil.example"}}, false},
      {"foreign page on our port", {{"Origin", "http://evil.example:" + port}}, false},
      {"sandboxed page", {{"Origin", "null"}}, false},
      {"rebound name",
       {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}},
       false},
      {"rebound name, no Origin", {{"Host", "evil.example:" + port}}, false},
      {"own page by LAN address",
       {{"Host", "192.0.2.2:" + port}, {"Origin", "http://192.0.2.2:" + port}},
       true},
      {"other machine's page",
       {{"Host", "192.0.2.2:" + port}, {"Origin", "http://192.0.2.3:" + port}},
       false},
      {"same host, https",
       {{"Host", "192.0.2.2:" + port}, {"Origin", "https://192.0.2.2:" + port}},
       false},
      {"same host, other port",
       {{"Host", "192.0.2.2:" + port}, {"Origin", "http://192.0.2.2:8080"}},
       false},
      {"machine's own name",
       {{"Host", name + ":" + port}, {"Origin", "http://" + name + ":" + port}},
       !name.empty()},
      {"no Host at all", {{"Host", ""}}, true},
  };
  for (const auto& c : cases) {
    Reply r = s.post("/api/cmd", TOGGLE, c.fields);
    if (c.allowed) {
      EXPECT_EQ(r.status, 200) << c.what;
      EXPECT_EQ(r.json(), Json({{"ok", true}})) << c.what;
    } else {
      EXPECT_EQ(r.status, 403) << c.what;
      EXPECT_EQ(r.body, KEY_BODY) << c.what;
    }
  }
  // A foreign page can neither stop the server nor hand it a results image.
  for (const char* target : {"/api/quit", "/api/results/png"}) {
    Reply r = s.post(target, PNG, {{"Origin", "http://evil.example"}});
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, "") << target;
  }
  // Reading is open to every page on a name we answer to, and closed to rebound names.
  EXPECT_EQ(s.get("/api/state", {{"Origin", "http://evil.example"}}).status, 200);
  // When a foreign name is made to resolve to this machine, the browser treats the page and the
  // server as one origin and lets the page read the answer. The Host header still shows the
  // foreign name, so reads have to be refused by it.
  EXPECT_EQ(s.get("/api/state", {{"Host", "evil.example:" + port}}).status, 403);
  // The refused /api/quit must also have had no effect.
  EXPECT_TRUE(s.child().running());
}

TEST(HttpApiE2E, ControlKeyIsNeededByEveryClientButNotForLocalRoutes) {
  Server s(kvhttp::Env{{"KV_CONTROL_KEY", "s3cret-key"}});
  ASSERT_TRUE(s.up()) << s.child().err();
  // The key may come in X-Key or in the query, where %2D decodes to "-". One wrong last letter or
  // a mere prefix is refused, so the whole key is compared. A right key does not excuse a foreign
  // Origin: both checks have to pass.
  struct Case {
    const char* what;
    std::string target;
    Fields fields;
    bool allowed;
  } cases[] = {
      {"no key", "/api/cmd", {}, false},
      {"header key", "/api/cmd", {{"X-Key", "s3cret-key"}}, true},
      {"query key", "/api/cmd?key=s3cret-key", {}, true},
      {"query key form-encoded", "/api/cmd?key=s3cret%2Dkey", {}, true},
      {"wrong key", "/api/cmd", {{"X-Key", "s3cret-kez"}}, false},
      {"key prefix", "/api/cmd?key=s3cret", {}, false},
      {"key and foreign page",
       "/api/cmd?key=s3cret-key",
       {{"Origin", "http://evil.example"}},
       false},
  };
  for (const auto& c : cases) {
    Reply r = s.post(c.target, TOGGLE, c.fields);
    EXPECT_EQ(r.status, c.allowed ? 200 : 403) << c.what;
    EXPECT_EQ(r.body, c.allowed ? R"({"ok":true})" : KEY_BODY) << c.what;
  }
  // No key is sent here: the results image from the local machine is accepted without one, even
  // though a key is set.
  Reply r = s.post("/api/results/png", PNG);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
}

TEST(HttpApiE2E, NamesListedInTheSettingsAreServed) {
  // The callback writes the settings before the server starts. The temporary stream is closed at
  // the end of its statement, so the file is complete by then.
  Server s({}, {"--no-browser"}, [](const kvhttp::ServerEnv& env) {
    std::ofstream(env.data() / "config.json") << R"({"allowed_hosts": ["Stream.Fritz.Box"]})";
  });
  ASSERT_TRUE(s.up()) << s.child().err();
  const std::string port = std::to_string(s.port());
  // Lower case here against mixed case in the settings: names are compared without regard to case.
  // The last check shows that a listed name does not open its whole domain.
  const std::string own = "stream.fritz.box:" + port;
  EXPECT_EQ(s.get("/api/state", {{"Host", own}}).status, 200);
  EXPECT_EQ(s.post("/api/cmd", TOGGLE, {{"Host", own}, {"Origin", "http://" + own}}).status, 200);
  EXPECT_EQ(s.get("/api/state", {{"Host", "other.fritz.box:" + port}}).status, 403);
}

TEST(HttpApiE2E, OtherMachinesReadButNeedTheKeyToCommand) {
  const std::string address = kvhttp::non_loopback_ipv4();
  if (address.empty()) GTEST_SKIP() << "no network address other than loopback";
  // Connects to this machine's own network address instead of loopback, which makes the server see
  // the client as another machine.
  auto remote = [&](Server& s, const std::string& method, const std::string& target,
                    const std::string& body, const Fields& fields = {}) {
    return kvhttp::request(s.port(), method, target, body, fields, address);
  };
  {
    Server s(kvhttp::Env{{"KV_LISTEN", "0.0.0.0"}});
    ASSERT_TRUE(s.up()) << s.child().err();
    EXPECT_EQ(remote(s, "GET", "/api/state", "").status, 200);
    EXPECT_EQ(remote(s, "GET", "/control", "").status, 200);
    // With no key configured there is nothing a remote client could present, so its commands are
    // refused while its reads above are answered.
    Reply r = remote(s, "POST", "/api/cmd", TOGGLE);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, KEY_BODY);
    EXPECT_EQ(remote(s, "POST", "/api/quit", "").status, 403);
    EXPECT_EQ(remote(s, "POST", "/api/results/png", PNG).status, 403);
    EXPECT_EQ(s.post("/api/cmd", TOGGLE).status, 200);  // the local machine still may
  }
  {
    Server s(kvhttp::Env{{"KV_LISTEN", "0.0.0.0"}, {"KV_CONTROL_KEY", "k-123456"}});
    ASSERT_TRUE(s.up()) << s.child().err();
    const std::string own = "http://" + address + ":" + std::to_string(s.port());
    // The control page served by this server, opened on another machine with the key.
    Reply r = remote(s, "POST", "/api/cmd", TOGGLE, {{"X-Key", "k-123456"}, {"Origin", own}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    r = remote(s, "POST", "/api/cmd", TOGGLE,
               {{"X-Key", "k-123456"}, {"Origin", "http://evil.example"}});
    EXPECT_EQ(r.status, 403);
    // Stopping the server stays with the local machine: even the right key does not open this
    // route to others.
    EXPECT_EQ(remote(s, "POST", "/api/quit", "", {{"X-Key", "k-123456"}}).status, 403);
  }
}

TEST(HttpApiE2E, QuitFromTheLocalMachineEndsTheProcess) {
  Server s;
  ASSERT_TRUE(s.up()) << s.child().err();
  Reply r = s.post("/api/quit", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  // The answer arrives first and the process then ends by itself with status 0, not by a signal
  // from the harness.
  EXPECT_EQ(s.child().wait_exit(10.0), 0);
  // The log line says that the program exits on request and disconnects from the game. It shows
  // that the orderly shutdown path was taken.
  EXPECT_NE(s.child().out().find(" Выход по запросу программы — отключаюсь от игры\n"),
            std::string::npos)
      << s.child().out();
}

// Connections that hold an unfinished request head (and would come back when dropped) wait
// in a budget of their own in both modes: the director's command still answers at once.
TEST(HttpApiE2E, HalfOpenHeadsLeaveTheDirectorsCommandItsRoom) {
  for (const bool pilot : {false, true}) {
    std::vector<std::string> args = {"--no-browser"};
    if (pilot) args.insert(args.begin(), "--pilot");
    Server s(kvhttp::Env{{"KV_CONTROL_KEY", "s3cret-key"},
                         {"KV_ACC_PORT", std::to_string(kvhttp::free_port(SOCK_DGRAM))}},
             args);
    ASSERT_TRUE(s.up()) << s.child().err();
    // The head breaks off inside a header, with no blank line to end it, so the server cannot
    // answer and has to keep waiting for the rest.
    const std::string half =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\nX-a: ";
    // The object lives until the end of the loop body, so the unfinished heads are still held
    // while the command and the read below are answered.
    kvhttp::HeldConnections heads(s.port(), half, 300);
    ASSERT_TRUE(heads.all_connected());
    const double t0 = kvhttp::now_s();
    Reply r = s.post("/api/cmd", TOGGLE, {{"X-Key", "s3cret-key"}});
    const double took = kvhttp::now_s() - t0;
    EXPECT_EQ(r.status, 200) << (pilot ? "pilot: " : "broadcast: ") << r.raw;
    EXPECT_EQ(r.body, R"({"ok":true})");
    // A command that had to queue behind the held connections until they time out would exceed
    // this second.
    EXPECT_LT(took, 1.0) << (pilot ? "pilot" : "broadcast");
    EXPECT_EQ(s.get("/api/state").status, 200);
  }
}
