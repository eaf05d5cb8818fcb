#pragma once
// The HTTP API of korvelta-server: the pages and their static files from the page folder, the
// snapshot stream /events (and, in pilot mode, /fast), a few read-only JSON routes, the control
// command route /api/cmd, and the routes only this machine may call (/api/quit,
// /api/results/png). HTTP/1.0 throughout: one request per connection, every answer closes it,
// the streams are answers without a length. No access log.
//
// Every route is one row of the route table (Handler::routes(): method, path, mode, what it
// needs, access rule, handler); a request is matched against it once and its rule checked
// before the handler runs, so no handler checks access itself. The rules:
// - Control (/api/cmd): without a control_key, granted to loopback clients, and to every client
//   while `listen` is 127.0.0.1 or localhost; with a control_key, only to requests that present
//   it (query `key` or header X-Key), local ones included.
// - Loopback client (/api/quit, /api/results/png): the peer is 127.0.0.1 or ::1.
// - Race-control feed (/api/rc-feed, pilot mode): a loopback peer with the X-KV-RC header; it
//   does not look at Origin.
// - Every state-changing request whose Origin is present must come from a loopback origin or
//   from this server's own origin (the scheme, host and port the request was sent to), so a
//   web page elsewhere cannot post a form or a no-preflight body to it. Requests that name a
//   host other than an IP literal, localhost, this machine's name or a name listed in
//   allowed_hosts are refused, reads included (DNS rebinding: a page whose own name was made to
//   point here would otherwise be "same origin"). Every method but GET, POST and DELETE gets
//   501, so no preflight ever succeeds.
//
// Thread-safety: HttpApi::start() and stop() belong to the owner's thread; set the hooks before
// start(), which reads the settings (address, port, control key, allowed hosts) once from the
// configuration; the handlers only read them. Each connection runs a Handler on its own thread;
// handlers read App's fields and call State, Presets and App, which guard themselves. An /events
// stream writes its first frame from its connection's thread, then EventStreams' senders send it
// each published frame (a shared, immutable buffer) with non-blocking writes while that thread
// sleeps; no thread holds another's lock while it writes to a socket.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/component.h"
#include "base/http_server.h"
#include "base/log_limit.h"
#include "base/mutex.h"
#include "base/result.h"
#include "overlay/game/game.h"
#include "overlay/pilot/pilot.h"
#include "overlay/pilot/setups.h"
#include "overlay/race/presets.h"
#include "overlay/race/state.h"
#include "overlay/server/event_streams.h"
#include "overlay/server/publisher.h"
#include "overlay/server/server_config.h"

