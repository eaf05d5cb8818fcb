/*
 * Merges two sources of race flags, the site's response and race control's packets, into one view
 * of flag, coming change and speed limit. site() and rc_update() parse their input before taking
 * mu_, then replace the stored state and raise version_. A packet counts only while it is younger
 * than FRESH_S on the monotonic clock, whereas a site announcement stays until another response
 * replaces it. view() compares announcement times with the wall clock, in milliseconds, so the two
 * clocks must not be swapped.
 */
#include "overlay/race/flagfeed.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/json_read.h"
#include "base/py.h"

namespace overlay {

const std::vector<std::string> FLAGS = {"fcy", "vsc", "sc", "red"};
// Precedence in view(): the first entry that either source shows wins, so the order matters here,
// unlike in FLAGS.
const std::vector<std::string> ORDER = {"red", "fcy", "vsc", "sc"};

namespace {

// Times whose milliseconds no longer fit a 64-bit whole number are refused.
constexpr double MAX_TIME_S = 9.0e15;

using base::field_or_null;

bool is_flag(const Record& v) {
  return v.is_string() &&
         std::find(FLAGS.begin(), FLAGS.end(), v.get_ref<const std::string&>()) != FLAGS.end();
}

// Whole numbers of exactly n ASCII digits at s[pos..].
bool digits(const std::string& s, size_t pos, size_t n, int& out) {
  // On failure out keeps its old value.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "HH[:MM[:SS[.f...]]]" or "HH[MM[SS[.f...]]]" from s[pos..end); a fraction of a second
// (after "." or ",") only follows the seconds and is read to the microsecond.
struct ClockTime {
  int h = 0, m = 0, s = 0;
  double frac = 0;
  double seconds() const { return h * 3600.0 + m * 60.0 + s + frac; }
};

// The first check may look past end without harm to the result: end is the string's end or a sign,
// and digits() refuses both.
bool parse_clock(const std::string& s, size_t pos, size_t end, ClockTime& t) {
  if (!digits(s, pos, 2, t.h)) return false;
  pos += 2;
  // The character after the hours settles the style for the rest, so "12:3045" and "1230:45" are
  // both refused.
  bool colon = pos < end && s[pos] == ':';
  int* parts[2] = {&t.m, &t.s};
  for (int k = 0; k < 2 && pos < end; ++k) {
    if (colon) {
      if (s[pos] != ':') return false;
      ++pos;
    }
    if (pos + 2 > end || !digits(s, pos, 2, *parts[k])) return false;
    pos += 2;
  }
  if (pos < end) {
    if (s[pos] != '.' && s[pos] != ',') return false;
    ++pos;
    if (pos >= end) return false;
    double scale = 0.1;
    for (int used = 0; pos < end; ++pos, ++used) {
      if (s[pos] < '0' || s[pos] > '9') return false;
      // Digits after the sixth must still be digits but are dropped, not rounded: ".1234567" reads
      // as 0.123456.
      if (used < 6) {
        t.frac += (s[pos] - '0') * scale;
        scale /= 10;
      }
    }
  }
  return t.h <= 23 && t.m <= 59 && t.s <= 59;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day comes last and month lengths follow one
  // formula. 1970-01-01 becomes year 1969, era 4, year 369 of the era, day 306; then 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// ISO 8601 date and time, as Python's datetime.fromisoformat reads it.
std::optional<double> parse_iso(const std::string& s) {
  int y = 0, mo = 0, d = 0;
  size_t pos;
  if (s.size() >= 10 && s[4] == '-') {
    if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d))
      return std::nullopt;
    pos = 10;
  } else {
    if (!digits(s, 0, 4, y) || !digits(s, 4, 2, mo) || !digits(s, 6, 2, d)) return std::nullopt;
    pos = 8;
  }
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it indexes mdays.
  if (y < 1 || mo < 1 || mo > 12 || d < 1) return std::nullopt;
  if (d > mdays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0)) return std::nullopt;

