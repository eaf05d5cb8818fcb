#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/platform/shared_memory.h"

namespace base::platform {

std::string shm_prefix_from_env() {
  const char* p = std::getenv("KV_SHM_PREFIX");
  return p == nullptr ? std::string() : std::string(p);
}

std::optional<std::string> shm_object_name(std::string_view mapping_name, std::string_view prefix) {
  const std::size_t slash = mapping_name.find_last_of('\\');
  std::string_view base =
      slash == std::string_view::npos ? mapping_name : mapping_name.substr(slash + 1);
  std::string name = std::string(prefix) + std::string(base);
  if (base.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
      name.size() > 250)
    return std::nullopt;
  return "/" + name;
}

Result<SharedMemory> SharedMemory::open(const std::string& object_name) {
  // Read-only and never O_CREAT: only the game makes its pages. The name lives in a folder any
  // local user may write to: without O_NONBLOCK a FIFO there would block this open until a
  // writer came, and O_NOFOLLOW refuses a link to some other file. What opens is then checked
  // to be a regular file of this user before anything is read.
  UniqueFd fd(::shm_open(object_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0));
  if (!fd) return err(object_name + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return err(object_name + ": not a shared-memory object of this user");
  return SharedMemory(std::move(fd));
}

Result<std::size_t> SharedMemory::read(void* out, std::size_t size) {
  if (!fd_) return err("not open");
  // A removed object stays readable through our handle but no longer is the game's page.
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 || st.st_nlink == 0) {
    close();
    return err("shared-memory object removed");
  }
  auto* p = static_cast<char*>(out);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd_.get(), p + got, size - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string e = std::strerror(errno);
      close();
      return err("shared-memory read: " + e);
    }
    if (n == 0) break;  // the object is shorter than the structure
    got += static_cast<std::size_t>(n);
  }
  std::memset(p + got, 0, size - got);
  return got;
}

}  // namespace base::platform
