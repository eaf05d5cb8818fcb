/*
 * Covers the engine's work on the game's folders: which folder names count as liveries, how car
 * JSON is decoded, edited and encoded again, how car files are listed and their models named, and
 * how the game and data folders are found. The parts build on each other: rewriting a car file
 * decodes its bytes, replaces one string in the text and encodes the result in the form it came
 * in. Tests that touch the disk build their tree in a TempDir of their own. The process
 * environment is shared state, so the test that depends on it sets or clears the variables before
 * it asks for a folder.
 */
#include "livery_sync/engine/acc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "livery_sync/engine/paths.h"
#include "tests/livery_sync/tree.h"
#include "tests/temp_dir.h"

using namespace livery;
namespace fs = std::filesystem;
using kvtest::get;
using kvtest::le;
using kvtest::put;

TEST(FolderRule, Table) {
  // Three characters of prefix and 60 letters make 63, the longest name accepted; the row that
  // adds one more letter has 64 and is refused.
  const std::string sixty_three = "KV_" + std::string(60, 'a');
  // The prefix is case-sensitive and needs something after it. A hyphen may end a name but not
  // follow the prefix. The row with a final line feed matters because a regular expression's $ can
  // match just before a trailing newline and let such a name through.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"KV_A", true},
      {"KV_", false},
      {"", false},
      {"KV_RedFox_My Cool Livery", true},
      {"KV_RedFox.", false},
      {"KV_RedFox ", false},
      {"KV_Red..Fox", false},
      {"kv_RedFox", false},
      {"KV_Red/Fox", false},
      {"KV_Red\\Fox", false},
      {"KV_Red:Fox", false},
      {"KV_-abc", false},
      {"KV_abc-", true},
      {"KV_abc_", true},
      {"KV_Red\xC3\xA9", false},
      {sixty_three, true},
      {sixty_three + "a", false},
      {"KV_RedFox\n", false},
  };
  // The quotes in the failure text make a trailing space or line feed in the name visible.
  for (const auto& c : cases) EXPECT_EQ(is_kv(c.name), c.ok) << "'" << c.name << "'";
}

