#include "base/py.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "base/utf8.h"

using namespace base;

TEST(Py, RoundHalfToEvenOnTheExactDouble) {
  struct Case {
    double x;
    int n;
    double want;
  } cases[] = {
      {2.675, 2, 2.67},   {0.5, 0, 0.0},    {1.5, 0, 2.0},    {2.5, 0, 2.0},
      {-2.5, 0, -2.0},    {0.125, 2, 0.12}, {0.375, 2, 0.38}, {1.005, 2, 1.0},
      {1234.5, -1, 1230}, {1250, -2, 1200}, {-0.4, 0, -0.0},  {3.14159, 3, 3.142},
  };
  for (const auto& c : cases) EXPECT_EQ(py::round(c.x, c.n), c.want) << c.x << " " << c.n;
  EXPECT_EQ(py::round_int(2.5), 2);
  EXPECT_EQ(py::round_int(3.5), 4);
  EXPECT_TRUE(std::isnan(py::round(NAN, 2)));

  // Against the exact decimal rounding of printf, over values near and far from ties.
  std::mt19937_64 gen(3);
  for (int i = 0; i < 200000; ++i) {
    const int n = static_cast<int>(gen() % 9);
    double x = static_cast<double>(static_cast<int64_t>(gen() % 2000000001) - 1000000000);
    x /= static_cast<double>(uint64_t{1} << (gen() % 40));
    if (i % 3 == 0) x = (std::trunc(x * 1000.0) + 0.5) / 1000.0;  // a decimal tie, as written
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", n, x);
    double want = std::strtod(buf, nullptr);
    if (want == 0.0) want = std::copysign(0.0, x);
    const double got = py::round(x, n);
    ASSERT_TRUE(got == want && std::signbit(got) == std::signbit(want)) << x << " " << n;
  }
}

TEST(Py, ModTakesTheDivisorsSign) {
  EXPECT_DOUBLE_EQ(py::mod(-0.25, 1.0), 0.75);
  EXPECT_DOUBLE_EQ(py::mod(1.25, 1.0), 0.25);
  EXPECT_EQ(py::mod(int64_t{-7}, int64_t{3}), 2);
  EXPECT_EQ(py::floordiv(-7, 2), -4);
  EXPECT_EQ(py::floordiv(7, 2), 3);
}

TEST(Py, Truthiness) {
  using J = py::json;
  for (const J& v : {J(nullptr), J(false), J(0), J(0.0), J(""), J::array(), J::object()})
    EXPECT_FALSE(py::truthy(v)) << v.dump();
  for (const J& v : {J(true), J(1), J(-0.1), J("0"), J::array({0}), J{{"a", 0}}})
    EXPECT_TRUE(py::truthy(v)) << v.dump();
}

TEST(Py, NumberConversion) {
  using J = py::json;
  EXPECT_EQ(py::to_int(J(" 42 ")), 42);
  EXPECT_EQ(py::to_int(J("-3")), -3);
  EXPECT_EQ(py::to_int(J(7.9)), 7);
  EXPECT_EQ(py::to_int(J(-7.9)), -7);
  EXPECT_EQ(py::to_int(J(true)), 1);
  EXPECT_EQ(py::to_int(J("1_000")), 1000);
  for (const J& bad : {J("7.0"), J("12a"), J(""), J(nullptr), J::array(), J("1__0"), J("_1")})
    EXPECT_FALSE(py::to_int(bad).has_value()) << bad.dump();
  EXPECT_EQ(py::to_float(J("2.5")), 2.5);
  EXPECT_EQ(py::to_float(J(" 1e3 ")), 1000.0);
  EXPECT_EQ(py::to_float(J("-inf")), -INFINITY);
  EXPECT_TRUE(std::isnan(*py::to_float(J("NaN"))));
  EXPECT_EQ(py::to_float(J(".5")), 0.5);
  for (const J& bad : {J("abc"), J("0x10"), J(""), J("1e"), J(nullptr)})
    EXPECT_FALSE(py::to_float(bad).has_value()) << bad.dump();
}

TEST(Py, FloatStrIsPythonsRepr) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {5.0, "5.0"},         {0.1, "0.1"},       {1e16, "1e+16"}, {1e-5, "1e-05"},
      {123.456, "123.456"}, {0.0001, "0.0001"}, {-2.5, "-2.5"},  {1e15, "1000000000000000.0"}};
  for (const auto& c : cases) EXPECT_EQ(py::float_str(c.x), c.want);
}

