// The race model fed end to end: the fake ACC plays a scripted race over loopback UDP, the real
// ACC client decodes it, the game multiplexer puts it on air and the model turns it into the
// snapshot the pages read. Real time; every wait polls with a generous deadline.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "overlay/race/state.h"
#include "tests/e2e/acc_rig.h"
#include "tests/overlay/race/state_peer.h"
#include "tools/lib/fake_acc.h"

namespace {

using kvtest::eventually;
using overlay::Record;
using tools::fake_acc::Race;

struct Rig : kvtest::AccRig {
  explicit Rig(Race race, double speedup = 1.0)
      : AccRig(Record{{"director", false}, {"autoResults", false}}, std::move(race), speedup,
               "KORVELTA State Test", /*seed=*/3) {}

  Record row(const Record& snap, int idx) {
    for (const auto& r : snap["cars"]) {
      if (r["idx"] == idx) return r;
    }
    return nullptr;
  }
};

Race::Options short_track() {
  Race::Options o;
  o.cars = 3;
  o.track_m = 500;
  o.kmh = 180;
  o.pit_car = -2;
  return o;
}

TEST(StateAcc, ScriptedRaceReachesTheSnapshot) {
  Rig rig(Race(short_track()), 4.0);
  ASSERT_TRUE(eventually([&] {
    Record s = rig.st.snapshot().to_json();
    return s["connected"] == true && s["cars"].size() == 3;
  })) << rig.st.snapshot().to_json().dump();

  // The rear cars pass the leader's buckets within a second: the gaps become times.
  ASSERT_TRUE(eventually([&] {
    Record s = rig.st.snapshot().to_json();
    const Record r = rig.row(s, 3);
    return r.is_object() && r["interval"].is_number_float() && r["gapLeader"].is_number_float();
  })) << rig.st.snapshot().to_json()["cars"].dump();

  Record snap = rig.st.snapshot().to_json();
  EXPECT_EQ(snap["game"], "acc");
  EXPECT_EQ(snap["track"]["name"], "monza");
  EXPECT_EQ(snap["session"]["type"], "RACE");
  EXPECT_EQ(snap["session"]["phase"], "SESSION");
  EXPECT_FALSE(snap["track"]["cameras"].empty());
  std::vector<int> order;
  for (const auto& r : snap["cars"]) order.push_back(r["pos"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  const Record first = snap["cars"][0];
  EXPECT_FALSE(first.contains("interval"));
  EXPECT_FALSE(first["driver"]["last"].get<std::string>().empty());
  EXPECT_GT(rig.row(snap, 3)["interval"].get<double>(), 0.0);
  EXPECT_LT(rig.row(snap, 3)["interval"].get<double>(), 5.0);

  bool connected_event = false;
  for (const auto& e : snap["events"]) connected_event |= e["msg"] == "Подключено к ACC";
  EXPECT_TRUE(connected_event);

  // Laps go by (2.5 s each here). Once the counters have settled after the start (a car that
  // starts behind the line runs one lap ahead of the game's count until the 3 s rule resets
  // it), the crossing tables keep growing across the line.
  auto sizes = [&] {
    std::map<int, size_t> out;
    base::MutexLock g(rig.st.lock());
    for (const auto& [idx, car] : rig.st.cars_locked()) {
      const int64_t laps = car.u ? car.u->laps : 0;
      EXPECT_TRUE(car.timing.lapc() && *car.timing.lapc() >= laps && *car.timing.lapc() <= laps + 1)
          << idx;
      out[idx] = car.timing.crossed().size();
    }
    return out;
  };
  ASSERT_TRUE(
      eventually([&] { return rig.row(rig.st.snapshot().to_json(), 1)["laps"].get<int>() >= 2; }));
  const auto before = sizes();
  ASSERT_TRUE(
      eventually([&] { return rig.row(rig.st.snapshot().to_json(), 3)["laps"].get<int>() >= 4; }));
  const auto after = sizes();
  for (const auto& [idx, n] : after) {
    EXPECT_GT(n, before.at(idx) + 400) << "car " << idx << " kept its table over the line";
  }
}

TEST(StateAcc, PitStopThroughTheRealClient) {
  Race::Options o = short_track();
  o.pit_car = 0;  // the leader pits at the end of its first lap
  o.pit_lap = 1;
  o.pit_stop_s = 5;
  Rig rig(Race(o), 2.0);  // lane 60 m at 60 km/h plus 5 s: about 4.3 s of real time
  ASSERT_TRUE(eventually(
      [&] {
        base::MutexLock g(rig.st.lock());
        for (const auto& e : peer(rig.st).events()) {
          if (e["type"] == "pit") return true;
        }
        return false;
      },
      40.0));
  Record pit;
  {
    base::MutexLock g(rig.st.lock());
    for (const auto& e : peer(rig.st).events()) {
      if (e["type"] == "pit") pit = e;
    }
  }
  EXPECT_EQ(pit["car"], 1);
  EXPECT_EQ(pit["n"], 1);
  EXPECT_GT(pit["laneMs"].get<int>(), 3000);
  EXPECT_GT(pit["stopMs"].get<int>(), 1000);
  EXPECT_LT(pit["stopMs"].get<int>(), pit["laneMs"].get<int>());
  EXPECT_EQ(pit["msg"].get<std::string>().rfind("пит-лейн ", 0), 0u) << pit["msg"];
  Record row = rig.row(rig.st.snapshot().to_json(), 1);
  EXPECT_EQ(row["pits"], 1);
  EXPECT_EQ(row["lastPit"]["laneMs"], pit["laneMs"]);
}

TEST(StateAcc, AccidentBecomesAnIncidentWithTheDriver) {
  Race::Options o = short_track();
  Rig rig(Race(o), 1.0);
  ASSERT_TRUE(eventually([&] { return rig.st.snapshot().to_json()["cars"].size() == 3; }));
  tools::fake_acc::Event ev;
  ev.type = 4;  // accident
  ev.msg = "Contact";
  ev.time_ms = 12345;
  ev.car = 2;
  ASSERT_TRUE(rig.acc.send_event(ev));
  ASSERT_TRUE(eventually([&] { return !rig.st.snapshot().to_json()["incidents"].empty(); }));
  Record snap = rig.st.snapshot().to_json();
  const Record inc = snap["incidents"].back();
  EXPECT_EQ(inc["type"], "accident");
  EXPECT_EQ(inc["car"], 2);
  EXPECT_EQ(inc["number"], rig.row(snap, 2)["number"]);
  EXPECT_EQ(inc["name"], rig.row(snap, 2)["driver"]["last"]);
  EXPECT_EQ(inc["msg"], "Contact");
  EXPECT_EQ(inc["timeMs"], 12345);
  EXPECT_GT(inc["sessionMs"].get<double>(), 0.0);
}

}  // namespace
