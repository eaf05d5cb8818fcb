// LmuClient's threads: the poll loop over one keep-alive connection (lmu-poll), the command
// worker (lmu-cmd), the one-off fetches of the car catalogue (lmu-cars) and the track outline
// (lmu-map), and the dispatch of each translated poll (the translation is LmuFeed,
// lmu_feed.cc).
//
// The poll's keep-alive connection is a base::HttpConn of lmu-poll's own: a request on a
// reused connection that the game closed while it was idle is sent once more on a new
// connection; a refused connection, a time-out or a failure on a fresh connection fails the
// request at once; a reply that says the server closes the connection closes it. The one-off
// fetches and the commands use base::HttpClient, each on a connection of its own.

#include "overlay/game/lmu_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "base/ascii.h"
#include "base/failure_text.h"
#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/platform/wait_word.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "overlay/game/lmu.h"

namespace overlay {

namespace {

const char* const NOT_IN_SESSION =
    "LMU запущена, но не в сессии: зайди на сервер (пилотом или зрителем) или открой повтор";

// Poll rate in passes per second. Zero, a negative number, NaN or infinity gives 5; other values
// are held within 1 to 20, so 50 becomes 20 and 0.2 becomes 1. The constructor divides by the
// result, which therefore must never be 0; the period lands between 0.05 and 1 s.
double clamp_hz(double hz) {
  if (!(hz > 0) || !std::isfinite(hz)) return 5.0;
  return std::clamp(hz, 1.0, 20.0);
}

// Text of nothing but blanks gives "", decided before the substr so that npos is never used as a
// start.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

// Starts no thread; that is start()'s work. The handler may be null, and every use checks for it.
// It is kept as a plain pointer and called from the poll and outline threads, so it must stay
// valid until stop() has returned. An empty log function is replaced, so log_ can be called
// without a check.
LmuClient::LmuClient(std::string host, int port, double hz, GameHandler* handler, base::LogFn log,
                     double probe_s, base::Clock& clock)
    : host_(std::move(host)),
      port_(port),
      period_(1.0 / clamp_hz(hz)),
      probe_s_(probe_s),
      handler_(handler),
      log_(log ? std::move(log) : base::no_log()),
      clock_(clock) {
  reset_();
}

LmuClient::~LmuClient() { stop(); }

// True from the first pass that finds a session and gets its standings until leave_(). A single
// failed standings request doesn't clear it.
bool LmuClient::connected() const {
  base::MutexLock lock(mu_);
  return connected_;
}

std::string LmuClient::error() const {
  base::MutexLock lock(mu_);
  return error_;
}

// Start time, on the monotonic clock, of the last pass whose sessionInfo was decoded; pass_
// measures the LOST_S grace from it.
double LmuClient::last_rx() const {
  base::MutexLock lock(mu_);
  return last_rx_;
}

// Whether the WebUI answers at all, with or without a session; alive and not connected is the
// normal state in the game's menus.
bool LmuClient::alive() const {
  base::MutexLock lock(mu_);
  return alive_;
}

// The label last requested through set_focus or read by camera_poll_. reset_ leaves it alone, so
// it survives the end of a session.
std::string LmuClient::cam() const {
  base::MutexLock lock(mu_);
  return cam_;
}

void LmuClient::start() {
  // started_ is never cleared, so a second call does nothing, and a stopped client can't be
  // started again.
  if (started_.exchange(true)) return;
  poll_thread_ = std::thread([this] { poll_loop_(); });
  cmd_thread_ = std::thread([this] { cmd_loop_(); });
}

// Callable repeatedly: life_mu_ lets one caller at a time through, and joinable() skips threads
// already joined or never started.
void LmuClient::stop() {
  base::MutexLock life(life_mu_);
  {
    // stop_ changes under mu_ so that lmu-cmd can't test its wait condition, miss the change and
    // then sleep through the notification.
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  // Set after stop_: a poll thread woken from wait_ must already find stop_ true, or it would go
  // round its loop again.
  stop_word_ = 1;
  base::platform::wake_all_on(stop_word_);
  wake_.notify_all();
  if (poll_thread_.joinable()) poll_thread_.join();
  if (cmd_thread_.joinable()) cmd_thread_.join();
  // The helpers are collected only after lmu-poll has ended, because that thread is the one that
  // spawns them; none can be added after the swap. They are joined outside helpers_mu_.
  std::vector<Helper> helpers;
  {
    base::MutexLock lock(helpers_mu_);
    helpers.swap(helpers_);
  }
  for (auto& h : helpers) h.thread.join();
}

// Only queues the commands for lmu-cmd and returns ok at once; a command that fails later shows up
// in the log, not in the result. The camera goes into the queue ahead of the car. An unknown
// camera label or a negative car is skipped, and the other half still goes out.
base::Status LmuClient::set_focus(std::optional<int> car, const std::string& cam_set,
                                  const std::string& cam) {
  // The single camera label wins over cam_set, which counts only when cam names no row of CAMERAS.
  const lmu::Camera* c = lmu::camera(cam);
  if (!c) c = lmu::camera(cam_set);
  const double now = clock_.now_mono();
  {
    base::MutexLock lock(mu_);
    if (c) {
      // The label is shown before the game has confirmed it, and for 2 s camera_poll_ doesn't ask,
      // so an answer from before the switch can't put the old label back. For "Свингман" the
      // queued path is "focus/SCV_SWINGMAN/GROUP1/true".
      cam_ = c->label;
      cam_until_ = now + 2.0;
      queue_.push_back(std::string("focus/") + c->kind + "/" + lmu::TRACKSIDE_GROUP + "/" +
                       (c->advance ? "true" : "false"));
    }
    if (car && *car >= 0) {
      // For 2 s feed() hands this car to the translation as the wanted focus, next to the focus
      // the game reports.
      focus_want_ = car;
      focus_until_ = now + 2.0;
      queue_.push_back("focus/" + std::to_string(*car));
    }
  }
  wake_.notify_all();
  return base::ok();
}

void LmuClient::request_entry_list() { feed_.forget_entries(); }

void LmuClient::request_track_data() { feed_.forget_track(); }

void LmuClient::resync() {
  feed_.forget_track();
  feed_.forget_entries();
  // Only a flag here; the next feed() takes it and clears the outline state under mu_, so that
  // maybe_start_outline_ fetches again.
  forget_outline_ = true;
}

std::string LmuClient::url_(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

namespace {

// A body parsed as JSON the way every WebUI answer is decoded: a leading byte-order mark
// skipped, an empty body null, bad UTF-8 replaced, nesting limited.
std::optional<Record> parse_body(std::string_view body) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  // An empty body is a valid null answer; nullopt is left for text that fails to parse.
  if (body.empty()) return Record(nullptr);
  return base::parse_json_limited(base::utf8_replace_invalid(body), base::MAX_JSON_DEPTH);
}

// Whether an exchange gave a usable answer; if not, out's error (and, for an answer of 400 and
// up, its status) say why.
template <class Out>
bool usable(bool answered, const std::string& error, int status, Out& out) {
  if (!answered) {
    out.error = error.empty() ? "нет ответа" : error;
    return false;
  }
  // Only here is a status stored. A zero status thus means no HTTP error was seen, which lose_
  // uses to pick its text.
  if (status >= 400) {
    out.status = status;
    out.error = "HTTP " + std::to_string(status);
    return false;
  }
  return true;
}

}  // namespace

// The poll's bodies are read by the answer reader where the connection holds them.
static_assert(base::HttpConn::BODY_PADDING >= lmu::AnswerReader::PADDING);

LmuClient::Answer LmuClient::poll_get_(base::HttpConn& conn, const std::string& path,
                                       double timeout_s) const {
  Answer out;
  // An empty only_get allows every path. A path not listed fails like an unanswered request,
  // without touching the connection.
  if (!only_get.empty() && std::find(only_get.begin(), only_get.end(), path) == only_get.end()) {
    out.error = "мост не спрашивает " + path;
    return out;
  }
  // The reply is a reference into the connection, so pass_ decodes each body before it sends the
  // next request on it.
  const base::HttpConn::Reply& reply = conn.get(path, timeout_s, &stop_, lmu::answer_bytes(path));
  if (!usable(reply.answered, reply.error, reply.status, out)) return out;
  out.ok = true;
  out.body = reply.body;
  return out;
}

std::optional<Record> LmuClient::parsed_(const Answer& a) {
  if (!a.ok) return std::nullopt;
  return parse_body(a.body);
}

// fetch_ plus decoding. The value is set only for a body that parses, so callers test value and
// find the reason in error.
LmuClient::Reply LmuClient::get_(base::HttpClient& http, const std::string& url, double timeout_s,
                                 const std::atomic<bool>* cancel) const {
  Reply out = fetch_(http, url, timeout_s, cancel);
  if (!out.body) return out;
  auto parsed = parse_body(*out.body);
  if (!parsed) {
    out.error = "ответ не JSON";
    return out;
  }
  out.value = std::move(*parsed);
  return out;
}

LmuClient::Reply LmuClient::fetch_(base::HttpClient& http, const std::string& url, double timeout_s,
                                   const std::atomic<bool>* cancel) const {
  // The same filter as in poll_get_, but callers here pass whole URLs, so each listed path is
  // expanded by url_ before comparing. The error text drops the host part again.
  if (!only_get.empty() && std::none_of(only_get.begin(), only_get.end(),
                                        [&](const std::string& p) { return url_(p) == url; })) {
    Reply refused;
    const std::string root = url_("");
    refused.error =
        "мост не спрашивает " + (url.rfind(root, 0) == 0 ? url.substr(root.size()) : url);
    return refused;
  }
  base::HttpCall call;
  call.url = url;
  call.headers = {{"User-Agent", lmu::UA}, {"Accept", "application/json"}};
  call.timeout_s = timeout_s;
  // The same limit covers the call as a whole, so an answer that trickles in can't hold the thread
  // longer.
  call.total_timeout_s = timeout_s;
  call.max_body = lmu::answer_bytes(url);
  call.cancel = cancel;
  base::HttpClientReply reply = http.send(call);
  Reply out;
  if (!usable(reply.answered(), reply.error, reply.status, out)) return out;
  out.body = std::move(reply.body);
  return out;
}

// Sleeps between passes, cut short by stop(). Returns false when the client is stopping; a
// negative duration counts as 0.
bool LmuClient::wait_(double seconds) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(std::max(0.0, seconds)));
  // The loop covers wake-ups that come early: it waits again for the rest of the time unless stop_
  // is set.
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    base::platform::wait_on(stop_word_, 0, until);
  }
  return !stop_;
}

