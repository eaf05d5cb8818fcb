// The HTTP API and the snapshot publisher in process: request pieces (query, rate, hosts,
// origins, content types), the pilot view, publisher passes, and the routes of an HttpApi over
// a real App on a loopback port, with the hooks that other parts of the server plug in.
#include "overlay/server/server_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/http_server.h"
#include "overlay/server/event_streams.h"
#include "overlay/server/publisher.h"
#include "overlay/server/server.h"
#include "tests/e2e/http_harness.h"
#include "tests/overlay/server/app_env.h"
#include "tests/overlay/server/app_peer.h"

using overlay::App;
using overlay::AppOptions;
using overlay::AppTestPeer;
using overlay::Record;
namespace fs = std::filesystem;

namespace {

// A temporary App home; options() gives no game client (mode "lmu" has none in this build) and
// an HTTP port of its own (the pilot lock is named by it); start_http() binds any free port.
class HttpAppEnv : public kvtest::AppHome {
 public:
  // The map is taken by value so that defaults can be added to it: emplace leaves an entry that is
  // already there alone, so a test that passes its own KV_GAME or KV_HTTP_PORT keeps it.
  AppOptions options(overlay::Env env = {}) const {
    env.emplace("KV_GAME", "lmu");
    env.emplace("KV_HTTP_PORT", std::to_string(kvhttp::free_port()));
    return app_options(std::move(env));
  }
};

// Overwrites the port number from options() with 0 before the start, so the system picks a free
// port when the socket is bound. The real number is known after the start and has to be read from
// http().port().
base::Status start_http(App& app) {
  AppTestPeer(app).cfg().set("http_port", 0);
  return AppTestPeer(app).http().start();
}

// An App with its HTTP API started (no publisher: tests publish by hand).
struct Api {
  // Only builds the App. The server stays down until start(), which leaves room for a test to
  // change the configuration or plug in hooks before any request thread can read them.
  explicit Api(const HttpAppEnv& env, overlay::Env extra = {})
      : app(env.options(std::move(extra))) {}
  // ASSERT_TRUE leaves just this method on failure, not the test that called it, so the requests
  // that follow would then fail as well. After a stop() this can be called again; the new start
  // may bind another port, hence port is read afresh.
  void start() {
    base::Status st = start_http(app);
    ASSERT_TRUE(st) << st.error();
    port = AppTestPeer(app).http().port();
  }
  // Runs before the members are destroyed, so the server is told to stop while the App it works on
  // is still whole.
  ~Api() { AppTestPeer(app).http().stop(); }
  kvhttp::Reply get(const std::string& target, const kvhttp::Fields& f = {}) {
    return kvhttp::request(port, "GET", target, "", f);
  }
  kvhttp::Reply post(const std::string& target, const std::string& body,
                     const kvhttp::Fields& f = {}) {
    return kvhttp::request(port, "POST", target, body, f);
  }
  App app;
  int port = 0;
};

// The eight bytes of the PNG signature, with the length given. The tests send it alone as the
// shortest body the image route takes, and put it in front of longer ones.
const std::string PNG_HEAD("\x89PNG\r\n\x1a\n", 8);

}  // namespace

// ---- Request pieces --------------------------------------------------------------------------

TEST(HttpQuery, FirstValueOfEachNameFormDecoded) {
  // The second hz loses to the first. A plus sign must become a space before the percent codes are
  // decoded: in a%2Bb+c the coded plus survives and the bare one turns into a space. %zz is not a
  // hex pair and stays as written, while %D0%AF joins into one two-byte letter.
  overlay::Query q = overlay::parse_query("hz=2&hz=5&key=a%2Bb+c&empty=&bare&&x=%zz&ru=%D0%AF");
  EXPECT_EQ(q.at("hz"), "2");
  EXPECT_EQ(q.at("key"), "a+b c");
  EXPECT_EQ(q.at("empty"), "");
  EXPECT_EQ(q.at("bare"), "");
  EXPECT_EQ(q.at("x"), "%zz");
  EXPECT_EQ(q.at("ru"), "Я");
  // The expected three bytes are U+FFFD in UTF-8, the standard replacement character.
  EXPECT_EQ(overlay::parse_query("v=%FF").at("v"), "\xEF\xBF\xBD");  // invalid UTF-8 replaced
  EXPECT_TRUE(overlay::parse_query("").empty());
}

TEST(HttpQuery, EventsRateIsClampedAndFallsBackToTen) {
  // Rates are held between 1 and 10, and a value that is no number gives 10. 0.5 rises to 1, 50
  // falls to 10 and 3.5 passes unchanged. Minus infinity is clamped to 1, but nan, which no
  // comparison can clamp, takes the default. In the +4 and %202%20 rows the number arrives with
  // spaces around it, since the query decoder turns a plus into a space.
  struct Case {
    const char* query;
    double hz;
  } cases[] = {
      {"", 10},       {"hz=2", 2},       {"hz=0", 1},    {"hz=50", 10},
      {"hz=abc", 10}, {"hz=", 10},       {"hz=nan", 10}, {"hz=inf", 10},
      {"hz=-inf", 1}, {"hz=-3", 1},      {"hz=0.5", 1},  {"hz=3.5", 3.5},
      {"hz=+4", 4},   {"hz=%202%20", 2}, {"hz=1e1", 10}, {"other=2", 10},
  };
  for (const auto& c : cases)
    EXPECT_EQ(overlay::events_hz(overlay::parse_query(c.query)), c.hz) << c.query;
}

TEST(HttpQuery, ContentTypesByExtension) {
  // The extension is matched without regard to case, as a.CSS shows. Text types carry a charset;
  // an unknown extension and a name without one both end as plain bytes.
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"control.html", "text/html; charset=utf-8"},
      {"a.CSS", "text/css; charset=utf-8"},
      {"common.js", "text/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.png", "image/png"},
      {"logo.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"blob.xyz", "application/octet-stream"},
      {"noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay::content_type_for(c.name), c.type) << c.name;
}

TEST(HttpAccess, HostAndOriginParsing) {
  // Host names come back in lower case, so later comparisons with the machine's own names can be
  // exact.
  auto h = overlay::parse_host("LocalHost:8765");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->host, "localhost");
  EXPECT_EQ(h->port, 8765);
  // The brackets only separate an IPv6 address from the port and are dropped from the result,
  // which is the form host_allowed() is given below.
  h = overlay::parse_host("[::1]:9");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->host, "::1");
  EXPECT_EQ(h->port, 9);
  // The final dot of a fully qualified name is cut off, and a missing port becomes 80.
  h = overlay::parse_host("streampc.");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->host, "streampc");
  EXPECT_EQ(h->port, 80);
  // A bare ::1 is refused because without brackets its last colon could as well start a port.
  // 99999 does not fit in 16 bits, and user names, paths and spaces have no place in a Host value.
  for (const char* bad : {"", "a:b", "a:99999", "a b", "::1", "[::1", "x@y", "a/b", "[zz]"})
    EXPECT_FALSE(overlay::parse_host(bad)) << bad;

  auto o = overlay::parse_origin("HTTP://127.0.0.1:8765");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->scheme, "http");
  EXPECT_EQ(o->host.host, "127.0.0.1");
  EXPECT_EQ(o->host.port, 8765);
  // The default port follows the scheme: 443 here, where parse_host() alone gives 80.
  o = overlay::parse_origin("https://example.com");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->host.port, 443);
  // The word null is what browsers send as the Origin of a page without one of its own, so it must
  // not parse as a host name. An origin also needs a scheme, a host and no user part.
  for (const char* bad : {"null", "example.com", "http://", "http://u@127.0.0.1", "://x"})
    EXPECT_FALSE(overlay::parse_origin(bad)) << bad;

  const std::vector<std::string> own = {"streampc", "streampc.local"};
  // Address literals pass, and so do localhost and names that end in .localhost. Other names have
  // to equal an entry of the own list as a whole: streampc.evil.example merely starts with one,
  // and 127.0.0.1.nip.io is a name, not an address, so both are refused.
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},
      {"192.168.1.5", true},
      {"::1", true},
      {"fd00::2", true},
      {"localhost", true},
      {"app.localhost", true},
      {"streampc", true},
      {"streampc.local", true},
      {"evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"streampc.evil.example", false},
      {"localhost.evil", false},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay::host_allowed(c.host, own), c.allowed) << c.host;

  // A name without a dot gains its .local form.
  EXPECT_EQ(overlay::own_host_names("streampc", nullptr),
            (std::vector<std::string>{"streampc", "streampc.local"}));
  // A dotted machine name gives itself, its first label and that label with .local. The configured
  // names follow in order, cut at commas, trimmed, put in lower case and with empty pieces
  // skipped.
  EXPECT_EQ(overlay::own_host_names("box.corp.example", " Stream.Fritz.Box ,,obs-pc"),
            (std::vector<std::string>{"box.corp.example", "box", "box.local", "stream.fritz.box",
                                      "obs-pc"}));
  // The configured names may also come as a JSON array; an entry that is not a string and one with
  // a space are dropped. An empty machine name adds nothing, not even a bare .local.
  EXPECT_EQ(overlay::own_host_names("", Record::array({"a.lan", 5, "bad name"})),
            (std::vector<std::string>{"a.lan"}));
}

// ---- Pilot view and publisher ----------------------------------------------------------------

