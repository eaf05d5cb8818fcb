#include "base/py.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <typeinfo>
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

namespace base::py {

namespace {

// The powers of ten that doubles hold exactly, and the matching powers of five.
constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int EXACT_DIGITS = 22;
constexpr uint64_t POW5[] = {1ull,
                             5ull,
                             25ull,
                             125ull,
                             625ull,
                             3125ull,
                             15625ull,
                             78125ull,
                             390625ull,
                             1953125ull,
                             9765625ull,
                             48828125ull,
                             244140625ull,
                             1220703125ull,
                             6103515625ull,
                             30517578125ull,
                             152587890625ull,
                             762939453125ull,
                             3814697265625ull,
                             19073486328125ull,
                             95367431640625ull,
                             476837158203125ull,
                             2384185791015625ull};

// round(x, n) for 0 <= n <= 22 where x * 10^n is 2^52 or more: the exact x = m * 2^e then
// lies within one unit of its last place of the decimal result, so the answer is x or one of
// its neighbours, told apart in whole numbers. Needs a finite x.
double round_near_whole(double x, int n) {
  int exp = 0;
  const double f = std::frexp(std::fabs(x), &exp);  // |x| = f * 2^exp, f in [0.5, 1)
  const auto m = static_cast<uint64_t>(std::ldexp(f, 53));
  const int e = exp - 53;  // |x| = m * 2^e, 2^52 <= m < 2^53
  // P = x * 10^n = m * 5^n / 2^s: a whole number, which rounds to itself, unless s > 0.
  const int s = -(e + n);
  if (s <= 0) return x;
  // m * 5^n is below 2^105 and P at least 2^52, so s is at most 53: the bits that decide the
  // rounding (the s low ones and the one above them) are those of the product modulo 2^64.
  if (s > 60) return x;  // cannot happen; keeps the shifts in range
  const uint64_t p5 = POW5[n];
  const uint64_t low = m * p5;  // modulo 2^64
  const uint64_t unit = uint64_t{1} << s;
  const uint64_t rem = low & (unit - 1);
  const uint64_t half = unit >> 1;
  const bool odd = ((low >> s) & 1) != 0;
  const bool up = rem > half || (rem == half && odd);
  // The decimal result lies d * 2^e / 5^n above (up) or below |x|: compare with the
  // midpoints to the neighbouring doubles (below a power of two, those sit half as far apart).
  const uint64_t d = up ? unit - rem : rem;  // below 2^53
  double r = std::fabs(x);
  if (up) {
    if (2 * d > p5) r = std::ldexp(static_cast<double>(m + 1), e);
  } else if (m > (uint64_t{1} << 52)) {
    if (2 * d > p5) r = std::ldexp(static_cast<double>(m - 1), e);
  } else if (4 * d > 3 * p5) {
    r = std::ldexp(static_cast<double>(2 * m - 2), e - 1);
  } else if (4 * d > p5) {
    r = std::ldexp(static_cast<double>(2 * m - 1), e - 1);
  }
  return std::copysign(r, x);
}

}  // namespace

double round(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits >= 0) {
    if (ndigits > 330) return x;
    if (ndigits <= EXACT_DIGITS) {
      // Scale, round to a whole number, scale back. The product y is off the exact
      // P = x * 10^ndigits by at most one part in 2^53, so away from a tie it rounds the same
      // way; near one, the error e of the product (exact through fma: P = y + e) decides. The
      // whole number and the power of ten are exact, and one division gives the double
      // nearest to their quotient, the decimal result, which is what Python's round() gives.
      const double scale = POW10[ndigits];
      const double y = x * scale;
      if (!(std::fabs(y) < 0x1p52)) return round_near_whole(x, ndigits);
      const double whole = std::floor(y);
      const double frac = y - whole;  // exact but for a tiny negative y, where it is far from 0.5
      bool up;
      if (std::fabs(frac - 0.5) > std::fabs(y) * 0x1p-50) {
        up = frac > 0.5;
      } else {
        // Here frac - 0.5 is exact, |e| is at most a quarter, and P - whole = frac + e.
        const double e = std::fma(x, scale, -y);
        const double d = (frac - 0.5) + e;  // its sign is that of the exact sum
        up = d > 0 || (d == 0 && std::fmod(whole, 2.0) != 0);
      }
      const double r = (up ? whole + 1.0 : whole) / scale;
      return r == 0.0 ? std::copysign(0.0, x) : r;
    }
    // Beyond the exact powers of ten (no record rounds to so many places): printf rounds the
    // exact binary value to nearest, ties to even, and reading the text back gives the
    // nearest double to the decimal result.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    double r = std::strtod(buf, nullptr);
    return r == 0.0 ? std::copysign(0.0, x) : r;
  }
  double p = std::pow(10.0, -ndigits);
  double y = x / p;
  double r = std::nearbyint(y);  // default rounding mode: ties to even
  if (std::fabs(y - std::trunc(y)) != 0.5) r = std::round(y);
  return r * p;
}