// A byte order mark decides first. Without one, zero bytes tell: ASCII text in UTF-16 has its zero
// high bytes at odd offsets when little-endian and at even offsets when big-endian.
TEST(JsonCodec, DetectsEncodingByMarkOrZeroBytes) {
  using C = JsonEncoding::Codec;
  struct Case {
    const char* name;
    // Rows with embedded zeros give std::string an explicit length, as it would otherwise stop at
    // the first zero. In "a\0b\0cdef" the odd offsets 1, 3, 5 and 7 hold two zeros of four, just
    // enough for UTF-16; "a\0bcdefg" has one of four and stays UTF-8.
    std::string raw;
    // The second member tells whether a mark was present. For the 128-byte window, 64 letters and
    // 64 bytes of UTF-16 give 32 zeros in 64 odd bytes, which is half. In the last row half the
    // odd bytes of the whole string are zero too, but none within the first 128 bytes, so it
    // counts as UTF-8.
    JsonEncoding want;
  } cases[] = {
      {"utf-16-le mark", "\xFF\xFE" + le("{}"), {C::utf16le, true}},
      {"utf-16-be mark", std::string("\xFE\xFF\0{\0}", 6), {C::utf16be, true}},
      {"utf-8 mark", "\xEF\xBB\xBF{}", {C::utf8, true}},
      {"utf-16-le without mark", le("{\"a\": 1}"), {C::utf16le, false}},
      {"utf-16-be without mark", std::string("\0{\0}", 4), {C::utf16be, false}},
      {"ascii", "{\"a\": 1}", {C::utf8, false}},
      {"one byte", "{", {C::utf8, false}},
      // Half the odd bytes zero is enough; one fewer is not; one odd byte is too few.
      {"half the odd bytes zero", std::string("a\0b\0cdef", 8), {C::utf16le, false}},
      {"under half zero", std::string("a\0bcdefg", 8), {C::utf8, false}},
      {"one odd byte", std::string("{\0}", 3), {C::utf8, false}},
      {"two odd bytes", std::string("{\0}\0", 4), {C::utf16le, false}},
      // Only the first 128 bytes are looked at.
      {"zeros within 128 bytes",
       std::string(64, 'a') + le(std::string(32, 'b')),
       {C::utf16le, false}},
      {"zeros after 128 bytes", std::string(128, 'a') + le(std::string(64, 'b')), {C::utf8, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_encoding(c.raw), c.want) << c.name;
}

TEST(JsonCodec, RoundTripsEveryFormByteForByte) {
  // The text mixes CR LF, a tab and characters of two, three and four UTF-8 bytes; the last one
  // needs a surrogate pair in UTF-16. It is still mostly ASCII, so the little-endian form without
  // a mark has enough zero bytes to be recognised.
  const std::string text = "{\r\n\t\"customSkinName\": \"Škoda ☃ 𝄞\",\r\n\t\"raceNumber\": 7\r\n}";
  using C = JsonEncoding::Codec;
  for (const JsonEncoding enc : {JsonEncoding{C::utf16le, false}, JsonEncoding{C::utf16le, true},
                                 JsonEncoding{C::utf16be, true}, JsonEncoding{C::utf8, false},
                                 JsonEncoding{C::utf8, true}}) {
    const std::string raw = encode(text, enc);
    auto dec = decode(raw);
    ASSERT_TRUE(dec) << enc.name() << " " << enc.bom;
    EXPECT_EQ(dec->enc, enc) << enc.name() << " " << enc.bom;
    EXPECT_EQ(dec->text, text) << enc.name();
    // Encodes with the detected form instead of the one the loop chose: what decode returns must
    // be enough to rebuild the file exactly.
    EXPECT_EQ(encode(dec->text, dec->enc), raw) << enc.name();
  }
}

TEST(JsonCodec, RefusesBrokenBytes) {
  // Whether the literal is cut at its embedded zero or taken whole, the bytes after the mark are
  // odd in number, one or three, and cannot form 16-bit units.
  EXPECT_EQ(decode("\xFF\xFE{\0}").error(), "нечётное число байтов в тексте UTF-16");
  // The bytes 00 D8 are the little-endian unit D800, the first half of a surrogate pair. Here '{'
  // follows instead of a second half; in the next check the text ends there, which has a message
  // of its own.
  EXPECT_EQ(decode("\xFF\xFE" + std::string("\x00\xD8{\0", 4)).error(),
            "непарный суррогат в тексте UTF-16");
  EXPECT_EQ(decode("\xFF\xFE" + std::string("{\0\x00\xD8", 4)).error(),
            "текст UTF-16 обрывается посреди суррогатной пары");
  // C3 opens a two-byte sequence, but the closing quote follows it instead of a continuation byte.
  EXPECT_EQ(decode("{\"a\": \"\xC3\"}").error(), "текст не в кодировке UTF-8");
}

// The value is replaced in the raw text without writing the JSON anew, so the uneven spaces, the
// CR LF line ends and the number 1.50 all survive.
TEST(SetStringValue, ChangesOnlyTheValueInPlace) {
  const std::string text =
      "{\r\n    \"carModelType\": 30,\r\n    \"CustomSkinName\"  :  \"\",\r\n"
      "    \"ballast\": 1.50,\r\n    \"teamName\": \"Ünited\"\r\n}";
  // The key is matched ignoring case and the file's own spelling stays. Quotes in the new value
  // are escaped, while non-ASCII letters are written as they are.
  auto out = set_string_value(text, "customSkinName", "KV_Ё \"x\"");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "{\r\n    \"carModelType\": 30,\r\n    \"CustomSkinName\"  :  \"KV_Ё \\\"x\\\"\",\r\n"
            "    \"ballast\": 1.50,\r\n    \"teamName\": \"Ünited\"\r\n}");
}

// When the key occurs twice or its value is not a string, the object is written anew: tabs for
// indentation, the input's line ends, key order kept and 1.50 turned into 1.5. Only the top-level
// key changes, so the nested "b" remains. Empty arrays and objects stay on one line.
TEST(SetStringValue, RewritesWholeObjectWhenNotUniqueOrNotText) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"twice, once nested", "{\"customSkinName\": \"a\", \"x\": {\"customSkinName\": \"b\"}}",
       "{\n\t\"customSkinName\": \"KV_N\",\n\t\"x\": {\n\t\t\"customSkinName\": \"b\"\n\t}\n}"},
      {"a number, CR LF kept", "{\r\n\"customSkinName\": 5, \"n\": 1.50, \"l\": [], \"o\": {}}",
       "{\r\n\t\"customSkinName\": \"KV_N\",\r\n\t\"n\": 1.5,\r\n\t\"l\": [],\r\n\t\"o\": {}\r\n}"},
      {"a number under the key in other case", "{\"CustomSkinName\": 5}",
       "{\n\t\"CustomSkinName\": \"KV_N\"\n}"},
      {"absent: added last", "{\"carModelType\": 1, \"a\": [1, \"é\"]}",
       "{\n\t\"carModelType\": 1,\n\t\"a\": [\n\t\t1,\n\t\t\"é\"\n\t],\n\t\"customSkinName\": "
       "\"KV_N\"\n}"},
  };
  for (const auto& c : cases) {
    auto out = set_string_value(c.in, "customSkinName", "KV_N");
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, c.want) << c.name;
  }
  // An array has no keys, so there is nowhere to put the value, and the call fails instead of
  // replacing the document.
  auto bad = set_string_value("[1, 2]", "customSkinName", "KV_N");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "ждали объект JSON");
}

