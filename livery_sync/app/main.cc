// Entry point of korvelta-livery-sync: the desktop window, or the self-test (--selftest), the
// hidden UI test (--uitest) or the HTTP service for a host application (--serve), tested in
// that order. Exit status: the self-test's code (0 passed, 1 interface file missing, 3 site or
// dry-run error, 2 unexpected failure); the UI test 0 or 1; the service 2 without a valid
// KV_LIVERY_KEY (or when it cannot start: a port file that cannot be written), else 0 once
// it has stopped; the window 0, also when another instance was brought forward, and 1 when
// there is no interface (ui/index.html) to show. A --selftest --out in a folder that does
// not exist ends with 2 before the self-test runs (no folder is made for it); one that cannot
// be written ends with 2 unless the self-test set a code.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/command_line.h"
#include "base/failure_text.h"
#include "base/file.h"
#include "base/platform/open_files.h"
#include "base/platform/process_watch.h"
#include "base/platform/signals.h"
#include "base/utf8.h"
#include "livery_sync/app/bridge.h"
#include "livery_sync/app/selftest.h"
#include "livery_sync/app/serve.h"
#include "livery_sync/app/system.h"
#include "livery_sync/app/window.h"
#include "livery_sync/engine/acc.h"
#include "livery_sync/engine/paths.h"

namespace fs = std::filesystem;
using namespace livery;

