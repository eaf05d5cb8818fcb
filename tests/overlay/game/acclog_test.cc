/*
 * Checks, against real temporary files, how AccLog follows a growing log and how it sums up log
 * lines as JSON. The reading tests put an AccLog on file_, call mark() to set the starting point,
 * change the file through append() or replace(), and compare new_lines() with the lines completed
 * since. A read consumes what it returns, so the order of writes and reads within a test matters.
 * The classify cases need no file: they pass lines straight in and compare the dumped text.
 */
#include "overlay/game/acclog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using overlay::AccLog;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

class AccLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in this buffer with the name it created, so the string must be
    // mutable and root_ is taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "kv-acclog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    file_ = root_ / "AC2.log";
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The stream closes on return, so the bytes are in the file before the next new_lines(). Binary
  // mode keeps \r\n and partial lines exactly as given.
  void append(const std::string& bytes) {
    std::ofstream out(file_, std::ios::binary | std::ios::app);
    out << bytes;
  }
  // Truncates and rewrites the same file, so its identity stays the same, unlike a rename over it.
  void replace(const std::string& bytes) {
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  fs::path root_, file_;
};

TEST_F(AccLogTest, ReturnsOnlyWholeLinesAppendedAfterMark) {
  append("before the mark\n");
  AccLog log(file_);
  log.mark();
  EXPECT_EQ(log.new_lines(), Lines{});
  append("Broadcasting: Playing");
  EXPECT_EQ(log.new_lines(), Lines{});  // unfinished: comes back whole later
  // The \r\n completes the first line, while "second" stays pending until the next append ends it.
  append(" instant replay\r\nsecond");
  EXPECT_EQ(log.new_lines(), Lines{"Broadcasting: Playing instant replay"});
  append(" line\n");
  EXPECT_EQ(log.new_lines(), Lines{"second line"});
  EXPECT_EQ(log.new_lines(), Lines{});
}

TEST_F(AccLogTest, SplitsAtEveryLineBreakAndReplacesBadBytes) {
  AccLog log(file_);
  log.mark();
  // The breaks here are \r\n (counted once), lone \r, \n, U+2028, vertical tab and U+0085; the
  // doubled \n yields the empty string. The literal is split because a hex escape would swallow a
  // following e or f. The stray \xFF comes back as U+FFFD.
  append(
      "a\r\nb\rc\n\nd\xE2\x80\xA8"
      "e\x0b"
      "f\xC2\x85g bad\xFF\n");
  EXPECT_EQ(log.new_lines(), (Lines{"a", "b", "c", "", "d", "e", "f", "g bad\xEF\xBF\xBD"}));
}

TEST_F(AccLogTest, ShorterFileIsReadFromItsStart) {
  std::string old_content(400, 'x');
  // Two lines of 199 x's put the mark at byte 400; the replacement has only 20 bytes, so the mark
  // lies past its end.
  old_content[199] = '\n';
  old_content[399] = '\n';
  append(old_content);
  AccLog log(file_);
  log.mark();
  replace("fresh one\nfresh two\n");
  EXPECT_EQ(log.new_lines(), (Lines{"fresh one", "fresh two"}));
  append("three\n");
  EXPECT_EQ(log.new_lines(), Lines{"three"});
}

TEST_F(AccLogTest, ReplacedFileAtLeastAsLongIsReadFromItsStart) {
  // This is 70 bytes against a mark of at most 26, so size alone cannot reveal the replacement.
  // The 24-byte old logs first differ from it at byte 19, the last digit of the day.
  const std::string fresh =
      "Log file open, 12/16/26 10:40:02\nBroadcasting: Playing instant replay\n";
  struct Case {
    const char* name;
    bool new_file;  // renamed over the old one, else rewritten in place
    std::string old_content;
  };
  const Case cases[] = {
      {"renamed over", true, "Log file open, 12/15/26\n"},
      {"rewritten in place", false, "Log file open, 12/15/26\n"},
      // Same first bytes as the new log: only the file's identity tells them apart.
      {"renamed over, same start", true, fresh.substr(0, 26)},
  };
  for (const Case& c : cases) {
    // Without this, append() would extend the file left by the previous case. On the first pass
    // there is nothing to remove, which is not an error.
    fs::remove(file_);
    append(c.old_content);
    AccLog log(file_);
    log.mark();
    if (c.new_file) {
      const fs::path next = root_ / "AC2.log.new";
      // The temporary stream is closed at the end of this statement, so the content is complete
      // before the rename.
      std::ofstream(next, std::ios::binary) << fresh;
      fs::rename(next, file_);
    } else {
      replace(fresh);
    }
    EXPECT_EQ(log.new_lines(),
              (Lines{"Log file open, 12/16/26 10:40:02", "Broadcasting: Playing instant replay"}))
        << c.name;
    append("after\n");
    EXPECT_EQ(log.new_lines(), Lines{"after"}) << c.name;
  }
}

