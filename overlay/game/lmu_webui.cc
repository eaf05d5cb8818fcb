// The WebUI answers into typed records: one table of the fields read per record, a dispatch
// by key length, the simdjson fast path and the careful path through the parsed JSON.

#include "overlay/game/lmu_webui.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "base/json_parse.h"
#include "base/utf8.h"

namespace overlay {
namespace lmu {

namespace {

// Where a key's value goes: a member, or one of the two nested objects of a row.
enum class Nest : uint8_t { none, velocity, position };

template <typename R>
struct Field {
  std::string_view key;
  Value R::*member;
  Nest nest = Nest::none;
};

constexpr Field<Info> INFO_FIELDS[] = {
    {"trackName", &Info::track_name},
    {"session", &Info::session},
    {"currentEventTime", &Info::event_time},
    {"endEventTime", &Info::end_time},
    {"gamePhase", &Info::game_phase},
    {"maximumLaps", &Info::max_laps},
    {"lapDistance", &Info::lap_distance},
    {"ambientTemp", &Info::ambient_temp},
    {"trackTemp", &Info::track_temp},
    {"darkCloud", &Info::dark_cloud},
    {"raining", &Info::raining},
    {"averagePathWetness", &Info::path_wetness},
};

constexpr Field<Row> ROW_FIELDS[] = {
    {"slotID", &Row::slot_id},
    {"position", &Row::position},
    {"carClass", &Row::car_class},
    {"driverName", &Row::driver_name},
    {"vehicleName", &Row::vehicle_name},
    {"vehicleFilename", &Row::vehicle_file},
    {"fullTeamName", &Row::team},
    {"carNumber", &Row::car_number},
    {"pitState", &Row::pit_state},
    {"inGarageStall", &Row::in_garage},
    {"pitting", &Row::pitting},
    {"lapsCompleted", &Row::laps_completed},
    {"finishStatus", &Row::finish_status},
    {"carVelocity", nullptr, Nest::velocity},
    {"carPosition", nullptr, Nest::position},
    {"qualification", &Row::qualification},
    {"lapDistance", &Row::lap_distance},
    {"bestLapTime", &Row::best_lap},
    {"bestLapSectorTime1", &Row::best_s1},
    {"bestLapSectorTime2", &Row::best_s2},
    {"lastLapTime", &Row::last_lap},
    {"lastSectorTime1", &Row::last_s1},
    {"lastSectorTime2", &Row::last_s2},
    {"timeIntoLap", &Row::into_lap},
    {"currentSectorTime1", &Row::cur_s1},
    {"currentSectorTime2", &Row::cur_s2},
    {"timeBehindLeader", &Row::behind_leader},
    {"timeBehindNext", &Row::behind_next},
    {"lapsBehindLeader", &Row::laps_leader},
    {"lapsBehindNext", &Row::laps_next},
    {"pitstops", &Row::pitstops},
    {"penalties", &Row::penalties},
    {"hasFocus", &Row::has_focus},
    {"player", &Row::player},
};

constexpr Field<Row> VELOCITY_FIELDS[] = {
    {"velocity", &Row::velocity}, {"x", &Row::vel_x}, {"y", &Row::vel_y}, {"z", &Row::vel_z}};
constexpr Field<Row> POSITION_FIELDS[] = {{"x", &Row::pos_x}, {"z", &Row::pos_z}};

// The fields of a table grouped by key length, so that a key is compared with the few keys of
// its length only.
// Whether n bytes (a key, under Keys::LONGEST) are equal: compared in place, a word at a time
// (the first and the last word of the key, overlapping, and for a key over 16 bytes the word
// between), which for such short keys costs less than a call of memcmp per key of every row.
inline uint64_t word8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t word4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline bool same(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    if (word8(a) != word8(b) || word8(a + n - 8) != word8(b + n - 8)) return false;
    return n <= 16 || word8(a + 8) == word8(b + 8);
  }
  if (n >= 4) return word4(a) == word4(b) && word4(a + n - 4) == word4(b + n - 4);
  for (std::size_t j = 0; j < n; ++j) {
    if (a[j] != b[j]) return false;
  }
  return true;
}

template <typename R, std::size_t N>
class Keys {
 public:
  static constexpr std::size_t LONGEST = 24;  // same() compares at most 24 bytes
  explicit constexpr Keys(const Field<R> (&fields)[N]) : fields_(fields) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::size_t n = fields[i].key.size();
      by_len_[n][count_[n]++] = static_cast<uint8_t>(i);
    }
  }
  const Field<R>* find(std::string_view key) const {
    if (key.size() >= LONGEST) return nullptr;
    const std::size_t n = key.size();
    for (uint8_t k = 0; k < count_[n]; ++k) {
      const Field<R>& f = fields_[by_len_[n][k]];
      if (same(f.key.data(), key.data(), n)) return &f;
    }
    return nullptr;
  }

