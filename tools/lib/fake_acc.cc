// FakeAcc and its race script. The byte layout is written here a second time, apart from
// overlay/acc, so that tests of the client check one implementation against another.
#include "tools/lib/fake_acc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <stdexcept>

#include "base/json_read.h"
#include "base/thread.h"

namespace tools {

namespace fake_acc {

namespace {

// The largest int32, sent in place of a lap or split time that does not exist. Out::time writes it
// for an empty optional.
constexpr int32_t NO_TIME = 2147483647;

// Little-endian writer of the fake.
class Out {
 public:
  // The message type is the first byte of each datagram, so no message can be built without one.
  explicit Out(int type) { u8(type); }
  // Keeps the low eight bits, so -5 goes out as 251 and a bool as 0 or 1. Like the other writers
  // it returns the object, which lets a message be written as one chain in wire order.
  Out& u8(int v) {
    b_.push_back(static_cast<char>(static_cast<uint8_t>(v)));
    return *this;
  }
  // Low byte first: 258 goes out as 02 01.
  Out& u16(int v) {
    const auto u = static_cast<uint16_t>(v);
    b_.push_back(static_cast<char>(u & 0xff));
    b_.push_back(static_cast<char>((u >> 8) & 0xff));
    return *this;
  }
  Out& i32(int64_t v) {
    const auto u = static_cast<uint32_t>(static_cast<int32_t>(v));
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
    return *this;
  }
  // Copies the bit pattern of the float into an integer and shifts the bytes out, so the order on
  // the wire does not depend on the host.
  Out& f32(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
    return *this;
  }
  // A two-byte length and then the bytes. The length counts bytes, not letters: the three Cyrillic
  // letters of "СМИ" are six bytes in UTF-8. Longer text is cut at 65535, so that the prefix
  // always matches what follows.
  Out& str(const std::string& s) {
    const std::size_t n = std::min<std::size_t>(s.size(), 65535);
    u16(static_cast<int>(n));
    b_.append(s, 0, n);
    return *this;
  }
  Out& time(const std::optional<int32_t>& ms) { return i32(ms ? *ms : NO_TIME); }
  // The number of splits travels in one byte, so a lap may have at most 255. Splits without a time
  // still take four bytes each, as NO_TIME.
  Out& lap(const Lap& l) {
    time(l.ms).u16(l.car).u16(l.driver).u8(static_cast<int>(l.splits.size()));
    for (const auto& s : l.splits) time(s);
    return u8(l.invalid).u8(l.valid_for_best).u8(l.out).u8(l.in);
  }
  std::string bytes() const { return b_; }

 private:
  std::string b_;
};

// Little-endian reader of the fake; any short read makes it fail.
class In {
 public:
  // Keeps a reference to the datagram, which must outlive the reader.
  explicit In(const std::string& b) : b_(b) {}
  bool ok() const { return ok_; }
  int u8() { return static_cast<int>(take(1)); }
  int u16() { return static_cast<int>(take(2)); }
  int32_t i32() { return static_cast<int32_t>(static_cast<uint32_t>(take(4))); }
  // The length comes from the sender, so it is checked against the bytes left before anything is
  // copied. A length that is too large fails the reader and gives "".
  std::string str() {
    const std::size_t n = static_cast<std::size_t>(u16());
    if (!ok_ || b_.size() - p_ < n) {
      ok_ = false;
      return "";
    }
    std::string s = b_.substr(p_, n);
    p_ += n;
    return s;
  }

