#pragma once
// The published view of the race model as typed values: State::snapshot() copies what it needs
// into a Snapshot under the model's lock, and the caller serialises it after the lock is gone,
// straight into bytes (bytes()), or as a JSON record (to_json()) where a record is wanted (the
// pilot view, tests). Both forms come from one list of keys per struct (visit()), so they
// cannot drift apart: bytes() equals to_json() dumped compactly with bad UTF-8 replaced.
//
// Values the model keeps as JSON records (page settings, results, the site's briefing, ...)
// are copied as they are and written as their JSON value. A Snapshot shares nothing with the
// model; it is a plain value that any one thread may read.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "overlay/game/game.h"
#include "overlay/race/penalties.h"
#include "overlay/race/presets.h"
#include "overlay/race/race_events.h"
#include "overlay/race/results.h"
#include "overlay/race/retirement.h"
#include "overlay/race/roster.h"

namespace base {
class JsonWriter;
}

namespace overlay {

using Splits = std::vector<std::optional<int64_t>>;     // first three sector times, ms
using Splits3 = std::array<std::optional<int64_t>, 3>;  // best sector times, ms

// The penalty presentation of a car (row keys pens, penList, penaltyState,
// pendingPenaltySeconds, pendingPenaltyTypes, is_dsq).
using CarPenalties = penalties::Presentation;

// The last counted pit visit of a car: time in the lane and stopped, ms; the game's lap
// count at the exit; the car's pit stops then.
struct PitVisit {
  int64_t lane_ms = 0, stop_ms = 0, lap = 0, n = 0;

  bool operator==(const PitVisit&) const = default;
  template <typename V>
  void visit(V& v) const;
};

// The session's top speed, km/h, and the car index that holds it.
struct TopSpeed {
  int64_t kmh = 0, car = 0;

  bool operator==(const TopSpeed&) const = default;
  template <typename V>
  void visit(V& v) const;
};

// The shutter transition the pages play: raised with a new id, of kind "driver" or "replay"
// ("" before the first).
struct Transition {
  int64_t id = 0;
  std::string kind;

  bool operator==(const Transition&) const = default;
  template <typename V>
  void visit(V& v) const;
};

// The records above as the snapshot writes them.
Record to_json(const PitVisit& p);
Record to_json(const TopSpeed& t);
Record to_json(const Transition& t);

// The matched site pilot of a row; values as the site sent them (null when absent).
struct SnapshotKv {
  Record id, first, last, short_name;
  std::string avatar;
  Record elo, rank, team, country;

  template <typename V>
  void visit(V& v) const;
};

struct SnapshotDriver {
  std::string first, last, short_name, cat;

  template <typename V>
  void visit(V& v) const;
};

// One standings row.
struct SnapshotRow {
  int64_t idx = 0;
  std::optional<int64_t> pos, cup_pos;
  Record number;  // integer, text or null, as the entry has it
  std::optional<int64_t> model;
  std::string car, brand, cls, cup, team;
  SnapshotDriver driver;
  int64_t crew = 1;
  int64_t laps = 0;
  double spline = 0.0;
  std::string loc;
  int64_t kmh = 0;
  std::optional<int64_t> gear;
  int64_t delta = 0;
  std::optional<int64_t> best, last, cur;
  bool last_invalid = false, cur_invalid = false;
  Splits last_splits, cur_splits;
  std::string cur_type;
  Splits3 best_splits;
  int64_t pits = 0;
  std::optional<int64_t> gained;
  double x = 0.0, y = 0.0;
  bool stale = false;
  int64_t age_ms = 0;
  Retirement dnf = Retirement::running;
  bool finished = false;
  CarPenalties penalties;
  std::optional<int64_t> vmax;
  std::optional<PitVisit> last_pit;
  std::optional<int64_t> pit_lane_ms, pit_stop_ms;
  std::optional<SnapshotKv> kv;
  // Gaps: which keys a row carries depends on the session and the row's place.
  RowKey<int64_t> laps_down;
  RowKey<double> gap_leader, interval;
  RowKey<int64_t> interval_laps;
  RowKey<double> gap_class;
  RowKey<int64_t> laps_class;
  RowKey<double> gap_best;

  template <typename V>
  void visit(V& v) const;
};

// Names and values written as one JSON object, keys in this order.
template <typename T>
using NamedValues = std::vector<std::pair<std::string, T>>;

struct SnapshotTrack {
  std::string name;
  int64_t meters = 0;
  NamedValues<std::vector<std::string>> cameras;  // camera set -> camera names
  std::vector<std::string> hud;                   // HUD page names

  template <typename V>
  void visit(V& v) const;
};

struct SnapshotBestLap {
  std::optional<int64_t> ms, car;
  Splits splits;

  template <typename V>
  void visit(V& v) const;
};

struct SnapshotSession {
  std::string type;
  std::optional<int64_t> type_id;
  std::string phase;
  std::optional<int64_t> phase_id;
  double time_ms = 0.0;
  std::optional<double> left_ms;
  std::optional<int64_t> focused;
  std::string cam_set, cam, hud;
  bool replay = false;
  std::optional<int64_t> ambient, track_temp;  // °C
  std::optional<double> rain, wetness, clouds, time_of_day;
  bool wx_live = false;
  std::optional<int64_t> laps_total;
  Record wx;  // the shared-memory weather without its time stamp, or null
  SnapshotBestLap best;
  Splits3 best_splits;
  std::optional<TopSpeed> vmax;