 private:
  const Field<R> (&fields_)[N];
  std::array<std::array<uint8_t, 8>, LONGEST> by_len_{};
  std::array<uint8_t, LONGEST> count_{};
};

const Keys INFO_KEYS(INFO_FIELDS);
const Keys ROW_KEYS(ROW_FIELDS);
const Keys VELOCITY_KEYS(VELOCITY_FIELDS);
const Keys POSITION_KEYS(POSITION_FIELDS);

// ---- the careful path: parsed JSON ------------------------------------------------------------

template <typename R, typename K>
void fill(const Record& obj, R& out, const K& keys, TextArena& arena);

void fill_row(const Record& obj, Row& out, TextArena& arena) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Field<Row>* f = ROW_KEYS.find(it.key());
    if (!f) continue;
    if (f->nest == Nest::velocity) {
      out.velocity = out.vel_x = out.vel_y = out.vel_z = Value{};
      if (it->is_object()) fill(*it, out, VELOCITY_KEYS, arena);
    } else if (f->nest == Nest::position) {
      out.pos_x = out.pos_z = Value{};
      if (it->is_object()) fill(*it, out, POSITION_KEYS, arena);
    } else {
      out.*(f->member) = value_of(*it, arena);
    }
  }
}

template <typename R, typename K>
void fill(const Record& obj, R& out, const K& keys, TextArena& arena) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (const auto* f = keys.find(it.key())) out.*(f->member) = value_of(*it, arena);
  }
}

// ---- the fast path: simdjson ------------------------------------------------------------------

namespace dom = simdjson::dom;

// False when the value is one the fast path does not hold (a list or an object). Inlined into
// the loops over the values of every row.
[[gnu::always_inline]] inline bool value_of(dom::element el, Value& out) {
  switch (el.type()) {
    case dom::element_type::NULL_VALUE:
      out = Value{};
      out.kind = Value::Kind::null;
      return true;
    case dom::element_type::BOOL:
      out = Value{};
      out.kind = Value::Kind::boolean;
      out.flag = el.get_bool().value_unsafe();
      return true;
    case dom::element_type::INT64:
      out = Value::integer_of(el.get_int64().value_unsafe());
      return true;
    case dom::element_type::UINT64: {
      const uint64_t u = el.get_uint64().value_unsafe();
      out = Value::integer_of(static_cast<int64_t>(u), u > static_cast<uint64_t>(INT64_MAX));
      return true;
    }
    case dom::element_type::DOUBLE:
      out = Value::number_of(el.get_double().value_unsafe());
      return true;
    case dom::element_type::STRING:
      out = Value::text_of(el.get_string().value_unsafe());
      return true;
    case dom::element_type::ARRAY:
    case dom::element_type::OBJECT:
      break;
  }
  out = Value{};
  return false;
}

template <typename R, typename K>
bool fill(dom::object obj, R& out, const K& keys) {
  for (dom::key_value_pair kv : obj) {
    const auto* f = keys.find(kv.key);
    if (f && !value_of(kv.value, out.*(f->member))) return false;
  }
  return true;
}

// The field found for the key at each place of the last row read: the rows of one reply carry
// their keys in the same order, so a key is first compared with the one its place held.
struct RowShape {
  std::array<const Field<Row>*, 48> at{};
};

bool fill_row(dom::object obj, Row& out, RowShape& shape) {
  std::size_t place = 0;
  for (dom::key_value_pair kv : obj) {
    const Field<Row>* f = place < shape.at.size() ? shape.at[place] : nullptr;
    if (!f || f->key.size() != kv.key.size() ||
        !same(f->key.data(), kv.key.data(), f->key.size())) {
      f = ROW_KEYS.find(kv.key);
      if (place < shape.at.size()) shape.at[place] = f;
    }
    ++place;
    if (!f) continue;
    if (f->nest == Nest::velocity) {
      out.velocity = out.vel_x = out.vel_y = out.vel_z = Value{};
      if (kv.value.is_object() && !fill(kv.value.get_object().value_unsafe(), out, VELOCITY_KEYS)) {
        return false;
      }
    } else if (f->nest == Nest::position) {
      out.pos_x = out.pos_z = Value{};
      if (kv.value.is_object() && !fill(kv.value.get_object().value_unsafe(), out, POSITION_KEYS)) {
        return false;
      }
    } else if (!value_of(kv.value, out.*(f->member))) {
      return false;
    }
  }
  return true;
}

