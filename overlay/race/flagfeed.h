#pragma once
// The race-direction flag feed: full-course yellow, virtual safety car, safety car and red
// flag, in force and announced, merged from two sources into one view {flag, next, limit}:
//  - the site's answers (flag poll and live push), whose announced times are mapped from the
//    site's clock onto ours;
//  - the local race-control client's packets (POST /api/rc-feed), which count for FRESH_S
//    seconds after the last one.
// Every announced time handed on is whole milliseconds of this machine's epoch clock.
//
// Announcement (`next`), keys in this order: flag (one of FLAGS), on (true: it starts,
// false: it ends), at (epoch ms), limit (km/h 20..300, or null).
//
// Thread-safety: all operations may be called from any thread (site loop, HTTP threads,
// publisher). One mutex guards the fields; each write replaces whole values and each read
// copies them, so a reader sees a whole announcement and a whole packet. The feed calls
// nothing outside itself while it holds its mutex.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "overlay/game/game.h"

namespace overlay {

// The procedures that can be announced.
extern const std::vector<std::string> FLAGS;
// Severity, most severe first.
extern const std::vector<std::string> ORDER;
// Seconds until a change announced without a time.
inline constexpr double SOON_S = 10;
// Seconds a race-control packet counts.
inline constexpr double FRESH_S = 10;
// Milliseconds after its time that an announcement is still shown.
inline constexpr int64_t STALE_MS = 5000;

class FlagFeed {
 public:
  // clock gives the defaults of `now` (now_wall) and `mono` (now_mono).
  explicit FlagFeed(base::Clock& clock);

  // A time value as epoch seconds: a number (above 1e11 it is milliseconds), or an ISO 8601
  // text of 10 to 40 characters ("Z" read as +00:00; with an offset converted, without one
  // read as local time). null for booleans, null, other values, texts that do not parse and
  // times beyond the range of whole milliseconds.
  static std::optional<double> parse_time(const Record& v);
  // A number (not a boolean) within 20..300 as its whole part (cut towards zero); else null.
  static std::optional<int> limit_(const Record& v);

  // Takes the site's answer {flag, next: {flag, on, at, limit_kph} | null, server_time}
  // (any JSON value); `now` is the epoch clock in seconds.
  void site(const Record& resp) EXCLUDES(mu_);
  void site(const Record& resp, double now) EXCLUDES(mu_);

  // Takes a race-control packet {flag, limit, next: {flag, on, at, limit}, me}; false (and
  // nothing kept) when d is not an object. `mono` is the monotonic clock in seconds.
  bool rc_update(const Record& d) EXCLUDES(mu_);
  bool rc_update(const Record& d, double mono) EXCLUDES(mu_);

  // The race-control client's event id while its packet is fresh, else null.
  std::optional<int64_t> event_id() const EXCLUDES(mu_);
  std::optional<int64_t> event_id(double mono) const EXCLUDES(mu_);
  // The packet's `me` object while fresh, else null.
  Record me() const EXCLUDES(mu_);
  Record me(double mono) const EXCLUDES(mu_);

  // {flag, next, limit} for the snapshot. site_flag is the site's (or the game's) flag text;
  // the most severe of it and the packet's flag wins, and a site text that is none of FLAGS
  // passes through when race control has none of them either.
  Record view(const Record& site_flag) const EXCLUDES(mu_);
  Record view(const Record& site_flag, double now, double mono) const EXCLUDES(mu_);

  // A count raised by every site answer and race-control packet taken.
  uint64_t version() const EXCLUDES(mu_);
  // Whether view() may change with time alone at monotonic time mono: while a race-control
  // packet is fresh or an announcement is kept.
  bool timed(double mono) const EXCLUDES(mu_);

  // The site's last announcement, or null (the site loop polls faster while it is set).
  Record site_next() const EXCLUDES(mu_);

 private:
  // The kept packet when it is fresh at mono, else nullptr.
  const Record* fresh_rc_(double mono) const REQUIRES(mu_);

  base::Clock& clock_;
  mutable base::Mutex mu_;
  Record site_next_ GUARDED_BY(mu_);       // null or an announcement
  bool soon_set_ GUARDED_BY(mu_) = false;  // a pending "soon" pair exists
  std::string soon_flag_ GUARDED_BY(mu_);
  bool soon_on_ GUARDED_BY(mu_) = false;
  double soon_at_ GUARDED_BY(mu_) = 0;  // epoch seconds given to that pair
  Record rc_ GUARDED_BY(mu_);           // {flag, limit, next, event_id, me} or null
  double rc_at_ GUARDED_BY(mu_) = 0;    // monotonic seconds of rc_
  uint64_t version_ GUARDED_BY(mu_) = 0;
};

}  // namespace overlay
