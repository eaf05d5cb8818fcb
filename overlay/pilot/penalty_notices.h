#pragma once
// The driver's own-car penalty notices of the penalty model: a toast (a new penalty, or its
// lifting, shown for a few seconds) and badges (the penalties still open), each source with
// its own list of penalty events (penalties.h, penalty_event).
//  - Tracker watches the game: the player car's penalty code and time in ACC's shared memory
//    (ACC keeps a drive-through or stop-and-go code set until it is served) and the
//    time-penalty labels of the own car's broadcast penalties.
//  - SitePens watches the race direction: the own car's list that the local race-control
//    client hands to the flag feed (`me`: {event_id, penalties}).
//
// Thread-safety: none of their own. The pilot loop keeps one of each behind its notice lock;
// every call comes under it.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "overlay/game/records.h"

namespace overlay::penalties {

// Penalty events a notice source keeps, and how many its view shows.
inline constexpr size_t NOTICE_EVENTS_KEPT = 40;
inline constexpr size_t NOTICE_EVENTS_SHOWN = 20;
// Badges shown at most.
inline constexpr size_t NOTICE_BADGES = 4;

class Tracker {
 public:
  static constexpr double TOAST_S = 8.0;

  // clock gives the wall time of the events.
  explicit Tracker(base::Clock& clock) : clock_(clock) {}

  // One shared-memory reading: graphics `penalty` and `penaltyTime`, monotonic now.
  void update(int code, double ptime, double now);
  // The own car's broadcast penalty labels (table tags such as "+5s", "DT").
  void update_bc(const std::vector<std::string>& labels, double now);
  // A new session: the counters that make event identities unique carry over.
  void reset();

  // {toast, badges, dsq, penaltyState, penaltyEvents, pendingPenaltySeconds,
  // pendingPenaltyTypes, is_dsq}. bc_labels: the own car's table tags; bc_items: its penalty
  // records; site_items: race-direction items; each may be absent.
  Record view(double now, const std::optional<std::vector<std::string>>& bc_labels = std::nullopt,
              const Record& bc_items = nullptr, const Record& site_items = nullptr,
              bool baseline_known = false);

  const std::deque<Record>& events() const { return events_; }

 private:
  void say_(Record notice, double now, bool emit = true, const std::string& action = "",
            const Record& event_item = nullptr, const std::string& source = "shm");

  base::Clock& clock_;
  int code_ = 0;
  double ptime_ = 0.0;
  std::optional<int64_t> bc_time_;
  Record pending_ = nullptr;
  Record toast_ = nullptr;
  int64_t seq_ = 0;
  Record current_ = nullptr;
  std::deque<Record> events_;
  int64_t generation_ = 0;
  bool initialized_ = false;
};

class SitePens {
 public:
  static constexpr double TOAST_S = 12.0;
  static constexpr double FRESH_FIRST_S = 120.0;

  explicit SitePens(base::Clock& clock) : clock_(clock) {}

  // The flag feed's `me` ({event_id, penalties}), or null when the race-control client is
  // signed out or quiet.
  void update(const Record& me, double now);
  // {toast, badges, dsq, penaltyState, penaltyEvents}.
  Record view(double now);
  // The race-direction items held, in list order (an array; empty before the first list).
  Record items() const;

  const std::deque<Record>& events() const { return events_; }

 private:
  void say_(const Record& item, double now, const std::string& action = "issued",
            const Record& event_item = nullptr);

  base::Clock& clock_;
  std::optional<std::vector<Record>> items_;
  Record event_ = nullptr;
  Record toast_ = nullptr;
  int64_t seq_ = 0;
  std::deque<Record> events_;
};

}  // namespace overlay::penalties