 private:
  // After the first short read every later read returns 0 and p_ stays put. Callers can thus read
  // a whole message and ask ok() once at the end. p_ never passes the size, so the subtraction
  // cannot wrap.
  uint64_t take(std::size_t n) {
    if (!ok_ || b_.size() - p_ < n) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(b_[p_ + i])} << (8 * i);
    p_ += n;
    return v;
  }
  const std::string& b_;
  std::size_t p_ = 0;
  bool ok_ = true;
};

// Labels as the client's records carry them, back to bytes.
const std::map<std::string, int> LOCATIONS = {
    {"", 0}, {"track", 1}, {"pit", 2}, {"pitentry", 3}, {"pitexit", 4}};
// The numbers are the type byte of an event message. Race::advance writes 5 and 6 directly for a
// finished lap and a session best.
const std::map<std::string, int> EVENT_TYPES = {
    {"none", 0},     {"green", 1}, {"over", 2},         {"penalty", 3},
    {"accident", 4}, {"lap", 5},   {"best_session", 6}, {"best_personal", 7}};
const std::map<std::string, int> DRIVER_CATEGORIES = {
    {"BRONZE", 0}, {"SILVER", 1}, {"GOLD", 2}, {"PLATINUM", 3}, {"", 255}};

// Readers of one key of a script record; def when j is not an object, has no such key or the
// value is of another kind.
template <typename T>
T num(const Json& j, const char* key, T def) {
  // The type of def decides the type of the result, so a double default keeps fractions while an
  // int default drops them.
  const Json* v = base::field(j, key);
  return v && v->is_number() ? v->template get<T>() : def;
}

// Takes true and false as well as numbers, where anything but 0 is true.
bool flag(const Json& j, const char* key, bool def) {
  const Json* v = base::field(j, key);
  if (v && v->is_boolean()) return v->get<bool>();
  if (v && v->is_number()) return v->get<double>() != 0;
  return def;
}

std::string text(const Json& j, const char* key, const std::string& def) {
  const Json* v = base::field(j, key);
  return v && v->is_string() ? v->get<std::string>() : def;
}

// A number as it is, or a label of table.
int lookup(const std::map<std::string, int>& table, const Json& j, const char* key, int def) {
  // A label missing from the table gives def, just like an absent key.
  const Json* v = base::field(j, key);
  if (v && v->is_number()) return v->get<int>();
  if (v && v->is_string()) {
    auto t = table.find(v->get<std::string>());
    if (t != table.end()) return t->second;
  }
  return def;
}

// null and anything else that is no number mean "no time".
std::optional<int32_t> opt_time(const Json& v) {
  if (v.is_number()) return v.get<int32_t>();
  return std::nullopt;
}

}  // namespace

// A value that is no object gives an empty lap. The lap type is one string in the record but two
// flags on the wire: "out" and "in" set one each, any other text sets neither.
Lap lap_from_json(const Json& j) {
  Lap l;
  if (!j.is_object()) return l;
  if (auto it = j.find("ms"); it != j.end()) l.ms = opt_time(*it);
  l.car = num(j, "car", 0);
  l.driver = num(j, "driver", 0);
  if (auto it = j.find("splits"); it != j.end() && it->is_array()) {
    // A split without a time is kept as an empty entry, so the splits after it stay in their
    // sector.
    for (const auto& s : *it) l.splits.push_back(opt_time(s));
  }
  l.invalid = flag(j, "invalid", false);
  l.valid_for_best = flag(j, "validForBest", true);
  const std::string type = text(j, "type", "lap");
  l.out = type == "out";
  l.in = type == "in";
  return l;
}

// The defaults of Realtime serve as fallbacks, so a record names only the keys a test cares about.
Realtime realtime_from_json(const Json& j) {
  Realtime r;
  r.event = num(j, "event", r.event);
  r.session = num(j, "session", r.session);
  r.type = num(j, "type", r.type);
  r.phase = num(j, "phase", r.phase);
  r.session_time = num(j, "sessionTime", r.session_time);
  r.session_end_time = num(j, "sessionEndTime", r.session_end_time);
  r.focused = num(j, "focused", r.focused);
  r.cam_set = text(j, "camSet", r.cam_set);
  r.cam = text(j, "cam", r.cam);
  r.hud = text(j, "hud", r.hud);
  r.replay = flag(j, "replay", r.replay);
  r.replay_time = num(j, "replayTime", r.replay_time);
  r.replay_remaining = num(j, "replayRemaining", r.replay_remaining);
  r.time_of_day = num(j, "timeOfDay", r.time_of_day);
  r.ambient = num(j, "ambient", r.ambient);
  r.track_temp = num(j, "trackTemp", r.track_temp);
  // The record holds a fraction and the wire a whole number of tenths: 0.3 becomes 3. The default
  // is divided by ten first, so that it comes through the multiplication unchanged.
  r.clouds = static_cast<int>(std::lround(num(j, "clouds", r.clouds / 10.0) * 10));
  r.rain = static_cast<int>(std::lround(num(j, "rain", r.rain / 10.0) * 10));
  r.wetness = static_cast<int>(std::lround(num(j, "wetness", r.wetness / 10.0) * 10));
  if (j.is_object() && j.contains("best")) r.best = lap_from_json(j["best"]);
  return r;
}

Car car_from_json(const Json& j) {
  Car c;
  c.idx = num(j, "idx", c.idx);
  c.driver_idx = num(j, "driverIdx", c.driver_idx);
  c.driver_count = num(j, "driverCount", c.driver_count);
  c.gear = num(j, "gear", c.gear);
  c.x = num(j, "x", c.x);
  c.y = num(j, "y", c.y);
  c.yaw = num(j, "yaw", c.yaw);
  c.location = lookup(LOCATIONS, j, "loc", c.location);
  c.kmh = num(j, "kmh", c.kmh);
  c.pos = num(j, "pos", c.pos);
  c.cup_pos = num(j, "cupPos", c.cup_pos);
  c.track_pos = num(j, "trackPos", c.track_pos);
  c.spline = num(j, "spline", c.spline);
  c.laps = num(j, "laps", c.laps);
  c.delta = num(j, "delta", c.delta);
  // contains and operator[] need an object here, while num and lookup above cope with any value.
  if (j.is_object()) {
    if (j.contains("best")) c.best = lap_from_json(j["best"]);
    if (j.contains("last")) c.last = lap_from_json(j["last"]);
    if (j.contains("cur")) c.cur = lap_from_json(j["cur"]);
  }
  return c;
}

Entry entry_from_json(const Json& j) {
  Entry e;
  e.idx = num(j, "idx", e.idx);
  e.model = num(j, "model", e.model);
  e.team = text(j, "team", e.team);
  e.number = num(j, "number", e.number);
  e.cup = num(j, "cup", e.cup);
  e.driver_idx = num(j, "driverIdx", e.driver_idx);
  e.nat = num(j, "nat", e.nat);
  if (j.is_object()) {
    if (auto it = j.find("drivers"); it != j.end() && it->is_array()) {
      // An element that is no object still adds a driver with empty names, so the drivers after it
      // keep the index that driverIdx refers to.
      for (const auto& d : *it) {
        Driver dr;
        dr.first = text(d, "first", "");
        dr.last = text(d, "last", "");
        dr.short_name = text(d, "short", "");
        dr.category = lookup(DRIVER_CATEGORIES, d, "cat", dr.category);
        dr.nat = num(d, "nat", 0);
        e.drivers.push_back(std::move(dr));
      }
    }
  }
  return e;
}

Track track_from_json(const Json& j) {
  Track t;
  t.name = text(j, "name", t.name);
  t.id = num(j, "id", t.id);
  t.meters = num(j, "meters", t.meters);
  if (j.is_object()) {
    if (auto it = j.find("cameras"); it != j.end() && it->is_object()) {
      // A given camera list replaces the default sets as a whole. A set whose value is no array
      // stays in the list without cameras; the hud pages below are replaced in the same way.
      t.cameras.clear();
      for (const auto& [set, names] : it->items()) {
        std::vector<std::string> list;
        if (names.is_array()) {
          for (const auto& n : names) {
            if (n.is_string()) list.push_back(n.get<std::string>());
          }
        }
        t.cameras.emplace_back(set, std::move(list));
      }
    }
    if (auto it = j.find("hud"); it != j.end() && it->is_array()) {
      t.hud.clear();
      for (const auto& n : *it) {
        if (n.is_string()) t.hud.push_back(n.get<std::string>());
      }
    }
  }
  return t;
}

Event event_from_json(const Json& j) {
  Event e;
  e.type = lookup(EVENT_TYPES, j, "type", e.type);
  e.msg = text(j, "msg", e.msg);
  e.time_ms = num(j, "timeMs", e.time_ms);
  e.car = num(j, "car", e.car);
  return e;
}

// Accepted and writable are separate bytes: a read-only client is accepted with writable 0. A
// refusal carries the reason in error.
std::string encode_registration_result(int32_t conn_id, bool accepted, bool writable,
                                       const std::string& error) {
  return Out(1).i32(conn_id).u8(accepted).u8(writable).str(error).bytes();
}

std::string encode_realtime(const Realtime& r) {
  Out o(2);
  o.u16(r.event).u16(r.session).u8(r.type).u8(r.phase);
  o.f32(r.session_time).f32(r.session_end_time).i32(r.focused);
  o.str(r.cam_set).str(r.cam).str(r.hud).u8(r.replay);
  // The two replay times are on the wire only when the replay byte is 1. A reader has to branch on
  // that byte, or all fields after it shift by eight bytes.
  if (r.replay) o.f32(r.replay_time).f32(r.replay_remaining);
  o.f32(r.time_of_day).u8(r.ambient).u8(r.track_temp).u8(r.clouds).u8(r.rain).u8(r.wetness);
  o.lap(r.best);
  return o.bytes();
}

std::string encode_car(const Car& c) {
  Out o(3);
  // The gear is shifted by 2 to keep reverse out of the negative: -1 goes out as 1, 0 as 2 and
  // first gear as 3.
  o.u16(c.idx).u16(c.driver_idx).u8(c.driver_count).u8(c.gear + 2);
  o.f32(c.x).f32(c.y).f32(c.yaw).u8(c.location);
  o.u16(c.kmh).u16(c.pos).u16(c.cup_pos).u16(c.track_pos);
  o.f32(c.spline).u16(c.laps).i32(c.delta);
  o.lap(c.best).lap(c.last).lap(c.cur);
  return o.bytes();
}

// Carries only the car indices. The details of each car follow in one encode_entry message per
// car.
std::string encode_entry_list(int32_t conn_id, const std::vector<int>& cars) {
  Out o(4);
  o.i32(conn_id).u16(static_cast<int>(cars.size()));
  for (int c : cars) o.u16(c);
  return o.bytes();
}

std::string encode_track(int32_t conn_id, const Track& t) {
  Out o(5);
  o.i32(conn_id).str(t.name).i32(t.id).i32(t.meters);
  // The counts of sets, cameras and pages are one byte each, so none of these lists may exceed
  // 255.
  o.u8(static_cast<int>(t.cameras.size()));
  for (const auto& [set, names] : t.cameras) {
    o.str(set).u8(static_cast<int>(names.size()));
    for (const auto& n : names) o.str(n);
  }
  o.u8(static_cast<int>(t.hud.size()));
  for (const auto& h : t.hud) o.str(h);
  return o.bytes();
}

std::string encode_entry(const Entry& e) {
  Out o(6);
  o.u16(e.idx).u8(e.model).str(e.team).i32(e.number).u8(e.cup).u8(e.driver_idx).u16(e.nat);
  o.u8(static_cast<int>(e.drivers.size()));
  for (const auto& d : e.drivers) {
    o.str(d.first).str(d.last).str(d.short_name).u8(d.category).u16(d.nat);
  }
  return o.bytes();
}

std::string encode_event(const Event& e) {
  return Out(7).u8(e.type).str(e.msg).i32(e.time_ms).i32(e.car).bytes();
}

// Reads the fields in wire order and checks once at the end. An empty datagram reads as type 0 and
// is refused by the first test; bytes after the last field are ignored.
std::optional<Registration> parse_register(const std::string& datagram) {
  In in(datagram);
  if (in.u8() != 1) return std::nullopt;
  Registration r;
  r.version = in.u8();
  r.name = in.str();
  r.password = in.str();
  r.interval_ms = in.i32();
  r.command_password = in.str();
  if (!in.ok()) return std::nullopt;
  return r;
}

// Steps over the type byte without looking at it, so it works for any request that has the
// connection id right behind the type.
std::optional<int32_t> parse_conn_id(const std::string& datagram) {
  In in(datagram);
  in.u8();
  const int32_t id = in.i32();
  if (!in.ok()) return std::nullopt;
  return id;
}

// ---- Race -----------------------------------------------------------------------------------

namespace {

// The longest stretch Race::advance moves a car at once. At 200 km/h it is about 1.1 m, far below
// a lap, which matters because advance handles at most one line crossing per stretch.
constexpr double SUB_STEP_S = 0.02;
constexpr double PI = 3.14159265358979323846;

struct Name {
  const char* first;
  const char* last;
  const char* short_name;
};
// Indexed modulo its length, so from the thirteenth car on the names repeat.
const Name NAMES[] = {
    {"Lewis", "Carter", "CAR"},   {"Алексей", "Смирнов", "СМИ"}, {"Marco", "Rossi", "ROS"},
    {"Sophie", "Wagner", "WAG"},  {"Kenji", "Sato", "SAT"},      {"Lucas", "Moreau", "MOR"},
    {"Дмитрий", "Волков", "ВОЛ"}, {"Emma", "Jansen", "JAN"},     {"Diego", "Fernández", "FER"},
    {"Oliver", "Hughes", "HUG"},  {"Анна", "Козлова", "КОЗ"},    {"Max", "Keller", "KEL"},
};
const int MODELS[] = {30, 32, 34, 35, 31, 33, 25, 36, 22, 20, 53, 61};
// All below 100. Later cars get 100 + i, so car 12 has number 112 and no number occurs twice.
const int NUMBERS[] = {7, 11, 23, 44, 88, 91, 12, 5, 63, 17, 31, 99};

}  // namespace

Race::Race() : Race(Options{}) {}

Race::Race(Options options) : options_(std::move(options)) {
  const int n = std::max(0, options_.cars);
  // -1 selects the last car. Any other index outside the grid leaves the race without a pit stop.
  const int pit = options_.pit_car == -1 ? n - 1 : options_.pit_car;
  double behind = 0;  // metres behind the first car
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      const size_t k = static_cast<size_t>(i - 1);
      // gaps_m[k] is the distance between car k and the one behind it, and gap_m fills in where
      // the list ends. With gaps_m {10} and gap_m 20 the cars start 0, 10 and 30 m behind the
      // first.
      behind += k < options_.gaps_m.size() ? options_.gaps_m[k] : options_.gap_m;
    }
    Runner r;
    const Name& name = NAMES[i % std::size(NAMES)];
    r.entry.idx = options_.first_idx + i;
    r.entry.model = MODELS[i % std::size(MODELS)];
    r.entry.number = i < static_cast<int>(std::size(NUMBERS)) ? NUMBERS[i] : 100 + i;
    r.entry.team = std::string("Team ") + name.last;
    // Every third car, at index 2, 5, 8 and so on, is in cup 1 and the others in cup 0.
    r.entry.cup = i % 3 == 2 ? 1 : 0;
    r.entry.nat = 1 + i;
    r.entry.drivers.push_back({name.first, name.last, name.short_name, i % 4, 1 + i});
    r.kmh = options_.kmh - i * options_.kmh_step;
    r.speed = r.kmh;
    // Distances count from the start line and are negative before it. The first car starts 1 m
    // short of it, so each car crosses the line once before its first lap begins.
    r.dist = -behind - 1.0;
    r.pits = i == pit;
    r.best.car = r.last.car = r.entry.idx;
    runners_.push_back(std::move(r));
  }
}

