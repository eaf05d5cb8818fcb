// LMU: the module's tables and the converters of WebUI values. The translation of a poll is
// in lmu_feed.cc, the client's threads in lmu_client.cc.

#include "overlay/game/lmu.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/ascii.h"
#include "base/json_read.h"
#include "base/py.h"
#include "base/utf8.h"

namespace overlay {
namespace lmu {

namespace {

// car_class takes the first key found inside the lower-cased class text with its blanks removed,
// so keys must be lower case and contain no blanks. "LMGT3" matches through "gt3".
constexpr std::pair<const char*, const char*> CLASSES[] = {
    {"hyper", "Hypercar"}, {"lmp2", "LMP2"}, {"lmp3", "LMP3"}, {"gt3", "LMGT3"}, {"gte", "GTE"},
};

// Keys are matched as lower-case substrings, in order. Several are model names, so a vehicle text
// that gives only the model still yields its maker. The right-hand spelling must equal the brand
// column of MODELS, or car_model finds no row.
constexpr std::pair<const char*, const char*> BRANDS[] = {
    {"ferrari", "Ferrari"},
    {"499p", "Ferrari"},
    {"toyota", "Toyota"},
    {"gr010", "Toyota"},
    {"porsche", "Porsche"},
    {"963", "Porsche"},
    {"cadillac", "Cadillac"},
    {"peugeot", "Peugeot"},
    {"9x8", "Peugeot"},
    {"bmw", "BMW"},
    {"alpine", "Alpine"},
    {"a424", "Alpine"},
    {"lamborghini", "Lamborghini"},
    {"sc63", "Lamborghini"},
    {"isotta", "Isotta Fraschini"},
    {"glickenhaus", "Glickenhaus"},
    {"vanwall", "Vanwall"},
    {"aston", "Aston Martin"},
    {"valkyrie", "Aston Martin"},
    {"corvette", "Chevrolet"},
    {"chevrolet", "Chevrolet"},
    {"lexus", "Lexus"},
    {"mustang", "Ford"},
    {"ford", "Ford"},
    {"mclaren", "McLaren"},
    {"mercedes", "Mercedes-AMG"},
    {"amg", "Mercedes-AMG"},
    {"oreca", "Oreca"},
    {"ligier", "Ligier"},
    {"ginetta", "Ginetta"},
    {"duqueine", "Duqueine"},
    {"genesis", "Genesis"},
};

struct Model {
  const char* brand;
  const char* cls;
  const char* name;
};
// Looked up by exact brand and class, so both columns must repeat the output spellings of BRANDS
// and CLASSES. A pair without a row is named by car_model's fallbacks.
constexpr Model MODELS[] = {
    {"Ferrari", "Hypercar", "Ferrari 499P"},
    {"Ferrari", "LMGT3", "Ferrari 296 LMGT3"},
    {"Ferrari", "GTE", "Ferrari 488 GTE Evo"},
    {"Toyota", "Hypercar", "Toyota GR010 Hybrid"},
    {"Porsche", "Hypercar", "Porsche 963"},
    {"Porsche", "LMGT3", "Porsche 911 GT3 R LMGT3"},
    {"Porsche", "GTE", "Porsche 911 RSR-19"},
    {"Cadillac", "Hypercar", "Cadillac V-Series.R"},
    {"Peugeot", "Hypercar", "Peugeot 9X8"},
    {"BMW", "Hypercar", "BMW M Hybrid V8"},
    {"BMW", "LMGT3", "BMW M4 LMGT3"},
    {"Alpine", "Hypercar", "Alpine A424"},
    {"Lamborghini", "Hypercar", "Lamborghini SC63"},
    {"Lamborghini", "LMGT3", "Lamborghini Huracán LMGT3 Evo2"},
    {"Isotta Fraschini", "Hypercar", "Isotta Fraschini Tipo6"},
    {"Glickenhaus", "Hypercar", "Glickenhaus SCG 007"},
    {"Vanwall", "Hypercar", "Vanwall Vandervell 680"},
    {"Aston Martin", "Hypercar", "Aston Martin Valkyrie"},
    {"Aston Martin", "LMGT3", "Aston Martin Vantage AMR LMGT3"},
    {"Aston Martin", "GTE", "Aston Martin Vantage AMR"},
    {"Chevrolet", "LMGT3", "Corvette Z06 LMGT3.R"},
    {"Chevrolet", "GTE", "Corvette C8.R"},
    {"Lexus", "LMGT3", "Lexus RC F LMGT3"},
    {"Ford", "LMGT3", "Ford Mustang LMGT3"},
    {"McLaren", "LMGT3", "McLaren 720S LMGT3 Evo"},
    {"Mercedes-AMG", "LMGT3", "Mercedes-AMG LMGT3"},
    {"Oreca", "LMP2", "Oreca 07"},
};

// The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
// return. Bytes of multi-byte UTF-8 characters never match, so splitting here cannot cut a
// character.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const Record& at(const Record& obj, std::string_view key) { return base::field_or_null(obj, key); }

}  // namespace

// The match is exact, including case. The result points into the CAMERAS table, and is null for an
// unknown label.
const Camera* camera(std::string_view label) {
  for (const auto& c : CAMERAS) {
    if (label == c.label) return &c;
  }
  return nullptr;
}

// An infinity or NaN is treated like a missing number and gives def, so the result is finite
// whenever def is.
double num(const Record& v, double def) {
  auto d = base::number(v);
  return d && std::isfinite(*d) ? *d : def;
}

namespace {
int whole_of(double d) {
  // Converting a double outside int's range is undefined, so large values saturate first. The
  // limit lies a little below INT32_MAX: 2.05e9 already gives INT32_MAX. NaN would pass this test,
  // so d must come through num with a finite def.
  if (std::fabs(d) >= 2.0e9) return d < 0 ? INT32_MIN : INT32_MAX;
  return static_cast<int>(std::trunc(d));
}
}  // namespace

int whole(const Record& v, double def) { return whole_of(num(v, def)); }
int whole(const Value& v, double def) { return whole_of(num(v, def)); }

int32_t rounded(double v) {
  // The negated comparison also catches NaN, which ends up as INT32_MAX because NaN < 0 is false.
  if (!(std::fabs(v) < 2.1e9)) return v < 0 ? INT32_MIN : INT32_MAX;
  // In the default rounding mode, halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  return static_cast<int32_t>(std::nearbyint(v));
}

// ICU maps whole Unicode text, not just ASCII, and the length may change: "ß" becomes "SS".
// toUpper() without an argument follows the default locale.
std::string upper(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toUpper().toUTF8String(out);
  return out;
}

namespace {

std::optional<int32_t> ms_of(double s) {
  // Zero, negative and NaN seconds all mean that there is no time. 83.456 s gives 83456 ms.
  if (!(s > 0)) return std::nullopt;
  return rounded(s * 1000.0);
}

// One converter for both forms: a parsed JSON value goes through its answer-record form.
template <typename F>
auto via_value(const Record& v, F&& f) {
  // The arena ends with this call, so f must return a result that owns its text.
  TextArena arena;
  return f(value_of(v, arena));
}

}  // namespace

std::optional<int32_t> ms(const Record& seconds) { return ms_of(num(seconds)); }

// Each time is converted on its own, so a missing or zero one reaches splits_ms as nullopt without
// affecting the others.
LapSplits splits(const Record& s1, const Record& s2, const Record& lap) {
  return splits_ms(ms(s1), ms(s2), ms(lap));
}

std::string text_of(const Value& v) {
  switch (v.kind) {
    case Value::Kind::text:
    case Value::Kind::other:
      return std::string(v.s());
    case Value::Kind::absent:
    case Value::Kind::null:
      return "";
    case Value::Kind::boolean:
      return base::py::bool_str(v.flag);
    case Value::Kind::integer:
      return v.is_unsigned ? std::to_string(v.u()) : std::to_string(v.i);
    case Value::Kind::number:
      return base::py::float_str(v.d());
  }
  return "";
}

std::string text_of(const Record& v) {
  // Taken with get because dump() would put quotes around the string and escape it.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return base::py::bool_str(v.get<bool>());
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return base::py::float_str(v.get<double>());
  // Arrays and objects become their compact JSON text.
  return v.dump();
}

std::string car_class(const Record& raw) {
  return via_value(raw, [](const Value& v) { return car_class(v); });
}

std::string car_class(const Value& raw) {
  const std::string text = text_of(raw);
  std::string key;
  for (char c : base::ascii_lower(text)) {
    // Dropping blanks lets "LMP 2" match the key "lmp2".
    if (!ascii_space(c)) key += c;
  }
  for (const auto& [k, cls] : CLASSES) {
    if (key.find(k) != std::string::npos) return cls;
  }
  // An unknown class keeps its original case and blanks; only an empty text becomes "?".
  return text.empty() ? "?" : text;
}

std::string car_brand(std::string_view text, std::string_view maker) {
  // The maker is tried against the whole table before the text is looked at, so a recognised maker
  // wins over whatever the text names. An empty maker matches no key and leaves the choice to the
  // text.
  for (const std::string& hay : {base::ascii_lower(maker), base::ascii_lower(text)}) {
    for (const auto& [k, brand] : BRANDS) {
      if (hay.find(k) != std::string::npos) return brand;
    }
  }
  return std::string(maker);
}

std::string car_model(const std::string& brand, const std::string& cls,
                      const std::string& vehicle) {
  for (const auto& m : MODELS) {
    if (brand == m.brand && cls == m.cls) return m.name;
  }
  // A known brand without a table row is still named: "Ligier" with "LMP3" gives "Ligier LMP3".
  if (!brand.empty()) return brand + " " + cls;
  if (!vehicle.empty()) return vehicle;
  return cls;
}

std::pair<std::string, std::string> split_name(const Record& full) {
  return via_value(full, [](const Value& v) { return split_name(v); });
}

std::pair<std::string, std::string> split_name(const Value& full) {
  // The words, each a slice of the text; the first is the first name, the rest joined by one
  // blank the last name.
  const std::string text = text_of(full);
  std::string first, rest;
  std::size_t i = 0, words = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && ascii_space(text[i])) ++i;
    // Trailing blanks end here, so they do not count as an empty word.
    if (i == n) break;
    const std::size_t start = i;
    while (i < n && !ascii_space(text[i])) ++i;
    const std::string_view word(text.data() + start, i - start);
    if (words == 0) {
      first = word;
    } else {
      // The second word starts the last name, so a blank is needed only from the third on: "A  B
      // C" gives "A" and "B C".
      if (words > 1) rest += ' ';
      rest += word;
    }
    ++words;
  }
  // A single word is taken as the last name, leaving the first name empty.
  if (words == 1) return {"", std::move(first)};
  return {std::move(first), std::move(rest)};
}

