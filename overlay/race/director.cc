/*
 * Picks the next car and camera for the broadcast from one pass of standings rows. decide() first
 * scores battles inside each class, falls back to a weighted draw among the front cars, then draws
 * a camera set. Every decision reads the focus times that focused() records, so a caller has to
 * report each focus there or the same cars keep winning. decide() moves next_ itself but records
 * no focus.
 */
#include "overlay/race/director.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/json_read.h"
#include "base/py.h"

namespace overlay {

namespace {

constexpr int DEFAULT_INTERVAL_S = 12;
constexpr int MIN_INTERVAL_S = 5;

// A car in the pits, with a stale row or already retired is neither the chasing car of a battle
// nor part of the random draw.
bool on_track(const SnapshotRow& r) {
  return r.loc == "track" && !r.stale && r.dnf == Retirement::running;
}

std::string pos_text(const std::optional<int64_t>& pos) {
  return pos ? std::to_string(*pos) : std::string("?");
}

std::string one_decimal(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return buf;
}

}  // namespace

DirectorSettings DirectorSettings::from_ui(const Record& ui) {
  DirectorSettings s;
  s.on = base::py::truthy(base::value_or_null(ui, "director"));
  s.accidents = base::py::truthy(base::value_or_null(ui, "dirAccidents"));
  const std::optional<double> interval = base::number(ui, "dirInterval");
  // The default stands when the setting is absent or not finite. The clamp comes before the cast
  // because converting a double outside int's range is undefined; 7.9 gives 7, and 3 is raised to
  // 5 below.
  int whole = DEFAULT_INTERVAL_S;
  if (interval && std::isfinite(*interval)) {
    whole = static_cast<int>(std::clamp(std::trunc(*interval), -1e6, 1e6));
  }
  s.interval_s = std::max(MIN_INTERVAL_S, whole);
  if (const Record* sets = base::field(ui, "dirSets"); sets && sets->is_array()) {
    for (const Record& name : *sets) {
      if (name.is_string()) s.sets.push_back(name.get<std::string>());
    }
  }
  return s;
}

// An empty reason leaves the previous one in info_, while the focus time is updated either way.
void Director::focused(int car, double now, const std::string& reason) {
  recent_at_[car] = now;
  if (!reason.empty()) info_ = reason;
}

bool Director::recent_(int car, double now, double window) const {
  auto it = recent_at_.find(car);
  return it != recent_at_.end() && now - it->second < window;
}

std::optional<DirectorPick> Director::decide(const DirectorSettings& settings,
                                             const std::vector<SnapshotRow>& rows,
                                             const Cameras& cameras, std::optional<int> focused,
                                             double now) {
  const double interval = settings.interval_s;
  // Set before any return, so a decision without a pick also waits a full interval.
  next_ = now + interval;
  // With a 12 s interval, a car focused less than 24 s ago counts as seen lately.
  const double window = 2 * interval;

  // Battles: a car on track close behind the previous car of its class. The gap is the sum of
  // the intervals from that car back to this one, so cars of other classes in between count.
  std::optional<DirectorPick> best;
  double best_score = 0.0;
  std::map<std::string, size_t> last_of_class;
  for (size_t i = 0; i < rows.size(); ++i) {
    const SnapshotRow& r = rows[i];
    auto prev = last_of_class.find(r.cls);
    if (prev != last_of_class.end() && on_track(r) && r.pos) {
      const size_t j = prev->second;
      double gap = 0.0;
      bool known = true;
      // Row j's own interval is left out, as it is the gap to the car ahead of j. With j = 3 and i
      // = 5, intervals of 0.5 and 0.4 s give 0.9 s. One missing or lapped interval makes the whole
      // gap unknown.
      for (size_t k = j + 1; k <= i && known; ++k) {
        const SnapshotRow& b = rows[k];
        const bool lapped = b.interval_laps.present && b.interval_laps.value.value_or(0) != 0;
        if (!b.interval.present || !b.interval.value || lapped) {
          known = false;
        } else {
          gap += *b.interval.value;
        }
      }
      if (known && gap < BATTLE_GAP_S) {
        // A gap of 0.4 s at P2 scores 0.9 * 3 + 1 = 3.7, or 1.7 if shown lately; the penalty of 2
        // weighs as much as about 0.67 s of gap.
        double score = (1.3 - gap) * 3 + 2.0 / static_cast<double>(*r.pos);
        if (recent_(static_cast<int>(r.idx), now, window)) score -= 2;
        // The test for an empty best lets a lone battle win with a score below zero.
        if (!best || score > best_score) {
          best_score = score;
          best =
              DirectorPick{static_cast<int>(r.idx), "", "",
                           "борьба за P" + pos_text(rows[j].pos) + " (" + one_decimal(gap) + " с)"};
        }
      }
    }
    last_of_class[r.cls] = i;
  }

  // No battle: a car near the front, the leaders likelier, the ones seen lately left out.
  if (!best) {
    // Both lists keep the order of the rows; front serves only when every car on track was seen
    // lately.
    std::vector<const SnapshotRow*> fresh, front;
    for (const SnapshotRow& r : rows) {
      if (!on_track(r)) continue;
      if (front.size() < POOL) front.push_back(&r);
      if (fresh.size() < POOL && !recent_(static_cast<int>(r.idx), now, window)) {
        fresh.push_back(&r);
      }
    }
    const std::vector<const SnapshotRow*>& pool = fresh.empty() ? front : fresh;
    if (pool.empty()) return std::nullopt;
    std::vector<double> weights;
    // The weights fall as 1, 1/2, 1/3 by place in the pool, not by race position.
    for (size_t k = 0; k < pool.size(); ++k) weights.push_back(1.0 / static_cast<double>(k + 1));
    const SnapshotRow& r = *pool[base::weighted_index(rng_, weights)];
    best = DirectorPick{static_cast<int>(r.idx), "", "",
                        "P" + pos_text(r.pos) + " #" + base::py::str_or_dump(r.number)};
  }

  // A camera from the allowed sets that this track has.
  std::vector<const std::vector<std::string>*> usable;
  // names and usable run in parallel and point into cameras, which must outlive the draw below. A
  // set listed twice in the settings is twice as likely.
  std::vector<const std::string*> names;
  for (const std::string& name : settings.sets) {
    for (const auto& [set, cams] : cameras) {
      if (set == name) {
        names.push_back(&set);
        usable.push_back(&cams);
        break;
      }
    }
  }
  if (!usable.empty()) {
    const size_t s = rng_.below(usable.size());
    best->cam_set = *names[s];
    const std::vector<std::string>& cams = *usable[s];
    if (!cams.empty()) best->cam = cams[rng_.below(cams.size())];
  }
  // Focusing the same car again is worthwhile only for a new camera set. An empty focused equals
  // no car.
  if (focused == best->car && best->cam_set.empty()) return std::nullopt;
  return best;
}

}  // namespace overlay
