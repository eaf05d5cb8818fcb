/*
 * Accepts XDG_CONFIG_HOME only as an absolute path, else uses .config under the home folder.
 */
#include <cstdlib>

#include "base/platform/app_data.h"
#include "base/platform/documents.h"

namespace base::platform {

std::filesystem::path app_data_root() {
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr && *v == '/') return v;
  return home_folder() / ".config";
}

}  // namespace base::platform
