// The sync run: a pass over the catalogue, one plan applied, cleanup, and the single install
// and removal.

#include "livery_sync/engine/sync.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "base/failure_text.h"
#include "base/file.h"
#include "livery_sync/engine/helpers.h"
#include "livery_sync/engine/local.h"
#include "livery_sync/engine/texts.h"

namespace livery {

namespace fs = std::filesystem;

namespace {

// The failure in the failure table's words, the system's own message in brackets:
// "... /d/cache — нет прав на запись (Permission denied)".
std::string fs_error_text(const fs::path& path, std::error_code ec) {
  return t("fs_error", {{"path", path.string()},
                        {"e", base::failure_text(base::failure_kind(ec), ec.message())}});
}

// The whole string must be n digits long, so a short, long or upper-case name fails. The digits
// random_part writes are lower-case and pass.
bool lower_hex(std::string_view s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A regular file (not a link) unchanged for stale_s or longer.
bool unchanged_for(const fs::directory_entry& e, double stale_s) {
  std::error_code ec;
  // The link test comes first because is_regular_file follows links and would judge the file
  // behind one.
  if (e.is_symlink(ec) || !e.is_regular_file(ec)) return false;
  const auto written = fs::last_write_time(e.path(), ec);
  // A file whose time cannot be read counts as still in use, so it is kept. So is one dated in the
  // future, as its age comes out negative.
  if (ec) return false;
  return std::chrono::duration<double>(fs::file_time_type::clock::now() - written).count() >=
         stale_s;
}

// A link in place of a livery folder: nothing is written or deleted through it, as the
// folder it names lies outside Customs/Liveries (or anywhere at all).
bool is_link(const fs::path& p) {
  // symlink_status looks at the path itself, not at what it points to. A path that does not exist
  // is no link either, so a first install gets past this test.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::symlink;
}

// Deletes the direct entries of dir whose names pass is_ours and whose age passes unchanged_for,
// and returns how many went. Subfolders are not entered. A missing or unreadable dir sets ec at
// once and gives 0.
template <typename Pred>
int remove_in(const fs::path& dir, double stale_s, Pred is_ours) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_ours(it->path().filename().string()) || !unchanged_for(*it, stale_s)) continue;
    // A separate error code, because the loop ends as soon as ec is set: one file that cannot be
    // deleted must not keep the rest from being tried.
    std::error_code rm;
    if (fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

// Zero-padded to a fixed 16 digits, so 255 gives "00000000000000ff"; buf has one more byte for the
// terminator. remove_stale_files recognises downloads by that length. Each thread has its own
// generator, so no lock is needed.
std::string random_part() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// The downloaded archive, deleted when its livery is done whatever happened.
class DownloadFile {
 public:
  // Throws, with the program's text of the failure, when the folder or the file cannot be
  // created.
  explicit DownloadFile(const fs::path& cache_dir) {
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec) throw std::runtime_error(fs_error_text(cache_dir, ec));
    int last_errno = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
      path_ = cache_dir / ("dl-" + random_part() + ".zip");
      // The "x" makes fopen fail when the name is taken, so a download of another running instance
      // is never truncated. Any failure leads to another random name, up to eight in all.
      std::FILE* f = std::fopen(path_.c_str(), "wbx");
      if (f != nullptr) {
        std::fclose(f);
        return;
      }
      // Kept at once, since later calls may change errno; the exception below reports the last
      // attempt's reason.
      last_errno = errno;
    }
    path_.clear();
    throw std::runtime_error(
        fs_error_text(cache_dir, std::error_code(last_errno, std::system_category())));
  }
  ~DownloadFile() {
    // The error code form is used because a destructor must not throw. A file that is already gone
    // is no error.
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
  }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// downloaded is passed only by failures found after the transfer ended; earlier ones report 0
// bytes.
Result error_result(const LiveryEntry& entry, std::string reason, int64_t downloaded = 0) {
  return result_for(entry, ERROR, std::move(reason), downloaded);
}

// For cleanup and remove_one, which know a folder but have no catalogue entry: title, author and
// the other site fields stay at their defaults.
Result folder_result(std::string folder, std::string status, std::string reason) {
  Result r;
  r.folder = std::move(folder);
  r.status = std::move(status);
  r.reason = std::move(reason);
  return r;
}

// Leaves installed_at and manual as they were. Version and digest are taken over even when no file
// had to be fetched, so the record follows the catalogue.
void mark_seen(InstalledEntry& e, const LiveryEntry& entry, const std::string& now) {
  e.version = entry.version;
  e.sha256 = entry.sha256;
  e.last_seen = now;
}

SyncEvent event(const char* stage, int64_t index, int64_t total) {
  SyncEvent ev;
  ev.stage = stage;
  ev.index = index;
  ev.total = total;
  return ev;
}

// Foretells the status apply_plan would give if nothing goes wrong. What shows only on applying,
// such as a link in place of the folder or a failed download, is not foreseen.
const char* dry_status(const Plan& plan) {
  switch (plan.action) {
    case Action::download:
      return plan.was_installed ? UPDATED : CREATED;
    case Action::prune:
      return UPDATED;
    case Action::unchanged:
      return UNCHANGED;
    case Action::skip:
      return SKIPPED;
  }
  return SKIPPED;
}

Result download_and_commit(Context& ctx, const Plan& plan, bool manual, const Progress& progress,
                           const std::atomic<bool>* cancel,
                           const std::optional<InstalledEntry>& entry, bool ours,
                           const fs::path& archive_path);

// The download, the checks and the commit of one "download" plan.
Result apply_download(Context& ctx, const Plan& plan, bool manual, const Progress& progress,
                      const std::atomic<bool>* cancel, const std::optional<InstalledEntry>& entry,
                      bool ours) {
  // The entry's whole JSON text is the key, so any change to the entry on the site permits a new
  // download. The lacking file must also still be among plan.changed: once it is in place by other
  // means, the archive no longer has to bring it.
  const LiveryEntry& liv = plan.livery;
  // The same entry's archive lacked a listed file before: it would again.
  if (auto missing = ctx.registry.incomplete(plan.folder, liv.to_json().dump());
      missing &&
      std::find(plan.changed.begin(), plan.changed.end(), *missing) != plan.changed.end())
    return error_result(liv, t("zip_incomplete", {{"name", *missing}}));
  DownloadFile archive(ctx.cache_dir);  // a failure here passes out of the pass
  // A file system failure becomes this livery's error result and the pass goes on to the next one.
  // Other exceptions go up to run_sync, which ends the pass. Either way archive is destroyed and
  // its file deleted.
  try {
    return download_and_commit(ctx, plan, manual, progress, cancel, entry, ours, archive.path());
  } catch (const fs::filesystem_error& e) {
    return error_result(liv,
                        t("write_failed", {{"e", e.path1().string() + ": " + e.code().message()}}));
  }
}

Result download_and_commit(Context& ctx, const Plan& plan, bool manual, const Progress& progress,
                           const std::atomic<bool>* cancel,
                           const std::optional<InstalledEntry>& entry, bool ours,
                           const fs::path& archive_path) {
  const LiveryEntry& liv = plan.livery;
  const fs::path dest = ctx.paths.liveries() / plan.folder;

  std::optional<int64_t> expected_size;
  // An absent, zero or negative size means no expectation is handed to the download.
  if (liv.size && *liv.size > 0) expected_size = liv.size;
  Download got;
  {
    // This reopens the empty file DownloadFile created. The inner scope ends the stream's life
    // before stage_zip reads the archive.
    std::ofstream out(archive_path, std::ios::binary | std::ios::trunc);
    if (!out) return error_result(liv, t("write_failed", {{"e", archive_path.string()}}));
    auto d = ctx.client.download(liv.url, out, progress, cancel, expected_size);
    if (!d) return error_result(liv, d.error().message);
    // Closed by hand so that the check after it sees a failure of the last flush, for example on a
    // full disk; the stream's destructor would swallow it.
    out.close();
    if (!out) return error_result(liv, t("write_failed", {{"e", archive_path.string()}}));
    got = *d;
  }
  // The catalogue's digest may be in upper case, so it is lowered before comparing. Each of the
  // two comparisons is skipped when its value is empty; a mismatch in either one refuses the
  // archive.
  const std::string want = ascii_lower(liv.sha256);
  if ((!want.empty() && want != got.sha256) ||
      (!got.announced.empty() && got.announced != got.sha256)) {
    ctx.warn(plan.folder + ": sha256 " + got.sha256 + " != " + want + " / " + got.announced);
    return error_result(liv, t("sha_mismatch"), got.bytes);
  }

  std::map<std::string, LiveryFile> expected;
  for (const LiveryFile& f : livery_files(liv)) expected[f.path] = f;
  // Every file the plan found missing or different must come with the archive; else the next
  // pass would find it missing again and download the same archive once more.
  auto staged = stage_zip(archive_path, dest, expected, plan.changed);
  if (!staged) {
    const StageError& e = staged.error();
    if (e.kind == StageError::Kind::io)
      return error_result(liv, t("write_failed", {{"e", e.detail}}));
    if (e.kind == StageError::Kind::missing) {
      // Remembered so that apply_download refuses this same entry before fetching it again.
      ctx.registry.note_incomplete(plan.folder, liv.to_json().dump(), e.name);
      ctx.warn(plan.folder + ": в архиве нет " + e.name);
      return error_result(liv, t("zip_incomplete", {{"name", e.name}}), got.bytes);
    }
    return error_result(liv, t("unsafe_zip", {{"name", e.name}}), got.bytes);
  }

  // Everything up to here left the live files alone. From here the order matters: record, remove
  // stale files, rename the new ones in, then cache their digests.
  const std::string status = plan.was_installed ? UPDATED : CREATED;
  const std::string now = iso(ctx.clock.now_wall());
  // A livery of ours is recorded, on disk, before anything of it reaches the folder: a process
  // killed at any moment after this leaves a folder the next pass knows (and may clean up),
  // never a complete one that no registry entry owns. Before this only temporary files exist.
  if (ours) {
    InstalledEntry e;
    e.id = liv.id;
    e.version = liv.version;
    e.sha256 = liv.sha256;
    e.author_id = liv.author_id();
    // The first install's time survives updates; only a folder without one gets the current time.
    e.installed_at = entry && entry->installed_at ? entry->installed_at : std::optional(now);
    e.last_seen = now;
    // Once set, the mark stays: an entry installed by hand and later updated by a pass (manual
    // false here) is still manual.
    e.manual = (entry && entry->manual) || manual;
    ctx.registry.put(plan.folder, std::move(e));
    // Only a warning, as the entry is still in memory and both run_sync and install_one save again
    // at their end.
    if (auto st = ctx.registry.save(); !st) ctx.warn("installed.json не записан: " + st.error());
  }
  // On a failure below the old entry comes back; a new one stays, as the folder may already
  // hold files of ours.
  auto failed = [&](const std::string& why) {
    // The temporaries go first, then the old entry returns in memory only; the caller's later save
    // brings the file on disk back in line.
    staged->abort();
    if (ours && entry) ctx.registry.put(plan.folder, *entry);
    return error_result(liv, t("write_failed", {{"e", why}}), got.bytes);
  };

  // The names the archive brings are passed so that its own DDS files are spared. Textures made
  // from a replaced png must go, or they would sit beside the new picture with the old content.
  if (auto removed = remove_stale_dds(dest, plan.changed, staged->names); !removed)
    return failed(removed.error());
  // Extras are deleted only from a folder with a registry entry; in one the program did not
  // install they stay.
  if (entry) {
    for (const std::string& extra : plan.extras) {
      // An extra the archive brings after all is left for commit to replace.
      if (staged->names.count(extra)) continue;
      std::error_code ec;
      // remove also returns false when the file vanished in between, without setting ec, so a
      // failure needs both the false and the error.
      if (fs::is_regular_file(dest / extra, ec) && !fs::remove(dest / extra, ec) && ec)
        return failed((dest / extra).string() + ": " + ec.message());
    }
  }
  // Files renamed before a failure stay in place; failed() deletes only the temporaries that are
  // left.
  if (auto st = staged->commit(); !st) return failed(st.error());

  // Only after commit, because remember reads the size and time of the file under its final name.
  // A later file_sha can then answer without reading the content.
  for (const auto& [name, digest] : staged->shas) ctx.registry.remember(dest / name, digest);
  ctx.log(plan.folder + ": " + status + " (" + std::to_string(got.bytes) + " байт)");
  return result_for(liv, status, "", got.bytes);
}

}  // namespace

ojson Result::as_json() const {
  ojson j = ojson::object();
  j["folder"] = folder;
  j["status"] = status;
  j["reason"] = reason;
  j["title"] = title;
  j["author"] = author;
  j["car_name"] = car_name;
  j["number"] = number;
  j["size"] = size;
  j["downloaded"] = downloaded;
  j["id"] = livery_id;
  return j;
}

// The folder comes from the catalogue entry. A missing author gives an empty name and a missing
// size gives 0.
Result result_for(const LiveryEntry& entry, std::string status, std::string reason,
                  int64_t downloaded) {
  Result r;
  r.folder = entry.folder;
  r.status = std::move(status);
  r.reason = std::move(reason);
  r.title = entry.title;
  r.author = entry.author ? entry.author->name : "";
  r.car_name = entry.car_name;
  r.number = entry.number;
  r.size = entry.size.value_or(0);
  r.downloaded = downloaded;
  r.livery_id = entry.id;
  return r;
}

ojson Report::counts() const {
  ojson j = ojson::object();
  // All six keys are set to 0 first, so a status without results still appears. Two created and
  // one error give created 2, error 1 and four zeros. A status outside the six is not counted.
  for (const char* s : {CREATED, UPDATED, UNCHANGED, SKIPPED, ERROR, REMOVED}) j[s] = 0;
  for (const Result& r : results)
    if (j.contains(r.status)) j[r.status] = j[r.status].get<int64_t>() + 1;
  return j;
}

ojson Report::to_json() const {
  ojson j = ojson::object();
  j["mode"] = mode;
  j["dry_run"] = dry_run;
  ojson list = ojson::array();
  for (const Result& r : results) list.push_back(r.as_json());
  j["results"] = std::move(list);
  j["error"] = error;
  j["total"] = total;
  j["auth_error"] = auth_error;
  return j;
}

ojson SyncEvent::to_json() const {
  ojson j = ojson::object();
  j["stage"] = stage;
  // At this stage the catalogue has not arrived, so there is no index or total to give.
  if (stage == "fetch") return j;
  j["index"] = index;
  j["total"] = total;
  if (stage == "item") {
    j["folder"] = folder;
    j["title"] = title;
  } else if (stage == "download") {
    j["folder"] = folder;
    j["bytes"] = bytes;
    j["of"] = of;
  } else if (stage == "done_item") {
    j["result"] = result ? result->as_json() : ojson(nullptr);
  }
  return j;
}

// Tries the cheap outcomes first: skip, link, unchanged, prune, and only then a download. Registry
// changes are made in memory and saving is left to the caller, except that a download of ours
// saves before it touches the folder.
Result apply_plan(Context& ctx, const Plan& plan, bool manual, const Progress& progress,
                  const std::atomic<bool>* cancel) {
  const LiveryEntry& liv = plan.livery;
  if (plan.action == Action::skip) return result_for(liv, SKIPPED, t(plan.reason));

  const fs::path dest = ctx.paths.liveries() / plan.folder;
  // get returns a copy, so each branch that changes it must put it back. Without an entry, ours is
  // still true when the folder held no livery: that is a first install.
  std::optional<InstalledEntry> entry = ctx.registry.get(plan.folder);
  // A folder holding a livery the program did not install may be updated, but is never
  // recorded, and so never cleaned up.
  const bool ours = entry.has_value() || !plan.was_installed;
  const std::string now = iso(ctx.clock.now_wall());

  // Must come before prune and download, which both change files under dest. An unchanged plan
  // touches no file there and may pass.
  if (plan.action != Action::unchanged && is_link(dest)) {
    ctx.warn(plan.folder + ": ссылка, а не папка — не трогаю");
    return result_for(liv, SKIPPED, t("link_folder"));
  }

  if (plan.action == Action::unchanged) {
    if (entry) {
      mark_seen(*entry, liv, now);
      if (manual) entry->manual = true;
      ctx.registry.put(plan.folder, *entry);
    }
    return result_for(liv, UNCHANGED);
  }
  if (plan.action == Action::prune) {
    for (const std::string& extra : plan.extras) {
      // The error code keeps a failed delete from throwing, so the remaining extras still get
      // their turn.
      std::error_code ec;
      fs::remove(dest / extra, ec);
    }
    // The manual mark is not set on this path; install_one adds it afterwards.
    if (entry) {
      mark_seen(*entry, liv, now);
      ctx.registry.put(plan.folder, *entry);
    }
    return result_for(liv, UPDATED);
  }
  return apply_download(ctx, plan, manual, progress, cancel, entry, ours);
}

std::vector<Result> cleanup(Context& ctx, const std::set<std::string>& target,
                            const std::set<std::string>& own_skins) {
  std::vector<Result> out;
  const double now_s = ctx.clock.now_wall();
  const std::string now = iso(now_s);
  // folders() returns a copy of the table, so put and drop inside the loop do not disturb the
  // iteration.
  for (auto [key, e] : ctx.registry.folders()) {
    // An entry without a stored spelling falls back to its key, the case-folded name.
    const std::string folder = e.folder.empty() ? key : e.folder;
    // Comes before the test of ctx.cleanup, so last_seen is refreshed even while cleanup is
    // switched off. Otherwise switching it on later would find liveries in use looking long
    // unwanted.
    if (target.count(key)) {
      e.last_seen = now;
      ctx.registry.put(folder, e);
      continue;
    }
    if (!ctx.cleanup || e.manual) continue;
    // my_id is tested for null first because a null id equals a null author_id: signed out, every
    // entry without an author would pass as the user's own.
    if (!is_kv(folder) || (!ctx.my_id.is_null() && ctx.my_id == e.author_id) ||
        own_skins.count(key)) {
      ctx.registry.drop(folder);  // no longer managed; its files stay
      continue;
    }
    // Tries last_seen, then installed_at; a text that cannot be parsed counts as absent. With
    // neither, the age is 0, which keeps the livery for any positive cleanup_hours.
    std::optional<double> last;
    if (e.last_seen) last = parse_iso(*e.last_seen);
    if (!last && e.installed_at) last = parse_iso(*e.installed_at);
    if (!last) last = now_s;
    // With 24 hours the limit is 86400 seconds: unseen for 23 hours (82800) stays, for 25 hours
    // (90000) goes, and exactly 86400 goes too.
    if (now_s - *last < ctx.cleanup_hours * 3600.0) continue;
    const fs::path dest = ctx.paths.liveries() / folder;
    if (is_link(dest)) {  // no longer managed; nothing is deleted through the link
      ctx.registry.drop(folder);
      ctx.warn(folder + ": ссылка, а не папка — не удаляю");
      out.push_back(folder_result(folder, SKIPPED, t("link_folder")));
      continue;
    }
    std::error_code ec;
    // A folder already deleted by someone else is no failure: its entry is dropped and it is
    // reported as removed.
    if (fs::is_directory(dest, ec)) {
      if (auto st = remove_livery_files(dest); !st) {
        // The entry is kept, so the next completed pass with cleanup on can try again.
        out.push_back(folder_result(folder, ERROR, t("write_failed", {{"e", st.error()}})));
        continue;
      }
    }
    ctx.registry.drop(folder);
    const std::string hours = std::to_string(ctx.cleanup_hours);
    out.push_back(folder_result(folder, REMOVED, t("stale", {{"h", hours}})));
    ctx.log(folder + ": убрана (не нужна " + hours + " ч)");
  }
  return out;
}

Report run_sync(Context& ctx, const std::string& mode, bool dry_run, const OnProgress& on_progress,
                const std::atomic<bool>* cancel) {
  Report report;
  report.mode = mode;
  report.dry_run = dry_run;
  auto emit = [&](const SyncEvent& ev) {
    if (on_progress) on_progress(ev);
  };
  auto cancelled = [&] { return cancel != nullptr && cancel->load(); };

  if (!ctx.paths.exists()) {
    report.error = t("acc_missing", {{"path", ctx.paths.root.string()}});
    return report;
  }
  const bool races = mode == "races";
  // Refused before any request is made, as the races list belongs to a signed-in user.
  if (races && ctx.client.token().empty()) {
    report.error = t("login_required");
    return report;
  }
  SyncEvent fetch;
  fetch.stage = "fetch";
  emit(fetch);
  auto catalogue = ctx.client.liveries("acc", races);
  if (!catalogue) {
    report.error = catalogue.error().message;
    report.auth_error = catalogue.error().is_auth();
    return report;
  }
  const std::vector<LiveryEntry>& entries = *catalogue;
  report.total = static_cast<int64_t>(entries.size());
  // Read once for the whole pass; each plan and the cleanup work from the same set.
  const std::set<std::string> own_skins = local_skins(ctx.paths);
  std::set<std::string> wanted;

  bool stopped = false;  // a failure no result names ended the pass
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const LiveryEntry& liv = entries[i];
    const auto index = static_cast<int64_t>(i);
    // Looked at between liveries, so those already done keep their results. The error set here
    // also holds back the cleanup.
    if (cancelled()) {
      report.error = t("cancelled");
      break;
    }
    // Added before planning, so a livery that is then skipped or fails to update still counts as
    // wanted and cleanup leaves it alone.
    if (is_kv(liv.folder)) wanted.insert(casefold(liv.folder));
    SyncEvent item = event("item", index, report.total);
    item.folder = liv.folder;
    item.title = liv.title.empty() ? liv.folder : liv.title;
    emit(item);
    // Planned just before it is applied, not all up front, so each plan sees the folders and
    // registry as the earlier entries left them.
    const Plan plan = plan_livery(liv, ctx.paths, ctx.registry, ctx.my_id, own_skins);
    Result r;
    if (dry_run) {
      r = result_for(liv, dry_status(plan), plan.reason.empty() ? "" : t(plan.reason));
    } else {
      // Captures by reference, which holds because it is used only during the apply_plan call
      // below.
      Progress progress = [&](int64_t bytes, int64_t of) {
        SyncEvent ev = event("download", index, report.total);
        ev.folder = liv.folder;
        ev.bytes = bytes;
        ev.of = of;
        emit(ev);
      };
      try {
        r = apply_plan(ctx, plan, false, progress, cancel);
      } catch (const std::exception& e) {
        // What is installed so far is still saved below, so nothing is orphaned.
        const auto* fs_failure = dynamic_cast<const fs::filesystem_error*>(&e);
        // A filesystem_error carries its path and code, so the message can name the place; other
        // exceptions have only their own text.
        report.error = fs_failure != nullptr
                           ? fs_error_text(fs_failure->path1(), fs_failure->code())
                           : said_of(e);
        ctx.warn(liv.folder + ": " + report.error);
        stopped = true;
        // Leaves before a result is pushed: the livery that failed this way appears in
        // report.error, not in results.
        break;
      }
    }
    report.results.push_back(r);
    SyncEvent done = event("done_item", index, report.total);
    done.result = r;
    emit(done);
  }
  // A cancel during the last download ends the pass as cancelled too: no cleanup then.
  if (!stopped && report.error.empty() && cancelled()) report.error = t("cancelled");

