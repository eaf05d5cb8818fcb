/*
 * Checks the model's published snapshot: the keys and their order, the types of the values, and
 * how gaps, places, flags, weather and list lengths are worked out. A test usually enters cars
 * through start(), feeds records with put() or on_car(), moves the fake clock between them, and
 * reads the record form of st.snapshot(). Since time moves only through clock.advance, gaps and
 * ages have exact expected values. Further tests compare the directly written bytes with a dump of
 * the record form, read snapshots while another thread updates the model, and check the key order
 * of each kind of event.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "overlay/game/lmu.h"
#include "overlay/game/lmu_client.h"
#include "overlay/race/presets.h"
#include "overlay/race/state.h"
#include "overlay/server/publisher.h"
#include "tests/overlay/race/state_fixture.h"

using namespace kvtest;

namespace {

// Keys come out in the order the record holds them, so comparing the result with a list checks
// order as well as presence.
std::vector<std::string> keys_of(const Record& obj) {
  std::vector<std::string> out;
  for (auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

using Keys = std::vector<std::string>;

class StateSnapshot : public StateTest {
 protected:
  // Car idx at a position and place on the lap.
  void put(int idx, int pos, int laps, double spline, std::optional<int> last_ms = std::nullopt) {
    // The clock is not moved here, so two puts without clock.advance between them happen at the
    // same instant. Any time gap between cars must come from an advance in the test.
    st.on_car(
        car_update({.idx = idx, .spline = spline, .laps = laps, .pos = pos, .last_ms = last_ms}));
  }
  Record row_of(const Record& snap, int idx) {
    for (const auto& r : snap["cars"]) {
      if (r["idx"] == idx) return r;
    }
    // ADD_FAILURE marks the test as failed but lets it run on, and the null returned makes later
    // is_null checks pass. Look at this message first when a test reports several failures.
    ADD_FAILURE() << "no row for car " << idx;
    return nullptr;
  }
};

// The pages read the snapshot by these keys in this order; a change here is a change of the
// contract with the pages and the site.
TEST_F(StateSnapshot, GoldenKeyOrderAndTypes) {
  start({.type = 10, .phase = 5, .time_ms = 120000, .best_ms = 99000}, {1, 2, 3});
  // A second entry for car 2 changes its model and so its class. The order is then GT3, GT4, GT3,
  // which gives the three row shapes checked below: leader, class leader and follower in a class.
  st.on_entry_car(entry(2, 12, 50));  // a GT4 between two GT3s
  put(1, 1, 3, 0.50, 100000);
  // The cars pass the same point 0.5 s and then 0.7 s apart, so the third row has measured gaps
  // and the number checks below don't meet nulls.
  clock.advance(0.5);
  put(2, 2, 3, 0.50, 101000);
  clock.advance(0.7);
  put(3, 3, 3, 0.50, 102000);
  Record snap = st.snapshot().to_json();

  EXPECT_EQ(
      keys_of(snap),
      (Keys{"connected",    "readonly", "error",        "game",          "gameMode",  "track",
            "session",      "cars",     "events",       "penaltyEvents", "ui",        "korvelta",
            "director",     "site",     "flag",         "flagNext",      "flagLimit", "flagSrc",
            "briefing",     "presets",  "preset",       "transition",    "incidents", "mapVer",
            "replayStatus", "results",  "resultsSaved", "windows"}));
  EXPECT_EQ(keys_of(snap["track"]), (Keys{"name", "meters", "cameras", "hud"}));
  EXPECT_EQ(keys_of(snap["session"]),
            (Keys{"type",      "typeId", "phase",   "phaseId",    "timeMs",    "leftMs",
                  "focused",   "camSet", "cam",     "hud",        "replay",    "ambient",
                  "trackTemp", "rain",   "wetness", "clouds",     "timeOfDay", "wxLive",
                  "lapsTotal", "wx",     "best",    "bestSplits", "vmax"}));
  EXPECT_EQ(keys_of(snap["session"]["best"]), (Keys{"ms", "car", "splits"}));
  EXPECT_EQ(keys_of(snap["korvelta"]), (Keys{"ok", "count", "event", "error"}));
  EXPECT_EQ(keys_of(snap["transition"]), (Keys{"id", "kind"}));
  EXPECT_EQ(keys_of(snap["replayStatus"]), (Keys{"text", "ok", "at"}));
  EXPECT_EQ(keys_of(snap["resultsSaved"]), (Keys{"text", "ok", "at"}));

  const Keys row_keys = {"idx",
                         "pos",
                         "cupPos",
                         "number",
                         "model",
                         "car",
                         "brand",
                         "cls",
                         "cup",
                         "team",
                         "driver",
                         "crew",
                         "laps",
                         "spline",
                         "loc",
                         "kmh",
                         "gear",
                         "delta",
                         "best",
                         "last",
                         "cur",
                         "lastInvalid",
                         "curInvalid",
                         "lastSplits",
                         "curSplits",
                         "curType",
                         "bestSplits",
                         "pits",
                         "gained",
                         "x",
                         "y",
                         "stale",
                         "ageMs",
                         "dnf",
                         "finished",
                         "pens",
                         "penList",
                         "penaltyState",
                         "pendingPenaltySeconds",
                         "pendingPenaltyTypes",
                         "is_dsq",
                         "vmax",
                         "lastPit",
                         "pitLaneMs",
                         "pitStopMs",
                         "kv"};
  // Optional keys stand after the common ones, in the order given, so an optional key written in
  // the middle of a row would fail the comparison.
  auto with = [&](Keys extra) {
    Keys k = row_keys;
    k.insert(k.end(), extra.begin(), extra.end());
    return k;
  };
  ASSERT_EQ(snap["cars"].size(), 3u);
  EXPECT_EQ(keys_of(snap["cars"][0]), row_keys) << "the leader";
  // Car 2 is alone in its class, so there is no car to measure a class gap to and the key is left
  // out instead of being null.
  EXPECT_EQ(keys_of(snap["cars"][1]), with({"lapsDown", "gapLeader", "interval", "intervalLaps"}))
      << "a class leader";
  EXPECT_EQ(keys_of(snap["cars"][2]),
            with({"lapsDown", "gapLeader", "interval", "intervalLaps", "gapClass"}));
  EXPECT_EQ(keys_of(snap["cars"][0]["driver"]), (Keys{"first", "last", "short", "cat"}));
  EXPECT_EQ(keys_of(snap["cars"][0]["penaltyState"]),
            (Keys{"seconds", "knownSeconds", "types", "dsq", "baselineKnown", "amountsKnown"}));

  // Whole numbers serialise as integers, measured values as fractions.
  const Record& s = snap["session"];
  // The third row is used because it is the one with all the gap keys, gapClass included.
  const Record& r = snap["cars"][2];
  // The value is a whole 120000 here and must still be written as a fraction, so the type a page
  // sees does not change from one update to the next.
  EXPECT_TRUE(s["timeMs"].is_number_float());
  EXPECT_TRUE(s["leftMs"].is_number_float());
  EXPECT_TRUE(s["typeId"].is_number_integer());
  EXPECT_TRUE(snap["mapVer"].is_number_integer());
  for (const char* k : {"idx", "pos", "laps", "kmh", "gear", "delta", "last", "pits", "ageMs",
                        "lapsDown", "intervalLaps", "crew"}) {
    EXPECT_TRUE(r[k].is_number_integer()) << k << " " << r[k];
  }
  for (const char* k : {"spline", "x", "y", "gapLeader", "interval", "gapClass"}) {
    EXPECT_TRUE(r[k].is_number_float()) << k << " " << r[k];
  }
  EXPECT_EQ(snap["session"]["type"], "RACE");
  EXPECT_EQ(snap["session"]["phase"], "SESSION");
  EXPECT_EQ(snap["cars"][1]["cls"], "GT4");
  EXPECT_EQ(snap["cars"][1]["brand"], "Alpine");
  EXPECT_EQ(snap["cars"][0]["car"], "Mercedes-AMG GT3");
  EXPECT_EQ(snap["cars"][0]["cup"], "PRO");
}

TEST_F(StateSnapshot, GapsMeasuredAtTheSameBucket) {
  start({.type = 10, .phase = 5}, {1, 2});
  put(1, 1, 3, 0.50);
  // Car 1 was at 0.50 of lap 3 at time 0 and car 2 gets there 1.234 s later, so that is the gap.
  // Car 1 is the car ahead, the leader and the class leader at once, so all three values agree.
  clock.advance(1.234);
  put(2, 2, 3, 0.50);
  Record r = row_of(st.snapshot().to_json(), 2);
  EXPECT_NEAR(r["interval"].get<double>(), 1.234, 1e-9);
  EXPECT_NEAR(r["gapLeader"].get<double>(), 1.234, 1e-9);
  EXPECT_NEAR(r["gapClass"].get<double>(), 1.234, 1e-9);
  EXPECT_EQ(r["lapsDown"], 0);
  EXPECT_EQ(r["intervalLaps"], 0);
}

TEST_F(StateSnapshot, GapFallsBackOnDistanceWhenTheCarAheadHasNotPassed) {
  // Gaps fall back on distance times the rear car's last lap: 0.75 - 0.50 = 0.25 of a lap, times
  // 100 s, is 25 s. A negative distance, as in 0.40 - 0.60, or a missing lap time leaves nothing
  // to compute and gives null.
  struct Case {
    const char* name;
    double lead_spline;
    double rear_spline;
    std::optional<int> rear_last;
    Record want;
  } cases[] = {
      // The car ahead in the order is behind on the road: no crossing time, not within a lap.
      {"ahead on the road", 0.40, 0.60, 100000, nullptr},
      // Ahead by 0.25 of a lap, no crossing time at the rear car's bucket: 25 s of 100 s.
      {"quarter lap, last lap 100 s", 0.75, 0.50, 100000, 25.0},
      {"no lap time", 0.75, 0.50, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    // Every case goes through a disconnect and a new start, then places both cars again without
    // moving the clock.
    st.on_disconnect();
    start({.type = 10, .phase = 5}, {1, 2});
    put(1, 1, 3, c.lead_spline);
    put(2, 2, 3, c.rear_spline, c.rear_last);
    Record r = row_of(st.snapshot().to_json(), 2);
    // A null in the table means that no gap may be published, so it is checked apart from the
    // numbers; get<double>() on a null would throw.
    if (c.want.is_null()) {
      EXPECT_TRUE(r["interval"].is_null()) << c.name << " " << r["interval"];
    } else {
      EXPECT_NEAR(r["interval"].get<double>(), c.want.get<double>(), 1e-9) << c.name;
    }
  }
}

TEST_F(StateSnapshot, LappedCars) {
  start({.type = 10, .phase = 5}, {1, 2, 3});
  // Distances are laps plus place on the lap: 5.50, 4.70 and 4.20. Car 2 is 0.8 laps behind and
  // still on the lead lap, so its gap is a time, 0.8 * 100 s = 80 s.
  put(1, 1, 5, 0.50);
  put(2, 2, 4, 0.70, 100000);  // 0.8 laps behind
  put(3, 3, 4, 0.20, 100000);  // 1.3 laps behind
  Record snap = st.snapshot().to_json();
  Record r2 = row_of(snap, 2), r3 = row_of(snap, 3);
  EXPECT_EQ(r2["lapsDown"], 0);
  EXPECT_NEAR(r2["gapLeader"].get<double>(), 80.0, 1e-9);
  // 1.3 laps behind counts as one full lap down, and the time gap then gives way to the lap count.
  // The interval is measured to car 2 instead: 4.70 - 4.20 = 0.5 laps, or 50 s.
  EXPECT_EQ(r3["lapsDown"], 1);
  EXPECT_TRUE(r3["gapLeader"].is_null());
  EXPECT_EQ(r3["intervalLaps"], 0) << "0.5 laps behind the car ahead";
  EXPECT_NEAR(r3["interval"].get<double>(), 50.0, 1e-9);
  // For a car a lap or more behind its class leader the row carries lapsClass, with gapClass kept
  // as null.
  EXPECT_EQ(r3["lapsClass"], 1);
  EXPECT_TRUE(r3["gapClass"].is_null());
}

TEST_F(StateSnapshot, RetiredCarsSortBehindAndGiveTheirPlaces) {
  start({.type = 10, .phase = 5}, {1, 2, 3, 4});
  put(1, 1, 5, 0.5);
  put(2, 2, 5, 0.4);
  put(3, 3, 5, 0.3);
  put(4, 4, 5, 0.2);
  // The two retirements come by different ways, a mark on the car and a race-direction item, and
  // the sorting has to honour both.
  car(2).dnf = overlay::Retirement::dnf;
  st.set_site_pens(
      Record{{"cars", {{"11", Record::array({Record{{"id", "x"}, {"kind", "dsq"}}})}}}});  // car 1
  Record snap = st.snapshot().to_json();
  std::vector<int> order;
  for (const auto& r : snap["cars"]) order.push_back(r["idx"].get<int>());
  // Running cars keep their order in front. Behind them the DNF stands before the disqualified
  // car, although the game still has car 1 in first place.
  EXPECT_EQ(order, (std::vector<int>{3, 4, 2, 1}));
  EXPECT_EQ(snap["cars"][0]["pos"], 1) << "P3 behind two retired cars";
  EXPECT_EQ(snap["cars"][1]["pos"], 2);
  EXPECT_TRUE(snap["cars"][2]["pos"].is_null());
  EXPECT_EQ(snap["cars"][2]["dnf"], "DNF");
  EXPECT_EQ(snap["cars"][3]["dnf"], "DQ") << "race-direction DSQ";
  EXPECT_EQ(to_text(car(1).dnf), "");
  // The start place is the raw 3 from the first race record and the current place is the corrected
  // 1, so 3 - 1 = 2 places gained.
  EXPECT_EQ(snap["cars"][0]["gained"], 2) << "started third, now first";
  // The first retired car's interval is measured to the last running car.
  EXPECT_TRUE(snap["cars"][2].contains("interval"));
}

TEST_F(StateSnapshot, GainedNeedsBothPositions) {
  start({.type = 10, .phase = 5}, {1, 2});
  // Position 0 means not placed, so it must not serve as a start place; otherwise car 1 would show
  // a made-up loss of one place. The valid position that comes later doesn't replace the missing
  // one either.
  put(1, 0, 5, 0.5);  // the game had not placed car 1 at its first race update
  put(2, 1, 5, 0.4);
  put(1, 1, 5, 0.6);
  put(2, 2, 5, 0.5);
  Record snap = st.snapshot().to_json();
  EXPECT_TRUE(row_of(snap, 1)["gained"].is_null()) << row_of(snap, 1)["gained"];
  EXPECT_EQ(row_of(snap, 2)["gained"], -1) << "started first, now second";
}

TEST_F(StateSnapshot, CarsNeedAnEntryAndARecord) {
  start({}, {1, 2});
  // Car 2 has an entry and no record, car 9 a record and no entry. Neither can fill a row, so car
  // 1 stands alone.
  put(1, 1, 0, 0.5);
  st.on_car(car_update({.idx = 9}));  // no entry
  Record snap = st.snapshot().to_json();
  ASSERT_EQ(snap["cars"].size(), 1u);
  EXPECT_EQ(snap["cars"][0]["idx"], 1);
}

TEST_F(StateSnapshot, QualifyingShowsTheGapToTheBestLapOnly) {
  start({.type = 4, .phase = 5, .best_ms = 100000}, {1, 2});
  st.on_car(car_update({.idx = 1, .pos = 1, .best_ms = 100500}));
  st.on_car(car_update({.idx = 2, .pos = 2}));
  Record snap = st.snapshot().to_json();
  // 100500 - 100000 ms is 0.5 s behind the session's best. Car 2 has no lap yet, so its key is
  // there with null, while the race-only keys are missing altogether.
  EXPECT_NEAR(row_of(snap, 1)["gapBest"].get<double>(), 0.5, 1e-12);
  EXPECT_TRUE(row_of(snap, 2)["gapBest"].is_null());
  EXPECT_FALSE(row_of(snap, 2).contains("interval"));
  EXPECT_FALSE(row_of(snap, 2).contains("gapLeader"));
}

TEST_F(StateSnapshot, RaceBeforeTheStartHasEmptyGapsInEveryRow) {
  // In phase 4 the places on the lap are real, 0.9 and 0.8, but must not be turned into gaps
  // before the race runs. The keys stay with null or 0 so that the rows keep their shape.
  start({.type = 10, .phase = 4}, {1, 2});
  put(1, 1, 0, 0.9);
  put(2, 2, 0, 0.8);
  const Record snap = st.snapshot().to_json();
  // Checked before the loop, which would pass without testing anything if there were no rows.
  ASSERT_EQ(snap["cars"].size(), 2u);
  for (const auto& r : snap["cars"]) {
    EXPECT_EQ(r["lapsDown"], 0);
    EXPECT_TRUE(r["gapLeader"].is_null());
    EXPECT_TRUE(r["interval"].is_null());
    EXPECT_EQ(r["intervalLaps"], 0);
    EXPECT_FALSE(r.contains("gapClass"));
  }
}

TEST_F(StateSnapshot, LmuGapsComeFromTheRecord) {
  start({.type = 10, .phase = 5}, {1, 2, 3});
  // The same lap count goes to the leader and to the car ahead, so car 3 is a lap behind both and
  // loses its interval as well as its leader gap.
  auto lmu = [](CarSpec c, double gap_leader, int laps_leader, double gap_next) {
    overlay::RealtimeCarUpdate u = car_update(c);
    u.lmu = true;
    u.gap_leader = gap_leader;
    u.laps_leader = laps_leader;
    u.gap_next = gap_next;
    u.laps_next = laps_leader;
    return u;
  };
  st.on_car(lmu({.idx = 1, .pos = 1}, 0, 0, 0));
  st.on_car(lmu({.idx = 2, .pos = 2}, 3.5, 0, 3.5));
  st.on_car(lmu({.idx = 3, .pos = 3}, 70, 1, 66.5));
  Record snap = st.snapshot().to_json();
  EXPECT_DOUBLE_EQ(row_of(snap, 2)["gapLeader"].get<double>(), 3.5);
  EXPECT_DOUBLE_EQ(row_of(snap, 2)["gapClass"].get<double>(), 3.5);
  // The record does carry 70 s, but a car a lap down shows laps in place of a time, the same rule
  // as for the computed gaps.
  EXPECT_TRUE(row_of(snap, 3)["gapLeader"].is_null());
  EXPECT_EQ(row_of(snap, 3)["lapsDown"], 1);
  EXPECT_TRUE(row_of(snap, 3)["interval"].is_null());
  EXPECT_EQ(row_of(snap, 3)["intervalLaps"], 1);
  // Values that LMU doesn't give are published as null or an empty text, so that the defaults set
  // by car_update, such as gear 4, don't pass for real data.
  EXPECT_TRUE(row_of(snap, 2)["gear"].is_null());
  EXPECT_TRUE(row_of(snap, 2)["model"].is_null());
  EXPECT_EQ(row_of(snap, 2)["cup"], "") << "LMU has no cup categories";
}

// LMU through its translation: a car the game has not placed yet (position 0) has no place,
// no focused car is null, and LMU has no time of day.
TEST_F(StateSnapshot, LmuUnplacedCarNoFocusAndTimeOfDayAreNull) {
  // The client is given the model as its receiver, and the test hands it game records through
  // feed(), so the translation and the snapshot are checked together.
  overlay::LmuClient lmu("127.0.0.1", 6397, 5.0, &st, base::no_log(), 2.0, clock);
  const Record info = {{"trackName", "Spa"},
                       {"session", "RACE1"},
                       {"currentEventTime", 100.0},
                       {"gamePhase", 5},
                       {"lapDistance", 7004.0}};
  const Record rows =
      Record::array({{{"slotID", 1}, {"position", 1}, {"driverName", "Anna Berg"}},
                     {{"slotID", 2}, {"position", 0}, {"driverName", "Ivan Petrov"}}});
  // The last argument is the focused slot, and -1 means none. Without the translation to null a
  // page would look for a car numbered -1.
  lmu.feed(info, rows, -1);
  Record snap = st.snapshot().to_json();
  EXPECT_EQ(row_of(snap, 1)["pos"], 1);
  EXPECT_TRUE(row_of(snap, 2)["pos"].is_null()) << row_of(snap, 2)["pos"];
  EXPECT_TRUE(row_of(snap, 2)["gained"].is_null());
  EXPECT_TRUE(snap["session"]["focused"].is_null()) << snap["session"]["focused"];
  EXPECT_TRUE(snap["session"]["timeOfDay"].is_null()) << snap["session"]["timeOfDay"];

  // With a focused slot the index is published, while the time of day stays null: the two are
  // decided separately.
  lmu.feed(info, rows, 2);
  snap = st.snapshot().to_json();
  EXPECT_EQ(snap["session"]["focused"], 2);
  EXPECT_TRUE(snap["session"]["timeOfDay"].is_null());
}

// ACC keeps its focused car and time of day as the game sends them.
TEST_F(StateSnapshot, AccFocusedCarAndTimeOfDayAreTheGames) {
  start({.focused = 2}, {1, 2});
  Record session = st.snapshot().to_json()["session"];
  // The counterpart of the LMU case: the nulls there must not spread to ACC, whose values here
  // come unchanged from the realtime record.
  EXPECT_EQ(session["focused"], 2);
  EXPECT_EQ(session["timeOfDay"], 50400.0);
}

TEST_F(StateSnapshot, SessionTimeRunsBetweenUpdates) {
  // Taken before start(), so there is no session record: unknown numbers are null and the type is
  // an empty text.
  Record before = st.snapshot().to_json()["session"];
  EXPECT_TRUE(before["leftMs"].is_null()) << "no session data yet";
  EXPECT_EQ(before["type"], "");

  start({.type = 10, .phase = 5, .time_ms = 60000, .end_ms = 600000}, {1});
  clock.advance(0.4);
  Record s = st.snapshot().to_json()["session"];
  // The second time in the record is the time left, not a point on the session clock: 600000 - 400
  // = 599600 after 0.4 s. The running time grows by the same 400 to 60400.
  EXPECT_NEAR(s["leftMs"].get<double>(), 599600.0, 1e-6);
  EXPECT_NEAR(s["timeMs"].get<double>(), 60400.0, 1e-6);
  // 1000 s is more than the 600 s left, so an unclamped value would be negative.
  clock.advance(1000);
  EXPECT_DOUBLE_EQ(st.snapshot().to_json()["session"]["leftMs"].get<double>(), 0.0)
      << "never below 0";

  // In phase 6 the time must not run on between records, so after 3 s it still reads 660000 and
  // not 663000.
  st.on_realtime(realtime({.type = 10, .phase = 6, .time_ms = 660000, .end_ms = 0}));
  clock.advance(3);
  s = st.snapshot().to_json()["session"];
  EXPECT_DOUBLE_EQ(s["leftMs"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(s["timeMs"].get<double>(), 660000.0) << "the clock stands after the race";
}

TEST_F(StateSnapshot, WeatherOnlyWhileFresh) {
  start({}, {1});
  // "t" is the monotonic time at which the weather was read. It is used to judge the age and is
  // left out of what gets published.
  st.set_wx(Record{{"rain", Record::array({1, 2, 3})}, {"grip", 2}, {"t", clock.now_mono()}});
  EXPECT_EQ(st.snapshot().to_json()["session"]["wx"],
            (Record{{"rain", Record::array({1, 2, 3})}, {"grip", 2}}));
  clock.advance(9.99);
  EXPECT_FALSE(st.snapshot().to_json()["session"]["wx"].is_null());
  // This brings the age to 10 s, which already counts as old: the limit itself is outside the
  // fresh range.
  clock.advance(0.01);
  EXPECT_TRUE(st.snapshot().to_json()["session"]["wx"].is_null());
}

TEST_F(StateSnapshot, ConnectionKeysAndFlags) {
  game.err = "нет связи";
  game.is_readonly = true;
  overlay::RealtimeUpdate u = realtime({});
  // The game's flag shows until one is set by hand or from the site; set_flag below then takes
  // precedence and flagSrc changes to "site".
  u.flag = "fcy";
  st.on_realtime(u);
  Record snap = st.snapshot().to_json();
  EXPECT_EQ(snap["connected"], true);
  EXPECT_EQ(snap["readonly"], true);
  EXPECT_EQ(snap["error"], "нет связи");
  EXPECT_EQ(snap["game"], "acc");
  EXPECT_EQ(snap["gameMode"], "acc");
  EXPECT_EQ(snap["flag"], "fcy");
  EXPECT_EQ(snap["flagSrc"], "game");
  st.set_flag("red");
  snap = st.snapshot().to_json();
  EXPECT_EQ(snap["flag"], "red");
  EXPECT_EQ(snap["flagSrc"], "site");

  // A model with no client attached and no save function must still give a full snapshot: not
  // connected, no error text, the default game mode and an empty preset list.
  overlay::State bare(Record::object(), nullptr, clock, rng);
  snap = bare.snapshot().to_json();
  EXPECT_EQ(snap["connected"], false);
  EXPECT_EQ(snap["error"], "");
  EXPECT_EQ(snap["gameMode"], "acc");
  EXPECT_EQ(snap["presets"], Record::array());
}

TEST_F(StateSnapshot, PresetsPublishTheirPublicList) {
  overlay::Presets presets(std::filesystem::path(testing::TempDir()) / "no-such-presets.json");
  st.set_presets(&presets);
  Record list = st.snapshot().to_json()["presets"];
  // The snapshot must agree with what Presets itself offers, so the test compares the two and
  // doesn't repeat the list's contents.
  EXPECT_EQ(list, Record(presets.public_()));
}

TEST_F(StateSnapshot, EventListsAreCutToTheirPublishedLengths) {
  start({}, {1});
  // Each accident goes to both lists, which are cut to different lengths. The newest stands last,
  // so 12 incidents out of c0 to c19 begin at 20 - 12 = c8.
  for (int i = 0; i < 20; ++i) st.on_event(event("accident", "c" + std::to_string(i), 1));
  Record snap = st.snapshot().to_json();
  EXPECT_EQ(snap["events"].size(), 10u);
  EXPECT_EQ(snap["events"].back()["msg"], "c19");
  EXPECT_EQ(snap["incidents"].size(), 12u);
  EXPECT_EQ(snap["incidents"].front()["msg"], "c8");
}

TEST_F(StateSnapshot, RowShowsTheMatchedSitePilot) {
  start({}, {1});
  put(1, 1, 0, 0.5);
  // Without site data the key is present and null. The match below rests on the name: start()
  // gives car 1 the driver "Ann Driver1", the same as the pilot's.
  EXPECT_TRUE(st.snapshot().to_json()["cars"][0]["kv"].is_null());
  st.set_korvelta(Record{{"pilots", Record::array({Record{{"id", 42},
                                                          {"first", "Ann"},
                                                          {"last", "Driver1"},
                                                          {"name", "Ann Driver1"},
                                                          {"short", "ADR"},
                                                          {"avatar", "https://x/a.png"},
                                                          {"elo", 1600},
                                                          {"rank", 2},
                                                          {"team", "T"},
                                                          {"country", "FI"}}})},
                         {"entries", Record::array()},
                         {"event", nullptr}});
  Record kv = st.snapshot().to_json()["cars"][0]["kv"];
  // The pilot's "name" is used by the model but not published, and the avatar's source address is
  // replaced by a local path made from the id.
  EXPECT_EQ(keys_of(kv),
            (Keys{"id", "first", "last", "short", "avatar", "elo", "rank", "team", "country"}));
  EXPECT_EQ(kv["id"], 42);
  EXPECT_EQ(kv["avatar"], "/avatar/42");
}

// A number that is not all digits is a text everywhere the model writes it, and never the
// car of the whole number its digits spell.
TEST_F(StateSnapshot, TextCarNumbersStayTextInRowsResultsMatchesAndRaceDirection) {
  start({.phase = 5}, {1, 2, 3, 4});
  // text_numbered keeps the leading digits as the whole number: 12 for "12A", 0 for "A12", 99 for
  // "99B". Cars 1 and 4 therefore share the whole number 12 and differ only by the text, which is
  // the mix-up this test guards against.
  st.on_entry_car(text_numbered(entry(1, 0), "12A"));
  st.on_entry_car(text_numbered(entry(2, 0), "A12"));
  st.on_entry_car(text_numbered(entry(3, 0), "99B"));
  st.on_entry_car(entry(4, 12));
  for (int i = 1; i <= 4; ++i) put(i, i, 0, 0.1 * i);

  const Record snap = st.snapshot().to_json();
  struct Case {
    int idx;
    Record number;
  } cases[] = {{1, "12A"}, {2, "A12"}, {3, "99B"}, {4, 12}};
  for (const auto& c : cases) EXPECT_EQ(row_of(snap, c.idx)["number"], c.number) << c.idx;

  // The site's pilot of entry 12 (a crew of one) is the pilot of car 12 only; entry "12A"
  // names its own crew.
  const auto pilot = [](int id, const std::string& last) {
    return Record{{"id", id},       {"first", "Kim"}, {"last", last}, {"name", "Kim " + last},
                  {"short", "K"},   {"elo", 1500},    {"rank", 1},    {"team", "T"},
                  {"country", "FI"}};
  };
  st.set_korvelta(Record{
      {"pilots", Record::array({pilot(7, "Seven"), pilot(8, "Eight")})},
      {"entries", Record::array({Record{{"number", 12}, {"drivers", Record::array({7})}},
                                 Record{{"number", "12A"}, {"drivers", Record::array({8})}}})},
      {"event", nullptr}});
  const Record matched = st.snapshot().to_json();
  EXPECT_EQ(row_of(matched, 4)["kv"]["id"], 7);
  EXPECT_EQ(row_of(matched, 1)["kv"]["id"], 8);
  // "A12" contains the digits 12 but is neither of the entries, so car 2 stays without a pilot.
  EXPECT_TRUE(row_of(matched, 2)["kv"].is_null());

  // The race direction's list of car 12, a disqualification included, is car 12's alone.
  const auto site = [](const std::string& id) {
    return Record{{"event", {{"id", "e1"}}},
                  {"cars", {{"12", Record::array({Record{{"id", id}, {"kind", "dsq"}}})}}}};
  };
  // The first answer is the silent baseline, so a second one with another id is needed before any
  // penalty event exists to be checked.
  st.set_site_pens(site("a"));
  st.set_site_pens(site("b"));  // "b" is new: one event, for car 12
  const Record judged = st.snapshot().to_json();
  EXPECT_EQ(row_of(judged, 4)["dnf"], "DQ");
  EXPECT_EQ(row_of(judged, 1)["dnf"], "");
  EXPECT_TRUE(row_of(judged, 1)["penList"].empty());
  // An empty list would let the loop below pass without checking a single event.
  ASSERT_FALSE(judged["penaltyEvents"].empty());
  for (const Record& e : judged["penaltyEvents"]) {
    EXPECT_EQ(e["car"], 4);
    EXPECT_EQ(e["number"], 12);
  }

  // Results rows and event records carry the text.
  const Record results = st.command({{"cmd", "results_show"}, {"kind", "race"}}).value();
  ASSERT_TRUE(results["ok"].get<bool>()) << results;
  const Record table = st.last_results();
  std::map<int, Record> numbers;
  // Collected by car index, so the check doesn't depend on the order of the results rows.
  for (const Record& r : table["rows"]) numbers[r["idx"].get<int>()] = r["number"];
  EXPECT_EQ(numbers, (std::map<int, Record>{{1, "12A"}, {2, "A12"}, {3, "99B"}, {4, 12}}));
  st.on_event(event("accident", "contact", 2));
  EXPECT_EQ(st.snapshot().to_json()["incidents"].back()["number"], "A12");
}

TEST_F(StateSnapshot, StaleAfterThreeSeconds) {
  start({}, {1});
  put(1, 1, 0, 0.5);
  clock.advance(2.5);
  EXPECT_EQ(st.snapshot().to_json()["cars"][0]["stale"], false);
  EXPECT_EQ(st.snapshot().to_json()["cars"][0]["ageMs"], 2500);
  // The age is now exactly 3 s. The comparison is strict, so the car turns stale only past that,
  // at 3.1 s.
  clock.advance(0.5);
  EXPECT_EQ(st.snapshot().to_json()["cars"][0]["stale"], false) << "3 s is not stale yet";
  clock.advance(0.1);
  EXPECT_EQ(st.snapshot().to_json()["cars"][0]["stale"], true);
}

// The published bytes are written straight from the typed snapshot; they must be exactly the
// compact dump of its record form, which the tests above check key by key.
TEST_F(StateSnapshot, BytesAreTheCompactDumpOfTheRecordOnAFullRace) {
  // No indent, non-ASCII characters left as they are, and broken UTF-8 replaced by the replacement
  // character instead of an exception. The typed writer has to match all three choices.
  const auto dump = [](const Record& r) {
    return r.dump(-1, ' ', false, Record::error_handler_t::replace);
  };
  // Broken UTF-8 is placed in many fields on purpose: a byte that can't occur here and cut-off
  // sequences elsewhere. Each field's writer must replace it exactly as the library's dump does.
  game.err = "нет связи \xFF\xC3";
  start({.type = 10, .phase = 5, .time_ms = 120000.25, .best_ms = 99000}, {1, 2, 3, 4});
  st.on_entry_car(entry(2, 12, 50, {driver("Пётр", "Иванов\xD0", "ИВА")}));
  // The mix of values matters: a text id, a fractional rating, a null rank and a cut-off event
  // name each take another path through the writer.
  st.set_korvelta(Record{{"pilots", Record::array({Record{{"id", "p1"},
                                                          {"first", "Ann"},
                                                          {"last", "Driver1"},
                                                          {"name", "Ann Driver1"},
                                                          {"short", "ADR"},
                                                          {"avatar", "a.png"},
                                                          {"elo", 1612.5},
                                                          {"rank", nullptr},
                                                          {"team", "Команда"},
                                                          {"country", "FI"}}})},
                         {"entries", Record::array()},
                         {"event", "ev\xE2\x82"}});
  // Car 1 leads, car 3 runs behind it in the same class, car 2 is of another class, car 4 is
  // more than a lap down; car 3 has made a pit stop and car 4 is in the pit lane now.
  put(1, 1, 3, 0.50, 100000);
  put(2, 2, 3, 0.40, 101000);
  put(3, 3, 3, 0.30, 102000);
  // Car 4 is at 1.10 laps against the leader's 3.50, which is 2.4 laps behind, so its row gets
  // lapsClass while car 3's gets gapClass.
  put(4, 4, 1, 0.10, 103500);
  for (int step = 1; step <= 20; ++step) {
    clock.advance(0.1);
    put(1, 1, 3, 0.50 + step * 0.001, 100000);
    put(2, 2, 3, 0.40 + step * 0.001, 101000);
    put(3, 3, 3, 0.30 + step * 0.001, 102000);
    put(4, 4, 1, 0.10 + step * 0.001, 103500);
  }
  // Entering the pit lane and being on track 25 s later makes a finished pass for car 3, the
  // source of lastPit.
  st.on_car(car_update(
      {.idx = 3, .loc = "pitentry", .spline = 0.33, .laps = 3, .pos = 3, .last_ms = 102000}));
  clock.advance(25.0);
  st.on_car(car_update(
      {.idx = 3, .loc = "track", .spline = 0.36, .laps = 3, .pos = 3, .last_ms = 102000}));
  st.on_car(car_update({.idx = 4, .loc = "pitentry", .spline = 0.13, .laps = 1, .pos = 4}));
  clock.advance(1.5);
  // Standing still in its box with the clock moved since the entry, car 4 supplies the running
  // lane and stop times.
  st.on_car(car_update({.idx = 4, .loc = "pit", .spline = 0.14, .laps = 1, .kmh = 0, .pos = 4}));
  st.on_event(event("accident", "контакт \xFF 1 и 3", 1, 4321));
  // Line break, tab and quotes test the escaping, and -0.0 tests that the sign of a negative zero
  // is written the same way in both forms.
  st.push_event(Record{{"type", "system"}, {"msg", "строка\nдве\t\"кавычки\""}, {"x", -0.0}});
  st.set_briefing(Record{{"text", "Трасса \xF0\x9F\x8F"}, {"limits", {1.5, 2, nullptr}}});
  st.set_site_status("отправлено \x01");
  st.set_wx(
      Record{{"rain", Record::array({0.1, 0.25, 0.0})}, {"grip", 2}, {"t", clock.now_mono()}});
  st.set_results_saved("Сохранено в C:\\Итоги", true);
  // The bytes in the second window name encode a surrogate, which UTF-8 forbids even though the
  // sequence looks complete.
  ASSERT_TRUE(st.command({{"cmd", "windows"}, {"list", {"OBS — Сцена", "Окно \xED\xA0\x80"}}}));
  ASSERT_TRUE(st.command({{"cmd", "results_show"}}));

  // One snapshot is kept for both forms. Taking two would compare different states as soon as a
  // value depends on the moment it is read.
  overlay::Snapshot snap = st.snapshot();
  const Record rec = snap.to_json();
  EXPECT_EQ(snap.bytes(), dump(rec));

  // Every row key, the optional ones included, shows up in this race.
  std::set<std::string> keys;
  for (const auto& row : rec["cars"]) {
    for (const auto& [k, v] : row.items()) {
      // Only filled values count, so a key that is present but null in every row fails the check:
      // the byte comparison above would not have tested its real writer.
      if (!v.is_null()) keys.insert(k);
    }
  }
  for (const char* k : {"lapsDown", "gapLeader", "interval", "intervalLaps", "gapClass",
                        "lapsClass", "kv", "lastPit", "pitLaneMs", "pitStopMs", "gained", "vmax"}) {
    EXPECT_TRUE(keys.count(k)) << k;
  }
  EXPECT_FALSE(rec["session"]["wx"].is_null());
  EXPECT_FALSE(rec["results"].is_null());
  EXPECT_FALSE(rec["incidents"].empty());
  // The pilot view cut from the typed snapshot carries the published rows' own values.
  const Record me = {{"status", "on"}, {"fuel", 12.5}};
  // The view is built from the typed snapshot and not from the record, so its values are checked
  // one by one against the published rows.
  const Record view = overlay::pilot_view(snap, me);
  ASSERT_EQ(view["cars"].size(), rec["cars"].size());
  for (std::size_t i = 0; i < rec["cars"].size(); ++i) {
    for (const char* k :
         {"idx", "pos", "number", "cls", "loc", "dnf", "best", "interval", "spline", "x", "y"})
      EXPECT_EQ(view["cars"][i][k], rec["cars"][i].value(k, Record())) << i << " " << k;
    EXPECT_EQ(view["cars"][i]["driver"]["last"], rec["cars"][i]["driver"]["last"]) << i;
  }
  for (const char* k : {"type", "typeId", "phase", "leftMs"})
    EXPECT_EQ(view["session"][k], rec["session"].value(k, Record())) << k;
  EXPECT_EQ(view["session"]["best"]["ms"], rec["session"]["best"]["ms"]);
  EXPECT_EQ(view["me"], me);

  // Qualifying: the rows carry gapBest instead of the race gaps.
  st.on_realtime(realtime({.session = 1, .type = 4, .phase = 5, .best_ms = 99000}));
  put(1, 1, 3, 0.6, 100000);
  snap = st.snapshot();
  EXPECT_EQ(snap.bytes(), dump(snap.to_json()));
  EXPECT_TRUE(snap.to_json()["cars"][0].contains("gapBest"));
}

TEST_F(StateSnapshot, SnapshotSharesNothingWithTheModel) {
  start({}, {1});
  put(1, 1, 0, 0.5);
  Record snap = st.snapshot().to_json();
  // The changes go to the record form only, at several depths. If any part were shared, the second
  // snapshot or the stored UI settings would show them.
  snap["ui"]["changed"] = true;
  snap["cars"][0]["bestSplits"][0] = 1;
  snap["session"]["best"]["ms"] = 5;
  snap["events"].push_back(1);
  Record again = st.snapshot().to_json();
  EXPECT_FALSE(again["ui"].contains("changed"));
  EXPECT_TRUE(again["cars"][0]["bestSplits"][0].is_null());
  EXPECT_FALSE(st.ui().contains("changed"));
}

TEST_F(StateSnapshot, SnapshotsWhileTheGameThreadUpdates) {
  start({.type = 10, .phase = 5}, {1, 2, 3});
  std::atomic<bool> done{false};
  // The thread sends 6000 car updates, three for each of 2000 steps, with 100 steps to a lap.
  // Snapshots on the main thread therefore overlap with rows that are changing; a run under a
  // thread sanitizer gets the most from this test.
  std::thread game_thread([&] {
    for (int i = 0; i < 2000; ++i) {
      for (int c = 1; c <= 3; ++c) {
        st.on_car(car_update({.idx = c, .spline = (i % 100) / 100.0, .laps = i / 100, .pos = c}));
      }
    }
    // Set after the last update, and atomic because the main thread polls it without a lock.
    done = true;
  });
  size_t rows = 0;
  while (!done) {
    // Both the snapshot and the writing of its text run against live updates, with the model's own
    // locking as the only protection.
    std::string text = st.snapshot().bytes();
    rows += text.size() > 0;
  }
  // Joined before the final check, so the last snapshot sees the finished state with one row for
  // each of the three cars.
  game_thread.join();
  EXPECT_GT(rows, 0u);
  EXPECT_EQ(st.snapshot().to_json()["cars"].size(), 3u);
}

}  // namespace

namespace {

// The pages read the events by key: every kind writes its keys in its own order, with the
// event's number and time last, and an object given from outside keeps its own.
TEST(RaceEvent, EachKindWritesItsKeysInOrder) {
  using overlay::RaceEvent;
  using KeyList = std::vector<std::string>;
  overlay::GameEvent with_penalty{"penalty", "m", 5, 1, 11, {}};
  // The penalty key is written only when a penalty was set. The plain "game" case leaves it empty
  // and must not show the key, while its car and number keys stay even with no car.
  with_penalty.penalty.set(overlay::penalties::PenaltyEvent{});
  const struct {
    const char* name;
    RaceEvent::Body body;
    KeyList keys;
  } cases[] = {
      {"system", overlay::SystemEvent{"m"}, {"type", "msg", "id", "at"}},
      {"game",
       overlay::GameEvent{"green", "m", 5, -1, nullptr, {}},
       {"type", "msg", "timeMs", "car", "number", "id", "at"}},
      {"game penalty",
       with_penalty,
       {"type", "msg", "timeMs", "car", "number", "penalty", "id", "at"}},
      {"race direction",
       overlay::SitePenaltyEvent{},
       {"type", "car", "number", "timeMs", "src", "msg", "penalty", "id", "at"}},
      {"dnf", overlay::DnfEvent{}, {"type", "msg", "car", "number", "timeMs", "id", "at"}},
      {"pit",
       overlay::PitEvent{},
       {"type", "car", "number", "timeMs", "laneMs", "stopMs", "n", "msg", "id", "at"}},
      {"speed",
       overlay::SpeedEvent{},
       {"type", "car", "number", "kmh", "timeMs", "msg", "id", "at"}},
      {"given", Record{{"id", 7}, {"type", "x"}, {"at", 1.5}}, {"id", "type", "at"}},
  };
  for (const auto& c : cases) {
    // Only keys are compared, so default-made bodies are enough. The 3 and 2.5 become "id" and
    // "at" at the end; the given object already has both and keeps "id" in front.
    const Record rec = overlay::to_json(RaceEvent{c.body, 3, 2.5});
    KeyList keys;
    for (const auto& [k, v] : rec.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

}  // namespace
