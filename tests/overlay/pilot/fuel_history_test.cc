#include "overlay/pilot/fuel_history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/kept_json.h"
#include "base/platform/file_lock.h"
#include "tests/temp_dir.h"

using overlay::FuelHistory;
using overlay::FuelStats;
using overlay::Record;

namespace {

struct History {
  kvtest::TempDir dir;
  base::FakeClock clock{1000.0, 1.7e9};
  std::vector<std::string> logged;
  std::filesystem::path file() const { return dir / "fuel_history.json"; }
  void write(const std::string& text) const { ASSERT_TRUE(base::write_file_atomic(file(), text)); }
  FuelHistory open() {
    return FuelHistory(
        file(), [this](const std::string& l) { logged.push_back(l); }, clock);
  }
};

}  // namespace

TEST(FuelHistory, LoadKeepsOnlyWellFormedEntriesAndLaps) {
  History h;
  h.write(R"({"combos":[
    {"car":"a","track":"t","updated":"2026-01-01T10:00:00","laps":[{"fuel":2.5,"ms":90000,"x":1},{"fuel":"2"},7]},
    {"car":"","track":"t","laps":[{"fuel":1}]},
    {"car":"b","track":"t","updated":5,"laps":[{"fuel":3,"ms":null}]},
    {"car":"c","track":"t","laps":[{"ms":1}]},
    {"car":"d","track":"t","laps":"none"},
    {"car":"a","track":"t","updated":"2026-01-02T10:00:00","laps":[{"fuel":2.25,"ms":91000,"x":1}]}]})");
  FuelHistory fh = h.open();
  // "a" came twice: the later one replaces the first in its place; "c" has no lap with a fuel.
  Record api = fh.api(nullptr);
  ASSERT_EQ(api["combos"].size(), 2u) << api.dump();
  EXPECT_EQ(api["combos"][0]["car"], "a");
  EXPECT_EQ(api["combos"][0]["fuel"], 2.25);
  // An `updated` that is not a text reads as "" and sorts last instead of breaking the sort.
  EXPECT_EQ(api["combos"][1]["car"], "b");
  EXPECT_EQ(api["combos"][1]["updated"], "");
  EXPECT_FALSE(fh.stats("c", "t"));
  EXPECT_FALSE(fh.stats("A", "t"));  // matched exactly
  // A lap's other keys survive the next write; "c" is written back with no laps.
  fh.add("b", "t", 3.0, 95000);
  Record file = Record::parse(*base::read_file(h.file()));
  EXPECT_EQ(file["combos"][0]["laps"][0], (Record{{"fuel", 2.25}, {"ms", 91000}, {"x", 1}}));
  EXPECT_EQ(file["combos"][2]["car"], "c");
  EXPECT_EQ(file["combos"][2]["laps"], Record::array());
  EXPECT_TRUE(h.logged.empty());
}

// A file that does not read as a history starts empty; one that is no history at all is
// reported and kept as fuel_history.json.bad before the first lap rewrites it.
TEST(FuelHistory, BadFilesStartEmptyAndTheBrokenOnesAreKept) {
  struct Case {
    const char* text;
    bool broken;
  };
  for (const Case& c : {Case{"", true}, Case{"not json", true}, Case{"[]", true},
                        Case{R"({"combos":{}})", true}, Case{R"({"combos":[1,"x"]})", false}}) {
    History h;
    h.write(c.text);
    FuelHistory fh = h.open();
    EXPECT_EQ(fh.api("cur"), (Record{{"combos", Record::array()}, {"current", "cur"}})) << c.text;
    EXPECT_EQ(h.logged.size(), c.broken ? 1u : 0u) << c.text;
    fh.add("car", "track", 2.5, 90000);
    const std::filesystem::path bad = h.file().string() + ".bad";
    EXPECT_EQ(std::filesystem::exists(bad), c.broken) << c.text;
    if (c.broken) {
      EXPECT_EQ(*base::read_file(bad), c.text);
    }
  }
}

