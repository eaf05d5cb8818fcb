// Standings order, gaps and the published snapshot. Everything here runs under the model's
// lock; snapshot() copies values into a typed Snapshot, so nothing in it is shared with the
// model and it is serialised after the lock is released (state_snapshot_json.cc).
#include <algorithm>
#include <cmath>
#include <tuple>

#include "base/json_read.h"
#include "base/py.h"
#include "overlay/acc.h"
#include "overlay/presets.h"
#include "overlay/state.h"

namespace overlay {

namespace {

constexpr double kStaleS = 3.0;
constexpr double kWxFreshS = 10.0;
constexpr size_t kSnapshotEvents = 10;
constexpr size_t kSnapshotPenaltyEvents = 40;
constexpr size_t kSnapshotIncidents = 12;
constexpr int64_t kNoPos = 999;

template <typename Ring>
std::vector<Record> last_n(const Ring& ring, size_t n) {
  const size_t skip = ring.size() > n ? ring.size() - n : 0;
  return std::vector<Record>(ring.begin() + static_cast<std::ptrdiff_t>(skip), ring.end());
}

std::string label(const std::map<int, std::string>& table, const std::optional<int64_t>& id) {
  if (!id) return "";
  auto it = table.find(static_cast<int>(*id));
  return it == table.end() ? "" : it->second;
}

Record int_or_null(const std::optional<int64_t>& v) { return v ? Record(*v) : Record(nullptr); }

// A number copied as it is (integer stays integer, fraction stays fraction); else null.
Record number_or_null(const Record& obj, std::string_view key) {
  const Record* v = base::field(obj, key);
  return v && v->is_number() ? *v : Record(nullptr);
}

const Record& lap_of(const Record& u, const char* key) {
  static const Record kEmpty = Record::object();
  const Record* lap = base::field(u, key);
  return lap && lap->is_object() ? *lap : kEmpty;
}

// The first three sector times of a lap (ms or null).
Splits lap_splits(const Record& lap) {
  Splits out;
  const Record* s = base::field(lap, "splits");
  if (s && s->is_array()) {
    for (size_t i = 0; i < 3 && i < s->size(); ++i) out.push_back(base::whole((*s)[i]));
  }
  return out;
}

int64_t trunc_laps(double x) { return static_cast<int64_t>(std::trunc(x)); }

}  // namespace

// ---- Car information ----

std::array<std::string, 3> State::carinfo_(const Record& entry) {
  const std::string car_name = base::text(entry, "carName");
  if (!car_name.empty()) {
    return {car_name, base::text(entry, "brand"), base::text(entry, "cls")};
  }
  const int model = static_cast<int>(base::whole(entry, "model").value_or(0));
  auto it = acc::CARS.find(model);
  return {it == acc::CARS.end() ? "?" : it->second, acc::car_brand(model), acc::car_class(model)};
}

namespace {

// The car's current driver: the car record's driverIdx when it has that key, else the entry's,
// else 0; beyond the crew the first driver; an empty object without drivers.
const Record& current_driver(const Car& car) {
  const Record* drivers = base::field(car.entry, "drivers");
  if (!drivers || !drivers->is_array() || drivers->empty()) return empty_object_record();
  int64_t d = 0;
  if (base::field(car.u, "driverIdx")) {
    d = base::whole(car.u, "driverIdx").value_or(0);
  } else {
    d = base::whole(car.entry, "driverIdx").value_or(0);
  }
  if (d < 0 || d >= static_cast<int64_t>(drivers->size())) d = 0;
  const Record& drv = (*drivers)[static_cast<size_t>(d)];
  return drv.is_object() ? drv : empty_object_record();
}

std::string avatar_of(const Record& pilot) {
  if (!base::py::truthy(base::value_or_null(pilot, "avatar"))) return "";
  const Record id = base::value_or_null(pilot, "id");
  return "/avatar/" + (id.is_string() ? id.get<std::string>() : id.dump());
}

}  // namespace

// ---- Standings ----

std::string State::effective_dnf_(const Car& car) const {
  if (car.pen_dsq) return "DQ";
  const Record* number = base::field(car.entry, "number");
  if (number && (number->is_number_integer() || number->is_number_unsigned())) {
    auto it = site_pens.find(number->get<int64_t>());
    if (it != site_pens.end() && it->second.is_array()) {
      for (const auto& item : it->second) {
        if (base::text(item, "kind") == "dsq") return "DQ";
      }
    }
  }
  return car.dnf;
}

std::vector<const Car*> State::order_() const {
  struct Key {
    int group;
    int64_t pos;
    int idx;
    const Car* car;
  };
  std::vector<Key> keys;
  keys.reserve(cars.size());
  for (const auto& [idx, car] : cars) {
    if (car.u.empty() || car.entry.empty()) continue;
    const std::string mark = effective_dnf_(car);
    const int group = mark.empty() ? 0 : (mark == "DQ" ? 2 : 1);
    int64_t pos = base::whole(car.u, "pos").value_or(0);
    if (pos == 0) pos = kNoPos;
    keys.push_back({group, pos, idx, &car});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return std::tie(a.group, a.pos, a.idx) < std::tie(b.group, b.pos, b.idx);
  });
  std::vector<const Car*> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(k.car);
  return out;
}

