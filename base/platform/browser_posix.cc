/*
 * Checks a target and hands it to xdg-open in a child process. Both entry points refuse what they
 * will not open, then share one launcher that returns as soon as the child is started. Success
 * therefore means that xdg-open started, not that it opened anything.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/platform/browser.h"

extern char** environ;

namespace base::platform {

namespace {

// Starts xdg-open with one argument through posix_spawnp (no shell), in a session of its
// own, with the default signal mask and handlers and its standard streams on /dev/null; a
// detached thread reaps it, so nobody waits for the browser.
Status xdg_open(const std::string& target) {
  std::string arg0 = "xdg-open", arg1 = target;
  std::vector<char*> argv = {arg0.data(), arg1.data(), nullptr};

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  // Runs after the opens above, so the child keeps 0 to 2 and inherits no other descriptor of this
  // process.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals and the blocked mask survive exec, so without these resets the child would
  // start with this process's settings.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "xdg-open", &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc == ENOENT) return err("xdg-open not found");
  if (rc != 0) return err(std::string("cannot start xdg-open: ") + std::strerror(rc));
  // The pid is captured by value because the thread outlives this call; without waitpid the ended
  // child would stay a zombie.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

}  // namespace

Status open_in_browser(const std::string& url) {
  // The length 3 is explicit because the literal starts with a NUL, which would otherwise end it
  // at once.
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
