#include "overlay/pilot/fuel_history.h"

#include <algorithm>

#include "base/file.h"
#include "base/json_parse.h"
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

void FuelHistory::add(const std::string& car, const std::string& track, double fuel,
                      std::optional<int64_t> ms) {
  if (car.empty() || track.empty()) return;
  base::MutexLock w(write_mu_);
  // A pilot server on another port may share the data folder: the lap goes over what it saved.
  auto change = file_.change();
  std::string text;
  {
    base::MutexLock g(mu_);
    if (change.theirs()) {
      auto combos = change.theirs()->find("combos");
      if (combos != change.theirs()->end() && combos->is_array()) take_(*combos);
    }
    const std::string key = key_of(car, track);
    auto it = index_.find(key);
    if (it == index_.end()) {
      it = index_.emplace(key, entries_.size()).first;
      entries_.push_back(Entry{car, track, "", {}});
    }
    Entry& e = entries_[it->second];
    const std::string now = base::format_local_time(clock_.now_wall(), "%Y-%m-%dT%H:%M:%S");
    e.updated = now;
    e.laps.push_back({{"fuel", base::py::round(fuel, 3)},
                      {"ms", ms ? Record(*ms) : Record(nullptr)},
                      {"at", now}});
    if (e.laps.size() > static_cast<size_t>(MAX_LAPS))
      e.laps.erase(e.laps.begin(), e.laps.end() - MAX_LAPS);
    text = serialise_();
  }
  base::Status st = change.write(text);
  if (!st) log_("История расхода не сохранена: " + st.error());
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
