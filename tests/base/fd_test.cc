#include "base/platform/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

using base::platform::UniqueFd;

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnceWhateverWayTheDescriptorLeaves) {
  int raw = open_null();
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));  // the move hands it on; the source closes nothing
    EXPECT_FALSE(a.valid());   // NOLINT: the moved-from state is part of the contract
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    UniqueFd& same = c;
    c = std::move(same);  // a self-move keeps the descriptor
    EXPECT_TRUE(is_open(raw));
    EXPECT_EQ(c.get(), raw);
  }
  EXPECT_FALSE(is_open(raw));

  raw = open_null();
  ASSERT_GE(raw, 0);
  UniqueFd held(raw);
  const int other = open_null();
  held.reset(other);  // the old one goes, the new one is held
  EXPECT_FALSE(is_open(raw));
  EXPECT_TRUE(is_open(other));
  const int given = held.release();  // released: the caller owns it, nothing is closed
  EXPECT_FALSE(held);
  EXPECT_EQ(given, other);
  EXPECT_TRUE(is_open(other));
  ::close(given);
}

}  // namespace
