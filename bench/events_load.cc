// Load driver for the snapshot streams: N concurrent /events pages on a 60-car race, and the
// idle server (no game, two pages).
//
//   bench-events-load [--seconds S] [--clients 0,10,100] [--cars 60] [--fake-acc PATH]
//   bench-events-load --idle [--seconds 60] [--clients 2]
//
// tools/fake-acc plays the race (--race --cars N) as ACC's broadcasting peer; with --idle no
// game runs (the server's ACC port has no one behind it). The server is
// korvelta-server's own App, run in a child process forked before any thread exists, so its
// CPU time is that process's alone (its CPU-time clock over the window, to the nanosecond). The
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
// acc-udp, two pages); the 100-page figure is mostly the kernel's copy of each frame. With the
// frames sent by the streams-out threads (one non-blocking send per page, the connection
// threads asleep), at load average 2 to 5: 100 pages 4.6 to 4.8% against the floor's 2.4 to
// 2.5% (the page threads 5.2 to 4.2% before, in the same windows), idle 0.47 to 0.60%. With
// one sender for up to 128 streams serving each page from the publication's own pass, at load
// average 0.1 to 0.8: 100 pages 2.9 to 3.0% against the floor's 2.4 to 2.6% (1.1 to 1.3 times),
// up to 1.7 times when the machine is busy; idle 0.33 to 0.35% against 0.17%.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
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
#include "bench/children.h"
#include "bench/loopback.h"
#include "overlay/server/server.h"
#include "overlay/server/server_http.h"
#include "tools/lib/shm_writer.h"

namespace fs = std::filesystem;

namespace {

using bench::connect_to;
using bench::free_port;
using bench::http_get;
using bench::mono;
using bench::port_from_first_line;
using bench::send_all;

// The CPU time of a whole process, seconds, to the nanosecond: its CPU-time clock, which
// counts the threads that ended too. utime + stime of /proc/<pid>/stat come in clock ticks,
// 1 to 3 ticks a second for the idle server and the wake-up floor: too coarse for a ratio.
double cpu_seconds(pid_t pid) {
  clockid_t id;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &id) == 0 && ::clock_gettime(id, &ts) == 0)
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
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
      rows.push_back(
          {(use.cpu - was.cpu) / seconds * 100.0, (use.runs - was.runs) / seconds, name});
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