TEST(PilotView, KeepsOnlyThePilotKeysInOrder) {
  // Fields that the pilot view must leave out are filled in on purpose, among them the track
  // length, phase_id, time_ms, the holder of the best lap, cup_pos, first names and the site id
  // and team. If one slipped through, the text compared below would differ.
  overlay::Snapshot d;
  d.connected = true;
  d.game = "acc";
  d.track.name = "monza";
  d.track.meters = 5793;
  d.session.type = "Race";
  d.session.type_id = 10;
  d.session.phase = "Session";
  d.session.phase_id = 5;
  d.session.time_ms = 1.0;
  d.session.left_ms = 1000.0;
  d.session.best.ms = 90000;
  d.session.best.car = 3;
  d.flag = "green";
  d.ui = std::make_shared<const Record>(Record{{"pRel", true}});
  overlay::SnapshotRow a;
  a.idx = 3;
  a.pos = 1;
  a.cup_pos = 1;
  a.number = 7;
  a.cls = "GT3";
  a.loc = "track";
  a.best = 90000;
  a.spline = 0.5;
  a.x = 1.5;
  a.y = -2.0;
  a.driver.first = "A";
  a.driver.last = "Бe";
  a.kv = overlay::SnapshotKv{};
  a.kv->id = 1;
  a.kv->last = "B";
  a.kv->elo = 1500;
  a.kv->rank = 2;
  a.kv->team = "T";
  // This row has no kv at all and has its intervals set, the reverse of the first row, so both
  // shapes of these fields are seen.
  overlay::SnapshotRow b;
  b.idx = 4;
  b.pos = 2;
  b.number = 8;
  b.loc = "pit";
  b.interval.set(1.25);
  b.interval_laps.set(2);
  b.driver.first = "C";
  overlay::SnapshotRow c;  // a site pilot without a name
  c.idx = 5;
  c.kv = overlay::SnapshotKv{};
  d.cars = {a, b, c};

  // Comparing the text rather than parsed values also fixes the order of the keys and the number
  // form: left_ms prints as 1000.0, the best lap as 90000. Row 4 without site data gives kv null,
  // while row 5 with empty site data gives an object whose elo and rank are null. The second
  // argument comes out unchanged as the last key, me.
  EXPECT_EQ(
      overlay::compact_json(overlay::pilot_view(d, {{"status", "off"}})),
      R"({"pilot":true,"connected":true,"error":"","flag":"green","flagNext":null,)"
      R"("flagLimit":null,"ui":{"pRel":true},"track":{"name":"monza"},"session":{"type":"Race",)"
      R"("typeId":10,"phase":"Session","leftMs":1000.0,"best":{"ms":90000}},"cars":[)"
      R"({"idx":3,"pos":1,"number":7,"cls":"GT3","loc":"track","dnf":"","best":90000,)"
      R"("interval":null,"intervalLaps":0,"kv":{"last":"B","elo":1500,"rank":2},"spline":0.5,)"
      R"("x":1.5,"y":-2.0,"driver":{"last":"Бe"}},)"
      R"({"idx":4,"pos":2,"number":8,"cls":"","loc":"pit","dnf":"","best":null,)"
      R"("interval":1.25,"intervalLaps":2,"kv":null,"spline":0.0,"x":0.0,"y":0.0,)"
      R"("driver":{"last":""}},)"
      R"({"idx":5,"pos":null,"number":null,"cls":"","loc":"","dnf":"","best":null,)"
      R"("interval":null,"intervalLaps":0,"kv":{"last":"","elo":null,"rank":null},"spline":0.0,)"
      R"("x":0.0,"y":0.0,"driver":{"last":""}}],"me":{"status":"off"}})");

  // A snapshot without a track or session still gives every key.
  EXPECT_EQ(overlay::compact_json(overlay::pilot_view(overlay::Snapshot{}, nullptr)),
            R"({"pilot":true,"connected":false,"error":"","flag":"","flagNext":null,)"
            R"("flagLimit":null,"ui":{},"track":{"name":""},"session":{"type":"","typeId":null,)"
            R"("phase":"","leftMs":null,"best":{"ms":null}},"cars":[],"me":null})");
}

TEST(Publisher, PassAdvancesThenPublishesCompactBytesAndAFailureKeepsThePrevious) {
  overlay::Published out;
  // Before anything is published a reader gets number 0 and an empty object, so there is always
  // valid JSON to send.
  EXPECT_EQ(out.current(), std::make_pair(uint64_t{0}, std::string("{}")));
  // Both callbacks write their name here, which lets the last check see their order and that a
  // failed pass still ran both.
  std::vector<std::string> calls;
  bool fail = false;
  // The publisher is driven by calling pass() directly, without its thread, so every step is
  // deterministic. The null last argument stands in the place of the log callback.
  overlay::Publisher pub([&] { calls.push_back("advance"); },
                         [&]() -> overlay::Snapshot {
                           calls.push_back("snapshot");
                           if (fail) throw std::runtime_error("snapshot broke");
                           overlay::Snapshot s;
                           // A raw line break inside the JSON would break up the data line of the
                           // event stream, so it has to leave as an escape; the check that the
                           // bytes hold no newline depends on this value.
                           s.error = "строка\nс переводом";
                           // 0xFF cannot occur in UTF-8. The serializer must replace it, not
                           // throw, or one odd name would stop the whole publication.
                           s.site = std::string("x\xFFy");
                           // JSON has no form for NaN, so it is expected as null.
                           s.session.time_ms = std::numeric_limits<double>::quiet_NaN();
                           return s;
                         },
                         out, nullptr);
  ASSERT_TRUE(pub.pass());
  auto [seq, bytes] = out.current();
  EXPECT_EQ(seq, 1u);
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  EXPECT_NE(bytes.find("\"error\":\"строка\\nс переводом\""), std::string::npos);
  EXPECT_NE(bytes.find("\"site\":\"x\xEF\xBF\xBDy\""), std::string::npos);
  EXPECT_NE(bytes.find("\"timeMs\":null"), std::string::npos);
  // The second pass throws inside the snapshot callback. pass() turns the exception into a failed
  // Status that carries its text, and because publishing comes last, number 1 and its bytes stay
  // current.
  fail = true;
  base::Status st = pub.pass();
  EXPECT_FALSE(st);
  EXPECT_EQ(st.error(), "snapshot broke");
  EXPECT_EQ(out.current(), std::make_pair(uint64_t{1}, bytes));
  // Advance runs before the snapshot in both passes, so the snapshot sees the state already moved
  // on, and a failure does not undo the advance.
  EXPECT_EQ(calls, (std::vector<std::string>{"advance", "snapshot", "advance", "snapshot"}));
}

// Each pass is framed once and shared: a stream that still writes one frame keeps it whole
// while the next is published, and /api/state reads the same bytes without the framing.
TEST(Publisher, FramesAreBuiltOnceAndOutliveTheNextPublication) {
  overlay::Published out;
  // Held through the three publications below, to show that a frame keeps its own bytes after
  // newer ones have replaced it.
  const overlay::PublishedFrame first = out.latest();
  EXPECT_EQ(first.seq, 0u);
  EXPECT_EQ(first.wire(), "data: {}\n\n");
  EXPECT_EQ(first.bytes(), "{}");

  out.publish(R"({"n":1})");
  // Asks for a frame numbered above 0. Number 1 is already out, so this returns it with no need to
  // wait out the second.
  const overlay::PublishedFrame one = out.wait_newer(0, 1.0);
  // A text already laid out as an event is taken as it is and counts as a pass of its own, which
  // is why the next one has number 3.
  out.publish_event("data: {\"n\":2}\n\n");
  out.publish_event("{\"n\":3}");  // not laid out as a frame: framed as a JSON text
  const overlay::PublishedFrame three = out.latest();
  EXPECT_EQ(one.seq, 1u);
  EXPECT_EQ(one.wire(), "data: {\"n\":1}\n\n");
  EXPECT_EQ(first.wire(), "data: {}\n\n");
  EXPECT_EQ(three.seq, 3u);
  EXPECT_EQ(three.bytes(), R"({"n":3})");
  // Publication times do not run backwards from one frame to the next. Equal times are allowed, as
  // two passes can fall within one tick of the clock.
  EXPECT_GE(three.at, one.at);
  EXPECT_EQ(out.current(), std::make_pair(uint64_t{3}, std::string(R"({"n":3})")));
  // Two readers of one pass share one buffer.
  EXPECT_EQ(out.latest().event.get(), three.event.get());
}

TEST(Publisher, ThreadPublishesAboutTenTimesASecondAndLogsALastingFailureOnce) {
  overlay::Published out;
  // Written by the publisher's thread and polled by the test, hence atomic.
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> lines;
  overlay::Publisher::Options o;
  o.pilot = true;
  // In pilot mode this record becomes the me part of the published view.
  o.pilot_snapshot = [] { return Record{{"status", "off"}}; };
  // The advance callback may be null; a pass then consists of the snapshot alone.
  overlay::Publisher pub(
      nullptr,
      [&]() -> overlay::Snapshot {
        // Calls 1 to 3 succeed and every later one throws. Waiting for eight calls therefore gives
        // three publications followed by at least five failures in a row.
        if (++calls > 3) throw std::runtime_error("gone");
        return {};
      },
      out,
      [&](const std::string& line) {
        // Log lines arrive on the publisher's thread, so the vector is shared and needs the lock.
        std::lock_guard<std::mutex> g(mu);
        lines.push_back(line);
      },
      o);
  ASSERT_TRUE(pub.start());
  EXPECT_TRUE(kvhttp::wait_until([&] { return calls.load() >= 8; }));
  // Stopped before the results are read, so that no further pass can change the number or the log
  // between the checks.
  pub.stop();
  auto [seq, bytes] = out.current();
  EXPECT_EQ(seq, 3u);
  Record v = Record::parse(bytes);
  EXPECT_EQ(v["pilot"], true);
  EXPECT_EQ(v["me"], Record({{"status", "off"}}));
  std::lock_guard<std::mutex> g(mu);
  // Five or more failing passes with the same error leave a single line; at about ten passes a
  // second a line for each would flood the log.
  EXPECT_EQ(lines, std::vector<std::string>{"Снимок гонки не опубликован: gone"});
}

