/*
 * Turns three sources of penalty news (game messages, the shared-memory code and race-direction
 * lists) into per-car penalty state and a bounded log of events. A message that cannot be handled
 * yet goes through defer() and comes back from take_ready() before message() parses it; shm()
 * compares each code with the one before, and store_site() compares whole answers by item id.
 * message() and shm() log through record(), while store_site() only returns its changes. save()
 * and restore() carry a car's state over a disconnect, and new_session() raises the epoch that
 * separates the identities of one session from the next.
 */
#include "overlay/race/penalty_keeper.h"

#include <algorithm>

#include "base/json_read.h"
#include "base/py.h"
#include "base/utf8.h"
#include "overlay/race/state.h"

namespace overlay {

namespace {

// The map key of a car identity. Game text may carry bad UTF-8: it is replaced, never thrown
// on, so that an entry update cannot fail in the game thread.
std::string identity_key(const Record& identity) {
  return identity.dump(-1, ' ', false, Record::error_handler_t::replace);
}

// The records of before that after no longer holds, compared by value.
penalties::PenaltyRecords lifted(const penalties::PenaltyRecords& before,
                                 const penalties::PenaltyRecords& after) {
  // A record whose fields changed counts as lifted too, because its old value is no longer found
  // in after.
  penalties::PenaltyRecords out;
  for (const auto& r : before) {
    if (std::find(after.begin(), after.end(), r) == after.end()) out.push_back(r);
  }
  return out;
}

// The empty text is refused as well, so that site_answer() can hand an accepted key to std::stoll,
// which throws when there are no digits.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---- Reads ----

const Record* PenaltyKeeper::site_items(std::optional<int64_t> number) const {
  // The pointer returned leads into site_pens_, so it must not be kept across store_site() or
  // new_session(), which replace or clear that list.
  if (!number) return nullptr;
  for (const auto& [n, items] : site_pens_) {
    if (n == *number) return &items;
  }
  return nullptr;
}

bool PenaltyKeeper::site_dsq(std::optional<int64_t> number) const {
  const Record* items = site_items(number);
  if (!items) return false;
  return std::any_of(items->begin(), items->end(),
                     [](const Record& x) { return base::text(x, "kind") == "dsq"; });
}

// Counts events, not cars: defer() holds this sum over all cars against PENALTY_DEFERRED_MAX.
size_t PenaltyKeeper::deferred() const {
  size_t n = 0;
  for (const auto& [idx, evs] : deferred_) n += evs.size();
  return n;
}

penalties::Presentation PenaltyKeeper::view(const Car& car, bool include_site) const {
  std::vector<std::string> lmu;
  Record list = Record::array();
  if (car.u && car.u->is_lmu()) {
    // LMU's texts carry no penalty kind: its cars show the game's counter only.
    const int64_t n = car.u->penalties.value_or(0);
    // A counter of 1 gives "PEN", 3 gives "PEN 3", and 0 or an absent counter gives no text.
    if (n == 1) lmu.push_back("PEN");
    if (n > 1) lmu.push_back("PEN " + std::to_string(n));
  } else {
    list = penalties::to_json(car.pens);
    const Record& shm = car.shm_penalty;
    const std::string kind = base::text(shm, "kind");
    if (kind == "dt" || kind == "sg") {
      const std::vector<std::string> tags = penalties::labels(car.pens);
      // The shared-memory penalty is added only when no kept record has the same label; otherwise
      // one drive-through told by both sources would be listed twice.
      if (std::find(tags.begin(), tags.end(), base::text(shm, "label")) == tags.end()) {
        Record x = shm;
        x["id"] = "shm-current";
        x["src"] = "shm";
        list.push_back(std::move(x));
      }
    } else if (kind == "time") {
      int64_t total = 0;
      // Shared memory gives one sum for time penalties, so it is compared with the sum of the
      // message records. With records of 5 s and 5 s and a shared-memory value of 15 s, one extra
      // item of 5 s is added.
      for (const penalties::PenaltyRecord& r : car.pens) {
        if (r.kind == "time") total += r.sec;
      }
      const int64_t sec = base::whole(shm, "sec").value_or(0);
      const Record* ak = base::field(shm, "amountKnown");
      if (sec > total) {
        // Only what the game's messages have not told yet.
        Record x = shm;
        x["sec"] = sec - total;
        x["label"] = penalties::label("time", sec - total);
        x["id"] = "shm-time";
        x["src"] = "shm";
        list.push_back(std::move(x));
      } else if (ak && ak->is_boolean() && !ak->get<bool>()) {
        // The records already cover the known seconds, but amountKnown is explicitly false, so the
        // item is still listed under an id of its own. A missing or non-boolean amountKnown adds
        // nothing.
        Record x = shm;
        x["id"] = "shm-time-unknown";
        list.push_back(std::move(x));
      }
    }
  }
  const Record* site =
      include_site && car.entry ? site_items(whole_car_number(*car.entry)) : nullptr;
  return penalties::presentation(list, site ? *site : Record(nullptr), lmu, car.pen_dsq,
                                 baseline_known_);
}

// ---- Car identity ----

Record PenaltyKeeper::identity(const EntryListCar& entry) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& d : entry.drivers) pairs.emplace_back(d.first, d.last);
  // Sorted so that the same crew gives the same identity in whatever order the entry lists its
  // drivers.
  std::sort(pairs.begin(), pairs.end());
  Record names = Record::array();
  for (const auto& [first, last] : pairs) names.push_back(Record::array({first, last}));
  return Record::array(
      {car_number(entry), entry.model ? Record(*entry.model) : Record(nullptr), std::move(names)});
}

