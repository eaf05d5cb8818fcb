#pragma once
// Whole-file reads and writes. Kept state is written to a temporary sibling that then
// replaces the target in one rename, so a reader sees the old file or the new one, never a
// torn one, and a failed write leaves the old file in place.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// The whole file as bytes; an error text when it cannot be opened or read.
Result<std::string> read_file(const std::filesystem::path& path);

// Permissions of a file only its owner may read (passwords, keys).
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;
inline constexpr mode_t DEFAULT_FILE_MODE = 0644;

// Writes bytes to "<name>.<random>.tmp" beside path, flushes it to disk, then renames it over
// path. Creates missing parent folders. The temporary file has `mode` (less the umask) from
// the moment it is created, so a file that holds a secret is never readable by others, not
// even for an instant or after a crash. On any failure the temporary file is removed, path
// is untouched and the error is returned.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = DEFAULT_FILE_MODE);

// Removes the temporaries write_file_atomic leaves beside path when the process dies between
// creating and renaming one ("<name>.<16 hex digits>.tmp"); other files are left alone, and
// so are temporaries younger than min_age_s, which another live process sharing the folder
// may be about to rename. Returns how many were removed. Call it at start.
int remove_stale_temporaries(const std::filesystem::path& path, double min_age_s = 10.0);

// Writes bytes over path in place (truncate and write), for the few files that are written
// so. Returns an error when the file cannot be opened or fully written.
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

}  // namespace base
