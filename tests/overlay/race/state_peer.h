#pragma once
// The tests' one way into the race model's private fields and helpers, for what no public call
// shows: writing a car's or the session's fields to set a case up, the event and incident rings
// beyond the snapshot's newest entries, the cars that left a race, the game's own flag, the
// penalty baseline, the director's next decision time, the replay's log path, and the guarded
// run of a game command. Every read the snapshot or a public call gives goes through those
// (tests/overlay/race/state_fixture.h: published, cars_of). Tests call it from one thread or
// with lock() held, as the model itself would.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "overlay/race/state.h"

namespace overlay {

class StateTestPeer {
 public:
  explicit StateTestPeer(State& st) : st_(st) {}

  std::map<int, Car>& cars() NO_THREAD_SAFETY_ANALYSIS { return st_.cars_; }
  std::optional<RealtimeUpdate>& session() NO_THREAD_SAFETY_ANALYSIS { return st_.session_; }
  // The whole rings, as the snapshot writes their records.
  std::vector<Record> events() NO_THREAD_SAFETY_ANALYSIS { return as_json(st_.events_); }
  std::vector<Record> incidents() NO_THREAD_SAFETY_ANALYSIS { return as_json(st_.incidents_); }
  // The results rows of the cars that left a race, as a table writes them.
  std::map<int, Record> retired() NO_THREAD_SAFETY_ANALYSIS {
    std::map<int, Record> out;
    for (const auto& [idx, row] : st_.retired_) out[idx] = to_json(row);
    return out;
  }
  std::string& game_flag() NO_THREAD_SAFETY_ANALYSIS { return st_.game_flag_; }
  bool penalty_baseline_known() NO_THREAD_SAFETY_ANALYSIS {
    return st_.penalties_.baseline_known();
  }
  std::size_t penalty_events() NO_THREAD_SAFETY_ANALYSIS { return st_.penalties_.events().size(); }
  Results& results() NO_THREAD_SAFETY_ANALYSIS { return st_.results_; }
  InstantReplay& replay() NO_THREAD_SAFETY_ANALYSIS { return st_.replay_; }
  double dir_next() NO_THREAD_SAFETY_ANALYSIS { return st_.director_.next(); }

  static std::function<void()> safe_(GameConnection* client, std::function<base::Status()> action) {
    return State::safe_(client, std::move(action));
  }

 private:
  template <typename Ring>
  static std::vector<Record> as_json(const Ring& ring) {
    std::vector<Record> out;
    for (const auto& r : ring) out.push_back(to_json(r));
    return out;
  }

  State& st_;
};

inline StateTestPeer peer(State& st) { return StateTestPeer(st); }

}  // namespace overlay
