// Instant replays in ACC: the request with its refusals, the live camera to come back to, and
// the sending step behind the replay shutter. The outcome watcher that reads the realtime
// flag and ACC's log is not built yet: after a request the status stays "запрос: ...".
#include "base/json_read.h"
#include "base/py.h"
#include "overlay/state.h"

namespace overlay {

namespace {

const char* const LMU_STATUS = "повтор из пульта — только ACC; в LMU запускай повтор в самой игре";
const char* const LMU_ERROR = "повтор из пульта — только ACC";
const char* const NO_LINK = "нет связи с ACC";
const char* const BUSY = "ACC уже показывает повтор — дождись конца";
constexpr double FOCUS_WAIT_S = 6.0;

std::string ms_text(double ms) { return std::to_string(base::py::round_int(ms)); }

}  // namespace

void State::set_replay_status_(const std::string& text, bool ok) {
  const double at = clock_.now_wall();
  {
    base::MutexLock g(shared_mu_);
    replay_status_ = {{"text", text}, {"ok", ok}, {"at", at}};
  }
  if (client_) client_->log("Повтор: " + text);
}

Record State::request_replay_(double start_ms, double dur_ms, int car, const std::string& what) {
  auto refuse = [this](const std::string& status, const std::string& error) {
    set_replay_status_(status, false);
    return Record{{"ok", false}, {"error", error}};
  };
  if (game() == "lmu") return refuse(LMU_STATUS, LMU_ERROR);
  if (!client_ || !client_->connected()) return refuse(NO_LINK, NO_LINK);
  if (session_replay_()) return refuse(BUSY, BUSY);

  ++replay_seq_;
  GameConnection* client = client_;
  double start = start_ms;
  {
    base::MutexLock g(shared_mu_);
    start += replay_offset_ms_;
    replay_focus_ = ReplayFocus{car, clock_.now_mono() + FOCUS_WAIT_S};
  }
  if (session) {
    after_replay_ = CameraReturn{session->focused, session->cam_set, session->cam};
  } else {
    after_replay_.reset();
  }
  set_replay_status_("запрос: " + what + "…", true);

  // Runs with lock_ held (now, or behind the shutter).
  transition_("replay", [this, client, start, dur_ms, car]() -> base::Status {
    lock_.assert_held();
    acclog.mark();
    const double sent_now = session_now_();
    double offset;
    {
      base::MutexLock g(shared_mu_);
      offset = replay_offset_ms_;
    }
    client->log("INSTANT_REPLAY start=" + ms_text(start) + " мс dur=" + ms_text(dur_ms) +
                " мс (сессия сейчас " + ms_text(sent_now) + ", поправка " + ms_text(offset) +
                ") машина " + std::to_string(car));
    return client->instant_replay(start, dur_ms, -1, "", "");
  });
  return Record{{"ok", true}};
}

}  // namespace overlay