// ---- Event streams over a real HTTP server ---------------------------------------------------

namespace {

// An HTTP server whose every request is an /events stream of `published` at the query's hz.
struct StreamServer {
  // The handler captures this, so the object has to stay where it was built. A rate of 4 Hz
  // becomes a spacing of 250 ms. If the stream head cannot be sent, the handler returns without
  // handing the connection to the senders.
  StreamServer()
      : streams(published, std::chrono::seconds(5), std::chrono::seconds(30)),
        http(options(), [this](base::HttpRequest& req, base::HttpResponder& res) {
          const double hz = overlay::events_hz(overlay::parse_query(req.query()));
          if (!res.begin_stream(200, {{"Content-Type", "text/event-stream"}})) return;
          streams.serve(res, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(1.0 / hz)));
        }) {
    // The senders start before the HTTP server, since a request may arrive as soon as the port is
    // open.
    EXPECT_TRUE(streams.start());
    EXPECT_TRUE(http.start());
  }
  // The reverse of the start: waiting readers are woken, then the HTTP server stops so that no
  // handler can add a stream, and last the senders stop.
  ~StreamServer() {
    published.wake_all();
    http.stop();
    streams.stop();
  }
  static base::HttpServer::Options options() {
    base::HttpServer::Options o;
    o.port = 0;
    return o;
  }
  // Declared first because the other two members use it: it is built before them and destroyed
  // after them.
  overlay::Published published;
  overlay::EventStreams streams;
  base::HttpServer http;
};

// The frames of many pages read side by side, each with its receive time.
struct Pages {
  // One event as received: the text after its data prefix, and the clock reading of the poll round
  // that brought it.
  struct Got {
    std::string data;
    double t;
  };
  // Opens all connections before reading any. Entry i of fds, buf and got belongs to targets[i].
  // HTTP/1.0 is used because it has no chunked coding, so the raw bytes after the head are the
  // events themselves.
  Pages(int port, const std::vector<std::string>& targets) {
    for (const std::string& target : targets) {
      fds.push_back(kvhttp::connect_to(port));
      kvhttp::send_all(fds.back(), "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    }
    buf.resize(fds.size());
    got.resize(fds.size());
  }
  ~Pages() {
    for (int fd : fds) ::close(fd);
  }
  // Reads every page for window_s, or (first) until each has a frame.
  void read(double window_s, bool first = false) {
    // The time limit is checked between polls of at most 5 ms, so the window is overrun only
    // slightly and a frame's time is read soon after it arrives.
    const double end = kvhttp::now_s() + window_s;
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    char chunk[64 * 1024];
    while (kvhttp::now_s() < end) {
      if (first && std::none_of(got.begin(), got.end(), [](const auto& g) { return g.empty(); }))
        return;
      if (::poll(p.data(), p.size(), 5) <= 0) continue;
      // One time serves all pages that became readable in this round.
      const double t = kvhttp::now_s();
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(fds[i], chunk, sizeof chunk, 0);
        // A closed or failed connection adds nothing and is left in the list; reading simply goes
        // on until the window ends.
        if (n <= 0) continue;
        buf[i].append(chunk, static_cast<std::size_t>(n));
        // One recv can bring part of an event or several, so complete ones are cut off at the
        // blank line and the rest waits in buf. The reply head ends in CR LF CR LF, which holds no
        // two adjacent line feeds, so it comes out joined to the first event; looking for the data
        // prefix skips it.
        for (std::size_t at; (at = buf[i].find("\n\n")) != std::string::npos;) {
          const std::string event = buf[i].substr(0, at);
          buf[i].erase(0, at + 2);
          const std::size_t data = event.find("data: ");
          if (data != std::string::npos) got[i].push_back({event.substr(data + 6), t});
        }
      }
    }
  }
  std::vector<int> fds;
  std::vector<std::string> buf;
  std::vector<std::vector<Got>> got;
};

// n of a frame {"n":N,...} (-1 for anything else), without parsing the padding after it.
int frame_number(const std::string& data) {
  // rfind with position 0 tests the prefix without searching on through the text, which can be
  // megabytes long. The prefix has five characters, so atoi starts at the digits and stops at the
  // comma or brace.
  if (data.rfind("{\"n\":", 0) != 0) return -1;
  return std::atoi(data.c_str() + 5);
}

}  // namespace

// Many pages at different rates, spread over several senders: each gets its first frame at
// once, then no two frames closer than its own spacing, each the latest pass when it left.
TEST(EventStreams, EveryPageKeepsItsSpacingFromItsOwnPreviousFrame) {
  StreamServer s;
  // Published before the pages connect, so that their first frame carries a number. The empty
  // object sent otherwise would read as -1.
  s.published.publish(R"({"n":0})");
  const std::vector<double> rates = {10, 4, 1};
  std::vector<std::string> targets;
  // Twenty pages at each rate, in turn, so page i has rate i % 3 throughout the test.
  for (int i = 0; i < 60; ++i) targets.push_back("/events?hz=" + std::to_string(int(rates[i % 3])));
  Pages pages(s.http.port(), targets);
  pages.read(10.0, true);  // every first frame, at once
  // Index n holds the time of pass n. Entry 0 keeps the numbering aligned for the pass published
  // above; its value is not read by the search below, which starts at entry 1.
  std::vector<double> published_at = {kvhttp::now_s()};
  std::mutex mu;
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    // A new pass about every 15 ms, well above the fastest page's 10 a second, so each page has a
    // newer pass waiting whenever its spacing is over.
    for (int n = 1; !done.load(); ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      {
        // The time is stored before the pass goes out, so any frame that carries n finds entry n
        // in place. The lock is released before publish().
        std::lock_guard<std::mutex> g(mu);
        published_at.push_back(kvhttp::now_s());
      }
      s.published.publish("{\"n\":" + std::to_string(n) + "}");
    }
  });
  pages.read(3.0);
  done = true;
  publisher.join();
  EXPECT_TRUE(kvhttp::wait_until([&] { return s.streams.streams() == 60; }));
  for (std::size_t i = 0; i < pages.got.size(); ++i) {
    const auto& got = pages.got[i];
    const double spacing = 1.0 / rates[i % 3];
    ASSERT_FALSE(got.empty()) << targets[i];
    // Bounds for three seconds of reading. A page at 4 Hz may get 3.0 / 0.25 + 2 = 14 frames, the
    // extra two for the first frame and the edge of the window, and must get at least 2.0 / 0.25 =
    // 8, which leaves a second for a slow machine.
    const int max_frames = static_cast<int>(3.0 / spacing) + 2;
    EXPECT_LE(static_cast<int>(got.size()), max_frames) << targets[i];
    EXPECT_GE(static_cast<int>(got.size()), static_cast<int>(2.0 / spacing)) << targets[i];
    for (std::size_t k = 1; k < got.size(); ++k) {
      // Receive times may bunch up on a busy machine; a stream that ignored its spacing would
      // get a frame every pass (15 ms).
      EXPECT_GE(got[k].t - got[k - 1].t, spacing - 0.04) << targets[i] << " frame " << k;
      // Strictly rising numbers mean that no pass is sent twice and none goes backwards while new
      // ones keep coming.
      const int n = frame_number(got[k].data);
      EXPECT_GT(n, frame_number(got[k - 1].data)) << targets[i] << " frame " << k;
      // No pass older than the latest one before the frame left, but for a pass or two that
      // came while it was on its way.
      std::lock_guard<std::mutex> g(mu);
      // Guards the index arithmetic below. A number beyond the list would mean a frame that no
      // recorded pass produced.
      ASSERT_LT(static_cast<std::size_t>(n), published_at.size()) << targets[i];
      // Finds the newest pass stored more than 50 ms before the frame was received; the frame must
      // be that pass or a later one. For a frame received at 1.000 s, a pass stored at 0.940 s
      // counts, but one at 0.960 s does not yet.
      int latest = 0;
      while (latest + 1 < static_cast<int>(published_at.size()) &&
             published_at[latest + 1] < got[k].t - 0.05)
        ++latest;
      EXPECT_GE(n, latest) << targets[i] << " frame " << k << " came late";
    }
  }
}

