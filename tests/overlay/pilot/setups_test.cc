/*
 * Checks the class that lists, reads and writes car setups in a tree of car / track / name.json.
 * Pure functions come first: the text layout, the values taken out of a file, and the rules for
 * names and contents. Then whole saves run on a temporary tree with a fake clock, since backup
 * names are built from the time. A save has to pass the checks on name, folders and contents
 * before anything is written, and an existing file is copied to the backups before it is replaced.
 * Links leading out of the tree must be neither followed nor listed.
 */
#include "overlay/pilot/setups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/utf8.h"
#include "tests/temp_dir.h"

using overlay::Setups;
using Json = Setups::Json;
namespace fs = std::filesystem;

namespace {

// A setups folder with one car (bmw_m4_gt3) and its monza folder, backups beside it.
struct Tree {
  // dir comes first, because the constructor and both path functions build on it. The clock
  // belongs to the tree, so a test can move the time while a Setups object is in use.
  kvtest::TempDir dir;
  base::FakeClock clock{1000.0, 1.7e9};
  fs::path root() const { return dir / "Setups"; }
  fs::path backups() const { return dir / "setup-backups"; }
  Tree() { fs::create_directories(root() / "bmw_m4_gt3" / "monza"); }
  // The root is handed over as a function that may also answer "no folder", which one test below
  // uses. The lambda keeps its own copy of the path and does not depend on the Tree. With
  // with_backups false, no backups folder is configured at all.
  Setups setups(bool with_backups = true) {
    const fs::path r = root();
    return Setups([r] { return std::optional<fs::path>(r); },
                  with_backups ? std::optional<fs::path>(backups()) : std::nullopt, clock);
  }
  // ASSERT leaves only this function when the write fails; the test itself goes on with the
  // failure recorded.
  void put(const fs::path& rel, const std::string& bytes) const {
    ASSERT_TRUE(base::write_file_atomic(root() / rel, bytes));
  }
  // A missing file gives a marker text instead of an error, so a comparison with the expected
  // contents fails and shows why.
  std::string read(const fs::path& path) const {
    auto b = base::read_file(path);
    return b ? *b : "<missing>";
  }
};

// The smallest body that save accepts, without a carName. Tests pass a different wing each time
// and later read it back to tell which version a file or a backup holds.
Json setup(int wing = 6) {
  return Json::parse(R"({"basicSetup": {"tyres": {"tyrePressure": [55, 55, 52, 52]}},
                         "advancedSetup": {"aeroBalance": {"rearWing": )" +
                     std::to_string(wing) + R"(}, "mechanicalBalance": {"brakeBias": 48}}})");
}

}  // namespace

TEST(Setups, DumpWritesAccsOwnLayout) {
  const Json s = Json::parse(
      R"({"carName": "bmw_m4_gt3", "basicSetup": {"tyres": {"tyrePressure": [55, 55, 52, 52]}},
          "advancedSetup": {"aeroBalance": {"rearWing": 6}, "mechanicalBalance": {"brakeBias": 48}}})");
  // Lines end in CR LF and are indented with tabs. An object opens on a line of its own below its
  // key, while a list of plain values stays on the key's line with spaces inside the brackets. The
  // text ends with a line break.
  const std::string want =
      "{\r\n"
      "\t\"carName\": \"bmw_m4_gt3\",\r\n"
      "\t\"basicSetup\":\r\n"
      "\t{\r\n"
      "\t\t\"tyres\":\r\n"
      "\t\t{\r\n"
      "\t\t\t\"tyrePressure\": [ 55, 55, 52, 52 ]\r\n"
      "\t\t}\r\n"
      "\t},\r\n"
      "\t\"advancedSetup\":\r\n"
      "\t{\r\n"
      "\t\t\"aeroBalance\":\r\n"
      "\t\t{\r\n"
      "\t\t\t\"rearWing\": 6\r\n"
      "\t\t},\r\n"
      "\t\t\"mechanicalBalance\":\r\n"
      "\t\t{\r\n"
      "\t\t\t\"brakeBias\": 48\r\n"
      "\t\t}\r\n"
      "\t}\r\n"
      "}\r\n";
  EXPECT_EQ(Setups::dump(s), want);
  // Empty containers, lists of containers, floats in their shortest form, text as it is.
  const Json other = Json::parse(
      R"({"a": {}, "b": [], "c": [{"x": 1.0}, [0.1, 1e-05]], "d": "Жёлтый \"1\"", "e": null})");
  // A list that holds containers opens on the key's line, unlike an object, and puts each element
  // on its own line. 1.0 keeps its ".0", so a float does not turn into an integer when the file is
  // read again.
  EXPECT_EQ(Setups::dump(other),
            "{\r\n\t\"a\": {},\r\n\t\"b\": [],\r\n\t\"c\": [\r\n\t\t{\r\n\t\t\t\"x\": 1.0\r\n\t\t},"
            "\r\n\t\t[ 0.1, 1e-05 ]\r\n\t],\r\n\t\"d\": \"Жёлтый \\\"1\\\"\",\r\n\t\"e\": null\r\n"
            "}\r\n");
}

