#pragma once
// Whole-file reads and writes. Kept state is written to a temporary sibling that then
// replaces the target in one rename, so a reader sees the old file or the new one, never a
// torn one, and a failed write leaves the old file in place.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// The whole file as bytes; an error text when it cannot be opened or read.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes bytes to "<name>.<random>.tmp" beside path, flushes it to disk, then renames it over
// path. Creates missing parent folders. On any failure the temporary file is removed, path
// is untouched and the error is returned.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Writes bytes over path in place (truncate and write), for the few files that are written
// so. Returns an error when the file cannot be opened or fully written.
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

}  // namespace base
