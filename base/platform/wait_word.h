#pragma once
// Sleeping on a 32-bit word until another thread changes it and wakes the sleepers: a futex
// here, WaitOnAddress and WakeByAddressAll on Windows. One wake call rouses every sleeper of a
// word at once, and none of them then queues for a lock, as the waiters of one condition
// variable do for its mutex.
//
// Thread-safety: any thread may wait on or wake any word; the word must outlive every call.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace base::platform {

// Sleeps while word holds `expected`, until a wake_all_on(word), until deadline, or for no
// reason (the caller looks at its condition again). Returns at once when word differs.
void wait_on(const std::atomic<uint32_t>& word, uint32_t expected,
             std::chrono::steady_clock::time_point deadline);

// Wakes every thread sleeping on word.
void wake_all_on(const std::atomic<uint32_t>& word);

}  // namespace base::platform
