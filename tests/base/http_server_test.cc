#include "base/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/http_harness.h"
#include "tests/sanitizers.h"

using namespace base;
using namespace std::chrono_literals;

namespace {

bool wait_until(const std::function<bool()>& condition, double seconds = 10.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// A plain TCP client that writes raw bytes and reads what comes back.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the server closes the connection (or the deadline passes).
  std::string read_all(double seconds = 10.0) {
    return read_while([](const std::string&) { return true; }, seconds);
  }
  // Reads until `marker` has arrived, the server closes, or the deadline passes.
  std::string read_until(std::string_view marker, double seconds = 10.0) {
    return read_while([&](const std::string& got) { return got.find(marker) == std::string::npos; },
                      seconds);
  }
  bool ended() const { return ended_; }  // the server closed (or reset) the connection
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string read_while(const std::function<bool(const std::string&)>& more, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!ended_ && more(got_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    std::string out = std::move(got_);
    got_.clear();
    return out;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string got_;
};

std::unique_ptr<HttpServer> start_server(HttpServer::Options options, HttpServer::Handler handler) {
  auto server = std::make_unique<HttpServer>(std::move(options), std::move(handler));
  const Status started = server->start();
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
  return server;
}

HttpServer::Options test_options() {
  HttpServer::Options o;
  o.server_name = "KorveltaOverlay";
  return o;
}

std::string round_trip(uint16_t port, std::string_view request) {
  RawClient c(port);
  EXPECT_TRUE(c.connected());
  c.send(request);
  std::string got = c.read_all();
  EXPECT_TRUE(c.ended()) << "connection left open after: " << got;
  return got;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

}  // namespace

TEST(HttpServer, AnswersHttp10WithLengthAndCloses) {
  struct Case {
    const char* name;
    HttpHeaders headers;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ordinary",
       {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
       "{}",
       "HTTP/1.0 200 OK\r\nServer: KorveltaOverlay\r\nContent-Type: application/json\r\n"
       "Cache-Control: no-store\r\nContent-Length: 2\r\n\r\n{}"},
      {"length corrected in place",
       {{"Content-Type", "text/plain"}, {"Content-Length", "999"}, {"X-A", "1"}},
       "abc",
       "HTTP/1.0 200 OK\r\nServer: KorveltaOverlay\r\nContent-Type: text/plain\r\n"
       "Content-Length: 3\r\nX-A: 1\r\n\r\nabc"},
      {"no line breaks from values, bad names dropped",
       {{"X-Name", "a\r\nSet-Cookie: x"}, {"Bad Name", "v"}, {"", "v"}},
       "",
       "HTTP/1.0 200 OK\r\nServer: KorveltaOverlay\r\nX-Name: a  Set-Cookie: x\r\n"
       "Content-Length: 0\r\n\r\n"},
  };
  std::atomic<size_t> which{0};
  auto server = start_server(test_options(), [&](HttpRequest&, HttpResponder& res) {
    const Case& c = cases[which.load()];
    EXPECT_TRUE(res.send(200, c.headers, c.body));
    EXPECT_FALSE(res.send(200, {}, "again")) << "a second answer must be refused";
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    which = i;
    EXPECT_EQ(round_trip(server->port(), "GET /x HTTP/1.1\r\nHost: a\r\n\r\n"), cases[i].want)
        << cases[i].name;
  }
  // A large body goes out whole as well.
  const std::string big(3 * 1024 * 1024, 'z');
  HttpServer big_server(test_options(), [&](HttpRequest&, HttpResponder& res) {
    res.send(200, {{"Content-Type", "application/octet-stream"}}, big);
  });
  ASSERT_TRUE(big_server.start().ok());
  EXPECT_EQ(body_of(round_trip(big_server.port(), "GET / HTTP/1.0\r\n\r\n")), big);
}

TEST(HttpServer, HandsTheRequestHeadOverAsSent) {
  struct Seen {
    std::string method, target, path, query, origin, host, remote;
    bool loopback = false, has_key = false;
    uint16_t local_port = 0;
    int version = 0;
    std::optional<uint64_t> length;
  };
  std::mutex mu;
  Seen seen;
  auto server = start_server(test_options(), [&](HttpRequest& req, HttpResponder& res) {
    {
      std::lock_guard<std::mutex> g(mu);
      seen = {req.method(),
              req.target(),
              std::string(req.path()),
              std::string(req.query()),
              req.header("origin"),
              req.header("HOST"),
              req.remote_address(),
              req.is_loopback_peer(),
              req.has_header("x-key"),
              req.local_port(),
              req.version(),
              req.content_length()};
    }
    // The router's rule, which the core leaves to the handler.
    const std::string& m = req.method();
    if (m != "GET" && m != "POST" && m != "DELETE") {
      res.send_error(501);
      return;
    }
    res.send(200, {}, "ok");
  });
  const uint16_t port = server->port();

  struct Case {
    std::string method;
    std::string want_status;
  };
  const std::vector<Case> cases = {{"GET", "HTTP/1.0 200 OK"},
                                   {"POST", "HTTP/1.0 200 OK"},
                                   {"DELETE", "HTTP/1.0 200 OK"},
                                   {"OPTIONS", "HTTP/1.0 501 Not Implemented"},
                                   {"PUT", "HTTP/1.0 501 Not Implemented"},
                                   {"HEAD", "HTTP/1.0 501 Not Implemented"},
                                   {"BREW", "HTTP/1.0 501 Not Implemented"}};
  for (const auto& c : cases) {
    const std::string answer = round_trip(
        port, c.method + " /static/..%2fa%20b/?key=%41&x=#frag HTTP/1.1\r\nhOsT: 127.0.0.1:" +
                  std::to_string(port) + "\r\nORIGIN: http://localhost:8765\r\nX-Key: k\r\n\r\n");
    EXPECT_EQ(status_line(answer), c.want_status) << c.method;
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/static/..%2fa%20b/?key=%41&x=#frag") << c.method;
    EXPECT_EQ(seen.path, "/static/..%2fa%20b/") << c.method;
    EXPECT_EQ(seen.query, "key=%41&x=") << c.method;
    EXPECT_EQ(seen.origin, "http://localhost:8765") << c.method;
    EXPECT_EQ(seen.host, "127.0.0.1:" + std::to_string(port)) << c.method;
    EXPECT_TRUE(seen.has_key) << c.method;
    EXPECT_EQ(seen.remote, "127.0.0.1") << c.method;
    EXPECT_TRUE(seen.loopback) << c.method;
    EXPECT_EQ(seen.local_port, port) << c.method;
    EXPECT_EQ(seen.version, 11) << c.method;
    EXPECT_FALSE(seen.length.has_value()) << c.method;
  }
  const std::string plain = round_trip(port, "PATCH /a HTTP/1.0\r\n\r\n");
  EXPECT_EQ(plain.substr(0, plain.find("\r\n\r\n")),
            "HTTP/1.0 501 Not Implemented\r\nServer: KorveltaOverlay\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 20");
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(seen.version, 10);
  EXPECT_EQ(seen.origin, "");
}

TEST(HttpServer, DecidesOnTheBodyBeforeReadingIt) {
  constexpr size_t LIMIT = 1000;
  auto server = start_server(test_options(), [&](HttpRequest& req, HttpResponder& res) {
    if (req.content_length().value_or(0) > LIMIT) {
      res.send(413, {}, "");
      return;
    }
    auto body = req.read_body(LIMIT);
    if (!body) {
      res.send(req.body_too_large() ? 413 : 400, {}, body.error());
      return;
    }
    EXPECT_FALSE(req.read_body(LIMIT).ok()) << "the body can be read once";
    res.send(200, {}, *body);
  });
  const uint16_t port = server->port();

  {
    // A huge declared length and no body at all: the refusal comes without waiting for it.
    RawClient c(port);
    c.send("POST /api/cmd HTTP/1.0\r\nContent-Length: 100000000000\r\n\r\n");
    EXPECT_EQ(status_line(c.read_until("\r\n\r\n")), "HTTP/1.0 413 Payload Too Large");
  }
  {
    // The body arrives in pieces, later than the head.
    RawClient c(port);
    c.send("POST /x HTTP/1.0\r\nContent-Length: 11\r\n\r\nhello");
    std::this_thread::sleep_for(50ms);
    c.send(" world");
    const std::string answer = c.read_all();
    EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK");
    EXPECT_EQ(body_of(answer), "hello world");
  }
  struct Case {
    const char* name;
    std::string request;
    std::string want_status;
    std::string want_body;
  };
  const std::string at_limit(LIMIT, 'a');
  const std::vector<Case> cases = {
      {"no body", "POST /x HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", ""},
      {"exactly the limit", "POST /x HTTP/1.0\r\nContent-Length: 1000\r\n\r\n" + at_limit,
       "HTTP/1.0 200 OK", at_limit},
      {"one byte over", "POST /x HTTP/1.0\r\nContent-Length: 1001\r\n\r\n" + at_limit + "a",
       "HTTP/1.0 413 Payload Too Large", ""},
      {"chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.0 200 OK", "hello"},
      {"chunked past the limit",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + at_limit +
           "a\r\n0\r\n\r\n",
       "HTTP/1.0 413 Payload Too Large", "body too large"},
  };
  for (const auto& c : cases) {
    const std::string answer = round_trip(port, c.request);
    EXPECT_EQ(status_line(answer), c.want_status) << c.name;
    EXPECT_EQ(body_of(answer), c.want_body) << c.name;
  }
}

TEST(HttpServer, MalformedRequestsGetACleanError) {
  std::atomic<int> handled{0};
  auto server = start_server(test_options(), [&](HttpRequest&, HttpResponder& res) {
    ++handled;
    res.send(200, {}, "");
  });
  const std::string huge_header = "X-Big: " + std::string(70 * 1024, 'x') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string want_status;
  };
  const std::vector<Case> cases = {
      {"negative length", "POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n",
       "HTTP/1.0 400 Bad Request"},
      {"length not a number", "POST / HTTP/1.0\r\nContent-Length: abc\r\n\r\n",
       "HTTP/1.0 400 Bad Request"},
      {"length with junk", "POST / HTTP/1.0\r\nContent-Length: 12abc\r\n\r\n",
       "HTTP/1.0 400 Bad Request"},
      {"length beyond 64 bits",
       "POST / HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.0 400 Bad Request"},
      {"conflicting lengths", "POST / HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.0 400 Bad Request"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.0 400 Bad Request"},
      {"garbage request line", "hello there\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"field without a colon", "GET / HTTP/1.0\r\nno colon here\r\n\r\n",
       "HTTP/1.0 400 Bad Request"},
      {"head too large", "GET / HTTP/1.0\r\n" + huge_header + "\r\n",
       "HTTP/1.0 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    const std::string answer = round_trip(server->port(), c.request);
    EXPECT_EQ(status_line(answer), c.want_status) << c.name;
    EXPECT_NE(answer.find("\r\nServer: KorveltaOverlay\r\n"), std::string::npos) << c.name;
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServer, DropsASilentClientAfterTheHeaderTimeOut) {
  HttpServer::Options options = test_options();
  options.header_timeout_s = 0.3;
  std::atomic<int> handled{0};
  auto server = start_server(options, [&](HttpRequest&, HttpResponder& res) {
    ++handled;
    res.send(200, {}, "");
  });
  RawClient silent(server->port());
  RawClient half(server->port());
  half.send("GET / HTTP/1.0\r\nHost: x\r\n");  // never finishes its head
  ASSERT_TRUE(wait_until([&] { return server->open_connections() == 2; }));
  EXPECT_EQ(silent.read_all(), "");
  EXPECT_TRUE(silent.ended());
  EXPECT_EQ(half.read_all(), "");
  EXPECT_TRUE(half.ended());
  EXPECT_TRUE(wait_until([&] { return server->open_connections() == 0; }));
  EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServer, StreamEndsWhenThePeerCloses) {
  std::atomic<int> ended{0};
  std::atomic<bool> write_failed{false};
  auto server = start_server(test_options(), [&](HttpRequest& req, HttpResponder& res) {
    ASSERT_TRUE(res.begin_stream(200, {{"Content-Type", "text/event-stream"},
                                       {"Cache-Control", "no-store"},
                                       {"Content-Length", "5"}}));
    if (req.path() == "/write") {
      // A stream that only learns of the close from its writes.
      while (res.write("data: {}\n\n")) std::this_thread::sleep_for(5ms);
      write_failed = true;
      EXPECT_TRUE(res.closed());
    } else {
      // A stream that waits between frames and looks at the connection.
      res.write("data: {}\n\n");
      while (!res.peer_closed()) std::this_thread::sleep_for(5ms);
    }
    ++ended;
  });
  for (const std::string path : {"/write", "/idle"}) {
    const int before = ended.load();
    RawClient c(server->port());
    c.send("GET " + path + " HTTP/1.1\r\n\r\n");
    const std::string got = c.read_until("data: {}\n\n");
    EXPECT_EQ(got.substr(0, got.find("\r\n\r\n") + 4),
              "HTTP/1.0 200 OK\r\nServer: KorveltaOverlay\r\nContent-Type: text/event-stream\r\n"
              "Cache-Control: no-store\r\n\r\n")
        << path;
    c.close();
    EXPECT_TRUE(wait_until([&] { return ended.load() == before + 1; })) << path;
    EXPECT_TRUE(wait_until([&] { return server->open_connections() == 0; })) << path;
  }
  EXPECT_TRUE(write_failed.load());
}

TEST(HttpServer, StopEndsOpenStreamsAndJoins) {
  HttpServer::Options options = test_options();
  options.header_timeout_s = 60;
  options.write_timeout_s = 60;
  std::atomic<int> inside{0};
  std::atomic<int> left{0};
  auto server = std::make_unique<HttpServer>(options, [&](HttpRequest& req, HttpResponder& res) {
    ++inside;
    res.begin_stream(200, {{"Content-Type", "text/event-stream"}});
    if (req.path() == "/frames") {
      while (res.write("data: {}\n\n")) std::this_thread::sleep_for(10ms);
    } else if (req.path() == "/flood") {
      // To a peer that never reads: the write blocks once the socket buffers are full.
      const std::string chunk(64 * 1024, 'x');
      while (res.write(chunk)) {
      }
    } else {
      while (!res.closed()) std::this_thread::sleep_for(10ms);
    }
    ++left;
  });
  ASSERT_TRUE(server->start().ok());
  const uint16_t port = server->port();
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<RawClient>(port));
    readers.back()->send("GET /frames HTTP/1.1\r\n\r\n");
  }
  RawClient flood(port);
  flood.send("GET /flood HTTP/1.1\r\n\r\n");
  RawClient idle(port);
  idle.send("GET /idle HTTP/1.1\r\n\r\n");
  RawClient silent(port);
  ASSERT_TRUE(wait_until([&] { return inside.load() == 5 && server->open_connections() == 6; }));
  for (auto& r : readers)
    EXPECT_NE(r->read_until("data: {}\n\n").find("data: {}"), std::string::npos);

  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "stop() did not return";
  EXPECT_EQ(left.load(), 5);
  EXPECT_EQ(server->open_connections(), 0u);
  for (auto& r : readers) {
    r->read_all();
    EXPECT_TRUE(r->ended());
  }
  silent.read_all();
  EXPECT_TRUE(silent.ended());
  server.reset();
}

TEST(HttpServer, ServesManyConnectionsAtOnce) {
  constexpr int CLIENTS = 40;
  std::atomic<int> inside{0};
  auto server = start_server(test_options(), [&](HttpRequest& req, HttpResponder& res) {
    // Every handler waits until all are running: only one thread per connection gets there.
    ++inside;
    wait_until([&] { return inside.load() >= CLIENTS; });
    res.send(200, {}, req.target());
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    clients.back()->send("GET /c" + std::to_string(i) + " HTTP/1.0\r\n\r\n");
  }
  for (int i = 0; i < CLIENTS; ++i) {
    const std::string answer = clients[i]->read_all();
    EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK") << i;
    EXPECT_EQ(body_of(answer), "/c" + std::to_string(i));
  }
  EXPECT_EQ(inside.load(), CLIENTS);
  EXPECT_TRUE(wait_until([&] { return server->open_connections() == 0; }));
}

TEST(HttpServer, RefusesConnectionsBeyondTheLimit) {
  HttpServer::Options options = test_options();
  options.max_connections = 1;
  auto server = start_server(options, [&](HttpRequest& req, HttpResponder& res) {
    if (req.path() == "/hold") {
      res.begin_stream(200, {});
      while (!res.closed()) std::this_thread::sleep_for(5ms);
      return;
    }
    res.send(200, {}, "ok");
  });
  auto holder = std::make_unique<RawClient>(server->port());
  holder->send("GET /hold HTTP/1.0\r\n\r\n");
  holder->read_until("\r\n\r\n");
  RawClient refused(server->port());
  EXPECT_EQ(status_line(refused.read_all()), "HTTP/1.0 503 Service Unavailable");
  holder.reset();
  ASSERT_TRUE(wait_until([&] { return server->open_connections() == 0; }));
  EXPECT_EQ(status_line(round_trip(server->port(), "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
}

// Pages that stream can never take every connection: ordinary requests (the control page,
// its commands) always find one.
TEST(HttpServer, StreamsLeaveRoomForOrdinaryRequests) {
  HttpServer::Options options = test_options();
  options.max_connections = 5;
  options.max_streams = 2;
  auto server = start_server(options, [&](HttpRequest& req, HttpResponder& res) {
    if (req.path() == "/stream") {
      if (!res.begin_stream(200, {})) return;
      res.write("data: {}\n\n");
      while (!res.closed()) std::this_thread::sleep_for(5ms);
      return;
    }
    res.send(200, {}, "ok");
  });
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<RawClient>(server->port()));
    streams.back()->send("GET /stream HTTP/1.0\r\n\r\n");
    ASSERT_NE(streams.back()->read_until("data: {}").find("data: {}"), std::string::npos);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(status_line(round_trip(server->port(), "GET /stream HTTP/1.0\r\n\r\n")),
              "HTTP/1.0 503 Service Unavailable");
    EXPECT_EQ(status_line(round_trip(server->port(), "GET /control HTTP/1.0\r\n\r\n")),
              "HTTP/1.0 200 OK");
  }
  streams.front().reset();
  ASSERT_TRUE(wait_until([&] { return server->open_connections() == 1; }));
  RawClient again(server->port());
  again.send("GET /stream HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status_line(again.read_until("data: {}")), "HTTP/1.0 200 OK");
}

TEST(HttpServer, HandlerFailureGives500AndTheServerGoesOn) {
  std::vector<std::string> logged;
  std::mutex log_mu;
  HttpServer::Options options = test_options();
  options.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> g(log_mu);
    logged.push_back(line);
  };
  auto server = start_server(options, [&](HttpRequest& req, HttpResponder& res) {
    if (req.path() == "/throw") throw std::runtime_error("boom");
    if (req.path() == "/throw-in-stream") {
      res.begin_stream(200, {});
      res.write("x");
      throw 42;
    }
    if (req.path() == "/silent") return;
    res.send(200, {}, "ok");
  });
  const uint16_t port = server->port();
  EXPECT_EQ(status_line(round_trip(port, "GET /throw HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 500 Internal Server Error");
  EXPECT_EQ(round_trip(port, "GET /throw-in-stream HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nServer: KorveltaOverlay\r\n\r\nx");
  EXPECT_EQ(status_line(round_trip(port, "GET /silent HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 500 Internal Server Error");
  EXPECT_EQ(body_of(round_trip(port, "GET /ok HTTP/1.0\r\n\r\n")), "ok");
  std::lock_guard<std::mutex> g(log_mu);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "http: GET /throw failed: boom");
}

TEST(HttpServer, ListensOnLocalhostAndReportsBindFailures) {
  HttpServer::Options options = test_options();
  options.host = "localhost";
  auto server = start_server(options, [](HttpRequest& req, HttpResponder& res) {
    res.send(200, {}, req.local_address());
  });
  ASSERT_NE(server->port(), 0);
  EXPECT_EQ(body_of(round_trip(server->port(), "GET / HTTP/1.0\r\n\r\n")), "127.0.0.1");
  EXPECT_FALSE(server->start().ok()) << "a second start";

  HttpServer::Options taken = test_options();
  taken.port = server->port();
  HttpServer second(taken, [](HttpRequest&, HttpResponder&) {});
  EXPECT_FALSE(second.address_in_use());
  const Status s = second.start();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(
      s.error().rfind(
          "порт уже занят другой программой (127.0.0.1:" + std::to_string(taken.port) + ": ", 0),
      0u)
      << s.error();
  EXPECT_TRUE(second.address_in_use());

  HttpServer::Options nowhere = test_options();
  nowhere.host = "no-such-host.invalid";
  HttpServer third(nowhere, [](HttpRequest&, HttpResponder&) {});
  EXPECT_FALSE(third.start().ok());
  EXPECT_FALSE(third.address_in_use());

  // An address of no interface of this machine (a documentation network) is said as such.
  HttpServer::Options elsewhere = test_options();
  elsewhere.host = "192.0.2.1";
  HttpServer fourth(elsewhere, [](HttpRequest&, HttpResponder&) {});
  const Status away = fourth.start();
  ASSERT_FALSE(away.ok());
  EXPECT_EQ(away.error(),
            "такого адреса нет у этого компьютера (192.0.2.1:0: Cannot assign requested address)");
}

// Peers that open connections and never finish their request head wait in a budget of their
// own: they never take the room that whole requests need, and once the budget is full each
// new connection drops the oldest of them.
TEST(HttpServer, UnfinishedHeadsLeaveRequestsTheirRoom) {
  HttpServer::Options options = test_options();
  options.max_connections = 2;
  options.max_unfinished_heads = 8;
  auto server =
      start_server(options, [&](HttpRequest&, HttpResponder& res) { res.send(200, {}, "ok"); });
  const std::string half = "GET / HTTP/1.1\r\nHost: x\r\nX-a: ";
  std::vector<std::unique_ptr<RawClient>> heads;
  for (int i = 0; i < 20; ++i) {
    heads.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(heads.back()->send(half));
  }
  ASSERT_TRUE(wait_until([&] { return server->open_connections() == 8; }))
      << server->open_connections();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(status_line(round_trip(server->port(), "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
  }
  // The oldest twelve were closed without an answer; the newest eight still wait.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(heads[i]->read_all(1.0), "") << i;
    EXPECT_TRUE(heads[i]->ended()) << i;
  }
  EXPECT_EQ(heads[19]->read_all(0.2), "");
  EXPECT_FALSE(heads[19]->ended());
  // A head finished late is still served.
  ASSERT_TRUE(heads[19]->send("1\r\n\r\n"));
  EXPECT_EQ(status_line(heads[19]->read_all()), "HTTP/1.0 200 OK");
}

// Peers that reconnect at once whenever their unfinished head is dropped keep the budget full
// and churning; a whole request still gets through every time.
TEST(HttpServer, RequestsGetThroughHeadsThatReconnect) {
  HttpServer::Options options = test_options();
  options.max_connections = 4;
  options.max_unfinished_heads = 16;
  auto server =
      start_server(options, [&](HttpRequest&, HttpResponder& res) { res.send(200, {}, "ok"); });
  const uint16_t port = server->port();
  kvhttp::HeldConnections heads(port, "GET / HTTP/1.1\r\nHost: x\r\nX-a: ", 40, true);
  ASSERT_TRUE(wait_until([&] { return heads.opened() > 240; }));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(status_line(round_trip(port, "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK") << i;
  }
}

// Peers that send a whole head and then stall their body never take the room requests need,
// whether the body is small enough to be read with the head (it then waits among the heads)
// or not (its thread waits among the bodies): once that room is full, each new one drops the
// one that has waited longest without receiving anything.
TEST(HttpServer, StalledBodiesLeaveRequestsTheirRoom) {
  for (const std::size_t head_body_bytes : {std::size_t{64 * 1024}, std::size_t{0}}) {
    const std::string name = head_body_bytes > 0 ? "read with the head" : "waited for apart";
    HttpServer::Options options = test_options();
    options.max_connections = 4;
    options.max_unfinished_heads = 8;
    options.max_waiting_bodies = 8;
    options.head_body_bytes = head_body_bytes;
    auto server = start_server(options, [&](HttpRequest& req, HttpResponder& res) {
      auto body = req.read_body(1 << 20);
      res.send(200, {}, body ? *body : body.error());
    });
    const std::string stalled = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345";
    std::vector<std::unique_ptr<RawClient>> bodies;
    for (int i = 0; i < 20; ++i) {
      bodies.push_back(std::make_unique<RawClient>(server->port()));
      ASSERT_TRUE(bodies.back()->send(stalled)) << name;
    }
    ASSERT_TRUE(wait_until([&] { return server->open_connections() == 8; }))
        << name << ": " << server->open_connections();
    for (int i = 0; i < 3; ++i) {
      const std::string answer =
          round_trip(server->port(), "POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nok");
      EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK") << name;
      EXPECT_EQ(body_of(answer), "ok") << name;
    }
    // The oldest twelve were closed without an answer; the newest eight still wait.
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(bodies[i]->read_all(1.0), "") << name << " " << i;
      EXPECT_TRUE(bodies[i]->ended()) << name << " " << i;
    }
    EXPECT_EQ(bodies[19]->read_all(0.2), "") << name;
    EXPECT_FALSE(bodies[19]->ended()) << name;
    // A body finished late is still served.
    ASSERT_TRUE(bodies[19]->send("67890")) << name;
    EXPECT_EQ(body_of(bodies[19]->read_all()), "1234567890") << name;
  }
}

// Peers that reconnect at once whenever their stalled body is dropped keep the room full and
// churning, small bodies and large ones alike; whole requests still get through every time,
// and so does a large upload that keeps coming meanwhile, though its head came a moment after
// it connected.
TEST(HttpServer, RequestsAndUploadsGetThroughStalledBodiesThatReconnect) {
  for (const char* length : {"1000", "5000000"}) {
    HttpServer::Options options = test_options();
    options.max_connections = 4;
    options.max_unfinished_heads = 16;
    options.max_waiting_bodies = 16;
    auto server = start_server(options, [&](HttpRequest& req, HttpResponder& res) {
      auto body = req.read_body(16 << 20);
      res.send(200, {}, body ? std::to_string(body->size()) : body.error());
    });
    const uint16_t port = server->port();
    kvhttp::HeldConnections stalled(port,
                                    std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: ") +
                                        length + "\r\n\r\n{\"cmd\":",
                                    40, true);
    // The room is full and churning once the flood has been dropped and has reconnected twice
    // the room over; how soon depends on the machine (each large body takes a thread).
    ASSERT_TRUE(
        wait_until([&] { return stalled.opened() > 40 + 2 * 16; }, KV_SANITIZED ? 60.0 : 10.0))
        << length;
    constexpr std::size_t UPLOAD = 12'000'000;
    auto upload = std::async(std::launch::async, [&] {
      RawClient c(port);
      // A client may send its first bytes a moment after it connected, while the flood's
      // stalled connections wait in the accept queue.
      std::this_thread::sleep_for(50ms);
      c.send("POST /upload HTTP/1.0\r\nContent-Length: " + std::to_string(UPLOAD) + "\r\n\r\n");
      const std::string piece(64 * 1024, 'x');
      for (std::size_t sent = 0; sent < UPLOAD; sent += piece.size()) {
        if (!c.send(std::string_view(piece).substr(0, std::min(piece.size(), UPLOAD - sent))))
          break;
      }
      return c.read_all();
    });
    for (int i = 0; i < 10; ++i) {
      const std::string answer = round_trip(port, "POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nok");
      EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK") << length << " " << i;
    }
    const std::string uploaded = upload.get();
    EXPECT_EQ(status_line(uploaded), "HTTP/1.0 200 OK") << length;
    EXPECT_EQ(body_of(uploaded), std::to_string(UPLOAD)) << length;
  }
}

// A client that waits to be asked for its body (HTTP/1.1 "Expect: 100-continue") is asked
// when the handler reads the body, and gets only the final answer when the handler refuses the
// body unread; an HTTP/1.0 request is never asked.
TEST(HttpServer, AsksForTheBodyWhenTheClientExpectsToBeAsked) {
  auto server = start_server(test_options(), [&](HttpRequest& req, HttpResponder& res) {
    if (req.content_length().value_or(0) > 100) {
      res.send_error(413);
      return;
    }
    auto body = req.read_body(100);
    res.send(200, {}, body ? *body : body.error());
  });
  const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
  {
    RawClient c(server->port());
    c.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(c.read_until(CONTINUE, 2.0), CONTINUE);
    c.send("hello");
    const std::string answer = c.read_all();
    EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK");
    EXPECT_EQ(body_of(answer), "hello");
  }
  {
    RawClient c(server->port());
    c.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 500\r\n\r\n");
    EXPECT_EQ(status_line(c.read_all()), "HTTP/1.0 413 Payload Too Large");
  }
  {
    RawClient c(server->port());
    c.send("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(c.read_all(0.3), "");
    c.send("hello");
    EXPECT_EQ(status_line(c.read_all()), "HTTP/1.0 200 OK");
  }
}

// A peer that neither reads its answer nor closes holds no request slot once it is answered:
// the server drains such connections apart (and closes them after the drain time).
TEST(HttpServer, AnsweredPeersThatStayLeaveRequestsTheirRoom) {
  HttpServer::Options options = test_options();
  options.max_connections = 2;
  std::atomic<int> handled{0};
  auto server = start_server(options, [&](HttpRequest&, HttpResponder& res) {
    res.send(200, {}, "ok");
    ++handled;
  });
  std::vector<std::unique_ptr<RawClient>> stay;
  for (int i = 0; i < 10; ++i) {
    stay.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(stay.back()->send("GET / HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(wait_until([&] {
      return handled.load() == i + 1 && server->open_connections() == 0;
    })) << i;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(status_line(round_trip(server->port(), "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
  }
  // Each got its whole answer, and the server closed it in the end.
  for (auto& c : stay) {
    const std::string got = c->read_all();
    EXPECT_EQ(body_of(got), "ok");
    EXPECT_TRUE(c->ended());
  }
}

// Whole limits of open descriptors, and what the budgets become under each: cut in one
// proportion so that heads, bodies, requests and as many drained peers, with the server's own
// five, leave 64 descriptors (half of a small limit, never fewer than 20) to the rest of the
// program; a command keeps its room (16 of 256 requests, at most half), and beside it a slot
// for a page and one for a stream, which leave one for a page in turn. Under 33 that no longer
// fits, and the start is refused with a message that names the limit and how to raise it.
TEST(HttpServer, BudgetsFitTheLimitOfOpenFiles) {
  struct Case {
    std::size_t open_files;
    std::size_t heads, bodies, requests, commands, streams;
  };
  const Case cases[] = {
      {std::numeric_limits<std::size_t>::max(), 256, 256, 256, 16, 192},
      {1'048'576, 256, 256, 256, 16, 192},
      {1093, 256, 256, 256, 16, 192},  // 1024 held, 5 own, 64 kept: fits exactly
      {1092, 255, 255, 255, 15, 191},
      {1024, 238, 238, 238, 14, 178},
      {256, 46, 46, 46, 2, 34},
      {64, 6, 6, 6, 1, 4},
      {40, 3, 3, 3, 1, 1},
      {33, 1, 1, 3, 1, 1},  // 8 held, 5 own, 20 kept: the least
      {32, 1, 1, 3, 1, 1},
      {8, 1, 1, 3, 1, 1},
      {0, 1, 1, 3, 1, 1},
  };
  for (const Case& c : cases) {
    const HttpServer::Options o = HttpServer::fitted(HttpServer::Options{}, c.open_files);
    EXPECT_EQ(o.max_unfinished_heads, c.heads) << c.open_files;
    EXPECT_EQ(o.max_waiting_bodies, c.bodies) << c.open_files;
    EXPECT_EQ(o.max_connections, c.requests) << c.open_files;
    EXPECT_EQ(o.command_room, c.commands) << c.open_files;
    EXPECT_EQ(o.max_streams, c.streams) << c.open_files;
    if (c.open_files >= 33) {
      EXPECT_LE(
          o.max_unfinished_heads + o.max_waiting_bodies + 2 * o.max_connections + 5,
          c.open_files - std::max<std::size_t>(20, std::min<std::size_t>(64, c.open_files / 2)))
          << c.open_files;
    }
  }
  EXPECT_EQ(HttpServer::min_open_files(), 33u);
  EXPECT_EQ(HttpServer::open_files_refusal(33), "");
  EXPECT_EQ(HttpServer::open_files_refusal(32),
            "лимит открытых файлов — 32, а нужно не меньше 33, чтобы команды всегда проходили: "
            "подними его перед запуском (ulimit -n 1024; выше жёсткого лимита, ulimit -Hn, его "
            "поднимает только администратор)");
}

// Pages, however many, leave the command room free: with every other request slot held by
// pages still being answered (and a stream among them), one more page is answered 503, while
// commands of every method but GET and HEAD get in, one after another.
TEST(HttpServer, PagesLeaveTheCommandsTheirRoom) {
  HttpServer::Options options = test_options();
  options.max_connections = 4;
  options.command_room = 2;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto server = start_server(options, [&](HttpRequest& req, HttpResponder& res) {
    if (req.path() == "/stream") {
      if (res.begin_stream(200, {})) res.write("data: {}\n\n");
      while (!res.closed()) std::this_thread::sleep_for(5ms);
      return;
    }
    if (req.path() == "/slow") {
      std::unique_lock<std::mutex> g(mu);
      cv.wait(g, [&] { return release; });
    }
    res.send(200, {}, req.method());
  });
  const auto let_go = [&] {
    {
      std::lock_guard<std::mutex> g(mu);
      release = true;
    }
    cv.notify_all();
  };
  // Whatever fails first, the held page is let go before the server stops (and joins it).
  struct OnExit {
    std::function<void()> fn;
    ~OnExit() { fn(); }
  } on_exit{let_go};
  RawClient stream(server->port());
  ASSERT_TRUE(stream.send("GET /stream HTTP/1.0\r\n\r\n"));
  ASSERT_NE(stream.read_until("data: {}").find("data: {}"), std::string::npos);
  RawClient slow(server->port());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(wait_until([&] { return server->open_connections() == 2; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(status_line(round_trip(server->port(), "GET / HTTP/1.0\r\n\r\n")),
              "HTTP/1.0 503 Service Unavailable")
        << i;
    EXPECT_EQ(status_line(round_trip(server->port(), "HEAD / HTTP/1.0\r\n\r\n")),
              "HTTP/1.0 503 Service Unavailable")
        << i;
    for (const char* method : {"POST", "DELETE", "PUT"}) {
      const std::string answer = round_trip(
          server->port(), std::string(method) + " /cmd HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}");
      EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK") << method << " " << i;
      EXPECT_EQ(body_of(answer), method) << i;
    }
  }
  let_go();
  EXPECT_EQ(status_line(slow.read_all()), "HTTP/1.0 200 OK");
  ASSERT_TRUE(wait_until([&] { return server->open_connections() == 1; }));
  EXPECT_EQ(status_line(round_trip(server->port(), "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
}

// A client that asks again the moment its answer has ended, one request at a time, is never
// refused: the slot of the answered request is free before its peer sees the end.
TEST(HttpServer, AnAnsweredRequestsSlotIsFreeBeforeItsPeerSeesTheEnd) {
  HttpServer::Options options = test_options();
  options.max_connections = 1;
  options.max_streams = 1;
  auto server = start_server(options, [&](HttpRequest& req, HttpResponder& res) {
    if (req.path() == "/stream") {
      if (res.begin_stream(200, {})) res.write("data: {}\n\n");
      return;  // the stream ends with its handler
    }
    res.send(200, {}, "ok");
  });
  for (int i = 0; i < 300; ++i) {
    const std::string path = i % 2 == 0 ? "/" : "/stream";
    EXPECT_EQ(status_line(round_trip(server->port(), "GET " + path + " HTTP/1.0\r\n\r\n")),
              "HTTP/1.0 200 OK")
        << i << " " << path;
  }
}

// When an accept fails for want of descriptors, the oldest unfinished head is closed at once to
// make room for the new connection, which is then served while the other heads still wait
// (long before their time-out would free them).
TEST(HttpServer, OutOfDescriptorsTheOldestUnfinishedHeadMakesRoom) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The build with AddressSanitizer checks with UndefinedBehaviorSanitizer too, whose check of
  // an object's type reads memory through a pipe of its own: with every descriptor taken it
  // cannot open one and reports the connection thread's object as of no type. The plain and
  // the thread-sanitizer builds run this test.
  GTEST_SKIP() << "descriptors exhausted under the address and undefined-behaviour sanitizers";
#endif
#endif
  HttpServer::Options options = test_options();
  options.max_unfinished_heads = 16;
  options.header_timeout_s = 3600;
  std::mutex log_mu;
  std::vector<std::string> logged;
  options.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> g(log_mu);
    logged.push_back(line);
  };
  auto server =
      start_server(options, [&](HttpRequest&, HttpResponder& res) { res.send(200, {}, "ok"); });
  constexpr int HEADS = 8;
  std::vector<std::unique_ptr<RawClient>> heads;
  for (int i = 0; i < HEADS; ++i) {
    heads.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(heads.back()->send("GET / HTTP/1.1\r\nHost: x\r\nX-a: "));
  }
  ASSERT_TRUE(wait_until([&] { return server->open_connections() == HEADS; }));
  // Every free descriptor number up to the highest in use is taken, and the soft limit then
  // allows one more: the client's socket below, none for the server's accept.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  }
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (fd > highest) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RawClient command(server->port());
  const bool connected = command.connected() && command.send("GET / HTTP/1.0\r\n\r\n");
  const std::string answer = connected ? command.read_all(30.0) : "";
  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : fillers) ::close(fd);
  ASSERT_TRUE(connected);
  EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK");
  // The oldest head made the room; the others are still held.
  EXPECT_EQ(heads[0]->read_all(5.0), "");
  EXPECT_TRUE(heads[0]->ended());
  for (int i = 1; i < HEADS; ++i) {
    pollfd p{heads[i]->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << i;
  }
  std::lock_guard<std::mutex> g(log_mu);
  EXPECT_EQ(
      std::count_if(logged.begin(), logged.end(),
                    [](const std::string& l) { return l.starts_with("http: accept failed"); }),
      1)
      << logged.size();
}
