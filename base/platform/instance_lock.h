#pragma once
// Single-instance locks: an exclusive, non-blocking lock on a file in a folder that only this
// user can write, so that another local user cannot take (or pre-create) it. The system
// releases the lock when the process ends, however it ends; the descriptor is not inherited
// by child processes.
//
// Thread-safety: an InstanceLock is owned by one thread at a time; lock_folder() is safe from
// any thread.

#include <filesystem>
#include <string>

#include "base/platform/fd.h"
#include "base/result.h"

namespace base::platform {

// The folder for lock files: $XDG_RUNTIME_DIR when it is set and is a folder owned by this
// user that nobody else may write; else <temporary folder>/korvelta-<uid>, created with mode
// 0700 and refused when it is a symbolic link, not a folder, owned by another user or open to
// others.
Result<std::filesystem::path> lock_folder();

class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(InstanceLock&& other) noexcept = default;
  InstanceLock& operator=(InstanceLock&& other) noexcept = default;

  // Tries to take the lock file `name` (a plain file name) in lock_folder(): true when taken
  // (held until release() or the end of the process), false when another process holds it;
  // an error when the folder is unsafe or the file cannot be opened.
  Result<bool> try_lock(const std::string& name);
  bool held() const { return fd_.valid(); }
  // Closes the only descriptor, which drops the lock.
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

}  // namespace base::platform