// Joins the helpers that have finished before adding a new one, so repeated outline attempts don't
// pile up threads. Running helpers are left alone and never waited for here.
void LmuClient::spawn_(const char* name, std::function<void()> work) {
  base::MutexLock lock(helpers_mu_);
  for (auto it = helpers_.begin(); it != helpers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = helpers_.erase(it);
    } else {
      ++it;
    }
  }
  // Shared by the thread and its Helper entry, so the flag stays valid while entries move about in
  // the vector.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::string thread_name = name;
  helpers_.push_back({std::thread([work = std::move(work), done, thread_name] {
                        base::set_thread_name(thread_name);
                        try {
                          work();
                        } catch (const std::exception&) {
                          // A one-off fetch never ends the program; its failure is logged inside.
                        }
                        *done = true;
                      }),
                      done});
}

// ---- lmu-poll ---------------------------------------------------------------------------------

void LmuClient::poll_loop_() {
  base::set_thread_name("lmu-poll");
  base::HttpConn conn(host_, port_, {{"User-Agent", lmu::UA}, {"Accept", "application/json"}});
  // Minus infinity makes the focus and the camera due in the first pass, whatever the clock reads.
  focus_due_ = cam_due_ = -std::numeric_limits<double>::infinity();
  while (!stop_) {
    // Used when pass_ throws, so a lasting error is retried once a second and not in a tight loop.
    double pause = 1.0;
    try {
      pause = pass_(conn);
    } catch (const std::exception& e) {
      log_(std::string("LMU: ошибка опроса: ") + e.what());
    }
    if (!wait_(pause)) break;
  }
}

