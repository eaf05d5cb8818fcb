#include "base/log_limit.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"

namespace {

TEST(LogLimiter, EachTextOncePerWindow) {
  base::FakeClock clock;
  base::LogLimiter limit(clock, 60.0, 4);
  EXPECT_TRUE(limit.allow("a"));
  EXPECT_FALSE(limit.allow("a"));
  EXPECT_TRUE(limit.allow("b"));
  clock.advance(59.9);
  EXPECT_FALSE(limit.allow("a"));
  clock.advance(0.1);
  EXPECT_TRUE(limit.allow("a")) << "a minute later the text is written again";
  EXPECT_FALSE(limit.allow("a"));
}

// A flood of texts that all differ writes at most max_texts lines a window, and the limiter
// holds no more than that many texts.
TEST(LogLimiter, DistinctTextsAreBudgetedPerWindow) {
  base::FakeClock clock;
  base::LogLimiter limit(clock, 60.0, 4);
  int allowed = 0;
  for (int i = 0; i < 15000; ++i) allowed += limit.allow("junk " + std::to_string(i));
  EXPECT_EQ(allowed, 4);
  clock.advance(30);
  EXPECT_FALSE(limit.allow("new"));
  clock.advance(30);
  allowed = 0;
  for (int i = 0; i < 100; ++i) allowed += limit.allow("more " + std::to_string(i));
  EXPECT_EQ(allowed, 4) << "old texts make room once their window has passed";
}

}  // namespace
