/*
 * Feeds a lap recorder made-up shared-memory readings under a fake clock and checks what reaches
 * the session files, the index, the list, the two hooks and the log. Rig carries most tests: a
 * script changes the page fields, read() advances the clock and ticks the recorder, drive() runs
 * along a lap and cross() ends it. Laps are written in the background, so a test waits with
 * settle() before it looks at the folder. What the callbacks collect is shared under Rig's mutex.
 * One test replaces Rig with a page writer and the real reader, and slug() is checked from a plain
 * table.
 */
#include "overlay/pilot/telemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/json_parse.h"
#include "tests/overlay/game/shm_page.h"
#include "tests/temp_dir.h"

namespace fs = std::filesystem;
namespace shm = overlay::shm;
using overlay::Record;
using overlay::telemetry::LapRecord;
using overlay::telemetry::Recorder;
using overlay::telemetry::TeleSession;

namespace {

// The whole field is cleared first, so a shorter text leaves no tail of an earlier one. At most N
// - 1 units are copied: longer text is cut and the field always ends in a zero.
template <size_t N>
void put_text(char16_t (&dst)[N], const std::u16string& s) {
  std::memset(dst, 0, sizeof dst);
  for (size_t i = 0; i < s.size() && i + 1 < N; ++i) dst[i] = s[i];
}

// What one hook call left behind, copied out so a test can look at it after the call has returned.
// An empty file means the session had no file name at that moment.
struct Hooked {
  std::string file;
  int64_t n;
  std::optional<int64_t> ms;
};

// A recorder over a fresh folder under a fake clock, fed readings 60 times a second.
struct Rig {
  // Member order matters: rec is declared after the folder, the clock, the mutex and the vectors,
  // so it is destroyed before them and its callbacks never touch a dead member.
  kvtest::TempDir dir;
  base::FakeClock clock;
  // Guards logged, geometry and laps, which the callbacks fill while the test's own thread may be
  // reading them.
  std::mutex mu;
  std::vector<std::string> logged;
  std::vector<Hooked> geometry, laps;
  std::unique_ptr<Recorder> rec;
  shm::Graphics g{};
  shm::Physics p{};
  shm::Static st{};
  bool with_static = true;
  // Length of the lap that lap() drives, and also the divisor for the track position in drive().
  // Set it before driving, or the position will not run from 0 to 1.
  int lap_ms = 60000;

  Rig() {
    rec = std::make_unique<Recorder>(
        dir / "telemetry",
        [this](const std::string& l) {
          std::lock_guard<std::mutex> lk(mu);
          logged.push_back(l);
        },
        clock);
    // Makes one hook per target vector. The reference kept by the inner lambda refers to a member
    // of Rig, not to the parameter, so it stays valid after this call returns.
    auto hook = [this](std::vector<Hooked>& into) {
      return [this, &into](const TeleSession& s, const LapRecord& l) {
        std::lock_guard<std::mutex> lk(mu);
        into.push_back({s.file().value_or(""), l.n, l.ms});
      };
    };
    rec->set_on_geometry(hook(geometry));
    rec->set_on_lap(hook(laps));
    put_text(st.track, u"monza");
    put_text(st.carModel, u"ferrari_296_gt3");
    put_text(st.playerName, u"Иван");
    // The trailing blank is deliberate test input: the driver is expected in the file as "Иван
    // Петров", with nothing after it.
    put_text(st.playerSurname, u"Петров ");
    st.trackSPlineLength = 5793.0f;
    g.status = 2;
    g.session = 2;
    g.isValidLap = 1;
    g.activeCars = 3;
    g.playerCarID = 7;
    // The own car, number 7, sits in slot 1, so only carCoordinates[1] may end up in the samples.
    // The other two slots keep zero coordinates, which would show at once if the wrong slot were
    // taken.
    g.carID[0] = 3, g.carID[1] = 7, g.carID[2] = 9;
    g.carCoordinates[1][0] = 10.125f, g.carCoordinates[1][2] = -20.5f;
    p.gear = 5;
    p.speedKmh = 200.04f;
    p.gas = 0.5f;
  }