TEST(FuelHistory, AddRoundsKeepsTheNewestLapsAndSurvivesAReload) {
  History h;
  {
    FuelHistory fh = h.open();
    fh.add("", "monza", 2.0, 1);  // no car: nothing
    for (int i = 0; i < 201; ++i) fh.add("ferrari_296_gt3", "monza", 2.0 + i / 1000.0, 100000 + i);
    fh.add("ferrari_296_gt3", "monza", 2.80049, std::nullopt);
    auto s = fh.stats("ferrari_296_gt3", "monza");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->laps, 200);
  }
  const std::string text = *base::read_file(h.file());
  EXPECT_EQ(text.find(' '), std::string::npos);  // compact
  Record file = Record::parse(text);
  const Record& laps = file["combos"][0]["laps"];
  ASSERT_EQ(laps.size(), 200u);
  EXPECT_EQ(laps[0]["ms"], 100002);  // the two oldest went
  EXPECT_EQ(laps[199], (Record{{"fuel", 2.8}, {"ms", nullptr}, {"at", laps[199]["at"]}}));
  EXPECT_EQ(file["combos"][0]["updated"], laps[199]["at"]);

  FuelHistory again = h.open();
  auto s = again.stats("ferrari_296_gt3", "monza");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->laps, 200);
}

TEST(FuelHistory, SummaryAveragesTheLastTenLaps) {
  History h;
  FuelHistory fh = h.open();
  for (int i = 0; i < 5; ++i) fh.add("a", "t", 9.0, 50000);  // pushed out of the last 10
  for (int i = 0; i < 7; ++i) fh.add("a", "t", 2.0, std::nullopt);
  fh.add("a", "t", 3.0, 90000);
  fh.add("a", "t", 3.0, 91000);
  fh.add("a", "t", 2.9995, 92001);
  // Stored rounded to 3 decimals (2.9995 is just below, so 2.999). The last 10: seven 2.0,
  // 3.0, 3.0 and 2.999 -> 2.2999 -> 2.3; their times 90000, 91000, 92001.
  EXPECT_EQ(fh.stats("a", "t"), (FuelStats{15, 2.3, 91000}));
  fh.add("a", "t", 2.0, 93000);
  // An even count: the mean of the middle two, 91500.5, rounded half to even.
  EXPECT_EQ(fh.stats("a", "t")->lap, 91500);
  fh.add("b", "t", 2.0, std::nullopt);
  EXPECT_EQ(fh.stats("b", "t"), (FuelStats{1, 2.0, std::nullopt}));
}

TEST(FuelHistory, ApiListsNewestFirstAndEqualTimesInTableOrder) {
  History h;
  FuelHistory fh = h.open();
  fh.add("a", "t", 2.0, 1000);
  h.clock.advance(5);
  fh.add("b", "t", 2.0, 1000);
  fh.add("c", "t", 2.0, 1000);  // same second as b
  Record api = fh.api({{"car", "x"}, {"track", "y"}});
  std::vector<std::string> cars;
  for (const auto& row : api["combos"]) cars.push_back(row["car"]);
  EXPECT_EQ(cars, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(api["combos"][0].dump(),
            R"({"car":"b","track":"t","laps":1,"fuel":2.0,"lap":1000,"updated":")" +
                api["combos"][0]["updated"].get<std::string>() + "\"}");
  EXPECT_EQ(api["current"]["car"], "x");
}

TEST(FuelHistory, FailedWriteIsLoggedAndTheLapWrittenLater) {
  History h;
  FuelHistory fh = h.open();
  // A folder where the file should be: the rename over it fails, whoever runs the test.
  std::filesystem::create_directory(h.file());
  fh.add("a", "t", 2.0, 1000);
  ASSERT_EQ(h.logged.size(), 1u);
  EXPECT_EQ(h.logged[0].rfind("История расхода не сохранена: ", 0), 0u) << h.logged[0];
  EXPECT_EQ(fh.stats("a", "t")->laps, 1);
  std::filesystem::remove(h.file());
  fh.add("a", "t", 2.0, 1000);
  EXPECT_EQ(Record::parse(*base::read_file(h.file()))["combos"][0]["laps"].size(), 2u);
}

// Two pilot servers on other ports share the file: each lap goes over what the other wrote,
// and each holds the other's laps after its own next lap.
TEST(FuelHistory, TwoWritersOfOneFileKeepEachOthersLaps) {
  History h;
  FuelHistory a = h.open(), b = h.open();
  a.add("ferrari_296_gt3", "monza", 2.5, 100000);
  b.add("bmw_m4_gt3", "spa", 3.1, 140000);
  a.add("ferrari_296_gt3", "monza", 2.6, 100500);
  b.add("ferrari_296_gt3", "monza", 2.7, 101000);
  for (FuelHistory* fh : {&a, &b}) {
    auto ferrari = fh->stats("ferrari_296_gt3", "monza");
    ASSERT_TRUE(ferrari);
    EXPECT_EQ(fh == &a ? 2 : 3, ferrari->laps);
  }
  FuelHistory again = h.open();
  EXPECT_EQ(again.stats("ferrari_296_gt3", "monza")->laps, 3);
  EXPECT_EQ(again.stats("bmw_m4_gt3", "spa")->laps, 1);
}

