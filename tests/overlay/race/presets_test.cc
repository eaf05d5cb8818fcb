/*
 * Checks a store of page configurations that lives in one JSON file, from its built-in entries to
 * reopening it after changes. A Presets object reads the file when it is made, and add, update,
 * move, delete_ and import_ change its ordered list and write it back. Whatever comes in passes
 * through cleaning functions, tested here on their own as well, which cut, clamp, drop or refuse
 * values. Refusals return an error whose text is often compared word for word. Each test that
 * needs a file makes its own temporary folder, so none sees the data of another.
 */
#include "overlay/race/presets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "base/file.h"
#include "tests/temp_dir.h"

namespace fs = std::filesystem;
using kvtest::TempDir;
using overlay::Presets;
using overlay::Record;

namespace {

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the next line opens it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A file that cannot be read gives a marker text instead of "", so a comparison can tell it from
// an empty file.
std::string read(const fs::path& p) { return base::read_file(p).value_or("<missing>"); }

// Lists the ids in the order of the store, so comparing the result checks the order as well as the
// content.
std::vector<std::string> ids(const Presets& p) {
  std::vector<std::string> out;
  for (const auto& r : p.items()) out.push_back(r.id);
  return out;
}

}  // namespace

// The built-in presets exist only in memory until something is changed; opening a store must not
// create its file.
TEST(Presets, MissingFileGivesTheBuiltInsWithoutWriting) {
  TempDir dir;
  Presets p(dir / "presets.json");
  EXPECT_EQ(ids(p), (std::vector<std::string>{"qualy", "race"}));
  Record qualy = p.get("qualy").value();
  EXPECT_EQ(qualy["name"], "Квалификация");
  EXPECT_EQ(qualy["key"], "Control+Alt+Q");
  // Cleaned: the keys follow UI_KEYS order.
  EXPECT_EQ(qualy["ui"].dump(),
            R"({"tower":true,"card":false,"battle":false,"qtiles":true,"toasts":true,)"
            R"("info":true,"sponsor":true,"intro":false,"director":false,"towerMode":"best"})");
  EXPECT_TRUE(qualy["camera"].is_null());
  EXPECT_TRUE(qualy["hud"].is_null());
  EXPECT_EQ(p.get("race")->key, "Control+Alt+W");
  const Record race = p.get("race").value();
  // Compares the dumped text, so the order of the keys counts and the absent camera and HUD page
  // must appear as null.
  EXPECT_EQ(race.dump(),
            R"({"id":"race","name":"Гонка","key":"Control+Alt+W","ui":{"tower":true,"card":true,)"
            R"("battle":true,"qtiles":false,"toasts":true,"info":true,"sponsor":true,)"
            R"("intro":false,"towerMode":"auto"},"camera":null,"hud":null})");
  EXPECT_FALSE(fs::exists(dir / "presets.json"));
}

// Text that cannot be parsed, be it for its syntax or its UTF-8, gives the built-ins, while valid
// JSON of the wrong shape gives an empty store. Damaged entries are dropped one by one: 7 is no
// object, "b" has a hotkey outside the grammar and "c" an interval that is no number, so "a" and
// "d" remain.
TEST(Presets, LoadingKeepsWhatCleans) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"empty list", R"({"presets": []})", {}},
      {"a JSON list", R"([{"id": "a"}])", {}},
      {"presets not a list", R"({"presets": 5})", {}},
      {"not JSON", "{oops", {"qualy", "race"}},
      {"bad UTF-8", "{\"presets\": [{\"id\": \"\xff\"}]}", {"qualy", "race"}},
      {"damaged entries skipped",
       R"({"presets": [{"id": "a"}, 7, {"id": "b", "key": "Ctrl+Q"},
                       {"id": "c", "ui": {"dirInterval": "x"}}, {"id": "d"}]})",
       {"a", "d"}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that no file from the case before can be read.
    TempDir dir;
    write(dir / "presets.json", c.text);
    Presets p(dir / "presets.json");
    EXPECT_EQ(ids(p), c.want) << c.name;
    EXPECT_EQ(read(dir / "presets.json"), c.text) << c.name << ": loading never writes";
  }
}

