#pragma once
// The penalty model: one shape for every source of penalties (the game's penalty messages, the
// player car's shared-memory penalty code, the race direction's lists from the site or the
// local race-control client). It parses messages into penalty records, keeps a car's list of
// open records, merges lists of several sources without counting one penalty twice, totals
// them for display and describes every change as a penalty event.
//
// Pure functions over plain values: no state, inputs are never changed, every list result is
// new. Safe from any thread.
//
// Race-direction item (site / race control): id (text), kind (one of SITE_KINDS), optional
//   sec, label, reason, src ("rc", "site", "doc"), sourceId, accEventId, originId, amountKnown.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "overlay/game/records.h"

namespace overlay::penalties {

// The only stop-and-go durations.
inline constexpr std::array<int, 3> SG_SECONDS = {10, 20, 30};
// Penalty kinds of the race direction.
inline constexpr std::array<std::string_view, 5> SITE_KINDS = {"time", "dt", "sg", "dsq",
                                                               "decision"};
// Sources of race-direction penalties and their display names.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> SITE_SRC = {{
    {"rc", "Race Control"},
    {"site", "стюарды"},
    {"doc", "решение стюардов"},
}};
// Shared-memory penalty codes (ACC's graphics page `penalty`): stop-and-go codes with their
// seconds, drive-through codes, deleted-best-lap codes, the time-penalty code and the
// disqualification codes.
inline constexpr std::array<std::pair<int, int>, 6> SHM_SG_ = {
    {{2, 10}, {3, 20}, {4, 30}, {8, 10}, {9, 20}, {10, 30}}};
inline constexpr std::array<int, 3> SHM_DT_ = {1, 7, 19};
inline constexpr std::array<int, 2> SHM_LAP_ = {6, 12};
inline constexpr std::array<int, 1> SHM_TIME_ = {14};
inline constexpr std::array<int, 10> SHM_DSQ_ = {5, 11, 13, 15, 16, 17, 18, 20, 21, 22};

// One open penalty of a car (an item of Car::pens). Keys in this order: kind, sec, t; then,
// when the issuing result had them, id, sourceId, src, amountKnown; then why when the message
// names a reason.
struct PenaltyRecord {
  std::string kind;  // "dt", "sg" or "time"
  int64_t sec = 0;   // 10/20/30 for "sg", 1..600 for "time", 0 when not stated, 0 for "dt"
  double t = 0.0;    // monotonic time taken
  std::optional<std::string> id;     // its identity
  std::optional<Record> source_id;   // the source's own id
  std::optional<std::string> src;    // "acc" for game messages
  std::optional<bool> amount_known;  // false: a time penalty of unstated length
  std::string why;                   // reason text, "" when none

  bool operator==(const PenaltyRecord&) const = default;
  Record to_json() const;
};
using PenaltyRecords = std::vector<PenaltyRecord>;
// The records as a JSON list, in order.
Record to_json(const PenaltyRecords& pens);

// Display items shown per car, and the cap of a car's race-direction list.
inline constexpr size_t PEN_LIST_MAX = 20;

bool is_site_kind(std::string_view kind);

// A penalty message -> {kind: dt|sg|time|dsq, sec}, {kind: time, sec: 0, amountKnown: false}
// (a time penalty of unstated length), {kind: clear|served, of: kind or null, sec}, or null
// (no table penalty: unknown text, a removed lap, a reminder that one is still open).
Record parse(std::string_view msg);
// The reason text the message names, or "".
std::string reason(std::string_view msg);
// pens with the parse result p applied at monotonic time t: a clearance without a kind lifts
// everything, a clearance with one or a served message lifts one record (resolve), a DSQ
// changes nothing (it is a car state), any other kind adds a record.
PenaltyRecords apply(const PenaltyRecords& pens, const Record& p, double t,
                     std::string_view msg = "");
