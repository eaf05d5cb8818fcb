// The plain requests of the page, run on the calling thread: the ACC folder and its status,
// the catalogue, own liveries on this PC and on the site, names, renames and removals, the
// sign-in, the settings, the update check and the links.

#include <chrono>
#include <system_error>

#include "base/json_read.h"
#include "base/py.h"
#include "livery_sync/app/bridge.h"
#include "livery_sync/engine/acc.h"
#include "livery_sync/engine/helpers.h"
#include "livery_sync/engine/local.h"
#include "livery_sync/engine/paths.h"
#include "livery_sync/engine/texts.h"

namespace livery {

namespace fs = std::filesystem;

namespace {

// Used for previews, so the page gets an empty string where an entry has none; every other value
// passes through unchanged.
ojson or_empty(const ojson& v) { return v.is_null() ? ojson("") : v; }

// Holds the work lock taken with a wait, released at scope end.
class WorkHold {
 public:
  // Waits at most WORK_WAIT_S seconds and records the outcome in held_. Construction succeeds even
  // when the lock was not obtained, so a caller must test held() before it starts the guarded
  // work.
  explicit WorkHold(std::binary_semaphore& s)
      : s_(s), held_(s.try_acquire_for(std::chrono::duration<double>(WORK_WAIT_S))) {}
  ~WorkHold() {
    // Only a hold that was obtained is given back. A release without its own acquire would let a
    // second worker in beside the one that still owns the semaphore.
    if (held_) s_.release();
  }
  // A copy would release the same semaphore a second time.
  WorkHold(const WorkHold&) = delete;
  WorkHold& operator=(const WorkHold&) = delete;
  bool held() const { return held_; }