  if (!dry_run) {
    // wanted is complete only when the loop saw every entry. After a stop at entry 3 of 10, the
    // other seven would look unwanted and could be deleted.
    if (report.error.empty()) {
      std::vector<Result> removed = cleanup(ctx, wanted, own_skins);
      // These have no "item" or "done_item" events and are not in total, so results can be longer
      // than total.
      report.results.insert(report.results.end(), removed.begin(), removed.end());
    }
    // A pass whose record of what it installed is lost must not look like a clean one.
    if (auto st = ctx.registry.save(); !st) {
      ctx.warn("installed.json не записан: " + st.error());
      // An earlier error stays, as it tells why the pass ended; the failed save is then only in
      // the warning.
      if (report.error.empty())
        report.error = t("write_failed", {{"e", "installed.json: " + st.error()}});
    }
  }
  return report;
}

// A failed install comes back as a Result with status ERROR; the error side is used only when the
// registry cannot be saved. Exceptions from apply_plan pass through.
base::Result<Result> install_one(Context& ctx, const LiveryEntry& entry, const Progress& progress,
                                 const std::atomic<bool>* cancel) {
  if (!ctx.paths.exists())
    return error_result(entry, t("acc_missing", {{"path", ctx.paths.root.string()}}));
  const Plan plan = plan_livery(entry, ctx.paths, ctx.registry, ctx.my_id, local_skins(ctx.paths));
  Result r = apply_plan(ctx, plan, true, progress, cancel);
  // Needed for a prune, which leaves the mark unset. A livery updated in a folder the program did
  // not install has no entry, so there is nothing to mark.
  if (r.status == CREATED || r.status == UPDATED || r.status == UNCHANGED) {
    if (auto e = ctx.registry.get(plan.folder); e && !e->manual) {
      e->manual = true;
      ctx.registry.put(plan.folder, *e);
    }
  }
  // Saved even after a failed install: the download may have written the new entry to disk and
  // then put the old one back in memory.
  if (auto st = ctx.registry.save(); !st) return base::err(st.error());
  return r;
}

