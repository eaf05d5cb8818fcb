/*
 * Publishes three pages of racing telemetry (physics, graphics, static) as POSIX shared memory
 * objects and fills them field by field from JSON. Text tables give each field's offset, and the
 * setters check names and values against them before writing. A script becomes a list of timed
 * steps: single page changes, or a lap plan that is expanded into a simulated drive on an oval
 * track. play() applies the steps in time order on its own thread, while direct calls may write to
 * the same pages. The mutex guards the page descriptors and the player's flags, so it has to be
 * free whenever a step is applied or the thread is joined.
 */
#include "tools/lib/shm_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "base/thread.h"

namespace tools {

namespace {

// The published layouts as lines "<kind> <name> [count]": i = int32, f = float, t = UTF-16
// text of count code units.
const char* const PHYSICS_FIELDS = R"(
i packetId
f gas
f brake
f fuel
i gear
i rpms
f steerAngle
f speedKmh
f velocity 3
f accG 3
f wheelSlip 4
f wheelLoad 4
f wheelsPressure 4
f wheelAngularSpeed 4
f tyreWear 4
f tyreDirtyLevel 4
f tyreCoreTemperature 4
f camberRAD 4
f suspensionTravel 4
f drs
f tc
f heading
f pitch
f roll
f cgHeight
f carDamage 5
i numberOfTyresOut
i pitLimiterOn
f abs
f kersCharge
f kersInput
i autoShifterOn
f rideHeight 2
f turboBoost
f ballast
f airDensity
f airTemp
f roadTemp
f localAngularVel 3
f finalFF
f performanceMeter
i engineBrake
i ersRecoveryLevel
i ersPowerLevel
i ersHeatCharging
i ersIsCharging
f kersCurrentKJ
i drsAvailable
i drsEnabled
f brakeTemp 4
f clutch
f tyreTempI 4
f tyreTempM 4
f tyreTempO 4
i isAIControlled
f tyreContactPoint 12
f tyreContactNormal 12
f tyreContactHeading 12
f brakeBias
f localVelocity 3
i P2PActivations
i P2PStatus
i currentMaxRpm
f mz 4
f fx 4
f fy 4
f slipRatio 4
f slipAngle 4
i tcinAction
i absInAction
f suspensionDamage 4
f tyreTemp 4
f waterTemp
f brakePressure 4
i frontBrakeCompound
i rearBrakeCompound
f padLife 4
f discLife 4
i ignitionOn
i starterEngineOn
i isEngineRunning
f kerbVibration
f slipVibrations
f gVibrations
f absVibrations
)";

// packetId has to stay the first line here and in the physics table, because bump() counts it up
// at offset 0. carID has room for 60 cars and carCoordinates for their 60 * 3 floats, which is
// where the limit on cars in parse_plan() comes from.
const char* const GRAPHICS_FIELDS = R"(
i packetId
i status
i session
t currentTime 15
t lastTime 15
t bestTime 15
t split 15
i completedLaps
i position
i iCurrentTime
i iLastTime
i iBestTime
f sessionTimeLeft
f distanceTraveled
i isInPit
i currentSectorIndex
i lastSectorTime
i numberOfLaps
t tyreCompound 33
f replayTimeMultiplier
f normalizedCarPosition
i activeCars
f carCoordinates 180
i carID 60
i playerCarID
f penaltyTime
i flag
i penalty
i idealLineOn
i isInPitLane
f surfaceGrip
i mandatoryPitDone
f windSpeed
f windDirection
i isSetupMenuVisible
i mainDisplayIndex
i secondaryDisplayIndex
i TC
i TCCut
i EngineMap
i ABS
f fuelXLap
i rainLights
i flashingLights
i lightsStage
f exhaustTemperature
i wiperLV
i DriverStintTotalTimeLeft
i DriverStintTimeLeft
i rainTyres
i sessionIndex
f usedFuel
t deltaLapTime 15
i iDeltaLapTime
t estimatedLapTime 15
i iEstimatedLapTime
i isDeltaPositive
i iSplit
i isValidLap
f fuelEstimatedLaps
t trackStatus 33
i missingMandatoryPits
f Clock
i directionLightsLeft
i directionLightsRight
i GlobalYellow
i GlobalYellow1
i GlobalYellow2
i GlobalYellow3
i GlobalWhite
i GlobalGreen
i GlobalChequered
i GlobalRed
i mfdTyreSet
f mfdFuelToAdd
f mfdTyrePressureLF
f mfdTyrePressureRF
f mfdTyrePressureLR
f mfdTyrePressureRR
i trackGripStatus
i rainIntensity
i rainIntensityIn10min
i rainIntensityIn30min
i currentTyreSet
i strategyTyreSet
i gapAhead
i gapBehind
)";