// Leaves car.dnf as it is: a caller that drops a disqualification must also reset that field, as
// entry_changing() does.
void PenaltyKeeper::clear_car(Car& car) {
  car.pens.clear();
  car.pen_dsq = false;
  car.pen_dsq_id.clear();
  car.pen_before_dsq = Retirement::running;
  car.shm_penalty = nullptr;
  car.shm_penalty_seen = false;
}

void PenaltyKeeper::save(const Car& car) {
  // Without an entry there is no identity to save under, and without drivers the key would rest on
  // number and model alone. A second save of the same identity replaces the first.
  if (!car.entry || car.entry->drivers.empty()) return;
  saved_[identity_key(identity(*car.entry))] =
      Saved{car.pens,           car.pen_dsq,     car.pen_dsq_id,
            car.pen_before_dsq, car.shm_penalty, car.shm_penalty_seen};
}

void PenaltyKeeper::restore(Car& car) {
  // Nothing saved, nothing to restore: every realtime update asks for every car, so the
  // common case must not build the car's identity.
  if (saved_.empty() || wait_realtime_ || !car.entry) return;
  auto it = saved_.find(identity_key(identity(*car.entry)));
  if (it == saved_.end()) return;
  // Moved out and erased, so that a saved state is given back once and later updates cannot put
  // old penalties over newer ones.
  Saved saved = std::move(it->second);
  saved_.erase(it);
  car.pens = std::move(saved.pens);
  car.pen_dsq = saved.dsq;
  car.pen_dsq_id = std::move(saved.dsq_id);
  car.pen_before_dsq = saved.before_dsq;
  car.shm_penalty = std::move(saved.shm);
  car.shm_penalty_seen = saved.shm_seen;
  // The retirement state is not part of Saved, so the disqualification has to be set on the car
  // again; pen_before_dsq still holds what to return to when it is lifted.
  if (car.pen_dsq) car.dnf = Retirement::dq;
}

void PenaltyKeeper::entry_changing(Car& car, const EntryListCar& next) {
  // Compares the car's present entry with the next one, so it must run before the entry is
  // overwritten. The old state is cleared, not saved: a caller that wants to keep it calls save()
  // first.
  if (!car.entry || identity(*car.entry) == identity(next)) return;
  clear_car(car);
  if (car.dnf == Retirement::dq) car.dnf = Retirement::running;
}

// ---- Session lifecycle ----

bool PenaltyKeeper::rollback(const RealtimeUpdate& u) const {
  // Must be asked before realtime() takes in the same record, since that overwrites last_clock_.
  // After a clock of 50000, a value of 48900 is a rollback and 49000 is not; replay records never
  // count.
  return !u.replay && last_clock_ && u.session_time < *last_clock_ - 1000.0;
}

void PenaltyKeeper::new_session(std::map<int, Car>& cars, bool baseline_candidate) {
  // Read before deferred_ is cleared below, because the baseline decision at the end depends on
  // whether messages were waiting.
  were_waiting_ = !deferred_.empty();
  ++epoch_;
  seen_.clear();
  seen_order_.clear();
  saved_.clear();
  deferred_.clear();
  events_.clear();
  last_clock_.reset();
  site_pens_.clear();
  // Having no id set, rather than an empty one, makes store_site() take the next answer silently.
  // With an empty set, every penalty in that answer would be reported as new if the event id had
  // stayed the same.
  site_ids_.reset();
  for (auto& [idx, car] : cars) clear_car(car);
  baseline_known_ = baseline_candidate && !were_waiting_;
}

