#include "base/result.h"

#include <gtest/gtest.h>

namespace {

TEST(Result, ErrorTextOfASuccessIsEmpty) {
  EXPECT_EQ(base::ok().error(), "");
  EXPECT_EQ(base::Result<int>(3).error(), "");
  EXPECT_EQ(base::Status(base::err("диск полон")).error(), "диск полон");
  EXPECT_EQ(base::Result<int>(base::err("нет")).error(), "нет");
}

}  // namespace
