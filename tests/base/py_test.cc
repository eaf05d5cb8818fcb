/*
 * Checks helpers that give Python's results for rounding, division, truth, number parsing, white
 * space and message texts, along with the UTF-8 converters. Rounding gets the most care: it is
 * compared with the decimal rounding of printf over random and chosen values, and with a fixed
 * table of Python's answers. The other tests are mostly tables of an input and the exact result
 * wanted. Conversions that can fail return an empty optional, and separate functions build the
 * message for the failure.
 */
#include "base/py.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/utf8.h"

using namespace base;

// The double written 2.675 lies just below that decimal, so it gives 2.67 with no tie involved.
// 0.125 is exact, a true tie, and goes to the even digit: 0.12. Negative places round left of the
// point: 1250 to -2 is a tie between 1200 and 1300, and 12 is even.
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
    // Dividing by a power of two, up to 2^39, is exact here, so short binary fractions come up
    // that can be real ties.
    x /= static_cast<double>(uint64_t{1} << (gen() % 40));
    if (i % 3 == 0) x = (std::trunc(x * 1000.0) + 0.5) / 1000.0;  // a decimal tie, as written
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", n, x);
    double want = std::strtod(buf, nullptr);
    // A zero result takes the sign of x, as -0.4 to 0 places gives -0.0. The check below compares
    // sign bits too, since == holds both zeros equal.
    if (want == 0.0) want = std::copysign(0.0, x);
    const double got = py::round(x, n);
    ASSERT_TRUE(got == want && std::signbit(got) == std::signbit(want)) << x << " " << n;
  }
}

// The rounding of the exact binary value through text: printf rounds it to nearest, ties to
// even, and reading the text back gives the double nearest to the decimal result, as Python's
// round() does.
double round_through_text(double x, int n) {
  // The longest text is a sign, 309 digits, a point and 22 places: 333 characters and the closing
  // zero, well within 512.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", n, x);
  const double r = std::strtod(buf, nullptr);
  return r == 0.0 ? std::copysign(0.0, x) : r;
}

// Tells 0.0 from -0.0, which == does not. A NaN equals nothing, itself included, so callers must
// leave it out.
bool same_double(double a, double b) { return a == b && std::signbit(a) == std::signbit(b); }

// round() works without text for every number of places up to 22; a table against the text
// rounding over the values that are hard for it: exact binary ties (the halves that floats
// and short binary fractions give), their neighbours, values whose scaled product reaches
// 2^52 and beyond, negative values, whole numbers and doubles of every exponent.
TEST(Py, RoundWithoutTextMatchesTheTextRounding) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 gen(11);
  std::vector<double> values = {0.5,
                                1.5,
                                2.5,
                                0.125,
                                0.375,
                                1e-300,
                                5e-324,
                                1e22,
                                4.5e15,
                                9.007199254740993e15,
                                1.7976931348623157e308};
  for (int n = 0; n <= 22; ++n) {
    const double scale = std::pow(10.0, n);
    // These values reach about 2^52 and 2^53 once multiplied by the scale. From 2^52 on a double
    // has no fraction bits, and beyond 2^53 it skips some whole numbers. For 2 places the first is
    // about 45035996273704.96.
    values.push_back(0x1p52 / scale);
    values.push_back(0x1p53 / scale);
    // The nearest doubles on either side of the 2^52 boundary, in case the two sides are computed
    // differently.
    values.push_back(std::nextafter(0x1p52 / scale, 0.0));
    values.push_back(std::nextafter(0x1p52 / scale, 1e300));
  }
  for (int i = 0; i < 1500; ++i) {
    // Short binary fractions: exact ties at many scales (k + 1/2) / 10^n, and floats.
    const auto k = static_cast<int64_t>(gen() % 2000001) - 1000000;
    // For example k = 5 with a shift of 3 gives 0.625, an exact tie at 2 places that goes to 0.62.
    values.push_back(std::ldexp(static_cast<double>(k), -static_cast<int>(gen() % 30)));
    // Random bits may form an infinity or a NaN; the checking loop skips those.
    values.push_back(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(gen()))));
    // Any double, and doubles in the range that records hold.
    values.push_back(std::bit_cast<double>(gen()));
    // The shift leaves 53 bits, as many as a double's significand holds, so the conversion is
    // exact. The exponent runs from -80 to 39.
    values.push_back(
        std::ldexp(static_cast<double>(gen() >> 11), static_cast<int>(gen() % 120) - 80));
  }
  // The loop walks a copy because push_back may move the storage of values and would leave the
  // loop's iterators dangling.
  for (double v : std::vector<double>(values)) {
    values.push_back(-v);
    values.push_back(std::nextafter(v, 1e300));
    values.push_back(std::nextafter(v, -1e300));
  }
  size_t checked = 0;
  for (const double x : values) {
    if (!std::isfinite(x)) continue;
    for (int n = 0; n <= 22; ++n) {
      const double want = round_through_text(x, n);
      const double got = py::round(x, n);
      ASSERT_TRUE(same_double(got, want))
          << std::hexfloat << x << " to " << n << " places: " << got << ", want " << want;
      ++checked;
    }
  }
  // There are 11 + 23 * 4 + 1500 * 4 = 6103 starting values, four times that with the negatives
  // and neighbours, and 23 numbers of places: 561476 checks at most. The bound leaves room for the
  // values skipped as not finite.
  EXPECT_GT(checked, 500'000u);
}

