#pragma once
// The game records: what a game client hands to the race model through GameHandler, shaped
// after ACC's broadcasting messages. ACC's decoders (overlay/acc.h) fill them from datagrams;
// the LMU translation fills the same structs and sets the members marked LMU, which ACC leaves
// empty.
//
// Each record has one to_json, the record as the diagnostics print it and the tests compare
// it: keys in wire order (the order they are filled in), std::nullopt times as null, optional
// members written only when present, except `model`, which is always written (null for LMU).
// Plain values: safe to copy to any thread.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace overlay {

// JSON objects whose keys keep the order they were filled in.
using Record = nlohmann::ordered_json;

// The sector times of a lap (nullopt for no time), held in place: a record never allocates for
// them. ACC's tracks have three sectors; a lap keeps its first MAX times, and push_back beyond
// them is ignored.
class LapSplits {
 public:
  static constexpr std::size_t MAX = 8;
  using value_type = std::optional<int32_t>;

  LapSplits() = default;
  LapSplits(std::initializer_list<value_type> times) { assign(times.begin(), times.end()); }
  template <typename It>
  void assign(It first, It last) {
    n_ = 0;
    for (; first != last; ++first) push_back(*first);
  }
  void push_back(value_type t) {
    if (n_ < MAX) v_[n_++] = t;
  }
  void clear() { n_ = 0; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const value_type& operator[](std::size_t i) const { return v_[i]; }
  value_type& operator[](std::size_t i) { return v_[i]; }
  const value_type* begin() const { return v_.data(); }
  const value_type* end() const { return v_.data() + n_; }

  bool operator==(const LapSplits& o) const {
    return n_ == o.n_ && std::equal(begin(), end(), o.begin());
  }

 private:
  std::array<value_type, MAX> v_{};
  uint8_t n_ = 0;
};

// The kind of a lap, written "lap", "out" or "in".
enum class LapType : uint8_t { lap, out, in };
const char* to_text(LapType t);
// The kind named by a text; "lap" for any other text.
LapType lap_type(std::string_view text);

// One lap inside the records below.
struct LapRecord {
  std::optional<int32_t> ms;  // lap time; nullopt for no time
  int car = 0;
  int driver = 0;    // driver index on that car
  LapSplits splits;  // sector times
  bool invalid = false;
  bool valid_for_best = false;
  LapType type = LapType::lap;

  bool operator==(const LapRecord&) const = default;
};

// Session type and phase ids the race model acts on (both games report ACC's ids).
inline constexpr int SESSION_RACE = 10;       // session type: a race
inline constexpr int PHASE_SESSION = 5;       // phase: the session is running (green flag)
inline constexpr int PHASE_SESSION_OVER = 6;  // phase: the session is over; later phases too

// The session as a whole.
struct RealtimeUpdate {
  int event = 0;                  // event index
  int session = 0;                // session index within the event
  int type = 0;                   // session type id (acc::SESSION_TYPES)
  int phase = 0;                  // session phase id (acc::PHASES)
  double session_time = 0.0;      // ms
  double session_end_time = 0.0;  // remaining session time, ms, as the game reports it
  int focused = 0;                // car the game's camera follows
  std::string cam_set;
  std::string cam;
  std::string hud;
  bool replay = false;
  std::optional<double> replay_time;       // present exactly while replay is true
  std::optional<double> replay_remaining;  // likewise
  double time_of_day = 0.0;
  std::optional<int> ambient;     // °C; LMU leaves it out when its session has none
  std::optional<int> track_temp;  // °C, likewise
  double clouds = 0.0;            // 0..1
  double rain = 0.0;              // 0..1
  double wetness = 0.0;           // 0..1
  LapRecord best;                 // session best lap
  // LMU.
  std::optional<std::string> type_name;
  std::optional<std::string> phase_name;
  std::optional<std::string> flag;
  std::optional<bool> wx_live;
  std::optional<int> laps_total;
  // LMU names its event and session by text (the track name, "RACE1#3"): when set, these are
  // written as "event" and "session" in place of the numbers. An LMU record writes a focused
  // car below 0 as null, and the time of day, which LMU does not report, as null.
  std::optional<std::string> event_name;
  std::optional<std::string> session_name;

