#include "base/kept_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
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
