/*
 * Answers the HTTP requests of the overlay server: pages and static files, JSON reads, two event
 * streams and the commands that change state. For each request HttpApi builds a Handler, whose
 * handle() looks up the route table, checks the Host header and then the route's access rule, and
 * only then runs the route's function. Handlers reach the rest of the program through the context
 * and hooks that HttpApi holds. Work that should not hold up an answer runs as a job on its own
 * thread, and stop() joins those threads. start() must have read the settings and started the
 * event streams before the first request can be served.
 */
#include "overlay/server/server_http.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <typeinfo>

#include "base/ascii.h"
#include "base/failure_text.h"
#include "base/file.h"
#include "base/json_parse.h"
#include "base/platform/host_name.h"
#include "base/platform/open_files.h"
#include "base/py.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "overlay/pilot/reference.h"
#include "overlay/pilot/telemetry.h"
#include "overlay/race/state.h"

namespace overlay {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* NOT_FOUND = "not found";
// Body of a 403 on the keyed routes, so that a page can tell a refused key from other failures by
// the JSON; other refusals have an empty body.
constexpr const char* KEY_REFUSED = R"({"ok":false,"error":"key"})";
constexpr const char* OK_BODY = R"({"ok":true})";
constexpr const char* QUIT_LINE = "Выход по запросу программы — отключаюсь от игры";
constexpr const char* BAD_EVENT = "номер события — только цифры";
constexpr const char* NOT_JSON = "не JSON";
constexpr const char* NOT_OBJECT = "команда — не объект JSON";
constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The answer's text when a save's file was not written: "не записался: " and why, in the
// user's words for a failure of the file system, as the saving store said it otherwise.
std::string not_written(const std::exception& e) {
  // The comparison is for the exact type. A filesystem_error also derives from runtime_error, but
  // its typeid differs, so it goes on to failure_text; a dynamic_cast here would let its raw
  // what() through.
  if (typeid(e) == typeid(std::runtime_error))
    return std::string(overlay::reference::NOT_WRITTEN) + e.what();
  return std::string(overlay::reference::NOT_WRITTEN) + base::failure_text(e);
}

// Gives 0 to 15, or -1 for a character that is no hex digit, so callers test for >= 0 before they
// use the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' as a blank, then %XX as bytes (a malformed escape stays as it is).
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Only a literal '+' becomes a blank; one sent as %2B is decoded in the next branch and stays
    // a plus. So "a+b%2Bc" gives "a b+c".
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the character '/'. The condition above has made sure
      // that both digits lie inside the text, so "%2" at the very end is copied as it is.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      // Skips the two digits; the loop's own step skips the third character of the escape.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Checked once over the whole result, because one UTF-8 character may arrive as several %XX
  // bytes that are invalid taken singly.
  return base::utf8_replace_invalid(out);
}

// False for an empty text, and true for ASCII digits alone: no sign, blank or point. The
// conversions that follow such a check therefore never meet text they cannot read.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The limit of five characters keeps stoi in range (at most 99999). `port` is written even when
// the answer is false, as for "70000", so a caller must drop it then, as parse_host does by
// returning nothing.
bool valid_port(std::string_view s, int& port) {
  if (!all_digits(s) || s.size() > 5) return false;
  port = std::stoi(std::string(s));
  return port <= 65535;
}

// Compares exact texts, so it needs a host as parse_host gives it: lower case, without brackets or
// a final dot. "[::1]" arrives here as "::1".
bool is_local_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// The reply of a base::Result<Record> command.
Record reply_of(const base::Result<Record>& r) {
  // A successful command supplies its whole reply itself; only a failure gets the ok/error form
  // here.
  if (r) return *r;
  return Record{{"ok", false}, {"error", r.error()}};
}

Record reply_of(const base::Status& st) {
  if (st) return Record{{"ok", true}};
  return Record{{"ok", false}, {"error", st.error()}};
}

// Compares whole path components, not characters, so "/srv/web2/a" is not inside "/srv/web". Both
// paths must be canonical already: a ".." left in `p` would be compared as an ordinary name.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  // The root itself does not count as inside; at least one component must follow it.
  return q != p.end();
}

}  // namespace

// ---- Request pieces --------------------------------------------------------------------------

Query parse_query(std::string_view raw) {
  // "a=1&&b&a=2" gives a = "1" and b = "": empty pieces are skipped and a name without '=' gets an
  // empty value. Splitting comes before decoding, so an encoded %26 or %3D stays part of its name
  // or value.
  Query q;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : form_decode(piece.substr(eq + 1));
    q.emplace(std::move(name), std::move(value));  // the first value of a name stays
  }
  return q;
}

double events_hz(const Query& query) {
  auto it = query.find("hz");
  if (it == query.end()) return 10.0;
  // Text that is no number takes the default of 10. NaN must be caught here too, because clamp's
  // comparisons are all false for it and would hand it on to the division in events_.
  std::optional<double> hz = base::py::parse_float(it->second);
  if (!hz || std::isnan(*hz)) return 10.0;
  // A request for 60 gets 10 and one for 0.2 gets 1, so the spacing that events_ derives lies
  // between 0.1 s and 1 s.
  return std::clamp(*hz, 1.0, 10.0);
}

std::string content_type_for(const std::string& file_name) {
  static const std::map<std::string, std::string> TYPES = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain"},
      {".csv", "text/csv"},
      {".xml", "text/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".wav", "audio/x-wav"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".zip", "application/zip"},
  };
  // Only the last extension counts, in any case of letters: "app.min.JS" is looked up as ".js". A
  // name without an extension, or with one not in the table, becomes application/octet-stream.
  std::string ext = base::ascii_lower(fs::path(file_name).extension().string());
  auto it = TYPES.find(ext);
  // Copied rather than referenced, because the charset is appended below and the table is shared
  // by all requests.
  std::string type = it == TYPES.end() ? "application/octet-stream" : it->second;
  if (type.rfind("text/", 0) == 0 ||
      (type.size() >= 10 && type.compare(type.size() - 10, 10, "javascript") == 0))
    type += "; charset=utf-8";
  return type;
}

