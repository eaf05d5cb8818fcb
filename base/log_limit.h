#pragma once
// A limiter for log lines that outside input causes (datagrams from the game, requests from
// clients): each distinct text is written at most once per window, and at most `max_texts`
// distinct texts per window, so a flood of junk, however varied, writes a bounded number of
// lines and keeps a bounded amount of memory. Safe for concurrent use.

#include <cstddef>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/mutex.h"

namespace base {

class LogLimiter {
 public:
  static constexpr double DEFAULT_WINDOW_S = 60.0;
  static constexpr size_t DEFAULT_MAX_TEXTS = 32;

  explicit LogLimiter(const Clock& clock, double window_s = DEFAULT_WINDOW_S,
                      size_t max_texts = DEFAULT_MAX_TEXTS);

  // True when `text` may be written now; the caller then writes it. False when the same text
  // was allowed less than a window ago, or the window's budget of distinct texts is spent.
  bool allow(const std::string& text) EXCLUDES(mu_);

 private:
  const Clock& clock_;
  const double window_s_;
  const size_t max_texts_;
  Mutex mu_;
  std::unordered_map<std::string, double> last_ GUARDED_BY(mu_);  // text -> when allowed
};

}  // namespace base
