/*
 * Checks how one car's records become a lap counter, a furthest bucket along the track and a table
 * of the times at which buckets were crossed. update() takes the game's lap count, the lap
 * fraction, the arrival time and that of the previous record. It counts a lap itself when the
 * fraction wraps, and starts again from the game's count when the two disagree too far or too
 * long. behind() then compares the tables of two cars to get the gap in seconds.
 */
#include "overlay/race/lap_timing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace {

using overlay::LapTiming;

constexpr int64_t BUCKETS = 400;  // timing buckets per lap

// One car record: seconds since the previous one, the lap fraction, the game's lap count.
struct Step {
  double dt;
  double spline;
  int64_t laps;
};

// Feeds the steps from t = 100 s on, each with the previous step's arrival time.
struct Drive {
  LapTiming timing;
  double now = 100.0;
  double prev_t = 0.0;  // no previous record

  // The clock and the previous arrival time carry over between calls, so a test can feed a run in
  // parts and look at the timing in between.
  void run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      now += s.dt;
      timing.update(s.laps, s.spline, now, prev_t);
      prev_t = now;
    }
  }
};

// A step forward fills the buckets up to the new one: from 0.98 on lap 5 to 0.02 on lap 6 is 2392
// to 2408, 16 entries beside the first, so 17. A step of more than 100 buckets either way, or a
// counter two laps behind, starts again from the game's count with a single entry. A shorter step
// backwards adds nothing and leaves the furthest bucket as it is.
TEST(LapTiming, CounterBucketsAndTableOverRunsOfUpdates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<int64_t> lapc;
    std::optional<int64_t> abs_bucket;
    size_t crossed;
    bool ahead;
  } cases[] = {
      {"the first update starts from the game's count",
       {{0, 0.5, 3}},
       3,
       3 * BUCKETS + 200,
       1,
       false},
      {"a wrap counts the lap before the game does",
       {{0, 0.98, 5}, {0.1, 0.02, 5}},
       6,
       6 * BUCKETS + 8,
       17,
       true},
      {"the game counting the lap with the wrap",
       {{0, 0.98, 5}, {0.1, 0.02, 6}, {0.1, 0.04, 6}},
       6,
       6 * BUCKETS + 16,
       25,
       false},
      {"a wrap backwards takes the lap away and records nothing",
       {{0, 0.02, 6}, {0.1, 0.98, 5}},
       5,
       6 * BUCKETS + 8,
       1,
       false},
      {"a step of 112 buckets restarts",
       {{0, 0.10, 2}, {0.1, 0.12, 2}, {0.1, 0.40, 2}},
       2,
       2 * BUCKETS + 160,
       1,
       false},
      {"a step of exactly a quarter lap is driving",
       {{0, 0.10, 2}, {0.1, 0.40, 2}, {0.1, 0.65, 2}},
       2,
       2 * BUCKETS + 260,
       101,
       false},
      {"a step of 101 buckets restarts",
       {{0, 0.10, 2}, {0.1, 0.40, 2}, {0.1, 0.653, 2}},
       2,
       2 * BUCKETS + 261,
       1,
       false},
      {"a step of 100 buckets backwards is driving",
       {{0, 0.65, 2}, {0.1, 0.40, 2}},
       2,
       2 * BUCKETS + 260,
       1,
       false},
      {"a step of 101 buckets backwards restarts",
       {{0, 0.65, 2}, {0.1, 0.3975, 2}},
       2,
       2 * BUCKETS + 159,
       1,
       false},
      // A wrap forward: below 0.25 from above 0.75; backward: above 0.75 from below 0.25.
      {"0.999 to 0.249 wraps", {{0, 0.999, 5}, {0.1, 0.249, 5}}, 6, 6 * BUCKETS + 99, 101, true},
      {"0.999 to 0.25 does not wrap",
       {{0, 0.999, 5}, {0.1, 0.25, 5}},
       5,
       5 * BUCKETS + 100,
       1,
       false},
      {"0.751 to 0 wraps", {{0, 0.751, 5}, {0.1, 0.0, 5}}, 6, 6 * BUCKETS, 101, true},
      {"0.75 to 0 does not wrap", {{0, 0.75, 5}, {0.1, 0.0, 5}}, 5, 5 * BUCKETS, 1, false},
      {"0 to 0.751 wraps back", {{0, 0.0, 6}, {0.1, 0.751, 5}}, 5, 6 * BUCKETS, 1, false},
      // Without the wrap the counter is one ahead until the step restarts the timing.
      {"0 to 0.75 does not wrap back",
       {{0, 0.0, 6}, {0.1, 0.75, 5}},
       5,
       5 * BUCKETS + 300,
       1,
       true},
      {"0.249 to 0.999 wraps back",
       {{0, 0.249, 6}, {0.1, 0.999, 5}},
       5,
       6 * BUCKETS + 99,
       1,
       false},
      {"0.25 to 0.999 does not wrap back",
       {{0, 0.25, 6}, {0.1, 0.999, 5}},
       5,
       5 * BUCKETS + 399,
       1,
       true},
      {"moving backwards keeps the furthest bucket",
       {{0, 0.50, 2}, {0.1, 0.51, 2}, {0.1, 0.495, 2}},
       2,
       2 * BUCKETS + 204,
       5,
       false},
      {"a counter two laps behind the game restarts",
       {{0, 0.50, 5}, {0.1, 0.51, 7}},
       7,
       7 * BUCKETS + 204,
       1,
       false},
      {"a fraction that is no number counts as 0",
       {{0, 0.5, 3}, {0.1, nan, 3}},
       3,
       3 * BUCKETS,
       1,
       false},
      {"a fraction above 1 is clamped", {{0, 1.5, 3}}, 3, 3 * BUCKETS + 399, 1, false},
      {"a fraction below 0 is clamped", {{0, -0.5, 3}}, 3, 3 * BUCKETS, 1, false},
  };
  for (const auto& c : cases) {
    Drive d;
    d.run(c.steps);
    EXPECT_EQ(d.timing.lapc(), c.lapc) << c.name;
    EXPECT_EQ(d.timing.abs_bucket(), c.abs_bucket) << c.name;
    EXPECT_EQ(d.timing.crossed().size(), c.crossed) << c.name;
    EXPECT_EQ(d.timing.lapc_ahead().has_value(), c.ahead) << c.name;
    // The table ends at the furthest bucket, also after restarts and steps backwards.
    if (!d.timing.crossed().empty()) {
      EXPECT_EQ(d.timing.crossed().rbegin()->first, *d.timing.abs_bucket()) << c.name;
    }
  }
  // The fraction kept is clamped to 0..0.9999.
  struct Clamp {
    double in, kept;
  } clamps[] = {{1.5, 0.9999}, {1.0, 0.9999}, {0.99995, 0.9999}, {0.9998, 0.9998}, {-0.1, 0.0}};
  for (const auto& c : clamps) {
    Drive d;
    d.run({{0, c.in, 3}});
    // The upper limit keeps a finished lap inside its own buckets: 0.9999 x 400 is 399.96, so
    // bucket 399, whereas 1.0 would give 400, the first bucket of the next lap.
    EXPECT_EQ(d.timing.spline(), c.kept) << c.in;
  }
}

