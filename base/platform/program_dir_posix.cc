/*
 * Finds the executable's folder through the /proc/self/exe link, falling back to argv0, then to
 * the current folder, and to "." when even that cannot be read.
 */
#include <system_error>

#include "base/platform/program_dir.h"

namespace base::platform {

namespace fs = std::filesystem;

fs::path program_dir(const char* argv0) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.is_absolute()) return exe.parent_path();
  if (argv0 != nullptr && *argv0 != 0) {
    fs::path p = fs::weakly_canonical(fs::absolute(argv0, ec), ec);
    if (!ec && p.has_parent_path()) return p.parent_path();
  }
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

}  // namespace base::platform
