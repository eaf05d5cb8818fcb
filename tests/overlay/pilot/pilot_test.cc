/*
 * Runs the pilot loop on shared-memory pages that the tests write themselves, under a fake clock,
 * and checks what it derives from them. A frame writes one packet and runs one pass; the results
 * are then read from the HUD record, the fast packet, the fuel history or the snapshot. The tests
 * for nearby cars and penalties also feed a race State, whose records the pilot joins with the
 * HUD. Order and time matter: the static page is written before the first frame, a frame itself
 * moves the clock by 0.1 s, and car records go stale unless they are sent again.
 */
#include "overlay/pilot/pilot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "overlay/pilot/steer_locks.h"
#include "overlay/race/state.h"
#include "overlay/server/publisher.h"
#include "tests/overlay/game/shm_page.h"
#include "tests/overlay/race/state_fixture.h"
#include "tests/temp_dir.h"

using overlay::Hud;
using overlay::Pilot;
using overlay::Record;
namespace shm = overlay::shm;

namespace {

// The pilot loop over pages written by the page writer, under a fake clock.
struct Rig {
  // The pilot gets this object's prefix in its options, so it opens the pages written here.
  kvtest::ShmPages pages;
  kvtest::TempDir home;
  base::FakeClock clock;
  base::SeededRandom rng{5};
  overlay::State state{Record::object(), nullptr, clock, rng};
  std::vector<std::string> logged;
  // Declared last because its constructor takes the state, the clock, the folder and the page
  // prefix, and its log callback writes to logged. Members are built in declaration order and
  // destroyed in reverse, so the pilot is also the first to go.
  Pilot pilot;

  // Without a home the pilot gets an empty path instead of a data folder; tests that need no
  // stored fuel history use that.
  explicit Rig(bool with_home = true)
      : pilot(
            state, [this](const std::string& l) { logged.push_back(l); },
            Pilot::Options{30, with_home ? home.path() : std::filesystem::path(), pages.prefix()},
            clock) {}

  // set_all gives a true value on failure, hence the FALSE. An ASSERT here leaves only this
  // helper; the test itself runs on.
  void static_page(const Record& fields) { ASSERT_FALSE(pages.set_all("static", fields)); }
  // One new packet (both packet ids raised), then one pass.
  bool frame(const Record& graphics, const Record& physics = Record::object()) {
    Record g = graphics;
    // Status 2 is a live session. A test that needs another one puts its own status in the fields.
    if (!g.contains("status")) g["status"] = 2;
    EXPECT_FALSE(pages.set_all("graphics", g));
    // The physics page is written even when a test has nothing to say about it, since a packet
    // counts as new through both pages.
    EXPECT_FALSE(pages.set_all("physics", physics.empty() ? Record{{"gear", 1}} : physics));
    // Each frame costs 0.1 s. Tests that measure an age or a gap have to allow for it.
    clock.advance(0.1);
    return pilot.pass();
  }
  // The record is shared, not rebuilt on each call: after a pass that finds nothing new this is
  // the same object as before.
  std::shared_ptr<const Hud> me() const { return pilot.me(); }
};

// One packet within a lap, not a whole lap: several entries with the same count are moments of one
// lap. The defaults describe a clean one: on track, a valid last lap time, no flag, the first
// session.
struct Lap {
  Lap(int l, double f, bool pit = false, int ms = 90000, std::string fl = "", int session = 0)
      : laps(l), fuel(f), pit_lane(pit), last_ms(ms), flag(std::move(fl)), session_index(session) {}
  int laps;
  double fuel;
  bool pit_lane;
  int last_ms;
  std::string flag;
  int session_index;
};

}  // namespace

// A lap is measured from the packet where the count rises to the packet where it rises again. In
// the clean case the count turns 1 at 47 l and 2 at 44 l, so 3 l is measured; the 50 l before the
// first rise belong to a lap whose start was not seen.
TEST(PilotFuel, MeasuredLapsFollowTheRules) {
  struct Case {
    const char* name;
    double max_fuel;  // 0: the static page says 0
    std::vector<Lap> frames;
    // The measured count is the session's own and drops to 0 with a new session, while the stored
    // laps stay in the history. The last case shows both: 0 measured, 1 stored.
    int measured;
    int stored_laps;  // in the fuel history
  };
  // The odd fuel values are sums of binary fractions, so they stay exact in the page's floats: 47
  // - 46.8046875 is 0.1953125, just under 0.2, and 47 - 46.796875 is 0.203125, just over. With a
  // 10 l tank, 47 to 42 is exactly half and is refused, while the next lap, 4.5 l, counts. When a
  // lap ends in the pit lane, both that lap (47 to 44) and the next (44 to 41) are lost and only
  // 41 to 38 counts.
  const std::vector<Case> cases = {
      {"the lap in progress at the start never counts", 100, {{0, 50}, {1, 47}}, 0, 0},
      {"a clean lap counts", 100, {{0, 50}, {1, 47}, {2, 44}}, 1, 1},
      {"a pit-lane packet spoils the lap",
       100,
       {{0, 50}, {1, 47}, {1, 46, true}, {1, 45.5}, {2, 44}},
       0,
       0},
      {"a lap ending in the pit lane spoils the next",
       100,
       {{0, 50}, {1, 47}, {2, 44, true}, {3, 41}, {4, 38}},
       1,
       1},
      {"refuelling spoils the lap", 100, {{0, 50}, {1, 47}, {1, 60}, {2, 57}}, 0, 0},
      {"a small rise is no refuelling", 100, {{0, 50}, {1, 47}, {1, 47.25}, {2, 44}}, 1, 1},
      {"a safety car spoils the lap",
       100,
       {{0, 50}, {1, 47}, {1, 46, false, 90000, "sc"}, {2, 44}},
       0,
       0},
      {"a full-course yellow spoils the lap",
       100,
       {{0, 50}, {1, 47}, {1, 46, false, 90000, "fcy"}, {2, 44}},
       0,
       0},
      {"a virtual safety car spoils the lap",
       100,
       {{0, 50}, {1, 47}, {1, 46, false, 90000, "vsc"}, {2, 44}},
       0,
       0},
      {"a red flag spoils the lap",
       100,
       {{0, 50}, {1, 47}, {1, 46, false, 90000, "red"}, {2, 44}},
       0,
       0},
      {"another site flag does not",
       100,
       {{0, 50}, {1, 47}, {1, 46, false, 90000, "yellow"}, {2, 44}},
       1,
       1},
      {"a rise just under 0.3 l is no refuelling",
       100,
       {{0, 50}, {1, 47}, {1, 46}, {1, 46.28125}, {2, 44}},
       1,
       1},
      {"a rise just over 0.3 l is refuelling",
       100,
       {{0, 50}, {1, 47}, {1, 46}, {1, 46.3125}, {2, 44}},
       0,
       0},
      {"just under 0.2 l is too little", 100, {{0, 50}, {1, 47}, {2, 46.8046875}}, 0, 0},
      {"just over 0.2 l counts", 100, {{0, 50}, {1, 47}, {2, 46.796875}}, 1, 1},
      {"just under half the tank counts", 10, {{0, 50}, {1, 47}, {2, 42.125}}, 1, 1},
      {"just under 70 l counts", 0, {{0, 150}, {1, 140}, {2, 70.5}}, 1, 1},
      {"a jump by two restarts the count", 100, {{0, 50}, {1, 47}, {3, 41}, {4, 38}}, 1, 1},
      {"a count going back restarts it", 100, {{0, 50}, {1, 47}, {2, 44}, {1, 43}, {2, 40}}, 1, 1},
      {"half the tank is too much", 10, {{0, 50}, {1, 47}, {2, 42}, {3, 37.5}}, 1, 1},
      {"0.2 l or less is too little", 100, {{0, 50}, {1, 47}, {2, 46.875}}, 0, 0},
      {"no tank size: 70 l is half", 0, {{0, 150}, {1, 140}, {2, 80}, {3, 10}}, 1, 1},
      {"no valid lap time still counts", 100, {{0, 50}, {1, 47}, {2, 44, false, 0}}, 1, 1},
      {"a new session restarts the accounting",
       100,
       {{0, 50}, {1, 47}, {2, 44}, {2, 44, false, 90000, "", 1}, {3, 41, false, 90000, "", 1}},
       0,
       1},
  };
  for (const Case& c : cases) {
    // Each case gets its own rig and so its own temporary folder; laps stored by one case cannot
    // reach the next one's history.
    Rig rig;
    rig.static_page({{"carModel", "bmw_m4_gt3"}, {"track", "spa"}, {"maxFuel", c.max_fuel}});
    for (const Lap& f : c.frames) {
      // The flag comes from the race state, not from the pages, and has to be set before the frame
      // whose pass reads it.
      rig.state.set_flag(f.flag);
      rig.frame({{"completedLaps", f.laps},
                 {"isInPitLane", f.pit_lane ? 1 : 0},
                 {"iLastTime", f.last_ms},
                 {"sessionIndex", f.session_index}},
                {{"fuel", f.fuel}});
    }
    EXPECT_EQ(rig.me()->fuel_measured, c.measured) << c.name;
    // The history is keyed by the car and track from the static page. With no lap stored there are
    // no stats at all, which the check below counts as 0.
    auto stats = rig.pilot.fuel_hist()->stats("bmw_m4_gt3", "spa");
    EXPECT_EQ(stats ? stats->laps : 0, c.stored_laps) << c.name;
  }
}

