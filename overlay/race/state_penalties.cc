// The race model's three penalty paths (game messages come through on_event_), and the
// penalty view of a car. The keeping itself is PenaltyKeeper's.
#include "base/json_read.h"
#include "overlay/race/state.h"

namespace overlay {

void State::flush_penalty_packets_(int idx) {
  auto it = cars_.find(idx);
  const Car* car = it == cars_.end() ? nullptr : &it->second;
  for (const auto& ev : penalties_.take_ready(idx, car, !session_key_.is_null())) on_event_(ev);
}

void State::on_player_penalty(int idx, int code, double seconds) {
  Change g(*this);
  auto it = cars_.find(idx);
  if (it == cars_.end()) return;
  penalties_.shm(it->second, code, seconds, event_id_);
}

void State::set_site_pens(const Record& data) {
  std::optional<PenaltyKeeper::SiteAnswer> answer = PenaltyKeeper::site_answer(data);
  if (!answer) return;
  std::vector<PenaltyKeeper::SiteChange> changes;
  {
    Change g(*this);
    changes = penalties_.store_site(std::move(*answer), cars_);
  }
  // Each change in a hold of its own, its event record pushed right after it.
  for (const auto& c : changes) {
    Change g(*this);
    auto it = cars_.find(c.car);
    const Car* car = c.car >= 0 && it != cars_.end() ? &it->second : nullptr;
    std::string src = base::text(c.item, "src");
    if (src.empty()) src = "site";
    const penalties::PenaltyEvent pe = penalties_.record(
        car, c.item, c.action, penalties_.site_identity(c, event_id_ + 1), src, c.number);
    add_event_(SitePenaltyEvent{
        car ? car->idx : -1, car && car->entry ? car_number(*car->entry) : Record(c.number),
        base::value_or_null(c.item, "src"), penalties::site_text(c.item), pe});
  }
}

Record State::car_penalties(const Car& car, bool include_site) const {
  return car_penalty_view(car, include_site).to_json();
}

CarPenalties State::car_penalty_view(const Car& car, bool include_site) const {
  return penalties_.view(car, include_site);
}

}  // namespace overlay