// A car that has not reached the line yet has 0 laps; rounding its negative distance down would
// give -1.
int Race::laps_of(const Runner& r) const {
  return r.dist < 0 ? 0 : static_cast<int>(std::floor(r.dist / options_.track_m));
}

// Moves one car by dt seconds in short stretches. t_ still holds the time at the start of the
// step, so t0 is worked out from the time left. Finished laps go to r.last, r.best, best_ and
// events_.
void Race::advance(Runner& r, double dt) {
  const double L = options_.track_m;
  const double line = options_.pit_lap * L;  // the pit car crosses it in the lane
  // The pit lane in metres from the start line, around the line that ends lap pit_lap. With a 5000
  // m track and pit_lap 3 the line is at 15000, the entry at 14800, the box at 15150, the start of
  // the exit at 15250 and its end at 15400.
  const double entry = line - 0.04 * L, box = line + 0.03 * L, exit_start = box + 0.02 * L,
               exit_end = line + 0.08 * L;
  double left = dt;
  // The tiny bound ends the loop when repeated subtraction leaves a rounding remainder instead of
  // 0.
  while (left > 1e-12) {
    const double h = std::min(SUB_STEP_S, left);
    const double t0 = t_ + (dt - left);
    left -= h;
    // While the car stands, time passes but the distance does not, so the rest of the loop is
    // skipped and the location stays as it was.
    if (r.stop_left_s > 0) {
      r.speed = 0;
      r.stop_left_s -= h;
      if (r.stop_left_s <= 0) r.stopped_done = true;
      continue;
    }
    const bool lane = r.pits && r.dist >= entry && r.dist < exit_end;
    r.speed = lane ? options_.pit_kmh : r.kmh;
    const double old = r.dist;
    double next = old + r.speed / 3.6 * h;
    // Puts the car exactly on the box, which it would otherwise pass between two stretches.
    // stopped_done keeps it from being stopped a second time.
    if (r.pits && !r.stopped_done && old < box && next >= box) {
      next = box;
      r.stop_left_s = options_.pit_stop_s;
    }
    // Line crossings in (old, next].
    const double k = std::floor(next / L);
    // The strict comparison counts a car that ended exactly on the line once, not again on leaving
    // it. next >= 0 leaves out multiples of L before the start, which cars far back on a large
    // grid drive over.
    if (next >= 0 && k * L > old) {
      const double x = k * L;
      // Interpolates the moment of crossing. From 4999.5 to 5000.5 m on a 5000 m track the line
      // lies halfway, so a 0.02 s stretch gives t0 + 0.01. Lap times are thus finer than the
      // stretch.
      const double t_cross = t0 + h * (x - old) / (next - old);
      // The first crossing comes from a negative distance and only starts the lap clock; it ends
      // no lap.
      if (old >= 0) {
        Lap lap;
        lap.car = r.entry.idx;
        lap.ms = static_cast<int32_t>(std::lround((t_cross - r.lap_start_s) * 1000));
        const int32_t third = *lap.ms / 3;
        // The last split takes the remainder, so the three always add up to the lap: 100001 ms
        // gives 33333, 33333 and 33335.
        lap.splits = {third, third, *lap.ms - 2 * third};
        // x and line are both a whole number times L, computed in the same way, so comparing them
        // with == is exact.
        lap.in = r.pits && x == line;
        lap.out = r.pits && x == line + L;
        r.last = lap;
        events_.push_back({5, "", static_cast<int32_t>(std::lround(t_cross * 1000)), r.entry.idx});
        // In and out laps contain lane time and are left out of both bests. An equal time does not
        // replace the earlier lap.
        if (!lap.in && !lap.out && (!r.best.ms || *lap.ms < *r.best.ms)) r.best = lap;
        if (!lap.in && !lap.out && (!best_.ms || *lap.ms < *best_.ms)) {
          best_ = lap;
          events_.push_back(
              {6, "", static_cast<int32_t>(std::lround(t_cross * 1000)), r.entry.idx});
        }
      }
      r.lap_start_s = t_cross;
    }
    r.dist = next;
    // The tests go in order of distance, each relying on the one before: 1 on the track, 3 from
    // the entry to the line, 2 from the line to the start of the exit, then 4.
    r.location = !r.pits || r.dist < entry || r.dist >= exit_end ? 1
                 : r.dist < line                                 ? 3
                 : r.dist < exit_start                           ? 2
                                                                 : 4;
  }
}

