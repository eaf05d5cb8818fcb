/*
 * Signs the program in by linking it to an account: start() asks the site for a code, publishes it
 * as a pending status and launches a thread that polls until the site confirms, the code expires
 * or the attempt is cancelled. Each attempt owns a Flag, shared by the flow, the thread and the
 * thread's Client, so raising it ends the waiting and the running request alike. start_mu_ keeps
 * start() and the destructor apart, while mu_ guards status_ and flag_ and must be free whenever
 * the thread is joined.
 */
#include "livery_sync/engine/auth.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/json_read.h"
#include "base/platform/host_name.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "livery_sync/engine/acc.h"
#include "livery_sync/engine/texts.h"

namespace livery {

struct LoginFlow::Flag {
  std::atomic<bool> set{false};
  base::Mutex m;
  base::CondVar cv;

  // The flag is set first and the notification sent under m. A waiter holds m from testing the
  // flag until it sleeps, so the wake-up cannot fall into the gap between the two and get lost.
  void raise() {
    set.store(true);
    base::MutexLock lock(m);
    cv.notify_all();
  }
  // Waits until `seconds` have passed on the clock; true when the flag is set first.
  bool wait(const base::Clock& clock, double seconds) {
    base::MutexLock lock(m);
    return clock.wait_for(cv, lock, seconds, [&] { return set.load(); });
  }
};

// Tries the environment variable, then the platform's host name, then "PC". Invalid UTF-8 is
// replaced before the text is cut to the limit of 64.
std::string device_name() {
  std::string host;
  if (const char* v = std::getenv("COMPUTERNAME"); v != nullptr && *v != '\0')
    host = v;
  else
    host = base::platform::host_name();
  if (host.empty()) host = "PC";
  return base::utf8_cut(base::utf8_replace_invalid("Livery Sync · " + host), 64);
}

// A missing or zero lifetime keeps the default of LinkTiming. A missing or zero interval becomes
// 3, and the result is held within 1 to 30 seconds: 120 becomes 30 and -5 becomes 1.
LinkTiming link_timing(const ojson& reply) {
  LinkTiming t;
  const auto life = to_whole(base::field_or_null(reply, "expires_in"));
  if (life && *life != 0) t.lifetime_s = *life;
  const auto interval = to_whole(base::field_or_null(reply, "interval"));
  t.interval_s = interval && *interval != 0 ? *interval : 3;
  t.interval_s = std::clamp<int64_t>(t.interval_s, 1, 30);
  return t;
}

// Unset fields are left out instead of being written as null, so a reader must test whether a key
// is present.
ojson LoginStatus::to_json() const {
  ojson j = ojson::object();
  j["state"] = state;
  if (code) j["code"] = *code;
  if (url) j["url"] = *url;
  if (expires_in) j["expires_in"] = *expires_in;
  if (deadline) j["deadline"] = *deadline;
  if (user) j["user"] = *user;
  if (error) j["error"] = *error;
  return j;
}

LoginFlow::LoginFlow(ClientFactory client_factory, OnToken on_token, base::LogFn log,
                     base::Clock& clock)
    : client_factory_(std::move(client_factory)),
      on_token_(std::move(on_token)),
      log_(std::move(log)),
      clock_(clock) {}

LoginFlow::~LoginFlow() {
  base::MutexLock start_lock(start_mu_);
  {
    base::MutexLock lock(mu_);
    cancel_locked_();
  }
  // The thread uses this object, so it has to end first. The join happens outside mu_, because
  // merge_ takes that lock on the thread and both sides would otherwise wait forever.
  if (thread_.joinable()) thread_.join();
}

LoginStatus LoginFlow::status() const {
  base::MutexLock lock(mu_);
  return status_;
}

// Needs mu_ held. Only a pending status turns into "cancelled"; a finished result such as "ok" or
// "expired" stays readable.
void LoginFlow::cancel_locked_() {
  if (flag_) flag_->raise();
  if (status_.state == "pending") {
    status_ = LoginStatus{};
    status_.state = "cancelled";
  }
}

// Returns without waiting for the thread, which ends by itself once it sees the flag; the next
// start() or the destructor joins it.
void LoginFlow::cancel() {
  base::MutexLock lock(mu_);
  cancel_locked_();
}

// Ends any earlier attempt before asking for a new code, so at most one poll thread exists. It
// must not be called from on_token_ or log_ on that thread, as the join would then wait for
// itself.
ApiResult<LoginStatus> LoginFlow::start() {
  base::MutexLock start_lock(start_mu_);
  {
    base::MutexLock lock(mu_);
    cancel_locked_();
  }
  if (thread_.joinable()) thread_.join();

  std::unique_ptr<Client> client = client_factory_();
  auto reply = client->link_start(device_name());
  if (!reply) return base::unexpected(reply.error());
  const std::string code = base::text(*reply, "code");
  const std::string device = base::text(*reply, "device");
  const std::string url = base::text(*reply, "url");
  if (code.empty() || device.empty())
    return base::unexpected(ApiError{ApiError::Kind::api, 0,
                                     t("http", {{"status", "200"}, {"e", "link"}}),
                                     reply->is_object() ? *reply : ojson::object()});
  const LinkTiming timing = link_timing(*reply);

  auto flag = std::make_shared<Flag>();
  LoginStatus started;
  started.state = "pending";
  started.code = code;
  started.url = url;
  started.expires_in = timing.lifetime_s;
  // The published deadline is wall-clock time for display; the thread measures with the monotonic
  // clock, which changes of the system time do not move.
  started.deadline = clock_.now_wall() + static_cast<double>(timing.lifetime_s);
  {
    base::MutexLock lock(mu_);
    status_ = started;
    flag_ = flag;
  }
  client->set_abort_flag(&flag->set);
  // Polling goes on for five seconds past the lifetime: with 600 seconds it gives up at the first
  // check after 605.
  const double deadline_mono = clock_.now_mono() + static_cast<double>(timing.lifetime_s) + 5.0;
  thread_ =
      std::thread([this, flag, c = std::move(client), device, timing, deadline_mono]() mutable {
        base::set_thread_name("login-poll");
        poll_(flag, std::move(c), device, timing.interval_s, deadline_mono);
      });
  return started;
}

// Tests the flag under mu_, the lock under which it is raised, so a cancelled attempt cannot
// overwrite the status of its successor. Fields that change leaves alone, such as code and url,
// are kept.
void LoginFlow::merge_(const Flag& flag, const std::function<void(LoginStatus&)>& change) {
  base::MutexLock lock(mu_);
  if (flag.set.load()) return;
  change(status_);
}

void LoginFlow::poll_(std::shared_ptr<Flag> flag, std::unique_ptr<Client> client,
                      std::string device, int64_t interval_s, double deadline) {
  auto expire = [&] {
    merge_(*flag, [](LoginStatus& s) {
      s.state = "expired";
      s.error = t("link_expired");
    });
  };
  while (true) {
    // Waiting comes first, so the first poll is sent one interval after the code was issued.
    if (flag->wait(clock_, static_cast<double>(interval_s))) return;
    if (clock_.now_mono() > deadline) {
      expire();
      return;
    }
    auto reply = client->link_poll(device);
    if (flag->set.load()) return;
    if (!reply) {
      log_("опрос входа: " + reply.error().message);
      // A failed poll is only logged and tried again after the next interval; the deadline alone
      // limits the retries.
      continue;
    }
    const std::string state = base::text(*reply, "status");
    const std::string token = base::text(*reply, "token");
    if (state == "ok" && !token.empty()) {
      const ojson* u = base::field(*reply, "user");
      const ojson user = u && u->is_object() ? *u : ojson::object();
      if (flag->set.load()) return;
      // Runs without mu_, so the callback may call status(). "ok" is published only after the
      // token was saved; a failed save ends the attempt as "error".
      const base::Status saved = on_token_(token, user);
      if (!saved) {
        log_("сохранение токена: " + saved.error());
        merge_(*flag, [&](LoginStatus& s) {
          s.state = "error";
          s.error = saved.error();
        });
        return;
      }
      merge_(*flag, [&](LoginStatus& s) {
        s.state = "ok";
        s.user = user;
      });
      log_("вход выполнен: " + base::text(user, "name"));
      return;
    }
    // Any other answer, including "ok" with an empty token, leads to another poll.
    if (state == "expired") {
      expire();
      return;
    }
  }
}

}  // namespace livery