TEST(Setups, ParseTakesPressuresWingAndBias) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::array<double, 4>> psi;
    std::optional<int64_t> wing, bias;
  };
  // Pressure is 20.3 psi plus 0.1 for each click, rounded to one decimal: 55 clicks give 25.8, 52
  // give 25.5, and 3.5 give 20.65, which becomes 20.7. One bad element drops all four pressures,
  // since a partial set could not be told apart by wheel. Wing and bias are cut towards zero, so
  // 6.9 becomes 6 and -2.5 becomes -2. Input that does not parse leaves the three fields empty
  // instead of failing.
  const std::vector<Case> cases = {
      {"clicks to psi", setup().dump(), std::array<double, 4>{25.8, 25.8, 25.5, 25.5}, 6, 48},
      {"zero clicks is 20.3",
       R"({"basicSetup":{"tyres":{"tyrePressure":[0,1,2,3.5]}}})",
       std::array<double, 4>{20.3, 20.4, 20.5, 20.7},
       {},
       {}},
      {"three values", R"({"basicSetup":{"tyres":{"tyrePressure":[1,2,3]}}})", {}, {}, {}},
      {"a boolean among them",
       R"({"basicSetup":{"tyres":{"tyrePressure":[1,2,3,true]}}})",
       {},
       {},
       {}},
      {"a text among them", R"({"basicSetup":{"tyres":{"tyrePressure":[1,2,3,"4"]}}})", {}, {}, {}},
      {"fraction dropped towards zero",
       R"({"advancedSetup":{"aeroBalance":{"rearWing":6.9},"mechanicalBalance":{"brakeBias":-2.5}}})",
       {},
       6,
       -2},
      {"too large a number",
       R"({"advancedSetup":{"aeroBalance":{"rearWing":1000000}}})",
       {},
       {},
       {}},
      {"not JSON", "{", {}, {}, {}},
      {"empty file", "", {}, {}, {}},
      {"UTF-16 with its mark", "\xFF\xFE" + base::utf8_to_utf16le(setup(3).dump()),
       std::array<double, 4>{25.8, 25.8, 25.5, 25.5}, 3, 48},
  };
  for (const Case& c : cases) {
    const Setups::Values v = Setups::parse(c.bytes);
    // The doubles are compared exactly, so the rounding has to give the same value as the literal
    // 25.8, not merely one close to it.
    EXPECT_EQ(v.psi, c.psi) << c.name;
    EXPECT_EQ(v.wing, c.wing) << c.name;
    EXPECT_EQ(v.bias, c.bias) << c.name;
  }
}

