/*
 * Answers operations called by name with JSON objects and runs the long ones, a sync pass, an
 * install or an upload, on worker threads. A call is looked up in one table, its arguments are
 * checked against the declared parameters, and the handler's reply or failure becomes an object
 * with "ok". Sync passes and jobs share one work lock, taken by the starter and given back by the
 * worker after the outcome is stored. Workers write progress under a mutex (state_mu_ for the sync
 * state, mu_ for jobs) and callers poll for it. Shutdown raises the stop flags, then refuses new
 * threads, then joins the old ones.
 */
#include "livery_sync/app/bridge.h"

#include <cxxabi.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <random>
#include <system_error>
#include <typeinfo>

#include "base/failure_text.h"
#include "base/file.h"
#include "base/json_read.h"
#include "base/platform/browser.h"
#include "base/py.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "livery_sync/engine/acc.h"
#include "livery_sync/engine/helpers.h"
#include "livery_sync/engine/local.h"
#include "livery_sync/engine/paths.h"
#include "livery_sync/engine/texts.h"

namespace livery {

namespace fs = std::filesystem;

// ---- Records -------------------------------------------------------------------------------

ojson SyncState::to_json() const {
  ojson j = ojson::object();
  j["running"] = running;
  j["seq"] = seq;
  // start_sync_ sets the mode, so a state that has seen no pass carries just running, seq,
  // results, counts and error.
  if (mode) {
    j["mode"] = *mode;
    j["auto"] = auto_;
    j["stage"] = stage;
    j["index"] = index;
    j["total"] = total;
    j["folder"] = folder;
    j["title"] = title;
    j["bytes"] = bytes;
    j["of"] = of;
  }
  j["results"] = ojson(results);
  j["counts"] = counts;
  j["error"] = error;
  if (mode) {
    j["started_at"] = started_at;
    j["finished_at"] = finished_at ? ojson(*finished_at) : ojson(nullptr);
  }
  // Set from a finished report; a pass that ended in an exception or got no client leaves it out.
  if (downloaded) j["downloaded"] = *downloaded;
  return j;
}

// The optional fields are left out until they have a value: zip_size after packing, status on an
// API failure, data on an API failure or a refused upload.
ojson Job::to_json() const {
  ojson j = ojson::object();
  j["id"] = id;
  j["kind"] = kind;
  j["state"] = state;
  j["stage"] = stage;
  j["bytes"] = bytes;
  j["of"] = of;
  j["result"] = result;
  j["error"] = error;
  j["code"] = code;
  if (status) j["status"] = *status;
  if (data) j["data"] = *data;
  if (zip_size) j["zip_size"] = *zip_size;
  return j;
}

// Leaves said unset, so shown() puts the type name in front of the message.
Failure Failure::internal(std::string type_name, std::string message) {
  Failure f;
  f.kind = Kind::internal;
  f.code = "internal";
  f.type_name = std::move(type_name);
  f.message = std::move(message);
  return f;
}

// Of the internal kind too, so it is logged and coded like one, but said marks the text as
// readable on its own.
Failure Failure::system(std::string type_name, std::string text) {
  Failure f = internal(std::move(type_name), std::move(text));
  f.said = true;
  return f;
}

// internal("TypeError", "arguments must be a list") shows as "TypeError: arguments must be a
// list"; system("filesystem_error", text) shows the text alone. The type name still reaches the
// log in both cases.
std::string Failure::shown() const {
  return kind == Kind::internal && !said ? type_name + ": " + message : message;
}

// Authorisation is tested before cancellation, so an error that were both would end the login.
// Data that is not an object is replaced by an empty one, so readers of the reply can look up keys
// without a type check.
Failure Failure::of(const ApiError& e) {
  Failure f;
  f.kind = e.is_auth() ? Kind::auth : e.is_cancelled() ? Kind::cancelled : Kind::api;
  f.code = e.is_auth() ? "unauthorized" : e.is_cancelled() ? "cancelled" : "api";
  f.message = e.message;
  f.status = e.status;
  f.data = e.data.is_object() ? e.data : ojson::object();
  return f;
}

// An empty code means that there is no message of the program's own, just the system's detail
// text.
Failure Failure::of(const LocalError& e) {
  if (e.code.empty()) return system("filesystem_error", e.detail);
  Failure f;
  f.kind = Kind::local;
  f.code = e.code;
  f.message = e.message();
  return f;
}

// ---- Helpers -------------------------------------------------------------------------------

namespace {

// The Desktop used when the options bring none. The platform's result is reduced to whether it
// worked; the reason is dropped.
class SystemDesktop final : public Desktop {
 public:
  bool open_url(const std::string& url) override {
    return static_cast<bool>(base::platform::open_in_browser(url));
  }
  bool open_path(const fs::path& path) override {
    return static_cast<bool>(base::platform::open_folder(path));
  }
};

// Makes two characters a byte: random_hex(6), used for job ids, gives 12, and a byte 0xa7 becomes
// "a7".
std::string random_hex(std::size_t n_bytes) {
  std::string raw(n_bytes, '\0');
  // RAND_bytes reports success as 1 alone; with any other result the whole buffer is filled again
  // from random_device.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n_bytes)) != 1) {
    std::random_device rd;
    for (char& c : raw) c = static_cast<char>(rd());
  }
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (char c : raw) {
    out.push_back(HEX[(static_cast<uint8_t>(c) >> 4) & 15]);
    out.push_back(HEX[static_cast<uint8_t>(c) & 15]);
  }
  return out;
}

// The short name of an exception's type ("type_error", "bad_alloc").
std::string type_name_of(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && d != nullptr) ? d : mangled;
  // The demangled text is malloc'ed by the ABI call and was copied into name above. After a failed
  // demangling d is null, which free() accepts.
  std::free(d);
  // In "std::bad_alloc" the last "::" stands at 3, so the name is taken from 5: "bad_alloc". A
  // name without a namespace stays whole.
  if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

ojson busy() { return refusal("busy", t("busy")); }

std::string lower_ext(const fs::path& p) { return lower(p.extension().string()); }

// Whether bytes start as a PNG or JPEG image does.
bool image_magic(std::string_view head) {
  // The longer of the two signatures has 8 bytes, so a head of 8 is enough to decide. A shorter or
  // empty head matches neither.
  return head.starts_with("\x89PNG\r\n\x1a\n") || head.starts_with("\xff\xd8\xff");
}

// A file that cannot be opened or read gives an empty head, which image_magic turns down, so
// callers need no error path.
std::string read_head(const fs::path& p, std::size_t n) {
  auto file = base::RegularFile::open(p);
  if (!file) return "";
  auto head = file->read_at(0, n);
  return head ? std::move(*head) : std::string();
}

// A preview file as it stands now: a regular PNG or JPEG of at most PREVIEW_MAX bytes.
std::optional<int64_t> preview_size(const fs::path& p) {
  // The checks run from the name to the file's contents, and the file is opened just for those
  // that passed the rest.
  std::error_code ec;
  const std::string ext = lower_ext(p);
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg") return std::nullopt;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  const auto size = fs::file_size(p, ec);
  // ec comes first: after a failed file_size the size holds no real length.
  if (ec || size > static_cast<uintmax_t>(PREVIEW_MAX)) return std::nullopt;
  if (!image_magic(read_head(p, 8))) return std::nullopt;
  return static_cast<int64_t>(size);
}

}  // namespace

