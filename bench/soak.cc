// Soak driver: the real korvelta-server on a race of fake-acc with N /events pages, for a
// given time, printing the server's resident memory, open files and threads every 10 s.
// The cars' crossing-time tables fill for their first four laps (about 8 minutes on the fake
// race), so a run shorter than 10 minutes shows that filling, not a leak.
//
//   bench-soak [--seconds 900] [--pages 50] [--cars 60] [--server PATH] [--fake-acc PATH]
//   bench-soak --help
//
// The server and fake-acc are child processes with a temporary KV_HOME and HOME; the pages
// are threads of this process that read their stream and drop the bytes. Now and then a page
// leaves and a new one comes (as OBS and browsers reload), and a command is posted, so that
// per-connection and per-command costs show too. At the end: the growth of RSS per hour from
// a straight-line fit over the last third of the run (the first minutes fill caches and the
// cars' lap tables). An interrupt or a termination ends the server and fake-acc too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/signals.h"
#include "bench/children.h"
#include "bench/loopback.h"

namespace fs = std::filesystem;

namespace {

using bench::connect_to;
using bench::free_port;
using bench::mono;
using bench::send_all;

// A page: reads one /events stream and drops it, until told to stop.
class Page {
 public:
  explicit Page(int port) {
    fd_ = connect_to(port);
    if (fd_ >= 0) send_all(fd_, "GET /events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stop_.load() && fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 200) < 0) break;
        if ((p.revents & POLLIN) == 0) continue;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        bytes_ += static_cast<uint64_t>(n);
      }
    });
  }
  ~Page() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  uint64_t bytes() const { return bytes_.load(); }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
};

struct Sample {
  double t;
  double rss_mb;
  int fds;
  int threads;
};

Sample sample(pid_t pid, double t0) {
  Sample s{mono() - t0, 0, 0, 0};
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_mb = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stoi(line.substr(8));
  }
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++s.fds;
  return s;
}

// Slope of y over t by least squares, per second.
double slope(const std::vector<Sample>& v) {
  if (v.size() < 2) return 0;
  double st = 0, sy = 0, stt = 0, sty = 0;
  for (const Sample& s : v) {
    st += s.t;
    sy += s.rss_mb;
    stt += s.t * s.t;
    sty += s.t * s.rss_mb;
  }
  const double n = static_cast<double>(v.size());
  const double d = n * stt - st * st;
  return d == 0 ? 0 : (n * sty - st * sy) / d;
}

const char* const USAGE =
    "usage: bench-soak [--seconds S] [--pages N] [--cars N] [--server PATH] [--fake-acc PATH]\n"
    "\n"
    "Runs korvelta-server against a fake-acc race of --cars cars (60) with --pages /events\n"
    "pages (50) for --seconds (900), and prints the server's resident memory, open files and\n"
    "threads every 10 s, then the growth of its memory over the last third of the run. A page\n"
    "reloads every 2 s and a settings command is posted every 5 s. The server and fake-acc\n"
    "default to the programs of this build. An interrupt or a termination ends both.\n";

}  // namespace

