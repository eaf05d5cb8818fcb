#pragma once
// Read-only access to named shared memory that another process (the game) has created. The
// reader never creates, resizes or writes an object: one made before the game with another
// size or other rights would break the game and every other reader.
//
// POSIX form: the mapping name "Local\acpmf_physics" is the object "/<prefix>acpmf_physics"
// (the part after the last backslash). The prefix comes from the environment variable
// KV_SHM_PREFIX (empty by default, which gives the game's own names), so that tests and two
// page writers can run side by side. Each read copies the object's bytes with pread, so a
// writer that shrinks the object under the reader leaves a zero-filled tail instead of the
// SIGBUS a plain mapping would raise; an object that was removed since it was opened reads
// as gone. Objects owned by another user, and names that are not regular files (a FIFO or a
// link that someone put there), are refused without blocking.
//
// Thread-safety: a SharedMemory belongs to one thread at a time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/platform/fd.h"
#include "base/result.h"

namespace base::platform {

// KV_SHM_PREFIX, "" when unset.
std::string shm_prefix_from_env();

// The POSIX object name of a mapping name under a prefix; nullopt when the name or the prefix
// cannot form one (empty, or holding '/' or NUL).
std::optional<std::string> shm_object_name(std::string_view mapping_name, std::string_view prefix);

class SharedMemory {
 public:
  SharedMemory() = default;
  SharedMemory(SharedMemory&& other) noexcept = default;
  SharedMemory& operator=(SharedMemory&& other) noexcept = default;

  // Opens an existing object read-only; an error when there is none (or it is not ours).
  static Result<SharedMemory> open(const std::string& object_name);

  bool is_open() const { return fd_.valid(); }
  // Copies up to size bytes from the start of the object into out and zero-fills the rest of
  // out. Returns the number of bytes that came from the object, or an error when the object
  // has been removed or cannot be read (the handle is then closed).
  Result<std::size_t> read(void* out, std::size_t size);
  void close() { fd_.reset(); }

 private:
  explicit SharedMemory(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace base::platform
