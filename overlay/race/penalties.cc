/*
 * Turns penalty messages, shared-memory codes and race-direction items into common records and
 * totals them for display. A message goes through parse(), and apply() adds the result to a car's
 * list or hands it to resolve(), which lifts one record. For display, presentation() merges the
 * game list and the race-direction list in items_(), which drops duplicates and normalises the
 * rest with display_item(), then totals them in summary(). That order matters, because summary()
 * reads the seconds and mandatorySeconds keys that display_item() fills in. Separately,
 * penalty_event() describes a single change, and message_identity() derives a repeatable id from
 * the text that hash_text() writes.
 */
#include "overlay/race/penalties.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "base/json_read.h"
#include "base/py.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "overlay/game/shm.h"

namespace overlay::penalties {

namespace {

// ---- Text forms ----
// Messages are matched as code points. Case folding and word characters cover ASCII, Latin-1
// and Cyrillic, the scripts the game and the race direction write in; any other letter counts
// as a word character and keeps its case.

std::u32string decode(std::string_view text) { return base::utf8_to_utf32(text); }

// Maps one code point to one code point, so positions in the lower-cased text match those in the
// original. The second Cyrillic block sits 0x50 below its small letters: Ё (0x401) becomes ё
// (0x451). 0xD7 is the multiplication sign in the middle of the Latin-1 capitals and has no lower
// case.
char32_t lower_cp(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;             // А..Я
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;             // Ѐ..Џ
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;  // À..Þ
  return c;
}

std::u32string lower(std::u32string s) {
  for (auto& c : s) c = lower_cp(c);
  return s;
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_az(char32_t c) { return c >= U'a' && c <= U'z'; }

// A word character: letters, digits and "_".
bool is_word(char32_t c) {
  if (c < 0x80) return is_az(c) || (c >= U'A' && c <= U'Z') || is_digit(c) || c == U'_';
  // Below 0xC0 Latin-1 has mostly signs, and 0xD7 and 0xF7 are × and ÷. The replacement character
  // 0xFFFD counts as a boundary too, so a damaged byte next to a keyword does not hide it.
  if (c <= 0xBF || c == 0xD7 || c == 0xF7 || c == 0xFFFD) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, symbols, arrows
  if (c >= 0x3000 && c <= 0x303F) return false;
  return true;
}

std::u32string u32(std::string_view ascii_or_utf8) { return decode(ascii_or_utf8); }

// Plain substring search with no case folding: callers pass lower-cased text, so needles must be
// written in lower case.
bool contains(const std::u32string& s, std::string_view needle) {
  return s.find(u32(needle)) != std::u32string::npos;
}
bool contains(const std::string& s, std::string_view needle) {
  return s.find(needle) != std::string::npos;
}

// The start and the end of the text count as boundaries, so a message that is just "dt" still
// matches as a word.
bool boundary_before(const std::u32string& s, size_t p) { return p == 0 || !is_word(s[p - 1]); }
bool boundary_after(const std::u32string& s, size_t p) { return p >= s.size() || !is_word(s[p]); }

// needle as a whole word of s.
bool has_word(const std::u32string& s, std::string_view needle) {
  const std::u32string n = u32(needle);
  // The search goes on after a hit inside a longer word: in "dtx dt" the first hit fails the
  // boundary test and the second one passes.
  for (size_t p = s.find(n); p != std::u32string::npos; p = s.find(n, p + 1)) {
    if (boundary_before(s, p) && boundary_after(s, p + n.size())) return true;
  }
  return false;
}

// "sg" starting a word, then nothing, or digits, up to the end of the word.
bool has_sg_word(const std::u32string& s) {
  for (size_t p = s.find(U"sg"); p != std::u32string::npos; p = s.find(U"sg", p + 1)) {
    if (!boundary_before(s, p)) continue;
    // has_word() would miss "sg30", because a digit is a word character. Skipping the digits first
    // accepts "sg" and "sg30", while "sg30x" still fails at the x.
    size_t q = p + 2;
    while (q < s.size() && is_digit(s[q])) ++q;
    if (boundary_after(s, q)) return true;
  }
  return false;
}

// Dropping blanks and punctuation lets one needle cover several spellings: "Drive-Through" and
// "drive through" both give "drivethrough". Cyrillic letters are dropped as well, and words run
// together, so short needles can match across a word border and belong in has_word() instead.
std::string compact_of(const std::u32string& lower_text) {
  std::string out;
  for (char32_t c : lower_text) {
    if (is_az(c) || is_digit(c)) out.push_back(static_cast<char>(c));
  }
  return out;
}

// camelCase split, lower-cased, every run of characters other than a-z, а-я and 0-9 as one
// blank.
std::u32string words_of(const std::u32string& text) {
  std::u32string split;
  for (size_t i = 0; i < text.size(); ++i) {
    split.push_back(text[i]);
    // The split has to happen before lower() removes the capitals. "PenaltyServed" becomes
    // "penalty served", but two capitals in a row are not split, so "DTServed" becomes "dtserved".
    if (i + 1 < text.size() && is_az(text[i]) && text[i + 1] >= U'A' && text[i + 1] <= U'Z') {
      split.push_back(U' ');
    }
  }
  std::u32string out;
  bool gap = false;
  for (char32_t c : lower(split)) {
    // ё (0x451) lies outside this range and turns into a blank like punctuation does, so needles
    // searched in this form must not contain it.
    const bool keep = is_az(c) || is_digit(c) || (c >= 0x430 && c <= 0x44F);
    if (keep) {
      out.push_back(c);
      gap = false;
    } else if (!gap) {
      out.push_back(U' ');
      gap = true;
    }
  }
  return out;
}

// A run of digits as a number; beyond any amount that matters it saturates.
int64_t digits_value(const std::u32string& s, size_t from, size_t to) {
  int64_t v = 0;
  for (size_t i = from; i < to; ++i) {
    // Tested before the multiplication, so v is at most 10^12 when it is multiplied by ten and
    // cannot overflow. The saturated value is far above the limit of 600 that parse() sets for a
    // time penalty.
    if (v > 1'000'000'000'000LL) return std::numeric_limits<int64_t>::max();
    v = v * 10 + (s[i] - U'0');
  }
  return v;
}

// Two candidates for the amount, since a message may hold other numbers: "lap 3: 5s" gives first =
// 3 and unit = 5, and parse() prefers unit.
struct Numbers {
  std::optional<int64_t> unit;   // digits followed by a unit of seconds
  std::optional<int64_t> first;  // the first run of digits
};

Numbers numbers_of(const std::u32string& l) {
  Numbers out;
  for (size_t i = 0; i < l.size();) {
    if (!is_digit(l[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < l.size() && is_digit(l[j])) ++j;
    const int64_t v = digits_value(l, i, j);
    if (!out.first) out.first = v;
    if (!out.unit) {
      size_t k = j;
      while (k < l.size() && base::py::is_space(l[k])) ++k;
      // k is at most l.size(), which compare() accepts, so digits at the very end of the text
      // simply do not match. Matching three letters covers "sec" and "seconds".
      const bool sec = l.compare(k, 3, U"sec") == 0;
      // A lone Latin s or Cyrillic с must end its word, so "5s" and "5 s" are seconds but "5
      // stops" is not.
      const bool s = k < l.size() && (l[k] == U's' || l[k] == 0x441) && boundary_after(l, k + 1);
      if (sec || s) out.unit = v;
    }
    // Jumps past the whole run, so that "15" is not read again as 5.
    i = j;
  }
  return out;
}

// ---- Record helpers ----

Record or_null(const std::optional<int64_t>& v) {
  Record out = nullptr;
  if (v.has_value()) out = v.value();
  return out;
}

// An empty kind means the message named none. It goes out as null, which base::text() in apply()
// and resolve() reads back as an empty text.
Record kind_or_null(const std::string& kind) {
  return kind.empty() ? Record(nullptr) : Record(kind);
}

// A non-empty text value at key, or "".
std::string nonempty_text(const Record& obj, std::string_view key) { return base::text(obj, key); }

// A number that is not a boolean (nlohmann keeps the two apart).
std::optional<double> num(const Record& obj, std::string_view key) {
  return base::number(obj, key);
}

// Compares exactly: 10.0 matches, 10.5 does not. A value that passes can therefore be cast to an
// integer without loss.
bool is_sg_seconds(double v) {
  return std::find(SG_SECONDS.begin(), SG_SECONDS.end(), v) != SG_SECONDS.end();
}

// 10, 20 or 30 from a label that is exactly "SG" and those digits, in any letter case.
std::optional<int64_t> sg_label_seconds(const Record& item) {
  const std::string l = base::text(item, "label");
  // The length test comes first and makes the index accesses valid. Four characters are enough
  // because the durations in SG_SECONDS all have two digits.
  if (l.size() != 4 || (l[0] != 'S' && l[0] != 's') || (l[1] != 'G' && l[1] != 'g')) {
    return std::nullopt;
  }
  for (int s : SG_SECONDS) {
    if (l.substr(2) == std::to_string(s)) return s;
  }
  return std::nullopt;
}

// Race-direction items carry their text under "reason", while PenaltyRecord::to_json() writes it
// under "why"; "reason" wins when both are filled.
std::string reason_of(const Record& item, size_t max_chars) {
  std::string r = nonempty_text(item, "reason");
  if (r.empty()) r = nonempty_text(item, "why");
  return base::utf8_cut(base::utf8_replace_invalid(r), max_chars);
}

// An identity value as text, "" when absent or null.
std::string alias_text(const Record& item, std::string_view key) {
  const Record* v = base::field(item, key);
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return base::py::str_or_dump(*v);
}

// Reason keywords, tried in order over the message's letters a-z.
const std::pair<const char*, const char*> WHY_[] = {
    {"cutting", "срезка"},
    {"pitspeed", "скорость на пит-лейне"},
    {"speedingpit", "скорость на пит-лейне"},
    {"mandatorypit", "обязательный пит-стоп"},
    {"pitentry", "въезд на пит-лейн"},
    {"pitexit", "выезд с пит-лейна"},
    {"wrongway", "против движения"},
    {"drivingwrong", "против движения"},
    {"stint", "стинт пилота"},
    {"unsport", "неспортивное поведение"},
    {"lights", "фары"},
    {"tp", "решение админа сервера"},
};

template <size_t N>
bool in(const std::array<int, N>& set, int v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

void append_json_string(std::string& out, const std::string& s) {
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Writes the value recursively. Identities are hashes of this text, so a change to a separator, an
// escape or a number form changes the ids made from it.
void append_hash_text(std::string& out, const Record& v) {
  switch (v.type()) {
    case Record::value_t::null:
      out += "null";
      break;
    case Record::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Record::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Record::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Record::value_t::number_float: {
      const double d = v.get<double>();
      // JSON has no form for these values. Writing them as words keeps NaN and the two infinities
      // apart from null in the hash.
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
      } else {
        out += base::py::float_str(d);
      }
      break;
    }
    case Record::value_t::string:
      append_json_string(out, base::utf8_replace_invalid(v.get_ref<const std::string&>()));
      break;
    case Record::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        append_hash_text(out, e);
      }
      out.push_back(']');
      break;
    }
    case Record::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_json_string(out, base::utf8_replace_invalid(k));
        out += ": ";
        append_hash_text(out, e);
      }
      out.push_back('}');
      break;
    }
    default:
      out += "null";
      break;
  }
}

}  // namespace

bool is_site_kind(std::string_view kind) {
  return std::find(SITE_KINDS.begin(), SITE_KINDS.end(), kind) != SITE_KINDS.end();
}

// Works in a fixed order: messages that are no penalty are rejected, then kind and amount are
// found, and last the message is classed as cleared, served or issued. The text is searched in
// three forms: l for whole words, compact for phrases whatever their spacing, and words where
// camelCase and punctuation must count as blanks.
Record parse(std::string_view msg) {
  const std::u32string text = decode(msg);
  const std::u32string l = lower(text);
  const std::string compact = compact_of(l);
  const std::u32string words = words_of(text);

  // A removed lap is not a table penalty.
  if (compact.empty() || contains(compact, "bestlap") || contains(compact, "removebest") ||
      contains(compact, "laptimedeleted")) {
    return nullptr;
  }
  // A reminder that a penalty is still open is not a new one.
  if (contains(compact, "unserved") || contains(compact, "notserved") ||
      contains(compact, "notyetserved")) {
    return nullptr;
  }
  {
    // These reminder tests must come before the served test below, since "not served" contains
    // "served" and "не отбыт" contains "отбыт". The missing boundary at the end lets longer
    // endings match too.
    const std::u32string n = u32("не отбыт");
    for (size_t p = words.find(n); p != std::u32string::npos; p = words.find(n, p + 1)) {
      if (boundary_before(words, p)) return nullptr;
    }
  }

  std::string kind;
  // The first match wins, so a message naming both a disqualification and a drive-through is a
  // DSQ. Abbreviations must be whole words, since two or three letters turn up inside others too
  // easily.
  if (contains(compact, "disqualif") || has_word(l, "dsq") || has_word(l, "dq")) {
    kind = "dsq";
  } else if (contains(compact, "drivethr") || has_word(l, "dt")) {
    kind = "dt";
  } else if (contains(compact, "stopandgo") || contains(compact, "stopgo") || has_sg_word(l)) {
    kind = "sg";
  }

  const Numbers nums = numbers_of(l);
  // A number with a unit of seconds beats an earlier bare one: "lap 3: 5s" gives 5. With no digits
  // the amount is 0.
  int64_t sec = nums.unit ? *nums.unit : nums.first.value_or(0);
  // A bare number may be something else, such as a car number. "Car 12 stop and go" gives 12,
  // which is no stop-and-go duration, so the amount becomes 0, meaning not stated.
  if (kind == "sg" && !is_sg_seconds(static_cast<double>(sec))) sec = 0;
  // With no named kind, a number alone is not enough: a unit, a time phrase or the word "tp" must
  // back it up. "tp 5" becomes a time penalty of 5 seconds, while "car 12 pit" stays without a
  // kind.
  if (kind.empty() &&
      (nums.unit || contains(compact, "time") || contains(compact, "postrace") ||
       has_word(l, "tp")) &&
      sec > 0 && sec <= 600) {
    kind = "time";
  }
  // The amount is null for kinds without one, so resolve() then matches on the kind and not on
  // seconds.
  const auto sec_or_null = [&](const std::string& k) {
    return (k == "sg" || k == "time") ? Record(sec) : Record(nullptr);
  };

  // Stems searched as substrings, so "cancel" also finds "cancelled" and "revok" finds "revoked".
  static const char* const CLEAR[] = {"clear",    "cancel",  "revok", "rescind",
                                      "withdraw", "removed", "отмен"};
  bool clear = compact == "none";
  for (const char* w : CLEAR) clear = clear || contains(l, w);
  if (clear)
    return Record{{"kind", "clear"}, {"of", kind_or_null(kind)}, {"sec", sec_or_null(kind)}};

  // Tested on words, where "PenaltyServed" has become two words. The Russian entry is a stem and
  // may have an ending.
  if (has_word(words, "served") || contains(words, "отбыт")) {
    // An amount of 1 to 600 with a unit already became "time" above, so this catches the rest:
    // "700s served" resolves a time penalty of 700.
    if (kind.empty() && nums.unit) kind = "time";
    return Record{{"kind", "served"}, {"of", kind_or_null(kind)}, {"sec", sec_or_null(kind)}};
  }
  // Needs a message without digits: "Time penalty" gives an unknown amount, while "time penalty
  // 900" is out of range and falls through to null.
  if (kind.empty() && (contains(compact, "postracetime") || contains(compact, "timepenalty")) &&
      !nums.first) {
    return Record{{"kind", "time"}, {"sec", 0}, {"amountKnown", false}};
  }
  if (!kind.empty()) {
    // A number in a drive-through or DSQ message is not its length, so those kinds carry 0.
    return Record{{"kind", kind}, {"sec", (kind == "sg" || kind == "time") ? sec : 0}};
  }
  return nullptr;
}

std::string reason(std::string_view msg) {
  const std::u32string l = lower(decode(msg));
  std::string letters;
  for (char32_t c : l) {
    if (is_az(c)) letters.push_back(static_cast<char>(c));
  }
  // The first keyword found in table order decides. The search ignores digits, blanks and
  // punctuation, so "Pit speeding" matches "pitspeed".
  for (const auto& [keyword, why] : WHY_) {
    // This keyword is searched in l, not in letters, because joined words can form it by chance:
    // "left pit" becomes "leftpit", which contains "tp".
    if (std::string_view(keyword) == "tp") {
      // Only as a server admin command: "tp 5", "/tp 5".
      for (size_t p = l.find(U"tp"); p != std::u32string::npos; p = l.find(U"tp", p + 1)) {
        // Steps back over a slash, then asks for the start of the text or a blank, so "/tp 5"
        // matches and the end of "http" does not.
        size_t start = p;
        if (start > 0 && l[start - 1] == U'/') --start;
        const bool at_start = start == 0 || base::py::is_space(l[start - 1]);
        if (at_start && boundary_after(l, p + 2)) return why;
      }
    } else if (contains(letters, keyword)) {
      return why;
    }
  }
  return "";
}

Record PenaltyRecord::to_json() const {
  Record out = {{"kind", kind}, {"sec", sec}, {"t", t}};
  // Optional keys are left out rather than written as null, because display_item() treats a
  // missing src differently from one it does not recognise.
  if (id) out["id"] = *id;
  if (source_id) out["sourceId"] = *source_id;
  if (src) out["src"] = *src;
  if (amount_known) out["amountKnown"] = *amount_known;
  if (!why.empty()) out["why"] = why;
  return out;
}

Record to_json(const PenaltyRecords& pens) {
  Record out = Record::array();
  for (const PenaltyRecord& r : pens) out.push_back(r.to_json());
  return out;
}

// Lifts at most one record, the oldest that fits, so two equal penalties need two resolutions.
// With [time 5, sg 10, sg 30], {of: sg, sec: 30} lifts the last one, while a resolution naming
// nothing lifts sg 10. If nothing fits, the list comes back unchanged.
PenaltyRecords resolve(const PenaltyRecords& pens, const Record& r) {
  const std::string of = base::text(r, "of");
  const std::optional<double> sec = num(r, "sec");
  const std::string pid = base::text(r, "penaltyId");
  PenaltyRecords out;
  bool removed = false;
  for (const PenaltyRecord& rec : pens) {
    if (!removed) {
      const bool id_fits = pid.empty() || rec.id.value_or("") == pid;
      // A resolution without a kind can lift a drive-through or a stop-and-go but leaves time
      // penalties alone.
      const bool kind_fits = of.empty() ? (rec.kind == "dt" || rec.kind == "sg") : rec.kind == of;
      // A missing or zero amount sets no condition, as 0 stands for an amount that was not stated.
      const bool sec_fits = !sec || *sec == 0 || static_cast<double>(rec.sec) == *sec;
      if (id_fits && kind_fits && sec_fits) {
        removed = true;
        continue;
      }
    }
    out.push_back(rec);
  }
  return out;
}

// An empty kind is not turned away here and would be added as a record, so a null result of
// parse() has to be filtered out before the call.
PenaltyRecords apply(const PenaltyRecords& pens, const Record& p, double t, std::string_view msg) {
  const std::string kind = base::text(p, "kind");
  if (kind == "clear" && base::text(p, "of").empty()) return {};
  if (kind == "clear" || kind == "served") return resolve(pens, p);
  if (kind == "dsq") return pens;
  PenaltyRecord rec;
  rec.kind = kind;
  rec.sec = base::whole(p, "sec").value_or(0);
  rec.t = t;
  if (const Record* v = base::field(p, "id"); v && v->is_string()) rec.id = v->get<std::string>();
  // Kept in whatever JSON type the source used, unlike id and src, which are taken from strings
  // only.
  if (const Record* v = base::field(p, "sourceId")) rec.source_id = *v;
  if (const Record* v = base::field(p, "src"); v && v->is_string()) {
    rec.src = v->get<std::string>();
  }
  if (const Record* v = base::field(p, "amountKnown"); v && v->is_boolean()) {
    rec.amount_known = v->get<bool>();
  }
  rec.why = reason(msg);
  PenaltyRecords out = pens;
  out.push_back(std::move(rec));
  return out;
}

std::string label(std::string_view kind, int64_t sec) {
  if (kind == "dt") return "DT";
  // Zero seconds means the amount was not stated, so the label then shows the bare kind.
  if (kind == "sg") return sec != 0 ? "SG" + std::to_string(sec) : "SG";
  if (kind == "time") return sec != 0 ? "+" + std::to_string(sec) + "s" : "+TIME";
  if (kind == "dsq") return "DSQ";
  if (kind == "lap") return "LAP DEL";
  return "";
}

Record from_shm(int code, double ptime) {
  if (code == 0) return nullptr;
  // The reason: the text of the game's penalty label after its first ": ".
  std::string why;
  if (const std::optional<std::string_view> t = shm::penalty_label(code)) {
    // A label without the separator, or a code without a label, leaves the reason empty.
    const size_t p = t->find(": ");
    if (p != std::string_view::npos) why = std::string(t->substr(p + 2));
  }
  std::string kind;
  int64_t sec = 0;
  // The code tables share no code, so the order of these tests does not affect the result. Code 9
  // is found in SHM_SG_ with 20 seconds and gives the label "SG20".
  if (in(SHM_DT_, code)) {
    kind = "dt";
  } else if (auto it = std::find_if(SHM_SG_.begin(), SHM_SG_.end(),
                                    [&](const auto& e) { return e.first == code; });
             it != SHM_SG_.end()) {
    kind = "sg";
    sec = it->second;
  } else if (in(SHM_LAP_, code)) {
    kind = "lap";
  } else if (in(SHM_TIME_, code)) {
    kind = "time";
    // A time outside this range leaves sec at 0, which gives the label "+TIME" and amountKnown
    // false below.
    if (std::isfinite(ptime) && ptime > 0 && ptime <= 600) sec = base::py::round_int(ptime);
  } else if (in(SHM_DSQ_, code)) {
    kind = "dsq";
  } else {
    return Record{{"kind", "unknown"},
                  {"sec", nullptr},
                  {"label", "PEN"},
                  {"reason", "неизвестный код ACC " + std::to_string(code)}};
  }
  return Record{{"kind", kind},
                {"sec", sec},
                {"label", label(kind, sec)},
                {"reason", why},
                {"amountKnown", !(kind == "time" && sec == 0)}};
}

std::string site_text(const Record& item) {
  const std::string kind = base::text(item, "kind");
  std::string lbl = nonempty_text(item, "label");
  if (lbl.empty()) {
    const std::optional<double> sec = num(item, "sec");
    // Converting a double that does not fit into int64_t is undefined in C++, so NaN, infinities
    // and huge values become 0 first; 9e18 lies just under the limit of about 9.22e18.
    const int64_t whole = sec && std::isfinite(*sec) && std::fabs(*sec) < 9e18
                              ? static_cast<int64_t>(std::trunc(*sec))
                              : 0;
    lbl = label(kind, whole);
  }
  // Replaces even a label the item brought along, so decisions look alike whatever their source.
  if (kind == "decision") lbl = "РЕШЕНИЕ";
  const std::string why =
      base::utf8_cut(base::utf8_replace_invalid(nonempty_text(item, "reason")), 120);
  std::string src_name = "Дирекция";
  const std::string src = base::text(item, "src");
  for (const auto& [key, name] : SITE_SRC) {
    if (key == src) src_name = std::string(name);
  }
  std::string out;
  // Empty parts are skipped, so no separator is left dangling: a 5 second item from "rc" without a
  // reason gives "+5s · Race Control".
  for (const std::string& part : {base::utf8_replace_invalid(lbl), why, src_name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += " · ";
    out += part;
  }
  return out;
}

std::optional<int64_t> seconds_(const Record& v) {
  const std::optional<double> d = base::number(v);
  // NaN would pass both comparisons, since each is false for it, and would reach the cast; the
  // isfinite() test stops it.
  if (!d || !std::isfinite(*d) || *d <= 0 || *d > 3600) return std::nullopt;
  return static_cast<int64_t>(std::trunc(*d));
}

namespace {

// The amount of a "time" item: its seconds key when it has one, else sec.
std::optional<int64_t> item_seconds(const Record& item) {
  // A seconds key that is present decides even when its value is null or unusable; sec is not
  // tried after it.
  const Record* s = base::field(item, "seconds");
  return seconds_(s ? *s : base::field_or_null(item, "sec"));
}

// Builds the one shape that summary() and the display list work with. Keys the item lacks are
// filled with defaults or null, so later code need not know which list it came from.
Record display_item(const Record& x, bool from_game) {
  const std::string kind = base::text(x, "kind");
  const std::optional<double> sec = num(x, "sec");
  const std::optional<int64_t> secs = kind == "time" ? item_seconds(x) : std::optional<int64_t>();
  std::optional<int64_t> mandatory;
  if (kind == "sg") {
    if (sec && is_sg_seconds(*sec)) mandatory = static_cast<int64_t>(*sec);
    // A duration in the label overrides the one in sec: sec 10 with the label "SG30" gives 30.
    if (auto l = sg_label_seconds(x)) mandatory = l;
  }
  std::string lbl;
  if (kind == "decision") {
    lbl = "РЕШЕНИЕ";
  } else {
    lbl = base::utf8_replace_invalid(nonempty_text(x, "label"));
    if (lbl.empty()) lbl = label(kind, kind == "sg" ? mandatory.value_or(0) : secs.value_or(0));
  }
  const Record* ak = base::field(x, "amountKnown");
  const bool said_unknown = ak && ak->is_boolean() && !ak->get<bool>();
  // A time item without usable seconds counts as unknown even if it does not say so; for other
  // kinds an explicit false is needed.
  const bool amount_known = !said_unknown && !(kind == "time" && !secs);
  std::string src = base::text(x, "src");
  // A missing src is set from the list the item came in, while an unrecognised one becomes "site".
  if (!base::field(x, "src")) {
    src = from_game ? "acc" : "site";
  } else if (src != "rc" && src != "site" && src != "doc" && src != "acc" && src != "shm") {
    src = "site";
  }
  Record sec_value = 0;
  // Copies the original JSON value, so an integer stays an integer. A missing or non-finite number
  // leaves the 0.
  if (sec && std::isfinite(*sec)) sec_value = *base::field(x, "sec");
  return Record{{"id", base::utf8_replace_invalid(alias_text(x, "id"))},
                {"label", base::utf8_cut(lbl, 16)},
                {"kind", kind},
                {"sec", sec_value},
                {"seconds", or_null(secs)},
                {"mandatorySeconds", or_null(mandatory)},
                {"amountKnown", amount_known},
                {"reason", reason_of(x, 160)},
                {"src", src}};
}

}  // namespace

std::vector<Record> items_(const Record& pens, const Record& site) {
  std::vector<Record> out;
  std::vector<std::string> seen;
  const auto walk = [&](const Record& list, bool from_game) {
    if (!list.is_array()) return;
    for (const auto& x : list) {
      if (!x.is_object()) continue;
      const std::string kind = base::text(x, "kind");
      // Deleted laps and items without a kind are dropped here, while unknown game codes stay,
      // because summary() must mark the total as incomplete for them.
      if (!is_site_kind(kind) && kind != "unknown") continue;
      std::vector<std::string> aliases;
      for (const char* key : {"id", "sourceId", "accEventId", "originId"}) {
        std::string a = alias_text(x, key);
        if (!a.empty()) aliases.push_back(std::move(a));
      }
      // One shared alias is enough to call two items the same penalty: a site item whose
      // accEventId equals the id of a game item is left out. Items without any alias cannot match
      // and are all kept.
      const bool known = std::any_of(aliases.begin(), aliases.end(), [&](const std::string& a) {
        return std::find(seen.begin(), seen.end(), a) != seen.end();
      });
      if (known) continue;
      seen.insert(seen.end(), aliases.begin(), aliases.end());
      out.push_back(display_item(x, from_game));
    }
  };
  // The game list goes first, so its version is the one kept when both lists hold the same
  // penalty.
  walk(pens, true);
  walk(site, false);
  return out;
}

Record PenaltyState::to_json() const {
  return Record{{"seconds", or_null(seconds)},
                {"knownSeconds", known_seconds},
                {"types", types},
                {"dsq", dsq},
                {"baselineKnown", baseline_known},
                {"amountsKnown", amounts_known}};
}

// Expects items made by display_item(); raw records have no seconds key and would add 0. Two time
// items of 5 and 10 plus an unknown one give known_seconds 15 with seconds empty, since the total
// is not complete.
PenaltyState summary(const std::vector<Record>& items, bool dsq, bool baseline_known) {
  PenaltyState st;
  bool any_dsq = false;
  for (const auto& item : items) {
    const std::string kind = base::text(item, "kind");
    if (kind == "time") {
      st.known_seconds += base::whole(item, "seconds").value_or(0);
      const Record* ak = base::field(item, "amountKnown");
      if (ak && ak->is_boolean() && !ak->get<bool>()) st.amounts_known = false;
    } else if (kind == "unknown") {
      st.amounts_known = false;
    } else if (kind == "dt" || kind == "sg") {
      st.types.push_back(label(kind, base::whole(item, "mandatorySeconds").value_or(0)));
    } else if (kind == "dsq") {
      any_dsq = true;
    }
  }
  if (baseline_known && st.amounts_known) st.seconds = st.known_seconds;
  st.dsq = dsq || any_dsq;
  st.baseline_known = baseline_known;
  return st;
}

Record Presentation::to_json() const {
  Record list = Record::array();
  for (const auto& item : pen_list) list.push_back(item);
  return Record{{"pens", pens},
                {"penList", std::move(list)},
                {"penaltyState", state.to_json()},
                {"pendingPenaltySeconds", or_null(state.seconds)},
                {"pendingPenaltyTypes", state.types},
                {"is_dsq", state.dsq}};
}

Presentation presentation(const Record& pens, const Record& site,
                          const std::vector<std::string>& lmu, bool dsq, bool baseline_known) {
  std::vector<Record> items = items_(pens, site);
  // Counts the list as it was received, before duplicates and other kinds are dropped, because the
  // cap applies to that list. Tags in lmu also make the total unknown, as they are text and are
  // not summed.
  const size_t site_count = site.is_array() ? site.size() : 0;
  // A race-direction list at its cap may have lost older items: its total is not trusted.
  const bool known = baseline_known && lmu.empty() && site_count < PEN_LIST_MAX;
  Presentation out;
  out.state = summary(items, dsq, known);
  out.pens = lmu;
  // Known seconds are shown even when the full total is unknown. The tags run in a fixed order:
  // lmu, time, drive-through and stop-and-go, DSQ.
  if (out.state.known_seconds != 0) {
    out.pens.push_back("+" + std::to_string(out.state.known_seconds) + "s");
  }
  out.pens.insert(out.pens.end(), out.state.types.begin(), out.state.types.end());
  if (out.state.dsq) out.pens.push_back("DSQ");
  // Keeps the newest end of the list: of 23 items the first 3 are left out. The totals above still
  // cover all 23.
  const size_t from = items.size() > PEN_LIST_MAX ? items.size() - PEN_LIST_MAX : 0;
  // The items are moved out here, so summary() has to read them before this point.
  out.pen_list.assign(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(from)),
                      std::make_move_iterator(items.end()));
  return out;
}

namespace {

// The keys of a visit() list into a JSON object.
struct JsonOf {
  Record& out;
  template <typename T>
  void operator()(const char* key, const T& v) {
    // The branch is picked at compile time because or_null() does not accept the other types
    // visit() passes, such as strings.
    if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
      out[key] = or_null(v);
    } else {
      out[key] = v;
    }
  }
};

}  // namespace