TEST(CarFiles, RewriteKeepsUtf16EncodingMarkAndLineEnds) {
  kvtest::TempDir dir;
  const std::string text =
      "{\r\n    \"carModelType\": 30,\r\n    \"customSkinName\": \"\",\r\n    \"ballast\": "
      "1.50\r\n}";
  struct Case {
    const char* name;
    std::string raw;
  } cases[] = {{"le without mark", le(text)}, {"le with mark", "\xFF\xFE" + le(text)}};
  for (const auto& c : cases) {
    // Both cases use the same path, so the second put has to replace what the first rewrite left.
    const fs::path car = dir / "car.json";
    put(car, c.raw);
    ASSERT_TRUE(rewrite_skin_name(car, "KV_A1"));
    const std::string want_text =
        "{\r\n    \"carModelType\": 30,\r\n    \"customSkinName\": \"KV_A1\",\r\n    \"ballast\": "
        "1.50\r\n}";
    // The raw size less the size of the encoded text is the length of the mark: 0 bytes in the
    // first case, 2 in the second. The expected file is that prefix followed by the new text.
    EXPECT_EQ(get(car), c.raw.substr(0, c.raw.size() - le(text).size()) + le(want_text)) << c.name;
    auto back = read_car(car);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->skin, "KV_A1");
  }
}

TEST(CarFiles, ReadsFieldsIgnoringKeyCase) {
  kvtest::TempDir dir;
  // Loose values are accepted: a model given as text, a skin name with spaces around it, which are
  // trimmed, and a race number of 12.9, which is cut to 12. A team name that is a number reads as
  // empty.
  put(dir / "a.json", le("{\"CARMODELTYPE\": \"7\", \"customSkinName\": \"  KV_X \", "
                         "\"raceNumber\": 12.9, \"teamName\": 0, \"displayName\": \"Me\"}"));
  put(dir / "B.JSON", "{\"carModelType\": 99, \"customSkinName\": 5}");
  put(dir / "c.json", "{\"not\": \"a car\"}");
  put(dir / "d.json", "{broken");
  put(dir / "e.txt", "{\"carModelType\": 1}");
  const auto cars = list_cars(dir.path());
  // Five files, two cars: c.json has no model, d.json does not parse and e.txt has another
  // extension. None of them stops the listing.
  ASSERT_EQ(cars.size(), 2u);
  // Byte order would put B.JSON first, since 'B' is 66 and 'a' is 97; the list compares names
  // without case.
  EXPECT_EQ(cars[0].path.filename(), "a.json");
  EXPECT_EQ(cars[0].skin, "KV_X");
  EXPECT_EQ(cars[0].model, 7);
  EXPECT_EQ(cars[0].number, 12);
  EXPECT_EQ(cars[0].team, "");
  EXPECT_EQ(cars[0].display_name, "Me");
  EXPECT_EQ(cars[0].car_name(), "BMW M6 GT3");
  EXPECT_EQ(cars[0].enc.codec, JsonEncoding::Codec::utf16le);
  EXPECT_EQ(cars[1].skin, "");
  EXPECT_EQ(cars[1].car_name(), "Car #99");
  EXPECT_TRUE(list_cars(dir / "missing").empty());
}

