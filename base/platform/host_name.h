#pragma once
// The name of this machine, as other machines on the local network may address it.
//
// Thread-safety: safe from any thread.

#include <string>

namespace base::platform {

// The machine's host name in lower case ("streampc"), "" when the system gives none.
std::string host_name();

}  // namespace base::platform