std::optional<HostPort> parse_host(std::string_view value, int default_port) {
  // Parses a host field into a host in lower case without brackets, and a port. "[::1]:8765" gives
  // "::1" and 8765; "Box.lan" gives "box.lan" and default_port. Anything malformed gives nothing,
  // so the callers need no checks of the form.
  std::string_view v = value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  HostPort hp;
  hp.port = default_port;
  std::string_view host, rest;
  // An IPv6 address stands in brackets because its own colons would otherwise be taken for the one
  // before the port. The brackets are dropped from the stored host.
  if (v.front() == '[') {
    std::size_t close = v.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = v.substr(1, close - 1);
    rest = v.substr(close + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return hex_value(c) >= 0 || c == ':' || c == '.';
        }))
      return std::nullopt;
  } else {
    // Without brackets there may be one colon at most, and `rest` keeps it so that both forms
    // share the port check below.
    std::size_t colon = v.find(':');
    if (colon != std::string_view::npos && v.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;  // a bare IPv6 address has no place in a host field
    host = v.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : v.substr(colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_';
        }))
      return std::nullopt;
  }
  if (!rest.empty()) {
    // A colon with nothing after it is refused, since valid_port needs at least one digit. A
    // missing port leaves default_port in place.
    if (rest.front() != ':' || !valid_port(rest.substr(1), hp.port)) return std::nullopt;
  }
  // Brought to one form, so that later comparisons can be plain equality: "LocalHost." becomes
  // "localhost". A host that is just "." keeps its dot and does not become empty.
  hp.host = base::ascii_lower(host);
  if (hp.host.size() > 1 && hp.host.back() == '.') hp.host.pop_back();
  return hp;
}

std::optional<Origin> parse_origin(std::string_view value) {
  // An Origin of "null", which browsers send for pages without an origin of their own, has no
  // "://" and so gives nothing here.
  std::size_t sep = value.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = base::ascii_lower(value.substr(0, sep));
  if (!std::all_of(o.scheme.begin(), o.scheme.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      }))
    return std::nullopt;
  std::string_view authority = value.substr(sep + 3);
  // Only the part up to the first slash is host and port; when there is no slash, find gives npos
  // and substr keeps the whole text.
  authority = authority.substr(0, authority.find('/'));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  int default_port = o.scheme == "https" ? 443 : (o.scheme == "http" ? 80 : 0);
  auto hp = parse_host(authority, default_port);
  if (!hp) return std::nullopt;
  o.host = *hp;
  return o;
}

// Collects the names this machine answers to, for host_allowed. The host name "Box.lan" gives
// "box.lan", "box" and "box.local"; `extra` adds more, as one comma-separated text or as an array
// of texts.
std::vector<std::string> own_host_names(const std::string& host_name, const Record& extra) {
  std::vector<std::string> names;
  auto add = [&](std::string_view name) {
    // Every name passes through parse_host, the same way as the Host header, so both sides compare
    // in the same form. A name that does not parse is left out without an error, a port is ignored
    // and duplicates are dropped.
    auto hp = parse_host(name);
    if (hp && std::find(names.begin(), names.end(), hp->host) == names.end())
      names.push_back(hp->host);
  };
  if (!host_name.empty()) {
    add(host_name);
    // For a host name without a dot this is the whole name, and the duplicate check in `add` drops
    // the second copy.
    const std::string first = host_name.substr(0, host_name.find('.'));
    add(first);
    add(first + ".local");
  }
  if (extra.is_string()) {
    std::string_view list = extra.get_ref<const std::string&>();
    // Blanks around the commas do no harm, as parse_host trims them; empty items are dropped there
    // as well.
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      add(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  } else if (extra.is_array()) {
    for (const Record& item : extra)
      if (item.is_string()) add(item.get_ref<const std::string&>());
  }
  return names;
}

bool host_allowed(const std::string& host, const std::vector<std::string>& own_names) {
  // Any literal IP address passes: a page whose own domain name was pointed at this machine sends
  // that name in Host, not an address. So only names need to be compared with the list.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  if (!ec) return true;
  if (host == "localhost") return true;
  // The length test demands something in front of ".localhost", as in "app.localhost". The host
  // must already be in lower case and without a final dot.
  if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) return true;
  return std::find(own_names.begin(), own_names.end(), host) != own_names.end();
}

// ---- Handler: answers and access -------------------------------------------------------------

Handler::Handler(HttpApi& api, base::HttpRequest& request, base::HttpResponder& responder)
    : api_(api), ctx_(api.ctx_), request_(request), responder_(responder) {}

void Handler::send_(int code, std::string_view body, std::string_view type,
                    const base::HttpHeaders& extra, std::string_view cache) {
  base::HttpHeaders headers = {{"Content-Type", std::string(type)},
                               {"Content-Length", ""},
                               {"Cache-Control", std::string(cache)}};
  // Extra headers follow the three fixed ones and do not replace them. Another caching rule must
  // come through the `cache` argument, as avatar_ does it, not through `extra`.
  headers.insert(headers.end(), extra.begin(), extra.end());
  responder_.send(code, headers, body);
}

void Handler::json_(int code, const Record& data) {
  // The replace handler puts a substitute for invalid UTF-8; with the library's default handler
  // dump() would throw on such a text and the request would end without its answer.
  send_(code, data.dump(-1, ' ', false, Record::error_handler_t::replace));
}

// Parsed at the first use and kept for the rest of the request, so the access check and the
// route's function share one result. The reference is valid as long as this Handler.
const Query& Handler::query_() {
  if (!query_cache_) query_cache_ = parse_query(request_.query());
  return *query_cache_;
}

bool Handler::authorized_() {
  const base::Secret& key = api_.settings_.control_key;
  if (key.empty()) {
    const std::string& listen = api_.settings_.listen;
    return loopback_() || listen == "127.0.0.1" || listen == "localhost";
  }
  const Query& q = query_();
  auto it = q.find("key");
  // A wrong or missing key in the query does not refuse the request yet; the X-Key header is still
  // tried.
  if (it != q.end() && key.matches(it->second)) return true;
  return request_.has_header("X-Key") && key.matches(request_.header("X-Key"));
}

bool Handler::local_origin_() const {
  const std::string origin = request_.header("Origin");
  // Programs other than browsers usually send no Origin, and browsers leave it out of many
  // requests, so a missing one counts as local. One that is there but does not parse does not.
  if (origin.empty()) return true;
  auto o = parse_origin(origin);
  // Scheme and port are not compared: a page from any port of this machine counts as local.
  return o && is_local_host(o->host.host);
}

bool Handler::same_site_() const {
  if (local_origin_()) return true;
  auto o = parse_origin(request_.header("Origin"));
  auto host = parse_host(request_.header("Host"));
  // This server speaks plain HTTP: its own pages have the origin http://<Host>.
  return o && host && o->scheme == "http" && o->host.host == host->host &&
         o->host.port == host->port;
}