// A preset record of a file or of import data, its texts cut to their lengths: the id to 16
// characters, the name (trimmed, "Конфиг" when empty) to 40, the camera's set and camera and
// the HUD page to 40 each; a camera without a set and an empty HUD page are none.
TEST(Presets, RecordTextsAreCutToTheirLengths) {
  // Each case looks at one field of the cleaned record; the rest of the entry is the least that
  // from_json accepts.
  struct Case {
    const char* name;
    Record entry;
    const char* field;
    Record want;
  };
  // One character over the limit and exactly at it. The case with "Я" shows that characters are
  // counted and not bytes: the letter takes two bytes in UTF-8, yet 39 more letters are kept after
  // it.
  const std::string l41(41, 'l'), l40(40, 'l');
  const std::vector<Case> cases = {
      {"id of 17", {{"id", std::string(17, 'i')}}, "id", std::string(16, 'i')},
      {"id of 16", {{"id", std::string(16, 'i')}}, "id", std::string(16, 'i')},
      {"name of 41", {{"id", "a"}, {"name", "Я" + l40}}, "name", "Я" + std::string(39, 'l')},
      {"name of 40", {{"id", "a"}, {"name", l40}}, "name", l40},
      {"name trimmed", {{"id", "a"}, {"name", "  Гонка  "}}, "name", "Гонка"},
      {"blank name", {{"id", "a"}, {"name", "   "}}, "name", "Конфиг"},
      {"camera of 41",
       {{"id", "a"}, {"camera", {{"set", l41}, {"cam", l41}}}},
       "camera",
       {{"set", l40}, {"cam", l40}}},
      {"camera of 40",
       {{"id", "a"}, {"camera", {{"set", l40}, {"cam", l40}}}},
       "camera",
       {{"set", l40}, {"cam", l40}}},
      {"camera without a set",
       {{"id", "a"}, {"camera", {{"set", ""}, {"cam", "x"}}}},
       "camera",
       nullptr},
      {"camera without a camera",
       {{"id", "a"}, {"camera", {{"set", "s"}}}},
       "camera",
       {{"set", "s"}, {"cam", ""}}},
      {"HUD page of 41", {{"id", "a"}, {"hud", l41}}, "hud", l40},
      {"HUD page of 40", {{"id", "a"}, {"hud", l40}}, "hud", l40},
      {"empty HUD page", {{"id", "a"}, {"hud", ""}}, "hud", nullptr},
  };
  for (const auto& c : cases) {
    auto p = overlay::Preset::from_json(c.entry, {});
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error();
    // Checked through to_json, where a camera or HUD page that was dropped shows as null and can
    // be compared with the expected null.
    EXPECT_EQ(overlay::to_json(*p)[c.field], c.want) << c.name;
  }
}

// Null and blank input are valid and mean no hotkey. Up to three modifiers are allowed in any
// order, even repeated, and a fourth is refused. The spelling must match exactly, so "Ctrl" and
// "control" fail.
TEST(Presets, CleanKey) {
  struct Case {
    Record in;
    std::string want;  // "!" for refused
  } cases[] = {
      {"Control+Alt+Q", "Control+Alt+Q"},
      {"  Control+Alt+Q  ", "Control+Alt+Q"},
      {"\u00a0Control+Alt+Q\u3000", "Control+Alt+Q"},  // Unicode white space is trimmed too
      {"", ""},
      {nullptr, ""},
      {"   ", ""},
      {"F5", "F5"},
      {"Shift+Shift+Alt+num7", "Shift+Shift+Alt+num7"},
      {"Alt+F24", "Alt+F24"},
      {"Control+PageDown", "Control+PageDown"},
      {"Control+Shift+F", "!"},
      {"Control+Shift+Space", "!"},
      {"Control+Shift+5", "!"},
      {"Control+Shift+Up", "!"},
      {"Ctrl+Q", "!"},
      {"control+alt+q", "!"},
      {"Control+F25", "!"},
      {"Control+Shift+Alt+Control+Q", "!"},
      {"Control+", "!"},
      {"Control+QQ", "!"},
  };
  for (const auto& c : cases) {
    auto got = overlay::clean_key(c.in);
    // A reserved combination and one outside the grammar give the same error text.
    if (c.want == "!") {
      ASSERT_FALSE(got.ok()) << c.in.dump();
      EXPECT_EQ(got.error(), "эту клавишу нельзя") << c.in.dump();
    } else {
      ASSERT_TRUE(got.ok()) << c.in.dump();
      EXPECT_EQ(*got, c.want) << c.in.dump();
    }
  }
  // Fixed counts, so that an entry added to or taken from either list also has to be considered
  // here.
  EXPECT_EQ(overlay::RESERVED.size(), 21u);
  EXPECT_EQ(overlay::UI_KEYS.size(), 25u);
}

