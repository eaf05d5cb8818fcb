// Load driver for the snapshot streams: N concurrent /events pages on a 60-car race, and the
// idle server (no game, two pages).
//
//   bench-events-load [--seconds S] [--clients 0,10,100] [--cars 60] [--fake-acc PATH]
//   bench-events-load --idle [--seconds 60] [--clients 2]
//
// tools/fake-acc plays the race (--race --cars N) as ACC's broadcasting peer; with --idle no
// game runs (the server's ACC port has no one behind it). The server is
// korvelta-server's own App, run in a child process forked before any thread exists, so its
// CPU time is that process's alone (utime + stime of /proc/<pid>/stat over the window). The
// pages are threads of this process, each reading one /events stream at the default rate over
// a raw socket.
//
// Publish-to-receive latency: inside the server process one more waiter on the publisher's
// condition (at real-time priority when the system allows it, so that it runs ahead of the
// stream threads) notes CLOCK_MONOTONIC and a hash of the bytes of each new publication; each
// page notes CLOCK_MONOTONIC (the same clock across processes) when a frame has arrived whole
// and looks its bytes up. The waiter wakes a few microseconds after the bytes are published,
// so the figure is a slight underestimate. Fan-out is the receive time minus the earliest
// receive of the same frame by any page. The server's share of a core leaves that waiter out.
//
// Figures on the shared 8-core build machine under heavy load (load average 12 to 25), 60-car
// race, 56 kB frames: with every stream copying the frame under the lock and again, 100 pages
// took 12.7% of a core at 8.3 ms (p50) / 37 ms (p99), 10 pages 3.6%, the idle server 1.3 to
// 1.9%; with one shared frame per pass, 100 pages 6.8 to 8.5% at 4.1 to 4.8 / 19 to 28 ms,
// 10 pages 2.2 to 2.7% at 0.7 / 4.3 to 6.1 ms, idle 1.0%. On this machine a thread that merely
// wakes ten times a second costs 0.3% of a core, and the idle server has four such (publisher,
// acc-udp, two pages); the 100-page figure is mostly the kernel's copy of each frame.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/signals.h"
#include "overlay/server/server.h"
#include "overlay/server/server_http.h"

#include "bench/loopback.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using bench::connect_to;
using bench::free_port;
using bench::mono;
using bench::port_from_first_line;
using bench::send_all;

// GET target; the body, "" on failure.
std::string http_get(int port, const std::string& target) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  send_all(fd, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t head = out.find("\r\n\r\n");
  return head == std::string::npos ? "" : out.substr(head + 4);
}

// utime + stime of a process, seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; rest >> s;) f.push_back(s);
  // After the name: state is field 3, so utime (14) and stime (15) are f[11] and f[12].
  if (f.size() < 13) return 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / tick;
}

// Time on a CPU (seconds, to the nanosecond) and times scheduled in of each thread of a
// process, summed by thread name (/proc/<pid>/task/<tid>/schedstat).
struct ThreadUse {
  double cpu = 0;
  double runs = 0;
};
std::map<std::string, ThreadUse> thread_use(pid_t pid) {
  std::map<std::string, ThreadUse> out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tasks, ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream in(e.path() / "schedstat");
    double run_ns = 0, wait_ns = 0, runs = 0;
    if (name.empty() || !(in >> run_ns >> wait_ns >> runs)) continue;
    out[name].cpu += run_ns * 1e-9;
    out[name].runs += runs;
  }
  return out;
}

// The threads that ran in a window, largest share first: "name 0.123% 10/s, ..." (share of
// a core, times scheduled in a second). Threads that ended inside the window are missing.
std::string thread_shares(const std::map<std::string, ThreadUse>& before,
                          const std::map<std::string, ThreadUse>& after, double seconds) {
  struct Row {
    double share, rate;
    std::string name;
  };
  std::vector<Row> rows;
  for (const auto& [name, use] : after) {
    auto it = before.find(name);
    const ThreadUse was = it == before.end() ? ThreadUse{} : it->second;
    if (use.cpu > was.cpu)
      rows.push_back({(use.cpu - was.cpu) / seconds * 100.0, (use.runs - was.runs) / seconds, name});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.share > y.share; });
  std::string out;
  for (const Row& r : rows) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s%s %.3f%% %.0f/s", out.empty() ? "" : ", ", r.name.c_str(),
                  r.share, r.rate);
    out += buf;
  }
  return out.empty() ? "none" : out;
}