// t_ moves on only after all cars have moved, since each of them counts from the same start time.
// Events are therefore grouped by car within a step, not sorted by time.
void Race::step(double dt_s) {
  if (dt_s <= 0) return;
  for (auto& r : runners_) advance(r, dt_s);
  t_ += dt_s;
}

Realtime Race::realtime() const {
  Realtime rt;
  rt.type = options_.session_type;
  const double left = std::max(0.0, options_.session_s - t_);
  // The phase goes from 5 to 6 when the session time is used up. The cars drive on after that, and
  // the remaining time stays at 0.
  rt.phase = left > 0 ? 5 : 6;
  rt.session_time = static_cast<float>(t_ * 1000);
  rt.session_end_time = static_cast<float>(left * 1000);
  rt.focused = runners_.empty() ? 0 : runners_.front().entry.idx;
  rt.best = best_;
  return rt;
}

std::vector<Car> Race::cars() const {
  const double L = options_.track_m;
  const int n = static_cast<int>(runners_.size());
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices, not runners, so runners_ keeps its starting order. The stable sort leaves cars
  // at equal distance in that order too.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return runners_[a].dist > runners_[b].dist; });
  auto spline_of = [&](const Runner& r) {
    const double d = std::fmod(r.dist, L);
    // fmod keeps the sign, so a car 1 m before the start of a 5000 m track gives -1, which becomes
    // 4999 / 5000 = 0.9998.
    return (d < 0 ? d + L : d) / L;
  };
  // A second order, by place on the lap alone: a lapped car just ahead on the road has a lower
  // track_pos than the leader behind it.
  std::vector<int> by_track(n);
  std::iota(by_track.begin(), by_track.end(), 0);
  std::stable_sort(by_track.begin(), by_track.end(),
                   [&](int a, int b) { return spline_of(runners_[a]) > spline_of(runners_[b]); });
  std::vector<Car> out;
  for (int i = 0; i < n; ++i) {
    const Runner& r = runners_[i];
    Car c;
    c.idx = r.entry.idx;
    c.driver_count = static_cast<int>(r.entry.drivers.size());
    c.kmh = static_cast<int>(std::lround(r.speed));
    // One gear per 45 km/h, at most sixth: 100 km/h gives 1 + 2 = 3. A standing car reports 0.
    c.gear = r.speed < 1 ? 0 : std::min(6, 1 + static_cast<int>(r.speed / 45));
    const double s = spline_of(r);
    // The track is drawn as a circle whose circumference is its length. The yaw is the tangent, a
    // quarter turn ahead of the angle to the car.
    const double radius = L / (2 * PI);
    c.x = static_cast<float>(radius * std::cos(2 * PI * s));
    c.y = static_cast<float>(radius * std::sin(2 * PI * s));
    c.yaw = static_cast<float>(2 * PI * s + PI / 2);
    c.location = r.location;
    c.spline = static_cast<float>(s);
    c.laps = laps_of(r);
    c.pos = static_cast<int>(std::find(order.begin(), order.end(), i) - order.begin()) + 1;
    c.cup_pos = c.pos;
    c.track_pos =
        static_cast<int>(std::find(by_track.begin(), by_track.end(), i) - by_track.begin()) + 1;
    c.best = r.best;
    c.last = r.last;
    c.cur.car = r.entry.idx;
    // Before the first crossing no lap is running, so the current lap has no time.
    if (r.dist >= 0) c.cur.ms = static_cast<int32_t>(std::lround((t_ - r.lap_start_s) * 1000));
    c.cur.out = r.pits && laps_of(r) == options_.pit_lap && r.dist >= 0;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Entry> Race::entries() const {
  std::vector<Entry> out;
  for (const auto& r : runners_) out.push_back(r.entry);
  return out;
}

Track Race::track() const {
  Track t;
  t.name = options_.track_name;
  t.meters = static_cast<int32_t>(std::lround(options_.track_m));
  return t;
}

// Empties the list by swapping, so each event is handed out once and the next call returns only
// newer ones.
std::vector<Event> Race::take_events() {
  std::vector<Event> out;
  out.swap(events_);
  return out;
}

}  // namespace fake_acc

// ---- FakeAcc --------------------------------------------------------------------------------

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

}  // namespace

