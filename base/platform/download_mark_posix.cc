/*
 * Ignores the folders and reports zero marks removed on POSIX systems.
 */
#include "base/platform/download_mark.h"

namespace base::platform {

int remove_download_marks(const std::vector<std::filesystem::path>&) { return 0; }

}  // namespace base::platform