// Every reserved hotkey is refused; its neighbours in the grammar are not.
TEST(Presets, ReservedHotkeys) {
  // Spelled out again instead of being read from the list under test, so that a lost, added or
  // moved entry is noticed.
  const std::vector<std::string> reserved = {
      "Control+Shift+F",     "Control+Shift+G", "Control+Shift+P", "Control+Shift+Up",
      "Control+Shift+Down",  "Control+Shift+R", "Control+Shift+I", "Control+Shift+K",
      "Control+Shift+Space", "Control+Shift+M", "Control+Shift+=", "Control+Shift+-",
      "Control+Shift+1",     "Control+Shift+2", "Control+Shift+3", "Control+Shift+4",
      "Control+Shift+5",     "Control+Shift+6", "Control+Shift+7", "Control+Shift+8",
      "Control+Shift+9"};
  EXPECT_EQ(overlay::RESERVED, reserved);
  for (const auto& key : reserved) EXPECT_FALSE(overlay::clean_key(key).ok()) << key;
  // Reserved keys are matched as whole texts. Control+Shift+1 is taken, but neither the 0 nor the
  // 1 of the number pad is.
  for (const char* key : {"Control+Shift+0", "Control+Shift+H", "Control+Shift+Left",
                          "Shift+Control+F", "Control+Alt+F", "Control+Shift+num1"}) {
    EXPECT_TRUE(overlay::clean_key(key).ok()) << key;
  }
}

// fits_key_re decides without a regular expression what KEY_RE describes. Both are asked about
// every combination of the parts below and must agree, so the two have to be changed together.
TEST(Presets, KeyGrammarMatchesItsRegularExpression) {
  // Built once, outside the loops, because constructing a std::regex is costly compared with one
  // match.
  const std::regex re(overlay::KEY_RE);
  // Besides the valid modifiers there are an empty one, a lone plus sign and two wrong spellings,
  // so that malformed prefixes turn up in every position.
  const std::vector<std::string> mods = {"", "Control+", "Shift+", "Alt+", "Ctrl+", "+", "alt+"};
  const std::vector<std::string> keys = {
      "A",     "Z",    "a",    "0",       "9",        "AB",     "F",      "F0",     "F1",
      "F9",    "F10",  "F19",  "F20",     "F24",      "F25",    "F30",    "F01",    "F100",
      "num",   "num0", "num9", "num10",   "numA",     "Num1",   "Up",     "Down",   "Left",
      "Right", "Home", "End",  "PageUp",  "PageDown", "PageUP", "Insert", "Delete", "Del",
      "Space", "",     "Up ",  "Control", "Shift",    "+",      "=",      "-",      "Ф"};
  int checked = 0;
  for (const auto& m1 : mods)
    for (const auto& m2 : mods)
      for (const auto& m3 : mods)
        for (const auto& m4 : {std::string(), std::string("Alt+")})
          for (const auto& k : keys) {
            const std::string s = m1 + m2 + m3 + m4 + k;
            EXPECT_EQ(overlay::fits_key_re(s), std::regex_match(s, re)) << s;
            ++checked;
          }
  // 7 * 7 * 7 * 2 * 45 = 30870 strings. The check catches lists that were shortened so far that
  // the comparison proves little.
  EXPECT_GT(checked, 30000);
}

// The dumped text is compared to fix the key order. Camera and HUD page are each left empty once,
// and an empty one is written as null instead of being left out.
TEST(Presets, RecordsKeepTheirKeyOrder) {
  overlay::Preset p;
  p.id = "a1";
  p.name = "Старт";
  p.key = "Alt+S";
  p.ui = {{"tower", true}};
  p.camera = overlay::PresetCamera{"set1", "cam1"};
  EXPECT_EQ(overlay::to_json(p).dump(),
            R"({"id":"a1","name":"Старт","key":"Alt+S","ui":{"tower":true},)"
            R"("camera":{"set":"set1","cam":"cam1"},"hud":null})");
  p.camera.reset();
  p.hud = "Basic HUD";
  EXPECT_EQ(overlay::to_json(p).dump(),
            R"({"id":"a1","name":"Старт","key":"Alt+S","ui":{"tower":true},"camera":null,)"
            R"("hud":"Basic HUD"})");
  // A file's record reads back as itself.
  auto back = overlay::Preset::from_json(overlay::to_json(p), {});
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, p);
}