// Opens the socket, then starts the thread last, when fd_ and port_ are set. Failure throws; the
// destructor does not run then, so the socket is closed here before the throw.
FakeAcc::FakeAcc(int port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("fake-acc: no socket");
  sockaddr_in sa = loopback(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    throw std::runtime_error("fake-acc: cannot bind 127.0.0.1:" + std::to_string(port));
  }
  // Asks the system for the bound port, because port 0 lets it pick one.
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { run_(); });
}

FakeAcc::~FakeAcc() { stop(); }

// May be called repeatedly and from several threads; stop_mu_ lets one at a time reach the join.
// mu_ is taken only after the join, because the thread needs it to finish its round. It must not
// be called on the receive thread, which would then join itself.
void FakeAcc::stop() {
  std::lock_guard<std::mutex> s(stop_mu_);
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  if (!closed_) {
    ::close(fd_);
    closed_ = true;
  }
}

// Each registration from now on uses up one id, counting up from first_id. A password or a pending
// refuse_first still goes before this answer.
void FakeAcc::accept(int32_t first_id) {
  std::lock_guard<std::mutex> g(mu_);
  answer_ = Answer::accept;
  next_id_ = first_id;
}

void FakeAcc::accept_readonly(int32_t first_id) {
  std::lock_guard<std::mutex> g(mu_);
  answer_ = Answer::readonly;
  next_id_ = first_id;
}