// Values whose answers Python's round(x, n) gave (written as hexadecimal doubles).
TEST(Py, RoundAsPythonRoundsHardCases) {
  struct Case {
    double x;
    int n;
    double want;
  };
  // Between 2^51 and 2^52 doubles are 0.5 apart, so 0x1.fffffffffffffp+51 is 2^52 - 0.5, a tie
  // that goes up to the even 2^52. The row ending in 8001p+51 is a tie too, but its even neighbour
  // is below. The decimal value of the first row is 2.675.
  const Case cases[] = {
      {0x1.5666666666666p+1, 2, 0x1.55c28f5c28f5cp+1},
      {0x1.0000000000000p-1, 0, 0x0.0p+0},
      {0x1.8000000000000p+0, 0, 0x1.0000000000000p+1},
      {0x1.4000000000000p+1, 0, 0x1.0000000000000p+1},
      {-0x1.4000000000000p+1, 0, -0x1.0000000000000p+1},
      {0x1.0000000000000p-3, 2, 0x1.eb851eb851eb8p-4},
      {0x1.8000000000000p-2, 2, 0x1.851eb851eb852p-2},
      {0x1.0147ae147ae14p+0, 2, 0x1.0000000000000p+0},
      {-0x1.999999999999ap-2, 0, -0x0.0p+0},
      {0x1.70a3d70a3d70ap-5, 2, 0x1.47ae147ae147bp-5},
      {0x1.0f0cf064dd592p+73, 0, 0x1.0f0cf064dd592p+73},
      {0x0.0000000000001p-1022, 0, 0x0.0p+0},
      {0x1.23d70a3d70a3dp-2, 2, 0x1.1eb851eb851ecp-2},
      {-0x1.23d70a3d70a3dp-2, 2, -0x1.1eb851eb851ecp-2},
      {0x1.4000000000000p+0, 1, 0x1.3333333333333p+0},
      {-0x1.599999999999ap+0, 1, -0x1.6666666666666p+0},
      {0x1.ff973cafa8001p+51, 0, 0x1.ff973cafa8000p+51},
      {0x1.0000000000000p+52, 0, 0x1.0000000000000p+52},
      {0x1.fffffffffffffp+51, 0, 0x1.0000000000000p+52},
      {0x1.0000000000001p+52, 0, 0x1.0000000000001p+52},
      {0x1.ac964db1835bcp+48, 1, 0x1.ac964db1835bdp+48},
      {-0x1.b2deee256b34fp+48, 1, -0x1.b2deee256b34ep+48},
      {0x1.0000000000000p+49, 1, 0x1.0000000000000p+49},
      {0x1.fffffffffffffp+48, 1, 0x1.ffffffffffffep+48},
      {0x1.0000000000001p+49, 1, 0x1.0000000000001p+49},
      {0x1.e216ebaedd7b0p+45, 2, 0x1.e216ebaedd7b1p+45},
      {-0x1.69132fd275250p+45, 2, -0x1.69132fd27524fp+45},
      {0x1.0000000000000p+46, 2, 0x1.0000000000000p+46},
      {0x1.fffffffffffffp+45, 2, 0x1.fffffffffffffp+45},
      {0x1.0000000000001p+46, 2, 0x1.0000000000001p+46},
      {0x1.1b02eb5abc8c0p+42, 3, 0x1.1b02eb5abc8c1p+42},
      {-0x1.6eeb207794a6bp+42, 3, -0x1.6eeb207794a6ap+42},
      {0x1.0000000000000p+43, 3, 0x1.0000000000000p+43},
      {0x1.fffffffffffffp+42, 3, 0x1.fffffffffffffp+42},
      {0x1.0000000000001p+43, 3, 0x1.0000000000001p+43},
      {0x1.e999724945491p+38, 4, 0x1.e999724945492p+38},
      {-0x1.ba51e3f93915cp+38, 4, -0x1.ba51e3f93915bp+38},
      {0x1.0000000000000p+39, 4, 0x1.0000000000000p+39},
      {0x1.fffffffffffffp+38, 4, 0x1.ffffffffffffep+38},
      {0x1.0000000000001p+39, 4, 0x1.0000000000001p+39},
      {0x1.7994f599564e4p+32, 6, 0x1.7994f599564e5p+32},
      {-0x1.8070e04a8e803p+32, 6, -0x1.8070e04a8e802p+32},
      {0x1.0000000000000p+33, 6, 0x1.0000000000000p+33},
      {0x1.fffffffffffffp+32, 6, 0x1.fffffffffffffp+32},
      {0x1.0000000000001p+33, 6, 0x1.0000000000001p+33},
      {0x1.cb67e4ea316e6p+18, 10, 0x1.cb67e4ea316e7p+18},
      {-0x1.fe826b053c67ep+18, 10, -0x1.fe826b053c67dp+18},
      {0x1.0000000000000p+19, 10, 0x1.0000000000000p+19},
      {0x1.fffffffffffffp+18, 10, 0x1.ffffffffffffep+18},
      {0x1.0000000000001p+19, 10, 0x1.0000000000001p+19},
      {0x1.bb8f249d38ceep+2, 15, 0x1.bb8f249d38cefp+2},
      {-0x1.8342910409042p+2, 15, -0x1.8342910409041p+2},
      {0x1.0000000000000p+3, 15, 0x1.0000000000000p+3},
      {0x1.fffffffffffffp+2, 15, 0x1.fffffffffffffp+2},
      {0x1.0000000000001p+3, 15, 0x1.0000000000001p+3},
      {0x1.e8bc8968b894dp-22, 22, 0x1.e8bc8968b894ep-22},
      {-0x1.f3012d30bb37bp-22, 22, -0x1.f3012d30bb37ap-22},
      {0x1.0000000000000p-21, 22, 0x1.0000000000000p-21},
      {0x1.fffffffffffffp-22, 22, 0x1.ffffffffffffep-22},
      {0x1.0000000000001p-21, 22, 0x1.0000000000001p-21},
      {0x1.d1b3e90fad000p+39, 0, 0x1.d1b3e90fac000p+39},
      {-0x1.d1b3e90fad000p+39, 0, -0x1.d1b3e90fac000p+39},
      {0x1.eef009ec36666p+33, 1, 0x1.eef009ec33333p+33},
      {-0x1.eef009ec36666p+33, 1, -0x1.eef009ec33333p+33},
      {0x1.4122143f06666p+31, 2, 0x1.4122143f051ecp+31},
      {-0x1.4122143f06666p+31, 2, -0x1.4122143f051ecp+31},
      {0x1.259bb0d7f9db2p+28, 3, 0x1.259bb0d7f7ceep+28},
      {-0x1.259bb0d7f9db2p+28, 3, -0x1.259bb0d7f7ceep+28},
      {0x1.0d773e3950b0fp+24, 4, 0x1.0d773e395182bp+24},
      {-0x1.0d773e3950b0fp+24, 4, -0x1.0d773e395182bp+24},
      {0x1.ccf3b01a22f6ap+17, 6, 0x1.ccf3b01a261bfp+17},
      {-0x1.ccf3b01a22f6ap+17, 6, -0x1.ccf3b01a261bfp+17},
  };
  // Compared with the sign included, because some rows want -0.0.
  for (const Case& c : cases)
    EXPECT_TRUE(same_double(py::round(c.x, c.n), c.want))
        << std::hexfloat << c.x << " to " << c.n << " places: " << py::round(c.x, c.n);
}