  // The clock moves before the tick, so the first reading comes 1/60 s after the clock's start.
  // The expected file stamps below add the same 1/60.
  void read(double dt = 1.0 / 60) {
    clock.advance(dt);
    rec->tick(g, p, with_static ? &st : nullptr, "RACE");
  }
  // Readings from lap time a to b (ms) of the lap in progress.
  void drive(int a, int b) {
    // The end b is left out, because the reading at the line belongs to cross(). Time is kept as a
    // double and cut only when stored, giving 0, 16, 33, 50 ms, so the rounding does not add up
    // over a lap.
    for (double t = a; t < b; t += 1000.0 / 60) {
      g.iCurrentTime = static_cast<int32_t>(t);
      g.normalizedCarPosition = static_cast<float>(t / lap_ms);
      read();
    }
  }
  // The line: the count rises by `by`, the lap clock starts again.
  void cross(int last_ms, int by = 1) {
    // All four fields change before the single reading, so the recorder sees the new count, the
    // lap time and the restarted clock together. The closed lap takes the new count as its number:
    // 0 to 1 closes lap 1.
    g.completedLaps += by;
    g.iLastTime = last_ms;
    g.iCurrentTime = 0;
    g.normalizedCarPosition = 0;
    read();
  }
  void lap() {
    drive(0, lap_ms);
    cross(lap_ms);
  }
  // ASSERT_TRUE returns only from this function. After a timeout the test is marked failed but its
  // caller carries on.
  void settle() { ASSERT_TRUE(rec->wait_idle(10)); }
  // Waits first, so a lap that has just been closed is already in the list.
  Record sessions() {
    settle();
    return rec->sessions()["sessions"];
  }
  // Directory order is unspecified, hence the sort. Digits sort before "_", so stamped session
  // files come first, oldest at the front, and "_index" follows them. Throws if the folder does
  // not exist.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "telemetry"))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A missing file gives null and broken text gives a discarded value instead of an exception.
// Neither is an object, so one is_object() check covers both.
Record file_json(const fs::path& p) {
  auto raw = base::read_file(p);
  if (!raw) return nullptr;
  return Record::parse(*raw, nullptr, false);
}

}  // namespace

TEST(Slug, FollowsTheNameRule) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A run of other characters becomes one dash, but dashes already there are not merged: "a-_b"
  // gives "a--b". Outer dashes go before the cut to 40 characters, so a leading "_" costs none of
  // the 40 digits. Nothing is trimmed after the cut: 39 digits and "-x" keep their dash at the
  // end. If nothing is left, the result is "x".
  const Case cases[] = {
      {"monza", "monza"},
      {"Spa Francorchamps", "Spa-Francorchamps"},
      {"a__b", "a-b"},
      {"--a--", "a"},
      {"a-_b", "a--b"},
      {"", "x"},
      {"___", "x"},
      {"Нюрбург", "x"},
      {"Ёa", "a"},
      {"0123456789012345678901234567890123456789xyz", "0123456789012345678901234567890123456789"},
      {"_0123456789012345678901234567890123456789-", "0123456789012345678901234567890123456789"},
      {"012345678901234567890123456789012345678-x", "012345678901234567890123456789012345678-"}};
  for (const auto& c : cases) EXPECT_EQ(overlay::telemetry::slug(c.in), c.want) << c.in;
}