// ACC writes car files without customSkinName for cars that use no custom livery; every
// listing reads them (the sanitizer build runs this).
TEST(CarFiles, FileWithoutSkinKeyReadsAsNoSkin) {
  kvtest::TempDir dir;
  put(dir / "plain.json", le("{\"carModelType\": 30}"));
  put(dir / "other.json", "{\"carModelType\": 7, \"raceNumber\": 3}");
  const auto car = read_car(dir / "plain.json");
  ASSERT_TRUE(car);
  EXPECT_EQ(car->skin, "");
  // A missing race number is nullopt, which keeps it apart from a car numbered 0; missing texts
  // are plain empty strings.
  EXPECT_EQ(car->number, std::nullopt);
  EXPECT_EQ(car->team, "");
  EXPECT_EQ(car->display_name, "");
  const auto cars = list_cars(dir.path());
  ASSERT_EQ(cars.size(), 2u);
  // The list is sorted by name, so other.json, the one with a race number, comes before
  // plain.json.
  EXPECT_EQ(cars[0].skin, "");
  EXPECT_EQ(cars[0].number, 3);
  EXPECT_EQ(cars[1].skin, "");
  // get_ci returns the caller's fallback for an absent key. Getting "none" also shows that reading
  // the car did not add an empty skin name to its data.
  EXPECT_EQ(get_ci(cars[1].data, "customSkinName", "none"), "none");
}

TEST(CarFiles, CarNameTable) {
  // The model is a JSON value because files may hold it in several types. Text is trimmed and
  // parsed, 36.7 becomes 36, and true and false count as 1 and 0. What cannot become a number
  // gives an empty name, while an unknown number gives "Car #" and that number.
  struct Case {
    ojson model;
    std::string want;
  } cases[] = {{99, "Car #99"},
               {"7", "BMW M6 GT3"},
               {" 30 ", "BMW M4 GT3"},
               {36.7, "Ford Mustang GT3"},
               {true, "Mercedes-AMG GT3"},
               {false, "Porsche 991 GT3 R"},
               // A fraction goes toward zero, not down.
               {-0.5, "Porsche 991 GT3 R"},
               {-1.5, "Car #-1"},
               {"GT3", ""},
               {nullptr, ""},
               {ojson::array(), ""}};
  for (const auto& c : cases) EXPECT_EQ(car_name(c.model), c.want) << c.model.dump();
  // The groups add up: 0 to 36 is 37 models, 50 to 53 is 4, 55 to 61 is 7, and 80 with 82 to 86 is
  // 6, so 54 in all. A model added to CARS needs this count and the table below changed together.
  EXPECT_EQ(CARS.size(), 54u);
  // Every model the game knows, and the numbers between its groups that it does not.
  const std::pair<int, const char*> models[] = {
      {0, "Porsche 991 GT3 R"},
      {1, "Mercedes-AMG GT3"},
      {2, "Ferrari 488 GT3"},
      {3, "Audi R8 LMS"},
      {4, "Lamborghini Huracán GT3"},
      {5, "McLaren 650S GT3"},
      {6, "Nissan GT-R Nismo GT3 2018"},
      {7, "BMW M6 GT3"},
      {8, "Bentley Continental GT3 2018"},
      {9, "Porsche 991 II GT3 Cup"},
      {10, "Nissan GT-R Nismo GT3 2015"},
      {11, "Bentley Continental GT3 2015"},
      {12, "Aston Martin V12 Vantage GT3"},
      {13, "Reiter Engineering R-EX GT3"},
      {14, "Emil Frey Jaguar G3"},
      {15, "Lexus RC F GT3"},
      {16, "Lamborghini Huracán GT3 Evo"},
      {17, "Honda NSX GT3"},
      {18, "Lamborghini Huracán Super Trofeo"},
      {19, "Audi R8 LMS Evo"},
      {20, "Aston Martin V8 Vantage GT3"},
      {21, "Honda NSX GT3 Evo"},
      {22, "McLaren 720S GT3"},
      {23, "Porsche 991 II GT3 R"},
      {24, "Ferrari 488 GT3 Evo"},
      {25, "Mercedes-AMG GT3 2020"},
      {26, "Ferrari 488 Challenge Evo"},
      {27, "BMW M2 CS Racing"},
      {28, "Porsche 992 GT3 Cup"},
      {29, "Lamborghini Huracán Super Trofeo Evo2"},
      {30, "BMW M4 GT3"},
      {31, "Audi R8 LMS GT3 Evo II"},
      {32, "Ferrari 296 GT3"},
      {33, "Lamborghini Huracán GT3 Evo2"},
      {34, "Porsche 992 GT3 R"},
      {35, "McLaren 720S GT3 Evo"},
      {36, "Ford Mustang GT3"},
      {37, "Car #37"},
      {49, "Car #49"},
      {50, "Alpine A110 GT4"},
      {51, "Aston Martin Vantage GT4"},
      {52, "Audi R8 LMS GT4"},
      {53, "BMW M4 GT4"},
      {54, "Car #54"},
      {55, "Chevrolet Camaro GT4"},
      {56, "Ginetta G55 GT4"},
      {57, "KTM X-Bow GT4"},
      {58, "Maserati MC GT4"},
      {59, "McLaren 570S GT4"},
      {60, "Mercedes-AMG GT4"},
      {61, "Porsche 718 Cayman GT4"},
      {62, "Car #62"},
      {79, "Car #79"},
      {80, "Audi R8 LMS GT2"},
      {81, "Car #81"},
      {82, "KTM X-Bow GT2"},
      {83, "Maserati MC20 GT2"},
      {84, "Mercedes-AMG GT2"},
      {85, "Porsche 911 GT2 RS CS Evo"},
      {86, "Porsche 935"},
      {87, "Car #87"},
  };
  for (const auto& [model, name] : models) EXPECT_EQ(car_name(model), name) << model;
}

