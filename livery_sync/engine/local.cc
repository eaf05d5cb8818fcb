/*
 * Works from ACC's car files to the skin folders they name: list_cars and read_car supply the
 * records, AccPaths the folders. Listing and packing both ask present_files which known files a
 * folder holds. The name helpers turn free text into a name that passes is_kv, the test that
 * renaming and packing also demand. Renaming keeps a fixed order, first backups, then the folder,
 * then the car files, so that a late failure can be rolled back. Refusals return a message code,
 * while system failures return their own text.
 */
#include "livery_sync/engine/local.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "base/clock.h"
#include "base/file.h"
#include "base/py.h"
#include "livery_sync/engine/helpers.h"

namespace fs = std::filesystem;

namespace livery {
namespace {

constexpr int64_t STUB_MAX = 4096;  // ACC's stub json files are a few dozen bytes

LocalError fail(std::string code, TextArgs args = {}) {
  return LocalError{std::move(code), std::move(args), ""};
}
LocalError system_failure(std::string text) { return LocalError{"", {}, std::move(text)}; }

bool part_char(char c) { return ascii_alnum(c) || c == ' ' || c == '_' || c == '.' || c == '-'; }

// Looks at the entry itself and does not follow links, so a dangling link also counts as taken.
bool any_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Local time as YYYYmmdd-HHMMSS.
std::string stamp_now() {
  return base::format_local_time(base::SystemClock::instance().now_wall(), "%Y%m%d-%H%M%S");
}

// A livery folder's name passes the folder rule, so it has at most 63 ASCII characters; the old
// name of a change of case folds to it, at most 3 bytes a character. The longest name made of
// it, the rename folder "." <old> ".rename-" <stamp>["-" <n>], always makes a file name.
static_assert(1 + 63 * 3 + 8 + 15 + 1 + 10 <= base::MAX_NAME_BYTES);

// A stamp that names no existing backup of these car files and no leftover rename folder, so
// two renames within one second never overwrite each other's copies.
std::string unique_stamp(const fs::path& backup_dir, const fs::path& liveries,
                         const std::string& old_name, const std::vector<CarFile>& cars) {
  const std::string base_stamp = stamp_now();
  // The first try is the bare stamp; later tries add a number from 2 up, as in 20300102-030405-2.
  // One stamp must be free for the rename folder and for every car file's copy, since they all
  // share it.
  for (int n = 1;; ++n) {
    const std::string s = n == 1 ? base_stamp : base_stamp + "-" + std::to_string(n);
    bool taken = any_exists(liveries / ("." + old_name + ".rename-" + s));
    for (const CarFile& c : cars)
      taken = taken || any_exists(backup_dir / (c.path.filename().string() + ".bak-" + s));
    if (!taken) return s;
  }
}

// Falls back to the present time when the file's time cannot be read, so packing does not fail
// over a timestamp.
std::time_t file_mtime(const fs::path& p) {
  std::error_code ec;
  const auto ft = fs::last_write_time(p, ec);
  if (ec) return std::time(nullptr);
  const auto sys = std::chrono::file_clock::to_sys(ft);
  return std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

}  // namespace

std::string LocalError::message() const {
  // A failure of the system itself still reaches the user in the program's words.
  return code.empty() ? t("write_failed", {{"e", detail}}) : t(code, args);
}

ojson FileInfo::to_json() const {
  ojson j = ojson::object();
  j["name"] = name;
  j["size"] = size;
  return j;
}

// A name that is missing, is not a regular file or whose size cannot be read is left out without
// an error, so callers see only files they can expect to read.
std::vector<FileInfo> present_files(const fs::path& folder,
                                    const std::vector<std::string_view>& names) {
  std::vector<FileInfo> out;
  for (std::string_view n : names) {
    const fs::path p = folder / std::string(n);
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    const auto size = fs::file_size(p, ec);
    if (ec) continue;
    out.push_back(FileInfo{std::string(n), static_cast<int64_t>(size)});
  }
  return out;
}

ojson LocalLivery::to_json() const {
  auto list = [](const std::vector<FileInfo>& v) {
    ojson a = ojson::array();
    for (const FileInfo& f : v) a.push_back(f.to_json());
    return a;
  };
  ojson j = ojson::object();
  j["car_file"] = car_file;
  j["folder"] = folder;
  // An absent model or number is written as null, so the key is there in every row.
  j["model"] = model ? ojson(*model) : ojson(nullptr);
  j["car_name"] = car_name;
  j["number"] = number ? ojson(*number) : ojson(nullptr);
  j["team"] = team;
  j["display_name"] = display_name;
  j["files"] = list(files);
  j["other_files"] = list(other_files);
  j["upload_size"] = upload_size;
  j["upload_size_h"] = human_size(upload_size);
  j["kv"] = kv;
  return j;
}

std::vector<LocalLivery> list_local(const AccPaths& paths) {
  std::vector<LocalLivery> rows;
  for (const CarFile& car : list_cars(paths.cars())) {
    // A car without a skin name must be skipped here: joining an empty name would give the
    // Liveries folder itself.
    if (car.skin.empty()) continue;
    const fs::path folder = paths.liveries() / car.skin;
    if (!is_dir(folder) || !is_installed(folder)) continue;
    LocalLivery l;
    l.car_file = car.path.filename().string();
    l.folder = car.skin;
    l.model = car.model;
    l.car_name = car.car_name();
    l.number = car.number;
    l.team = car.team;
    l.display_name = car.display_name;
    l.files = present_files(folder);
    l.other_files = present_files(folder, {SHOWROOM_DDS.begin(), SHOWROOM_DDS.end()});
    std::error_code ec;
    const auto car_size = fs::file_size(car.path, ec);
    // An unreadable car file size counts as 0, and the row is still listed.
    l.upload_size = ec ? 0 : static_cast<int64_t>(car_size);
    for (const FileInfo& f : l.files) l.upload_size += f.size;
    l.kv = is_kv(l.folder);
    rows.push_back(std::move(l));
  }
  // Stable, so cars that share one folder keep the order in which list_cars gave them.
  std::stable_sort(rows.begin(), rows.end(), [](const LocalLivery& a, const LocalLivery& b) {
    if (a.kv != b.kv) return a.kv;
    return lower(a.folder) < lower(b.folder);
  });
  return rows;
}

// Unlike list_local, this does not ask whether the folder exists or holds artwork; being named by
// a car file is enough.
std::set<std::string> local_skins(const AccPaths& paths) {
  std::set<std::string> out;
  for (const CarFile& car : list_cars(paths.cars()))
    if (!car.skin.empty()) out.insert(casefold(car.skin));
  return out;
}

// Works in two passes. The first turns each run of characters outside part_char into one
// underscore; the second shrinks repeated underscores or dots, including an underscore from the
// first pass that landed beside one in the text. The ends are then trimmed. For example "a##b__c."
// becomes "a_b__c.", then "a_b_c.", then "a_b_c". The result can be empty, so callers need a
// fallback.
std::string sanitize_part(std::string_view text) {
  std::string s;
  bool in_bad = false;
  for (char c : text) {
    if (part_char(c)) {
      s.push_back(c);
      in_bad = false;
    } else if (!in_bad) {
      s.push_back('_');
      in_bad = true;
    }
  }
  std::string out;
  for (char c : s) {
    if ((c == '_' || c == '.') && !out.empty() && out.back() == c) continue;
    out.push_back(c);
  }
  auto trim_char = [](char c) { return c == ' ' || c == '.' || c == '_' || c == '-'; };
  std::size_t b = 0, e = out.size();
  while (b < e && trim_char(out[b])) ++b;
  while (e > b && trim_char(out[e - 1])) --e;
  return out.substr(b, e - b);
}

// Joins the runs of letters and digits, raising a lower-case first letter of each run and leaving
// the other characters as they are: "max power 7" gives "MaxPower7". The result is cut to 20
// characters, and a name with no usable character gives "Pilot".
std::string nick_from_name(std::string_view site_name) {
  std::string out;
  bool in_run = false;
  for (char c : site_name) {
    if (ascii_alnum(c)) {
      out.push_back(!in_run && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      in_run = true;
    } else {
      in_run = false;
    }
  }
  if (out.size() > 20) out.resize(20);
  return out.empty() ? "Pilot" : out;
}

// Strips an existing KV_ and nick before adding them again, so a proposal made from an earlier
// proposal does not stack prefixes. With the site name "max power", the folder "KV_MaxPower_Red"
// loses "KV_", then "MaxPower_", and comes out as "KV_MaxPower_Red" again.
std::string propose_name(std::string_view site_name, std::string_view folder) {
  std::string base(folder);
  if (ascii_lower(base.substr(0, 3)) == "kv_") base.erase(0, 3);
  std::string part = sanitize_part(base);
  if (part.empty()) part = "Livery";
  const std::string nick = nick_from_name(site_name);
  const std::string prefix = ascii_lower(nick) + "_";
  if (ascii_lower(part).rfind(prefix, 0) == 0) {
    part.erase(0, prefix.size());
    if (part.empty()) part = "Livery";
  }
  std::string name = "KV_" + nick + "_" + part;
  // "KV_", a nick of at most 20 and "_" take up to 24 characters, so the cut falls in the part and
  // leaves at least 40 of it. Cutting can expose a space or dot at the end, which is why the
  // trimming follows it.
  if (name.size() > 64) name.resize(64);  // ASCII only by now
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  // The folder rule has the last word: a name it refuses is replaced by the plain fallback.
  if (!is_kv(name)) return "KV_" + nick + "_Livery";
  return name;
}

// Checks the names, clears a stub from the target, collects the cars, backs them up, moves the
// folder and rewrites the car files. Until the move, the old folder and the car files are
// untouched, though a stub may already be gone and some backups written. The copies stay in
// backup_dir after success as well as after a rollback.
LocalResult<std::vector<std::string>> rename_livery(const AccPaths& paths,
                                                    std::string_view old_name,
                                                    std::string_view new_name_in,
                                                    const fs::path& backup_dir,
                                                    const base::LogFn& log) {
  const std::string new_name = base::py::strip(new_name_in);
  const std::string old(old_name);
  if (!is_kv(new_name)) return base::unexpected(fail("rename_invalid"));
  if (new_name == old) return base::unexpected(fail("rename_same"));
  const fs::path liveries = paths.liveries();
  // The old name is joined to the Liveries path, so separators, a drive colon and the dot names
  // are refused before the disk is asked; otherwise the rename could reach outside that folder.
  if (old.empty() || old == "." || old == ".." || old.find_first_of("/\\:") != std::string::npos ||
      !is_dir(liveries / old))
    return base::unexpected(fail("folder_not_found"));

  // For a change such as "KV_Max_Red" to "KV_max_Red", a file system that ignores case finds the
  // source folder itself at the target. The check for an existing target must then be skipped, or
  // the folder would be taken for a rival.
  const bool case_only = casefold(old) == casefold(new_name);
  const fs::path target = liveries / new_name;
  if (!case_only && any_exists(target)) {
    if (!is_dir(target) || is_installed(target))
      return base::unexpected(fail("rename_exists", {{"name", new_name}}));
    // An ACC stub: only its small json files may go, then the empty folder.
    std::error_code ec;
    // Whatever is not a small decals.json or sponsors.json stays where it is, and so keeps the
    // folder from being empty.
    for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = ascii_lower(it->path().filename().string());
      std::error_code ec2;
      if ((n == "decals.json" || n == "sponsors.json") && fs::is_regular_file(it->path(), ec2)) {
        const auto size = fs::file_size(it->path(), ec2);
        if (!ec2 && static_cast<int64_t>(size) < STUB_MAX) fs::remove(it->path(), ec2);
      }
    }
    std::error_code rm;
    // Removes only an empty folder, so leftover content makes this fail and the rename is refused
    // with that content kept.
    if (!fs::remove(target, rm) || rm)
      return base::unexpected(fail("rename_exists", {{"name", new_name}}));
  }

  std::vector<CarFile> cars;
  // Compared case-folded, so a car file that spells the folder in another case is also found and
  // rewritten.
  const std::string old_folded = casefold(old);
  for (CarFile& car : list_cars(paths.cars()))
    if (!car.skin.empty() && casefold(car.skin) == old_folded) cars.push_back(std::move(car));

  std::error_code ec;
  fs::create_directories(backup_dir, ec);
  if (ec) return base::unexpected(system_failure(backup_dir.string() + ": " + ec.message()));
  // Chosen once for the whole rename, so the copies that belong together carry the same stamp.
  const std::string stamp = unique_stamp(backup_dir, liveries, old, cars);
  std::vector<fs::path> backups;
  for (const CarFile& car : cars) {
    const fs::path copy = backup_dir / (car.path.filename().string() + ".bak-" + stamp);
    // The car file as it lies in Customs/Cars, never what a link there leads to (the rename
    // then stops here, before anything moved), copied no more open than it is, with its time.
    auto file = base::RegularFile::open(car.path, base::Links::refuse);
    // Carries a failed open over into bytes, so the one check below covers both opening and
    // reading.
    auto bytes = file ? file->read_all() : base::Result<std::string>(base::err(file.error()));
    if (!bytes) return base::unexpected(system_failure(copy.string() + ": " + bytes.error()));
    const base::Status kept =
        base::write_new_file(copy, *bytes, file->mode() & base::DEFAULT_FILE_MODE);
    if (!kept) return base::unexpected(system_failure(copy.string() + ": " + kept.error()));
    const std::chrono::sys_time<std::chrono::nanoseconds> written{
        std::chrono::nanoseconds(file->mtime_ns())};
    // A failure to set the time is let pass: the copy's bytes are already written, and the folder
    // rename below sets ec anew.
    fs::last_write_time(copy, std::chrono::file_clock::from_sys(written), ec);
    // backups[i] is the copy of cars[i]; the rollback relies on the two lists keeping the same
    // order.
    backups.push_back(copy);
  }

  // Goes through a temporary name, because a file system that ignores case may treat both names as
  // the same entry. If the second step fails, the folder gets its old name back under a separate
  // error code, so ec still holds the original failure.
  if (case_only) {
    const fs::path tmp = liveries / ("." + old + ".rename-" + stamp);
    fs::rename(liveries / old, tmp, ec);
    if (!ec) {
      fs::rename(tmp, target, ec);
      if (ec) {
        std::error_code back;
        fs::rename(tmp, liveries / old, back);
      }
    }
  } else {
    fs::rename(liveries / old, target, ec);
  }
  // No car file has been rewritten at this point, so there is nothing further to restore.
  if (ec) return base::unexpected(system_failure(old + ": " + ec.message()));

  std::vector<std::string> rewritten;
  for (std::size_t i = 0; i < cars.size(); ++i) {
    const base::Status st = rewrite_skin_name(cars[i].path, new_name);
    if (st) {
      rewritten.push_back(cars[i].path.filename().string());
      continue;
    }
    log("переименование " + old + " → " + new_name + ": откат (" + st.error() + ")");
    // Only the cars before i were rewritten, so only they get their bytes back: if the third of
    // three fails, i is 2 and the copies 0 and 1 are used. A restore that fails is logged and the
    // loop goes on, to recover as much as it can.
    for (std::size_t k = 0; k < i; ++k) {
      // The backup has the car file's permission bits (no more open than it was).
      auto copy = base::RegularFile::open(backups[k], base::Links::refuse);
      auto bytes = copy ? copy->read_all() : base::Result<std::string>(base::err(copy.error()));
      base::Status back = bytes ? base::write_file_atomic(cars[k].path, *bytes, copy->mode())
                                : base::err(bytes.error());
      if (!back) log("откат " + cars[k].path.filename().string() + ": " + back.error());
    }
    std::error_code back;
    // The folder goes back after the car files, so that both sides agree on the old name again.
    // The caller gets the first error, and trouble during the rollback goes only to the log.
    fs::rename(target, liveries / old, back);
    if (back) log("откат папки " + new_name + ": " + back.message());
    return base::unexpected(system_failure(st.error()));
  }
  log("ливрея " + old + " переименована в " + new_name + ", машин: " + std::to_string(cars.size()) +
      ", копии в " + backup_dir.string());
  return rewritten;
}

// The length test comes before substr, which would otherwise start at a wrapped-around position
// for names under 5 characters. The extension is compared without regard to case.
LocalResult<fs::path> resolve_car(const AccPaths& paths, std::string_view car_file) {
  const std::string name(car_file);
  // A bare file name on every system: no folder part, no drive, no backslash.
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos || name == "." ||
      name == ".." || fs::path(name).filename().string() != name || name.size() < 5 ||
      ascii_lower(name.substr(name.size() - 5)) != ".json")
    return base::unexpected(fail("car_not_found"));
  const fs::path p = paths.cars() / name;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return base::unexpected(fail("car_not_found"));
  return p;
}

LocalResult<Packed> pack_livery(const AccPaths& paths, std::string_view car_file) {
  auto path = resolve_car(paths, car_file);
  if (!path) return base::unexpected(path.error());
  const auto car = read_car(*path);
  if (!car || car->skin.empty()) return base::unexpected(fail("car_not_found"));
  if (!is_kv(car->skin)) return base::unexpected(fail("pack_not_kv"));
  const fs::path folder = paths.liveries() / car->skin;
  if (!is_dir(folder)) return base::unexpected(fail("folder_not_found"));
  const std::vector<FileInfo> files = present_files(folder);
  // Other listed files alone are not enough: at least one must be a name from ART.
  const bool has_art = std::any_of(files.begin(), files.end(), [](const FileInfo& f) {
    return std::find(ART.begin(), ART.end(), f.name) != ART.end();
  });
  if (!has_art) return base::unexpected(fail("pack_no_art"));

  // The raw bytes are packed rather than the parsed record, so car.json in the archive is the file
  // as it was read.
  auto car_bytes = base::read_file(*path);
  if (!car_bytes) return base::unexpected(system_failure(car_bytes.error()));

  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &zerr);
  if (src == nullptr) return base::unexpected(system_failure(zip_error_strerror(&zerr)));
  // The archive takes over one reference and drops it when closed or discarded. This second one
  // keeps src alive, so the finished bytes can be read after zip_close.
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    zip_source_free(src);
    return base::unexpected(system_failure(zip_error_strerror(&zerr)));
  }
  std::vector<std::string> contents;  // kept alive until zip_close
  // The reserve is needed for correctness. libzip keeps pointers into these strings, and a
  // reallocation would move them; a short string holds its bytes inside itself, so its address
  // would change. The count covers every file plus car.json, and anything added beyond that needs
  // a larger reserve.
  contents.reserve(files.size() + 1);
  auto add = [&](const std::string& name, std::string bytes, std::time_t mtime) -> bool {
    contents.push_back(std::move(bytes));
    const std::string& b = contents.back();
    // The last argument 0 tells libzip not to free the buffer, which still belongs to contents.
    zip_source_t* s = zip_source_buffer(za, b.data(), b.size(), 0);
    if (s == nullptr) return false;
    const zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    // Once added, the source belongs to the archive, so it is freed here only when adding failed.
    if (idx < 0) {
      zip_source_free(s);
      return false;
    }
    return zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6) == 0 &&
           zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), mtime, 0) == 0;
  };
  // Stays empty while all goes well; the first failure fills it, stops the loop and keeps car.json
  // from being added.
  std::string failure;
  for (const FileInfo& f : files) {
    auto bytes = base::read_file(folder / f.name);
    if (!bytes) {
      failure = bytes.error();
      break;
    }
    if (!add(f.name, std::move(*bytes), file_mtime(folder / f.name))) {
      failure = zip_strerror(za);
      break;
    }
  }
  if (failure.empty() && !add("car.json", *car_bytes, std::time(nullptr)))
    failure = zip_strerror(za);
  // Discarding drops the archive's reference without writing anything, and the free below drops
  // the one kept here.
  if (!failure.empty()) {
    zip_discard(za);
    zip_source_free(src);
    return base::unexpected(system_failure(failure));
  }
  // The members are compressed and written during this call, so contents must live until it
  // returns. A failed close leaves the archive open, hence the discard.
  if (zip_close(za) != 0) {
    failure = zip_strerror(za);
    zip_discard(za);
    zip_source_free(src);
    return base::unexpected(system_failure(failure));
  }
  // Seeks to the end to learn the size, then back to read it all. A failed open, a size of 0 or a
  // short read each leave zip empty, which the single check below reports.
  std::string zip;
  if (zip_source_open(src) == 0) {
    zip_source_seek(src, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    if (size > 0) {
      zip.resize(static_cast<std::size_t>(size));
      const zip_int64_t got = zip_source_read(src, zip.data(), static_cast<zip_uint64_t>(size));
      if (got != size) zip.clear();
    }
    zip_source_close(src);
  }
  zip_source_free(src);
  if (zip.empty()) return base::unexpected(system_failure("zip: archive not written"));
  // The limit applies to the finished, compressed archive, so it can be tested only after packing.
  if (static_cast<int64_t>(zip.size()) > MAX_ZIP)
    return base::unexpected(
        fail("pack_too_big", {{"size", human_size(static_cast<int64_t>(zip.size()))}}));

  Packed out;
  out.zip = std::move(zip);
  // Sizes here are those of the files before compression, in the order the members were added,
  // with car.json last.
  out.listing = files;
  out.listing.push_back(FileInfo{"car.json", static_cast<int64_t>(car_bytes->size())});
  return out;
}

}  // namespace livery