TEST(Setups, CleanNameAndBounds) {
  // Cleaning goes in steps: "  quali .JSON " loses its outer spaces, then the extension in any
  // letter case, then the space left before it. Trailing dots and spaces go as well. The reserved
  // names are checked after the extension is gone, which is why "lpt9.json" is refused. Length is
  // tested at both sides of the limit, 80 and 81.
  const std::vector<std::pair<Json, std::optional<std::string>>> names = {
      {"  quali .JSON ", "quali"},
      {"race. . ", "race"},
      {"Сухо", "Сухо"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::nullopt},
      {"", std::nullopt},
      {".hidden", std::nullopt},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {"a:b", std::nullopt},
      {"a\"b", std::nullopt},
      {"a\tb", std::nullopt},
      {"CON", std::nullopt},
      {"lpt9.json", std::nullopt},
      {"com10", "com10"},
      {42, std::nullopt},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(Setups::clean_name(in), want) << in.dump();
  // Every bad character, the first and last control characters, and every reserved name in
  // any letter case; their neighbours pass.
  for (const std::string& bad : std::vector<std::string>{"\\", "/", ":", "*", "?", "\"", "<", ">",
                                                         "|", std::string(1, '\0'), "\x01", "\x1f"})
    EXPECT_EQ(Setups::clean_name("a" + bad + "b"), std::nullopt) << Json(bad).dump();
  // Spaces inside a name and punctuation outside the forbidden set are kept as they are.
  EXPECT_EQ(Setups::clean_name("a b~!#"), "a b~!#");
  for (const char* reserved :
       {"con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
        "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"}) {
    EXPECT_EQ(Setups::clean_name(reserved), std::nullopt) << reserved;
    std::string upper = reserved;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(Setups::clean_name(upper), std::nullopt) << upper;
  }
  for (const char* free : {"com0", "lpt0", "coms", "prn1", "auxx", "nul1"})
    EXPECT_EQ(Setups::clean_name(free), free) << free;

  // Wraps the number 1 in the given count of objects. A braced list of pairs that start with a
  // text becomes an object in this JSON library, so each round adds one level with the key "k".
  auto nested = [](int levels) {
    Json v = 1;
    for (int i = 0; i < levels; ++i) v = Json{{"k", v}};
    return v;
  };
  // Each value sits exactly on its limit or just inside it. Integers end at 100,000 either way,
  // while floats have a wider limit: 999999.5 passes.
  const std::vector<std::pair<const char*, Json>> bounds = {
      {"8 levels below the top", nested(7)},
      {"64 elements", Json(std::vector<int>(64, 1))},
      {"100,000", 100000},
      {"-100,000", -100000},
      {"200 characters", std::string(200, 'x')},
      {"finite float", 999999.5},
  };
  for (const auto& [name, v] : bounds) EXPECT_TRUE(Setups::check(Json{{"v", v}})) << name;
  // nested(7) appears in both tables. The loop below puts each value one object deeper, under "w",
  // which brings this one to 9 levels; the other rows break a limit of their own and are nowhere
  // near the depth limit.
  const std::vector<std::pair<const char*, Json>> out_of_bounds = {
      {"9 levels below the top", nested(7)},
      {"65 elements", Json(std::vector<int>(65, 1))},
      {"100,001", 100001},
      {"201 characters", std::string(201, 'x')},
      {"1,000,000.0", 1000000.0},
      {"a key of 65 characters", Json{{std::string(65, 'k'), 1}}},
  };
  for (const auto& [name, v] : out_of_bounds)
    EXPECT_FALSE(Setups::check(Json{{"v", Json{{"w", v}}}})) << name;
}

TEST(Setups, SaveRefusesWithTheTextsInOrder) {
  Tree t;
  Setups s = t.setups();
  Json other_car = setup();
  other_car["carName"] = "ferrari_488_gt3";
  Json deep = setup();
  // Indexing a missing key creates it, so this single line builds the whole chain. Counted from
  // basicSetup as the first level, h is the ninth.
  deep["basicSetup"]["a"]["b"]["c"]["d"]["e"]["f"]["g"]["h"] = 1;  // 9 levels below the top
  struct Case {
    const char* name;
    Json car, track, file;
    Json body;
    std::string error;
  };
  // Except for its one fault, each row is a request that could succeed. A car or track is matched
  // against real folders or known keys and never joined into a path, so "../monza" is simply an
  // unknown track. A track that is not text gets the same answer and no exception.
  const std::vector<Case> cases = {
      {"bad name", "bmw_m4_gt3", "monza", "a*b", setup(),
       "имя файла — до 80 знаков, без \\ / : * ? \" < > |"},
      {"reserved name", "bmw_m4_gt3", "monza", "nul", setup(),
       "имя файла — до 80 знаков, без \\ / : * ? \" < > |"},
      {"unknown car", "audi_r8", "monza", "a", setup(), "нет такой машины в сетапах"},
      {"car as a path", "../bmw_m4_gt3", "monza", "a", setup(), "нет такой машины в сетапах"},
      {"no advancedSetup", "bmw_m4_gt3", "monza", "a", Json{{"basicSetup", Json::object()}},
       "это не сетап ACC"},
      {"too deep", "bmw_m4_gt3", "monza", "a", deep, "это не сетап ACC"},
      {"other car", "bmw_m4_gt3", "monza", "a", other_car, "сетап другой машины"},
      {"new track not ACC's", "bmw_m4_gt3", "my_track", "a", setup(), "неизвестная трасса"},
      {"track as a path", "bmw_m4_gt3", "../monza", "a", setup(), "неизвестная трасса"},
      {"track not text", "bmw_m4_gt3", 5, "a", setup(), "неизвестная трасса"},
  };
  for (const Case& c : cases) {
    // Overwriting is allowed here, so a name that already exists can never be the reason for a
    // refusal.
    const Setups::SaveResult r = s.save(c.car, c.track, c.file, c.body, true);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
  // The root function answers that there is no folder. save reports this as an ordinary error, and
  // the list still has its usual shape, with a null root and no cars.
  Setups missing([] { return std::optional<fs::path>(); });
  EXPECT_EQ(missing.save("bmw_m4_gt3", "monza", "a", setup(), true).to_json().dump(),
            R"({"ok":false,"error":"папка сетапов ACC не найдена"})");
  const Setups::Json none = missing.api();
  EXPECT_TRUE(none["root"].is_null());
  EXPECT_EQ(none["cars"], Setups::Json::array());
  // The page names where the folder was looked for, as paths of this machine.
  ASSERT_FALSE(none["looked"].empty());
  for (const auto& p : none["looked"])
    EXPECT_TRUE(p.get<std::string>().ends_with("/Assetto Corsa Competizione/Setups")) << p;
  // Nothing was written for any refusal.
  EXPECT_TRUE(fs::is_empty(t.root() / "bmw_m4_gt3" / "monza"));
  EXPECT_FALSE(fs::exists(t.root() / "bmw_m4_gt3" / "my_track"));
}

TEST(Setups, SaveWritesBacksUpAndKeepsExistingNames) {
  Tree t;
  Setups s = t.setups();
  // The folder is spelled "Spa" on purpose: a later save asks for "SPA" and has to end up in this
  // one.
  fs::create_directories(t.root() / "bmw_m4_gt3" / "Spa");

  // A new file: trimmed name, carName put first, ACC's layout.
  Setups::SaveResult r = s.save("bmw_m4_gt3", "monza", " Quali.JSON ", setup(), false);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.to_json().dump(),
            R"({"ok":true,"car":"bmw_m4_gt3","track":"monza","name":"Quali","backup":null})");
  // setup() has no carName. Inserting it first and then copying the rest gives the order the saved
  // file must have, since this JSON type keeps keys in the order they were added.
  Json with_car = Json{{"carName", "bmw_m4_gt3"}};
  // The body is held in a variable because items() only refers to the object it walks. A temporary
  // would be gone before the loop started.
  const Json plain = setup();
  for (const auto& [k, v] : plain.items()) with_car[k] = v;
  EXPECT_EQ(t.read(t.root() / "bmw_m4_gt3/monza/Quali.json"), Setups::dump(with_car));

  // The same name in another case: refused without overwrite, kept name with it.
  r = s.save("bmw_m4_gt3", "monza", "quali", setup(7), false);
  EXPECT_EQ(r.to_json().dump(),
            R"({"ok":false,"exists":true,"error":"файл с таким именем уже есть"})");
  // The contents are kept before the overwrite, to be compared with the backup afterwards.
  const std::string first = t.read(t.root() / "bmw_m4_gt3/monza/Quali.json");
  r = s.save("bmw_m4_gt3", "monza", "quali", setup(7), true);
  ASSERT_TRUE(r.ok) << r.error;
  // The reply gives the spelling already on disk and not the one asked for. The file is found
  // without regard to case and keeps its name, so no second quali.json appears on a file system
  // that tells cases apart.
  EXPECT_EQ(r.name, "Quali");
  EXPECT_FALSE(fs::exists(t.root() / "bmw_m4_gt3/monza/quali.json"));
  // The expected stamp is made from the same fake clock in local time, so the test does not depend
  // on the zone of the machine.
  const std::string stamp = base::format_local_time(t.clock.now_wall(), "%Y%m%d-%H%M%S");
  const fs::path b1 = t.backups() / "bmw_m4_gt3" / "monza" / ("Quali-" + stamp + ".json");
  ASSERT_EQ(r.backup, b1.string());
  EXPECT_EQ(t.read(b1), first);
  // A second backup in the same second.
  r = s.save("bmw_m4_gt3", "monza", "Quali", setup(8), true);
  ASSERT_TRUE(r.ok) << r.error;
  // The stamp has a resolution of one second, and the clock has not moved. The "-2" keeps the
  // second backup from replacing the first.
  EXPECT_EQ(r.backup,
            (t.backups() / "bmw_m4_gt3" / "monza" / ("Quali-" + stamp + "-2.json")).string());
  EXPECT_EQ(Setups::parse(t.read(t.root() / "bmw_m4_gt3/monza/Quali.json")).wing, 8);

  // A track in another case goes into its folder; a new folder only for ACC's track keys.
  r = s.save("bmw_m4_gt3", "SPA", "wet", setup(), false);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.track, "Spa");
  EXPECT_TRUE(fs::exists(t.root() / "bmw_m4_gt3/Spa/wet.json"));
  // The car has no zolder folder yet. It is created because the name is one of the known tracks;
  // "my_track" was refused above.
  r = s.save("bmw_m4_gt3", "zolder", "dry", setup(), false);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(fs::exists(t.root() / "bmw_m4_gt3/zolder/dry.json"));

  // Without a backups folder an existing file is never replaced.
  Setups no_backups = t.setups(false);
  // The overwrite flag alone is not enough: with nowhere to put a backup, the old contents would
  // be lost.
  EXPECT_EQ(no_backups.save("bmw_m4_gt3", "monza", "Quali", setup(), true).error,
            "перезапись недоступна");
  // No temporary file is left beside the setups.
  for (const auto& e : fs::recursive_directory_iterator(t.root())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(e.path().extension(), ".json") << e.path();
    }
  }
}

