// The shell's log: the line form of every record and the rotation to app.log.1 .. app.log.3.
#include "livery_sync/app/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "base/file.h"
#include "tests/temp_dir.h"

namespace fs = std::filesystem;
using namespace livery;

// Sends records through the shell's log and reads back the files it leaves in a temporary folder.
// setup_logging comes first, because it picks the folder and whether debug records are kept;
// calling it again moves the log to the new place. flush_log must precede each read, or the latest
// records may not be on disk yet.
TEST(AppLog, LineFormOfEachLevelAndSource) {
  kvtest::TempDir dir;
  ASSERT_TRUE(setup_logging(dir / "logs", false));
  log(Level::info, "main", "KORVELTA Livery Sync 1.1.0 запуск --serve");
  log(Level::warning, "serve", "осторожно");
  log(Level::error, "livery_sync.bridge", "ошибка");
  log(Level::debug, "main", "not at info level");
  // log_fn binds a source name and returns a function that takes just the text and logs it at info
  // level.
  log_fn("livery_sync.auth")("вход выполнен: red fox");
  flush_log();
  const std::string text = *base::read_file(dir / "logs" / "app.log");
  const std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR) [a-z_.]+: .+)");
  std::vector<std::string> lines;
  // Only text ended by a newline counts as a line, so the count of four also requires the last
  // record to be terminated.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  ASSERT_EQ(lines.size(), 4u) << text;
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_TRUE(lines[0].ends_with(" INFO main: KORVELTA Livery Sync 1.1.0 запуск --serve"));
  EXPECT_TRUE(lines[1].ends_with(" WARNING serve: осторожно"));
  EXPECT_TRUE(lines[2].ends_with(" ERROR livery_sync.bridge: ошибка"));
  EXPECT_TRUE(lines[3].ends_with(" INFO livery_sync.auth: вход выполнен: red fox"));

  // With debug the debug records are written too.
  ASSERT_TRUE(setup_logging(dir / "debug", true));
  log(Level::debug, "main", "подробно");
  flush_log();
  EXPECT_NE(base::read_file(dir / "debug" / "app.log")->find(" DEBUG main: подробно\n"),
            std::string::npos);
}

TEST(AppLog, RotatesAtAMillionBytesKeepingThreeOldFiles) {
  kvtest::TempDir dir;
  ASSERT_TRUE(setup_logging(dir.path(), false));
  const std::string chunk(999, 'x');
  // About 1,040 bytes a record: a file holds 961 of them; 5,000 records fill five files.
  for (int i = 0; i < 5000; ++i) log(Level::info, "main", std::to_string(i) + " " + chunk);
  flush_log();
  for (const char* name : {"app.log", "app.log.1", "app.log.2", "app.log.3"}) {
    ASSERT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_LE(fs::file_size(dir / name), LOG_MAX_BYTES) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "app.log.4"));
  // A record is about 1,040 bytes, so a rotated file less than 1,100 short of the limit had no
  // room for another one: rotation must not come early.
  EXPECT_GT(fs::file_size(dir / "app.log.1"), LOG_MAX_BYTES - 1100);
  // Newest last: app.log ends with the last record, app.log.1 holds the ones just before.
  const std::string current = *base::read_file(dir / "app.log");
  EXPECT_NE(current.find(" INFO main: 4999 x"), std::string::npos);
  const std::string older = *base::read_file(dir / "app.log.1");
  // Skips the six characters of "main: " to reach the number of the first record in the current
  // file.
  const std::size_t first = current.find("main: ") + 6;
  const int first_now = std::stoi(current.substr(first, current.find(' ', first) - first));
  // The record just before it must be in app.log.1, so none is lost or repeated out of order at
  // the rotation.
  EXPECT_NE(older.find("main: " + std::to_string(first_now - 1) + " x"), std::string::npos);
  // Each record whole in one file.
  for (const char* name : {"app.log", "app.log.1", "app.log.2", "app.log.3"})
    EXPECT_TRUE(base::read_file(dir / name)->ends_with(chunk + "\n")) << name;
}
