#include "base/clock.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(TimeText, UtcFormatAndTimesThatCannotBeHeldReadAsTheEpoch) {
  EXPECT_EQ(base::format_utc_time(1700000000.9, "%Y-%m-%dT%H:%M:%SZ"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(base::format_utc_time(-0.5, "%Y-%m-%d %H:%M:%S"), "1969-12-31 23:59:59");
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
    EXPECT_EQ(base::format_utc_time(bad, "%Y-%m-%dT%H:%M:%SZ"), "1970-01-01T00:00:00Z") << bad;
    EXPECT_FALSE(base::format_local_time(bad, "%Y").empty()) << bad;
  }
}

}  // namespace