void PenaltyKeeper::realtime(const RealtimeUpdate& u, std::map<int, Car>& cars) {
  if (!u.replay) last_clock_ = u.session_time;
  // Has to come before the loop, since restore() gives nothing back while this flag is set. A
  // replay record lifts the flag too, but leaves the live clock alone.
  wait_realtime_ = false;
  if (saved_.empty()) return;
  for (auto& [idx, car] : cars) restore(car);
}

void PenaltyKeeper::disconnect(const std::map<int, Car>& cars) {
  // Stays false until new_session() decides it anew; a reconnect within the session does not bring
  // it back.
  baseline_known_ = false;
  for (const auto& [idx, car] : cars) save(car);
  wait_realtime_ = true;
}

// ---- Game messages ----

bool PenaltyKeeper::defer(const BroadcastingEvent& ev, const Car* car, bool have_session) {
  // False tells the caller to handle the event now. Events of other types and those with a
  // negative car index are never held here.
  if (ev.type != "penalty" || ev.car < 0) return false;
  if (!wait_realtime_ && car && car->entry && have_session) return false;
  // Above the limit the event is dropped, yet the result is still true, so the caller does not go
  // on to handle it without its car.
  if (deferred() < PENALTY_DEFERRED_MAX) deferred_[ev.car].push_back(ev);
  return true;
}

std::vector<BroadcastingEvent> PenaltyKeeper::take_ready(int idx, const Car* car,
                                                         bool have_session) {
  auto it = deferred_.find(idx);
  // The same conditions as in defer(), turned round: an event leaves the queue only when defer()
  // would no longer hold it.
  if (it == deferred_.end() || wait_realtime_ || !car || !car->entry || !have_session) return {};
  std::vector<BroadcastingEvent> out = std::move(it->second);
  deferred_.erase(it);
  return out;
}

std::vector<int> PenaltyKeeper::deferred_cars() const {
  // A copy of the indices, so that a caller can loop over it while take_ready() erases entries
  // from deferred_.
  std::vector<int> ids;
  ids.reserve(deferred_.size());
  for (const auto& [idx, evs] : deferred_) ids.push_back(idx);
  return ids;
}

PenaltyKeeper::MessageResult PenaltyKeeper::message(Car& car, const BroadcastingEvent& ev) {
  const std::string msg = base::utf8_replace_invalid(ev.msg);
  Record p = penalties::parse(msg);
  // A text that is no penalty gives an empty result before its identity is remembered, so it takes
  // no place in seen_.
  if (p.is_null()) return {};
  // The stamp of a game message is its time: neither game gives an event an id of its own
  // (a BroadcastingEvent is type, text, time and car), and the time is always set.
  const std::string ident = penalties::message_identity(epoch_, car.idx, Record(ev.time_ms), msg);
  if (seen_.count(ident)) return {true, std::nullopt};
  seen_.insert(ident);
  seen_order_.push_back(ident);
  // seen_ and seen_order_ hold the same identities and must change together. The 4097th identity
  // pushes out the first, after which that old message would count as new again.
  while (seen_order_.size() > PENALTY_SEEN_MAX) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }

  p["id"] = ident;
  p["src"] = "acc";
  const std::string kind = base::text(p, "kind");
  const std::string of = base::text(p, "of");
  const penalties::PenaltyRecords previous = car.pens;
  std::optional<penalties::PenaltyEvent> last;
  // A repeated disqualification must not enter here: pen_before_dsq would become dq itself, and
  // lifting the penalty could no longer return the car to its former state.
  if (kind == "dsq" && !car.pen_dsq) {
    car.pen_before_dsq = car.dnf;
    car.pen_dsq_id = ident;
    car.dnf = Retirement::dq;
    car.pen_dsq = true;
    Record item = p;
    item["why"] = penalties::reason(msg);
    last = record(&car, item, "dsq", ident);
  }
  if (kind == "clear" && car.pen_dsq && (of.empty() || of == "dsq")) {
    // Recorded before the fields are reset, because the event carries pen_dsq_id. A clear message
    // that names another kind of penalty leaves the disqualification standing.
    last = record(&car, Record{{"id", car.pen_dsq_id}, {"kind", "dsq"}}, "cleared", ident);
    car.dnf = car.pen_before_dsq;
    car.pen_dsq = false;
    car.pen_dsq_id.clear();
    car.pen_before_dsq = Retirement::running;
  }
  car.pens = penalties::apply(previous, p, clock_.now_mono(), msg);
  if (kind == "clear" || kind == "served") {
    const penalties::PenaltyRecords gone = lifted(previous, car.pens);
    // One message can lift several records, so the position is added to the identity: two lifted
    // records end in ":0" and ":1" and stay distinct events.
    for (size_t i = 0; i < gone.size(); ++i) {
      last = record(&car, gone[i].to_json(), kind == "served" ? "served" : "cleared",
                    ident + ":" + std::to_string(i));
    }
  } else if (kind != "dsq" && !car.pens.empty()) {
    last = record(&car, car.pens.back().to_json(), "issued", ident);
  }
  // Only the last event is returned, though all are in the log: a clear that lifts a
  // disqualification and two records logs three and returns the third.
  return {false, std::move(last)};
}

