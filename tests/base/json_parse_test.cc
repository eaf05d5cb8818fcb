/*
 * Checks a JSON reader that limits nesting, and a separate depth check on values already built.
 * The reader returns an optional that is empty both for text that is not JSON and for text nested
 * past the limit, so most tests ask just whether a value came back. Depth has two measures, and
 * the first table walks both around their limits.
 */
#include "base/json_parse.h"

#include <gtest/gtest.h>

#include <string>

using base::JsonDepth;
using Json = nlohmann::ordered_json;

// By containers, each open list or object is a level, so "[]" needs limit 1 and "[[]]" needs 2. By
// items, a level counts once something lies inside the brackets: "[]" passes at 0 and "[[]]" at 1,
// but "[[1]]" needs 2.
TEST(JsonParse, DepthLimitByEitherMeasure) {
  struct Case {
    std::string text;
    int limit;
    JsonDepth measure;
    bool ok;
  } cases[] = {
      {"1", 0, JsonDepth::containers, true},
      {"[]", 0, JsonDepth::containers, false},
      {"[]", 1, JsonDepth::containers, true},
      {"[1, {}]", 1, JsonDepth::containers, false},
      {"[[]]", 1, JsonDepth::containers, false},
      {"[[]]", 2, JsonDepth::containers, true},
      {R"({"a": {"b": [1]}})", 2, JsonDepth::containers, false},
      {R"({"a": {"b": [1]}})", 3, JsonDepth::containers, true},
      {"1", 0, JsonDepth::items, true},
      {"[]", 0, JsonDepth::items, true},
      {"{}", 0, JsonDepth::items, true},
      {"[1]", 0, JsonDepth::items, false},
      {R"({"a": 1})", 0, JsonDepth::items, false},
      {"[1]", 1, JsonDepth::items, true},
      {"[[]]", 1, JsonDepth::items, true},
      {"[[1]]", 1, JsonDepth::items, false},
      {R"({"a": {}})", 1, JsonDepth::items, true},
      {R"({"a": {"b": 1}})", 1, JsonDepth::items, false},
      // Brackets inside texts, escaped quotes included, open nothing.
      {R"(["[[", "\"[{", "\\"])", 1, JsonDepth::containers, true},
      {R"({"[": "]]"})", 1, JsonDepth::items, true},
      {R"({"{": "x"})", 0, JsonDepth::items, false},
  };
  for (const auto& c : cases) {
    const char* m = c.measure == JsonDepth::containers ? "containers" : "items";
    EXPECT_EQ(base::parse_json_limited(c.text, c.limit, c.measure).has_value(), c.ok)
        << c.text << " limit " << c.limit << " by " << m;
  }
}

TEST(JsonParse, NotJsonIsNothing) {
  // "{} x" has text after a complete value, and 1e999 fits the grammar but overflows a double.
  const std::string cases[] = {"", "{nope", "[1, 2", "{} x", "\"\xff\"", "{\"\xc3\": 1}", "1e999"};
  for (const auto& text : cases) {
    EXPECT_FALSE(base::parse_json_limited(text, 64).has_value()) << text;
    EXPECT_FALSE(base::parse_json_limited(text, 64, JsonDepth::items).has_value()) << text;
  }
}

TEST(JsonParse, KeepsKeyOrderAndValues) {
  auto v = base::parse_json_limited(R"({"b": 1, "a": [true, null, "ж"]})", 4);
  ASSERT_TRUE(v.has_value());
  // A map sorted by key would put "a" first.
  EXPECT_EQ(v->begin().key(), "b");
  EXPECT_EQ(v->dump(), R"({"b":1,"a":[true,null,"ж"]})");
}

// A long list (the standings of a hostile WebUI) reads whole; its time is in bench-lmu.
TEST(JsonParse, LongListReadsWhole) {
  std::string text = "[";
  // The comma goes before each object but the first. The nesting is just 2, so length alone is
  // tested.
  for (int i = 0; i < 300000; ++i)
    text += (i ? ",{\"slotID\":" : "{\"slotID\":") + std::to_string(i) + "}";
  text += "]";
  auto v = base::parse_json_limited(text, 64);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 300000u);
  EXPECT_EQ((*v)[299999]["slotID"], 299999);
}

TEST(JsonParse, HugeNestingIsRefusedWithoutRecursion) {
  // The first text is well-formed and fails by depth alone; the second is never closed.
  const std::string balanced = std::string(200000, '[') + std::string(200000, ']');
  const std::string open = std::string(200000, '{');
  for (const auto& text : {balanced, open}) {
    EXPECT_FALSE(base::parse_json_limited(text, 64).has_value());
    EXPECT_FALSE(base::parse_json_limited(text, 64, JsonDepth::items).has_value());
  }
}

TEST(JsonDeeperThan, CountsLevelsOfListsAndObjects) {
  struct Case {
    Json v;
    int limit;
    bool deeper;
  } cases[] = {
      {1, 0, false},
      {Json::array(), 0, true},
      {Json::array(), 1, false},
      {Json::array({1, Json::object()}), 1, true},
      {Json::array({1, Json::object()}), 2, false},
      {Json{{"a", {{"b", Json::array({1})}}}}, 2, true},
      {Json{{"a", {{"b", Json::array({1})}}}}, 3, false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::json_deeper_than(c.v, c.limit), c.deeper) << c.v;

  Json deep = 1;
  // Each turn wraps the last value in one more list, moving it so the growing nest is not copied.
  // That leaves exactly 100000 lists around the 1, hence the two limits below.
  for (int i = 0; i < 100000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_TRUE(base::json_deeper_than(deep, 99999));
  EXPECT_FALSE(base::json_deeper_than(deep, 100000));
}