// Taken together, the cases fix the hook rules: geometry needs a lap with a time and no pit lane,
// and the lap hook needs the lap to be valid as well. A lap that reaches neither can still be
// stored.
TEST(Recorder, ScriptedReadingsMakeTheRightLaps) {
  struct Want {
    int64_t n;
    std::optional<int64_t> ms;
    bool valid, pit;
  };
  struct Case {
    const char* name;
    std::function<void(Rig&)> script;
    std::vector<Want> laps;  // over every file, oldest first
    size_t files;
    std::vector<int64_t> geometry;  // lap numbers that reached each hook
    std::vector<int64_t> best;
  };
  const std::vector<Case> cases = {
      {"a clean lap from the line reaches both hooks",
       [](Rig& r) { r.lap(); },
       {{1, 60000, true, false}},
       1,
       {1},
       {1}},
      {"a session that starts mid-lap drops its first lap",
       [](Rig& r) {
         // The first reading is already 30 s into the lap, so its start was never seen. The lap is
         // dropped although it gets a proper time at the line, and the next one is number 2.
         r.drive(30000, 60000);
         r.cross(60000);
         r.lap();
       },
       {{2, 60000, true, false}},
       1,
       {2},
       {2}},
      {"a count rising by 2 closes no lap",
       [](Rig& r) {
         r.drive(0, 60000);
         // The count goes from 0 to 2, so the readings cannot be tied to one lap. The following
         // lap ends at 3 and is stored under that number.
         r.cross(60000, 2);
         r.lap();
       },
       {{3, 60000, true, false}},
       1,
       {3},
       {3}},
      {"a count that falls starts a new session with a new file",
       [](Rig& r) {
         r.lap();
         r.drive(0, 30000);
         // The count falls from 1 to 0 halfway round. The half lap is lost, and the next full lap
         // is number 1 again, in a second file.
         r.g.completedLaps = 0;
         r.g.iCurrentTime = 0;
         r.read();
         r.lap();
       },
       {{1, 60000, true, false}, {1, 60000, true, false}},
       2,
       {1, 1},
       {1, 1}},
      {"the lap clock restarting just before the line closes the set-aside lap",
       [](Rig& r) {
         r.drive(0, 60000);
         r.g.isValidLap = 0;  // the fresh buffer is invalid, the set-aside one is not
         // Sixty readings are 1 s, within the 1.5 s limit. The lap clock has restarted while the
         // count has not risen, and a valid result proves the set-aside buffer was used, since
         // each fresh reading is invalid.
         for (int i = 0; i < 60; ++i) {
           r.g.iCurrentTime = i * 16;
           r.read();
         }
         r.cross(60000);
         r.g.isValidLap = 1;
       },
       {{1, 60000, true, false}},
       1,
       {1},
       {1}},
      {"a set-aside buffer older than 1.5 s is not taken",
       [](Rig& r) {
         r.drive(0, 60000);
         r.g.isValidLap = 0;
         // Now 120 readings, or 2 s, pass before the count rises. The fresh buffer is stored
         // instead: it has enough samples to be kept, takes the 60000 ms and is invalid, so only
         // geometry hears of it.
         for (int i = 0; i < 120; ++i) {
           r.g.iCurrentTime = i * 16;
           r.read();
         }
         r.cross(60000);
         r.g.isValidLap = 1;
       },
       {{1, 60000, false, false}},
       1,
       {1},
       {}},
      {"iLastTime of 0 is no time and reaches no hook",
       [](Rig& r) {
         r.drive(0, 60000);
         r.cross(0);
       },
       {{1, std::nullopt, true, false}},
       1,
       {},
       {}},
      {"a negative iLastTime is no time",
       [](Rig& r) {
         r.drive(0, 60000);
         r.cross(-5);
       },
       {{1, std::nullopt, true, false}},
       1,
       {},
       {}},
      {"an iLastTime of an hour is no time",
       [](Rig& r) {
         r.drive(0, 60000);
         // The limit itself is already refused. The lap is still stored, with a null time.
         r.cross(3600000);
       },
       {{1, std::nullopt, true, false}},
       1,
       {},
       {}},
      {"a lap that touched the pit lane is stored with pit and reaches no hook",
       [](Rig& r) {
         r.drive(0, 30000);
         // One second in the pit lane marks the whole lap: leaving it again does not clear the
         // flag.
         r.g.isInPitLane = 1;
         r.drive(30000, 31000);
         r.g.isInPitLane = 0;
         r.drive(31000, 60000);
         r.cross(60000);
       },
       {{1, 60000, true, true}},
       1,
       {},
       {}},
      {"an invalid timed lap is geometry only",
       [](Rig& r) {
         r.drive(0, 30000);
         // About six readings are invalid, and the lap stays invalid although the flag is back to
         // 1 at the line.
         r.g.isValidLap = 0;
         r.drive(30000, 30100);
         r.g.isValidLap = 1;
         r.drive(30100, 60000);
         r.cross(60000);
       },
       {{1, 60000, false, false}},
       1,
       {1},
       {}},
      {"a lap of fewer than 20 samples is dropped",
       [](Rig& r) {
         // 600 ms is 36 readings and, at 20 samples a second, about 12 samples. With no lap to
         // store, no session file is made either.
         r.lap_ms = 600;
         r.drive(0, 600);
         r.cross(600);
       },
       {},
       0,
       {},
       {}},
  };
  for (const auto& c : cases) {
    Rig r;
    c.script(r);
    Record list = r.sessions();
    std::vector<Want> got;
    // The list is newest first, so it is walked backwards to match the order of the expected laps.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      Record f = file_json(r.dir / "telemetry" / (*it)["id"].get<std::string>());
      ASSERT_TRUE(f.is_object()) << c.name;
      for (const Record& l : f["laps"]) {
        got.push_back(
            {l["n"].get<int64_t>(),
             l["ms"].is_null() ? std::nullopt : std::optional<int64_t>(l["ms"].get<int64_t>()),
             l["valid"].get<bool>(), l["pit"].get<bool>()});
        // Holds for every stored lap whatever the script: at least 20 samples, the first of them
        // within 2 s of the line.
        EXPECT_GE(l["samples"].size(), 20u) << c.name;
        EXPECT_LE(l["samples"][0]["t"].get<int64_t>(), 2000) << c.name;
      }
    }
    EXPECT_EQ(list.size(), c.files) << c.name;
    ASSERT_EQ(got.size(), c.laps.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].n, c.laps[i].n) << c.name;
      EXPECT_EQ(got[i].ms, c.laps[i].ms) << c.name;
      EXPECT_EQ(got[i].valid, c.laps[i].valid) << c.name;
      EXPECT_EQ(got[i].pit, c.laps[i].pit) << c.name;
    }
    std::lock_guard<std::mutex> lk(r.mu);
    std::vector<int64_t> geo, best;
    for (const auto& h : r.geometry) geo.push_back(h.n);
    for (const auto& h : r.laps) best.push_back(h.n);
    EXPECT_EQ(geo, c.geometry) << c.name;
    EXPECT_EQ(best, c.best) << c.name;
    // The message after << is evaluated only when the check fails, so front() is never called on
    // an empty vector.
    EXPECT_TRUE(r.logged.empty()) << c.name << ": " << r.logged.front();
  }
}

