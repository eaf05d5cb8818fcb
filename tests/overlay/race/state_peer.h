#pragma once
// The tests' one way into the race model's private fields and helpers. Tests call it from one
// thread or with lock() held, as the model itself would.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "overlay/race/state.h"

namespace overlay {

class StateTestPeer {
 public:
  explicit StateTestPeer(State& st) : st_(st) {}

  std::map<int, Car>& cars() NO_THREAD_SAFETY_ANALYSIS { return st_.cars; }
  std::optional<RealtimeUpdate>& session() NO_THREAD_SAFETY_ANALYSIS { return st_.session; }
  std::deque<Record>& events() NO_THREAD_SAFETY_ANALYSIS { return st_.events; }
  std::deque<Record>& incidents() NO_THREAD_SAFETY_ANALYSIS { return st_.incidents; }
  std::array<std::optional<int64_t>, 3>& session_best_splits() NO_THREAD_SAFETY_ANALYSIS {
    return st_.session_best_splits;
  }
  // The session top speed as the snapshot writes it (null for none).
  Record vmax() NO_THREAD_SAFETY_ANALYSIS {
    return st_.vmax ? to_json(*st_.vmax) : Record(nullptr);
  }
  std::map<int, Record>& retired() NO_THREAD_SAFETY_ANALYSIS { return st_.retired; }
  std::string& game_flag() NO_THREAD_SAFETY_ANALYSIS { return st_.game_flag; }
  int64_t map_ver() NO_THREAD_SAFETY_ANALYSIS { return st_.map_ver; }
  bool penalty_baseline_known() NO_THREAD_SAFETY_ANALYSIS {
    return st_.penalties_.baseline_known();
  }
  PenaltyKeeper& penalties() NO_THREAD_SAFETY_ANALYSIS { return st_.penalties_; }
  std::string dir_info() NO_THREAD_SAFETY_ANALYSIS { return st_.director_.info(); }
  Record transition() NO_THREAD_SAFETY_ANALYSIS { return to_json(st_.transition); }
  Record& windows() NO_THREAD_SAFETY_ANALYSIS { return st_.windows; }
  std::string& active_preset() NO_THREAD_SAFETY_ANALYSIS { return st_.active_preset; }
  Results& results() NO_THREAD_SAFETY_ANALYSIS { return st_.results_; }
  InstantReplay& replay() NO_THREAD_SAFETY_ANALYSIS { return st_.replay_; }
  double dir_next() NO_THREAD_SAFETY_ANALYSIS { return st_.director_.next(); }

  static std::function<void()> safe_(GameConnection* client, std::function<base::Status()> action) {
    return State::safe_(client, std::move(action));
  }

 private:
  State& st_;
};

inline StateTestPeer peer(State& st) { return StateTestPeer(st); }

}  // namespace overlay
