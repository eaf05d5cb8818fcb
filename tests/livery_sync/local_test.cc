/*
 * Tests the functions that list, rename, pack and name liveries, against real files in a temporary
 * directory. The thread through them is the link between a car file and a livery folder: the car's
 * customSkinName holds the folder's name, so a rename has to change both or neither. Tests build a
 * tree with car and livery_file, call one function, then read the files back to see the result.
 * Refused or failed calls are also checked for what they left on disk. The naming tests need no
 * tree and work on plain strings.
 */
#include "livery_sync/engine/local.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/file.h"
#include "tests/livery_sync/tree.h"
#include "tests/temp_dir.h"

using namespace livery;
namespace fs = std::filesystem;
using kvtest::get;
using kvtest::le;
using kvtest::put;

namespace {

// A temporary ACC tree with car files and livery folders.
class LocalTree : public ::testing::Test {
 protected:
  kvtest::TempDir dir;
  AccPaths paths{dir.path() / "ACC"};
  // Lies beside the ACC tree, not in it, so copies of car files can never be picked up as cars.
  // The fixture does not create it; the first rename has to.
  fs::path backups = dir.path() / "data" / "backups";

  // A car file in ACC's own form (UTF-16LE, CR LF).
  std::string car_text(const std::string& skin, int model = 30) {
    // Also used to build the expected text after a rename, so a rewrite that altered spacing, key
    // order or line ends would fail the byte comparison.
    return "{\r\n    \"carModelType\": " + std::to_string(model) +
           ",\r\n    \"customSkinName\": \"" + skin + "\",\r\n    \"raceNumber\": 7\r\n}";
  }
  void car(const std::string& file, const std::string& skin, int model = 30) {
    put(paths.cars() / file, "\xFF\xFE" + le(car_text(skin, model)));
  }
  void livery_file(const std::string& folder, const std::string& name,
                   const std::string& bytes = "art") {
    put(paths.liveries() / folder / name, bytes);
  }
  // An unreadable car gives a marker text, so a comparison fails with a clear message and the test
  // does not dereference an error.
  std::string skin_of(const std::string& file) {
    auto c = read_car(paths.cars() / file);
    return c ? c->skin : "<none>";
  }
};

std::map<std::string, std::string> unzip(const std::string& bytes) {
  std::map<std::string, std::string> out;
  zip_error_t err;
  zip_error_init(&err);
  // The zero tells libzip not to free the buffer; it still belongs to the caller and must outlive
  // the open archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  // Bytes that are not an archive give an empty map, which the caller's check on the member count
  // then reports.
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    zip_file_t* f = zip_fopen_index(za, i, 0);
    // The buffer takes the uncompressed size from the member's record, so one read is enough for
    // the whole member.
    std::string data(st.size, '\0');
    zip_fread(f, data.data(), data.size());
    zip_fclose(f);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    out[st.name] = data;
  }
  zip_close(za);
  return out;
}

}  // namespace