bool Handler::host_ok_() const {
  if (!request_.has_header("Host")) return true;  // scripts speaking HTTP/1.0 may send none
  // A Host header that is present but empty or malformed is refused; only a missing one passes,
  // above.
  auto host = parse_host(request_.header("Host"));
  return host && host_allowed(host->host, api_.own_names_);
}

// ---- Handler: the route table -----------------------------------------------------------------

std::span<const Route> Handler::routes() {
  using enum PathMatch;
  using enum RouteMode;
  using enum RouteNeeds;
  using enum Access;
  using H = Handler;
  using R = const std::string&;
  // Read from top to bottom, and the first entry that fits wins. "/" stands here twice, and the
  // mode decides between the two. The functions use ctx_.driver, ctx_.setups and the hooks without
  // testing them, so an entry must name in `needs` what its function uses, or a null pointer or an
  // empty hook would be reached.
  static const Route ROUTES[] = {
      // method, match, path, mode, needs, access, handler
      {"GET", EXACT, "/", PILOT, NOTHING, OPEN, [](H& h, R) { h.file_("pilot-settings.html"); }},
      {"GET", EXACT, "/", BROADCAST, NOTHING, OPEN, [](H& h, R) { h.file_("control.html"); }},
      {"GET", EXACT, "/control", BOTH, NOTHING, OPEN, [](H& h, R) { h.file_("control.html"); }},
      {"GET", EXACT, "/overlay", BOTH, NOTHING, OPEN, [](H& h, R) { h.file_("overlay.html"); }},
      {"GET", EXACT, "/pilot", BOTH, NOTHING, OPEN, [](H& h, R) { h.file_("pilot.html"); }},
      {"GET", EXACT, "/pilot-settings", BOTH, NOTHING, OPEN,
       [](H& h, R) { h.file_("pilot-settings.html"); }},
      {"GET", EXACT, "/coach", PILOT, NOTHING, OPEN, [](H& h, R) { h.file_("coach.html"); }},
      {"GET", EXACT, "/fast", PILOT, FAST, OPEN, [](H& h, R) { h.fast_(); }},
      {"GET", EXACT, "/api/fuel", PILOT, FUEL, OPEN,
       [](H& h, R) { h.json_(200, h.api_.hooks_.fuel()); }},
      {"GET", EXACT, "/api/telemetry", PILOT, TELEMETRY, OPEN,
       [](H& h, R) { h.json_(200, h.ctx_.driver->tele()->sessions()); }},
      {"GET", PREFIX, "/api/telemetry/", PILOT, TELEMETRY, OPEN,
       [](H& h, R rest) { h.telemetry_(rest); }},
      {"GET", EXACT, "/api/trackmap", PILOT, TRACK_MAPS, OPEN, [](H& h, R) { h.trackmap_(); }},
      {"GET", EXACT, "/api/ref", PILOT, REFERENCES, OPEN, [](H& h, R) { h.ref_get_(false); }},
      {"GET", EXACT, "/api/ref/full", PILOT, REFERENCES, OPEN, [](H& h, R) { h.ref_get_(true); }},
      {"GET", EXACT, "/api/setups", PILOT, SETUPS, OPEN,
       [](H& h, R) { h.json_(200, h.ctx_.setups->api()); }},
      {"GET", EXACT, "/api/setups/file", PILOT, SETUPS, OPEN, [](H& h, R) { h.setups_file_(); }},
      {"GET", EXACT, "/events", BOTH, NOTHING, OPEN, [](H& h, R) { h.events_(); }},
      {"GET", EXACT, "/api/results/last", BOTH, NOTHING, OPEN,
       [](H& h, R) {
         // Before the first results the state holds null; the page gets {} and can read fields
         // from it without a special case.
         const Record last = h.ctx_.state.last_results();
         h.json_(200, last.is_null() ? Record::object() : last);
       }},
      {"GET", EXACT, "/api/ui", BOTH, NOTHING, OPEN,
       [](H& h, R) { h.json_(200, h.ctx_.state.ui()); }},
      {"GET", EXACT, "/api/map", BOTH, NOTHING, OPEN,
       [](H& h, R) { h.json_(200, h.ctx_.state.track_map()); }},
      {"GET", EXACT, "/telemetry", BOTH, NOTHING, OPEN, [](H& h, R) { h.file_("telemetry.html"); }},
      {"GET", EXACT, "/api/presets", BOTH, NOTHING, OPEN, [](H& h, R) { h.presets_(); }},
      {"GET", EXACT, "/api/state", BOTH, NOTHING, OPEN,
       [](H& h, R) {
         // Kept in a local so that the frame lives until its bytes are sent. They are passed on as
         // published, with no JSON built for the request.
         const PublishedFrame now = h.ctx_.published.latest();
         h.send_(200, now.bytes());
       }},
      {"GET", PREFIX_DIGITS, "/avatar/", BOTH, NOTHING, OPEN, [](H& h, R id) { h.avatar_(id); }},
      {"GET", PREFIX, "/static/", BOTH, NOTHING, OPEN, [](H& h, R rest) { h.file_(rest); }},
      {"POST", EXACT, "/api/results/png", BOTH, NOTHING, LOOPBACK,
       [](H& h, R) { h.results_png_(); }},
      {"POST", EXACT, "/api/quit", BOTH, NOTHING, LOOPBACK, [](H& h, R) { h.quit_(); }},
      {"POST", EXACT, "/api/rc-feed", PILOT, NOTHING, RC_FEED, [](H& h, R) { h.rc_feed_(); }},
      {"POST", EXACT, "/api/setups/save", PILOT, SETUPS, CONTROL,
       [](H& h, R) { h.setups_save_(); }},
      {"POST", EXACT, "/api/ref", PILOT, REFERENCES, CONTROL, [](H& h, R) { h.ref_post_(false); }},
      {"POST", EXACT, "/api/ref/import", PILOT, REFERENCES, CONTROL,
       [](H& h, R) { h.ref_post_(true); }},
      {"POST", EXACT, "/api/cmd", BOTH, NOTHING, COMMAND, [](H& h, R) { h.cmd_(); }},
      {"DELETE", EXACT, "/api/ref", PILOT, REFERENCES, CONTROL, [](H& h, R) { h.ref_delete_(); }},
  };
  return ROUTES;
}