void FakeAcc::refuse(std::string message) {
  std::lock_guard<std::mutex> g(mu_);
  answer_ = Answer::refuse;
  refuse_message_ = std::move(message);
}

// Refuses the next n registrations and then falls back to the standing answer. Attempts with a
// wrong password are not counted.
void FakeAcc::refuse_first(int n, std::string message) {
  std::lock_guard<std::mutex> g(mu_);
  refuse_left_ = n;
  refuse_first_message_ = std::move(message);
}

void FakeAcc::require_password(std::string password, std::string message) {
  std::lock_guard<std::mutex> g(mu_);
  password_ = std::move(password);
  password_message_ = std::move(message);
}

// Silent means no answers and no updates from the thread; datagrams are still recorded, and the
// send methods still send.
void FakeAcc::set_silent(bool silent) {
  std::lock_guard<std::mutex> g(mu_);
  silent_ = silent;
}

// Switches only the regular updates. Requests are answered either way.
void FakeAcc::set_streaming(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  streaming_ = on;
}

// A positive value overrides the interval the client asked for; 0 or less returns to the client's.
void FakeAcc::set_interval_ms(int ms) {
  std::lock_guard<std::mutex> g(mu_);
  interval_ms_ = ms;
}

// Nothing is sent here. Clients get the new track when they ask for it or through send_track.
void FakeAcc::set_track(fake_acc::Track track) {
  std::lock_guard<std::mutex> g(mu_);
  track_ = std::move(track);
}

void FakeAcc::set_entries(std::vector<fake_acc::Entry> entries) {
  std::lock_guard<std::mutex> g(mu_);
  entries_ = std::move(entries);
}

void FakeAcc::set_session(fake_acc::Realtime session) {
  std::lock_guard<std::mutex> g(mu_);
  session_ = std::move(session);
}

void FakeAcc::set_cars(std::vector<fake_acc::Car> cars) {
  std::lock_guard<std::mutex> g(mu_);
  cars_ = std::move(cars);
}

// Reads the track, entries and session out of race before it is moved away. session_ then supplies
// the focus, camera and hud page, which clients can change while the race runs.
void FakeAcc::play(fake_acc::Race race, double speedup) {
  std::lock_guard<std::mutex> g(mu_);
  track_ = race.track();
  entries_ = race.entries();
  session_ = race.realtime();
  race_ = std::move(race);
  speedup_ = speedup > 0 ? speedup : 1.0;
}