// Walks one stint through the three sources: the game's own estimate while nothing is measured,
// the history after one lap, the session's laps from the second on.
TEST(PilotFuel, FuelPerLapComesFromTheSessionThenTheHistoryThenAcc) {
  Rig rig;
  rig.static_page({{"carModel", "bmw_m4_gt3"}, {"track", "spa"}, {"maxFuel", 100}});
  // An iLastTime of 0 is no lap time, so the laps count for fuel but the history has no time for
  // them; hence the empty third field below.
  Record g = {{"fuelXLap", 3.5}, {"iLastTime", 0}};
  rig.frame(g, {{"fuel", 50}});
  EXPECT_EQ(rig.me()->fuel_source, "acc");
  EXPECT_EQ(rig.me()->fuel_per_lap, 3.5);
  EXPECT_EQ(rig.me()->fuel_hist, std::nullopt);

  // Indexed by the completed-lap count. The drop from 50 to 47 is the lap in progress at the
  // start, so the first measured lap is 47 to 44.5.
  const double fuel[] = {50, 47, 44.5, 41.5, 38, 34};  // laps of 2.5, 3, 3.5, 4 l
  for (int lap = 1; lap < 6; ++lap) {
    g["completedLaps"] = lap;
    rig.frame(g, {{"fuel", fuel[lap]}});
    const auto me = rig.me();
    if (lap == 2) {
      // One measured lap: not yet the session's own, the history's (which holds it).
      EXPECT_EQ(me->fuel_source, "history");
      EXPECT_EQ(me->fuel_per_lap, 2.5);
      EXPECT_EQ(me->fuel_hist, (overlay::FuelStats{1, 2.5, std::nullopt}));
    }
    if (lap == 3) {
      EXPECT_EQ(me->fuel_source, "session");
      // The mean of the first two measured laps, 2.5 and 3.
      EXPECT_EQ(me->fuel_per_lap, 2.75);
    }
    if (lap == 5) {
      EXPECT_EQ(me->fuel_measured, 4);
      EXPECT_EQ(me->fuel_per_lap, 3.5);  // the mean of the last three
      EXPECT_EQ(me->laps_in_tank, 9.7);  // 34 / 3.5
    }
  }
}

// The reference lap time: the median of the last five measured lap times (the mean of the two
// middle ones for an even count), else ACC's best, else its last, else the history's.
// ACC's own estimate counts above 0.1 l a lap.
TEST(PilotFuel, AccsEstimateCountsAboveATenthOfALitre) {
  // 0.09375 and 0.125 are exact in a float and lie on either side of 0.1, which is not. Below the
  // limit there is no source at all, as this rig's history is empty.
  const std::pair<double, std::optional<std::string>> cases[] = {
      {0.09375, std::nullopt}, {0.125, "acc"}, {3.5, "acc"}};
  for (const auto& [per_lap, source] : cases) {
    Rig rig;
    rig.static_page({{"carModel", "bmw_m4_gt3"}, {"track", "spa"}, {"maxFuel", 100}});
    rig.frame({{"fuelXLap", per_lap}}, {{"fuel", 50}});
    EXPECT_EQ(rig.me()->fuel_source, source) << per_lap;
  }
}

// Times outside the range from 1 ms to just under an hour are left out of the median, but their
// laps still count as measured. So {90000, 3600000, 92000} gives three measured laps and a
// reference of 91000, the mean of the two usable times.
TEST(PilotFuel, ReferenceLapIsTheMedianOfTheMeasuredLapsThenAccsTimes) {
  struct Case {
    const char* name;
    std::vector<int> times;      // iLastTime at the end of each measured lap
    int best, last;              // iBestTime, iLastTime of the last packet
    std::optional<int> history;  // a lap time the fuel history holds already
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"one lap", {91000}, 80000, 80000, {}, 91000},
      {"an odd count", {91000, 90000, 95000}, 80000, 80000, {}, 91000},
      {"two laps: their mean", {90000, 91000}, 80000, 80000, {}, 90500},
      {"four laps: the middle two", {93000, 90000, 92000, 91000}, 0, 0, {}, 91500},
      {"the last five", {99000, 90000, 91000, 92000, 93000, 94000}, 0, 0, {}, 92000},
      {"an hour is no lap time", {90000, 3600000, 92000}, 0, 0, {}, 91000},
      {"just under an hour is one", {90000, 3599999, 92000}, 0, 0, {}, 92000},
      {"1 ms is one", {1, 90000, 92000}, 0, 0, {}, 90000},
      {"no measured lap: ACC's best", {}, 100000, 95000, 88000, 100000},
      {"a best of 1 ms", {}, 1, 95000, {}, 1},
      {"a best of an hour: the last", {}, 3600000, 95000, {}, 95000},
      {"a last just under an hour", {}, 0, 3599999, {}, 3599999},
      {"no time from ACC: the history's", {}, 0, 3600000, 88000, 88000},
      {"nothing at all", {}, -1, 0, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A data folder is given just to the cases that start with a stored lap.
    Rig rig(c.history.has_value());
    rig.static_page({{"carModel", "bmw_m4_gt3"}, {"track", "spa"}, {"maxFuel", 100}});
    if (c.history) rig.pilot.fuel_hist()->add("bmw_m4_gt3", "spa", 3.0, *c.history);
    double fuel = 50;
    rig.frame({{"completedLaps", 0}, {"iBestTime", c.best}}, {{"fuel", fuel}});
    // The first rise of the count ends the unmeasured lap, so the times in the loop below belong
    // to whole laps. Each lap burns 3 l, well between the 0.2 l minimum and half of the 100 l
    // tank.
    rig.frame({{"completedLaps", 1}, {"iBestTime", c.best}}, {{"fuel", fuel -= 3}});
    int laps = 1;
    for (int t : c.times)
      rig.frame({{"completedLaps", ++laps}, {"iLastTime", t}, {"iBestTime", c.best}},
                {{"fuel", fuel -= 3}});
    // One more packet in the same lap replaces iLastTime without ending a lap. It shows that
    // measured laps win over the game's times, and that the game's last time is used when there
    // are none.
    rig.frame({{"completedLaps", laps}, {"iLastTime", c.last}, {"iBestTime", c.best}},
              {{"fuel", fuel - 0.5}});
    // The session keeps five laps at most: the case with six times measures 5, and its first time,
    // 99000, is out of the median.
    EXPECT_EQ(rig.me()->fuel_measured, std::min<int64_t>(c.times.size(), 5)) << c.name;
    EXPECT_EQ(rig.me()->ref_lap, c.want) << c.name;
  }
}

