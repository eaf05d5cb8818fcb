#pragma once
// The site roster of the event on air: the registered pilots and entries the site sends, and
// the matching of a game driver (car number, first and last name) to one site pilot.
//
// Thread-safety: none of its own; State owns one and guards it with its lock.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "overlay/game/game.h"
#include "overlay/game/records.h"

namespace overlay {

// Name key of a person's name for matching: NFKD, non-ASCII dropped, lower case, letters and
// digits only. "Jean-Éric Vergne" and "jeanericvergne" give the same key; a name written only
// in Cyrillic gives "".
std::string norm(std::string_view text);

// The roster's status as the snapshot publishes it (`korvelta`): whether the last roster came
// through, its pilots, the site's event as the site sent it, and the failure text.
struct RosterStatus {
  bool ok = false;
  int64_t count = 0;
  Record event = nullptr;
  std::string error;

  template <typename V>
  void visit(V& v) const {
    v("ok", ok);
    v("count", count);
    v("event", event);
    v("error", error);
  }
};

class Roster {
 public:
  // roster: {pilots: [...], entries: [...], event}. Anything but an object marks the roster
  // failed with error and keeps the last good indexes.
  void set(const Record& roster, const std::string& error = "");
  // Sets the status's error text (after a fall-back to a cached roster).
  void set_error(const std::string& error);

  // The site pilot for car number `number` and the game driver, or null: a crew member of the
  // site entry with that number by full name, then by last name, then the only crew member;
  // else any pilot by full name (either order), else the only pilot with that last name.
  Record match(const Record& number, const Driver& driver) const;

  // No site pilot is known.
  bool empty() const { return kv_pilots_.empty(); }
  // The site pilot with that id (as text: 42 and "42" are one id), or null.
  Record pilot(const std::string& id) const;
  // The snapshot's `korvelta`.
  const RosterStatus& status() const { return status_; }

 private:
  std::map<std::string, Record> kv_pilots_;  // pilot id (as text) -> site pilot
  std::map<std::string, Record> kv_by_name_;
  std::map<std::string, std::vector<Record>> kv_by_last_;
  std::map<std::string, Record> kv_entries_;  // car number (as text) -> site entry
  RosterStatus status_;
};

}  // namespace overlay