// The caller must hold mu_, which also guards closed_, so nothing is written to the descriptor
// once stop has closed it. The send does not block and its result is ignored, so a datagram can be
// lost as with any UDP.
void FakeAcc::send_locked_(int port, const std::string& bytes) {
  if (closed_) return;
  sockaddr_in to = loopback(port);
  ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Returns false when no client is registered, so a test can tell that its message went nowhere.
bool FakeAcc::broadcast_(const std::string& bytes) {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& c : clients_) send_locked_(c.port, bytes);
  return !clients_.empty();
}

bool FakeAcc::send_realtime(const fake_acc::Realtime& r) {
  return broadcast_(fake_acc::encode_realtime(r));
}
bool FakeAcc::send_realtime(const fake_acc::Json& record) {
  return send_realtime(fake_acc::realtime_from_json(record));
}
bool FakeAcc::send_car(const fake_acc::Car& c) { return broadcast_(fake_acc::encode_car(c)); }
bool FakeAcc::send_car(const fake_acc::Json& record) {
  return send_car(fake_acc::car_from_json(record));
}
bool FakeAcc::send_event(const fake_acc::Event& e) { return broadcast_(fake_acc::encode_event(e)); }
bool FakeAcc::send_event(const fake_acc::Json& record) {
  return send_event(fake_acc::event_from_json(record));
}
bool FakeAcc::send_raw(const std::string& bytes) { return broadcast_(bytes); }

bool FakeAcc::send_entry_list() {
  std::lock_guard<std::mutex> g(mu_);
  // Sent client by client, because the list message carries that client's own connection id.
  for (const auto& c : clients_) answer_entries_locked_(c.port, c.conn_id);
  return !clients_.empty();
}

bool FakeAcc::send_track() {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& c : clients_) send_locked_(c.port, fake_acc::encode_track(c.conn_id, track_));
  return !clients_.empty();
}

// The port need not belong to a registered client.
void FakeAcc::send_to(int port, const std::string& bytes) {
  std::lock_guard<std::mutex> g(mu_);
  send_locked_(port, bytes);
}

// The list of indices goes out before the entries, so a client knows the cars before their details
// arrive. The caller must hold mu_.
void FakeAcc::answer_entries_locked_(int port, int32_t conn_id) {
  std::vector<int> ids;
  for (const auto& e : entries_) ids.push_back(e.idx);
  send_locked_(port, fake_acc::encode_entry_list(conn_id, ids));
  for (const auto& e : entries_) send_locked_(port, fake_acc::encode_entry(e));
}

std::vector<FakeAcc::Datagram> FakeAcc::received() const {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}

std::size_t FakeAcc::count(uint8_t type) const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<std::size_t>(std::count_if(
      received_.begin(), received_.end(), [type](const Datagram& d) { return d.type == type; }));
}

void FakeAcc::clear_received() {
  std::lock_guard<std::mutex> g(mu_);
  received_.clear();
}

// pred is tested at once and again after each datagram, so those already received count. It runs
// with mu_ held and must not call this object's methods, which would lock mu_ again.
bool FakeAcc::wait_for(const std::function<bool(const std::vector<Datagram>&)>& pred,
                       double timeout_s) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                      [&] { return pred(received_); });
}

bool FakeAcc::wait_count(uint8_t type, std::size_t n, double timeout_s) const {
  return wait_for(
      [&](const std::vector<Datagram>& all) {
        return static_cast<std::size_t>(std::count_if(
                   all.begin(), all.end(), [&](const auto& d) { return d.type == type; })) >= n;
      },
      timeout_s);
}

std::vector<int> FakeAcc::clients() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<int> out;
  for (const auto& c : clients_) out.push_back(c.port);
  return out;
}

void FakeAcc::set_on_received(std::function<void(const Datagram&)> fn) {
  std::lock_guard<std::mutex> g(mu_);
  on_received_ = std::move(fn);
}

double FakeAcc::interval_s_locked_() const {
  const int ms = interval_ms_ > 0 ? interval_ms_ : registered_interval_ms_;
  // The limits keep the thread from spinning or falling asleep: a request for 1 ms gives 0.005 s.
  return std::clamp(ms, 5, 10000) / 1000.0;
}

// The only thread that reads the socket. Each round sends the updates if they are due, then waits
// for at most one datagram and handles it.
void FakeAcc::run_() {
  base::set_thread_name("fake-acc");
  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now();
  std::string buf(65536, '\0');
  while (!stop_.load()) {
    double interval;
    {
      std::lock_guard<std::mutex> g(mu_);
      interval = interval_s_locked_();
    }
    const auto now = Clock::now();
    if (now >= next_tick) {
      tick_();
      // Counted from now, not from the missed deadline, so a late round is not followed by a burst
      // of catch-up updates.
      next_tick = now + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(interval));
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now);
    pollfd p{fd_, POLLIN, 0};
    // Waits until the next update but never over 50 ms, so that stop() and a changed interval are
    // noticed soon. The lower bound of 1 ms avoids a busy loop.
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(wait.count(), 1, 50)));
    if (ready <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    // Empty datagrams are dropped here, which lets handle_ read the first byte without a check.
    if (n <= 0) continue;
    handle_(buf.substr(0, static_cast<std::size_t>(n)), ntohs(from.sin_port));
  }
}

