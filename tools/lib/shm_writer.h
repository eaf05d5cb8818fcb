#pragma once
// ShmWriter: a stand-in for ACC's three shared-memory pages, for tests and for the shm-writer
// program. It creates the pages "physics", "graphics" and "static" as POSIX shared-memory
// objects named as the reader derives them ("/<prefix>acpmf_physics", ...), zero-filled at
// their full sizes (800, 1588, 820 bytes; status 0 reads as "off"), and writes fields by name.
// It can also shrink, remove and recreate a page under a reader, and play a script of field
// values over time.
//
// The writer knows the layout from a field table of its own (names, kinds and counts in the
// published order, offsets laid out here with 4-byte packing), on purpose independent of
// overlay/shm.h, so that a shared mistake cannot hide.
//
// Script: JSON lines, one step each (blank lines and lines starting with '#' are skipped):
//   {"t": 0.5, "page": "graphics", "field": "status", "value": 2}
//   {"t": 0.5, "page": "physics", "set": {"fuel": 41.5, "gear": 3}}
//   {"t": 9, "page": "graphics", "size": 200}      shrink (or grow) the page to 200 bytes
//   {"t": 9, "page": "static", "remove": true}      remove the page
//   {"t": 9, "page": "static", "create": true}      create it again, zero-filled
//   {"t": 0, "laps": {"lap_ms": [20000, 19000], "laps": 3}}   drive laps (LapPlan, below)
// t: seconds from the start of the play. Numbers go into i32 and f32 fields, texts into text
// fields, lists into array fields (from the first element; a list of lists for [60][3]).
// A step that writes physics or graphics fields but not packetId raises that page's packetId
// by one, as the game does with every frame.
//
// Thread-safety: every member is safe to call from any thread; play() runs on the thread
// "shm-writer", which stop() (and the destructor) joins. The destructor removes the pages.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tools {

class ShmWriter {
 public:
  using Json = nlohmann::ordered_json;

  enum class Kind { i32, f32, text };
  struct Field {
    std::string name;
    Kind kind;
    int count;  // elements (code units for a text)
    int offset;
  };
  struct Layout {
    std::string page;     // "physics", "graphics", "static"
    std::string mapping;  // ACC's mapping name
    int size;
    std::vector<Field> fields;
    const Field* find(const std::string& name) const;
  };
  // The three layouts, in the order physics, graphics, static.
  static const std::vector<Layout>& layouts();

  struct Step {
    double t = 0;
    std::string page;
    Json set = Json::object();  // field -> value
    std::optional<int> size;
    bool remove = false;
    bool create = false;
  };
  // One script line; an error text for a line that is not a step.
  static std::optional<Step> parse_step(const std::string& line, std::string& error);
  // A whole script; stops at the first bad line (error names its number).
  static std::optional<std::vector<Step>> parse_script(const std::string& text, std::string& error);

  // A drive round a closed track (a stadium: two straights joined by two half circles, the
  // line at the start of the main straight, driven anticlockwise), written frame by frame:
  // normalizedCarPosition, completedLaps, iCurrentTime, iLastTime, iBestTime, isValidLap,
  // isInPitLane/isInPit, the world coordinates of the own car and of the other cars
  // (carCoordinates, carID, activeCars, playerCarID), and speed, pedals, gear and fuel. The
  // static page names car, track, length and driver. JSON keys of the script form are the
  // field names below.
  struct LapPlan {
    std::string car = "ferrari_296_gt3";
    std::string track = "monza";
    double length_m = 1200;             // the closed track's length
    std::vector<int> lap_ms = {20000};  // the time of lap 1, 2, ...; the last one repeats
    int laps = 3;                       // full laps to drive, after which 1 s more is written
    double start = 0;                   // lap fraction of the start (0: on the line)
    int hz = 30;                        // frames a second of game time
    std::vector<int> invalid;           // laps driven invalid (from their middle on)
    int pit = 0;                        // a lap that ends in the pit lane (0: none); the next
                                        // lap starts in it (isInPitLane from 0.92 to 0.08)
    int cars = 0;                       // other cars, spaced evenly behind the own car
    double spread_m = 0;                // their lateral spread about the racing line
    double width_m = 12;                // the road drawn about the racing line; the other
                                        // cars keep half a car (0.6 m) inside its edges
    int pit_every = 0;                  // other car j takes the pit lane at the line
                                        // crossings m with (m + j) % pit_every == 0 (0: never)
    double pit_offset_m = 15;           // the pit lane's distance right of the main straight
    int player_id = 7;                  // playerCarID; the own car sits in slot player_slot
    int player_slot = 0;
    int session = 2;  // graphics session (2: RACE)
    int session_index = 0;
    std::string driver = "Иван Петров";
    Json to_json() const;
  };
  // A plan from its JSON form (missing keys keep their defaults); an error text otherwise.
  static std::optional<LapPlan> parse_plan(const Json& j, std::string& error);
  // The world position (x, z) at lap fraction u, `lateral` metres left of the racing line.
  static std::array<double, 2> track_point(const LapPlan& plan, double u, double lateral);
  // A drawn edge of the road at lap fraction u: side +1 the left one, -1 the right one (the
  // pit lane's side).
  static std::array<double, 2> edge_point(const LapPlan& plan, double u, int side);
  // How far left of the racing line other car number `other` (1, 2, ...) drives when it has
  // done laps_done laps (its lap fraction is the fractional part).
  static double other_lateral(const LapPlan& plan, int other, double laps_done);
  static constexpr double HALF_CAR = 0.6;
  // The steps of a plan, from t0 on.
  static std::vector<Step> lap_steps(const LapPlan& plan, double t0 = 0);

  // Creates the three pages under prefix (KV_SHM_PREFIX of the reader). Throws
  // std::runtime_error when a page cannot be created.
  explicit ShmWriter(std::string prefix);
  ~ShmWriter();
  ShmWriter(const ShmWriter&) = delete;
  ShmWriter& operator=(const ShmWriter&) = delete;

  const std::string& prefix() const { return prefix_; }
  // The POSIX object name of a page ("/<prefix>acpmf_graphics").
  std::string object_name(const std::string& page) const;

  // Writes one field (value as in a script). An error text for an unknown page or field, a
  // value of the wrong kind, or a removed page.
  std::optional<std::string> set(const std::string& page, const std::string& field,
                                 const Json& value);
  // Several fields of one page, then the packetId raise of the script rule.
  std::optional<std::string> set_all(const std::string& page, const Json& fields);
  // Raises the page's packetId by one.
  void bump(const std::string& page);
  void resize(const std::string& page, int size);
  void remove(const std::string& page);
  void create(const std::string& page);
  // Applies one step now.
  std::optional<std::string> apply(const Step& step);

  // Plays steps on a thread of its own, each at its time (divided by speedup) from now.
  void play(std::vector<Step> steps, double speedup = 1.0);
  // True once a play has applied its last step.
  bool played() const;
  void stop();

 private:
  int index_(const std::string& page) const;
  void open_(int i);

  const std::string prefix_;
  mutable std::mutex mu_;
  std::array<int, 3> fd_{-1, -1, -1};  // guarded by mu_
  std::condition_variable cv_;
  bool stop_ = false;    // guarded by mu_
  bool played_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tools
