#include <pthread.h>
#include <sys/prctl.h>

#include "base/thread.h"

namespace base {

void set_thread_name(const std::string& name) {
  // Linux allows 15 characters plus the terminator.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void set_precise_timers() {
  // The default slack of a thread lets its timers expire up to 50 us late.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

}  // namespace base
