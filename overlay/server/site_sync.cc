/*
 * Keeps the overlay's State in step with a web site and hands race data back to it. start() runs
 * loop_ on one thread per job: roster and briefing, snapshot push or flag poll, and, outside pilot
 * mode, penalties. Each pass asks through call_, which turns an HTTP reply into parsed JSON or an
 * error text, and puts the result into State. Avatars and results images are handled on the
 * caller's thread and cached or stored under options_.home. mu_ guards the small shared fields and
 * the avatar cache and is released before a request goes out; stop() sets cancel_ to cut requests
 * short, then joins the threads.
 */
#include "overlay/server/site_sync.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>

#include "base/ascii.h"
#include "base/failure_text.h"
#include "base/file.h"
#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/py.h"
#include "base/thread.h"

namespace overlay {

namespace fs = std::filesystem;

namespace {

constexpr int MAX_DEPTH = 64;  // nesting accepted in the site's answers

// An empty text is not a number here. Avatar ids pass this test before they become part of a file
// name, so they cannot hold a separator or a dot.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The value at key as text ("" when absent or not a text).
std::string text_at(const Record& d, const char* key) {
  const Record* v = d.is_object() ? base::field(d, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : "";
}

size_t count_list(const Record& d, const char* key) {
  const Record* v = d.is_object() ? base::field(d, key) : nullptr;
  return v && v->is_array() ? v->size() : 0;
}

// A pilot id of the roster as the roster's index keys it.
std::string id_text(const Record& id) {
  if (id.is_string()) return id.get<std::string>();
  // An integer id is written as its JSON digits, so 42 and "42" give the same key.
  if (id.is_number_integer() || id.is_number_unsigned()) return id.dump();
  if (id.is_number_float()) {
    const double d = id.get<double>();
    // A whole number that arrived as a float, such as 42.0, must also become "42". The bound of
    // 9e15 stays below 2^53 (about 9.007e15), so the cast to int64_t is exact; a fraction, an
    // infinity or a nan falls through to "".
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15)
      return std::to_string(static_cast<int64_t>(d));
  }
  return "";
}

// Reduces a Content-Type value to its bare type: " Image/PNG ; q=1" becomes "image/png". Without a
// ';' find gives npos and substr takes the whole text.
std::string media_type(const std::string& content_type) {
  std::string t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
  return base::ascii_lower(t);
}

}  // namespace

// ---- Pure helpers ----------------------------------------------------------------------------

std::string form_query(const std::vector<std::pair<std::string, std::string>>& params) {
  static const char* HEX = "0123456789ABCDEF";
  auto enc = [](std::string& out, const std::string& s) {
    // The bytes are read as unsigned char because isalnum is undefined for negative values and a
    // negative c >> 4 would index outside HEX. UTF-8 text is escaped byte by byte; '/' (0x2F)
    // becomes "%2F" from HEX[2] and HEX[15].
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += HEX[c >> 4];
        out += HEX[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : params) {
    // Every pair adds at least its '=', so out is empty only before the first pair, even when that
    // pair's name is "".
    if (!out.empty()) out += '&';
    enc(out, k);
    out += '=';
    enc(out, v);
  }
  return out;
}

// The longest results image name: "YYYY-MM-DD_HH-MM", "_", the track of at most 40 ASCII
// characters, "_qualy" and ".png"; with its temporary's suffix it always makes a file name.
constexpr std::size_t RESULTS_TRACK_CHARS = 40;
static_assert(16 + 1 + RESULTS_TRACK_CHARS + 6 + 4 <=
              base::name_bytes_with(base::TEMPORARY_SUFFIX_BYTES));

// Drops every other character instead of replacing it, so "Spa 24h!" gives "Spa24h". A track
// written wholly in non-ASCII letters leaves nothing and becomes "track". The limit counts kept
// characters, not those read.
std::string results_file_track(const std::string& track) {
  std::string out;
  for (char c : track) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (keep) out += c;
    if (out.size() == RESULTS_TRACK_CHARS) break;
  }
  return out.empty() ? "track" : out;
}

// Any kind but "race" is named as qualifying. The time stops at the minute, so two images of the
// same track and kind within one minute get the same name.
std::string results_file_name(double wall, const std::string& track, const std::string& kind) {
  return base::format_local_time(wall, "%Y-%m-%d_%H-%M") + "_" + results_file_track(track) + "_" +
         (kind == "race" ? "race" : "qualy") + ".png";
}

// Turns a snapshot into the body pushed to the site: avatar addresses are replaced, "track" and
// "ui" are cut to fixed fields, and some top-level keys are removed. Everything else passes
// unchanged. Nullopt means the bytes did not parse as a JSON object within MAX_DEPTH.
std::optional<std::string> site_payload(
    std::string_view snapshot_bytes,
    const std::function<std::string(const std::string& pilot_id)>& avatar_url) {
  std::optional<Record> parsed = base::parse_json_limited(snapshot_bytes, MAX_DEPTH);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Record& d = *parsed;
  if (auto it = d.find("cars"); it != d.end() && it->is_array()) {
    for (Record& row : *it) {
      if (!row.is_object()) continue;
      auto kv = row.find("kv");
      if (kv == row.end() || !kv->is_object()) continue;
      // The site cannot reach this server's /avatar route: its own address goes instead.
      (*kv)["avatar"] = avatar_url(id_text(base::value_or_null(*kv, "id")));
    }
  }
  if (auto it = d.find("track"); it != d.end()) {
    // A copy, because the assignment below replaces the element that the name and length are read
    // from.
    const Record track = *it;
    *it = {{"name", base::value_or_null(track, "name")},
           {"meters", base::value_or_null(track, "meters")}};
  }
  if (auto it = d.find("ui"); it != d.end()) {
    const Record ui = *it;
    // The cut object starts empty and takes only the listed settings, so a new ui setting does not
    // reach the site until its key is added here. A listed setting that is absent goes out as
    // null.
    Record cut = Record::object();
    for (const char* key : {"tower", "towerMode", "card", "battle", "toasts", "info", "classColors",
                            "title", "accent", "mapFlip"})
      cut[key] = base::value_or_null(ui, key);
    *it = std::move(cut);
  }
  for (const char* key : {"director", "windows", "briefing", "flag", "flagSrc", "error"})
    d.erase(key);
  return compact_json(d);
}

// ---- SiteSync: life --------------------------------------------------------------------------

SiteSync::SiteSync(ServerConfig& cfg, State& state, GameClient& client, Published& published,
                   base::LogFn log, Options options, base::Clock& clock)
    : cfg_(cfg),
      state_(state),
      client_(client),
      published_(published),
      log_(log ? std::move(log) : base::no_log()),
      options_(std::move(options)),
      clock_(clock) {
  base::MutexLock l(mu_);
  push_base_ = base_url_();
}

SiteSync::~SiteSync() { stop(); }

base::Status SiteSync::start() {
  // A second start() is refused until stop() has emptied threads_.
  if (!threads_.empty()) return base::err("site sync already runs");
  {
    base::MutexLock g(mu_);
    // Both stop signals are cleared before the first thread starts, so the object can be started
    // again after stop(). The push address is taken here and kept for the run, while the GET
    // requests read korvelta_url anew each time.
    stop_ = false;
    push_base_ = base_url_();
  }
  cancel_.store(false);
  threads_.emplace_back(
      [this] { loop_("kv-roster", options_.roster_period_s, true, &SiteSync::roster_pass); });
  threads_.emplace_back(
      [this] { loop_("kv-site", options_.site_period_s, false, &SiteSync::site_pass); });
  if (!options_.pilot) {
    threads_.emplace_back(
        [this] { loop_("kv-pens", options_.pens_period_s, false, &SiteSync::pens_pass); });
  }
  return base::ok();
}

// May be called more than once: with threads_ empty there is nothing left to join, and the
// destructor relies on that.
void SiteSync::stop() {
  {
    // stop_ is set under mu_ so that a loop cannot test it, miss the notification and then sleep a
    // full period. cancel_ is for a thread that is inside a request and not waiting on cv_;
    // without it the join could last until that request times out.
    base::MutexLock g(mu_);
    stop_ = true;
  }
  cancel_.store(true);
  cv_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void SiteSync::loop_(const char* name, double period_s, bool first_at_once,
                     void (SiteSync::*pass)()) {
  base::set_thread_name(name);
  const auto period = std::chrono::duration<double>(period_s);
  base::MutexLock l(mu_);
  // The roster loop makes its first pass at once; the others wait one period first. The wait comes
  // before each later pass, so the time between two starts is the period plus the time the pass
  // took.
  bool pause = !first_at_once;
  while (!stop_) {
    if (pause) {
      cv_.wait_for(l, period, [this] {
        mu_.assert_held();
        return stop_;
      });
      if (stop_) break;
    }
    pause = true;
    // The passes take mu_ themselves and may block on the network, so the lock is given up while
    // one runs. An exception is logged and the loop goes on with its next period.
    l.unlock();
    try {
      (this->*pass)();
    } catch (const std::exception& e) {
      log_(std::string("Сайт: ") + name + ": " + e.what());
    }
    l.lock();
  }
}

// ---- Requests --------------------------------------------------------------------------------

std::string SiteSync::base_url_() const {
  std::string url = cfg_.text("korvelta_url");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Decides whether the live key may be sent to this address. Over https it may; a scheme other than
// http or https is refused, and so is an address without a scheme.
bool SiteSync::key_may_go_(const std::string& url) {
  const std::string u = base::ascii_lower(url);
  if (u.rfind("https://", 0) == 0) return true;
  if (u.rfind("http://", 0) != 0) return false;
  std::string host = u.substr(7, u.find_first_of("/?#", 7) - 7);
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  // A bracketed IPv6 address is handled before the port is cut, since it contains colons itself:
  // "[::1]:8765" gives "::1", where cutting at the first ':' would leave "[".
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') - 1);
    return host == "::1";
  }
  host = host.substr(0, host.find(':'));
  return host == "localhost" || host.rfind("127.", 0) == 0;
}

// Sends one request and returns an Answer with json set on success, or with error holding the
// reason. Callers test json. The query is added after a "?", so the address passed with one must
// not have its own.
SiteSync::Answer SiteSync::call_(const std::string& method, const std::string& url_or_path,
                                 const std::vector<std::pair<std::string, std::string>>& query,
                                 double timeout_s, base::HttpFields headers,
                                 std::optional<std::string> body, bool empty_is_object) const {
  base::HttpCall call;
  call.method = method;
  call.url = url_or_path;
  if (!query.empty()) call.url += "?" + form_query(query);
  call.headers = std::move(headers);
  call.body = std::move(body);
  call.timeout_s = timeout_s;
  // The same figure bounds the whole exchange, so a site that keeps sending slowly cannot hold a
  // pass beyond it.
  call.total_timeout_s = timeout_s;
  call.max_body = 8 * 1024 * 1024;
  call.cancel = &cancel_;
  base::HttpClient http(base::HttpClient::Options{false, SITE_USER_AGENT});
  const base::HttpClientReply r = http.send(call);
  Answer a;
  if (!r.answered()) {
    a.error = r.error.empty() ? "нет ответа" : r.error;
    return a;
  }
  if (r.status < 200 || r.status > 299) {
    a.error =
        base::failure_text(base::FailureKind::http_status, "HTTP " + std::to_string(r.status));
    return a;
  }
  if (r.body_truncated) {
    a.error = "ответ слишком большой";
    return a;
  }
  // The two POST calls accept a blank 2xx body as success and get {} for it; parsing it would
  // report an error for a request that worked.
  if (empty_is_object && r.body.find_first_not_of(" \t\r\n") == std::string::npos) {
    a.json = Record::object();
    return a;
  }
  a.json = base::parse_json_limited(r.body, MAX_DEPTH);
  if (!a.json) a.error = "ответ не JSON";
  return a;
}

std::string SiteSync::event_id_text_() const {
  const Record ev = cfg_.get("event_id");
  // A null, 0 or empty event_id means that no event is chosen; callers then leave the event out of
  // the query.
  if (ev.is_null() || !base::py::truthy(ev)) return "";
  return cfg_.text("event_id");
}

std::optional<std::string> SiteSync::event_digits_() const {
  std::string ev = event_id_text_();
  if (all_digits(ev)) return ev;
  return std::nullopt;
}

// ---- Roster and briefing ---------------------------------------------------------------------

fs::path SiteSync::roster_cache_(const std::string& game) const {
  return options_.home / "cache" / (game == "acc" ? "pilots.json" : "pilots-" + game + ".json");
}

void SiteSync::sync_korvelta() {
  // The game is read once and used for the query, the cache file and kv_game_, so a switch during
  // the request cannot file one game's roster under another.
  const std::string g = client_.game();
  std::vector<std::pair<std::string, std::string>> q = {{"game", g}};
  if (std::string ev = event_id_text_(); !ev.empty()) q.emplace_back("event", ev);
  Answer a = call_("GET", base_url_() + "/api/overlay/pilots", q, 10.0);
  // A request cut short by the stop says nothing: the start-up failure that stopped the
  // server (a busy port, say) is the one line to read.
  if (!a.json && cancel_.load()) return;
  if (a.json && !a.json->is_object()) {
    a.json.reset();
    a.error = "ответ не объект";
  }
  std::string last_game;
  {
    base::MutexLock l(mu_);
    last_game = kv_game_;
  }
  if (a.json) {
    // The fresh roster counts even when the disk does not take its copy.
    state_.set_korvelta(*a.json);
    log_("KORVELTA (" + g + "): " + std::to_string(count_list(*a.json, "pilots")) +
         " пилотов, заявок " + std::to_string(count_list(*a.json, "entries")));
    std::error_code ec;
    fs::create_directories(options_.home / "cache", ec);
    base::Status st = base::write_file_atomic(roster_cache_(g), compact_json(*a.json));
    if (!st) log_("Не смог записать кэш пилотов: " + st.error());
  } else {
    log_("KORVELTA недоступен: " + a.error);
    std::optional<Record> cached;
    if (auto bytes = base::read_file(roster_cache_(g))) {
      cached = base::parse_json_limited(*bytes, MAX_DEPTH);
      if (cached && !cached->is_object()) cached.reset();
    }
    // The disk copy is used only when the game has changed or State has no pilots yet. When a
    // refresh fails for the same game, it is not loaded over the roster fetched earlier, and only
    // the error is reported.
    if (cached && (g != last_game || !state_.has_site_pilots())) {
      state_.set_korvelta(*cached);
      state_.set_kv_error(ROSTER_FROM_CACHE);
    } else {
      // Another game's pilots must not stay on when this game's roster cannot be had.
      if (g != last_game)
        state_.set_korvelta({{"pilots", Record::array()}, {"entries", Record::array()}});
      state_.set_korvelta(nullptr, a.error);
    }
  }
  // Recorded last, and after a failure too, so the next failure for this game no longer counts as
  // a change of game and does not empty the roster. A cancelled request returns earlier and leaves
  // it alone.
  base::MutexLock l(mu_);
  kv_game_ = g;
}

// True only when a briefing was stored; roster_pass uses that to decide whether to ask again.
bool SiteSync::fetch_briefing(const std::string& track, const std::string& event) {
  std::vector<std::pair<std::string, std::string>> q = {{"track", track}};
  if (!event.empty()) q.emplace_back("event", event);
  Answer a = call_("GET", base_url_() + "/api/overlay/briefing", q, 10.0);
  if (a.json && !a.json->is_object()) {
    a.json.reset();
    a.error = "ответ не объект";
  }
  if (!a.json) {
    if (cancel_.load()) return false;  // cut short by the stop
    log_("Брифинг трассы недоступен: " + a.error);
    return false;
  }
  state_.set_briefing(std::move(*a.json));
  return true;
}

// Fetches both at once whatever the schedule says. It leaves the loop's own marks (kv_synced_at_,
// briefing_key_) untouched, so the roster thread keeps its timing.
void SiteSync::resync() {
  sync_korvelta();
  fetch_briefing(state_.track_name(), event_id_text_());
}

void SiteSync::roster_pass() {
  const double now = clock_.now_wall();
  const std::string g = client_.game();
  bool due = false;
  {
    base::MutexLock l(mu_);
    // Due on the first pass, when the game differs from the last one tried, or when roster_every_s
    // has gone by. The game and time are noted even if the sync fails, so an unreachable site is
    // asked again after the interval and not on every pass.
    due = !kv_game_loop_ || *kv_game_loop_ != g || now - kv_synced_at_ > options_.roster_every_s;
    if (due) kv_game_loop_ = g;
  }
  if (due) {
    sync_korvelta();
    base::MutexLock l(mu_);
    kv_synced_at_ = now;
  }
  std::pair<std::string, std::string> key{state_.track_name(), event_id_text_()};
  {
    base::MutexLock l(mu_);
    // The briefing depends on track and event together; while neither changes, it is not requested
    // again. The key is stored only after a successful fetch, so a failed one is retried on the
    // next pass.
    if (briefing_key_ == key) return;
  }
  if (key.first.empty() && key.second.empty()) return;
  if (fetch_briefing(key.first, key.second)) {
    base::MutexLock l(mu_);
    briefing_key_ = key;
  }
}

// ---- Penalties -------------------------------------------------------------------------------

void SiteSync::pens_pass() {
  if (!client_.connected()) return;
  std::vector<std::pair<std::string, std::string>> q;
  if (auto ev = event_digits_()) q.emplace_back("event_id", *ev);
  Answer a = call_("GET", base_url_() + "/api/live/penalties", q, 8.0);
  if (a.json) state_.set_site_pens(*a.json);  // failures are silent: the last lists stay
}

// ---- Push and flag ---------------------------------------------------------------------------

void SiteSync::take_flag_(const Record& answer) {
  // Both the flag poll and the push end here, since the push answer carries the flag too. An
  // answer without a "flag" text sets "".
  state_.set_flag(text_at(answer, "flag"));
  state_.flags().site(answer);
}

void SiteSync::site_pass() {
  const std::string key = cfg_.text("live_key");
  const bool push_on = base::py::truthy(base::value_or_null(state_.ui(), "sitePush"));
  const bool connected = client_.connected();
  // A push brings the flag back with it, so polling is needed only when one of these three
  // conditions fails.
  if (!key.empty() && push_on && connected) return push_();

  if (connected || options_.pilot) {
    double period = 3.0;
    // In pilot mode the flag is polled every second while site_next() holds something and every
    // two seconds otherwise; in broadcast mode the period is three seconds.
    if (options_.pilot) period = state_.flags().site_next().is_null() ? 2.0 : 1.0;
    const double now = clock_.now_wall();
    bool due = false;
    {
      base::MutexLock l(mu_);
      // The 0.05 s of slack lets a slightly early pass count: 2.96 s after the last poll exceeds
      // 2.95, so a period of 3.0 does not slip to the following pass. last_poll_ is set before the
      // request, so failures do not speed up polling.
      due = now - last_poll_ > period - 0.05;
      if (due) last_poll_ = now;
    }
    if (due) poll_flag_();
  }
  // At least one condition is missing here, so with the push on and a key present it must be the
  // game.
  state_.set_site_status(!push_on ? STATUS_OFF : key.empty() ? STATUS_NO_KEY : STATUS_NO_GAME);
}

void SiteSync::poll_flag_() {
  std::vector<std::pair<std::string, std::string>> q;
  if (options_.pilot) {
    std::optional<std::string> ev;
    if (std::optional<int64_t> rc = state_.flags().event_id())
      ev = std::to_string(*rc);
    else
      ev = event_digits_();
    // In pilot mode the event id held by flags() comes before the configured one. An id that is
    // not all digits, a negative one included, is left out and the request goes without an event.
    if (ev && all_digits(*ev)) q.emplace_back("event_id", *ev);
  }
  Answer a = call_("GET", base_url_() + "/api/live/flag", q, 5.0);
  if (a.json) take_flag_(*a.json);  // failures are silent
}

std::optional<std::string> SiteSync::payload() const {
  auto avatar_url = [this](const std::string& id) {
    return id.empty() ? std::string() : text_at(state_.site_pilot(id), "avatar");
  };
  // The pilot view carries no track length: the pilot's push is built from a whole snapshot.
  if (options_.pilot) {
    std::string bytes;
    base::JsonWriter w(bytes);
    state_.snapshot().write(w);
    w.finish();
    return site_payload(bytes, avatar_url);
  }
  const PublishedFrame frame = published_.latest();
  return site_payload(frame.bytes(), avatar_url);
}

void SiteSync::push_() {
  std::string url;
  {
    base::MutexLock l(mu_);
    url = push_base_;
  }
  // Checked before the snapshot is built and before the request that carries the key in
  // X-Live-Key.
  if (!key_may_go_(url))
    return state_.set_site_status(std::string("ошибка: ") + STATUS_KEY_IN_CLEAR);
  std::optional<std::string> body = payload();
  if (!body) return state_.set_site_status("ошибка: снимок гонки не готов");
  Answer a = call_("POST", url + "/api/live/push", {}, 5.0,
                   {{"Content-Type", "application/json"}, {"X-Live-Key", cfg_.text("live_key")}},
                   std::move(body), true);
  if (!a.json) return state_.set_site_status("ошибка: " + a.error);
  state_.set_site_status(STATUS_PUSHING);
  take_flag_(*a.json);
}

// ---- Avatars ---------------------------------------------------------------------------------

std::optional<SiteImage> SiteSync::avatar(const std::string& id) {
  // Looks in memory first, then on disk if this object has obtained the image before, then on the
  // site, with the disk again as the fallback when the download fails. mu_ is not held during disk
  // or network work, so two callers may fetch the same id; the later result replaces the earlier.
  if (!all_digits(id)) return std::nullopt;
  const fs::path bin = options_.home / "cache" / ("av" + id + ".bin");
  const fs::path type = options_.home / "cache" / ("av" + id + ".type");
  auto from_disk = [&]() -> std::optional<SiteImage> {
    auto b = base::read_file(bin);
    auto t = base::read_file(type);
    if (!b || !t) return std::nullopt;
    return SiteImage{std::move(*b), std::move(*t)};
  };
  bool fetched_before = false;
  {
    base::MutexLock l(mu_);
    if (auto it = avatars_.find(id); it != avatars_.end()) {
      // splice moves the list node to the front, the most recently used end, without invalidating
      // the iterator kept in the map entry.
      avatar_order_.splice(avatar_order_.begin(), avatar_order_, it->second.at);
      return it->second.image;
    }
    fetched_before = avatars_fetched_.count(id) > 0;
  }
  // Downloaded before and since pushed out of memory: the disk still has it, mostly.
  if (fetched_before) {
    if (auto got = from_disk()) {
      base::MutexLock l(mu_);
      keep_avatar_(id, *got);
      return got;
    }
  }
  const std::string url = text_at(state_.site_pilot(id), "avatar");
  if (url.empty()) return std::nullopt;

  base::HttpCall call;
  call.url = url;
  call.timeout_s = 8.0;
  call.total_timeout_s = 8.0;
  // One byte over the limit is let through so that a body of exactly AVATAR_MAX_BYTES is accepted
  // while a longer one is noticed by its size or by body_truncated.
  call.max_body = AVATAR_MAX_BYTES + 1;
  call.cancel = &cancel_;
  base::HttpClient http(base::HttpClient::Options{false, SITE_USER_AGENT});
  const base::HttpClientReply r = http.send(call);

  std::optional<SiteImage> got;
  if (r.answered() && r.status >= 200 && r.status <= 299) {
    const std::string mt = media_type(r.header("Content-Type"));
    if (r.body_truncated || r.body.size() > AVATAR_MAX_BYTES || mt.rfind("image/", 0) != 0)
      return std::nullopt;  // refused: neither kept nor taken from the disk
    got = SiteImage{r.body, mt};
    std::error_code ec;
    fs::create_directories(bin.parent_path(), ec);
    // The type is written only after the image succeeded, and from_disk needs both files. A failed
    // write is just logged: the image is still kept in memory and returned.
    base::Status st = base::write_file_atomic(bin, got->bytes);
    if (st) st = base::write_file_atomic(type, got->type);
    if (!st) log_("Не смог записать аватар в кэш: " + st.error());
    prune_avatar_files_(id);
  } else {
    got = from_disk();
    if (!got) return std::nullopt;
  }
  base::MutexLock l(mu_);
  // Also marked when the image came from the disk after a failed download, so later calls try the
  // disk before the site.
  avatars_fetched_.insert(id);
  keep_avatar_(id, *got);
  return got;
}

std::size_t SiteSync::avatar_bytes() const {
  base::MutexLock l(mu_);
  return avatar_bytes_;
}

void SiteSync::keep_avatar_(const std::string& id, const SiteImage& image) {
  auto weight = [](const SiteImage& i) { return i.bytes.size() + i.type.size(); };
  // Expects mu_ to be held. An older entry of the same id is taken out first, so its weight is not
  // counted twice.
  if (auto it = avatars_.find(id); it != avatars_.end()) {
    avatar_bytes_ -= weight(it->second.image);
    avatar_order_.erase(it->second.at);
    avatars_.erase(it);
  }
  const std::size_t n = weight(image);
  // An image larger than the whole budget is not kept; letting it in would push out every other
  // one for nothing.
  if (n > options_.avatar_memory_bytes) return;
  // Drops the least recently used images from the back until the new one fits: with a budget of
  // 100, 90 in use and n = 20, entries go until at most 80 remain.
  while (avatar_bytes_ + n > options_.avatar_memory_bytes && !avatar_order_.empty()) {
    auto last = avatars_.find(avatar_order_.back());
    avatar_bytes_ -= weight(last->second.image);
    avatars_.erase(last);
    avatar_order_.pop_back();
  }
  avatar_order_.push_front(id);
  // The entry stores begin(), so the id must already be at the front of the list.
  avatars_.emplace(id, CachedAvatar{image, avatar_order_.begin()});
  avatar_bytes_ += n;
}

void SiteSync::prune_avatar_files_(const std::string& keep_id) const {
  struct File {
    fs::file_time_type at;
    std::string id;
    std::uintmax_t size;
  };
  const fs::path dir = options_.home / "cache";
  std::vector<File> files;
  std::uintmax_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Seven is the shortest possible name: "av", one digit and ".bin". For "av12.bin" (8
    // characters) substr(2, 2) gives "12".
    if (name.size() < 7 || name.rfind("av", 0) != 0 || !name.ends_with(".bin")) continue;
    const std::string id = name.substr(2, name.size() - 6);
    if (!all_digits(id)) continue;
    // A separate error code, because ec ends the directory loop: a file that vanishes or cannot be
    // read is skipped and the scan continues.
    std::error_code e2;
    const auto size = fs::file_size(it->path(), e2);
    if (e2) continue;
    const auto at = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    files.push_back(File{at, id, size});
    total += size;
  }
  if (total <= options_.avatar_disk_bytes) return;
  // Oldest files go first; equal times are ordered by id so that the result does not depend on the
  // directory's order.
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.at != b.at ? a.at < b.at : a.id < b.id; });
  for (const File& f : files) {
    if (total <= options_.avatar_disk_bytes) break;
    // The image just downloaded is never removed, though its size counts, so the total can stay
    // above the limit when that file alone exceeds it.
    if (f.id == keep_id) continue;
    std::error_code e2;
    fs::remove(dir / ("av" + f.id + ".bin"), e2);
    // If the image cannot be removed, its type file stays as well, so the pair remains usable and
    // the total is not reduced.
    if (e2) continue;
    fs::remove(dir / ("av" + f.id + ".type"), e2);
    total -= f.size;
  }
}