base::Result<Result> remove_one(Context& ctx, std::string_view folder_name) {
  const std::string folder(folder_name);
  // Checked before the name becomes part of a path. All the refusals come before the first change,
  // so a skipped removal leaves files and registry as they were.
  if (!is_kv(folder)) return folder_result(folder, SKIPPED, t("bad_name"));
  const std::string key = casefold(folder);
  if (local_skins(ctx.paths).count(key)) return folder_result(folder, SKIPPED, t("own_local"));
  const auto entry = ctx.registry.get(folder);
  // Without an entry the author is unknown and this test does not apply; the null test on my_id
  // guards against two null ids matching, as in cleanup.
  if (entry && !ctx.my_id.is_null() && ctx.my_id == entry->author_id)
    return folder_result(folder, SKIPPED, t("own"));
  const fs::path dest = ctx.paths.liveries() / folder;
  if (is_link(dest)) return folder_result(folder, SKIPPED, t("link_folder"));
  std::error_code ec;
  // A failed deletion returns before the drop, so a recorded folder stays recorded. A folder that
  // is not there goes straight on to it.
  if (fs::is_directory(dest, ec))
    if (auto st = remove_livery_files(dest); !st) return base::err(st.error());
  ctx.registry.drop(folder);
  if (auto st = ctx.registry.save(); !st) return base::err(st.error());
  return folder_result(folder, REMOVED, "");
}