// Tells whether the part of the program that a route works with is there. find_route_ skips a
// route whose part is absent, so the caller gets 404 and the route's function never runs.
bool Handler::has_(RouteNeeds needs) const {
  switch (needs) {
    case RouteNeeds::NOTHING:
      return true;
    case RouteNeeds::FAST:
      return static_cast<bool>(api_.hooks_.fast);
    case RouteNeeds::FUEL:
      return static_cast<bool>(api_.hooks_.fuel);
    case RouteNeeds::TELEMETRY:
      // The driver is tested first, as tele() is reached through it; the next two cases do the
      // same.
      return ctx_.driver && ctx_.driver->tele();
    case RouteNeeds::TRACK_MAPS:
      return ctx_.driver && ctx_.driver->maps();
    case RouteNeeds::REFERENCES:
      return ctx_.driver && ctx_.driver->refs();
    case RouteNeeds::SETUPS:
      return ctx_.setups != nullptr;
  }
  return false;
}

const Route* Handler::find_route_(const std::string& path) const {
  const std::string& method = request_.method();
  for (const Route& r : routes()) {
    if (method != r.method) continue;
    // A route for one mode is skipped when that mode is not the running one: in broadcast mode
    // ctx_.pilot is false, so PILOT entries give true != false and are passed over.
    if (r.mode != RouteMode::BOTH && (r.mode == RouteMode::PILOT) != ctx_.pilot) continue;
    const std::string_view p = r.path;
    // PREFIX_DIGITS wants at least one digit and nothing else after the prefix: "/avatar/12" fits,
    // "/avatar/" and "/avatar/12x" do not.
    const bool matched =
        r.match == PathMatch::EXACT
            ? path == p
            : path.starts_with(p) && (r.match == PathMatch::PREFIX ||
                                      all_digits(std::string_view(path).substr(p.size())));
    if (matched && has_(r.needs)) return &r;
  }
  return nullptr;
}

// COMMAND and CONTROL admit the same callers; they differ only in the body that handle() sends
// when the host is refused. LOOPBACK asks for no key, but it still refuses pages of other sites.
bool Handler::admits_(Access access) {
  switch (access) {
    case Access::OPEN:
      return true;
    case Access::COMMAND:
    case Access::CONTROL:
      return authorized_() && same_site_();
    case Access::LOOPBACK:
      return loopback_() && same_site_();
    case Access::RC_FEED:
      // The fixed header takes the place of the origin check. A browser asks with OPTIONS before
      // it lets a page of another origin send such a header, and handle() answers OPTIONS with
      // 501.
      return loopback_() && request_.header(HttpApi::RC_FEED_HEADER) == HttpApi::RC_FEED_VALUE;
  }
  return false;
}

void Handler::handle() {
  const std::string& method = request_.method();
  if (method != "GET" && method != "POST" && method != "DELETE") {
    responder_.send_error(501);  // OPTIONS included: no preflight ever gets permission
    return;
  }
  const std::string path(request_.path());
  // Looked up before the host check only to choose the body of that refusal; nothing of the route
  // runs until host and access have both passed.
  const Route* route = find_route_(path);
  if (!host_ok_()) {
    // A name this machine does not answer to: a page whose own name was made to point here.
    return send_(403, route && route->access == Access::COMMAND ? KEY_REFUSED : "");
  }
  // A path whose route exists for another method, another mode or an absent part also ends here
  // with 404.
  if (!route) return method == "GET" ? send_(404, NOT_FOUND, "text/plain") : send_(404, "");
  if (!admits_(route->access)) {
    const bool keyed = route->access == Access::COMMAND || route->access == Access::CONTROL;
    return send_(403, keyed ? KEY_REFUSED : "");
  }
  // What follows the prefix, such as "12" for "/avatar/12"; exact routes get an empty text. It is
  // the raw remainder of the path, so each function checks it itself.
  const std::string rest =
      route->match == PathMatch::EXACT ? "" : path.substr(std::strlen(route->path));
  route->run(*this, rest);
}

// ---- Handler: files --------------------------------------------------------------------------

void Handler::file_(const std::string& name) {
  std::error_code ec;
  // The system calls take the name as a C string, which a zero byte would cut short, so the file
  // opened would not be the one named.
  if (name.find('\0') != std::string::npos) return send_(404, NOT_FOUND, "text/plain");
  // Resolved too, because inside() compares components: with a symbolic link in the root's own
  // path, no resolved target would match it.
  const fs::path root = fs::canonical(ctx_.web, ec);
  if (ec) return send_(404, NOT_FOUND, "text/plain");
  // Symbolic links, "." and ".." are resolved first; only what then lies inside the page
  // folder is served.
  const fs::path target = fs::canonical(root / name, ec);
  // canonical() fails for a path that does not exist, so a missing file is caught by `ec`. An
  // absolute `name` replaces the root in root / name, and inside() then refuses it. Folders are
  // refused by the last test.
  if (ec || !inside(root, target) || !fs::is_regular_file(target, ec))
    return send_(404, NOT_FOUND, "text/plain");
  auto bytes = base::read_file(target);
  if (!bytes) return send_(404, NOT_FOUND, "text/plain");
  // Our pages may not be framed by another site's page (clickjacking the control page).
  static const base::HttpHeaders NO_FOREIGN_FRAMES = {
      {"X-Frame-Options", "SAMEORIGIN"}, {"Content-Security-Policy", "frame-ancestors 'self'"}};
  // The type comes from the resolved file, so a symbolic link is served with the type of the file
  // it points to.
  send_(200, *bytes, content_type_for(target.filename().string()), NO_FOREIGN_FRAMES);
}

void Handler::presets_() {
  Record out = {{"presets", ctx_.presets.items()}};
  base::HttpHeaders extra;
  if (request_.query().find("download") != std::string_view::npos)
    extra.emplace_back("Content-Disposition", "attachment; filename=\"korvelta-configs.json\"");
  send_(200, out.dump(2, ' ', false, Record::error_handler_t::replace),
        "application/json; charset=utf-8", extra);
}

void Handler::avatar_(const std::string& id) {
  // Without the hook `a` stays empty, and the answer is the same 404 as for an unknown id.
  std::optional<Avatar> a;
  if (api_.hooks_.avatar) a = api_.hooks_.avatar(id);
  if (!a) return send_(404, "");
  // The browser may keep a picture for an hour (3600 s) without asking again.
  send_(200, a->bytes, a->type, {}, "max-age=3600");
}

// ---- Handler: streams ------------------------------------------------------------------------

void Handler::events_() {
  const double hz = events_hz(query_());
  // The shortest time between two frames of this page: 10 a second gives 0.1 s, 4 a second 0.25 s.
  const auto spacing =
      std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / hz));
  if (!responder_.begin_stream(
          200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}}))
    return;
  // From here the stream's frames are sent by the event streams' senders, this thread
  // sleeping until the page goes.
  api_.streams_->serve(responder_, spacing);
}

