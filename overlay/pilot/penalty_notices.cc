/*
 * Turns penalty states into short-lived toasts, a bounded event log and a JSON view for the page.
 * Tracker compares each game code, penalty time and label list with the previous one, while
 * SitePens compares lists of site penalties by id; in both, a difference goes through say_(),
 * which replaces the single toast and may log an event. The view() methods drop an expired toast,
 * then build badges and a summary from the current state. No lock is taken here, so calls on one
 * object must not overlap.
 */
#include "overlay/pilot/penalty_notices.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/json_read.h"
#include "base/py.h"
#include "overlay/race/penalties.h"

namespace overlay::penalties {

namespace {

std::string kind_of(const Record& r) { return r.is_object() ? base::text(r, "kind") : ""; }

std::string text_of(const Record& r, const char* key) {
  const Record* v = r.is_object() ? base::field(r, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : "";
}

// Takes the Record by value, so with(current_, ...) changes a copy and leaves the tracker's state
// alone.
Record with(Record r, const char* key, Record value) {
  r[key] = std::move(value);
  return r;
}

void keep_last(std::deque<Record>& events, Record ev) {
  events.push_back(std::move(ev));
  while (events.size() > NOTICE_EVENTS_KEPT) events.pop_front();
}

Record last_events(const std::deque<Record>& events) {
  Record out = Record::array();
  const size_t from = events.size() > NOTICE_EVENTS_SHOWN ? events.size() - NOTICE_EVENTS_SHOWN : 0;
  for (size_t i = from; i < events.size(); ++i) out.push_back(events[i]);
  return out;
}

Record as_array(const std::vector<Record>& items) {
  Record out = Record::array();
  for (const Record& r : items) out.push_back(r);
  return out;
}

// A "+N s" label's N ("+12s" gives 12), or none.
std::optional<int64_t> plus_seconds(const std::string& label) {
  if (label.size() < 3 || label.front() != '+' || label.back() != 's') return std::nullopt;
  int64_t n = 0;
  for (size_t i = 1; i + 1 < label.size(); ++i) {
    const char c = label[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before each multiplication: n is at most 1000000000 here, so it can't pass
    // 10000000009 and int64_t never overflows.
    if (n > 1000000000) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Gives the page a fixed set of keys and leaves out the internal "until"; no toast stays null.
Record toast_view(const Record& toast, bool with_src) {
  if (toast.is_null()) return nullptr;
  Record out = Record::object();
  for (const char* key : {"id", "kind", "sec", "label", "reason"})
    out[key] = base::value_or_null(toast, key);
  if (with_src) out["src"] = base::value_or_null(toast, "src");
  return out;
}

}  // namespace

// ---- Tracker ---------------------------------------------------------------------------------

void Tracker::say_(Record notice, double now, bool emit, const std::string& action,
                   const Record& event_item, const std::string& source) {
  // The toast is replaced even when emit is false; only the event log stays silent then.
  ++seq_;
  toast_ = std::move(notice);
  toast_["id"] = seq_;
  toast_["until"] = now + TOAST_S;
  if (!emit) return;
  // The event describes event_item when one is given, so the log can hold a different amount or
  // the penalty that ended while the toast shows the notice.
  const Record& item = event_item.is_null() ? toast_ : event_item;
  const std::string act = !action.empty() ? action : kind_of(item) == "dsq" ? "dsq" : "issued";
  // With source "acc", generation 2 and sequence 7 the identity is "acc:2:7".
  const std::string ident = source + ":" + std::to_string(generation_) + ":" + std::to_string(seq_);
  keep_last(events_, penalty_event(item, act, ident, source, clock_.now_wall()).to_json());
}

void Tracker::update(int code, double ptime, double now) {
  // A NaN would make the comparisons below false and stay in ptime_ as the baseline for the next
  // call.
  if (!std::isfinite(ptime)) ptime = 0.0;
  if (code != code_) {
    Record p = from_shm(code, ptime);
    if (!p.is_null()) {
      // The first update after a reset shows a toast but logs nothing, since the penalty may be an
      // old one. A time penalty is also not logged once update_bc() has a total, because that
      // method logs the increases itself.
      const bool emit = initialized_ && !(kind_of(p) == "time" && bc_time_);
      const std::string kind = kind_of(p);
      say_(p, now, emit);
      pending_ = kind == "dt" || kind == "sg" ? p : Record(nullptr);
    } else if (!pending_.is_null()) {
      say_({{"kind", "served"},
            {"sec", 0},
            {"label", text_of(pending_, "label")},
            {"reason", "отбыт или снят ACC"}},
           now, true, "cleared", pending_);
      // Cleared only after say_(), which reads pending_ by reference as the event's item.
      pending_ = nullptr;
    } else if (kind_of(current_) == "dsq") {
      // current_ still holds the previous call's penalty here, as it is refreshed only at the end;
      // that is how a lifted disqualification is noticed.
      say_({{"kind", "cleared"}, {"label", "DSQ"}, {"reason", "дисквалификация снята ACC"}}, now,
           true, "cleared", current_);
    }
    code_ = code;
  } else if (std::find(SHM_TIME_.begin(), SHM_TIME_.end(), code) != SHM_TIME_.end() &&
             ptime > ptime_ + 0.5 && ptime > 0 && ptime <= 600) {
    // Under an unchanged code the time can still grow. From 5 to 15 the event gets the added 10
    // seconds, while the toast is built from the full 15. The comparison is with the previous
    // call, so a rise of 0.5 or less is absorbed into ptime_ unannounced.
    const Record item = {{"kind", "time"},
                         {"sec", base::py::round_int(ptime - ptime_)},
                         {"reason", "штраф ко времени"}};
    say_(from_shm(code, ptime), now, !bc_time_, "", item);
  }
  ptime_ = ptime;
  current_ = from_shm(code, ptime);
  initialized_ = true;
}

void Tracker::update_bc(const std::vector<std::string>& labels, double now) {
  // Only "+N s" labels count towards the total. Going from "+5s" to "+5s", "+10s" raises it from 5
  // to 15 and announces "+10s". Even an empty first list sets bc_time_ to 0, and from then on
  // update() leaves the logging of time penalties to this method.
  int64_t total = 0;
  for (const std::string& l : labels)
    if (auto n = plus_seconds(l)) total += *n;
  if (bc_time_ && total > *bc_time_) {
    const int64_t d = total - *bc_time_;
    say_({{"kind", "time"},
          {"sec", d},
          {"label", "+" + std::to_string(d) + "s"},
          {"reason", "штраф ко времени"}},
         now, true, "", nullptr, "acc");
  }
  bc_time_ = total;  // the first total is a silent baseline; a fall lowers it silently
}

void Tracker::reset() {
  ++generation_;  // and seq_ carries over: identities never repeat within the process
  code_ = 0;
  ptime_ = 0.0;
  bc_time_.reset();
  pending_ = nullptr;
  toast_ = nullptr;
  current_ = nullptr;
  events_.clear();
  // Makes the next update() a baseline again, so a code already set at that point isn't logged as
  // newly issued.
  initialized_ = false;
}

Record Tracker::view(double now, const std::optional<std::vector<std::string>>& bc_labels,
                     const Record& bc_items, const Record& site_items, bool baseline_known) {
  if (!toast_.is_null() && now > toast_.value("until", 0.0)) toast_ = nullptr;

  std::vector<std::string> badges;
  if (bc_labels)
    for (const std::string& l : *bc_labels)
      if (!l.empty()) badges.push_back(l);
  const std::string pk = kind_of(pending_);
  if (pk == "dt" || pk == "sg") {
    const std::string pl = text_of(pending_, "label");
    // The pending penalty goes in front unless already listed, so the cut to NOTICE_BADGES drops
    // later badges first.
    if (std::find(badges.begin(), badges.end(), pl) == badges.end())
      badges.insert(badges.begin(), pl);
  }
  if (badges.size() > NOTICE_BADGES) badges.resize(NOTICE_BADGES);

  std::vector<Record> shown = items_(bc_items.is_array() ? bc_items : Record(nullptr), nullptr);
  // Labels are only a fallback for missing items: an empty bc_items array still means a known,
  // empty list. The label's index makes each id distinct within this view.
  if (bc_items.is_null() && bc_labels) {
    for (size_t i = 0; i < bc_labels->size(); ++i) {
      Record p = parse((*bc_labels)[i]);
      const std::string k = kind_of(p);
      if (p.is_null() || k == "clear" || k == "served") continue;
      for (Record& r :
           items_(Record::array({with(p, "id", "bc-label:" + std::to_string(i))}), nullptr))
        shown.push_back(std::move(r));
    }
  }
  const auto add = [&](Record r) {
    for (Record& d : items_(Record::array({std::move(r)}), nullptr)) shown.push_back(std::move(d));
  };
  const std::string ck = kind_of(current_);
  if (ck == "dt" || ck == "sg") {
    const std::string cl = text_of(current_, "label");
    const bool listed = std::any_of(shown.begin(), shown.end(),
                                    [&](const Record& b) { return text_of(b, "label") == cl; });
    if (!listed) add(with(with(current_, "id", "shm-current"), "src", "shm"));
  } else if (ck == "time") {
    // Adds only the part of the time that the listed items don't explain: with a current 15 and 10
    // already shown, the remainder item has 5. Adding the full value would count the same seconds
    // twice.
    int64_t observed = 0;
    for (const Record& b : shown)
      if (kind_of(b) == "time") observed += base::whole(b, "seconds").value_or(0);
    const std::optional<int64_t> value = seconds_(base::value_or_null(current_, "sec"));
    const Record* ak = base::field(current_, "amountKnown");
    if (value && *value > observed) {
      add({{"kind", "time"},
           {"sec", *value - observed},
           {"src", "shm"},
           {"id", "shm-time-remainder"}});
    } else if (ak && ak->is_boolean() && !ak->get<bool>()) {
      add(with(with(current_, "id", "shm-unknown-time"), "src", "shm"));
    }
  } else if (ck == "unknown") {
    add(with(with(current_, "id", "shm-unknown"), "src", "shm"));
  }

  const std::vector<Record> merged =
      items_(as_array(shown), site_items.is_array() ? site_items : Record(nullptr));
  const size_t site_n = site_items.is_array() ? site_items.size() : 0;
  // The baseline flag drops to false once the site list holds PEN_LIST_MAX items; SitePens::view()
  // applies the same limit.
  const PenaltyState state = summary(merged, ck == "dsq", baseline_known && site_n < PEN_LIST_MAX);

  Record out = Record::object();
  out["toast"] = toast_view(toast_, false);
  out["badges"] = badges;
  // This flag follows the current code alone, while is_dsq below comes from the summary of all
  // merged items.
  out["dsq"] = ck == "dsq";
  out["penaltyState"] = state.to_json();
  out["penaltyEvents"] = last_events(events_);
  out["pendingPenaltySeconds"] = state.seconds ? Record(*state.seconds) : Record(nullptr);
  out["pendingPenaltyTypes"] = state.types;
  out["is_dsq"] = state.dsq;
  return out;
}

// ---- SitePens --------------------------------------------------------------------------------

void SitePens::say_(const Record& item, double now, const std::string& action,
                    const Record& event_item) {
  ++seq_;
  std::string src = text_of(item, "src");
  // The default covers items without a source as well as the null "src" that update() passes for a
  // removed penalty.
  if (src.empty()) src = "site";
  toast_ = {{"kind", base::value_or_null(item, "kind")},
            {"sec", seconds_(base::value_or_null(item, "sec")).value_or(0)},
            {"label", text_of(item, "label")},
            {"reason", text_of(item, "reason")},
            {"src", src},
            {"id", "s" + std::to_string(seq_)},
            {"until", now + TOAST_S}};
  // An absent event id stands as "-" in the identity.
  std::string ev = event_.is_string()   ? event_.get<std::string>()
                   : event_.is_number() ? event_.dump()
                                        : "-";
  // The event id is part of the identity: event 42 and sequence 3 give "site:42:3". update() must
  // therefore set event_ before it calls this.
  const std::string ident = "site:" + ev + ":" + std::to_string(seq_);
  keep_last(events_, penalty_event(event_item.is_null() ? item : event_item, action, ident, src,
                                   clock_.now_wall())
                         .to_json());
}

void SitePens::update(const Record& me, double now) {
  if (!me.is_object()) {
    // Without a valid record everything but seq_ is forgotten, so the next list counts as a first
    // one and its missing items aren't reported as lifted.
    items_.reset();
    event_ = nullptr;
    toast_ = nullptr;
    events_.clear();
    return;
  }
  const Record ev = base::value_or_null(me, "event_id");
  std::vector<Record> list;
  if (const Record* pens = base::field(me, "penalties"); pens && pens->is_array()) {
    for (const Record& x : *pens) {
      if (!x.is_object()) continue;
      const Record* id = base::field(x, "id");
      // Every kept item has a string id, which the h["id"] lookups on const Records here and below
      // rely on.
      if (!id || !id->is_string() || !is_site_kind(kind_of(x))) continue;
      // A repeated id keeps its first position but takes the later content, so one penalty can't
      // be announced or summed twice.
      auto same =
          std::find_if(list.begin(), list.end(), [&](const Record& h) { return h["id"] == *id; });
      if (same != list.end())
        *same = x;
      else
        list.push_back(x);
    }
  }
  const auto action_of = [](const Record& item) {
    return kind_of(item) == "dsq" ? std::string("dsq") : std::string("issued");
  };
  // A first list or a changed event id starts a new baseline; comparing across events would report
  // the old event's penalties as lifted.
  if (!items_ || ev != event_) {
    event_ = ev;
    items_ = list;
    toast_ = nullptr;
    events_.clear();
    const Record* fresh = nullptr;
    for (const Record& x : list) {
      const Record* age = base::field(x, "age_s");
      // The last fresh item in list order wins, so at most one is announced. The pointer refers
      // into list, which is why items_ got a copy rather than a move.
      if (age && age->is_number() && age->get<double>() <= FRESH_FIRST_S) fresh = &x;
    }
    // Older items of a first list show as badges but are never announced.
    if (fresh) say_(*fresh, now, action_of(*fresh));
    return;
  }
  const auto held = [](const std::vector<Record>& in, const Record& id) {
    return std::any_of(in.begin(), in.end(), [&](const Record& h) { return h["id"] == id; });
  };
  // Only ids are compared: an item whose content changed under the same id is stored but not
  // announced. When several differences arrive together each is logged, but the toast shows the
  // last, and removals come after additions.
  for (const Record& x : list)
    if (!held(*items_, x["id"])) say_(x, now, action_of(x));
  for (const Record& h : *items_) {
    if (held(list, h["id"])) continue;
    std::string src = text_of(h, "src");
    say_({{"kind", "cleared"},
          {"label", text_of(h, "label")},
          {"reason", "снят Дирекцией"},
          {"src", src.empty() ? Record(nullptr) : Record(src)}},
         now, "cleared", h);
  }
  // Replaced last, since both loops above need the previous list.
  items_ = std::move(list);
}

Record SitePens::items() const { return items_ ? as_array(*items_) : Record::array(); }

Record SitePens::view(double now) {
  if (!toast_.is_null() && now > toast_.value("until", 0.0)) toast_ = nullptr;
  const std::vector<Record> held = items_ ? *items_ : std::vector<Record>{};
  int64_t total = 0;
  bool dsq = false;
  for (const Record& x : held) {
    if (kind_of(x) == "time") total += seconds_(base::value_or_null(x, "sec")).value_or(0);
    if (kind_of(x) == "dsq") dsq = true;
  }
  std::vector<std::string> badges;
  // Time penalties share one badge: items of 5 and 10 seconds give "+15s", placed ahead of the
  // others.
  if (total != 0) badges.push_back("+" + std::to_string(total) + "s");
  for (const Record& x : held) {
    const std::string k = kind_of(x);
    if (k != "dt" && k != "sg") continue;
    std::string l = text_of(x, "label");
    // Without a label the kind in capitals stands in, so "dt" shows as "DT".
    if (l.empty())
      for (char c : k) l += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    badges.push_back(l);
  }
  if (badges.size() > NOTICE_BADGES) badges.resize(NOTICE_BADGES);
  // The qualified name is needed because the member items_ hides the function of the same name.
  const PenaltyState state =
      summary(penalties::items_(nullptr, as_array(held)), false, held.size() < PEN_LIST_MAX);

  Record out = Record::object();
  out["toast"] = toast_view(toast_, true);
  out["badges"] = badges;
  out["dsq"] = dsq;
  out["penaltyState"] = state.to_json();
  out["penaltyEvents"] = last_events(events_);
  return out;
}

}  // namespace overlay::penalties