const char* location(const Row& row) {
  const Value& st = row.pit_state;
  // The state as text: a value of another kind is never one of the words below.
  std::string_view state = st.kind == Value::Kind::text ? st.s() : std::string_view();
  // Declared outside the branch because state is a view into it and is read until the end of the
  // function.
  std::string other;
  if (st.kind != Value::Kind::text) {
    other = text_of(st);
    state = other;
  }
  if (state.empty()) state = "NONE";
  // The garage flag is checked before the state words, so a car in its stall is "pit" even while
  // its state says "EXITING".
  if (row.in_garage.is_true() || state == "STOPPED" || state == "SETUP") return "pit";
  if (state == "ENTERING") return "pitentry";
  if (state == "EXITING") return "pitexit";
  // Consulted only when the state decided nothing: an empty state with pitting set gives
  // "pitentry".
  if (row.pitting.is_true()) return "pitentry";
  return "track";
}

std::string location(const Record& row) {
  // Only the three fields that location(const Row&) reads are filled.
  Row r;
  TextArena arena;
  r.pit_state = value_of(at(row, "pitState"), arena);
  r.in_garage = value_of(at(row, "inGarageStall"), arena);
  r.pitting = value_of(at(row, "pitting"), arena);
  return location(r);
}

const char* finish_status(const Value& v) {
  if (v.kind == Value::Kind::text) {
    if (v.s() == "FSTAT_FINISHED") return "FINISHED";
    if (v.s() == "FSTAT_DNF") return "DNF";
    if (v.s() == "FSTAT_DQ") return "DQ";
    return "";
  }
  // Booleans, null and absent values stop here; only real numbers are compared with the codes
  // below.
  if (v.kind != Value::Kind::integer && v.kind != Value::Kind::number) return "";
  if (v.d() == 1) return "FINISHED";
  if (v.d() == 2) return "DNF";
  if (v.d() == 3) return "DQ";
  return "";
}

