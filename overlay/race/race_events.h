#pragma once
// The race model's event and incident records, as the snapshot publishes them: one struct per
// kind of event with its keys in their published order (visit()), and the incident record.
// The model keeps them in its rings; the snapshot copies the newest and writes them through the
// same key lists as its other records (state_snapshot_json.cc).
//
// Plain values; no thread-safety of their own (the model keeps its rings under its lock).

#include <cstdint>
#include <string>
#include <variant>

#include "overlay/game/records.h"
#include "overlay/race/penalties.h"

namespace overlay {

// A key that only some records carry: absent (no key at all), null, or a value.
template <typename T>
struct RowKey {
  bool present = false;
  std::optional<T> value;
  void set(std::optional<T> v) {
    present = true;
    value = std::move(v);
  }
};

// "system": a message of the model's own ("Подключено к ACC").
struct SystemEvent {
  std::string msg;

  template <typename V>
  void visit(V& v) const {
    static const std::string type = "system";
    v("type", type);
    v("msg", msg);
  }
};

// A broadcasting event of the game ("green", "over", "penalty", "accident", "best_session",
// ...), with the car's number and, for a penalty message that changed something, its penalty
// event.
struct GameEvent {
  std::string type;
  std::string msg;
  int64_t time_ms = 0;
  int64_t car = 0;
  Record number;  // the car's number, or null without a car
  RowKey<penalties::PenaltyEvent> penalty;

  template <typename V>
  void visit(V& v) const {
    v("type", type);
    v("msg", msg);
    v("timeMs", time_ms);
    v("car", car);
    v("number", number);
    v("penalty", penalty);
  }
};

// "penalty" from the race direction: a change of its penalty list.
struct SitePenaltyEvent {
  int64_t car = -1;  // car index, -1 without a car on track
  Record number;     // the car's number, or the item's
  Record src;        // the item's source as sent, or null
  std::string msg;
  penalties::PenaltyEvent penalty;

  template <typename V>
  void visit(V& v) const {
    static const std::string type = "penalty";
    v("type", type);
    v("car", car);
    v("number", number);
    v("timeMs", int64_t{0});
    v("src", src);
    v("msg", msg);
    v("penalty", penalty);
  }
};

// "dnf": a car retired (teleported to the pits, LMU's DNF or DQ).
struct DnfEvent {
  std::string msg;
  int64_t car = 0;
  Record number;

  template <typename V>
  void visit(V& v) const {
    static const std::string type = "dnf";
    v("type", type);
    v("msg", msg);
    v("car", car);
    v("number", number);
    v("timeMs", int64_t{0});
  }
};

// "pit": a counted pit visit, times in ms, n the car's pit stops.
struct PitEvent {
  int64_t car = 0;
  Record number;
  int64_t lane_ms = 0, stop_ms = 0, n = 0;
  std::string msg;

  template <typename V>
  void visit(V& v) const {
    static const std::string type = "pit";
    v("type", type);
    v("car", car);
    v("number", number);
    v("timeMs", int64_t{0});
    v("laneMs", lane_ms);
    v("stopMs", stop_ms);
    v("n", n);
    v("msg", msg);
  }
};

// "speed": a new session top speed, km/h.
struct SpeedEvent {
  int64_t car = 0;
  Record number;
  int64_t kmh = 0;
  std::string msg;

  template <typename V>
  void visit(V& v) const {
    static const std::string type = "speed";
    v("type", type);
    v("car", car);
    v("number", number);
    v("kmh", kmh);
    v("timeMs", int64_t{0});
    v("msg", msg);
  }
};

// One entry of the event ring: the record with its number and wall-clock time. An event
// object handed to State::push_event from outside is kept as given, its `id` and `at` set in
// it as keys of its own.
struct RaceEvent {
  using Body = std::variant<SystemEvent, GameEvent, SitePenaltyEvent, DnfEvent, PitEvent,
                            SpeedEvent, Record>;
  Body body;
  int64_t id = 0;
  double at = 0.0;  // wall-clock seconds

  template <typename V>
  void visit(V& v) const {
    if (const Record* given = std::get_if<Record>(&body)) {
      v.items(*given);
      return;
    }
    std::visit(
        [&v](const auto& b) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(b)>, Record>) b.visit(v);
        },
        body);
    v("id", id);
    v("at", at);
  }
};

// An accident or penalty of the game, kept for the incident list and its instant replays.
struct Incident {
  int64_t id = 0;    // never reset while the process runs
  std::string type;  // "accident" or "penalty"
  int64_t car = 0;
  Record number;                // the car's number, or null
  std::string name, first;      // the current driver's last and first name, or ""
  std::string msg;              // the event's text, first 120 characters
  int64_t time_ms = 0;          // the event's time
  double session_ms = 0.0;      // the session clock at arrival
  double mono = 0.0, at = 0.0;  // monotonic and wall-clock arrival time, seconds

  template <typename V>
  void visit(V& v) const {
    v("id", id);
    v("type", type);
    v("car", car);
    v("number", number);
    v("name", name);
    v("first", first);
    v("msg", msg);
    v("timeMs", time_ms);
    v("sessionMs", session_ms);
    v("mono", mono);
    v("at", at);
  }
};

// The records above as the snapshot writes them.
Record to_json(const RaceEvent& e);
Record to_json(const Incident& i);

}  // namespace overlay
