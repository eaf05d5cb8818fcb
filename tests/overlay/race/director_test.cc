/*
 * Checks how the director picks the car to show, first on its own and then inside the race model.
 * The first tests give decide() made-up standings, cameras, the car on air and a time, with a
 * random source whose draws are fixed or seeded, so a pick follows from these inputs and from
 * earlier focused() calls. The model tests feed car records, commands and events to the race state
 * on a test clock. They read the result from the focus calls the game received and from dir_next,
 * the time the next decision is due.
 */
#include "overlay/race/director.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "overlay/race/state.h"
#include "tests/overlay/race/state_fixture.h"
#include "tests/overlay/race/state_peer.h"

using namespace kvtest;
using overlay::Director;
using overlay::DirectorSettings;
using overlay::SnapshotRow;

namespace {

// Always draws the first choice.
class FirstRandom : public base::Random {
 public:
  // Zero falls into the first share of a weighted draw, so the random pick is the first car of the
  // pool.
  double uniform() override { return 0.0; }
  size_t below(size_t) override { return 0; }
};

// Always draws the given fraction.
class FixedRandom : public base::Random {
 public:
  explicit FixedRandom(double u) : u_(u) {}
  double uniform() override { return u_; }
  size_t below(size_t) override { return 0; }

 private:
  double u_;
};

// A row on track; interval is the gap to the car ahead in seconds (none: not known).
SnapshotRow row(int idx, int pos, std::optional<double> interval, int interval_laps = 0,
                const std::string& cls = "GT3") {
  SnapshotRow r;
  r.idx = idx;
  r.pos = pos;
  r.number = 10 + idx;
  r.cls = cls;
  r.loc = "track";
  // The leader has no car ahead, so its two interval fields keep their defaults whatever the
  // caller passes.
  if (pos > 1) {
    r.interval.set(interval);
    r.interval_laps.set(interval_laps);
  }
  return r;
}

const Director::Cameras CAMERAS = {{"set1", {"cam1", "cam2"}}, {"set2", {"tv1"}}};

DirectorSettings settings(int interval = 12, std::vector<std::string> sets = {}) {
  DirectorSettings s;
  s.on = true;
  s.interval_s = interval;
  s.sets = std::move(sets);
  return s;
}

// A battle is a gap under 1.2 s between two cars of one class, and the reason names the place held
// by the car in front, not the chaser's own. With a GT4 car between them, the GT3 cars in places 1
// and 3 fight for P1, 0.5 + 0.4 = 0.9 s apart.
TEST(Director, ChoosesTheClosestBattleWithItsText) {
  struct Case {
    const char* name;
    std::vector<SnapshotRow> rows;
    int want_car;
    std::string want_reason;
  };
  const std::vector<Case> cases = {
      {"P3 and P4 0.8 s apart",
       {row(1, 1, {}), row(2, 2, 2.0), row(3, 3, 3.1), row(4, 4, 0.8)},
       4,
       "борьба за P3 (0.8 с)"},
      {"1.2 s is no battle: a car at random", {row(1, 1, {}), row(2, 2, 1.2)}, 1, "P1 #11"},
      {"1.19 s is a battle", {row(1, 1, {}), row(2, 2, 1.19)}, 2, "борьба за P1 (1.2 с)"},
      // (1.3 - gap) x 3 + 2 / position: 3.4 for P2 0.5 s behind P1, against 3.43 and 3.37.
      {"P5 0.29 s behind P4 outscores P2 0.5 s behind P1",
       {row(1, 1, {}), row(2, 2, 0.5), row(3, 3, 3.0), row(4, 4, 3.0), row(5, 5, 0.29)},
       5,
       "борьба за P4 (0.3 с)"},
      {"P5 0.31 s behind P4 does not",
       {row(1, 1, {}), row(2, 2, 0.5), row(3, 3, 3.0), row(4, 4, 3.0), row(5, 5, 0.31)},
       2,
       "борьба за P1 (0.5 с)"},
      {"the nearer pair wins",
       {row(1, 1, {}), row(2, 2, 1.0), row(3, 3, 0.3)},
       3,
       "борьба за P2 (0.3 с)"},
      {"a car of another class in between: both intervals count",
       {row(1, 1, {}), row(2, 2, 0.5, 0, "GT4"), row(3, 3, 0.4)},
       3,
       "борьба за P1 (0.9 с)"},
      {"a lapped car in between is no battle",
       {row(1, 1, {}), row(2, 2, std::nullopt, 1, "GT4"), row(3, 3, 0.4)},
       1,
       "P1 #11"},
      {"an unknown gap is no battle", {row(1, 1, {}), row(2, 2, std::nullopt)}, 1, "P1 #11"},
  };
  for (const auto& c : cases) {
    FirstRandom rng;
    Director d(rng);
    auto pick = d.decide(settings(), c.rows, CAMERAS, std::nullopt, 100.0);
    ASSERT_TRUE(pick) << c.name;
    EXPECT_EQ(pick->car, c.want_car) << c.name;
    EXPECT_EQ(pick->reason, c.want_reason) << c.name;
    EXPECT_EQ(pick->cam_set, "") << c.name;
  }
}

// Two points off leave P2 with 0.2 against 1.9, so P5 wins until the focus on car 2 is 24 s old.
// The limit itself no longer counts as lately, which 23.9 and 24.0 pin from both sides.
TEST(Director, RecentFocusCostsTheBattleTwoPoints) {
  // P2 0.9 s behind P1 scores 2.2, P5 0.8 s behind P4 scores 1.9.
  const std::vector<SnapshotRow> rows = {row(1, 1, {}), row(2, 2, 0.9), row(3, 3, 3.0),
                                         row(4, 4, 3.0), row(5, 5, 0.8)};
  // Less than twice the interval of 12 s ago counts as lately.
  for (const auto& [ago, want] :
       std::vector<std::pair<double, int>>{{10.0, 5}, {23.9, 5}, {24.0, 2}, {30.0, 2}}) {
    FirstRandom rng;
    Director d(rng);
    d.focused(2, 100.0 - ago, "");
    auto pick = d.decide(settings(12), rows, CAMERAS, std::nullopt, 100.0);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->car, want) << "focused " << ago << " s ago";
  }
}

