#pragma once
// Device sign-in: the site hands out a short code, the user confirms it on the site in the
// browser, and the thread "login-poll" asks the site until it hands out a token (or the code
// runs out). The token goes to on_token, which stores it protected.
//
// States: "idle" -> start() -> "pending" -> "ok" (token saved), "expired" (the site said so,
// or the lifetime plus 5 s passed), "error" (saving the token failed) or "cancelled"
// (cancel() while pending). A new start() from any state cancels the previous flow.
//
// Thread-safety: every public call is safe from any thread. The status sits behind mu_; a
// poll thread whose flag was set never changes it, so a cancelled or replaced flow leaves the
// new status alone. on_token runs on the poll thread, without mu_ held.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "livery_sync/engine/api.h"

namespace livery {

// The computer's name for the site's list of signed-in devices.
std::string device_name();

// The code's lifetime and the poll interval from the site's link reply: expires_in (600 s
// when absent or 0) and interval (3 s when absent or 0, held within 1 to 30 s).
struct LinkTiming {
  int64_t lifetime_s = 600;
  int64_t interval_s = 3;
};
LinkTiming link_timing(const ojson& reply);

struct LoginStatus {
  std::string state = "idle";  // idle, pending, ok, expired, error, cancelled
  std::optional<std::string> code;
  std::optional<std::string> url;
  std::optional<int64_t> expires_in;
  std::optional<double> deadline;    // Unix time in seconds
  std::optional<ojson> user;         // with "ok"
  std::optional<std::string> error;  // with "expired" and "error"

  ojson to_json() const;
};

class LoginFlow {
 public:
  using ClientFactory = std::function<std::unique_ptr<Client>()>;
  using OnToken = std::function<base::Status(const std::string& token, const ojson& user)>;

  LoginFlow(ClientFactory client_factory, OnToken on_token, base::LogFn log = base::no_log(),
            base::Clock& clock = base::SystemClock::instance());
  ~LoginFlow();  // cancels and joins the poll thread
  LoginFlow(const LoginFlow&) = delete;
  LoginFlow& operator=(const LoginFlow&) = delete;

  LoginStatus status() const EXCLUDES(mu_);
  // Asks the site for a code and starts polling; a failure of the site passes to the caller.
  ApiResult<LoginStatus> start() EXCLUDES(mu_);
  void cancel() EXCLUDES(mu_);

 private:
  struct Flag;  // one per flow: the cancel flag and its wake-up

  // Polls every interval until the monotonic deadline (the lifetime plus 5 s from the start).
  void poll_(std::shared_ptr<Flag> flag, std::unique_ptr<Client> client, std::string device,
             int64_t interval_s, double deadline_mono);
  // Applies change to the status unless flag is set (all under mu_).
  void merge_(const Flag& flag, const std::function<void(LoginStatus&)>& change) EXCLUDES(mu_);
  void cancel_locked_() REQUIRES(mu_);

  ClientFactory client_factory_;
  OnToken on_token_;
  base::LogFn log_;
  base::Clock& clock_;

  mutable base::Mutex mu_;
  LoginStatus status_ GUARDED_BY(mu_);
  std::shared_ptr<Flag> flag_ GUARDED_BY(mu_);
  base::Mutex start_mu_;  // serialises start() and the destructor
  std::thread thread_ GUARDED_BY(start_mu_);
};

}  // namespace livery
