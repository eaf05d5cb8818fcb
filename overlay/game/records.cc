/*
 * Turns the game records into ordered JSON values and prints them as text. Each to_json builds its
 * object from the top down, so the order of the assignments is the order of the keys in the
 * output. Session and car updates nest the lap form, and an entry nests its drivers. Small helpers
 * settle how a missing value appears: as null, or as no key at all. The PrintTo overloads send the
 * same JSON through one shared dump.
 */
#include "overlay/game/records.h"

#include <ostream>

namespace overlay {

namespace {

// Null keeps the place of a missing time: the "ms" key stays, and later splits don't move down an
// index.
Record time_or_null(const std::optional<int32_t>& ms) { return ms ? Record(*ms) : Record(nullptr); }

// Tests presence, not value: a set `wx_live` of false or a `penalties` of 0 is still written, and
// only an empty optional drops the key.
template <typename T>
void put_if(Record& out, const char* key, const std::optional<T>& v) {
  if (v) out[key] = *v;
}

// Indent -1 puts everything on one line, and non-ASCII text stays as UTF-8. The replace handler
// writes U+FFFD for invalid UTF-8; the default handler would throw in the middle of a print.
void print_json(const Record& r, std::ostream* os) {
  *os << r.dump(-1, ' ', false, Record::error_handler_t::replace);
}

}  // namespace

// The JSON type varies too: event 3 without a name gives the number 3, while a set name gives a
// string, even if it is empty.
Record event_id(const RealtimeUpdate& u) {
  return u.event_name ? Record(*u.event_name) : Record(u.event);
}

Record session_id(const RealtimeUpdate& u) {
  return u.session_name ? Record(*u.session_name) : Record(u.session);
}

const char* to_text(LapType t) {
  switch (t) {
    case LapType::out:
      return "out";
    case LapType::in:
      return "in";
    // Breaks to the shared return, so a value outside the enumerators also reads "lap".
    case LapType::lap:
      break;
  }
  return "lap";
}

// The match is exact and case-sensitive: "OUT" gives LapType::lap.
LapType lap_type(std::string_view text) {
  if (text == "out") return LapType::out;
  if (text == "in") return LapType::in;
  return LapType::lap;
}

Record to_json(const LapRecord& lap) {
  // Made an array up front so that a lap without splits prints [] and not null.
  Record splits = Record::array();
  for (const auto& s : lap.splits) splits.push_back(time_or_null(s));
  Record out = Record::object();
  out["ms"] = time_or_null(lap.ms);
  out["car"] = lap.car;
  out["driver"] = lap.driver;
  out["splits"] = std::move(splits);
  out["invalid"] = lap.invalid;
  out["validForBest"] = lap.valid_for_best;
  out["type"] = to_text(lap.type);
  return out;
}

Record to_json(const RealtimeUpdate& u) {
  Record out = Record::object();
  const bool lmu = u.is_lmu();
  out["event"] = event_id(u);
  out["session"] = session_id(u);
  out["type"] = u.type;
  out["phase"] = u.phase;
  out["sessionTime"] = u.session_time;
  out["sessionEndTime"] = u.session_end_time;
  // Both conditions count: -1 becomes null for LMU but stays -1 for ACC, and car 0 is written as 0
  // for both.
  out["focused"] = lmu && u.focused < 0 ? Record(nullptr) : Record(u.focused);
  out["camSet"] = u.cam_set;
  out["cam"] = u.cam;
  out["hud"] = u.hud;
  out["replay"] = u.replay;
  put_if(out, "replayTime", u.replay_time);
  put_if(out, "replayRemaining", u.replay_remaining);
  out["timeOfDay"] = lmu ? Record(nullptr) : Record(u.time_of_day);
  out["ambient"] = u.ambient ? Record(*u.ambient) : Record(nullptr);
  out["trackTemp"] = u.track_temp ? Record(*u.track_temp) : Record(nullptr);
  out["clouds"] = u.clouds;
  out["rain"] = u.rain;
  out["wetness"] = u.wetness;
  out["best"] = to_json(u.best);
  put_if(out, "typeName", u.type_name);
  put_if(out, "phaseName", u.phase_name);
  put_if(out, "flag", u.flag);
  put_if(out, "wxLive", u.wx_live);
  put_if(out, "lapsTotal", u.laps_total);
  return out;
}

Record to_json(const RealtimeCarUpdate& u) {
  Record out = Record::object();
  out["idx"] = u.idx;
  out["driverIdx"] = u.driver_idx;
  out["driverCount"] = u.driver_count;
  const bool lmu = u.is_lmu();
  out["gear"] = lmu ? Record(nullptr) : Record(u.gear);
  out["x"] = u.x;
  out["y"] = u.y;
  out["yaw"] = u.yaw;
  out["loc"] = u.loc;
  out["kmh"] = u.kmh;
  // Without the LMU test, ACC's 0 would be lost as well; "cupPos" below is written as it stands
  // for both games.
  out["pos"] = lmu && u.pos == 0 ? Record(nullptr) : Record(u.pos);
  out["cupPos"] = u.cup_pos;
  out["trackPos"] = lmu && u.track_pos == 0 ? Record(nullptr) : Record(u.track_pos);
  out["spline"] = u.spline;
  out["laps"] = u.laps;
  out["delta"] = u.delta;
  out["best"] = to_json(u.best);
  out["last"] = to_json(u.last);
  out["cur"] = to_json(u.cur);
  put_if(out, "lmu", u.lmu);
  put_if(out, "gapLeader", u.gap_leader);
  put_if(out, "gapNext", u.gap_next);
  put_if(out, "lapsLeader", u.laps_leader);
  put_if(out, "lapsNext", u.laps_next);
  put_if(out, "pitstops", u.pitstops);
  put_if(out, "penalties", u.penalties);
  put_if(out, "fstat", u.fstat);
  put_if(out, "grid", u.grid);
  return out;
}

Record to_json(const Driver& d) {
  Record out = Record::object();
  out["first"] = d.first;
  out["last"] = d.last;
  out["short"] = d.short_name;
  out["cat"] = d.cat;
  out["nat"] = d.nat;
  return out;
}

Record to_json(const EntryListCar& e) {
  Record drivers = Record::array();
  for (const auto& d : e.drivers) drivers.push_back(to_json(d));
  Record out = Record::object();
  out["idx"] = e.idx;
  out["model"] = e.model ? Record(*e.model) : Record(nullptr);
  out["team"] = e.team;
  out["number"] = e.number_text ? Record(*e.number_text) : Record(e.number);
  // An entry has no is_lmu(), so the presence of `cls` decides here.
  out["cup"] = e.cls ? Record(nullptr) : Record(e.cup);
  out["driverIdx"] = e.driver_idx;
  out["nat"] = e.nat;
  out["drivers"] = std::move(drivers);
  put_if(out, "carName", e.car_name);
  put_if(out, "brand", e.brand);
  put_if(out, "cls", e.cls);
  return out;
}

Record to_json(const TrackData& t) {
  Record cameras = Record::object();
  // Assigning by key means a repeated set name would replace the earlier camera list.
  for (const auto& [set, names] : t.cameras) cameras[set] = names;
  Record out = Record::object();
  out["name"] = t.name;
  out["id"] = t.id;
  out["meters"] = t.meters;
  out["cameras"] = std::move(cameras);
  out["hud"] = t.hud;
  return out;
}

Record to_json(const BroadcastingEvent& e) {
  Record out = Record::object();
  out["type"] = e.type;
  out["msg"] = e.msg;
  out["timeMs"] = e.time_ms;
  out["car"] = e.car;
  return out;
}

// googletest finds these by argument-dependent lookup, so they have to stay in the records'
// namespace.
void PrintTo(const LapRecord& r, std::ostream* os) { print_json(to_json(r), os); }
void PrintTo(const RealtimeUpdate& r, std::ostream* os) { print_json(to_json(r), os); }
void PrintTo(const RealtimeCarUpdate& r, std::ostream* os) { print_json(to_json(r), os); }
void PrintTo(const EntryListCar& r, std::ostream* os) { print_json(to_json(r), os); }
void PrintTo(const TrackData& r, std::ostream* os) { print_json(to_json(r), os); }
void PrintTo(const BroadcastingEvent& r, std::ostream* os) { print_json(to_json(r), os); }

}  // namespace overlay
