#pragma once
// Tail reader of ACC's own log, AC2.log. The broadcasting protocol gives no answer to an
// instant-replay request; ACC writes what it did with it into this log. AccLog returns only the
// whole lines ACC appended after a moment the caller marks, and classify turns such lines into
// the outcome of a replay request. Works only when ACC runs on this PC.
//
// Thread-safety: an AccLog may be used from several threads at once (mark from the thread that
// sends a request, new_lines from a watcher); the read position is guarded by mu_. path() never
// changes after construction. classify keeps no state.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/platform/file_identity.h"

namespace overlay {

class AccLog {
 public:
  // Reads path, or log_path() when none is given.
  explicit AccLog(std::optional<std::filesystem::path> path = std::nullopt);

  // %LOCALAPPDATA%/AC2/Saved/Logs/AC2.log; relative to the working folder when LOCALAPPDATA is
  // not set.
  static std::filesystem::path log_path();

  const std::filesystem::path& path() const { return path_; }

  // Remembers the current end of the file as the read position (0 when its size cannot be
  // read, for instance while it is missing).
  void mark() EXCLUDES(mu_);

  // The complete lines appended since the read position, in order, without their line
  // breaks; an unfinished last line is left for a later call. A file that became shorter, or
  // was replaced by another one (another file under the name, or other first bytes), is read
  // from its start. Empty when there is nothing new or the file cannot be read.
  std::vector<std::string> new_lines() EXCLUDES(mu_);

  // The outcome of a replay request from the lines: keys "result" ("started", "refused",
  // "busy", "disabled"), "reason" (of the last refusal) and "current", "requested",
  // "duration" (of the last request line), each present only when a line set it.
  static nlohmann::ordered_json classify(const std::vector<std::string>& lines);

 private:
  // Bytes of the file's start kept to recognise it.
  static constexpr size_t HEAD_BYTES = 256;

  // Whether the file now at path_ is another one than the read position belongs to.
  bool replaced_(const std::optional<base::platform::FileIdentity>& id,
                 const std::string& head) const REQUIRES(mu_);

  const std::filesystem::path path_;
  base::Mutex mu_;
  // The byte offset of the first unread byte, and the identity and first bytes (up to
  // HEAD_BYTES, at most pos_) of the file it belongs to.
  uint64_t pos_ GUARDED_BY(mu_) = 0;
  std::optional<base::platform::FileIdentity> id_ GUARDED_BY(mu_);
  std::string head_ GUARDED_BY(mu_);
};

}  // namespace overlay
