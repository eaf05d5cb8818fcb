#pragma once
// Instant replays in ACC with their outcome. The broadcasting protocol starts a replay from a
// session time but never says whether it did, so a request goes out the way ACC's own sample
// sends it (car -1, no camera) and a watcher learns the outcome from the realtime replay flag
// and from ACC's log (AC2.log): played, refused, busy, recording off, or no answer. A refusal
// that shows ACC's own clock teaches the replay offset and is retried once with the corrected
// start. The camera goes to the wanted car once the replay shows, and back to the live camera
// when it ends. Every step is a status text with an ok flag (snapshot key replayStatus).
//
// Thread-safety: none of its own. The race model owns it and calls every member with its lock
// held; the watcher's steps run on the model's timer with that lock held (post). The log
// reader locks for itself.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "overlay/game/acclog.h"
#include "overlay/game/game.h"

namespace overlay {

class InstantReplay {
 public:
  // Runs step after delay_s seconds, with the model's lock held, on the model's timer.
  using Post = std::function<void(double delay_s, std::function<void()> step)>;
  // Whether the last realtime update shows a replay playing (called with the lock held).
  using Playing = std::function<bool()>;

  // The camera wanted after the request: the car to focus once the replay shows.
  static constexpr double FOCUS_WAIT_S = 6.0;
  // How long the watcher waits for an outcome, and between two looks.
  static constexpr double WATCH_S = 3.0;
  static constexpr double WATCH_STEP_S = 0.15;

  // The live camera to come back to when the replay ends.
  struct Live {
    int car = -1;
    std::string cam_set, cam;
  };

  // One accepted request, as the sending step needs it.
  struct Ticket {
    int64_t seq = 0;
    double start_ms = 0.0;   // the start to send, offset included
    double offset_ms = 0.0;  // the offset included in start_ms
    double dur_ms = 0.0;
    int car = -1;
    std::string what;
  };

  InstantReplay(base::Clock& clock, Post post, Playing playing);

  // Reads ACC's log at path instead of its default place (before the first request).
  void set_log_path(const std::filesystem::path& path);
  const AccLog& log() const { return *log_; }

  // {text, ok, at}: the last status.
  Record status() const;
  // The learned difference between ACC's session clock and ours, ms.
  double offset_ms() const { return offset_ms_; }
  // Sets the status (wall time now) and logs "Повтор: " + text through client, when given.
  void set_status(const std::string& text, bool ok, const GameConnection* client);

  // A request refused before anything is sent: LMU on air, no connection, or a replay
  // playing. Sets the status and gives the reply; none when the request may go.
  std::optional<Record> refusal(bool lmu, bool connected, bool playing,
                                const GameConnection* client);
  // Accepts a request to replay dur_ms from start_ms for car (-1: ACC's camera), described by
  // what; live is the camera on air now. A newer request silences the watcher of an older one.
  Ticket accept(double start_ms, double dur_ms, int car, const std::string& what,
                std::optional<Live> live, const GameConnection* client);
  // The sending step of an accepted request: marks the log, sends the request through client
  // and starts the watcher. session_now_ms is our estimate of ACC's session time now.
  base::Status send(const Ticket& t, GameConnection* client, double session_now_ms);

  // The realtime update shows the end of a replay: the live camera to restore, if any.
  std::optional<Live> on_replay_end();
  // The realtime update shows a replay starting: the car to focus, if it is still wanted.
  std::optional<int> on_replay_start(double now_mono);

 private:
  struct Watch {
    Ticket t;
    GameConnection* client = nullptr;
    double sent_now_ms = 0.0;
    bool retry = true;
    double deadline = 0.0;  // monotonic
    std::vector<std::string> lines;
  };
  struct Return {
    Live live;
    double deadline = 0.0;  // monotonic: forgotten when no replay has started by then
    bool started = false;   // its replay showed; kept until that replay ends
  };

  void watch_(Watch w);
  void settle_(Watch w, const Record& outcome);

  base::Clock& clock_;
  Post post_;
  Playing playing_;
  std::unique_ptr<AccLog> log_;

  std::string status_text_;
  bool status_ok_ = true;
  double status_at_ = 0.0;
  double offset_ms_ = 0.0;
  int64_t seq_ = 0;
  struct Focus {
    int car;
    double deadline;  // monotonic
  };
  std::optional<Focus> focus_;
  std::optional<Return> after_;
};

}  // namespace overlay
