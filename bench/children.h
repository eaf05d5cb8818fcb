#pragma once
// The child processes of a load driver (the server, the fakes, a floor or baseline program),
// ended together whichever way the driver ends. Used by one thread, the driver's main.
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

class Children {
 public:
  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  ~Children() { end_all(); }

  // Starts args[0] (a path; with search, a name looked up on PATH) with env added to this
  // process's environment, standard output to out_fd when it is >= 0, and the default signal
  // mask (the drivers block their stop signals to wait for them). The child's id, or -1.
  pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              int out_fd = -1, bool search = false) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> argv_s = args, vars = env;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    std::vector<char*> argv_c, env_c;
    for (auto& s : argv_s) argv_c.push_back(s.data());
    argv_c.push_back(nullptr);
    for (auto& s : vars) env_c.push_back(s.data());
    env_c.push_back(nullptr);
    pid_t pid = -1;
    const int rc = search ? posix_spawnp(&pid, argv_c[0], &fa, &attr, argv_c.data(), env_c.data())
                          : posix_spawn(&pid, argv_c[0], &fa, &attr, argv_c.data(), env_c.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    pids_.push_back(pid);
    return pid;
  }

  // A child this driver made some other way (fork), ended with the others.
  void adopt(pid_t pid) {
    if (pid > 0) pids_.push_back(pid);
  }

  // Asks one child to end and waits for it; one that does not end within 5 s is killed.
  void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    reap_(pid);
    std::erase(pids_, pid);
  }

  // Every child at once, then each waited for as end() does.
  void end_all() {
    for (pid_t pid : pids_) ::kill(pid, SIGTERM);
    for (pid_t pid : pids_) reap_(pid);
    pids_.clear();
  }

 private:
  static void reap_(pid_t pid) {
    int st = 0;
    for (int i = 0; i < 50 && ::waitpid(pid, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::waitpid(pid, &st, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
  }

  std::vector<pid_t> pids_;
};

}  // namespace bench
