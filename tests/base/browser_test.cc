// Links and folders handed to xdg-open: a stand-in xdg-open on PATH records the arguments it
// got, so the test sees what the desktop would.
#include "base/platform/browser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/file.h"
#include "tests/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The recorded arguments, one per line, once the stand-in has written them (or "").
std::string wait_for(const fs::path& file) {
  for (int i = 0; i < 100; ++i) {
    if (auto text = base::read_file(file); text && text->ends_with("\n")) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

}  // namespace

TEST(Browser, HandsTheAddressOverAsOneArgumentWithoutAShell) {
  kvtest::TempDir dir;
  const fs::path record = dir / "args.txt";
  {
    std::ofstream s(dir / "xdg-open");
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" << record.string()
      << "'; done\necho >> '" << record.string() << "'\n";
  }
  ::chmod((dir / "xdg-open").c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);

  struct Case {
    std::string url;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"https://example.test/a b?x=$(touch pwned);y=`id`", true},
      {"http://127.0.0.1:8765/control", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://example.test/\nsecond", false},
  };
  for (const Case& c : cases) {
    fs::remove(record);
    EXPECT_EQ(static_cast<bool>(base::platform::open_in_browser(c.url)), c.opened) << c.url;
    if (c.opened) {
      EXPECT_EQ(wait_for(record), c.url + "|\n") << c.url;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));

  fs::remove(record);
  EXPECT_TRUE(base::platform::open_folder(dir.path()));
  EXPECT_EQ(wait_for(record), dir.path().string() + "|\n");
  EXPECT_FALSE(base::platform::open_folder("relative/folder"));
  EXPECT_FALSE(base::platform::open_folder(dir / "args.txt"));  // a file, not a folder

  ::setenv("PATH", dir.path().c_str(), 1);
  fs::remove(dir / "xdg-open");
  EXPECT_FALSE(base::platform::open_in_browser("https://example.test/"));
  ::setenv("PATH", old_path.c_str(), 1);
}
