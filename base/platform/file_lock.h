#pragma once
// An exclusive lock on a lock file, held while a process rewrites files that another process
// may rewrite too (the kept files of a data folder, the livery program's data folder). Locks
// are advisory and per open file: two FileLock objects exclude each other even inside one
// process. The system drops the lock when the process ends, however it ends; the descriptor is
// not inherited by child processes.
//
// acquire() waits a bounded time: a holder keeps the lock only while it writes one small file,
// so a lock still held after FILE_LOCK_WAIT_S belongs to a process that is stopped (Ctrl+Z),
// hung or on a disk that does not answer, and the caller's save fails as busy instead of
// waiting for it without end.
//
// Thread-safety: a FileLock is owned by one thread at a time.

#include <filesystem>
#include <string>
#include <utility>

#include "base/platform/fd.h"
#include "base/result.h"

namespace base::platform {

// How long acquire() waits for another holder by default, in seconds.
inline constexpr double FILE_LOCK_WAIT_S = 5.0;

class FileLock {
 public:
  // Why acquire() failed, in the words of the failure table: busy when another holder kept the
  // lock for the whole wait ("файл занят другой программой"), else the lock file could not be
  // opened or locked.
  struct Failure {
    bool busy = false;
    std::string text;
  };

  FileLock() = default;
  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept = default;

  // Opens (creating it when missing, never through a symbolic link) and locks path, trying
  // again while another holder has it, for at most wait_s seconds.
  static Result<FileLock, Failure> acquire(const std::filesystem::path& path,
                                           double wait_s = FILE_LOCK_WAIT_S);
  bool held() const { return fd_.valid(); }
  // Closes the only descriptor, which drops the lock.
  void release() { fd_.reset(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace base::platform
