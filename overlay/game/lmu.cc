// LMU: the module's tables, the converters of WebUI values and the translation of one poll
// (`LmuClient::feed`) into the game records. The client's threads are in lmu_client.cc.

#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/json_read.h"
#include "base/py.h"
#include "base/utf8.h"
#include "overlay/game/lmu.h"

namespace overlay {
namespace lmu {

namespace {

struct Session {
  const char* name;
  int id;
  const char* type_name;
};
constexpr Session SESSIONS[] = {
    {"TESTDAY", 0, "TEST DAY"}, {"PRACTICE", 0, "PRACTICE"}, {"QUALIFY", 4, "QUALIFYING"},
    {"WARMUP", 0, "WARMUP"},    {"RACE", 10, "RACE"},
};

struct Phase {
  int id;
  const char* name;
  const char* flag;
};
constexpr Phase PHASES[] = {
    {4, "PRE-SESSION", ""},   {2, "PRE-FORMATION", ""}, {2, "PRE-FORMATION", ""},
    {3, "FORMATION LAP", ""}, {4, "STARTING", ""},      {5, "SESSION", ""},
    {5, "SESSION", "sc"},     {5, "SESSION", "red"},    {6, "SESSION OVER", ""},
    {5, "SESSION", ""},
};
constexpr Phase OTHER_PHASE = {5, "SESSION", ""};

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

std::string upper(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toUpper().toUTF8String(out);
  return out;
}

// The number read by num() with its default, truncated.
int whole_or(const Record& v, double def) {
  const double d = num(v, def);
  if (std::fabs(d) >= 2.0e9) return d < 0 ? INT32_MIN : INT32_MAX;
  return static_cast<int>(std::trunc(d));
}

// A whole number read from a WebUI value: the number truncated, 0 for none.
int whole(const Record& v) { return whole_or(v, 0.0); }

const Record& at(const Record& obj, std::string_view key) { return base::field_or_null(obj, key); }

bool field_present(const Record& obj, std::string_view key) {
  return base::field(obj, key) != nullptr;
}

int32_t round_ms(double ms) {
  if (!(std::fabs(ms) < 2.1e9)) return ms < 0 ? INT32_MIN : INT32_MAX;
  return static_cast<int32_t>(std::nearbyint(ms));
}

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

std::optional<int32_t> ms(const Record& seconds) {
  const double s = num(seconds);
  if (!(s > 0)) return std::nullopt;
  return round_ms(s * 1000.0);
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


namespace {

struct Car {
  int slot = 0;
  const Record* row = nullptr;
};

LapRecord lap(std::optional<int32_t> ms, std::vector<std::optional<int32_t>> splits, int car,
              int driver, std::string kind = "lap") {
  LapRecord out;
  out.ms = ms;
  out.car = car;
  out.driver = driver;
  out.splits = std::move(splits);
  out.invalid = false;
  out.valid_for_best = true;
  out.type = std::move(kind);
  return out;
}

std::string finish_status(const Record& v) {
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s == "FSTAT_FINISHED") return "FINISHED";
    if (s == "FSTAT_DNF") return "DNF";
    if (s == "FSTAT_DQ") return "DQ";
    return "";
  }
  if (!v.is_number()) return "";
  const double d = v.get<double>();
  if (d == 1) return "FINISHED";
  if (d == 2) return "DNF";
  if (d == 3) return "DQ";
  return "";
}

// A whole-number slot id; none for a fraction, a boolean or another kind.
std::optional<int> slot_of(const Record& row) {
  const Record& v = lmu::at(row, "slotID");
  if (!v.is_number_integer()) return std::nullopt;
  const auto n = v.get<int64_t>();
  if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return static_cast<int>(n);
}

}  // namespace

void LmuClient::feed(const Record& info, const Record& rows, std::optional<int> focus) {
  using lmu::at;
  using lmu::num;
  using lmu::text_of;
  const double now = clock_.now_mono();

  // What other threads asked to have sent again.
  if (forget_track_.exchange(false)) track_.reset();
  if (forget_entries_.exchange(false)) {
    ids_.reset();
    entries_.clear();
  }
  if (forget_outline_.exchange(false)) {
    base::MutexLock lock(mu_);
    map_for_.reset();
    map_try_ = 0.0;
  }

  // Track: sent at once when it changed; its outline is fetched at the end of this pass.
  const std::string name = text_of(at(info, "trackName"));
  const double length = num(at(info, "lapDistance"));
  if (!track_ || *track_ != name) {
    track_ = name;
    {
      base::MutexLock lock(mu_);
      map_track_ = name;
      map_for_.reset();
      map_try_ = 0.0;
    }
    TrackData t;
    t.name = name;
    t.id = 0;
    t.meters = lmu::round_ms(length);
    for (const auto& c : lmu::CAMERAS) t.cameras.push_back({c.label, {c.label}});
    if (handler_) handler_->on_track(t);
  }

  // Session.
  const std::string sess = text_of(at(info, "session"));
  const double et = num(at(info, "currentEventTime"));
  const bool new_session = !sess_ || *sess_ != sess || (et + 5 < et_ && (et < 120 || relink_));
  if (new_session) {
    sess_ = sess;
    ++sess_n_;
    best_.reset();
    phase_.reset();
    pen_.clear();
    outlaps_.clear();
    crew_.clear();
    entries_.clear();
    seen_.clear();
    primed_ = false;
  }
  const bool replay = detect_replay ? replay_guess_(et, now, new_session || relink_) : false;
  et_ = et;
  relink_ = false;

  std::string key;
  for (char c : lmu::upper(sess)) {
    if (c < '0' || c > '9') key += c;
  }
  int type = 0;
  std::string type_name = sess.empty() ? "SESSION" : lmu::upper(sess);
  for (const auto& s : lmu::SESSIONS) {
    if (key == s.name) {
      type = s.id;
      type_name = s.type_name;
    }
  }
  const bool race = type == 10;

  const int gp = lmu::whole_or(at(info, "gamePhase"), -1);
  const lmu::Phase phase = gp >= 0 && gp <= 9 ? lmu::PHASES[gp] : lmu::OTHER_PHASE;
  const int max_laps = lmu::whole(at(info, "maximumLaps"));
  const bool lap_race = race && max_laps > 0 && max_laps < lmu::NO_LAPS;
  const double end_s = num(at(info, "endEventTime"));
  const double end_ms =
      end_s > 0 && !lap_race && phase.id < 6 ? std::max(1.0, (end_s - et) * 1000.0) : 0.0;

  // The cars in standings order.
  std::vector<Car> cars;
  if (rows.is_array()) {
    for (const auto& row : rows) {
      if (!row.is_object()) continue;
      if (auto slot = slot_of(row)) cars.push_back({*slot, &row});
    }
  }
  auto order = [](const Car& c) {
    const double p = num(at(*c.row, "position"));
    return std::make_pair(p == 0 ? 999.0 : p, c.slot);
  };
  std::stable_sort(cars.begin(), cars.end(),
                   [&](const Car& a, const Car& b) { return order(a) < order(b); });
  std::vector<int> ids;
  for (const auto& c : cars) ids.push_back(c.slot);

  // Cars kept for a while after they vanish.
  for (int id : ids) {
    auto it = std::find_if(seen_.begin(), seen_.end(), [id](const auto& s) { return s.first == id; });
    if (it == seen_.end()) {
      seen_.emplace_back(id, now);
    } else {
      it->second = now;
    }
  }
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (now - it->second >= lmu::GONE_S) {
      entries_.erase(it->first);
      crew_.erase(it->first);
      outlaps_.erase(it->first);
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<int> listed = ids;
  for (const auto& [slot, at_] : seen_) {
    if (std::find(ids.begin(), ids.end(), slot) == ids.end()) listed.push_back(slot);
  }

  std::vector<EntryListCar> changed;
  std::vector<RealtimeCarUpdate> updates;
  std::map<std::string, int> class_place;
  for (const auto& c : cars) {
    const Record& row = *c.row;
    const int slot = c.slot;
    const std::string cls = lmu::car_class(at(row, "carClass"));
    const auto driver = lmu::split_name(at(row, "driverName"));
    auto& crew = crew_[slot];
    auto found = std::find(crew.begin(), crew.end(), driver);
    if (found == crew.end()) found = crew.insert(crew.end(), driver);
    const int driver_idx = static_cast<int>(found - crew.begin());

    const std::string vehicle = text_of(at(row, "vehicleName"));
    const auto [maker, model] = maker_of_(row);
    std::string brand =
        lmu::car_brand(vehicle + " " + text_of(at(row, "vehicleFilename")), maker);
    if (brand.empty() && cls == "LMP2") brand = "Oreca";

    EntryListCar e;
    e.idx = slot;
    e.model = std::nullopt;
    e.team = text_of(at(row, "fullTeamName"));
    const lmu::Number n = lmu::number(at(row, "carNumber"), slot);
    if (n.value) {
      e.number = *n.value;
    } else {
      e.number_text = n.text;
      std::size_t digits = 0;
      while (digits < n.text.size() && digits < 9 && n.text[digits] >= '0' &&
             n.text[digits] <= '9') {
        ++digits;
      }
      e.number = digits ? std::stoi(n.text.substr(0, digits)) : 0;
    }
    e.driver_idx = driver_idx;
    e.nat = 0;
    for (const auto& [first, last] : crew) {
      Driver d;
      d.first = first;
      d.last = last;
      d.short_name = lmu::upper(base::utf8_cut(last.empty() ? first : last, 3));
      e.drivers.push_back(std::move(d));
    }
    e.car_name = model.empty() ? lmu::car_model(brand, cls, vehicle) : model;
    e.brand = brand;
    e.cls = cls;
    std::string signature = to_json(e).dump(-1, ' ', false, Record::error_handler_t::replace);
    auto& sent = entries_[slot];
    if (sent != signature) {
      sent = std::move(signature);
      changed.push_back(e);
    }

    const std::string loc = lmu::location(row);
    const int laps = std::max(0, lmu::whole(at(row, "lapsCompleted")));
    if (loc != "track") outlaps_[slot] = laps;
    const std::string fstat = finish_status(at(row, "finishStatus"));
    std::string kind = "lap";
    if (loc != "track" || !fstat.empty()) {
      kind = "in";
    } else if (auto o = outlaps_.find(slot); o != outlaps_.end() && o->second == laps) {
      kind = "out";
    }
    const int cup_pos = ++class_place[cls];

    RealtimeCarUpdate u;
    u.idx = slot;
    u.driver_idx = driver_idx;
    u.driver_count = static_cast<int>(crew.size());
    u.gear = 0;
    const Record& where = at(row, "carPosition");
    u.x = num(at(where, "z"));
    u.y = num(at(where, "x"));
    u.yaw = 0.0;
    u.loc = loc;
    const Record& vel = at(row, "carVelocity");
    double speed = num(at(vel, "velocity"));
    if (speed == 0) {
      const double vx = num(at(vel, "x")), vy = num(at(vel, "y")), vz = num(at(vel, "z"));
      speed = std::sqrt(vx * vx + vy * vy + vz * vz);
    }
    u.kmh = lmu::round_ms(std::fabs(speed * 3.6));
    u.pos = lmu::whole(at(row, "position"));
    u.cup_pos = cup_pos;
    u.track_pos = u.pos;
    u.spline = length > 0 ? std::clamp(num(at(row, "lapDistance")) / length, 0.0, 0.9999) : 0.0;
    u.laps = laps;
    u.delta = 0;
    u.best = lap(lmu::ms(at(row, "bestLapTime")),
                 lmu::splits(at(row, "bestLapSectorTime1"), at(row, "bestLapSectorTime2"),
                             at(row, "bestLapTime")),
                 slot, driver_idx);
    u.last = lap(lmu::ms(at(row, "lastLapTime")),
                 lmu::splits(at(row, "lastSectorTime1"), at(row, "lastSectorTime2"),
                             at(row, "lastLapTime")),
                 slot, driver_idx);
    u.cur = lap(lmu::ms(at(row, "timeIntoLap")),
                lmu::splits(at(row, "currentSectorTime1"), at(row, "currentSectorTime2"),
                            Record()),
                slot, driver_idx, kind);
    u.lmu = true;
    u.gap_leader = std::fabs(num(at(row, "timeBehindLeader")));
    u.gap_next = std::fabs(num(at(row, "timeBehindNext")));
    u.laps_leader = std::max(0, lmu::whole(at(row, "lapsBehindLeader")));
    u.laps_next = std::max(0, lmu::whole(at(row, "lapsBehindNext")));
    u.pitstops = std::max(0, lmu::whole(at(row, "pitstops")));
    u.penalties = std::max(0, lmu::whole(at(row, "penalties")));
    u.fstat = fstat;
    const int grid = lmu::whole(at(row, "qualification"));
    if (grid > 0) u.grid = grid;
    updates.push_back(std::move(u));
  }

  // The focused car: the game's answer, else the car that says it has the focus; a car
  // commanded less than 2 s ago wins meanwhile.
  if (focus) focus_api_ = *focus >= 0 ? focus : std::nullopt;
  auto present = [&ids](int slot) { return std::find(ids.begin(), ids.end(), slot) != ids.end(); };
  std::optional<int> focused;
  if (focus_api_ && present(*focus_api_)) {
    focused = focus_api_;
  } else {
    for (const auto& c : cars) {
      if (at(*c.row, "hasFocus") == Record(true)) {
        focused = c.slot;
        break;
      }
    }
  }
  std::string cam;
  {
    base::MutexLock lock(mu_);
    if (focus_want_ && now < focus_until_ && present(*focus_want_)) focused = focus_want_;
    cam = cam_;
  }

  // Session best: a running minimum over the session, so that a holder missing from one pass
  // neither loses the best lap nor wins it again as news when he is back.
  std::optional<LapRecord> pass_best;
  for (const auto& u : updates) {
    if (!u.best.ms) continue;
    if (!pass_best || std::make_pair(*u.best.ms, u.idx) < std::make_pair(*pass_best->ms, pass_best->car)) {
      pass_best = lap(u.best.ms, u.best.splits, u.idx, 0);
    }
  }
  const bool better = pass_best && (!best_ || *pass_best->ms < *best_->ms);

  RealtimeUpdate r;
  r.event = 0;
  r.event_name = name;
  r.session = 0;
  r.session_name = sess + "#" + std::to_string(sess_n_);
  r.type = type;
  r.type_name = type_name;
  r.phase = phase.id;
  r.phase_name = phase.name;
  r.flag = phase.flag;
  r.session_time = et * 1000.0;
  r.session_end_time = end_ms;
  r.focused = focused.value_or(-1);
  r.cam_set = cam;
  r.cam = cam;
  r.hud = "";
  r.replay = replay;
  r.time_of_day = 0.0;
  if (lmu::field_present(info, "ambientTemp")) r.ambient = lmu::round_ms(num(at(info, "ambientTemp")));
  if (lmu::field_present(info, "trackTemp")) r.track_temp = lmu::round_ms(num(at(info, "trackTemp")));
  r.clouds = num(at(info, "darkCloud"));
  r.rain = num(at(info, "raining"));
  r.wetness = num(at(info, "averagePathWetness"));
  r.wx_live = true;
  if (lap_race) r.laps_total = max_laps;
  if (better) best_ = pass_best;
  r.best = best_ ? *best_ : lap(std::nullopt, {std::nullopt, std::nullopt, std::nullopt}, -1, 0);

  // Events, from the second pass of a session on.
  std::vector<BroadcastingEvent> events;
  if (primed_) {
    if (better) events.push_back({"best_session", "", *best_->ms, best_->car});
    for (const auto& u : updates) {
      auto was = pen_.find(u.idx);
      const int now_pen = u.penalties.value_or(0);
      if (was == pen_.end() || now_pen <= was->second) continue;
      std::string msg = "Penalty";
      if (now_pen >= 2) msg += " (" + std::to_string(now_pen) + " to serve)";
      events.push_back({"penalty", msg, lmu::round_ms(et * 1000.0), u.idx});
    }
    if (race && gp == 5 && phase_ && *phase_ >= 0 && *phase_ <= 4) {
      events.push_back({"green", "Race start", 0, -1});
    }
    if (gp == 8 && phase_ && *phase_ != 8) events.push_back({"over", "Checkered flag", 0, -1});
  }
  pen_.clear();
  for (const auto& u : updates) pen_[u.idx] = u.penalties.value_or(0);
  phase_ = gp;
  primed_ = true;

  std::set<int> listed_set(listed.begin(), listed.end());
  const bool list_changed = !ids_ || *ids_ != listed_set;
  if (list_changed) ids_ = listed_set;
  if (!handler_) return;
  if (list_changed) handler_->on_entry_list(listed);
  for (const auto& e : changed) handler_->on_entry_car(e);
  handler_->on_realtime(r);
  for (const auto& u : updates) handler_->on_car(u);
  for (const auto& ev : events) handler_->on_event(ev);
}

}  // namespace overlay