void Handler::fast_() {
  if (!responder_.begin_stream(
          200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}}))
    return;
  const FeedWait& wait = api_.hooks_.fast;
  // Starts below any sequence number from 0 up, so the first frame counts as new and goes out at
  // once, even if it is an old one.
  int64_t seen = -1;
  for (;;) {
    auto [seq, bytes] = wait(seen, HttpApi::FAST_PING_S);
    // An unchanged number means that the wait ended without a new frame. A ping goes out then, and
    // also for a new frame that is empty.
    const bool changed = static_cast<int64_t>(seq) != seen;
    seen = static_cast<int64_t>(seq);
    const bool sent = changed && !bytes.empty() ? responder_.write("data: " + bytes + "\n\n")
                                                : responder_.write(": ping\n\n");
    // The only way out of the loop. The pings matter here: without them, a page that has gone
    // would not be noticed while no new frames come.
    if (!sent) return;
  }
}

// ---- Handler: commands -----------------------------------------------------------------------

void Handler::cmd_() {
  // A declared length over the limit is refused before anything is read. A missing length counts
  // as 0 and passes, since read_body below applies the same limit.
  if (request_.content_length().value_or(0) > HttpApi::MAX_CMD_BYTES) return send_(413, "");
  auto body = request_.read_body(HttpApi::MAX_CMD_BYTES);
  if (!body) {
    if (request_.body_too_large()) return send_(413, "");
    return json_(400, {{"ok", false}, {"error", "тело запроса не дочитано: " + body.error()}});
  }
  // An empty body counts as {} and not as broken JSON, so it goes on to the state's own command
  // handling, which gives the reply.
  std::optional<Record> cmd = body->empty()
                                  ? std::optional<Record>(Record::object())
                                  : base::parse_json_limited(*body, HttpApi::MAX_BODY_DEPTH);
  // Text that is not a command is answered with status 200 and ok false; the statuses 400, 413 and
  // 500 are kept for bodies that cannot be read and for commands that throw.
  if (!cmd) return json_(200, {{"ok", false}, {"error", NOT_JSON}});
  if (!cmd->is_object()) return json_(200, {{"ok", false}, {"error", NOT_OBJECT}});

  Record reply;
  try {
    // Kept as JSON and not read as text: a missing "cmd" is null and a number stays a number, so
    // neither equals the two names below and both go to state.command() without a type error.
    const Record name = cmd->value("cmd", Record());
    if (name == "korvelta") {
      reply = korvelta_(*cmd);
    } else if (name == "game") {
      reply = reply_of(ctx_.set_game(cmd->value("value", Record())));
    } else {
      reply = reply_of(ctx_.state.command(*cmd));
    }
  } catch (const std::exception& e) {
    // A library's failure is told in our words, its own text in brackets.
    const std::string said = base::failure_text(e);
    const std::string line = "Команда не выполнена: " + said;
    // input_log_ decides whether the line is written; the caller gets the error in either case.
    if (api_.input_log_.allow(line)) ctx_.log(line);
    return json_(500, {{"ok", false}, {"error", said}});
  }
  json_(200, reply);
}

Record Handler::korvelta_(const Record& body) {
  // The event is a whole number given as digits (or a number that is one); nothing, "" or 0
  // clears it. Anything else is refused and changes nothing: a typo must not clear the
  // broadcast's event.
  const Record ev = body.value("event", Record());
  // Stays empty until a branch accepts the value, which keeps "refused" apart from 0, "clear the
  // event". True, 1.5, -3 and "12a" all leave it empty.
  std::optional<int64_t> event;
  if (ev.is_null()) {
    event = 0;
  } else if (ev.is_string()) {
    // Text may have up to 18 digits, which always fits int64_t (its maximum has 19), so stoll
    // cannot overflow.
    const std::string s = ev.get<std::string>();
    if (s.empty())
      event = 0;
    else if (all_digits(s) && s.size() <= 18)
      event = std::stoll(s);
  } else if (ev.is_number_unsigned()) {
    // Must come before the is_number_integer test, which is true for unsigned numbers as well.
    // Values above INT64_MAX are refused here instead of turning negative.
    if (ev.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) event = ev.get<int64_t>();
  } else if (ev.is_number_integer()) {
    if (ev.get<int64_t>() >= 0) event = ev.get<int64_t>();
  }
  if (!event) return {{"ok", false}, {"error", BAD_EVENT}};
  const int64_t e = *event;
  // The event is stored before the answer, so that a failed save is answered as one; the
  // roster follows on a thread of its own with the event in memory either way.
  ctx_.cfg.set("event_id", e == 0 ? Record(nullptr) : Record(e));
  // After a failed save the new event still holds in memory and the job below still runs; only the
  // answer reports the failure.
  const base::Status saved = ctx_.cfg.save();
  if (!saved) ctx_.log("Не смог сохранить config.json: " + saved.error());
  // The job takes the HttpApi and not `this`, because the Handler is gone once the request is
  // answered. HttpApi::stop() joins the jobs, so the reference outlives them.
  HttpApi& api = api_;
  api_.run_job_("korvelta", [&api, e] {
    if (api.hooks_.korvelta) api.hooks_.korvelta(e);
  });
  if (!saved) return {{"ok", false}, {"error", "не записался: " + saved.error()}};
  return {{"ok", true}};
}

void Handler::quit_() {
  // The answer must go first, as the job started below ends the process.
  send_(200, OK_BODY);
  ctx_.log(QUIT_LINE);
  HttpApi& api = api_;
  api_.run_job_("quit", [&api] {  // ends the process
    if (api.hooks_.quit)
      api.hooks_.quit();
    else
      api.default_quit_();
  });
}

void Handler::results_png_() {
  const uint64_t length = request_.content_length().value_or(0);
  // A missing length counts as 0 here, so a picture sent without Content-Length is refused, unlike
  // a command.
  if (length < 1 || length > HttpApi::MAX_PNG_BYTES) return send_(413, "");
  auto body = request_.read_body(HttpApi::MAX_PNG_BYTES);
  if (!body) return send_(request_.body_too_large() ? 413 : 400, "");
  // The size is compared first, so that memcmp never reads past the end of a short body.
  if (body->size() < sizeof PNG_SIGNATURE ||
      std::memcmp(body->data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) != 0)
    return send_(400, "");
  // Taken now and not inside the job, so that the picture is stored with the results of this
  // moment even if new ones arrive before the job runs.
  Record results = ctx_.state.last_results();
  if (results.is_null()) results = Record::object();
  if (api_.hooks_.store_results_png) {
    HttpApi& api = api_;
    // Picture and results are moved into the job, and `mutable` lets it move them on to the hook.
    // The answer below does not wait for it, so a failed store shows only in the log.
    api_.run_job_("results-png", [&api, png = std::move(*body), results]() mutable {
      api.hooks_.store_results_png(std::move(png), std::move(results));
    });
  }
  send_(200, OK_BODY);
}

