#include "overlay/game/lmu_webui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json_parse.h"
#include "base/utf8.h"
#include "overlay/game/lmu.h"

namespace {

namespace lmu = overlay::lmu;
using Got = lmu::AnswerReader::Got;
using Kind = lmu::Value::Kind;

// The careful decoding of a body, as the client decoded every reply before the fast reader:
// none when it is not JSON.
std::optional<overlay::Record> careful(std::string body) {
  if (body.rfind("\xEF\xBB\xBF", 0) == 0) body.erase(0, 3);
  if (body.empty()) return overlay::Record(nullptr);
  return base::parse_json_limited(base::utf8_replace_invalid(body), base::MAX_JSON_DEPTH);
}

std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

struct RowsCase {
  const char* name;
  std::string body;
  Got got;
  std::size_t rows;
  bool fast;  // read without the careful path
};

// Every standings body reads as its careful decoding converts: the same rows, the same kinds
// and values, the same texts.
TEST(LmuAnswerReader, StandingsReadAsTheirParsedJson) {
  const RowsCase cases[] = {
      {"plain", R"([{"slotID": 3, "driverName": "A B", "position": 1}])", Got::ok, 1, true},
      {"bom", "\xEF\xBB\xBF[{\"slotID\": 3}]", Got::ok, 1, true},
      {"empty body", "", Got::ok, 0, false},
      {"not a list", R"({"slotID": 3})", Got::ok, 0, true},
      {"rows that are not objects", R"([1, "x", null, [], {"slotID": 4}])", Got::ok, 1, true},
      {"not JSON", "[{\"slotID\": 3}", Got::not_json, 0, false},
      {"bad UTF-8 repaired", "[{\"slotID\": 1, \"driverName\": \"Jo\xff Doe\"}]", Got::ok, 1,
       false},
      {"64 levels", "[" + nested(63) + "]", Got::ok, 0, true},
      {"65 levels", "[" + nested(64) + "]", Got::not_json, 0, false},
      {"too deep inside a row", "[{\"x\": " + nested(64) + "}]", Got::not_json, 0, false},
      {"a lone surrogate", R"([{"driverName": "\ud800"}])", Got::not_json, 0, false},
      {"a surrogate pair", R"([{"slotID": 1, "driverName": "\ud83d\ude00"}])", Got::ok, 1, false},
      {"a number too large for a double", R"([{"slotID": 1, "position": 1e400}])", Got::not_json, 0,
       false},
      {"an integer beyond 64 bits", R"([{"slotID": 123456789012345678901234}])", Got::ok, 0, false},
      {"an unsigned 64-bit integer", R"([{"slotID": 18446744073709551615}])", Got::ok, 0, true},
      {"minus zero", R"([{"slotID": -0, "position": -0.0}])", Got::ok, 1, true},
      {"a fraction and an exponent", R"([{"slotID": 5.0}, {"slotID": 6, "position": 1e2}])",
       Got::ok, 1, true},
      {"a list where a text is read",
       R"([{"slotID": 1, "carNumber": [7, "a"], "team": {"b": 1.5}}])", Got::ok, 1, false},
      {"duplicate keys: the last wins",
       R"([{"slotID": 1, "slotID": 2, "carPosition": {"x": 1, "z": 2}, "carPosition": {"x": 3}}])",
       Got::ok, 1, true},
      {"nested fields of another kind",
       R"([{"slotID": 1, "carVelocity": 4, "carPosition": [1, 2], "hasFocus": 1, "player": true}])",
       Got::ok, 1, true},
      {"every kind in a text field",
       R"([{"slotID": 1, "driverName": null}, {"slotID": 2, "driverName": true},
           {"slotID": 3, "driverName": 12}, {"slotID": 4, "driverName": 1.5}])",
       Got::ok, 4, true},
      {"rows without a car index and later rows of a slot",
       R"([{"slotID": 1, "position": 1}, {"slotID": 1, "position": 2}, {"slotID": -1},
           {"slotID": 65536}, {"slotID": 65535}, {"slotID": true}, {"position": 3}])",
       Got::ok, 2, true},
      {"escapes and a NUL", R"([{"slotID": 1, "fullTeamName": "a\"b\\c\u00e9\u0000d"}])", Got::ok,
       1, true},
  };
  for (const auto& c : cases) {
    lmu::AnswerReader reader;
    lmu::Standings got;
    EXPECT_EQ(reader.read_standings(c.body, got), c.got) << c.name;
    EXPECT_EQ(got.rows.size(), c.rows) << c.name;
    EXPECT_EQ(reader.careful_reads() == 0, c.fast) << c.name;
    const auto parsed = careful(c.body);
    EXPECT_EQ(parsed.has_value(), c.got != Got::not_json) << c.name;
    if (!parsed) continue;
    lmu::TextArena arena;
    lmu::Standings want;
    lmu::standings_of(*parsed, want, arena);
    EXPECT_EQ(got, want) << c.name;
  }
}