// Laps to go are the whole laps the clock still allows, less the part of the current lap already
// driven, plus one for a driver who is not leading or when the race has an extra lap. The fuel to
// add includes a reserve of 0.3 of a lap: 0.3 x 2.6 = 0.78.
TEST(PilotFuel, LapsAndFuelToTheEnd) {
  struct Case {
    const char* name;
    Record graphics;
    int extra_lap;
    std::optional<double> laps_to_go, to_end, add;
  };
  const Record race = {{"session", 2},        {"sessionTimeLeft", 600000},
                       {"iBestTime", 100000}, {"normalizedCarPosition", 0.3},
                       {"position", 2},       {"fuelXLap", 2.6}};
  // Copies the base race and overrides the given keys, so each case shows just what differs from a
  // plain timed race.
  auto with = [&](Record changes) {
    Record g = race;
    for (auto& [k, v] : changes.items()) g[k] = v;
    return g;
  };
  // Without the extra lap the leader needs 7 - 0.3 = 6.7 laps, 6.7 x 2.6 = 17.4 l. That is less
  // than the 18.44 l on board even with the reserve, so the amount to add stops at 0 and does not
  // go negative. With 100000 ms left: floor(1 + 0.3) + 1 = 2 whole laps, 2 - 0.3 + 1 = 2.7.
  const std::vector<Case> cases = {
      // 600000 / 100000 + 0.3 -> 7 whole laps; 7 - 0.3 + 1 (not leading) = 7.7; 7.7 * 2.6 =
      // 20.0; 20.0 - 18.44 + 0.78 = 2.34.
      {"a timed race", race, 0, 7.7, 20.0, 2.3},
      {"the leader with an extra lap", with({{"position", 1}}), 1, 7.7, 20.0, 2.3},
      {"the leader without an extra lap", with({{"position", 1}}), 0, 6.7, 17.4, 0.0},
      {"outside a race", with({{"session", 1}}), 0, std::nullopt, std::nullopt, std::nullopt},
      {"a lap-limited race has no time left", with({{"sessionTimeLeft", 0}}), 0, std::nullopt,
       std::nullopt, std::nullopt},
      {"no reference lap", with({{"iBestTime", 0}, {"iLastTime", 0}}), 0, std::nullopt,
       std::nullopt, std::nullopt},
      {"no fuel per lap", with({{"fuelXLap", 0}}), 0, 7.7, std::nullopt, std::nullopt},
      {"a full tank adds nothing", with({{"sessionTimeLeft", 100000}}), 0, 2.7, 7.0, 0.0},
  };
  for (const Case& c : cases) {
    Rig rig;
    // No lap is measured or stored for this car and track, so the fuel per lap is the page's
    // fuelXLap.
    rig.static_page({{"carModel", "x"}, {"track", "y"}, {"hasExtraLap", c.extra_lap}});
    rig.frame(c.graphics, {{"fuel", 18.437}});
    const auto me = rig.me();
    EXPECT_EQ(me->fuel, 18.44) << c.name;
    EXPECT_EQ(me->laps_to_go, c.laps_to_go) << c.name;
    EXPECT_EQ(me->fuel_to_end, c.to_end) << c.name;
    EXPECT_EQ(me->fuel_add, c.add) << c.name;
  }
}

// Follows the loop through off, live, off for over ten seconds, and live again with another car.
// pass() is true when the state or the packet is new and false when the same packet is read twice.
TEST(PilotLoop, OffPublishesTheNullPacketAndReleasesThePagesAfterTenSeconds) {
  Rig rig;
  // The game is off (status 0) from the start.
  EXPECT_TRUE(rig.pilot.pass());
  rig.pilot.publish_fast();
  auto [seq, bytes] = rig.pilot.fast();
  EXPECT_EQ(seq, 1u);
  Record packet = Record::parse(bytes);
  ASSERT_EQ(packet.size(), overlay::FAST_KEYS.size());
  // The off packet still has every fast key, with null for all but the status, so its shape does
  // not depend on the game running. The full record, checked below, shrinks to its status alone.
  for (const auto& [k, v] : packet.items())
    EXPECT_EQ(v, k == "status" ? Record("off") : Record()) << k;
  EXPECT_EQ(rig.me()->to_json(), (Record{{"status", "off"}}));
  rig.pilot.publish_fast();
  // The number counts distinct packets, so a reader can tell from it alone whether there is
  // anything new.
  EXPECT_EQ(rig.pilot.fast().first, 1u);  // equal bytes publish nothing

  rig.static_page({{"carModel", "bmw_m4_gt3"}, {"track", "spa"}});
  rig.frame({{"status", 2}});
  EXPECT_EQ(rig.pilot.combo(), (std::pair<std::string, std::string>{"bmw_m4_gt3", "spa"}));
  EXPECT_EQ(rig.pilot.fuel_api()["current"], (Record{{"car", "bmw_m4_gt3"}, {"track", "spa"}}));
  // An unchanged packet pair is nothing new: no new record, nothing published.
  const auto before = rig.me();
  const uint64_t published = rig.pilot.fast().first;
  EXPECT_FALSE(rig.pilot.pass());
  // Compares the pointers: the record must be the same object, not an equal copy.
  EXPECT_EQ(rig.me(), before);
  EXPECT_EQ(rig.pilot.fast().first, published);

  // Off again: the record is off at once; ten seconds in, the static page is let go.
  ASSERT_FALSE(rig.pages.set("graphics", "status", 0));
  EXPECT_TRUE(rig.pilot.pass());
  // The car and track disappear as soon as the game is off, before the pages are let go.
  EXPECT_FALSE(rig.pilot.combo());
  EXPECT_EQ(rig.pilot.fuel_api()["current"], Record());
  // 10.5 s is just past the ten seconds after which the pages are released. Otherwise the old
  // static page would still be held when the next car appears.
  rig.clock.advance(10.5);
  EXPECT_TRUE(rig.pilot.pass());
  // The game comes back with another car: the pages are read afresh.
  rig.static_page({{"carModel", "audi_r8_lms"}, {"track", "spa"}});
  rig.frame({{"status", 2}});
  EXPECT_EQ(rig.me()->car, "audi_r8_lms");
  // The lock follows the new car: 720 is the table's value for audi_r8_lms, not the 516 of the BMW
  // before it.
  EXPECT_EQ(rig.me()->lock, 720);
}

TEST(PilotLoop, RateIsWholeAndClamped) {
  const std::pair<double, int> cases[] = {{0, 30},  {5, 10},  {100, 60},  {45.9, 45}, {-3, 10},
                                          {9, 10},  {10, 10}, {10.9, 10}, {11, 11},   {59, 59},
                                          {60, 60}, {61, 60}, {9.99, 10}};
  // A rate of 0 selects the default of 30; other values are cut to whole numbers and held within
  // 10 to 60. So 45.9 gives 45, and -3 is raised to 10, not treated as unset.
  for (auto [hz, want] : cases) EXPECT_EQ(Pilot::rate_of(hz), want) << hz;
}

