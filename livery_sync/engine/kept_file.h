#pragma once
// The program's kept files (config.json, installed.json) when one is there but cannot be used:
// its bytes are kept beside it before anything is written over it, so the user can mend it by
// hand. The copies: "<name>.bad" the newest, then "<name>.bad.1" .. "<name>.bad.<N-1>" for
// N = MAX_BAD_COPIES; keeping one more moves each up by one and drops the oldest.
//
// Thread-safety: plain functions; callers hold the lock of the file they keep.

#include <filesystem>

#include "base/result.h"

namespace livery {

inline constexpr int MAX_BAD_COPIES = 3;
inline constexpr const char* BAD_SUFFIX = ".bad";

// The name of the newest copy of file.
std::filesystem::path bad_copy_path(const std::filesystem::path& file);

// Keeps the bytes of file under bad_copy_path(file): a second name for the same bytes (a hard
// link) where the folder allows one, else a copy with the file's permissions. Nothing is kept,
// and the answer is empty, when file is not a regular file (missing, a folder, a link). On a
// failure file is untouched and the caller must not write over it.
base::Result<std::filesystem::path> keep_bad_copy(const std::filesystem::path& file);

}  // namespace livery
