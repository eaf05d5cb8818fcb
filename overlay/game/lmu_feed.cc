// LmuFeed: one LMU poll into the game records, one function per step of a pass: the requests
// of other threads, the track, the session, the cars and how long a vanished one stays listed,
// each car's entry and update, the focused car, the session best and the derived events.

#include "overlay/game/lmu_feed.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/json_read.h"
#include "base/utf8.h"
#include "overlay/game/lmu.h"

namespace overlay {
namespace lmu {

namespace {

struct SessionKind {
  const char* name;
  int id;
  const char* type_name;
};
constexpr SessionKind SESSIONS[] = {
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

const Phase& phase_of(int gp) { return gp >= 0 && gp <= 9 ? PHASES[gp] : OTHER_PHASE; }

// Rows between two looks at the stop flag.
constexpr std::size_t STOP_EVERY = 64;

bool stopping(const FeedContext& ctx) {
  return ctx.stop && ctx.stop->load(std::memory_order_relaxed);
}

LapRecord lap(std::optional<int32_t> ms, const LapSplits& splits, int car, int driver,
              LapType kind = LapType::lap) {
  LapRecord out;
  out.ms = ms;
  out.car = car;
  out.driver = driver;
  out.splits = splits;
  out.invalid = false;
  out.valid_for_best = true;
  out.type = kind;
  return out;
}

// A whole-number slot id the race model can hold; none for a fraction, a boolean, another
// kind or a number outside 0..MAX_SLOT.
std::optional<int> slot_of(const Row& row) {
  const Value& v = row.slot_id;
  if (!v.is_integer() || v.is_unsigned) return std::nullopt;
  if (v.i < 0 || v.i > MAX_SLOT) return std::nullopt;
  return static_cast<int>(v.i);
}

// Empties a pass, keeping the room its lists have.
void clear(FeedPass& out) {
  out.track.reset();
  out.entry_list.reset();
  out.entries.clear();
  out.realtime.reset();
  out.cars.clear();
  out.events.clear();
  out.failure = nullptr;
  out.stopped = false;
}

void stopped(FeedPass& out) {
  clear(out);
  out.stopped = true;
}

}  // namespace

FeedPass LmuFeed::translate(const Record& info, const Record& rows, std::optional<int> focus,
                            const FeedContext& ctx) {
  TextArena arena;
  Info i;
  Standings st;
  info_of(info, i, arena);
  standings_of(rows, st, arena);
  return translate(i, st, focus, ctx);
}

FeedPass LmuFeed::translate(const Info& info, const Standings& rows, std::optional<int> focus,
                            const FeedContext& ctx) {
  FeedPass out;
  translate(info, rows, focus, ctx, out);
  return out;
}

void LmuFeed::translate(const Info& info, const Standings& rows, std::optional<int> focus,
                        const FeedContext& ctx, FeedPass& out) {
  clear(out);
  apply_forgets_();
  out.track = track_(info);
  try {
    bool replay = false;
    const Session s = session_(info, ctx, replay);
    const double length = num(info.lap_distance);

    const std::vector<Car>& cars = cars_(rows);
    if (stopping(ctx)) return stopped(out);
    std::vector<int>& ids = ids_now_;  // the slots of this pass, sorted
    ids.clear();
    for (const auto& c : cars) ids.push_back(c.slot);
    std::sort(ids.begin(), ids.end());
    std::vector<int>& listed = listed_;
    retain_(cars, ids, ctx.now, listed);
    if (!car_records_(cars, length, ctx, out)) return stopped(out);

    const std::optional<int> focused = focus_(cars, ids, focus, ctx);
    const std::optional<LapRecord> pass_best = pass_best_(out.cars);
    const bool better = pass_best && (!best_ || *pass_best->ms < *best_->ms);
    if (better) best_ = pass_best;
    RealtimeUpdate r = realtime_(info, s, focused, replay, ctx);

    out.events = events_(s, better, out.cars);
    pen_.clear();
    for (const auto& u : out.cars) pen_.emplace_back(u.idx, u.penalties.value_or(0));
    std::sort(pen_.begin(), pen_.end());
    phase_ = s.gp;
    primed_ = true;

    if (list_changed_(listed)) out.entry_list = listed;
    out.realtime = std::move(r);
  } catch (...) {
    std::optional<TrackData> track = std::move(out.track);
    clear(out);
    out.track = std::move(track);
    out.failure = std::current_exception();
  }
}

bool LmuFeed::car_records_(const std::vector<Car>& cars, double length, const FeedContext& ctx,
                           FeedPass& out) {
  // Places within each class; a race has a handful of classes.
  std::vector<std::pair<std::string, int>>& class_place = class_place_;
  class_place.clear();
  auto place_in = [&class_place](const std::string& cls) {
    for (auto& [name, n] : class_place) {
      if (name == cls) return ++n;
    }
    class_place.emplace_back(cls, 1);
    return 1;
  };
  out.cars.reserve(cars.size());
  for (std::size_t i = 0; i < cars.size(); ++i) {
    if (i % STOP_EVERY == 0 && stopping(ctx)) return false;
    const Car& c = cars[i];
    Crew& crew = crew_[c.slot];
    const int driver_idx = crew_index_(crew, *c.row);
    bool changed = false;
    std::string cls;
    EntryListCar e = entry_(c, crew, driver_idx, ctx, changed, cls);
    if (changed) out.entries.push_back(std::move(e));
    const int cup_pos = place_in(cls);
    out.cars.push_back(car_update_(c, crew, driver_idx, cup_pos, length));
  }
  return true;
}

RealtimeUpdate LmuFeed::realtime_(const Info& info, const Session& s, std::optional<int> focused,
                                  bool replay, const FeedContext& ctx) const {
  const Phase& phase = phase_of(s.gp);
  RealtimeUpdate r;
  r.event = 0;
  r.event_name = track_name_.value_or("");
  r.session = 0;
  r.session_name = s.name + "#" + std::to_string(sess_n_);
  r.type = s.type;
  r.type_name = s.type_name;
  r.phase = phase.id;
  r.phase_name = phase.name;
  r.flag = phase.flag;
  r.session_time = s.et * 1000.0;
  r.session_end_time = s.end_ms;
  r.focused = focused.value_or(-1);
  r.cam_set = ctx.cam;
  r.cam = ctx.cam;
  r.hud = "";
  r.replay = replay;
  r.time_of_day = 0.0;
  if (info.ambient_temp.present()) r.ambient = rounded(num(info.ambient_temp));
  if (info.track_temp.present()) r.track_temp = rounded(num(info.track_temp));
  r.clouds = num(info.dark_cloud);
  r.rain = num(info.raining);
  r.wetness = num(info.path_wetness);
  r.wx_live = true;
  if (s.lap_race) r.laps_total = s.max_laps;
  r.best = best_ ? *best_ : lap(std::nullopt, {std::nullopt, std::nullopt, std::nullopt}, -1, 0);
  return r;
}

bool LmuFeed::list_changed_(const std::vector<int>& listed) {
  std::vector<int>& listed_set = listed_now_;
  listed_set.assign(listed.begin(), listed.end());
  std::sort(listed_set.begin(), listed_set.end());
  if (ids_ && *ids_ == listed_set) return false;
  if (ids_) {
    ids_->swap(listed_set);
  } else {
    ids_ = listed_set;
  }
  return true;
}

void LmuFeed::reset() {
  track_name_.reset();
  ids_.reset();
  seen_.clear();
  entries_.clear();
  crew_.clear();
  outlaps_.clear();
  pen_.clear();
  best_.reset();
  phase_.reset();
  primed_ = false;
  focus_api_.reset();
  relink_ = true;
  replay_ref_.reset();
  replay_steady_.reset();
  forget_track_ = false;
  forget_entries_ = false;
}

std::vector<std::pair<std::string, std::string>> LmuFeed::crew(int slot) const {
  auto it = crew_.find(slot);
  return it == crew_.end() ? std::vector<std::pair<std::string, std::string>>{}
                           : it->second.drivers;
}

// What other threads asked to have sent again.
void LmuFeed::apply_forgets_() {
  if (forget_track_.exchange(false)) track_name_.reset();
  if (forget_entries_.exchange(false)) {
    ids_.reset();
    entries_.clear();
  }
}

// The track, when it differs from the one last sent.
std::optional<TrackData> LmuFeed::track_(const Info& info) {
  const Value& v = info.track_name;
  if (track_name_ && v.kind == Value::Kind::text && *track_name_ == v.s()) return std::nullopt;
  const std::string name = text_of(v);
  if (track_name_ && *track_name_ == name) return std::nullopt;
  track_name_ = name;
  TrackData t;
  t.name = name;
  t.id = 0;
  t.meters = rounded(num(info.lap_distance));
  for (const auto& c : CAMERAS) t.cameras.push_back({c.label, {c.label}});
  return t;
}

// The session: a new one on a new name, or when the event time went back near the start (or
// at all, by more than 5 s, on the first pass after a re-link).
LmuFeed::Session LmuFeed::session_(const Info& info, const FeedContext& ctx, bool& replay) {
  Session s;
  s.name = text_of(info.session);
  s.et = num(info.event_time);
  s.fresh = !sess_ || *sess_ != s.name || (s.et + 5 < et_ && (s.et < 120 || relink_));
  if (s.fresh) {
    sess_ = s.name;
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
  replay = ctx.detect_replay ? replay_guess_(s.et, ctx.now, s.fresh || relink_) : false;
  et_ = s.et;
  relink_ = false;

  // The type follows from the name alone: worked out again only when the name changes.
  if (!kind_of_ || kind_of_->name != s.name) {
    Kind kind;
    kind.name = s.name;
    const std::string up = upper(s.name);
    std::string key;
    for (char c : up) {
      if (c < '0' || c > '9') key += c;
    }
    kind.type_name = s.name.empty() ? "SESSION" : up;
    for (const auto& k : SESSIONS) {
      if (key == k.name) {
        kind.type = k.id;
        kind.type_name = k.type_name;
      }
    }
    kind_of_ = std::move(kind);
  }
  s.type = kind_of_->type;
  s.type_name = kind_of_->type_name;
  s.race = s.type == 10;
  s.gp = whole(info.game_phase, -1);
  s.max_laps = whole(info.max_laps);
  s.lap_race = s.race && s.max_laps > 0 && s.max_laps < NO_LAPS;
  const double end_s = num(info.end_time);
  s.end_ms = end_s > 0 && !s.lap_race && phase_of(s.gp).id < 6
                 ? std::max(1.0, (end_s - s.et) * 1000.0)
                 : 0.0;
  return s;
}

const std::vector<LmuFeed::Car>& LmuFeed::cars_(const Standings& rows) {
  if (taken_.empty()) taken_.assign(MAX_SLOT + 1, false);
  std::vector<Car>& cars = cars_now_;
  cars.clear();
  for (const auto& row : rows.rows) {
    const auto slot = slot_of(row);
    if (!slot || taken_[*slot]) continue;
    taken_[*slot] = true;
    cars.push_back({*slot, &row, 0.0});
  }
  for (Car& c : cars) {
    taken_[c.slot] = false;
    const double p = num(c.row->position);
    c.pos = p == 0 ? 999.0 : p;
  }
  std::sort(cars.begin(), cars.end(), [](const Car& a, const Car& b) {
    return std::tie(a.pos, a.slot) < std::tie(b.pos, b.slot);
  });
  return cars;
}

void LmuFeed::retain_(const std::vector<Car>& cars, const std::vector<int>& ids, double now,
                      std::vector<int>& listed) {
  for (const auto& c : cars) {
    auto [it, added] = seen_.try_emplace(c.slot, Seen{seen_n_, now});
    if (added) {
      ++seen_n_;
    } else {
      it->second.at = now;
    }
  }
  std::vector<std::pair<uint64_t, int>>& missing = missing_;  // (first sighting, slot)
  missing.clear();
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (now - it->second.at >= GONE_S) {
      entries_.erase(it->first);
      crew_.erase(it->first);
      outlaps_.erase(it->first);
      it = seen_.erase(it);
      continue;
    }
    if (!std::binary_search(ids.begin(), ids.end(), it->first)) {
      missing.emplace_back(it->second.order, it->first);
    }
    ++it;
  }
  if (cars.size() + missing.size() > MAX_CARS) {
    // Beyond the bound, the vanished cars last seen longest ago are forgotten now.
    std::sort(missing.begin(), missing.end(), [this](const auto& a, const auto& b) {
      return std::pair(seen_.at(a.second).at, a.first) < std::pair(seen_.at(b.second).at, b.first);
    });
    const std::size_t drop = std::min(missing.size(), cars.size() + missing.size() - MAX_CARS);
    for (std::size_t i = 0; i < drop; ++i) {
      const int slot = missing[i].second;
      entries_.erase(slot);
      crew_.erase(slot);
      outlaps_.erase(slot);
      seen_.erase(slot);
    }
    missing.erase(missing.begin(), missing.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  std::sort(missing.begin(), missing.end());
  listed.clear();
  for (const auto& c : cars) listed.push_back(c.slot);
  for (const auto& m : missing) listed.push_back(m.second);
}

int LmuFeed::crew_index_(Crew& crew, const Row& row) {
  const Value& name = row.driver_name;
  const bool text = name.kind == Value::Kind::text;
  if (text && crew.last_idx >= 0 && name.s() == crew.last_text) return crew.last_idx;
  const auto driver = split_name(name);
  int idx;
  auto found = std::find(crew.drivers.begin(), crew.drivers.end(), driver);
  if (found != crew.drivers.end()) {
    idx = static_cast<int>(found - crew.drivers.begin());
  } else {
    ++crew.rev;
    if (crew.drivers.size() < MAX_CREW) {
      crew.drivers.push_back(driver);
    } else {
      crew.drivers.back() = driver;
    }
    idx = static_cast<int>(crew.drivers.size()) - 1;
  }
  // Only this function changes the drivers, so the index of the same text holds until then.
  crew.last_idx = text ? idx : -1;
  if (text) crew.last_text.assign(name.s());
  return idx;
}

EntryListCar LmuFeed::entry_(const Car& c, const Crew& crew, int driver_idx, const FeedContext& ctx,
                             bool& changed, std::string& cls_out) {
  const Row& row = *c.row;
  const int slot = c.slot;
  const std::pair<std::string, std::string> names =
      ctx.maker ? ctx.maker(row) : std::pair<std::string, std::string>{"", ""};
  const std::string& maker = names.first;
  const std::string& model = names.second;
  auto [it, added] = entries_.try_emplace(slot);
  Sent& sent = it->second;
  auto with_drivers = [&crew](EntryListCar e) {
    for (const auto& [first, last] : crew.drivers) {
      Driver d;
      d.first = first;
      d.last = last;
      d.short_name = upper(base::utf8_cut(last.empty() ? first : last, 3));
      e.drivers.push_back(std::move(d));
    }
    return e;
  };

  // What the entry is made of: the texts it is read from (each with its length), the
  // catalogue's names and the driver. The same inputs make the same entry, so a steady car
  // costs this comparison only: the inputs are checked against the key last stored, piece by
  // piece, and the key is written again only when one of them differs.
  const Value* const texts[] = {&row.car_class, &row.vehicle_name, &row.vehicle_file, &row.team,
                                &row.car_number};
  auto each_part = [&](auto&& take) {
    for (const Value* v : texts) {
      if (v->kind == Value::Kind::text) {
        take(v->s());
      } else {
        take(text_of(*v));
      }
    }
    take(maker);
    take(model);
  };
  const std::string_view idx_bytes(reinterpret_cast<const char*>(&driver_idx), sizeof driver_idx);
  bool same = !added;
  if (same) {
    std::string_view rest = sent.key;
    auto match = [&rest, &same](std::string_view t) {
      if (!same) return;
      const auto n = static_cast<uint32_t>(t.size());
      if (rest.size() < sizeof n + t.size() || std::memcmp(rest.data(), &n, sizeof n) != 0 ||
          rest.substr(sizeof n, t.size()) != t) {
        same = false;
        return;
      }
      rest.remove_prefix(sizeof n + t.size());
    };
    each_part(match);
    same = same && rest == idx_bytes;
  }
  if (same) {
    cls_out = sent.head.cls.value_or("");
    changed = sent.crew_rev != crew.rev;
    if (!changed) return {};
    sent.crew_rev = crew.rev;
    return with_drivers(sent.head);
  }
  std::string& key = sent.key;
  key.clear();
  each_part([&key](std::string_view t) {
    const auto n = static_cast<uint32_t>(t.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(t);
  });
  key.append(idx_bytes);

  const std::string cls = car_class(row.car_class);
  cls_out = cls;
  const std::string vehicle = text_of(row.vehicle_name);
  std::string brand = car_brand(vehicle + " " + text_of(row.vehicle_file), maker);
  if (brand.empty() && cls == "LMP2") brand = "Oreca";

  EntryListCar e;
  e.idx = slot;
  e.model = std::nullopt;
  e.team = text_of(row.team);
  const Number n = number(row.car_number, slot);
  if (n.value) {
    e.number = *n.value;
  } else {
    e.number_text = n.text;
    std::size_t digits = 0;
    while (digits < n.text.size() && digits < 9 && n.text[digits] >= '0' && n.text[digits] <= '9') {
      ++digits;
    }
    e.number = digits ? std::stoi(n.text.substr(0, digits)) : 0;
  }
  e.driver_idx = driver_idx;
  e.nat = 0;
  e.car_name = model.empty() ? car_model(brand, cls, vehicle) : model;
  e.brand = brand;
  e.cls = cls;

  // Compared without the drivers, which the crew's revision stands for.
  changed = added || sent.crew_rev != crew.rev || !(sent.head == e);
  if (!changed) return e;
  sent.head = e;
  sent.crew_rev = crew.rev;
  return with_drivers(std::move(e));
}

RealtimeCarUpdate LmuFeed::car_update_(const Car& c, const Crew& crew, int driver_idx, int cup_pos,
                                       double length) {
  const Row& row = *c.row;
  const int slot = c.slot;
  const std::string_view loc = location(row);
  const int laps = std::max(0, whole(row.laps_completed));
  if (loc != "track") outlaps_[slot] = laps;
  const std::string_view fstat = finish_status(row.finish_status);
  // The kind of the current lap: an in-lap off the track or once finished; an out-lap until
  // the car completes a lap after it was last seen off the track.
  LapType kind = LapType::lap;
  if (loc != "track" || !fstat.empty()) {
    kind = LapType::in;
  } else if (auto o = outlaps_.find(slot); o != outlaps_.end() && o->second == laps) {
    kind = LapType::out;
  }

  RealtimeCarUpdate u;
  u.idx = slot;
  u.driver_idx = driver_idx;
  u.driver_count = static_cast<int>(crew.drivers.size());
  u.gear = 0;
  u.x = num(row.pos_z);
  u.y = num(row.pos_x);
  u.yaw = 0.0;
  u.loc = loc;
  double speed = num(row.velocity);
  if (speed == 0) {
    const double vx = num(row.vel_x), vy = num(row.vel_y), vz = num(row.vel_z);
    speed = std::sqrt(vx * vx + vy * vy + vz * vz);
  }
  u.kmh = rounded(std::fabs(speed * 3.6));
  u.pos = whole(row.position);
  u.cup_pos = cup_pos;
  u.track_pos = u.pos;
  u.spline = length > 0 ? std::clamp(num(row.lap_distance) / length, 0.0, 0.9999) : 0.0;
  u.laps = laps;
  u.delta = 0;
  // Each lap time is read once, for the record and for its last split.
  const std::optional<int32_t> best = ms(row.best_lap);
  const std::optional<int32_t> last = ms(row.last_lap);
  u.best = lap(best, splits_ms(ms(row.best_s1), ms(row.best_s2), best), slot, driver_idx);
  u.last = lap(last, splits_ms(ms(row.last_s1), ms(row.last_s2), last), slot, driver_idx);
  u.cur = lap(ms(row.into_lap), splits_ms(ms(row.cur_s1), ms(row.cur_s2), std::nullopt), slot,
              driver_idx, kind);
  u.lmu = true;
  u.gap_leader = std::fabs(num(row.behind_leader));
  u.gap_next = std::fabs(num(row.behind_next));
  u.laps_leader = std::max(0, whole(row.laps_leader));
  u.laps_next = std::max(0, whole(row.laps_next));
  u.pitstops = std::max(0, whole(row.pitstops));
  u.penalties = std::max(0, whole(row.penalties));
  u.fstat = std::string(fstat);
  const int grid = whole(row.qualification);
  if (grid > 0) u.grid = grid;
  return u;
}

// The focused car: the game's answer, else the car that says it has the focus; a car
// commanded less than 2 s ago wins meanwhile.
std::optional<int> LmuFeed::focus_(const std::vector<Car>& cars, const std::vector<int>& ids,
                                   std::optional<int> focus, const FeedContext& ctx) {
  auto has = [&ids](int slot) { return std::binary_search(ids.begin(), ids.end(), slot); };
  if (focus) focus_api_ = *focus >= 0 ? focus : std::nullopt;
  std::optional<int> focused;
  if (focus_api_ && has(*focus_api_)) {
    focused = focus_api_;
  } else {
    for (const auto& c : cars) {
      if (c.row->has_focus.is_true()) {
        focused = c.slot;
        break;
      }
    }
  }
  if (ctx.focus_want && has(*ctx.focus_want)) focused = ctx.focus_want;
  return focused;
}

// The best lap of this pass: the smallest (time, slot).
std::optional<LapRecord> LmuFeed::pass_best_(const std::vector<RealtimeCarUpdate>& cars) const {
  std::optional<LapRecord> best;
  for (const auto& u : cars) {
    if (!u.best.ms) continue;
    if (!best || std::make_pair(*u.best.ms, u.idx) < std::make_pair(*best->ms, best->car)) {
      best = lap(u.best.ms, u.best.splits, u.idx, 0);
    }
  }
  return best;
}

// Events, from the second pass of a session on: a better session best, a rise of a car's
// penalty counter, the start of a race, the end of a session.
std::vector<BroadcastingEvent> LmuFeed::events_(const Session& s, bool better,
                                                const std::vector<RealtimeCarUpdate>& cars) const {
  std::vector<BroadcastingEvent> events;
  if (!primed_) return events;
  if (better) events.push_back({"best_session", "", *best_->ms, best_->car});
  for (const auto& u : cars) {
    auto was = std::lower_bound(pen_.begin(), pen_.end(), std::make_pair(u.idx, INT_MIN));
    const int now_pen = u.penalties.value_or(0);
    if (was == pen_.end() || was->first != u.idx || now_pen <= was->second) continue;
    std::string msg = "Penalty";
    if (now_pen >= 2) msg += " (" + std::to_string(now_pen) + " to serve)";
    events.push_back({"penalty", msg, rounded(s.et * 1000.0), u.idx});
  }
  if (s.race && s.gp == 5 && phase_ && *phase_ >= 0 && *phase_ <= 4) {
    events.push_back({"green", "Race start", 0, -1});
  }
  if (s.gp == 8 && phase_ && *phase_ != 8) events.push_back({"over", "Checkered flag", 0, -1});
  return events;
}

// In a live session the event time runs with the clock; a rewind, a pause or slow motion
// makes it fall behind the live reference, which slides back slowly so that drift never adds
// up. A lag that stays steady for a minute is the new live time (a paused single-player
// session).
bool LmuFeed::replay_guess_(double et, double now, bool fresh) {
  const double offset = et - now;
  if (fresh || !replay_ref_) {
    replay_ref_ = {offset, now};
    replay_steady_.reset();
    return false;
  }
  const double current = replay_ref_->first - REPLAY_DECAY * (now - replay_ref_->second);
  if (offset >= current - REPLAY_LAG_S) {
    replay_ref_ = {std::max(offset, current), now};
    replay_steady_.reset();
    return false;
  }
  if (!replay_steady_ ||
      std::fabs((et - replay_steady_->first) - (now - replay_steady_->second)) > REPLAY_DRIFT_S) {
    replay_steady_ = {et, now};
  }
  if (now - replay_steady_->second >= REPLAY_LIVE_S) {
    replay_ref_ = {offset, now};
    replay_steady_.reset();
    return false;
  }
  return true;
}

}  // namespace lmu
}  // namespace overlay