// Two pilot servers on one data folder read the same game, so both measure each lap: the one
// that adds it second finds it among the laps the other added (the same time, an `at` at most
// three seconds off; the fuel as each read it) and does not add it again.
TEST(FuelHistory, ALapTheOtherWriterAlreadyAddedIsNotAddedAgain) {
  struct Case {
    const char* name;
    double fuel;                // as the second writer measured it
    std::optional<int64_t> ms;  // the first writer's lap has 100000
    double later_s;             // the second writer's clock ahead of the first's
    std::size_t laps;           // laps in the file after both
  };
  const std::vector<Case> cases = {
      {"the same lap", 2.5, 100000, 0, 1},
      {"the fuel read a frame apart", 2.504, 100000, 0, 1},
      {"a second later", 2.5, 100000, 1, 1},
      {"three seconds later", 2.5, 100000, 3, 1},
      {"four seconds later", 2.5, 100000, 4, 2},
      {"three seconds earlier", 2.5, 100000, -3, 1},
      {"another lap time", 2.5, 100001, 0, 2},
      {"without a lap time", 2.5, std::nullopt, 0, 2},
  };
  for (const Case& c : cases) {
    History h;
    base::FakeClock other{1000.0, 1.7e9 + c.later_s};
    FuelHistory a = h.open();
    FuelHistory b(
        h.file(), [&h](const std::string& l) { h.logged.push_back(l); }, other);
    a.add("ferrari_296_gt3", "monza", 2.5, 100000);
    b.add("ferrari_296_gt3", "monza", c.fuel, c.ms);
    const Record file = Record::parse(*base::read_file(h.file()));
    EXPECT_EQ(file["combos"][0]["laps"].size(), c.laps) << c.name << ": " << file.dump();
    EXPECT_EQ(b.stats("ferrari_296_gt3", "monza")->laps, static_cast<int64_t>(c.laps)) << c.name;
    EXPECT_TRUE(h.logged.empty()) << c.name;
  }
  // Laps without a time are one lap when both lack it.
  History h;
  FuelHistory a = h.open(), b = h.open();
  a.add("a", "t", 2.5, std::nullopt);
  b.add("a", "t", 2.5, std::nullopt);
  EXPECT_EQ(Record::parse(*base::read_file(h.file()))["combos"][0]["laps"].size(), 1u);
  // The next lap of each goes in once too; a writer's own laps never count as the other's.
  h.clock.advance(100);
  a.add("a", "t", 2.6, 100500);
  b.add("a", "t", 2.61, 100500);
  h.clock.advance(100);
  b.add("a", "t", 2.7, 100700);
  a.add("a", "t", 2.7, 100700);
  const Record laps = Record::parse(*base::read_file(h.file()))["combos"][0]["laps"];
  ASSERT_EQ(laps.size(), 3u) << laps.dump();
  EXPECT_EQ(laps[1]["fuel"], 2.6);
  EXPECT_EQ(laps[2]["ms"], 100700);
  EXPECT_EQ(a.stats("a", "t")->laps, 3);
}

// A lap whose write failed is held until a write succeeds: when the other writer saved the
// file meanwhile, the lap goes in among its laps by its time, unless the other writer
// recorded the same lap.
TEST(FuelHistory, ALapWhoseWriteFailedSurvivesTheOtherWritersSave) {
  for (const bool other_has_it : {false, true}) {
    History h;
    FuelHistory a = h.open(), b = h.open();
    // A folder where the file should be: the rename over it fails, for both writers alike.
    std::filesystem::create_directory(h.file());
    a.add("a", "t", 2.0, 90000);
    ASSERT_EQ(h.logged.size(), 1u);
    std::filesystem::remove(h.file());
    h.clock.advance(other_has_it ? 0 : 100);
    b.add("a", "t", 2.0, other_has_it ? 90000 : 91000);
    h.clock.advance(100);
    a.add("a", "t", 2.0, 92000);
    const Record file = Record::parse(*base::read_file(h.file()));
    std::vector<int64_t> ms;
    for (const Record& lap : file["combos"][0]["laps"]) ms.push_back(lap["ms"].get<int64_t>());
    EXPECT_EQ(ms, other_has_it ? (std::vector<int64_t>{90000, 92000})
                               : (std::vector<int64_t>{90000, 91000, 92000}))
        << other_has_it << ": " << file.dump();
    h.clock.advance(100);
    a.add("a", "t", 2.0, 93000);  // written once, not again
    EXPECT_EQ(Record::parse(*base::read_file(h.file()))["combos"][0]["laps"].size(),
              other_has_it ? 3u : 4u);
  }
}

