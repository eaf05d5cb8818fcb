// ACC broadcasting wire format: reader, writer, encoders, decoders and lookup tables.
#include "overlay/game/acc.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>

#include "base/utf8.h"
#include "games/acc_cars.h"

namespace overlay::acc {

// The keys are the numbers used on the wire and have gaps (1 to 3, 5 to 8), so a lookup must allow
// for a missing key. decode_realtime_update keeps the session type and phase as raw numbers and
// does not consult these tables.
const std::map<int, std::string> SESSION_TYPES = {
    {0, "PRACTICE"}, {4, "QUALIFYING"}, {9, "SUPERPOLE"},         {10, "RACE"},
    {11, "HOTLAP"},  {12, "HOTSTINT"},  {13, "HOTLAP SUPERPOLE"}, {14, "REPLAY"},
};

const std::map<int, std::string> PHASES = {
    {0, "NONE"},          {1, "STARTING"},     {2, "PRE-FORMATION"},
    {3, "FORMATION LAP"}, {4, "PRE-SESSION"},  {5, "SESSION"},
    {6, "SESSION OVER"},  {7, "POST SESSION"}, {8, "RESULTS"},
};

// location_label() holds the same labels as an array indexed by the byte; a change here has to be
// made there too.
const std::map<int, std::string> LOCATIONS = {
    {0, ""}, {1, "track"}, {2, "pit"}, {3, "pitentry"}, {4, "pitexit"},
};

const std::map<int, std::string> EVENT_TYPES = {
    {0, "none"},     {1, "green"}, {2, "over"},         {3, "penalty"},
    {4, "accident"}, {5, "lap"},   {6, "best_session"}, {7, "best_personal"},
};

const std::map<int, std::string> CUP_CATEGORIES = {
    {0, "PRO"}, {1, "PRO-AM"}, {2, "AM"}, {3, "SILVER"}, {4, "NATIONAL"},
};

// 255 has an empty label of its own, and decode_entry_list_car gives unlisted values the same
// empty text, so the two look alike afterwards.
const std::map<int, std::string> DRIVER_CATEGORIES = {
    {0, "BRONZE"}, {1, "SILVER"}, {2, "GOLD"}, {3, "PLATINUM"}, {255, ""},
};

// A reference to the shared model table, not a copy.
const std::map<int, std::string>& CARS = games::ACC_CAR_MODELS;

// Models whose class does not follow from the number ranges in car_class(), which looks here
// first.
const std::map<int, std::string> CUP_CLASS = {
    {9, "CUP"}, {28, "CUP"}, {26, "CHL"}, {18, "ST"}, {29, "ST"}, {27, "TCX"},
};

// car_brand() takes the first entry found anywhere in the model name. A brand of two words has to
// be listed, since the fallback would cut "Aston Martin" down to "Aston".
const std::vector<std::string> BRANDS = {
    "Porsche", "Mercedes-AMG", "Ferrari",      "Audi",    "Lamborghini", "McLaren",  "Nissan",
    "BMW",     "Bentley",      "Aston Martin", "Reiter",  "Jaguar",      "Lexus",    "Honda",
    "Ford",    "Alpine",       "Chevrolet",    "Ginetta", "KTM",         "Maserati",
};

// Examples: 9 is in the table and gives "CUP", 55 gives "GT4", 83 gives "GT2". Everything else,
// unknown numbers included, counts as "GT3".
std::string car_class(int model) {
  if (auto it = CUP_CLASS.find(model); it != CUP_CLASS.end()) return it->second;
  if (model >= 50 && model <= 61) return "GT4";
  if (model >= 80 && model <= 86) return "GT2";
  return "GT3";
}

std::string car_brand(int model) {
  auto it = CARS.find(model);
  if (it == CARS.end()) return "";
  const std::string& name = it->second;
  for (const auto& brand : BRANDS) {
    if (name.find(brand) != std::string::npos) return brand;
  }
  // For a name without a space, find() returns npos and substr() keeps the whole name.
  return name.substr(0, name.find(' '));
}

namespace {

std::string label(const std::map<int, std::string>& table, int key, const char* missing) {
  auto it = table.find(key);
  return it == table.end() ? std::string(missing) : it->second;
}

// The LOCATIONS label of a byte, without a lookup and with its length known: the car update's
// hot path.
std::string_view location_label(uint8_t b) {
  static constexpr std::string_view LABELS[] = {"", "track", "pit", "pitentry", "pitexit"};
  // The bound check keeps a byte of 5 or more from reading past the array; it gets the empty
  // label, as 0 does.
  return b < std::size(LABELS) ? LABELS[b] : std::string_view();
}

// A time in ms, nullopt for NO_TIME.
std::optional<int32_t> time_or_none(int32_t ms) {
  return ms == NO_TIME ? std::nullopt : std::optional<int32_t>(ms);
}

}  // namespace

// ---- Reader ---------------------------------------------------------------------------------

const unsigned char* Reader::take(std::size_t n) {
  // Failure is sticky: after one short read each later take() fails as well, so a decoder can read
  // all its fields and test ok() once at the end. The position is compared with the size before
  // the subtraction because s() can move it past the end, where the unsigned difference would wrap
  // to a huge number.
  if (!ok_ || pos_ > data_.size() || data_.size() - pos_ < n) {
    ok_ = false;
    return nullptr;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data()) + pos_;
  pos_ += n;
  return p;
}

uint8_t Reader::u8() {
  const auto* p = take(1);
  // A failed read yields 0, which looks like a real value; only ok() tells them apart. The wider
  // readers do the same.
  return p ? p[0] : 0;
}

uint16_t Reader::u16() {
  const auto* p = take(2);
  return p ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : 0;
}

int32_t Reader::i32() {
  const auto* p = take(4);
  if (!p) return 0;
  // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 128 or more
  // would be shifted into the sign bit.
  uint32_t v =
      uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  return static_cast<int32_t>(v);
}

float Reader::f32() {
  const auto* p = take(4);
  if (!p) return 0.0f;
  uint32_t v =
      uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  return std::bit_cast<float>(v);
}

// A 16-bit byte count, then the text, with invalid UTF-8 replaced. When the count exceeds what is
// left, the text is what remains, and the position still moves by the full count, so the next
// take() of a field fails.
std::string Reader::s() {
  const std::size_t n = u16();
  if (!ok_) return "";
  const std::size_t have = pos_ < data_.size() ? data_.size() - pos_ : 0;
  std::string text = base::utf8_replace_invalid(data_.substr(pos_, std::min(n, have)));
  pos_ += n;
  return text;
}

LapRecord Reader::lap() {
  LapRecord lap;
  lap.ms = time_or_none(i32());
  lap.car = u16();
  lap.driver = u16();
  const int count = u8();
  // The ok() test ends the loop at the first missing split, whatever count the datagram claims.
  for (int i = 0; i < count && ok_; ++i) lap.splits.push_back(time_or_none(i32()));
  lap.invalid = u8() != 0;
  lap.valid_for_best = u8() != 0;
  const bool out = u8() != 0;
  const bool in = u8() != 0;
  // The out flag wins when both flags are set. read_lap() decodes the same structure for car
  // updates and has to stay in step with this method.
  lap.type = out ? LapType::out : in ? LapType::in : LapType::lap;
  return lap;
}

// ---- Writer ---------------------------------------------------------------------------------

namespace {

class Writer {
 public:
  // The type byte opens each message, so no encoder can forget it or put it later.
  explicit Writer(uint8_t type) { u8(type); }
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v & 0xff));
    u8(static_cast<uint8_t>(v >> 8));
  }
  void i32(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    // Lowest byte first: 0x01020304 goes out as 04 03 02 01, the order Reader::i32 expects.
    for (int shift = 0; shift < 32; shift += 8) u8(static_cast<uint8_t>((u >> shift) & 0xff));
  }
  void f32(float v) { i32(static_cast<int32_t>(std::bit_cast<uint32_t>(v))); }
  // Adds bytes as they are, with no length prefix; the encoders pass it strings that s_() has
  // already prefixed.
  void raw(const std::string& bytes) { out_ += bytes; }
  // Moves the buffer out, so it is the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Called before the narrowing casts in the encoders, which would otherwise send a different number