// What the rows hold, read from one body: kinds, numbers, texts, the last of a duplicated key,
// nested fields and fields left out.
TEST(LmuAnswerReader, RowFieldsKeepTheirKinds) {
  lmu::AnswerReader reader;
  lmu::Standings st;
  ASSERT_EQ(reader.read_standings(
                R"([{"slotID": 7, "slotID": 8, "position": 2.5, "carNumber": "#07",
                     "inGarageStall": true, "pitting": 1, "carVelocity": {"velocity": 0,
                     "x": 3, "y": 0, "z": 4}, "carPosition": {"x": 1, "z": 2},
                     "carPosition": {"x": 5}, "finishStatus": 2, "unknown": [1, 2, 3],
                     "driverName": "  Jean   Pierre Dupont "}])",
                st),
            Got::ok);
  ASSERT_EQ(st.rows.size(), 1u);
  const lmu::Row& r = st.rows[0];
  EXPECT_EQ(r.slot_id.kind, Kind::integer);
  EXPECT_EQ(r.slot_id.i, 8);
  EXPECT_EQ(r.position.kind, Kind::number);
  EXPECT_EQ(lmu::num(r.position), 2.5);
  EXPECT_EQ(lmu::number(r.car_number, 8).value, 7);
  EXPECT_TRUE(r.in_garage.is_true());
  EXPECT_FALSE(r.pitting.is_true());  // a number is not true
  EXPECT_STREQ(lmu::location(r), "pit");
  EXPECT_EQ(lmu::num(r.vel_x), 3);
  EXPECT_EQ(lmu::num(r.vel_z), 4);
  EXPECT_EQ(lmu::num(r.pos_x), 5);
  EXPECT_FALSE(r.pos_z.present());  // the later carPosition replaced the whole object
  EXPECT_STREQ(lmu::finish_status(r.finish_status), "DNF");
  EXPECT_FALSE(r.team.present());
  EXPECT_EQ(lmu::split_name(r.driver_name),
            (std::pair<std::string, std::string>{"Jean", "Pierre Dupont"}));
  EXPECT_EQ(reader.careful_reads(), 0u);
}

struct InfoCase {
  const char* name;
  std::string body;
  Got got;
};

TEST(LmuAnswerReader, SessionInfoReadsAsItsParsedJson) {
  const InfoCase cases[] = {
      {"object", R"({"trackName": "Spa", "session": "RACE1", "currentEventTime": 12.5,
                     "gamePhase": 5, "ambientTemp": null})",
       Got::ok},
      {"bom", "\xEF\xBB\xBF{\"trackName\": \"Spa\"}", Got::ok},
      {"a list", "[1, 2]", Got::other},
      {"null", "null", Got::other},
      {"empty body", "", Got::other},
      {"not JSON", "{\"trackName\":", Got::not_json},
      {"too deep", "{\"a\": " + nested(64) + "}", Got::not_json},
      {"bad UTF-8", "{\"trackName\": \"Sp\xc3\"}", Got::ok},
      {"an object as the track name", R"({"trackName": {"x": [1, null]}})", Got::ok},
  };
  for (const auto& c : cases) {
    lmu::AnswerReader reader;
    lmu::Info got;
    EXPECT_EQ(reader.read_info(c.body, got), c.got) << c.name;
    const auto parsed = careful(c.body);
    EXPECT_EQ(parsed.has_value(), c.got != Got::not_json) << c.name;
    if (!parsed) continue;
    lmu::TextArena arena;
    lmu::Info want;
    EXPECT_EQ(lmu::info_of(*parsed, want, arena), c.got == Got::ok) << c.name;
    EXPECT_EQ(got, want) << c.name;
  }
}

