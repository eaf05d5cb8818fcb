/*
 * Pins the memory layout of the game's shared pages at compile time, copies the pages out, and
 * turns their texts and numeric codes into readable strings. A read goes from the page name or
 * typed accessor to one template, which opens the mapping if its slot is closed and then copies
 * the whole structure. The open mappings in `pages_` are the state kept between reads. The text
 * and label functions use none of it and work on plain field values.
 */
#include "overlay/game/shm.h"

#include <cstddef>
#include <string>

#include "base/utf8.h"

namespace overlay::shm {

// The published layout: sizes and the offsets of the fields the system reads.
static_assert(sizeof(Physics) == 800);
// A field added, dropped or resized would still compile without these checks, and every field
// after it would then be read from the wrong bytes.
static_assert(sizeof(Graphics) == 1588);
static_assert(sizeof(Static) == 820);

static_assert(offsetof(Physics, packetId) == 0);
static_assert(offsetof(Physics, gas) == 4 && offsetof(Physics, brake) == 8);
static_assert(offsetof(Physics, fuel) == 12 && offsetof(Physics, gear) == 16);
static_assert(offsetof(Physics, rpms) == 20 && offsetof(Physics, steerAngle) == 24);
static_assert(offsetof(Physics, speedKmh) == 28);
// The sum behind it: eight 4-byte fields (32), two float[3] (24) and two float[4] (32) make 88.
static_assert(offsetof(Physics, wheelsPressure) == 88);
static_assert(offsetof(Physics, tyreCoreTemperature) == 152);
static_assert(offsetof(Physics, carDamage) == 224);
static_assert(offsetof(Physics, pitLimiterOn) == 248);
static_assert(offsetof(Physics, airTemp) == 288 && offsetof(Physics, roadTemp) == 292);
static_assert(offsetof(Physics, brakeTemp) == 348);
static_assert(offsetof(Physics, suspensionDamage) == 680);
static_assert(offsetof(Physics, padLife) == 740);

static_assert(offsetof(Graphics, packetId) == 0 && offsetof(Graphics, status) == 4);
static_assert(offsetof(Graphics, session) == 8);
// Three integers (12 bytes) and four 15-unit texts of 30 bytes each (120) put completedLaps at
// 132.
static_assert(offsetof(Graphics, completedLaps) == 132 && offsetof(Graphics, position) == 136);
static_assert(offsetof(Graphics, iCurrentTime) == 140 && offsetof(Graphics, iLastTime) == 144);
static_assert(offsetof(Graphics, iBestTime) == 148);
static_assert(offsetof(Graphics, sessionTimeLeft) == 152);
static_assert(offsetof(Graphics, isInPit) == 160);
static_assert(offsetof(Graphics, currentSectorIndex) == 164);
static_assert(offsetof(Graphics, lastSectorTime) == 168);
static_assert(offsetof(Graphics, tyreCompound) == 176);
// tyreCompound ends at 176 + 66 = 242, so two padding bytes come before replayTimeMultiplier at
// 244 and this field at 248. Odd-length UTF-16 texts cause such gaps, so packing of 1 or 2 would
// break the layout.
static_assert(offsetof(Graphics, normalizedCarPosition) == 248);
static_assert(offsetof(Graphics, activeCars) == 252);
static_assert(offsetof(Graphics, carCoordinates) == 256);
// 60 cars with three floats each take 720 bytes after offset 256.
static_assert(offsetof(Graphics, carID) == 976);
static_assert(offsetof(Graphics, playerCarID) == 1216);
static_assert(offsetof(Graphics, penaltyTime) == 1220);
static_assert(offsetof(Graphics, flag) == 1224 && offsetof(Graphics, penalty) == 1228);
static_assert(offsetof(Graphics, isInPitLane) == 1236);
static_assert(offsetof(Graphics, mandatoryPitDone) == 1244);
static_assert(offsetof(Graphics, isSetupMenuVisible) == 1256);
static_assert(offsetof(Graphics, TC) == 1268 && offsetof(Graphics, TCCut) == 1272);
static_assert(offsetof(Graphics, EngineMap) == 1276 && offsetof(Graphics, ABS) == 1280);
static_assert(offsetof(Graphics, fuelXLap) == 1284);
static_assert(offsetof(Graphics, DriverStintTimeLeft) == 1312);
static_assert(offsetof(Graphics, rainTyres) == 1316);
static_assert(offsetof(Graphics, sessionIndex) == 1320);
// The same padding again: deltaLapTime runs from 1328 to 1358, and the next integer starts at
// 1360.
static_assert(offsetof(Graphics, iDeltaLapTime) == 1360);
static_assert(offsetof(Graphics, iEstimatedLapTime) == 1396);
static_assert(offsetof(Graphics, isDeltaPositive) == 1400);
static_assert(offsetof(Graphics, iSplit) == 1404 && offsetof(Graphics, isValidLap) == 1408);
static_assert(offsetof(Graphics, missingMandatoryPits) == 1484);
static_assert(offsetof(Graphics, GlobalYellow) == 1500);
static_assert(offsetof(Graphics, GlobalYellow1) == 1504);
static_assert(offsetof(Graphics, GlobalYellow2) == 1508);
static_assert(offsetof(Graphics, GlobalYellow3) == 1512);
static_assert(offsetof(Graphics, trackGripStatus) == 1556);
static_assert(offsetof(Graphics, rainIntensity) == 1560);
static_assert(offsetof(Graphics, rainIntensityIn10min) == 1564);
static_assert(offsetof(Graphics, rainIntensityIn30min) == 1568);

static_assert(offsetof(Static, carModel) == 68 && offsetof(Static, track) == 134);
static_assert(offsetof(Static, playerName) == 200 && offsetof(Static, playerSurname) == 266);
// Five 33-unit texts from 68 end at 398; sectorCount is aligned to 400, and two floats later
// maxRpm is at 412.
static_assert(offsetof(Static, maxRpm) == 412 && offsetof(Static, maxFuel) == 416);
static_assert(offsetof(Static, trackSPlineLength) == 520);
static_assert(offsetof(Static, hasExtraLap) == 600);
static_assert(offsetof(Static, PitWindowStart) == 676 && offsetof(Static, PitWindowEnd) == 680);

std::string text(const char16_t* units, std::size_t n) {
  std::string bytes;
  bytes.reserve(2 * n);
  // The bound is tested before the unit is read, so a field filled to its last unit without a NUL
  // is not read past its end.
  for (std::size_t i = 0; i < n && units[i] != 0; ++i) {
    // Low byte first, whatever the byte order of the machine: 0x20AC becomes AC 20, as the
    // UTF-16LE converter expects.
    bytes.push_back(static_cast<char>(units[i] & 0xFF));
    bytes.push_back(static_cast<char>(units[i] >> 8));
  }
  return base::utf16le_to_utf8(bytes);
}

namespace {

// N comes from the table itself, so the accepted range grows with the table. `first` is the code
// of entry 0. The returned view points at a string literal and stays valid for the whole run.
template <std::size_t N>
std::optional<std::string_view> lookup(const std::string_view (&table)[N], int code,
                                       int first = 0) {
  const long i = static_cast<long>(code) - first;
  // Codes below `first` give a negative index and are rejected before the table is touched. A
  // listed code with an empty label returns "", which is not the same as nullopt.
  if (i < 0 || i >= static_cast<long>(N)) return std::nullopt;
  return table[i];
}

// In these tables the position is the code, so inserting or reordering an entry relabels all codes
// after it.
constexpr std::string_view STATUS[] = {"off", "replay", "live", "pause"};
// Starts at code -1: code 0 is entry 1, "PRACTICE", and code 8 is entry 9, the last one.
constexpr std::string_view SESSION[] = {"",         "PRACTICE",          "QUALIFYING", "RACE",
                                        "HOTLAP",   "TIME ATTACK",       "DRIFT",      "DRAG",
                                        "HOTSTINT", "HOTSTINT SUPERPOLE"};
constexpr std::string_view FLAG[] = {"",          "blue",    "yellow", "black", "white",
                                     "checkered", "penalty", "green",  "orange"};
// Codes 1 to 6 are the sanctions for cutting the track, and 7 to 12 the same six for pit-lane
// speeding. Codes 18 and 22 share one text, so a label can't be mapped back to a single code.
constexpr std::string_view PENALTY[] = {
    "",
    "Drive-through: срезка",
    "Stop&Go 10 с: срезка",
    "Stop&Go 20 с: срезка",
    "Stop&Go 30 с: срезка",
    "Дисквалификация: срезки",
    "Удалён лучший круг: срезка",
    "Drive-through: скорость на пит-лейне",
    "Stop&Go 10 с: скорость на пит-лейне",
    "Stop&Go 20 с: скорость на пит-лейне",
    "Stop&Go 30 с: скорость на пит-лейне",
    "Дисквалификация: скорость на пит-лейне",
    "Удалён лучший круг: скорость на пит-лейне",
    "Дисквалификация: пропущен обязательный пит-стоп",
    "Штраф ко времени после гонки",
    "Дисквалификация: неспортивное поведение",
    "Дисквалификация: въезд на пит-лейн",
    "Дисквалификация: выезд с пит-лейна",
    "Дисквалификация: езда против движения",
    "Drive-through: не соблюдён стинт пилота",
    "Дисквалификация: не соблюдён стинт пилота",
    "Дисквалификация: превышен лимит стинта",
    "Дисквалификация: езда против движения",
};
constexpr std::string_view GRIP[] = {"GREEN", "FAST", "OPTIMUM", "GREASY",
                                     "DAMP",  "WET",  "FLOODED"};
constexpr std::string_view RAIN[] = {"NO RAIN",     "DRIZZLE",    "LIGHT RAIN",
                                     "MEDIUM RAIN", "HEAVY RAIN", "THUNDERSTORM"};

}  // namespace

std::optional<std::string_view> status_label(int code) { return lookup(STATUS, code); }
// The -1 must match the first entry of SESSION; with the default of 0 each label would be off by
// one.
std::optional<std::string_view> session_label(int code) { return lookup(SESSION, code, -1); }
std::optional<std::string_view> flag_label(int code) { return lookup(FLAG, code); }
std::optional<std::string_view> penalty_label(int code) { return lookup(PENALTY, code); }
std::optional<std::string_view> grip_label(int code) { return lookup(GRIP, code); }
std::optional<std::string_view> rain_label(int code) { return lookup(RAIN, code); }

// ---- Reader ----------------------------------------------------------------------------------

Reader::Reader() : Reader(base::platform::shm_prefix_from_env()) {}

// Only stores the prefix. No page is opened here, so a Reader can be made before the game starts.
Reader::Reader(std::string prefix) : prefix_(std::move(prefix)) {}

// `slot`, T and `mapping` must belong together: once a slot is open, it is reused without looking
// at `mapping` again. Nullopt covers a name that can't be formed, a failed open and a failed copy
// alike.
template <typename T>
std::optional<T> Reader::read_(int slot, const char* mapping) {
  base::platform::SharedMemory& page = pages_[slot];
  if (!page.is_open()) {
    auto name = base::platform::shm_object_name(mapping, prefix_);
    if (!name) return std::nullopt;
    auto opened = base::platform::SharedMemory::open(*name);
    if (!opened) return std::nullopt;  // nothing is remembered: the next read tries again
    // Moved into the member slot so that the mapping outlives this call and later reads skip the
    // open.
    page = std::move(*opened);
  }
  // Left uninitialised because the copy fills it; after a failed read it is dropped and never
  // returned.
  T out;
  if (!page.read(&out, sizeof out)) return std::nullopt;  // removed or unreadable: closed
  return out;
}

// Each accessor has its own slot, 0 to 2, matching the size of `pages_`; a further page needs a
// larger array, as the index is unchecked.
std::optional<Physics> Reader::physics() { return read_<Physics>(0, PHYSICS_MAPPING); }
std::optional<Graphics> Reader::graphics() { return read_<Graphics>(1, GRAPHICS_MAPPING); }
std::optional<Static> Reader::static_page() { return read_<Static>(2, STATIC_MAPPING); }

// Keys are case-sensitive. An unknown key and a page that can't be read both end in the same
// nullopt, so the caller can't tell them apart.
std::optional<Reader::Page> Reader::read(std::string_view page) {
  if (page == "physics") {
    if (auto p = physics()) return Page(*p);
  } else if (page == "graphics") {
    if (auto g = graphics()) return Page(*g);
  } else if (page == "static") {
    if (auto s = static_page()) return Page(*s);
  }
  return std::nullopt;
}

// Goes through all slots, whether or not they were opened. `prefix_` is kept, so later reads look
// for the same names.
void Reader::close() {
  for (auto& p : pages_) p.close();
}

}  // namespace overlay::shm