// Calls build_hud directly on hand-filled structures, without a pass, to check the edges: codes
// outside their tables, values that count as missing, and a missing static page.
TEST(PilotHud, FieldsFromThePages) {
  Rig rig(false);
  // Value-initialised, so each field not set below is 0 and the expectations can rely on it.
  shm::Graphics g{};
  shm::Physics p{};
  g.status = 3;
  g.session = 2;
  g.completedLaps = 4;
  g.iCurrentTime = 3600000;  // fails the lap-time test
  g.iBestTime = 0;
  g.iDeltaLapTime = -1234;
  g.isDeltaPositive = 0;
  g.penalty = 99;
  g.penaltyTime = 5.25f;
  g.EngineMap = 0;
  g.missingMandatoryPits = -1;
  g.trackGripStatus = 9;
  g.rainIntensity = 2;
  g.rainIntensityIn10min = 7;
  g.rainTyres = 1;
  g.normalizedCarPosition = 0.123456f;
  p.gear = 0;
  p.speedKmh = 180.5f;
  p.steerAngle = -0.4567f;
  p.tyreCoreTemperature[1] = 85.5f;
  p.wheelsPressure[3] = 27.46f;

  Hud h = rig.pilot.build_hud(g, p, nullptr);
  EXPECT_EQ(h.status, "pause");
  EXPECT_EQ(h.session, "RACE");
  EXPECT_EQ(h.lap_no, 5);
  EXPECT_EQ(h.cur, std::nullopt);
  EXPECT_EQ(h.delta, std::nullopt);  // no timed best lap yet
  // A penalty code without a text of its own falls back to its number, so the driver still sees
  // that there is one.
  EXPECT_EQ(h.penalty, "Штраф #99");
  EXPECT_EQ(h.penalty_time, 5.2);  // half to even
  // The page counts maps from 0 and the record from 1. The gear shifts the other way: a page value
  // of 0 becomes -1.
  EXPECT_EQ(h.map, 1);
  EXPECT_EQ(h.gear, -1);
  EXPECT_EQ(h.missing_pits, 0);
  EXPECT_EQ(h.kmh, 180);  // half to even
  EXPECT_EQ(h.steer, -0.457);
  // 85.5 goes to the even 86, just as 180.5 km/h goes down to 180.
  EXPECT_EQ(h.core[1], 86);
  EXPECT_EQ(h.psi[3], 27.5);
  EXPECT_EQ(h.grip, "");
  // The level 7 has no text, so its text is empty, but the raw number is kept in rain_level below.
  EXPECT_EQ(h.rain, (std::array<std::string, 3>{"LIGHT RAIN", "", "NO RAIN"}));
  EXPECT_EQ(h.rain_level, (std::array<int64_t, 3>{2, 7, 0}));
  EXPECT_EQ(h.global_yellow, std::vector<bool>{});
  EXPECT_EQ(h.spline, 0.1235);
  // Without a static page.
  EXPECT_EQ(h.car, "");
  EXPECT_EQ(h.track, "");
  EXPECT_EQ(h.cls, "GT3");
  EXPECT_EQ(h.lock, 540);
  EXPECT_EQ(h.max_fuel, std::nullopt);
  EXPECT_EQ(h.max_rpm, 0);
  EXPECT_EQ(h.pit_window, std::nullopt);
  EXPECT_EQ(h.target, (overlay::PressureWindow{29.5, 31.0}));  // rain tyres, whatever the class

  // With a best lap present the same delta is now reported; before, it was held back for want of
  // one.
  g.iBestTime = 100000;
  g.GlobalYellow = 1;
  g.GlobalYellow2 = 1;
  g.rainTyres = 0;
  shm::Static s{};
  const char16_t model[] = u"porsche_718_cayman_gt4_mr";
  // sizeof includes the terminating zero, so the name ends properly inside the fixed array.
  std::memcpy(s.carModel, model, sizeof model);
  s.PitWindowStart = 10;
  s.PitWindowEnd = 10;
  h = rig.pilot.build_hud(g, p, &s);
  EXPECT_EQ(h.delta, -1234);
  // One entry per sector. GlobalYellow is the overall switch: while it was 0 above, the list was
  // empty, not three times false.
  EXPECT_EQ(h.global_yellow, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(h.cls, "GT4");
  EXPECT_EQ(h.lock, 800);
  EXPECT_EQ(h.target, (overlay::PressureWindow{26.5, 27.5}));
  EXPECT_EQ(h.pit_window, std::nullopt);  // the end is not after the start
  s.PitWindowEnd = 20;
  g.iDeltaLapTime = 600000;
  h = rig.pilot.build_hud(g, p, &s);
  EXPECT_EQ(h.pit_window, (std::array<int64_t, 2>{10, 20}));
  // A delta of 600000 ms, ten minutes, is too large to be taken as one and is dropped.
  EXPECT_EQ(h.delta, std::nullopt);

  // The record's 65 keys, and the fast packet cut from it in its own order.
  const Record r = h.to_json();
  EXPECT_EQ(r.size(), 65u);
  EXPECT_EQ(std::vector<std::string_view>(overlay::FAST_KEYS.begin(), overlay::FAST_KEYS.end()),
            (std::vector<std::string_view>{
                "cur",      "delta",    "estimated", "validLap", "inPitLane", "gear",  "rpm",
                "kmh",      "gas",      "brakeIn",   "limiter",  "tc",        "abs",   "map",
                "timeLeft", "lapNo",    "last",      "best",     "status",    "steer", "lock",
                "inPit",    "refDelta", "refMs",     "setupMenu"}));
  // Compared as text, because the printed form matters too: a rounded value must not show float
  // digits such as 5.1999998, and a whole number keeps its ".0".
  EXPECT_EQ(r["penaltyTime"].dump(), "5.2");
  EXPECT_EQ(r["fuel"].dump(), "0.0");
  // Rebuilds the packet key by key in the order of FAST_KEYS and compares the text, so a wrong
  // value, a missing key or a changed order all fail.
  Record fast;
  for (std::string_view k : overlay::FAST_KEYS) fast[std::string(k)] = r.at(std::string(k));
  EXPECT_EQ(h.fast_packet(), overlay::compact_json(fast));
}

// Every key of the record from its page field, with its rounding and form, in its order.
TEST(PilotHud, EveryKeyFromItsSource) {
  // The expected text at the end fixes key order, number form and rounding together. A key added,
  // moved or rounded differently has to be changed there as well.
  Rig rig(false);
  shm::Graphics g{};
  g.status = 2;
  g.session = 2;
  g.position = 3;
  g.completedLaps = 7;
  g.iCurrentTime = 45678;
  g.iLastTime = 91234;
  g.iBestTime = 90123;
  g.iDeltaLapTime = -1500;  // its size, signed by isDeltaPositive
  g.isDeltaPositive = 1;
  g.iEstimatedLapTime = 91500;
  g.isValidLap = 1;
  g.currentSectorIndex = 1;
  g.lastSectorTime = 30123;
  // Exactly an hour is no lap time, so the split comes out as null.
  g.iSplit = 3600000;
  g.sessionTimeLeft = 599999.75f;
  g.flag = 1;
  g.GlobalYellow = 1;
  g.GlobalYellow2 = 1;
  g.GlobalYellow3 = 1;
  g.penaltyTime = 2.25f;
  g.isInPitLane = 1;
  g.mandatoryPitDone = 1;
  g.missingMandatoryPits = 2;
  g.TC = 3;
  g.TCCut = 4;
  g.EngineMap = 5;
  g.ABS = 7;
  g.fuelXLap = 2.5f;
  const char16_t compound[] = u"dry_compound";
  std::memcpy(g.tyreCompound, compound, sizeof compound);
  g.rainIntensityIn10min = 2;
  g.rainIntensityIn30min = 9;
  g.DriverStintTimeLeft = 1200000;
  g.playerCarID = 14;
  g.normalizedCarPosition = 0.123456f;
  g.isSetupMenuVisible = 1;
  shm::Physics p{};
  p.pitLimiterOn = 1;
  p.fuel = 18.437f;
  p.gear = 3;
  p.rpms = 7250;
  p.speedKmh = 180.5f;
  // Both pedals sit on a half of the second decimal: 0.875 goes to 0.88 and 0.125 to 0.12, each to
  // the even digit.
  p.gas = 0.875f;
  p.brake = 0.125f;
  p.steerAngle = -0.4567f;
  const float body[5] = {0, 1.25f, 0, 0, 10.06f};
  std::memcpy(p.carDamage, body, sizeof body);
  const float susp[4] = {0.0625f, 0, 0, 0.5f};
  std::memcpy(p.suspensionDamage, susp, sizeof susp);
  // 27.05 has no exact float; the nearest one is slightly below it, so it rounds to 27.0 and not
  // to 27.1.
  const float psi[4] = {27.46f, 26.94f, 27.05f, 27.5f};
  std::memcpy(p.wheelsPressure, psi, sizeof psi);
  // Both 85.5 and 86.5 become 86: halves go to the even neighbour, not always up.
  const float core[4] = {85.5f, 86.5f, 80.25f, 79.75f};
  std::memcpy(p.tyreCoreTemperature, core, sizeof core);
  const float brake[4] = {300.5f, 301.5f, 250, 251};
  std::memcpy(p.brakeTemp, brake, sizeof brake);
  // Here the nearest floats lie slightly above 29.95 and 29.85, so they round up to 30.0 and 29.9.
  const float pad[4] = {29.95f, 29.85f, 28, 27.5f};
  std::memcpy(p.padLife, pad, sizeof pad);
  p.airTemp = 21.25f;
  p.roadTemp = 30.75f;
  shm::Static st{};
  const char16_t model[] = u"ferrari_296_gt3";
  std::memcpy(st.carModel, model, sizeof model);
  const char16_t track[] = u"monza";
  std::memcpy(st.track, track, sizeof track);
  st.maxFuel = 120.04f;
  st.maxRpm = 8000;
  st.PitWindowStart = 10;
  st.PitWindowEnd = 20;

  // Laps to go: floor(599999.75 / 90123 + 0.123456) + 1 = 7, less the fraction, plus one for
  // not leading: 7.88; 7.88 x 2.5 = 19.7 l to the end; 19.7 - 18.44 + 0.75 = 2.01 to add.
  EXPECT_EQ(
      rig.pilot.build_hud(g, p, &st).to_json().dump(),
      R"({"status":"live","session":"RACE","position":3,"laps":7,"lapNo":8,"cur":45678,)"
      R"("last":91234,"best":90123,"delta":1500,"estimated":91500,"validLap":true,"sector":1,)"
      R"("lastSector":30123,"split":null,"timeLeft":600000,"flag":"blue",)"
      R"("globalYellow":[false,true,true],"penalty":"","penaltyTime":2.2,"inPit":false,)"
      R"("inPitLane":true,"limiter":true,"mandatoryPitDone":true,"missingPits":2,"tc":3,)"
      R"("tcCut":4,"map":6,"abs":7,"fuel":18.44,"maxFuel":120.0,"fuelPerLap":2.5,)"
      R"("lapsInTank":7.4,"lapsToGo":7.88,"fuelToEnd":19.7,"fuelAdd":2.0,"fuelMeasured":0,)"
      R"("refLap":90123,"fuelSource":"acc","fuelHist":null,"gear":2,"rpm":7250,)"
      R"("maxRpm":8000,"kmh":180,"gas":0.88,"brakeIn":0.12,"steer":-0.457,"lock":800,)"
      R"("damage":{"body":[0.0,1.2,0.0,0.0,10.1],"susp":[0.062,0.0,0.0,0.5]},)"
      R"("tyres":{"psi":[27.5,26.9,27.0,27.5],"core":[86,86,80,80],)"
      R"("brake":[300,302,250,251],"pad":[30.0,29.9,28.0,27.5],"target":[26.5,27.5],)"
      R"("wet":false,"compound":"dry_compound"},"air":21.2,"road":30.8,"grip":"GREEN",)"
      R"("rain":["NO RAIN","LIGHT RAIN",""],"rainLevel":[0,2,9],"stintLeft":1200000,)"
      R"("car":"ferrari_296_gt3","cls":"GT3","track":"monza","pitWindow":[10,20],)"
      R"("carId":14,"spline":0.1235,"refDelta":null,"refMs":null,"ref":null,)"
      R"("setupMenu":true})");
}

TEST(PilotHud, CarClassesAndSteeringLocks) {
  // Every rule of the class table, and which comes first where a key matches two.
  const std::pair<const char*, const char*> classes[] = {
      {"mercedes_amg_gt4", "GT4"},
      {"Mercedes_AMG_GT4", "GT4"},
      {"ktm_xbow_gt2", "GT2"},
      {"porsche_991ii_gt3_cup", "CUP"},
      {"st_car", "ST"},
      {"lamborghini_huracan_st_evo2", "ST"},
      {"lamborghini_huracan_st", "ST"},
      {"lambo_super_trofeo", "ST"},
      {"ferrari_488_challenge_evo", "CHL"},
      {"bmw_m2_cs_racing", "TCX"},
      {"porsche_935", "GT3"},
      {"", "GT3"},
      {"gt4_gt2_cup", "GT4"},
      {"gt2_cup", "GT2"},
      {"cup_st_", "CUP"},
      {"st_challenge", "ST"},
      {"challenge_m2", "CHL"},
      {"superst", "GT3"},
  };
  // Case does not matter here, unlike in the lock table below. The mixed names fix the order GT4,
  // GT2, CUP, ST, CHL, and "superst" shows that "st" at the end needs its underscore.
  for (auto [model, cls] : classes) EXPECT_EQ(overlay::car_class_of(model), cls) << model;

  // Pressure windows, psi: wet for every class, else GT4's, else GT3's.
  const std::tuple<const char*, bool, overlay::PressureWindow> windows[] = {
      {"GT3", false, {26.5, 27.5}}, {"GT4", false, {26.5, 27.5}}, {"CUP", false, {26.5, 27.5}},
      {"GT3", true, {29.5, 31.0}},  {"GT4", true, {29.5, 31.0}},  {"TCX", true, {29.5, 31.0}},
  };
  for (const auto& [cls, wet, want] : windows)
    EXPECT_EQ(overlay::pressure_window(cls, wet), want) << cls << " " << wet;

  // The whole lock table.
  const std::vector<std::pair<int, std::vector<const char*>>> locks = {
      {360, {"bmw_m2_cs_racing"}},
      {436, {"honda_nsx_gt3_evo"}},
      {480,
       {"ferrari_488_gt3", "mclaren_650s_gt3", "mclaren_720s_gt3", "ferrari_488_gt3_evo",
        "ferrari_488_challenge_evo", "mclaren_720s_gt3_evo", "mclaren_570s_gt4",
        "maserati_mc20_gt2"}},
      {492, {"bmw_m4_gt4", "mercedes_amg_gt4", "mercedes_amg_gt2"}},
      {516, {"bmw_m4_gt3", "ford_mustang_gt3"}},
      {540, {"porsche_992_gt3_cup"}},
      {566, {"bmw_m6_gt3"}},
      {582, {"ktm_xbow_gt4", "ktm_xbow_gt2"}},
      {620,
       {"lamborghini_huracan_gt3", "lamborghini_huracan_gt3_evo", "honda_nsx_gt3",
        "lamborghini_huracan_st", "lamborghini_huracan_st_evo2", "lamborghini_huracan_gt3_evo2"}},
      {640,
       {"mercedes_amg_gt3", "nissan_gt_r_gt3_2018", "bentley_continental_gt3_2018",
        "nissan_gt_r_gt3_2017", "bentley_continental_gt3_2016", "amr_v12_vantage_gt3",
        "lexus_rc_f_gt3", "amr_v8_vantage_gt3", "mercedes_amg_gt3_evo", "amr_v8_vantage_gt4"}},
      {720,
       {"audi_r8_lms", "lamborghini_gallardo_rex", "jaguar_g3", "audi_r8_lms_evo",
        "audi_r8_lms_evo_ii", "alpine_a110_gt4", "audi_r8_gt4", "chevrolet_camaro_gt4r",
        "ginetta_g55_gt4", "audi_r8_lms_gt2", "porsche_991_gt2_rs_mr", "porsche_935"}},
      {800,
       {"porsche_991_gt3_r", "porsche_991ii_gt3_cup", "porsche_991ii_gt3_r", "ferrari_296_gt3",
        "porsche_992_gt3_r", "porsche_718_cayman_gt4_mr"}},
      {900, {"maserati_mc_gt4"}},
  };
  // lock_of gives 540 for an unknown model, so a missing entry for a 540 car would go unnoticed by
  // the loop alone. Counting both lists closes that gap, and it also catches a table entry that is
  // not listed here.
  size_t listed = 0;
  for (const auto& [deg, models] : locks)
    for (const char* m : models) {
      EXPECT_EQ(overlay::lock_of(m), deg) << m;
      ++listed;
    }
  EXPECT_EQ(listed, 54u);
  EXPECT_EQ(std::size(overlay::LOCKS), 54u);
  // Spaces around the name are ignored, but the rest must match exactly: other case or a longer
  // name falls back to 540.
  EXPECT_EQ(overlay::lock_of("  bmw_m2_cs_racing "), 360);
  EXPECT_EQ(overlay::lock_of("BMW_M2_CS_RACING"), 540);
  EXPECT_EQ(overlay::lock_of("bmw_m2_cs_racing_x"), 540);
  EXPECT_EQ(overlay::lock_of(""), 540);
}

// ---- cars around the driver and the pilot snapshot -------------------------------------------

namespace {

// The pilot loop beside a race model with a race on air: the driver is car 1 (#11).
struct RelRig : Rig {
  kvtest::FakeGame game;
  // Type 10 is a race, the kind of session in which lap marks are given; tests for other sessions
  // pass their own type. The driver's car is also the focused one.
  explicit RelRig(int session_type = 10) {
    state.set_client(&game);
    state.on_track(kvtest::track());
    state.on_entry_list({1, 2, 3, 4, 5, 6, 7});
    for (int i = 1; i <= 7; ++i) state.on_entry_car(kvtest::entry(i, 10 + i, 1));
    state.on_realtime(kvtest::realtime({.type = session_type, .focused = 1}));
  }
  // Stamps the record with the current fake time. Two calls with time between them also give the
  // moments at which the car crossed the points in between.
  void car(int idx, double spline, int laps = 3) {
    state.on_car(kvtest::car_update({.idx = idx, .spline = spline, .laps = laps}));
  }
  // A live packet of the player car at that lap fraction.
  void hud(int car_id, double spline, int penalty = 0) {
    // playerCarID is what ties the HUD to a car in the race model; an id unknown there makes the
    // pilot look at the focused car instead.
    frame({{"playerCarID", car_id}, {"normalizedCarPosition", spline}, {"penalty", penalty}});
  }
  // Keeps the row order, so comparing the result also checks the sorting, nearest car first.
  static std::vector<int> ids(const Record& rows) {
    std::vector<int> out;
    for (const Record& r : rows) out.push_back(r["idx"]);
    return out;
  }
};

}  // namespace

TEST(PilotRelative, SidesGapsAndLaps) {
  RelRig rig;
  // Car 2 passes 0.50 0.25 s into this, the driver gets there 2 s later.
  rig.car(2, 0.45);
  // From 0.45 to 0.55 in 0.5 s puts the crossing of 0.50 in the middle, at 0.25 s. The driver
  // arrives at 0.5 + 1.75 = 2.25 s, hence a gap of 2.0.
  rig.clock.advance(0.5);
  rig.car(2, 0.55);
  rig.car(3, 0.45, 2);  // a lap down
  rig.car(4, 0.50);     // level: behind
  rig.car(5, 0.00);     // half a lap away: behind
  rig.car(6, 0.60, 4);  // a lap up
  rig.car(1, 0.48);
  rig.clock.advance(1.75);
  rig.car(1, 0.50);
  rig.hud(1, 0.50);

  const Record rel = rig.pilot.relative().to_json();
  ASSERT_TRUE(rel["me"].is_object());
  EXPECT_EQ(rel["me"]["idx"], 1);
  EXPECT_EQ(rel["me"]["number"], 11);
  EXPECT_EQ(RelRig::ids(rel["ahead"]), (std::vector<int>{2, 6}));
  EXPECT_EQ(RelRig::ids(rel["behind"]), (std::vector<int>{4, 3, 5}));
  const Record& c2 = rel["ahead"][0];
  // The frame moved the clock another 0.1 s, more than the tolerance, so the gap is dated by the
  // driver's car record and not by the time of the call.
  EXPECT_NEAR(c2["gap"].get<double>(), 2.0, 0.02) << "from the crossing times";
  EXPECT_EQ(c2["lap"], "");
  EXPECT_EQ(rel["ahead"][1]["lap"], "up");
  EXPECT_EQ(rel["behind"][1]["lap"], "down");
  EXPECT_EQ(rel["behind"][1]["gap"], -6.0) << "no crossing: 0.05 of the 120 s reference";
  EXPECT_EQ(rel["behind"][2]["d"], -0.5);
  EXPECT_TRUE(c2["elo"].is_null()) << "no site pilots";
  EXPECT_EQ(c2["first"], "Ann");
  EXPECT_EQ(c2["pit"], false);
  auto keys = [](const Record& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.items()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(c2), (std::vector<std::string>{"idx", "d", "gap", "lap", "pos", "number", "first",
                                                "last", "short", "cls", "brand", "pit", "bestLap",
                                                "lastLap", "elo", "rank"}));
  EXPECT_EQ(keys(rel["me"]),
            (std::vector<std::string>{"idx", "pos", "number", "cls", "bcPens", "bcPending", "pens",
                                      "penList", "penaltyState", "pendingPenaltySeconds",
                                      "pendingPenaltyTypes", "is_dsq", "penaltyEvents"}));

  // The argument limits the rows on each side; without it all three cars behind were listed.
  EXPECT_EQ(rig.pilot.relative(1).to_json()["behind"].size(), 1u);
  // Cars not updated for more than 5 s go; the driver's own record too, then nobody stands in
  // for it unless the focused car is at the HUD's position.
  rig.clock.advance(5.5);
  // Only the driver is sent again, so the other cars are the ones past 5 s.
  rig.car(1, 0.50);
  rig.hud(1, 0.50);
  EXPECT_TRUE(rig.pilot.relative().to_json()["ahead"].empty());
  rig.clock.advance(5.5);
  rig.car(1, 0.50);
  rig.hud(9, 0.60);  // spectating: the player car 9 is unknown, the focused car is elsewhere
  EXPECT_TRUE(rig.pilot.relative().to_json()["me"].is_null());
  rig.hud(9, 0.51);
  EXPECT_EQ(rig.pilot.relative().to_json()["me"]["idx"], 1) << "the focused car within 0.03";
  // The focused car stands at 0.50. Distances of 0.025 on either side are accepted and 0.035
  // refused, so the 0.03 limit holds in both directions.
  for (const auto& [spline, found] : std::vector<std::pair<double, bool>>{
           {0.535, false}, {0.525, true}, {0.475, true}, {0.465, false}}) {
    rig.hud(9, spline);
    EXPECT_EQ(rig.pilot.relative().to_json()["me"].is_null(), !found) << spline;
  }

  // A car counts while its record is at most 5 s old.
  rig.car(2, 0.60);
  rig.car(1, 0.50);
  rig.hud(1, 0.50);
  // With the 0.1 s of the frame, car 2's record is now 4.9 s old and counts; the next 0.2 s take
  // it to 5.1 s.
  rig.clock.advance(4.8);
  rig.car(1, 0.50);
  EXPECT_EQ(RelRig::ids(rig.pilot.relative().to_json()["ahead"]), (std::vector<int>{2}));
  rig.clock.advance(0.2);
  rig.car(1, 0.50);
  EXPECT_TRUE(rig.pilot.relative().to_json()["ahead"].empty());
}

// The gap to a car ahead comes from its crossing of the driver's point while that crossing is
// less than 0.6 of the reference lap (120 s here) old; else from the lap-fraction distance.
TEST(PilotRelative, ACrossingOlderThanSixTenthsOfALapGivesTheProportionalGap) {
  // The limit is 0.6 x 120 = 72 s, with one age on each side of it.
  for (const double age : {71.5, 72.5}) {
    RelRig rig;
    rig.car(2, 0.45);
    rig.clock.advance(0.5);
    rig.car(2, 0.55);  // past 0.50 0.25 s ago
    double since = 0.25;
    // Waits in steps of 4 s and sends the car again at each, since its record would be dropped
    // after 5 s. It stays at 0.55, so no newer crossing of 0.50 arises. For 71.5 this stops at
    // 68.25 and the last 3.25 s follow below.
    while (since + 4 < age) {
      rig.clock.advance(4);
      since += 4;
      rig.car(2, 0.55);
    }
    rig.clock.advance(age - since);
    rig.car(1, 0.50);
    rig.hud(1, 0.50);
    const Record rel = rig.pilot.relative().to_json();
    ASSERT_EQ(RelRig::ids(rel["ahead"]), (std::vector<int>{2})) << age;
    // Below the limit the gap is the age of the crossing itself; above it, 0.05 of a lap x 120 s =
    // 6.
    EXPECT_NEAR(rel["ahead"][0]["gap"].get<double>(), age < 72 ? age : 6.0, 0.02) << age;
  }
}

// The lap mark of a row at the edges of its rule: more than half a lap of progress ahead of
// the driver is "up", more than half a lap behind "down", exactly half a lap neither; and only
// in a race. The driver is at 3.25 laps.
TEST(PilotRelative, LapMarkAtItsEdges) {
  struct Case {
    const char* name;
    int session_type;
    int laps;
    double spline;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"0.6 of a lap ahead", 10, 3, 0.85, "up"},
      {"exactly half a lap ahead", 10, 3, 0.75, ""},
      {"0.6 of a lap behind", 10, 2, 0.65, "down"},
      {"exactly half a lap behind", 10, 2, 0.75, ""},
      {"a whole lap ahead", 10, 4, 0.25, "up"},
      {"a whole lap behind", 10, 2, 0.25, "down"},
      {"level", 10, 3, 0.25, ""},
      {"0.6 ahead in qualifying", 4, 3, 0.85, ""},
      {"0.6 behind in practice", 0, 2, 0.65, ""},
  };
  for (const auto& c : cases) {
    RelRig rig(c.session_type);
    rig.car(2, c.spline, c.laps);
    rig.car(1, 0.25, 3);
    rig.hud(1, 0.25);
    const Record rel = rig.pilot.relative().to_json();
    // The side follows the shorter way round the track, not the progress: a car 0.6 of a lap ahead
    // is 0.4 behind on the road and is listed there, yet marked "up". The single row is therefore
    // taken from whichever side has it.
    const Record& rows = rel["ahead"].empty() ? rel["behind"] : rel["ahead"];
    ASSERT_EQ(RelRig::ids(rows), (std::vector<int>{2})) << c.name;
    EXPECT_EQ(rows[0]["lap"], c.want) << c.name;
  }
}