// An exception counts as a system failure: the reply carries its text without the type name, and
// the log gets both.
Failure Failure::of(const std::exception& e) { return system(type_name_of(e), said_of(e)); }

bool token_may_go(const std::string& url) {
  const std::string u = lower(url);
  if (u.starts_with("https://")) return true;
  if (!u.starts_with("http://")) return false;
  // The host part ends at the first slash, question mark or hash. With none of them find_first_of
  // gives npos, and npos - 7 is still longer than the rest, so substr takes it all.
  std::string host = u.substr(7, u.find_first_of("/?#", 7) - 7);
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  // A bracketed IPv6 host has colons of its own, so it is handled before the port is cut at the
  // first colon: "[::1]:8000" gives "::1".
  if (!host.empty() && host.front() == '[') return host.substr(1, host.find(']') - 1) == "::1";
  host = host.substr(0, host.find(':'));
  return host == "localhost" || host.starts_with("127.");
}

Desktop& system_desktop() {
  static SystemDesktop d;
  return d;
}

// ---- Operation table ---------------------------------------------------------------------

namespace {
// How call() checks an argument: text takes a string or null, id takes what to_int can read, any
// passes through unchecked.
enum class ArgKind { text, id, any };
// One positional parameter; its name serves the error messages. A fallback of nullptr in the table
// is a present JSON null and makes the parameter optional, unlike std::nullopt.
struct Param {
  const char* name;
  ArgKind kind;
  std::optional<ojson> fallback;  // absent: required
};
}  // namespace

// fn gets exactly as many arguments as params lists, so handlers index a[0], a[1] without looking
// at the size.
struct Api::Operation {
  const char* name;
  std::vector<Param> params;
  Reply (Api::*fn)(const Args&);
};

// The names that call() can reach. Arguments are filled by position, so in a row the required
// parameters stand before the optional ones, and their order must match the indexes used in the
// handler.
const std::vector<Api::Operation>& Api::operations_() {
  static const std::vector<Operation> ops = {
      {"init", {}, &Api::init_},
      {"acc_status", {}, &Api::acc_status_},
      {"pick_acc_dir", {{"chosen", ArgKind::text, ""}}, &Api::pick_acc_dir_},
      {"reset_acc_dir", {}, &Api::reset_acc_dir_},
      {"open_acc", {}, &Api::open_acc_},
      {"get_sync", {}, &Api::get_sync_},
      {"start_sync", {{"mode", ArgKind::any, nullptr}}, &Api::start_sync_op_},
      {"cancel_sync", {}, &Api::cancel_sync_op_},
      {"login_start", {}, &Api::login_start_},
      {"login_open", {}, &Api::login_open_},
      {"login_status", {}, &Api::login_status_},
      {"login_cancel", {}, &Api::login_cancel_},
      {"logout", {}, &Api::logout_},
      {"refresh_me", {}, &Api::refresh_me_},
      {"get_catalog", {}, &Api::get_catalog_},
      {"start_install", {{"livery_id", ArgKind::id, std::nullopt}}, &Api::start_install_},
      {"remove", {{"folder", ArgKind::text, ""}}, &Api::remove_},
      {"get_job", {{"job_id", ArgKind::text, std::nullopt}}, &Api::get_job_},
      {"get_local", {}, &Api::get_local_},
      {"get_mine", {}, &Api::get_mine_},
      {"propose_name", {{"folder", ArgKind::text, ""}}, &Api::propose_name_},
      {"check_name", {{"name", ArgKind::text, std::nullopt}}, &Api::check_name_},
      {"rename",
       {{"folder", ArgKind::text, std::nullopt}, {"new_name", ArgKind::text, std::nullopt}},
       &Api::rename_},
      {"pick_preview", {{"chosen", ArgKind::text, ""}}, &Api::pick_preview_},
      {"start_upload",
       {{"car_file", ArgKind::text, std::nullopt},
        {"title", ArgKind::text, ""},
        {"preview_token", ArgKind::text, ""}},
       &Api::start_upload_},
      {"delete_livery", {{"livery_id", ArgKind::id, std::nullopt}}, &Api::delete_livery_},
      {"save_settings", {{"values", ArgKind::any, std::nullopt}}, &Api::save_settings_},
      {"check_update", {}, &Api::check_update_},
      {"open_url", {{"url", ArgKind::text, std::nullopt}}, &Api::open_url_op_},
      {"open_site", {{"path", ArgKind::text, "/liveries"}}, &Api::open_site_},
      {"open_logs", {}, &Api::open_logs_},
  };
  return ops;
}