// Accepts a bare array of points or an object holding one. An empty "waypoints" is not truthy, so
// "points" is used instead.
Outline track_points(const Record& reply) {
  const Record* list = &reply;
  if (reply.is_object()) {
    const Record& w = at(reply, "waypoints");
    const Record& p = at(reply, "points");
    if (base::py::truthy(w)) {
      list = &w;
    } else if (base::py::truthy(p)) {
      list = &p;
    } else {
      return {};
    }
  }
  Outline out;
  // A truthy value that is not an array, such as a string, gives an empty outline.
  if (!list->is_array()) return out;
  for (const auto& pt : *list) {
    if (!pt.is_object()) continue;
    const Record& type = at(pt, "type");
    // A point without a type is kept, as is one with numeric type 0. The default of 1 makes a
    // non-finite type fail the test, and a text "0" is rejected too.
    if (!type.is_null() && !(type.is_number() && num(type, 1) == 0)) continue;
    auto x = base::number(at(pt, "x"));
    auto z = base::number(at(pt, "z"));
    // A point lacking either coordinate is skipped alone; the rest of the outline stays.
    if (!x || !z) continue;
    // The order is z first, then x.
    out.emplace_back(*z, *x);
  }
  return out;
}

Number number(const Record& raw, int slot) {
  return via_value(raw, [slot](const Value& v) { return number(v, slot); });
}

// Yields either an integer with an empty text, or no integer and the text itself. " #007" gives 7,
// while "12A" stays "12A".
Number number(const Value& raw, int slot) {
  std::string t = base::py::strip(text_of(raw));
  std::size_t i = 0;
  while (i < t.size() && t[i] == '#') ++i;
  t.erase(0, i);
  // With nothing left after the blanks and leading '#' signs, the slot stands in for the number.
  if (t.empty()) return {slot, ""};
  const bool digits = std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Nine digits reach at most 999999999, which fits an int. std::stoi throws when the value does
  // not fit, so longer digit strings are kept as text.
  if (digits && t.size() <= 9) return {std::stoi(t), ""};
  return {std::nullopt, t};
}

}  // namespace lmu
}  // namespace overlay
