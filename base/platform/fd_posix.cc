/*
 * Swaps the held descriptor, closing the old one unless both match.
 */
#include <unistd.h>

#include "base/platform/fd.h"

namespace base::platform {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace base::platform