// C++ gives -7 % 3 as -1 and -7 / 2 as -3, since it cuts toward zero. Python rounds the quotient
// down, so the remainder becomes -1 + 3 = 2 and the quotient -4.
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
  // A text or list counts by whether it is empty, not by what it holds, so "0" and [0] are both
  // true.
  for (const J& v : {J(true), J(1), J(-0.1), J("0"), J::array({0}), J{{"a", 0}}})
    EXPECT_TRUE(py::truthy(v)) << v.dump();
}

TEST(Py, NumberConversion) {
  using J = py::json;
  // Text may have white space around it, a sign, and single underscores between digits. A double
  // is cut toward zero, so -7.9 gives -7, not the -8 that rounding down would give.
  EXPECT_EQ(py::to_int(J(" 42 ")), 42);
  EXPECT_EQ(py::to_int(J("-3")), -3);
  EXPECT_EQ(py::to_int(J(7.9)), 7);
  EXPECT_EQ(py::to_int(J(-7.9)), -7);
  EXPECT_EQ(py::to_int(J(true)), 1);
  EXPECT_EQ(py::to_int(J("1_000")), 1000);
  // "7.0" is refused as text although the number 7.9 converts: a text must be a whole number as
  // written.
  for (const J& bad : {J("7.0"), J("12a"), J(""), J(nullptr), J::array(), J("1__0"), J("_1")})
    EXPECT_FALSE(py::to_int(bad).has_value()) << bad.dump();
  EXPECT_EQ(py::to_float(J("2.5")), 2.5);
  EXPECT_EQ(py::to_float(J(" 1e3 ")), 1000.0);
  EXPECT_EQ(py::to_float(J("-inf")), -INFINITY);
  // NaN is unequal to itself, so EXPECT_EQ could not check this one.
  EXPECT_TRUE(std::isnan(*py::to_float(J("NaN"))));
  EXPECT_EQ(py::to_float(J(".5")), 0.5);
  // C's strtod would read "0x10" as 16 and stop after the 1 in "1e"; Python's float() refuses
  // both.
  for (const J& bad : {J("abc"), J("0x10"), J(""), J("1e"), J(nullptr)})
    EXPECT_FALSE(py::to_float(bad).has_value()) << bad.dump();
}

