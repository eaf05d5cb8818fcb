#pragma once
// Results at the end of a race or qualifying session: the race classification (finishers,
// cars still running, retirements) or the qualifying order by best lap, each row with its gap
// text, built on a command or by itself once the session is over (automatic results). The
// table shown on the overlay is shown(); the last one built, shown or not, is last().
//
// Thread-safety: none of its own. The race model owns it and guards it with the model's lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "overlay/game/game.h"
#include "overlay/race/retirement.h"

namespace overlay {

// A row's driver and matched site pilot (values as the site sent them, null when absent).
struct ResultsDriver {
  std::string first, last, short_name;

  template <typename V>
  void visit(V& v) const {
    v("first", first);
    v("last", last);
    v("short", short_name);
  }
};

struct ResultsKv {
  Record id, first, last;
  std::string avatar;
  Record team, rank, elo;

  template <typename V>
  void visit(V& v) const {
    v("id", id);
    v("first", first);
    v("last", last);
    v("avatar", avatar);
    v("team", team);
    v("rank", rank);
    v("elo", elo);
  }
};

// One row of the table, keys in their published order; `gap` and `place` are set by the table.
struct ResultsRow {
  int64_t idx = 0;
  Record number;  // integer, text or null, as the entry has it
  std::optional<int64_t> model;
  std::string car, brand, cls, team;
  ResultsDriver driver;
  std::optional<ResultsKv> kv;
  int64_t pos = 0, laps = 0;
  std::optional<int64_t> best;  // best lap, ms
  int64_t pits = 0;
  std::optional<int64_t> gained;  // starting position minus position
  std::string dnf;  // the retirement mark's text, or "отключился" for a car that left
  std::string gap;  // "WINNER", "+1.234", "+1 LAP", "DNF", "POLE", ...
  int64_t place = 0;

  template <typename V>
  void visit(V& v) const {
    v("idx", idx);
    v("number", number);
    v("model", model);
    v("car", car);
    v("brand", brand);
    v("cls", cls);
    v("team", team);
    v("driver", driver);
    v("kv", kv);
    v("pos", pos);
    v("laps", laps);
    v("best", best);
    v("pits", pits);
    v("gained", gained);
    v("dnf", dnf);
    v("gap", gap);
    v("place", place);
  }
};

// A results table as the overlay shows it and the site receives it.
struct ResultsTable {
  Record kind = "race";  // "race", or the kind asked for (a qualifying table)
  std::string track;
  std::vector<ResultsRow> rows;
  double at = 0.0;  // wall seconds of the build
  std::string session, event;

  template <typename V>
  void visit(V& v) const {
    v("kind", kind);
    v("track", track);
    v("rows", rows);
    v("at", at);
    v("session", session);
    v("event", event);
  }
  // The published record (written by the snapshot's serialiser, state_snapshot_json.cc).
  Record to_json() const;
};

Record to_json(const ResultsRow& row);

// One car of the table as the model knows it.
struct ResultsCar {
  ResultsRow row;                     // the results row without `gap` and `place`
  std::optional<double> finished_at;  // session ms at the chequered flag; none while running
  int64_t finish_laps = 0;            // lap count frozen at the flag
  Retirement dnf = Retirement::running;
  std::optional<int64_t> pos;          // position of the last update
  int64_t laps = 0;                    // laps of the last update
  std::optional<int64_t> best;         // best lap, ms
  std::optional<int64_t> laps_leader;  // LMU: laps behind the leader
  std::optional<double> gap_leader;    // LMU: seconds behind the leader
};

// What a table is built from.
struct ResultsInput {
  Record kind = "race";  // "race"; any other kind is built as a qualifying table
  bool lmu = false;
  bool checkered = false;           // the race has reached its chequered flag
  std::vector<ResultsCar> cars;     // cars with both an entry and an update
  std::vector<ResultsRow> retired;  // rows of cars that left the race, in car order
  std::string track, session, event;
  double at = 0.0;  // wall seconds of the build
};

// One car as the automatic results see it.
struct ResultsWatchCar {
  Retirement dnf = Retirement::running;
  bool finished = false;
  std::string loc;                   // "track", "pitlane", ...
  double age_s = 0.0;                // seconds since its last update
  std::optional<double> slow_for_s;  // seconds below 5 km/h; none when faster
  std::string cur_type;              // type of its current lap ("lap" on a flying lap)
};

// What one pass of the automatic results looks at.
struct ResultsWatch {
  bool enabled = true;  // `autoResults`
  Record session_key;   // the session on air (null before the first)
  std::optional<int> type, phase;
  bool lmu = false;
  double now = 0.0;      // monotonic
  double over_at = 0.0;  // monotonic time phase 6 was first seen; 0 before
  std::vector<ResultsWatchCar> cars;
};

// The gap text of a time difference in seconds: "+" and exactly three decimals.
std::string results_seconds(double s);

class Results {
 public:
  // A car at rest on track stops counting as running (LMU) after this long.
  static constexpr double STUCK_S = 15.0;
  // Results come anyway (LMU) this long after the session was over.
  static constexpr double LATE_S = 300.0;
  // A car updated this long ago no longer counts as running or flying.
  static constexpr double FRESH_S = 5.0;
  // Qualifying results come once no car has been on a flying lap for this long.
  static constexpr double QUIET_S = 3.0;

  // The table of the input (rows, gap texts, places).
  static ResultsTable table(const ResultsInput& in);

  const std::optional<ResultsTable>& shown() const { return shown_; }
  const std::optional<ResultsTable>& last() const { return last_; }
  // A new table was built: it becomes last().
  void built(const ResultsTable& table) { last_ = table; }
  // Shows table (none hides); a results command or the automatic results of session key
  // mark that session as done for the automatic results.
  void show(std::optional<ResultsTable> table, const Record& session_key) {
    shown_ = std::move(table);
    key_ = session_key;
  }
  // A new session hides the table; last() stays.
  void clear_shown() { shown_.reset(); }

  // One pass of the automatic results: the kind of table to build and show now ("race" or
  // "qualy"), or none. Remembers the quiet time of a qualifying session.
  std::optional<std::string> due(const ResultsWatch& w);

 private:
  std::optional<ResultsTable> shown_;
  std::optional<ResultsTable> last_;
  Record key_ = nullptr;      // the session whose results were built, shown or hidden
  double quiet_since_ = 0.0;  // monotonic; 0 when unset
};

}  // namespace overlay