// A \u escape of a surrogate half: the fast parser and the careful one may judge a lone one
// differently, so such a body goes the careful way.
bool has_surrogate_escape(std::string_view body) {
  for (std::size_t at = body.find("\\u"); at != std::string_view::npos;
       at = body.find("\\u", at + 2)) {
    if (at + 3 < body.size() && (body[at + 2] == 'd' || body[at + 2] == 'D')) {
      const char c = body[at + 3];
      if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
    }
  }
  return false;
}

std::string_view without_bom(std::string_view body) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  return body;
}

// The careful decoding of a body, as the client always decoded one: none when it is not JSON.
bool parse_careful(std::string_view body, Record& out) {
  if (body.empty()) {
    out = nullptr;
    return true;
  }
  auto parsed = base::parse_json_limited(base::utf8_replace_invalid(body), base::MAX_JSON_DEPTH);
  if (!parsed) return false;
  out = std::move(*parsed);
  return true;
}

// The slot of a row, when it is a car index.
std::optional<int> slot_of(const Row& row) {
  const Value& v = row.slot_id;
  if (!v.is_integer() || v.is_unsigned || v.i < 0 || v.i > MAX_SLOT) return std::nullopt;
  return static_cast<int>(v.i);
}

// Keeps the row just added when it has a slot that no earlier row took.
void keep_if_new(Standings& st, std::vector<bool>& taken) {
  const auto slot = slot_of(st.rows.back());
  if (!slot || taken[static_cast<std::size_t>(*slot)]) {
    st.rows.pop_back();
    return;
  }
  taken[static_cast<std::size_t>(*slot)] = true;
}

// Clears the slots the rows took, so that the next read starts from none.
void release(const Standings& st, std::vector<bool>& taken) {
  for (const Row& r : st.rows) taken[static_cast<std::size_t>(r.slot_id.i)] = false;
}

}  // namespace

std::size_t answer_bytes(std::string_view path) {
  if (path.ends_with("/sessionInfo")) return INFO_BYTES;
  if (path.ends_with("/standings")) return STANDINGS_BYTES;
  if (path.ends_with("/focus") || path.ends_with("/activeCamera")) return SMALL_BYTES;
  return FETCH_BYTES;
}

std::optional<std::size_t> rows_cut(std::string_view b, std::size_t max_rows, bool cut_short) {
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r')) ++i;
  if (i == b.size() || b[i] != '[') return std::nullopt;
  std::size_t cut = i + 1;  // after "[", then at the comma after the last complete element
  std::size_t rows = 0;
  int depth = 1;
  for (++i; i < b.size(); ++i) {
    switch (b[i]) {
      case '"':
        // To the quote that ends the text: the next one after an even run of backslashes.
        for (;;) {
          const void* q = std::memchr(b.data() + i + 1, '"', b.size() - i - 1);
          if (!q) {
            i = b.size();
            break;
          }
          i = static_cast<std::size_t>(static_cast<const char*>(q) - b.data());
          std::size_t slashes = 0;
          while (b[i - 1 - slashes] == '\\') ++slashes;
          if (slashes % 2 == 0) break;
        }
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (--depth == 0) return std::nullopt;  // the list ends: read it whole
        break;
      case ',':
        if (depth == 1) {
          cut = i;
          if (++rows == max_rows) return cut;
        }
        break;
      default:
        break;
    }
  }
  if (!cut_short) return std::nullopt;  // a list left open: the parser says what it is
  return cut;
}

static_assert(AnswerReader::PADDING >= simdjson::SIMDJSON_PADDING);