// Overwrites keep MAX_BACKUPS backups per setup, oldest by the time in their names out; the
// backups of another setup (even one whose name begins like it) and other files stay.
TEST(Setups, OverwritesKeepABoundedNumberOfBackups) {
  Tree t;
  Setups s = t.setups();
  const fs::path dir = t.backups() / "bmw_m4_gt3" / "monza";
  fs::create_directories(dir);
  // These files were not made by this test's saves of "Quali". They cover a longer setup name that
  // begins the same, another extension, another setup and a file with no stamp. Pruning by a mere
  // prefix would delete the first.
  for (const char* other : {"Quali-x-20200101-000000.json", "Quali-20200101-000000.txt",
                            "Race-20200101-000000.json", "notes.json"})
    ASSERT_TRUE(base::write_file_atomic(dir / other, "keep"));
  ASSERT_TRUE(s.save("bmw_m4_gt3", "monza", "Quali-x", setup(), false).ok);
  ASSERT_TRUE(s.save("bmw_m4_gt3", "monza", "Quali", setup(0), false).ok);
  std::vector<std::string> made;
  for (int i = 1; i <= 30; ++i) {
    // Saves 1 and 2 share the starting second, then 3 to 5 share the next one, and so on in
    // threes. Backups with a number suffix are therefore spread through the whole run.
    if (i % 3 == 0) t.clock.advance(1.0);  // some in the same second: -2, -3 names
    Setups::SaveResult r = s.save("bmw_m4_gt3", "monza", "Quali", setup(i), true);
    ASSERT_TRUE(r.ok) << r.error;
    made.push_back(fs::path(*r.backup).filename().string());
  }
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The stamp begins with the year, so "Quali-2" takes the backups of Quali and leaves out those
    // of Quali-x.
    if (name.starts_with("Quali-2") && name.ends_with(".json")) kept.push_back(name);
  }
  std::sort(kept.begin(), kept.end());
  // made is in the order of saving, so its tail holds the newest backups. Both lists are sorted
  // afterwards because a directory is read in no fixed order.
  std::vector<std::string> newest(made.end() - Setups::MAX_BACKUPS, made.end());
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(kept, newest);
  for (const char* other : {"Quali-x-20200101-000000.json", "Quali-20200101-000000.txt",
                            "Race-20200101-000000.json", "notes.json"})
    EXPECT_TRUE(fs::exists(dir / other)) << other;
  // The newest backup holds the setup the last save replaced.
  EXPECT_EQ(Setups::parse(t.read(dir / made.back())).wing, 29);
}