TEST(Presets, CleanUiValues) {
  // More sets than are kept: only the first 12 of these 30 may come through.
  std::vector<Record> sets;
  for (int i = 0; i < 30; ++i) sets.push_back("set" + std::to_string(i));
  Record ui = {{"dirSets", sets},
               {"dirInterval", 2},
               {"uiScale", 3},
               {"accent", "#fff"},
               {"towerMode", 5},
               {"tower", 0},
               {"layout", {{"tower", {12.9, -5000}}, {"bad", Record::array({1})}, {"x", "no"}}}};
  auto got = overlay::clean_ui_values(ui);
  ASSERT_TRUE(got.ok()) << got.error();
  std::vector<Record> want_sets(sets.begin(), sets.begin() + 12);
  // The result follows the order of UI_KEYS and not that of the input, and "accent", which is no
  // setting, is gone. The panel offsets 12.9 and -5000 become 12 and -2000, while the panels
  // "bad", with one number, and "x", with a text, are dropped without failing the whole.
  EXPECT_EQ(got->dump(), Record({{"tower", false},
                                 {"towerMode", "5"},
                                 {"layout", {{"tower", {12, -2000}}}},
                                 {"uiScale", 1.6},
                                 {"dirInterval", 5},
                                 {"dirSets", want_sets}})
                             .dump());

  // Numbers are clamped and not refused: `uiScale` to 0.8 to 1.6, `dirInterval` to 5 to 120, panel
  // offsets to 2000 either way. A wrong type gives an empty value for `dirSets` and `layout` but a
  // failure for the numbers. The interval 44.9 is cut to 44, while the text "12.5" fails, because
  // a text must hold a whole number.
  struct Case {
    const char* key;
    Record in;
    Record want;  // null: a cleaning failure
  } cases[] = {
      {"uiScale", "1.2", 1.2},
      {"uiScale", 0.1, 0.8},
      {"uiScale", 0.79, 0.8},
      {"uiScale", 0.8, 0.8},
      {"uiScale", 0.81, 0.81},
      {"uiScale", 1.59, 1.59},
      {"uiScale", 1.6, 1.6},
      {"uiScale", 1.61, 1.6},
      {"dirInterval", 4, 5},
      {"dirInterval", 5, 5},
      {"dirInterval", 6, 6},
      {"dirInterval", 119, 119},
      {"dirInterval", 120, 120},
      {"dirInterval", 121, 120},
      {"dirSets", Record(std::vector<Record>(13, "s")), Record(std::vector<Record>(12, "s"))},
      {"dirSets", {std::string(41, 'x')}, {std::string(40, 'x')}},
      {"towerMode", std::string(61, 'm'), std::string(60, 'm')},
      {"title", std::string(60, 'a'), std::string(60, 'a')},
      {"layout",
       {{std::string(17, 'k'), {2001, -2001}}, {"b", {2000, -2000}}, {"c", {1999, -1999}}},
       {{std::string(16, 'k'), {2000, -2000}}, {"b", {2000, -2000}}, {"c", {1999, -1999}}}},
      {"layout",
       {{"d", {-2001, 2001}}, {"e", {-2000, 2000}}, {"f", {-1999, 1999}}},
       {{"d", {-2000, 2000}}, {"e", {-2000, 2000}}, {"f", {-1999, 1999}}}},
      {"uiScale", true, 1.0},
      {"uiScale", "big", nullptr},
      {"uiScale", Record::array(), nullptr},
      {"dirInterval", "30", 30},
      {"dirInterval", 44.9, 44},
      {"dirInterval", 1e300, 120},
      {"dirInterval", "12.5", nullptr},
      {"dirInterval", "abc", nullptr},
      {"dirSets", "set1", Record::array()},
      {"dirSets", {1, nullptr, std::string(50, 'x')}, {"1", "None", std::string(40, 'x')}},
      {"title", std::string(70, 'a'), std::string(60, 'a')},
      {"title", {{"a", {1, true}}}, "{'a': [1, True]}"},
      {"layout", "x", Record::object()},
      {"layout", {{"k", {"3", 4.5}}}, {{"k", {3, 4}}}},
      {"layout", {{"k", {"a", 4}}}, nullptr},
      {"director", "yes", true},
  };
  for (const auto& c : cases) {
    auto r = overlay::clean_ui(c.key, c.in);
    // A null in the table stands for a failure, so no case can expect null as a cleaned value.
    if (c.want.is_null()) {
      EXPECT_FALSE(r.ok()) << c.key << " " << c.in.dump();
    } else {
      ASSERT_TRUE(r.ok()) << c.key << " " << c.in.dump() << ": " << r.error();
      EXPECT_EQ(*r, c.want) << c.key << " " << c.in.dump();
    }
  }
  // Something that is no object counts as no settings at all, whereas a single value that cannot
  // be cleaned fails the whole set.
  EXPECT_EQ(overlay::clean_ui_values("no").value(), Record::object());
  EXPECT_FALSE(overlay::clean_ui_values({{"dirInterval", "x"}}).ok());
}

