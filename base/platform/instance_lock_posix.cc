/*
 * Takes a per-user lock with flock() on a file in a folder whose owner and mode are checked first.
 * try_lock() asks lock_folder() anew on each call, opens the file relative to that folder's
 * descriptor and moves the locked descriptor into fd_ as its last step, so held() is true only
 * after full success. The lock file is never deleted: its existence means nothing, only the lock
 * on it counts.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/platform/instance_lock.h"

namespace base::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

// A folder this user owns and nobody else may write to.
bool private_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

fs::path temp_root() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t == '/') return t;
  return "/tmp";
}

}  // namespace

Result<fs::path> lock_folder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg == '/') {
    struct stat st {};
    if (::stat(xdg, &st) == 0 && private_folder(st)) return fs::path(xdg);
  }
  fs::path dir = temp_root() / ("korvelta-" + std::to_string(::geteuid()));
  // EEXIST is normal from the second start on; whatever already bears the name is judged by the
  // checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return err("cannot create " + dir.string() + ": " + errno_text());
  // Open without following a link, then check what was opened: nobody can swap the folder
  // between the check and the use.
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return err(dir.string() + " is not a private folder: " + errno_text());
  struct stat st {};
  bool ok = ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  // A folder of this user with mode 0755 leaves 055 here and is narrowed to 0700 rather than
  // refused.
  if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd.get(), 0700) == 0;
  if (!ok) return err(dir.string() + " is not a private folder of this user");
  return dir;
}

Result<bool> InstanceLock::try_lock(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return err("bad lock name: " + name);
  // flock() belongs to the open file, not to the process: a lock still held here would make a
  // second open of the same name look taken.
  release();
  auto folder = lock_folder();
  if (!folder) return err(folder.error());
  UniqueFd fd;
  int open_errno = 0;
  {
    const UniqueFd dfd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) return err("cannot open " + folder->string() + ": " + errno_text());
    fd.reset(::openat(dfd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Saved now, since closing dfd at the end of the block may change errno.
    open_errno = errno;
  }
  if (!fd)
    return err("cannot open " + (*folder / name).string() + ": " + std::strerror(open_errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return err("cannot lock " + (*folder / name).string() + ": " + errno_text());
  }
  fd_ = std::move(fd);
  return true;
}

}  // namespace base::platform