// without notice.
base::Status fits_i32(int64_t v, const char* what) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return base::err(std::string(what) + ": число не помещается в поле");
  }
  return base::ok();
}

// The nearest binary32 of a finite value; fails for values that round beyond its range.
base::Result<float> to_f32(double v, const char* what) {
  // The largest magnitude that still rounds to FLT_MAX (beyond it, and at the tie, the
  // rounding goes to infinity).
  constexpr double LIMIT = 0x1.ffffffp127;
  // NaN and the infinities are refused here too, so the cast below gets only values that round to
  // a finite float.
  if (!std::isfinite(v) || std::fabs(v) >= LIMIT) {
    return base::err(std::string(what) + ": число не помещается в поле");
  }
  return static_cast<float>(v);
}

}  // namespace

// The writing side of Reader::s(): a length of two bytes, low byte first, then the text. The
// length counts bytes, not characters, so Cyrillic letters take two each. A text of 300 bytes
// (0x012C) starts with 2C 01.
base::Result<std::string> s_(std::string_view text) {
  if (!base::utf8_valid(text)) return base::err("текст не в кодировке UTF-8");
  // 65535 is the largest length the two-byte prefix can hold.
  if (text.size() > 65535) return base::err("текст длиннее 65535 байт");
  std::string out;
  out.reserve(2 + text.size());
  out.push_back(static_cast<char>(text.size() & 0xff));
  out.push_back(static_cast<char>(text.size() >> 8));
  out.append(text);
  return out;
}