double State::progress_(const Car& car) const {
  double laps = car.lapc ? double(*car.lapc) : base::number(car.u, "laps").value_or(0.0);
  return laps + car.spline;
}

std::optional<double> State::gap_(const Car& car, const Car& ref) const {
  if (!car.abs_bucket) return std::nullopt;
  auto mine = car.crossed.find(*car.abs_bucket);
  auto theirs = ref.crossed.find(*car.abs_bucket);
  if (mine != car.crossed.end() && theirs != ref.crossed.end()) {
    return std::max(0.0, mine->second - theirs->second);
  }
  const double diff = progress_(ref) - progress_(car);
  std::optional<double> lap_ms = base::number(lap_of(car.u, "last"), "ms");
  if (!lap_ms || *lap_ms == 0) lap_ms = base::number(lap_of(car.u, "best"), "ms");
  if (lap_ms && *lap_ms != 0 && diff >= 0 && diff < 1) return diff * *lap_ms / 1000.0;
  return std::nullopt;
}

void State::class_laps_(SnapshotRow& row, const Car& car, const Car& leader) const {
  int64_t n;
  if (base::py::truthy(base::value_or_null(car.u, "lmu"))) {
    n = trunc_laps(base::number(leader.u, "laps").value_or(0.0) +
                   base::number(leader.u, "spline").value_or(0.0) -
                   base::number(car.u, "laps").value_or(0.0) -
                   base::number(car.u, "spline").value_or(0.0));
  } else {
    n = trunc_laps(progress_(leader) - progress_(car));
  }
  if (n >= 1) {
    row.gap_class.set(std::nullopt);
    row.laps_class.set(n);
  }
}

Record State::row_basic_(const Car& car) const {
  const Record& e = car.entry;
  const Record& u = car.u;
  const auto info = carinfo_(e);
  const Record drv = current_driver(car);
  Record kv = nullptr;
  if (!kv_pilots.empty()) {
    Record number = base::value_or_null(e, "number");
    if (number.is_null()) number = 0;
    Record p = match_(number, drv);
    if (p.is_object()) {
      kv = {{"id", base::value_or_null(p, "id")},     {"first", base::value_or_null(p, "first")},
            {"last", base::value_or_null(p, "last")}, {"avatar", avatar_of(p)},
            {"team", base::value_or_null(p, "team")}, {"rank", base::value_or_null(p, "rank")},
            {"elo", base::value_or_null(p, "elo")}};
    }
  }
  const std::optional<int64_t> pos = base::whole(u, "pos");
  Record gained = nullptr;
  if (car.grid_pos && *car.grid_pos != 0 && pos && *pos != 0) gained = *car.grid_pos - *pos;
  return Record{{"idx", car.idx},
                {"number", base::value_or_null(e, "number")},
                {"model", base::value_or_null(e, "model")},
                {"car", info[0]},
                {"brand", info[1]},
                {"cls", info[2]},
                {"team", base::text(e, "team")},
                {"driver",
                 {{"first", base::text(drv, "first")},
                  {"last", base::text(drv, "last")},
                  {"short", base::text(drv, "short")}}},
                {"kv", std::move(kv)},
                {"pos", base::value_or_null(u, "pos")},
                {"laps", base::whole(u, "laps").value_or(0)},
                {"best", int_or_null(base::whole(lap_of(u, "best"), "ms"))},
                {"pits", car.pits},
                {"gained", std::move(gained)},
                {"dnf", car.dnf}};
}