int64_t round_int(double x) { return static_cast<int64_t>(round(x, 0)); }

double mod(double a, double b) {
  double r = std::fmod(a, b);
  if (r != 0.0 && ((r < 0) != (b < 0))) r += b;
  if (r == 0.0) r = std::copysign(0.0, b);
  return r;
}

int64_t mod(int64_t a, int64_t b) {
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

int64_t floordiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

template <typename J>
static bool truthy_impl(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      return false;
    case J::value_t::boolean:
      return v.template get<bool>();
    case J::value_t::number_integer:
      return v.template get<int64_t>() != 0;
    case J::value_t::number_unsigned:
      return v.template get<uint64_t>() != 0;
    case J::value_t::number_float:
      return v.template get<double>() != 0.0;
    case J::value_t::string:
      return !v.template get_ref<const std::string&>().empty();
    case J::value_t::array:
    case J::value_t::object:
      return !v.empty();
    case J::value_t::binary:
      return !v.get_binary().empty();
  }
  return false;
}

bool truthy(const json& v) { return truthy_impl(v); }
bool truthy(const ojson& v) { return truthy_impl(v); }

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

// The code point of the well-formed UTF-8 sequence of `len` bytes at p, or U+FFFD.
char32_t decode_at(std::string_view s, size_t at, size_t len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[at + k]); };
  for (size_t k = 1; k < len; ++k)
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
  switch (len) {
    case 1:
      return b(0) < 0x80 ? b(0) : 0xFFFD;
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return 0xFFFD;  // no white space lies beyond three bytes
  }
}

size_t lead_length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string strip(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    const size_t len = std::min(lead_length(static_cast<unsigned char>(s[b])), e - b);
    if (!is_space(decode_at(s, b, len))) break;
    b += len;
  }
  while (e > b) {
    // Back to the lead byte of the last sequence (at most three continuation bytes).
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    if (lead_length(static_cast<unsigned char>(s[start])) != e - start) break;
    if (!is_space(decode_at(s, start, e - start))) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

// Removes Python's digit-group underscores ("1_000"); nullopt when they are misplaced.
static std::optional<std::string> drop_underscores(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      bool ok = i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                std::isdigit(static_cast<unsigned char>(s[i + 1]));
      if (!ok) return std::nullopt;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::optional<int64_t> parse_int(std::string_view text) {
  std::string s = strip(text);
  auto cleaned = drop_underscores(s);
  if (!cleaned || cleaned->empty()) return std::nullopt;
  s = *cleaned;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<double> parse_float(std::string_view text) {
  std::string s = strip(text);
  if (s.empty()) return std::nullopt;
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string body = lower;
  double sign = 1.0;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    if (body[0] == '-') sign = -1.0;
    body = body.substr(1);
  }
  if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (body == "inf" || body == "infinity") return sign * std::numeric_limits<double>::infinity();
  auto cleaned = drop_underscores(s);
  if (!cleaned) return std::nullopt;
  s = *cleaned;
  // Only plain decimal literals: digits, one dot, an optional exponent. No hex, no "nan(..)".
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  bool digits = false, dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp_digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      exp_digits = true;
      ++i;
    }
    if (!exp_digits) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return std::strtod(s.c_str(), nullptr);
}

template <typename J>
static std::optional<int64_t> to_int_impl(const J& v) {
  if (v.is_boolean()) return v.template get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.template get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.template get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_string()) return parse_int(v.template get_ref<const std::string&>());
  return std::nullopt;
}

