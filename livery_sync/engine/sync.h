#pragma once
// The sync engine of korvelta-livery-sync: the registry of the liveries the program installed
// (installed.json), the plan for one catalogue entry, the checked staging of an archive, and
// the passes that install, update and clean liveries in Customs/Liveries.
//
// Its promises: files are written only into folders that pass the folder rule and only under
// the WHITELIST names; a livery of the signed-in user (by author, or because one of the user's
// car files uses the folder) is never written or removed; an archive is checked member by
// member before anything of it is written, and staged files replace the live ones only when all
// of them are complete; cleanup removes only folders the registry records, and only after
// cleanup_hours without use.
//
// Thread-safety: a Registry is safe from any thread (one mutex guards its tables; entries are
// handed out as copies). Passes, installs and removals run one at a time under the caller's
// work lock; plan_livery and catalog_state may run on other threads beside them. Saving takes
// an exclusive lock on the data folder, so two processes sharing it keep each other's changes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/platform/file_stat.h"
#include "base/result.h"
#include "livery_sync/engine/acc.h"
#include "livery_sync/engine/api.h"
#include "livery_sync/engine/paths.h"

namespace livery {

// ---- Times -------------------------------------------------------------------------------

// A Unix time as UTC "YYYY-MM-DDTHH:MM:SSZ" (whole seconds).
std::string iso(double unix_s);
// An ISO 8601 date and time ("Z" or an offset; none means local time) as a Unix time;
// nullopt for empty or unreadable text.
std::optional<double> parse_iso(std::string_view text);

// ---- Registry ----------------------------------------------------------------------------
//
// installed.json, UTF-8, CR LF, indented by one blank, no line break at the end:
//   {
//    "folders": { "<case-folded folder>": {"id", "version", "sha256", "author_id",
//                                          "installed_at", "last_seen", "manual", "folder"} },
//    "hashes": { "<full path>": [size, mtime in ns, "<sha256 hex>"] }
//   }
// A path is stored case-folded where the file system ignores case (Windows), as it is where
// it does not: there the folded form may name no file at all.
// Only folders the program installed are listed; only they may ever be cleaned up.

inline constexpr const char* REGISTRY_FILE = "installed.json";
// The lock file of the data folder, held around every rewrite of its files.
inline constexpr const char* DATA_LOCK_FILE = ".lock";
inline constexpr std::size_t HASH_PIECE = 1048576;

struct InstalledEntry {
  ojson id;                                 // the site's, as it gives it
  ojson version;                            // at the last install or sighting
  ojson sha256;                             // of the whole archive, at the last install or sighting
  ojson author_id;                          // or null
  std::optional<std::string> installed_at;  // iso; kept across updates
  std::optional<std::string> last_seen;     // iso; the last pass that wanted the livery
  bool manual = false;                      // installed by hand: never cleaned up
  std::string folder;                       // as the site spells it

  ojson to_json() const;
  static InstalledEntry from_json(const ojson& j);
  bool operator==(const InstalledEntry&) const = default;
};

struct FileDigest {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  std::string sha256;
};

class Registry {
 public:
  // Loads path; a missing file gives empty tables, silently; one that cannot be read or is no
  // JSON object gives them too, with a warning, and save keeps its bytes as installed.json.bad
  // (base::keep_bad_copy) before it writes over it.
  explicit Registry(std::filesystem::path path, base::LogFn log = base::no_log());
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The entry of a folder (compared case-folded), as a copy.
  std::optional<InstalledEntry> get(std::string_view folder) const EXCLUDES(mu_);
  // Stores entry with its folder set to the given name.
  void put(std::string_view folder, InstalledEntry entry) EXCLUDES(mu_);
  void drop(std::string_view folder) EXCLUDES(mu_);
  // Every entry by key, as copies.
  std::map<std::string, InstalledEntry> folders() const EXCLUDES(mu_);

  // Writes installed.json under the data folder's lock. What another process saved since
  // this one loaded stays: the file is read again and only the folders and digests changed
  // here since are laid over it. Digests of files that are gone are dropped.
  base::Status save() EXCLUDES(mu_);

  // Caches the digest of a file whose content was just written (skipped when it cannot be
  // read for its size and time).
  void remember(const std::filesystem::path& file, std::string_view digest) EXCLUDES(mu_);
  // The lower-case SHA-256 of a file, from the cache when its size and modification time are
  // those cached (so the file is not read), else read in pieces of HASH_PIECE and cached;
  // nullopt when the file cannot be read.
  std::optional<std::string> file_sha(const std::filesystem::path& file) EXCLUDES(mu_);
  // The same from a look at the file the caller has already taken (file_stat of file), with
  // the path as path.string() spells it: a digest found in the cache costs no copy of it.
  std::optional<std::string> file_sha(const std::string& file,
                                      const std::optional<base::platform::FileStat>& st)
      EXCLUDES(mu_);
  std::size_t hash_count() const EXCLUDES(mu_);