// The thread in the server process that notes each publication for the latency figures.
constexpr const char* MONITOR_THREAD = "bench-monitor";

struct Publication {
  double t;
  std::size_t size;
};

// ---- The server child --------------------------------------------------------------------

[[noreturn]] void run_server(const fs::path& dir, int acc_port, int http_port,
                             const fs::path& log) {
  base::platform::ignore_broken_pipe();
  base::platform::block_stop_signals();
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  overlay::AppOptions o;
  o.no_browser = true;
  o.home = dir / "data";
  o.web = dir / "web";
  o.out = nullptr;
  o.env = {{"KV_GAME", "acc"},
           {"KV_ACC_HOST", "127.0.0.1"},
           {"KV_ACC_PORT", std::to_string(acc_port)},
           {"KV_HTTP_PORT", std::to_string(http_port)},
           {"KV_KORVELTA_URL", "http://127.0.0.1:1"}};  // no site: nothing listens there
  try {
    overlay::App app(o);
    std::atomic<bool> stop{false};
    std::thread monitor([&] {
      // Named so that the driver can leave this thread's own time out of the server's.
      ::pthread_setname_np(::pthread_self(), MONITOR_THREAD);
      sched_param sp{};
      sp.sched_priority = 1;
      const bool rt = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &sp) == 0;
      std::FILE* f = std::fopen(log.c_str(), "w");
      std::fprintf(f, "rt %d\n", rt ? 1 : 0);
      std::fflush(f);
      int64_t seen = -1;
      while (!stop.load()) {
        const overlay::PublishedFrame frame = app.published().wait_newer(seen, 0.5);
        if (static_cast<int64_t>(frame.seq) == seen) continue;
        const double t = mono();
        seen = static_cast<int64_t>(frame.seq);
        const std::string_view bytes = frame.bytes();
        std::fprintf(f, "%zu %.9f %zu\n", std::hash<std::string_view>{}(bytes), t, bytes.size());
        std::fflush(f);
      }
      std::fclose(f);
    });
    app.run();
    stop = true;
    monitor.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server: %s\n", e.what());
    ::_exit(1);
  }
  ::_exit(0);
}

// ---- The pages ---------------------------------------------------------------------------

struct Frame {
  std::size_t hash;
  double t;
};