  ClockTime tod;
  bool has_offset = false;
  double offset = 0;
  if (pos < s.size()) {
    // Any one character separates date and time.
    auto lead = static_cast<unsigned char>(s[pos]);
    // The separator may be a multi-byte UTF-8 character; its lead byte tells how many bytes to
    // skip.
    pos += lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (pos >= s.size()) return std::nullopt;
    // The date is already behind pos, so the first sign found here starts the UTC offset.
    size_t end = s.find_first_of("+-", pos);
    if (end == std::string::npos) end = s.size();
    if (!parse_clock(s, pos, end, tod)) return std::nullopt;
    if (end < s.size()) {
      ClockTime off;
      if (!parse_clock(s, end + 1, s.size(), off)) return std::nullopt;
      has_offset = true;
      offset = s[end] == '-' ? -off.seconds() : off.seconds();
    }
  }
  if (has_offset) {
    // The offset is subtracted to reach UTC: 14:00+02:00 gives 50400 - 7200 = 43200 s, which is
    // 12:00.
    return static_cast<double>(days_from_civil(y, mo, d)) * 86400.0 + tod.seconds() - offset;
  }
  // Local time of day.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = tod.h;
  tm.tm_min = tod.m;
  tm.tm_sec = tod.s;
  // A negative value lets mktime work out whether daylight saving time applies.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // mktime returns -1 both on failure and for the second before the epoch, so -1 is accepted only
  // with the date 31 December 1969.
  if (t == static_cast<std::time_t>(-1) && !(y == 1969 && mo == 12 && d == 31)) return std::nullopt;
  return static_cast<double>(t) + tod.frac;
}

Record opt_int(std::optional<int> v) { return v ? Record(*v) : Record(nullptr); }

}  // namespace

FlagFeed::FlagFeed(base::Clock& clock) : clock_(clock) {}

// Gives seconds since the epoch from a number or an ISO string, and none for any other type.
std::optional<double> FlagFeed::parse_time(const Record& v) {
  std::optional<double> t;
  if (v.is_number()) {
    double x = v.get<double>();
    // Numbers above 1e11 are read as milliseconds: 1.7e12 becomes 1.7e9 s.
    t = x > 100'000'000'000.0 ? x / 1000.0 : x;
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    size_t chars = 0;
    // Counts characters rather than bytes by skipping UTF-8 continuation bytes. The minimum of 10
    // just admits a plain date such as "2024-05-01".
    for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
    if (chars < 10 || chars > 40) return std::nullopt;
    std::string z;
    for (char c : s) {
      // Rewritten as a numeric offset, because parse_iso looks only for a sign.
      if (c == 'Z') {
        z += "+00:00";
      } else {
        z += c;
      }
    }
    t = parse_iso(z);
  }
  if (!t || !std::isfinite(*t) || std::fabs(*t) > MAX_TIME_S) return std::nullopt;
  return t;
}

std::optional<int> FlagFeed::limit_(const Record& v) {
  if (!v.is_number()) return std::nullopt;
  double x = v.get<double>();
  // Written as a negation so that NaN is refused too. The fraction is cut afterwards: 79.9 gives
  // 79.
  if (!(x >= 20 && x <= 300)) return std::nullopt;
  return static_cast<int>(std::trunc(x));
}

void FlagFeed::site(const Record& resp) { site(resp, clock_.now_wall()); }