// This page has no packetId, so set_all() never bumps it: offset 0 holds the start of smVersion.
const char* const STATIC_FIELDS = R"(
t smVersion 15
t acVersion 15
i numberOfSessions
i numCars
t carModel 33
t track 33
t playerName 33
t playerSurname 33
t playerNick 33
i sectorCount
f maxTorque
f maxPower
i maxRpm
f maxFuel
f suspensionMaxTravel 4
f tyreRadius 4
f maxTurboBoost
f deprecated_1
f deprecated_2
i penaltiesEnabled
f aidFuelRate
f aidTireRate
f aidMechanicalDamage
f aidAllowTyreBlankets
f aidStability
i aidAutoClutch
i aidAutoBlip
i hasDRS
i hasERS
i hasKERS
f kersMaxJ
i engineBrakeSettingsCount
i ersPowerControllerCount
f trackSPlineLength
t trackConfiguration 33
f ersMaxJ
i isTimedRace
i hasExtraLap
t carSkin 33
i reversedGridPositions
i PitWindowStart
i PitWindowEnd
i isOnline
t dryTyresName 33
t wetTyresName 33
)";

// Turns a field table into offsets by walking its lines in order, so moving, adding or resizing a
// line shifts the fields after it.
ShmWriter::Layout lay_out(std::string page, std::string mapping, const char* spec) {
  ShmWriter::Layout l{std::move(page), std::move(mapping), 0, {}};
  std::istringstream in(spec);
  int off = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::istringstream w(line);
    char kind = 0;
    std::string name;
    int count = 1;
    w >> kind >> name;
    // The count is optional. A failed read can leave 0 in count, so 1 is put back.
    if (!(w >> count)) count = 1;
    ShmWriter::Field f{name,
                       kind == 'i'   ? ShmWriter::Kind::i32
                       : kind == 'f' ? ShmWriter::Kind::f32
                                     : ShmWriter::Kind::text,
                       count, 0};
    // Texts align to 2 bytes, numbers to 4. In the graphics page tyreCompound starts at 176 and
    // takes 33 * 2 = 66 bytes, ending at 242; the float after it is moved up to (242 + 3) / 4 * 4
    // = 244. Two texts in a row get no gap: currentTime is at 12 and lastTime at 42.
    const int align = f.kind == ShmWriter::Kind::text ? 2 : 4;
    off = (off + align - 1) / align * align;
    f.offset = off;
    off += (f.kind == ShmWriter::Kind::text ? 2 : 4) * count;
    l.fields.push_back(std::move(f));
  }
  // Pads the whole page to a multiple of 4, which matters for a page that ends in a text.
  l.size = (off + 3) / 4 * 4;
  return l;
}

