#pragma once
// LmuFeed: the translation of one LMU WebUI poll (the sessionInfo object, the standings list
// and, at most once a second, the focused car) into the records ACC's client produces: the
// track, the entry list, the changed entries, the session, one update per car and the derived
// events (overlay/game/records.h). It keeps the memory a translation needs between polls: the
// track and cars last sent, the crews, the session and its counter, the penalty counters, the
// phase, the session best and the replay reference. It does no network traffic and calls
// nothing: LmuClient (lmu_client.h) polls, hands each poll to translate() and dispatches the
// records.
//
// Thread-safety: translate() and reset() belong to one thread (lmu-poll); forget_track() and
// forget_entries() may be called from any thread and take effect at the next translate().

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "overlay/game/lmu_webui.h"
#include "overlay/game/records.h"

namespace overlay {
namespace lmu {

// The drivers a car's crew keeps, as ACC's entry carries at most (a one-byte count). A driver
// beyond them takes the last place, so the indices of the others never move.
inline constexpr std::size_t MAX_CREW = 255;

// What the client adds to a poll.
struct FeedContext {
  double now = 0.0;               // monotonic seconds at the start of the pass
  std::string cam;                // the current camera label
  std::optional<int> focus_want;  // a car commanded less than 2 s ago
  bool detect_replay = false;     // guess replay from the event time
  // The car catalogue's (manufacturer, model) of a standings row, ("", "") when unknown; none
  // gives ("", "") for every row.
  std::function<std::pair<std::string, std::string>(const Row& row)> maker;
  // Set: the pass ends where it stands and gives no records.
  const std::atomic<bool>* stop = nullptr;
};

// The records of one pass, in the order the handler gets them.
struct FeedPass {
  std::optional<TrackData> track;              // on_track: the track changed
  std::optional<std::vector<int>> entry_list;  // on_entry_list: the listed cars changed
  std::vector<EntryListCar> entries;           // on_entry_car, standings order
  std::optional<RealtimeUpdate> realtime;      // on_realtime; none when the pass ended early
  std::vector<RealtimeCarUpdate> cars;         // on_car, standings order
  std::vector<BroadcastingEvent> events;       // on_event
  // A failure after the track was taken: only `track` is kept, the rest of the pass is
  // abandoned (the memory it had changed stays).
  std::exception_ptr failure;
  bool stopped = false;  // the stop flag ended the pass: no records at all
};

class LmuFeed {
 public:
  LmuFeed() = default;
  LmuFeed(const LmuFeed&) = delete;
  LmuFeed& operator=(const LmuFeed&) = delete;

  // One poll: the two answers as lmu_webui.h reads them; `focus` is the focused slot the focus
  // request gave this pass, none when it was not asked or gave nothing.
  FeedPass translate(const Info& info, const Standings& rows, std::optional<int> focus,
                     const FeedContext& ctx);
  // The same into `out`, whose lists keep their room from pass to pass.
  void translate(const Info& info, const Standings& rows, std::optional<int> focus,
                 const FeedContext& ctx, FeedPass& out);
  // The same from parsed JSON: `info` an object, `rows` the standings (anything but a list
  // reads as none).
  FeedPass translate(const Record& info, const Record& rows, std::optional<int> focus,
                     const FeedContext& ctx);

  // Forgets the connection's memory (the session name, its counter and the event time stay);
  // the next pass is the first after a re-link.
  void reset();
  // The next pass sends the track again.
  void forget_track() { forget_track_ = true; }
  // The next pass sends the entry list and every entry again.
  void forget_entries() { forget_entries_ = true; }

  // The crew of a slot, for the tests; empty when the car has none.
  std::vector<std::pair<std::string, std::string>> crew(int slot) const;

 private:
  // One standings row of this pass.
  struct Car {
    int slot = 0;
    const Row* row = nullptr;
    double pos = 0.0;  // the sort key: the position, 999 for none
  };
  // The session as this pass reads it.
  struct Session {
    std::string name;
    double et = 0.0;
    bool fresh = false;  // a new session
    int type = 0;
    std::string type_name;
    bool race = false;
    int gp = -1;
    bool lap_race = false;
    int max_laps = 0;
    double end_ms = 0.0;
  };
  struct Crew {
    std::vector<std::pair<std::string, std::string>> drivers;  // in the order they first drove
    uint64_t rev = 0;                                          // raised on every change
    // The driver text of the last pass and the index it gave (-1: none, or not a text), so
    // that a car whose driver stays needs no splitting of the name.
    std::string last_text;
    int last_idx = -1;
  };
  // What was last sent for a slot: the entry without its drivers, the crew's revision, and
  // the inputs the entry was made from.
  struct Sent {
    EntryListCar head;
    uint64_t crew_rev = 0;
    std::string key;
  };
  struct Seen {
    uint64_t order = 0;  // first sighting
    double at = 0.0;     // last sighting
  };