std::vector<std::string> Api::operation_names() {
  std::vector<std::string> names;
  for (const Operation& op : operations_()) names.emplace_back(op.name);
  return names;
}

// ---- Construction and lifecycle ------------------------------------------------------------

namespace {
fs::path data_dir_of(const fs::path& given) { return given.empty() ? app_data_dir() : given; }
}  // namespace

// Members are initialised in the order of their declaration. data_dir_ must come before config_
// and registry_, which build their paths from it; both also read o.log, so sink_, which moves it
// away, must come after them and before the three log functions.
Api::Api(Options o)
    : data_dir_(data_dir_of(o.data_dir)),
      config_(
          data_dir_ / CONFIG_FILE, o.secrets,
          log_to(o.kept_file_log ? o.kept_file_log : o.log, "livery_sync.config", Level::warning)),
      registry_(data_dir_ / REGISTRY_FILE, log_to(o.kept_file_log ? o.kept_file_log : o.log,
                                                  "livery_sync.sync", Level::warning)),
      client_factory_(std::move(o.client_factory)),
      clock_(o.clock ? *o.clock : base::SystemClock::instance()),
      desktop_(o.desktop ? *o.desktop : system_desktop()),
      tick_s_(o.tick_s),
      sink_(std::move(o.log)),
      log_(log_to(sink_, "livery_sync.bridge", Level::info)),
      warn_(log_to(sink_, "livery_sync.bridge", Level::warning)),
      error_log_(log_to(sink_, "livery_sync.bridge", Level::error)) {
  set_lang(config_.get().lang);
  // What a killed run left behind (temporaries, downloads, staged files): before any work.
  remove_stale_files(data_dir_, acc_paths(config_.get().acc_dir), data_dir_ / "cache");
  // The flow gets its client and the storing of the token as callbacks that capture this. It signs
  // in through a client without a token.
  login_ = std::make_unique<LoginFlow>([this] { return anon_client_(); },
                                       [this](const std::string& token, const ojson& user) {
                                         return config_.set_login(token, user);
                                       },
                                       log_to(sink_, "livery_sync.auth", Level::info), clock_);
}

// Workers capture this, so they are dealt with before the members go.
Api::~Api() { shutdown_(); }

// Keeps a bare pointer without owning the window, which must outlive its use here. It is atomic,
// as operations may read it from another thread.
void Api::attach_(Window* window) { window_.store(window); }

// Returns true when each worker has been joined, false when some were still running at the limit.
// Those are kept, so a later call can wait for them again. Without a limit it waits for as long as
// they take.
bool Api::shutdown_(std::optional<double> within_s) {
  // Raised first: the clients hold this as their abort flag and the transfers are given it too, so
  // they can end before the joins below wait for them.
  closing_.store(true);
  {
    // The scheduler tests stop_ under this mutex before it sleeps. Setting it without the lock
    // could fall between the test and the wait, and the notification would be lost until the tick
    // ended.
    base::MutexLock lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  {
    base::MutexLock lock(state_mu_);
    if (cancel_sync_) cancel_sync_->store(true);
  }
  if (login_) login_->cancel();
  std::list<Worker> workers;
  {
    base::MutexLock lock(threads_mu_);
    // Closing and taking the list happen under one lock, so a spawn_ either got its thread into
    // this list or is refused. The joins then run without the lock, since a worker such as the
    // scheduler may itself be waiting for it in spawn_.
    closed_ = true;
    workers.swap(workers_);
  }
  // One deadline for all the workers together: with 2 s, a first worker that takes 1.5 s leaves
  // 0.5 s for the rest.
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(within_s.value_or(0.0)));
  std::list<Worker> running;
  for (Worker& w : workers) {
    while (within_s && !w.done->load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Looked at again after the wait, so a worker that finished at the last moment is joined, not
    // handed back.
    if (within_s && !w.done->load()) {
      running.push_back(std::move(w));
    } else if (w.thread.joinable()) {
      w.thread.join();
    }
  }
  if (running.empty()) return true;
  // The unfinished threads go back into the list: destroying a std::thread that is still joinable
  // would end the process.
  base::MutexLock lock(threads_mu_);
  workers_.splice(workers_.end(), running);
  return false;
}

// Starts fn on a named thread. After shutdown_ has closed the list it returns false and fn never
// runs, so a caller that took the work lock must release it itself.
bool Api::spawn_(std::string name, std::function<void()> fn) {
  base::MutexLock lock(threads_mu_);
  if (closed_) return false;
  // Finished threads are reaped at each start, so the list does not grow with every job. Their
  // done flag is set after fn returned, so the join hardly waits.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  // Shared between the thread and its Worker entry, because the entry is moved between lists while
  // the thread runs.
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([name = std::move(name), fn = std::move(fn), done] {
                              base::set_thread_name(name);
                              fn();
                              done->store(true);
                            }),
                            done});
  return true;
}