// One poll: sessionInfo, then standings, then focus and camera at most once a second each, then
// the feed. Returns the seconds to wait before the next pass. Any step that fails early returns
// its own pause and skips the rest.
double LmuClient::pass_(base::HttpConn& conn) {
  const double t0 = clock_.now_mono();
  const Answer info = poll_get_(conn, "/rest/watch/sessionInfo", 1.0);
  if (stop_) return 0.0;
  if (!info.ok ||
      reader_.read_info(info.body, info_, /*padded=*/true) != lmu::AnswerReader::Got::ok) {
    bool was_alive;
    double last;
    {
      base::MutexLock lock(mu_);
      was_alive = alive_;
      last = last_rx_;
    }
    // A short gap keeps the session. With the last answer at 100 s, a failure at 103 s is retried
    // after 0.3 s; one at 105 s ends the grace and goes to lose_. A client that wasn't alive gets
    // no grace.
    if (was_alive && t0 - last < lmu::LOST_S) return 0.3;
    lose_(info.status);
    return probe_s_;
  }
  bool woke = false;
  {
    base::MutexLock lock(mu_);
    woke = !alive_;
    alive_ = true;
    last_rx_ = t0;
  }
  if (woke) log_("LMU: WebUI отвечает (" + host_ + ":" + std::to_string(port_) + ")");

  const std::string session = lmu::text_of(info_.session);
  const std::string track = lmu::text_of(info_.track_name);
  // The game answers but has no session. leave_ runs in each such pass, so leftovers are cleared
  // while the WebUI still counts as alive.
  if (track.empty() || session.empty() || session == "INVALID") {
    leave_(NOT_IN_SESSION);
    return 1.0;
  }

  Answer rows = poll_get_(conn, "/rest/watch/standings", 1.0);
  if (stop_) return 0.0;
  if (rows.ok &&
      reader_.read_standings(rows.body, rows_, /*padded=*/true) != lmu::AnswerReader::Got::ok) {
    rows.ok = false;
    rows.error = "ответ не JSON";
  }
  // A standings failure only sets the error text: connected_ and the feed's state stay, and the
  // next pass in 0.5 s tries again.
  if (!rows.ok) {
    base::MutexLock lock(mu_);
    error_ = "LMU: таблица не отвечает (" + rows.error + ")";
    return 0.5;
  }

  std::optional<int> focus;
  if (t0 >= focus_due_) {
    focus_due_ = t0 + 1.0;
    const std::optional<Record> f = parsed_(poll_get_(conn, "/rest/watch/focus", 0.5));
    if (f && f->is_number()) {
      const double d = f->get<double>();
      // The bound keeps the cast to int defined. When the request isn't due or fails, focus stays
      // empty, which is different from car 0.
      if (std::isfinite(d) && std::fabs(d) < 2.0e9) focus = static_cast<int>(std::trunc(d));
    }
  }
  if (t0 >= cam_due_) {
    cam_due_ = t0 + 1.0;
    camera_poll_(conn, t0);
  }

  bool joined = false;
  {
    base::MutexLock lock(mu_);
    joined = !connected_;
    connected_ = true;
    // The standings answer again: a text left by an earlier failure goes.
    error_.clear();
  }
  // The handler hears of the connection before the first feed(), so on_connect precedes that
  // session's track and cars. It is called with mu_ released.
  if (joined) {
    log_("LMU: подключено — " + track + ", " + session);
    if (handler_) handler_->on_connect(false, "LMU");
    start_catalogue_();
  }

  try {
    feed(info_, rows_, focus);
    last_feed_error_.clear();
  } catch (const std::exception& e) {
    const std::string line =
        std::string("LMU: не разобрал данные: ") +
        (dynamic_cast<const nlohmann::json::exception*>(&e) ? "json" : "error") + ": " + e.what();
    // A failure that repeats at every pass is logged once. A good feed clears the stored line, so
    // the same error is logged again if it returns later.
    if (line != last_feed_error_) {
      last_feed_error_ = line;
      log_(line);
    }
  }
  maybe_start_outline_();
  // The time spent on the pass comes off the period: at 5 Hz a pass of 0.05 s leaves a pause of
  // 0.15 s. A slow pass still leaves 0.02 s.
  return std::max(0.02, period_ - (clock_.now_mono() - t0));
}

