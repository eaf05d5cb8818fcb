#pragma once
// Api: the one object through which the web interface of korvelta-livery-sync reaches the
// program. The page calls an operation by name with a JSON list of positional arguments and
// gets one JSON object back (call()); the desktop window's script bridge and the --serve HTTP
// service both drive the same object. Api combines the settings, the ACC folders, the own
// liveries, the registry, the sync engine and the site client; what it adds is the error
// envelope, the sync state with its worker, the job table (installs, uploads), the automatic
// sync scheduler and the preview table.
//
// The envelope: every reply has "ok"; a failure is {"ok": false, "code", "error"} with code a
// message key, "api" (with "status" and "data"), "unauthorized" (with "logged_out", after the
// local sign-out), "internal" or "busy".
//
// Threads: call() is safe from any thread, several at once. Long work runs on threads of its
// own: "sync" (a pass), "job-install" and "job-upload", "auto-sync" (the scheduler, every
// tick_s seconds after the first init) and LoginFlow's "login-poll". shutdown_() (also the
// destructor) stops the scheduler, cancels the pass, the jobs and the sign-in, makes every
// site request in flight (of a pass, a job or an operation) stop at its next check, and joins
// every thread, so nothing outlives the Api; with a bound it waits only that long and tells
// whether every thread ended (the shell then ends the process instead of waiting on).
//
// Locks: work_ is a one-permit semaphore (taken on the calling thread, released on the worker
// thread) held for a whole pass, job, removal, rename or the catalogue's registry save.
// state_mu_ guards the sync state and the time of the last pass; mu_ guards the jobs, the
// catalogue and the previews; threads_mu_ the worker threads. None of them is held while Api
// calls Config, Registry, LoginFlow or the site, so Api never waits inside a registry save
// while it holds something a save needs.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "livery_sync/app/config.h"
#include "livery_sync/app/log.h"
#include "livery_sync/engine/api.h"
#include "livery_sync/engine/auth.h"
#include "livery_sync/engine/local.h"
#include "livery_sync/engine/sync.h"

namespace livery {

inline constexpr int64_t PREVIEW_MAX = 8388608;
inline constexpr const char* PREVIEW_FILTER = "PNG JPG (*.png;*.jpg;*.jpeg)";
inline constexpr double SCHEDULER_TICK_S = 15.0;
inline constexpr double WORK_WAIT_S = 5.0;  // removals and renames wait this long for the work
inline constexpr std::size_t MAX_UPLOAD_TITLE = 120;

// The dialogs of the desktop window. Each answers the paths the user chose, none when the
// dialog was closed. Called on a page call's thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::vector<std::string> choose_folder(const std::string& start_dir) = 0;
  virtual std::vector<std::string> choose_file(const std::string& filter) = 0;
};

// Handing links and folders to the desktop. Safe from any thread.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // True when the link went to the default browser.
  virtual bool open_url(const std::string& url) = 0;
  virtual bool open_path(const std::filesystem::path& path) = 0;
};

// Whether a site address may receive the stored token: https, or http to a loopback host.
bool token_may_go(const std::string& url);

// The desktop of this machine (base/platform/browser.h).
Desktop& system_desktop();

// A failure of an operation, as the envelope turns it into a reply.
struct Failure {
  enum class Kind {
    local,      // code: a message key
    auth,       // the site refused the token
    api,        // the site or the network failed
    cancelled,  // a cancel flag stopped a transfer
    internal,   // anything else: type_name ": " message, or the message alone when said
  };
  Kind kind = Kind::internal;
  std::string code;
  std::string message;
  int status = 0;
  ojson data = ojson::object();
  std::string type_name;  // internal failures: the kind of failure
  bool said = false;      // internal failures: the message is already in the user's words

  // The `error` of a reply: the message, after the type name for an internal failure that is
  // not said in the user's words.
  std::string shown() const;

  static Failure internal(std::string type_name, std::string message);
  // A failure of the system or of a library, told in the failure table's words (the type
  // name goes to the log only).
  static Failure system(std::string type_name, std::string text);
  static Failure of(const std::exception& e);
  static Failure of(const ApiError& e);
  static Failure of(const LocalError& e);  // an empty code is a system failure: system
};