// Every backup a reply names exists and holds the file that save replaced, whatever the clock
// does: more overwrites than MAX_BACKUPS within one second, and overwrites after the clock went
// back an hour. What pruning leaves are the newest backups by the order they were made in.
TEST(Setups, EveryBackupAReplyNamesExistsWhateverTheClock) {
  struct Case {
    std::string name;
    int saves;
    double step_s;  // the clock moves this much before each save
    int back_at;    // and goes back an hour before this one (0: never)
  };
  // In the first case 23 backups share one stamp and differ only by number; as text "-10" sorts
  // before "-2", so sorting by name would prune the wrong ones. In the second case save 22 falls
  // 3579 seconds before the starting time, so the stamps alone would make the latest backups look
  // like the oldest.
  const std::vector<Case> cases = {{"clock stands", 23, 0.0, 0}, {"clock back", 25, 1.0, 22}};
  for (const Case& c : cases) {
    Tree t;
    Setups s = t.setups();
    ASSERT_TRUE(s.save("bmw_m4_gt3", "monza", "Quali", setup(0), false).ok);
    std::vector<fs::path> named;
    for (int i = 1; i <= c.saves; ++i) {
      t.clock.advance(i == c.back_at ? -3600.0 : c.step_s);
      Setups::SaveResult r = s.save("bmw_m4_gt3", "monza", "Quali", setup(i), true);
      ASSERT_TRUE(r.ok && r.backup) << c.name << " " << i << " " << r.error;
      named.emplace_back(*r.backup);
      // The backup is read at once after its save. Pruning that removed the backup just made would
      // leave the reply naming a missing file, and that would show here.
      EXPECT_EQ(Setups::parse(t.read(named.back())).wing, i - 1) << c.name << " save " << i;
    }
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(t.backups() / "bmw_m4_gt3" / "monza"))
      kept.push_back(e.path());
    std::sort(kept.begin(), kept.end());
    // The expected set is taken by the order of the saves, not by stamp. The folder holds the
    // backups of one setup only, so the names need no filter here.
    std::vector<fs::path> newest(named.end() - Setups::MAX_BACKUPS, named.end());
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(kept, newest) << c.name;
  }
}

