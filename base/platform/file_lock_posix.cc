#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "base/failure_text.h"
#include "base/platform/file_lock.h"

namespace base::platform {

Result<FileLock, FileLock::Failure> FileLock::acquire(const std::filesystem::path& path,
                                                      double wait_s) {
  // The texts reach users (a save that cannot take the lock): the failure table's words.
  auto failed = [&path](int e) {
    return unexpected(
        Failure{false, failure_text(std::error_code(e, std::system_category()), path.string())});
  };
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return failed(errno);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, wait_s)));
  // Polled, not waited for in the kernel, so that the wait has an end: first often (a peer's
  // write of a small file takes a few milliseconds), then every 50 ms.
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return failed(errno);
    const auto now = Clock::now();
    if (now >= deadline)
      return unexpected(Failure{true, failure_text(FailureKind::file_busy, path.string())});
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return FileLock(std::move(fd));
}

}  // namespace base::platform
