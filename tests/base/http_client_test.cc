/*
 * Sends calls through HttpClient to a real HttpServer on loopback and checks how each outcome is
 * reported. Each networked test hands Peer a handler, builds an HttpCall from the peer's url() and
 * reads the reply of send(). A reply counts as answered whatever its status, while a failed
 * connection, a cancel or too many redirects is told apart by its failure kind. The redirect rules
 * are checked on URL strings alone, without a server.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/http_server.h"

using namespace base;

namespace {

// A loopback server whose handler the test gives.
class Peer {
 public:
  // The default options leave the port at 0, so the system picks a free one; url() can name it
  // only after start().
  explicit Peer(HttpServer::Handler handler) : server_(HttpServer::Options{}, std::move(handler)) {
    EXPECT_TRUE(server_.start());
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

 private:
  HttpServer server_;
};

}  // namespace

TEST(HttpClient, RedirectRules) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
    // True only when scheme, host and port all match: A.EXAMPLE:443 equals a.example under https,
    // since host case is ignored and 443 is the default port.
    bool same;
  } cases[] = {
      {"https://a.example/x", "https://a.example/y", true, true},
      {"https://a.example/x", "https://A.EXAMPLE:443/y", true, true},
      {"https://a.example/x", "http://a.example/y", false, false},
      {"http://a.example/x", "https://a.example/y", true, false},
      {"http://a.example/x", "http://a.example:8080/y", true, false},
      {"https://a.example/x", "https://b.example/y", true, false},
      {"https://a.example/x", "ftp://a.example/y", false, false},
      {"https://a.example/x", "file:///etc/passwd", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redirect_allowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
    EXPECT_EQ(same_origin(c.from, c.to), c.same) << c.from << " -> " << c.to;
  }
}

TEST(HttpClient, StatusAnswersAreNotTransportFailures) {
  Peer peer([](HttpRequest& req, HttpResponder& res) {
    auto body = req.read_body(1 << 20);
    if (req.path() == "/echo") {
      // A body that could not be read shows up as "?" in the echo, so it cannot pass for an empty
      // one.
      res.send(200, {{"Content-Type", "text/plain"}},
               req.method() + " " + req.header("X-Test") + " " + body.value_or("?"));
    } else {
      res.send(404, {}, "nope");
    }
  });
  HttpClient client;
  HttpCall call;
  call.method = "PUT";
  call.url = peer.url("/echo");
  call.headers = {{"X-Test", "t1"}};
  call.body = "payload";
  HttpClientReply r = client.send(call);
  ASSERT_TRUE(r.answered()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.body, "PUT t1 payload");

  call.url = peer.url("/missing");
  r = client.send(call);
  ASSERT_TRUE(r.answered());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.reason, "Not Found");

  call.url = "http://127.0.0.1:1/";
  r = client.send(call);
  EXPECT_EQ(r.failure, HttpFailure::transport);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error, "не удалось подключиться (Couldn't connect to server)");

  // The .invalid domain is reserved and never resolves. Only the start of the message is compared,
  // leaving the detail in parentheses open.
  call.url = "http://no-such-host.invalid/";
  r = client.send(call);
  EXPECT_EQ(r.failure, HttpFailure::transport);
  EXPECT_EQ(r.error.rfind("адрес не найден (", 0), 0u) << r.error;
}

TEST(HttpClient, SilentPeerTimesOutAndCancelStopsAWait) {
  // Declared before the peer, whose handler reads it by reference, so it outlives the server's
  // threads.
  std::atomic<bool> release{false};
  Peer peer([&](HttpRequest&, HttpResponder& res) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.send(200, {}, "late");
  });
  HttpClient client;
  HttpCall call;
  call.url = peer.url("/");
  call.timeout_s = 0.5;
  HttpClientReply r = client.send(call);
  EXPECT_EQ(r.failure, HttpFailure::transport);
  EXPECT_EQ(r.error, "нет ответа вовремя");

  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  // Far longer than the 200 ms before the cancel, so the wait ends by the flag and not by the
  // time-out.
  call.timeout_s = 30;
  call.cancel = &cancel;
  r = client.send(call);
  canceller.join();
  EXPECT_EQ(r.failure, HttpFailure::aborted);
  // Frees the handlers still looping, which watch nothing but this flag, before the peer is
  // destroyed.
  release = true;
}

TEST(HttpClient, CollectedBodyStopsAtItsLimit) {
  Peer peer([](HttpRequest&, HttpResponder& res) { res.send(200, {}, std::string(100000, 'b')); });
  HttpClient client;
  HttpCall call;
  call.url = peer.url("/");
  // Of the 100000 bytes sent, 1000 are kept; the cut is flagged, yet the call still counts as
  // answered.
  call.max_body = 1000;
  HttpClientReply r = client.send(call);
  ASSERT_TRUE(r.answered()) << r.error;
  EXPECT_TRUE(r.body_truncated);
  EXPECT_EQ(r.body.size(), 1000u);
}

TEST(HttpClient, RedirectChainsEndAtTheirLimit) {
  Peer peer([&](HttpRequest& req, HttpResponder& res) {
    // Every hop lengthens the path, so no URL repeats and only the count can end the chain: with a
    // limit of 3, /loop leads to /loopxxx, whose 302 asks for a fourth hop.
    res.send(302, {{"Location", std::string(req.path()) + "x"}}, "");
  });
  HttpClient client;
  HttpCall call;
  call.url = peer.url("/loop");
  call.max_redirects = 3;
  HttpClientReply r = client.send(call);
  EXPECT_EQ(r.failure, HttpFailure::redirect);
  EXPECT_EQ(r.error, "сбой связи (слишком много переадресаций)");
}