// pens without the first record that fits the resolution {of, sec, penaltyId}.
PenaltyRecords resolve(const PenaltyRecords& pens, const Record& r);
// The short label of a kind: "DT", "SG10"/"SG", "+5s"/"+TIME", "DSQ", "LAP DEL", else "".
std::string label(std::string_view kind, int64_t sec = 0);
// The shared-memory code (with the penalty time in seconds) as {kind, sec, label, reason,
// amountKnown}, or null for code 0.
Record from_shm(int code, double ptime = 0.0);
// One line for a race-direction item: label · reason · source.
std::string site_text(const Record& item);
// A usable amount of seconds: a finite number (not a boolean) in 0 < v <= 3600, truncated.
std::optional<int64_t> seconds_(const Record& v);
// The display items of a game list and a race-direction list (either may be null), one per
// distinct penalty: items sharing an id, sourceId, accEventId or originId are one penalty.
std::vector<Record> items_(const Record& pens, const Record& site);

// The totals of a list of display items.
struct PenaltyState {
  std::optional<int64_t> seconds;  // time added, when the baseline and every amount are known
  int64_t known_seconds = 0;       // total of the known time-penalty seconds
  std::vector<std::string> types;  // labels of the open DT and SG, in order
  bool dsq = false;
  bool baseline_known = false;
  bool amounts_known = true;

  Record to_json() const;
};
PenaltyState summary(const std::vector<Record>& items, bool dsq = false,
                     bool baseline_known = false);

// The penalty keys of a standings row: pens (tags), penList (the last 20 display items),
// penaltyState, pendingPenaltySeconds, pendingPenaltyTypes, is_dsq.
struct Presentation {
  std::vector<std::string> pens;
  std::vector<Record> pen_list;
  PenaltyState state;

  // The keys in row order, for the snapshot's writers.
  template <typename V>
  void visit(V& v) const {
    v("pens", pens);
    v("penList", pen_list);
    v.object("penaltyState", [&](auto& s) {
      s("seconds", state.seconds);
      s("knownSeconds", state.known_seconds);
      s("types", state.types);
      s("dsq", state.dsq);
      s("baselineKnown", state.baseline_known);
      s("amountsKnown", state.amounts_known);
    });
    v("pendingPenaltySeconds", state.seconds);
    v("pendingPenaltyTypes", state.types);
    v("is_dsq", state.dsq);
  }
  Record to_json() const;
};
Presentation presentation(const Record& pens, const Record& site,
                          const std::vector<std::string>& lmu, bool dsq, bool baseline_known);

// The change record of one penalty. Keys in this order: id, action (issued|dsq|cleared|
// served), type, seconds, mandatorySeconds, label, reason, source, penaltyId, at (wall
// seconds); then, once the race model has given it a car, car (index, -1 without one), number,
// name and first (the current driver's last and first name).
struct PenaltyEvent {
  std::string id;
  std::string action;
  std::string type;                // the kind, "unknown" when the item has none
  std::optional<int64_t> seconds;  // for "time" only
  Record mandatory_seconds;        // the item's own value, else for "sg" its seconds; or null
  std::string label;
  std::string reason;
  std::string source;
  std::string penalty_id;  // the item's id, else the change's id
  double at = 0.0;
  struct CarOf {
    int64_t car = -1;
    Record number;  // an integer, LMU's text, or null
    std::string name, first;
  };
  std::optional<CarOf> car;

  template <typename V>
  void visit(V& v) const {
    v("id", id);
    v("action", action);
    v("type", type);
    v("seconds", seconds);
    v("mandatorySeconds", mandatory_seconds);
    v("label", label);
    v("reason", reason);
    v("source", source);
    v("penaltyId", penalty_id);
    v("at", at);
    if (car) {
      v("car", car->car);
      v("number", car->number);
      v("name", car->name);
      v("first", car->first);
    }
  }
  Record to_json() const;
};

// The change record of one penalty of item; source "" takes the item's src, else "acc".
PenaltyEvent penalty_event(const Record& item, std::string_view action, std::string_view ident,
                           std::string_view source, double at);
// The table tags of penalty records: "+Ns" total of time, then "DT" / "SGn" in issue order.
std::vector<std::string> labels(const PenaltyRecords& pens);

// The JSON text an identity hash is taken over: elements separated by ", ", keys by ": ",
// non-ASCII characters as they are, control characters escaped, fractions in their shortest
// round-trip form. Bad UTF-8 is replaced.
std::string hash_text(const Record& v);
// "acc:" and the first 24 hex digits of SHA-256 over hash_text of [epoch, car, stamp, msg].
std::string message_identity(int64_t epoch, int car, const Record& stamp, std::string_view msg);

}  // namespace overlay::penalties