TEST(LocalNames, ProposeName) {
  // A null want stands for "KV_RedFox_" and 53 letters, built in the loop. A folder that already
  // carries the prefix and nick does not get them twice (KV_RedFox_GT3 stays as it is), and a
  // folder part that cleans down to nothing becomes "Livery". Names that are still too long also
  // fall back to "Livery" and are not cut short: 70 letters give KV_RedFox_Livery.
  struct Case {
    const char* site_name;
    std::string folder;
    const char* want;
  } cases[] = {
      {"red fox", "My Cool Livery!", "KV_RedFox_My Cool Livery"},
      {"red fox", "KV_RedFox_GT3", "KV_RedFox_GT3"},
      {"red fox", "kv_redfox_", "KV_RedFox_redfox"},
      {"Вася Пупкин", "Мой скин", "KV_Pilot_Livery"},
      {"red fox", std::string(70, 'a'), "KV_RedFox_Livery"},
      {"red fox", "a..b__c", "KV_RedFox_a.b_c"},
      {"x", "", "KV_X_Livery"},
      {"a_very_long_nickname_of_many_words", "GT3", "KV_AVeryLongNicknameOfM_GT3"},
      // "KV_RedFox_" and 53 letters is 63 characters; 54 is one too many; a cut at 64 that
      // leaves a space or a dot last loses it and keeps 63.
      {"red fox", std::string(53, 'a'), nullptr},
      {"red fox", std::string(54, 'a'), "KV_RedFox_Livery"},
      {"red fox", std::string(53, 'a') + " b", nullptr},
      {"red fox", std::string(53, 'a') + ".b", nullptr},
  };
  for (const auto& c : cases) {
    const std::string want = c.want ? c.want : "KV_RedFox_" + std::string(53, 'a');
    EXPECT_EQ(propose_name(c.site_name, c.folder), want) << c.site_name << " / " << c.folder;
  }
  // Each run of forbidden characters and underscores becomes one underscore, and each run of dots
  // becomes one dot. A mix such as "._." is not a run and stays. Spaces, dots, dashes and
  // underscores are trimmed from both ends only, so the double space in "My  skin" survives.
  const struct {
    const char* in;
    const char* out;
  } parts[] = {
      {" -.My  skin?!?.. ", "My  skin"},
      {"a?b", "a_b"},
      {"a?!b", "a_b"},
      {"a__b", "a_b"},
      {"a?_b", "a_b"},
      {"a...b", "a.b"},
      {"a._.b", "a._.b"},
      {"_-. ab-9 .-_ ", "ab-9"},
      {"Ab-9.x y", "Ab-9.x y"},
      {"ÿ", ""},
      {"", ""},
  };
  for (const auto& c : parts) EXPECT_EQ(sanitize_part(c.in), c.out) << c.in;
  // Each word's first letter is raised and the rest is left alone, so "mcLaren fAN" gives
  // McLarenFAN. The result stops at 20 characters, and "Pilot" is used only when no usable
  // character is left: "Вася 1" still gives "1".
  const struct {
    const char* in;
    const char* out;
  } nicks[] = {
      {"red fox", "RedFox"},
      {"mcLaren fAN", "McLarenFAN"},
      {"john_doe-99", "JohnDoe99"},
      {"9lives", "9lives"},
      {"abcdefghijklmnopqrst", "Abcdefghijklmnopqrst"},
      {"abcdefghijklmnopqrstu", "Abcdefghijklmnopqrst"},
      {"Вася", "Pilot"},
      {"Вася 1", "1"},
      {"", "Pilot"},
  };
  for (const auto& c : nicks) EXPECT_EQ(nick_from_name(c.in), c.out) << c.in;
}

TEST_F(LocalTree, ListsOwnLiveriesFolderRuleFirst) {
  car("a.json", "zeta");
  car("b.json", "KV_Me_B", 99);
  car("c.json", "KV_Me_A");
  car("d.json", "KV_Stub");  // a stub folder: not a livery
  // A car with no skin name adds neither a row nor an entry to the set of skins.
  car("e.json", "");
  car("f.json", "KV_Me_A");  // a second car on the same livery
  livery_file("zeta", "decals.png", "12345");
  livery_file("KV_Me_B", "sponsors_1.dds");
  livery_file("KV_Me_A", "decals.png", "1234567890");
  livery_file("KV_Me_A", "decals_0.dds", "xx");
  livery_file("KV_Me_A", "sponsors_0.dds", "yyy");
  livery_file("KV_Me_A", "notes.txt");
  livery_file("KV_Stub", "decals.json", "{}");

  const auto rows = list_local(paths);
  // Six cars give four rows: d.json points at a stub and e.json at nothing. KV_ folders come
  // first, then the others, by folder and then by car file, so zeta is last although its car is
  // a.json.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].folder, "KV_Me_A");
  EXPECT_EQ(rows[0].car_file, "c.json");
  EXPECT_EQ(rows[1].car_file, "f.json");
  EXPECT_EQ(rows[2].folder, "KV_Me_B");
  // A model number without a known name is shown by its number.
  EXPECT_EQ(rows[2].car_name, "Car #99");
  EXPECT_EQ(rows[3].folder, "zeta");
  EXPECT_FALSE(rows[3].kv);
  const ojson j = rows[0].to_json();
  // The upload counts decals.png (10 bytes) and the car file, but not the generated DDS files,
  // which are listed apart; notes.txt appears nowhere. The car's size is read from disk because
  // its text is stored as UTF-16.
  const int64_t car_size = static_cast<int64_t>(fs::file_size(paths.cars() / "c.json"));
  EXPECT_EQ(j.dump(),
            "{\"car_file\":\"c.json\",\"folder\":\"KV_Me_A\",\"model\":30,\"car_name\":\"BMW M4 "
            "GT3\",\"number\":7,\"team\":\"\",\"display_name\":\"\",\"files\":[{\"name\":"
            "\"decals.png\",\"size\":10}],\"other_files\":[{\"name\":\"decals_0.dds\",\"size\":2},"
            "{\"name\":\"sponsors_0.dds\",\"size\":3}],\"upload_size\":" +
                std::to_string(10 + car_size) + ",\"upload_size_h\":\"" +
                human_size(10 + car_size) + "\",\"kv\":true}");
  // Unlike the list, this set includes stubs, and its names are in lower case so they can be
  // compared without regard to case.
  EXPECT_EQ(local_skins(paths), (std::set<std::string>{"zeta", "kv_me_b", "kv_me_a", "kv_stub"}));
}

