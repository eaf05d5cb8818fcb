#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
  fs::path tmp = path;
  tmp += suffix;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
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

int remove_stale_temporaries(const fs::path& path, double min_age_s) {
  const std::string prefix = path.filename().string() + ".";
  constexpr size_t kHexDigits = 16;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kHexDigits + 4 || !name.starts_with(prefix) ||
        !name.ends_with(".tmp")) {
      continue;
    }
    const std::string_view hex = std::string_view(name).substr(prefix.size(), kHexDigits);
    if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    std::error_code rm;
    if (!it->is_regular_file(rm)) continue;
    const auto written = fs::last_write_time(it->path(), rm);
    if (rm) continue;
    const std::chrono::duration<double> age = fs::file_time_type::clock::now() - written;
    if (age.count() < min_age_s) continue;
    if (fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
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
