// Penalty keeping in the race model: car identities, saving and restoring a car's penalties
// across disconnects and slot changes, and game penalty messages held back until their car is
// known. The parsing of penalty messages and the penalty presentation come with the penalty
// model; until then messages open no table penalty and a row shows no penalty but a DSQ.
#include <algorithm>

#include "base/json_read.h"
#include "base/py.h"
#include "overlay/state.h"

namespace overlay {

namespace {

// The map key of a car identity. Game text may carry bad UTF-8: it is replaced, never thrown
// on, so that an entry update cannot fail in the game thread.
std::string identity_key(const Record& identity) {
  return identity.dump(-1, ' ', false, Record::error_handler_t::replace);
}

}  // namespace

Record State::penalty_identity_(const EntryListCar& entry) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& d : entry.drivers) pairs.emplace_back(d.first, d.last);
  std::sort(pairs.begin(), pairs.end());
  Record names = Record::array();
  for (const auto& [first, last] : pairs) names.push_back(Record::array({first, last}));
  return Record::array(
      {entry.number, entry.model ? Record(*entry.model) : Record(nullptr), std::move(names)});
}

void State::clear_car_penalties_(Car& car) {
  car.pens = Record::array();
  car.pen_dsq = false;
  car.pen_dsq_id.clear();
  car.pen_before_dsq.clear();
  car.shm_penalty = nullptr;
  car.shm_penalty_seen = false;
}

void State::save_car_penalties_(const Car& car) {
  if (!car.entry || car.entry->drivers.empty()) return;
  penalty_saved_[identity_key(penalty_identity_(*car.entry))] = {
      {"pens", car.pens},        {"dsq", car.pen_dsq},
      {"dsqId", car.pen_dsq_id}, {"beforeDsq", car.pen_before_dsq},
      {"shm", car.shm_penalty},  {"shmSeen", car.shm_penalty_seen}};
}

void State::restore_car_penalties_(Car& car) {
  if (penalty_wait_realtime_ || !car.entry) return;
  auto it = penalty_saved_.find(identity_key(penalty_identity_(*car.entry)));
  if (it == penalty_saved_.end()) return;
  const Record saved = std::move(it->second);
  penalty_saved_.erase(it);
  car.pens = saved["pens"].is_array() ? saved["pens"] : Record::array();
  car.pen_dsq = saved["dsq"].get<bool>();
  car.pen_dsq_id = base::text(saved, "dsqId");
  car.pen_before_dsq = base::text(saved, "beforeDsq");
  car.shm_penalty = saved["shm"];
  car.shm_penalty_seen = saved["shmSeen"].get<bool>();
  if (car.pen_dsq) car.dnf = "DQ";
}

void State::flush_penalty_packets_(int idx) {
  auto it = penalty_deferred_.find(idx);
  if (it == penalty_deferred_.end()) return;
  auto car = cars.find(idx);
  if (penalty_wait_realtime_ || car == cars.end() || !car->second.entry || session_key_.is_null()) {
    return;
  }
  std::vector<BroadcastingEvent> waiting = std::move(it->second);
  penalty_deferred_.erase(it);
  for (const auto& ev : waiting) on_event_(ev);
}

Record State::penalty_(Car& car, const BroadcastingEvent& ev) {
  (void)car;
  (void)ev;
  return nullptr;
}

Record State::car_penalties(const Car& car, bool include_site) const {
  return car_penalty_view(car, include_site).to_json();
}

CarPenalties State::car_penalty_view(const Car& car, bool include_site) const {
  // LMU's texts carry no penalty kind: its cars show the game's counter only.
  CarPenalties view;
  std::vector<std::string>& tags = view.pens;
  if (car.u && car.u->is_lmu()) {
    const int64_t n = car.u->penalties.value_or(0);
    if (n == 1) tags.push_back("PEN");
    if (n > 1) tags.push_back("PEN " + std::to_string(n));
  }
  size_t site_items = 0;
  if (include_site && car.entry) {
    auto it = site_pens.find(car.entry->number);
    if (it != site_pens.end() && it->second.is_array()) site_items = it->second.size();
  }
  view.baseline_known = penalty_baseline_known && tags.empty() && site_items < 20;
  if (car.pen_dsq) tags.push_back("DSQ");
  view.dsq = car.pen_dsq;
  return view;
}

}  // namespace overlay

namespace overlay {

void State::on_player_penalty(int idx, int code, double seconds) {
  // The pilot loop hands over the player car's shared-memory penalty (car index, code,
  // seconds) on every live packet. Reading the code into a penalty record, with the events it
  // raises, belongs to the penalty model; until it joins, the hand-off keeps nothing.
  (void)idx;
  (void)code;
  (void)seconds;
}

}  // namespace overlay