Record PenaltyEvent::to_json() const {
  Record out = Record::object();
  // A named object is needed, since visit() takes its visitor by non-const reference and a
  // temporary would not bind.
  JsonOf json{out};
  visit(json);
  return out;
}

PenaltyEvent penalty_event(const Record& item, std::string_view action, std::string_view ident,
                           std::string_view source, double at) {
  std::string kind = base::text(item, "kind");
  if (kind.empty()) kind = "unknown";
  const std::optional<int64_t> secs = kind == "time" ? item_seconds(item) : std::nullopt;
  Record mandatory = nullptr;
  // A value the item already has is copied as it is, whatever the kind. Otherwise a stop-and-go
  // takes its duration from sec, then from a label such as "SG20", and stays null if neither fits.
  if (const Record* m = base::field(item, "mandatorySeconds"); m && !m->is_null()) {
    mandatory = *m;
  } else if (kind == "sg") {
    const std::optional<double> sec = num(item, "sec");
    if (sec && is_sg_seconds(*sec)) {
      mandatory = static_cast<int64_t>(*sec);
    } else if (auto l = sg_label_seconds(item)) {
      mandatory = *l;
    }
  }
  std::string lbl = base::utf8_replace_invalid(nonempty_text(item, "label"));
  if (lbl.empty()) {
    lbl = label(kind, kind == "sg" ? base::whole(mandatory).value_or(0) : secs.value_or(0));
  }
  std::string src(source);
  // The source argument comes first, then the item's own src, then "acc".
  if (src.empty()) src = base::text(item, "src");
  if (src.empty()) src = "acc";
  std::string pid = base::utf8_replace_invalid(alias_text(item, "id"));
  // Without an id of its own the penalty shares the id of the change. The car stays unset here.
  if (pid.empty()) pid = std::string(ident);
  PenaltyEvent e;
  e.id = std::string(ident);
  e.action = std::string(action);
  e.type = std::move(kind);
  e.seconds = secs;
  e.mandatory_seconds = std::move(mandatory);
  e.label = std::move(lbl);
  e.reason = reason_of(item, 160);
  e.source = std::move(src);
  e.penalty_id = std::move(pid);
  e.at = at;
  return e;
}

// Time penalties merge into one leading tag: time 5, a drive-through and time 10 give "+15s" and
// "DT". A total of 0, as with unstated amounts, gives no time tag.
std::vector<std::string> labels(const PenaltyRecords& pens) {
  std::vector<std::string> out;
  int64_t total = 0;
  for (const PenaltyRecord& p : pens) {
    if (p.kind == "time") total += p.sec;
  }
  if (total != 0) out.push_back("+" + std::to_string(total) + "s");
  for (const PenaltyRecord& p : pens) {
    if (p.kind == "dt" || p.kind == "sg") out.push_back(label(p.kind, p.sec));
  }
  return out;
}

std::string hash_text(const Record& v) {
  std::string out;
  append_hash_text(out, v);
  return out;
}

// The same four inputs give the same id, so a message read twice can be recognised, and the car
// index separates equal texts sent to different cars. The hashed text looks like [1, 7, null,
// "DT"].
std::string message_identity(int64_t epoch, int car, const Record& stamp, std::string_view msg) {
  const Record parts = Record::array({epoch, car, stamp, std::string(msg)});
  return "acc:" + base::sha256_hex(hash_text(parts)).substr(0, 24);
}

}  // namespace overlay::penalties
