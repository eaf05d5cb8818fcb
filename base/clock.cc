/*
 * Reads the system's steady and wall clocks, waits on a condition variable by real or fake time,
 * and formats wall time as text. The real wait leaves the timing to the condition variable, while
 * the fake one checks its own clock between short real waits.
 */
#include "base/clock.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace base {

double SystemClock::now_mono() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double SystemClock::now_wall() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool Clock::wait_for(CondVar& cv, MutexLock& lock, double seconds,
                     const std::function<bool()>& done) const {
  // Written as a negation so that NaN also ends here, with one look at done and no waiting.
  if (!(seconds > 0)) return done();
  return cv.wait_for(lock, std::chrono::duration<double>(seconds), done);
}

bool FakeClock::wait_for(CondVar& cv, MutexLock& lock, double seconds,
                         const std::function<bool()>& done) const {
  const double end = now_mono() + seconds;
  while (!done()) {
    if (now_mono() >= end) return false;
    // These 2 ms are real time: advance() does not notify cv, so the loop has to wake by itself to
    // see the moved clock.
    cv.wait_for(lock, std::chrono::milliseconds(2), done);
  }
  return true;
}

namespace {

std::string format_time(double wall, const char* fmt, bool local) {
  // Beyond ±1e11 s (about 3,000 years) lies nothing a race needs, and every time_t holds it.
  const double whole = std::isfinite(wall) && std::fabs(wall) < 1e11 ? std::floor(wall) : 0.0;
  const std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
#ifdef _WIN32
  const bool ok = (local ? localtime_s(&tm, &t) : gmtime_s(&tm, &t)) == 0;
#else
  const bool ok = (local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm)) != nullptr;
#endif
  if (!ok) return "";
  char buf[64];
  // strftime returns 0 when the text does not fit buf, and the result is then empty.
  const size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string format_local_time(double wall, const char* fmt) { return format_time(wall, fmt, true); }
std::string format_utc_time(double wall, const char* fmt) { return format_time(wall, fmt, false); }

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

}  // namespace base
