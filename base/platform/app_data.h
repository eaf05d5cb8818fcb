#pragma once
// Where programs keep their per-user data: the roaming application-data folder on Windows
// (%APPDATA%, else <home>\AppData\Roaming), on Linux $XDG_CONFIG_HOME, else ~/.config. The
// caller joins its own folder names under it.
//
// Thread-safety: keeps no state; safe from any thread (it reads the environment).

#include <filesystem>

namespace base::platform {

std::filesystem::path app_data_root();

}  // namespace base::platform
