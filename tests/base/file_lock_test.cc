#include "base/platform/file_lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/temp_dir.h"

namespace fs = std::filesystem;
using base::platform::FileLock;

// A holder excludes another for the whole of a bounded wait, which then fails as busy in the
// user's words; a holder that lets go during the wait lets the waiter in.
TEST(FileLock, WaitsABoundedTimeForAnotherHolder) {
  kvtest::TempDir dir;
  const fs::path path = dir / "ui.json.lock";
  auto first = FileLock::acquire(path);
  ASSERT_TRUE(first);
  auto second = FileLock::acquire(path, 0.05);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().busy);
  EXPECT_EQ(second.error().text, "файл занят другой программой (" + path.string() + ")");

  std::thread letting_go([&] { first->release(); });
  auto third = FileLock::acquire(path, 60.0);
  letting_go.join();
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_TRUE(third->held());

  // A lock file that cannot be made is no busy lock.
  auto none = FileLock::acquire(dir / "missing" / "x.lock", 0.05);
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().busy);
}
