#pragma once
// Where things are for korvelta-livery-sync: the program's identity, ACC's folders under the
// user's Documents folder, and the program's own data folder.
//
// Stateless; every function is safe from any thread (they read the environment and the disk).

#include <filesystem>
#include <string>

namespace livery {

inline constexpr const char* VERSION = "1.1.0";
inline constexpr const char* APP_NAME = "KORVELTA Livery Sync";
// The site's root address (the same site that korvelta-server talks to).
inline constexpr const char* DEFAULT_SITE = "https://korvelta.ru";

// The game's folder under the user's Documents folder.
inline constexpr const char* ACC_DIR_NAME = "Assetto Corsa Competizione";
// The Windows known-folder id of Documents.
inline constexpr const char* FOLDERID_DOCUMENTS = "{FDD39AD0-238F-46AF-ADB4-6C85480369C7}";

// ACC's root folder (which need not exist) and the folders the program uses under it.
struct AccPaths {
  std::filesystem::path root;

  std::filesystem::path customs() const { return root / "Customs"; }
  std::filesystem::path cars() const { return root / "Customs" / "Cars"; }
  std::filesystem::path liveries() const { return root / "Customs" / "Liveries"; }
  std::filesystem::path menu_settings() const { return root / "Config" / "menuSettings.json"; }
  // True when root is an existing folder.
  bool exists() const;
};

// The user's Documents folder: the system's answer, else <home>/Documents.
std::filesystem::path documents_dir();

// The ACC root for the setting acc_dir: a non-empty override as normalize_acc_dir gives it,
// else Documents/Assetto Corsa Competizione.
AccPaths acc_paths(const std::string& override_dir = "");

// The ACC root that a chosen folder stands for: the Documents folder, the ACC folder, its
// Customs or its Config folder all give the ACC folder; any other folder stays as it is.
std::filesystem::path normalize_acc_dir(const std::filesystem::path& path);

// The program's data folder, created with its parents when missing: KV_LIVERY_SYNC_HOME when
// set and not empty, else the application-data folder joined with KORVELTA/LiverySync. Throws
// std::filesystem::filesystem_error when it cannot be created (the program cannot start).
std::filesystem::path app_data_dir();

// The root of the shipped resources ui/ (the web interface) and assets/ (the icon): the first
// folder that holds ui/ of those base::platform::resource_dir looks at (beside the program, its
// share/korvelta, or the source tree of a program run from its build folder); the program's
// own folder when none does, so a missing interface shows as missing files there.
std::filesystem::path resource_dir();
// Whether the program runs as delivered: the same lookup found ui/ beside the program or in
// its share/korvelta (an install, an unpacked archive, the package), not in the source tree
// of a build folder and not nowhere.
bool runs_installed();
// "" when the interface (ui/index.html of resources, the resource_dir) is there; else a line
// that names the file and, when no ui/ was found at all, every place it was looked for.
std::string missing_interface(const std::filesystem::path& resources);

}  // namespace livery