// Converts UTF-8 to UTF-16 code units. The lead byte decides how many bytes are taken: C3 A9 gives
// (3 << 6) | 0x29 = U+00E9. A lone continuation byte, or a lead byte that ends the string, goes
// out as a unit of its own value.
std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    int n = 1;
    // The index tests in these branches keep the reads of the following bytes inside s.
    if (c >= 0xF0 && i + 3 < s.size() + 0) {
      cp = ((c & 7u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
           (s[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 15u) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 31u) << 6) | (s[i + 1] & 0x3Fu);
      n = 2;
    }
    i += n;
    // Code points past U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, which gives D83D and
    // DE00. Such a character uses two of a text field's code units.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace

// The pointer refers into this layout's own fields; for the layouts of layouts() it stays valid
// for the rest of the program.
const ShmWriter::Field* ShmWriter::Layout::find(const std::string& name) const {
  for (const Field& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

// Built once, on first use. The order is fixed: parse_step() picks a layout by the numbers 0, 1
// and 2, and fd_ uses the same index for its descriptors.
const std::vector<ShmWriter::Layout>& ShmWriter::layouts() {
  static const std::vector<Layout> all = {
      lay_out("physics", "Local\\acpmf_physics", PHYSICS_FIELDS),
      lay_out("graphics", "Local\\acpmf_graphics", GRAPHICS_FIELDS),
      lay_out("static", "Local\\acpmf_static", STATIC_FIELDS),
  };
  return all;
}

// Checks the page, the field names, the time and the size, but not whether a value suits its
// field: set() finds that out when the step is applied. On failure error holds the reason and
// nothing is returned.
std::optional<ShmWriter::Step> ShmWriter::parse_step(const std::string& line, std::string& error) {
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  Step s;
  if (j.contains("t")) {
    if (!j["t"].is_number() || !(j["t"].get<double>() >= 0)) {
      error = "t must be a number of seconds >= 0";
      return std::nullopt;
    }
    s.t = j["t"].get<double>();
  }
  s.page = j.value("page", "");
  bool known = false;
  for (const Layout& l : layouts()) known = known || l.page == s.page;
  if (!known) {
    error = "page must be physics, graphics or static";
    return std::nullopt;
  }
  // "field" with "value" is the short form for one field. A name that is not a string becomes "",
  // which the name check below refuses. "set" is read afterwards, so it wins when both give the
  // same field.
  if (j.contains("field"))
    s.set[j["field"].is_string() ? j["field"].get<std::string>() : ""] = j.value("value", Json());
  if (j.contains("set")) {
    if (!j["set"].is_object()) {
      error = "set must be an object";
      return std::nullopt;
    }
    for (const auto& [k, v] : j["set"].items()) s.set[k] = v;
  }
  // Takes 0 to 1048576 bytes, so a script can make a page shorter or longer than its layout.
  if (j.contains("size")) {
    if (!j["size"].is_number_integer() || j["size"].get<int64_t>() < 0 ||
        j["size"].get<int64_t>() > 1 << 20) {
      error = "size must be a whole number of bytes";
      return std::nullopt;
    }
    s.size = j["size"].get<int>();
  }
  s.remove = j.value("remove", false) == true;
  s.create = j.value("create", false) == true;
  const Layout& l = layouts()[s.page == "physics" ? 0 : s.page == "graphics" ? 1 : 2];
  // Names are checked here so that a misspelt field stops the script from loading; during play()
  // the error from apply() would go unseen.
  for (const auto& [k, v] : s.set.items()) {
    if (!l.find(k)) {
      error = "no field " + k + " in page " + s.page;
      return std::nullopt;
    }
  }
  return s;
}

// Also serves as the schema for parse_plan(): the keys listed here are the ones it accepts, and
// the JSON type of each default is the type it demands. A new plan field needs a line here and a
// read there.
ShmWriter::Json ShmWriter::LapPlan::to_json() const {
  return Json{{"car", car},
              {"track", track},
              {"length_m", length_m},
              {"lap_ms", lap_ms},
              {"laps", laps},
              {"start", start},
              {"hz", hz},
              {"invalid", invalid},
              {"pit", pit},
              {"cars", cars},
              {"spread_m", spread_m},
              {"width_m", width_m},
              {"pit_every", pit_every},
              {"pit_offset_m", pit_offset_m},
              {"player_id", player_id},
              {"player_slot", player_slot},
              {"session", session},
              {"session_index", session_index},
              {"driver", driver}};
}

// Works in three passes: keys and types against the defaults, then the values, then their ranges.
// error must be empty on entry, since the last pass reports failure through it.
std::optional<ShmWriter::LapPlan> ShmWriter::parse_plan(const Json& j, std::string& error) {
  LapPlan p;
  if (!j.is_object()) {
    error = "laps must be an object";
    return std::nullopt;
  }
  const Json defaults = p.to_json();
  for (const auto& [k, v] : j.items()) {
    if (!defaults.contains(k)) {
      error = "laps: no key " + k;
      return std::nullopt;
    }
    // A default stored as a double accepts any number, so "length_m": 5000 passes, while one
    // stored as an int refuses 2.5.
    const Json& d = defaults[k];
    const bool ok =
        d.is_string() ? v.is_string()
        : d.is_array()
            ? v.is_array() && std::all_of(v.begin(), v.end(),
                                          [](const Json& x) { return x.is_number_integer(); })
        : d.is_number_integer() ? v.is_number_integer()
                                : v.is_number();
    if (!ok) {
      error = "laps: " + k + " must be " +
              (d.is_string()           ? "a text"
               : d.is_array()          ? "a list of whole numbers"
               : d.is_number_integer() ? "a whole number"
                                       : "a number");
      return std::nullopt;
    }
  }
  // Keys that are left out keep the default of LapPlan.
  auto num = [&](const char* k, double& out) {
    if (j.contains(k)) out = j[k].get<double>();
  };
  auto whole = [&](const char* k, int& out) {
    if (j.contains(k)) out = j[k].get<int>();
  };
  if (j.contains("car")) p.car = j["car"].get<std::string>();
  if (j.contains("track")) p.track = j["track"].get<std::string>();
  if (j.contains("driver")) p.driver = j["driver"].get<std::string>();
  if (j.contains("lap_ms")) p.lap_ms = j["lap_ms"].get<std::vector<int>>();
  if (j.contains("invalid")) p.invalid = j["invalid"].get<std::vector<int>>();
  num("length_m", p.length_m);
  num("start", p.start);
  num("spread_m", p.spread_m);
  num("width_m", p.width_m);
  whole("pit_every", p.pit_every);
  num("pit_offset_m", p.pit_offset_m);
  whole("laps", p.laps);
  whole("hz", p.hz);
  whole("pit", p.pit);
  whole("cars", p.cars);
  whole("player_id", p.player_id);
  whole("player_slot", p.player_slot);
  whole("session", p.session);
  whole("session_index", p.session_index);
  // The lower bound on lap times lets the lap loop in lap_steps() come to an end and keeps its
  // divisions by the lap time valid. cars stops at 59 because the own car takes one of the 60
  // slots, and player_slot may equal cars because the slots run from 0 to cars.
  if (p.lap_ms.empty() || std::any_of(p.lap_ms.begin(), p.lap_ms.end(),
                                      [](int ms) { return ms < 1000 || ms > 3600000; }))
    error = "laps: lap_ms must hold lap times of 1000 to 3600000 ms";
  else if (p.laps < 1 || p.laps > 1000)
    error = "laps: laps must be 1 to 1000";
  else if (!(p.length_m >= 100 && p.length_m <= 100000))
    error = "laps: length_m must be 100 to 100000";
  else if (!(p.start >= 0 && p.start < 1))
    error = "laps: start must be in [0, 1)";
  else if (p.hz < 1 || p.hz > 120)
    error = "laps: hz must be 1 to 120";
  else if (p.cars < 0 || p.cars > 59)
    error = "laps: cars must be 0 to 59";
  else if (p.player_slot < 0 || p.player_slot > p.cars)
    error = "laps: player_slot must be 0 to cars";
  else if (!(p.width_m >= 2 && p.width_m <= 40))
    error = "laps: width_m must be 2 to 40";
  else if (p.pit_every < 0 || p.pit_every > 1000)
    error = "laps: pit_every must be 0 to 1000";
  // Catches the range errors above; it would also reject a good plan if the caller passed in an
  // old message.
  if (!error.empty()) return std::nullopt;
  return p;
}

// Maps a lap fraction to x and z on an oval of two straights and two half circles. With length_m
// 1000 a straight is 300 m and a half circle 200 m (R about 63.7): u = 0.25 lies at (250, 0) and u
// = 0.75 at (50, 127.3) on the way back. A positive lateral moves the point to the left of travel.
std::array<double, 2> ShmWriter::track_point(const LapPlan& plan, double u, double lateral) {
  constexpr double PI = 3.14159265358979323846;
  const double L = plan.length_m;
  const double S = 0.3 * L;       // each straight
  const double R = 0.2 * L / PI;  // each half circle is 0.2 of the lap
  // Wraps any u into one lap, so -0.25 means 0.75.
  u -= std::floor(u);
  double x, z, dx, dz;  // point and direction of travel
  const double d = u * L;
  if (d < S) {  // main straight, +x
    x = d, z = 0, dx = 1, dz = 0;
  } else if (d < S + PI * R) {  // first half circle about (S, R)
    const double a = -PI / 2 + (d - S) / R;
    x = S + R * std::cos(a), z = R + R * std::sin(a), dx = -std::sin(a), dz = std::cos(a);
  } else if (d < 2 * S + PI * R) {  // back straight, -x
    x = S - (d - S - PI * R), z = 2 * R, dx = -1, dz = 0;
  } else {  // second half circle about (0, R)
    const double a = PI / 2 + (d - 2 * S - PI * R) / R;
    x = R * std::cos(a), z = R + R * std::sin(a), dx = -std::sin(a), dz = std::cos(a);
  }
  // Left of the direction of travel.
  return {x - dz * lateral, z + dx * lateral};
}

// side is 1 for the left edge and -1 for the right one.
std::array<double, 2> ShmWriter::edge_point(const LapPlan& plan, double u, int side) {
  return track_point(plan, u, side * plan.width_m / 2);
}

// laps_done may be negative for a car that has not yet reached the line for the first time.
double ShmWriter::other_lateral(const LapPlan& plan, int other, double laps_done) {
  constexpr double PI = 3.14159265358979323846;
  const double cu = laps_done - std::floor(laps_done);
  // Weaving across the road, its phase moving from lap to lap, a car's centre never closer
  // than half a car to an edge.
  const double room = std::max(0.0, plan.width_m / 2 - HALF_CAR);
  const double road = std::clamp(
      plan.spread_m * std::sin(2 * PI * (3 * cu + 0.37 * other + 0.29 * laps_done)), -room, room);
  if (plan.pit_every <= 0) return road;
  // Through the pit lane at the line crossings m with (m + other) % pit_every == 0, on the
  // own car's stretch (0.92 of a lap to 0.08 of the next), steering in and out over 0.02.
  const double m = std::round(laps_done);
  // With pit_every 3, car 1 pits at crossings 2, 5, 8 and so on. m < 1 leaves out the start, where
  // no lap has been driven.
  if (m < 1 || static_cast<int64_t>(m + other) % plan.pit_every != 0) return road;
  const double d = std::fabs(laps_done - m);
  // w blends from the road (0) to the pit lane (1): at d = 0.09 it is 0.5, halfway across.
  const double w = d <= 0.08 ? 1.0 : d < 0.10 ? (0.10 - d) / 0.02 : 0.0;
  return (1 - w) * road - w * plan.pit_offset_m;
}

// Expands a plan into one static step and then a physics and a graphics step per frame, all
// shifted by t0. Each frame is worked out from its own time alone, so no rounding error builds up
// from frame to frame.
std::vector<ShmWriter::Step> ShmWriter::lap_steps(const LapPlan& plan, double t0) {
  constexpr double PI = 3.14159265358979323846;
  std::vector<Step> steps;
  // The last entry of lap_ms repeats: with {90000, 91000}, lap 2 and each later lap take 91000 ms.
  auto lap_time = [&](int k) {  // k from 1
    return plan.lap_ms[std::min<size_t>(static_cast<size_t>(k - 1), plan.lap_ms.size() - 1)];
  };
  auto invalid = [&](int k) {
    return std::find(plan.invalid.begin(), plan.invalid.end(), k) != plan.invalid.end();
  };
  // The driver's name splits at its first space: "red fox" gives "red" and "fox". Without a space
  // the whole text is the first name and the surname is empty.
  const size_t space = plan.driver.find(' ');
  Step st;
  st.t = t0;
  st.page = "static";
  st.set = {{"carModel", plan.car},
            {"track", plan.track},
            {"trackSPlineLength", plan.length_m},
            {"playerName", plan.driver.substr(0, space)},
            {"playerSurname", space == std::string::npos ? "" : plan.driver.substr(space + 1)},
            {"maxFuel", 120},
            {"maxRpm", 8000}};
  steps.push_back(st);

  // With start 0.5, one lap of 100000 ms and hz 10 this comes to -50000 + 1000 + 100000 = 51000
  // ms, so 510 frames plus the one at time 0.
  double total_ms = -plan.start * lap_time(1) + 1000;  // a second into the lap after the last
  for (int k = 1; k <= plan.laps; ++k) total_ms += lap_time(k);
  const int frames = static_cast<int>(std::ceil(total_ms / 1000.0 * plan.hz));
  const int active = plan.cars + 1;
  for (int f = 0; f <= frames; ++f) {
    const double t = static_cast<double>(f) / plan.hz;
    double e = plan.start * lap_time(1) + t * 1000;  // ms since lap 1 began
    int k = 1;
    int64_t best = 0;
    // Takes off the finished laps until e is the time into lap k; a frame exactly on the line
    // belongs to the new lap. The best time counts finished laps only, without invalid ones and
    // without the two laps that a pit stop touches, and stays 0 until there is one.
    while (e >= lap_time(k)) {
      e -= lap_time(k);
      const bool pit_k = plan.pit > 0 && (k == plan.pit || k == plan.pit + 1);
      if (!invalid(k) && !pit_k && (best == 0 || lap_time(k) < best)) best = lap_time(k);
      ++k;
    }
    const double T = lap_time(k);
    const double u = e / T;
    // A stop spans the line: it begins at 0.92 of lap pit and ends at 0.08 of the next. The
    // narrower window below, 0.99 to 0.01, is the time in the pit itself.
    const bool pit_lane =
        plan.pit > 0 && ((k == plan.pit && u >= 0.92) || (k == plan.pit + 1 && u < 0.08));
    const bool in_pit =
        plan.pit > 0 && ((k == plan.pit && u >= 0.99) || (k == plan.pit + 1 && u < 0.01));
    // An invalid lap starts out valid and loses its flag halfway round.
    const bool valid = !(invalid(k) && u >= 0.5);
    const double laps_done = (k - 1) + u;

    Json coords = Json::array(), ids = Json::array();
    // The own car sits in player_slot and the others fill the remaining slots in order. With cars
    // 3 and player_slot 2, slots 0, 1 and 3 hold the ids 101, 102 and 103.
    for (int slot = 0, other = 0; slot < active; ++slot) {
      double cu = u, lateral = pit_lane ? -plan.pit_offset_m : 0.0;
      int id = plan.player_id;
      if (slot != plan.player_slot) {
        ++other;
        // Spreads the others evenly behind the own car: with four cars active, car 1 is 0.25 of a
        // lap back, so at laps_done 0.1 it has done -0.15 and stands at 0.85.
        const double done = laps_done - static_cast<double>(other) / active;
        cu = done - std::floor(done);
        lateral = other_lateral(plan, other, done);
        id = 100 + other;
      }
      const auto xz = track_point(plan, cu, lateral);
      coords.push_back(Json::array({xz[0], 0.0, xz[1]}));
      ids.push_back(id);
    }

    Step ph;
    ph.t = t0 + t;
    ph.page = "physics";
    // Metres per millisecond times 3600 gives km/h: 5000 m in 100000 ms is 180. The pit lane's 60
    // is only a reading, as the position still advances at the lap's even pace.
    ph.set = {{"speedKmh", pit_lane ? 60.0 : plan.length_m / T * 3600.0},
              {"gas", pit_lane ? 0.2 : 0.8},
              {"brake", 0.0},
              {"gear", pit_lane ? 3 : 5},
              {"rpms", pit_lane ? 4000 : 7000},
              {"steerAngle", std::sin(2 * PI * u) * 0.1},
              {"fuel", 60.0 - 2.5 * laps_done},
              {"pitLimiterOn", pit_lane ? 1 : 0}};
    steps.push_back(std::move(ph));
    Step gr;
    gr.t = t0 + t;
    gr.page = "graphics";
    // packetId is left out here and in the physics step, so set_all() counts it up once per step.
    gr.set = {{"status", 2},
              {"session", plan.session},
              {"sessionIndex", plan.session_index},
              {"completedLaps", k - 1},
              {"position", 1},
              {"iCurrentTime", static_cast<int>(e)},
              {"iLastTime", k > 1 ? lap_time(k - 1) : 0},
              {"iBestTime", best},
              {"normalizedCarPosition", u},
              {"isValidLap", valid ? 1 : 0},
              {"isInPitLane", pit_lane ? 1 : 0},
              {"isInPit", in_pit ? 1 : 0},
              {"sessionTimeLeft", std::max(0.0, 3600000.0 - t * 1000)},
              {"activeCars", active},
              {"playerCarID", plan.player_id},
              {"carID", std::move(ids)},
              {"carCoordinates", std::move(coords)}};
    steps.push_back(std::move(gr));
  }
  return steps;
}

// Reads one JSON object per line; blank lines and lines starting with # are skipped but still
// counted, so the number in an error matches the text. The first bad line rejects the whole
// script.
std::optional<std::vector<ShmWriter::Step>> ShmWriter::parse_script(const std::string& text,
                                                                    std::string& error) {
  std::vector<Step> steps;
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    std::string why;
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("laps")) {
      auto plan = parse_plan(j["laps"], why);
      // A t that is not a number becomes -1, so the check for negative times refuses it too.
      const double t0 = !j.contains("t") ? 0.0 : j["t"].is_number() ? j["t"].get<double>() : -1.0;
      if (!plan || !(t0 >= 0)) {
        error = "line " + std::to_string(n) + ": " + (plan ? "t must be >= 0" : why);
        return std::nullopt;
      }
      for (Step& s : lap_steps(*plan, t0)) steps.push_back(std::move(s));
      continue;
    }
    auto s = parse_step(line, why);
    if (!s) {
      error = "line " + std::to_string(n) + ": " + why;
      return std::nullopt;
    }
    steps.push_back(std::move(*s));
  }
  // Steps play in time order, lines of the same time in their order, so that the steps of a
  // "laps" line and the lines after it interleave by their times.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& a, const Step& b) { return a.t < b.t; });
  return steps;
}

ShmWriter::ShmWriter(std::string prefix) : prefix_(std::move(prefix)) {
  std::lock_guard<std::mutex> g(mu_);
  for (int i = 0; i < 3; ++i) open_(i);
}

// The player must be joined before mu_ is taken, because its thread needs mu_ to finish a step.
ShmWriter::~ShmWriter() {
  stop();
  std::lock_guard<std::mutex> g(mu_);
  for (int i = 0; i < 3; ++i) {
    if (fd_[i] >= 0) ::close(fd_[i]);
    ::shm_unlink(object_name(layouts()[i].page).c_str());
  }
}

// Keeps what follows the last backslash of the mapping name: "Local\acpmf_physics" becomes "/" +
// prefix + "acpmf_physics".
std::string ShmWriter::object_name(const std::string& page) const {
  std::string mapping = layouts()[index_(page)].mapping;
  return "/" + prefix_ + mapping.substr(mapping.rfind('\\') + 1);
}

// Throws for an unknown page. set() turns that into an error text; bump(), resize(), remove() and
// create() pass it on to their caller.
int ShmWriter::index_(const std::string& page) const {
  for (int i = 0; i < 3; ++i)
    if (layouts()[i].page == page) return i;
  throw std::invalid_argument("no page " + page);
}

// Requires mu_. Makes a new zero-filled object of the layout's size; a reader that still maps the
// old one keeps seeing the old memory and has to open the name again.
void ShmWriter::open_(int i) {
  const Layout& l = layouts()[i];
  const std::string name = object_name(l.page);
  if (fd_[i] >= 0) ::close(fd_[i]);
  ::shm_unlink(name.c_str());  // a page left by a writer that crashed
  // O_EXCL makes sure the object is newly created, so no contents of an earlier page carry over.
  fd_[i] = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_[i] < 0) throw std::runtime_error("cannot create " + name + ": " + std::strerror(errno));
  if (::ftruncate(fd_[i], l.size) != 0)
    throw std::runtime_error("cannot size " + name + ": " + std::strerror(errno));
}