// A lock another program holds on the history never holds up the pilot loop: each lap's add
// returns while the lock is still held, its lap is held in memory, unwritten, and the busy file
// is logged once; with the lock free again the next lap writes them all, by their times among
// what another writer saved meanwhile.
TEST(FuelHistory, ALockAnotherProgramHoldsHoldsUpNoLap) {
  History h;
  FuelHistory a = h.open(), b = h.open();
  a.add("a", "t", 2.0, 90000);
  auto laps_in_file = [&h] {
    std::vector<int64_t> ms;
    const Record file = Record::parse(*base::read_file(h.file()));
    for (const Record& lap : file["combos"][0]["laps"]) ms.push_back(lap["ms"].get<int64_t>());
    return ms;
  };
  {
    auto held = base::platform::FileLock::acquire(base::KeptJsonFile::lock_file(h.file()));
    ASSERT_TRUE(held);
    h.clock.advance(100);
    a.add("a", "t", 2.1, 91000);
    h.clock.advance(100);
    a.add("a", "t", 2.2, 92000);
    // Both adds are back, and the lock is still this test's.
    ASSERT_TRUE(held->held());
    EXPECT_EQ(laps_in_file(), (std::vector<int64_t>{90000}));
    EXPECT_EQ(a.stats("a", "t")->laps, 3);
    ASSERT_EQ(h.logged.size(), 1u);
    EXPECT_TRUE(
        h.logged[0].starts_with("История расхода не сохранена: файл занят другой программой"))
        << h.logged[0];
  }
  h.clock.advance(100);
  b.add("a", "t", 2.5, 80000);
  h.clock.advance(100);
  a.add("a", "t", 2.3, 93000);
  EXPECT_EQ(laps_in_file(), (std::vector<int64_t>{90000, 91000, 92000, 80000, 93000}));
  EXPECT_EQ(h.logged.size(), 1u);
}

// A file another writer left that is no history is judged as at load: the warning names the
// file, and its bytes are kept as fuel_history.json.bad before the next lap is written over
// it; the laps held here stay. A history whose entries are all unusable is a history.
TEST(FuelHistory, AFileAnotherWriterLeftBrokenIsKeptBeforeTheNextLap) {
  struct Case {
    const char* text;
    const char* why;  // "" for a history
    std::size_t laps;
  };
  const std::vector<Case> cases = {
      {R"({"combo": []})", "испорчен: в нём нет списка combos", 2},
      {R"({"combos": {}})", "испорчен: в нём нет списка combos", 2},
      {"[]", "испорчен: не объект JSON", 2},
      {"{\"combos\": [", "испорчен: не JSON", 2},
      {R"({"combos": [1, "x"]})", "", 1},
  };
  for (const Case& c : cases) {
    History h;
    FuelHistory fh = h.open();
    fh.add("a", "t", 2.0, 90000);
    // Replaced whole, as another program writes it.
    h.write(c.text);
    h.clock.advance(100);
    fh.add("a", "t", 2.1, 91000);
    const std::filesystem::path bad = h.file().string() + ".bad";
    const std::string why = c.why;
    EXPECT_EQ(std::filesystem::exists(bad), !why.empty()) << c.text;
    if (!why.empty()) {
      EXPECT_EQ(*base::read_file(bad), c.text);
      ASSERT_FALSE(h.logged.empty()) << c.text;
      EXPECT_EQ(h.logged[0].rfind("Файл " + h.file().string() + " " + why, 0), 0u)
          << c.text << ": " << h.logged[0];
    } else {
      EXPECT_TRUE(h.logged.empty()) << c.text;
    }
    const Record file = Record::parse(*base::read_file(h.file()));
    EXPECT_EQ(file["combos"][0]["laps"].size(), c.laps) << c.text << ": " << file.dump();
  }
}