// The texts point into the reader's buffers: a later read of the other answer leaves them,
// and reading many bodies in turn never mixes them up.
TEST(LmuAnswerReader, AnswersStayValidUntilTheirNextRead) {
  lmu::AnswerReader reader;
  lmu::Info info;
  lmu::Standings rows;
  ASSERT_EQ(reader.read_info(R"({"trackName": "Le Mans", "session": "RACE1"})", info), Got::ok);
  for (int i = 0; i < 50; ++i) {
    const std::string body = "[{\"slotID\": " + std::to_string(i) + ", \"fullTeamName\": \"Team " +
                             std::string(static_cast<std::size_t>(i * 100), 'x') + "\"}]";
    ASSERT_EQ(reader.read_standings(body, rows), Got::ok);
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0].slot_id.i, i);
    EXPECT_EQ(lmu::text_of(rows.rows[0].team).size(), 5u + static_cast<std::size_t>(i) * 100);
  }
  EXPECT_EQ(lmu::text_of(info.track_name), "Le Mans");
  EXPECT_EQ(lmu::text_of(info.session), "RACE1");
}

// Where a standings body is cut before it is parsed: after its first rows, or after the last
// complete row of a body that ends inside its list; texts and nested values never cut it.
TEST(LmuAnswerReader, StandingsAreCutAfterTheirFirstRows) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t max_rows;
    std::optional<std::string> kept;  // the body before the cut; none: read whole
    bool cut_short = false;           // the body was cut at the read bound
  } cases[] = {
      {"a list within the bound", "[1, 2, 3]", 5, std::nullopt},
      {"a list of exactly the bound", "[1, 2, 3]", 3, std::nullopt},
      {"a longer list", "[1, 2, 3, 4]", 2, "[1, 2"},
      {"commas and brackets inside texts and values", R"([{"a": "x,]"}, {"b": [1, 2]}, 3])", 2,
       R"([{"a": "x,]"}, {"b": [1, 2]})"},
      {"an escaped quote", R"(["a\",b", 2, 3])", 1, R"(["a\",b")"},
      {"an escaped backslash", R"(["a\\", "b", 3])", 2, R"(["a\\", "b")"},
      {"escapes before quotes", R"(["\\\",\\", 2, 3])", 1, R"(["\\\",\\")"},
      {"a body cut inside a row", R"([{"slotID": 1}, {"slotID": 2}, {"slo)", 10,
       R"([{"slotID": 1}, {"slotID": 2})", true},
      {"a body cut inside its first row", R"(  [{"slo)", 10, "  [", true},
      {"a list left open", R"([{"slotID": 1}, {"slotID": 2}, {"slo)", 10, std::nullopt},
      {"not a list", R"({"slotID": 1, "x": [1, 2]})", 1, std::nullopt},
      {"empty", "", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto cut = lmu::rows_cut(c.body, c.max_rows, c.cut_short);
    ASSERT_EQ(cut.has_value(), c.kept.has_value()) << c.name;
    if (cut) {
      EXPECT_EQ(c.body.substr(0, *cut), *c.kept) << c.name;
    }
  }
}

// A reply of many rows is read as its first MAX_CARS elements, whole or cut short, by either
// path; what comes after them is never parsed.
TEST(LmuAnswerReader, StandingsHoldAtMostTheCarsOfAGrid) {
  std::string body = "[";
  for (int i = 0; i < 1000; ++i) body += "{\"slotID\": " + std::to_string(i) + "},";
  const std::string whole = body + "{\"slotID\": 1000}]";
  const std::string cut = body + "{\"slotID\": 10";  // cut short by the read bound
  // Past the bound: a row the fast path does not hold, and text that is not JSON at all.
  const std::string careful_after = body + R"({"slotID": 1, "carNumber": [1]}, tail]})";
  for (const std::string* b : {&whole, &cut, &careful_after}) {
    lmu::AnswerReader reader;
    lmu::Standings st;
    ASSERT_EQ(reader.read_standings(*b, st), Got::ok);
    ASSERT_EQ(st.rows.size(), lmu::MAX_CARS);
    EXPECT_EQ(st.rows.back().slot_id.i, static_cast<int64_t>(lmu::MAX_CARS) - 1);
    EXPECT_EQ(reader.careful_reads(), 0u);
  }
  // A body cut at the read bound inside its list keeps its complete rows.
  std::string wide = "[";
  const std::string team(20000, 't');
  for (int i = 0; wide.size() < lmu::STANDINGS_BYTES + 50000; ++i)
    wide += "{\"slotID\": " + std::to_string(i) + ", \"fullTeamName\": \"" + team + "\"},";
  wide.resize(lmu::STANDINGS_BYTES);
  {
    lmu::AnswerReader reader;
    lmu::Standings st;
    ASSERT_EQ(reader.read_standings(wide, st), Got::ok);
    const std::size_t whole_rows = lmu::STANDINGS_BYTES / (team.size() + 38);
    EXPECT_GE(st.rows.size(), whole_rows - 2);
    EXPECT_LE(st.rows.size(), whole_rows + 2);
    EXPECT_EQ(st.rows.back().slot_id.i, static_cast<int64_t>(st.rows.size()) - 1);
  }
  // A grid's rows read by the careful path are bounded the same way.
  const std::string careful_rows = "[{\"slotID\": 0, \"carNumber\": [1]}," + body.substr(1) + "{}]";
  lmu::AnswerReader reader;
  lmu::Standings st;
  ASSERT_EQ(reader.read_standings(careful_rows, st), Got::ok);
  EXPECT_EQ(reader.careful_reads(), 1u);
  EXPECT_EQ(st.rows.size(), lmu::MAX_CARS - 1);  // slot 0 twice: its second row is left out
  lmu::TextArena arena;
  lmu::Standings parsed;
  lmu::standings_of(*careful(whole), parsed, arena);
  EXPECT_EQ(parsed.rows.size(), lmu::MAX_CARS);
}

