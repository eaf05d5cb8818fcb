// HttpConn against a scripted peer on loopback: the reply framings it reads, when it keeps or
// drops the connection, the second attempt after the peer closed an idle one, and the
// failures that end a request at once (refused, time-out, cancel, garbage on a fresh one).
#include "base/http_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/lib/loopback.h"

namespace {

using base::HttpConn;

// Accepts connections one after the other; on each it reads a request head and answers
// `reply(n)` for the n-th request (from 0, over all connections); an empty answer closes the
// connection instead, "-" says nothing until the client goes, "idle-close" closes it without
// an answer. An HTTP/1.0 answer without keep-alive closes the connection after it.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<std::string(int n)> reply) : reply_(std::move(reply)) {
    listen_fd_ = tools::loopback::bind_loopback(SOCK_STREAM, &port_);
    ::listen(listen_fd_, 8);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int requests() const { return n_; }
  std::string last_request() const {
    std::lock_guard<std::mutex> g(mu_);
    return last_;
  }

 private:
  void run() {
    while (!stop_) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    }
  }
  void serve(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
      const std::size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) {
        const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k <= 0) return;
        got.append(buf, static_cast<std::size_t>(k));
        continue;
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        last_ = got.substr(0, end + 4);
      }
      got.erase(0, end + 4);
      const std::string answer = reply_(n_++);
      if (answer.empty()) return;
      if (answer == "-") {
        while (!stop_ && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) != 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return;
      }
      if (answer == "idle-close") return;
      tools::loopback::send_all(fd, answer);
      // An HTTP/1.0 answer that does not keep the connection ends it.
      if (answer.rfind("HTTP/1.0", 0) == 0 && answer.find("keep-alive") == std::string::npos) {
        return;
      }
    }
  }

  std::function<std::string(int)> reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> n_{0};
  mutable std::mutex mu_;
  std::string last_;
  std::thread thread_;
};

std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HttpConn, ReadsEachFramingAndKeepsTheConnectionWhenItMay) {
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string body;
    bool kept;  // the next request goes on the same connection
  } cases[] = {
      {"length", ok("[1,2]"), 200, "[1,2]", true},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\n[1,\r\n2\r\n2]\r\n0\r\n"
       "Trailer: t\r\n\r\n",
       200, "[1,2]", true},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\n" + ok("{}"), 200, "{}", true},
      {"close said", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 200,
       "ok", false},
      {"1.0 to the end", "HTTP/1.0 200 OK\r\n\r\nto the end", 200, "to the end", false},
      {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nk",
       200, "k", true},
      {"status", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "", true},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](int n) { return n == 0 ? c.reply : ok("next"); });
    HttpConn conn("127.0.0.1", peer.port(), {{"User-Agent", "t/1"}, {"Accept", "x/y"}});
    const HttpConn::Reply& r = conn.get("/a", 2.0);
    ASSERT_TRUE(r.answered) << c.name << ": " << r.error;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(peer.last_request(),
              "GET /a HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                  "\r\nUser-Agent: t/1\r\nAccept: x/y\r\n\r\n")
        << c.name;
    EXPECT_EQ(conn.get("/b", 2.0).body, "next") << c.name;
    EXPECT_EQ(conn.opened(), c.kept ? 1 : 2) << c.name;
  }
}

// The peer closed the kept connection while it was idle: the request goes once more, on a new
// connection, and answers.
TEST(HttpConn, IdleConnectionClosedByThePeerIsTriedOnceMore) {
  ScriptedPeer peer([](int n) { return n == 1 ? std::string("idle-close") : ok("x"); });
  HttpConn conn("127.0.0.1", peer.port(), {});
  ASSERT_TRUE(conn.get("/", 2.0).answered);
  const HttpConn::Reply& r = conn.get("/", 2.0);
  EXPECT_TRUE(r.answered) << r.error;
  EXPECT_EQ(r.body, "x");
  EXPECT_EQ(conn.opened(), 2);
}

TEST(HttpConn, FailuresEndTheRequestAtOnce) {
  {
    tools::loopback::ClosedPort closed;
    HttpConn conn("127.0.0.1", closed.port(), {});
    const HttpConn::Reply& r = conn.get("/", 2.0);
    EXPECT_FALSE(r.answered);
    EXPECT_EQ(r.error, "не удалось подключиться (connection refused)");
    EXPECT_EQ(conn.opened(), 0);
  }
  {
    ScriptedPeer peer([](int) { return std::string("garbage\r\n\r\n"); });
    HttpConn conn("127.0.0.1", peer.port(), {});
    EXPECT_FALSE(conn.get("/", 2.0).answered);
    EXPECT_EQ(peer.requests(), 1) << "a fresh connection is not tried again";
  }
  {
    ScriptedPeer peer([](int) { return std::string("-"); });
    HttpConn conn("127.0.0.1", peer.port(), {});
    const HttpConn::Reply& r = conn.get("/", 0.3);
    EXPECT_EQ(r.error, "нет ответа вовремя");
    EXPECT_EQ(peer.requests(), 1) << "a time-out is not tried again";
  }
  {
    ScriptedPeer peer([](int) { return std::string("-"); });
    HttpConn conn("127.0.0.1", peer.port(), {});
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel = true;
    });
    const HttpConn::Reply& r = conn.get("/", 30.0, &cancel);
    canceller.join();
    EXPECT_EQ(r.error, "отменено");
  }
}

}  // namespace
