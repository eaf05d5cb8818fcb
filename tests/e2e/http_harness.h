#pragma once
// Test harness for the HTTP face of korvelta-server: raw HTTP/1.0 exchanges and Server-Sent
// Event readers over real loopback sockets, a child process with its output in files, and a
// temporary data folder and HOME for a server. Header-only; used by the HTTP tests and the
// end-to-end race tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "tools/lib/loopback.h"

namespace kvhttp {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Polls cond every 20 ms for up to timeout_s.
inline bool wait_until(const std::function<bool()>& cond, double timeout_s = 10.0) {
  const double end = now_s() + timeout_s;
  while (now_s() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// The loopback helpers the load drivers share (tools/lib/loopback.h).
using tools::loopback::bind_loopback;
using tools::loopback::ClosedPort;
using tools::loopback::connect_to;
using tools::loopback::free_port;
using tools::loopback::send_all;

// The whole file, "" when it cannot be read.
inline std::string slurp(const fs::path& p) {
  auto r = base::read_file(p);
  return r ? *r : "";
}

// The standings row of the car with index idx in a snapshot or a site push body; null when
// there is none.
inline Json car_row(const Json& snapshot, int idx) {
  if (!snapshot.is_object() || !snapshot.contains("cars") || !snapshot["cars"].is_array())
    return nullptr;
  for (const auto& r : snapshot["cars"])
    if (r.is_object() && r.contains("idx") && r["idx"] == idx) return r;
  return nullptr;
}

// The lines of text, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// An IPv4 address of this machine other than loopback, "" when there is none.
inline std::string non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

// Reads until the peer closes or timeout_s passes; appends to out. True when the peer closed.
inline bool read_until_close(int fd, std::string& out, double timeout_s) {
  const double end = now_s() + timeout_s;
  char buf[64 * 1024];
  for (;;) {
    const double left = end - now_s();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Connections to a loopback port that each sent `bytes` and are then held open, as a peer does
// that stalls (half a request head, a whole head and half its body). With reconnect, a thread
// of its own opens a connection again, and sends the bytes again, as soon as the server
// answers or closes one, until the end. All closed at the end.
class HeldConnections {
 public:
  HeldConnections(int port, std::string bytes, int count, bool reconnect = false)
      : port_(port), bytes_(std::move(bytes)), fds_(static_cast<std::size_t>(count), -1) {
    for (int& fd : fds_) {
      open_(fd);
      if (fd < 0) ++failed_;
    }
    if (reconnect) thread_ = std::thread([this] { run_(); });
  }
  ~HeldConnections() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  // Connections opened so far, the first ones included.
  int opened() const { return opened_.load(); }
  // Every one of the first connections was made and sent its bytes.
  bool all_connected() const { return failed_.load() == 0; }
  // Of the first connections (without reconnect), those the server still holds: neither
  // answered nor closed.
  int held() const {
    int n = 0;
    for (int fd : fds_) {
      pollfd p{fd, POLLIN, 0};
      if (fd >= 0 && ::poll(&p, 1, 0) == 0) ++n;
    }
    return n;
  }

 private:
  void open_(int& fd) {
    fd = connect_to(port_);
    if (fd >= 0 && !send_all(fd, bytes_)) {
      ::close(fd);
      fd = -1;
    }
    if (fd >= 0) ++opened_;
  }
  void run_() {
    std::vector<pollfd> fds(fds_.size());
    while (!done_.load()) {
      for (std::size_t i = 0; i < fds_.size(); ++i) fds[i] = {fds_[i], POLLIN, 0};
      ::poll(fds.data(), fds.size(), 5);
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] >= 0 && fds[i].revents == 0) continue;
        if (fds_[i] >= 0) ::close(fds_[i]);
        open_(fds_[i]);
      }
    }
  }

  const int port_;
  const std::string bytes_;
  std::vector<int> fds_;  // the constructor's, then the thread's
  std::atomic<int> opened_{0};
  std::atomic<int> failed_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// One answer as it came: the status, the header fields (names in lower case) and the body.
struct Reply {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> fields;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string raw;
  bool closed = false;  // the server closed the connection
  Json json() const { return Json::parse(body, nullptr, false); }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses the head of raw; the rest is the body. status 0 when there is no whole head.
inline Reply parse_reply(const std::string& raw) {
  Reply r;
  r.raw = raw;
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  std::size_t pos = head.find("\r\n");
  r.status_line = head.substr(0, pos);
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.substr(9, 3).c_str());
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.fields.emplace_back(name, value);
      r.headers.emplace(lower(name), value);
    }
    pos = next;
  }
  return r;
}

// Sends bytes as they are and reads the whole answer until the server closes.
inline Reply exchange(int port, const std::string& bytes, double timeout_s = 10.0,
                      const std::string& host = "127.0.0.1") {
  int fd = connect_to(port, host);
  if (fd < 0) return Reply{};
  send_all(fd, bytes);
  std::string raw;
  bool closed = read_until_close(fd, raw, timeout_s);
  ::close(fd);
  Reply r = parse_reply(raw);
  r.closed = closed;
  return r;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// An HTTP/1.0 request; Host is 127.0.0.1:<port> unless fields name one ("Host" with an empty
// value sends none).
inline Reply request(int port, const std::string& method, const std::string& target,
                     const std::string& body = "", const Fields& fields = {},
                     const std::string& address = "127.0.0.1") {
  std::string req = method + " " + target + " HTTP/1.0\r\n";
  bool host_given = false;
  for (const auto& [name, value] : fields) {
    if (lower(name) == "host") {
      host_given = true;
      if (value.empty()) continue;
    }
    req += name + ": " + value + "\r\n";
  }
  if (!host_given) req += "Host: " + address + ":" + std::to_string(port) + "\r\n";
  if (method == "POST" || !body.empty())
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return exchange(port, req, 15.0, address);
}

// One Server-Sent Events stream read frame by frame.
class Sse {
 public:
  struct Frame {
    std::string data;  // the text after "data: " (empty for a comment)
    bool comment = false;
    double t = 0;  // monotonic receive time, seconds
  };

  Sse(int port, const std::string& target, const Fields& fields = {}) {
    fd_ = connect_to(port);
    if (fd_ < 0) return;
    std::string req =
        "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : fields) req += name + ": " + value + "\r\n";
    send_all(fd_, req + "\r\n");
  }
  ~Sse() { close(); }
  Sse(const Sse&) = delete;
  Sse& operator=(const Sse&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }
  // The head of the answer once it has arrived (status 0 before).
  const Reply& head() const { return head_; }
  bool ended() const { return ended_; }

  // The next event, waiting at most timeout_s; nullopt on time-out or when the stream ended.
  std::optional<Frame> next(double timeout_s = 10.0) {
    const double end = now_s() + timeout_s;
    for (;;) {
      if (auto f = take_()) return f;
      if (fd_ < 0 || ended_) return std::nullopt;
      const double left = end - now_s();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
      char buf[64 * 1024];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      buf_.append(buf, static_cast<std::size_t>(n));
      last_rx_ = now_s();
    }
  }

  // Every event that arrives within window_s.
  std::vector<Frame> collect(double window_s) {
    std::vector<Frame> out;
    const double end = now_s() + window_s;
    for (;;) {
      const double left = end - now_s();
      if (left <= 0) break;
      auto f = next(left);
      if (!f) {
        if (ended_) break;
        continue;
      }
      out.push_back(*f);
    }
    return out;
  }

 private:
  std::optional<Frame> take_() {
    if (head_.status == 0) {
      std::size_t end = buf_.find("\r\n\r\n");
      if (end == std::string::npos) return std::nullopt;
      head_ = parse_reply(buf_.substr(0, end + 4));
      buf_.erase(0, end + 4);
    }
    std::size_t end = buf_.find("\n\n");
    if (end == std::string::npos) return std::nullopt;
    std::string event = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    Frame f;
    f.t = last_rx_;
    if (event.rfind("data: ", 0) == 0) {
      f.data = event.substr(6);
    } else {
      f.comment = true;
      f.data = event;
    }
    return f;
  }

  int fd_ = -1;
  std::string buf_;
  Reply head_;
  bool ended_ = false;
  double last_rx_ = 0;
};

// A child process with its standard output and error in files; killed and reaped at the end.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const fs::path& out)
      : out_(out) {
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string err = out.string() + ".err";
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(out_.string() + ".err"); }
  // The exit status once the process has ended (-1 for a signal), else nullopt.
  std::optional<int> poll() {
    if (status_ || pid_ <= 0) return status_;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }
  bool running() { return !poll().has_value(); }
  void signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }
  std::optional<int> wait_exit(double timeout_s = 10.0) {
    wait_until([this] { return poll().has_value(); }, timeout_s);
    return poll();
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The port a fake peer prints once it listens ("... listening on 127.0.0.1:<port>"), or ""
// when the fake ends or the wait is over first.
inline std::string listening_port(Child& fake) {
  static const std::regex re(R"(listening on 127\.0\.0\.1:(\d+)\n)");
  std::string port;
  wait_until([&] {
    std::smatch m;
    const std::string out = fake.out();
    if (!std::regex_search(out, m, re)) return !fake.running();
    port = m[1].str();
    return true;
  });
  return port;
}

// An X server of a window test's own, on the display number it chooses itself (-displayfd);
// ended at the end.
class Xvfb {
 public:
  explicit Xvfb(const fs::path& out)
      : child_("/usr/bin/Xvfb",
               {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {}, out) {}
  ~Xvfb() {
    child_.signal(SIGTERM);
    child_.wait_exit();
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N" once the server has said it is ready, "" when it has not within the wait.
  std::string display() {
    std::string display;
    wait_until([&] {
      const std::string out = child_.out();
      if (out.find('\n') == std::string::npos) return false;
      display = ":" + out.substr(0, out.find('\n'));
      return true;
    });
    return display;
  }
  std::string err() const { return child_.err(); }

 private:
  Child child_;
};

// A temporary data folder, HOME and runtime folder, and the environment of a server using
// them; removed at the end.
class ServerEnv {
 public:
  ServerEnv() {
    char tmpl[] = "/tmp/kv-e2e-http-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~ServerEnv() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ServerEnv(const ServerEnv&) = delete;
  ServerEnv& operator=(const ServerEnv&) = delete;

  const fs::path& root() const { return root_; }
  fs::path data() const { return root_ / "data"; }
  // Where ACC keeps its broadcasting settings under this HOME.
  fs::path bc_file() const {
    return root_ / "home" / "Documents" / "Assetto Corsa Competizione" / "Config" /
           "broadcasting.json";
  }
  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> e = {
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"HOME", (root_ / "home").string()},
        {"KV_HOME", data().string()},
        {"XDG_RUNTIME_DIR", (root_ / "run").string()},
        {"TZ", "UTC"},
        // The community site is a closed port on loopback unless the test runs a fake one.
        {"KV_KORVELTA_URL", "http://127.0.0.1:" + std::to_string(closed_site_.port())},
    };
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // A loopback port where no LMU WebUI answers, held for as long as this folder lives.
  int closed_lmu_port() const { return closed_lmu_.port(); }

 private:
  fs::path root_;
  ClosedPort closed_site_;
  ClosedPort closed_lmu_;
};

// The port in the director's address that korvelta-server logs at start, 0 before it is logged.
inline int logged_port(const std::string& log) {
  const std::string mark = "Пульт режиссёра:  http://127.0.0.1:";
  std::size_t at = log.find(mark);
  if (at == std::string::npos) return 0;
  std::size_t end = log.find("/control", at);
  if (end == std::string::npos) return 0;
  return std::atoi(log.substr(at + mark.size(), end - at - mark.size()).c_str());
}

// The real korvelta-server on a port of its own choosing (http_port 0; the port is read from
// the address it logs), with a temporary data folder; stopped (killed) at the end. Waits until
// it answers.
using Env = std::map<std::string, std::string>;

class Server {
 public:
  // prepare runs before the server starts (to write files into its data folder); a launcher
  // (a program and its arguments, such as prlimit) runs the server when given.
  explicit Server(Env extra = {}, std::vector<std::string> args = {"--no-browser"},
                  const std::function<void(const ServerEnv&)>& prepare = nullptr,
                  std::vector<std::string> launcher = {}) {
    if (prepare) prepare(env_);
    // Any free port: the server binds port 0 itself and logs the one it got.
    const fs::path config = env_.data() / "config.json";
    Json cfg = Json::object();
    if (fs::exists(config)) cfg = Json::parse(slurp(config));
    cfg["http_port"] = 0;
    std::ofstream(config) << cfg.dump();
    // No game unless the test names one: an ACC client would wait for a game that is not there.
    extra.emplace("KV_GAME", "lmu");
    // ... and never one that may answer on the machine's default WebUI port.
    extra.emplace("KV_LMU_PORT", std::to_string(env_.closed_lmu_port()));
    std::string program = KV_BINARY_DIR "/korvelta-server";
    if (!launcher.empty()) {
      args.insert(args.begin(), program);
      args.insert(args.begin(), launcher.begin() + 1, launcher.end());
      program = launcher.front();
    }
    child_.emplace(program, args, env_.env(extra), env_.root() / "server.out");
    up_ = wait_until(
              [&] {
                if (!child_->running()) return true;
                port_ = logged_port(child_->out());
                return port_ != 0;
              },
              15.0) &&
          child_->running() && port_ != 0;
  }
  bool up() const { return up_; }
  int port() const { return port_; }
  Child& child() { return *child_; }
  ServerEnv& env() { return env_; }
  Reply get(const std::string& target, const Fields& fields = {}) {
    return request(port_, "GET", target, "", fields);
  }
  Reply post(const std::string& target, const std::string& body, const Fields& fields = {}) {
    return request(port_, "POST", target, body, fields);
  }

 private:
  ServerEnv env_;
  int port_ = 0;
  std::optional<Child> child_;
  bool up_ = false;
};

}  // namespace kvhttp
