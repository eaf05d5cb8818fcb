#pragma once
// What one look at a path tells about the file it names (links followed): whether it is a
// regular file, its size and its modification time, from a single system call, for code that
// would otherwise ask std::filesystem three or four times for the same file.
//
// Thread-safety: keeps no state; safe from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace base::platform {

struct FileStat {
  bool regular = false;  // a regular file (not a folder, device, FIFO or socket)
  int64_t size = 0;      // bytes; meaningful for a regular file
  // Modification time in nanoseconds since 1970-01-01 UTC, the value std::filesystem's
  // last_write_time gives after file_clock::to_sys.
  int64_t mtime_ns = 0;
};

// The facts of the file at path; nullopt when it cannot be read (missing file included).
std::optional<FileStat> file_stat(const std::filesystem::path& path);
// The same for a path given as path.string() spells it, for loops that build many paths in one
// reused buffer instead of a std::filesystem::path each.
std::optional<FileStat> file_stat(const char* path);

}  // namespace base::platform