TEST(CarFiles, ListedInNameOrderIgnoringCase) {
  kvtest::TempDir dir;
  const std::string car = "{\"carModelType\": 1}";
  put(dir / "b.json", car);
  put(dir / "A.JSON", car);
  put(dir / "c.Json", car);
  put(dir / "d.json", "{\"raceNumber\": 1}");  // not a car: no carModelType
  // Only the last extension counts, so the backup copy is skipped although its content is a valid
  // car.
  put(dir / "e.json.bak", car);
  put(dir / "f.json" / "x", car);  // a folder
  // Valid JSON, but an array has no carModelType to look up.
  put(dir / "g.json", "[1]");
  std::vector<std::string> names;
  for (const auto& c : list_cars(dir.path())) names.push_back(c.path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"A.JSON", "b.json", "c.Json"}));
  // A missing folder gives an empty list, so callers need no check of their own beforehand.
  EXPECT_TRUE(list_cars(dir / "missing").empty());
}

TEST(CarFiles, MenuSettingsReadsKeysInAnyCase) {
  kvtest::TempDir dir;
  put(dir / "menuSettings.json", le("{\"TEXDDS\": 0, \"texCap\": \"2\"}"));
  const MenuSettings m = menu_settings(dir / "menuSettings.json");
  EXPECT_EQ(m.tex_dds, 0);
  EXPECT_EQ(m.tex_cap, 2);
  // The output uses fixed key names and numbers, whatever spelling and types the file had.
  EXPECT_EQ(m.to_json().dump(), "{\"texDDS\":0,\"texCap\":2}");
  // A missing file leaves both settings null, which differs from a stored 0.
  EXPECT_EQ(menu_settings(dir / "missing.json").to_json().dump(),
            "{\"texDDS\":null,\"texCap\":null}");
}