[[noreturn]] void run_server(const fs::path& dir, int acc_port, int http_port, const fs::path& log,
                             const std::string& shm_prefix) {
  base::platform::ignore_broken_pipe();
  base::platform::block_stop_signals();
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  overlay::AppOptions o;
  o.no_browser = true;
  o.pilot = !shm_prefix.empty();
  if (o.pilot) ::setenv("KV_SHM_PREFIX", shm_prefix.c_str(), 1);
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
    // No log, no monitor: the idle rows print no latency, and the monitor's wake-up at every
    // publication (a real-time thread, woken by the publisher) would count in the publisher.
    std::thread monitor([&] {
      if (log.empty()) return;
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

// ---- Children, and their end on every way out -------------------------------------------

// The children of this driver, ended whichever way the driver ends.
bench::Children g_children;

pid_t spawn(const std::vector<std::string>& args, int out_fd) {
  return g_children.spawn(args, {}, out_fd);
}

// A program that names its port at the end of its first line; the port, or -1.
int spawn_with_port(const std::vector<std::string>& args, pid_t* pid) {
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) return -1;
  *pid = spawn(args, out_pipe[1]);
  ::close(out_pipe[1]);
  const int port = *pid > 0 ? port_from_first_line(out_pipe[0]) : -1;
  ::close(out_pipe[0]);
  if (*pid <= 0) std::fprintf(stderr, "cannot start %s\n", args[0].c_str());
  return port;
}

// Waits up to seconds; false when a stop signal came first.
bool pause_s(double seconds) { return !base::platform::wait_stop_signal(seconds); }

const char* const USAGE =
    "usage: bench-events-load [--seconds S] [--clients N,N,...] [--cars N]\n"
    "       bench-events-load --idle [--seconds S] [--clients N]\n"
    "       bench-events-load --pilot [--seconds S]\n"
    "       [--fake-acc PATH] [--floor PATH]\n"
    "\n"
    "Runs korvelta-server in a child process and measures its share of a core, beside a floor\n"
    "program (bench-floor) measured in the same window:\n"
    "  default  /events pages on a fake-acc race of --cars cars (60), for each count of\n"
    "           --clients (0,10,100), 20 s each; the floor sends a frame of the snapshot's\n"
    "           size to as many loopback pages ten times a second; also the publish-to-page\n"
    "           latency and the spread of one frame over the pages (fan-out)\n"
    "  --idle   the server without a game and --clients pages (2), 60 s; the floor is four\n"
    "           threads waking ten times a second\n"
    "  --pilot  the server in pilot mode over shared-memory pages written by this driver,\n"
    "           still and then moving (new packets at 60 Hz), 20 s each; two floors copy\n"
    "           the three pages 30 times a second, one with the loop's own reader, the\n"
    "           other (the ratio's) from views mapped once\n"
    "An interrupt or termination ends the server, fake-acc and the floor too.\n";

struct Window {
  double t0 = 0, t1 = 0;
  double server_cpu = 0;       // share of a core, the driver's monitor thread left out
  double floor_cpu = -1;       // share of a core, -1 without a floor
  double view_floor_cpu = -1;  // the second floor of --pilot (pages mapped once), likewise
  std::map<std::string, ThreadUse> threads0, threads1;
};

double monitor_cpu(const std::map<std::string, ThreadUse>& m) {
  auto it = m.find(MONITOR_THREAD);
  return it == m.end() ? 0.0 : it->second.cpu;
}

double thread_share(const Window& w, const std::string& name) {
  auto a = w.threads1.find(name);
  auto b = w.threads0.find(name);
  if (a == w.threads1.end()) return 0;
  const double before = b == w.threads0.end() ? 0.0 : b->second.cpu;
  return (a->second.cpu - before) / (w.t1 - w.t0) * 100.0;
}

// Measures the server (and the floors, when > 0) over seconds; false on a stop signal.
bool measure(pid_t server, pid_t floor, double seconds, Window& w, pid_t view_floor = -1) {
  w.t0 = mono();
  const double cpu0 = cpu_seconds(server);
  const double floor0 = floor > 0 ? cpu_seconds(floor) : 0;
  const double view0 = view_floor > 0 ? cpu_seconds(view_floor) : 0;
  w.threads0 = thread_use(server);
  if (!pause_s(seconds)) return false;
  const double cpu1 = cpu_seconds(server);
  const double floor1 = floor > 0 ? cpu_seconds(floor) : 0;
  const double view1 = view_floor > 0 ? cpu_seconds(view_floor) : 0;
  w.threads1 = thread_use(server);
  w.t1 = mono();
  const double span = w.t1 - w.t0;
  w.server_cpu =
      ((cpu1 - cpu0) - (monitor_cpu(w.threads1) - monitor_cpu(w.threads0))) / span * 100.0;
  if (floor > 0) w.floor_cpu = (floor1 - floor0) / span * 100.0;
  if (view_floor > 0) w.view_floor_cpu = (view1 - view0) / span * 100.0;
  return true;
}

std::string ratio(double a, double b) {
  if (b <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", a / b);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  std::vector<int> client_counts = {0, 10, 100};
  int cars = 60;
  bool idle = false;
  bool pilot = false;
  bool seconds_given = false;
  bool clients_given = false;
  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  fs::path fake_acc = build / "tools" / "fake-acc";
  fs::path floor_program = build / "bench" / "bench-floor";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if (a == "--idle") {
      idle = true;
    } else if (a == "--pilot") {
      pilot = true;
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
    } else if (a == "--floor" && has_value) {
      floor_program = argv[++i];
    } else {
      std::fputs(USAGE, stderr);
      return 2;
    }
  }
  if (idle) {
    if (!seconds_given) seconds = 60;
    if (!clients_given) client_counts = {2};
    cars = 0;
  }
  if (pilot) {
    client_counts = {0};
    cars = 0;
  }
  // Stop signals are taken by this thread's waits (and the children get the default mask),
  // so an interrupt or a termination ends the children and removes the folder.
  base::platform::block_stop_signals();
  base::platform::ignore_broken_pipe();

  char tmpl[] = "/tmp/kv-events-load-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  for (const char* d : {"home", "data", "web", "run"}) fs::create_directories(dir / d);
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  const auto finish = [&](int code) {
    g_children.end_all();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return code;
  };

  // The game: fake-acc on a free port, its first line telling which. Idle and pilot: a port
  // with no one behind it, so the server keeps asking and never hears an answer.
  int acc_port = free_port();
  if (!idle && !pilot) {
    pid_t acc_pid = -1;
    acc_port = spawn_with_port(
        {fake_acc.string(), "--port", "0", "--race", "--cars", std::to_string(cars)}, &acc_pid);
    if (acc_port < 0) return finish(1);
  }
  // Pilot: the three pages, live, under a prefix of this process.
  std::unique_ptr<tools::ShmWriter> shm;
  if (pilot) {
    shm = std::make_unique<tools::ShmWriter>("kvload-" + std::to_string(::getpid()) + "-");
    (void)shm->set_all(
        "static",
        {{"carModel", "ferrari_296_gt3"}, {"track", "monza"}, {"maxFuel", 120}, {"maxRpm", 8000}});
    (void)shm->set_all("graphics", {{"status", 2},
                                    {"session", 2},
                                    {"sessionTimeLeft", 1.8e6},
                                    {"iBestTime", 101234},
                                    {"fuelXLap", 2.9},
                                    {"position", 3},
                                    {"tyreCompound", "dry_compound"}});
    (void)shm->set_all("physics", {{"fuel", 60}, {"gear", 5}, {"rpms", 7200}, {"speedKmh", 231.4}});
  }

  const int http_port = free_port();
  const fs::path pub_log = dir / "publications.txt";
  const pid_t server = ::fork();
  if (server == 0)
    run_server(dir, acc_port, http_port, idle ? fs::path() : pub_log, shm ? shm->prefix() : "");
  g_children.adopt(server);

  // Wait for the full grid on the stream.
  std::size_t snapshot_bytes = 0;
  const double ready_by = mono() + 30;
  bool ready = false;
  while (mono() < ready_by && !ready) {
    std::string body = http_get(http_port, "/api/state");
    auto d = nlohmann::json::parse(body, nullptr, false);
    const bool grid = idle || pilot ? d.is_object() && d.contains("cars")
                                    : d.is_object() && d["connected"] == true &&
                                          d["cars"].size() == static_cast<size_t>(cars);
    if (grid) {
      ready = true;
      snapshot_bytes = body.size();
    } else if (!pause_s(0.2)) {
      return finish(130);
    }
  }
  if (!ready) {
    std::fprintf(stderr, "the server never showed %d cars\n", cars);
    return finish(1);
  }

  std::printf("events-load: %s, snapshot %.1f kB, %.0f s per run, %u CPUs\n",
              pilot  ? "pilot server (no game on the broadcast port)"
              : idle ? "idle server (no game)"
                     : (std::to_string(cars) + " cars").c_str(),
              static_cast<double>(snapshot_bytes) / 1000.0, seconds,
              std::thread::hardware_concurrency());
  std::fflush(stdout);

  if (pilot) {
    // The pilot loop's thread against two floors that only copy the pages: the loop's own
    // reader (open once, fstat and pread at every read) and the true floor (each page mapped
    // once, one memcpy from that view); first with pages that do not change (every pass finds
    // nothing new), then with new packets at 60 Hz. The ratio is to the true floor.
    const pid_t floor =
        spawn({floor_program.string(), "pages", "--prefix", shm->prefix(), "--hz", "30"}, -1);
    const pid_t view_floor = spawn(
        {floor_program.string(), "pages", "--prefix", shm->prefix(), "--hz", "30", "--mapped"}, -1);
    std::printf("%10s %14s %14s %14s %14s %8s\n", "pages", "server % core", "acc-shm % core",
                "reader % core", "floor % core", "ratio");
    for (const bool moving : {false, true}) {
      std::atomic<bool> stop{false};
      std::thread writer;
      if (moving)
        writer = std::thread([&] {
          auto next = std::chrono::steady_clock::now();
          int t = 0;
          while (!stop.load()) {
            t += 16;
            (void)shm->set("graphics", "iCurrentTime", static_cast<double>(t % 100000));
            shm->bump("graphics");
            shm->bump("physics");
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
          }
        });
      if (!pause_s(2)) {
        stop = true;
        if (writer.joinable()) writer.join();
        return finish(130);
      }
      Window w;
      const bool done = measure(server, floor, seconds, w, view_floor);
      stop = true;
      if (writer.joinable()) writer.join();
      if (!done) return finish(130);
      const double loop = thread_share(w, "acc-shm");
      std::printf("%10s %14.3f %14.3f %14.3f %14.3f %8s\n", moving ? "moving" : "still",
                  w.server_cpu, loop, w.floor_cpu, w.view_floor_cpu,
                  ratio(loop, w.view_floor_cpu).c_str());
      std::printf("%10s by thread: %s\n", "",
                  thread_shares(w.threads0, w.threads1, w.t1 - w.t0).c_str());
      std::fflush(stdout);
    }
    return finish(0);
  }

  std::printf("%8s %14s %14s %8s %8s %22s %10s %10s %10s %10s\n", "clients", "server % core",
              "floor % core", "ratio", "added", "frames/client/s", "lat p50", "lat p99", "fan p50",
              "fan p99");
  std::printf("%8s %14s %14s %8s %8s %22s %10s %10s %10s %10s\n", "", "", "", "", "", "", "ms",
              "ms", "ms", "ms");

  bool rt = false;
  double base_cpu = -1;  // the server's share with no pages
  for (int n : client_counts) {
    // The floor for this row: idle, timed wake-ups; with pages, the same sends to as many.
    pid_t floor = -1;
    int floor_port = -1;
    if (idle) {
      floor = spawn({floor_program.string(), "wakeups", "--threads", "4", "--hz", "10"}, -1);
    } else if (n > 0) {
      floor_port = spawn_with_port({floor_program.string(), "sends", "--clients", std::to_string(n),
                                    "--bytes", std::to_string(snapshot_bytes + 8), "--hz", "10"},
                                   &floor);
      if (floor_port < 0) return finish(1);
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> floor_stop{false};
    std::vector<std::unique_ptr<Page>> pages, floor_pages;
    for (int i = 0; i < n; ++i) pages.push_back(std::make_unique<Page>(http_port, stop));
    for (int i = 0; floor_port > 0 && i < n; ++i)
      floor_pages.push_back(std::make_unique<Page>(floor_port, floor_stop));
    if (!pause_s(2)) return finish(130);  // every stream under way
    Window w;
    if (!measure(server, floor, seconds, w)) {
      stop = true;
      floor_stop = true;
      return finish(130);
    }
    const double t0 = w.t0, t1 = w.t1;
    stop = true;
    floor_stop = true;
    std::vector<std::vector<Frame>> frames;
    for (auto& p : pages) frames.push_back(p->frames());
    pages.clear();
    floor_pages.clear();
    g_children.end(floor);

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
    char frames_text[64] = "-";
    if (!per_client.empty()) {
      double sum = 0;
      for (double v : per_client) sum += v;
      std::snprintf(frames_text, sizeof frames_text, "%.2f (%.2f..%.2f)", sum / per_client.size(),
                    *std::min_element(per_client.begin(), per_client.end()),
                    *std::max_element(per_client.begin(), per_client.end()));
    }
    if (n == 0) base_cpu = w.server_cpu;
    // What the pages add to the server beside its own floor: the share above the row with no
    // pages, against the floor's (idle: the whole server against the wake-ups).
    const double added = idle ? w.server_cpu : base_cpu >= 0 ? w.server_cpu - base_cpu : -1;
    char floor_text[32] = "-";
    if (w.floor_cpu >= 0) std::snprintf(floor_text, sizeof floor_text, "%.3f", w.floor_cpu);
    const std::string added_ratio = added >= 0 ? ratio(added, w.floor_cpu) : "-";
    if (idle) {
      // Every pass of an idle server has the same bytes, so a frame cannot be told from the
      // pass before it: no latency figures.
      std::printf("%8d %14.3f %14s %8s %8s %22s %10s %10s %10s %10s\n", n, w.server_cpu, floor_text,
                  ratio(w.server_cpu, w.floor_cpu).c_str(), added_ratio.c_str(), frames_text, "-",
                  "-", "-", "-");
    } else {
      std::printf("%8d %14.3f %14s %8s %8s %22s %10.2f %10.2f %10.2f %10.2f\n", n, w.server_cpu,
                  floor_text, ratio(w.server_cpu, w.floor_cpu).c_str(), added_ratio.c_str(),
                  frames_text, percentile(latency, 0.5), percentile(latency, 0.99),
                  percentile(fanout, 0.5), percentile(fanout, 0.99));
    }
    std::printf("%8s by thread: %s\n", "", thread_shares(w.threads0, w.threads1, t1 - t0).c_str());
    std::fflush(stdout);
  }
  std::printf(
      "ratio: the server's share over the floor's; added: the share the pages add to the "
      "server (over the row without pages) over the floor's\n");
  std::printf("publish time from a waiter at real-time priority: %s\n", rt ? "yes" : "no");
  return finish(0);
}