  // Catalogue entries whose archive lacked a file they list: such an entry is not downloaded
  // again while it stays the same (entry_form: its JSON text). Kept for the life of the
  // process.
  void note_incomplete(std::string_view folder, std::string entry_form, std::string missing)
      EXCLUDES(mu_);
  // The file the archive lacked, when entry_form is the form noted for the folder.
  std::optional<std::string> incomplete(std::string_view folder, std::string_view entry_form) const
      EXCLUDES(mu_);

 private:
  struct Tables {
    std::map<std::string, InstalledEntry> folders;
    std::map<std::string, FileDigest> hashes;
    bool unreadable = false;  // the file is there but could not be read or parsed
  };
  static Tables load_(const std::filesystem::path& path, const base::LogFn* warn);
  // The key of a file's digest (file as path.string() spells it).
  static std::string hash_key_(const std::string& file);
  void store_digest_(const std::string& file, FileDigest d) REQUIRES(mu_);
  // Remembers the path a digest's key was met under, where the key is not that path.
  void note_seen_(const std::string& key, const std::string& file) REQUIRES(mu_);

  const std::filesystem::path path_;
  base::LogFn log_;
  mutable base::Mutex mu_;
  Tables t_ GUARDED_BY(mu_);
  // Keys changed here since the last save: only those are laid over the file.
  std::set<std::string> dirty_folders_ GUARDED_BY(mu_);
  std::set<std::string> dirty_hashes_ GUARDED_BY(mu_);
  // Hash key -> the path as this process met it (a case-folded key names the file itself only
  // on a case-insensitive file system).
  // Only for keys that are not the path itself (case-folded ones); a key that is the path
  // names its file as it is.
  std::map<std::string, std::string> seen_paths_ GUARDED_BY(mu_);
  // Folder key -> (the entry's JSON text, the member it lacked).
  std::map<std::string, std::pair<std::string, std::string>> incomplete_ GUARDED_BY(mu_);
};

// The text of installed.json for tables (exposed for its layout test).
std::string dump_registry(const std::map<std::string, InstalledEntry>& folders,
                          const std::map<std::string, FileDigest>& hashes);

// ---- Plan ----------------------------------------------------------------------------------

enum class Action { skip, download, prune, unchanged };
const char* action_name(Action a);  // "skip", "download", "prune", "unchanged"

struct Plan {
  LiveryEntry livery;
  std::string folder;
  Action action = Action::skip;
  std::string reason;          // for skip: "bad_name", "own", "own_local" or "no_files"; else ""
  bool was_installed = false;  // the folder held a livery before the pass
  std::vector<std::string> changed;  // livery files missing or different, in the entry's order
  std::vector<std::string> extras;   // files to delete from a folder the program installed
};

// The entry's files named exactly as a WHITELIST file; other items are ignored.
std::vector<LiveryFile> livery_files(const LiveryEntry& entry);

// The decision for one catalogue entry. my_id: the signed-in user's id or null; own_skins:
// the case-folded skins of the user's car files.
Plan plan_livery(const LiveryEntry& entry, const AccPaths& paths, Registry& registry,
                 const ojson& my_id, const std::set<std::string>& own_skins);

// ---- Staging ---------------------------------------------------------------------------------

struct StageError {
  enum class Kind {
    unsafe,   // a refused member: name
    zip,      // not a readable zip archive, or a damaged member
    io,       // the file system failed: detail
    missing,  // the archive lacks a file it was required to bring: name
  };
  Kind kind = Kind::zip;
  std::string name;
  std::string detail;
};

// Files unpacked beside their targets, not yet in place. Whatever is neither committed nor
// aborted when the object goes is deleted then.
class Staged {
 public:
  std::filesystem::path dest;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> items;  // (temp, final)
  std::set<std::string> names;              // member names written
  std::map<std::string, std::string> shas;  // member name -> SHA-256 of what was written

  Staged() = default;
  ~Staged() { abort(); }
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&& other) noexcept;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;

  // Renames every temporary file over its final file, in order; on a failure the rest stay
  // temporary (and go with abort).
  base::Status commit();
  // Deletes every temporary file left, ignoring failures.
  void abort();
};

// Checks every member of the archive (names, duplicates, declared sizes) before anything is
// written, then unpacks each (but car.json) to "<dest>/.<name>.part-<8 hex>", checking the
// sizes again while copying and the digest against expected (file name -> the catalogue's
// file). required: names the archive must hold (the livery files a plan found missing or
// different); the first it lacks is refused, before anything is written. On any failure every
// temporary file is gone again and dest is as it was (a folder made for it is removed again).
base::Result<Staged, StageError> stage_zip(const std::filesystem::path& zip_path,
                                           const std::filesystem::path& dest,
                                           const std::map<std::string, LiveryFile>& expected,
                                           const std::vector<std::string>& required = {});

// Deletes the DDS textures made from a png among changed that the archive does not bring
// again; returns the names deleted, or the first deletion that failed ("<path>: <reason>").
base::Result<std::vector<std::string>> remove_stale_dds(const std::filesystem::path& dest,
                                                        const std::vector<std::string>& changed,
                                                        const std::set<std::string>& new_names);