class Page {
 public:
  Page(int port, std::atomic<bool>& stop) : stop_(stop) {
    fd_ = connect_to(port);
    if (fd_ >= 0) {
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      send_all(fd_, "GET /events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    }
    thread_ = std::thread([this] { read_(); });
  }
  ~Page() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> g(mu_);
    return frames_;
  }

 private:
  void read_() {
    std::string buf;
    bool head = false;
    char chunk[256 * 1024];
    while (!stop_.load() && fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      const double t = mono();
      buf.append(chunk, static_cast<std::size_t>(n));
      if (!head) {
        std::size_t end = buf.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        buf.erase(0, end + 4);
        head = true;
      }
      std::size_t start = 0;
      for (;;) {
        std::size_t end = buf.find("\n\n", start);
        if (end == std::string::npos) break;
        std::string_view ev(buf.data() + start, end - start);
        if (ev.substr(0, 6) == "data: ") {
          std::lock_guard<std::mutex> g(mu_);
          frames_.push_back({std::hash<std::string_view>{}(ev.substr(6)), t});
        }
        start = end + 2;
      }
      buf.erase(0, start);
    }
  }

  std::atomic<bool>& stop_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Frame> frames_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::map<std::size_t, std::vector<Publication>> read_publications(const fs::path& log, bool* rt) {
  std::map<std::size_t, std::vector<Publication>> out;
  std::ifstream in(log);
  std::string first;
  if (std::getline(in, first) && rt) *rt = first == "rt 1";
  std::size_t h, size;
  double t;
  while (in >> h >> t >> size) out[h].push_back({t, size});
  return out;
}

std::vector<int> parse_list(const std::string& s) {
  std::vector<int> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  std::vector<int> client_counts = {0, 10, 100};
  int cars = 60;
  bool idle = false;
  bool seconds_given = false;
  bool clients_given = false;
  fs::path fake_acc =
      fs::canonical("/proc/self/exe").parent_path().parent_path() / "tools" / "fake-acc";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--idle") {
      idle = true;
    } else if (a == "--seconds" && has_value) {
      seconds = std::stod(argv[++i]);
      seconds_given = true;
    } else if (a == "--clients" && has_value) {
      client_counts = parse_list(argv[++i]);
      clients_given = true;
    } else if (a == "--cars" && has_value) {
      cars = std::stoi(argv[++i]);
    } else if (a == "--fake-acc" && has_value) {
      fake_acc = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: bench-events-load [--idle] [--seconds S] [--clients N,N,...] "
                   "[--cars N] [--fake-acc PATH]\n");
      return 2;
    }
  }
  if (idle) {
    if (!seconds_given) seconds = 60;
    if (!clients_given) client_counts = {2};
    cars = 0;
  }

  char tmpl[] = "/tmp/kv-events-load-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  for (const char* d : {"home", "data", "web", "run"}) fs::create_directories(dir / d);
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);

  // The game: fake-acc on a free port, its first line telling which. Idle: a port with no one
  // behind it, so the server keeps asking and never hears an answer.
  pid_t acc_pid = -1;
  int acc_port = free_port();
  if (!idle) {
    int out_pipe[2];
    if (::pipe(out_pipe) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    std::vector<std::string> args = {fake_acc.string(), "--port", "0",
                                     "--race",          "--cars", std::to_string(cars)};
    std::vector<char*> argv_c;
    for (auto& s : args) argv_c.push_back(s.data());
    argv_c.push_back(nullptr);
    if (posix_spawn(&acc_pid, fake_acc.c_str(), &fa, nullptr, argv_c.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", fake_acc.c_str());
      return 1;
    }
    ::close(out_pipe[1]);
    acc_port = port_from_first_line(out_pipe[0]);
    if (acc_port < 0) return 1;
  }

  const int http_port = free_port();
  const fs::path pub_log = dir / "publications.txt";
  const pid_t server = ::fork();
  if (server == 0) run_server(dir, acc_port, http_port, pub_log);

  // Wait for the full grid on the stream.
  std::size_t snapshot_bytes = 0;
  const double ready_by = mono() + 30;
  bool ready = false;
  while (mono() < ready_by && !ready) {
    std::string body = http_get(http_port, "/api/state");
    auto d = nlohmann::json::parse(body, nullptr, false);
    const bool grid = idle ? d.is_object() && d.contains("cars")
                           : d.is_object() && d["connected"] == true &&
                                 d["cars"].size() == static_cast<size_t>(cars);
    if (grid) {
      ready = true;
      snapshot_bytes = body.size();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  if (!ready) {
    std::fprintf(stderr, "the server never showed %d cars\n", cars);
    ::kill(server, SIGKILL);
    if (acc_pid > 0) ::kill(acc_pid, SIGTERM);
    return 1;
  }

  std::printf("events-load: %s, snapshot %.1f kB, %.0f s per run, %u CPUs\n",
              idle ? "idle server (no game)" : (std::to_string(cars) + " cars").c_str(),
              static_cast<double>(snapshot_bytes) / 1000.0, seconds,
              std::thread::hardware_concurrency());
  std::printf("%8s %12s %22s %12s %12s %12s %12s\n", "clients", "cpu % core", "frames/client/s",
              "lat p50 ms", "lat p99 ms", "fan p50 ms", "fan p99 ms");

  bool rt = false;
  for (int n : client_counts) {
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Page>> pages;
    for (int i = 0; i < n; ++i) pages.push_back(std::make_unique<Page>(http_port, stop));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // every stream under way
    const double t0 = mono();
    const double cpu0 = cpu_seconds(server);
    const auto threads0 = thread_use(server);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu1 = cpu_seconds(server);
    const auto threads1 = thread_use(server);
    const double t1 = mono();
    stop = true;
    std::vector<std::vector<Frame>> frames;
    for (auto& p : pages) frames.push_back(p->frames());
    pages.clear();

    const auto pubs = read_publications(pub_log, &rt);
    // Each frame belongs to the latest publication of its bytes before it arrived (an idle
    // server publishes the same bytes again and again). Fan-out: the receive time minus the
    // earliest receive of the same publication by any page.
    std::vector<double> latency, fanout, per_client;
    std::vector<std::vector<double>> published_at(frames.size());
    std::map<double, double> first_rx;  // publication time -> earliest receive
    for (std::size_t i = 0; i < frames.size(); ++i) {
      int count = 0;
      for (const Frame& fr : frames[i]) {
        if (fr.t < t0 || fr.t > t1) continue;
        ++count;
        double best = -1;
        auto it = pubs.find(fr.hash);
        if (it != pubs.end())
          for (const Publication& p : it->second)
            if (p.t <= fr.t + 1e-6 && p.t > best) best = p.t;
        published_at[i].push_back(best);
        if (best <= 0) continue;
        latency.push_back((fr.t - best) * 1000.0);
        auto [at, fresh] = first_rx.emplace(best, fr.t);
        if (!fresh && fr.t < at->second) at->second = fr.t;
      }
      per_client.push_back(count / (t1 - t0));
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      std::size_t k = 0;
      for (const Frame& fr : frames[i]) {
        if (fr.t < t0 || fr.t > t1) continue;
        const double best = published_at[i][k++];
        if (best > 0) fanout.push_back((fr.t - first_rx[best]) * 1000.0);
      }
    }
    // The server's share of a core, without the driver's own monitor thread inside it.
    const auto monitor_cpu = [](const std::map<std::string, ThreadUse>& m) {
      auto it = m.find(MONITOR_THREAD);
      return it == m.end() ? 0.0 : it->second.cpu;
    };
    const double cpu_share =
        ((cpu1 - cpu0) - (monitor_cpu(threads1) - monitor_cpu(threads0))) / (t1 - t0) * 100.0;
    char frames_text[64] = "-";
    if (!per_client.empty()) {
      double sum = 0;
      for (double v : per_client) sum += v;
      std::snprintf(frames_text, sizeof frames_text, "%.2f (%.2f..%.2f)", sum / per_client.size(),
                    *std::min_element(per_client.begin(), per_client.end()),
                    *std::max_element(per_client.begin(), per_client.end()));
    }
    if (idle) {
      // Every pass of an idle server has the same bytes, so a frame cannot be told from the
      // pass before it: no latency figures.
      std::printf("%8d %12.3f %22s %12s %12s %12s %12s\n", n, cpu_share, frames_text, "-", "-",
                  "-", "-");
    } else {
      std::printf("%8d %12.3f %22s %12.2f %12.2f %12.2f %12.2f\n", n, cpu_share, frames_text,
                  percentile(latency, 0.5), percentile(latency, 0.99), percentile(fanout, 0.5),
                  percentile(fanout, 0.99));
    }
    std::printf("%8s by thread: %s\n", "", thread_shares(threads0, threads1, t1 - t0).c_str());
    std::fflush(stdout);
  }
  std::printf("publish time from a waiter at real-time priority: %s\n", rt ? "yes" : "no");

  ::kill(server, SIGTERM);
  int st = 0;
  ::waitpid(server, &st, 0);
  if (acc_pid > 0) {
    ::kill(acc_pid, SIGTERM);
    ::waitpid(acc_pid, &st, 0);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
