#pragma once
// The two WebUI answers of a poll (sessionInfo and standings) as typed records holding exactly
// the fields the translation reads, each as the JSON value the game sent (its kind kept, so
// that the converters of lmu.h read a boolean, a text or a missing field as they would from
// the parsed JSON). `AnswerReader` fills them straight from the bytes of a reply; `info_of` and
// `standings_of` fill them from JSON already parsed (the tests, and the reader's careful path).
//
// Decoding a body: a leading byte-order mark is skipped, an empty body is JSON null, invalid
// UTF-8 is replaced, and lists and objects may nest at most base::MAX_JSON_DEPTH levels. The
// fast path parses with simdjson; a body it refuses, or one with a value the fast path does not
// hold (a list or an object where a text is read, a lone surrogate escape, a number out of
// range), is decoded as before: repaired, parsed with the depth limit and converted, so that
// both paths give the same records.
//
// Thread-safety: an AnswerReader belongs to one thread (lmu-poll); the texts of the records it
// fills point into its buffers and stay valid until its next read of the same answer.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "overlay/game/records.h"

namespace overlay {
namespace lmu {

// The highest slot id a row may carry: the car index the race model and the game commands
// address (0..65535). Rows with another slot are left out when the standings are read, and a
// slot counts once (its first row).
inline constexpr int MAX_SLOT = 65535;
// The most cars a poll keeps. Real grids hold up to about 60 cars; this leaves room for any
// the game runs while it bounds what a broken or hostile WebUI can make the client, the race
// model and every snapshot hold. The rule: rows are taken in reply order, and once MAX_CARS
// slots are taken every later row is refused (left out, as a row without a slot is). The
// translation keeps the same bound for the cars it still lists after they vanished (the
// oldest sightings go first).
inline constexpr std::size_t MAX_CARS = 256;

// The most bytes read of a WebUI answer, by route: a longer body is cut there, so that no
// answer makes the client hold or parse more than this (a cut body is not JSON, except that
// the standings keep the rows complete before the cut). Real answers are a small part of it.
inline constexpr std::size_t INFO_BYTES = 1 << 20;       // sessionInfo
inline constexpr std::size_t STANDINGS_BYTES = 4 << 20;  // standings
inline constexpr std::size_t SMALL_BYTES = 64 << 10;     // focus, activeCamera
inline constexpr std::size_t FETCH_BYTES = 4 << 20;      // getAllVehicles, trackmap
// The bound of the answer on a path or URL, by the route it ends with.
std::size_t answer_bytes(std::string_view path);

// A standings body of this many bytes or more is cut after its first MAX_CARS rows before it
// is parsed (rows_cut): it is far more than a grid (60 real cars are about 55 kB, MAX_CARS of
// them about 240 kB) and may hold many thousand rows. A shorter body is parsed whole, once:
// a scan before the parse would cost a normal poll more than the parse itself, and a parse of
// under 512 KiB holds at most about 7 MB whatever the body holds.
inline constexpr std::size_t SCAN_BYTES = 512 << 10;

// Where a standings body is cut: after its first `max_rows` elements, or, when the body was cut
// short (at STANDINGS_BYTES) inside the list, after its last complete element. The rows beyond
// are refused without being parsed; the body up to the cut, closed with "]", is read in its
// place. None when the body is not a list, or its list ends within `max_rows` elements, or it
// ends inside the list without being cut short: it is read as it is. Only brackets and texts
// are followed here; the parser judges the rest.
std::optional<std::size_t> rows_cut(std::string_view body, std::size_t max_rows, bool cut_short);

// One JSON value as the translation reads it, in 16 bytes: a kind and the one payload it has
// (a text as a pointer and a length, so that a row of them stays small).
struct Value {
  enum class Kind : uint8_t { absent, null, boolean, integer, number, text, other };
  Kind kind = Kind::absent;
  bool flag = false;         // boolean
  bool is_unsigned = false;  // integer: above INT64_MAX, read with u()
  uint32_t len_ = 0;         // text, other: the length
  union {
    int64_t i = 0;      // integer; when is_unsigned, the bits of u()
    double num_;        // number
    const char* text_;  // text, other
  };

  static Value integer_of(int64_t v, bool above_int64 = false) {
    Value out;
    out.kind = Kind::integer;
    out.is_unsigned = above_int64;
    out.i = v;
    return out;
  }
  static Value number_of(double v) {
    Value out;
    out.kind = Kind::number;
    out.num_ = v;
    return out;
  }
  // `k` is text or other; the bytes stay where they are.
  static Value text_of(std::string_view t, Kind k = Kind::text) {
    Value out;
    out.kind = k;
    out.text_ = t.data();
    out.len_ = static_cast<uint32_t>(t.size());
    return out;
  }

  // An integer above INT64_MAX (is_unsigned).
  uint64_t u() const { return static_cast<uint64_t>(i); }
  // An integer or a number as a double; 0 for another kind.
  double d() const {
    if (kind == Kind::number) return num_;
    if (kind == Kind::integer)
      return is_unsigned ? static_cast<double>(u()) : static_cast<double>(i);
    return 0.0;
  }
  // A text, or the compact JSON of an other; "" for another kind.
  std::string_view s() const {
    return kind == Kind::text || kind == Kind::other ? std::string_view(text_, len_)
                                                     : std::string_view();
  }