using Reply = base::Result<ojson, Failure>;

// The sync state record (get_sync).
struct SyncState {
  bool running = false;
  int64_t seq = 0;
  std::optional<std::string> mode;  // absent before the first pass
  bool auto_ = false;               // JSON key "auto"
  std::string stage;                // "fetch", "item", "download", "done"
  int64_t index = 0;
  int64_t total = 0;
  std::string folder;
  std::string title;
  int64_t bytes = 0;
  int64_t of = 0;
  std::vector<ojson> results;
  ojson counts = ojson::object();
  std::string error;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<int64_t> downloaded;

  ojson to_json() const;  // before the first pass: running, seq, results, counts, error
};

// The job record (get_job).
struct Job {
  std::string id;
  std::string kind;  // "install" or "upload"
  std::string state = "running";
  std::string stage;
  int64_t bytes = 0;
  int64_t of = 0;
  ojson result = nullptr;
  std::string error;
  std::string code;
  std::optional<int> status;
  std::optional<ojson> data;
  std::optional<int64_t> zip_size;

  ojson to_json() const;
};

class Api {
 public:
  // Makes a site client for a token ("" for an anonymous one).
  using ClientFactory = std::function<std::unique_ptr<Client>(const std::string& token)>;

  struct Options {
    std::filesystem::path data_dir;  // empty: app_data_dir()
    ClientFactory client_factory;    // empty: Client over the setting site_url
    base::platform::SecretStore secrets = base::platform::SecretStore();
    base::Clock* clock = nullptr;  // empty: the system clock
    Desktop* desktop = nullptr;    // empty: system_desktop()
    double tick_s = SCHEDULER_TICK_S;
    // Records of the script bridge, the settings, the sync engine, the sign-in and the own
    // liveries, each under its own source; empty: none.
    LogSink log;
    // The warnings about config.json and installed.json (there but unreadable, and where
    // their bytes were kept); empty: log.
    LogSink kept_file_log;
  };

