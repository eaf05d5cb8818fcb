#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/platform/documents.h"

namespace base::platform {

std::optional<std::filesystem::path> known_documents() {
  // No known-folder service here: callers fall back to the profile and OneDrive folders.
  return std::nullopt;
}

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return {};
}

}  // namespace base::platform