// ---- Shared memory ----

void PenaltyKeeper::shm(Car& car, int code, double seconds, int64_t event_id) {
  if (car.u && car.u->is_lmu()) return;
  const Record old = car.shm_penalty;
  const bool seen_before = car.shm_penalty_seen;
  Record current = penalties::from_shm(code, seconds);
  // Counts changes of the reading, not readings, so a disqualification that goes and comes back
  // within one session gets a new number in its identity.
  if (current != old) ++shm_seq_;
  car.shm_penalty = current;
  car.shm_penalty_seen = true;

  const std::string old_kind = base::text(old, "kind");
  const std::string cur_kind = base::text(current, "kind");
  // The seconds count as well as the kind: a stop-and-go that changes from 10 s to 20 s is a new
  // obligation, and the 10 s one is resolved.
  const auto same_obligation = [&] {
    return cur_kind == old_kind &&
           base::value_or_null(current, "sec") == base::value_or_null(old, "sec");
  };
  if ((old_kind == "dt" || old_kind == "sg") && (current.is_null() || !same_obligation())) {
    // The code alone cannot tell a served penalty from a cancelled one: "cleared".
    const penalties::PenaltyRecords before = car.pens;
    car.pens = penalties::resolve(
        before, Record{{"of", old_kind}, {"sec", base::value_or_null(old, "sec")}});
    // Only records that resolve() took away are logged. If no message record matched the old code,
    // nothing is logged here.
    for (const penalties::PenaltyRecord& r : lifted(before, car.pens)) {
      const std::string ident = "shm-resolved:" + std::to_string(epoch_) + ":" +
                                base::py::str_or_dump(r.id ? Record(*r.id) : Record(nullptr)) +
                                ":" + std::to_string(event_id);
      record(&car, r.to_json(), "cleared", ident, "shm");
    }
  }
  if (cur_kind == "dsq" && !car.pen_dsq) {
    car.pen_before_dsq = car.dnf;
    car.pen_dsq = true;
    car.dnf = Retirement::dq;
    car.pen_dsq_id = "shm-dsq:" + std::to_string(epoch_) + ":" + std::to_string(car.idx) + ":" +
                     std::to_string(shm_seq_);
    // A DSQ already there at the first reading takes effect without an event.
    if (seen_before) {
      Record item = current;
      item["id"] = car.pen_dsq_id;
      record(&car, item, "dsq", car.pen_dsq_id, "shm");
    }
  } else if (old_kind == "dsq" && cur_kind != "dsq" && car.pen_dsq) {
    record(&car, Record{{"kind", "dsq"}, {"id", car.pen_dsq_id}}, "cleared",
           car.pen_dsq_id + ":cleared", "shm");
    car.dnf = car.pen_before_dsq;
    car.pen_dsq = false;
    car.pen_dsq_id.clear();
    car.pen_before_dsq = Retirement::running;
  }
}

// ---- Race direction ----

std::optional<PenaltyKeeper::SiteAnswer> PenaltyKeeper::site_answer(const Record& data) {
  // None means that data is no usable answer. An empty cars object is a valid one, and storing it
  // reports the items held before as cleared when the event is the same.
  const Record* cars = base::field(data, "cars");
  if (!cars || !cars->is_object()) return std::nullopt;
  SiteAnswer out;
  if (const Record* ev = base::field(data, "event"); ev && ev->is_object()) {
    out.event = base::value_or_null(*ev, "id");
  }
  size_t taken = 0;
  for (const auto& [key, list] : cars->items()) {
    // Counts every key looked at, also those skipped below, so that a long list of unusable keys
    // ends the loop as well.
    if (taken++ >= SITE_CARS_MAX) break;
    // Longer keys are no car number a game can carry.
    if (!all_digits(key) || key.size() > 12 || !list.is_array()) continue;
    Record items = Record::array();
    for (const auto& x : list) {
      if (!x.is_object() || !penalties::is_site_kind(base::text(x, "kind"))) continue;
      const Record* id = base::field(x, "id");
      // A text id is required here because store_site() and site_identity() read it with
      // get<std::string>(), which throws on another type.
      if (!id || !id->is_string()) continue;
      items.push_back(x);
    }
    if (items.empty()) continue;
    // Drops from the front to keep the end of the list: with a limit of 20, a list of 23 items
    // loses its first 3.
    if (items.size() > penalties::PEN_LIST_MAX) {
      items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(
                                                     items.size() - penalties::PEN_LIST_MAX));
    }
    // At most 12 digits always fit an int64_t. Keys such as "7" and "07" give the same number, and
    // the one read later replaces the list.
    const int64_t number = std::stoll(key);
    auto same = std::find_if(out.cars.begin(), out.cars.end(),
                             [&](const auto& e) { return e.first == number; });
    if (same != out.cars.end()) {
      same->second = std::move(items);
    } else {
      out.cars.emplace_back(number, std::move(items));
    }
  }
  return out;
}