TEST(LapTiming, CrossingTimesAreInterpolatedWithinASecondOnly) {
  struct Case {
    const char* name;
    double dt;
    bool interpolated;
  } cases[] = {
      {"0.1 s apart", 0.1, true}, {"0.9 s apart", 0.9, true},  {"0.99 s apart", 0.99, true},
      {"1 s apart", 1.0, false},  {"1.5 s apart", 1.5, false},
  };
  for (const auto& c : cases) {
    Drive d;
    d.run({{0, 0.98, 5}});
    const double t0 = d.now;
    d.run({{c.dt, 0.02, 5}});
    ASSERT_EQ(d.timing.crossed().size(), 17u) << c.name;
    // Bucket x is reached at the fraction (x - 392) / 16 of the time between the updates.
    for (int64_t x = 5 * BUCKETS + 393; x <= 6 * BUCKETS + 8; ++x) {
      // The finish line is bucket 2400, 8 of 16 buckets on, so with 0.1 s between the records it
      // is crossed 0.05 s after the first. From 1 s on, the new buckets all get the arrival time
      // of the second record.
      const double want =
          c.interpolated ? t0 + double(x - (5 * BUCKETS + 392)) / 16.0 * c.dt : d.now;
      EXPECT_NEAR(d.timing.crossed().at(x), want, 1e-9) << c.name << " " << x;
    }
  }
}

