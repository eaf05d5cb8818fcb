#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/temp_dir.h"

namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFFu;
}

// A private file is private from the moment its temporary exists: a kill before the rename
// must not leave the secret readable by others. The write is large so that the temporary
// lives long enough to be seen.
TEST(WriteFileAtomic, PrivateTemporaryIsPrivateFromTheStart) {
  kvtest::TempDir d;
  const fs::path target = d / "config.json";
  std::ofstream(target) << "{}";
  fs::permissions(target, fs::perms(0644));
  const std::string big(64 << 20, 'k');
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(base::write_file_atomic(target, big, base::PRIVATE_FILE_MODE).ok());
    done = true;
  });
  int seen = 0;
  while (!done) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d.path(), ec)) {
      if (e.path().extension() != ".tmp") continue;
      const unsigned m = mode_of(e.path());
      if (m == 0xFFFFu) continue;  // renamed meanwhile
      ++seen;
      EXPECT_EQ(m & 077, 0u) << e.path();
    }
  }
  writer.join();
  EXPECT_GT(seen, 0) << "the temporary was never seen";
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(fs::file_size(target), big.size());
}

TEST(RemoveStaleTemporaries, OnlyOldTemporariesOfThatFile) {
  kvtest::TempDir d;
  struct Case {
    const char* name;
    bool old;
    bool removed;
  };
  const Case cases[] = {
      {"config.json.0123456789abcdef.tmp", true, true},
      {"config.json.fedcba9876543210.tmp", false, false},  // a live writer may rename it
      {"config.json", true, false},
      {"config.json.tmp", true, false},
      {"config.json.0123456789abcdeg.tmp", true, false},
      {"config.json.0123456789abcdef0.tmp", true, false},
      {"ui.json.0123456789abcdef.tmp", true, false},
  };
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const Case& c : cases) {
    std::ofstream(d / c.name) << "secret";
    if (c.old) fs::last_write_time(d / c.name, old_time);
  }
  EXPECT_EQ(base::remove_stale_temporaries(d / "config.json"), 1);
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(d / c.name), c.removed) << c.name;
  EXPECT_EQ(base::remove_stale_temporaries(d / "missing" / "config.json"), 0);
}

}  // namespace