TEST_F(AccLogTest, MissingFileMarksZero) {
  AccLog log(file_);
  log.mark();
  EXPECT_EQ(log.new_lines(), Lines{});
  // With the mark at zero, everything in the newly created file counts as new, except the
  // unfinished "partial".
  append("x\ny\npartial");
  EXPECT_EQ(log.new_lines(), (Lines{"x", "y"}));
  fs::remove(file_);
  EXPECT_EQ(log.new_lines(), Lines{});
  fs::create_directories(file_);  // not a readable file either
  log.mark();
  EXPECT_EQ(log.new_lines(), Lines{});
}

TEST_F(AccLogTest, DefaultPathFollowsLocalAppData) {
  const char* old = std::getenv("LOCALAPPDATA");
  // Copied into a string because changing the environment can invalidate the pointer from getenv.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  EXPECT_EQ(AccLog::log_path(), root_ / "AC2" / "Saved" / "Logs" / "AC2.log");
  EXPECT_EQ(AccLog().path(), root_ / "AC2" / "Saved" / "Logs" / "AC2.log");
  ::unsetenv("LOCALAPPDATA");
  // With the variable unset, the path becomes relative instead of failing.
  EXPECT_EQ(AccLog::log_path(), fs::path("AC2") / "Saved" / "Logs" / "AC2.log");
  if (saved)
    ::setenv("LOCALAPPDATA", saved->c_str(), 1);
  else
    ::unsetenv("LOCALAPPDATA");
}

TEST_F(AccLogTest, MarkAndReadFromTwoThreads) {
  AccLog log(file_);
  append("start\n");
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      append("line " + std::to_string(i) + "\n");
      log.mark();
    }
  });
  size_t seen = 0;
  for (int i = 0; i < 200; ++i) {
    for (const auto& l : log.new_lines()) {
      // A line cut at either end of its prefix, such as "ine 5", would fail here.
      EXPECT_TRUE(l.rfind("line ", 0) == 0 || l == "start") << l;
      ++seen;
    }
  }
  writer.join();
  // Only an upper bound holds: a mark() can skip lines before they are read, and the reader may
  // finish early. 200 written lines plus "start" give 201, so a higher count would mean repeats.
  EXPECT_LE(seen, 201u);
}

TEST(AccLogClassify, Outcomes) {
  struct Case {
    const char* name;
    Lines lines;
    // Compared as text, so key order and number format count too: 1200 must print as 1200.0.
    const char* want;
  } cases[] = {
      {"nothing matches", {"LogTemp: loading track", ""}, "{}"},
      {"request then refusal",
       {"Broadcasting: current time 1234.5   sessiontimeRequested 1200 durationRequested 5000",
        "Instant replay refused:  end time < start recording time \t"},
       R"({"current":1234.5,"requested":1200.0,"duration":5000.0,"result":"refused",)"
       R"("reason":"end time < start recording time"})"},
      {"refusal then started keeps the reason",
       {"Instant replay refused: requested session time < current session time",
        "Broadcasting: Playing instant replay"},
       R"({"result":"started","reason":"requested session time < current session time"})"},
      {"busy", {"Instant replay: already playing one"}, R"({"result":"busy"})"},
      {"disabled, lower case", {"there is no replay manager around"}, R"({"result":"disabled"})"},
      {"disabled, capital", {"No replay manager around!"}, R"({"result":"disabled"})"},
      {"refusal wins within a line",
       {"Broadcasting: Playing instant replay Instant replay refused: x"},
       R"({"result":"refused","reason":"x"})"},
      {"case matters", {"broadcasting: playing instant replay", "instant replay refused: x"}, "{}"},
      {"each marker whole",
       {"Instant replay: already playing", "no replay manager", "Broadcasting: Playing instant",
        "Instant replay refused x"},
       "{}"},
      {"busy wins over started within a line",
       {"already playing one; Broadcasting: Playing instant replay"},
       R"({"result":"busy"})"},
      {"disabled wins over started within a line",
       {"Broadcasting: Playing instant replay, no replay manager around"},
       R"({"result":"disabled"})"},
      {"busy wins over disabled within a line",
       {"No replay manager around, already playing one"},
       R"({"result":"busy"})"},
      {"later request replaces, bad one is left out",
       {"current time 1 sessiontimeRequested 2 durationRequested 3",
        "current time -4.5 sessiontimeRequested -.5 durationRequested 6.",
        "current time 1.2.3 sessiontimeRequested 8 durationRequested 9",
        "current time - sessiontimeRequested 8 durationRequested 9"},
       R"({"current":-4.5,"requested":-0.5,"duration":6.0})"},
      {"blanks are required", {"current time1 sessiontimeRequested 2 durationRequested 3"}, "{}"},
      {"second occurrence on a line",
       {"current time x; current time 7 sessiontimeRequested 8 durationRequested 9"},
       R"({"current":7.0,"requested":8.0,"duration":9.0})"},
  };
  // Across lines the later result wins but an earlier reason stays. Within one line, refused beats
  // started, and busy beats disabled, which beats started. A request counts only if its numbers
  // parse: "-.5" gives -0.5 and "6." gives 6.0, while "1.2.3" or a bare "-" leaves the previous
  // request in place.
  for (const auto& c : cases) EXPECT_EQ(AccLog::classify(c.lines).dump(), c.want) << c.name;
}

}  // namespace