// Entry for answers held as parsed JSON: converts them to the reader's types and takes the same
// path as a poll. The arena stays alive until the inner feed() returns.
void LmuClient::feed(const Record& info, const Record& rows, std::optional<int> focus) {
  lmu::TextArena arena;
  lmu::Info i;
  lmu::Standings st;
  lmu::info_of(info, i, arena);
  lmu::standings_of(rows, st, arena);
  feed(i, st, focus);
}

// Translates one poll and hands the results to the handler in a fixed order: track, entry list,
// single entries, realtime, cars, events. Settings are copied into ctx under mu_, but translate
// runs without it, because the maker callback locks mu_ itself.
void LmuClient::feed(const lmu::Info& info, const lmu::Standings& rows, std::optional<int> focus) {
  lmu::FeedContext ctx;
  ctx.now = clock_.now_mono();
  ctx.detect_replay = detect_replay;
  ctx.maker = [this](const lmu::Row& row) { return maker_of_(row); };
  ctx.stop = &stop_;
  {
    base::MutexLock lock(mu_);
    if (forget_outline_.exchange(false)) {
      map_for_.reset();
      map_try_ = 0.0;
    }
    if (focus_want_ && ctx.now < focus_until_) ctx.focus_want = focus_want_;
    ctx.cam = cam_;
  }
  lmu::FeedPass& pass = pass_out_;
  feed_.translate(info, rows, focus, ctx, pass);
  if (pass.stopped) return;
  if (pass.track) {
    // A new track: its outline is fetched at the end of this pass.
    {
      base::MutexLock lock(mu_);
      // Clearing map_for_ and map_try_ makes the outline due at once, even if the last track's
      // retry delay is still running.
      map_track_ = pass.track->name;
      map_for_.reset();
      map_try_ = 0.0;
    }
    if (handler_) handler_->on_track(*pass.track);
  }
  // A failure inside the translation is rethrown only now, so a new track found before it is still
  // announced; the rest of that poll is dropped. pass_ catches and logs it.
  if (pass.failure) std::rethrow_exception(pass.failure);
  if (!handler_) return;
  if (pass.entry_list) handler_->on_entry_list(*pass.entry_list);
  for (const auto& e : pass.entries) handler_->on_entry_car(e);
  if (pass.realtime) handler_->on_realtime(*pass.realtime);
  handler_->on_cars(pass.cars);
  for (const auto& ev : pass.events) handler_->on_event(ev);
}

