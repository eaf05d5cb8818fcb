#pragma once
// The user's own liveries on this PC: those that ACC's car files in Customs/Cars point to
// through customSkinName, when the folder of that name holds artwork. Lists them, proposes and
// checks folder names by the folder rule, renames a livery folder with every car file that
// uses it (backups first, rolled back on failure), and packs one livery for upload.
//
// Renames and packing run under the caller's work lock; listing only reads and may run on any
// thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "livery_sync/engine/acc.h"
#include "livery_sync/engine/paths.h"
#include "livery_sync/engine/texts.h"

namespace livery {

// A failure for the user: code is a message key, args fill its placeholders. A failure of the
// system itself (a file that cannot be written) has an empty code and its text in detail.
struct LocalError {
  std::string code;
  TextArgs args;
  std::string detail;

  std::string message() const;  // in the current language
};

template <typename T>
using LocalResult = base::Result<T, LocalError>;

struct FileInfo {
  std::string name;
  int64_t size = 0;
  ojson to_json() const;  // {"name", "size"}
  bool operator==(const FileInfo&) const = default;
};

// The names (in order) that exist in folder as regular files, with their sizes.
std::vector<FileInfo> present_files(const std::filesystem::path& folder,
                                    const std::vector<std::string_view>& names = {WHITELIST.begin(),
                                                                                  WHITELIST.end()});

struct LocalLivery {
  std::string car_file;  // the car file's name in Customs/Cars
  std::string folder;    // its customSkinName
  std::optional<int64_t> model;
  std::string car_name;
  std::optional<int64_t> number;
  std::string team;
  std::string display_name;
  std::vector<FileInfo> files;        // WHITELIST files present
  std::vector<FileInfo> other_files;  // SHOWROOM_DDS files present (never uploaded)
  int64_t upload_size = 0;            // files plus the car file
  bool kv = false;                    // the folder passes the folder rule

  ojson to_json() const;  // the fields in order, upload_size_h before kv
};

// One row per car file whose skin folder holds artwork; folder-rule names first, then by
// folder name in lower case.
std::vector<LocalLivery> list_local(const AccPaths& paths);
// The case-folded skins of every car file that has one: folders the sync never writes to.
std::set<std::string> local_skins(const AccPaths& paths);

std::string sanitize_part(std::string_view text);
std::string nick_from_name(std::string_view site_name);
// A folder-rule name from the user's site name and the livery's current folder.
std::string propose_name(std::string_view site_name, std::string_view folder);

// Renames Customs/Liveries/<old> to <new> and points every car file that used it to the new
// name. Car files are copied to backup_dir first (never into Customs/Cars), each no more open
// than it is; a car file that is a link is never copied through, and the rename then stops
// before anything moved. When a rewrite fails, the rewritten car files get their copies back
// and the folder its old name. Returns the names of the car files rewritten.
LocalResult<std::vector<std::string>> rename_livery(const AccPaths& paths,
                                                    std::string_view old_name,
                                                    std::string_view new_name,
                                                    const std::filesystem::path& backup_dir,
                                                    const base::LogFn& log = base::no_log());

// A car file name from the interface as a path in Customs/Cars: a bare "*.json" file name of an
// existing file, else car_not_found.
LocalResult<std::filesystem::path> resolve_car(const AccPaths& paths, std::string_view car_file);

struct Packed {
  std::string zip;                // the archive bytes
  std::vector<FileInfo> listing;  // its members in order
};
// The livery of one car as a zip archive in memory: the WHITELIST files present and
// "car.json" (the car file's bytes), nothing else.
LocalResult<Packed> pack_livery(const AccPaths& paths, std::string_view car_file);

}  // namespace livery