TEST(Presets, EveryUiKeyInItsOrderWithItsCleaning) {
  // These 19 on/off settings come first in UI_KEYS. With the six others given below they make up
  // the 25 that CleanKey counts.
  const char* const switches[] = {"tower",       "card",   "battle",   "qtiles",      "transDriver",
                                  "transReplay", "logos",  "trackmap", "incidents",   "mapFlip",
                                  "autoResults", "toasts", "info",     "classColors", "camDock",
                                  "sponsor",     "intro",  "director", "dirAccidents"};
  // Given out of order, with a key that is no page setting.
  Record ui = {{"dirSets", "a"}, {"dirInterval", 10}, {"uiScale", 1},    {"layout", "x"},
               {"title", 1},     {"towerMode", 5},    {"accent", "#fff"}};
  // Walks the names backwards, so the expected order cannot come from the input. The text "x" is
  // not empty and therefore counts as true.
  for (auto it = std::rbegin(switches); it != std::rend(switches); ++it) ui[*it] = "x";
  // Filled in the expected order, since the dumped texts are compared and a different order would
  // fail.
  Record want = Record::object();
  for (const char* key : switches) want[key] = true;
  want["towerMode"] = "5";
  want["title"] = "1";
  want["layout"] = Record::object();
  want["uiScale"] = 1.0;
  want["dirInterval"] = 10;
  want["dirSets"] = Record::array();
  auto got = overlay::clean_ui_values(ui);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->dump(), want.dump());
  // A zero turns every switch off.
  for (const char* key : switches) EXPECT_EQ(overlay::clean_ui(key, 0).value(), false) << key;
  // A text setting keeps the zero as the text "0" instead of reading it as false.
  EXPECT_EQ(overlay::clean_ui("towerMode", 0).value(), "0") << "no switch";
}

// A preset's layout keeps the offsets of its first MAX_LAYOUT_PANELS panels, so that an
// imported file cannot grow the store or the settings a preset is applied to.
TEST(Presets, LayoutKeepsAtMostItsFirstPanels) {
  Record layout = Record::object();
  // The offsets repeat the number in the name, so a kept panel can be checked against the values
  // it was given.
  for (int i = 0; i < 1000; ++i) layout["p" + std::to_string(i)] = Record::array({i, -i});
  auto r = overlay::clean_ui("layout", layout);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 64u);
  EXPECT_EQ((*r)["p0"], Record::array({0, 0}));
  // First means first in the input and not in the alphabet, where "p100" would come before "p63".
  EXPECT_EQ((*r)["p63"], Record::array({63, -63}));
  EXPECT_FALSE(r->contains("p64"));
}

// The messages are worded and quoted as Python does it: a value with an apostrophe is put in
// double quotes, and a line break is shown as \n. The type names are Python's too, such as
// 'NoneType' and 'dict'.
TEST(Presets, CleanUiFailuresCarryPythonsMessage) {
  struct Case {
    const char* key;
    Record in;
    const char* error;
  } cases[] = {
      {"uiScale", "big", "could not convert string to float: 'big'"},
      {"uiScale", nullptr, "float() argument must be a string or a real number, not 'NoneType'"},
      {"uiScale", "nan", "cannot use float NaN as a number"},
      {"dirInterval", "it's", "invalid literal for int() with base 10: \"it's\""},
      {"dirInterval", NAN, "cannot convert float NaN to integer"},
      {"dirInterval", Record::object(),
       "int() argument must be a string, a bytes-like object or a real number, not 'dict'"},
      // Bad UTF-8 of the value shows as U+FFFD, the message stays valid text.
      {"uiScale", "a\xff", "could not convert string to float: 'a\xEF\xBF\xBD'"},
      {"layout",
       {{"k", {"\xe2\x82\n", 1}}},
       "invalid literal for int() with base 10: '\xEF\xBF\xBD\\n'"},
  };
  for (const auto& c : cases) {
    auto r = overlay::clean_ui(c.key, c.in);
    ASSERT_FALSE(r.ok()) << c.key << " " << c.error;
    EXPECT_EQ(r.error(), c.error) << c.key;
  }
}

