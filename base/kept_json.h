#pragma once
// A JSON file the program keeps and writes back (settings, presets, histories). Reading tells a
// missing file, which is silent, from one that is there but cannot be read or parsed, which is
// logged as a warning naming the file and what is wrong; the caller then falls back to its
// defaults. Before the first write over a file found broken, its bytes are kept beside it as
// "<name>.bad" (the copy before that as "<name>.bad.2", and so on up to MAX_BAD_COPIES; the
// oldest goes), so a file a user wrote with one mistake is never replaced without a copy. When
// that copy cannot be made, the write is refused and its caller told why.
//
// Several programs may keep one file (two servers on one data folder). A change that another
// process may make too goes through change(): it takes an advisory lock on "<name>.lock" beside
// the file, waiting for it a bounded time (platform::FILE_LOCK_WAIT_S; a change that cannot
// take it writes nothing and fails as busy), reads the file's bytes and compares their SHA-256
// with that of the bytes this object last read or wrote. Only bytes that differ are parsed and
// handed to the caller as what another process left: the comparison cannot be fooled by a disk
// whose times are coarse, an inode number used again or a file rewritten in place, and a
// process alone pays the lock, one read of a small file and its digest per write. The file as
// that look saw it is what this object holds as last seen from then on, whether or not the
// write that follows succeeds: the caller takes theirs into memory either way, so that a
// failed write leaves nothing that a later change could mistake for a change of its own.
//
// Thread-safety: read() and write() may be called from any thread; writes are serialised by
// the object's own lock, taken after any lock of its caller. The lock of a Change is taken
// before the object's own; since it may wait FILE_LOCK_WAIT_S, a caller takes it under no lock
// that other work of its program needs. No Change is taken inside another.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/json_parse.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/platform/file_lock.h"
#include "base/result.h"

namespace base {

// What is wrong with a kept file's text that does not parse, in the words of the warnings: "не JSON
// (ошибка около байта 12)", or "вложенность глубже 64 уровней" when it is JSON nested too deep.
std::string why_not_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);
// The same for JSON of another kind where an object belongs.
inline constexpr std::string_view NOT_A_JSON_OBJECT = "не объект JSON";

// The warning about a file that cannot be used, in the words every such warning has: "Файл <path>
// <what> — <instead>; <before> он сохранится как <name>.bad". What is in the path's place says
// what really comes: for a folder "записать его не получится, пока на его месте папка"; for
// anything else that is not a regular file (a FIFO, a device, a link) "<before> на его место
// встанет новый файл, без копии".
std::string broken_file_warning(const std::filesystem::path& file, std::string_view what,
                                std::string_view instead = "беру значения по умолчанию",
                                std::string_view before = "перед первой записью");

// Keeps the bytes of a file that could not be used beside it as "<name>.bad" before anything is
// written over it, moving older copies on ("<name>.bad.2" ... up to KeptJsonFile::MAX_BAD_COPIES;
// the oldest goes). The file is opened without following a link (a link put in its place is never
// read through) and the copy is no more open than it nor than `mode`; a file that cannot be
// read is moved aside whole. Answers the copy's path, or an empty path when there is nothing to
// keep (the file is missing, or a link, folder or device in its place). On a failure the file is
// untouched and the caller must not write over it.
Result<std::filesystem::path> keep_bad_copy(const std::filesystem::path& file,
                                            mode_t mode = DEFAULT_FILE_MODE);

// One look at a kept file: whether it is there, its bytes or why they cannot be read (a
// folder, a FIFO or a device in its place reads as unreadable, never as a wait), and the mark
// that names what it held so that two looks compare: none when it is missing or anything but a
// regular file, "" when it cannot be read, else the SHA-256 of its bytes (content_mark).
struct FileLook {
  bool missing = false;
  Result<std::string> bytes = std::string();
  std::optional<std::string> mark;
};
FileLook look_at(const std::filesystem::path& path);
// The mark of bytes a file holds: their SHA-256 in hexadecimal.
std::string content_mark(std::string_view bytes);

class KeptJsonFile {
 public:
  using Json = nlohmann::ordered_json;

