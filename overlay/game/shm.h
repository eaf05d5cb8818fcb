#pragma once
// ACC's shared-memory pages and their reader. While ACC runs on this PC it publishes three named
// pages: the own car's physics, the session and lap state (graphics) and the static data of car
// and track. The structures below follow ACC's published layout field for field (4-byte
// packing, 32-bit integers and floats, texts as UTF-16 code units), so that their sizes are the
// game's own: Physics 800 bytes, Graphics 1588, Static 820. The static_asserts in shm.cc hold
// the sizes and the offsets of every field the system reads.
//
// Reader: one per thread (the pilot loop, the weather thread); it has no lock. A page is opened
// read-only on its first read and stays open until close(); several readers may hold the same
// pages. Nothing checks whether the game was writing during a copy: readers compare packetId.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/platform/shared_memory.h"

namespace overlay::shm {

#pragma pack(push, 4)

// Page "physics", mapping Local\acpmf_physics.
struct Physics {
  int32_t packetId;
  float gas;
  float brake;
  float fuel;    // litres
  int32_t gear;  // 0 reverse, 1 neutral, 2 first gear ...
  int32_t rpms;
  float steerAngle;  // -1..1
  float speedKmh;
  float velocity[3];
  float accG[3];
  float wheelSlip[4];
  float wheelLoad[4];
  float wheelsPressure[4];  // psi; front left, front right, rear left, rear right
  float wheelAngularSpeed[4];
  float tyreWear[4];
  float tyreDirtyLevel[4];
  float tyreCoreTemperature[4];
  float camberRAD[4];
  float suspensionTravel[4];
  float drs;
  float tc;
  float heading;
  float pitch;
  float roll;
  float cgHeight;
  float carDamage[5];
  int32_t numberOfTyresOut;
  int32_t pitLimiterOn;
  float abs;
  float kersCharge;
  float kersInput;
  int32_t autoShifterOn;
  float rideHeight[2];
  float turboBoost;
  float ballast;
  float airDensity;
  float airTemp;
  float roadTemp;
  float localAngularVel[3];
  float finalFF;
  float performanceMeter;
  int32_t engineBrake;
  int32_t ersRecoveryLevel;
  int32_t ersPowerLevel;
  int32_t ersHeatCharging;
  int32_t ersIsCharging;
  float kersCurrentKJ;
  int32_t drsAvailable;
  int32_t drsEnabled;
  float brakeTemp[4];
  float clutch;
  float tyreTempI[4];
  float tyreTempM[4];
  float tyreTempO[4];
  int32_t isAIControlled;
  float tyreContactPoint[4][3];
  float tyreContactNormal[4][3];
  float tyreContactHeading[4][3];
  float brakeBias;
  float localVelocity[3];
  int32_t P2PActivations;
  int32_t P2PStatus;
  int32_t currentMaxRpm;
  float mz[4];
  float fx[4];
  float fy[4];
  float slipRatio[4];
  float slipAngle[4];
  int32_t tcinAction;
  int32_t absInAction;
  float suspensionDamage[4];
  float tyreTemp[4];
  float waterTemp;
  float brakePressure[4];
  int32_t frontBrakeCompound;
  int32_t rearBrakeCompound;
  float padLife[4];
  float discLife[4];
  int32_t ignitionOn;
  int32_t starterEngineOn;
  int32_t isEngineRunning;
  float kerbVibration;
  float slipVibrations;
  float gVibrations;
  float absVibrations;
};

// Page "graphics", mapping Local\acpmf_graphics.
struct Graphics {
  int32_t packetId;
  int32_t status;   // STATUS
  int32_t session;  // SESSION
  char16_t currentTime[15];
  char16_t lastTime[15];
  char16_t bestTime[15];
  char16_t split[15];
  int32_t completedLaps;
  int32_t position;
  int32_t iCurrentTime;  // ms
  int32_t iLastTime;
  int32_t iBestTime;
  float sessionTimeLeft;  // ms
  float distanceTraveled;
  int32_t isInPit;
  int32_t currentSectorIndex;
  int32_t lastSectorTime;
  int32_t numberOfLaps;
  char16_t tyreCompound[33];
  float replayTimeMultiplier;
  float normalizedCarPosition;  // 0..1
  int32_t activeCars;
  float carCoordinates[60][3];
  int32_t carID[60];
  int32_t playerCarID;
  float penaltyTime;  // s
  int32_t flag;       // FLAG
  int32_t penalty;    // PENALTY
  int32_t idealLineOn;
  int32_t isInPitLane;
  float surfaceGrip;
  int32_t mandatoryPitDone;
  float windSpeed;
  float windDirection;
  int32_t isSetupMenuVisible;
  int32_t mainDisplayIndex;
  int32_t secondaryDisplayIndex;
  int32_t TC;
  int32_t TCCut;
  int32_t EngineMap;
  int32_t ABS;
  float fuelXLap;  // litres
  int32_t rainLights;
  int32_t flashingLights;
  int32_t lightsStage;
  float exhaustTemperature;
  int32_t wiperLV;
  int32_t DriverStintTotalTimeLeft;
  int32_t DriverStintTimeLeft;
  int32_t rainTyres;
  int32_t sessionIndex;
  float usedFuel;
  char16_t deltaLapTime[15];
  int32_t iDeltaLapTime;
  char16_t estimatedLapTime[15];
  int32_t iEstimatedLapTime;
  int32_t isDeltaPositive;
  int32_t iSplit;
  int32_t isValidLap;
  float fuelEstimatedLaps;
  char16_t trackStatus[33];
  int32_t missingMandatoryPits;
  float Clock;
  int32_t directionLightsLeft;
  int32_t directionLightsRight;
  int32_t GlobalYellow;
  int32_t GlobalYellow1;
  int32_t GlobalYellow2;
  int32_t GlobalYellow3;
  int32_t GlobalWhite;
  int32_t GlobalGreen;
  int32_t GlobalChequered;
  int32_t GlobalRed;
  int32_t mfdTyreSet;
  float mfdFuelToAdd;
  float mfdTyrePressureLF;
  float mfdTyrePressureRF;
  float mfdTyrePressureLR;
  float mfdTyrePressureRR;
  int32_t trackGripStatus;       // GRIP
  int32_t rainIntensity;         // RAIN
  int32_t rainIntensityIn10min;  // RAIN
  int32_t rainIntensityIn30min;  // RAIN
  int32_t currentTyreSet;
  int32_t strategyTyreSet;
  int32_t gapAhead;
  int32_t gapBehind;
};

// Page "static", mapping Local\acpmf_static.
struct Static {
  char16_t smVersion[15];
  char16_t acVersion[15];
  int32_t numberOfSessions;
  int32_t numCars;
  char16_t carModel[33];
  char16_t track[33];
  char16_t playerName[33];
  char16_t playerSurname[33];
  char16_t playerNick[33];
  int32_t sectorCount;
  float maxTorque;
  float maxPower;
  int32_t maxRpm;
  float maxFuel;  // litres
  float suspensionMaxTravel[4];
  float tyreRadius[4];
  float maxTurboBoost;
  float deprecated_1;
  float deprecated_2;
  int32_t penaltiesEnabled;
  float aidFuelRate;
  float aidTireRate;
  float aidMechanicalDamage;
  float aidAllowTyreBlankets;
  float aidStability;
  int32_t aidAutoClutch;
  int32_t aidAutoBlip;
  int32_t hasDRS;
  int32_t hasERS;
  int32_t hasKERS;
  float kersMaxJ;
  int32_t engineBrakeSettingsCount;
  int32_t ersPowerControllerCount;
  float trackSPlineLength;  // metres
  char16_t trackConfiguration[33];
  float ersMaxJ;
  int32_t isTimedRace;
  int32_t hasExtraLap;
  char16_t carSkin[33];
  int32_t reversedGridPositions;
  int32_t PitWindowStart;
  int32_t PitWindowEnd;
  int32_t isOnline;
  char16_t dryTyresName[33];
  char16_t wetTyresName[33];
};

#pragma pack(pop)

// The mapping names of the game.
inline constexpr const char* PHYSICS_MAPPING = "Local\\acpmf_physics";
inline constexpr const char* GRAPHICS_MAPPING = "Local\\acpmf_graphics";
inline constexpr const char* STATIC_MAPPING = "Local\\acpmf_static";

// A text field: the code units before the first NUL (all of them when there is none), as
// UTF-8; an unpaired surrogate becomes U+FFFD.
std::string text(const char16_t* units, std::size_t n);
template <std::size_t N>
std::string text(const char16_t (&units)[N]) {
  return text(units, N);
}

// The lookup tables of the page codes: the label of a code, nullopt for a code not listed.
std::optional<std::string_view> status_label(int code);  // 0 "off", 1 "replay", 2 "live", 3 "pause"
std::optional<std::string_view> session_label(int code);  // -1 "", 0 "PRACTICE" ... 8
std::optional<std::string_view> flag_label(int code);     // 0 "", 1 "blue" ... 8 "orange"
std::optional<std::string_view> penalty_label(int code);  // 0 "" ... 22
std::optional<std::string_view> grip_label(int code);     // 0 "GREEN" ... 6 "FLOODED"
std::optional<std::string_view> rain_label(int code);     // 0 "NO RAIN" ... 5 "THUNDERSTORM"

inline constexpr int STATUS_OFF = 0;
inline constexpr int STATUS_LIVE = 2;

// The pages of one process, opened read-only on first use. Not thread-safe: one per thread.
class Reader {
 public:
  using Page = std::variant<Physics, Graphics, Static>;

  // Page names under the prefix of KV_SHM_PREFIX.
  Reader();
  // Page names under a given prefix ("" for the game's own).
  explicit Reader(std::string prefix);

  // A fresh copy of the page "physics", "graphics" or "static"; none when the page cannot be
  // opened (the game does not run) or for any other key. A page shorter than its structure
  // gives the structure with the tail zero-filled.
  std::optional<Page> read(std::string_view page);
  std::optional<Physics> physics();
  std::optional<Graphics> graphics();
  std::optional<Static> static_page();
  // Closes every open page; a later read opens it again.
  void close();

 private:
  template <typename T>
  std::optional<T> read_(int slot, const char* mapping);

  std::string prefix_;
  std::array<base::platform::SharedMemory, 3> pages_;
};

}  // namespace overlay::shm