TEST(Recorder, SessionFileAndIndexHaveTheirExactForm) {
  Rig r;
  r.lap_ms = 2000;
  r.lap();
  r.g.isValidLap = 0;
  r.lap();
  r.settle();
  const std::string stamp = base::format_local_time(1.7e9 + 1.0 / 60, "%Y%m%d-%H%M%S");
  const std::string name = stamp + "_monza_ferrari-296-gt3_RACE.json";
  // The car is slugged only for the file name: ferrari_296_gt3 becomes ferrari-296-gt3 here but
  // keeps its underscores inside the file.
  ASSERT_EQ(r.files(), (std::vector<std::string>{name, "_index"}));
  const std::string bytes = *base::read_file(r.dir / "telemetry" / name);
  const std::string started = base::format_local_time(1.7e9 + 1.0 / 60, "%Y-%m-%dT%H:%M:%S");
  const std::string head =
      R"({"track":"monza","car":"ferrari_296_gt3","session":"RACE","started":")" + started +
      R"(","len":5793.0,"driver":"Иван Петров","laps":[)";
  ASSERT_EQ(bytes.substr(0, head.size()), head);
  EXPECT_TRUE(
      bytes.substr(head.size())
          .starts_with(
              R"({"n":1,"ms":2000,"valid":true,"pit":false,"samples":[{"t":0,"s":0.0,"v":200.0,)"))
      << bytes.substr(head.size(), 100);
  // Page values change on the way in: gear 5 is written as 4, speed 200.04 as 200.0 and x 10.125
  // as 10.12.
  EXPECT_NE(bytes.find(R"("g":0.5,"b":0.0,"gr":4,"st":0.0,"x":10.12,"z":-20.5},)"),
            std::string::npos);
  // Compact, keys in order, numbers in their shortest form: a dump of the parse is the file.
  Record parsed = Record::parse(bytes);
  EXPECT_EQ(parsed.dump(), bytes);
  ASSERT_EQ(parsed["laps"].size(), 2u);
  EXPECT_EQ(parsed["laps"][1]["valid"], false);
  // Readings 60 times a second, samples 20 times: a lap of 2 s holds 40.
  EXPECT_EQ(parsed["laps"][0]["samples"].size(), 40u);

  const std::string index = *base::read_file(r.dir / "telemetry" / "_index");
  // An index entry repeats the file's header and its laps without their samples.
  EXPECT_EQ(
      index,
      "{\"" + name + R"(":{"track":"monza","car":"ferrari_296_gt3","session":"RACE","started":")" +
          started +
          R"(","len":5793.0,"driver":"Иван Петров","laps":[{"n":1,"ms":2000,"valid":true,"pit":false},{"n":2,"ms":2000,"valid":false,"pit":false}]}})");
  Record list = r.rec->sessions()["sessions"];
  ASSERT_EQ(list.size(), 1u);
  // A list entry is the index entry with the file name added as id.
  Record want = Record::parse(index)[name];
  want["id"] = name;
  EXPECT_EQ(list[0], want);
}