TEST_F(LocalTree, RenameRewritesEveryCarAndKeepsTheirForm) {
  car("a.json", "old skin");
  car("b.json", "OLD SKIN");  // the same livery, other case
  car("c.json", "other");
  livery_file("old skin", "decals.png");
  const std::string before_b = get(paths.cars() / "b.json");

  // The spaces around the new name must be trimmed before it reaches the folder or the car files.
  auto done = rename_livery(paths, "old skin", "  KV_Me_New ", backups);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, (std::vector<std::string>{"a.json", "b.json"}));
  EXPECT_TRUE(fs::exists(paths.liveries() / "KV_Me_New" / "decals.png"));
  EXPECT_FALSE(fs::exists(paths.liveries() / "old skin"));
  EXPECT_EQ(get(paths.cars() / "a.json"), "\xFF\xFE" + le(car_text("KV_Me_New")));
  // A car on another livery is neither rewritten nor backed up, hence two copies and not three.
  EXPECT_EQ(skin_of("c.json"), "other");
  // Copies of the car files as they were, outside Customs/Cars.
  int copies = 0;
  for (const auto& e : fs::directory_iterator(backups)) {
    ++copies;
    const std::string name = e.path().filename().string();
    if (name.rfind("b.json.bak-", 0) == 0) {
      EXPECT_EQ(get(e.path()), before_b);
    }
    // The car file's name, ".bak-" and the local time as YYYYmmdd-HHMMSS.
    const std::string stamp = name.substr(name.find(".bak-") + 5);
    ASSERT_EQ(stamp.size(), 15u) << name;
    for (std::size_t i = 0; i < stamp.size(); ++i)
      EXPECT_TRUE(i == 8 ? stamp[i] == '-' : std::isdigit(static_cast<unsigned char>(stamp[i])))
          << name;
  }
  EXPECT_EQ(copies, 2);
  // Still exactly three entries: no backup or temporary file may remain among the cars, where it
  // could be taken for one.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths.cars()), fs::directory_iterator()), 3);
}

TEST_F(LocalTree, TwoRenamesInOneSecondKeepBothBackups) {
  car("a.json", "KV_One");
  livery_file("KV_One", "decals.png");
  // Both renames back up a.json, and the stamp only counts whole seconds, so the second copy would
  // normally get the first one's name. It must not overwrite it: the copies have to show KV_One
  // and KV_Two, the skin before each rename.
  ASSERT_TRUE(rename_livery(paths, "KV_One", "KV_Two", backups));
  ASSERT_TRUE(rename_livery(paths, "KV_Two", "KV_Three", backups));
  std::vector<std::string> skins;
  for (const auto& e : fs::directory_iterator(backups)) {
    auto c = read_car(e.path());
    skins.push_back(c ? c->skin : "?");
  }
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(skins.begin(), skins.end());
  EXPECT_EQ(skins, (std::vector<std::string>{"KV_One", "KV_Two"}));
}

TEST_F(LocalTree, RenameRefusals) {
  car("a.json", "KV_Mine");
  livery_file("KV_Mine", "decals.png");
  livery_file("KV_Taken", "decals.png");
  livery_file("KV_Busy", "decals.json", "{}");
  // The extra file is what makes KV_Busy more than a stub, so a rename must refuse it and not
  // replace it.
  livery_file("KV_Busy", "notes.txt");
  // The old name is checked as well as the new one: ".." and "KV_Mine\.." are reported as missing
  // folders, so a rename cannot reach outside the liveries folder.
  struct Case {
    const char* old_name;
    const char* new_name;
    const char* code;
  } cases[] = {
      {"KV_Mine", "KV_", "rename_invalid"},          {"KV_Mine", "KV_bad/name", "rename_invalid"},
      {"KV_Mine", "KV_Mine", "rename_same"},         {"..", "KV_New", "folder_not_found"},
      {"KV_Mine\\..", "KV_New", "folder_not_found"}, {"KV_Gone", "KV_New", "folder_not_found"},
      {"KV_Mine", "KV_Taken", "rename_exists"},      {"KV_Mine", "KV_Busy", "rename_exists"},
  };
  const std::string car_before = get(paths.cars() / "a.json");
  for (const auto& c : cases) {
    auto r = rename_livery(paths, c.old_name, c.new_name, backups);
    ASSERT_FALSE(r) << c.old_name << " -> " << c.new_name;
    EXPECT_EQ(r.error().code, c.code) << c.old_name << " -> " << c.new_name;
  }
  // Sets the language explicitly, since the expected text is Russian.
  set_lang("ru");
  EXPECT_EQ(rename_livery(paths, "KV_Mine", "KV_Taken", backups).error().message(),
            "Папка «KV_Taken» уже есть в Customs\\Liveries");
  // After all the refusals the car and both folders must be as they were, so the checks have to
  // come before the first change on disk.
  EXPECT_EQ(get(paths.cars() / "a.json"), car_before);
  EXPECT_TRUE(fs::exists(paths.liveries() / "KV_Mine" / "decals.png"));
  EXPECT_TRUE(fs::exists(paths.liveries() / "KV_Busy" / "notes.txt"));
}