int main(int argc, char** argv) {
  double seconds = 900;
  int pages_n = 50;
  int cars = 60;
  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  fs::path server = build / "korvelta-server";
  fs::path fake_acc = build / "tools" / "fake-acc";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if (a == "--seconds" && has_value) {
      seconds = std::stod(argv[++i]);
    } else if (a == "--pages" && has_value) {
      pages_n = std::stoi(argv[++i]);
    } else if (a == "--cars" && has_value) {
      cars = std::stoi(argv[++i]);
    } else if (a == "--server" && has_value) {
      server = argv[++i];
    } else if (a == "--fake-acc" && has_value) {
      fake_acc = argv[++i];
    } else {
      std::fputs(USAGE, stderr);
      return 2;
    }
  }
  // Stop signals are taken by this thread's waits (the children get the default mask), so an
  // interrupt or a termination ends the children and removes the folder.
  base::platform::block_stop_signals();
  base::platform::ignore_broken_pipe();
  char tmpl[] = "/tmp/kv-soak-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  for (const char* d : {"home", "data", "run"}) fs::create_directories(dir / d);
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);

  bench::Children children;
  pid_t acc = -1, srv = -1;
  // Every way out ends both children and removes the folder.
  const auto finish = [&](int code) {
    children.end_all();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return code;
  };
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) return finish(1);
  acc = children.spawn({fake_acc.string(), "--port", "0", "--race", "--cars", std::to_string(cars)},
                       {}, out_pipe[1]);
  ::close(out_pipe[1]);
  if (acc < 0) {
    std::fprintf(stderr, "cannot start %s\n", fake_acc.c_str());
    return finish(1);
  }
  const int acc_port = bench::port_from_first_line(out_pipe[0]);
  ::close(out_pipe[0]);
  if (acc_port < 0) return finish(1);
  const int http_port = free_port();
  const int devnull = ::open("/dev/null", O_WRONLY);
  srv = children.spawn(
      {server.string(), "--no-browser"},
      {"KV_HOME=" + (dir / "data").string(), "HOME=" + (dir / "home").string(),
       "XDG_RUNTIME_DIR=" + (dir / "run").string(), "KV_GAME=acc", "KV_ACC_HOST=127.0.0.1",
       "KV_ACC_PORT=" + std::to_string(acc_port), "KV_HTTP_PORT=" + std::to_string(http_port),
       "KV_KORVELTA_URL=http://127.0.0.1:1"},  // no site: nothing listens
      devnull);
  if (srv < 0) {
    std::fprintf(stderr, "cannot start %s\n", server.c_str());
    return finish(1);
  }
  const double ready_by = mono() + 30;
  while (mono() < ready_by &&
         bench::http_get(http_port, "/api/state").find("\"connected\":true") == std::string::npos) {
    if (base::platform::wait_stop_signal(0.2)) return finish(130);
  }

  std::printf("soak: %d cars, %d pages, %.0f s\n%8s %10s %8s %8s %12s\n", cars, pages_n, seconds,
              "t s", "RSS MB", "files", "threads", "MB to pages");
  std::fflush(stdout);
  std::vector<std::unique_ptr<Page>> pages;
  for (int i = 0; i < pages_n; ++i) pages.push_back(std::make_unique<Page>(http_port));
  const double t0 = mono();
  std::vector<Sample> samples;
  uint64_t gone_bytes = 0;
  int tick = 0;
  while (mono() - t0 < seconds) {
    if (base::platform::wait_stop_signal(1.0)) {
      pages.clear();
      return finish(130);
    }
    ++tick;
    // A page reloads every 2 s; a settings command every 5 s.
    if (tick % 2 == 0 && !pages.empty()) {
      const std::size_t i = static_cast<std::size_t>(tick / 2) % pages.size();
      gone_bytes += pages[i]->bytes();
      pages[i] = std::make_unique<Page>(http_port);
    }
    if (tick % 5 == 0) {
      const std::string body =
          R"({"cmd":"ui","key":"title","value":"soak )" + std::to_string(tick) + "\"}";
      bench::exchange(http_port, "POST /api/cmd HTTP/1.0\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    if (tick % 10 == 0) {
      Sample s = sample(srv, t0);
      samples.push_back(s);
      uint64_t sent = gone_bytes;
      for (auto& p : pages) sent += p->bytes();
      std::printf("%8.0f %10.1f %8d %8d %12.1f\n", s.t, s.rss_mb, s.fds, s.threads,
                  static_cast<double>(sent) / 1e6);
      std::fflush(stdout);
    }
  }
  pages.clear();
  if (!samples.empty()) {
    std::vector<Sample> late(samples.begin() + static_cast<long>(samples.size() * 2 / 3),
                             samples.end());
    const double per_s = slope(late);
    std::printf("RSS %.1f -> %.1f MB; growth over the last third %.3f MB/min, %.1f MB/hour\n",
                samples.front().rss_mb, samples.back().rss_mb, per_s * 60, per_s * 3600);
  }
  return finish(0);
}