// Converts and checks the whole value before it takes the lock, so a refused value writes nothing.
// Returns nothing on success, otherwise the reason.
std::optional<std::string> ShmWriter::set(const std::string& page, const std::string& field,
                                          const Json& value) {
  int i = 0;
  try {
    i = index_(page);
  } catch (const std::exception& e) {
    return e.what();
  }
  const Field* f = layouts()[i].find(field);
  if (!f) return "no field " + field + " in page " + page;
  std::string bytes;
  if (f->kind == Kind::text) {
    if (!value.is_string()) return field + " takes a text";
    std::u16string u = utf16(value.get<std::string>());
    u.resize(f->count, u'\0');  // cut to the field; no NUL when the text fills it
    // Low byte first, as UTF-16LE.
    for (char16_t c : u) {
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
    }
  } else {
    // Flattens one level, so carCoordinates can come as [[x, y, z], ...]. A list shorter than the
    // field writes its first elements and leaves the others as they were; a longer one is refused.
    Json flat = Json::array();
    if (value.is_array()) {
      for (const Json& v : value) {
        if (v.is_array())
          for (const Json& w : v) flat.push_back(w);
        else
          flat.push_back(v);
      }
    } else {
      flat.push_back(value);
    }
    if (static_cast<int>(flat.size()) > f->count)
      return field + " has " + std::to_string(f->count) + " elements";
    for (const Json& v : flat) {
      if (!v.is_number() && !v.is_boolean()) return field + " takes numbers";
      char b[4];
      if (f->kind == Kind::i32) {
        // Goes through double and cuts off the fraction: 3.9 is stored as 3.
        int32_t x = v.is_boolean() ? int32_t(v.get<bool>()) : static_cast<int32_t>(v.get<double>());
        std::memcpy(b, &x, 4);
      } else {
        float x = v.is_boolean() ? float(v.get<bool>()) : static_cast<float>(v.get<double>());
        std::memcpy(b, &x, 4);
      }
      bytes.append(b, 4);
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  if (fd_[i] < 0) return "page " + page + " is removed";
  if (::pwrite(fd_[i], bytes.data(), bytes.size(), f->offset) != static_cast<ssize_t>(bytes.size()))
    return "write " + field + ": " + std::strerror(errno);
  return std::nullopt;
}

// Stops at the first field that fails; those already written stay, and packetId is not raised. The
// lock is taken per field, so a reader can see a step half written.
std::optional<std::string> ShmWriter::set_all(const std::string& page, const Json& fields) {
  for (const auto& [k, v] : fields.items())
    if (auto e = set(page, k, v)) return e;
  // The bump comes last, so that a reader who waits for a new packetId finds the new values. A
  // script that sets packetId itself keeps its number.
  if (page != "static" && !fields.empty() && !fields.contains("packetId")) bump(page);
  return std::nullopt;
}

// Only for pages whose first field is packetId. A page too short to read counts from 0, and a
// removed page is left alone.
void ShmWriter::bump(const std::string& page) {
  const int i = index_(page);
  std::lock_guard<std::mutex> g(mu_);
  if (fd_[i] < 0) return;
  int32_t id = 0;
  if (::pread(fd_[i], &id, 4, 0) != 4) id = 0;
  ++id;
  (void)::pwrite(fd_[i], &id, 4, 0);
}

// Changes the object but not the layout, so set() keeps using the same offsets. On Linux a write
// past a shortened end makes the object grow again.
void ShmWriter::resize(const std::string& page, int size) {
  const int i = index_(page);
  std::lock_guard<std::mutex> g(mu_);
  if (fd_[i] >= 0) (void)::ftruncate(fd_[i], size);
}

// The -1 marks the page as gone: set() then reports an error, and bump() and resize() do nothing
// until create().
void ShmWriter::remove(const std::string& page) {
  const int i = index_(page);
  std::lock_guard<std::mutex> g(mu_);
  if (fd_[i] >= 0) ::close(fd_[i]);
  fd_[i] = -1;
  ::shm_unlink(object_name(page).c_str());
}

// On a page that still exists this replaces it with a new, zeroed one.
void ShmWriter::create(const std::string& page) {
  const int i = index_(page);
  std::lock_guard<std::mutex> g(mu_);
  open_(i);
}

// The order counts: remove with create gives a fresh page, and size has to follow create, which
// sets the layout's full size. A step that removes the page and also sets fields returns an error.
std::optional<std::string> ShmWriter::apply(const Step& step) {
  if (step.remove) remove(step.page);
  if (step.create) create(step.page);
  if (step.size) resize(step.page, *step.size);
  return set_all(step.page, step.set);
}

// Ends an earlier play first: assigning to a std::thread that is still joinable would terminate
// the program. A speedup that is not above 0 counts as 1; with 2, a step at 10 s is due after 5 s.
void ShmWriter::play(std::vector<Step> steps, double speedup) {
  stop();
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = false;
    played_ = false;
  }
  if (!(speedup > 0)) speedup = 1.0;
  thread_ = std::thread([this, steps = std::move(steps), speedup] {
    base::set_thread_name("shm-writer");
    // Due times all count from this one start, so delays do not add up; a step that is late runs
    // at once.
    const auto start = std::chrono::steady_clock::now();
    for (const Step& s : steps) {
      const auto at = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(s.t / speedup));
      {
        // The lock lives only for the wait, since apply() locks mu_ itself. A stop() ends the
        // thread before the next step and leaves played_ false.
        std::unique_lock<std::mutex> l(mu_);
        if (cv_.wait_until(l, at, [this] { return stop_; })) return;
      }
      (void)apply(s);
    }
    std::lock_guard<std::mutex> g(mu_);
    played_ = true;
  });
}

bool ShmWriter::played() const {
  std::lock_guard<std::mutex> g(mu_);
  return played_;
}

// May be called again or with nothing playing. The flag is set under mu_ so the waiting thread
// cannot miss it, and the lock is released before the join so that a step in progress can finish.
void ShmWriter::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tools