// ---- Envelope, clients, contexts -----------------------------------------------------------

ojson Api::call(std::string_view operation, const ojson& args) {
  const Operation* op = nullptr;
  for (const Operation& o : operations_())
    if (operation == o.name) op = &o;
  const std::string name(operation);
  // The lookup's failure and the argument checks are handled inside safe_, so a wrong call gets
  // the same kind of reply as a failed operation.
  return safe_(name, [&]() -> Reply {
    if (op == nullptr)
      return base::unexpected(Failure::internal("AttributeError", "no operation " + name));
    if (!args.is_array())
      return base::unexpected(Failure::internal("TypeError", "arguments must be a list"));
    if (args.size() > op->params.size())
      return base::unexpected(Failure::internal(
          "TypeError", name + "() takes " + std::to_string(op->params.size()) + " arguments (" +
                           std::to_string(args.size()) + " given)"));
    Args a;
    // Fills the list to its full length: start_upload called with ["car.json"] hands its handler
    // ["car.json", "", ""].
    for (std::size_t i = 0; i < op->params.size(); ++i) {
      const Param& p = op->params[i];
      if (i >= args.size()) {
        if (!p.fallback)
          return base::unexpected(Failure::internal(
              "TypeError", name + "() missing required argument: '" + p.name + "'"));
        a.push_back(*p.fallback);
        continue;
      }
      const ojson& v = args[i];
      if (p.kind == ArgKind::text && !v.is_string() && !v.is_null())
        return base::unexpected(Failure::internal(
            "TypeError",
            std::string("argument '") + p.name + "' must be text, not " + base::py::type_name(v)));
      // Checked here so that the handlers can dereference to_int's result without testing it.
      if (p.kind == ArgKind::id && !base::py::to_int(v))
        return base::unexpected(Failure::internal(
            "ValueError",
            std::string("argument '") + p.name + "' must be a whole number, not " + v.dump()));
      // A null text becomes "", so get<std::string>() in a handler cannot throw on it. An id is
      // passed on as it came and converted by the handler.
      a.push_back(p.kind == ArgKind::text && v.is_null() ? ojson("") : v);
    }
    return (this->*(op->fn))(a);
  });
}

// Runs an operation and makes an envelope of any failure or exception, so nothing thrown by it
// reaches the caller. init_ also uses it for parts of its reply.
ojson Api::safe_(std::string_view name, const std::function<Reply()>& op) {
  Reply r = base::unexpected(Failure::internal("RuntimeError", "no reply"));
  try {
    r = op();
  } catch (const std::exception& e) {
    r = base::unexpected(Failure::of(e));
  } catch (...) {
    r = base::unexpected(
        Failure::system("unknown", base::failure_text(base::FailureKind::internal)));
  }
  if (r.ok()) return std::move(*r);
  const Failure& f = r.error();
  // Only internal failures are logged: the other kinds are answers the program expects, and their
  // text goes to the caller.
  if (f.kind == Failure::Kind::internal)
    error_log_(std::string(name) + ": " + f.type_name + ": " + f.message);
  return envelope_(f);
}

// Besides building the reply it has an effect: a failure of the auth kind clears the stored login
// and tells the page so with "logged_out".
ojson Api::envelope_(const Failure& f) {
  ojson j = ojson::object();
  j["ok"] = false;
  switch (f.kind) {
    case Failure::Kind::local:
    case Failure::Kind::cancelled:
      j["code"] = f.code;
      j["error"] = f.message;
      break;
    case Failure::Kind::auth:
      logged_out_();
      j["code"] = "unauthorized";
      j["error"] = f.message;
      j["logged_out"] = true;
      break;
    case Failure::Kind::api:
      j["code"] = "api";
      j["status"] = f.status;
      j["error"] = f.message;
      j["data"] = f.data;
      break;
    case Failure::Kind::internal:
      j["code"] = "internal";
      j["error"] = f.shown();
      break;
  }
  return j;
}

// A login that cannot be cleared is just logged, so the reply being built still goes out.
void Api::logged_out_() {
  if (auto st = config_.clear_login(); !st) error_log_("выход: " + st.error());
}

std::unique_ptr<Client> Api::anon_client_() {
  std::unique_ptr<Client> c;
  if (client_factory_) {
    c = client_factory_("");
  } else {
    const Settings s = config_.get();
    c = std::make_unique<Client>(s.site_url, "", s.lang);
  }
  // The client holds the address of closing_, which lets shutdown_ abort a request that is under
  // way.
  c->set_abort_flag(&closing_);
  return c;
}

// Makes a client with the stored token, which may be empty. With the settings' own site address a
// token is held back unless token_may_go allows that address; without a token there is nothing to
// hold back.
base::Result<std::unique_ptr<Client>, Failure> Api::client_() {
  const std::string token = config_.token();
  if (client_factory_) {
    std::unique_ptr<Client> c = client_factory_(token);
    c->set_abort_flag(&closing_);
    return c;
  }
  const Settings s = config_.get();
  if (!token.empty() && !token_may_go(s.site_url)) {
    // The kind is api, not auth: auth would make the callers clear the login, and here just the
    // address is at fault.
    Failure f;
    f.kind = Failure::Kind::api;
    f.code = "api";
    f.message = t("net", {{"e", lang() == "en" ? "the sign-in is sent over https only"
                                               : "вход передаётся только по https"}});
    return base::unexpected(std::move(f));
  }
  auto c = std::make_unique<Client>(s.site_url, token, s.lang);
  c->set_abort_flag(&closing_);
  return c;
}