template <typename J>
static std::optional<double> to_float_impl(const J& v) {
  if (v.is_boolean()) return v.template get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.template get<double>();
  if (v.is_string()) return parse_float(v.template get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<int64_t> to_int(const json& v) { return to_int_impl(v); }
std::optional<int64_t> to_int(const ojson& v) { return to_int_impl(v); }
std::optional<double> to_float(const json& v) { return to_float_impl(v); }
std::optional<double> to_float(const ojson& v) { return to_float_impl(v); }

std::string float_str(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  // Shortest digits that read back exactly.
  char buf[64];
  int prec = 1;
  for (; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, x);
    if (std::strtod(buf, nullptr) == x) break;
  }
  // buf is d.ddde±XX; split into digits and exponent.
  std::string s(buf);
  size_t epos = s.find('e');
  int exp10 = std::atoi(s.c_str() + epos + 1);
  std::string mant = s.substr(0, epos);
  bool neg = mant[0] == '-';
  if (neg) mant = mant.substr(1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  if (exp10 < -4 || exp10 >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += e;
  } else if (exp10 < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
  } else {
    size_t int_len = static_cast<size_t>(exp10) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return neg ? "-" + out : out;
}

template <typename J>
static const char* type_name_impl(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
      return "NoneType";
    case J::value_t::boolean:
      return "bool";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
      return "int";
    case J::value_t::number_float:
      return "float";
    case J::value_t::string:
      return "str";
    case J::value_t::array:
      return "list";
    case J::value_t::object:
      return "dict";
    default:
      return "object";
  }
}

const char* type_name(const json& v) { return type_name_impl(v); }
const char* type_name(const ojson& v) { return type_name_impl(v); }

void append_repr(std::string& out, std::string_view s) {
  const bool sq = s.find('\'') != std::string_view::npos;
  const bool dq = s.find('"') != std::string_view::npos;
  const char q = (sq && !dq) ? '"' : '\'';
  out += q;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == q || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += ch;
    }
  }
  out += q;
}

std::string repr(std::string_view s) {
  std::string out;
  append_repr(out, s);
  return out;
}

template <typename J>
static std::string int_error_impl(const J& v) {
  if (v.is_number_float()) {
    const double d = v.template get<double>();
    if (std::isnan(d)) return "cannot convert float NaN to integer";
    if (std::isinf(d)) return "cannot convert float infinity to integer";
  }
  if (v.is_string())
    return "invalid literal for int() with base 10: " +
           repr(v.template get_ref<const std::string&>());
  return std::string(
             "int() argument must be a string, a bytes-like object or a real number, "
             "not '") +
         type_name(v) + "'";
}

template <typename J>
static std::string float_error_impl(const J& v) {
  if (v.is_string())
    return "could not convert string to float: " + repr(v.template get_ref<const std::string&>());
  return std::string("float() argument must be a string or a real number, not '") + type_name(v) +
         "'";
}

std::string int_error(const json& v) { return int_error_impl(v); }
std::string int_error(const ojson& v) { return int_error_impl(v); }
std::string float_error(const json& v) { return float_error_impl(v); }
std::string float_error(const ojson& v) { return float_error_impl(v); }

template <typename J>
static std::string str_or_dump_impl(const J& v) {
  switch (v.type()) {
    case J::value_t::string:
      return v.template get<std::string>();
    case J::value_t::null:
      return "None";
    case J::value_t::boolean:
      return bool_str(v.template get<bool>());
    case J::value_t::number_float:
      return float_str(v.template get<double>());
    default:
      return v.dump(-1, ' ', false, J::error_handler_t::replace);
  }
}

std::string str_or_dump(const json& v) { return str_or_dump_impl(v); }
std::string str_or_dump(const ojson& v) { return str_or_dump_impl(v); }

std::string error_kind(const std::exception& e) {
  std::string name = typeid(e).name();
#if __has_include(<cxxabi.h>)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  if (status == 0 && plain) name = plain.get();
#endif
  if (const auto angle = name.find('<'); angle != std::string::npos) name.resize(angle);
  if (const auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
  if (name.rfind("class ", 0) == 0) name.erase(0, 6);  // MSVC's names
  if (name.rfind("struct ", 0) == 0) name.erase(0, 7);
  return name;
}

}  // namespace base::py
