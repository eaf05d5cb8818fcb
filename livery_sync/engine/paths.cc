/*
 * Finds the game's folder, the data folder and the shipped interface, asking the platform layer
 * first and using a fixed fallback when it has no answer. The three functions about the interface
 * repeat the same lookup for ui, so their answers fit together.
 */
#include "livery_sync/engine/paths.h"

#include <cstdlib>
#include <system_error>

#include "base/platform/app_data.h"
#include "base/platform/documents.h"
#include "base/platform/program_dir.h"
#include "livery_sync/engine/helpers.h"

namespace fs = std::filesystem;

namespace livery {

bool AccPaths::exists() const { return is_dir(root); }

fs::path documents_dir() {
  if (auto docs = base::platform::known_documents(); docs && !docs->empty()) return *docs;
  return base::platform::home_folder() / "Documents";
}

AccPaths acc_paths(const std::string& override_dir) {
  if (!override_dir.empty()) return AccPaths{normalize_acc_dir(override_dir)};
  return AccPaths{documents_dir() / ACC_DIR_NAME};
}

// Checks one level up first, then one level down. A chosen "C:/Games/ACC/Customs/" loses its final
// slash, so its last part is "Customs", and the result is "C:/Games/ACC" if that Customs folder
// exists.
fs::path normalize_acc_dir(const fs::path& path_in) {
  fs::path path = path_in;
  // "C:/Games/ACC/Customs/" names the same folder as ".../Customs".
  while (!path.has_filename() && path.has_parent_path() && path != path.root_path())
    path = path.parent_path();
  const std::string last = ascii_lower(path.filename().string());
  if ((last == "customs" || last == "config") && is_dir(path.parent_path() / "Customs"))
    return path.parent_path();
  // A folder with its own Customs counts as the root already, even if it also holds a folder of
  // the game's name.
  if (is_dir(path / ACC_DIR_NAME) && !is_dir(path / "Customs")) return path / ACC_DIR_NAME;
  // Returns the path as given, with any trailing slash kept.
  return path_in;
}

fs::path app_data_dir() {
  fs::path dir;
  if (const char* v = std::getenv("KV_LIVERY_SYNC_HOME"); v != nullptr && *v != '\0')
    dir = v;
  else
    dir = base::platform::app_data_root() / "KORVELTA" / "LiverySync";
  fs::create_directories(dir);
  return dir;
}

fs::path resource_dir() {
  const fs::path program = base::platform::program_dir(nullptr);
  if (auto found = base::platform::resource_dir(program, {"ui"})) return found.root;
  return program;
}

bool runs_installed() {
  using Origin = base::platform::ResourceDir::Origin;
  const auto found = base::platform::resource_dir(base::platform::program_dir(nullptr), {"ui"});
  return found.origin == Origin::program || found.origin == Origin::install;
}

std::string missing_interface(const fs::path& resources) {
  const fs::path index = resources / "ui" / "index.html";
  std::error_code ec;
  if (fs::is_regular_file(index, ec)) return "";
  std::string text = "нет интерфейса: " + index.string();
  // The lookup runs again only to tell a missing ui folder from one that lacks index.html; the
  // places tried are listed just for the former.
  const auto found = base::platform::resource_dir(base::platform::program_dir(nullptr), {"ui"});
  if (!found) {
    text += " (папку ui искал в:";
    for (std::size_t i = 0; i < found.tried.size(); ++i)
      text += (i > 0 ? ", " : " ") + found.tried[i].string();
    text += ")";
  }
  return text;
}

}  // namespace livery
