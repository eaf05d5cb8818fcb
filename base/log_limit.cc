/*
 * Admits a log text by remembering when each was last allowed, under one mutex; a refusal does not
 * renew that time.
 */
#include "base/log_limit.h"

namespace base {

LogLimiter::LogLimiter(const Clock& clock, double window_s, size_t max_texts)
    : clock_(clock), window_s_(window_s), max_texts_(max_texts) {}

bool LogLimiter::allow(const std::string& text) {
  const double now = clock_.now_mono();
  MutexLock g(mu_);
  auto it = last_.find(text);
  if (it != last_.end()) {
    if (now - it->second < window_s_) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= max_texts_) {
    // Expired entries go only when the table is full; with 32 fresh texts, a 33rd is refused.
    std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= window_s_; });
    if (last_.size() >= max_texts_) return false;
  }
  last_.emplace(text, now);
  return true;
}

}  // namespace base