// ---- Sync run --------------------------------------------------------------------------------

inline constexpr const char* CREATED = "created";
inline constexpr const char* UPDATED = "updated";
inline constexpr const char* UNCHANGED = "unchanged";
inline constexpr const char* SKIPPED = "skipped";
inline constexpr const char* ERROR = "error";
inline constexpr const char* REMOVED = "removed";

// The outcome for one livery.
struct Result {
  std::string folder;
  std::string status;
  std::string reason;  // "" or a message text in the current language
  std::string title;
  std::string author;
  std::string car_name;
  ojson number;  // as the site gives it, or null
  int64_t size = 0;
  int64_t downloaded = 0;
  ojson livery_id;  // JSON key "id"

  ojson as_json() const;
};

Result result_for(const LiveryEntry& entry, std::string status, std::string reason = "",
                  int64_t downloaded = 0);

struct Report {
  std::string mode;
  bool dry_run = false;
  std::vector<Result> results;  // the cleanup's last
  std::string error;            // "" or the message that stopped the pass
  int64_t total = 0;            // catalogue entries received
  bool auth_error = false;      // the site refused the token

  // {"created", "updated", "unchanged", "skipped", "error", "removed"}: counts of results.
  ojson counts() const;
  ojson to_json() const;
};

// A progress event of a pass: "fetch", "item", "download" or "done_item".
struct SyncEvent {
  std::string stage;
  int64_t index = 0;
  int64_t total = 0;
  std::string folder;
  std::string title;
  int64_t bytes = 0;
  int64_t of = 0;
  std::optional<Result> result;

  ojson to_json() const;  // the keys of its stage only
};
using OnProgress = std::function<void(const SyncEvent&)>;

struct Context {
  Context(Client& c, AccPaths p, Registry& r, std::filesystem::path cache,
          const base::Clock& clk = base::SystemClock::instance())
      : client(c), paths(std::move(p)), registry(r), cache_dir(std::move(cache)), clock(clk) {}

  Client& client;
  AccPaths paths;
  Registry& registry;
  std::filesystem::path cache_dir;  // the download folder
  ojson my_id = nullptr;            // the signed-in user's id
  bool cleanup = true;
  int cleanup_hours = 24;
  const base::Clock& clock;           // gives the current UTC time
  base::LogFn log = base::no_log();   // what was done
  base::LogFn warn = base::no_log();  // what went wrong with a livery or the registry
};

// One pass over the catalogue: mode "all" or "races" (the signed-in user's races).
Report run_sync(Context& ctx, const std::string& mode = "all", bool dry_run = false,
                const OnProgress& on_progress = {}, const std::atomic<bool>* cancel = nullptr);

// Carries one plan out. Throws only for a failure none of its results names (the download
// file cannot be created, memory); the staged and downloaded files are gone by then.
Result apply_plan(Context& ctx, const Plan& plan, bool manual = false,
                  const Progress& progress = {}, const std::atomic<bool>* cancel = nullptr);

// Removes the recorded liveries that the pass did not want (target: case-folded folders) for
// cleanup_hours or more; brings last_seen of the wanted ones up to date.
std::vector<Result> cleanup(Context& ctx, const std::set<std::string>& target,
                            const std::set<std::string>& own_skins);

// A livery installed by hand from the catalogue: never cleaned up. An error when the registry
// cannot be saved.
base::Result<Result> install_one(Context& ctx, const LiveryEntry& entry,
                                 const Progress& progress = {},
                                 const std::atomic<bool>* cancel = nullptr);
// Removes a livery by hand (also one the program did not install). A link in place of the
// folder is "skipped" with "link_folder": nothing is deleted through it (nor written by
// apply_plan, nor cleaned up: cleanup drops its entry and leaves it).
base::Result<Result> remove_one(Context& ctx, std::string_view folder);

// The state of a catalogue card: "own", "installed", "outdated" or "none".
std::string catalog_state(Context& ctx, const LiveryEntry& entry,
                          const std::set<std::string>& own_skins);

// What a killed run left behind of the files this program alone makes, removed at start: the
// temporaries of its atomic writes in the data folder (config.json, installed.json, the
// self-test's report) and in ACC's car folder (stale as base::remove_stale_temporaries says), the
// downloads "dl-<16 hex>.zip" in cache_dir, and the staged "<dest>/.<member>.part-<8 hex>" files in
// the livery folders that pass the folder rule. Downloads and staged files name no writer, and
// another instance of the program may be working in the same folders: they are stale when unchanged
// for stale_s (a live download's file changes as data arrives; staging writes a file in one go).
// Returns how many files were removed.
int remove_stale_files(const std::filesystem::path& data_dir, const AccPaths& paths,
                       const std::filesystem::path& cache_dir,
                       double stale_s = base::TEMPORARY_STALE_S);

// Deletes the livery files of a folder (WHITELIST, SHOWROOM_DDS and staging leftovers), then
// the folder when that left it empty. Other files, and then the folder, stay. A link in place
// of the folder is refused.
base::Status remove_livery_files(const std::filesystem::path& dest);

}  // namespace livery