TEST(Recorder, NoStaticPageAndNoOwnSlotStillRecord) {
  Rig r;
  r.with_static = false;
  // Slot 1 still holds car 7, but with no active cars it must not be searched. The position is
  // then null, not 0, which would be a real point on the map.
  r.g.activeCars = 0;
  r.lap_ms = 2000;
  r.lap();
  r.settle();
  const auto files = r.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].ends_with("_x_x_RACE.json")) << files[0];
  Record f = file_json(r.dir / "telemetry" / files[0]);
  EXPECT_EQ(f["driver"], "");
  // Compared as text, because 0 and 0.0 are equal as numbers: an unknown length is written as a
  // whole 0.
  EXPECT_EQ(f["len"].dump(), "0");
  EXPECT_EQ(f["laps"][0]["samples"][0]["x"], nullptr);
  EXPECT_EQ(f["laps"][0]["samples"][0]["z"], nullptr);
}

TEST(Recorder, TheHundredAndFirstLapOpensAFileStampedNow) {
  Rig r;
  // Short laps keep the loop quick, yet 1.5 s still gives about 30 samples, above the minimum of
  // 20.
  r.lap_ms = 1500;
  for (int i = 0; i < 101; ++i) r.lap();
  r.settle();
  const auto files = r.files();
  ASSERT_EQ(files.size(), 3u);
  const std::string first = base::format_local_time(1.7e9 + 1.0 / 60, "%Y%m%d-%H%M%S");
  EXPECT_EQ(files[0].substr(0, 15), first);
  Record a = file_json(r.dir / "telemetry" / files[0]);
  Record b = file_json(r.dir / "telemetry" / files[1]);
  ASSERT_EQ(a["laps"].size(), 100u);
  ASSERT_EQ(b["laps"].size(), 1u);
  EXPECT_EQ(b["laps"][0]["n"], 101);
  // The follow-on file carries the time it was opened: a hundred laps of 1.5 s later.
  EXPECT_GT(files[1].substr(0, 15), files[0].substr(0, 15));
  EXPECT_NE(b["started"], a["started"]);
  Record index = Record::parse(*base::read_file(r.dir / "telemetry" / "_index"));
  EXPECT_EQ(index[files[0]]["laps"].size(), 100u);
  EXPECT_EQ(index[files[1]]["laps"].size(), 1u);
}

