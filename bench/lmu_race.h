/*
 * Builds two JSON documents in memory, one for the session and one with a row per car. Both are
 * computed from their arguments alone, with no clock or random source, so equal arguments give
 * equal bytes; ordered_json keeps the fields in the order written here. The two functions share no
 * state, so a caller passes the same time to both if the session clock and the cars' places on the
 * lap are to agree.
 */
#pragma once
// A running LMU race of many cars as the WebUI answers it (sessionInfo and standings, every car
// with all its fields): the bytes the LMU benchmark reads and the script the load driver hands
// to fake-lmu.
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

namespace bench {

// Only currentEventTime follows the argument; the end time stays at 86400 s, so et must stay below
// that for the race to have time left.
inline nlohmann::ordered_json lmu_session_info(double et) {
  return {{"trackName", "Circuit de la Sarthe"},
          {"session", "RACE1"},
          {"currentEventTime", et},
          {"endEventTime", 86400.0},
          {"gamePhase", 5},
          {"maximumLaps", 2147483647},
          {"lapDistance", 13626.0},
          {"ambientTemp", 21.4},
          {"trackTemp", 33.8},
          {"darkCloud", 0.1},
          {"raining", 0.0},
          {"averagePathWetness", 0.0}};
}

// The standings of `cars` cars at time `t` (seconds) into the race.
inline nlohmann::ordered_json lmu_standings(int cars, double t) {
  // Read with the same index i % 6 as classes, so both tables need six entries in matching order:
  // car 9 takes entry 3, an Oreca 07 in LMP2.
  static const char* const vehicles[] = {"Toyota GR010", "Ferrari 499P",         "Porsche 963",
                                         "Oreca 07",     "Corvette Z06 LMGT3.R", "BMW M4 LMGT3"};
  static const char* const classes[] = {"Hyper", "Hyper", "Hyper", "LMP2", "GT3", "GT3"};
  // Made an array explicitly because a default json value is null: with cars at 0 the result is
  // still [].
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (int i = 0; i < cars; ++i) {
    const double lap = 210.0 + i * 0.4;
    // Each car has its own lap time and a 3 s offset, which spreads the field. At t = 3600 car 0
    // has a 210 s lap and is 30 s into it, so its lapDistance is 30 / 210 * 13626, about 1947, and
    // both current sector times are still 0. A negative t could make this negative.
    const double into = std::fmod(t + i * 3.0, lap);
    rows.push_back(
        {{"slotID", i},
         {"position", i + 1},
         {"carClass", classes[i % 6]},
         {"driverName", "Driver Number" + std::to_string(i)},
         {"vehicleName", vehicles[i % 6]},
         {"vehicleFilename", std::string(vehicles[i % 6]) + "_" + std::to_string(i)},
         {"fullTeamName", "Team " + std::to_string(i)},
         {"carNumber", std::to_string(i + 1)},
         {"pitState", "NONE"},
         {"inGarageStall", false},
         {"pitting", false},
         {"lapsCompleted", 12},
         {"finishStatus", "FSTAT_NONE"},
         {"carVelocity", {{"velocity", 70.0 + i * 0.1}, {"x", 1.0}, {"y", 0.0}, {"z", 70.0}}},
         {"carPosition", {{"x", 100.0 + i}, {"y", 0.0}, {"z", -200.0 - i}}},
         {"qualification", cars - i},
         {"lapDistance", into / lap * 13626.0},
         {"bestLapTime", lap - 1.5},
         {"bestLapSectorTime1", 70.1},
         {"bestLapSectorTime2", 140.2},
         {"lastLapTime", lap},
         {"lastSectorTime1", 70.5},
         {"lastSectorTime2", 141.0},
         {"timeIntoLap", into},
         {"currentSectorTime1", into > 70 ? 70.3 : 0.0},
         {"currentSectorTime2", into > 140 ? 140.6 : 0.0},
         {"timeBehindLeader", i * 1.7},
         {"timeBehindNext", i ? 1.7 : 0.0},
         {"lapsBehindLeader", 0},
         {"lapsBehindNext", 0},
         {"pitstops", 1},
         {"penalties", 0},
         {"hasFocus", i == 0}});
  }
  return rows;
}

}  // namespace bench