SnapshotRow State::row_(const Car& car, std::optional<int64_t> pos, const std::string& dnf,
                        double now) const {
  const Record& e = car.entry;
  const Record& u = car.u;
  const bool lmu = base::py::truthy(base::value_or_null(u, "lmu"));
  const auto info = carinfo_(e);
  const Record& drv = current_driver(car);
  const Record* drivers = base::field(e, "drivers");
  const Record& best = lap_of(u, "best");
  const Record& last = lap_of(u, "last");
  const Record& cur = lap_of(u, "cur");

  SnapshotRow row;
  row.idx = car.idx;
  row.pos = pos;
  row.cup_pos = base::whole(u, "cupPos");
  row.number = base::value_or_null(e, "number");
  if (!lmu) row.model = base::whole(e, "model");
  row.car = info[0];
  row.brand = info[1];
  row.cls = info[2];
  row.cup = label(acc::CUP_CATEGORIES, base::whole(e, "cup"));
  row.team = base::text(e, "team");
  row.driver = {base::text(drv, "first"), base::text(drv, "last"), base::text(drv, "short"),
                base::text(drv, "cat")};
  row.crew = drivers && drivers->is_array() && !drivers->empty()
                 ? static_cast<int64_t>(drivers->size())
                 : 1;
  row.laps = base::whole(u, "laps").value_or(0);
  row.spline = base::py::round(base::number(u, "spline").value_or(0.0), 4);
  row.loc = base::text(u, "loc");
  row.kmh = base::whole(u, "kmh").value_or(0);
  if (!lmu) row.gear = base::whole(u, "gear");
  row.delta = lmu ? 0 : base::whole(u, "delta").value_or(0);
  row.best = base::whole(best, "ms");
  row.last = base::whole(last, "ms");
  row.cur = base::whole(cur, "ms");
  row.last_invalid = base::py::truthy(base::value_or_null(last, "invalid"));
  row.cur_invalid = base::py::truthy(base::value_or_null(cur, "invalid"));
  row.last_splits = lap_splits(last);
  row.cur_splits = lap_splits(cur);
  row.cur_type = base::text(cur, "type");
  row.best_splits = car.best_splits;
  row.pits = car.pits;
  if (base::whole(session, "type") == 10 && car.grid_pos && pos) row.gained = *car.grid_pos - *pos;
  row.x = base::py::round(base::number(u, "x").value_or(0.0), 1);
  row.y = base::py::round(base::number(u, "y").value_or(0.0), 1);
  row.stale = now - car.updated > kStaleS;
  row.age_ms = static_cast<int64_t>((now - car.updated) * 1000.0);
  row.dnf = dnf;
  row.finished = car.finished_at.has_value();
  row.penalties = car_penalty_view(car);
  if (car.vmax) row.vmax = car.vmax;
  row.last_pit = car.last_pit;
  if (car.pit_t0) {
    row.pit_lane_ms = base::py::round_int((now - *car.pit_t0) * 1000.0);
    row.pit_stop_ms = base::py::round_int(car.pit_stop * 1000.0);
  }
  if (!kv_pilots.empty()) {
    Record p = match_(row.number, drv);
    if (p.is_object()) {
      row.kv = SnapshotKv{base::value_or_null(p, "id"),
                          base::value_or_null(p, "first"),
                          base::value_or_null(p, "last"),
                          base::value_or_null(p, "short"),
                          avatar_of(p),
                          base::value_or_null(p, "elo"),
                          base::value_or_null(p, "rank"),
                          base::value_or_null(p, "team"),
                          base::value_or_null(p, "country")};
    }
  }
  return row;
}