 private:
  std::binary_semaphore& s_;
  bool held_;
};

}  // namespace

// ---- ACC folder ------------------------------------------------------------------------------

Reply Api::acc_status_(const Args&) {
  // One snapshot of the settings serves the whole reply, so the root and the "auto" flag describe
  // the same moment. "auto" is true when no folder is stored and acc_paths was given an empty
  // text.
  const Settings s = config_.get();
  const AccPaths paths = acc_paths(s.acc_dir);
  ojson j = ok_reply();
  j["root"] = paths.root.string();
  j["auto"] = s.acc_dir.empty();
  j["documents"] = documents_dir().string();
  j["exists"] = paths.exists();
  j["liveries_dir"] = paths.liveries().string();
  int64_t cars = 0, installed = 0, stubs = 0;
  // Null tells the page that a value was not read, which is different from a stored 0.
  ojson tex_dds = nullptr, tex_cap = nullptr;
  bool warn = false;
  int64_t managed = 0;
  // Without an ACC folder nothing is scanned: the counts, the managed number included, stay 0 and
  // the texture values stay null.
  if (paths.exists()) {
    std::error_code ec;
    // The error_code overloads keep a vanished or locked folder from throwing. An error in ec ends
    // the loop with the count reached so far, while e2 takes the errors of a single entry, so one
    // bad entry is skipped and the walk goes on.
    for (fs::directory_iterator it(paths.cars(), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_regular_file(e2) && lower(it->path().extension().string()) == ".json") ++cars;
    }
    ec.clear();
    for (fs::directory_iterator it(paths.liveries(), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (!it->is_directory(e2)) continue;
      // Each folder counts once, as installed or as a stub, so the two numbers add up to the
      // folders seen. Plain files were skipped above.
      if (is_installed(it->path()))
        ++installed;
      else
        ++stubs;
    }
    managed = static_cast<int64_t>(registry_.folders().size());
    const MenuSettings m = menu_settings(paths.menu_settings());
    if (m.tex_dds) tex_dds = *m.tex_dds;
    if (m.tex_cap) tex_cap = *m.tex_cap;
    // Warns only when the setting was read and is 0; a missing value gives no warning.
    warn = m.tex_dds && *m.tex_dds == 0;
  }
  j["cars"] = cars;
  j["installed"] = installed;
  j["stubs"] = stubs;
  j["managed"] = managed;
  j["texDDS"] = tex_dds;
  j["texCap"] = tex_cap;
  j["warn_dds"] = warn;
  return j;
}

// The folder comes either from the argument or from a dialog, is normalized, saved, and then
// described afresh. Nothing is saved on a refusal or a cancelled dialog.
Reply Api::pick_acc_dir_(const Args& a) {
  const std::string chosen = a[0].get<std::string>();
  fs::path picked;
  // Both conditions matter: an embedded call with an empty text still goes to the dialog, and
  // outside embedded mode the argument is ignored.
  if (embedded_.load() && !chosen.empty()) {
    // A path the host chose (or the user typed): any existing folder given in full is taken,
    // also one where ACC has not yet made its Customs folder.
    if (!fs::path(chosen).is_absolute() || !is_dir(fs::path(chosen)))
      return refusal("acc_missing", t("acc_missing", {{"path", chosen}}));
    picked = normalize_acc_dir(fs::path(chosen));
  } else {
    Window* w = window_.load();
    // The dialog belongs to the window, so without one there is nothing to ask with.
    if (w == nullptr) return refusal("", "no window");
    const AccPaths now = acc_paths(config_.get().acc_dir);
    // The dialog opens at the ACC folder in use, or at the documents folder when that one does not
    // exist.
    const fs::path start = now.exists() ? now.root : documents_dir();
    const std::vector<std::string> dirs = w->choose_folder(start.string());
    // A closed dialog is neither success nor an error: ok is false, and "cancelled" lets the page
    // tell it from a refusal.
    if (dirs.empty()) return ojson{{"ok", false}, {"cancelled", true}};
    picked = normalize_acc_dir(fs::path(dirs.front()));
  }
  // Saved before the status is taken, because acc_status_ reads the folder from config_ again and
  // would otherwise describe the old one.
  if (auto st = config_.update(ojson{{"acc_dir", picked.string()}}); !st)
    return base::unexpected(Failure::system("filesystem_error", st.error().detail));
  ojson j = ok_reply();
  j["acc"] = safe_("acc_status", [this] { return acc_status_({}); });
  j["config"] = public_config_();
  return j;
}

Reply Api::reset_acc_dir_(const Args&) {
  // An empty acc_dir is the stored form of automatic choice; acc_status_ then reports "auto" as
  // true.
  if (auto st = config_.update(ojson{{"acc_dir", ""}}); !st)
    return base::unexpected(Failure::system("filesystem_error", st.error().detail));
  ojson j = ok_reply();
  j["acc"] = safe_("acc_status", [this] { return acc_status_({}); });
  j["config"] = public_config_();
  return j;
}

Reply Api::open_acc_(const Args&) {
  const AccPaths paths = acc_paths(config_.get().acc_dir);
  // The liveries folder is preferred and the root is the second choice. When neither is a folder
  // nothing opens, yet the reply is still ok.
  if (is_dir(paths.liveries()))
    desktop_.open_path(paths.liveries());
  else if (is_dir(paths.root))
    desktop_.open_path(paths.root);
  return ok_reply();
}

// ---- Catalogue and own liveries --------------------------------------------------------------

Reply Api::get_catalog_(const Args&) {
  // The site is asked first, so a failed request returns before a work context is built and leaves
  // the earlier catalog_ in place.
  auto entries = anon_client_()->liveries("acc");
  if (!entries) return base::unexpected(Failure::of(entries.error()));
  auto w = work_ctx_(false);
  if (!w) return base::unexpected(w.error());
  Context& ctx = *(*w)->ctx;
  const bool exists = ctx.paths.exists();
  // The skins on disk are collected once and shared by every catalog_state call below, which saves
  // a scan per entry. Without an ACC folder the set is empty and each state is "none".
  const std::set<std::string> own = exists ? local_skins(ctx.paths) : std::set<std::string>{};
  std::map<int64_t, LiveryEntry> catalog;
  ojson items = ojson::array();
  for (const LiveryEntry& e : *entries) {
    const auto id = base::py::to_int(e.id);
    // An entry whose id does not read as a whole number is left out of both the map and the reply.
    // If an id occurs twice, the map keeps the later entry while the page receives both cards.
    if (!id) continue;
    catalog[*id] = e;
    const auto reg = ctx.registry.get(e.folder);
    ojson c = ojson::object();
    c["id"] = *id;
    c["folder"] = e.folder;
    // A livery without a title is shown under its folder name, so the card is not blank.
    c["title"] = e.title.empty() ? e.folder : e.title;
    c["author"] = e.author ? e.author->name : "";
    c["author_id"] = e.author_id();
    c["car"] = e.car;
    c["number"] = e.number;
    c["car_name"] = e.car_name;
    c["size"] = e.size.value_or(0);
    c["size_h"] = human_size(e.size.value_or(0));
    c["version"] = e.version;
    c["updated_at"] = e.updated_at;
    c["preview"] = or_empty(e.preview);
    c["state"] = exists ? catalog_state(ctx, e, own) : "none";
    c["managed"] = reg.has_value();
    // True only when the registry has a record of the folder and that record is marked manual;
    // "managed" needs just the record.
    c["manual"] = reg && reg->manual;
    // A folder name outside the rule can never be installed: the card says why, as a sync
    // pass would ("" for an installable entry).
    c["reason"] = is_kv(e.folder) ? "" : t("bad_name");
    items.push_back(std::move(c));
  }
  {
    // The map was filled outside the lock and is moved in whole, so mu_ is held only briefly and
    // code that takes it sees the old catalogue or the new one, not a mixture.
    base::MutexLock lock(mu_);
    catalog_ = std::move(catalog);
  }
  // The digests the state computation cached are worth keeping, but never at the cost of
  // waiting for other work.
  if (work_.try_acquire()) {
    // A failed save is only logged: the list is already complete, and the page should not lose it
    // over a cache.
    if (auto st = registry_.save(); !st) warn_("installed.json не записан: " + st.error());
    work_.release();
  }
  ojson j = ok_reply();
  j["items"] = std::move(items);
  return j;
}

Reply Api::get_local_(const Args&) {
  const AccPaths paths = acc_paths(config_.get().acc_dir);
  ojson j = ok_reply();
  j["exists"] = paths.exists();
  ojson items = ojson::array();
  // A missing ACC folder is a normal answer here: exists is false, the list is empty and ok stays
  // true.
  if (paths.exists())
    for (const LocalLivery& l : list_local(paths)) items.push_back(l.to_json());
  j["items"] = std::move(items);
  return j;
}

Reply Api::get_mine_(const Args&) {
  ojson j = ok_reply();
  ojson items = ojson::array();
  // A signed-out user gets an empty list without a request to the site. Once signed in, a failed
  // request is a failure and not an empty list, so the page can tell the two apart.
  if (config_.signed_in()) {
    auto client = client_();
    if (!client) return base::unexpected(client.error());
    auto mine = (*client)->liveries("acc", false, true);
    if (!mine) return base::unexpected(Failure::of(mine.error()));
    for (const LiveryEntry& e : *mine) {
      ojson r = ojson::object();
      r["id"] = e.id;
      r["folder"] = e.folder;
      r["title"] = e.title;
      r["car_name"] = e.car_name;
      r["number"] = e.number;
      r["version"] = e.version;
      r["size"] = e.size.value_or(0);
      r["size_h"] = human_size(e.size.value_or(0));
      r["updated_at"] = e.updated_at;
      r["preview"] = or_empty(e.preview);
      items.push_back(std::move(r));
    }
  }
  j["items"] = std::move(items);
  return j;
}

Reply Api::propose_name_(const Args& a) {
  const ojson user = config_.user();
  // Without a stored user the name is empty, and propose_name has to work from the argument alone.
  const std::string name = user.is_object() ? base::text(user, "name") : "";
  ojson j = ok_reply();
  j["name"] = propose_name(name, a[0].get<std::string>());
  return j;
}

Reply Api::check_name_(const Args& a) {
  // Stripped just as rename_ strips its new name, so the text judged here is the text that would
  // be used there.
  const std::string name = base::py::strip(a[0].get<std::string>());
  const bool valid = is_kv(name);
  const AccPaths paths = acc_paths(config_.get().acc_dir);
  // Validity is tested first, so a name outside the rule is not joined to a path or looked up on
  // disk. A folder that is there but not installed does not count as taken.
  const bool exists =
      valid && is_dir(paths.liveries() / name) && is_installed(paths.liveries() / name);
  ojson j = ok_reply();
  j["valid"] = valid;
  j["exists"] = exists;
  // An invalid name is reported as such before any clash; a free, valid name gives an empty error.
  j["error"] = !valid ? t("rename_invalid") : exists ? t("rename_exists", {{"name", name}}) : "";
  return j;
}

Reply Api::rename_(const Args& a) {
  // Held until the method returns, so the rename does not overlap other work under the same lock.
  // If the wait runs out, the page gets a busy refusal and no file is touched.
  WorkHold hold(work_);
  if (!hold.held()) return refusal("busy", t("busy"));
  const std::string new_name = base::py::strip(a[1].get<std::string>());
  const AccPaths paths = acc_paths(config_.get().acc_dir);
  auto cars = rename_livery(paths, a[0].get<std::string>(), new_name, data_dir_ / "backups",
                            log_to(sink_, "livery_sync.local", Level::info));
  if (!cars) return base::unexpected(Failure::of(cars.error()));
  ojson j = ok_reply();
  // The stripped name is returned, which may differ from what the user typed.
  j["folder"] = new_name;
  j["cars"] = *cars;
  return j;
}

// Two kinds of failure leave here. An error from remove_one becomes a filesystem Failure, while a
// removal that ended in another status than REMOVED is an ordinary reply with ok false and its
// reason.
Reply Api::remove_(const Args& a) {
  WorkHold hold(work_);
  if (!hold.held()) return refusal("busy", t("busy"));
  auto w = work_ctx_(false);
  if (!w) return base::unexpected(w.error());
  auto r = remove_one(*(*w)->ctx, a[0].get<std::string>());
  if (!r) return base::unexpected(Failure::system("filesystem_error", r.error()));
  ojson j = ojson::object();
  j["ok"] = r->status == REMOVED;
  j["result"] = r->as_json();
  j["error"] = r->status == REMOVED ? "" : r->reason;
  return j;
}

Reply Api::delete_livery_(const Args& a) {
  // Acts on the site alone: neither the ACC folder nor the registry is used, so no work lock is
  // taken.
  auto client = client_();
  if (!client) return base::unexpected(client.error());
  auto r = (*client)->delete_livery(*base::py::to_int(a[0]));
  if (!r) return base::unexpected(Failure::of(r.error()));
  return ok_reply();
}

// ---- Sign-in -----------------------------------------------------------------------------------

Reply Api::login_start_(const Args&) {
  auto status = login_->start();
  if (!status) return base::unexpected(Failure::of(status.error()));
  // The address is optional and may be empty; the browser is opened only for a real one. The
  // status goes to the page in either case.
  if (status->url && !status->url->empty()) open_url_(*status->url);
  ojson j = ok_reply();
  merge_into(j, status->to_json());
  return j;
}

Reply Api::login_open_(const Args&) {
  // Opens the address of the sign-in already under way again, without starting a new one.
  const LoginStatus s = login_->status();
  if (s.url && !s.url->empty()) open_url_(*s.url);
  return ok_reply();
}

Reply Api::login_status_(const Args&) {
  ojson j = ok_reply();
  // Taken from the stored settings rather than from the login flow, so it is also right when no
  // sign-in was started in this run.
  j["logged_in"] = config_.signed_in();
  merge_into(j, login_->status().to_json());
  return j;
}

Reply Api::login_cancel_(const Args&) {
  login_->cancel();
  return ok_reply();
}

Reply Api::logout_(const Args&) {
  // The site is told first, while the stored token still exists. Its failures are only logged, so
  // a user who is offline can still sign out on this PC.
  if (config_.signed_in()) {
    auto client = client_();
    if (!client) {
      warn_("выход на сайте: " + client.error().message);
    } else if (auto r = (*client)->logout(); !r) {
      warn_("выход на сайте: " + r.error().message);
    }
  }
  // Only this step decides the result: if the stored login cannot be cleared, the user is not
  // signed out.
  if (auto st = config_.clear_login(); !st)
    return base::unexpected(Failure::system("filesystem_error", st.error()));
  return ok_reply();
}

Reply Api::refresh_me_(const Args&) {
  // Read once and written back below with the fresh user. It is empty when nobody is signed in and
  // also when the stored form cannot be decrypted; both answer logged_in false, with ok true.
  const std::string token = config_.token();
  if (token.empty()) return ojson{{"ok", true}, {"logged_in", false}};
  auto client = client_();
  if (!client) return base::unexpected(client.error());
  auto me = (*client)->me();
  if (!me) return base::unexpected(Failure::of(me.error()));
  const ojson* u = base::field(*me, "user");
  const ojson user = u && u->is_object() ? *u : ojson::object();
  // Only a user with an id replaces the stored record. Otherwise the old record stays, and the
  // reply still carries what the site sent, or an empty object.
  if (!base::value_or_null(user, "id").is_null()) {
    if (auto st = config_.set_login(token, user); !st)
      return base::unexpected(Failure::system("filesystem_error", st.error()));
  }
  // Anything but a list of objects is reduced to one: stray items are dropped, and a missing
  // "races" gives an empty array.
  ojson races = ojson::array();
  if (const ojson* r = base::field(*me, "races"); r && r->is_array())
    for (const ojson& item : *r)
      if (item.is_object()) races.push_back(item);
  ojson j = ok_reply();
  j["logged_in"] = true;
  j["user"] = user;
  j["races"] = std::move(races);
  return j;
}

// ---- Settings, update check, links -------------------------------------------------------------

Reply Api::save_settings_(const Args& a) {
  if (!a[0].is_object()) return refusal("", "bad");
  // A refused address refuses the whole request, so the other settings sent with it are not saved
  // either.
  if (auto st = config_.update(a[0]); !st) {
    if (st.error().code == "site_url") return refusal("site_url", st.error().detail);
    return base::unexpected(Failure::system("filesystem_error", st.error().detail));
  }
  // Read back from config_ and not from the argument, because an unknown language has been
  // replaced on the way in.
  set_lang(config_.get().lang);
  ojson j = ok_reply();
  j["config"] = public_config_();
  j["mode"] = effective_mode_(std::nullopt);
  return j;
}

Reply Api::check_update_(const Args&) {
  ojson j = ok_reply();
  j["current"] = VERSION;
  // Inside a host the program names its own version as the latest, asks the site nothing and
  // offers no update.
  if (embedded_.load()) {
    j["latest"] = VERSION;
    j["update"] = false;
    j["url"] = "";
    return j;
  }
  auto v = anon_client_()->version();
  if (!v) return base::unexpected(Failure::of(v.error()));
  // The version may arrive as text or as another JSON type: "1.2" is taken as it is, a number 3
  // becomes the text 3, and null or a missing field becomes an empty text.
  const ojson& latest_v = base::field_or_null(*v, "version");
  const std::string latest = latest_v.is_null()     ? ""
                             : latest_v.is_string() ? latest_v.get<std::string>()
                                                    : latest_v.dump();
  j["latest"] = latest;
  j["update"] = is_newer(latest, VERSION);
  j["url"] = base::text(*v, "url");
  return j;
}

Reply Api::open_url_op_(const Args& a) { return ojson{{"ok", open_url_(a[0].get<std::string>())}}; }

Reply Api::open_site_(const Args& a) {
  std::string url = config_.get().site_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::string path = a[0].get<std::string>();
  // The address has lost its trailing slashes, so one is added unless the path brings its own:
  // "my" and "/my" lead to the same page, and an empty path to the address with a single slash.
  if (path.empty() || path.front() != '/') url.push_back('/');
  url.append(path);
  return ojson{{"ok", open_url_(url)}};
}

Reply Api::open_logs_(const Args&) {
  // Opens the whole data folder, which is also where rename_ has its backups folder.
  desktop_.open_path(data_dir_);
  return ok_reply();
}

}  // namespace livery