// Builds what a sync or an install needs. The context is made over the client that w owns, so the
// client is set first and the two are handed on together.
base::Result<std::unique_ptr<Api::Work>, Failure> Api::work_ctx_(bool auth) {
  auto w = std::make_unique<Work>();
  if (auth) {
    auto c = client_();
    if (!c) return base::unexpected(c.error());
    w->client = std::move(*c);
  } else {
    w->client = anon_client_();
  }
  const Settings s = config_.get();
  w->ctx = std::make_unique<Context>(*w->client, acc_paths(s.acc_dir), registry_,
                                     data_dir_ / "cache", clock_);
  const bool signed_in = !config_.token().empty();
  // Null when signed out, even if the settings still hold a user.
  w->ctx->my_id = signed_in && s.user.is_object() ? base::value_or_null(s.user, "id") : ojson();
  w->ctx->cleanup = s.cleanup;
  w->ctx->cleanup_hours = static_cast<int>(s.cleanup_hours);
  w->ctx->log = log_to(sink_, "livery_sync.sync", Level::info);
  w->ctx->warn = log_to(sink_, "livery_sync.sync", Level::warning);
  return w;
}

// The asked mode wins over the saved one, and with neither it is "races" when signed in, else
// "all". "races" without a login falls back to "all", as does an unknown word.
std::string Api::effective_mode_(const std::optional<std::string>& mode) {
  const bool signed_in = config_.signed_in();
  std::string m = mode.value_or("");
  if (m.empty()) m = config_.get().mode;
  if (m.empty()) m = signed_in ? "races" : "all";
  if (m == "races" && !signed_in) m = "all";
  if (m != "races" && m != "all") m = "all";
  return m;
}

ojson Api::public_config_() {
  ojson j = config_.public_json();
  j["acc_dir_auto"] = (documents_dir() / ACC_DIR_NAME).string();
  return j;
}

bool Api::open_url_(const std::string& url) {
  if (!(url.starts_with("https://") || url.starts_with("http://"))) return false;
  return desktop_.open_url(url);
}

// ---- Sync pass -----------------------------------------------------------------------------

bool Api::start_sync_(const std::optional<std::string>& mode, bool automatic) {
  // Taken here and released at the end of sync_worker_, on another thread. This function gives it
  // back itself just when the thread does not start.
  if (!work_.try_acquire()) return false;
  const std::string m = effective_mode_(mode);
  // A new flag for each pass: a cancel meant for the last one cannot stop this one, and the
  // worker's own share keeps it alive after cancel_sync_ is replaced.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    base::MutexLock lock(state_mu_);
    cancel_sync_ = flag;
    // A fresh state drops the last pass's results and error; seq alone is carried over, one
    // higher, so a poller can tell the passes apart. It is in place before the thread starts, so
    // the first events land on it.
    SyncState s;
    s.running = true;
    s.seq = sync_state_.seq + 1;
    s.mode = m;
    s.auto_ = automatic;
    s.stage = "fetch";
    s.started_at = iso(clock_.now_wall());
    sync_state_ = std::move(s);
  }
  // Refused after shutdown. The state already says running, so it has to be ended here or it would
  // stay so.
  if (!spawn_("sync", [this, m, flag] { sync_worker_(m, flag); })) {
    finish_sync_with_error_(t("cancelled"), false);
    work_.release();
    return false;
  }
  return true;
}

// Ends a pass that has no report. ran is false when the thread never started; last_sync_end_ then
// keeps its value, as no pass took place.
void Api::finish_sync_with_error_(std::string error, bool ran) {
  base::MutexLock lock(state_mu_);
  sync_state_.running = false;
  // With running: the scheduler sees both or neither.
  if (ran) last_sync_end_ = clock_.now_wall();
  sync_state_.stage = "done";
  sync_state_.error = std::move(error);
  sync_state_.finished_at = iso(clock_.now_wall());
}

// Copies the engine's progress into the state that get_sync_ reads; a stage not named here changes
// nothing.
void Api::on_sync_event_(const SyncEvent& e) {
  base::MutexLock lock(state_mu_);
  SyncState& s = sync_state_;
  if (e.stage == "item" || e.stage == "download") {
    s.stage = e.stage;
    s.index = e.index;
    s.total = e.total;
    s.folder = e.folder;
    s.bytes = e.bytes;
    s.of = e.of;
    // A new item starts with zeroed bytes, so it does not show the last one's progress. A
    // "download" event keeps the title set here.
    if (e.stage == "item") {
      s.title = e.title;
      s.bytes = 0;
      s.of = 0;
    }
  } else if (e.stage == "done_item") {
    if (e.result) s.results.push_back(e.result->as_json());
    // index counts from 0, so with item 4 done it becomes 5, the number of items finished.
    s.index = e.index + 1;
  } else if (e.stage == "fetch") {
    s.stage = "fetch";
  }
}

