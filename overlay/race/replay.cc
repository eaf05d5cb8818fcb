/*
 * Turns a replay request into a status text by combining two signals, the realtime replay flag and
 * the lines ACC adds to its log. The calls go refusal(), accept(), send(); after that watch_()
 * reposts itself until a replay shows or it hands the outcome to settle_(). The sequence number
 * ties these steps to one request, while the learned offset carries over to later ones. Beside
 * this, accept() stores the wanted car and the live camera for on_replay_start() and
 * on_replay_end() to hand out.
 */
#include "overlay/race/replay.h"

#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/json_read.h"
#include "base/py.h"

namespace overlay {

namespace {

const char* const LMU_STATUS = "повтор из пульта — только ACC; в LMU запускай повтор в самой игре";
const char* const LMU_ERROR = "повтор из пульта — только ACC";
const char* const NO_LINK = "нет связи с ACC";
const char* const BUSY = "ACC уже показывает повтор — дождись конца";
const char* const RECORDING_OFF =
    "в ACC выключена запись повтора: Настройки → Общие → повтор (длина/качество)";
const char* const NOT_RECORDED =
    "этого момента уже нет в записи повтора ACC (запись идёт с захода в сессию)";
const char* const NO_LOG =
    "ACC не начала повтор (лог ACC не найден — программа и игра на разных ПК?)";
const char* const NO_ANSWER = "ACC не ответила на повтор — ты точно в сессии (на трассе/зрителем)?";

std::string ms_text(double ms) { return std::to_string(base::py::round_int(ms)); }

std::string signed_seconds(double ms) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%+.1f", ms / 1000.0);
  return buf;
}

}  // namespace

InstantReplay::InstantReplay(base::Clock& clock, Post post, Playing playing)
    : clock_(clock),
      post_(std::move(post)),
      playing_(std::move(playing)),
      log_(std::make_unique<AccLog>()) {}

// The new reader replaces the old one, so a position marked earlier is gone and a reference taken
// from log() before this call no longer holds.
void InstantReplay::set_log_path(const std::filesystem::path& path) {
  log_ = std::make_unique<AccLog>(path);
}

Record InstantReplay::status() const {
  return Record{{"text", status_text_}, {"ok", status_ok_}, {"at", status_at_}};
}

void InstantReplay::set_status(const std::string& text, bool ok, const GameConnection* client) {
  status_text_ = text;
  status_ok_ = ok;
  status_at_ = clock_.now_wall();
  if (client) client->log("Повтор: " + text);
}

std::optional<Record> InstantReplay::refusal(bool lmu, bool connected, bool playing,
                                             const GameConnection* client) {
  auto refuse = [&](const char* status, const char* error) {
    set_status(status, false, client);
    return Record{{"ok", false}, {"error", error}};
  };
  if (lmu) return refuse(LMU_STATUS, LMU_ERROR);
  if (!connected) return refuse(NO_LINK, NO_LINK);
  if (playing) return refuse(BUSY, BUSY);
  return std::nullopt;
}

InstantReplay::Ticket InstantReplay::accept(double start_ms, double dur_ms, int car,
                                            const std::string& what, std::optional<Live> live,
                                            const GameConnection* client) {
  const double now = clock_.now_mono();
  // Raising seq_ makes the watcher of an earlier request stop at its next step. With a learned
  // offset of 1500, a wanted start of 90000 goes out as 91500.
  Ticket t{++seq_, start_ms + offset_ms_, offset_ms_, dur_ms, car, what};
  focus_ = Focus{car, now + FOCUS_WAIT_S};
  if (live) {
    after_ = Return{std::move(*live), now + FOCUS_WAIT_S, false};
  } else {
    after_.reset();
  }
  set_status("запрос: " + what + "…", true, client);
  return t;
}

base::Status InstantReplay::send(const Ticket& t, GameConnection* client, double session_now_ms) {
  // The mark comes before the command, so that an answer written right after it is among the new
  // lines and older answers are not.
  log_->mark();
  client->log("INSTANT_REPLAY start=" + ms_text(t.start_ms) + " мс dur=" + ms_text(t.dur_ms) +
              " мс (сессия сейчас " + ms_text(session_now_ms) + ", поправка " +
              ms_text(offset_ms_) + ") машина " + std::to_string(t.car));
  base::Status sent = client->instant_replay(t.start_ms, t.dur_ms, -1, "", "");
  if (!sent) return sent;
  Watch w;
  w.t = t;
  w.client = client;
  w.sent_now_ms = session_now_ms;
  w.deadline = clock_.now_mono() + WATCH_S;
  // The step holds this and the plain client pointer, so both must still exist when it runs.
  post_(WATCH_STEP_S, [this, w = std::move(w)]() mutable { watch_(std::move(w)); });
  return sent;
}