base::Result<std::string> encode_register(std::string_view name, std::string_view password,
                                          int64_t interval_ms, std::string_view command_password) {
  // Everything that can fail is encoded or checked before the Writer exists, so an error never
  // leaves a partial message. The interval sits between the two passwords on the wire, and the
  // write order below has to keep it there.
  auto n = s_(name);
  if (!n) return base::err(n.error());
  auto pw = s_(password);
  if (!pw) return base::err(pw.error());
  auto cpw = s_(command_password);
  if (!cpw) return base::err(cpw.error());
  if (auto st = fits_i32(interval_ms, "интервал"); !st) return base::err(st.error());
  Writer w(REGISTER);
  w.u8(PROTOCOL_VERSION);
  w.raw(*n);
  w.raw(*pw);
  w.i32(static_cast<int32_t>(interval_ms));
  w.raw(*cpw);
  return w.take();
}

namespace {

// The whole message is five bytes: the type and the connection id.
base::Result<std::string> id_only(uint8_t type, int32_t conn_id) {
  Writer w(type);
  w.i32(conn_id);
  return w.take();
}

}  // namespace

base::Result<std::string> encode_unregister(int32_t conn_id) {
  return id_only(UNREGISTER, conn_id);
}

base::Result<std::string> encode_request_entry_list(int32_t conn_id) {
  return id_only(REQUEST_ENTRY_LIST, conn_id);
}

base::Result<std::string> encode_request_track_data(int32_t conn_id) {
  return id_only(REQUEST_TRACK_DATA, conn_id);
}

base::Result<std::string> encode_change_hud_page(int32_t conn_id, std::string_view page) {
  auto p = s_(page);
  if (!p) return base::err(p.error());
  Writer w(CHANGE_HUD_PAGE);
  w.i32(conn_id);
  w.raw(*p);
  return w.take();
}

base::Result<std::string> encode_change_focus(int32_t conn_id, std::optional<int64_t> car,
                                              std::string_view cam_set, std::string_view cam) {
  // The car goes out as 16 bits, so a number outside the range would wrap and focus another car.
  if (car && (*car < 0 || *car > 65535)) return base::err("номер машины вне 0..65535");
  // The camera is sent only when both the set and the camera are named; one without the other is
  // dropped without an error.
  const bool with_camera = !cam_set.empty() && !cam.empty();
  std::string cam_bytes;
  if (with_camera) {
    auto a = s_(cam_set);
    if (!a) return base::err(a.error());
    auto b = s_(cam);
    if (!b) return base::err(b.error());
    cam_bytes = *a + *b;
  }
  Writer w(CHANGE_FOCUS);
  w.i32(conn_id);
  // Each optional part has a flag byte in front, and its fields are present only when the flag is
  // 1. Car 5 without a camera makes nine bytes: type, four of id, 1, 5, 0, and a final 0 for no
  // camera.
  if (car) {
    w.u8(1);
    w.u16(static_cast<uint16_t>(*car));
  } else {
    w.u8(0);
  }
  w.u8(with_camera ? 1 : 0);
  w.raw(cam_bytes);
  return w.take();
}

