#include "base/platform/path_case.h"

namespace base::platform {

// Linux's own file systems compare names byte for byte.
bool paths_ignore_case() { return false; }

}  // namespace base::platform