TEST(Recorder, RetentionKeepsFiftyOwnFilesAndNeverForeignOnes) {
  Rig r;
  const fs::path dir = r.dir / "telemetry";
  fs::create_directories(dir);
  // Has no session, started, len or pit, so the list must fill them in: empty text, 0 and false.
  const std::string foreign =
      R"({"track":"spa","car":"bmw","laps":[{"n":4,"ms":99000,"valid":true}]})";
  ASSERT_TRUE(base::write_file_atomic(dir / "mine.json", foreign));
  ASSERT_TRUE(base::write_file_atomic(dir / "broken.json", "{"));
  for (int i = 0; i < 50; ++i) {
    char name[64];
    // These names have the form of the recorder's own files and an older stamp than the lap driven
    // below, so they are first in line for removal.
    std::snprintf(name, sizeof name, "20200101-0000%02d_t_c_RACE.json", i);
    ASSERT_TRUE(base::write_file_atomic(dir / name, R"({"track":"t","car":"c","laps":[]})"));
  }
  Record before = r.sessions();
  EXPECT_EQ(before.size(), 51u);  // the broken file is left out
  Record mine = before[0];        // "m" sorts after the digits of the stamps
  EXPECT_EQ(mine, Record::parse(R"({"track":"spa","car":"bmw","session":"","started":"","len":0,
                                    "laps":[{"n":4,"ms":99000,"valid":true,"pit":false}],"id":"mine.json"})"));
  r.lap_ms = 2000;
  r.lap();
  r.settle();
  const auto files = r.files();
  // The new file makes 51 own files, so exactly one goes, the oldest by name. mine.json and
  // broken.json neither count towards the fifty nor get removed.
  EXPECT_EQ(std::count(files.begin(), files.end(), "20200101-000000_t_c_RACE.json"), 0);
  EXPECT_EQ(std::count(files.begin(), files.end(), "20200101-000001_t_c_RACE.json"), 1);
  EXPECT_EQ(std::count(files.begin(), files.end(), "mine.json"), 1);
  EXPECT_EQ(std::count(files.begin(), files.end(), "broken.json"), 1);
  Record index = Record::parse(*base::read_file(dir / "_index"));
  EXPECT_FALSE(index.contains("20200101-000000_t_c_RACE.json"));
  EXPECT_TRUE(index.contains("mine.json"));  // listed once, so the index learned it
  EXPECT_EQ(r.rec->sessions()["sessions"].size(), 51u);
}

// A session file that does not read is named in the log once, with what is wrong, and left
// out of the list; when retention comes to remove it, its bytes are kept as <name>.bad first.
// A broken index is named and kept the same way before the first write over it.
TEST(Recorder, BrokenSessionFileAndIndexAreReportedAndKept) {
  Rig r;
  const fs::path dir = r.dir / "telemetry";
  fs::create_directories(dir);
  // Has the own-file form and sorts before the 2020 names, so retention reaches it first.
  const std::string broken_name = "20190101-000000_t_c_RACE.json";
  const std::string broken = R"({"track":"t","car":"c","laps":[{"n":1,"ms":9)";
  ASSERT_TRUE(base::write_file_atomic(dir / broken_name, broken));
  ASSERT_TRUE(base::write_file_atomic(dir / "_index", "{\"20190101"));
  for (int i = 0; i < 50; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "20200101-0000%02d_t_c_RACE.json", i);
    ASSERT_TRUE(base::write_file_atomic(dir / name, R"({"track":"t","car":"c","laps":[]})"));
  }
  EXPECT_EQ(r.sessions().size(), 50u);
  EXPECT_EQ(r.rec->sessions()["sessions"].size(), 50u);
  // The prefix ends with a blank after the full path, so a line about "_index.bad" is not counted
  // for "_index". Copies are returned because the lock is released on the way out.
  auto logged = [&](const std::string& file) {
    std::lock_guard<std::mutex> lk(r.mu);
    std::vector<std::string> out;
    for (const std::string& l : r.logged)
      if (l.starts_with("Файл " + (dir / file).string() + " ")) out.push_back(l);
    return out;
  };
  ASSERT_EQ(logged(broken_name).size(), 1u);  // once, however often the list is asked for
  EXPECT_NE(logged(broken_name)[0].find("испорчен: не JSON"), std::string::npos)
      << logged(broken_name)[0];
  ASSERT_EQ(logged("_index").size(), 1u);
  // Listing only reports the broken file. Its bytes stay as they were.
  EXPECT_EQ(*base::read_file(dir / broken_name), broken);

  r.lap_ms = 2000;
  r.lap();
  r.settle();
  EXPECT_FALSE(fs::exists(dir / broken_name));  // the oldest of 51 own files
  // The fallback text makes a missing copy fail the comparison instead of dereferencing an empty
  // optional.
  EXPECT_EQ(base::read_file(dir / (broken_name + ".bad")).value_or("<missing>"), broken);
  EXPECT_EQ(base::read_file(dir / "_index.bad").value_or("<missing>"), "{\"20190101");
  EXPECT_TRUE(Record::parse(*base::read_file(dir / "_index")).is_object());
  // Fifty files from 2020, the broken one and the new one make 52, so two have to go: 49 old ones
  // and the new one remain.
  EXPECT_EQ(r.rec->sessions()["sessions"].size(), 50u);
}