// Unlike the focus message, this one has no presence flags: both camera strings are always
// written, an empty one as two zero length bytes. The car is a signed 32-bit field, so -1, the
// default of GameConnection::instant_replay, passes the check.
base::Result<std::string> encode_instant_replay(int32_t conn_id, double start_ms,
                                                double duration_ms, int64_t car,
                                                std::string_view cam_set, std::string_view cam) {
  auto start = to_f32(start_ms, "начало повтора");
  if (!start) return base::err(start.error());
  auto duration = to_f32(duration_ms, "длительность повтора");
  if (!duration) return base::err(duration.error());
  if (auto st = fits_i32(car, "номер машины"); !st) return base::err(st.error());
  auto a = s_(cam_set);
  if (!a) return base::err(a.error());
  auto b = s_(cam);
  if (!b) return base::err(b.error());
  Writer w(INSTANT_REPLAY);
  w.i32(conn_id);
  w.f32(*start);
  w.f32(*duration);
  w.i32(static_cast<int32_t>(car));
  w.raw(*a);
  w.raw(*b);
  return w.take();
}

// ---- Decoders -------------------------------------------------------------------------------

namespace {

base::Error truncated() { return base::err("datagram ends early"); }

base::Status check_type(Reader& r, uint8_t type) {
  // Reading the type also moves the reader past it, so the decoders start at the first field. An
  // empty datagram fails here as well, through ok(), and is reported as a wrong type.
  if (r.u8() != type || !r.ok()) return base::err("wrong message type");
  return base::ok();
}

}  // namespace

// The pattern of the Reader-based decoders: fields are read in wire order without checks, and the
// single ok() test before the return rejects the zeros that failed reads leave behind. Bytes after
// the last field are ignored.
base::Result<RegistrationResult> decode_registration_result(std::string_view datagram) {
  Reader r(datagram);
  if (auto st = check_type(r, REGISTRATION_RESULT); !st) return base::err(st.error());
  RegistrationResult out;
  out.conn_id = r.i32();
  out.accepted = r.u8() != 0;
  out.writable = r.u8() != 0;
  out.error = r.s();
  if (!r.ok()) return truncated();
  return out;
}

base::Result<RealtimeUpdate> decode_realtime_update(std::string_view datagram) {
  Reader r(datagram);
  if (auto st = check_type(r, REALTIME_UPDATE); !st) return base::err(st.error());
  RealtimeUpdate u;
  u.event = r.u16();
  u.session = r.u16();
  u.type = r.u8();
  u.phase = r.u8();
  u.session_time = r.f32();
  u.session_end_time = r.f32();
  u.focused = r.i32();
  u.cam_set = r.s();
  u.cam = r.s();
  u.hud = r.s();
  u.replay = r.u8() != 0;
  // The two replay times are in the datagram only when the flag is set. Reading them regardless
  // would shift each later field by eight bytes.
  if (u.replay) {
    u.replay_time = r.f32();
    u.replay_remaining = r.f32();
  }
  u.time_of_day = r.f32();
  u.ambient = r.u8();
  u.track_temp = r.u8();
  // These bytes count tenths: 7 becomes 0.7. Dividing by 10.0 rather than 10 keeps the fraction.
  u.clouds = r.u8() / 10.0;
  u.rain = r.u8() / 10.0;
  u.wetness = r.u8() / 10.0;
  u.best = r.lap();
  if (!r.ok()) return truncated();
  return u;
}

