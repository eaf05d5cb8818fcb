#include "base/kept_json.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/platform/file_lock.h"
#include "tests/temp_dir.h"

namespace fs = std::filesystem;
using base::KeptJsonFile;

// Each start that finds the file broken keeps it once before its first write; the copies are
// bounded, newest as <name>.bad, and the oldest goes. A good file is written without a copy.
TEST(KeptJsonFile, BrokenFilesAreCopiedOnceEachAndTheCopiesAreBounded) {
  kvtest::TempDir dir;
  const fs::path file = dir / "ui.json";
  std::vector<std::string> log;
  const int rounds = KeptJsonFile::MAX_BAD_COPIES + 2;
  for (int i = 1; i <= rounds; ++i) {
    const std::string broken = "{\"round\": " + std::to_string(i) + ",}";
    ASSERT_TRUE(base::write_file_atomic(file, broken));
    KeptJsonFile kept(file, [&](const std::string& line) { log.push_back(line); });
    EXPECT_FALSE(kept.read());
    EXPECT_TRUE(kept.write("{\"round\": 0}"));
    EXPECT_TRUE(kept.write("{\"round\": -1}"));  // no second copy of the good file
    EXPECT_EQ(*base::read_file(KeptJsonFile::bad_copy(file)), broken);
  }
  for (int n = 1; n <= KeptJsonFile::MAX_BAD_COPIES; ++n)
    EXPECT_EQ(*base::read_file(KeptJsonFile::bad_copy(file, n)),
              "{\"round\": " + std::to_string(rounds + 1 - n) + ",}")
        << n;
  EXPECT_FALSE(fs::exists(KeptJsonFile::bad_copy(file, KeptJsonFile::MAX_BAD_COPIES + 1)));
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.front().find("испорчен: не JSON (ошибка около байта"), std::string::npos)
      << log.front();

  // A good file reads and is replaced without a copy; a missing one says nothing.
  log.clear();
  KeptJsonFile good(file, [&](const std::string& line) { log.push_back(line); });
  ASSERT_TRUE(good.read());
  EXPECT_TRUE(good.write("{}"));
  KeptJsonFile missing(dir / "none.json", [&](const std::string& line) { log.push_back(line); });
  EXPECT_FALSE(missing.read());
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_EQ(*base::read_file(KeptJsonFile::bad_copy(file)),
            "{\"round\": " + std::to_string(rounds) + ",}");
}

// A kept file's .bad copy is made from the file the open found, never through a link: while
// another thread keeps putting a link to a private file outside in the file's place and the
// broken file back, no copy ever holds the private bytes, and each copy is no more open than
// the broken file it copies (a link moved aside whole is no copy).
TEST(KeptJsonFile, BadCopyNeverReadsThroughALinkPutInItsPlace) {
  kvtest::TempDir dir;
  const fs::path file = dir / "ui.json";
  const fs::path secret = dir / "secret.json";
  const std::string secret_bytes = "{\"password\": \"only mine\"}";
  ASSERT_TRUE(base::write_file_atomic(secret, secret_bytes, base::PRIVATE_FILE_MODE));
  const fs::path link_tmp = dir / "link.tmp", file_tmp = dir / "file.tmp";
  auto put_broken = [&] {
    std::ofstream(file_tmp) << "{,}";
    fs::permissions(file_tmp,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ::rename(file_tmp.c_str(), file.c_str());
  };
  put_broken();
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop.load()) {
      std::error_code ec;
      fs::create_symlink(secret, link_tmp, ec);
      ::rename(link_tmp.c_str(), file.c_str());
      put_broken();
    }
  });
  // Until enough copies were made (most looks find the link and keep nothing), within a bound.
  int copies = 0;
  for (int i = 0; i < 100000 && copies < 300; ++i) {
    auto kept = base::keep_bad_copy(file);
    if (!kept || kept->empty()) continue;
    for (int n = 1; n <= KeptJsonFile::MAX_BAD_COPIES; ++n) {
      const fs::path copy = KeptJsonFile::bad_copy(file, n);
      auto bytes = base::RegularFile::open(copy, base::Links::refuse);
      if (!bytes) continue;  // none yet, or a link moved aside whole
      EXPECT_NE(bytes->read_all().value_or(""), secret_bytes) << "round " << i << " " << copy;
      EXPECT_EQ(bytes->mode() & ~0640u, 0u) << "round " << i << " " << copy;
      ++copies;
    }
    if (testing::Test::HasFailure()) break;
  }
  stop = true;
  flipper.join();
  EXPECT_GT(copies, 0);
  EXPECT_EQ(*base::read_file(secret), secret_bytes);
}

