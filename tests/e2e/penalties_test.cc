// Penalties end to end: the fake ACC sends broadcasting penalty messages for a car, the real
// korvelta-server keeps them with their identities, and /api/state shows them in the car's
// row and in penaltyEvents.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/http_harness.h"
#include "tools/lib/fake_acc.h"

namespace {

using kvhttp::Json;
using tools::FakeAcc;
using tools::fake_acc::Race;

constexpr int PENALTY = 3;  // broadcasting event type

int count_type(const Json& list, const std::string& type) {
  int n = 0;
  for (const auto& e : list)
    if (e["type"] == type) ++n;
  return n;
}

}  // namespace

TEST(PenaltiesE2E, StopAndGoShowsOnceInTheRowAndTheServedMessageClearsIt) {
  Race::Options o;
  o.cars = 3;
  Race race(o);
  FakeAcc acc;
  const int idx = race.entries().at(1).idx;
  const int number = race.entries().at(1).number;
  acc.play(race, 1.0);
  kvhttp::Server server(kvhttp::Env{{"KV_GAME", "acc"},
                                    {"KV_ACC_HOST", "127.0.0.1"},
                                    {"KV_ACC_PORT", std::to_string(acc.port())},
                                    {"KV_UPDATE_MS", "50"}});
  ASSERT_TRUE(server.up()) << server.child().err();
  Json d;
  const auto state = [&] {
    d = server.get("/api/state").json();
    return d.is_object() ? d : Json(nullptr);
  };
  ASSERT_TRUE(kvhttp::wait_until([&] { return kvhttp::car_row(state(), idx).is_object(); }, 30))
      << server.child().out();

  // The same datagram twice: one penalty.
  const tools::fake_acc::Event sg{PENALTY, "StopAndGo_10_Cutting", 61000, idx};
  ASSERT_TRUE(acc.send_event(sg));
  ASSERT_TRUE(acc.send_event(sg));
  ASSERT_TRUE(kvhttp::wait_until(
      [&] { return kvhttp::car_row(state(), idx)["pens"] == Json::array({"SG10"}); }, 20))
      << d.dump().substr(0, 800);
  const Json r = kvhttp::car_row(d, idx);
  EXPECT_EQ(r["pendingPenaltyTypes"], Json::array({"SG10"}));
  ASSERT_EQ(r["penList"].size(), 1u);
  EXPECT_EQ(r["penList"][0]["reason"], "срезка");

  // Served: the obligation is gone, and the log holds each change once (the second copy of
  // the datagram arrived before the served message and left no trace).
  ASSERT_TRUE(acc.send_event(tools::fake_acc::Event{PENALTY, "StopAndGo 10 served", 65000, idx}));
  ASSERT_TRUE(kvhttp::wait_until(
      [&] {
        return kvhttp::car_row(state(), idx)["pens"] == Json::array() &&
               d["penaltyEvents"].size() == 2;
      },
      20))
      << d.dump().substr(0, 800);
  const Json& evs = d["penaltyEvents"];
  EXPECT_EQ(evs[0]["action"], "issued");
  EXPECT_EQ(evs[0]["type"], "sg");
  EXPECT_EQ(evs[0]["mandatorySeconds"], 10);
  EXPECT_EQ(evs[0]["car"], idx);
  EXPECT_EQ(evs[0]["number"], number);
  EXPECT_EQ(evs[1]["action"], "served");
  EXPECT_EQ(evs[1]["penaltyId"], evs[0]["id"]);
  EXPECT_EQ(count_type(d["events"], "penalty"), 2);
  EXPECT_EQ(count_type(d["incidents"], "penalty"), 2);
}
