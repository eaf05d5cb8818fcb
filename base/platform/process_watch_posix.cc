/*
 * Runs one thread that polls a pidfd for the process's end and an eventfd for stop(). start()
 * first ends an earlier watch, then opens both descriptors before the thread that uses them
 * begins. stop() writes the eventfd, joins the thread and only then closes the descriptors, so it
 * must not be called from on_exit, which runs on that thread.
 */
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/platform/process_watch.h"
#include "base/thread.h"

namespace base::platform {

bool process_running(int pid) {
  // kill() takes 0 and negative ids as process groups, not as one process.
  if (pid <= 0) return false;
  // Signal 0 only checks: EPERM means a process of another user holds the id.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

Status ProcessWatch::start(int pid, std::function<void()> on_exit) {
  stop();
  if (pid <= 0) return err("no process id");
  const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) return err("process " + std::to_string(pid) + ": " + std::strerror(errno));
  process_.reset(pfd);
  const int efd = ::eventfd(0, EFD_CLOEXEC);
  if (efd < 0) {
    process_.reset();
    return err(std::string("eventfd: ") + std::strerror(errno));
  }
  wake_.reset(efd);
  thread_ = std::thread([this, on_exit = std::move(on_exit)] {
    set_thread_name("parent-watch");
    pollfd fds[2] = {{process_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    while (true) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Tested before the process, so that a stop() wins when both are ready.
      if (n < 0 || (fds[1].revents & POLLIN) != 0) return;  // stopped (or cannot wait)
      if (fds[0].revents != 0) break;
    }
    on_exit();
  });
  return ok();
}

void ProcessWatch::stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  wake_.reset();
  process_.reset();
}

}  // namespace base::platform