  bool present() const { return kind != Kind::absent; }
  bool is_true() const { return kind == Kind::boolean && flag; }
  bool is_integer() const { return kind == Kind::integer; }
  bool operator==(const Value& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
      case Kind::boolean:
        return flag == o.flag;
      case Kind::integer:
        return is_unsigned == o.is_unsigned && i == o.i;
      case Kind::number:
        return num_ == o.num_;
      case Kind::text:
      case Kind::other:
        return s() == o.s();
      default:
        return true;
    }
  }
};
static_assert(sizeof(Value) == 16);

// The fields of sessionInfo the translation reads.
struct Info {
  Value track_name;    // trackName
  Value session;       // session
  Value event_time;    // currentEventTime
  Value end_time;      // endEventTime
  Value game_phase;    // gamePhase
  Value max_laps;      // maximumLaps
  Value lap_distance;  // lapDistance
  Value ambient_temp;  // ambientTemp
  Value track_temp;    // trackTemp
  Value dark_cloud;    // darkCloud
  Value raining;       // raining
  Value path_wetness;  // averagePathWetness

  bool operator==(const Info&) const = default;
};

// The fields of one standings row the translation and the bridge read.
struct Row {
  Value slot_id;              // slotID
  Value position;             // position
  Value car_class;            // carClass
  Value driver_name;          // driverName
  Value vehicle_name;         // vehicleName
  Value vehicle_file;         // vehicleFilename
  Value team;                 // fullTeamName
  Value car_number;           // carNumber
  Value pit_state;            // pitState
  Value in_garage;            // inGarageStall
  Value pitting;              // pitting
  Value laps_completed;       // lapsCompleted
  Value finish_status;        // finishStatus
  Value velocity;             // carVelocity.velocity
  Value vel_x, vel_y, vel_z;  // carVelocity.x, .y, .z
  Value pos_x, pos_z;         // carPosition.x, .z
  Value qualification;        // qualification
  Value lap_distance;         // lapDistance
  Value best_lap;             // bestLapTime
  Value best_s1, best_s2;     // bestLapSectorTime1, 2
  Value last_lap;             // lastLapTime
  Value last_s1, last_s2;     // lastSectorTime1, 2
  Value into_lap;             // timeIntoLap
  Value cur_s1, cur_s2;       // currentSectorTime1, 2
  Value behind_leader;        // timeBehindLeader
  Value behind_next;          // timeBehindNext
  Value laps_leader;          // lapsBehindLeader
  Value laps_next;            // lapsBehindNext
  Value pitstops;             // pitstops
  Value penalties;            // penalties
  Value has_focus;            // hasFocus
  Value player;               // player

  bool operator==(const Row&) const = default;
};

// The standings: the rows that are objects with a slot (`slotID` a whole number 0..MAX_SLOT),
// the first row of each slot, in reply order, at most MAX_CARS of them (a reply that is not a
// list has none).
struct Standings {
  std::vector<Row> rows;
  bool operator==(const Standings&) const = default;
};

// Texts of values converted from parsed JSON live here (lists and objects as compact JSON).
using TextArena = std::deque<std::string>;

Value value_of(const Record& v, TextArena& arena);
// None when `info` is not an object.
bool info_of(const Record& info, Info& out, TextArena& arena);
// Rows that are not objects, rows without a slot and later rows of a slot are left out;
// anything but a list gives no rows.
void standings_of(const Record& rows, Standings& out, TextArena& arena);

class AnswerReader {
 public:
  AnswerReader();
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  enum class Got : uint8_t {
    ok,        // the answer is read
    not_json,  // the body is not JSON, or nests too deep
    other,     // JSON of another shape (sessionInfo that is not an object)
  };
  // Bytes that may be read past the end of a body said to be padded (they are never used).
  static constexpr std::size_t PADDING = 64;

  // A sessionInfo body. `padded`: PADDING readable bytes follow the body, so that it is
  // parsed where it is instead of in a copy.
  Got read_info(std::string_view body, Info& out, bool padded = false);
  // A standings body: a list of rows; JSON of any other shape gives no rows. Only its first
  // MAX_CARS elements are read: the rows beyond are refused. A body cut short, one of
  // SCAN_BYTES or more, and one the fast path refuses whole are cut there first (rows_cut), so
  // that nothing beyond is parsed; a shorter body the fast path takes is parsed whole once.
  Got read_standings(std::string_view body, Standings& out, bool padded = false);

  // How many bodies went the careful way (for the tests and the benchmark).
  uint64_t careful_reads() const { return careful_; }

 private:
  struct Fast;
  // Cuts `body` after its first MAX_CARS rows into cut_ (padded) when rows_cut finds a cut.
  bool cut_rows_(std::string_view& body, bool& padded, bool cut_short);
  // The fast path of the standings: false when it does not take the body.
  bool read_rows_fast_(std::string_view body, bool padded, Standings& out);

  std::unique_ptr<Fast> info_fast_, rows_fast_;
  Record info_json_, rows_json_;  // the careful path's parsed bodies
  std::vector<bool> taken_;       // the slots of the rows kept, while the standings are read
  std::string cut_;               // a standings body cut after its first rows, padded
  TextArena info_arena_, rows_arena_;
  uint64_t careful_ = 0;
};

}  // namespace lmu
}  // namespace overlay