std::string catalog_state(Context& ctx, const LiveryEntry& entry,
                          const std::set<std::string>& own_skins) {
  // Uses the same plan as a pass, so the card shows what a sync would find; nothing is applied.
  const Plan plan = plan_livery(entry, ctx.paths, ctx.registry, ctx.my_id, own_skins);
  switch (plan.action) {
    case Action::skip:
      // The other skip reasons, "bad_name" and "no_files", show as "none".
      return plan.reason == "own" || plan.reason == "own_local" ? "own" : "none";
    case Action::unchanged:
    case Action::prune:
      // A prune counts as installed because only surplus files separate the folder from the
      // catalogue entry.
      return "installed";
    case Action::download:
      // A livery with a single missing or different file is already "outdated"; "none" means the
      // folder held no livery.
      return plan.was_installed ? "outdated" : "none";
  }
  return "none";
}

base::Status remove_livery_files(const fs::path& dest) {
  // Checked here as well as by the callers, since the paths built below would lead through the
  // link into another folder.
  if (is_link(dest)) return base::err(dest.string() + ": " + t("link_folder"));
  std::vector<std::string_view> names(WHITELIST.begin(), WHITELIST.end());
  names.insert(names.end(), SHOWROOM_DDS.begin(), SHOWROOM_DDS.end());
  for (std::string_view name : names) {
    const fs::path p = dest / std::string(name);
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    // The first failure ends the work with the remaining files in place; a repeated call skips
    // what is already gone.
    if (!fs::remove(p, ec) && ec) return base::err(p.string() + ": " + ec.message());
  }
  std::error_code ec;
  for (fs::directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code rm;
    // Looser than the pattern in remove_stale_files, with no test of age or digits, as the whole
    // livery is going. A leftover that cannot be deleted merely keeps the folder from being empty.
    if (name.starts_with(".") && name.find(".part-") != std::string::npos)
      fs::remove(it->path(), rm);
  }
  std::error_code rm;
  // If the folder cannot be read, rm is set and it is left alone. The plain remove, not
  // remove_all, cannot take files that arrived in the meantime.
  if (fs::is_empty(dest, rm) && !rm) fs::remove(dest, rm);
  return base::ok();
}