// Records the datagram, wakes the waiters, runs the callback and only then answers. A callback
// that changes a setting thus already affects the answer to this datagram.
void FakeAcc::handle_(const std::string& bytes, int src_port) {
  Datagram d{static_cast<uint8_t>(bytes[0]), bytes, src_port};
  std::function<void(const Datagram&)> on_received;
  {
    std::lock_guard<std::mutex> g(mu_);
    received_.push_back(d);
    // Copied so that it can run without mu_, which leaves it free to call the setters and send
    // methods.
    on_received = on_received_;
  }
  cv_.notify_all();
  if (on_received) on_received(d);

  std::lock_guard<std::mutex> g(mu_);
  if (silent_) return;
  // A client is identified by its source port. The iterator stays valid because mu_ is held until
  // the method returns.
  auto client = std::find_if(clients_.begin(), clients_.end(),
                             [&](const Client& c) { return c.port == src_port; });
  switch (d.type) {
    case 1: {  // REGISTER
      auto reg = fake_acc::parse_register(bytes);
      if (!reg) return;
      // Taken over before the decision, so a refused registration sets the interval as well.
      if (reg->interval_ms > 0) registered_interval_ms_ = reg->interval_ms;
      std::optional<std::string> refusal;
      // The order matters: a wrong password is refused first, then the counted refusals, then the
      // standing answer.
      if (password_ && reg->password != *password_) {
        refusal = password_message_;
      } else if (refuse_left_ > 0) {
        --refuse_left_;
        refusal = refuse_first_message_;
      } else if (answer_ == Answer::refuse) {
        refusal = refuse_message_;
      }
      if (refusal) {
        send_locked_(src_port, fake_acc::encode_registration_result(-1, false, false, *refusal));
        return;
      }
      const int32_t id = next_id_++;
      if (client != clients_.end()) {
        // Registering again from the same port replaces the id, so the client does not get each
        // update twice.
        client->conn_id = id;
      } else {
        clients_.push_back({src_port, id});
      }
      send_locked_(src_port,
                   fake_acc::encode_registration_result(id, true, answer_ == Answer::accept, ""));
      return;
    }
    case 9:  // UNREGISTER
      if (client != clients_.end()) clients_.erase(client);
      return;
    case 10:  // REQUEST_ENTRY_LIST
      // A port that has not registered gets no answer.
      if (client != clients_.end()) answer_entries_locked_(src_port, client->conn_id);
      return;
    case 11:  // REQUEST_TRACK_DATA
      if (client != clients_.end()) {
        send_locked_(src_port, fake_acc::encode_track(client->conn_id, track_));
      }
      return;
    case 49: {  // CHANGE_HUD_PAGE: the game shows the page in its next updates
      fake_acc::In in(bytes);
      in.u8();
      in.i32();
      std::string page = in.str();
      // A message that ends too early leaves the page as it was.
      if (in.ok()) session_.hud = std::move(page);
      return;
    }
    case 50: {  // CHANGE_FOCUS: likewise for the focused car and the camera
      fake_acc::In in(bytes);
      in.u8();
      in.i32();
      std::optional<int> car;
      // A byte of 1 says that the car index follows; otherwise the next byte already belongs to
      // the camera part.
      if (in.u8() == 1) car = in.u16();
      std::optional<std::pair<std::string, std::string>> camera;
      if (in.u8() == 1) {
        // Two statements, because the order in which function arguments are evaluated is not fixed
        // and the set has to be read first.
        std::string set = in.str();
        std::string cam = in.str();
        camera.emplace(std::move(set), std::move(cam));
      }
      // Checked before anything is applied, so a cut message cannot change the focus without the
      // camera.
      if (!in.ok()) return;
      if (car) session_.focused = *car;
      if (camera) {
        session_.cam_set = camera->first;
        session_.cam = camera->second;
      }
      return;
    }
    default:
      return;
  }
}

// Builds the datagrams of one update once and sends the same bytes to every client, so all of them
// see the same state.
void FakeAcc::tick_() {
  std::lock_guard<std::mutex> g(mu_);
  // A race only runs while someone watches, so a client always sees it from its start.
  if (silent_ || !streaming_ || closed_ || clients_.empty()) return;
  std::vector<std::string> out;
  if (race_) {
    // Moves by the nominal interval, not by the time that really passed: 0.1 s at a speedup of 10
    // is one second of race per update.
    race_->step(interval_s_locked_() * speedup_);
    fake_acc::Realtime rt = race_->realtime();
    // The race knows nothing of the clients' wishes, so what they changed through handle_ is laid
    // over its record here.
    rt.focused = session_.focused;
    rt.cam_set = session_.cam_set;
    rt.cam = session_.cam;
    rt.hud = session_.hud;
    out.push_back(fake_acc::encode_realtime(rt));
    for (const auto& c : race_->cars()) out.push_back(fake_acc::encode_car(c));
    // Events follow the cars, so the finished lap is already in the car's record when its event
    // arrives.
    for (const auto& e : race_->take_events()) out.push_back(fake_acc::encode_event(e));
  } else {
    out.push_back(fake_acc::encode_realtime(session_));
    for (const auto& c : cars_) out.push_back(fake_acc::encode_car(c));
  }
  for (const auto& c : clients_) {
    for (const auto& b : out) send_locked_(c.port, b);
  }
}

}  // namespace tools