  // Copies of broken files kept beside each kept file.
  static constexpr int MAX_BAD_COPIES = 3;
  // The longest suffix a copy adds to the file's name: ".bad.3".
  static constexpr std::size_t BAD_COPY_SUFFIX_BYTES = 6;
  static_assert(MAX_BAD_COPIES < 10, "one digit in BAD_COPY_SUFFIX_BYTES");
  // The name of a copy: "<name>.bad", then "<name>.bad.2" ...
  static std::filesystem::path bad_copy(const std::filesystem::path& path, int n = 1);

  // log: where a broken file is reported (one line per problem found).
  explicit KeptJsonFile(std::filesystem::path path, LogFn log = no_log());

  const std::filesystem::path& path() const { return path_; }

  // Reads and parses the file (nesting limited by max_depth and measure). Nothing, silently,
  // when the file is missing. Nothing, with a warning, when it cannot be read, is not JSON or
  // (with want_object) is JSON of another kind; it is then preserved before the next write.
  std::optional<Json> read(int max_depth = MAX_JSON_DEPTH,
                           JsonDepth measure = JsonDepth::containers, bool want_object = true)
      EXCLUDES(mu_);

  // Tells the object that the file read as broken by a rule of the caller's (a value of the
  // wrong shape): warns with `what` and preserves it before the next write.
  void mark_broken(const std::string& what) EXCLUDES(mu_);

  // Writes the bytes atomically (base::write_file_atomic), first keeping a copy of a file that
  // was found broken. A failure names the file.
  Status write(std::string_view bytes, mode_t mode = DEFAULT_FILE_MODE) EXCLUDES(mu_);

  // Whether a broken file still waits to be preserved.
  bool broken() const EXCLUDES(mu_);

  // One change of the file, made while the lock on lock_file() is held (from change() until the
  // Change ends).
  class Change {
   public:
    Change(Change&&) noexcept = default;
    // Whether the change may write: the busy failure when another process kept the lock for
    // the whole wait (then nothing was looked at and write() fails with it).
    const Status& status() const { return status_; }
    // What the file holds now when another process wrote it since this object last read or
    // wrote it (read with the rules given to change()); none when it is unchanged, missing, or
    // cannot be used (then warned about and kept before the write, as read() does). What it
    // holds is this object's last seen content from now on, also when the write fails.
    const std::optional<Json>& theirs() const { return theirs_; }
    // Writes this change, as KeptJsonFile::write does; the busy failure without the lock.
    Status write(std::string_view bytes, mode_t mode = DEFAULT_FILE_MODE) {
      if (!status_) return status_;
      return file_->write(bytes, mode);
    }

   private:
    friend class KeptJsonFile;
    Change(KeptJsonFile* file, platform::FileLock lock, Status status)
        : file_(file), lock_(std::move(lock)), status_(std::move(status)) {}
    KeptJsonFile* file_;
    platform::FileLock lock_;
    Status status_;
    std::optional<Json> theirs_;
  };
  // Waits for the lock (held by another process only while it writes) at most lock_wait_s and
  // looks at the file. When the lock file cannot be made, the change goes on without the lock:
  // the look still finds what another process wrote before it. When another process holds the
  // lock for the whole wait, the change fails as busy ("файл занят другой программой" with the
  // file's path) and nothing is looked at.
  Change change(int max_depth = MAX_JSON_DEPTH, JsonDepth measure = JsonDepth::containers,
                bool want_object = true, double lock_wait_s = platform::FILE_LOCK_WAIT_S)
      EXCLUDES(mu_);
  // The lock file of a kept file: "<name>.lock" beside it.
  static std::filesystem::path lock_file(const std::filesystem::path& path);

 private:
  void warn_(const std::string& what) const;
  // The file's content as a look found it, with the rules of read().
  std::optional<Json> parse_(const FileLook& look, int max_depth, JsonDepth measure,
                             bool want_object);

  const std::filesystem::path path_;
  const LogFn log_;
  mutable Mutex mu_;
  bool broken_ GUARDED_BY(mu_) = false;
  std::optional<std::string> seen_ GUARDED_BY(mu_);  // FileLook::mark as last read or written
};

// Lays over `onto` what changed from `before` to `after`, key by key at the top level of these
// objects: a key that after adds or holds another value than before takes after's value (new
// keys at the end), a key that after lacks is removed; every other key keeps onto's value.
void lay_changes(KeptJsonFile::Json& onto, const KeptJsonFile::Json& before,
                 const KeptJsonFile::Json& after);

}  // namespace base