void InstantReplay::watch_(Watch w) {
  if (w.t.seq != seq_) return;  // a newer request took over
  // The flag is looked at before the log, so a replay on air counts as success whatever the lines
  // say.
  if (playing_()) {
    set_status("идёт повтор: " + w.t.what, true, w.client);
    return;
  }
  for (std::string& line : log_->new_lines()) w.lines.push_back(std::move(line));
  const Record outcome = AccLog::classify(w.lines);
  const std::string result = base::text(outcome, "result");
  // A "started" line does not end the wait: the steps go on until the flag shows or the deadline
  // passes, and only then does settle_() take the log's word for it.
  if (result == "refused" || result == "busy" || result == "disabled" ||
      clock_.now_mono() >= w.deadline) {
    settle_(std::move(w), outcome);
    return;
  }
  post_(WATCH_STEP_S, [this, w = std::move(w)]() mutable { watch_(std::move(w)); });
}

void InstantReplay::settle_(Watch w, const Record& outcome) {
  const std::string result = base::text(outcome, "result");
  const std::string reason = base::text(outcome, "reason");
  const std::optional<double> current = base::number(outcome, "current");
  if (result == "started") {
    set_status("идёт повтор: " + w.t.what, true, w.client);
  } else if (result == "busy") {
    set_status(BUSY, false, w.client);
  } else if (result == "disabled") {
    set_status(RECORDING_OFF, false, w.client);
  } else if (result == "refused" && reason.find("start recording") != std::string::npos) {
    set_status(NOT_RECORDED, false, w.client);
  } else if (result == "refused" && current && w.retry) {
    // ACC writes its times in seconds or in ms: the unit that brings the requested time
    // nearer to the start that was sent.
    const double requested = base::number(outcome, "requested").value_or(0.0);
    const double unit = requested != 0 && std::fabs(requested * 1000 - w.t.start_ms) <
                                              std::fabs(requested - w.t.start_ms)
                            ? 1000.0
                            : 1.0;
    // With a start of 90000 sent at 100000, a requested 90.0 and a current 101.5 are read as
    // seconds: acc_now is 101500 and, with no offset yet, the correction is 1500. The retry then
    // starts at 91500.
    const double acc_now = *current * unit;
    // The start sent already held the offset learned so far: only the rest is new.
    const double correction = acc_now - (w.sent_now_ms + w.t.offset_ms);
    offset_ms_ += correction;
    set_status("ACC: " + reason + " — поправил время на " + signed_seconds(correction) +
                   " с, пробую ещё раз",
               false, w.client);
    w.t.start_ms += correction;
    w.t.offset_ms += correction;
    // A fresh mark here and the cleared lines below keep the first refusal from being classified
    // again as the answer to the retry.
    log_->mark();
    const double now = clock_.now_mono();
    if (w.client) {
      w.client->log("INSTANT_REPLAY (повтор) start=" + ms_text(w.t.start_ms) +
                    " dur=" + ms_text(w.t.dur_ms));
      base::Status sent = w.client->instant_replay(w.t.start_ms, w.t.dur_ms, -1, "", "");
      if (!sent) w.client->log("Команда ACC не отправлена: " + sent.error());
      // Both waits began at accept(), so the retry restarts them; a return whose replay has
      // already shown no longer depends on its deadline.
      focus_ = Focus{w.t.car, now + FOCUS_WAIT_S};
      if (after_ && !after_->started) after_->deadline = now + FOCUS_WAIT_S;
    }
    w.sent_now_ms = acc_now;
    w.retry = false;
    w.deadline = now + WATCH_S;
    w.lines.clear();
    post_(WATCH_STEP_S, [this, w = std::move(w)]() mutable { watch_(std::move(w)); });
  } else if (result == "refused") {
    set_status("ACC отказала: " + reason, false, w.client);
  } else {
    // With an error code exists() does not throw; a failed check reads as no file and gives
    // NO_LOG.
    std::error_code ec;
    set_status(std::filesystem::exists(log_->path(), ec) ? NO_ANSWER : NO_LOG, false, w.client);
  }
}

std::optional<InstantReplay::Live> InstantReplay::on_replay_end() {
  if (!after_) return std::nullopt;
  // The first replay end uses up the return, but it gives a camera only if on_replay_start() had
  // marked its replay as shown.
  std::optional<Return> back = std::move(after_);
  after_.reset();
  if (!back->started) return std::nullopt;
  return back->live;
}

std::optional<int> InstantReplay::on_replay_start(double now_mono) {
  if (after_) {
    if (after_->deadline > now_mono) {
      after_->started = true;
    } else {
      after_.reset();  // the request it belonged to never played
    }
  }
  if (!focus_) return std::nullopt;
  const Focus f = *focus_;
  // An expired wish gives no car, and a valid one is handed out once. A car of -1 is returned like
  // any other.
  if (f.deadline <= now_mono) return std::nullopt;
  focus_.reset();
  return f.car;
}

}  // namespace overlay
