#pragma once
// The number, text and truthiness rules that the system's records follow, in one place:
// rounding half to even on the exact double, a modulo that takes the divisor's sign,
// truthiness of JSON values, whole-number and fraction conversion of JSON values and texts,
// the shortest round-trip text of a double, and the type names, text quoting and conversion
// messages Python writes. Pure functions; safe from any thread.

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace base::py {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Rounds to ndigits decimals, ties to even, on the exact binary value (round(2.675, 2) is
// 2.67 because the double is below 2.675). ndigits may be negative. NaN and inf pass through.
double round(double x, int ndigits = 0);

// Rounds to the nearest whole number, ties to even, as a whole number. Needs a finite x.
int64_t round_int(double x);

// a mod b with the result taking b's sign (never negative for b > 0). b must not be 0.
double mod(double a, double b);
int64_t mod(int64_t a, int64_t b);

// Floor division for whole numbers.
int64_t floordiv(int64_t a, int64_t b);

// Truthiness: null, false, 0, 0.0, "", [] and {} are false; everything else true.
bool truthy(const json& v);
bool truthy(const ojson& v);

// int(v): whole numbers as they are, booleans 0/1, fractions truncated toward zero (finite
// only), texts holding a whole-number literal (surrounding blanks allowed, one sign, "_"
// between digits as Python allows). Anything else: nullopt.
std::optional<int64_t> to_int(const json& v);
std::optional<int64_t> to_int(const ojson& v);
std::optional<int64_t> parse_int(std::string_view text);

// float(v): numbers, booleans, texts holding a decimal or "nan"/"inf"/"infinity" with an
// optional sign (any case, blanks around allowed). Anything else: nullopt.
std::optional<double> to_float(const json& v);
std::optional<double> to_float(const ojson& v);
std::optional<double> parse_float(std::string_view text);

// Python's str() of a float: shortest text that reads back to the same double, with ".0"
// for whole values, exponent form below 1e-4 and from 1e16 ("1e+16"), "nan", "inf", "-inf".
std::string float_str(double x);

// "True" / "False", as the log lines write booleans.
inline const char* bool_str(bool b) { return b ? "True" : "False"; }

// Python's str.isspace() for one code point: ASCII blanks and controls 0x1C..0x1F, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c);

// Python's str.strip(): removes white space (is_space) from both ends of UTF-8 text. Invalid
// bytes are never white space.
std::string strip(std::string_view s);

// Python's type(v).__name__ of a JSON value: "NoneType", "bool", "int", "float", "str",
// "list", "dict"; "object" for the kinds JSON text never gives (binary, discarded).
const char* type_name(const json& v);
const char* type_name(const ojson& v);

// Python's repr() of a text: in single quotes, or in double ones when it holds a single quote
// and no double one; the quote, backslash, \n, \r and \t escaped, other control bytes as
// \xNN. Bytes from 0x80 up are copied as they are: replace bad UTF-8 first where it can occur.
std::string repr(std::string_view s);
void append_repr(std::string& out, std::string_view s);

// The message of Python's int(v) for a value it refuses: a text that is not a whole-number
// literal ("invalid literal for int() with base 10: 'x'"), a NaN or infinite float ("cannot
// convert float NaN to integer"), a value of another kind ("int() argument must be a string,
// a bytes-like object or a real number, not 'list'").
std::string int_error(const json& v);
std::string int_error(const ojson& v);

// Likewise for float(v): "could not convert string to float: 'x'", or "float() argument must
// be a string or a real number, not 'NoneType'".
std::string float_error(const json& v);
std::string float_error(const ojson& v);

// A value as the texts show it: texts as they are, null as "None", booleans as "True" /
// "False", fractions as float_str writes them, whole numbers as digits, lists and objects as
// compact JSON (with bad UTF-8 in them replaced).
// The class name of an exception without its namespaces and template arguments
// ("runtime_error", "type_error"): the kind a failure is logged with, as Python logs its type.
std::string error_kind(const std::exception& e);

std::string str_or_dump(const json& v);
std::string str_or_dump(const ojson& v);

}  // namespace base::py