// A car or track folder that links out of the setups folder is neither listed, read nor
// written: save refuses it, creates nothing through it, and the folder it names stays as it was.
TEST(Setups, FoldersLinkingOutOfTheSetupsFolderAreNotWritten) {
  Tree t;
  // The target lies beside the Setups folder in the same temporary directory, so it is really
  // outside the root and is still removed with the rest.
  const fs::path outside = t.dir / "elsewhere";
  fs::create_directories(outside / "car2" / "monza");
  fs::create_directories(outside / "spa");
  ASSERT_TRUE(base::write_file_atomic(outside / "car2" / "monza" / "x.json", setup(3).dump()));
  ASSERT_TRUE(base::write_file_atomic(outside / "spa" / "y.json", setup(4).dump()));
  // One link stands in for a whole car folder, the next for a single track of a real car, because
  // the check has to hold at both levels.
  fs::create_directory_symlink(outside / "car2", t.root() / "car2");
  fs::create_directory_symlink(outside / "spa", t.root() / "bmw_m4_gt3" / "spa");
  Setups s = t.setups();
  struct Case {
    std::string car, track, name;
    bool overwrite;
  };
  // The rows cover a new file and an overwrite at each of the two levels. The zolder row asks for
  // a track folder that does not exist yet, which would have to be created through the linked car.
  const std::vector<Case> cases = {{"car2", "monza", "new", false},
                                   {"car2", "monza", "x", true},
                                   {"car2", "zolder", "new", false},
                                   {"bmw_m4_gt3", "spa", "y", true},
                                   {"bmw_m4_gt3", "spa", "new", false}};
  for (const Case& c : cases) {
    const Setups::SaveResult r = s.save(c.car, c.track, c.name, setup(), c.overwrite);
    EXPECT_FALSE(r.ok) << c.car << "/" << c.track << "/" << c.name;
    // Only part of the message is compared, the words saying that the path leads outside the
    // setups folder.
    EXPECT_NE(r.error.find("за пределы папки сетапов"), std::string::npos) << r.error;
    // Reading goes by the same rule as writing, also for x and y, which do exist behind the links.
    EXPECT_FALSE(s.file(c.car, c.track, c.name)) << c.car << "/" << c.track << "/" << c.name;
  }
  std::vector<std::string> there;
  for (const auto& e : fs::recursive_directory_iterator(outside))
    there.push_back(fs::relative(e.path(), outside).string());
  std::sort(there.begin(), there.end());
  // A new.json or a zolder folder in this list would mean that a refused save had still created
  // something.
  EXPECT_EQ(there, (std::vector<std::string>{"car2", "car2/monza", "car2/monza/x.json", "spa",
                                             "spa/y.json"}));
  EXPECT_EQ(Setups::parse(t.read(outside / "car2" / "monza" / "x.json")).wing, 3);
  // Two of the rows ask to overwrite an existing file. With no backups folder made, the refusal
  // came before the backup step.
  EXPECT_FALSE(fs::exists(t.backups()));
  // The list agrees: nothing of the linked folders shows.
  EXPECT_EQ(s.api()["cars"], Json::array()) << s.api().dump();
  // Inside the folder, saving still works.
  EXPECT_TRUE(s.save("bmw_m4_gt3", "monza", "ok", setup(), false).ok);
}