  explicit Api(Options options);
  Api() : Api(Options{}) {}
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Runs an operation inside the envelope: args is a JSON list (a missing trailing argument
  // takes its default; a missing required or a surplus one is an internal failure).
  ojson call(std::string_view operation, const ojson& args = ojson::array());

  // The names of the public operations, in the table's order.
  static std::vector<std::string> operation_names();

  // For the shell, never reachable from the page: the window for the dialogs, the --serve
  // mode, and the end of the program.
  void attach_(Window* window);
  void set_embedded_(bool embedded) { embedded_.store(embedded); }
  // True when every worker thread has ended; with within_s, the threads still running after
  // that many seconds are left running and the answer is false.
  bool shutdown_(std::optional<double> within_s = std::nullopt);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  Config& config() { return config_; }
  Registry& registry() { return registry_; }

 private:
  struct Operation;
  static const std::vector<Operation>& operations_();
  using Args = std::vector<ojson>;

  // The site client with the stored token; the token goes only to an https site or to a
  // loopback one, else the call fails before anything is sent.
  base::Result<std::unique_ptr<Client>, Failure> client_();
  std::unique_ptr<Client> anon_client_();
  // A sync context over a client of its own (authenticated or not), for one piece of work.
  struct Work {
    std::unique_ptr<Client> client;
    std::unique_ptr<Context> ctx;
  };
  base::Result<std::unique_ptr<Work>, Failure> work_ctx_(bool auth);
  // The public settings: every setting but the token, and acc_dir_auto.
  ojson public_config_();
  void logged_out_();
  std::string effective_mode_(const std::optional<std::string>& mode);
  ojson envelope_(const Failure& f);
  ojson safe_(std::string_view name, const std::function<Reply()>& op);

  bool start_sync_(const std::optional<std::string>& mode, bool automatic) EXCLUDES(state_mu_);
  void sync_worker_(std::string mode, std::shared_ptr<std::atomic<bool>> cancel)
      EXCLUDES(state_mu_);
  void on_sync_event_(const SyncEvent& e) EXCLUDES(state_mu_);
  // Ends the pass in the sync state: not running, stage "done", the error and the time; a
  // pass that ran also sets the time of the last pass, in the same step.
  void finish_sync_with_error_(std::string error, bool ran) EXCLUDES(state_mu_);
  void scheduler_() EXCLUDES(state_mu_);
  Reply run_job_(const std::string& kind, std::function<Reply(const std::shared_ptr<Job>&)> work)
      EXCLUDES(mu_);
  void job_update_(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& change)
      EXCLUDES(mu_);
  Reply upload_work_(const std::shared_ptr<Job>& job, const std::string& car_file,
                     const std::string& title, std::optional<std::filesystem::path> preview);
  Reply register_preview_(const std::string& path) EXCLUDES(mu_);
  // Starts a worker thread that joins at shutdown; false once shut down.
  bool spawn_(std::string name, std::function<void()> fn) EXCLUDES(threads_mu_);
  bool open_url_(const std::string& url);

  // The operations (arguments already defaulted and type-checked).
  Reply init_(const Args& a);
  Reply acc_status_(const Args& a);
  Reply pick_acc_dir_(const Args& a);
  Reply reset_acc_dir_(const Args& a);
  Reply open_acc_(const Args& a);
  Reply get_sync_(const Args& a) EXCLUDES(state_mu_);
  Reply start_sync_op_(const Args& a);
  Reply cancel_sync_op_(const Args& a) EXCLUDES(state_mu_);
  Reply login_start_(const Args& a);
  Reply login_open_(const Args& a);
  Reply login_status_(const Args& a);
  Reply login_cancel_(const Args& a);
  Reply logout_(const Args& a);
  Reply refresh_me_(const Args& a);
  Reply get_catalog_(const Args& a) EXCLUDES(mu_);
  Reply start_install_(const Args& a) EXCLUDES(mu_);
  Reply remove_(const Args& a);
  Reply get_job_(const Args& a) EXCLUDES(mu_);
  Reply get_local_(const Args& a);
  Reply get_mine_(const Args& a);
  Reply propose_name_(const Args& a);
  Reply check_name_(const Args& a);
  Reply rename_(const Args& a);
  Reply pick_preview_(const Args& a);
  Reply start_upload_(const Args& a) EXCLUDES(mu_);
  Reply delete_livery_(const Args& a);
  Reply save_settings_(const Args& a);
  Reply check_update_(const Args& a);
  Reply open_url_op_(const Args& a);
  Reply open_site_(const Args& a);
  Reply open_logs_(const Args& a);

  const std::filesystem::path data_dir_;
  Config config_;
  Registry registry_;
  const ClientFactory client_factory_;
  base::Clock& clock_;
  Desktop& desktop_;
  const double tick_s_;
  const LogSink sink_;
  base::LogFn log_;        // info, "livery_sync.bridge"
  base::LogFn warn_;       // warning, "livery_sync.bridge"
  base::LogFn error_log_;  // error, "livery_sync.bridge": failures no reply explains

  std::binary_semaphore work_{1};

  mutable base::Mutex state_mu_;
  SyncState sync_state_ GUARDED_BY(state_mu_);
  std::shared_ptr<std::atomic<bool>> cancel_sync_ GUARDED_BY(state_mu_);
  double last_sync_end_ GUARDED_BY(state_mu_) = 0.0;

  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_ GUARDED_BY(mu_);
  std::map<int64_t, LiveryEntry> catalog_ GUARDED_BY(mu_);
  std::map<std::string, std::filesystem::path> previews_ GUARDED_BY(mu_);

  // Set at shutdown: every site request of an operation, a pass or a job stops (nothing else
  // cancels a job).
  std::atomic<bool> closing_{false};
  std::atomic<Window*> window_{nullptr};
  std::atomic<bool> embedded_{false};
  std::atomic<bool> initialized_{false};

  base::Mutex stop_mu_;
  base::CondVar stop_cv_;
  bool stop_ GUARDED_BY(stop_mu_) = false;

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex threads_mu_;
  std::list<Worker> workers_ GUARDED_BY(threads_mu_);
  bool closed_ GUARDED_BY(threads_mu_) = false;

  // Last: its poll thread calls config_ through the token callback, so it goes first.
  std::unique_ptr<LoginFlow> login_;
};

}  // namespace livery
