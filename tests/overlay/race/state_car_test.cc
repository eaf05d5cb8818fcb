/*
 * Feeds car updates to the race model and checks what it keeps for each car: lap timing,
 * retirement, finish, pit visits, speed and sectors. drive() moves the fake clock first and then
 * sends the update, so its first argument is the time since the previous one, and 0 means the same
 * instant. Timing is a table from absolute bucket, lap count times 400 plus the bucket within the
 * lap, to the moment the car reached it. A restart leaves one entry in it, and driving on adds one
 * for each bucket passed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "overlay/race/state.h"
#include "tests/overlay/race/state_fixture.h"

using namespace kvtest;
constexpr int64_t BUCKETS = 400;  // timing buckets per lap

namespace {

class StateCar : public StateTest {
 protected:
  // One update of car 1 after dt seconds.
  void drive(double dt, CarSpec c) {
    clock.advance(dt);
    st.on_car(car_update(c));
  }
  std::vector<Record> events_of(const std::string& type) {
    std::vector<Record> out;
    const Record all = published(st)["events"];
    for (const auto& e : all) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
};

// 0.98 of a lap is bucket 392 and 0.02 is bucket 8 of the next lap, 16 further on. The table gets
// the starting bucket and these 16, which makes 17; the line itself, bucket 2400, falls halfway,
// 0.05 s after t0. The car's own count goes to 6 on the wrap without waiting for the game.
TEST_F(StateCar, WrapAcrossTheLineInterpolatesSixteenBuckets) {
  start({}, {1});
  drive(0, {.spline = 0.98, .laps = 5});
  const double t0 = clock.now_mono();
  ASSERT_EQ(car(1).timing.lapc(), 5);
  ASSERT_EQ(car(1).timing.abs_bucket(), 5 * BUCKETS + 392);
  drive(0.1, {.spline = 0.02, .laps = 5});  // the game counts the lap a little later
  EXPECT_EQ(car(1).timing.lapc(), 6);
  EXPECT_EQ(car(1).timing.abs_bucket(), 6 * BUCKETS + 8);
  EXPECT_EQ(car(1).timing.crossed().size(), 17u);
  // Bucket x is reached at the fraction (x - 392) / 16 of the 0.1 s.
  for (int64_t x = 5 * BUCKETS + 393; x <= 6 * BUCKETS + 8; ++x) {
    const double want = t0 + double(x - (5 * BUCKETS + 392)) / 16.0 * 0.1;
    EXPECT_NEAR(car(1).timing.crossed().at(x), want, 1e-9) << x;
  }
}

TEST_F(StateCar, UpdatesMoreThanASecondApartAreNotInterpolated) {
  start({}, {1});
  drive(0, {.spline = 0.50, .laps = 2});
  drive(1.5, {.spline = 0.52, .laps = 2});
  ASSERT_EQ(car(1).timing.crossed().size(), 9u);
  for (const auto& [b, t] : car(1).timing.crossed()) {
    // Leaves out the bucket of the first update, 1000, whose time is 1.5 s earlier. The eight
    // after it share the time of the second update.
    if (b > 2 * BUCKETS + 200) {
      EXPECT_DOUBLE_EQ(t, clock.now_mono()) << b;
    }
  }
}

TEST_F(StateCar, StepOfMoreThanAQuarterLapRestartsTiming) {
  start({}, {1});
  drive(0, {.spline = 0.10, .laps = 2});
  drive(0.1, {.spline = 0.12, .laps = 2});
  ASSERT_EQ(car(1).timing.crossed().size(), 9u);
  // The step from bucket 48 to 160 is more than 100, a quarter of 400, so the old entries are
  // dropped. The later one from 160 to 260 is exactly 100 and is filled in: 1 + 100 entries.
  drive(0.1, {.spline = 0.40, .laps = 2});  // 112 buckets ahead
  EXPECT_EQ(car(1).timing.crossed().size(), 1u);
  EXPECT_EQ(car(1).timing.abs_bucket(), 2 * BUCKETS + 160);
  EXPECT_EQ(car(1).timing.crossed().begin()->second, clock.now_mono());
  drive(0.1, {.spline = 0.65, .laps = 2});  // exactly 100 buckets: still driving
  EXPECT_EQ(car(1).timing.crossed().size(), 101u);
}

TEST_F(StateCar, MovingBackwardsRecordsNothing) {
  start({}, {1});
  drive(0, {.spline = 0.50, .laps = 2});
  drive(0.1, {.spline = 0.51, .laps = 2});
  const auto before = car(1).timing.crossed();
  drive(0.1, {.spline = 0.495, .laps = 2});
  EXPECT_EQ(car(1).timing.crossed(), before);
  EXPECT_EQ(car(1).timing.abs_bucket(), 2 * BUCKETS + 204);
  // The furthest bucket stayed at 1004 while the car went back to 998, so just 1005 and 1006 are
  // new.
  drive(0.1, {.spline = 0.515, .laps = 2});
  EXPECT_EQ(car(1).timing.abs_bucket(), 2 * BUCKETS + 206);
  EXPECT_EQ(car(1).timing.crossed().size(), before.size() + 2);
}

TEST_F(StateCar, CounterAheadOfTheGameRestartsAfterThreeSeconds) {
  struct Case {
    double ahead_s;
    bool restarted;
  } cases[] = {{2.0, false}, {3.1, true}};
  for (const auto& c : cases) {
    // Both cases run in the same default session, so the disconnect keeps the second from carrying
    // on with the first one's car.
    st.on_disconnect();
    start({}, {1});
    drive(0, {.spline = 0.98, .laps = 5});
    drive(0.1, {.spline = 0.02, .laps = 5});  // own counter 6, the game still says 5
    ASSERT_EQ(car(1).timing.lapc(), 6);
    double s = 0.02;
    const int steps = static_cast<int>(c.ahead_s * 10 + 0.5);
    for (int i = 0; i < steps; ++i) {
      // A fifth of a bucket per update, slow enough that a restarted table still has its single
      // entry at the end.
      s += 0.0005;
      drive(0.1, {.spline = s, .laps = 5});
    }
    EXPECT_EQ(car(1).timing.crossed().size() == 1, c.restarted) << c.ahead_s;
    EXPECT_EQ(car(1).timing.lapc(), c.restarted ? 5 : 6) << c.ahead_s;
  }
}

// The car's own count and the game's both reach 6 in one update, so there is no lead to time:
// lapc_ahead() is empty, and driving on extends the table, 17 + 8 = 25.
TEST_F(StateCar, GameCountingTheLapWithTheWrapKeepsTheTable) {
  start({}, {1});
  drive(0, {.spline = 0.98, .laps = 5});
  drive(0.1, {.spline = 0.02, .laps = 6});
  EXPECT_EQ(car(1).timing.lapc(), 6);
  EXPECT_EQ(car(1).timing.crossed().size(), 17u);
  drive(0.1, {.spline = 0.04, .laps = 6});
  EXPECT_EQ(car(1).timing.crossed().size(), 25u);
  EXPECT_FALSE(car(1).timing.lapc_ahead());
}

// A lead of one lap over the game is normal for a moment after the line, but a count behind the
// game is not: the model takes the game's 7 and starts the table again at 7 * 400 + 204.
TEST_F(StateCar, CounterOutsideTheGamesCountRestarts) {
  start({}, {1});
  drive(0, {.spline = 0.50, .laps = 5});
  drive(0.1, {.spline = 0.51, .laps = 7});  // the game jumped two laps
  EXPECT_EQ(car(1).timing.lapc(), 7);
  EXPECT_EQ(car(1).timing.crossed().size(), 1u);
  EXPECT_EQ(car(1).timing.abs_bucket(), 7 * BUCKETS + 204);
}

TEST_F(StateCar, TrimKeepsThreeLapsBehindTheFurthestBucket) {
  start({}, {1});
  // 80 buckets (0.2 of a lap) per update: 1 + 80 k entries after k updates.
  for (int k = 0; k <= 20; ++k) {
    drive(0.1, {.spline = (k % 5) * 0.2, .laps = k / 5});
    if (k < 20) {
      ASSERT_EQ(car(1).timing.crossed().size(), size_t(1 + 80 * k)) << k;
    }
  }
  // Trimming does not follow each excess: 1521 entries at k = 19 still stand. The update to bucket
  // 1600 leaves 400 through 1600, which is 3 * 400 + 1.
  EXPECT_EQ(car(1).timing.crossed().size(), 1201u);
  EXPECT_EQ(car(1).timing.crossed().begin()->first, *car(1).timing.abs_bucket() - 1200);
  EXPECT_EQ(car(1).timing.crossed().rbegin()->first, *car(1).timing.abs_bucket());
}

// Each mark has one text, and each text reads back as its mark; the game's other finish
// statuses and the results' own texts are no marks.
TEST(Retirement, TextsOfTheMarks) {
  using overlay::Retirement;
  const struct {
    Retirement mark;
    const char* text;
  } cases[] = {{Retirement::running, ""},
               {Retirement::teleported, "в боксы"},
               {Retirement::dnf, "DNF"},
               {Retirement::dq, "DQ"}};
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(c.mark), c.text);
    EXPECT_EQ(overlay::retirement_of(c.text), c.mark) << c.text;
  }
  for (const char* other : {"FINISHED", "DSQ", "отключился", "dnf"}) {
    EXPECT_FALSE(overlay::retirement_of(other)) << other;
  }
}

// The car is at x = 100 on track and in the pits 0.1 s later. In a race either sign is enough: a
// jump of more than 40 m, or a speed below 5 km/h on arrival. Hence 141 retires and 140 does not,
// 4 km/h does and 5 does not.
TEST_F(StateCar, TeleportToThePitsRetiresInARaceOnly) {
  struct Case {
    const char* name;
    int type;
    double to_x;
    int kmh;
    const char* want;
  } cases[] = {
      {"race, 200 m away", 10, 300, 60, "в боксы"}, {"race, stopped", 10, 110, 0, "в боксы"},
      {"race, drove in", 10, 110, 60, ""},          {"race, 40 m away", 10, 140, 60, ""},
      {"race, 41 m away", 10, 141, 60, "в боксы"},  {"race, at 4 km/h", 10, 110, 4, "в боксы"},
      {"race, at 5 km/h", 10, 110, 5, ""},          {"qualifying", 4, 300, 0, ""},
  };
  for (const auto& c : cases) {
    st.on_disconnect();
    start({.session = c.type, .type = c.type}, {1});
    drive(0, {.loc = "track", .x = 100});
    drive(0.1, {.loc = "pit", .kmh = c.kmh, .x = c.to_x});
    EXPECT_EQ(to_text(car(1).dnf), c.want) << c.name;
    // A jump of hundreds of metres between two updates in the pits brings no event, which the
    // count of four below confirms.
    drive(0.1, {.loc = "pit", .kmh = 0, .x = 900});
  }
  auto dnf = events_of("dnf");
  ASSERT_EQ(dnf.size(), 4u);
  EXPECT_EQ(dnf[0]["msg"], "DNF — телепорт в боксы");
  EXPECT_EQ(dnf[0]["number"], 11);
  EXPECT_EQ(dnf[0]["timeMs"], 0);
}

TEST_F(StateCar, AccCarFinishesOnItsFirstLapAfterTheFlag) {
  start({.time_ms = 3590000}, {1, 2});
  drive(0, {.idx = 1, .laps = 19});
  drive(0, {.idx = 2, .laps = 18});
  st.on_realtime(realtime({.phase = 6, .time_ms = 3600000}));
  drive(0.1, {.idx = 2, .laps = 18});  // freezes every car's lap count
  EXPECT_EQ(car(1).finish_laps, 19);
  EXPECT_EQ(car(2).finish_laps, 18);
  EXPECT_FALSE(car(2).finished_at);
  // Still on the frozen count of 19, so the flag alone does not finish the car; reaching 20 does.
  drive(0.1, {.idx = 1, .laps = 19});
  EXPECT_FALSE(car(1).finished_at);
  drive(0.1, {.idx = 1, .spline = 0.01, .laps = 20});
  ASSERT_TRUE(car(1).finished_at);
  // Three drives of 0.1 s since the update at 3600000 give the 300 ms.
  EXPECT_NEAR(*car(1).finished_at, 3600000 + 300, 1e-6);
  EXPECT_EQ(car(1).finish_laps, 20);
}

TEST_F(StateCar, LmuFinishStatus) {
  start({}, {1, 2, 3});
  auto lmu = [](CarSpec c, const std::string& fstat) {
    overlay::RealtimeCarUpdate u = car_update(c);
    u.lmu = true;
    u.fstat = fstat;
    return u;
  };
  st.on_car(lmu({.idx = 1}, ""));
  st.on_car(lmu({.idx = 1}, "DQ"));
  st.on_car(lmu({.idx = 2}, "DNF"));  // first record: marked without an event
  // The status itself finishes this car: no phase change is sent, and the laps come from the same
  // update.
  st.on_car(lmu({.idx = 3, .laps = 12}, "FINISHED"));
  EXPECT_EQ(to_text(car(1).dnf), "DQ");
  EXPECT_EQ(to_text(car(2).dnf), "DNF");
  EXPECT_EQ(car(3).finish_laps, 12);
  auto dnf = events_of("dnf");
  ASSERT_EQ(dnf.size(), 1u);
  EXPECT_EQ(dnf[0]["msg"], "DQ — дисквалификация");
}

TEST_F(StateCar, PitVisitCountsFromThreeSeconds) {
  start({}, {1});
  // 2.5 s in the lane: no record.
  drive(0, {.loc = "track", .laps = 3});
  drive(0.5, {.loc = "pitentry", .laps = 3});
  drive(2.5, {.loc = "track", .laps = 3});
  EXPECT_FALSE(car(1).last_pit);
  EXPECT_TRUE(events_of("pit").empty());
  EXPECT_EQ(car(1).pits, 1) << "counted on entry";

  // 25 s in the lane, 7.2 s of it below 3 km/h.
  drive(10, {.loc = "pitentry", .laps = 4, .kmh = 60});
  drive(5.0, {.loc = "pit", .laps = 4, .kmh = 40});
  // The time since the previous update is judged by the speed in the new one: these 7.2 s count as
  // standing although they began at 40 km/h, and the 6 s that end at 50 do not. The lane time so
  // far is 5.0 + 7.2 = 12.2 s.
  drive(7.2, {.loc = "pit", .laps = 4, .kmh = 0});
  Record row = st.snapshot().to_json()["cars"][0];
  EXPECT_EQ(row["pitLaneMs"], 12200);
  EXPECT_EQ(row["pitStopMs"], 7200);
  drive(6.0, {.loc = "pitexit", .laps = 4, .kmh = 50});
  drive(6.8, {.loc = "track", .laps = 4, .kmh = 120});
  ASSERT_TRUE(car(1).last_pit);
  // 5.0 + 7.2 + 6.0 + 6.8 = 25.0 s in the lane. n is 2 because the short visit was counted on
  // entry, though it left no record.
  EXPECT_EQ(overlay::to_json(*car(1).last_pit),
            (Record{{"laneMs", 25000}, {"stopMs", 7200}, {"lap", 4}, {"n", 2}}));
  auto pit = events_of("pit");
  ASSERT_EQ(pit.size(), 1u);
  EXPECT_EQ(pit[0]["msg"], "пит-лейн 25.0 с, стоял 7.2 с");
  EXPECT_EQ(pit[0]["laneMs"], 25000);
  EXPECT_EQ(pit[0]["n"], 2);
  std::vector<std::string> keys;
  for (auto& [k, v] : pit[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "car", "number", "timeMs", "laneMs", "stopMs",
                                            "n", "msg", "id", "at"}));
}

// The lane time must be more than 3 s for a record, and speeds below 3 km/h count as standing, so
// 2 gives 1000 ms and 3 gives 0.
TEST_F(StateCar, PitVisitThresholds) {
  struct Case {
    double lane_s;  // in the lane, the last second of it at stop_kmh (first: the clock is exact)
    int stop_kmh;
    bool counted;
    int stop_ms;
  } cases[] = {
      {3.0, 0, false, 0},    {2.9, 0, false, 0}, {3.1, 0, true, 1000},
      {10.0, 2, true, 1000}, {10.0, 3, true, 0},
  };
  int session = 0;
  for (const auto& c : cases) {
    start({.session = ++session}, {1});
    drive(0, {.loc = "track", .laps = 3});
    drive(0.5, {.loc = "pitentry", .laps = 3, .kmh = 60});
    drive(c.lane_s - 1.0, {.loc = "pit", .laps = 3, .kmh = 30});
    drive(1.0, {.loc = "pit", .laps = 3, .kmh = c.stop_kmh});
    drive(0.0, {.loc = "track", .laps = 3});
    EXPECT_EQ(car(1).last_pit.has_value(), c.counted) << c.lane_s << " " << c.stop_kmh;
    if (c.counted) {
      EXPECT_EQ(car(1).last_pit->stop_ms, c.stop_ms) << c.lane_s << " " << c.stop_kmh;
    }
  }
}

TEST_F(StateCar, NoPitTimesDuringReplays) {
  start({}, {1});
  drive(0, {.loc = "track"});
  st.on_realtime(realtime({.replay = true}));
  // A pit entry seen while the game shows a replay must not start the lane clock.
  drive(0.1, {.loc = "pitentry"});
  EXPECT_FALSE(car(1).pit_t0);
}

// An event needs a record taken from another car, a completed lap and more than 20 s since the
// last event; the record itself moves without these. The 270 of car 2 brings no event, yet it
// makes car 1's 280 a record won from another car.
TEST_F(StateCar, TopSpeedRecordsAndEvents) {
  start({}, {1, 2});
  drive(0, {.idx = 1, .laps = 1, .kmh = 250});
  EXPECT_EQ(published(st)["session"]["vmax"], (Record{{"kmh", 250}, {"car", 1}}));
  EXPECT_TRUE(events_of("speed").empty()) << "no earlier record";
  drive(1, {.idx = 1, .laps = 1, .kmh = 260});
  EXPECT_TRUE(events_of("speed").empty()) << "the same car";
  drive(1, {.idx = 2, .laps = 0, .kmh = 270});
  EXPECT_TRUE(events_of("speed").empty()) << "no lap completed yet";
  drive(1, {.idx = 1, .laps = 1, .kmh = 280});
  ASSERT_EQ(events_of("speed").size(), 1u);
  EXPECT_EQ(events_of("speed")[0]["msg"], "280 км/ч");
  drive(5, {.idx = 2, .laps = 1, .kmh = 290});
  EXPECT_EQ(events_of("speed").size(), 1u) << "within 20 s of the last event";
  EXPECT_EQ(published(st)["session"]["vmax"]["kmh"], 290);
  // 420 is beyond the accepted speeds, while 419 further down still passes, and a speed in the
  // pits is ignored, so car 2 stays at 290.
  drive(1, {.idx = 2, .laps = 1, .kmh = 420});
  drive(1, {.idx = 2, .loc = "pit", .laps = 1, .kmh = 300});
  EXPECT_EQ(car(2).vmax, 290);
  // The last event came at 3 s; the next may come only more than 20 s later.
  drive(13, {.idx = 1, .laps = 1, .kmh = 300});
  EXPECT_EQ(events_of("speed").size(), 1u) << "exactly 20 s after the last event";
  drive(0.1, {.idx = 2, .laps = 1, .kmh = 310});
  EXPECT_EQ(events_of("speed").size(), 2u) << "20.1 s after the last event";
  drive(1, {.idx = 2, .laps = 1, .kmh = 419});
  EXPECT_EQ(car(2).vmax, 419);
  EXPECT_EQ(published(st)["session"]["vmax"]["kmh"], 419);
}

TEST_F(StateCar, BestSectorsFromValidLapsOncePerLap) {
  start({}, {1});
  auto with_last = [](int laps, std::vector<std::optional<int>> splits, bool invalid) {
    overlay::RealtimeCarUpdate u = car_update({.laps = laps});
    u.last = lap(90000, std::move(splits), invalid);
    return u;
  };
  st.on_car(with_last(1, {30000, 31000, 29000}, true));
  EXPECT_FALSE(car(1).best_splits[0]) << "an invalid lap";
  st.on_car(with_last(2, {30000, std::nullopt, 29000}, false));
  st.on_car(with_last(2, {1000, 1000, 1000}, false));  // same lap count: taken once
  EXPECT_EQ(car(1).best_splits[0], 30000);
  EXPECT_FALSE(car(1).best_splits[1]);
  // The lap before had no time for the second sector, which left that best empty, so 32000 sets it
  // now. In the first sector 30500 is slower than 30000 and changes nothing.
  st.on_car(with_last(3, {30500, 32000, 28000}, false));
  EXPECT_EQ(car(1).best_splits[0], 30000);
  EXPECT_EQ(car(1).best_splits[1], 32000);
  EXPECT_EQ(car(1).best_splits[2], 28000);
  EXPECT_EQ(published(st)["session"]["bestSplits"][2], 28000);
}

// The clock starts with the first update below 5 km/h, keeps that moment while the car stays slow
// and is cleared at 5.
TEST_F(StateCar, SlowClock) {
  start({}, {1});
  drive(0, {.kmh = 3});
  const double since = clock.now_mono();
  drive(1, {.kmh = 4});
  EXPECT_EQ(car(1).slow_since, since);
  drive(1, {.kmh = 5});
  EXPECT_FALSE(car(1).slow_since);
}

// A lap fraction that is not a number once, then an ordinary one near the line, for a car
// seen for the first time and for one that was running: the model must go on at once with a
// bounded table, not loop over 2^63 buckets under its lock.
TEST_F(StateCar, NonFiniteLapFractionCountsAsAbsent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  int session = 0;
  for (double bad : {nan, inf, -inf}) {
    for (bool running : {false, true}) {
      start({.session = ++session}, {1});
      if (running) {
        drive(0, {.spline = 0.50, .laps = 3});
        drive(0.1, {.spline = 0.51, .laps = 3});
      }
      drive(0.1, {.spline = bad, .laps = 3, .x = nan, .y = inf});
      EXPECT_EQ(car(1).timing.spline(), 0.0) << bad << running;
      drive(0.1, {.spline = 0.001, .laps = 3});
      EXPECT_EQ(car(1).timing.lapc(), 3) << bad << running;
      EXPECT_LE(car(1).timing.crossed().size(), size_t(BUCKETS)) << bad << running;
      // The running car had reached bucket 1204, and going back a few buckets would leave it
      // there; after the bad value the table stands at 1200 instead.
      EXPECT_EQ(car(1).timing.abs_bucket(), 3 * BUCKETS) << bad << running;
      const Record map = st.track_map();
      for (const auto& bin : map["pts"]) {
        for (const auto& v : bin) EXPECT_TRUE(v.is_null() || std::isfinite(v.get<double>()));
      }
    }
  }
}

}  // namespace