// A track folder lists at most 500 setups.
TEST(Setups, ListStopsAtFiveHundredFilesATrack) {
  Tree t;
  Setups s = t.setups();
  // 501 files are one more than the limit. An empty object is enough, because a file is listed
  // even when it holds none of the values.
  for (int i = 0; i < 501; ++i) t.put("bmw_m4_gt3/monza/s" + std::to_string(i) + ".json", "{}");
  EXPECT_EQ(s.api()["cars"][0]["tracks"][0]["files"].size(), 500u);
}

TEST(Setups, ListAndFile) {
  Tree t;
  Setups s = t.setups();
  fs::create_directories(t.root() / "ferrari_488_gt3" / "spa");
  fs::create_directories(t.root() / ".hidden" / "monza");
  // A car whose only track folder has no setups is left out, so this folder must not add a third
  // car to the list.
  fs::create_directories(t.root() / "audi_r8" / "empty");
  t.put("bmw_m4_gt3/monza/old.json", setup(1).dump());
  // An hour's difference fixes the place of this one file in the order, newest first. The others
  // are written almost together, so the test makes no claim about their order.
  fs::last_write_time(t.root() / "bmw_m4_gt3/monza/old.json",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  t.put("bmw_m4_gt3/monza/utf16.json", "\xFF\xFE" + base::utf8_to_utf16le(setup(2).dump()));
  t.put("bmw_m4_gt3/monza/empty.json", "");
  // One byte over the limit. This file and the empty one are listed with null values, so the user
  // still sees them, but file() below does not serve them.
  t.put("bmw_m4_gt3/monza/big.json", std::string(Setups::MAX_FILE + 1, ' '));
  // A file with nothing before the extension has no setup name and is not listed, nor is one with
  // another extension. The next file shows that ".JSON" counts as the extension too.
  t.put("bmw_m4_gt3/monza/.json", "{}");
  t.put("bmw_m4_gt3/monza/notes.txt", "x");
  t.put("ferrari_488_gt3/spa/a.JSON", "{}");
  t.put(".hidden/monza/x.json", "{}");

  const Json list = s.api();
  EXPECT_EQ(list["root"], t.root().string());
  EXPECT_EQ(list["tracks"],
            Json::array(
                {"barcelona",   "brands_hatch",   "cota",         "donington",       "hungaroring",
                 "imola",       "indianapolis",   "kyalami",      "laguna_seca",     "misano",
                 "monza",       "mount_panorama", "nurburgring",  "nurburgring_24h", "oulton_park",
                 "paul_ricard", "red_bull_ring",  "silverstone",  "snetterton",      "spa",
                 "suzuka",      "valencia",       "watkins_glen", "zandvoort",       "zolder"}));
  ASSERT_EQ(list["cars"].size(), 2u) << list.dump();
  EXPECT_EQ(list["cars"][0]["car"], "bmw_m4_gt3");
  EXPECT_EQ(list["cars"][1]["car"], "ferrari_488_gt3");
  const Json& files = list["cars"][0]["tracks"][0]["files"];
  // The four are old, utf16, empty and big.
  ASSERT_EQ(files.size(), 4u) << files.dump();
  EXPECT_EQ(files.back()["name"], "old");  // the oldest last
  // Looked up by name, since three of the files may have the same time.
  std::map<std::string, Json> by_name;
  for (const Json& f : files) by_name[f["name"]] = f;
  EXPECT_EQ(by_name["utf16"]["wing"], 2);
  EXPECT_EQ(by_name["utf16"]["psi"].dump(), "[25.8,25.8,25.5,25.5]");
  for (const char* n : {"empty", "big"}) {
    EXPECT_TRUE(by_name[n]["psi"].is_null()) << n;
    EXPECT_TRUE(by_name[n]["wing"].is_null()) << n;
    EXPECT_TRUE(by_name[n]["bias"].is_null()) << n;
  }
  // A changed file is parsed again (size and time differ).
  t.put("bmw_m4_gt3/monza/old.json", setup(11).dump());
  // Going from wing 1 to wing 11 adds a byte, and the time moves from an hour ago to now. Values
  // remembered for the earlier file therefore no longer match it.
  const Json again = s.api();
  for (const Json& f : again["cars"][0]["tracks"][0]["files"]) {
    if (f["name"] == "old") {
      EXPECT_EQ(f["wing"], 11);
    }
  }

  // One file: a UTF-16 file is served as UTF-8; no path, no other case, nothing too large.
  auto text = s.file("bmw_m4_gt3", "monza", "utf16");
  ASSERT_TRUE(text);
  // The result is parsed and compared as JSON, so this checks the contents after the change of
  // encoding, not their layout.
  EXPECT_EQ(Json::parse(*text), setup(2));
  EXPECT_TRUE(s.file("bmw_m4_gt3", "monza", "utf16.json"));
  // A link to a file outside the setups folder is not served; one inside it is.
  t.put("../outside.json", setup().dump());
  // The leading "../" places the target next to the Setups folder, while the link to it lies in an
  // ordinary track folder. It is the place a link leads to that counts, not where the link is.
  fs::create_symlink(t.dir / "outside.json", t.root() / "bmw_m4_gt3/monza/away.json");
  fs::create_symlink(t.root() / "bmw_m4_gt3/monza/utf16.json",
                     t.root() / "bmw_m4_gt3/monza/here.json");
  EXPECT_FALSE(s.file("bmw_m4_gt3", "monza", "away"));
  EXPECT_TRUE(s.file("bmw_m4_gt3", "monza", "here"));
  // Reading is stricter than saving: save finds "quali" and "SPA" in any letter case, while here
  // "UTF16" and "MONZA" are not found. The path row names a file that exists and is still refused,
  // and a name that is not text gives an empty answer instead of an exception.
  for (const auto& [car, track, name] :
       std::vector<std::tuple<Json, Json, Json>>{{"bmw_m4_gt3", "monza", "big"},
                                                 {"bmw_m4_gt3", "monza", "empty"},
                                                 {"bmw_m4_gt3", "monza", "UTF16"},
                                                 {"bmw_m4_gt3", "monza", "../monza/utf16"},
                                                 {"bmw_m4_gt3", "MONZA", "utf16"},
                                                 {".hidden", "monza", "x"},
                                                 {"bmw_m4_gt3", "monza", ""},
                                                 {"bmw_m4_gt3", "monza", 5}})
    EXPECT_FALSE(s.file(car, track, name)) << car << " " << track << " " << name;
}
