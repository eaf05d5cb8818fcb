#pragma once
// Penalty keeping of the race model: the open penalties of every car from the game's penalty
// messages, the player car's shared-memory code and the race direction's lists, each change
// logged once as a penalty event with a stable identity.
//
// Identities: a game message that opens, lifts or disqualifies is "acc:" and 24 hex digits of
// SHA-256 over [epoch, car index, stamp, message] (penalties::message_identity), so the same
// datagram twice is one penalty and the same text in a later session a new one. A car's
// penalties are saved by car identity (number, model, sorted driver names) when it leaves or
// the game disconnects, and given back when it returns, whatever its index; messages that come
// before their car or before the first realtime record after a disconnect wait for it.
//
// Thread-safety: none of its own. State owns one and guards it, and the Cars it is handed,
// with State::lock(); every member is called with that lock held.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "overlay/game/records.h"
#include "overlay/race/penalties.h"
#include "overlay/race/retirement.h"

namespace overlay {

struct Car;

// Game penalty messages that may wait for their car at once (all cars together); more are
// dropped, so junk for cars that never come costs neither memory nor realtime work.
inline constexpr size_t PENALTY_DEFERRED_MAX = 512;
// Penalty events kept, and game identities remembered for de-duplication.
inline constexpr size_t PENALTY_EVENTS_MAX = 60;
inline constexpr size_t PENALTY_SEEN_MAX = 4096;
// Race-direction answer limits: cars taken, items kept per car.
inline constexpr size_t SITE_CARS_MAX = 200;

class PenaltyKeeper {
 public:
  explicit PenaltyKeeper(base::Clock& clock) : clock_(clock) {}

  // ---- Reads.
  const std::deque<penalties::PenaltyEvent>& events() const { return events_; }  // newest 60
  bool baseline_known() const { return baseline_known_; }
  // The race direction's items of a car number, or null.
  // A car with a text number has none: the race direction keys its lists by whole numbers.
  const Record* site_items(std::optional<int64_t> number) const;
  bool site_dsq(std::optional<int64_t> number) const;
  size_t deferred() const;
  // The penalty presentation of a car (race-direction items of its number when include_site).
  penalties::Presentation view(const Car& car, bool include_site) const;

  // ---- Car identity and keeping across disconnects and slot changes.
  static Record identity(const EntryListCar& entry);
  static void clear_car(Car& car);
  void save(const Car& car);
  void restore(Car& car);
  // Before a new entry takes the car's slot: another car (another identity) starts clean.
  void entry_changing(Car& car, const EntryListCar& next);

  // ---- Session lifecycle.
  // A live session clock more than 1 s behind the last one.
  bool rollback(const RealtimeUpdate& u) const;
  // A new session: new epoch, everything of the old one dropped, every car cleared.
  // candidate: the first record shows the session from before its start.
  void new_session(std::map<int, Car>& cars, bool baseline_candidate);
  // After each realtime record: the clock is noted and saved penalties come back.
  void realtime(const RealtimeUpdate& u, std::map<int, Car>& cars);
  void disconnect(const std::map<int, Car>& cars);
  void track_changed() { saved_.clear(); }

  // ---- Game "penalty" messages.
  // Defers the event when it cannot be handled yet (true: it waits, or was dropped when too
  // many wait).
  bool defer(const BroadcastingEvent& ev, const Car* car, bool have_session);
  // The waiting events of a car once they can be handled (in arrival order), else none.
  std::vector<BroadcastingEvent> take_ready(int idx, const Car* car, bool have_session);
  std::vector<int> deferred_cars() const;
  // What a message did: nothing new (a duplicate), or the last penalty event it recorded
  // (none when it changed nothing).
  struct MessageResult {
    bool duplicate = false;
    std::optional<penalties::PenaltyEvent> event;
  };
  MessageResult message(Car& car, const BroadcastingEvent& ev);

  // ---- The player car's shared-memory code. event_id: the model's event counter.
  void shm(Car& car, int code, double seconds, int64_t event_id);

  // ---- Race direction.
  struct SiteAnswer {
    Record event = nullptr;                        // the answer's event id
    std::vector<std::pair<int64_t, Record>> cars;  // number -> last 20 items, answer order
  };
  struct SiteChange {
    Record item;
    std::string action;  // "dsq", "issued" or "cleared"
    int64_t number = 0;
    int car = -1;  // the model's car of that number when the answer was stored
  };
  // The usable part of an answer, or none when it is not one.
  static std::optional<SiteAnswer> site_answer(const Record& data);
  // Stores the answer; the items new since the last answer of the same event, then the gone
  // ones (none for the first answer of a session or of another event).
  std::vector<SiteChange> store_site(SiteAnswer answer, const std::map<int, Car>& cars);
  // The "site:" identity of a change, with next_event_id the id its event record takes.
  std::string site_identity(const SiteChange& c, int64_t next_event_id) const;

  // Logs one change of car (null: none) as a penalty event and returns it.
  penalties::PenaltyEvent record(const Car* car, const Record& item, const std::string& action,
                                 const std::string& ident, const std::string& source = "acc",
                                 const Record& number = nullptr);

 private:
  base::Clock& clock_;
  std::deque<penalties::PenaltyEvent> events_;
  bool baseline_known_ = false;
  bool were_waiting_ = false;  // events waited when the session began
  int64_t epoch_ = 0;
  std::deque<std::string> seen_order_;  // identities in arrival order
  std::set<std::string> seen_;
  // The penalty state of a car kept across a disconnect or its leaving.
  struct Saved {
    penalties::PenaltyRecords pens;
    bool dsq = false;
    std::string dsq_id;
    Retirement before_dsq = Retirement::running;
    Record shm;
    bool shm_seen = false;
  };
  std::map<std::string, Saved> saved_;  // car identity (JSON text) -> saved state
  bool wait_realtime_ = false;
  std::map<int, std::vector<BroadcastingEvent>> deferred_;
  std::optional<double> last_clock_;
  int64_t shm_seq_ = 0;
  std::vector<std::pair<int64_t, Record>> site_pens_;  // number -> race-direction items
  Record site_pens_ev_ = nullptr;
  std::optional<std::set<std::string>> site_ids_;
};

}  // namespace overlay
