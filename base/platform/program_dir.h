#pragma once
// The folder that holds the running program's executable.
//
// Thread-safety: safe from any thread.

#include <filesystem>

namespace base::platform {

// The folder of the executable (symbolic links resolved); when the system cannot tell, the
// folder of argv0 made absolute, else the current folder.
std::filesystem::path program_dir(const char* argv0);

}  // namespace base::platform