// A page that stops reading fills its socket; the other pages still get every frame on time,
// and once the stalled page closes, its stream is dropped.
TEST(EventStreams, APageThatStopsReadingHoldsUpNoOtherAndIsDroppedWhenItCloses) {
  StreamServer s;
  s.published.publish(R"({"n":0})");
  // This connection sends its request and is then left unread, so what the server writes piles up
  // in the socket buffers.
  const int stalled = kvhttp::connect_to(s.http.port());
  kvhttp::send_all(stalled, "GET /events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  kvhttp::Sse reader(s.http.port(), "/events");
  ASSERT_TRUE(reader.next());
  // Both streams have to be in place before the large frames start, or the first of them might go
  // out with the stalled page missing.
  ASSERT_TRUE(kvhttp::wait_until([&] { return s.streams.streams() == 2; }));
  // Frames of 2 MB: a few fill the stalled page's socket.
  const std::string pad(2 << 20, 'x');
  // Eight frames of 2,097,152 padding bytes come to about 16 MB for the unread socket.
  for (int n = 1; n <= 8; ++n) {
    s.published.publish("{\"n\":" + std::to_string(n) + ",\"pad\":\"" + pad + "\"}");
    const double sent = kvhttp::now_s();
    std::optional<kvhttp::Sse::Frame> f;
    // Skips frames older than the one just published. The loop also ends when five seconds bring
    // nothing, which leaves f empty for the check below.
    while ((f = reader.next(5.0)) && frame_number(f->data) < n) {
    }
    ASSERT_TRUE(f) << "frame " << n << " never came";
    EXPECT_EQ(frame_number(f->data), n);
    EXPECT_LT(f->t - sent, 2.0) << "frame " << n << " waited for the stalled page";
  }
  // A page that merely stalls for this long still counts as a stream; it goes when its connection
  // closes.
  EXPECT_EQ(s.streams.streams(), 2u);
  ::close(stalled);
  EXPECT_TRUE(kvhttp::wait_until([&] { return s.streams.streams() == 1; }));
  // The HTTP server must let go of the connection too, not just the sender of its stream; the one
  // left is the reader's.
  EXPECT_TRUE(kvhttp::wait_until([&] { return s.http.open_connections() == 1; }));
}

// ---- Routes over a real App ------------------------------------------------------------------

TEST(HttpApi, StreamBeforeTheFirstPassSendsEmptyObjectThenNewPassesAndRepeats) {
  HttpAppEnv env;
  Api api(env);
  api.start();
  // No publisher runs in an Api, so the first frame is the empty object from before any pass, and
  // what follows is published by hand.
  kvhttp::Sse sse(api.port, "/events");
  auto first = sse.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "{}");
  EXPECT_EQ(sse.head().status, 200);
  EXPECT_EQ(sse.head().header("content-type"), "text/event-stream");
  EXPECT_EQ(sse.head().header("cache-control"), "no-store");
  // A stream has no known end, so it must not announce a length.
  EXPECT_FALSE(sse.head().has("content-length"));

  api.app.published().publish(R"({"n":1})");
  auto second = sse.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, R"({"n":1})");

  // Without a new pass the stream repeats the current bytes after about 5 s.
  auto repeat = sse.next(15.0);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->data, R"({"n":1})");
  // The lower bound of three seconds tells a timed repeat from a duplicate sent straight away,
  // with slack for a slow machine.
  EXPECT_GT(repeat->t - second->t, 3.0);
}

TEST(HttpApi, FastIsServedOnlyInPilotModeWithAFeed) {
  HttpAppEnv env;
  Api api(env);
  api.start();
  // The App here runs in broadcast mode, where /fast is no route, so the reply is the plain one of
  // an unknown path.
  kvhttp::Reply r = api.get("/fast");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found");
}

TEST(HttpApi, StaticFilesStayInsideThePageFolder) {
  HttpAppEnv env;
  env.write(env.web() / "control.html", "<p>пульт</p>");
  env.write(env.web() / "css" / "a.css", "b{}");
  // These two files exist outside the page folder, so a 404 for them below is a refusal and not
  // just a missing file.
  env.write(env.root() / "outside" / "secret.txt", "secret");
  env.write(env.data() / "x.txt", "data");
  // One link to a file, one to a folder and one that stays inside. Looking at the text of the
  // request path could not tell them apart; the target of the link has to be resolved.
  fs::create_symlink(env.root() / "outside" / "secret.txt", env.web() / "leak.txt");
  fs::create_symlink(env.root() / "outside", env.web() / "out");
  fs::create_symlink(env.web() / "css" / "a.css", env.web() / "alias.css");
  Api api(env);
  api.start();

  kvhttp::Reply r = api.get("/control");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>пульт</p>");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  // Another site's page may not frame the control page.
  EXPECT_EQ(r.header("x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(r.header("content-security-policy"), "frame-ancestors 'self'");
  EXPECT_EQ(api.get("/").body, "<p>пульт</p>");
  // The version query serves to get round browser caches and takes no part in finding the file.
  r = api.get("/static/css/a.css?v=3");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(api.get("/static/alias.css").status, 200);  // a link that stays inside

  // Three kinds of path get the same answer: page routes whose file is missing, static paths that
  // leave the folder or name no plain file, and routes of the other mode. The coded slash in
  // css%2fa.css is refused although css/a.css exists, so a separator has to be written as one.
  for (const char* target :
       {"/overlay", "/pilot", "/telemetry", "/static/", "/static/css", "/static/missing.js",
        "/static/leak.txt", "/static/out/secret.txt", "/static/../outside/secret.txt",
        "/static/../data/x.txt", "/static/%2e%2e/outside/secret.txt",
        "/static/css/../../outside/secret.txt", "/static//etc/passwd", "/static/css%2fa.css",
        "/coach", "/api/fuel", "/api/telemetry", "/nothing"}) {
    r = api.get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "not found") << target;
    EXPECT_EQ(r.header("content-type"), "text/plain") << target;
  }
}

// Each page route and the file it serves, in both modes ("" where the mode has no such route).
TEST(HttpApi, PageRoutesServeTheirFiles) {
  HttpAppEnv env;
  // Each file holds its own name, so the body of a reply tells which file was served.
  for (const char* page : {"control.html", "overlay.html", "pilot.html", "pilot-settings.html",
                           "coach.html", "telemetry.html"})
    env.write(env.web() / page, page);
  struct Case {
    const char* path;
    const char* broadcast;
    const char* pilot;
  } cases[] = {
      {"/", "control.html", "pilot-settings.html"},
      {"/control", "control.html", "control.html"},
      {"/overlay", "overlay.html", "overlay.html"},
      {"/pilot", "pilot.html", "pilot.html"},
      {"/pilot-settings", "pilot-settings.html", "pilot-settings.html"},
      {"/coach", "", "coach.html"},
      {"/telemetry", "telemetry.html", "telemetry.html"},
      {"/static/overlay.html", "overlay.html", "overlay.html"},
  };
  for (const bool pilot : {false, true}) {
    // Built anew on each turn, which also gives each App its own port number and with it its own
    // lock.
    AppOptions o = env.options();
    o.pilot = pilot;
    App app(o);
    ASSERT_TRUE(start_http(app));
    const int port = AppTestPeer(app).http().port();
    for (const Case& c : cases) {
      // An empty name stands for a path that is no route in this mode. Of the paths here, /
      // changes its page with the mode and /coach exists in pilot mode alone.
      const std::string want = pilot ? c.pilot : c.broadcast;
      const kvhttp::Reply r = kvhttp::request(port, "GET", c.path, "", {});
      EXPECT_EQ(r.status, want.empty() ? 404 : 200) << pilot << " " << c.path;
      EXPECT_EQ(r.body, want.empty() ? "not found" : want) << pilot << " " << c.path;
    }
    AppTestPeer(app).http().stop();
  }
}

TEST(HttpApi, ReadOnlyJsonRoutes) {
  HttpAppEnv env;
  Api api(env);
  api.start();
  api.app.published().publish(R"({"cars":[]})");

  // Returns the very bytes that were published, without the framing that the event stream puts
  // around them.
  kvhttp::Reply r = api.get("/api/state");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"cars":[]})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("cache-control"), "no-store");

  EXPECT_EQ(api.get("/api/results/last").body, "{}");
  EXPECT_EQ(api.get("/api/ui").json()["towerMode"], "auto");
  EXPECT_TRUE(api.get("/api/map").json().contains("pts"));

  r = api.get("/api/presets");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_FALSE(r.has("content-disposition"));
  EXPECT_EQ(r.json()["presets"][0]["name"], "Квалификация");
  // The presets are laid out with an indent of two spaces, unlike the compact state, because the
  // same text is what a download saves.
  EXPECT_NE(r.body.find("\n  \"presets\": [\n"), std::string::npos) << r.body;
  // The download parameter adds the header that makes a browser save the reply under a file name.
  r = api.get("/api/presets?download=1");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"korvelta-configs.json\"");
}

TEST(HttpApi, AvatarsComeFromTheSiteCache) {
  HttpAppEnv env;
  Api api(env);
  api.start();
  kvhttp::Reply r = api.get("/avatar/12");
  // Without a hook the route is still found but has nothing to give: a 404 with an empty body, as
  // opposed to the words not found for a path that fits no route.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  // The server is stopped while the hook is replaced, since request threads read the hooks without
  // the test's knowledge.
  AppTestPeer(api.app).http().stop();
  AppTestPeer(api.app).http().hooks().avatar =
      [](const std::string& id) -> std::optional<overlay::Avatar> {
    if (id != "12") return std::nullopt;
    return overlay::Avatar{"IMG", "image/webp"};
  };
  api.start();
  r = api.get("/avatar/12");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "IMG");
  EXPECT_EQ(r.header("content-type"), "image/webp");
  EXPECT_EQ(r.header("cache-control"), "max-age=3600");
  EXPECT_EQ(api.get("/avatar/13").status, 404);
  // An id has to be digits throughout. With a letter in it, or with no id at all, the path counts
  // as unknown.
  r = api.get("/avatar/12a");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found");
  EXPECT_EQ(api.get("/avatar/").body, "not found");
}