int remove_stale_files(const fs::path& data_dir, const AccPaths& paths, const fs::path& cache_dir,
                       double stale_s) {
  // The data folder's files (config.json, installed.json, the self-test's report) and the car
  // files the renames rewrite.
  int removed =
      base::remove_stale_temporaries_in(data_dir) + base::remove_stale_temporaries_in(paths.cars());
  // "dl-" + 16 hex digits + ".zip": the name DownloadFile makes.
  removed += remove_in(cache_dir, stale_s, [](std::string_view n) {
    // The length, 23, is tested first, so the substr is always in range. In
    // "dl-00000000000000ff.zip" it picks the 16 digits between the prefix and the ending.
    return n.size() == 3 + 16 + 4 && n.starts_with("dl-") && n.ends_with(".zip") &&
           lower_hex(n.substr(3, 16), 16);
  });
  // "." + member + ".part-" + 8 hex digits: the staging's temporaries.
  const auto part = [](std::string_view n) {
    // The last ".part-" counts, as a member name could hold one too. In ".a.json.part-0123abcd" at
    // is 7 and the digits start at 13. at > 1 demands a member name after the dot, so
    // ".part-0123abcd" (at is 0) is refused.
    const std::size_t at = n.rfind(".part-");
    return n.size() > 1 && n.front() == '.' && at != std::string_view::npos && at > 1 &&
           lower_hex(n.substr(at + 6), 8);
  };
  std::error_code ec;
  for (fs::directory_iterator it(paths.liveries(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    // The link test comes first because is_directory follows links, and files outside the liveries
    // folder must not be deleted.
    if (it->is_symlink(dir_ec) || !it->is_directory(dir_ec) ||
        !is_kv(it->path().filename().string()))
      continue;
    removed += remove_in(it->path(), stale_s, part);
  }
  return removed;
}

}  // namespace livery