// A car record counts while it is at most 5 s old: another car's for the rows, the driver's own
// for the view itself.
TEST(PilotRelative, RecordsCountUpToFiveSecondsOld) {
  struct Case {
    const char* name;
    bool own;  // the driver's own record ages, else the other car's
    double age;
    bool counted;
  };
  const std::vector<Case> cases = {
      {"another car 5 s old", false, 5.0, true},
      {"another car 5.25 s old", false, 5.25, false},
      {"the own car 5 s old", true, 5.0, true},
      {"the own car 5.25 s old", true, 5.25, false},
  };
  for (const auto& c : cases) {
    RelRig rig;
    // The frame comes first because it moves the clock; after it only the wait below adds to the
    // age, so 5.0 is exactly 5.0.
    rig.hud(1, 0.50);
    rig.car(c.own ? 1 : 2, c.own ? 0.50 : 0.60);
    rig.clock.advance(c.age);
    // The other of the two cars is sent after the wait and stays fresh, so one record alone is
    // being aged.
    rig.car(c.own ? 2 : 1, c.own ? 0.60 : 0.50);
    const Record rel = rig.pilot.relative().to_json();
    if (c.own) {
      EXPECT_EQ(rel["me"].is_object(), c.counted) << c.name;
    } else {
      ASSERT_TRUE(rel["me"].is_object()) << c.name;
      EXPECT_EQ(rel["ahead"].size(), c.counted ? 1u : 0u) << c.name;
    }
  }
}