TEST(Py, StripRemovesUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" \t\r\n\v\fa b\x1c\x1f ", "a b"},
      {"\u00a0Гонка 1\u3000", "Гонка 1"},                            // no-break and ideographic
      {"\u2000\u200a\u2028\u2029\u202f\u205fF5\u1680\u0085", "F5"},  // others Python knows
      {"\u200bx\ufeff", "\u200bx\ufeff"},  // zero-width space and BOM are not white space
      {"\xa0x\xc2", "\xa0x\xc2"},          // broken UTF-8 stays
      {"\u00a0\u3000", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(py::strip(c.in), c.want) << py::repr(c.in);
  EXPECT_EQ(py::parse_int("\u00a042\u3000"), 42);
}

TEST(Py, TypeNamesAndRepr) {
  using J = py::ojson;
  const std::pair<J, const char*> types[] = {
      {J(nullptr), "NoneType"}, {J(true), "bool"},     {J(-1), "int"},
      {J(1u), "int"},           {J(0.5), "float"},     {J("x"), "str"},
      {J::array(), "list"},     {J::object(), "dict"}, {J::binary({1}), "object"}};
  for (const auto& [v, want] : types) EXPECT_EQ(py::type_name(v), std::string(want)) << want;

  const std::pair<const char*, const char*> reprs[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"'\"", "'\\'\"'"},
      {"a\\b\n\r\t", "'a\\\\b\\n\\r\\t'"},
      {"\x01\x7f", "'\\x01\\x7f'"},
      {"жук \xff", "'жук \xff'"},  // bytes from 0x80 pass through
  };
  for (const auto& [text, want] : reprs) EXPECT_EQ(py::repr(text), want) << text;
}

TEST(Py, ConversionMessages) {
  using J = py::ojson;
  const std::pair<J, const char*> ints[] = {
      {J("x"), "invalid literal for int() with base 10: 'x'"},
      {J("it's"), "invalid literal for int() with base 10: \"it's\""},
      {J(NAN), "cannot convert float NaN to integer"},
      {J(-INFINITY), "cannot convert float infinity to integer"},
      {J(nullptr),
       "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
      {J::array(),
       "int() argument must be a string, a bytes-like object or a real number, not 'list'"},
  };
  for (const auto& [v, want] : ints) EXPECT_EQ(py::int_error(v), want) << v.dump();
  const std::pair<J, const char*> floats[] = {
      {J("up"), "could not convert string to float: 'up'"},
      {J::object(), "float() argument must be a string or a real number, not 'dict'"},
  };
  for (const auto& [v, want] : floats) EXPECT_EQ(py::float_error(v), want) << v.dump();
}

TEST(Py, ErrorKindIsTheBareClassName) {
  EXPECT_EQ(py::error_kind(std::runtime_error("x")), "runtime_error");
  EXPECT_EQ(py::error_kind(std::out_of_range("x")), "out_of_range");
  try {
    (void)py::json("text").get<int>();
  } catch (const std::exception& e) {
    EXPECT_EQ(py::error_kind(e), "type_error");
  }
}

TEST(Py, StrOrDump) {
  using J = py::ojson;
  const std::pair<J, const char*> cases[] = {
      {J("as is"), "as is"},
      {J(nullptr), "None"},
      {J(false), "False"},
      {J(3), "3"},
      {J(2.0), "2.0"},
      {J(1e16), "1e+16"},
      {J::array({1, "a"}), "[1,\"a\"]"},
      {J{{"k", true}}, "{\"k\":true}"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(py::str_or_dump(v), want) << want;
  EXPECT_EQ(py::str_or_dump(J::array({"\xff"})), "[\"\xEF\xBF\xBD\"]");
}

TEST(Utf8, ReplacesEachInvalidSubpart) {
  EXPECT_EQ(utf8_replace_invalid("ok"), "ok");
  EXPECT_EQ(utf8_replace_invalid("a\xff"
                                 "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one maximal subpart: one replacement.
  EXPECT_EQ(utf8_replace_invalid("\xE2\x82"
                                 "x"),
            "\xEF\xBF\xBD"
            "x");
  EXPECT_FALSE(utf8_valid("\xC0\xAF"));
  EXPECT_EQ(utf8_cut("Huracán GT3", 7), "Huracán");
  EXPECT_EQ(utf8_length("Жду"), 3u);
  EXPECT_EQ(utf16le_to_utf8(utf8_to_utf16le("Жду ACC")), "Жду ACC");
  // The converters replace ill-formed input as utf8_replace_invalid does.
  for (const char* bad : {"a\xff" "b", "\xE2\x82" "x", "\xC0\xAF", "\xF0\x9F\x98"}) {
    const std::string replaced = utf8_replace_invalid(bad);
    EXPECT_EQ(utf16le_to_utf8(utf8_to_utf16le(bad)), replaced) << bad;
    EXPECT_EQ(utf8_to_utf32(bad), utf8_to_utf32(replaced)) << bad;
  }
  EXPECT_EQ(utf8_to_utf32("a\xff" "😀"), U"a\uFFFD😀");
}
