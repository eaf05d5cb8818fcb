#include <pthread.h>

#include "base/thread.h"

namespace base {

void set_thread_name(const std::string& name) {
  // Linux allows 15 characters plus the terminator.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace base
