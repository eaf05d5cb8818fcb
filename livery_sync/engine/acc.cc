/*
 * Reads ACC's JSON files from raw bytes into ordered values and writes them back with as little
 * change as possible. On the way in, read_json decodes the bytes by their detected encoding and
 * parses the text under a depth limit; read_car and menu_settings then pick fields out by key,
 * ignoring case. On the way out, set_string_value patches or rebuilds the text and encode restores
 * the codec and mark, so the JsonEncoding found by decode has to travel with the text. Folder
 * checks, car names and case conversion stand beside this path, and nothing is kept between calls.
 */
#include "livery_sync/engine/acc.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/json_parse.h"
#include "base/py.h"
#include "base/utf8.h"
#include "games/acc_cars.h"
#include "livery_sync/engine/helpers.h"

namespace fs = std::filesystem;

namespace livery {
namespace {

// Nesting limit for parsed text. dump_value calls itself once per level, so this also bounds its
// recursion for values parsed here.
constexpr int MAX_DEPTH = 256;

// The error_code overload turns a missing or unreachable path into false instead of an exception.
// Links are followed, so a link to a regular file counts.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// UTF-16 code units -> UTF-8, strictly (unpaired surrogates fail).
base::Result<std::string> utf16_to_utf8(std::string_view bytes, bool little) {
  // An even size is what lets unit(i) read byte i + 1 without a bounds check.
  if (bytes.size() % 2 != 0) return base::err("нечётное число байтов в тексте UTF-16");
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little ? (a | (b << 8)) : ((a << 8) | b);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // The second half of the pair takes bytes i + 2 and i + 3, so both must exist before unit(i
      // + 2) is called.
      if (i + 3 >= bytes.size())
        return base::err("текст UTF-16 обрывается посреди суррогатной пары");
      const uint32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return base::err("непарный суррогат в тексте UTF-16");
      // Each half carries 10 bits above 0x10000. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      // Skips the low half; the loop's own step then passes the high half.
      i += 2;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return base::err("непарный суррогат в тексте UTF-16");
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// UTF-8 -> UTF-16 code units in the given byte order.
std::string utf8_to_utf16(std::string_view text, bool little) {
  // The helper yields little-endian units; big-endian is the same text with each byte pair
  // swapped.
  std::string out = base::utf8_to_utf16le(text);
  if (!little) {
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
  }
  return out;
}

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A JSON string literal in compact form with non-ASCII characters as they are.
std::string string_literal(std::string_view s) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return ojson(std::string(s)).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Appends v at the current position. The caller has already written the indent and key, so level
// only places the children (level + 1) and the closing bracket (level).
void dump_value(const ojson& v, int level, const std::string& nl, std::string& out) {
  auto indent = [&](int n) { out.append(static_cast<std::size_t>(n), '\t'); };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out += first ? "" : ",";
      first = false;
      out += nl;
      indent(level + 1);
      out += string_literal(it.key());
      out += ": ";
      dump_value(it.value(), level + 1, nl, out);
    }
    out += nl;
    indent(level);
    out += "}";
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += "[";
    bool first = true;
    for (const auto& item : v) {
      out += first ? "" : ",";
      first = false;
      out += nl;
      indent(level + 1);
      dump_value(item, level + 1, nl, out);
    }
    out += nl;
    indent(level);
    out += "]";
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // JSON has no NaN or infinity; write what Python's writer writes.
    if (d != d)
      out += "NaN";
    else if (d == std::numeric_limits<double>::infinity())
      out += "Infinity";
    else if (d == -std::numeric_limits<double>::infinity())
      out += "-Infinity";
    else
      out += base::py::float_str(d);
  } else {
    // Strings, integers, booleans and null need no layout of their own.
    out += v.dump(-1, ' ', false, ojson::error_handler_t::replace);
  }
}

// Compares two JSON values ignoring the order of object keys.
bool same_ignoring_order(const ojson& a, const ojson& b) {
  // ojson keeps its keys in a sequence, so its own == is sensitive to their order. Parsing again
  // into nlohmann::json, which sorts keys, removes that difference at every level.
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// Gives text for display fields that may hold another type. Falsy values are dropped first, so 0
// becomes "" while 12 becomes "12", and true is the one boolean left to spell out.
std::string text_or_empty(const ojson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!base::py::truthy(v)) return "";
  if (v.is_number_float()) return base::py::float_str(v.get<double>());
  if (v.is_boolean()) return "True";
  return v.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

bool is_kv(std::string_view n) {
  // The size test comes first, so n[3] is in range.
  if (n.size() < 4 || n.size() > 63 || n.substr(0, 3) != "KV_" || !ascii_alnum(n[3])) return false;
  if (n.find("..") != std::string_view::npos) return false;
  if (n.size() == 4) return true;
  // Stops before the last character, which has a stricter rule below: "KV_a b" passes, while
  // "KV_a." gets through the loop and fails at the end.
  for (std::size_t i = 4; i + 1 < n.size(); ++i) {
    const char c = n[i];
    if (!ascii_alnum(c) && c != ' ' && c != '_' && c != '.' && c != '-') return false;
  }
  const char last = n.back();
  return ascii_alnum(last) || last == '_' || last == '-';
}

bool is_installed(const fs::path& folder) {
  return std::any_of(ART.begin(), ART.end(),
                     [&](std::string_view name) { return is_file(folder / std::string(name)); });
}

const char* JsonEncoding::name() const {
  switch (codec) {
    case Codec::utf16le:
      return "utf-16-le";
    case Codec::utf16be:
      return "utf-16-be";
    default:
      return "utf-8";
  }
}

// decode skips as many bytes as this returns and encode writes the same bytes, so the two must
// agree for a file to keep its mark.
std::string JsonEncoding::bom_bytes() const {
  if (!bom) return "";
  switch (codec) {
    case Codec::utf16le:
      return "\xFF\xFE";
    case Codec::utf16be:
      return "\xFE\xFF";
    default:
      return "\xEF\xBB\xBF";
  }
}

JsonEncoding detect_encoding(std::string_view raw) {
  using C = JsonEncoding::Codec;
  if (raw.substr(0, 2) == "\xFF\xFE") return {C::utf16le, true};
  if (raw.substr(0, 2) == "\xFE\xFF") return {C::utf16be, true};
  if (raw.substr(0, 3) == "\xEF\xBB\xBF") return {C::utf8, true};
  // Without a mark, the zero bytes tell: ASCII characters in UTF-16 have a zero high byte, at odd
  // offsets in little-endian and even offsets in big-endian. The text {" in little-endian is 7B 00
  // 22 00, giving odd = 2 and odd_zero = 2.
  const std::string_view head = raw.substr(0, 128);
  std::size_t odd = 0, odd_zero = 0, even = 0, even_zero = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (i % 2 == 1) {
      ++odd;
      odd_zero += head[i] == '\0';
    } else {
      ++even;
      even_zero += head[i] == '\0';
    }
  }
  // Half of the positions being zero is enough, so some non-ASCII text in the head is tolerated.
  // Input too short for two samples, including empty input, falls through to UTF-8.
  if (odd >= 2 && odd_zero * 2 >= odd) return {C::utf16le, false};
  if (even >= 2 && even_zero * 2 >= even) return {C::utf16be, false};
  return {C::utf8, false};
}

base::Result<Decoded> decode(std::string_view raw) {
  const JsonEncoding enc = detect_encoding(raw);
  const std::string_view body = raw.substr(enc.bom_bytes().size());
  switch (enc.codec) {
    case JsonEncoding::Codec::utf16le:
    case JsonEncoding::Codec::utf16be: {
      auto text = utf16_to_utf8(body, enc.codec == JsonEncoding::Codec::utf16le);
      if (!text) return base::err(text.error());
      return Decoded{std::move(*text), enc};
    }
    default:
      if (!base::utf8_valid(body)) return base::err("текст не в кодировке UTF-8");
      return Decoded{std::string(body), enc};
  }
}

// Expects text without a mark, as decode returns it; a mark left in the text would be written
// twice.
std::string encode(std::string_view text, const JsonEncoding& enc) {
  std::string out = enc.bom_bytes();
  switch (enc.codec) {
    case JsonEncoding::Codec::utf16le:
      return out + utf8_to_utf16(text, true);
    case JsonEncoding::Codec::utf16be:
      return out + utf8_to_utf16(text, false);
    default:
      return out + std::string(text);
  }
}

// Decode and parse errors get the file name in front; a read error is passed on as it came.
base::Result<JsonFile> read_json(const fs::path& path) {
  auto raw = base::read_file(path);
  if (!raw) return base::err(raw.error());
  auto dec = decode(*raw);
  if (!dec) return base::err(path.filename().string() + ": " + dec.error());
  auto value = base::parse_json_limited(dec->text, MAX_DEPTH);
  if (!value) return base::err(path.filename().string() + ": не JSON");
  return JsonFile{std::move(*value), std::move(dec->text), dec->enc};
}

std::optional<std::string> key_ci(const ojson& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  // An exact spelling wins even when a differently cased twin stands earlier in the object.
  if (obj.contains(key)) return std::string(key);
  const std::string want = lower(key);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (lower(it.key()) == want) return it.key();
  return std::nullopt;
}

ojson get_ci(const ojson& obj, std::string_view key, const ojson& fallback) {
  const auto real = key_ci(obj, key);
  // The fallback covers only a missing key; a key that holds null gives null.
  return real ? obj.at(*real) : fallback;
}

// Tries to patch the one literal in the text, then proves the patch by parsing the result; any
// doubt leads to the full rewrite at the end.
base::Result<std::string> set_string_value(std::string_view text, std::string_view key,
                                           std::string_view value) {
  auto parsed = base::parse_json_limited(text, MAX_DEPTH);
  if (!parsed || !parsed->is_object()) return base::err("ждали объект JSON");
  const ojson& obj = *parsed;
  const auto real = key_ci(obj, key);
  const std::string literal = string_literal(value);

  // A number, null or other non-text value under the key is not patched but goes to the rewrite.
  if (real && obj.at(*real).is_string()) {
    // Every occurrence of "<key>" : "<literal>" in the text.
    const std::string quoted = "\"" + *real + "\"";
    std::vector<std::pair<std::size_t, std::size_t>> hits;  // literal's [begin, end)
    std::size_t p = 0;
    // This is a plain text search, so it also meets the key in nested objects or as a value. The
    // colon and opening quote checked next rule out the latter.
    while ((p = text.find(quoted, p)) != std::string_view::npos) {
      std::size_t q = p + quoted.size();
      while (q < text.size() && is_ws(text[q])) ++q;
      bool ok = q < text.size() && text[q] == ':';
      if (ok) {
        ++q;
        while (q < text.size() && is_ws(text[q])) ++q;
        ok = q < text.size() && text[q] == '"';
      }
      std::size_t e = q + 1;
      if (ok) {
        ok = false;
        while (e < text.size()) {
          if (text[e] == '"') {
            ok = true;
            break;
          }
          // Steps over an escaped character together with its backslash, so \" does not end the
          // literal.
          if (text[e] == '\\') {
            if (e + 1 >= text.size() || text[e + 1] == '\n') break;
            e += 2;
          } else {
            ++e;
          }
        }
      }
      if (ok) {
        hits.emplace_back(q, e + 1);
        // Resumes after the literal, so nothing inside the value is taken for a key.
        p = e + 1;
      } else {
        ++p;
      }
    }
    // Two or more hits, such as a duplicate or nested key, leave it unclear which literal to
    // change. For {"a": "x"} with key a, the single hit is [6, 9), the value with its quotes.
    if (hits.size() == 1) {
      std::string out(text.substr(0, hits[0].first));
      out += literal;
      out += text.substr(hits[0].second);
      // One hit can still be the wrong one, for example a nested key when the top-level key is
      // spelled with escapes. The patch is accepted only if the target key now holds the value and
      // all else is equal.
      auto check = base::parse_json_limited(out, MAX_DEPTH);
      if (check && check->is_object()) {
        ojson want = obj;
        want[*real] = std::string(value);
        if (check->contains(*real) && check->at(*real) == ojson(std::string(value)) &&
            same_ignoring_order(*check, want))
          return out;
      }
    }
  }
  ojson changed = obj;
  // An existing key keeps its spelling and place; a missing one is appended.
  changed[real ? *real : std::string(key)] = std::string(value);
  // A single CR LF anywhere in the input selects CR LF for every line of the output.
  return dump_acc_json(changed, text.find("\r\n") != std::string_view::npos);
}

std::string dump_acc_json(const ojson& value, bool crlf) {
  std::string out;
  dump_value(value, 0, crlf ? "\r\n" : "\n", out);
  return out;
}

// Every step that can reject the content runs before the write, so a file that fails to decode or
// parse is left untouched.
base::Status rewrite_skin_name(const fs::path& path, std::string_view new_name) {
  // The car file itself, never what a link in its place leads to; it keeps its permission
  // bits, so a private car file stays private.
  auto file = base::RegularFile::open(path, base::Links::refuse);
  if (!file) return base::err(file.error());
  auto raw = file->read_all();
  if (!raw) return base::err(raw.error());
  auto dec = decode(*raw);
  if (!dec) return base::err(path.filename().string() + ": " + dec.error());
  auto text = set_string_value(dec->text, "customSkinName", new_name);
  if (!text) return base::err(path.filename().string() + ": " + text.error());
  // The mask keeps read and write bits and drops execute and special bits.
  return base::write_file_atomic(path, encode(*text, dec->enc), file->mode() & 0666);
}

const std::map<int, std::string>& CARS = games::ACC_CAR_MODELS;

std::optional<int64_t> to_whole(const ojson& v) { return base::py::to_int(v); }

std::string car_name(const ojson& model) {
  const auto n = to_whole(model);
  if (!n) return "";
  // CARS is keyed by int, so a wider number must not be narrowed: 4294967297 would wrap to 1 and
  // get that model's name.
  if (std::in_range<int>(*n)) {
    const auto it = CARS.find(static_cast<int>(*n));
    if (it != CARS.end()) return it->second;
  }
  return "Car #" + std::to_string(*n);
}

// The livery:: prefix is needed because the member hides the free function of the same name.
std::string CarFile::car_name() const { return model ? livery::car_name(ojson(*model)) : ""; }

// Only the presence of carModelType is required. If its value is not a whole number, the file is
// still a car, with model empty.
std::optional<CarFile> read_car(const fs::path& path) {
  auto file = read_json(path);
  if (!file || !file->value.is_object() || !key_ci(file->value, "carModelType"))
    return std::nullopt;
  CarFile car;
  car.path = path;
  car.data = std::move(file->value);
  car.enc = file->enc;
  const ojson skin = get_ci(car.data, "customSkinName");
  car.skin = skin.is_string() ? base::py::strip(skin.get<std::string>()) : "";
  car.number = to_whole(get_ci(car.data, "raceNumber"));
  car.model = to_whole(get_ci(car.data, "carModelType"));
  car.team = text_or_empty(get_ci(car.data, "teamName"));
  car.display_name = text_or_empty(get_ci(car.data, "displayName"));
  return car;
}

std::vector<CarFile> list_cars(const fs::path& cars_dir) {
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  // Both the constructor and increment report through ec, so a missing folder yields no entries
  // and an error midway ends the scan with the files found so far.
  for (fs::directory_iterator it(cars_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 5 || lower(name.substr(name.size() - 5)) != ".json") continue;
    if (!is_file(it->path())) continue;
    files.emplace_back(lower(name), it->path());
  }
  // Directory order is unspecified, hence the sort on the lowered names; names equal in lower case
  // keep the order in which they were met.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CarFile> out;
  for (const auto& [_, p] : files)
    if (auto car = read_car(p)) out.push_back(std::move(*car));
  return out;
}

ojson MenuSettings::to_json() const {
  // Both keys are present in the result, with null for a setting that was not read.
  ojson j = ojson::object();
  j["texDDS"] = tex_dds ? ojson(*tex_dds) : ojson(nullptr);
  j["texCap"] = tex_cap ? ojson(*tex_cap) : ojson(nullptr);
  return j;
}

// An unreadable file or a non-object gives both settings empty; otherwise each is read
// independently, so one bad value does not lose the other.
MenuSettings menu_settings(const fs::path& path) {
  MenuSettings m;
  auto file = read_json(path);
  if (!file || !file->value.is_object()) return m;
  m.tex_dds = to_whole(get_ci(file->value, "texDDS"));
  m.tex_cap = to_whole(get_ci(file->value, "texCap"));
  return m;
}

std::string casefold(std::string_view text) {
  // ASCII text folds to its lower case (A to Z are the only ASCII letters folding changes);
  // the catalogue's folder names and paths are almost always ASCII.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ascii_lower(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Folding goes further than lower(): "ß" becomes "ss" here but stays "ß" there, so results of
  // the two functions should not be compared with each other.
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the system language; under Turkish rules "I"
  // would become a dotless "ı" and keys would stop matching.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace livery
