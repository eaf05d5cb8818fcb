#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace base {

namespace fs = std::filesystem;

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err("cannot open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return err("cannot read " + path.string());
  return ss.str();
}

static Status write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return ok();
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
  fs::path tmp = path;
  tmp += suffix;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return err("cannot write " + path.string() + ": " + std::strerror(errno));
  Status st = write_all(fd, bytes);
  if (st.ok() && ::fsync(fd) != 0) st = err(std::strerror(errno));
  if (::close(fd) != 0 && st.ok()) st = err(std::strerror(errno));
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = err(std::strerror(errno));
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return err("cannot write " + path.string() + ": " + st.error());
  }
  return ok();
}

Status write_file_in_place(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return err("cannot write " + path.string() + ": " + std::strerror(errno));
  Status st = write_all(fd, bytes);
  if (::close(fd) != 0 && st.ok()) st = err(std::strerror(errno));
  if (!st.ok()) return err("cannot write " + path.string() + ": " + st.error());
  return ok();
}

}  // namespace base