TEST_F(LocalTree, RenameOntoAnAccStubTakesItsPlace) {
  car("a.json", "KV_Mine");
  livery_file("KV_Mine", "decals.png");
  livery_file("KV_Stub", "decals.json", "{\"a\": 1}");
  // The upper-case name shows that stub files are recognised whatever their case.
  livery_file("KV_Stub", "SPONSORS.JSON", "{}");
  auto r = rename_livery(paths, "KV_Mine", "KV_Stub", backups);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::exists(paths.liveries() / "KV_Stub" / "decals.png"));
  // The stub is replaced as a whole; its files are not merged into the livery that takes its name.
  EXPECT_FALSE(fs::exists(paths.liveries() / "KV_Stub" / "decals.json"));
  EXPECT_EQ(skin_of("a.json"), "KV_Stub");
}

TEST_F(LocalTree, RenameChangingOnlyCase) {
  car("a.json", "KV_me");
  livery_file("KV_me", "decals.png");
  // On a file system that ignores case, the target already "exists" as the source itself, so this
  // must not be refused as a taken name.
  auto r = rename_livery(paths, "KV_me", "KV_ME", backups);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::exists(paths.liveries() / "KV_ME" / "decals.png"));
  EXPECT_EQ(skin_of("a.json"), "KV_ME");
  // No folder with an intermediate name may be left behind.
  for (const auto& e : fs::directory_iterator(paths.liveries()))
    EXPECT_EQ(e.path().filename().string().find(".rename-"), std::string::npos);
}

TEST_F(LocalTree, FailedRewriteRollsBack) {
  // The middle car file's name (235 bytes) leaves room for its backup copy (".bak-" and a
  // 15-character stamp) but not for the temporary sibling of an atomic write (21 more bytes),
  // so its rewrite fails on the real file system.
  const std::string long_name = "b" + std::string(229, 'x') + ".json";
  car("a.json", "KV_Old");
  {
    // A plain stream writes straight to the long name, with no temporary sibling. The unnamed
    // stream closes at the end of the statement, so the file is complete before the rename starts.
    std::ofstream(paths.cars() / long_name, std::ios::binary)
        << "\xFF\xFE" + le(car_text("KV_Old"));
  }
  car("c.json", "KV_Old");
  livery_file("KV_Old", "decals.png");
  const std::string a_before = get(paths.cars() / "a.json");
  std::vector<std::string> lines;
  auto r = rename_livery(paths, "KV_Old", "KV_New", backups,
                         [&](const std::string& l) { lines.push_back(l); });
  ASSERT_FALSE(r);
  // An empty code marks a failure of the file system, as opposed to the named refusals a caller
  // can tell apart.
  EXPECT_EQ(r.error().code, "");
  EXPECT_FALSE(r.error().message().empty());
  set_lang("ru");  // the failure reaches the user in the program's words, not the library's
  EXPECT_EQ(r.error().message().rfind("Не удалось записать файлы: ", 0), 0u) << r.error().message();
  // The car rewritten before the failure must get its exact old bytes back, and the folder its old
  // name, or cars would point at a folder that is gone.
  EXPECT_EQ(get(paths.cars() / "a.json"), a_before);
  EXPECT_EQ(skin_of(long_name), "KV_Old");
  EXPECT_EQ(skin_of("c.json"), "KV_Old");
  EXPECT_TRUE(fs::exists(paths.liveries() / "KV_Old" / "decals.png"));
  EXPECT_FALSE(fs::exists(paths.liveries() / "KV_New"));
  ASSERT_FALSE(lines.empty()) << r.error().message();
  EXPECT_NE(lines[0].find("переименование KV_Old → KV_New: откат"), std::string::npos);
}

