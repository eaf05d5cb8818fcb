#include <sys/stat.h>

#include <cstdint>

#include "base/platform/file_stat.h"

namespace base::platform {

std::optional<FileStat> file_stat(const std::filesystem::path& path) {
  return file_stat(path.c_str());
}

std::optional<FileStat> file_stat(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  // A time that nanoseconds in 64 bits cannot hold (beyond the years 1677 to 2262) is
  // refused, as std::filesystem refuses it.
  constexpr int64_t MAX_SECONDS = INT64_MAX / 1'000'000'000 - 1;
  if (st.st_mtim.tv_sec > MAX_SECONDS || st.st_mtim.tv_sec < -MAX_SECONDS) return std::nullopt;
  FileStat out;
  out.regular = S_ISREG(st.st_mode);
  out.size = static_cast<int64_t>(st.st_size);
  out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return out;
}

}  // namespace base::platform