void Api::sync_worker_(std::string mode, std::shared_ptr<std::atomic<bool>> cancel) {
  try {
    auto w = work_ctx_(true);
    if (!w) {
      finish_sync_with_error_(w.error().message, true);
    } else {
      const Report report = run_sync(
          *(*w)->ctx, mode, false, [this](const SyncEvent& e) { on_sync_event_(e); }, cancel.get());
      // The login is cleared, yet the report is stored below all the same, with what was done
      // before the refusal.
      if (report.auth_error) logged_out_();
      ojson counts = report.counts();
      int64_t downloaded = 0;
      std::vector<ojson> rows;
      // The rows are built before the lock is taken, so pollers wait for the moves alone.
      for (const Result& r : report.results) {
        downloaded += r.downloaded;
        rows.push_back(r.as_json());
      }
      {
        base::MutexLock lock(state_mu_);
        SyncState& s = sync_state_;
        s.running = false;
        last_sync_end_ = clock_.now_wall();
        s.stage = "done";
        // The report's rows replace those gathered from the events, so the final list does not
        // depend on which events came.
        s.results = std::move(rows);
        s.counts = counts;
        s.error = report.error;
        s.total = report.total;
        // Set to the total, so a pass that stopped early also reads as having reached its end.
        s.index = report.total;
        s.finished_at = iso(clock_.now_wall());
        s.downloaded = downloaded;
      }
      log_("синхронизация " + mode + ": " + counts.dump() + " " + report.error);
    }
  } catch (const std::exception& e) {
    error_log_(std::string("синхронизация: ") + type_name_of(e) + ": " + e.what());
    finish_sync_with_error_(said_of(e), true);
  }
  // Last, after the state says done: released earlier, a new pass could put up its state and have
  // it overwritten by this one's end.
  work_.release();
}

// Wakes every tick_s_ seconds until shutdown and starts a pass when one is due. The settings are
// read anew on each round, so a changed interval counts from the next tick.
void Api::scheduler_() {
  while (true) {
    {
      base::MutexLock lock(stop_mu_);
      // The deadline is fixed before the loop, so a spurious wake goes back to sleep for the rest
      // of the tick and does not lengthen it.
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(tick_s_));
      while (!stop_ && std::chrono::steady_clock::now() < until) stop_cv_.wait_until(lock, until);
      if (stop_) return;
    }
    try {
      const Settings s = config_.get();
      if (!s.auto_sync) continue;
      double last = 0;
      bool running = false;
      {
        // Both are read under one lock. Read apart, an old end could meet a running that has just
        // turned false, and a second pass would start at once.
        base::MutexLock lock(state_mu_);
        last = last_sync_end_;
        running = sync_state_.running;
      }
      // With 30 minutes a pass is due 1,800 s after the last one ended. While last is 0 it is due
      // at the first tick, which is how a start dropped by init_ is made up for.
      if (!running && clock_.now_wall() - last >= static_cast<double>(s.auto_sync_minutes) * 60.0)
        start_sync_(std::nullopt, true);  // refused while other work holds the lock
    } catch (const std::exception& e) {
      error_log_(std::string("автосинхронизация: ") + type_name_of(e) + ": " + e.what());
    }
  }
}

// ---- Jobs ------------------------------------------------------------------------------------

void Api::job_update_(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& change) {
  // change runs with mu_ held, so it must be short and must not call anything that takes mu_
  // again.
  base::MutexLock lock(mu_);
  change(*job);
}

// Starts work on a thread and answers at once with the job's id; the outcome is fetched through
// get_job_. Returns busy while a sync pass or another job holds the work lock.
Reply Api::run_job_(const std::string& kind,
                    std::function<Reply(const std::shared_ptr<Job>&)> work) {
  if (!work_.try_acquire()) return busy();
  auto job = std::make_shared<Job>();
  job->id = random_hex(6);
  job->kind = kind;
  {
    base::MutexLock lock(mu_);
    // Listed before the thread starts, so the id in the reply can be looked up from the first
    // moment.
    jobs_[job->id] = job;
  }
  auto body = [this, kind, job, work = std::move(work)] {
    Reply r = base::unexpected(Failure::internal("RuntimeError", "no result"));
    try {
      r = work(job);
    } catch (const std::exception& e) {
      r = base::unexpected(Failure::of(e));
    }
    // A job's failure does not pass through envelope_, so the login is cleared and internal
    // failures are logged here.
    if (!r.ok() && r.error().kind == Failure::Kind::auth) logged_out_();
    if (!r.ok() && r.error().kind == Failure::Kind::internal)
      error_log_("задача " + kind + ": " + r.error().type_name + ": " + r.error().message);
    // Result and state change under one lock: a poller that reads "done" also finds the result.
    job_update_(job, [&](Job& j) {
      if (r.ok()) {
        j.result = std::move(*r);
        j.state = "done";
        return;
      }
      const Failure& f = r.error();
      j.state = "error";
      switch (f.kind) {
        case Failure::Kind::local:
          j.code = f.code;
          j.error = f.message;
          break;
        case Failure::Kind::auth:
          j.code = "unauthorized";
          j.error = f.message;
          break;
        case Failure::Kind::api:
          j.code = "api";
          j.status = f.status;
          j.error = f.message;
          j.data = f.data;
          break;
        case Failure::Kind::cancelled:
          j.code = "cancelled";
          j.error = t("cancelled");
          break;
        case Failure::Kind::internal:
          j.code = "internal";
          j.error = f.shown();
          break;
      }
    });
    // Released after the outcome is stored, so the job is already finished when the next work can
    // start.
    work_.release();
  };
  if (!spawn_("job-" + kind, std::move(body))) {
    // The entry stays in the table as cancelled, so it does not look like a job that is still to
    // run.
    job_update_(job, [](Job& j) {
      j.state = "error";
      j.code = "cancelled";
      j.error = t("cancelled");
    });
    work_.release();
    return busy();
  }
  return ojson{{"ok", true}, {"job", job->id}};
}