TEST(HttpApi, CommandBodiesAndReplies) {
  HttpAppEnv env;
  Api api(env);
  api.start();
  // Refusals come back with status 200 and ok false in the body, and an empty body is treated like
  // an empty object. The 300,000 nested brackets just fit the size limit, so it is the parser that
  // has to turn them down, without running out of stack. Game names are matched with their case,
  // so ACC is unknown.
  struct Case {
    std::string body;
    Record reply;
  } cases[] = {
      {"", {{"ok", false}, {"error", "неизвестная команда"}}},
      {"{}", {{"ok", false}, {"error", "неизвестная команда"}}},
      {"{not json", {{"ok", false}, {"error", "не JSON"}}},
      {"{\"cmd\":\"x\xFF\"}", {{"ok", false}, {"error", "не JSON"}}},
      {std::string(150000, '[') + std::string(150000, ']'), {{"ok", false}, {"error", "не JSON"}}},
      {"[1,2]", {{"ok", false}, {"error", "команда — не объект JSON"}}},
      {"\"toggle\"", {{"ok", false}, {"error", "команда — не объект JSON"}}},
      {R"({"cmd":"toggle","key":"tower"})", {{"ok", true}}},
      {R"({"cmd":"toggle","key":"title"})", {{"ok", false}}},
      {R"({"cmd":"game","value":"ACC"})", {{"ok", false}, {"error", "неизвестная игра"}}},
      {R"({"cmd":"game"})", {{"ok", false}, {"error", "неизвестная игра"}}},
  };
  for (const auto& c : cases) {
    kvhttp::Reply r = api.post("/api/cmd", c.body);
    // Messages show just the first 40 characters, as one of the bodies is 300,000 bytes long.
    EXPECT_EQ(r.status, 200) << c.body.substr(0, 40);
    EXPECT_EQ(r.json(), c.reply) << c.body.substr(0, 40) << " -> " << r.body;
  }
  // An argument failure of the race model's command is answered with its text.
  kvhttp::Reply r = api.post("/api/cmd", R"({"cmd":"focus"})");
  // The focus command lacks its argument. The failure must come back as an ordinary reply, with a
  // text that the client can show.
  EXPECT_EQ(r.json()["ok"], false);
  EXPECT_TRUE(r.json()["error"].is_string() && !r.json()["error"].get<std::string>().empty());
  EXPECT_EQ(AppTestPeer(api.app).state().ui()["tower"], false);  // the one toggle above
}

TEST(HttpApi, CommandBodyLimit) {
  HttpAppEnv env;
  Api api(env);
  api.start();
  const std::string head = R"({"cmd":"windows","list":[],"pad":")";
  // Pads the command to exactly the limit: the two bytes taken off are the closing quote and brace
  // appended after the padding.
  std::string body =
      head + std::string(overlay::HttpApi::MAX_CMD_BYTES - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), 300000u);
  kvhttp::Reply r = api.post("/api/cmd", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), Record({{"ok", true}}));
  // One more space is still valid JSON but makes 300,001 bytes, so the size alone causes the
  // refusal.
  r = api.post("/api/cmd", body + " ");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "");
}

TEST(HttpApi, KorveltaEventMustBeDigitsAndAMalformedOneChangesNothing) {
  HttpAppEnv env;
  Api api(env);
  api.start();
  // A missing key reads as the word missing, which keeps it apart from null, the stored form of a
  // cleared event.
  auto event_id = [&] { return env.config().value("event_id", Record("missing")); };
  // Polls the configuration for up to five seconds, so the test does not depend on the value being
  // stored by the time the reply arrives.
  auto settled = [&](const Record& want) {
    return kvhttp::wait_until([&] { return event_id() == want; }, 5.0);
  };

  EXPECT_EQ(api.post("/api/cmd", R"({"cmd":"korvelta","event":"42"})").json(),
            Record({{"ok", true}}));
  EXPECT_TRUE(settled(42)) << event_id();
  // 7.0 is a whole number but not written in digits alone, and the full-width digits are Unicode
  // digits outside ASCII; both are refused like letters, signs, spaces, booleans and lists.
  for (const char* bad : {R"("12a")", "-3", "7.0", "true", R"(" 42")", "[1]", R"("１２")"}) {
    kvhttp::Reply r =
        api.post("/api/cmd", std::string(R"({"cmd":"korvelta","event":)") + bad + "}");
    EXPECT_EQ(r.json(), Record({{"ok", false}, {"error", "номер события — только цифры"}})) << bad;
  }
  // Gives a write that should not happen time to show up before the old value is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(event_id(), 42);

  // 0, "0" and "" clear the event.
  for (const char* clear : {"0", R"("0")", R"("")"}) {
    // Event 7 is set first on each turn, so that the clearing is a visible change and not left
    // over from the turn before.
    EXPECT_EQ(api.post("/api/cmd", R"({"cmd":"korvelta","event":7})").json()["ok"], true);
    EXPECT_TRUE(settled(7)) << clear;
    EXPECT_EQ(
        api.post("/api/cmd", std::string(R"({"cmd":"korvelta","event":)") + clear + "}").json(),
        Record({{"ok", true}}));
    EXPECT_TRUE(settled(nullptr)) << clear;
  }

  // The re-sync hook gets the event on a thread of its own.
  AppTestPeer(api.app).http().stop();
  // Starts at -1 because 0 is the value the hook is expected to receive for a cleared event.
  std::atomic<int64_t> got{-1};
  AppTestPeer(api.app).http().hooks().korvelta = [&](int64_t e) { got = e; };
  api.start();
  EXPECT_EQ(api.post("/api/cmd", R"({"cmd":"korvelta","event":"0"})").json()["ok"], true);
  EXPECT_TRUE(kvhttp::wait_until([&] { return got.load() == 0; }, 5.0));
}

TEST(HttpApi, ResultsImageFromTheLocalMachine) {
  // Before the server, so that its job threads, joined when it goes, never outlive them.
  std::mutex mu;
  std::optional<std::pair<std::string, Record>> stored;
  HttpAppEnv env;
  Api api(env);
  AppTestPeer(api.app).http().hooks().store_results_png = [&](std::string png, Record results) {
    std::lock_guard<std::mutex> g(mu);
    stored.emplace(std::move(png), std::move(results));
  };
  api.start();
  const std::string png = PNG_HEAD + "IHDR...";
  kvhttp::Reply r = api.post("/api/results/png", png);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  // The reply does not wait for the hook, which runs on a job thread, so its effect is polled for
  // under the lock.
  EXPECT_TRUE(kvhttp::wait_until([&] {
    std::lock_guard<std::mutex> g(mu);
    return stored.has_value();
  }));
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(stored->first, png);
    // No race has finished in this App, so the image comes with an empty object for its results.
    EXPECT_EQ(stored->second, Record::object());
  }
  // The first bytes of a JPEG: the kind of image is told by its signature, and another one is a
  // bad request.
  r = api.post("/api/results/png", std::string("\xFF\xD8\xFF\xE0JFIF....", 12));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(api.post("/api/results/png", "").status, 413);
  // 12,000,000 bytes are taken; one more is refused before the body is read.
  std::string largest = PNG_HEAD;
  // Only the signature is real and the rest is filler, so acceptance here depends on the first
  // bytes and the size, not on a decodable image.
  largest.resize(12000000, 'x');
  EXPECT_EQ(api.post("/api/results/png", largest).status, 200);
  // The first image is still in stored, so the wait looks for the new size and not just for a
  // value.
  EXPECT_TRUE(kvhttp::wait_until([&] {
    std::lock_guard<std::mutex> g(mu);
    return stored && stored->first.size() == largest.size();
  }));
  const std::string head =
      "POST /api/results/png HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(api.port) +
      "\r\nContent-Length: 12000001\r\n\r\n";
  // Announces 12,000,001 bytes but sends eight. Getting 413 back shows that the length header
  // decides, as a server waiting for the rest would not answer.
  const kvhttp::Reply over = kvhttp::exchange(api.port, head + PNG_HEAD);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(api.post("/api/results/png", "\x89PNG").status, 400);
  // A loopback address is not enough: the same image is refused when the Origin shows that another
  // site's page sent it.
  r = api.post("/api/results/png", png, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "");
}