TEST(LapTiming, CounterOneAheadRestartsAfterThreeSeconds) {
  struct Case {
    double ahead_s;
    bool restarted;
  } cases[] = {{2.0, false}, {2.9, false}, {3.1, true}};
  for (const auto& c : cases) {
    Drive d;
    d.run({{0, 0.98, 5}, {0.1, 0.02, 5}});  // own counter 6, the game still says 5
    const double since = d.now;
    ASSERT_EQ(d.timing.lapc_ahead(), since);
    double s = 0.02;
    const int steps = static_cast<int>(c.ahead_s * 10 + 0.5);
    // Tiny steps forward, from 0.02 to at most 0.0355, so neither a wrap nor a jump can cause the
    // restart; only the time spent ahead can.
    for (int i = 0; i < steps; ++i) d.run({{0.1, s += 0.0005, 5}});
    EXPECT_EQ(d.timing.lapc(), c.restarted ? 5 : 6) << c.ahead_s;
    EXPECT_EQ(d.timing.crossed().size() == 1, c.restarted) << c.ahead_s;
    // The time kept is that of the first record that found the counter ahead; later ones do not
    // move it, or the three seconds would never run out.
    EXPECT_EQ(d.timing.lapc_ahead(), c.restarted ? std::nullopt : std::optional<double>(since))
        << c.ahead_s;
  }
}

TEST(LapTiming, TrimKeepsThreeLapsBehindTheFurthestBucket) {
  Drive d;
  // 80 buckets (0.2 of a lap) per update: 1 + 80 k entries after k updates.
  for (int k = 0; k <= 20; ++k) {
    d.run({{0.1, (k % 5) * 0.2, k / 5}});
    if (k < 20) {
      // Update 19 still leaves 1521 entries, more than the 1201 kept in the end, so the table is
      // not cut at each update but only once it has grown well past that.
      ASSERT_EQ(d.timing.crossed().size(), size_t(1 + 80 * k)) << k;
    }
  }
  // Untrimmed it would hold 1601; what stays is the furthest bucket and the 1200 before it.
  EXPECT_EQ(d.timing.crossed().size(), 1201u);
  EXPECT_EQ(d.timing.crossed().begin()->first, *d.timing.abs_bucket() - 1200);
  EXPECT_EQ(d.timing.crossed().rbegin()->first, *d.timing.abs_bucket());
}

TEST(LapTiming, RestartForgetsCounterAndTimesButKeepsTheFraction) {
  Drive d;
  d.run({{0, 0.98, 5}, {0.1, 0.02, 5}});
  d.timing.restart();
  EXPECT_FALSE(d.timing.lapc());
  EXPECT_FALSE(d.timing.abs_bucket());
  EXPECT_TRUE(d.timing.crossed().empty());
  EXPECT_DOUBLE_EQ(d.timing.spline(), 0.02);
  EXPECT_TRUE(d.timing.lapc_ahead());
  EXPECT_DOUBLE_EQ(d.timing.progress(7), 7.02) << "the game's count while the counter is unset";
  // With the counter unset this record counts as a first one and takes over the game's 5, although
  // the car's own counter had reached 6. From here on progress() ignores the count it is given.
  d.run({{0.1, 0.03, 5}});
  EXPECT_EQ(d.timing.lapc(), 5);
  EXPECT_EQ(d.timing.crossed().size(), 1u);
  EXPECT_DOUBLE_EQ(d.timing.progress(7), 5.03);
}

TEST(LapTiming, BehindIsTheDifferenceAtTheTrailingCarsBucket) {
  Drive ahead, rear;
  ahead.run({{0, 0.50, 2}, {0.1, 0.51, 2}});
  // The second record of a run comes 0.1 s after its first, so taking 0.1 off puts the rear car
  // into bucket 1004 exactly 1.234 s after the car ahead.
  rear.now = ahead.now + 1.234 - 0.1;
  rear.run({{0, 0.50, 2}, {0.1, 0.51, 2}});
  ASSERT_TRUE(rear.timing.behind(ahead.timing));
  EXPECT_NEAR(*rear.timing.behind(ahead.timing), 1.234, 1e-9);
  // At that bucket the car in front has the earlier time; the negative difference is given as 0,
  // not as unknown.
  EXPECT_EQ(ahead.timing.behind(rear.timing), 0.0) << "a car in front trails by nothing";

  Drive farther;  // has not passed the rear car's bucket yet
  // This car stands at bucket 960 and has no time for 1004, so there is nothing to compare and the
  // gap is unknown.
  farther.run({{0, 0.40, 2}});
  EXPECT_FALSE(rear.timing.behind(farther.timing));
  EXPECT_FALSE(LapTiming().behind(ahead.timing)) << "no bucket reached";
}

}  // namespace