TEST_F(LocalTree, RenameOfAnUnusedLiveryMovesOnlyTheFolder) {
  livery_file("KV_Alone", "decals.png");
  auto r = rename_livery(paths, "KV_Alone", "KV_Moved", backups);
  ASSERT_TRUE(r);
  // An empty list is a success with no cars to rewrite, not an error.
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(fs::exists(paths.liveries() / "KV_Moved" / "decals.png"));
}

TEST_F(LocalTree, ResolveCarAcceptsOnlyBareJsonNames) {
  car("a.JSON", "KV_X");
  // A real file one level above the cars, so "../outside.json" is refused for its form and not
  // merely because nothing is there.
  put(paths.customs() / "outside.json", "{}");
  EXPECT_TRUE(resolve_car(paths, "a.JSON"));
  // Both kinds of slash and the drive form are refused on any platform. "missing.json" has a valid
  // form but no file behind it.
  for (const char* bad : {"", "../outside.json", "..\\outside.json", "C:outside.json",
                          "/etc/passwd", "a.txt", "missing.json", "."})
    EXPECT_FALSE(resolve_car(paths, bad)) << bad;
}

TEST_F(LocalTree, PackHoldsOnlyTheAllowedMembers) {
  car("a.json", "KV_Pack");
  livery_file("KV_Pack", "decals.png", std::string(5000, 'd'));
  livery_file("KV_Pack", "decals_0.dds", "generated");
  livery_file("KV_Pack", "sponsors.json", "{\"s\": 1}");
  livery_file("KV_Pack", "readme.txt", "no");
  auto packed = pack_livery(paths, "a.json");
  ASSERT_TRUE(packed) << packed.error().message();
  const auto members = unzip(packed->zip);
  // The PNG, the JSON and the car file go in; the DDS and the text file stay out. The car is
  // stored as car.json whatever its own name is, with its bytes unchanged.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members.at("decals.png"), std::string(5000, 'd'));
  EXPECT_EQ(members.at("sponsors.json"), "{\"s\": 1}");
  EXPECT_EQ(members.at("car.json"), get(paths.cars() / "a.json"));
  ASSERT_EQ(packed->listing.size(), 3u);
  // The listing gives sizes before compression, and the car comes last.
  EXPECT_EQ(packed->listing[0], (FileInfo{"decals.png", 5000}));
  EXPECT_EQ(packed->listing[2].name, "car.json");
}

TEST_F(LocalTree, PackRefusals) {
  car("nokv.json", "my skin");
  livery_file("my skin", "decals.png");
  car("noart.json", "KV_NoArt");
  livery_file("KV_NoArt", "decals.json", "{}");
  car("nofolder.json", "KV_Gone");
  car("noskin.json", "");
  // Each car fails on one condition: "my skin" has art but no KV_ prefix, KV_NoArt has only JSON,
  // and KV_Gone has no folder. A car without a skin name is reported as not found, just like a
  // path that leaves the cars folder.
  struct Case {
    const char* car_file;
    const char* code;
  } cases[] = {{"nokv.json", "pack_not_kv"},
               {"noart.json", "pack_no_art"},
               {"nofolder.json", "folder_not_found"},
               {"noskin.json", "car_not_found"},
               {"../x.json", "car_not_found"}};
  for (const auto& c : cases) {
    auto r = pack_livery(paths, c.car_file);
    ASSERT_FALSE(r) << c.car_file;
    EXPECT_EQ(r.error().code, c.code) << c.car_file;
  }
}

TEST_F(LocalTree, PackOverSixtyMebibytesIsRefusedWithItsSize) {
  // Bytes that do not compress: the archive is a little over the files' 63,000,000 bytes,
  // past the 62,914,560 an upload may send.
  std::string noise(31'500'000, '\0');
  // A fixed, non-zero start makes the noise the same on every run; this shift-and-xor generator
  // would produce nothing but zeros from zero.
  uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  car("big.json", "KV_Big");
  livery_file("KV_Big", "decals.png", noise);
  // Reversing gives a second file of equally incompressible bytes without running the generator
  // again.
  std::reverse(noise.begin(), noise.end());
  livery_file("KV_Big", "sponsors.png", noise);
  auto r = pack_livery(paths, "big.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "pack_too_big");
  set_lang("ru");
  // 63,000,000 bytes is about 60.08 MiB. Only "60." is compared, because the decimals depend on
  // the archive's own overhead.
  EXPECT_EQ(r.error().message().rfind("Архив получается 60.", 0), 0u) << r.error().message();
}
