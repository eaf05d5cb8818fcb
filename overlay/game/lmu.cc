// LMU: the module's tables and the converters of WebUI values. The translation of a poll is
// in lmu_feed.cc, the client's threads in lmu_client.cc.

#include "overlay/game/lmu.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/json_read.h"
#include "base/py.h"
#include "base/utf8.h"

namespace overlay {
namespace lmu {

namespace {

constexpr std::pair<const char*, const char*> CLASSES[] = {
    {"hyper", "Hypercar"}, {"lmp2", "LMP2"}, {"lmp3", "LMP3"}, {"gt3", "LMGT3"}, {"gte", "GTE"},
};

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

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const Record& at(const Record& obj, std::string_view key) { return base::field_or_null(obj, key); }

}  // namespace

const Camera* camera(std::string_view label) {
  for (const auto& c : CAMERAS) {
    if (label == c.label) return &c;
  }
  return nullptr;
}

double num(const Record& v, double def) {
  auto d = base::number(v);
  return d && std::isfinite(*d) ? *d : def;
}

int whole(const Record& v, double def) {
  const double d = num(v, def);
  if (std::fabs(d) >= 2.0e9) return d < 0 ? INT32_MIN : INT32_MAX;
  return static_cast<int>(std::trunc(d));
}

int32_t rounded(double v) {
  if (!(std::fabs(v) < 2.1e9)) return v < 0 ? INT32_MIN : INT32_MAX;
  return static_cast<int32_t>(std::nearbyint(v));
}

std::string upper(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toUpper().toUTF8String(out);
  return out;
}

std::optional<int32_t> ms(const Record& seconds) {
  const double s = num(seconds);
  if (!(s > 0)) return std::nullopt;
  return rounded(s * 1000.0);
}

std::vector<std::optional<int32_t>> splits(const Record& s1, const Record& s2, const Record& lap) {
  auto a = ms(s1), b = ms(s2), t = ms(lap);
  std::optional<int32_t> second, third;
  if (a && b && *b > *a) second = *b - *a;
  if (t && b && *t > *b) third = *t - *b;
  return {a, second, third};
}

std::string text_of(const Record& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return base::py::bool_str(v.get<bool>());
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return base::py::float_str(v.get<double>());
  return v.dump();
}

std::string car_class(const Record& raw) {
  const std::string text = text_of(raw);
  std::string key;
  for (char c : lower(text)) {
    if (!ascii_space(c)) key += c;
  }
  for (const auto& [k, cls] : CLASSES) {
    if (key.find(k) != std::string::npos) return cls;
  }
  return text.empty() ? "?" : text;
}

std::string car_brand(std::string_view text, std::string_view maker) {
  for (const std::string& hay : {lower(maker), lower(text)}) {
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
  if (!brand.empty()) return brand + " " + cls;
  if (!vehicle.empty()) return vehicle;
  return cls;
}

std::pair<std::string, std::string> split_name(const Record& full) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text_of(full)) {
    if (ascii_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return {"", ""};
  if (words.size() == 1) return {"", words[0]};
  std::string rest = words[1];
  for (std::size_t i = 2; i < words.size(); ++i) rest += " " + words[i];
  return {words[0], rest};
}

std::string location(const Record& row) {
  std::string state = text_of(at(row, "pitState"));
  if (state.empty()) state = "NONE";
  if (at(row, "inGarageStall") == Record(true) || state == "STOPPED" || state == "SETUP") {
    return "pit";
  }
  if (state == "ENTERING") return "pitentry";
  if (state == "EXITING") return "pitexit";
  if (at(row, "pitting") == Record(true)) return "pitentry";
  return "track";
}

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
  if (!list->is_array()) return out;
  for (const auto& pt : *list) {
    if (!pt.is_object()) continue;
    const Record& type = at(pt, "type");
    if (!type.is_null() && !(type.is_number() && num(type, 1) == 0)) continue;
    auto x = base::number(at(pt, "x"));
    auto z = base::number(at(pt, "z"));
    if (!x || !z) continue;
    out.emplace_back(*z, *x);
  }
  return out;
}

Number number(const Record& raw, int slot) {
  std::string t = base::py::strip(text_of(raw));
  std::size_t i = 0;
  while (i < t.size() && t[i] == '#') ++i;
  t.erase(0, i);
  if (t.empty()) return {slot, ""};
  const bool digits = std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits && t.size() <= 9) return {std::stoi(t), ""};
  return {std::nullopt, t};
}

}  // namespace lmu
}  // namespace overlay
