#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>

using base::JsonWriter;
using Json = nlohmann::ordered_json;

namespace {

std::string reference(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string written(const Json& v) {
  std::string out;
  JsonWriter(out).value(v);
  return out;
}

std::string written_string(std::string_view s) {
  std::string out;
  JsonWriter(out).string(s);
  return out;
}

std::string written_double(double d) {
  std::string out;
  JsonWriter(out).number(d);
  return out;
}

// Every test compares with the dump of the same value: the published bytes must stay exactly
// what the pages and the site have always received.
TEST(JsonWriter, StringsAsDumpWritesThem) {
  const std::string cases[] = {
      "",
      "plain ascii / with slash",
      "Кирилл Петров — «Гран-при»",
      "emoji 🏁 and 中文",
      std::string("nul\0inside", 10),
      "\b\t\n\f\r\"\\",
      "\x01\x1f\x7f",
      "\xFF",                  // never a byte of UTF-8
      "a\x80z",                // lone continuation byte
      "\xC0\xAF",              // overlong lead
      "\xC1\xBF",              // overlong lead
      "\xE0\x80\xAF",          // overlong three-byte form
      "\xED\xA0\x80",          // surrogate
      "\xF0\x8F\xBF\xBF",      // overlong four-byte form
      "\xF4\x90\x80\x80",      // above U+10FFFF
      "\xF5\x80",              // lead beyond the range
      "ok\xD0",                // cut at the end
      "\xE2\x82",              // cut at the end, two of three bytes
      "\xF0\x9F\x8F",          // cut at the end, three of four bytes
      "\xD0x\xD0\x9F",         // cut by an ASCII byte, then valid
      "\xE2\x28\xA1",          // bad second byte, read again
      "\xE2\x82\x28",          // bad third byte, read again
      "\xF0\x9F\x8F\xD0\x9F",  // bad fourth byte that starts a valid sequence
      "\xC3\xA9\xC3",          // valid then cut
      "\x80\x80\xBF\xC2",      // a run of bad bytes
      "Пётр\xFFИванов\n",      // Cyrillic with a bad byte and a line break
  };
  for (const auto& s : cases)
    EXPECT_EQ(written_string(s), reference(Json(s)))
        << Json(s).dump(-1, ' ', true, Json::error_handler_t::replace);
}

TEST(JsonWriter, EveryShortByteStringAsDumpWritesIt) {
  // All one- and two-byte strings, and three-byte strings over the bytes where UTF-8 rules
  // change, cover every branch of the replacement.
  for (int a = 0; a < 256; ++a) {
    for (int b = -1; b < 256; ++b) {
      std::string s(1, char(a));
      if (b >= 0) s.push_back(char(b));
      ASSERT_EQ(written_string(s), reference(Json(s))) << a << " " << b;
    }
  }
  const int edges[] = {0x00, 0x1F, 0x22, 0x41, 0x5C, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                       0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED,
                       0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  for (int a : edges) {
    for (int b : edges) {
      for (int c : edges) {
        for (int d : {-1, 0x41, 0x80, 0xBF, 0xC2}) {
          std::string s = {char(a), char(b), char(c)};
          if (d >= 0) s.push_back(char(d));
          ASSERT_EQ(written_string(s), reference(Json(s))) << a << " " << b << " " << c << " " << d;
        }
      }
    }
  }
}

TEST(JsonWriter, NumbersAsDumpWritesThem) {
  const double doubles[] = {0.0,
                            -0.0,
                            1.0,
                            -1.0,
                            120000.0,
                            0.1,
                            1.234,
                            599600.0,
                            8676.78071,  // where nlohmann's digits are not the shortest
                            1e15,
                            1e16,
                            123456789012345678.0,
                            1e-4,
                            1e-5,
                            0.000123,
                            1.5e-7,
                            1e300,
                            -2.5e-300,
                            5e-324,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  for (double d : doubles) EXPECT_EQ(written_double(d), reference(Json(d))) << d;

  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    double d;
    if (i % 2) {
      const uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
    } else {
      // Lap times, gaps and positions: decimals of a few places.
      d = double(int64_t(rng() % 2000000000) - 1000000000) / double(uint64_t(1) << (rng() % 24));
    }
    ASSERT_EQ(written_double(d), reference(Json(d))) << i;
  }

  const int64_t ints[] = {0, -1, 42, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max()};
  for (int64_t v : ints) {
    std::string out;
    JsonWriter(out).integer(v);
    EXPECT_EQ(out, reference(Json(v)));
  }
  std::string out;
  JsonWriter(out).unsigned_integer(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(out, reference(Json(std::numeric_limits<uint64_t>::max())));
}

TEST(JsonWriter, StructuresAsDumpWritesThem) {
  const Json tree = {
      {"connected", true},
      {"error", ""},
      {"empty_obj", Json::object()},
      {"empty_list", Json::array()},
      {"cars",
       {{{"idx", 1}, {"gap", nullptr}, {"splits", {30000, nullptr, 1.5}}, {"name", "Ёж\xFF"}},
        {{"idx", 2}, {"nested", {{"a", Json::array({Json::object(), Json::array()})}}}}}},
      {"ключ\n", -0.0},
      {"u", uint64_t{18446744073709551615u}},
  };
  EXPECT_EQ(written(tree), reference(tree));
  const nlohmann::json sorted = nlohmann::json::parse(reference(tree));
  std::string sorted_out;
  JsonWriter(sorted_out).value(sorted);
  EXPECT_EQ(sorted_out, sorted.dump());

  // The same tree written value by value, with embedded values between streamed ones.
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.plain_key("connected");
  w.boolean(true);
  w.key("error");
  w.string("");
  w.key("empty_obj");
  w.begin_object();
  w.end_object();
  w.plain_key("empty_list");
  w.begin_array();
  w.end_array();
  w.key("cars");
  w.begin_array();
  w.value(tree["cars"][0]);
  w.begin_object();
  w.plain_key("idx");
  w.integer(2);
  w.key("nested");
  w.value(tree["cars"][1]["nested"]);
  w.end_object();
  w.end_array();
  w.key("ключ\n");
  w.number(-0.0);
  w.key("u");
  w.unsigned_integer(18446744073709551615u);
  w.end_object();
  w.finish();
  EXPECT_EQ(out, reference(tree));

  for (const Json& scalar : {Json(nullptr), Json(false), Json("x")}) {
    EXPECT_EQ(written(scalar), reference(scalar));
  }
}

}  // namespace
