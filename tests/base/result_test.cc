#include "base/result.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// GCC 12 warns that the string of the error alternative may be used uninitialized when it
// inlines the destructor of a Result<int> that holds a value: a false positive of its
// std::variant analysis, not a read of the string.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

TEST(Result, ErrorTextOfASuccessIsEmpty) {
  EXPECT_EQ(base::ok().error(), "");
  EXPECT_EQ(base::Result<int>(3).error(), "");
  EXPECT_EQ(base::Status(base::err("диск полон")).error(), "диск полон");
  EXPECT_EQ(base::Result<int>(base::err("нет")).error(), "нет");
}

// A failure type of the kind the livery program acts on: a kind and a code.
struct Refusal {
  enum class Kind { none, token, cancelled } kind = Kind::none;
  int code = 0;
};

base::Result<std::string, Refusal> fetch(bool ok) {
  if (!ok) return base::unexpected(Refusal{Refusal::Kind::token, 401});
  return std::string("тело");
}

base::Result<void, Refusal> cancel(bool ok) {
  if (!ok) return base::unexpected(Refusal{Refusal::Kind::cancelled, 0});
  return {};
}

TEST(Result, TypedFailureKeepsItsKindAndASuccessItsValue) {
  auto good = fetch(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "тело");
  EXPECT_EQ(good->size(), std::string("тело").size());
  // A success answers error() with a default failure, as a caller that reads it blindly expects.
  EXPECT_EQ(good.error().kind, Refusal::Kind::none);

  auto bad = fetch(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Refusal::Kind::token);
  EXPECT_EQ(bad.error().code, 401);

  EXPECT_TRUE(cancel(true).ok());
  EXPECT_EQ(cancel(true).error().kind, Refusal::Kind::none);
  EXPECT_EQ(cancel(false).error().kind, Refusal::Kind::cancelled);
}

TEST(Result, ValueOrGivesTheFallbackOnlyOnFailure) {
  EXPECT_EQ(base::Result<int>(7).value_or(1), 7);
  EXPECT_EQ(base::Result<int>(base::err("нет")).value_or(1), 1);
}

}  // namespace