// What another writer of the file did since this object last read or wrote it: a change sees
// nothing while the file is its own, and the other's content once it was replaced, also by a
// file of the same size written within the same second.
TEST(KeptJsonFile, ChangeSeesWhatAnotherWriterLeft) {
  kvtest::TempDir dir;
  const fs::path file = dir / "ui.json";
  KeptJsonFile mine(file), theirs(file);
  EXPECT_FALSE(mine.read());
  EXPECT_FALSE(mine.change().theirs()) << "missing then, missing now";
  ASSERT_TRUE(mine.change().write(R"({"a": 1})"));
  EXPECT_FALSE(mine.change().theirs()) << "its own write";
  ASSERT_TRUE(theirs.change().write(R"({"a": 2})"));
  {
    KeptJsonFile::Change c = mine.change();
    ASSERT_TRUE(c.theirs());
    EXPECT_EQ(*c.theirs(), KeptJsonFile::Json::parse(R"({"a": 2})"));
    ASSERT_TRUE(c.write(R"({"a": 3})"));
  }
  EXPECT_FALSE(mine.change().theirs());
  EXPECT_TRUE(fs::exists(KeptJsonFile::lock_file(file)));
  // Replaced by something that is no object: nothing to take, and kept before the next write.
  ASSERT_TRUE(base::write_file_atomic(file, "[1,"));
  {
    KeptJsonFile::Change c = mine.change();
    EXPECT_FALSE(c.theirs());
    ASSERT_TRUE(c.write(R"({"a": 4})"));
  }
  EXPECT_EQ(*base::read_file(KeptJsonFile::bad_copy(file)), "[1,");
}

// Another writer that rewrites the file in place, with the same size, and puts its times back
// leaves the file's identity, size and modification time as they were: its bytes still tell.
TEST(KeptJsonFile, ChangeSeesAFileRewrittenInPlaceWithItsOldTimes) {
  kvtest::TempDir dir;
  const fs::path file = dir / "ui.json";
  KeptJsonFile mine(file);
  ASSERT_TRUE(mine.change().write(R"({"title": "AAAA"})"));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string theirs = R"({"title": "BBBB"})";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, theirs.data(), theirs.size(), 0), static_cast<ssize_t>(theirs.size()));
  ::close(fd);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  KeptJsonFile::Change c = mine.change();
  ASSERT_TRUE(c.theirs());
  EXPECT_EQ(*c.theirs(), KeptJsonFile::Json::parse(theirs));
}

// A look that found what another writer left is what the file was last seen to hold, also
// when the write after it fails: the next change finds the file unchanged since.
TEST(KeptJsonFile, WhatALookSawStaysSeenWhenTheWriteFails) {
  kvtest::TempDir dir;
  const fs::path file = dir / "ui.json";
  KeptJsonFile mine(file), other(file);
  ASSERT_TRUE(mine.change().write(R"({"a": 1})"));
  ASSERT_TRUE(other.change().write(R"({"a": 2})"));
  {
    KeptJsonFile::Change c = mine.change();
    ASSERT_TRUE(c.theirs());
    // A write beyond the first byte fails, as on a full disk.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{1, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const base::Status st = c.write(R"({"a": 3})");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(st);
  }
  EXPECT_EQ(*base::read_file(file), R"({"a": 2})");
  EXPECT_FALSE(mine.change().theirs());
}

// A lock another holder keeps is waited for a bounded time; the change then writes nothing
// and fails as busy, naming the file. Once the lock is free, the change goes through.
TEST(KeptJsonFile, AChangeWaitsABoundedTimeForALockAnotherHolds) {
  kvtest::TempDir dir;
  const fs::path file = dir / "ui.json";
  ASSERT_TRUE(base::write_file_atomic(file, R"({"a": 1})"));
  KeptJsonFile mine(file);
  ASSERT_TRUE(mine.read());
  auto held = base::platform::FileLock::acquire(KeptJsonFile::lock_file(file));
  ASSERT_TRUE(held);
  {
    KeptJsonFile::Change c = mine.change(base::MAX_JSON_DEPTH, base::JsonDepth::containers, true,
                                         /*lock_wait_s=*/0.05);
    EXPECT_EQ(c.status().error(), "файл занят другой программой (" + file.string() + ")");
    EXPECT_EQ(c.write(R"({"a": 2})").error(), c.status().error());
  }
  EXPECT_EQ(*base::read_file(file), R"({"a": 1})");
  held->release();
  KeptJsonFile::Change c = mine.change();
  EXPECT_TRUE(c.status());
  EXPECT_TRUE(c.write(R"({"a": 2})"));
}

// A change laid over another writer's object, key by key.
TEST(KeptJsonFile, LayChanges) {
  using J = KeptJsonFile::Json;
  struct Case {
    const char* onto;
    const char* before;
    const char* after;
    const char* out;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2})", R"({"a":1})", R"({"a":1})", R"({"a":1,"b":2})"},  // no change
      {R"({"a":1,"b":2})", R"({"a":1})", R"({"a":5})", R"({"a":5,"b":2})"},  // changed
      {R"({"a":1,"b":2})", R"({"a":1})", R"({"a":1,"c":3})", R"({"a":1,"b":2,"c":3})"},  // new
      {R"({"a":1,"b":2})", R"({"a":1,"b":2})", R"({"b":2})", R"({"b":2})"},              // removed
      {R"({"a":9})", R"({"a":1})", R"({"a":1})", R"({"a":9})"},  // theirs kept where unchanged
      {R"({"a":9})", "null", R"({"a":1})", R"({"a":1})"},        // nothing before: all of after
  };
  for (const Case& c : cases) {
    J onto = J::parse(c.onto);
    base::lay_changes(onto, J::parse(c.before), J::parse(c.after));
    EXPECT_EQ(onto.dump(), J::parse(c.out).dump()) << c.onto << " " << c.before << " " << c.after;
  }
}
