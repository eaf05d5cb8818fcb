#include "tools/lib/shm_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (!(w >> count)) count = 1;
    ShmWriter::Field f{name, kind == 'i' ? ShmWriter::Kind::i32
                             : kind == 'f' ? ShmWriter::Kind::f32
                                           : ShmWriter::Kind::text,
                       count, 0};
    const int align = f.kind == ShmWriter::Kind::text ? 2 : 4;
    off = (off + align - 1) / align * align;
    f.offset = off;
    off += (f.kind == ShmWriter::Kind::text ? 2 : 4) * count;
    l.fields.push_back(std::move(f));
  }
  l.size = (off + 3) / 4 * 4;
  return l;
}

std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    int n = 1;
    if (c >= 0xF0 && i + 3 < s.size() + 0) {
      cp = ((c & 7u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 15u) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 31u) << 6) | (s[i + 1] & 0x3Fu);
      n = 2;
    }
    i += n;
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

const ShmWriter::Field* ShmWriter::Layout::find(const std::string& name) const {
  for (const Field& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

const std::vector<ShmWriter::Layout>& ShmWriter::layouts() {
  static const std::vector<Layout> all = {
      lay_out("physics", "Local\\acpmf_physics", PHYSICS_FIELDS),
      lay_out("graphics", "Local\\acpmf_graphics", GRAPHICS_FIELDS),
      lay_out("static", "Local\\acpmf_static", STATIC_FIELDS),
  };
  return all;
}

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
  if (j.contains("field")) s.set[j["field"].is_string() ? j["field"].get<std::string>() : ""] =
      j.value("value", Json());
  if (j.contains("set")) {
    if (!j["set"].is_object()) {
      error = "set must be an object";
      return std::nullopt;
    }
    for (const auto& [k, v] : j["set"].items()) s.set[k] = v;
  }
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
  for (const auto& [k, v] : s.set.items()) {
    if (!l.find(k)) {
      error = "no field " + k + " in page " + s.page;
      return std::nullopt;
    }
  }
  return s;
}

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
    auto s = parse_step(line, why);
    if (!s) {
      error = "line " + std::to_string(n) + ": " + why;
      return std::nullopt;
    }
    steps.push_back(std::move(*s));
  }
  return steps;
}

ShmWriter::ShmWriter(std::string prefix) : prefix_(std::move(prefix)) {
  std::lock_guard<std::mutex> g(mu_);
  for (int i = 0; i < 3; ++i) open_(i);
}

ShmWriter::~ShmWriter() {
  stop();
  std::lock_guard<std::mutex> g(mu_);
  for (int i = 0; i < 3; ++i) {
    if (fd_[i] >= 0) ::close(fd_[i]);
    ::shm_unlink(object_name(layouts()[i].page).c_str());
  }
}

std::string ShmWriter::object_name(const std::string& page) const {
  std::string mapping = layouts()[index_(page)].mapping;
  return "/" + prefix_ + mapping.substr(mapping.rfind('\\') + 1);
}

int ShmWriter::index_(const std::string& page) const {
  for (int i = 0; i < 3; ++i)
    if (layouts()[i].page == page) return i;
  throw std::invalid_argument("no page " + page);
}

void ShmWriter::open_(int i) {
  const Layout& l = layouts()[i];
  const std::string name = object_name(l.page);
  if (fd_[i] >= 0) ::close(fd_[i]);
  ::shm_unlink(name.c_str());  // a page left by a writer that crashed
  fd_[i] = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_[i] < 0) throw std::runtime_error("cannot create " + name + ": " + std::strerror(errno));
  if (::ftruncate(fd_[i], l.size) != 0)
    throw std::runtime_error("cannot size " + name + ": " + std::strerror(errno));
}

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
    for (char16_t c : u) {
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
    }
  } else {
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
    if (static_cast<int>(flat.size()) > f->count) return field + " has " + std::to_string(f->count) + " elements";
    for (const Json& v : flat) {
      if (!v.is_number() && !v.is_boolean()) return field + " takes numbers";
      char b[4];
      if (f->kind == Kind::i32) {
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

std::optional<std::string> ShmWriter::set_all(const std::string& page, const Json& fields) {
  for (const auto& [k, v] : fields.items())
    if (auto e = set(page, k, v)) return e;
  if (page != "static" && !fields.empty() && !fields.contains("packetId")) bump(page);
  return std::nullopt;
}

void ShmWriter::bump(const std::string& page) {
  const int i = index_(page);
  std::lock_guard<std::mutex> g(mu_);
  if (fd_[i] < 0) return;
  int32_t id = 0;
  if (::pread(fd_[i], &id, 4, 0) != 4) id = 0;
  ++id;
  (void)::pwrite(fd_[i], &id, 4, 0);
}

void ShmWriter::resize(const std::string& page, int size) {
  const int i = index_(page);
  std::lock_guard<std::mutex> g(mu_);
  if (fd_[i] >= 0) (void)::ftruncate(fd_[i], size);
}

void ShmWriter::remove(const std::string& page) {
  const int i = index_(page);
  std::lock_guard<std::mutex> g(mu_);
  if (fd_[i] >= 0) ::close(fd_[i]);
  fd_[i] = -1;
  ::shm_unlink(object_name(page).c_str());
}

void ShmWriter::create(const std::string& page) {
  const int i = index_(page);
  std::lock_guard<std::mutex> g(mu_);
  open_(i);
}

std::optional<std::string> ShmWriter::apply(const Step& step) {
  if (step.remove) remove(step.page);
  if (step.create) create(step.page);
  if (step.size) resize(step.page, *step.size);
  return set_all(step.page, step.set);
}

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
    const auto start = std::chrono::steady_clock::now();
    for (const Step& s : steps) {
      const auto at = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(s.t / speedup));
      {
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

void ShmWriter::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tools