// The gap to a car behind comes from the driver's crossing of that car's point while the
// crossing is less than 0.6 of the reference lap (120 s) old at the other car's update; else
// from the lap-fraction distance.
TEST(PilotRelative, ACarBehindPastSixTenthsOfALapGetsTheProportionalGap) {
  for (const double age : {71.5, 72.5}) {
    RelRig rig;
    rig.car(1, 0.40);
    rig.clock.advance(0.5);
    // The mirror of the test for a car ahead: now the driver's own crossing of 0.45 is timed, and
    // the car behind reaches that point later.
    rig.car(1, 0.50);  // past 0.45 0.25 s ago
    double since = 0.25;
    while (since + 4 < age) {
      rig.clock.advance(4);
      since += 4;
      rig.car(1, 0.50);
    }
    rig.clock.advance(age - since);
    rig.car(3, 0.45);
    rig.hud(1, 0.50);
    const Record rel = rig.pilot.relative().to_json();
    ASSERT_EQ(RelRig::ids(rel["behind"]), (std::vector<int>{3})) << age;
    // Gaps to cars behind are negative. The 0.1 s of the frame is again not part of it: the gap is
    // dated by car 3's record.
    EXPECT_NEAR(rel["behind"][0]["gap"].get<double>(), age < 72 ? -age : -6.0, 0.02) << age;
  }
}