namespace {

// The car update's own reads, for the message that comes ten times a second for every car:
// the bounds are checked once for the fixed head and once per lap structure, and the fields
// are then read in place (little-endian, as Reader reads them).
[[gnu::always_inline]] inline uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
[[gnu::always_inline]] inline uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Type, idx, driver idx, driver count, gear, x, y, yaw, location, km/h, the three positions,
// spline, laps, delta.
constexpr std::size_t CAR_HEAD = 1 + 2 + 2 + 1 + 1 + 4 + 4 + 4 + 1 + 2 + 2 + 2 + 2 + 4 + 2 + 4;
// A lap structure without its splits: time, car, driver, split count, then four flags.
constexpr std::size_t LAP_FIXED = 4 + 2 + 2 + 1 + 4;

// Reads the lap structure at p (end: one past the datagram) into lap; the position after it,
// or nullptr when it runs past the end.
[[gnu::always_inline]] inline const unsigned char* read_lap(const unsigned char* p,
                                                            const unsigned char* end,
                                                            LapRecord& lap) {
  // The first check makes the split count at offset 8 readable, and the second uses that count to
  // cover the rest, so the reads below need no checks. With three splits the structure takes 13 +
  // 12 = 25 bytes.
  if (static_cast<std::size_t>(end - p) < LAP_FIXED) return nullptr;
  const std::size_t count = p[8];
  if (static_cast<std::size_t>(end - p) < LAP_FIXED + 4 * count) return nullptr;
  lap.ms = time_or_none(static_cast<int32_t>(le32(p)));
  lap.car = le16(p + 4);
  lap.driver = le16(p + 6);
  // Past the time, car, driver and count; the splits follow, and after the loop p stands on the
  // four flags.
  p += 9;
  for (std::size_t i = 0; i < count; ++i, p += 4)
    lap.splits.push_back(time_or_none(static_cast<int32_t>(le32(p))));
  lap.invalid = p[0] != 0;
  lap.valid_for_best = p[1] != 0;
  lap.type = p[2] != 0 ? LapType::out : p[3] != 0 ? LapType::in : LapType::lap;
  return p + 4;
}

}  // namespace

base::Result<RealtimeCarUpdate> decode_realtime_car_update(std::string_view datagram) {
  // Every way out returns `out`, so that the record is filled where the caller receives it.
  // It starts from its members' own initial values, not from a zero-filled copy first (what
  // value-initialisation, T(), would do to its 600 bytes).
  struct Fresh {
    operator RealtimeCarUpdate() const {
      // Default-initialisation runs only the members' own initialisers, so a plain number in the
      // record without one would hold an indeterminate value until it is read from the datagram.
      RealtimeCarUpdate u;
      return u;
    }
  };
  base::Result<RealtimeCarUpdate> out(std::in_place, Fresh{});
  const auto* p = reinterpret_cast<const unsigned char*>(datagram.data());
  const unsigned char* const end = p + datagram.size();
  // The empty test has to come first, since p[0] reads a byte.
  if (datagram.empty() || p[0] != REALTIME_CAR_UPDATE) {
    out = base::err("wrong message type");
    return out;
  }
  // One check covers the fixed offsets below: the last field, delta, takes bytes 34 to 37 of the
  // 38-byte head. A field added or resized means changing CAR_HEAD and each offset after it.
  if (datagram.size() < CAR_HEAD) {
    out = truncated();
    return out;
  }
  RealtimeCarUpdate& u = *out;
  u.idx = le16(p + 1);
  u.driver_idx = le16(p + 3);
  u.driver_count = p[5];
  // The wire value is shifted by two to stay unsigned: 2 becomes 0 and 1 becomes -1.
  u.gear = static_cast<int>(p[6]) - 2;
  u.x = std::bit_cast<float>(le32(p + 7));
  u.y = std::bit_cast<float>(le32(p + 11));
  u.yaw = std::bit_cast<float>(le32(p + 15));
  u.loc = location_label(p[19]);
  u.kmh = le16(p + 20);
  u.pos = le16(p + 22);
  u.cup_pos = le16(p + 24);
  u.track_pos = le16(p + 26);
  u.spline = std::bit_cast<float>(le32(p + 28));
  u.laps = le16(p + 32);
  u.delta = static_cast<int32_t>(le32(p + 34));
  p += CAR_HEAD;
  // The three laps follow the head in this order, and each starts where the one before ended,
  // which depends on its split count.
  for (LapRecord* lap : {&u.best, &u.last, &u.cur}) {
    p = read_lap(p, end, *lap);
    if (!p) {
      // Assigning the error replaces the record that u refers to, so u must not be used after
      // this; the caller never sees a half-filled update.
      out = truncated();
      return out;
    }
  }
  return out;
}

