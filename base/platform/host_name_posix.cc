/*
 * Asks the system for its host name and lower-cases it byte by byte.
 */
#include <unistd.h>

#include <cctype>
#include <climits>
#include <string>

#include "base/platform/host_name.h"

namespace base::platform {

std::string host_name() {
  char buf[256] = {};
  // The last zero byte is left out, so the text stays terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string name(buf);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace base::platform