namespace {

// How long the program waits at its end for the work in flight to stop.
constexpr double SHUTDOWN_GRACE_S = 0.5;

struct Args {
  bool selftest = false;
  std::string site;
  std::string acc_dir;
  std::string out;
  bool debug = false;
  std::string uitest;
  bool serve = false;
  int port = 0;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Whether a standard stream is open (a host may start the program without them).
bool has_stream(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

Api::Options api_options(const fs::path& data_dir) {
  Api::Options o;
  o.data_dir = data_dir;
  o.log = log_sink();
  o.kept_file_log = told_sink();
  return o;
}

// KV_PARENT_PID: 0 for none (absent, empty or "0"); nullopt when it is not a whole number.
std::optional<int> parent_pid() {
  const std::string text = env("KV_PARENT_PID");
  if (text.empty()) return 0;
  int pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid < 0) return std::nullopt;
  return pid;
}

// The end of the window and of the service: the work in flight is cancelled at once (every
// site request stops at its next check), then the service (stop_more) and the worker threads
// get SHUTDOWN_GRACE_S to finish. What still runs then, a request the network holds up, does
// not keep the program: the log is flushed and the process ends with the status.
int finish(Api& api, int status, const std::function<void()>& stop_more = {}) {
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread closer([&] {
    api.shutdown_(0.0);  // cancels, so that the service's open calls return soon
    if (stop_more) stop_more();
    if (api.shutdown_(SHUTDOWN_GRACE_S)) ended.set_value();
  });
  if (done.wait_for(std::chrono::duration<double>(SHUTDOWN_GRACE_S)) != std::future_status::ready) {
    log(Level::info, "main", "работа не успела закончиться — выхожу без неё");
    flush_log();
    std::_Exit(status);
  }
  closer.join();
  return status;
}

int serve(const Args& args, const fs::path& data_dir) {
  const std::string key = env("KV_LIVERY_KEY");
  if (base::utf8_length(key) < MIN_KEY) {
    log_failure("main", "--serve без KV_LIVERY_KEY");
    return 2;
  }
  const std::optional<int> parent = parent_pid();
  if (!parent) {
    log_failure("main", "KV_PARENT_PID не число: " + env("KV_PARENT_PID"));
    return 2;
  }
  const std::string port_file = env("KV_LIVERY_PORTFILE");
  // The port file goes where the host said, into a folder that exists: none is made for it.
  if (!port_file.empty()) {
    std::error_code ec;
    const fs::path folder = fs::absolute(fs::path(port_file), ec).parent_path();
    if (!fs::is_directory(folder, ec)) {
      log_failure("serve",
                  "KV_LIVERY_PORTFILE: нет папки " + folder.string() + " — служба не запущена");
      return 2;
    }
  }
  // The pages then answer 404, as they must; the host's user learns why.
  if (const std::string missing = missing_interface(resource_dir()); !missing.empty())
    log_and_tell(Level::warning, "serve", missing + " — страницы будут отвечать 404");

  Api api(api_options(data_dir));
  api.set_embedded_(true);
  Service service(api,
                  Service::Options{resource_dir() / "ui", key, static_cast<uint16_t>(args.port)},
                  log_fn("serve"));
  if (auto st = service.start(); !st) {
    log_failure("serve", st.error());
    return 2;
  }
  const std::string line = port_line(service.port());
  if (!port_file.empty()) {
    if (auto st = base::write_file_atomic(port_file, line); !st) {
      log_failure("serve",
                  "KV_LIVERY_PORTFILE не записан: " + st.error() + " — служба не запущена");
      service.stop();
      api.shutdown_();
      return 2;
    }
  }
  if (has_stream(1)) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  std::atomic<bool> host_gone{false};
  base::platform::ProcessWatch watch;
  if (*parent > 0) {
    if (auto st = watch.start(*parent, [&] { host_gone = true; }); !st)
      log(Level::warning, "serve", "KV_PARENT_PID: " + st.error() + " — без наблюдения");
  }
  while (!host_gone.load()) {
    if (base::platform::wait_stop_signal(0.1)) break;
  }
  if (host_gone.load()) log(Level::info, "serve", "родительский процесс завершён");
  return finish(api, 0, [&] {
    watch.stop();
    service.stop();
  });
}

int window(const Args& args, const fs::path& data_dir) {
  SingleInstance instance;
  if (!instance.acquire()) {
    focus_window();
    log(Level::info, "main", "уже запущено — показываю окно");
    return 0;
  }
  if (const int n = unblock_self(); n > 0)
    log(Level::info, "main", "сняты пометки «из интернета»: " + std::to_string(n));
  Api api(api_options(data_dir));
  const int status = run_window(api, WindowOptions{resource_dir(), args.debug}, instance);
  return finish(api, status);
}

int selftest(const Args& args, const fs::path& data_dir) {
  attach_console();
  // The report goes where the caller said, into a folder that exists: none is made for it,
  // and without one the self-test does not run (nor asks the site).
  if (!args.out.empty()) {
    std::error_code ec;
    const fs::path folder = fs::absolute(fs::path(args.out), ec).parent_path();
    if (!fs::is_directory(folder, ec)) {
      log_failure("main", "--out: нет папки " + folder.string() + " — проверка не запущена");
      return 2;
    }
  }
  SelftestOptions o;
  o.site = args.site;
  o.acc_dir = args.acc_dir;
  o.out = args.out;
  o.data_dir = data_dir;
  o.resources = resource_dir();
  o.installed = runs_installed();
  const SelftestReport report = run_selftest(o);
  if (has_stream(1)) {
    std::fwrite(report.text.data(), 1, report.text.size(), stdout);
    std::fflush(stdout);
  }
  if (!report.write_error.empty()) log_failure("main", "--out: " + report.write_error);
  return report.code;
}

}  // namespace

int main(int argc, char** argv) {
  base::platform::block_stop_signals();
  base::platform::ignore_broken_pipe();
  base::platform::raise_open_files_limit();

  Args args;
  CLI::App app(APP_NAME, APP_NAME);
  base::russian_help(app);
  app.allow_extras();
  app.add_flag("--selftest", args.selftest, "проверка без окна: пути + пробная синхронизация");
  app.add_option("--site", args.site, "адрес сайта для --selftest");
  app.add_option("--acc-dir", args.acc_dir, "папка ACC для --selftest");
  app.add_option("--out", args.out, "куда записать отчёт --selftest");
  app.add_flag("--debug", args.debug, "инструменты разработчика WebView2");
  app.add_option("--uitest", args.uitest)->group("");
  app.add_flag("--serve", args.serve)->group("");
  app.add_option("--port", args.port)->check(CLI::Range(0, 65535))->group("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return base::command_line_exit(app, e, std::cout, std::cerr);
  }

  fs::path data_dir;
  try {
    data_dir = app_data_dir();
  } catch (const fs::filesystem_error& e) {
    std::fprintf(stderr, "%s: папка данных: %s\n", APP_NAME,
                 base::failure_text(e.code(), e.path1().string()).c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: папка данных: %s\n", APP_NAME, e.what());
    return 2;
  }
  if (auto st = setup_logging(data_dir, args.debug); !st && has_stream(2))
    std::fprintf(stderr, "%s: %s\n", APP_NAME, st.error().c_str());
  std::string joined;
  for (int i = 1; i < argc; ++i) joined += (i > 1 ? " " : "") + std::string(argv[i]);
  log(Level::info, "main", std::string(APP_NAME) + " " + VERSION + " запуск " + joined);

  int status = 0;
  if (args.selftest)
    status = selftest(args, data_dir);
  else if (!args.uitest.empty())
    status = run_uitest(args.uitest, WindowOptions{resource_dir(), args.debug});
  else if (args.serve)
    status = serve(args, data_dir);
  else
    status = window(args, data_dir);
  flush_log();
  return status;
}