TEST(Recorder, AFailedWriteKeepsTheLapForTheNextOne) {
  Rig r;
  r.lap_ms = 2000;
  // A file where the folder should be: nothing can be written.
  ASSERT_TRUE(base::write_file_atomic(r.dir / "telemetry", "x"));
  r.lap();
  r.settle();
  {
    std::lock_guard<std::mutex> lk(r.mu);
    ASSERT_EQ(r.logged.size(), 1u);
    EXPECT_TRUE(r.logged[0].starts_with("Телеметрия не сохранена: ")) << r.logged[0];
    EXPECT_EQ(r.laps.size(), 1u);  // the hooks run even so
  }
  // With the plain file gone the folder can be created. The next write must then carry both laps,
  // the one that failed first.
  fs::remove(r.dir / "telemetry");
  r.lap();
  r.settle();
  Record list = r.rec->sessions()["sessions"];
  ASSERT_EQ(list.size(), 1u);
  Record f = file_json(r.dir / "telemetry" / list[0]["id"].get<std::string>());
  ASSERT_EQ(f["laps"].size(), 2u);
  EXPECT_EQ(f["laps"][0]["n"], 1);
}

TEST(Recorder, AFailingHookIsLoggedAndTheOtherStillRuns) {
  Rig r;
  // Replaces the hook installed by Rig before any lap is driven, so geometry stays empty and only
  // the lap hook records.
  r.rec->set_on_geometry(
      [](const TeleSession&, const LapRecord&) { throw std::runtime_error("boom"); });
  r.lap_ms = 2000;
  r.lap();
  r.settle();
  std::lock_guard<std::mutex> lk(r.mu);
  EXPECT_EQ(r.logged, std::vector<std::string>{"Карта трассы не обновлена: boom"});
  EXPECT_EQ(r.laps.size(), 1u);
}

TEST(Recorder, PathOfRefusesWhatIsNotASessionFile) {
  Rig r;
  r.lap_ms = 2000;
  r.lap();
  r.settle();
  const fs::path dir = r.dir / "telemetry";
  const std::string id = r.files()[0];
  fs::create_directories(dir / "folder.json");
  // The target exists and holds good JSON, so the two "outside" names and the link are refused for
  // their form or kind, not because nothing is there.
  ASSERT_TRUE(base::write_file_atomic(r.dir / "outside.json", "{}"));
  fs::create_symlink(r.dir / "outside.json", dir / "link.json");
  ASSERT_TRUE(base::write_file_atomic(dir / ".hidden.json", "{}"));
  ASSERT_TRUE(base::write_file_atomic(dir / "plain.json", "{}"));
  struct Case {
    std::string id;
    bool found;
  };
  // A name need not follow the stamp form: plain.json is found. The trailing newline checks that
  // the whole name is matched, and ".json" that something must stand before the extension.
  const Case cases[] = {{id, true},
                        {"plain.json", true},
                        {".hidden.json", false},
                        {"../outside.json", false},
                        {"..\\outside.json", false},
                        {"a/b.json", false},
                        {"_index", false},
                        {"plain.json\n", false},
                        {"folder.json", false},
                        {"link.json", false},
                        {"missing.json", false},
                        {".json", false},
                        {"", false}};
  for (const auto& c : cases) {
    auto p = r.rec->path_of(c.id);
    EXPECT_EQ(p.has_value(), c.found) << c.id;
    if (p) {
      EXPECT_EQ(p->filename().string(), c.id);
    }
  }
}