void FlagFeed::site(const Record& resp, double now) {
  const Record& nx = field_or_null(resp, "next");
  // A response without a usable announcement withdraws the stored one and ends any countdown.
  if (!nx.is_object() || !is_flag(field_or_null(nx, "flag"))) {
    base::MutexLock g(mu_);
    site_next_ = nullptr;
    soon_set_ = false;
    ++version_;
    return;
  }
  std::string flag = field_or_null(nx, "flag").get<std::string>();
  const Record& on_v = field_or_null(nx, "on");
  // Only an explicit false means the flag ends; a missing or non-boolean value counts as true.
  bool on = !(on_v.is_boolean() && !on_v.get<bool>());
  // Both times are on the site's clock. With server_time 1000, at 1060 and our clock at 1003, the
  // change moves to 1063 and stays 60 s away.
  std::optional<double> at = parse_time(field_or_null(nx, "at"));
  std::optional<double> srv = parse_time(field_or_null(resp, "server_time"));
  // The site's clock mapped onto ours, unless it is off by a day or more (a broken clock).
  if (at && srv && std::fabs(*srv - now) < 86400.0) *at += now - *srv;
  Record limit = opt_int(limit_(field_or_null(nx, "limit_kph")));

  base::MutexLock g(mu_);
  ++version_;
  if (!at) {
    // Repeated announcements of the same change without a time keep one countdown.
    if (!soon_set_ || soon_flag_ != flag || soon_on_ != on) {
      // The deadline is fixed at the first announcement: one made at 100 and repeated at 105 still
      // falls at 100 + SOON_S. A different flag or on value starts a new countdown.
      soon_set_ = true;
      soon_flag_ = flag;
      soon_on_ = on;
      soon_at_ = now + SOON_S;
    }
    at = soon_at_;
  } else {
    // A timed announcement ends the countdown, so a later one without a time starts afresh.
    soon_set_ = false;
  }
  double ms = *at * 1000.0;
  // Checked again because the clock shift or SOON_S may have pushed the time past the bound that
  // parse_time enforced.
  if (!std::isfinite(ms) || std::fabs(ms) > MAX_TIME_S * 1000.0) {
    site_next_ = nullptr;
    return;
  }
  Record next = Record::object();
  next["flag"] = flag;
  next["on"] = on;
  next["at"] = base::py::round_int(ms);
  next["limit"] = std::move(limit);
  site_next_ = std::move(next);
}

bool FlagFeed::rc_update(const Record& d) { return rc_update(d, clock_.now_mono()); }

bool FlagFeed::rc_update(const Record& d, double mono) {
  // A packet that is not an object leaves the previous one in force, with its age unchanged.
  if (!d.is_object()) return false;
  const Record& flag_v = field_or_null(d, "flag");
  std::string flag = is_flag(flag_v) ? flag_v.get<std::string>() : "";

  Record next = nullptr;
  const Record& nx = field_or_null(d, "next");
  const Record& at_v = field_or_null(nx, "at");
  // This time is already in milliseconds and is stored without any clock mapping, unlike the
  // site's.
  if (nx.is_object() && is_flag(field_or_null(nx, "flag")) && at_v.is_number()) {
    double at = at_v.get<double>();
    if (std::isfinite(at) && std::fabs(at) <= MAX_TIME_S * 1000.0) {
      const Record& on_v = field_or_null(nx, "on");
      next = Record::object();
      next["flag"] = field_or_null(nx, "flag");
      next["on"] = !(on_v.is_boolean() && !on_v.get<bool>());
      // Whole numbers are read directly, since a double would lose digits above 2^53. The bound of
      // 9e18 checked above lies below 2^63, so each conversion fits.
      next["at"] = at_v.is_number_float()
                       ? static_cast<int64_t>(std::trunc(at))
                       : (at_v.is_number_unsigned() ? static_cast<int64_t>(at_v.get<uint64_t>())
                                                    : at_v.get<int64_t>());
      next["limit"] = opt_int(limit_(field_or_null(nx, "limit")));
    }
  }

  const Record& me_v = field_or_null(d, "me");
  Record me = me_v.is_object() ? me_v : Record(nullptr);
  Record event_id = nullptr;
  const Record& id_v = field_or_null(me, "event_id");
  // Whole numbers only (unsigned included); fractions and booleans do not count.
  if (id_v.is_number_unsigned()) {
    // Unsigned values come first because is_number_integer() is true for them as well. An id is
    // kept only from 1 to 2147483647.
    uint64_t id = id_v.get<uint64_t>();
    if (id > 0 && id < 2147483648ULL) event_id = static_cast<int64_t>(id);
  } else if (id_v.is_number_integer()) {
    int64_t id = id_v.get<int64_t>();
    if (id > 0 && id < 2147483648LL) event_id = id;
  }

  // Every key is written, with null for what is absent, so readers can index rc_ without testing
  // for keys. id_v may refer into me, which is why me is moved only after the id was read.
  Record rc = Record::object();
  rc["flag"] = flag;
  rc["limit"] = opt_int(limit_(field_or_null(d, "limit")));
  rc["next"] = std::move(next);
  rc["event_id"] = std::move(event_id);
  rc["me"] = std::move(me);

  base::MutexLock g(mu_);
  rc_ = std::move(rc);
  rc_at_ = mono;
  ++version_;
  return true;
}