TEST(AccFolders, NormalizeChosenFolder) {
  kvtest::TempDir dir;
  const fs::path acc = dir / "Documents" / ACC_DIR_NAME;
  fs::create_directories(acc / "Customs" / "Cars");
  fs::create_directories(acc / "Config");
  // A Config or Customs folder beside no Customs folder stays as it is.
  fs::create_directories(dir / "other" / "config");
  // Lower case on purpose: on a case-sensitive file system this is not the Customs folder that
  // marks a root, so neither of the two folders leads up to their parent.
  fs::create_directories(dir / "other" / "customs");
  // A folder holding the ACC folder and a Customs folder of its own is a root already.
  fs::create_directories(dir / "both" / ACC_DIR_NAME);
  fs::create_directories(dir / "both" / "Customs");
  // At most one step is taken: down into the game's folder when the choice holds it, or up from
  // Customs or Config. That is why Customs/Cars stays as chosen. CONFIG is never created here, yet
  // it leads to the root, so the chosen name itself is compared without case.
  const struct {
    fs::path chosen;
    fs::path root;
  } cases[] = {
      {dir / "Documents", acc},
      {acc / "Customs", acc},
      {acc / "CONFIG", acc},
      {acc / "Config", acc},
      {acc / "Customs" / "Cars", acc / "Customs" / "Cars"},
      {acc, acc},
      {dir / "other" / "config", dir / "other" / "config"},
      {dir / "other" / "customs", dir / "other" / "customs"},
      {dir / "both", dir / "both"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_acc_dir(c.chosen), c.root) << c.chosen;
  // acc_paths normalizes its argument as well, so choosing Customs yields paths under the root and
  // not a second Customs inside the first.
  const AccPaths p = acc_paths((acc / "Customs").string());
  EXPECT_EQ(p.root, acc);
  EXPECT_EQ(p.customs(), acc / "Customs");
  EXPECT_EQ(p.cars(), acc / "Customs" / "Cars");
  EXPECT_EQ(p.liveries(), acc / "Customs" / "Liveries");
  EXPECT_EQ(p.menu_settings(), acc / "Config" / "menuSettings.json");
  // True although this test never creates Customs/Liveries, so a game folder without that
  // subfolder still counts.
  EXPECT_TRUE(p.exists());
  EXPECT_FALSE(AccPaths{dir / "nothing"}.exists());
}

TEST(AccFolders, DocumentsAndDataFolderFromEnvironment) {
  kvtest::TempDir dir;
  const fs::path home = dir / "home";
  // The folder exists but user-dirs.dirs does not yet, so the first lookup has to fall back to
  // Documents under HOME.
  fs::create_directories(home / ".config");
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("KV_LIVERY_SYNC_HOME");
  EXPECT_EQ(acc_paths().root, home / "Documents" / ACC_DIR_NAME);

  put(home / ".config" / "user-dirs.dirs",
      "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  // The file appeared after the first lookup and is still honoured, with $HOME in its value
  // expanded; an answer cached from the first call would fail here.
  EXPECT_EQ(documents_dir(), home / "Dokumente");

  EXPECT_EQ(app_data_dir(), home / ".config" / "KORVELTA" / "LiverySync");
  // Nothing above creates this folder, so asking for the path must also make it.
  EXPECT_TRUE(fs::is_directory(home / ".config" / "KORVELTA" / "LiverySync"));
  ::setenv("KV_LIVERY_SYNC_HOME", (dir / "data").c_str(), 1);
  // The variable names the data folder itself: no subfolders are appended to it.
  EXPECT_EQ(app_data_dir(), dir / "data");
  EXPECT_TRUE(fs::is_directory(dir / "data"));
  ::unsetenv("KV_LIVERY_SYNC_HOME");
}

TEST(AccFolders, InstalledMeansArtwork) {
  kvtest::TempDir dir;
  put(dir / "stub" / "decals.json", "{}");
  put(dir / "stub" / "sponsors.json", "{}");
  put(dir / "real" / "sponsors_1.dds", "dds");
  // The stub has both layer files and no artwork, so neither the folder's existence nor its JSON
  // makes a livery installed.
  EXPECT_FALSE(is_installed(dir / "stub"));
  EXPECT_TRUE(is_installed(dir / "real"));
  EXPECT_FALSE(is_installed(dir / "missing"));
  // Each livery file alone: the four artwork files make a livery, the layer files and the
  // textures the game makes itself do not.
  const struct {
    const char* file;
    bool livery;
  } files[] = {
      {"decals.png", true},     {"sponsors.png", true},    {"decals_1.dds", true},
      {"sponsors_1.dds", true}, {"decals.json", false},    {"sponsors.json", false},
      {"decals_0.dds", false},  {"sponsors_0.dds", false},
  };
  for (const auto& f : files) {
    put(dir / "one" / f.file, "x");
    EXPECT_EQ(is_installed(dir / "one"), f.livery) << f.file;
    // Clears the folder before the next row. Without this the decals.png of the first row would
    // still be there and make every later row read as installed.
    fs::remove_all(dir / "one");
  }
}
