#pragma once
// The automatic director: on its own interval it chooses the car the broadcast camera follows
// (the closest battle between two cars of a class, otherwise a car near the front drawn at
// random with a bias towards the leaders) and a camera from the camera sets the page settings
// allow. It also remembers when the camera last went to each car (every focus, manual or its
// own) and the reason of the last focus that had one.
//
// Thread-safety: none of its own. The race model owns it and guards it with the model's lock;
// the model makes the camera call a decision asks for.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/random.h"
#include "overlay/game/game.h"
#include "overlay/race/state_snapshot.h"

namespace overlay {

// The director's page settings.
struct DirectorSettings {
  bool on = false;                // `director`
  int interval_s = 12;            // `dirInterval`: its whole part, at least 5
  std::vector<std::string> sets;  // `dirSets`: the camera sets it may use
  bool accidents = false;         // `dirAccidents`: focus a car that has an accident

  static DirectorSettings from_ui(const Record& ui);
};

// What one decision asks for: focus car with that camera ("" keeps the game's camera), for
// that reason.
struct DirectorPick {
  int car = -1;
  std::string cam_set, cam, reason;
};

class Director {
 public:
  using Cameras = std::vector<std::pair<std::string, std::vector<std::string>>>;

  // A battle is a gap below this many seconds between a car and the car ahead in its class.
  static constexpr double BATTLE_GAP_S = 1.2;
  // Cars drawn from when there is no battle.
  static constexpr size_t POOL = 10;

  explicit Director(base::Random& rng) : rng_(rng) {}

  // The monotonic time before which the director decides nothing (0: at the next pass).
  double next() const { return next_; }
  bool due(double now) const { return now >= next_; }
  // Holds the director back until t (a manual focus, an accident); 0 lets it decide at once.
  void hold_until(double t) { next_ = t; }
  // Records a focus of the camera on car at now, and its reason when it has one.
  void focused(int car, double now, const std::string& reason);
  // The reason of the last focus that had one.
  const std::string& info() const { return info_; }

  // One decision over the standings rows of this pass, in order. Moves next() to now plus the
  // interval, whatever comes of it. No pick when no car is on track, or when the pick is the
  // car already focused (focused) and no camera set was drawn. The caller checks that the
  // director is on and due, that there is a game connection and that no replay plays.
  std::optional<DirectorPick> decide(const DirectorSettings& settings,
                                     const std::vector<SnapshotRow>& rows, const Cameras& cameras,
                                     std::optional<int> focused, double now);

 private:
  // Whether the camera went to car less than window seconds before now.
  bool recent_(int car, double now, double window) const;

  base::Random& rng_;
  double next_ = 0.0;
  std::map<int, double> recent_at_;  // car index -> monotonic time of its last focus
  std::string info_;
};

}  // namespace overlay