uint64_t FlagFeed::version() const {
  base::MutexLock g(mu_);
  return version_;
}

// True while time alone may change what view() returns, with version() standing still; a cache
// keyed on the version alone would miss that.
bool FlagFeed::timed(double mono) const {
  base::MutexLock g(mu_);
  // A fresh packet goes stale, an announcement goes stale or comes from either source.
  return fresh_rc_(mono) != nullptr || !site_next_.is_null();
}

// The pointer leads into rc_, so the caller must hold mu_ for as long as it uses it.
const Record* FlagFeed::fresh_rc_(double mono) const {
  if (rc_.is_null() || !(mono - rc_at_ < FRESH_S)) return nullptr;
  return &rc_;
}

std::optional<int64_t> FlagFeed::event_id() const { return event_id(clock_.now_mono()); }

std::optional<int64_t> FlagFeed::event_id(double mono) const {
  base::MutexLock g(mu_);
  const Record* rc = fresh_rc_(mono);
  if (!rc || (*rc)["event_id"].is_null()) return std::nullopt;
  return (*rc)["event_id"].get<int64_t>();
}

Record FlagFeed::me() const { return me(clock_.now_mono()); }

Record FlagFeed::me(double mono) const {
  base::MutexLock g(mu_);
  const Record* rc = fresh_rc_(mono);
  // Returned as a copy, which stays valid after the lock is released.
  return rc ? (*rc)["me"] : Record(nullptr);
}

Record FlagFeed::view(const Record& site_flag) const {
  return view(site_flag, clock_.now_wall(), clock_.now_mono());
}

Record FlagFeed::view(const Record& site_flag, double now, double mono) const {
  Record site = base::py::truthy(site_flag) ? site_flag : Record("");
  base::MutexLock g(mu_);
  const Record* rc = fresh_rc_(mono);
  std::string rc_flag = rc ? (*rc)["flag"].get<std::string>() : "";

  // A site value outside ORDER passes through unchanged when race control shows no flag. With "sc"
  // from the site and "fcy" from race control, the result is "fcy".
  Record flag = site;
  for (const auto& f : ORDER) {
    if ((site.is_string() && site.get_ref<const std::string&>() == f) || rc_flag == f) {
      flag = f;
      break;
    }
  }

  // A fresh packet's announcement takes precedence over the site's. This is a copy, so clearing it
  // below leaves the stored one untouched.
  Record next = rc && !(*rc)["next"].is_null() ? (*rc)["next"] : site_next_;
  if (!next.is_null() && now * 1000.0 > static_cast<double>(next["at"].get<int64_t>() + STALE_MS)) {
    next = nullptr;
  }

  // Chosen after the staleness check, so an expired announcement supplies no limit. Race control's
  // current limit goes before the announced one.
  Record limit = nullptr;
  if (rc && !(*rc)["limit"].is_null()) {
    limit = (*rc)["limit"];
  } else if (!next.is_null() && !next["limit"].is_null()) {
    limit = next["limit"];
  }

  Record out = Record::object();
  out["flag"] = std::move(flag);
  out["next"] = std::move(next);
  out["limit"] = std::move(limit);
  return out;
}

// Returns the announcement as stored, even when view() would already hide it as stale.
Record FlagFeed::site_next() const {
  base::MutexLock g(mu_);
  return site_next_;
}

}  // namespace overlay