// A status means something answered with an HTTP error, so the text points at the port setting; 0
// means no usable answer. alive_ is cleared before leave_, and the loss is logged only on the
// change.
void LmuClient::lose_(int status) {
  const std::string addr = host_ + ":" + std::to_string(port_);
  const std::string text =
      status ? "На " + addr + " отвечает не LMU (HTTP " + std::to_string(status) +
                   ") — проверь «WebUI port» в настройках LMU"
             : "LMU не отвечает на " + addr +
                   ": игра не запущена или WebUI на другом порту (Settings.JSON LMU, «WebUI port»)";
  bool was_alive;
  {
    base::MutexLock lock(mu_);
    was_alive = alive_;
    alive_ = false;
  }
  if (was_alive) log_("LMU: WebUI перестал отвечать");
  leave_(text);
}

// Safe to repeat: on_disconnect fires only when connected_ was true, while the error text and the
// reset are applied at each call.
void LmuClient::leave_(const std::string& text) {
  bool was = false;
  {
    base::MutexLock lock(mu_);
    error_ = text;
    was = connected_;
    connected_ = false;
  }
  if (was) {
    log_("LMU: сессии нет — отключаюсь");
    if (handler_) handler_->on_disconnect();
  }
  reset_();
}

// Drops what belongs to one session, so the next one fetches the catalogue and outline anew.
// Commands still queued are kept. The feed is reset before mu_ is taken.
void LmuClient::reset_() {
  feed_.reset();
  forget_outline_ = false;
  base::MutexLock lock(mu_);
  map_track_.reset();
  map_for_.reset();
  map_try_ = 0.0;
  makers_.reset();
  maker_cache_.clear();
  focus_want_.reset();
  focus_until_ = 0.0;
  cam_until_ = 0.0;
}

