// LMU polling load driver: the real korvelta-server with game "lmu" on a running 60-car race
// of fake-lmu, side by side with the plain Python poller bench/lmu_baseline.py on the same
// feed, for a given time; prints the CPU of the server's lmu-poll thread and of the Python
// process, both per second of wall time, and their ratio.
//
//   bench-lmu-load [--seconds 30] [--cars 60] [--hz 5] [--server PATH] [--fake-lmu PATH]
//                  [--baseline PATH] [--python PATH]
//   bench-lmu-load --help
//
// The server, fake-lmu and the poller are child processes (the server with a temporary
// KV_HOME and HOME); an interrupt or a termination of the driver stops them all. CPU comes
// from /proc: the time on a CPU of the lmu-poll thread (found by its name) and of every thread
// of the poller, in nanoseconds from each task's schedstat (utime + stime from its stat, whole
// clock ticks, where the kernel keeps no schedstat), sampled after a warm-up of 3 s and again
// at the end. A few milliseconds a second are a handful of ticks: the ticks alone are too
// coarse for the thread's figure.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/children.h"
#include "bench/lmu_race.h"
#include "bench/loopback.h"

namespace fs = std::filesystem;

namespace {

using bench::free_port;
using bench::mono;

const char* HELP = R"(usage: bench-lmu-load [options]

Runs korvelta-server (game "lmu") against fake-lmu playing a running race, together with
the Python baseline poller (bench/lmu_baseline.py: http.client keep-alive GETs of
sessionInfo and standings with json.loads) on the same feed, and prints the CPU time per
second of the server's lmu-poll thread and of the Python process, and their ratio.

Options:
  --seconds N     measured time after a 3 s warm-up            (default 30)
  --cars N        cars in the race                             (default 60)
  --hz N          polls a second, for both                     (default 5)
  --server PATH   korvelta-server             (default: <build>/korvelta-server)
  --fake-lmu PATH fake-lmu                    (default: <build>/tools/fake-lmu)
  --baseline PATH the Python poller           (default: bench/lmu_baseline.py of the source)
  --python PATH   the Python interpreter      (default: python3 on PATH)
  --help          print this text and exit

Ctrl+C or SIGTERM stops the children and ends the run without figures.
)";

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

bench::Children g_children;

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd) {
  return g_children.spawn(args, env, out_fd, /*search=*/true);
}

// utime + stime of a /proc stat line, seconds; the fields after the name in parentheses.
double stat_cpu(const std::string& line) {
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(line.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> f; ++i) {
    if (i == 14) utime = std::atof(f.c_str());
    if (i == 15) stime = std::atof(f.c_str());
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// The CPU time of one task (a thread's folder under /proc/<pid>/task), seconds.
double task_cpu(const fs::path& task) {
  const std::string sched = read_line(task / "schedstat");
  if (!sched.empty()) return std::atof(sched.c_str()) * 1e-9;
  return stat_cpu(read_line(task / "stat"));
}

// The CPU of the threads of pid named `name` (every thread when empty); -1 when there is none.
double thread_cpu(pid_t pid, const std::string& name) {
  double total = -1;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!name.empty() && read_line(it->path() / "comm") != name) continue;
    total = std::max(total, 0.0) + task_cpu(it->path());
  }
  return total;
}

double process_cpu(pid_t pid) { return std::max(0.0, thread_cpu(pid, "")); }

// A race of `cars` cars as fake-lmu's script: every car with the fields the WebUI sends, moving.
nlohmann::ordered_json race_script(int cars) {
  return {{"run", true},
          {"sessionInfo", bench::lmu_session_info(3600.0)},
          {"standings", bench::lmu_standings(cars, 3600.0)},
          {"focus", 0},
          {"activeCamera", 0}};
}