base::Result<std::vector<int>> decode_entry_list(std::string_view datagram) {
  Reader r(datagram);
  if (auto st = check_type(r, ENTRY_LIST); !st) return base::err(st.error());
  // Not used, but it has to be read to bring the reader to the count.
  r.i32();  // connection id
  const int count = r.u16();
  std::vector<int> cars;
  // The count can claim up to 65535 cars; the ok() test stops at the first missing one, and the
  // partial list is then rejected.
  for (int i = 0; i < count && r.ok(); ++i) cars.push_back(r.u16());
  if (!r.ok()) return truncated();
  return cars;
}

base::Result<TrackData> decode_track_data(std::string_view datagram) {
  Reader r(datagram);
  if (auto st = check_type(r, TRACK_DATA); !st) return base::err(st.error());
  r.i32();  // connection id
  TrackData t;
  t.name = r.s();
  t.id = r.i32();
  t.meters = r.i32();
  const int sets = r.u8();
  // Each set is a name, a count byte and that many camera names. Both loops test ok(), so a short
  // datagram ends them early instead of adding empty names up to the claimed counts.
  for (int i = 0; i < sets && r.ok(); ++i) {
    std::string set = r.s();
    std::vector<std::string> names;
    const int count = r.u8();
    for (int j = 0; j < count && r.ok(); ++j) names.push_back(r.s());
    // A repeated set keeps its place and takes the later list.
    auto it = std::find_if(t.cameras.begin(), t.cameras.end(),
                           [&](const auto& c) { return c.first == set; });
    if (it != t.cameras.end()) {
      it->second = std::move(names);
    } else {
      t.cameras.emplace_back(std::move(set), std::move(names));
    }
  }
  const int pages = r.u8();
  for (int i = 0; i < pages && r.ok(); ++i) t.hud.push_back(r.s());
  if (!r.ok()) return truncated();
  return t;
}

base::Result<EntryListCar> decode_entry_list_car(std::string_view datagram) {
  Reader r(datagram);
  if (auto st = check_type(r, ENTRY_LIST_CAR); !st) return base::err(st.error());
  EntryListCar e;
  e.idx = r.u16();
  e.model = r.u8();
  e.team = r.s();
  e.number = r.i32();
  e.cup = r.u8();
  // One byte here, whereas the car update sends its driver index in two.
  e.driver_idx = r.u8();
  e.nat = r.u16();
  const int count = r.u8();
  for (int i = 0; i < count && r.ok(); ++i) {
    Driver d;
    d.first = r.s();
    d.last = r.s();
    d.short_name = r.s();
    d.cat = label(DRIVER_CATEGORIES, r.u8(), "");
    d.nat = r.u16();
    // A driver cut short by the end of the datagram is still added, but the check after the loop
    // then discards the whole entry.
    e.drivers.push_back(std::move(d));
  }
  if (!r.ok()) return truncated();
  return e;
}

base::Result<BroadcastingEvent> decode_broadcasting_event(std::string_view datagram) {
  Reader r(datagram);
  if (auto st = check_type(r, BROADCASTING_EVENT); !st) return base::err(st.error());
  BroadcastingEvent ev;
  // An unlisted type becomes "none", the same label as type 0, so a new kind of event still
  // decodes.
  ev.type = label(EVENT_TYPES, r.u8(), "none");
  ev.msg = r.s();
  ev.time_ms = r.i32();
  ev.car = r.i32();
  if (!r.ok()) return truncated();
  return ev;
}

}  // namespace overlay::acc
