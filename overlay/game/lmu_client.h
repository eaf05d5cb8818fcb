#pragma once
// LmuClient: LMU's WebUI as a game connection (the WebUI's tables and converters are lmu.h).
//
// It polls the session and the standings about five times a second over one keep-alive
// connection (thread lmu-poll), fetches the car catalogue (lmu-cars) and the track outline
// (lmu-map) on connections of their own, and sends camera and focus commands as queued PUT
// requests (lmu-cmd). Each poll is translated (`feed`) into the same GameHandler calls and
// records as ACC's client produces, with the LMU members of overlay/records.h set; the
// translation and its memory are LmuFeed (lmu_feed.h), the client polls and dispatches.
//
// Thread-safety: every GameConnection member may be called from any thread; set_focus only
// records the command and queues its paths, so it never does network traffic (the race model
// calls it under its lock). The translation memory belongs to lmu-poll alone; what other
// threads touch is guarded by `mu_` or is atomic. No lock is held while the handler is called.

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/http_conn.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "overlay/game/game.h"
#include "overlay/game/lmu.h"
#include "overlay/game/lmu_feed.h"
#include "overlay/game/lmu_webui.h"
#include "overlay/game/records.h"

namespace overlay {

class LmuClient : public GameConnection {
 public:
  // `hz` is clamped to 1..20 (0 means 5); `probe_s` is the pause while the WebUI is silent.
  // `handler` may be null: the client then polls and translates but calls nothing.
  LmuClient(std::string host = "127.0.0.1", int port = lmu::DEFAULT_PORT, double hz = 5.0,
            GameHandler* handler = nullptr, base::LogFn log = base::no_log(), double probe_s = 2.0,
            base::Clock& clock = base::SystemClock::instance());
  ~LmuClient() override;
  LmuClient(const LmuClient&) = delete;
  LmuClient& operator=(const LmuClient&) = delete;

  // GameConnection.
  bool connected() const override EXCLUDES(mu_);
  bool readonly() const override { return false; }
  std::string error() const override EXCLUDES(mu_);
  double last_rx() const override EXCLUDES(mu_);
  void log(const std::string& line) const override { log_(line); }
  // Starts lmu-poll and lmu-cmd; once per client.
  void start() override;
  // Ends every thread of the client (joined); sends nothing, calls nothing.
  void stop() override;
  // Queues the camera command, then the car command; returns at once.
  base::Status set_focus(std::optional<int> car, const std::string& cam_set = "",
                         const std::string& cam = "") override EXCLUDES(mu_);
  base::Status set_hud(const std::string&) override { return base::ok(); }
  base::Status instant_replay(double, double, int = -1, const std::string& = "",
                              const std::string& = "") override {
    return base::ok();
  }
  void request_entry_list() override;
  void request_track_data() override;
  bool can_resync() const override { return true; }
  void resync() override;
  bool alive() const override EXCLUDES(mu_);

  // The label of the current camera, "" until known.
  std::string cam() const EXCLUDES(mu_);
  // The poll period in seconds.
  double period() const { return period_; }

  // One poll translated into handler calls (lmu-poll only; public for the tests).
  // `focus` is the focused slot the focus request gave this pass, none when not asked.
  // A failure of the translation is thrown after the calls made before it; a stop ends the
  // pass without a call.
  virtual void feed(const lmu::Info& info, const lmu::Standings& rows, std::optional<int> focus);
  // The same from parsed JSON (`info` an object; `rows` anything but a list reads as none).
  void feed(const Record& info, const Record& rows, std::optional<int> focus);
  // The translation's memory, for the tests (lmu-poll only).
  const lmu::LmuFeed& translation() const { return feed_; }

  // Whether the replay is guessed from the event time (the bridge's read-only client).
  bool detect_replay = false;
  // When not empty (set before start()), the only WebUI paths the client requests: any other
  // GET makes no request and gives no value, and the car catalogue is not fetched.
  std::vector<std::string> only_get;

 private:
  struct Reply {
    std::optional<std::string> body;  // the body as it came; none on failure
    std::optional<Record> value;      // the parsed body (get_ only); none on failure
    int status = 0;                   // an HTTP status of 400 or more, 0 otherwise
    std::string error;                // the failure's text
  };

  // One GET on the poll connection: the body as it came, valid until the next GET on it and
  // followed by base::HttpConn::BODY_PADDING readable bytes.
  struct Answer {
    bool ok = false;  // a body came, with a status below 400
    std::string_view body;
    int status = 0;     // an HTTP status of 400 or more, 0 otherwise
    std::string error;  // the failure's text
  };