std::vector<SnapshotRow> State::rows_() const {
  const double now = clock_.now_mono();
  const std::vector<const Car*> order = order_();
  const bool racing = base::whole(session, "type") == 10;
  const int64_t phase = base::whole(session, "phase").value_or(0);
  const bool started = racing && phase >= 5;
  const std::optional<int64_t> session_best = base::whole(lap_of(session, "best"), "ms");

  std::vector<std::string> marks;
  marks.reserve(order.size());
  std::vector<int64_t> retired_pos;
  for (const Car* c : order) {
    marks.push_back(effective_dnf_(*c));
    const std::optional<int64_t> p = base::whole(c->u, "pos");
    if (!marks.back().empty() && p && *p != 0) retired_pos.push_back(*p);
  }
  std::sort(retired_pos.begin(), retired_pos.end());

  std::vector<SnapshotRow> rows;
  rows.reserve(order.size());
  const Car* leader = order.empty() ? nullptr : order.front();
  std::map<std::string, const Car*> class_leaders;
  const Car* previous = nullptr;
  for (size_t i = 0; i < order.size(); ++i) {
    const Car& c = *order[i];
    const bool lmu = base::py::truthy(base::value_or_null(c.u, "lmu"));
    std::optional<int64_t> pos;
    if (marks[i].empty()) {
      const std::optional<int64_t> p = base::whole(c.u, "pos");
      if (p) {
        const auto ahead = std::lower_bound(retired_pos.begin(), retired_pos.end(), *p);
        pos = *p - static_cast<int64_t>(ahead - retired_pos.begin());
      }
    }
    SnapshotRow row = row_(c, pos, marks[i], now);

    if (racing && !started) {
      row.laps_down.set(0);
      row.gap_leader.set(std::nullopt);
      row.interval.set(std::nullopt);
      row.interval_laps.set(0);
    } else if (started) {
      if (&c != leader) {
        if (lmu) {
          const int64_t down = base::whole(c.u, "lapsLeader").value_or(0);
          row.laps_down.set(down);
          const std::optional<double> g = base::number(c.u, "gapLeader");
          row.gap_leader.set(down >= 1 ? std::nullopt : (g && *g != 0 ? g : gap_(c, *leader)));
        } else {
          const int64_t laps = trunc_laps(progress_(*leader) - progress_(c));
          row.laps_down.set(laps >= 1 ? laps : 0);
          row.gap_leader.set(laps >= 1 ? std::nullopt : gap_(c, *leader));
        }
      }
      if (previous) {
        if (lmu) {
          const int64_t ld = base::whole(c.u, "lapsNext").value_or(0);
          const std::optional<double> g = base::number(c.u, "gapNext");
          row.interval.set(ld >= 1 ? std::nullopt : (g && *g != 0 ? g : gap_(c, *previous)));
          row.interval_laps.set(ld);
        } else {
          const int64_t ld = trunc_laps(progress_(*previous) - progress_(c));
          row.interval.set(ld >= 1 ? std::nullopt : gap_(c, *previous));
          row.interval_laps.set(ld >= 1 ? ld : 0);
        }
      }
      auto cl = class_leaders.find(row.cls);
      if (cl == class_leaders.end()) {
        class_leaders.emplace(row.cls, &c);
      } else {
        const Car& lead = *cl->second;
        if (lmu) {
          const std::optional<double> g = base::number(c.u, "gapLeader");
          const bool same_laps = base::whole(c.u, "lapsLeader").value_or(0) ==
                                 base::whole(lead.u, "lapsLeader").value_or(0);
          if (same_laps && g && *g != 0) {
            row.gap_class.set(std::max(0.0, *g - base::number(lead.u, "gapLeader").value_or(0.0)));
          } else {
            row.gap_class.set(gap_(c, lead));
          }
        } else {
          row.gap_class.set(gap_(c, lead));
        }
        class_laps_(row, c, lead);
      }
    } else {
      const std::optional<int64_t> best = base::whole(lap_of(c.u, "best"), "ms");
      row.gap_best.set(best && *best != 0 && session_best && *session_best != 0
                           ? std::optional<double>(double(*best - *session_best) / 1000.0)
                           : std::nullopt);
    }
    previous = &c;
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Snapshot ----

SnapshotSession State::session_object_(double now, double running, bool acc) const {
  const Record& s = session;
  SnapshotSession out;
  const std::optional<int64_t> type = base::whole(s, "type");
  const std::optional<int64_t> phase = base::whole(s, "phase");
  out.type = base::text(s, "typeName");
  if (out.type.empty()) out.type = label(acc::SESSION_TYPES, type);
  out.type_id = type;
  out.phase = base::text(s, "phaseName");
  if (out.phase.empty()) out.phase = label(acc::PHASES, phase);
  out.phase_id = phase;
  out.time_ms = base::number(s, "sessionTime").value_or(0.0) + running;

  const std::optional<double> end = base::number(s, "sessionEndTime");
  if (end && *end > 0) {
    out.left_ms = std::max(0.0, *end - running);
  } else if (phase && *phase >= 6) {
    out.left_ms = 0.0;
  }

  out.focused = base::whole(s, "focused");
  out.cam_set = base::text(s, "camSet");
  out.cam = base::text(s, "cam");
  out.hud = base::text(s, "hud");
  out.replay = base::py::truthy(base::value_or_null(s, "replay"));
  out.ambient = number_or_null(s, "ambient");
  out.track_temp = number_or_null(s, "trackTemp");
  out.rain = number_or_null(s, "rain");
  out.wetness = number_or_null(s, "wetness");
  out.clouds = number_or_null(s, "clouds");
  out.time_of_day = number_or_null(s, "timeOfDay");
  out.wx_live = base::py::truthy(base::value_or_null(s, "wxLive"));
  out.laps_total = base::whole(s, "lapsTotal");

  {
    std::lock_guard<std::mutex> g(shared_mu_);
    const std::optional<double> t = base::number(wx_, "t");
    if (acc && t && now - *t < kWxFreshS) {
      out.wx = Record::object();
      for (const auto& [k, v] : wx_.items()) {
        if (k != "t") out.wx[k] = v;
      }
    }
  }

  const Record& best_lap = lap_of(s, "best");
  out.best = {base::whole(best_lap, "ms"), base::whole(best_lap, "car"), lap_splits(best_lap)};
  out.best_splits = session_best_splits;
  out.vmax = vmax;
  return out;
}

void State::advance() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // The director decides nothing while it is off or waiting: the rows are built only for it.
  if (base::py::truthy(base::value_or_null(ui_, "director")) && clock_.now_mono() >= dir_next_) {
    direct_(rows_());
  }
  auto_results_();
}

Snapshot State::snapshot() const {
  Snapshot snap;
  // The connection's status belongs to the client, not to the model: read before the lock.
  if (client_) {
    snap.connected = client_->connected();
    snap.readonly = client_->readonly();
    snap.error = client_->error();
  }
  snap.game = game();
  snap.game_mode = game_mode();

  std::lock_guard<std::recursive_mutex> g(lock_);
  snap.cars = rows_();

  const double now = clock_.now_mono();
  double running = 0.0;
  if (const auto at = base::number(session, "at"); at && base::whole(session, "phase") == 5) {
    running = (now - *at) * 1000.0;
  }
  const bool flag_test = now < flag_test_;

  std::string site_flag;
  {
    std::lock_guard<std::mutex> s(shared_mu_);
    snap.briefing = briefing_;
    snap.site = site_status_;
    snap.results_saved = results_saved_;
    snap.replay_status = replay_status_;
    site_flag = flag_;
  }
  {
    std::lock_guard<std::mutex> u(ui_mu_);
    snap.ui = ui_pub_;
  }
  const Record view = flag_feed.view(Record(site_flag.empty() ? game_flag : site_flag));
  if (flag_test) {
    snap.flag_src = "test";
  } else if (!site_flag.empty()) {
    snap.flag_src = "site";
  } else if (!game_flag.empty()) {
    snap.flag_src = "game";
  }

  snap.track.name = base::text(track, "name");
  if (base::number(track, "meters")) snap.track.meters = track["meters"];
  if (const Record* cams = base::field(track, "cameras"); cams && cams->is_object()) {
    snap.track.cameras = *cams;
  }
  if (const Record* hud = base::field(track, "hud"); hud && hud->is_array()) snap.track.hud = *hud;

  snap.session = session_object_(now, running, snap.game == "acc");
  snap.events = last_n(events, kSnapshotEvents);
  snap.penalty_events = last_n(penalty_events, kSnapshotPenaltyEvents);
  snap.korvelta = kv_status;
  if (base::py::truthy(base::value_or_null(ui_, "director"))) snap.director = dir_info;
  snap.flag = flag_test ? Record("fcy") : base::value_or_null(view, "flag");
  snap.flag_next = flag_test ? Record(nullptr) : base::value_or_null(view, "next");
  snap.flag_limit = base::value_or_null(view, "limit");
  if (presets_) snap.presets = presets_->public_();
  snap.preset = active_preset;
  snap.transition = transition;
  snap.incidents = last_n(incidents, kSnapshotIncidents);
  snap.map_ver = map_ver;
  snap.results = results;
  snap.windows = windows;
  return snap;
}

}  // namespace overlay