TEST(HttpApi, QuitAnswersLogsAndHandsOverTheExit) {
  HttpAppEnv env;
  Api api(env);
  std::atomic<bool> quit{false};
  AppTestPeer(api.app).http().hooks().quit = [&] { quit = true; };
  api.start();
  // The refused request comes first, and the flag checked after it shows that the hook did not
  // run.
  EXPECT_EQ(api.post("/api/quit", "", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_FALSE(quit.load());
  kvhttp::Reply r = api.post("/api/quit", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  // The answer is given before the exit is handed over, so that the client still gets it; the hook
  // is therefore waited for.
  EXPECT_TRUE(kvhttp::wait_until([&] { return quit.load(); }));
  EXPECT_NE(env.log().find("Выход по запросу программы — отключаюсь от игры"), std::string::npos);
}

TEST(HttpApi, RaceControlFeedTakesOnlyTheLocalClientsPackets) {
  HttpAppEnv env;
  AppOptions o = env.options();
  o.pilot = true;
  App app(o);
  ASSERT_TRUE(start_http(app));
  const int port = AppTestPeer(app).http().port();
  const kvhttp::Fields rc = {{"X-KV-RC", overlay::HttpApi::RC_FEED_VALUE}};
  const std::string good = R"({"flag":"sc","me":{"event_id":5,"penalties":[]}})";
  // The header is checked first: a good packet without it gets 403. Then comes the size, where an
  // empty body and one of 32,769 bytes, one over 32 KiB, give 413, and last the content, where a
  // list or broken JSON gives 400. With the right header a foreign Origin makes no difference.
  struct Case {
    const char* name;
    kvhttp::Fields fields;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"no header", {}, good, 403, ""},
      {"another value", {{"X-KV-RC", "guess"}}, good, 403, ""},
      {"empty", rc, "", 413, ""},
      {"too long", rc, std::string(32769, ' '), 413, ""},
      {"a list", rc, "[1]", 400, R"({"ok":false})"},
      {"not JSON", rc, "{flag", 400, R"({"ok":false})"},
      {"taken, whatever the Origin",
       {{"X-KV-RC", overlay::HttpApi::RC_FEED_VALUE}, {"Origin", "http://evil.example"}},
       good,
       200,
       R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    const kvhttp::Reply r = kvhttp::request(port, "POST", "/api/rc-feed", c.body, c.fields);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  // The packet has reached the race state: the event id is taken from its me part.
  EXPECT_EQ(AppTestPeer(app).state().flags().event_id(), 5);
  EXPECT_EQ(AppTestPeer(app).state().flags().me()["event_id"], 5);
  AppTestPeer(app).http().stop();

  // A second App over the same home, built in broadcast mode, where the path is no route even with
  // the right header.
  Api broadcast(env);
  broadcast.start();
  EXPECT_EQ(broadcast.post("/api/rc-feed", good, rc).status, 404) << "pilot mode only";
}

namespace {

// One request from a loopback address of the caller's choice (127.0.0.2 is not the loopback
// peer the server trusts, so it stands for another machine), read until the server closes or,
// for a stream, until its head is in.
kvhttp::Reply ask_from(const std::string& from, int port, const std::string& method,
                       const std::string& target, const std::string& body,
                       const kvhttp::Fields& fields) {
  std::string req = method + " " + target + " HTTP/1.0\r\n";
  // A Host field given by the caller is sent as it is, whatever the case of its name; otherwise
  // one that fits the server is added, so that a request is not refused for its Host by accident.
  bool host_given = false;
  for (const auto& [name, value] : fields) {
    host_given = host_given || kvhttp::lower(name) == "host";
    req += name + ": " + value + "\r\n";
  }
  if (!host_given) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Used twice: first as the local address with port 0, for which the system picks a port, then as
  // the address of the server.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  // Binding before connecting sets the address that the server sees as its peer. If it fails, an
  // empty reply goes back, which the route test counts as an error and not as a refusal.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !kvhttp::send_all(fd, req)) {
    ::close(fd);
    return {};
  }
  std::string raw;
  const double end = kvhttp::now_s() + 10.0;
  char buf[16384];
  for (;;) {
    const std::size_t head = raw.find("\r\n\r\n");
    // A stream does not close, so waiting for the end would cost the full ten seconds per request.
    // The content type is searched for before the end of the head, so a body that mentions it does
    // not count.
    if (head != std::string::npos && raw.find("text/event-stream") < head) break;
    pollfd p{fd, POLLIN, 0};
    const double left = end - kvhttp::now_s();
    // The extra millisecond rounds up, so a remainder below 1 ms does not turn into a poll that
    // returns at once.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return kvhttp::parse_reply(raw);
}

}  // namespace

// Every route of the table against every kind of client, with a control key set. Each cell is
// what the client gets: P the route's own answer, K 403 {"ok":false,"error":"key"}, E an empty
// 403, N the 404 of a path that is no route in this mode.
TEST(HttpAccess, EveryRouteByClientKind) {
  const std::string KEY = "k-route-1";
  struct Client {
    const char* what;
    const char* from;
    kvhttp::Fields fields;
  };
  // The order matters: character k of a cell string below belongs to client k.
  const std::vector<Client> clients = {
      {"loopback without key", "127.0.0.1", {}},
      {"loopback with key", "127.0.0.1", {{"X-Key", KEY}}},
      {"foreign Origin", "127.0.0.1", {{"X-Key", KEY}, {"Origin", "http://evil.example"}}},
      {"foreign Host", "127.0.0.1", {{"X-Key", KEY}, {"Host", "evil.example"}}},
      {"non-loopback with key", "127.0.0.2", {{"X-Key", KEY}}},
      {"race-control client",
       "127.0.0.1",
       {{overlay::HttpApi::RC_FEED_HEADER, overlay::HttpApi::RC_FEED_VALUE}}},
  };
  // A foreign Host is the sole reason for refusing an open route; no key is needed, and the
  // address and the Origin do not count.
  const std::string OPEN = "PPPEPP";
  // The key is required, even on the loopback address, and suffices from another address. A
  // foreign Origin or Host is refused despite the key, with the key error as the answer.
  const std::string COMMAND = "KPKKPK";
  // Differs from COMMAND in one cell: a foreign Host gets an empty 403 and not the key error.
  const std::string CONTROL = "KPKEPK";
  // Loopback clients pass without a key. A foreign Origin, a foreign Host or another address is
  // refused, and the key does not help.
  const std::string LOOPBACK = "PPEEEP";
  const std::string RC_FEED = "EEEEEP";
  // path is the entry as the route table has it, target a concrete request for it. They differ
  // where the entry is a prefix, as with /avatar/ and /avatar/12.
  struct Case {
    const char* method;
    const char* path;
    std::string target;  // a request that the route answers harmlessly
    std::string body;
    bool pilot_only;
    std::string cells;
  };
  const std::vector<Case> cases = {
      {"GET", "/", "/", "", false, OPEN},
      {"GET", "/control", "/control", "", false, OPEN},
      {"GET", "/overlay", "/overlay", "", false, OPEN},
      {"GET", "/pilot", "/pilot", "", false, OPEN},
      {"GET", "/pilot-settings", "/pilot-settings", "", false, OPEN},
      {"GET", "/coach", "/coach", "", true, OPEN},
      {"GET", "/fast", "/fast", "", true, OPEN},
      {"GET", "/api/fuel", "/api/fuel", "", true, OPEN},
      {"GET", "/api/telemetry", "/api/telemetry", "", true, OPEN},
      {"GET", "/api/telemetry/", "/api/telemetry/abc", "", true, OPEN},
      {"GET", "/api/trackmap", "/api/trackmap?track=monza", "", true, OPEN},
      {"GET", "/api/ref", "/api/ref", "", true, OPEN},
      {"GET", "/api/ref/full", "/api/ref/full", "", true, OPEN},
      {"GET", "/api/setups", "/api/setups", "", true, OPEN},
      {"GET", "/api/setups/file", "/api/setups/file", "", true, OPEN},
      {"GET", "/events", "/events", "", false, OPEN},
      {"GET", "/api/results/last", "/api/results/last", "", false, OPEN},
      {"GET", "/api/ui", "/api/ui", "", false, OPEN},
      {"GET", "/api/map", "/api/map", "", false, OPEN},
      {"GET", "/telemetry", "/telemetry", "", false, OPEN},
      {"GET", "/api/presets", "/api/presets", "", false, OPEN},
      {"GET", "/api/state", "/api/state", "", false, OPEN},
      {"GET", "/avatar/", "/avatar/12", "", false, OPEN},
      {"GET", "/static/", "/static/page.css", "", false, OPEN},
      {"POST", "/api/results/png", "/api/results/png", "", false, LOOPBACK},
      {"POST", "/api/quit", "/api/quit", "", false, LOOPBACK},
      {"POST", "/api/rc-feed", "/api/rc-feed", "", true, RC_FEED},
      {"POST", "/api/setups/save", "/api/setups/save", "", true, CONTROL},
      {"POST", "/api/ref", "/api/ref", "", true, CONTROL},
      {"POST", "/api/ref/import", "/api/ref/import", "", true, CONTROL},
      {"POST", "/api/cmd", "/api/cmd", "{}", false, COMMAND},
      {"DELETE", "/api/ref", "/api/ref", "", true, CONTROL},
  };
  // The table above covers the server's route table, and nothing else.
  std::set<std::pair<std::string, std::string>> served, tested;
  // The two sets have to be equal, so a route added to or removed from the server fails here until
  // the table of cases follows.
  for (const overlay::Route& r : overlay::Handler::routes()) served.emplace(r.method, r.path);
  for (const Case& c : cases) tested.emplace(c.method, c.path);
  EXPECT_EQ(served, tested);

  HttpAppEnv env;
  for (const char* page : {"control.html", "overlay.html", "pilot.html", "pilot-settings.html",
                           "coach.html", "telemetry.html", "page.css"})
    env.write(env.web() / page, "x");
  for (const bool pilot : {true, false}) {
    AppOptions o = env.options({{"KV_CONTROL_KEY", KEY}});
    o.pilot = pilot;
    App app(o);
    overlay::HttpHooks& hooks = AppTestPeer(app).http().hooks();
    std::atomic<int> quits{0};
    hooks.quit = [&quits] { ++quits; };
    if (pilot)  // a fast packet at once and then every 10 ms, so a closed page is seen soon
      hooks.fast = [](int64_t seen, double) {
        // The first call, with a negative number, answers at once; later ones wait 10 ms and
        // return the next number, so the feed neither spins nor runs dry.
        if (seen >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::make_pair(static_cast<uint64_t>(seen + 1), std::string("{}"));
      };
    ASSERT_TRUE(start_http(app));
    const int port = AppTestPeer(app).http().port();
    for (const Case& c : cases) {
      for (std::size_t k = 0; k < clients.size(); ++k) {
        // A copy, because the Host value gets the port of this run appended below; the client list
        // is used again for every route and both modes.
        kvhttp::Fields fields = clients[k].fields;
        for (auto& [name, value] : fields)
          if (name == "Host") value += ":" + std::to_string(port);
        const kvhttp::Reply r = ask_from(clients[k].from, port, c.method, c.target, c.body, fields);
        // An unknown path answers a GET with words and other methods with an empty body. Thus the
        // empty 404 of /avatar/12 still counts as the route's own answer.
        const std::string not_found = std::string(c.method) == "GET" ? "not found" : "";
        // Whatever is not recognised as a refusal below counts as the route's answer, be it a 400
        // for missing parameters or a 413 for an empty body. The question mark, for no reply or a
        // 403 with another body, matches no expected cell.
        char got = 'P';
        if (r.status == 403 && r.body == R"({"ok":false,"error":"key"})")
          got = 'K';
        else if (r.status == 403 && r.body.empty())
          got = 'E';
        else if (r.status == 404 && r.body == not_found)
          got = 'N';
        else if (r.status == 0 || r.status == 403)
          got = '?';
        char want = c.cells[k];
        // In broadcast mode a pilot route is simply unknown. Client 3, the one with the foreign
        // Host, gets 403 all the same, as the Host is checked before the path is looked up.
        if (!pilot && c.pilot_only) want = k == 3 ? 'E' : 'N';  // a foreign Host: 403 first
        EXPECT_EQ(got, want) << (pilot ? "pilot " : "broadcast ") << c.method << " " << c.target
                             << ", " << clients[k].what << ": " << r.status << " " << r.body;
      }
    }
    AppTestPeer(app).http().stop();
    // Counted anew for each mode; the three are the P cells of LOOPBACK.
    EXPECT_EQ(quits.load(), 3);  // the stop request passed for three clients
  }
}

// One request of a route table and what it must answer.
struct RouteCase {
  const char* name;
  const char* method;
  std::string target;
  std::string body;
  kvhttp::Fields fields;
  int status;
  std::string reply;  // "" = not compared
};

// The array size is deduced from the argument. Rows run in order against one server, so a row may
// rely on what an earlier one has stored.
template <std::size_t N>
void expect_routes(int port, const RouteCase (&cases)[N]) {
  for (const RouteCase& c : cases) {
    const kvhttp::Reply r = kvhttp::request(port, c.method, c.target, c.body, c.fields);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
  }
}

// Who may do what: with a control key set, every client of /api/cmd must bring it, the
// loopback one included; the loopback-only routes neither need nor take it.
TEST(HttpAccess, RulesWithAControlKey) {
  HttpAppEnv env;
  Api api(env);
  // Set while the server is still down, so the rule holds from the first request.
  AppTestPeer(api.app).cfg().set("control_key", "ctl-key-7");
  // An accepted image is thrown away; this test looks at who is let in and not at what is stored.
  AppTestPeer(api.app).http().hooks().store_results_png = [](std::string, Record) {};
  api.start();
  const Record tower = AppTestPeer(api.app).state().ui()["tower"];
  const std::string toggle = R"({"cmd":"toggle","key":"tower"})";
  const std::string key_refused = R"({"ok":false,"error":"key"})";
  const RouteCase cases[] = {
      {"loopback client without the key", "POST", "/api/cmd", toggle, {}, 403, key_refused},
      {"wrong key", "POST", "/api/cmd", toggle, {{"X-Key", "ctl-key-8"}}, 403, key_refused},
      {"key as a prefix", "POST", "/api/cmd?key=ctl-key", toggle, {}, 403, key_refused},
      {"key in the header",
       "POST",
       "/api/cmd",
       toggle,
       {{"X-Key", "ctl-key-7"}},
       200,
       R"({"ok":true})"},
      {"key in the query", "POST", "/api/cmd?key=ctl-key-7", toggle, {}, 200, R"({"ok":true})"},
      {"results image from the loopback client",
       "POST",
       "/api/results/png",
       PNG_HEAD,
       {},
       200,
       R"({"ok":true})"},
      {"reads need no key", "GET", "/api/ui", "", {}, 200, ""},
  };
  expect_routes(api.port, cases);
  // The key in the header and the key in the query each flip the tower, which brings it back to
  // where it began. If one of the three refused requests had run as well, the value would have
  // changed.
  EXPECT_EQ(AppTestPeer(api.app).state().ui()["tower"], tower) << "two toggles taken, no more";
}

TEST(HttpApi, SetupRoutesInPilotMode) {
  HttpAppEnv env;
  const fs::path root = env.root() / "home" / "Documents" / "Assetto Corsa Competizione" / "Setups";
  fs::create_directories(root / "bmw_m4_gt3" / "monza");
  const std::string setup =
      R"({"basicSetup":{"tyres":{"tyrePressure":[55,55,52,52]}},"advancedSetup":{"aeroBalance":{"rearWing":6}}})";
  env.write(root / "bmw_m4_gt3" / "monza" / "race.json", setup);
  AppOptions o = env.options();
  o.pilot = true;
  App app(o);
  ASSERT_TRUE(start_http(app));
  const int port = overlay::AppTestPeer(app).http().port();
  // overwrite is pasted in as raw JSON, so a caller can pass the boolean true or, with quotes of
  // its own, a text.
  auto save_body = [&](const std::string& name, const std::string& overwrite) {
    return R"({"car":"bmw_m4_gt3","track":"monza","name":")" + name + R"(","setup":)" + setup +
           R"(,"overwrite":)" + overwrite + "}";
  };
  const kvhttp::Fields foreign = {{"Origin", "http://evil.example"}};
  // The rows build on each other: quali is saved, then refused because it exists, then
  // overwritten. The text yes is not taken for true, so it gives the 409 of a taken name. A coded
  // ../ in a name is answered like a missing file.
  const RouteCase cases[] = {
      {"file", "GET", "/api/setups/file?car=bmw_m4_gt3&track=monza&name=race", "", {}, 200, setup},
      {"no such file",
       "GET",
       "/api/setups/file?car=bmw_m4_gt3&track=monza&name=x",
       "",
       {},
       404,
       "null"},
      {"no query", "GET", "/api/setups/file", "", {}, 404, "null"},
      {"path in the name",
       "GET",
       "/api/setups/file?car=bmw_m4_gt3&track=monza&name=..%2Frace",
       "",
       {},
       404,
       "null"},
      {"save new",
       "POST",
       "/api/setups/save",
       save_body("quali", "false"),
       {},
       200,
       R"({"ok":true,"car":"bmw_m4_gt3","track":"monza","name":"quali","backup":null})"},
      {"taken, overwrite as a text",
       "POST",
       "/api/setups/save",
       save_body("quali", "\"yes\""),
       {},
       409,
       R"({"ok":false,"exists":true,"error":"файл с таким именем уже есть"})"},
      {"overwrite", "POST", "/api/setups/save", save_body("quali", "true"), {}, 200, ""},
      {"refused name",
       "POST",
       "/api/setups/save",
       save_body("a|b", "true"),
       {},
       400,
       R"({"ok":false,"error":"имя файла — до 80 знаков, без \\ / : * ? \" < > |"})"},
      {"a list", "POST", "/api/setups/save", "[1]", {}, 400, R"({"ok":false,"error":"не JSON"})"},
      {"not JSON", "POST", "/api/setups/save", "{x", {}, 400, R"({"ok":false,"error":"не JSON"})"},
      {"empty",
       "POST",
       "/api/setups/save",
       "",
       {},
       413,
       R"({"ok":false,"error":"пусто или слишком большой"})"},
      {"too big",
       "POST",
       "/api/setups/save",
       std::string(1000001, ' '),
       {},
       413,
       R"({"ok":false,"error":"пусто или слишком большой"})"},
      {"another site's page", "POST", "/api/setups/save", save_body("x", "true"), foreign, 403,
       R"({"ok":false,"error":"key"})"},
  };
  expect_routes(port, cases);
  const Record list = Record::parse(kvhttp::request(port, "GET", "/api/setups", "", {}).body);
  EXPECT_EQ(list["root"], root.string());
  // race was there from the start and quali was saved; the refused names added nothing.
  ASSERT_EQ(list["cars"][0]["tracks"][0]["files"].size(), 2u) << list.dump();
  // The overwrite kept a backup in the data folder.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(env.data() / "setup-backups" / "bmw_m4_gt3" / "monza"),
                    fs::directory_iterator()),
      1);
  EXPECT_FALSE(fs::exists(root / "bmw_m4_gt3" / "monza" / "x.json"));
  overlay::AppTestPeer(app).http().stop();

  // In broadcast mode none of these routes exists.
  Api broadcast(env);
  broadcast.start();
  EXPECT_EQ(broadcast.get("/api/setups").status, 404);
  EXPECT_EQ(broadcast.get("/api/setups/file?car=bmw_m4_gt3&track=monza&name=race").status, 404);
  const kvhttp::Reply post = broadcast.post("/api/setups/save", save_body("y", "true"));
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, "");
}

TEST(HttpApi, TrackMapRouteInPilotMode) {
  HttpAppEnv env;
  // One recorded session at "Monza" with one timed lap round a circle of 1.26 km.
  Record samples = Record::array();
  // 400 samples 250 ms apart fill the lap time of 100,000 ms, and s runs from 0 to just under 1.
  // The points lie on a circle of radius 200, whose length is 2 * pi * 200, about 1257 m, and are
  // rounded to hundredths.
  for (int i = 0; i < 400; ++i) {
    const double a = 2 * 3.14159265358979323846 * i / 400;
    samples.push_back({{"t", i * 250},
                       {"s", i / 400.0},
                       {"v", 200.0},
                       {"g", 1.0},
                       {"b", 0.0},
                       {"gr", 4},
                       {"st", 0.0},
                       {"x", std::round(200 * std::cos(a) * 100) / 100},
                       {"z", std::round(200 * std::sin(a) * 100) / 100}});
  }
  // The track length is given as 0, so the map has to come from the positions in the samples. The
  // track name has a capital letter, to be matched by a request in lower case.
  const Record session = {
      {"track", "Monza"},
      {"car", "bmw_m4_gt3"},
      {"session", "RACE"},
      {"started", "2026-12-16T12:00:00"},
      {"len", 0},
      {"laps",
       Record::array(
           {{{"n", 1}, {"ms", 100000}, {"valid", true}, {"pit", false}, {"samples", samples}}})}};
  const std::string id = "20261216-120000_Monza_bmw-m4-gt3_RACE.json";
  env.write(env.data() / "telemetry" / id, session.dump());
  AppOptions o = env.options();
  o.pilot = true;
  App app(o);
  ASSERT_TRUE(start_http(app));
  const int port = overlay::AppTestPeer(app).http().port();
  // A key that is missing, badly formed or without laps is answered with 200 and null, not with an
  // error status, so a page can ask for any track and test the value.
  const RouteCase cases[] = {
      {"no track", "GET", "/api/trackmap", "", {}, 200, "null"},
      {"a key starting with a hyphen", "GET", "/api/trackmap?track=-monza", "", {}, 200, "null"},
      {"a key of 65 characters",
       "GET",
       "/api/trackmap?track=" + std::string(65, 'a'),
       "",
       {},
       200,
       "null"},
      {"a track without laps", "GET", "/api/trackmap?track=spa", "", {}, 200, "null"},
      {"the recorded track", "GET", "/api/trackmap?track=monza", "", {}, 200, ""},
  };
  expect_routes(port, cases);
  // The model is built from the lap, stored in lower case and served for any case of the key.
  const kvhttp::Reply r = kvhttp::request(port, "GET", "/api/trackmap?track=MONZA");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  const Record map = r.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : map.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"track", "ver", "step", "passes", "sure", "w", "ref",
                                            "l", "r", "s"}));
  EXPECT_EQ(map["track"], "monza");
  // Writing the parsed value out again gives the same bytes, which holds only if the body has no
  // extra spaces and its numbers are in the serializer's own form.
  EXPECT_EQ(map.dump(), r.body);  // compact
  // A single lap was recorded, so the model counts about one pass over the track.
  EXPECT_NEAR(map["passes"].get<double>(), 1.0, 0.05);
  EXPECT_EQ(map["w"], 14.0);
  // The text s holds one character for each point of the reference line.
  EXPECT_EQ(map["ref"].size(), map["s"].get<std::string>().size());
  EXPECT_TRUE(fs::exists(env.data() / "trackmaps" / "monza.json"));
  overlay::AppTestPeer(app).http().stop();

  // In broadcast mode the route does not exist.
  Api broadcast(env);
  broadcast.start();
  const kvhttp::Reply none = broadcast.get("/api/trackmap?track=monza");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "not found");
}