void LmuClient::camera_poll_(base::HttpConn& conn, double now) {
  {
    base::MutexLock lock(mu_);
    // Set by set_focus for 2 s or by a failed request below; reset_ clears it, so a new session
    // asks again at once.
    if (now < cam_until_) return;
  }
  std::optional<Record> r = parsed_(poll_get_(conn, "/rest/watch/activeCamera", 0.5));
  if (!r) {
    // A game without this endpoint is asked again only every five minutes.
    base::MutexLock lock(mu_);
    cam_until_ = now + 300.0;
    return;
  }
  Record v = std::move(*r);
  // The answer is either a bare index or an object holding it as "index" or, failing that,
  // "cameraIndex".
  if (v.is_object()) {
    v = base::field(v, "index") ? base::value_or_null(v, "index")
                                : base::value_or_null(v, "cameraIndex");
  }
  if (!v.is_number() || v.is_boolean()) return;
  const double d = v.get<double>();
  // Only a whole number inside CAMERAS is used: 4 gives the trackside row, while 2.5, -1 and 6
  // leave the last label standing.
  if (d != std::trunc(d) || d < 0 || d >= static_cast<double>(lmu::CAMERAS.size())) return;
  base::MutexLock lock(mu_);
  cam_ = lmu::CAMERAS[static_cast<std::size_t>(d)].label;
}

// ---- lmu-cars ---------------------------------------------------------------------------------

void LmuClient::start_catalogue_() {
  {
    base::MutexLock lock(mu_);
    // A set makers_, even an empty list, means the catalogue was already requested. After a failed
    // fetch it stays empty, so there is no further attempt until reset_ clears it.
    if (makers_) return;
    makers_.emplace();
  }
  if (!only_get.empty()) return;  // brands and models from the vehicle names alone
  spawn_("lmu-cars", [this] {
    base::HttpClient http;
    Reply r = get_(http, url_("/rest/sessions/getAllVehicles"), 3.0, &stop_);
    if (!r.value) {
      if (!stop_)
        log_("LMU: каталог машин недоступен (" + r.error + ") — марки по названию машины");
      return;
    }
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> makers;
    if (r.value->is_array()) {
      for (const auto& v : *r.value) {
        const std::string file = lmu::text_of(base::field_or_null(v, "vehFile"));
        const std::string maker = lmu::text_of(base::field_or_null(v, "manufacturer"));
        if (!v.is_object() || file.empty() || maker.empty()) continue;
        std::string model;
        const std::string tree = lmu::text_of(base::field_or_null(v, "fullPathTree"));
        if (!tree.empty()) {
          // The model is the last part of the comma-separated path: "A, B, C" gives "C", and text
          // without ", " is taken whole.
          std::size_t last = tree.rfind(", ");
          model = trim(last == std::string::npos ? tree : tree.substr(last + 2));
        }
        makers.push_back({base::ascii_lower(file), {maker, model}});
      }
    }
    base::MutexLock lock(mu_);
    // Cached results came from the earlier list, so they go together with it.
    maker_cache_.clear();
    makers_ = std::move(makers);
  });
}