  void apply_forgets_();
  std::optional<TrackData> track_(const Info& info);
  Session session_(const Info& info, const FeedContext& ctx, bool& replay);
  // Rows in standings order: rows with a slot in 0..MAX_SLOT, each slot once.
  // (Held in cars_now_ until the next pass.)
  const std::vector<Car>& cars_(const Standings& rows);
  // Updates the sightings and drops cars gone too long; `listed` gets the listed slots, in
  // list order. `ids`: the slots of this pass, sorted.
  void retain_(const std::vector<Car>& cars, const std::vector<int>& ids, double now,
               std::vector<int>& listed);
  // The driver's index in the car's crew, adding him when new.
  int crew_index_(Crew& crew, const Row& row);
  // The entry of a car; `changed` tells whether it differs from the one last sent.
  // `cls` is set to the car's class.
  EntryListCar entry_(const Car& car, const Crew& crew, int driver_idx, const FeedContext& ctx,
                      bool& changed, std::string& cls);
  RealtimeCarUpdate car_update_(const Car& car, const Crew& crew, int driver_idx, int cup_pos,
                                double length);
  // Each car's entry (when it changed) and update into `out`, in standings order, with its
  // place in its class; false when a stop ended it.
  bool car_records_(const std::vector<Car>& cars, double length, const FeedContext& ctx,
                    FeedPass& out);
  // The session record of a pass, with the session best as it stands after the pass.
  RealtimeUpdate realtime_(const Info& info, const Session& s, std::optional<int> focused,
                           bool replay, const FeedContext& ctx) const;
  // Whether the listed slots differ from those last sent with the entry list; they become the
  // ones sent.
  bool list_changed_(const std::vector<int>& listed);
  std::optional<int> focus_(const std::vector<Car>& cars, const std::vector<int>& ids,
                            std::optional<int> focus, const FeedContext& ctx);
  std::optional<LapRecord> pass_best_(const std::vector<RealtimeCarUpdate>& cars) const;
  std::vector<BroadcastingEvent> events_(const Session& s, bool better,
                                         const std::vector<RealtimeCarUpdate>& cars) const;
  bool replay_guess_(double et, double now, bool fresh);

  std::atomic<bool> forget_track_{false};
  std::atomic<bool> forget_entries_{false};

  // Cleared by reset().
  std::optional<std::string> track_name_;
  std::optional<std::vector<int>> ids_;  // the slots last sent with the entry list, sorted
  std::unordered_map<int, Seen> seen_;
  uint64_t seen_n_ = 0;
  std::unordered_map<int, Sent> entries_;
  std::unordered_map<int, Crew> crew_;
  std::unordered_map<int, int> outlaps_;
  std::vector<std::pair<int, int>> pen_;  // (slot, counter), sorted by slot
  std::optional<LapRecord> best_;         // the session's best lap so far (a running minimum)
  std::optional<int> phase_;
  bool primed_ = false;
  std::optional<int> focus_api_;
  bool relink_ = true;
  std::optional<std::pair<double, double>> replay_ref_;     // (offset, clock)
  std::optional<std::pair<double, double>> replay_steady_;  // (event time, clock)
  // The session type and type name of the last session name met.
  struct Kind {
    std::string name;
    int type = 0;
    std::string type_name;
  };
  std::optional<Kind> kind_of_;
  // Scratch of a pass, kept so that a steady pass allocates little.
  std::vector<Car> cars_now_;
  std::vector<bool> taken_;  // slots met while the rows are read; all false between passes
  std::vector<int> ids_now_;
  std::vector<int> listed_now_;
  std::vector<int> listed_;
  std::vector<std::pair<uint64_t, int>> missing_;
  std::vector<std::pair<std::string, int>> class_place_;
  // Kept for the life of the client.
  std::optional<std::string> sess_;
  int sess_n_ = 0;
  double et_ = 0.0;
};

}  // namespace lmu
}  // namespace overlay
