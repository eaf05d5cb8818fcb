// Focus requests between instances over the user's lock folder: answered only while an
// instance listens, one call back per request, and a socket left by an ended instance is
// taken over.
#include "base/platform/focus_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "tests/temp_dir.h"

namespace fs = std::filesystem;

TEST(FocusRequest, AnsweredOnlyWhileAnInstanceListens) {
  kvtest::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const std::string name = "kv-focus-test";
  EXPECT_FALSE(base::platform::request_focus(name, 0.5));

  // A socket file left by an instance that ended does not stop the next one.
  std::ofstream(dir / (name + ".focus")) << "stale";
  std::atomic<int> asked{0};
  {
    base::platform::FocusListener listener;
    ASSERT_TRUE(listener.start(name, [&] { ++asked; }));
    EXPECT_TRUE(base::platform::request_focus(name));
    EXPECT_TRUE(base::platform::request_focus(name));
    EXPECT_EQ(asked.load(), 2);
    EXPECT_FALSE(base::platform::request_focus("kv-focus-other", 0.5));
  }
  EXPECT_FALSE(base::platform::request_focus(name, 0.5));
  EXPECT_FALSE(fs::exists(dir / (name + ".focus")));
  EXPECT_EQ(asked.load(), 2);
  base::platform::FocusListener bad;
  EXPECT_FALSE(bad.start("a/b", [] {}));
}