// Maker and model for a row, or two empty strings while the catalogue isn't there or has no match.
// Called from the translation, so it takes mu_ for each row.
std::pair<std::string, std::string> LmuClient::maker_of_(const lmu::Row& row) {
  base::MutexLock lock(mu_);
  if (!makers_ || makers_->empty()) return {"", ""};
  const std::string file = base::ascii_lower(lmu::text_of(row.vehicle_file));
  if (file.empty()) return {"", ""};
  if (auto it = maker_cache_.find(file); it != maker_cache_.end()) return it->second;
  std::pair<std::string, std::string> found{"", ""};
  for (const auto& [key, value] : *makers_) {
    // The catalogue's file text only has to contain the row's, both in lower case:
    // "cars/x/one.veh" matches "one.veh". The first match in catalogue order wins.
    if (key.find(file) != std::string::npos) {
      found = value;
      break;
    }
  }
  // Misses are stored too, so an unknown car doesn't search the whole list at every poll.
  maker_cache_[file] = found;
  return found;
}

// ---- lmu-map ----------------------------------------------------------------------------------

void LmuClient::maybe_start_outline_() {
  std::string track;
  {
    base::MutexLock lock(mu_);
    const double now = clock_.now_mono();
    // Nothing to do without a track, when its outline has already been received, or before the
    // next attempt is due.
    if (!map_track_ || map_for_ == map_track_ || now < map_try_) return;
    // Moved on before the fetch starts: this runs at every pass and would otherwise spawn another
    // fetch while one is under way. It also spaces out retries by 30 s.
    map_try_ = now + 30.0;
    track = *map_track_;
  }
  spawn_("lmu-map", [this, track] {
    base::HttpClient http;
    Reply r = get_(http, url_("/rest/watch/trackmap"), 3.0, &stop_);
    if (!r.value) {
      if (!stop_)
        log_("LMU: контур трассы недоступен (" + r.error + ") — карта соберётся по машинам");
      return;
    }
    Outline points = lmu::track_points(*r.value);
    // Too few points for an outline. map_for_ stays unset, so another attempt follows once the
    // delay is over.
    if (points.size() < 10) return;
    {
      base::MutexLock lock(mu_);
      // The track may have changed during the fetch; this outline would then be drawn for the
      // wrong one.
      if (map_track_ != track) return;
      map_for_ = track;
    }
    if (handler_ && !stop_) handler_->set_outline(points);
  });
}

// ---- lmu-cmd ----------------------------------------------------------------------------------

void LmuClient::cmd_loop_() {
  base::set_thread_name("lmu-cmd");
  base::HttpClient http;
  while (!stop_) {
    std::string path;
    {
      base::MutexLock lock(mu_);
      // Wakes for a command or for stop(); the time limit only sends the loop round to test stop_
      // again.
      wake_.wait_for(lock, std::chrono::milliseconds(500), [this] {
        mu_.assert_held();  // the wait calls this with mu_ held
        return stop_.load() || !queue_.empty();
      });
      if (stop_ || queue_.empty()) continue;
      // The command is taken out under mu_ and sent after its release, so a slow game doesn't
      // block set_focus or the getters. Commands go one at a time in queue order, and a failed one
      // is not repeated.
      path = std::move(queue_.front());
      queue_.pop_front();
    }
    base::HttpCall call;
    call.method = "PUT";
    call.url = url_("/rest/watch/" + path);
    call.headers = {{"User-Agent", lmu::UA}, {"Content-Type", "application/json"}};
    call.body = "";
    call.timeout_s = 2.0;
    call.total_timeout_s = 2.0;
    call.cancel = &stop_;
    base::HttpClientReply reply = http.send(call);
    std::string e;
    if (!reply.answered()) {
      e = reply.error;
    } else if (reply.status >= 400) {
      e = base::failure_text(base::FailureKind::http_status,
                             "HTTP " + std::to_string(reply.status));
    }
    // Errors during shutdown are not logged, since stop_ is also the call's cancel flag.
    if (!e.empty() && !stop_) log_("LMU: команда " + path + " не прошла: " + e);
  }
}

}  // namespace overlay