// Sleeps up to `s` seconds; false when a signal asked to stop.
bool nap(double s) {
  const double until = mono() + s;
  while (mono() < until) {
    if (g_stop) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !g_stop;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 30;
  int cars = 60;
  double hz = 5;
  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  fs::path server = build / "korvelta-server";
  fs::path fake_lmu = build / "tools" / "fake-lmu";
  fs::path baseline = fs::path(KV_BENCH_DIR) / "lmu_baseline.py";
  std::string python = "python3";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(HELP, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "bench-lmu-load: %s needs a value\nTry 'bench-lmu-load --help'.\n",
                   a.c_str());
      return 2;
    }
    const char* v = argv[++i];
    if (a == "--seconds") {
      seconds = std::atof(v);
    } else if (a == "--cars") {
      cars = std::atoi(v);
    } else if (a == "--hz") {
      hz = std::atof(v);
    } else if (a == "--server") {
      server = v;
    } else if (a == "--fake-lmu") {
      fake_lmu = v;
    } else if (a == "--baseline") {
      baseline = v;
    } else if (a == "--python") {
      python = v;
    } else {
      std::fprintf(stderr, "bench-lmu-load: unknown option %s\nTry 'bench-lmu-load --help'.\n",
                   a.c_str());
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/kv-lmu-load-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  for (const char* d : {"home", "data", "run"}) fs::create_directories(dir / d);
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(dir / "race.json") << race_script(cars).dump();

  int rc = 1;
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) return 1;
  const pid_t lmu =
      spawn({fake_lmu.string(), "--port", "0", "--script", (dir / "race.json").string()}, {},
            out_pipe[1]);
  ::close(out_pipe[1]);
  const int lmu_port = lmu > 0 ? bench::port_from_first_line(out_pipe[0]) : -1;
  const int http_port = free_port();
  const int devnull = ::open("/dev/null", O_WRONLY);
  pid_t srv = -1, py = -1;
  if (lmu_port > 0) {
    srv =
        spawn({server.string(), "--no-browser"},
              {"KV_HOME=" + (dir / "data").string(), "HOME=" + (dir / "home").string(),
               "XDG_RUNTIME_DIR=" + (dir / "run").string(), "KV_GAME=lmu", "KV_LMU_HOST=127.0.0.1",
               "KV_LMU_PORT=" + std::to_string(lmu_port), "KV_LMU_HZ=" + std::to_string(hz),
               "KV_HTTP_PORT=" + std::to_string(http_port), "KV_KORVELTA_URL=http://127.0.0.1:1"},
              devnull);
    py = spawn({python, baseline.string(), std::to_string(lmu_port), std::to_string(hz)}, {},
               devnull);
  }
  if (srv < 0 || py < 0) {
    std::fprintf(stderr, "bench-lmu-load: cannot start the server, fake-lmu or the poller\n");
  } else {
    const double ready_by = mono() + 60;
    bool up = false;
    while (!g_stop && mono() < ready_by &&
           !(up = bench::http_get(http_port, "/api/state").find("\"connected\":true") !=
                  std::string::npos)) {
      nap(0.2);
    }
    if (!up) {
      if (!g_stop) std::fprintf(stderr, "bench-lmu-load: the server did not connect to LMU\n");
    } else if (nap(3.0)) {
      const double t0 = mono();
      const double poll0 = thread_cpu(srv, "lmu-poll"), py0 = process_cpu(py);
      if (nap(seconds)) {
        const double wall = mono() - t0;
        const double poll = thread_cpu(srv, "lmu-poll") - poll0;
        const double base = process_cpu(py) - py0;
        if (poll0 < 0) {
          std::fprintf(stderr, "bench-lmu-load: the server has no lmu-poll thread\n");
        } else if (base <= 0) {
          std::fprintf(stderr, "bench-lmu-load: the Python poller did not run (%s)\n",
                       baseline.c_str());
        } else {
          std::printf("LMU polling, %d cars at %.0f Hz, %.1f s:\n", cars, hz, wall);
          std::printf("  server lmu-poll thread  %7.2f ms CPU per s\n", poll * 1000 / wall);
          std::printf("  Python baseline         %7.2f ms CPU per s\n", base * 1000 / wall);
          std::printf("  ratio lmu-poll / Python %7.3f\n", base > 0 ? poll / base : 0.0);
          rc = 0;
        }
      }
    }
  }
  g_children.end_all();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return g_stop ? 130 : rc;
}
