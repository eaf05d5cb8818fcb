/*
 * Checks how results tables are built and when they appear without being asked for. The first
 * tests call the parts on their own: table() turns a list of cars into ordered rows, and due()
 * looks at the state of a session and names the table to be shown. A Results object remembers
 * between calls since when qualifying has been quiet and which session had its table hidden, so
 * the tests of separate cases use a new one. The last two tests run the same logic through the
 * whole model with advance().
 */
#include "overlay/race/results.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "overlay/race/state.h"
#include "tests/overlay/race/state_fixture.h"
#include "tests/overlay/race/state_peer.h"

using namespace kvtest;
using overlay::Results;
using overlay::ResultsCar;
using overlay::ResultsInput;
using overlay::ResultsWatch;
using overlay::ResultsWatchCar;

namespace {

ResultsCar car(int idx, std::optional<int64_t> pos, std::optional<double> finished_at = {},
               int64_t finish_laps = 0, const std::string& dnf = "", int64_t laps = 0,
               std::optional<int64_t> best = {}) {
  ResultsCar c;
  c.row.idx = idx;
  c.finished_at = finished_at;
  c.finish_laps = finish_laps;
  // A text that is no retirement mark has no value here, so a mistyped case fails instead of
  // running as a car still in the race.
  c.dnf = overlay::retirement_of(dnf).value();
  c.pos = pos;
  c.laps = laps;
  c.best = best;
  return c;
}

ResultsInput input(Record kind, bool lmu, bool checkered, std::vector<ResultsCar> cars,
                   std::vector<overlay::ResultsRow> retired = {}) {
  ResultsInput in;
  in.kind = std::move(kind);
  in.lmu = lmu;
  in.checkered = checkered;
  in.cars = std::move(cars);
  in.retired = std::move(retired);
  return in;
}

// "idx gap" of each row, in table order.
std::vector<std::string> rows_of(const Record& table) {
  std::vector<std::string> out;
  int64_t place = 0;
  for (const Record& r : table["rows"]) {
    // Places must count up from 1 without holes in each table that passes through here.
    EXPECT_EQ(r["place"], ++place);
    out.push_back(std::to_string(r["idx"].get<int>()) + " " + r["gap"].get<std::string>());
  }
  return out;
}

TEST(Results, TablesOfCarStates) {
  struct Case {
    const char* name;
    ResultsInput in;
    std::vector<std::string> want;
  };
  // In the first race car 2 is 3601234 - 3600000 = 1234 ms behind, written +1.234; a car with
  // fewer finish laps gets the lap difference instead, 20 - 19 = 1. A finisher with a DQ loses its
  // place, and the win goes to the next car. Among the retired, car 4 with 12 laps stands before
  // car 3 with 10, while the DQ car comes after both despite its 15. In qualifying a car without a
  // time goes last even when its position is 1.
  const std::vector<Case> cases = {
      {"race after the flag",
       input("race", false, true,
             {car(4, 4), car(3, 3, 3700000, 19), car(2, 2, 3601234, 20), car(1, 1, 3600000, 20)}),
       {"1 WINNER", "2 +1.234", "3 +1 LAP", "4 RUNNING"}},
      {"two laps down",
       input("race", false, true, {car(1, 1, 3600000, 20), car(2, 2, 3700000, 18)}),
       {"1 WINNER", "2 +2 LAPS"}},
      {"race before the flag: the order of positions",
       input("race", false, false, {car(3, 2), car(1, 3), car(2, 1)}),
       {"2 WINNER", "3 ", "1 "}},
      {"retirements: every other mark before DQ, then laps; cars that left come last",
       input("race", false, true,
             {car(1, 1, 3600000, 20), car(2, 2, {}, 0, "DQ", 15), car(3, 3, {}, 0, "DNF", 10),
              car(4, 4, {}, 0, "в боксы", 12)},
             {[] {
               overlay::ResultsRow r;
               r.idx = 9;
               // This text is no retirement mark, yet the row still reads DNF.
               r.dnf = "отключился";
               return r;
             }()}),
       {"1 WINNER", "4 DNF", "3 DNF", "2 DSQ", "9 DNF"}},
      {"a disqualified finisher is out",
       input("race", false, true, {car(1, 1, 3600000, 20, "DQ", 20), car(2, 2, 3601000, 20)}),
       {"2 WINNER", "1 DSQ"}},
      {"qualifying",
       input("qualy", false, false,
             {car(1, 1, {}, 0, "", 0, {}), car(2, 2, {}, 0, "", 0, 100500),
              car(3, 3, {}, 0, "", 0, 100000)}),
       {"3 POLE", "2 +0.500", "1 NO TIME"}},
      {"qualifying without times",
       input("practice", false, false, {car(2, 2), car(1, 1)}),
       {"1 NO TIME", "2 NO TIME"}},
  };
  for (const auto& c : cases) {
    const Record t = Results::table(c.in).to_json();
    EXPECT_EQ(rows_of(t), c.want) << c.name;
    EXPECT_EQ(t["kind"], c.in.kind) << c.name;
  }
}

TEST(Results, LmuFinishersByPositionWithTheirOwnGaps) {
  ResultsInput in = input("race", true, true, {});
  // The finish times contradict the positions: car 3 has the earliest one and still comes third.
  // Finish laps are 0 throughout, so the +1 LAP has to come from laps_leader.
  in.cars = {car(2, 2, 10.0), car(1, 1, 5.0), car(3, 3, 1.0)};
  in.cars[0].gap_leader = 1.2345;
  in.cars[2].laps_leader = 1;
  EXPECT_EQ(rows_of(Results::table(in).to_json()),
            (std::vector<std::string>{"1 WINNER", "2 +1.234", "3 +1 LAP"}));
}

// Multiplying by 1000 first would turn 1.2345 into exactly 1234.5 and lose the difference that
// decides the rounding.
TEST(Results, SecondsAreWrittenWithThreeDecimals) {
  EXPECT_EQ(overlay::results_seconds(1.2345), "+1.234");  // 1.2345 is below the half in binary
  EXPECT_EQ(overlay::results_seconds(0.5), "+0.500");
  EXPECT_EQ(overlay::results_seconds(61.0625), "+61.062");  // a true tie goes to even
}

ResultsWatchCar on_track(double age = 1.0, const std::string& cur = "lap") {
  ResultsWatchCar c;
  c.loc = "track";
  c.age_s = age;
  c.cur_type = cur;
  return c;
}

TEST(Results, AutomaticResultsWaitForTheLastRunningCar) {
  struct Case {
    const char* name;
    ResultsWatch w;
    std::optional<std::string> want;
  };
  ResultsWatchCar finished = on_track();
  finished.finished = true;
  ResultsWatchCar parked = on_track();
  parked.slow_for_s = 16.0;
  ResultsWatchCar parked_15 = on_track();
  parked_15.slow_for_s = 15.0;
  const Record key = Record::array({"acc", 1, 2});
  auto race = [&](int phase, std::vector<ResultsWatchCar> cars, bool lmu = false,
                  double over_at = 900.0) {
    // Filled by position: the setting, the session key, type 10 for a race, phase, lmu, the
    // current time and the time the session ended. With the current time at 1000, an over_at of
    // 600 means 400 s since the end.
    return ResultsWatch{true, key, 10, phase, lmu, 1000.0, over_at, std::move(cars)};
  };
  // In phase 6 the table waits while a car is still running; phase 7 does not wait. The limits are
  // not alike: a silence of exactly 5 s already counts as done, whereas exactly 15 s parked, or
  // exactly 300 s after the end, does not yet.
  const std::vector<Case> cases = {
      {"phase 6, a car still running", race(6, {finished, on_track(2.0)}), std::nullopt},
      {"phase 6, every car done", race(6, {finished}), "race"},
      {"phase 6, the last car silent for 4.9 s", race(6, {finished, on_track(4.9)}), std::nullopt},
      {"phase 6, the last car silent for 5 s", race(6, {finished, on_track(5.0)}), "race"},
      {"phase 5", race(5, {finished}), std::nullopt},
      {"phase 7", race(7, {on_track()}), "race"},
      {"off", {false, key, 10, 7, false, 1000.0, 900.0, {finished}}, std::nullopt},
      {"no cars", race(7, {}), std::nullopt},
      {"ACC: a parked car still runs", race(6, {parked}), std::nullopt},
      {"LMU: a parked car stops running after 15 s", race(6, {parked}, true), "race"},
      {"LMU: parked for 15 s still runs", race(6, {parked_15}, true), std::nullopt},
      {"LMU: 400 s after the end", race(6, {on_track()}, true, 600.0), "race"},
      {"LMU: 300 s after the end", race(6, {on_track()}, true, 700.0), std::nullopt},
      {"LMU: 300.1 s after the end", race(6, {on_track()}, true, 699.9), "race"},
      {"ACC: 400 s after the end", race(6, {on_track()}, false, 600.0), std::nullopt},
      {"practice", {true, key, 0, 7, false, 1000.0, 900.0, {finished}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Results r;
    EXPECT_EQ(r.due(c.w), c.want) << c.name;
  }
}

TEST(Results, AutomaticQualifyingResultsAfterThreeQuietSeconds) {
  const Record key = Record::array({"acc", 1, 2});
  Results r;
  ResultsWatch w{true, key, 4, 6, false, 1000.0, 0.0, {on_track(1.0, "lap")}};
  EXPECT_EQ(r.due(w), std::nullopt) << "a car on a flying lap";
  // The first call without a flying lap starts the quiet time. Three seconds must be exceeded, so
  // exactly 3.0 s later there is still nothing.
  w.cars = {on_track(1.0, "inlap")};
  EXPECT_EQ(r.due(w), std::nullopt) << "quiet from now";
  w.now += 3.0;
  EXPECT_EQ(r.due(w), std::nullopt);
  w.now += 0.1;
  EXPECT_EQ(r.due(w), "qualy");
  r.show(Results::table(input("qualy", false, false, {})), key);
  // Showing nothing stands for hiding; due() must then stay silent for this key although the
  // session is as quiet as before.
  r.show(std::nullopt, key);
  EXPECT_EQ(r.due(w), std::nullopt) << "hidden for this session stays hidden";

  w.session_key = Record::array({"acc", 1, 3});
  EXPECT_EQ(r.due(w), "qualy") << "the quiet time left from before counts at once";
}

// Races give the race table, qualifying and superpole the qualifying one, other sessions none.
TEST(Results, WhichSessionsGiveAutomaticResults) {
  const Record key = Record::array({"acc", 1, 2});
  const std::pair<int, std::optional<std::string>> cases[] = {
      {0, std::nullopt}, {1, std::nullopt},  {2, std::nullopt},  {3, std::nullopt},
      {4, "qualy"},      {5, std::nullopt},  {8, std::nullopt},  {9, "qualy"},
      {10, "race"},      {11, std::nullopt}, {12, std::nullopt}, {14, std::nullopt}};
  for (const auto& [type, want] : cases) {
    Results r;
    // Phase 7 gives the qualifying table on the very first call, without the three quiet seconds
    // that phase 6 asks for.
    EXPECT_EQ(r.due({true, key, type, 7, false, 1000.0, 900.0, {on_track(1.0, "inlap")}}), want)
        << type;
  }
}

// ---- Results in the race model ----

TEST_F(StateTest, AutomaticResultsComeOnceAtTheEndOfTheSession) {
  start({.phase = 5}, {1, 2});
  for (int i : {1, 2}) st.on_car(car_update({.idx = i, .pos = i, .best_ms = 100000 + i}));
  st.advance();
  EXPECT_FALSE(st.snapshot().results);
  // The change to phase 7 is enough; neither car has sent anything since the last advance().
  st.on_realtime(realtime({.phase = 7}));
  st.advance();
  const Record shown = st.snapshot().to_json()["results"];
  ASSERT_FALSE(shown.is_null());
  EXPECT_EQ(shown["kind"], "race");
  EXPECT_EQ(shown["track"], "monza");
  ASSERT_EQ(shown["rows"].size(), 2u);
  EXPECT_EQ(shown["rows"][0]["gap"], "WINNER");
  EXPECT_EQ(shown["rows"][0]["number"], 11);
  EXPECT_EQ(st.last_results(), shown);

  ASSERT_TRUE(st.command({{"cmd", "results_hide"}}).ok());
  clock.advance(10);
  st.advance();
  EXPECT_FALSE(st.snapshot().results) << "hidden results stay hidden";
  EXPECT_EQ(st.last_results(), shown) << "the last table stays";
}

TEST_F(StateTest, NoAutomaticResultsWhenTheSettingIsOff) {
  // With the setting off the table is not kept as the last one either, so it is more than a matter
  // of leaving it unshown.
  ASSERT_TRUE(st.command({{"cmd", "ui"}, {"key", "autoResults"}, {"value", false}}).ok());
  start({.phase = 7}, {1});
  st.on_car(car_update({.idx = 1}));
  st.advance();
  EXPECT_FALSE(st.snapshot().results);
  EXPECT_TRUE(st.last_results().is_null());
}

}  // namespace
