#include "overlay/pilot/fuel_history.h"

#include <algorithm>

#include "base/file.h"
#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/py.h"

namespace overlay {

namespace {

std::string key_of(const std::string& car, const std::string& track) { return car + "|" + track; }

// A lap time as the summary counts it: a whole number above 0 (not a boolean, not a fraction).
std::optional<int64_t> lap_ms(const Record& lap) {
  auto it = lap.find("ms");
  if (it == lap.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return std::nullopt;
  const int64_t ms = it->get<int64_t>();
  return ms > 0 ? std::optional<int64_t>(ms) : std::nullopt;
}

// A lap's `at` ("%Y-%m-%dT%H:%M:%S") as seconds counted from 1970-01-01 as written (no time
// zone: only the distance of two of them counts); none for any other value.
std::optional<int64_t> at_seconds(const Record& lap) {
  auto it = lap.find("at");
  if (it == lap.end() || !it->is_string()) return std::nullopt;
  const std::string& s = it->get_ref<const std::string&>();
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto num = [&s](std::size_t from, std::size_t n) -> std::optional<int64_t> {
    int64_t v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const auto y0 = num(0, 4), m = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
             sec = num(17, 2);
  if (!y0 || !m || !d || !h || !mi || !sec || *m < 1 || *m > 12) return std::nullopt;
  // Days from the civil date (the proleptic Gregorian calendar).
  const int64_t y = *y0 - (*m <= 2 ? 1 : 0);
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (*m + (*m > 2 ? -3 : 9)) + 2) / 5 + *d - 1;
  const int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  return days * 86400 + *h * 3600 + *mi * 60 + *sec;
}

// Whether two laps are one lap of the game recorded by two writers: the same `ms` (or both
// without), and times at most SAME_LAP_S apart.
bool same_lap(const Record& a, const Record& b) {
  if (base::value_or_null(a, "ms") != base::value_or_null(b, "ms")) return false;
  const auto ta = at_seconds(a), tb = at_seconds(b);
  return ta && tb && std::abs(*ta - *tb) <= FuelHistory::SAME_LAP_S;
}

// The laps of `from` that `less` does not account for: each lap of less takes one equal lap
// of from away.
std::vector<Record> without(std::vector<Record> from, const std::vector<Record>& less) {
  for (const Record& lap : less) {
    auto it = std::find(from.begin(), from.end(), lap);
    if (it != from.end()) from.erase(it);
  }
  return from;
}

// Takes the first lap of `fresh` that is `lap` recorded by another writer out of it; whether
// there was one.
bool take_same(std::vector<Record>& fresh, const Record& lap) {
  auto it = std::find_if(fresh.begin(), fresh.end(),
                         [&lap](const Record& other) { return same_lap(lap, other); });
  if (it == fresh.end()) return false;
  fresh.erase(it);
  return true;
}

}  // namespace

Record FuelStats::to_json() const {
  return {{"laps", laps},
          {"fuel", fuel ? Record(*fuel) : Record(nullptr)},
          {"lap", lap ? Record(*lap) : Record(nullptr)}};
}

FuelHistory::FuelHistory(std::filesystem::path path, base::LogFn log, base::Clock& clock)
    : path_(std::move(path)), log_(std::move(log)), clock_(clock), file_(path_, log_) {
  base::remove_stale_temporaries(path_);
  std::optional<Record> data = file_.read();
  if (!data) return;
  auto combos = data->find("combos");
  if (combos == data->end() || !combos->is_array()) {
    file_.mark_broken("испорчен: в нём нет списка combos");
    return;
  }
  base::MutexLock g(mu_);
  take_(*combos);
}

void FuelHistory::take_(const Record& combos) {
  entries_.clear();
  index_.clear();
  for (const Record& c : combos) {
    if (!c.is_object()) continue;
    auto car = c.find("car"), track = c.find("track"), laps = c.find("laps");
    if (car == c.end() || !car->is_string() || car->get_ref<const std::string&>().empty()) continue;
    if (track == c.end() || !track->is_string() || track->get_ref<const std::string&>().empty())
      continue;
    if (laps == c.end() || !laps->is_array()) continue;
    Entry e;
    e.car = car->get<std::string>();
    e.track = track->get<std::string>();
    // An `updated` that is not a text reads as "", so that it cannot break the sort.
    auto updated = c.find("updated");
    if (updated != c.end() && updated->is_string()) e.updated = updated->get<std::string>();
    for (const Record& lap : *laps) {
      if (!lap.is_object()) continue;
      auto fuel = lap.find("fuel");
      if (fuel == lap.end() || !fuel->is_number()) continue;
      e.laps.push_back(lap);
    }
    if (e.laps.size() > static_cast<size_t>(MAX_LAPS))
      e.laps.erase(e.laps.begin(), e.laps.end() - MAX_LAPS);
    const std::string key = key_of(e.car, e.track);
    auto it = index_.find(key);
    if (it != index_.end()) {
      entries_[it->second] = std::move(e);  // a later element replaces the earlier in its place
    } else {
      index_[key] = entries_.size();
      entries_.push_back(std::move(e));
    }
  }
}

std::string FuelHistory::serialise_() const {
  Record combos = Record::array();
  for (const Entry& e : entries_) {
    Record laps = Record::array();
    for (const Record& lap : e.laps) laps.push_back(lap);
    combos.push_back(
        {{"car", e.car}, {"track", e.track}, {"updated", e.updated}, {"laps", std::move(laps)}});
  }
  Record out = {{"combos", std::move(combos)}};
  return out.dump(-1, ' ', false, Record::error_handler_t::replace);
}

std::vector<Record> FuelHistory::laps_of_(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? std::vector<Record>() : entries_[it->second].laps;
}

void FuelHistory::insert_(const std::string& car, const std::string& track, Record lap,
                          bool by_time) {
  const std::string key = key_of(car, track);
  auto it = index_.find(key);
  if (it == index_.end()) {
    it = index_.emplace(key, entries_.size()).first;
    entries_.push_back(Entry{car, track, "", {}});
  }
  Entry& e = entries_[it->second];
  const std::string at = base::text(lap, "at");
  auto pos = e.laps.end();
  if (by_time) {
    if (at > e.updated) e.updated = at;
    while (pos != e.laps.begin()) {
      const Record* t = base::field(*std::prev(pos), "at");
      if (!t || !t->is_string() || t->get_ref<const std::string&>() <= at) break;
      --pos;
    }
  } else {
    e.updated = at;
  }
  e.laps.insert(pos, std::move(lap));
  if (e.laps.size() > static_cast<size_t>(MAX_LAPS))
    e.laps.erase(e.laps.begin(), e.laps.end() - MAX_LAPS);
}

void FuelHistory::hold_(const std::string& car, const std::string& track, const Record& lap) {
  pending_.push_back({car, track, lap});
  if (pending_.size() > static_cast<size_t>(MAX_LAPS)) pending_.erase(pending_.begin());
}

void FuelHistory::add(const std::string& car, const std::string& track, double fuel,
                      std::optional<int64_t> ms) {
  if (car.empty() || track.empty()) return;
  base::MutexLock w(write_mu_);
  // A pilot server on another port may share the data folder: the lap goes over what it saved.
  // The pilot loop waits for its lock only a moment.
  auto change = file_.change(base::MAX_JSON_DEPTH, base::JsonDepth::containers,
                             /*want_object=*/true, LOCK_WAIT_S);
  const std::string now = base::format_local_time(clock_.now_wall(), "%Y-%m-%dT%H:%M:%S");
  Record lap = {
      {"fuel", base::py::round(fuel, 3)}, {"ms", ms ? Record(*ms) : Record(nullptr)}, {"at", now}};
  if (!change.status()) {
    // Another program holds the lock: the lap is held, unwritten, and goes with the next write
    // (judged then against what the other wrote meanwhile). Said once while the file stays busy.
    {
      base::MutexLock g(mu_);
      insert_(car, track, lap, /*by_time=*/false);
    }
    hold_(car, track, lap);
    if (!busy_told_) log_("История расхода не сохранена: " + change.status().error());
    busy_told_ = true;
    return;
  }
  bool added = true;
  std::string text;
  {
    base::MutexLock g(mu_);
    if (change.theirs()) {
      auto combos = change.theirs()->find("combos");
      if (combos != change.theirs()->end() && combos->is_array()) {
        // Per pair this add touches (those of the laps no write has reached, and this lap's),
        // what the file held as this writer last read or wrote it: the laps held but those.
        std::map<std::string, std::vector<Record>> fresh;
        std::vector<const Pending*> touched;
        for (const Pending& p : pending_) touched.push_back(&p);
        const Pending self{car, track, lap};
        touched.push_back(&self);
        for (const Pending* p : touched) {
          const std::string key = key_of(p->car, p->track);
          if (fresh.count(key)) continue;
          std::vector<Record> unwritten;
          for (const Pending& q : pending_)
            if (key_of(q.car, q.track) == key) unwritten.push_back(q.lap);
          fresh[key] = without(laps_of_(key), unwritten);
        }
        take_(*combos);
        // From now on per pair: the laps the other writer added since.
        for (auto& [key, known] : fresh) known = without(laps_of_(key), known);
        // A lap whose write failed comes back unless the other writer recorded it too; this
        // lap is added unless it did.
        std::vector<Pending> unwritten;
        for (Pending& p : pending_) {
          if (take_same(fresh[key_of(p.car, p.track)], p.lap)) continue;
          insert_(p.car, p.track, p.lap, /*by_time=*/true);
          unwritten.push_back(std::move(p));
        }
        pending_ = std::move(unwritten);
        added = !take_same(fresh[key_of(car, track)], lap);
      } else {
        // No history: judged as at load, and kept beside it before this write goes over it.
        file_.mark_broken("испорчен: в нём нет списка combos");
      }
    }
    if (added) {
      insert_(car, track, lap, /*by_time=*/false);
      hold_(car, track, lap);
    }
    text = serialise_();
  }
  // Nothing to write when the other writer's file already holds every lap held here.
  if (pending_.empty()) return;
  base::Status st = change.write(text);
  if (!st) {
    log_("История расхода не сохранена: " + st.error());
    return;
  }
  pending_.clear();
  busy_told_ = false;
}

FuelStats FuelHistory::summary_(const Entry& e) {
  FuelStats s;
  s.laps = static_cast<int64_t>(e.laps.size());
  const size_t from = e.laps.size() > static_cast<size_t>(RECENT) ? e.laps.size() - RECENT : 0;
  double sum = 0;
  int n = 0;
  std::vector<int64_t> times;
  for (size_t i = from; i < e.laps.size(); ++i) {
    sum += e.laps[i]["fuel"].get<double>();
    ++n;
    if (auto ms = lap_ms(e.laps[i])) times.push_back(*ms);
  }
  if (n > 0) s.fuel = base::py::round(sum / n, 3);
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    const size_t m = times.size() / 2;
    const double median = times.size() % 2 ? static_cast<double>(times[m])
                                           : (static_cast<double>(times[m - 1]) + times[m]) / 2.0;
    s.lap = base::py::round_int(median);
  }
  return s;
}

std::optional<FuelStats> FuelHistory::stats(const std::string& car,
                                            const std::string& track) const {
  base::MutexLock g(mu_);
  auto it = index_.find(key_of(car, track));
  if (it == index_.end() || entries_[it->second].laps.empty()) return std::nullopt;
  return summary_(entries_[it->second]);
}

Record FuelHistory::api(const Record& current) const {
  std::vector<std::pair<std::string, Record>> rows;
  {
    base::MutexLock g(mu_);
    for (const Entry& e : entries_) {
      if (e.laps.empty()) continue;
      FuelStats s = summary_(e);
      rows.emplace_back(e.updated, Record{{"car", e.car},
                                          {"track", e.track},
                                          {"laps", s.laps},
                                          {"fuel", s.fuel ? Record(*s.fuel) : Record(nullptr)},
                                          {"lap", s.lap ? Record(*s.lap) : Record(nullptr)},
                                          {"updated", e.updated}});
    }
  }
  // Newest first; entries updated at the same time keep their table order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  Record combos = Record::array();
  for (auto& r : rows) combos.push_back(std::move(r.second));
  return {{"combos", std::move(combos)}, {"current", current}};
}

}  // namespace overlay