struct AnswerReader::Fast {
  dom::parser parser;
  Fast() {
    // simdjson's depth counts levels of lists and objects as the careful parser does: a body
    // it finds too deep is too deep for the careful path too, which then refuses it.
    if (parser.allocate(64 * 1024, base::MAX_JSON_DEPTH) != simdjson::SUCCESS) {
      throw std::bad_alloc();
    }
  }
  // The document, or none when the fast path does not take the body.
  std::optional<dom::element> parse(std::string_view body, bool padded) {
    if (body.empty() || has_surrogate_escape(body)) return std::nullopt;
    dom::element doc;
    if (parser.parse(body.data(), body.size(), !padded).get(doc) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    return doc;
  }
};

Value value_of(const Record& v, TextArena& arena) {
  Value out;
  switch (v.type()) {
    case Record::value_t::null:
      out.kind = Value::Kind::null;
      break;
    case Record::value_t::boolean:
      out.kind = Value::Kind::boolean;
      out.flag = v.get<bool>();
      break;
    case Record::value_t::number_integer:
      out = Value::integer_of(v.get<int64_t>());
      break;
    case Record::value_t::number_unsigned: {
      const auto u = v.get<uint64_t>();
      out = Value::integer_of(static_cast<int64_t>(u), u > static_cast<uint64_t>(INT64_MAX));
      break;
    }
    case Record::value_t::number_float:
      out = Value::number_of(v.get<double>());
      break;
    case Record::value_t::string:
      out = Value::text_of(v.get_ref<const std::string&>());
      break;
    default:
      out = Value::text_of(
          arena.emplace_back(v.dump(-1, ' ', false, Record::error_handler_t::replace)),
          Value::Kind::other);
      break;
  }
  return out;
}

bool info_of(const Record& info, Info& out, TextArena& arena) {
  out = Info{};
  if (!info.is_object()) return false;
  fill(info, out, INFO_KEYS, arena);
  return true;
}

void standings_of(const Record& rows, Standings& out, TextArena& arena) {
  out.rows.clear();
  if (!rows.is_array()) return;
  std::vector<bool> taken(MAX_SLOT + 1, false);
  out.rows.reserve(std::min<std::size_t>(rows.size(), MAX_CARS));
  for (const auto& r : rows) {
    if (out.rows.size() >= MAX_CARS) break;
    if (!r.is_object()) continue;
    fill_row(r, out.rows.emplace_back(), arena);
    keep_if_new(out, taken);
  }
}

AnswerReader::AnswerReader()
    : info_fast_(std::make_unique<Fast>()),
      rows_fast_(std::make_unique<Fast>()),
      taken_(MAX_SLOT + 1, false) {}
AnswerReader::~AnswerReader() = default;

AnswerReader::Got AnswerReader::read_info(std::string_view body, Info& out, bool padded) {
  body = without_bom(body);
  if (auto doc = info_fast_->parse(body, padded)) {
    out = Info{};
    if (!doc->is_object()) return Got::other;
    if (fill(doc->get_object().value_unsafe(), out, INFO_KEYS)) return Got::ok;
  }
  ++careful_;
  info_arena_.clear();
  if (!parse_careful(body, info_json_)) return Got::not_json;
  return info_of(info_json_, out, info_arena_) ? Got::ok : Got::other;
}

bool AnswerReader::cut_rows_(std::string_view& body, bool& padded, bool cut_short) {
  const auto cut = rows_cut(body, MAX_CARS, cut_short);
  if (!cut) return false;
  cut_.assign(body.substr(0, *cut));
  cut_ += ']';
  const std::size_t n = cut_.size();
  cut_.append(PADDING, ' ');
  body = std::string_view(cut_.data(), n);
  padded = true;
  return true;
}

bool AnswerReader::read_rows_fast_(std::string_view body, bool padded, Standings& out) {
  auto doc = rows_fast_->parse(body, padded);
  if (!doc) return false;
  out.rows.clear();
  if (!doc->is_array()) return true;
  bool held = true;
  const dom::array list = doc->get_array().value_unsafe();
  out.rows.reserve(std::min<std::size_t>(list.size(), MAX_CARS));
  std::size_t elements = 0;
  RowShape shape;
  for (dom::element r : list) {
    if (++elements > MAX_CARS) break;  // the rows after the first MAX_CARS are refused
    if (!r.is_object()) continue;
    if (!fill_row(r.get_object().value_unsafe(), out.rows.emplace_back(), shape)) {
      out.rows.pop_back();
      held = false;
      break;
    }
    keep_if_new(out, taken_);
  }
  release(out, taken_);
  return held;
}

AnswerReader::Got AnswerReader::read_standings(std::string_view body, Standings& out, bool padded) {
  const bool cut_short = body.size() >= STANDINGS_BYTES;
  body = without_bom(body);
  // A body cut short, or one long enough to be more than a grid, is cut after its first rows
  // before anything parses it. A shorter one is parsed as it is, in one pass, and cut only when
  // the fast path refuses it (what it refused may lie in the rows beyond).
  const bool scan_first = cut_short || body.size() >= SCAN_BYTES;
  if (scan_first) cut_rows_(body, padded, cut_short);
  if (read_rows_fast_(body, padded, out)) return Got::ok;
  if (!scan_first && cut_rows_(body, padded, cut_short) && read_rows_fast_(body, padded, out)) {
    return Got::ok;
  }
  ++careful_;
  rows_arena_.clear();
  if (!parse_careful(body, rows_json_)) return Got::not_json;
  standings_of(rows_json_, out, rows_arena_);
  return Got::ok;
}

}  // namespace lmu
}  // namespace overlay