  bool is_lmu() const { return session_name.has_value(); }
  bool operator==(const RealtimeUpdate&) const = default;
};

// One car.
struct RealtimeCarUpdate {
  int idx = 0;
  int driver_idx = 0;    // the driver now in the car
  int driver_count = 0;  // drivers of the car
  int gear = 0;          // -1 reverse, 0 neutral, 1.. forward
  double x = 0.0;
  double y = 0.0;
  double yaw = 0.0;
  std::string loc;  // "", "track", "pit", "pitentry", "pitexit"
  int kmh = 0;
  int pos = 0;  // position in the classification
  int cup_pos = 0;
  int track_pos = 0;
  double spline = 0.0;  // position along the lap, 0..1
  int laps = 0;         // completed laps
  int32_t delta = 0;    // live delta, ms
  LapRecord best;
  LapRecord last;
  LapRecord cur;
  // LMU.
  std::optional<bool> lmu;
  std::optional<double> gap_leader;
  std::optional<double> gap_next;
  std::optional<int> laps_leader;
  std::optional<int> laps_next;
  std::optional<int> pitstops;
  std::optional<int> penalties;
  std::optional<std::string> fstat;  // finish status: "", "FINISHED", "DNF", "DQ"
  std::optional<int> grid;           // starting position
  // An LMU record writes the gear (not reported) as null, and a position of 0 as null.

  bool is_lmu() const { return lmu.value_or(false); }
  bool operator==(const RealtimeCarUpdate&) const = default;
};

// One driver of an entry.
struct Driver {
  std::string first;
  std::string last;
  std::string short_name;  // key "short"
  std::string cat;         // acc::DRIVER_CATEGORIES label
  int nat = 0;             // nationality code

  bool operator==(const Driver&) const = default;
};

// One entry.
struct EntryListCar {
  int idx = 0;
  std::optional<int> model;  // ACC model id (acc::CARS); nullopt (null) for LMU
  std::string team;
  int32_t number = 0;  // race number
  int cup = 0;         // cup category id (acc::CUP_CATEGORIES)
  int driver_idx = 0;  // the current driver
  int nat = 0;
  std::vector<Driver> drivers;  // in wire order
  // LMU.
  std::optional<std::string> car_name;  // key "carName"
  std::optional<std::string> brand;
  std::optional<std::string> cls;
  // An LMU entry (one with `cls`) writes its cup, which LMU does not have, as null.
  // LMU: a race number that is not all digits ("12A"), written as "number"; `number` then
  // holds its leading digits (0 when none).
  std::optional<std::string> number_text;

  bool operator==(const EntryListCar&) const = default;
};

// The track. A default-made TrackData is the empty record (no track).
struct TrackData {
  std::string name;
  int32_t id = 0;
  int32_t meters = 0;
  // Camera-set name to its camera names, both in wire order; a set name occurs once.
  std::vector<std::pair<std::string, std::vector<std::string>>> cameras;
  std::vector<std::string> hud;  // HUD page names

  bool operator==(const TrackData&) const = default;
};

// A game event.
struct BroadcastingEvent {
  std::string type = "none";  // acc::EVENT_TYPES label
  std::string msg;
  int32_t time_ms = 0;
  int32_t car = 0;

  bool operator==(const BroadcastingEvent&) const = default;
};

// The event and the session as the race model keys a session: ACC's numbers, LMU's texts.
Record event_id(const RealtimeUpdate& u);
Record session_id(const RealtimeUpdate& u);

Record to_json(const LapRecord& lap);
Record to_json(const RealtimeUpdate& u);
Record to_json(const RealtimeCarUpdate& u);
Record to_json(const Driver& d);
Record to_json(const EntryListCar& e);
Record to_json(const TrackData& t);
Record to_json(const BroadcastingEvent& e);

// googletest prints records as their JSON.
void PrintTo(const LapRecord& r, std::ostream* os);
void PrintTo(const RealtimeUpdate& r, std::ostream* os);
void PrintTo(const RealtimeCarUpdate& r, std::ostream* os);
void PrintTo(const EntryListCar& r, std::ostream* os);
void PrintTo(const TrackData& r, std::ostream* os);
void PrintTo(const BroadcastingEvent& r, std::ostream* os);

}  // namespace overlay
