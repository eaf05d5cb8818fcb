#pragma once
// ACC's car setups: the files under Documents\Assetto Corsa Competizione\Setups, one folder per
// car model key and inside it one per track key (<car>/<track>/<name>.json). The coach page
// lists them with the values a driver looks for first, reads one to edit it and saves it back
// where ACC's setup menu finds it, after a copy of the file it replaces went to the backups
// folder (setup-backups in the data folder).
//
// Setup file layout as written (what ACC itself writes): UTF-8 without a byte-order mark, CR LF
// line ends, tab indentation, one line end after the closing brace:
//   - a non-empty object: "{", its members one a line at lvl+1 tabs, "}" at lvl tabs; a member
//     whose value is a non-empty object puts that object's "{" on a line of its own, indented
//     like its key ("\"key\":" CRLF tabs "{" ...); any other member is "\"key\": value";
//   - "{}" and "[]" for empty containers; a list holding a list or object: "[", one element a
//     line at lvl+1 tabs, "]" at lvl tabs; a list of scalars on one line: "[ 1, 2, 3 ]";
//   - scalars as JSON (non-ASCII characters as they are, floats in their shortest round-trip
//     form with a point or exponent).
// Files are read as UTF-16LE when they begin with FF FE or their second byte is 00, else as
// UTF-8 with an optional mark; bytes that do not decode become U+FFFD.
//
// Thread-safety: every operation may be called from any thread. The cache and the whole write
// of save() (folder creation, name look-up, backup, write, rename) are under lock_, so two
// saves never interleave; listing and parsing run outside it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace overlay {

class Setups {
 public:
  using Json = nlohmann::ordered_json;
  using RootFinder = std::function<std::optional<std::filesystem::path>()>;

  // Largest setup file read, served or written, in bytes.
  static constexpr std::uintmax_t MAX_FILE = 1000000;
  // Most files listed per track folder.
  static constexpr std::size_t MAX_FILES = 500;
  // Backups kept per setup (one car, track and name): once an overwrite makes one more, the
  // oldest go. Backup names (<name>-<local time>[-<n>].json) sort in the order they were made:
  // a new one always sorts last, also within one second and after the clock went back.
  static constexpr std::size_t MAX_BACKUPS = 20;
  // ACC's track keys, in ACC's order; a track folder that does not exist yet may be created
  // only under one of these names.
  static const std::array<const char*, 25> ACC_TRACKS;

  // The values a list shows for one file; null where the file does not give them.
  struct Values {
    std::optional<std::array<double, 4>> psi;  // FL, FR, RL, RR, psi
    std::optional<int64_t> wing;               // rear wing click
    std::optional<int64_t> bias;               // ACC's raw brake-bias click
  };

  // One file of a listing.
  struct Entry {
    std::string name;   // the file name without ".json"
    int64_t mtime = 0;  // whole seconds
    Values values;
    Json to_json() const;
  };

  // The outcome of save(): ok with the names used, or refused with its text (exists when the
  // name is taken and overwrite was not asked).
  struct SaveResult {
    bool ok = false;
    std::string error;
    bool exists = false;
    std::string car;
    std::string track;
    std::string name;
    std::optional<std::string> backup;
    Json to_json() const;
  };

  // root: the setups folder or none, asked again by every operation (default: setups_root()).
  // backups: where replaced files are copied; without one an existing file is never
  // overwritten. clock: the local time that names the backups.
  explicit Setups(RootFinder root = {}, std::optional<std::filesystem::path> backups = {},
                  const base::Clock& clock = base::SystemClock::instance());

  std::optional<std::filesystem::path> root() const;

  // {"root": path, "cars": [{"car", "tracks": [{"track", "files": [entries]}]}], "tracks":
  // ACC_TRACKS}, or {"root": null, "cars": []} without a setups folder. Never fails.
  Json api() const EXCLUDES(lock_);

  // The setup as UTF-8 JSON text; nothing when it is not an existing, readable setup of that
  // car and track. Never fails.
  std::optional<std::string> file(const Json& car, const Json& track, const Json& name) const;

  // Saves a setup from the editor. A name that cleans but whose bytes, with the longest suffix
  // a save adds to it (a backup's stamp and counter, a temporary's suffix), would not make a
  // file name (base::name_bytes_with) is refused as a name is. A name held by a link (wherever
  // it leads) or by anything but a regular file is refused: it is neither followed, copied nor
  // written over. The backup, and the setup written over a file, are no more open than that
  // file. Refusals come back as values; a file-system failure (creating a folder, backing up,
  // writing) throws std::filesystem::filesystem_error or std::runtime_error, and then the
  // target is as it was.
  SaveResult save(const Json& car, const Json& track, const Json& name, const Json& setup,
                  bool overwrite) EXCLUDES(lock_);

  // The cleaned setup name, or nothing when the name is refused.
  static std::optional<std::string> clean_name(const Json& name);
  // Whether a setup from the editor keeps within the bounds a real setup has.
  static bool check(const Json& v);
  // The list values of a setup file's bytes.
  static Values parse(std::string_view bytes);
  // A setup in ACC's own file layout (the exact bytes written).
  static std::string dump(const Json& setup);
  // A setup file's text as UTF-8.
  static std::string text(std::string_view bytes);

 private:
  Entry entry_(const std::filesystem::path& path, bool& ok) const EXCLUDES(lock_);

  RootFinder root_;
  const base::Clock& clock_;
  std::optional<std::filesystem::path> backups_;
  mutable base::Mutex lock_;
  // A file's path to ((modification time in ns, size), its list values); never shrinks.
  mutable std::map<std::string, std::pair<std::pair<int64_t, std::uintmax_t>, Values>> cache_
      GUARDED_BY(lock_);
};

// ACC's setups folder: Documents\Assetto Corsa Competizione\Setups under the known Documents
// folder, then under the profile's Documents; the first that exists, else none.
std::optional<std::filesystem::path> setups_root();
// The folders setups_root() looks at, in order: Documents/Assetto Corsa Competizione/Setups
// under the system's Documents folder and under the user's own.
std::vector<std::filesystem::path> setups_candidates();

}  // namespace overlay
