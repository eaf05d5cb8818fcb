#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/platform/browser.h"

extern char** environ;

namespace base::platform {

namespace {

// The full path of a program found on PATH, or "" when there is none.
std::string find_on_path(const std::string& program) {
  const char* env = std::getenv("PATH");
  std::string_view path = (env != nullptr && *env != 0) ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (!dir.empty() && dir[0] == '/') {
      std::string full = dir + "/" + program;
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return "";
}

}  // namespace

namespace {

// Starts xdg-open with one argument, detached (see the header).
Status xdg_open(const std::string& target) {
  std::string program = find_on_path("xdg-open");
  if (program.empty()) return err("xdg-open not found");

  // Everything the children need is made here: between fork and exec only async-signal-safe
  // calls are allowed in a process with threads.
  std::string arg0 = "xdg-open", arg1 = target;
  std::vector<char*> argv = {arg0.data(), arg1.data(), nullptr};
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return err(std::string("cannot open /dev/null: ") + std::strerror(errno));
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(devnull);
    return err(std::string("cannot start xdg-open: ") + std::strerror(e));
  }
  if (pid == 0) {
    // Intermediate child: a new session, then a grandchild that init adopts, so nobody has
    // to wait for the browser.
    ::setsid();
    pid_t grand = ::fork();
    if (grand != 0) ::_exit(grand < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &dfl, nullptr);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    for (long fd = 3; fd < max_fd; ++fd) ::close(static_cast<int>(fd));
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  ::close(devnull);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return err("cannot start xdg-open");
  return ok();
}

}  // namespace

Status open_in_browser(const std::string& url) {
  if (!(url.starts_with("http://") || url.starts_with("https://")) ||
      url.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
    return err("not a web address: " + url);
  return xdg_open(url);
}

Status open_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!folder.is_absolute() || !std::filesystem::is_directory(folder, ec))
    return err("not a folder: " + folder.string());
  const std::string target = folder.string();
  if (target.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
    return err("not a folder: " + target);
  return xdg_open(target);
}

}  // namespace base::platform