Reply Api::upload_work_(const std::shared_ptr<Job>& job, const std::string& car_file,
                        const std::string& title, std::optional<fs::path> preview_path) {
  // Runs on the job's thread. Packing and reading the car come before the client is made, so local
  // errors show up without any network use.
  job_update_(job, [](Job& j) { j.stage = "pack"; });
  const AccPaths paths = acc_paths(config_.get().acc_dir);
  auto packed = pack_livery(paths, car_file);
  if (!packed) return base::unexpected(Failure::of(packed.error()));
  auto car_path = resolve_car(paths, car_file);
  if (!car_path) return base::unexpected(Failure::of(car_path.error()));
  // The file is read again after packing for its skin and name, and it may have gone or changed
  // since, hence a failure of its own.
  const auto car = read_car(*car_path);
  if (!car) return base::unexpected(Failure::of(LocalError{"car_not_found", {}, ""}));
  const std::string folder = car->skin;

  std::optional<Preview> preview;
  // The file is judged again, as it may have changed since its token was given out. The size and
  // signature are tested once more on the bytes read, because it can also grow between the check
  // and the read. A preview that fails is left out and the upload goes on.
  if (preview_path && preview_size(*preview_path)) {
    if (auto bytes = base::read_file(*preview_path);
        bytes && bytes->size() <= static_cast<std::size_t>(PREVIEW_MAX) && image_magic(*bytes))
      preview = Preview{preview_path->filename().string(), std::move(*bytes)};
  }
  const auto zip_size = static_cast<int64_t>(packed->zip.size());
  // of is set to the archive's size at once, so progress has its full length before the first
  // callback arrives.
  job_update_(job, [&](Job& j) {
    j.stage = "upload";
    j.bytes = 0;
    j.of = zip_size;
    j.zip_size = zip_size;
  });
  auto client = client_();
  if (!client) return base::unexpected(client.error());
  // The title is stripped and cut to the limit; one that is blank after that gives way to the
  // folder's name.
  std::string name = base::utf8_cut(base::py::strip(title), MAX_UPLOAD_TITLE);
  if (name.empty()) name = folder;
  auto sent = (*client)->upload(
      packed->zip, folder, name, car->car_name(), preview, "acc",
      [this, job](int64_t done, int64_t of) {
        job_update_(job, [&](Job& j) {
          j.bytes = done;
          j.of = of;
        });
      },
      &closing_);
  if (!sent) {
    const ApiError& e = sent.error();
    // Restricted to the api kind: an authorisation error must reach Failure::of as such, or the
    // login would not be cleared.
    if (e.kind == ApiError::Kind::api &&
        (e.status == 409 || base::py::truthy(base::field_or_null(e.data, "taken")) ||
         e.status == 400)) {
      // "taken" in the data outweighs the status: 400 with taken set gives upload_409, 400 without
      // it upload_400.
      const bool taken = e.status == 409 || base::py::truthy(base::field_or_null(e.data, "taken"));
      Failure f;
      f.kind = Failure::Kind::local;
      f.code = taken ? "upload_409" : "upload_400";
      f.message =
          taken ? t("upload_409", {{"folder", folder}}) : t("upload_400", {{"e", e.message}});
      const ojson data = e.data.is_object() ? e.data : ojson::object();
      // Put on the job directly, because run_job_ copies data for the api kind alone and this
      // failure is of the local kind.
      job_update_(job, [&](Job& j) { j.data = data; });
      return base::unexpected(std::move(f));
    }
    return base::unexpected(Failure::of(e));
  }
  log_("ливрея " + folder + " загружена (" + std::to_string(zip_size) + " байт)");
  ojson files = ojson::array();
  for (const FileInfo& f : packed->listing) files.push_back(f.to_json());
  ojson result = ojson::object();
  result["livery"] = *sent;
  result["files"] = std::move(files);
  result["zip_size"] = zip_size;
  return result;
}

// Checks a chosen image and files its path under a random token. start_upload_ takes that token,
// so the path itself stays on this side.
Reply Api::register_preview_(const std::string& path) {
  const fs::path p(path);
  const auto size = path.empty() ? std::nullopt : preview_size(p);
  if (!size) return refusal("", t("preview_bad"));
  std::error_code ec;
  // Links and relative parts are resolved now, so the upload does not depend on a later working
  // folder or a link turned elsewhere. If that fails, the path is kept as given.
  fs::path stored = fs::canonical(p, ec);
  if (ec) stored = p;
  const std::string token = random_hex(8);
  {
    base::MutexLock lock(mu_);
    previews_[token] = stored;
  }
  ojson j = ok_reply();
  j["token"] = token;
  j["name"] = p.filename().string();
  j["size"] = *size;
  j["size_h"] = human_size(*size);
  return j;
}

// ---- Operations: start, sync, jobs -----------------------------------------------------------

Reply Api::init_(const Args&) {
  // exchange lets just the first call start the sync and the scheduler; a page that loads again
  // merely gets the state.
  if (!initialized_.exchange(true)) {
    if (config_.get().sync_on_start) {
      start_sync_(std::nullopt, true);  // a held work lock drops it: the scheduler catches up
    } else {
      base::MutexLock lock(state_mu_);
      // Counts the interval from now. Left at 0, the scheduler would find a pass due at its first
      // tick despite the setting.
      last_sync_end_ = clock_.now_wall();
    }
    spawn_("auto-sync", [this] { scheduler_(); });
  }
  const Settings s = config_.get();
  const bool signed_in = config_.signed_in();
  ojson j = ok_reply();
  j["version"] = VERSION;
  j["app"] = APP_NAME;
  j["lang"] = s.lang;
  j["config"] = public_config_();
  j["logged_in"] = signed_in;
  j["user"] = config_.user();
  j["mode"] = effective_mode_(std::nullopt);
  // Each part is wrapped on its own, so a failure in one becomes an envelope inside the reply and
  // the rest still arrives.
  j["acc"] = safe_("acc_status", [this] { return acc_status_({}); });
  j["sync"] = safe_("get_sync", [this] { return get_sync_({}); });
  return j;
}

