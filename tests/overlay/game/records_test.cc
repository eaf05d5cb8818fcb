// The game records as JSON: the members only LMU fills are written only when present.
#include "overlay/game/records.h"

#include <gtest/gtest.h>

namespace {

using overlay::Record;

TEST(Records, LmuMembersAreWrittenOnlyWhenSet) {
  overlay::EntryListCar e;
  e.idx = 3;
  e.team = "AF Corse";
  e.number = 51;
  e.drivers.push_back({"Ann", "Lee", "LEE", "", 0});
  // The whole text is compared, so key order counts too. An unset model is written as null, while
  // carName, brand and cls are left out until they are set below.
  EXPECT_EQ(overlay::to_json(e).dump(),
            R"({"idx":3,"model":null,"team":"AF Corse","number":51,"cup":0,"driverIdx":0,"nat":0,)"
            R"("drivers":[{"first":"Ann","last":"Lee","short":"LEE","cat":"","nat":0}]})");
  e.car_name = "Ferrari 499P";
  e.brand = "Ferrari";
  e.cls = "Hypercar";
  const Record lmu_entry = overlay::to_json(e);
  EXPECT_EQ(lmu_entry["carName"], "Ferrari 499P");
  EXPECT_EQ(lmu_entry["cls"], "Hypercar");

  overlay::RealtimeCarUpdate u;
  EXPECT_FALSE(overlay::to_json(u).contains("lmu"));
  u.lmu = true;
  u.gap_leader = 1.5;
  // Zero and the empty string are values here, not absence: lapsLeader must come out as 0 and
  // fstat as "". A writer that tested for truth instead of presence would drop both. The gap to
  // the next car is never set, so its key must be missing.
  u.laps_leader = 0;
  u.fstat = "";
  const Record lmu_car = overlay::to_json(u);
  EXPECT_EQ(lmu_car["lmu"], true);
  EXPECT_EQ(lmu_car["gapLeader"].dump(), "1.5");
  EXPECT_EQ(lmu_car["lapsLeader"].dump(), "0");
  EXPECT_EQ(lmu_car["fstat"], "");
  EXPECT_FALSE(lmu_car.contains("gapNext"));

  overlay::RealtimeUpdate r;
  EXPECT_FALSE(overlay::to_json(r).contains("replayTime"));
  r.type_name = "Race";
  r.laps_total = 30;
  EXPECT_EQ(overlay::to_json(r)["typeName"], "Race");
  EXPECT_EQ(overlay::to_json(r)["lapsTotal"], 30);
}

}  // namespace