// The shortest digits that read back as the same double. Whole numbers keep ".0", and the exponent
// form starts at 1e16 and below 0.0001, with at least two exponent digits.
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
  // White space must be matched as whole characters, not bytes. U+00A0 is the bytes C2 A0, so a
  // lone A0 in front or a lone C2 at the end is broken text and has to stay.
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
  // Parsing a number strips the same Unicode white space.
  EXPECT_EQ(py::parse_int("\u00a042\u3000"), 42);
}

TEST(Py, TypeNamesAndRepr) {
  using J = py::ojson;
  // A boolean must be named before numbers are considered, although it converts to 1 as an int.
  // Binary data falls to the general name "object".
  const std::pair<J, const char*> types[] = {
      {J(nullptr), "NoneType"}, {J(true), "bool"},     {J(-1), "int"},
      {J(1u), "int"},           {J(0.5), "float"},     {J("x"), "str"},
      {J::array(), "list"},     {J::object(), "dict"}, {J::binary({1}), "object"}};
  for (const auto& [v, want] : types) EXPECT_EQ(py::type_name(v), std::string(want)) << want;

  // Single quotes are the rule. Text with a single quote and no double quote switches to double
  // quotes, and text with both keeps single quotes and escapes the inner ones.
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
  // The offending text is quoted by the rules of repr, hence the double quotes around it's. The
  // message for -INFINITY carries no sign, and other kinds of value are reported by their type
  // name.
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
  // The exception is caught as its base class, so the name must come from the object's real type.
  // It also has to lose the scope, since nlohmann's type_error lives inside a namespace.
  try {
    (void)py::json("text").get<int>();
  } catch (const std::exception& e) {
    EXPECT_EQ(py::error_kind(e), "type_error");
  }
}

TEST(Py, StrOrDump) {
  using J = py::ojson;
  // Text comes back bare, without quotes. Null, booleans and floats take Python's spelling at the
  // top level, but a list or object is compact JSON, so the true inside one stays lower case.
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
  // By default nlohmann's dump throws on invalid UTF-8; here the bad byte has to become U+FFFD
  // instead.
  EXPECT_EQ(py::str_or_dump(J::array({"\xff"})), "[\"\xEF\xBF\xBD\"]");
}

TEST(Utf8, ReplacesEachInvalidSubpart) {
  EXPECT_EQ(utf8_replace_invalid("ok"), "ok");
  // The literal is split because a hex escape takes every hex digit after it, so "\xffb" would be
  // read as one escape.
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
  // The limit counts characters, not bytes: these 7 letters take 8 bytes, because the accented one
  // takes two.
  EXPECT_EQ(utf8_cut("Huracán GT3", 7), "Huracán");
  EXPECT_EQ(utf8_length("Жду"), 3u);
  EXPECT_EQ(utf16le_to_utf8(utf8_to_utf16le("Жду ACC")), "Жду ACC");
  // The converters replace ill-formed input as utf8_replace_invalid does.
  for (const char* bad : {"a\xff"
                          "b",
                          "\xE2\x82"
                          "x",
                          "\xC0\xAF", "\xF0\x9F\x98"}) {
    // Converting the bad text directly must match converting its repaired form, so the result does
    // not depend on whether the caller repaired it first.
    const std::string replaced = utf8_replace_invalid(bad);
    EXPECT_EQ(utf16le_to_utf8(utf8_to_utf16le(bad)), replaced) << bad;
    EXPECT_EQ(utf8_to_utf32(bad), utf8_to_utf32(replaced)) << bad;
  }
  // The emoji lies above U+FFFF, yet it is one UTF-32 unit, so the result has three.
  EXPECT_EQ(utf8_to_utf32("a\xff"
                          "😀"),
            U"a\uFFFD😀");
}