TEST(Director, RandomPickAvoidsCarsSeenLatelyAndStaysNearTheFront) {
  // Qualifying: no intervals at all.
  std::vector<SnapshotRow> rows;
  for (int i = 1; i <= 14; ++i) rows.push_back(row(i, i, std::nullopt));
  rows[2].loc = "pitlane";
  rows[3].stale = true;
  base::SeededRandom rng(5);
  Director d(rng);
  // One second before the decisions, so car 1 counts as shown lately. With car 3 in the pit lane
  // and car 4 stale, eleven cars remain, 2 and 5 to 14, and the pool of ten drops car 14.
  d.focused(1, 99.0, "");
  std::set<int> seen;
  // The calls share one director, so decide() must not note its own picks as focused: drawn cars
  // would leave the pool and car 14 would move in. With weights of 1/rank the tenth car gets about
  // 3.4 % of the draws, so 300 are enough to meet it.
  for (int k = 0; k < 300; ++k) {
    auto pick = d.decide(settings(), rows, CAMERAS, std::nullopt, 100.0);
    ASSERT_TRUE(pick);
    seen.insert(pick->car);
  }
  // The first 10 on-track cars not seen lately: 2, 5..13.
  EXPECT_EQ(seen, (std::set<int>{2, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
}

TEST(Director, RandomPickWeighsThePoolOneOneHalfOneThird) {
  // Three cars: the first takes 6/11 of the draws, the second 3/11, the third 2/11. Twelve
  // cars: the pool holds the first ten.
  struct Case {
    int cars;
    // The shares end at 6/11 = 0.545 and 9/11 = 0.818, so 0.54 and 0.55, and 0.81 and 0.82, lie on
    // either side of a border.
    double u;
    int want;
  } cases[] = {{3, 0.54, 1}, {3, 0.55, 2}, {3, 0.81, 2},
               {3, 0.82, 3}, {3, 0.99, 3}, {12, 0.999, 10}};
  for (const auto& c : cases) {
    std::vector<SnapshotRow> rows;
    for (int i = 1; i <= c.cars; ++i) rows.push_back(row(i, i, std::nullopt));
    FixedRandom rng(c.u);
    Director d(rng);
    auto pick = d.decide(settings(), rows, CAMERAS, std::nullopt, 100.0);
    ASSERT_TRUE(pick) << c.u;
    EXPECT_EQ(pick->car, c.want) << c.cars << " cars, " << c.u;
  }
}

TEST(Director, CameraComesFromTheAllowedSetsTheTrackHas) {
  const std::vector<SnapshotRow> rows = {row(1, 1, {}), row(2, 2, 0.5)};
  FirstRandom rng;
  Director d(rng);
  auto pick = d.decide(settings(12, {"nope", "set2"}), rows, CAMERAS, std::nullopt, 100.0);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->cam_set, "set2");
  EXPECT_EQ(pick->cam, "tv1");

  // No allowed set exists on this track, yet nobody is on air, so the switch to the car is still
  // worth a pick, with the camera left empty.
  pick = d.decide(settings(12, {"nope"}), rows, CAMERAS, std::nullopt, 200.0);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->cam_set, "");
  EXPECT_EQ(pick->cam, "");
  EXPECT_FALSE(d.decide(settings(12, {"nope"}), rows, CAMERAS, 2, 300.0))
      << "the car on air without a camera to draw: nothing to do";
}

TEST(Director, IntervalFromThePageSettings) {
  // Fractions are cut off, so 12.9 gives 12, values under 5 are raised to 5, and a value that is
  // no number gives the default 12.
  const std::vector<std::pair<Record, int>> cases = {
      {Record::object(), 12},      {{{"dirInterval", 3}}, 5}, {{{"dirInterval", 4.9}}, 5},
      {{{"dirInterval", 5}}, 5},   {{{"dirInterval", 6}}, 6}, {{{"dirInterval", 12.9}}, 12},
      {{{"dirInterval", "x"}}, 12}};
  for (const auto& [ui, want] : cases) {
    EXPECT_EQ(DirectorSettings::from_ui(ui).interval_s, want) << ui.dump();
  }
  const auto s = DirectorSettings::from_ui({{"director", true}, {"dirSets", {"set1", 3}}});
  EXPECT_TRUE(s.on);
  EXPECT_FALSE(s.accidents);
  EXPECT_EQ(s.sets, std::vector<std::string>{"set1"});
}

// ---- The director in the race model ----

class DirectorInModel : public StateTest {
 protected:
  DirectorInModel() : StateTest(Record{{"director", true}, {"dirInterval", 12}}) {}
  void SetUp() override {
    start({}, {1, 2, 3});
    for (int i : {1, 2, 3}) st.on_car(car_update({.idx = i, .spline = 0.5 - 0.01 * i, .pos = i}));
    game.focus_calls.clear();
  }
};

TEST_F(DirectorInModel, DecidesOncePerIntervalOnTheInjectedClock) {
  st.advance();
  ASSERT_EQ(game.focus_calls.size(), 1u) << "on: decides at the first pass";
  for (int k = 0; k < 11; ++k) {
    clock.advance(1.0);
    for (int i : {1, 2, 3}) st.on_car(car_update({.idx = i, .spline = 0.5 - 0.01 * i, .pos = i}));
    st.advance();
  }
  EXPECT_EQ(game.focus_calls.size(), 1u) << "nothing within the interval";
  // The twelfth second lands exactly on the planned time, which already counts as due. The next
  // decision is then planned from this pass.
  clock.advance(1.0);
  for (int i : {1, 2, 3}) st.on_car(car_update({.idx = i, .spline = 0.5 - 0.01 * i, .pos = i}));
  st.advance();
  EXPECT_EQ(game.focus_calls.size(), 2u) << "and again once it has passed";
  EXPECT_DOUBLE_EQ(overlay::peer(st).dir_next(), clock.now_mono() + 12);
}

TEST_F(DirectorInModel, OffOrInAReplaySendsNothing) {
  ASSERT_EQ(st.command({{"cmd", "ui"}, {"key", "director"}, {"value", false}})->dump(),
            R"({"ok":true})");
  st.advance();
  EXPECT_TRUE(game.focus_calls.empty());

  ASSERT_TRUE(st.command({{"cmd", "ui"}, {"key", "director"}, {"value", true}}).ok());
  st.on_realtime(realtime({.replay = true}));
  st.advance();
  EXPECT_TRUE(game.focus_calls.empty());
  // Neither the pass while off nor the one in the replay planned anything, so the time due is
  // still at its start value.
  EXPECT_DOUBLE_EQ(overlay::peer(st).dir_next(), 0.0) << "a replay does not move the interval";
}

TEST_F(DirectorInModel, AnAccidentTakesTheFocus) {
  ASSERT_TRUE(st.command({{"cmd", "ui"}, {"key", "dirAccidents"}, {"value", true}}).ok());
  // The focus goes out while the event is handled, before any advance(). It also puts off the next
  // decision by 10 s, not by the 12 s of the interval; without that the first pass below would
  // decide at once.
  st.on_event(event("accident", "Контакт", 3));
  ASSERT_EQ(game.focus_calls.size(), 1u);
  EXPECT_EQ(game.focus_calls[0].car, 3);
  EXPECT_EQ(published(st)["director"], "авария");
  EXPECT_DOUBLE_EQ(overlay::peer(st).dir_next(), clock.now_mono() + 10);
  st.advance();
  EXPECT_EQ(game.focus_calls.size(), 1u) << "the director holds off after an accident";
}

}  // namespace
