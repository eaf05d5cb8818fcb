#include "base/result.h"

#include <gtest/gtest.h>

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

}  // namespace
