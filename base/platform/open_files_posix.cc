#include <sys/resource.h>

#include <cstdint>
#include <limits>

#include "base/platform/open_files.h"

namespace base::platform {

namespace {

std::size_t as_size(rlim_t limit) {
  if (limit == RLIM_INFINITY || limit >= std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit);
}

}  // namespace

std::size_t raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return open_files_limit();
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // Linux refuses an unlimited soft limit of descriptors; the hard one is then left as it is.
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return open_files_limit();
}

std::size_t open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::size_t>::max();
  return as_size(limit.rlim_cur);
}

}  // namespace base::platform