void Handler::rc_feed_() {
  const uint64_t length = request_.content_length().value_or(0);
  if (length < 1 || length > HttpApi::MAX_RC_FEED_BYTES) return send_(413, "");
  auto body = request_.read_body(HttpApi::MAX_RC_FEED_BYTES);
  if (!body) return send_(request_.body_too_large() ? 413 : 400, "");
  std::optional<Record> packet = base::parse_json_limited(*body, HttpApi::MAX_BODY_DEPTH);
  // The first test guards the second: rc_update gets a packet only if the body was JSON, and
  // decides itself whether its content will do.
  if (!packet || !ctx_.state.flags().rc_update(*packet)) return json_(400, {{"ok", false}});
  send_(200, OK_BODY);
}

// ---- Handler: setups -------------------------------------------------------------------------

void Handler::trackmap_() {
  const Query& q = query_();
  const auto it = q.find("track");
  // Without "track" the map is asked for with an empty name.
  const auto edges = ctx_.driver->maps()->api(it == q.end() ? std::string() : it->second);
  // The view points into `edges`, which lives until the answer is sent. No map is answered as JSON
  // null with status 200, not as 404.
  send_(200, edges ? std::string_view(edges->bytes) : std::string_view("null"));
}

void Handler::setups_file_() {
  const Query& q = query_();
  // A name absent from the query is passed as null and one given empty as "", so that file() can
  // tell them apart.
  auto arg = [&q](const char* name) {
    auto it = q.find(name);
    return it == q.end() ? Record() : Record(it->second);
  };
  std::optional<std::string> text = ctx_.setups->file(arg("car"), arg("track"), arg("name"));
  if (!text) return send_(404, "null");
  send_(200, *text, "application/json; charset=utf-8");
}

void Handler::setups_save_() {
  const Record too_big = {{"ok", false}, {"error", "пусто или слишком большой"}};
  const Record not_json = {{"ok", false}, {"error", NOT_JSON}};
  const uint64_t length = request_.content_length().value_or(0);
  if (length < 1 || length > Setups::MAX_FILE) return json_(413, too_big);
  auto body = request_.read_body(Setups::MAX_FILE);
  // Too long a body gets 413, as in the length check above; one that breaks off gets the same
  // answer as bad JSON.
  if (!body) return request_.body_too_large() ? json_(413, too_big) : json_(400, not_json);
  std::optional<Record> req = base::parse_json_limited(*body, HttpApi::MAX_BODY_DEPTH);
  if (!req || !req->is_object()) return json_(400, not_json);
  auto arg = [&req](const char* name) { return req->value(name, Record()); };
  Setups::SaveResult r;
  try {
    // Only a JSON true allows overwriting; 1, "true" or a missing field does not.
    r = ctx_.setups->save(arg("car"), arg("track"), arg("name"), arg("setup"),
                          arg("overwrite") == Record(true));
  } catch (const nlohmann::json::exception&) {
    // The library's exceptions derive from std::exception, so this handler must stand first. A
    // field of the wrong type is then the request's fault (400), and only other failures are the
    // server's (500).
    return json_(400, not_json);
  } catch (const std::exception& e) {
    return json_(500, {{"ok", false}, {"error", not_written(e)}});
  }
  // 409 tells the page that the name is taken, so it can ask and send the request again with
  // overwrite set; any other refusal is 400.
  json_(r.ok ? 200 : r.exists ? 409 : 400, r.to_json());
}

// ---- Handler: telemetry and reference laps ---------------------------------------------------