// Without a usable crossing the gap is the lap-fraction distance times the reference lap: the
// HUD's reference lap, else the own best lap, else the own last lap, else 120 s; a time of 0
// is no time.
TEST(PilotRelative, ReferenceLapOfTheProportionalGap) {
  struct Case {
    const char* name;
    int acc_best;  // iBestTime of the page: the HUD's reference lap when no lap was measured
    std::optional<int> best, last;
    double gap;
  };
  const std::vector<Case> cases = {
      {"the HUD's reference lap", 100000, 90000, 80000, -5.0},
      {"the own best lap", 0, 90000, 80000, -4.5},
      {"the own last lap", 0, std::nullopt, 80000, -4.0},
      {"a best of 0 is none", 0, 0, 80000, -4.0},
      {"no time at all", 0, std::nullopt, std::nullopt, -6.0},
  };
  for (const auto& c : cases) {
    RelRig rig;
    rig.car(3, 0.45);
    // Each car gets a single record, so there is no crossing to time and the gap has to be
    // proportional: 0.05 of a lap behind, which makes 100 s of reference lap into -5.0.
    rig.state.on_car(kvtest::car_update(
        {.idx = 1, .spline = 0.50, .laps = 3, .last_ms = c.last, .best_ms = c.best}));
    rig.frame({{"playerCarID", 1}, {"normalizedCarPosition", 0.50}, {"iBestTime", c.acc_best}});
    const Record rel = rig.pilot.relative().to_json();
    ASSERT_EQ(RelRig::ids(rel["behind"]), (std::vector<int>{3})) << c.name;
    EXPECT_EQ(rel["behind"][0]["gap"], c.gap) << c.name;
  }
}

TEST(PilotRelative, OutsideARaceNoLapMarks) {
  RelRig rig(4);
  // Eight laps more than the driver, which in a race would clearly be "up".
  rig.car(6, 0.60, 9);
  rig.car(1, 0.50, 1);
  rig.hud(1, 0.50);
  const Record rel = rig.pilot.relative().to_json();
  ASSERT_EQ(rel["ahead"].size(), 1u);
  EXPECT_EQ(rel["ahead"][0]["lap"], "");
}

