// Results at the end of a race or qualifying session. The tables themselves are not built
// yet: build_results_ gives the record with its session data and no rows, and the automatic
// pass changes nothing.
#include "base/json_read.h"
#include "overlay/acc.h"
#include "overlay/state.h"

namespace overlay {

Record State::build_results_(const Record& kind) {
  const std::optional<int> type = session_type_();
  Record k = kind;
  if (k.is_null()) k = type == 10 ? "race" : "qualy";
  std::string session_name = session ? session->type_name.value_or("") : "";
  if (session_name.empty() && type) {
    auto it = acc::SESSION_TYPES.find(static_cast<int>(*type));
    if (it != acc::SESSION_TYPES.end()) session_name = it->second;
  }
  Record briefing;
  {
    base::MutexLock g(shared_mu_);
    briefing = briefing_;
  }
  const Record* ev = base::field(briefing, "event");
  Record rec = {
      {"kind", std::move(k)},    {"track", track.name},
      {"rows", Record::array()}, {"at", clock_.now_wall()},
      {"session", session_name}, {"event", ev ? base::text(*ev, "title") : std::string()}};
  last_results_ = rec;
  return rec;
}

void State::auto_results_() {}

Record State::last_results() const {
  base::MutexLock g(lock_);
  return last_results_;
}

}  // namespace overlay