TEST(Presets, AddCleansAndChecksHotkeys) {
  TempDir dir;
  Presets p(dir / "presets.json");
  // Each argument needs cleaning: a blank name, spaces around the hotkey, a scale above 1.6, an
  // unknown setting and a camera with only its set.
  auto rec = p.add("  ", " Control+Alt+E ", {{"uiScale", 3}, {"junk", 1}}, {{"set", "Drivable"}},
                   "Broadcast");
  ASSERT_TRUE(rec.ok()) << rec.error();
  const Record r = *rec;
  EXPECT_EQ(r["name"], "Конфиг");
  EXPECT_EQ(r["key"], "Control+Alt+E");
  EXPECT_EQ(r["ui"], Record({{"uiScale", 1.6}}));
  EXPECT_EQ(r["camera"], Record({{"set", "Drivable"}, {"cam", ""}}));
  EXPECT_EQ(r["hud"], "Broadcast");
  // The store makes the id itself: 8 lower-case hexadecimal digits.
  std::string id = r["id"].get<std::string>();
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(p.get(id), *rec);

  // The built-in "qualy" already holds this hotkey, so built-in presets take part in the check as
  // well.
  auto taken = p.add("B", "Control+Alt+Q", Record::object());
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "клавиша уже занята другим конфигом");
  auto bad = p.add("B", "Control+Shift+F", Record::object());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "эту клавишу нельзя");
  EXPECT_FALSE(p.add("B", "", {{"dirInterval", "x"}}).ok());
  // The two built-ins and the one good add; the three refused ones left nothing behind.
  EXPECT_EQ(p.size(), 3u);

  // Its own hotkey is free for a preset; another's is not.
  EXPECT_TRUE(p.update("qualy", {{"key", "Control+Alt+Q"}}).ok());
  // The hotkey belongs to "qualy", so the update is refused.
  auto st = p.update("race", {{"key", "Control+Alt+Q"}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "клавиша уже занята другим конфигом");
  EXPECT_EQ(p.update("nope", {{"name", "x"}}).error(), "нет такого конфига");

  // Null means not given; a name empty after trimming keeps the old; "" removes the hotkey.
  EXPECT_TRUE(p.update("race", {{"key", nullptr}, {"name", nullptr}, {"ui", nullptr}}).ok());
  EXPECT_EQ(p.get("race")->key, "Control+Alt+W");
  EXPECT_TRUE(p.update("race", {{"name", "   "}, {"key", ""}}).ok());
  EXPECT_EQ(p.get("race")->name, "Гонка");
  EXPECT_EQ(p.get("race")->key, "");
  EXPECT_TRUE(p.update("race", {{"name", " " + std::string(50, 'n') + " "}}).ok());
  EXPECT_EQ(p.get("race")->name, std::string(40, 'n'));
  EXPECT_TRUE(p.update("race", {{"ui", {{"dirInterval", 500}, {"title", "T"}}}}).ok());
  // A given `ui` replaces the old one as a whole: the tower, card and other built-in values are
  // gone. The interval of 500 is clamped to 120.
  EXPECT_EQ(p.get("race")->ui, Record({{"title", "T"}, {"dirInterval", 120}}));
}

TEST(Presets, AtMostSixtyPresets) {
  TempDir dir;
  // Starts from an empty list, since the two built-ins would otherwise take up two of the 60
  // places.
  write(dir / "presets.json", R"({"presets": []})");
  Presets p(dir / "presets.json");
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(p.add("P" + std::to_string(i), "", {}).ok()) << i;
  auto r = p.add("61st", "", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "слишком много конфигов");
  EXPECT_EQ(p.size(), 60u);

  // An import into a store of 59 adds one and stops.
  ASSERT_TRUE(p.delete_(p.items()[0].id).ok());
  Record many = Record::array();
  for (int i = 0; i < 5; ++i) many.push_back({{"name", "I" + std::to_string(i)}});
  auto added = p.import_(many);
  ASSERT_TRUE(added.ok()) << added.error();
  // Running into the limit is no error for an import. It returns the number added, here 1 of 5,
  // and the next check shows that it took the first.
  EXPECT_EQ(*added, 1);
  EXPECT_EQ(p.size(), 60u);
  EXPECT_EQ(p.items()[59].name, "I0");
}