namespace overlay {

// An avatar image and its media type.
struct Avatar {
  std::string bytes;
  std::string type;
};

// Waits until the counter of a feed differs from `seen` (or timeout_s passes); then the
// counter and the bytes.
using FeedWait = std::function<std::pair<uint64_t, std::string>(int64_t seen, double timeout_s)>;

// What other parts of the server plug into the routes. Empty members keep the behaviour given.
struct HttpHooks {
  // The roster re-sync of the "korvelta" command with its event (0 clears it), which the
  // command has stored in config.json (event_id, null for 0) before; runs on a thread of its
  // own. Empty: nothing more happens.
  std::function<void(int64_t event)> korvelta;
  // The avatar of site pilot id (digits). Empty, or none: 404.
  std::function<std::optional<Avatar>(const std::string& id)> avatar;
  // Stores (and uploads) a results image; runs on a thread of its own. Empty: not kept.
  std::function<void(std::string png, Record results)> store_results_png;
  // Ends the process after POST /api/quit has been answered; runs on a thread of its own.
  // Empty: stop the game clients (a registered ACC client unregisters), wait 0.3 s, and end
  // the process with status 0 without further clean-up.
  std::function<void()> quit;
  // The pilot's fast packet (pilot mode). Empty: /fast is not served.
  FeedWait fast;
  // The fuel history with the current car and track, {combos, current} (pilot mode). Empty:
  // /api/fuel is not served.
  std::function<Record()> fuel;
};

// Parameters of a query string: the first value of each name; '+' and %XX decoded as forms
// encode them (invalid UTF-8 replaced); a name without "=" has the value "".
using Query = std::map<std::string, std::string>;
Query parse_query(std::string_view raw);

// The frame rate of /events for a query: `hz` as a number clamped to 1..10; 10 without it or
// when it is not a number (nan included).
double events_hz(const Query& query);

// The content type of a static file by its extension; text types and JavaScript carry
// "; charset=utf-8"; unknown extensions give application/octet-stream.
std::string content_type_for(const std::string& file_name);

// Host and port of a Host header ("127.0.0.1:8765", "[::1]:8765", "name"); the host in lower
// case without brackets or a trailing dot, default_port when none is given. Nullopt when the
// value is malformed.
struct HostPort {
  std::string host;
  int port = 80;
};
std::optional<HostPort> parse_host(std::string_view value, int default_port = 80);

// Scheme (lower case), host and port of an Origin header ("http://127.0.0.1:8765"); nullopt
// for "null" and anything that is not scheme://host[:port].
struct Origin {
  std::string scheme;
  HostPort host;
};
std::optional<Origin> parse_origin(std::string_view value);

// The names this machine answers to besides IP literals and localhost: its host name, the
// host name's first label and that label under .local (mDNS), and the names of `extra` (the
// setting allowed_hosts of config.json: a list of names, or one text of names separated by
// commas), each in lower case.
std::vector<std::string> own_host_names(const std::string& host_name, const Record& extra);

// True for an IP literal, "localhost" (and names under .localhost), and the machine's own
// names (own_names, lower case).
bool host_allowed(const std::string& host, const std::vector<std::string>& own_names);

// The start-up error of an HTTP server that cannot take listen:port, with what changes them,
// by the failure's kind (the words the error begins with): the port's setting and variable for
// a port taken by another program or one without the right to it, the address's for an
// address this machine does not have, else both.
std::string http_start_failure(const std::string& host, int64_t port, const std::string& error);

class HttpApi;

// What the HTTP API serves and acts on: the process's configuration, race model, presets and
// published snapshot, and the two actions it asks of the application. The application builds
// it; everything it names outlives the HttpApi.
struct ApiContext {
  ServerConfig& cfg;
  State& state;
  Presets& presets;
  Published& published;
  bool pilot = false;
  std::filesystem::path web;  // the page folder
  base::LogFn log;
  // Switches the game mode and saves it ("game" command).
  std::function<base::Status(const Record& mode)> set_game;
  // Stops the game clients (a registered ACC client unregisters); the stop request's first step.
  std::function<void()> stop_game;
  // ACC's car setups (pilot mode routes); none: those routes answer 404.
  Setups* setups = nullptr;
  // The pilot loop with its lap telemetry and reference laps (pilot mode); none: their routes
  // answer 404.
  Pilot* driver = nullptr;
};

class Handler;

// Where a route exists: in broadcast mode, in pilot mode, or in both.
enum class RouteMode { BROADCAST, PILOT, BOTH };

// Who may call a route, checked once before its handler runs. Every request first passes the
// Host check (a name this machine answers to); the refusals are 403 with the body given.
enum class Access {
  OPEN,      // anyone
  COMMAND,   // control access and a local or own Origin; {"ok":false,"error":"key"}, which
             // a foreign Host gets too (the control page reads it)
  CONTROL,   // control access and a local or own Origin; {"ok":false,"error":"key"} (a
             // foreign Host: empty)
  LOOPBACK,  // a loopback peer with a local or own Origin; empty
  RC_FEED,   // a loopback peer carrying X-KV-RC with its value, whatever the Origin; empty
};

// What a route needs besides its mode; without it the route does not exist (its path falls
// through to 404).
enum class RouteNeeds { NOTHING, FAST, FUEL, TELEMETRY, TRACK_MAPS, REFERENCES, SETUPS };

// How a route's path is matched against the request's: the whole path, a prefix (the handler
// gets the rest), or a prefix followed by one or more decimal digits only (the rest).
enum class PathMatch { EXACT, PREFIX, PREFIX_DIGITS };

// One row of the route table: the first row whose method, path, mode and needs match answers.
struct Route {
  const char* method;
  PathMatch match;
  const char* path;
  RouteMode mode;
  RouteNeeds needs;
  Access access;
  void (*run)(Handler& handler, const std::string& rest);
};

// One request on its connection thread: the route table with its access rules.
class Handler {
 public:
  Handler(HttpApi& api, base::HttpRequest& request, base::HttpResponder& responder);
  void handle();

  // Every route of the server in the order they are tried.
  static std::span<const Route> routes();

 private:
  const Route* find_route_(const std::string& path) const;
  bool has_(RouteNeeds needs) const;
  // Whether the request passes the route's access rule.
  bool admits_(Access access);