  std::string url_(const std::string& path) const;
  // One GET on a connection of its own: the body parsed as JSON.
  Reply get_(base::HttpClient& http, const std::string& url, double timeout_s,
             const std::atomic<bool>* cancel) const;
  // One GET on a connection of its own: the body as it came.
  Reply fetch_(base::HttpClient& http, const std::string& url, double timeout_s,
               const std::atomic<bool>* cancel) const;
  // One GET of `path` on the poll connection.
  Answer poll_get_(base::HttpConn& conn, const std::string& path, double timeout_s) const;
  // The body of a poll answer parsed as JSON; none when it is not JSON or did not come.
  static std::optional<Record> parsed_(const Answer& a);
  void poll_loop_();
  void cmd_loop_();
  // One pass of the poll loop; returns the pause before the next one.
  double pass_(base::HttpConn& conn);
  // `status`: the HTTP status the failure carried, 0 for none.
  void lose_(int status) EXCLUDES(mu_);
  void leave_(const std::string& text) EXCLUDES(mu_);
  void reset_() EXCLUDES(mu_);
  void camera_poll_(base::HttpConn& conn, double now) EXCLUDES(mu_);
  void start_catalogue_() EXCLUDES(mu_);
  void maybe_start_outline_() EXCLUDES(mu_);
  std::pair<std::string, std::string> maker_of_(const lmu::Row& row) EXCLUDES(mu_);
  // The poll loop's pause: up to `seconds` of real time; false when the stop flag is set.
  bool wait_(double seconds);

  const std::string host_;
  const int port_;
  const double period_;
  const double probe_s_;
  GameHandler* const handler_;
  const base::LogFn log_;
  base::Clock& clock_;

  // Status and the fields shared between the threads.
  mutable base::Mutex mu_;
  bool connected_ GUARDED_BY(mu_) = false;
  bool alive_ GUARDED_BY(mu_) = false;
  std::string error_ GUARDED_BY(mu_);
  double last_rx_ GUARDED_BY(mu_) = 0.0;
  std::string cam_ GUARDED_BY(mu_);
  double cam_until_ GUARDED_BY(mu_) = 0.0;
  std::optional<int> focus_want_ GUARDED_BY(mu_);
  double focus_until_ GUARDED_BY(mu_) = 0.0;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  // The car catalogue: none until its fetch begins, empty while loading or after a failure.
  std::optional<std::vector<std::pair<std::string, std::pair<std::string, std::string>>>> makers_
      GUARDED_BY(mu_);
  std::map<std::string, std::pair<std::string, std::string>> maker_cache_ GUARDED_BY(mu_);
  // The outline: the current track, the track whose outline was delivered, the next attempt.
  std::optional<std::string> map_track_ GUARDED_BY(mu_);
  std::optional<std::string> map_for_ GUARDED_BY(mu_);
  double map_try_ GUARDED_BY(mu_) = 0.0;
  base::CondVar wake_;  // with mu_: stop and queued commands

  // Asked by other threads, applied by lmu-poll at the start of its next pass.
  std::atomic<bool> forget_outline_{false};

  std::atomic<bool> stop_{false};
  // Becomes 1 with stop_; the poll loop sleeps on it between passes (one futex wait a pass).
  std::atomic<uint32_t> stop_word_{0};
  std::atomic<bool> started_{false};
  base::Mutex life_mu_;  // serialises stop(); guards the helper threads below
  std::thread poll_thread_;
  std::thread cmd_thread_;
  struct Helper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Starts a one-off thread (lmu-cars, lmu-map) after joining those that have ended.
  void spawn_(const char* name, std::function<void()> work) EXCLUDES(helpers_mu_);
  base::Mutex helpers_mu_;
  std::vector<Helper> helpers_ GUARDED_BY(helpers_mu_);

  // lmu-poll alone: the poll schedule, the last logged translation failure, the translation
  // (its memory is cleared by reset_, except the session name, counter and event time).
  double focus_due_ = 0.0;
  double cam_due_ = 0.0;
  std::string last_feed_error_;
  lmu::LmuFeed feed_;
  lmu::FeedPass pass_out_;  // the records of the pass being dispatched
  // The two answers of the current pass, and the reader whose buffers their texts point into.
  lmu::AnswerReader reader_;
  lmu::Info info_;
  lmu::Standings rows_;
};

}  // namespace overlay
