/*
 * Identifies a file by device and inode through stat, so a symbolic link yields its target's
 * identity.
 */
#include <sys/stat.h>

#include "base/platform/file_identity.h"

namespace base::platform {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace base::platform