TEST(HttpApi, TelemetryAndReferenceRoutesInPilotMode) {
  HttpAppEnv env;
  // One recorded session with one timed lap of 83.456 s.
  Record samples = Record::array();
  // 50 samples 1669 ms apart end at 81,781 ms, inside the lap of 83,456 ms. Their positions are
  // null: a reference lap needs speed and progress, not coordinates.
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
  const Record session = {
      {"car", "ferrari_488_gt3"},
      {"track", "monza"},
      {"len", 5793.0},
      {"started", "2026-12-16T12:00:00"},
      {"laps",
       Record::array(
           {{{"n", 1}, {"ms", 83456}, {"valid", true}, {"pit", false}, {"samples", samples}}})}};
  const std::string id = "20261216-120000_monza_ferrari-488-gt3_race.json";
  env.write(env.data() / "telemetry" / id, session.dump());
  AppOptions o = env.options();
  o.pilot = true;
  App app(o);
  ASSERT_TRUE(start_http(app));
  const int port = overlay::AppTestPeer(app).http().port();
  const kvhttp::Fields foreign = {{"Origin", "http://evil.example"}};
  const std::string lap = "/api/telemetry/" + id + "/lap/1";
  const std::string made = R"({"session":")" + id + R"(","lap":1,"name":"Мой круг"})";
  // Status tells form from absence: abc is no session id and gives 400, while x.json has the right
  // form but no file and gives 404; a six-digit lap and lap 9 differ in the same way. A lap of
  // true must not pass for lap 1, which exists. The reference is made near the end, after the row
  // that expects none.
  const RouteCase cases[] = {
      {"no query, ACC off", "GET", "/api/ref", "", {}, 200, "null"},
      {"car as a path", "GET", "/api/ref?car=../x&track=monza", "", {}, 400, "null"},
      {"only car", "GET", "/api/ref?car=ferrari_488_gt3", "", {}, 400, "null"},
      {"no reference yet", "GET", "/api/ref?car=ferrari_488_gt3&track=monza", "", {}, 200, "null"},
      {"full, none", "GET", "/api/ref/full?car=ferrari_488_gt3&track=monza", "", {}, 200, "null"},
      {"not a session id", "GET", "/api/telemetry/abc", "", {}, 400, "{}"},
      {"no such session", "GET", "/api/telemetry/x.json", "", {}, 404, "{}"},
      {"the session file", "GET", "/api/telemetry/" + id, "", {}, 200, session.dump()},
      {"a six-digit lap", "GET", "/api/telemetry/" + id + "/lap/123456", "", {}, 400, "{}"},
      {"no such lap", "GET", "/api/telemetry/" + id + "/lap/9", "", {}, 404, "null"},
      {"lap true",
       "POST",
       "/api/ref",
       R"({"session":")" + id + R"(","lap":true})",
       {},
       400,
       R"({"ok":false,"error":"круг не найден"})"},
      {"no such session to make one",
       "POST",
       "/api/ref",
       R"({"session":"x.json","lap":1})",
       {},
       400,
       R"({"ok":false,"error":"круг не найден"})"},
      {"a list", "POST", "/api/ref", "[1]", {}, 400, R"({"ok":false,"error":"не JSON"})"},
      {"empty",
       "POST",
       "/api/ref",
       "",
       {},
       413,
       R"({"ok":false,"error":"файл пустой или больше 2 МБ"})"},
      {"another site's page", "POST", "/api/ref", made, foreign, 403,
       R"({"ok":false,"error":"key"})"},
      {"made from the lap", "POST", "/api/ref", made, {}, 200, ""},
      {"import not JSON", "POST", "/api/ref/import", "{x", {}, 400, ""},
      {"delete, bad names",
       "DELETE",
       "/api/ref?car=../x&track=monza",
       "",
       {},
       400,
       R"({"ok":false,"error":"нет машины или трассы"})"},
      {"delete from another site", "DELETE", "/api/ref?car=ferrari_488_gt3&track=monza", "",
       foreign, 403, R"({"ok":false,"error":"key"})"},
  };
  expect_routes(port, cases);
  // The reference made from the lap is served.
  Record meta = kvhttp::request(port, "GET", "/api/ref?car=ferrari_488_gt3&track=monza").json();
  // The refused deletions came after the reference was made, so finding it here also shows that
  // they removed nothing.
  EXPECT_EQ(meta["ms"], 83456) << meta.dump();
  EXPECT_EQ(meta["name"], "Мой круг");
  EXPECT_EQ(meta["source"], "manual");

  // A lap for download, named after track, car and time; imported back under another name.
  const kvhttp::Reply plain = kvhttp::request(port, "GET", lap);
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.has("content-disposition"));
  // The bare word is enough, without a value.
  const kvhttp::Reply download = kvhttp::request(port, "GET", lap + "?download");
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.header("content-type"), "application/json; charset=utf-8");
  // 83,456 ms is 1 min 23.456 s, written with hyphens because a colon is not allowed in file names
  // everywhere. The underscores of the car become hyphens too, so underscores separate just the
  // three parts.
  EXPECT_EQ(download.header("content-disposition"),
            "attachment; filename=\"monza_ferrari-488-gt3_1-23-456.json\"");
  const kvhttp::Reply imported =
      kvhttp::request(port, "POST", "/api/ref/import?name=Other", download.body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  // The name from the query replaces the one made from the lap, and the import takes the place of
  // the reference stored for this car and track.
  EXPECT_EQ(imported.json()["ref"]["name"], "Other");
  // All samples survive the way out as a download and back in as an import.
  EXPECT_EQ(kvhttp::request(port, "GET", "/api/ref/full?car=ferrari_488_gt3&track=monza")
                .json()["samples"]
                .size(),
            50u);

  const kvhttp::Reply removed =
      kvhttp::request(port, "DELETE", "/api/ref?car=ferrari_488_gt3&track=monza");
  // deleted tells that there was a reference to remove; the read after it gets null again.
  EXPECT_EQ(removed.body, R"({"ok":true,"deleted":true})");
  EXPECT_EQ(kvhttp::request(port, "GET", "/api/ref?car=ferrari_488_gt3&track=monza").body, "null");
  overlay::AppTestPeer(app).http().stop();

  // In broadcast mode none of these routes exists.
  Api broadcast(env);
  broadcast.start();
  EXPECT_EQ(broadcast.get("/api/telemetry").status, 404);
  EXPECT_EQ(broadcast.get("/api/ref").status, 404);
  // A POST to an unknown path has an empty body, where a GET would carry the words not found.
  EXPECT_EQ(broadcast.post("/api/ref", made).body, "");
  EXPECT_EQ(kvhttp::request(broadcast.port, "DELETE", "/api/ref?car=a&track=b").status, 404);
}
