#include "base/platform/file_stat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kv-file-stat-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The size and time std::filesystem gives, as the livery registry caches them.
int64_t filesystem_mtime_ns(const fs::path& p) {
  const auto since = std::chrono::file_clock::to_sys(fs::last_write_time(p)).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
}

}  // namespace

TEST(FileStat, OneLookGivesWhatFilesystemGives) {
  TempDir dir;
  const fs::path file = dir.path / "a.png";
  std::ofstream(file) << "12345";
  using namespace std::chrono;
  // Times with nanoseconds, before 1970, now, and far ahead.
  for (const int64_t ns : {int64_t{1'765'432'109'876'543'210}, int64_t{-86'400'000'000'123},
                           int64_t{0}, int64_t{4'102'444'800'000'000'001}}) {
    fs::last_write_time(file, file_clock::from_sys(sys_time<nanoseconds>(nanoseconds(ns))));
    const auto st = base::platform::file_stat(file);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->regular);
    EXPECT_EQ(st->size, 5);
    EXPECT_EQ(st->mtime_ns, filesystem_mtime_ns(file)) << ns;
    EXPECT_EQ(st->mtime_ns, ns);
    // The path as a plain string looks at the same file.
    const auto by_name = base::platform::file_stat(file.string().c_str());
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->regular, st->regular);
    EXPECT_EQ(by_name->size, st->size);
    EXPECT_EQ(by_name->mtime_ns, st->mtime_ns);
  }
  // A link is followed; a folder is there but not a regular file; a missing name gives none.
  fs::create_symlink(file, dir.path / "link.png");
  EXPECT_EQ(base::platform::file_stat(dir.path / "link.png")->size, 5);
  EXPECT_TRUE(base::platform::file_stat(dir.path / "link.png")->regular);
  ASSERT_TRUE(base::platform::file_stat(dir.path));
  EXPECT_FALSE(base::platform::file_stat(dir.path)->regular);
  EXPECT_FALSE(base::platform::file_stat(dir.path / "missing.png"));
  EXPECT_FALSE(base::platform::file_stat(file / "below_a_file"));
}
