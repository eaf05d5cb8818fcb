// Telemetry frames and the outline feed of the bridge.

#include <cmath>

#include "overlay/rc_bridge/rc_bridge.h"

namespace overlay::rc_bridge {

namespace {

// An unknown name gives nullopt rather than a default, which lets build() fall back on the car's
// previous location.
std::optional<std::string> location_of(const std::string& loc) {
  if (loc == "track") return "track";
  if (loc == "pit") return "pitlane";
  if (loc == "pitentry") return "pit_entry";
  if (loc == "pitexit") return "pit_exit";
  return std::nullopt;
}

// Several ids share one session name; a missing or unlisted id becomes a JSON null.
Record session_of(const std::optional<int64_t>& type_id) {
  if (!type_id) return nullptr;
  switch (*type_id) {
    case 0:
    case 11:
    case 12:
      return "practice";
    case 4:
    case 9:
    case 13:
      return "quali";
    case 10:
      return "race";
    default:
      return nullptr;
  }
}

std::string number_text(const Record& number) {
  if (number.is_string()) return number.get<std::string>();
  if (number.is_number_integer()) return std::to_string(number.get<int64_t>());
  if (number.is_number()) return number.dump();
  return "";
}

}  // namespace

// Non-finite input becomes 0. For example, f(0.125, 2) scales to 12.5, rounds to 12 and returns
// 0.12.
double f(double value, int decimals) {
  if (!std::isfinite(value)) return 0.0;
  double scale = std::pow(10.0, decimals);
  double r = std::nearbyint(value * scale) / scale;  // the default rounding: ties to even
  // A huge finite value can overflow when scaled: 1e308 with 2 decimals becomes infinite and is
  // returned as 0.
  return std::isfinite(r) ? r : 0.0;
}

// Forgets the remembered locations, so cars of a later connection that reuse an id do not inherit
// them.
Record Frames::idle() {
  locations_.clear();
  return Record{{"type", "telemetry"},    {"game", nullptr}, {"connected", false},
                {"session", nullptr},     {"track", ""},     {"replay", false},
                {"cars", Record::array()}};
}

// Goes over the rows twice: the best lap of a class must be known before any gap to it can be
// computed. Rows keep the snapshot's order, and class positions are counted from it, so the
// snapshot must list cars in running order. A replay yields a connected frame with no cars.
Record Frames::build(const Snapshot& snap, const std::set<int64_t>& players) {
  const bool replay = snap.session.replay;
  const bool race = snap.session.type_id == SESSION_RACE;
  std::vector<const SnapshotRow*> rows;
  if (!replay)
    for (const auto& r : snap.cars)
      if (!r.stale) rows.push_back(&r);

  std::map<std::string, int64_t> class_best;
  for (const SnapshotRow* r : rows) {
    // A best of 0 means no lap time; let in, it would become the class minimum and spoil every
    // gap.
    if (!r->best || *r->best == 0) continue;
    // emplace() leaves an existing entry alone, so a later row only lowers it: 92000 followed by
    // 91500 leaves 91500.
    auto [it, fresh] = class_best.emplace(r->cls, *r->best);
    if (!fresh && *r->best < it->second) it->second = *r->best;
  }

  std::map<std::string, int64_t> class_count;
  std::map<int64_t, std::string> seen;
  Record cars = Record::array();
  for (const SnapshotRow* r : rows) {
    const std::string& cls = r->cls;
    // A new class starts from 0, so rows of classes A, B, A get 1, 1, 2. Stale rows were dropped
    // earlier and take no place.
    int64_t class_position = ++class_count[cls];
    Record gap = nullptr;
    if (race) {
      if (class_position == 1) {
        gap = 0;
      } else if (r->gap_class.value && std::isfinite(*r->gap_class.value) &&
                 std::fabs(*r->gap_class.value) < 1e12) {  // beyond that no integer holds it
        // Scaled by 1000 for gap_ms: 2.5 becomes 2500. A gap that is absent, not finite or too
        // large stays null.
        gap = static_cast<int64_t>(std::nearbyint(*r->gap_class.value * 1000.0));
      }
    } else if (r->best && *r->best != 0) {
      auto it = class_best.find(cls);
      // Outside a race the gap is to the best lap of the class: 92300 against 91500 gives 800, and
      // the fastest car gets 0.
      if (it != class_best.end()) gap = *r->best - it->second;
    }
    std::string location;
    if (auto l = location_of(r->loc)) {
      location = *l;
    } else if (auto it = locations_.find(r->idx); it != locations_.end()) {
      // The reported location is unknown, so the one sent for this car in the previous frame is
      // repeated; a car without one is put in the pit lane.
      location = it->second;
    } else {
      location = "pitlane";
    }
    seen[r->idx] = location;
    std::string name = r->driver.first;
    if (!r->driver.last.empty()) name += (name.empty() ? "" : " ") + r->driver.last;
    Record pos = r->pos ? Record(*r->pos) : Record(nullptr);
    cars.push_back(Record{{"number", number_text(r->number)},
                          {"name", name},
                          {"car_class", cls},
                          {"speed_kph", f(static_cast<double>(r->kmh))},
                          {"location", location},
                          {"position", pos},
                          {"class_position", class_position},
                          {"laps", r->laps},
                          {"gap_ms", gap},
                          {"spline", f(r->spline, 4)},
                          {"x", f(r->x)},
                          {"y", f(r->y)},
                          {"player", players.count(r->idx) > 0},
                          {"id", r->idx},
                          {"age_ms", std::max<int64_t>(0, r->age_ms)},
                          {"dnf", r->dnf != Retirement::running}});
  }
  // Replaces the whole map, so a car absent from this frame loses its remembered location and the
  // map does not grow with departed cars.
  locations_ = std::move(seen);
  return Record{{"type", "telemetry"},      {"game", snap.game},
                {"connected", true},        {"session", session_of(snap.session.type_id)},
                {"track", snap.track.name}, {"replay", replay},
                {"cars", std::move(cars)}};
}

std::optional<Record> MapFeed::poll(const Record& outline, const std::string& game, double now) {
  Record points = Record::array();
  if (auto pts = outline.find("pts"); pts != outline.end() && pts->is_array()) {
    for (const auto& p : *pts) {
      // Bad points are dropped one by one, and the minimum below counts only the points that
      // remain.
      if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number()) continue;
      double x = p[0].get<double>(), y = p[1].get<double>();
      if (!std::isfinite(x) || !std::isfinite(y)) continue;
      points.push_back(Record::array({f(x), f(y)}));
    }
  }
  // MAP_MIN_S holds even when the track has changed; a refused poll leaves sent_at_ and key_
  // untouched, so it delays nothing.
  if (points.size() < MAP_MIN_PTS || now - sent_at_ < MAP_MIN_S) return std::nullopt;
  std::string track;
  if (auto t = outline.find("track"); t != outline.end() && t->is_string()) track = *t;
  // A missing version becomes null, so two outlines without one compare as equal.
  Record ver = outline.value("ver", Record());
  auto key = std::make_tuple(game, track, ver);
  // The same game, track and version is sent again only after MAP_REPEAT_S; a change in any of
  // them has only the shorter wait above.
  if (key_ == key && now - sent_at_ < MAP_REPEAT_S) return std::nullopt;
  key_ = key;
  sent_at_ = now;
  return Record{{"type", "map"}, {"game", game}, {"track", track}, {"points", std::move(points)}};
}

}  // namespace overlay::rc_bridge