TEST(Recorder, LapsDrivenByThePageWriterThroughTheReader) {
  // Five laps of 4 s: lap 2 invalid, lap 3 ends in the pit lane and lap 4 leaves it; two other
  // cars share the track. The recorder reads the pages as the pilot loop does.
  std::string error;
  auto script = tools::ShmWriter::parse_script(
      R"({"t": 0, "laps": {"lap_ms": [4000], "laps": 5, "invalid": [2], "pit": 3, "cars": 2, "spread_m": 2, "player_slot": 1}})",
      error);
  ASSERT_TRUE(script) << error;
  EXPECT_FALSE(tools::ShmWriter::parse_script(R"({"laps": {"lap_ms": [10]}})", error));
  EXPECT_EQ(error, "line 1: laps: lap_ms must hold lap times of 1000 to 3600000 ms");
  EXPECT_FALSE(tools::ShmWriter::parse_script(R"({"laps": {"speed": 1}})", error));

  kvtest::ShmPages pages;
  shm::Reader reader(pages.prefix());
  kvtest::TempDir dir;
  base::FakeClock clock;
  Recorder rec(dir / "telemetry", base::no_log(), clock);
  std::vector<int64_t> geometry, best;
  std::mutex mu;
  rec.set_on_geometry([&](const TeleSession&, const LapRecord& l) {
    std::lock_guard<std::mutex> lk(mu);
    geometry.push_back(l.n);
  });
  rec.set_on_lap([&](const TeleSession&, const LapRecord& l) {
    std::lock_guard<std::mutex> lk(mu);
    best.push_back(l.n);
  });
  double t = 0;
  for (const auto& step : *script) {
    ASSERT_FALSE(pages.apply(step));
    // Only a graphics step counts as a reading. By the first one the other two pages must be
    // readable too, or the assertion below fails.
    if (step.page != "graphics") continue;
    // Moves the fake clock by the script's own time step, so the recorder's clock and the lap
    // times on the page agree.
    clock.advance(step.t - t);
    t = step.t;
    auto g = reader.graphics();
    auto p = reader.physics();
    auto s = reader.static_page();
    ASSERT_TRUE(g && p && s);
    rec.tick(*g, *p, &*s, "RACE");
  }
  // The hook vectors are compared below without the lock, which relies on this wait.
  ASSERT_TRUE(rec.wait_idle(10));
  Record list = rec.sessions()["sessions"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["track"], "monza");
  EXPECT_EQ(list[0]["len"], 1200.0);
  EXPECT_EQ(list[0]["driver"], "Иван Петров");
  // Lap 3 enters the pit lane and lap 4 leaves it, so both carry pit and neither reaches a hook,
  // although both are valid and timed.
  EXPECT_EQ(list[0]["laps"], Record::parse(R"([{"n":1,"ms":4000,"valid":true,"pit":false},
      {"n":2,"ms":4000,"valid":false,"pit":false},{"n":3,"ms":4000,"valid":true,"pit":true},
      {"n":4,"ms":4000,"valid":true,"pit":true},{"n":5,"ms":4000,"valid":true,"pit":false}])"));
  EXPECT_EQ(geometry, (std::vector<int64_t>{1, 2, 5}));
  EXPECT_EQ(best, (std::vector<int64_t>{1, 5}));
  // The own car's slot (1) gives its world position on the drawn track.
  Record f = file_json(dir / "telemetry" / list[0]["id"].get<std::string>());
  const Record& first = f["laps"][0]["samples"][10];
  tools::ShmWriter::LapPlan plan;
  // The sample's own s is put back through the writer's track formula. The tolerance of 0.5 leaves
  // room for the rounding of the stored values.
  const auto want = tools::ShmWriter::track_point(plan, first["s"].get<double>(), 0);
  EXPECT_NEAR(first["x"].get<double>(), want[0], 0.5);
  EXPECT_NEAR(first["z"].get<double>(), want[1], 0.5);
}

TEST(Recorder, ALapStillQueuedWhenTheRecorderStopsIsWritten) {
  Rig r;
  r.lap_ms = 2000;
  r.lap();
  r.rec.reset();  // no wait: the writer finishes its queue before it is joined
  // The recorder is gone, so the folder is read directly: settle() and sessions() would use a null
  // pointer. The two files are the session and the index.
  EXPECT_EQ(r.files().size(), 2u);
  std::lock_guard<std::mutex> lk(r.mu);
  EXPECT_EQ(r.laps.size(), 1u);
}