// Hotkeys never make an import fail: presets come in without the hotkey they cannot have. "B"
// loses the one "qualy" holds, and "D" the one that "C" brought in just before.
TEST(Presets, Import) {
  TempDir dir;
  Presets p(dir / "presets.json");
  // A reserved hotkey is dropped, a used one cleared, the second use within the data too.
  auto n = p.import_(Record::parse(R"({"presets": [
      {"id": "qualy", "name": "A", "key": "Control+Shift+F", "ui": {"uiScale": 9}},
      {"name": "B", "key": "Control+Alt+Q"},
      {"name": "C", "key": "Alt+1"},
      {"name": "D", "key": "Alt+1"},
      {"name": "E", "ui": {"dirInterval": "x"}},
      {"name": "F"}]})"));
  ASSERT_TRUE(n.ok()) << n.error();
  // Six entries were given. "E" is skipped because its interval cannot be cleaned.
  EXPECT_EQ(*n, 5);
  Record items = p.items();
  ASSERT_EQ(items.size(), 7u);
  std::vector<std::pair<std::string, std::string>> got;
  // Starts at 2 to pass over the built-ins, which stay in front of the imported presets.
  for (size_t i = 2; i < items.size(); ++i)
    got.emplace_back(items[i]["name"].get<std::string>(), items[i]["key"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"A", ""}, {"B", ""}, {"C", "Alt+1"}, {"D", ""}, {"F", ""}}));
  EXPECT_NE(items[2]["id"], "qualy") << "imported presets get new ids";
  EXPECT_EQ(items[2]["ui"], Record({{"uiScale", 1.6}}));

  // A bare list is accepted as well as an object with "presets". An entry that is no object ends
  // the import there, but keeps what came before: "G" is added and "H" is not.
  auto stop = p.import_(Record::parse(R"([{"name": "G"}, 5, {"name": "H"}])"));
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(*stop, 1);
  EXPECT_EQ(p.items().back().name, "G");

  for (const char* bad : {R"({"presets": 5})", R"({"other": []})", "5", R"("x")"}) {
    auto r = p.import_(Record::parse(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "это не файл конфигов") << bad;
  }
  // Seven from the first import and "G" from the second; the refused data added nothing.
  EXPECT_EQ(p.size(), 8u);
}

TEST(Presets, ImportRefusesDeepNesting) {
  TempDir dir;
  Presets p(dir / "presets.json");
  // Deep enough to overflow the stack of any recursive reader.
  std::string deep = R"({"presets": [{"name": "X", "title": )" + std::string(200000, '[') +
                     std::string(200000, ']') + "}]}";
  auto r = p.import_text(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "это не файл конфигов");

  // 100 lists inside one another, handed over as a value that is already parsed, so a depth check
  // in the text reader alone would not catch it.
  Record nested = Record::array();
  for (int i = 0; i < 100; ++i) nested = Record::array({nested});
  // The nested value sits under a key that to_json does not write for a preset, yet it makes the
  // whole import fail.
  auto v = p.import_({{"presets", {{{"name", "Y"}, {"title", nested}}}}});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "это не файл конфигов");

  // The nesting that a preset with a layout really needs stays within the limit.
  auto ok = p.import_text(R"({"presets": [{"name": "Z", "ui": {"layout": {"a": [1, 2]}}}]})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, 1);
  EXPECT_EQ(p.import_text("{oops").error(), "это не файл конфигов");
  // The two built-ins and "Z"; neither refused import left anything behind.
  EXPECT_EQ(p.size(), 3u);
}

TEST(Presets, FailedWriteLeavesMemoryUnchanged) {
  TempDir dir;
  // The data folder is a regular file, so no file can be written inside it (even as root).
  write(dir / "blocker", "x");
  // There is nothing to read at this path, so the store starts with its built-ins.
  Presets p(dir / "blocker" / "presets.json");
  ASSERT_EQ(ids(p), (std::vector<std::string>{"qualy", "race"}));
  Record before = p.items();

  // Each call from here on has valid arguments and would change the list, so only the failed write
  // can be the cause of the error. The move in particular shifts "qualy" by a real step, because a
  // move without effect succeeds without writing.
  auto added = p.add("New", "Alt+N", {});
  EXPECT_FALSE(added.ok());
  EXPECT_FALSE(p.update("qualy", {{"name", "Renamed"}, {"key", "Alt+R"}}).ok());
  EXPECT_FALSE(p.delete_("race").ok());
  EXPECT_FALSE(p.move("qualy", 1).ok());
  EXPECT_FALSE(p.import_(Record::array({{{"name", "I"}}})).ok());
  // Compares whole records and not just ids, so a changed name or hotkey would be noticed too.
  EXPECT_EQ(Record(p.items()), before);
  EXPECT_EQ(read(dir / "blocker"), "x");
}