// ---- Results images --------------------------------------------------------------------------

void SiteSync::store_results_png(const std::string& png, const Record& results) {
  std::string kind = text_at(results, "kind");
  if (kind.empty()) kind = "race";
  const std::string track = text_at(results, "track");
  const std::string name = results_file_name(clock_.now_wall(), track, kind);
  const fs::path dir = options_.home / RESULTS_DIR;
  const fs::path file = dir / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  base::Status st = base::write_file_atomic(file, png);
  // Without a local copy nothing is uploaded; after this point a failed upload still leaves the
  // saved file in place.
  if (!st) {
    state_.set_results_saved("Итоги не сохранены: " + st.error(), false);
    log_("Итоги не сохранены: " + st.error());
    return;
  }
  const std::string shown = std::string(RESULTS_DIR) + "\\" + name;
  state_.set_results_saved("Сохранено: " + shown, true);
  log_("Итоги сохранены: " + file.string());

  const std::string key = cfg_.text("live_key");
  if (key.empty()) return;
  std::string url;
  {
    base::MutexLock l(mu_);
    url = push_base_.empty() ? base_url_() : push_base_;
  }
  Answer a;
  if (!key_may_go_(url)) {
    // A refused address is put into the Answer as an error, so it takes the same path as a failed
    // upload below.
    a.error = STATUS_KEY_IN_CLEAR;
  } else {
    std::vector<std::pair<std::string, std::string>> q = {{"kind", kind}, {"track", track}};
    if (std::string ev = event_id_text_(); !ev.empty()) q.emplace_back("event", ev);
    a = call_("POST", url + "/api/live/results", q, 30.0,
              {{"Content-Type", "image/png"}, {"X-Live-Key", key}}, png, true);
  }
  if (!a.json) {
    state_.set_results_saved("Сохранено в " + shown + ", но на сайт не ушло: " + a.error, false);
    log_("Итоги не загружены на сайт: " + a.error);
    return;
  }
  const Record ev = base::value_or_null(*a.json, "event");
  // The message names the race page only when the answer gives an event: 17 yields "#17", while
  // null or 0 leaves "/live".
  std::string where = "/live";
  if (!ev.is_null() && base::py::truthy(ev))
    where = "страница гонки #" + (ev.is_string() ? ev.get<std::string>() : ev.dump());
  state_.set_results_saved("Сохранено и загружено на сайт (" + where + "): " + shown, true);
  log_("Итоги загружены на сайт: " + text_at(*a.json, "url"));
}

}  // namespace overlay