Reply Api::get_sync_(const Args&) {
  const Settings s = config_.get();
  const double now = clock_.now_wall();
  SyncState copy;
  double last = 0;
  {
    // A copy is taken so that the JSON is built without the lock and the worker's progress updates
    // do not wait for it.
    base::MutexLock lock(state_mu_);
    copy = sync_state_;
    last = last_sync_end_;
  }
  ojson j = ok_reply();
  merge_into(j, copy.to_json());
  // to_json leaves the mode out before the first pass; the one a pass would use now is given
  // instead.
  j["mode"] = copy.mode ? *copy.mode : effective_mode_(std::nullopt);
  ojson next = nullptr;
  if (s.auto_sync && !copy.running && last != 0) {
    // With 30 minutes and a pass that ended 600 s ago, 1,800 - 600 leaves 1,200 s. An overdue pass
    // gives 0, not a negative number; null means that none is scheduled or one is running.
    const double left = static_cast<double>(s.auto_sync_minutes) * 60.0 - (now - last);
    next = std::max<int64_t>(0, static_cast<int64_t>(left));
  }
  j["next_auto_in"] = next;
  return j;
}

Reply Api::start_sync_op_(const Args& a) {
  std::optional<std::string> mode;
  // Another value is ignored and the saved mode applies. A known one is saved before the start, so
  // it stays chosen even when the reply is busy.
  if (a[0].is_string() && (a[0] == "races" || a[0] == "all")) {
    mode = a[0].get<std::string>();
    if (auto st = config_.update(ojson{{"mode", *mode}}); !st)
      return base::unexpected(Failure::system("filesystem_error", st.error().detail));
  }
  if (!start_sync_(mode, false)) return busy();
  return ok_reply();
}

// Just raises the flag and answers ok, also when nothing runs. The pass ends when run_sync notices
// it, which get_sync_ then shows.
Reply Api::cancel_sync_op_(const Args&) {
  base::MutexLock lock(state_mu_);
  if (cancel_sync_) cancel_sync_->store(true);
  return ok_reply();
}

Reply Api::start_install_(const Args& a) {
  const int64_t id = *base::py::to_int(a[0]);
  std::optional<LiveryEntry> entry;
  {
    base::MutexLock lock(mu_);
    // Copied out under the lock, so the job works on its own entry whatever happens to the catalog
    // meanwhile.
    if (auto it = catalog_.find(id); it != catalog_.end()) entry = it->second;
  }
  if (!entry) return refusal("", "not found");
  return run_job_("install",
                  [this, e = std::move(*entry)](const std::shared_ptr<Job>& job) -> Reply {
                    // An install goes through a client without the token.
                    auto w = work_ctx_(false);
                    if (!w) return base::unexpected(w.error());
                    // Its stop flag is closing_, so shutdown can end an install while cancel_sync
                    // does not touch it.
                    auto r = install_one(
                        *(*w)->ctx, e,
                        [this, job](int64_t done, int64_t of) {
                          job_update_(job, [&](Job& j) {
                            j.bytes = done;
                            j.of = of;
                          });
                        },
                        &closing_);
                    if (!r) return base::unexpected(Failure::system("filesystem_error", r.error()));
                    return r->as_json();
                  });
}

// "ok" says that the job was found; whether it succeeded stands in "state". The fields are read
// under mu_, so they belong to one moment.
Reply Api::get_job_(const Args& a) {
  const std::string id = a[0].get<std::string>();
  ojson j = ok_reply();
  {
    base::MutexLock lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return refusal("", "no job");
    merge_into(j, it->second->to_json());
  }
  return j;
}

Reply Api::pick_preview_(const Args& a) {
  const std::string chosen = a[0].get<std::string>();
  // Embedded, a path that the caller has already chosen is taken as it is. Otherwise the argument
  // is ignored and the window's file dialog asks.
  if (embedded_.load() && !chosen.empty()) return register_preview_(chosen);
  Window* w = window_.load();
  if (w == nullptr) return refusal("", "no window");
  const std::vector<std::string> picked = w->choose_file(PREVIEW_FILTER);
  // Closing the dialog is told apart from an error by "cancelled", with no error text.
  if (picked.empty()) return ojson{{"ok", false}, {"cancelled", true}};
  return register_preview_(picked.front());
}

Reply Api::start_upload_(const Args& a) {
  // Tested before the job is made, so a signed-out call does not take the work lock.
  if (!config_.signed_in()) return refusal("login_required", t("unauthorized"));
  const std::string car_file = a[0].get<std::string>();
  const std::string title = a[1].get<std::string>();
  const std::string token = a[2].get<std::string>();
  std::optional<fs::path> preview;
  if (!token.empty()) {
    base::MutexLock lock(mu_);
    // An unknown token leaves the preview empty, and the livery is uploaded without one.
    if (auto it = previews_.find(token); it != previews_.end()) preview = it->second;
  }
  return run_job_("upload", [this, car_file, title, preview](const std::shared_ptr<Job>& job) {
    return upload_work_(job, car_file, title, preview);
  });
}

}  // namespace livery