// A body is read as its first MAX_CARS elements whether it is parsed whole (a normal length)
// or cut first (SCAN_BYTES or more), whatever lies in the elements beyond: the same rows as
// the careful decoding of the body cut after them, read the fast way unless a row within them
// needs the careful one.
TEST(LmuAnswerReader, StandingsReadTheirFirstElementsShortOrLong) {
  std::string rows;
  for (int i = 0; i < 1000; ++i) rows += ",{\"slotID\": " + std::to_string(i) + "}";
  const std::string long_text = "\"" + std::string(lmu::SCAN_BYTES, 't') + "\"";
  struct Case {
    const char* name;
    std::string body;
    int64_t last_slot;  // of the rows read; -1: none
    uint64_t careful;   // bodies read the careful way
  } cases[] = {
      {"elements that are not rows count", "[1, \"x\", null" + rows + "]", 252, 0},
      {"long: a text past the cap", "[1, \"x\", null" + rows + "," + long_text + "]", 252, 0},
      {"a lone surrogate past the cap", "[1" + rows + R"(, "\ud800"])", 254, 0},
      {"too deep past the cap", "[1" + rows + "," + nested(70) + "]", 254, 0},
      {"not JSON past the cap", "[1" + rows + ", tail]}", 254, 0},
      {"a row for the careful path within the cap",
       R"([{"slotID": 5000, "carNumber": [1]})" + rows + "]", 254, 1},
      {"long and within the cap", "[{\"slotID\": 7, \"fullTeamName\": " + long_text + "}]", 7, 0},
  };
  for (const auto& c : cases) {
    lmu::AnswerReader reader;
    lmu::Standings got;
    ASSERT_EQ(reader.read_standings(c.body, got), Got::ok) << c.name;
    EXPECT_EQ(reader.careful_reads(), c.careful) << c.name;
    EXPECT_EQ(got.rows.empty() ? -1 : got.rows.back().slot_id.i, c.last_slot) << c.name;
    const auto cut = lmu::rows_cut(c.body, lmu::MAX_CARS, false);
    const auto parsed = careful(cut ? c.body.substr(0, *cut) + "]" : c.body);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    lmu::TextArena arena;
    lmu::Standings want;
    lmu::standings_of(*parsed, want, arena);
    EXPECT_EQ(got, want) << c.name;
  }
}

// Each route's answer is read up to its own bound.
TEST(LmuAnswerReader, AnswersAreReadUpToTheirRoutesBound) {
  EXPECT_EQ(lmu::answer_bytes("/rest/watch/sessionInfo"), lmu::INFO_BYTES);
  EXPECT_EQ(lmu::answer_bytes("/rest/watch/standings"), lmu::STANDINGS_BYTES);
  EXPECT_EQ(lmu::answer_bytes("/rest/watch/focus"), lmu::SMALL_BYTES);
  EXPECT_EQ(lmu::answer_bytes("/rest/watch/activeCamera"), lmu::SMALL_BYTES);
  EXPECT_EQ(lmu::answer_bytes("http://127.0.0.1:6397/rest/watch/trackmap"), lmu::FETCH_BYTES);
  EXPECT_EQ(lmu::answer_bytes("http://127.0.0.1:6397/rest/sessions/getAllVehicles"),
            lmu::FETCH_BYTES);
}

}  // namespace
