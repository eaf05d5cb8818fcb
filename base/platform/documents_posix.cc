/*
 * Finds the user's home folder from HOME or the account database, and from it the Documents folder
 * named in the desktop's user-dirs.dirs file.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/platform/documents.h"

namespace base::platform {

std::optional<std::filesystem::path> known_documents() {
  // The desktop's user folders: XDG_DOCUMENTS_DIR in user-dirs.dirs, a line such as
  // XDG_DOCUMENTS_DIR="$HOME/Dokumente" (a path relative to $HOME or an absolute one). A
  // value that is the home folder itself means the folder is switched off.
  const std::filesystem::path home = home_folder();
  std::filesystem::path config;
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr && *v == '/')
    config = v;
  else if (!home.empty())
    config = home / ".config";
  else
    return std::nullopt;
  // An unreadable file counts as an empty one, so the loop finds nothing and the result is
  // nullopt.
  auto text = base::read_file(config / "user-dirs.dirs");
  std::istringstream in(text ? *text : std::string());
  std::string line;
  std::optional<std::filesystem::path> found;
  while (in && std::getline(in, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=\"";
    if (line.rfind(key, 0) != 0) continue;
    const auto end = line.find('"', key.size());
    if (end == std::string::npos) continue;
    std::string value = line.substr(key.size(), end - key.size());
    std::filesystem::path p;
    if (value.rfind("$HOME", 0) == 0) {
      if (home.empty()) continue;
      // With home /home/u, "$HOME/Dokumente" leaves "/Dokumente"; its leading slash must go, since
      // joining an absolute path would discard home and give /Dokumente.
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      if (rest.empty()) continue;
      p = home / rest;
    } else if (!value.empty() && value.front() == '/') {
      p = value;
    } else {
      continue;
    }
    // No break here: a later valid line replaces an earlier one.
    found = p;
  }
  return found;
}

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A missing account also returns 0, with found left null; pw_dir points into buf, so it is
  // copied into the path before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return {};
}

}  // namespace base::platform
