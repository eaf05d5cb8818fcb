#pragma once
// Which file a path names right now, to tell a file that was replaced under the same name (a
// new log after a restart) from the one seen before: the device and inode here, the volume
// serial number and file index on Windows.
//
// Thread-safety: keeps no state; safe from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace base::platform {

struct FileIdentity {
  uint64_t volume = 0;
  uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at path; nullopt when it cannot be read (missing file included).
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace base::platform
