#pragma once
// Whole-file reads and writes. Kept state is written to a temporary sibling that then
// replaces the target in one rename, so a reader sees the old file or the new one, never a
// torn one, and a failed write leaves the old file in place.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/platform/fd.h"
#include "base/result.h"

namespace base {

// A file opened for reading that is known to be a regular file. Every file that a user or
// another program can put in place (kept state, the game's files, the page folders) is opened
// through it: the open never waits (O_NONBLOCK, so a FIFO without a writer or a device opens
// at once or fails) and anything but a regular file (a FIFO, a device, a socket, a folder) is
// refused before a byte is read, so it reads as an unreadable file, never as a wait.
//
// What an open does with a link at the last part of the path.
enum class Links {
  follow,  // opens what the link names
  // refuses the link itself (O_NOFOLLOW), "на месте файла — ссылка (<path>)": the file that
  // the open found is known to lie where the path says, not where a link leads. What copies
  // or backs up a file that a user's folder holds opens it so.
  refuse,
};

// Thread-safety: one RegularFile belongs to one thread at a time.
class RegularFile {
 public:
  static Result<RegularFile> open(const std::filesystem::path& path, Links links = Links::follow);

  // The size when it was opened.
  std::uint64_t size() const { return size_; }
  // The permission bits (07777) of the file opened, from its descriptor: a copy of it takes no
  // more than these (mode() & DEFAULT_FILE_MODE), so it is never more open than its source.
  mode_t mode() const { return mode_; }
  // Its modification time when it was opened, in nanoseconds since 1970-01-01 UTC.
  std::int64_t mtime_ns() const { return mtime_ns_; }
  // Up to n bytes from offset (fewer at the end of the file).
  Result<std::string> read_at(std::uint64_t offset, std::size_t n) const;
  // Everything from the start to the end of the file as it is now.
  Result<std::string> read_all() const;

 private:
  RegularFile(platform::UniqueFd fd, std::uint64_t size, mode_t mode, std::int64_t mtime_ns,
              std::string name)
      : fd_(std::move(fd)), size_(size), mode_(mode), mtime_ns_(mtime_ns), name_(std::move(name)) {}
  platform::UniqueFd fd_;
  std::uint64_t size_ = 0;
  mode_t mode_ = 0;
  std::int64_t mtime_ns_ = 0;
  std::string name_;
};

// The whole file as bytes, read through RegularFile; an error text when it cannot be opened,
// is not a regular file (or, with Links::refuse, is a link) or cannot be read.
Result<std::string> read_file(const std::filesystem::path& path, Links links = Links::follow);

// Permissions of a file only its owner may read (passwords, keys).
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;
inline constexpr mode_t DEFAULT_FILE_MODE = 0644;

// Writes bytes to "<name>.kv-<pid>.<16 hex digits>.tmp" beside path (TEMPORARY_MARK below),
// flushes it to disk, then renames it over path. Creates missing parent folders (one that cannot be
// made is the failure told: "нет прав на запись (<folder>: Permission denied)"). The temporary file
// has `mode` (less the umask) from the moment it is created, so a file that holds a secret is never
// readable by others, not even for an instant or after a crash. On any failure the temporary file
// is removed, path is untouched and the error is returned.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = DEFAULT_FILE_MODE);
// The same for a file made of pieces, written one after the other as they lie (with writev),
// so that a large file kept in parts is never joined in memory first.
Status write_file_atomic(const std::filesystem::path& path,
                         std::span<const std::string_view> pieces, mode_t mode = DEFAULT_FILE_MODE);

// Writes bytes to a new file at path, made with `mode` (less the umask) and O_EXCL: whatever lies
// there already (a file, a link) is neither written through nor replaced, and the write fails.
// For a copy whose name leaves no room for the temporary of write_file_atomic (a backup named
// after a file of the user's, with a stamp added). Flushed to disk; on a failure the partial
// file is removed.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes,
                      mode_t mode = DEFAULT_FILE_MODE);

// The temporary of write_file_atomic is the target's name, TEMPORARY_MARK, the writer's process
// id in decimal, a dot, 16 lower-case hexadecimal digits and ".tmp": a name no user and no
// other program makes, which says which process wrote it.
inline constexpr std::string_view TEMPORARY_MARK = ".kv-";

// The longest name of one file or folder (one component of a path) that file systems take, in
// bytes of UTF-8 (Linux counts bytes; Windows counts 255 UTF-16 units, which a name of 255 bytes
// never exceeds).
inline constexpr std::size_t MAX_NAME_BYTES = 255;
// The longest suffix write_file_atomic adds to a target's name for its temporary: TEMPORARY_MARK,
// a process id of at most 10 digits, ".", 16 hexadecimal digits and ".tmp".
inline constexpr std::size_t TEMPORARY_SUFFIX_BYTES = TEMPORARY_MARK.size() + 10 + 1 + 16 + 4;
// How many bytes a name made from a user's text may have when the program adds at most
// `suffix_bytes` to it (every suffix of every file it makes of that name, its temporaries'
// included): MAX_NAME_BYTES less the suffix. A rule that takes a name refuses a longer one, so
// that a name it takes can always be saved and overwritten.
constexpr std::size_t name_bytes_with(std::size_t suffix_bytes) {
  return suffix_bytes < MAX_NAME_BYTES ? MAX_NAME_BYTES - suffix_bytes : 0;
}

// A temporary is stale when its writer is gone: its process id names no running process, or
// (for a writer that still seems alive, because the id was reused or the process is another
// live instance sharing the folder) it is older than TEMPORARY_STALE_S; no atomic write lasts
// that long. Earlier versions named their temporaries "<name>.<16 hex digits>.tmp", without
// the id: those keep the rule of those versions, stale once LEGACY_TEMPORARY_STALE_S old.
inline constexpr double TEMPORARY_STALE_S = 600;
inline constexpr double LEGACY_TEMPORARY_STALE_S = 10;

// Removes the stale temporaries write_file_atomic left beside path when a process died between
// creating and renaming one; every other file is left alone. Returns how many were removed.
// Call it at start.
int remove_stale_temporaries(const std::filesystem::path& path, double stale_s = TEMPORARY_STALE_S);

// The same for every target in folder (not its subfolders): each stale temporary of
// write_file_atomic, whatever file it was to replace.
int remove_stale_temporaries_in(const std::filesystem::path& folder,
                                double stale_s = TEMPORARY_STALE_S);

// Opens path for appending (creating it with `mode` when missing) the way RegularFile opens
// for reading: the open never waits (a FIFO without a reader fails at once) and anything but
// a regular file is refused. For the log files.
Result<platform::UniqueFd> open_append(const std::filesystem::path& path,
                                       mode_t mode = DEFAULT_FILE_MODE);

// Writes bytes over path in place (truncate and write), for the few files that are written
// so. Returns an error when the file cannot be opened (with Links::refuse, when it is a link)
// or fully written.
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes,
                           Links links = Links::follow);

}  // namespace base