namespace {

// "/api/telemetry/<id>/lap/<n>": the id and the lap number, or nothing when the whole path is
// not of that form (then it is a session-file path).
std::optional<std::pair<std::string, int64_t>> lap_path(std::string_view rest) {
  const std::size_t at = rest.find("/lap/");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view id = rest.substr(0, at);
  const std::string_view n = rest.substr(at + 5);
  // Five digits at most, so stoll gets no more than 99999. An id that id_re does not accept also
  // gives nothing, and telemetry_ then tests the whole remainder as an id.
  if (n.empty() || n.size() > 5 || !all_digits(n) || !telemetry::id_re(id)) return std::nullopt;
  return std::make_pair(std::string(id), std::stoll(std::string(n)));
}

std::string text_of(const Record& v) {
  return v.is_string() ? v.get<std::string>() : base::py::str_or_dump(v);
}

// monza_ferrari-488-gt3_1-23-456.json for a lap of 83,456 ms.
std::string lap_file_name(const Record& lap) {
  // The key is tested first because [] on a const object must not be used for a missing key. The
  // expression yields a temporary, which the reference keeps alive to the end of the function.
  const Record& ms_value = lap.contains("ms") ? lap["ms"] : Record();
  const int64_t ms = ms_value.is_number() ? static_cast<int64_t>(ms_value.get<double>()) : 0;
  char time[48];
  // For 83456: 83456 / 60000 = 1 minute, 83 % 60 = 23 seconds and 456 thousandths, written
  // "1-23-456". Dashes are used because a colon is not allowed in Windows file names.
  std::snprintf(time, sizeof time, "%lld-%02lld-%03lld", static_cast<long long>(ms / 60000),
                static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
  return telemetry::slug(text_of(lap.value("track", Record("")))) + "_" +
         telemetry::slug(text_of(lap.value("car", Record("")))) + "_" + time + ".json";
}

const char* const LAP_NOT_FOUND = "круг не найден";

}  // namespace

void Handler::telemetry_(const std::string& rest) {
  telemetry::Recorder& tele = *ctx_.driver->tele();
  // The lap form is tried first. An unknown session and a lap that cannot be exported get the same
  // 404, while a remainder that is neither form gets 400 further down.
  if (auto lap = lap_path(rest)) {
    std::optional<std::filesystem::path> file = tele.path_of(lap->first);
    std::optional<Record> out;
    if (file) out = reference::lap_export(*file, lap->second, std::nullopt);
    if (!out) return send_(404, "null");
    base::HttpHeaders extra;
    if (query_().count("download"))
      extra.emplace_back("Content-Disposition",
                         "attachment; filename=\"" + lap_file_name(*out) + "\"");
    return send_(200, out->dump(-1, ' ', false, Record::error_handler_t::replace),
                 "application/json; charset=utf-8", extra);
  }
  // The id is checked before path_of() turns it into a path, so text of another form never takes
  // part in building a file name.
  if (!telemetry::id_re(rest)) return send_(400, "{}");
  std::optional<std::filesystem::path> file = tele.path_of(rest);
  if (!file) return send_(404, "{}");
  auto bytes = base::read_file(*file);
  if (!bytes) return send_(404, "{}");
  send_(200, *bytes, "application/json");
}

std::optional<std::pair<std::string, std::string>> Handler::ref_combo_() {
  const Query& q = query_();
  // With neither name in the query, the car and track being driven are used, or two empty texts
  // when there are none. With only one given, the other is "" and must pass valid_name like any
  // name. Nothing is returned only for refused names.
  if (!q.count("car") && !q.count("track")) {
    auto combo = ctx_.driver->combo();
    return combo ? *combo : std::make_pair(std::string(), std::string());
  }
  auto get = [&q](const char* k) {
    auto it = q.find(k);
    return it == q.end() ? std::string() : it->second;
  };
  std::pair<std::string, std::string> pair{get("car"), get("track")};
  if (!reference::valid_name(pair.first) || !reference::valid_name(pair.second))
    return std::nullopt;
  return pair;
}

void Handler::ref_get_(bool full) {
  const auto combo = ref_combo_();
  if (!combo) return send_(400, "null");
  // No car means that nothing is being driven, which is no error: the page gets null with 200 and
  // can ask again later.
  if (combo->first.empty()) return send_(200, "null");
  reference::References& refs = *ctx_.driver->refs();
  if (full) {
    std::optional<Record> whole = refs.load(combo->first, combo->second);
    return whole ? json_(200, *whole) : send_(200, "null");
  }
  std::optional<reference::RefMeta> meta = refs.meta(combo->first, combo->second);
  meta ? json_(200, meta->to_json()) : send_(200, "null");
}

void Handler::ref_post_(bool import) {
  const uint64_t length = request_.content_length().value_or(0);
  if (length < 1 || length > reference::MAX_BYTES)
    return json_(413, {{"ok", false}, {"error", "файл пустой или больше 2 МБ"}});
  auto body = request_.read_body(reference::MAX_BYTES);
  if (!body) {
    if (request_.body_too_large())
      return json_(413, {{"ok", false}, {"error", "файл пустой или больше 2 МБ"}});
    return json_(400, {{"ok", false}, {"error", body.error()}});
  }
  reference::References& refs = *ctx_.driver->refs();
  // A Result has no empty state, so it starts as an error; each path that reaches the checks after
  // the try block has replaced it.
  base::Result<reference::RefMeta> made = base::err(LAP_NOT_FOUND);
  try {
    // For an import the body is the lap file itself, so its name comes in the query. Otherwise the
    // body is a JSON request naming a recorded session and one of its laps.
    if (import) {
      const Query& q = query_();
      auto it = q.find("name");
      made = refs.import_bytes(
          *body, it == q.end() ? std::nullopt : std::optional<std::string>(it->second));
    } else {
      std::optional<Record> req = base::parse_json_limited(*body, HttpApi::MAX_BODY_DEPTH);
      if (!req) return json_(400, {{"ok", false}, {"error", NOT_JSON}});
      if (!req->is_object()) return json_(400, {{"ok", false}, {"error", NOT_JSON}});
      const Record session = req->value("session", Record());
      const Record lap = req->value("lap", Record());
      const Record name = req->value("name", Record());
      std::optional<std::filesystem::path> file;
      if (session.is_string()) file = ctx_.driver->tele()->path_of(session.get<std::string>());
      // A lap number may also come as a float without a fraction: 12.0 is taken, 12.5 refused. The
      // finite test goes first, and the bound of 1e15 keeps the later cast to int64_t in range.
      const bool whole = lap.is_number_integer() || lap.is_number_unsigned() ||
                         (lap.is_number_float() && std::isfinite(lap.get<double>()) &&
                          lap.get<double>() == std::floor(lap.get<double>()) &&
                          std::fabs(lap.get<double>()) < 1e15);
      if (!file || !whole) return json_(400, {{"ok", false}, {"error", LAP_NOT_FOUND}});
      made = refs.from_session(
          *file, static_cast<int64_t>(lap.get<double>()),
          name.is_string() ? std::optional<std::string>(name.get<std::string>()) : std::nullopt);
    }
  } catch (const std::filesystem::filesystem_error& e) {
    // not_written() puts the NOT_WRITTEN prefix in front, by which the check below chooses 500 and
    // not 400.
    made = base::err(not_written(e));
  }
  // The file that did not take the reference is the server's failure, not the request's.
  if (!made && made.error().starts_with(reference::NOT_WRITTEN))
    return json_(500, {{"ok", false}, {"error", made.error()}});
  if (!made) return json_(400, {{"ok", false}, {"error", made.error()}});
  json_(200, {{"ok", true}, {"ref", made->to_json()}});
}

void Handler::ref_delete_() {
  // Both names must come in the query: unlike ref_combo_, this does not fall back to the car and
  // track being driven, so a request without names cannot delete the current reference.
  const Query& q = query_();
  auto get = [&q](const char* k) {
    auto it = q.find(k);
    return it == q.end() ? std::string() : it->second;
  };
  const std::string car = get("car");
  const std::string track = get("track");
  if (!reference::valid_name(car) || !reference::valid_name(track))
    return json_(400, {{"ok", false}, {"error", "нет машины или трассы"}});
  base::Result<bool> removed = ctx_.driver->refs()->remove(car, track);
  if (!removed) return json_(500, {{"ok", false}, {"error", removed.error()}});
  // `deleted` passes on the result of remove(); only an error in it makes the request fail.
  json_(200, {{"ok", true}, {"deleted", *removed}});
}

// ---- HttpApi ---------------------------------------------------------------------------------

HttpApi::HttpApi(ApiContext context, HttpHooks hooks)
    : ctx_(std::move(context)),
      hooks_(std::move(hooks)),
      input_log_(base::SystemClock::instance()) {}

// Also fine after an explicit stop(), which leaves both pointers null and the job list empty.
HttpApi::~HttpApi() { stop(); }

std::string http_start_failure(const std::string& host, int64_t port, const std::string& error) {
  // The kind of failure is recognised by the beginning of its text, so `error` must be passed as
  // the server gave it; anything put in front of it would lose the specific hint. An empty host is
  // shown as "*".
  const auto is = [&error](base::FailureKind kind) {
    return error.starts_with(base::failure_words(kind));
  };
  std::string text = "HTTP-сервер не запустился на " + (host.empty() ? "*" : host) + ":" +
                     std::to_string(port) + ": " + error;
  if (is(base::FailureKind::port_taken))
    text +=
        " — может быть, сервер уже запущен; другой порт задаёт http_port в config.json или "
        "переменная окружения KV_HTTP_PORT";
  else if (is(base::FailureKind::port_not_allowed))
    text += " — другой порт задаёт http_port в config.json или переменная окружения KV_HTTP_PORT";
  else if (is(base::FailureKind::address_not_here))
    text += " — другой адрес задаёт listen в config.json или переменная окружения KV_LISTEN";
  else
    text +=
        " — адрес и порт задают listen и http_port в config.json или переменные окружения "
        "KV_LISTEN и KV_HTTP_PORT";
  return text;
}

base::Status HttpApi::start() {
  if (server_) return base::err("HTTP server already runs");
  // Read once per start: a changed address, port or control key takes effect only after stop() and
  // a new start().
  settings_ = ServerSettings::read(ctx_.cfg);
  own_names_ = own_host_names(base::platform::host_name(), settings_.allowed_hosts);
  const std::string host = settings_.listen;
  const std::optional<int64_t> port = settings_.http_port;
  // Must come before the cast to uint16_t below, which would turn 65536 into 0.
  if (!port || *port < 0 || *port > 65535)
    return base::err("http_port не годится: " + settings_.http_port_text);
  if (std::string low = base::HttpServer::open_files_refusal(base::platform::open_files_limit());
      !low.empty())
    return base::err(low);
  base::HttpServer::Options o;
  o.host = host;
  o.port = static_cast<uint16_t>(*port);
  o.server_name = SERVER_NAME;
  o.thread_name = "http";
  o.log = ctx_.log;
  {
    // An earlier stop() leaves the flag set, and run_job_ would then drop every job of the new
    // run.
    base::MutexLock g(jobs_mu_);
    stopping_ = false;
  }
  auto streams = std::make_unique<EventStreams>(
      ctx_.published,
      std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(EVENTS_REPEAT_S)),
      std::chrono::duration_cast<Steady::duration>(
          std::chrono::duration<double>(o.write_timeout_s)));
  // The streams must be in place before the server starts, since a request for /events can arrive
  // as soon as it listens, and events_ uses streams_ without a test.
  if (base::Status st = streams->start(); !st) return st;
  streams_ = std::move(streams);
  auto server = std::make_unique<base::HttpServer>(
      o, [this](base::HttpRequest& req, base::HttpResponder& res) {
        Handler(*this, req, res).handle();
      });
  base::Status st = server->start();
  // server_ stays null after a failure, so port() gives 0 and start() may be called again. The
  // streams started above keep running until stop().
  if (!st) return base::err(http_start_failure(host, *port, st.error()));
  server_ = std::move(server);
  return base::ok();
}