std::vector<PenaltyKeeper::SiteChange> PenaltyKeeper::store_site(SiteAnswer answer,
                                                                 const std::map<int, Car>& cars) {
  // Collected before the answer is moved into site_pens_ below. The set spans all cars, so an item
  // that only moves to another number is neither new nor gone.
  std::set<std::string> ids;
  for (const auto& [number, items] : answer.cars) {
    for (const auto& x : items) ids.insert(x["id"].get<std::string>());
  }
  std::map<int64_t, int> by_number;  // a later car with the same number wins
  for (const auto& [idx, car] : cars) {
    if (!car.entry) continue;
    if (const std::optional<int64_t> n = whole_car_number(*car.entry)) by_number[*n] = idx;
  }
  const auto car_of = [&](int64_t number) {
    auto it = by_number.find(number);
    return it == by_number.end() ? -1 : it->second;
  };
  std::vector<SiteChange> changes;
  // The first answer of a session or of another event holds old penalties: taken silently.
  const bool fresh = site_ids_.has_value() && answer.event == site_pens_ev_;
  if (fresh) {
    for (const auto& [number, items] : answer.cars) {
      for (const auto& x : items) {
        if (site_ids_->count(x["id"].get<std::string>())) continue;
        changes.push_back(
            {x, base::text(x, "kind") == "dsq" ? "dsq" : "issued", number, car_of(number)});
      }
    }
    // Walks the lists of the previous answer, so it must run before site_pens_ is replaced.
    for (const auto& [number, items] : site_pens_) {
      for (const auto& x : items) {
        if (ids.count(x["id"].get<std::string>())) continue;
        changes.push_back({x, "cleared", number, car_of(number)});
      }
    }
  }
  site_pens_ = std::move(answer.cars);
  site_pens_ev_ = std::move(answer.event);
  site_ids_ = std::move(ids);
  return changes;
}

std::string PenaltyKeeper::site_identity(const SiteChange& c, int64_t next_event_id) const {
  // Uses the stored event id, so it belongs after store_site() for the same answer. "dsq" and
  // "issued" share one word, and next_event_id keeps an item apart that is issued, cleared and
  // issued again.
  return "site:" + base::py::str_or_dump(site_pens_ev_) + ":" + c.item["id"].get<std::string>() +
         ":" + (c.action == "cleared" ? "cleared" : "issued") + ":" + std::to_string(next_event_id);
}

// ---- Recording ----

penalties::PenaltyEvent PenaltyKeeper::record(const Car* car, const Record& item,
                                              const std::string& action, const std::string& ident,
                                              const std::string& source, const Record& number) {
  penalties::PenaltyEvent e =
      penalties::penalty_event(item, action, ident, source, clock_.now_wall());
  penalties::PenaltyEvent::CarOf of;
  of.car = car ? car->idx : -1;
  // The entry's own number wins; the number argument counts only when there is no car or it has no
  // entry.
  of.number = car && car->entry ? car_number(*car->entry) : number;
  std::string name, first;
  if (car && car->entry && !car->entry->drivers.empty()) {
    const auto& drivers = car->entry->drivers;
    int64_t d = car->u ? car->u->driver_idx : 0;
    // An index outside the driver list falls back to the first driver: with two drivers, index 5
    // becomes 0.
    if (d < 0 || d >= static_cast<int64_t>(drivers.size())) d = 0;
    name = drivers[static_cast<size_t>(d)].last;
    first = drivers[static_cast<size_t>(d)].first;
  }
  of.name = base::utf8_replace_invalid(name);
  of.first = base::utf8_replace_invalid(first);
  e.car = std::move(of);
  events_.push_back(e);
  while (events_.size() > PENALTY_EVENTS_MAX) events_.pop_front();
  return e;
}

}  // namespace overlay