  template <typename V>
  void visit(V& v) const;
};

struct Snapshot {
  bool connected = false;
  bool readonly = false;
  std::string error;
  std::string game;
  std::string game_mode;
  SnapshotTrack track;
  SnapshotSession session;
  std::vector<SnapshotRow> cars;
  std::vector<RaceEvent> events;                        // the newest 10
  std::vector<penalties::PenaltyEvent> penalty_events;  // the newest 40
  // The page settings: the model's published copy, shared read-only.
  std::shared_ptr<const Record> ui;
  RosterStatus korvelta;
  std::string director;
  std::string site;
  std::string flag;   // "fcy" during a flag test, else the flag of the flag feed's view
  Record flag_next;   // the announced next flag as the site or race control sent it, or null
  Record flag_limit;  // the speed limit as sent, or null
  std::string flag_src;
  Record briefing = Record::object();
  std::vector<PresetInfo> presets;
  std::string preset;
  Transition transition;
  std::vector<Incident> incidents;  // the newest 12
  int64_t map_ver = 0;
  Record replay_status;
  std::optional<ResultsTable> results;  // the table on screen
  Record results_saved;
  std::vector<std::string> windows;

  template <typename V>
  void visit(V& v) const;

  Record to_json() const;
  // The compact JSON bytes, as to_json() dumped with bad UTF-8 replaced.
  std::string bytes() const;
  void write(base::JsonWriter& w) const;
};

// ---- Keys, in the order the pages read them ----

// An empty JSON object that lives as long as the program.
const Record& empty_object_record();

template <typename V>
void PitVisit::visit(V& v) const {
  v("laneMs", lane_ms);
  v("stopMs", stop_ms);
  v("lap", lap);
  v("n", n);
}

template <typename V>
void TopSpeed::visit(V& v) const {
  v("kmh", kmh);
  v("car", car);
}

template <typename V>
void Transition::visit(V& v) const {
  v("id", id);
  v("kind", kind);
}

template <typename V>
void SnapshotKv::visit(V& v) const {
  v("id", id);
  v("first", first);
  v("last", last);
  v("short", short_name);
  v("avatar", avatar);
  v("elo", elo);
  v("rank", rank);
  v("team", team);
  v("country", country);
}

template <typename V>
void SnapshotDriver::visit(V& v) const {
  v("first", first);
  v("last", last);
  v("short", short_name);
  v("cat", cat);
}

template <typename V>
void SnapshotRow::visit(V& v) const {
  v("idx", idx);
  v("pos", pos);
  v("cupPos", cup_pos);
  v("number", number);
  v("model", model);
  v("car", car);
  v("brand", brand);
  v("cls", cls);
  v("cup", cup);
  v("team", team);
  v("driver", driver);
  v("crew", crew);
  v("laps", laps);
  v("spline", spline);
  v("loc", loc);
  v("kmh", kmh);
  v("gear", gear);
  v("delta", delta);
  v("best", best);
  v("last", last);
  v("cur", cur);
  v("lastInvalid", last_invalid);
  v("curInvalid", cur_invalid);
  v("lastSplits", last_splits);
  v("curSplits", cur_splits);
  v("curType", cur_type);
  v("bestSplits", best_splits);
  v("pits", pits);
  v("gained", gained);
  v("x", x);
  v("y", y);
  v("stale", stale);
  v("ageMs", age_ms);
  v("dnf", to_text(dnf));
  v("finished", finished);
  penalties.visit(v);
  v("vmax", vmax);
  v("lastPit", last_pit);
  v("pitLaneMs", pit_lane_ms);
  v("pitStopMs", pit_stop_ms);
  v("kv", kv);
  v("lapsDown", laps_down);
  v("gapLeader", gap_leader);
  v("interval", interval);
  v("intervalLaps", interval_laps);
  v("gapClass", gap_class);
  v("lapsClass", laps_class);
  v("gapBest", gap_best);
}

template <typename V>
void SnapshotTrack::visit(V& v) const {
  v("name", name);
  v("meters", meters);
  v("cameras", cameras);
  v("hud", hud);
}

template <typename V>
void SnapshotBestLap::visit(V& v) const {
  v("ms", ms);
  v("car", car);
  v("splits", splits);
}

template <typename V>
void SnapshotSession::visit(V& v) const {
  v("type", type);
  v("typeId", type_id);
  v("phase", phase);
  v("phaseId", phase_id);
  v("timeMs", time_ms);
  v("leftMs", left_ms);
  v("focused", focused);
  v("camSet", cam_set);
  v("cam", cam);
  v("hud", hud);
  v("replay", replay);
  v("ambient", ambient);
  v("trackTemp", track_temp);
  v("rain", rain);
  v("wetness", wetness);
  v("clouds", clouds);
  v("timeOfDay", time_of_day);
  v("wxLive", wx_live);
  v("lapsTotal", laps_total);
  v("wx", wx);
  v("best", best);
  v("bestSplits", best_splits);
  v("vmax", vmax);
}

template <typename V>
void Snapshot::visit(V& v) const {
  v("connected", connected);
  v("readonly", readonly);
  v("error", error);
  v("game", game);
  v("gameMode", game_mode);
  v("track", track);
  v("session", session);
  v("cars", cars);
  v("events", events);
  v("penaltyEvents", penalty_events);
  v("ui", ui ? *ui : empty_object_record());
  v("korvelta", korvelta);
  v("director", director);
  v("site", site);
  v("flag", flag);
  v("flagNext", flag_next);
  v("flagLimit", flag_limit);
  v("flagSrc", flag_src);
  v("briefing", briefing);
  v("presets", presets);
  v("preset", preset);
  v("transition", transition);
  v("incidents", incidents);
  v("mapVer", map_ver);
  v("replayStatus", replay_status);
  v("results", results);
  v("resultsSaved", results_saved);
  v("windows", windows);
}

}  // namespace overlay
