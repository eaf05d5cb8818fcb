#pragma once
// SnapshotVersion: the reader's half of State::snapshot_version(). The model counts its own
// changes; this memory adds what the count cannot see: a change of the values the snapshot
// reads beside the model (the game connection's status, the game and its mode, the flag feed's
// and the presets' versions), and time passing over values that time alone moves (a car's
// age, a running session clock, fresh weather, a flag test). It remembers what the last read
// saw beside the model and until when every snapshot taken since then holds with time alone,
// and raises a count of its own when either ran out.
//
// A plain value. Thread-safety: none; the race model keeps it under its lock.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace overlay {

class SnapshotVersion {
 public:
  // What the snapshot reads beside the model.
  struct Beside {
    bool connected = false, readonly = false;
    std::string error, game, mode;
    uint64_t flags = 0, presets = 0;
    bool operator==(const Beside&) const = default;
  };

  // The count to add to the model's own for a read at monotonic time now that saw `beside`:
  // it moves when beside differs from the last read, or when a snapshot taken since the count
  // last moved ran out of time (now at or past its hold). Every snapshot before a move is out
  // of date for its reader: the hold starts again with the snapshots after it.
  uint64_t read(Beside beside, double now) {
    if (!(beside == seen_) || now >= still_until_) {
      seen_ = std::move(beside);
      ++seen_changes_;
      still_until_ = std::numeric_limits<double>::infinity();
    }
    return seen_changes_;
  }

  // A snapshot was taken whose values hold with time alone until `until` (monotonic seconds;
  // infinity when nothing in it moves with time). The earliest hold wins: another caller's
  // snapshot never puts off the time at which an earlier one goes out of date.
  void shown(double until) { still_until_ = std::min(still_until_, until); }

 private:
  double still_until_ = std::numeric_limits<double>::infinity();
  Beside seen_;
  uint64_t seen_changes_ = 0;
};

}  // namespace overlay