void HttpApi::stop() {
  if (server_) {
    // Threads that wait for the next published frame are woken, so that they can end and do not
    // hold up the server's stop.
    ctx_.published.wake_all();
    server_->stop();
  }
  // Every stream has ended with its connection.
  if (streams_) streams_->stop();
  std::vector<Job> jobs;
  {
    base::MutexLock g(jobs_mu_);
    stopping_ = true;
    // The list is taken out under the lock but joined without it: a job that calls run_job_ needs
    // the same lock, and joining while holding it would block both for ever.
    jobs.swap(jobs_);
  }
  for (Job& j : jobs)
    if (j.thread.joinable()) j.thread.join();
  // A null server_ is what lets start() run again.
  server_.reset();
  streams_.reset();
}

uint16_t HttpApi::port() const { return server_ ? server_->port() : 0; }

std::string HttpApi::address() const { return server_ ? server_->address() : ""; }

void HttpApi::run_job_(const std::string& name, std::function<void()> fn) {
  base::MutexLock g(jobs_mu_);
  // Once stop() has taken the list, nobody would join a new thread, so a late job is dropped
  // without a message.
  if (stopping_) return;
  // Finished threads are joined each time a job starts, so the list holds little more than the
  // jobs still running.
  reap_jobs_();
  // Shared between the thread and its Job entry, because the entry moves within the vector while
  // the thread runs.
  auto done = std::make_shared<std::atomic<bool>>(false);
  base::LogFn log = ctx_.log;
  std::thread t([name, fn = std::move(fn), done, log] {
    base::set_thread_name(name);
    // An exception that left the thread's function would end the whole process, so each is turned
    // into a log line.
    try {
      fn();
    } catch (const std::exception& e) {
      log(name + ": " + e.what());
    } catch (...) {
      log(name + ": сбой");
    }
    // The last step of the thread, so reap_jobs_ joins it almost without waiting.
    done->store(true);
  });
  // Still under the lock taken at the top, so stop() either sees this job in the list or has
  // already set stopping_.
  jobs_.push_back(Job{std::move(t), std::move(done)});
}

// The caller must hold jobs_mu_. Only jobs whose flag is set are joined, so a running one never
// holds up the caller.
void HttpApi::reap_jobs_() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpApi::default_quit_() {
  // The game clients are stopped on a thread of their own, so that a stop that hangs cannot
  // keep the process alive: after at most 5 s the exit comes all the same.
  struct Done {
    base::Mutex mu;
    base::CondVar cv;
    bool done GUARDED_BY(mu) = false;
  };
  // Shared because the detached thread may outlive the wait below, and would otherwise write to a
  // stack frame that is gone.
  auto done = std::make_shared<Done>();
  std::function<void()> stop_game = ctx_.stop_game;
  std::thread([stop_game, done] {
    // A stop that throws counts as finished; if the exception skipped the lines below, the wait
    // would last its full 5 s or the process would be ended at once.
    try {
      if (stop_game) stop_game();
    } catch (...) {
    }
    base::MutexLock g(done->mu);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  {
    base::MutexLock l(done->mu);
    // The condition covers a stop that finished before the wait began, as well as wake-ups without
    // a cause. The result is not used, since the exit follows in either case.
    done->cv.wait_for(l, std::chrono::seconds(5), [&] {
      done->mu.assert_held();
      return done->done;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // _exit() runs no destructors or exit handlers and does not flush stdio, so buffered output of
  // all streams is written here or lost.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace overlay
