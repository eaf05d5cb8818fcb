#pragma once
// An exclusive lock on a lock file, held while a process rewrites files that another process
// may rewrite too (the livery program's data folder). Waits until the lock is free. Locks are
// advisory and per open file: two FileLock objects exclude each other even inside one process.
// The system drops the lock when the process ends, however it ends; the descriptor is not
// inherited by child processes.
//
// Thread-safety: a FileLock is owned by one thread at a time.

#include <filesystem>
#include <utility>

#include "base/platform/fd.h"
#include "base/result.h"

namespace base::platform {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept = default;

  // Opens (creating it when missing, never through a symbolic link) and locks path, waiting
  // for another holder to let go. An error when the file cannot be opened or locked.
  static Result<FileLock> acquire(const std::filesystem::path& path);
  bool held() const { return fd_.valid(); }
  // Closes the only descriptor, which drops the lock.
  void release() { fd_.reset(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace base::platform