TEST(Presets, SurviveReopening) {
  TempDir dir;
  fs::path file = dir / "presets.json";
  {
    Presets p(file);
    auto a = p.add("Старт", "Alt+S", {{"card", true}, {"dirSets", Record::array({"set1"})}},
                   {{"set", "Helicam"}, {"cam", "Helicam"}}, nullptr);
    ASSERT_TRUE(a.ok());
    // The new preset goes from the third place to the second. Once "qualy" is deleted it stands in
    // front of "race", which shows that the order is saved.
    ASSERT_TRUE(p.move(a->id, -1).ok());
    ASSERT_TRUE(p.update("race", {{"name", "Гонка 2"}}).ok());
    ASSERT_TRUE(p.delete_("qualy").ok());
  }
  std::string text = read(file);
  // The file is written indented by two spaces per level, with the id as the first key of each
  // preset.
  EXPECT_NE(text.find("\n  \"presets\": [\n    {\n      \"id\": "), std::string::npos) << text;
  EXPECT_NE(text.find("\"name\": \"Старт\""), std::string::npos) << "non-ASCII as itself";
  Presets again(file);
  Record items = again.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["name"], "Старт");
  EXPECT_EQ(items[0]["camera"], Record({{"set", "Helicam"}, {"cam", "Helicam"}}));
  EXPECT_EQ(items[0]["ui"], Record({{"card", true}, {"dirSets", Record::array({"set1"})}}));
  EXPECT_EQ(items[1]["name"], "Гонка 2");
  // The stored presets equal the loaded ones, so loading had nothing left to clean.
  EXPECT_EQ(Record::parse(text)["presets"], items);
}

TEST(Presets, MoveAtTheEndsChangesNothing) {
  TempDir dir;
  Presets p(dir / "presets.json");
  EXPECT_TRUE(p.move("qualy", -1).ok());
  EXPECT_TRUE(p.move("race", 1).ok());
  // An unknown id is no error for a move, unlike for an update.
  EXPECT_TRUE(p.move("nope", 1).ok());
  EXPECT_EQ(ids(p), (std::vector<std::string>{"qualy", "race"}));
  EXPECT_FALSE(fs::exists(dir / "presets.json")) << "nothing written";
  // The target is limited to the ends of the list: three steps down from the first of two places
  // lead to the last.
  ASSERT_TRUE(p.move("qualy", 3).ok());
  EXPECT_EQ(ids(p), (std::vector<std::string>{"race", "qualy"}));
  EXPECT_TRUE(fs::exists(dir / "presets.json"));
}

TEST(Presets, PublicListMarksFailedHotkeys) {
  TempDir dir;
  Presets p(dir / "presets.json");
  // The empty text is put in the set on purpose: it equals the hotkey of a preset that has none,
  // which still must not be marked.
  p.set_bad_keys({"Control+Alt+W", ""});
  Record pub = p.public_();
  ASSERT_EQ(pub.size(), 2u);
  // The public form leaves out the setting values and lists only their names in alphabetical
  // order. Names of settings that are switched off appear too, such as "intro" and "qtiles".
  EXPECT_EQ(pub[1].dump(),
            R"({"id":"race","name":"Гонка","key":"Control+Alt+W","bad":true,"camera":null,)"
            R"("hud":null,"parts":["battle","card","info","intro","qtiles","sponsor","toasts",)"
            R"("tower","towerMode"]})");
  EXPECT_EQ(pub[0]["bad"], false);
  ASSERT_TRUE(p.update("race", {{"key", ""}}).ok());
  EXPECT_EQ(p.public_()[1].bad, false) << "no hotkey, nothing to fail";
  // Removing the hotkey from the preset does not take it out of the set of failed ones, which
  // still holds both texts.
  EXPECT_EQ(p.bad_keys().size(), 2u);
}