  // Answers: status line, Content-Type, Content-Length, Cache-Control (no-store), the extra
  // headers, the body.
  void send_(int code, std::string_view body, std::string_view type = "application/json",
             const base::HttpHeaders& extra = {}, std::string_view cache = "no-store");
  void json_(int code, const Record& data);
  const Query& query_();

  bool authorized_();
  bool local_origin_() const;
  // local_origin_(), or the Origin is this server's own origin.
  bool same_site_() const;
  bool host_ok_() const;
  bool loopback_() const { return request_.is_loopback_peer(); }

  void file_(const std::string& name);
  void events_();
  void fast_();
  void presets_();
  void avatar_(const std::string& id);
  void cmd_();
  Record korvelta_(const Record& body);
  void quit_();
  void results_png_();
  void rc_feed_();
  void setups_file_();
  void trackmap_();
  // rest: the path after /api/telemetry/.
  void telemetry_(const std::string& rest);
  // The car and track of a reference request: the game's own with neither in the query;
  // nullopt when the query names a pair that is not valid, a pair of "" while ACC is off.
  std::optional<std::pair<std::string, std::string>> ref_combo_();
  void ref_get_(bool full);
  void ref_post_(bool import);
  void ref_delete_();
  void setups_save_();

  HttpApi& api_;
  const ApiContext& ctx_;
  base::HttpRequest& request_;
  base::HttpResponder& responder_;
  std::optional<Query> query_cache_;
};

// The HTTP server of korvelta-server over its ApiContext: binds `listen`:`http_port` at start() and
// serves until stop(). Short jobs that answer first and work afterwards (the roster re-sync,
// the results image, the stop request) run on threads that stop() joins.
class HttpApi final : public base::Component {
 public:
  static constexpr const char* SERVER_NAME = "KorveltaOverlay";
  static constexpr std::size_t MAX_CMD_BYTES = 300000;
  static constexpr std::size_t MAX_PNG_BYTES = 12000000;
  // POST /api/rc-feed (pilot mode): the local race-control client's packet, at most this
  // long, from loopback with this header value (a web page cannot add it without a preflight,
  // and no preflight is ever answered).
  static constexpr std::size_t MAX_RC_FEED_BYTES = 32768;
  static constexpr const char* RC_FEED_HEADER = "X-KV-RC";
  static constexpr const char* RC_FEED_VALUE = "korvelta-rc-1";
  // Deepest nesting of lists and objects accepted in a posted body.
  static constexpr int MAX_BODY_DEPTH = 64;
  // An idle /events stream repeats the snapshot after this long; /fast pings.
  static constexpr double EVENTS_REPEAT_S = 5.0;
  static constexpr double FAST_PING_S = 3.0;

  explicit HttpApi(ApiContext context, HttpHooks hooks = {});
  ~HttpApi() override;
  HttpApi(const HttpApi&) = delete;
  HttpApi& operator=(const HttpApi&) = delete;

  // Set before start().
  HttpHooks& hooks() { return hooks_; }

  // Binds and serves; fails with the reason when the address cannot be bound.
  base::Status start() override EXCLUDES(jobs_mu_);
  // Stops serving (open streams end) and joins the job threads.
  void stop() override EXCLUDES(jobs_mu_);
  // The port served (the chosen one when http_port is 0); 0 before start().
  uint16_t port() const;
  // The address served, as text ("127.0.0.1", "::1", "0.0.0.0"); "" before start().
  std::string address() const;

 private:
  friend class Handler;

  // Runs fn on a thread of its own, joined by stop(); logs an exception it throws.
  void run_job_(const std::string& name, std::function<void()> fn) EXCLUDES(jobs_mu_);
  void reap_jobs_() REQUIRES(jobs_mu_);
  void default_quit_();

  const ApiContext ctx_;
  HttpHooks hooks_;
  base::LogLimiter input_log_;             // lines that requests cause: once per text a minute
  ServerSettings settings_;                // read from the configuration by start()
  std::vector<std::string> own_names_;     // set by start()
  std::unique_ptr<EventStreams> streams_;  // the senders of /events; set by start()
  std::unique_ptr<base::HttpServer> server_;

  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex jobs_mu_;
  std::vector<Job> jobs_ GUARDED_BY(jobs_mu_);
  bool stopping_ GUARDED_BY(jobs_mu_) = false;
};

}  // namespace overlay