// Both broken fractions read as 0, so car 3 is level with the driver and, like other level cars,
// listed behind with a distance of 0.
TEST(PilotRelative, AFractionThatIsNotANumberReadsAsTheLine) {
  RelRig rig;
  rig.car(2, 0.10);
  rig.car(3, std::numeric_limits<double>::quiet_NaN());
  rig.car(1, std::numeric_limits<double>::quiet_NaN());
  rig.hud(1, 0.0);
  const Record rel = rig.pilot.relative().to_json();
  EXPECT_EQ(rel["me"]["idx"], 1);
  EXPECT_EQ(RelRig::ids(rel["ahead"]), (std::vector<int>{2}));
  EXPECT_EQ(RelRig::ids(rel["behind"]), (std::vector<int>{3}));
  EXPECT_EQ(rel["behind"][0]["d"], 0.0);
}

TEST(PilotRelative, LevelCarsComeInTheOrderTheyEnteredTheModel) {
  // The plain rig, because RelRig enters its cars in index order and could not tell that order
  // from the order of entry.
  Rig rig;
  kvtest::FakeGame game;
  rig.state.set_client(&game);
  rig.state.on_track(kvtest::track());
  // The entry list names the cars out of index order; car 2 enters last, by its first record.
  rig.state.on_entry_list({1, 7, 3, 6, 4});
  for (int i : {1, 7, 3, 6, 4}) rig.state.on_entry_car(kvtest::entry(i, 10 + i, 1));
  rig.state.on_realtime(kvtest::realtime({.type = 10, .focused = 1}));
  for (const auto& [idx, spline] :
       std::vector<std::pair<int, double>>{{2, 0.6}, {7, 0.6}, {3, 0.6}, {6, 0.4}, {4, 0.4}}) {
    // Car 2 sends its record first, before it has an entry, yet ends up last in its group: neither
    // the order of updates nor the index decides between level cars.
    rig.state.on_car(kvtest::car_update({.idx = idx, .spline = spline, .laps = 3}));
  }
  rig.state.on_entry_car(kvtest::entry(2, 12, 1));
  rig.state.on_car(kvtest::car_update({.idx = 1, .spline = 0.5, .laps = 3}));
  rig.frame({{"playerCarID", 1}, {"normalizedCarPosition", 0.5}});
  const Record rel = rig.pilot.relative().to_json();
  std::vector<int> ahead, behind;
  for (const Record& r : rel["ahead"]) ahead.push_back(r["idx"]);
  for (const Record& r : rel["behind"]) behind.push_back(r["idx"]);
  EXPECT_EQ(ahead, (std::vector<int>{7, 3, 2}));
  EXPECT_EQ(behind, (std::vector<int>{6, 4}));
  // A car that leaves the table and comes back enters it anew, behind the others.
  rig.state.on_entry_list({1, 3, 6, 4, 2});
  // Car 7 was missing from the list before, which removed it. Back in the list it is last, behind
  // 3 and 2, although it led the group earlier.
  rig.state.on_entry_list({1, 3, 6, 4, 2, 7});
  rig.state.on_entry_car(kvtest::entry(7, 17, 1));
  rig.state.on_car(kvtest::car_update({.idx = 7, .spline = 0.6, .laps = 3}));
  ahead.clear();
  const Record again = rig.pilot.relative().to_json();
  for (const Record& r : again["ahead"]) ahead.push_back(r["idx"]);
  EXPECT_EQ(ahead, (std::vector<int>{3, 2, 7}));
}

TEST(PilotSnapshot, OffHasNoRelativeViewAndAShmPenaltyGivesToastBadgeAndServedNotice) {
  RelRig rig;
  EXPECT_EQ(rig.pilot.snapshot(), (Record{{"status", "off"}}));

  rig.car(1, 0.50);
  // The first reading only sets the baseline. The drive-through in the next frame is then a change
  // and gets an event as well as a toast.
  rig.hud(1, 0.50);
  rig.hud(1, 0.50, 1);  // a drive-through
  Record m = rig.pilot.snapshot();
  ASSERT_TRUE(m.contains("rel"));
  ASSERT_TRUE(m.contains("pen"));
  const Record& pen = m["pen"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : pen.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"toast", "badges", "dsq", "penaltyState", "penaltyEvents",
                                      "pendingPenaltySeconds", "pendingPenaltyTypes", "is_dsq",
                                      "stoast", "site", "sdsq"}));
  EXPECT_EQ(pen["toast"]["kind"], "dt");
  EXPECT_EQ(pen["badges"], Record::array({"DT"}));
  // The game message and the shared-memory notice of one drive-through show once.
  int issued = 0;
  for (const Record& e : pen["penaltyEvents"]) {
    // Adds 1 for each matching event. The events are also stamped with the driver's car and
    // number, which the shared-memory reading alone does not supply.
    issued += e["action"] == "issued" && e["type"] == "dt";
    EXPECT_EQ(e["car"], 1);
    EXPECT_EQ(e["number"], 11);
  }
  EXPECT_EQ(issued, 1) << pen["penaltyEvents"];

  rig.hud(1, 0.50, 0);
  m = rig.pilot.snapshot();
  EXPECT_EQ(m["pen"]["toast"]["kind"], "served");
  EXPECT_EQ(m["pen"]["toast"]["reason"], "отбыт или снят ACC");
  EXPECT_EQ(m["pen"]["badges"], Record::array());
  EXPECT_EQ(m["pen"]["penaltyEvents"].back()["action"], "cleared");
}

TEST(PilotSnapshot, MergedPenaltyEventsAreTheLastForty) {
  RelRig rig;
  rig.car(1, 0.50);
  rig.hud(1, 0.50);
  for (int i = 0; i < 45; ++i) {
    rig.clock.advance(0.5);
    // 45 messages, half a second apart, so that the broadcast list passes the limit of 40 and the
    // merged list has something to cut.
    rig.state.on_event(kvtest::event("penalty", "StopAndGo_10_Cutting", 1, 61000 + i * 500));
  }
  // The loop took 22.5 s, so the driver's record must be sent again or there would be no own car
  // in the view.
  rig.car(1, 0.50);
  rig.hud(1, 0.50);
  const Record m = rig.pilot.snapshot();
  const Record& broadcast = m["rel"]["me"]["penaltyEvents"];
  ASSERT_GT(broadcast.size(), 40u);
  const Record& merged = m["pen"]["penaltyEvents"];
  ASSERT_EQ(merged.size(), 40u);
  // The cut is made at the old end: the newest broadcast event is still the last of the merged
  // list.
  EXPECT_EQ(merged.back()["at"], broadcast.back()["at"]);
}

TEST(PilotSnapshot, OwnNoticeAndBroadcastEventAreOneOnlyWithinTwoSeconds) {
  // Counts the stop-and-go notices in the merged list: 1 when the two reports were joined, 2 when
  // they were taken for separate penalties.
  const auto issued_sg = [](const Record& m) {
    int n = 0;
    for (const Record& e : m["pen"]["penaltyEvents"])
      n += e["action"] == "issued" && e["type"] == "sg";
    return n;
  };
  for (const double apart : {1.5, 1.9, 2.1, 2.5}) {
    RelRig rig;
    rig.car(1, 0.50);
    rig.hud(1, 0.50);  // the first reading
    // The broadcast's message first, then the pilot's own reading of the same stop-and-go.
    rig.state.on_event(kvtest::event("penalty", "StopAndGo_10_Cutting", 1, 61000));
    ASSERT_EQ(rig.pilot.relative().to_json()["me"]["penaltyEvents"].size(), 1u) << apart;
    // The frame below adds the remaining 0.1 s, so the pilot's reading comes exactly `apart` after
    // the broadcast message.
    rig.clock.advance(apart - 0.1);
    rig.car(1, 0.50);
    rig.hud(1, 0.50, 2);
    EXPECT_EQ(issued_sg(rig.pilot.snapshot()), apart < 2 ? 1 : 2) << apart;
  }
}
