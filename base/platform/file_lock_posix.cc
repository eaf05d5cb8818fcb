#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/failure_text.h"
#include "base/platform/file_lock.h"

namespace base::platform {

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // The text reaches users (a save that cannot take the lock): the failure table's words.
  if (!fd) return err(failure_text(std::error_code(errno, std::system_category()), path.string()));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return err(failure_text(std::error_code(errno, std::system_category()), path.string()));
  }
  return FileLock(std::move(fd));
}

}  // namespace base::platform
