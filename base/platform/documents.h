#pragma once
// Where the user's own folders are: the Documents folder as the operating system's known-folder
// service reports it (it is often moved to OneDrive or another drive, so the profile path alone
// is not enough), and the user's home folder. ACC keeps its Config and Setups folders under
// Documents. Callers build their own list of candidates around these two answers.
//
// Thread-safety: both functions keep no state and are safe from any thread (they read the
// environment, which the program does not change while threads run).

#include <filesystem>
#include <optional>

namespace base::platform {

// The user's real Documents folder from the known-folder service (on Linux: the desktop's
// XDG_DOCUMENTS_DIR of user-dirs.dirs); nullopt when the service names none or fails.
std::optional<std::filesystem::path> known_documents();

// The user's home folder: HOME when set and not empty, else the home folder of the account
// running the process; an empty path when neither is known.
std::filesystem::path home_folder();

}  // namespace base::platform
