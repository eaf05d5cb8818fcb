#include "overlay/race/crossings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

namespace {

using overlay::CrossingTimes;

// The table against a map from bucket to time under the race model's uses: runs forward of a
// few buckets, times written again, trims to the last 1,200 buckets, restarts far away and
// clears, over many times the ring's size, so that every slot of the ring is reused.
TEST(CrossingTimes, ReadsAsAMapThroughRestartsTrimsAndTheRingsWrap) {
  CrossingTimes got;
  std::map<int64_t, double> want;
  auto same = [&](int step) {
    ASSERT_EQ(got.size(), want.size()) << step;
    ASSERT_EQ(got.empty(), want.empty()) << step;
    using Pairs = std::vector<std::pair<int64_t, double>>;
    ASSERT_EQ(Pairs(got.begin(), got.end()), Pairs(want.begin(), want.end())) << step;
    if (want.empty()) return;
    EXPECT_EQ(got.rbegin()->first, want.rbegin()->first) << step;
    for (int64_t b : {want.begin()->first - 1, want.begin()->first, want.rbegin()->first,
                      want.rbegin()->first + 1}) {
      const auto it = got.find(b);
      ASSERT_EQ(it != got.end(), want.count(b) == 1) << step << " " << b;
      if (it != got.end()) {
        EXPECT_EQ(it->second, want.at(b)) << step;
      }
    }
  };

  int64_t b = -37;  // a lap counter may start below zero
  double t = 1000.0;
  for (int step = 0; step < 8000; ++step) {
    t += 0.2;
    if (step % 5000 == 4999) {
      got.clear();
      want.clear();
    } else if (step % 3001 == 0) {
      b += 700;  // a jump: the range starts again
      got.assign(b, t);
      want = {{b, t}};
    } else {
      for (int k = 1; k <= step % 4; ++k) {
        ++b;
        got.assign(b, t + k);
        want[b] = t + k;
      }
      got.assign(b, t);  // the last bucket written again
      want[b] = t;
    }
    if (want.size() > 1600) {
      got.drop_before(b - 1200);
      want.erase(want.begin(), want.lower_bound(b - 1200));
    }
    same(step);
    if (HasFatalFailure()) return;
  }

  CrossingTimes copy = got;
  EXPECT_EQ(copy, got);
  copy.assign(b, -1.0);
  EXPECT_FALSE(copy == got);
  EXPECT_THROW(got.at(b + 1), std::out_of_range);
}

}  // namespace
