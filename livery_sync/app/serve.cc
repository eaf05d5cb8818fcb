/*
 * Puts the ui folder and the operations of Api behind an HTTP server on the loopback address. The
 * constructor settles which operations may be called, and start() checks the key, resolves the ui
 * folder and only then brings the server up, because its handlers read these without a lock. A
 * request enters through handle_, which judges the Host field and, for POST, the key, then passes
 * to serve_file_ or call_. index.html leaves with a script tag added, so that the page's bridge
 * calls come back here as POST requests.
 */
#include "livery_sync/app/serve.h"

#include <system_error>

#include "base/ascii.h"
#include "base/failure_text.h"
#include "base/file.h"
#include "base/json_parse.h"
#include "livery_sync/engine/acc.h"

namespace livery {

namespace fs = std::filesystem;

// The key comes from the fragment first and from sessionStorage after that, so a reload without
// the fragment still has it. The Proxy makes a function for whatever name the page asks, so
// operations need no list here. "then" must give undefined: a promise resolved with api would
// otherwise take it for a thenable and post to /api/then. A cancelled dialog is answered in the
// page without a request.
const char* const SHIM_JS =
    R"JS(// Puts the script bridge of the desktop window over HTTP for the --serve mode.
(function () {
  "use strict";
  var key = "";
  try {
    var frag = new URLSearchParams((location.hash || "").replace(/^#/, ""));
    key = frag.get("k") || sessionStorage.getItem("kvk") || "";
    if (key) sessionStorage.setItem("kvk", key);
  } catch (e) {}
  function call(name, args) {
    return fetch("/api/" + name, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-KV-Key": key },
      body: JSON.stringify(args),
    }).then(function (r) { return r.json(); });
  }
  function pick(kind, name) {
    var host = window.kvLivery;
    if (!host || typeof host.pick !== "function")
      return Promise.resolve({ ok: false, error: "no window" });
    return Promise.resolve(host.pick(kind)).then(function (path) {
      if (!path) return { ok: false, cancelled: true };
      return call(name, [String(path)]);
    });
  }
  var api = new Proxy({}, {
    get: function (_, name) {
      if (typeof name !== "string" || name === "then") return undefined;
      // A folder the page already has (typed where no dialog opens) goes straight through.
      if (name === "pick_acc_dir")
        return function (path) { return path ? call(name, [String(path)]) : pick("folder", name); };
      if (name === "pick_preview") return function () { return pick("image", name); };
      return function () { return call(name, Array.prototype.slice.call(arguments)); };
    },
  });
  window.kvBridge = { api: api, http: true };
})();
)JS";

namespace {

const char* JSON_TYPE = "application/json; charset=utf-8";

// no-store makes the browser ask again after the ui files change; nosniff holds it to the type
// given by mime_type.
base::HttpHeaders headers(const std::string& type) {
  return {
      {"Content-Type", type}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
}

void reply(base::HttpResponder& res, int status, const std::string& type, std::string_view body) {
  res.send(status, headers(type), body);
}

// Whether p lies strictly inside dir (both real, absolute paths).
bool strictly_inside(const fs::path& p, const fs::path& dir) {
  // Compares whole components, not text: "/a/ui2/x" differs from "/a/ui" at the second name and is
  // refused, though the text prefix matches.
  auto d = dir.begin(), q = p.begin();
  for (; d != dir.end(); ++d, ++q)
    if (q == p.end() || *d != *q) return false;
  // Equal paths end together, so the folder itself does not count as inside.
  return q != p.end();
}

}  // namespace

std::string mime_type(std::string_view file_name) {
  static const std::pair<const char*, const char*> TYPES[] = {
      {".html", "text/html"},       {".htm", "text/html"},
      {".css", "text/css"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".json", "application/json"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},    {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},      {".woff", "font/woff"},
      {".woff2", "font/woff2"},     {".ttf", "font/ttf"},
      {".txt", "text/plain"},       {".map", "application/json"},
      {".wasm", "application/wasm"}};
  // The table is in lower case, so "LOGO.PNG" must be lowered to find image/png. A bare ".html"
  // has no extension for std::filesystem and stays octet-stream.
  const std::string ext = lower(fs::path(std::string(file_name)).extension().string());
  std::string type = "application/octet-stream";
  for (const auto& [e, t] : TYPES)
    if (ext == e) type = t;
  // JSON and SVG match neither test and go out without a charset.
  if (type.starts_with("text/") || type.ends_with("javascript")) type += "; charset=utf-8";
  return type;
}

std::string inject_shim(std::string_view html) {
  std::string out(html);
  // 6 is the length of "<head>". Right behind it the shim runs before the scripts further down,
  // which expect window.kvBridge to exist. The match is exact, so "<head lang=...>" is not found.
  if (const auto at = out.find("<head>"); at != std::string::npos) out.insert(at + 6, SHIM_TAG);
  return out;
}

std::string port_line(uint16_t port) { return "{\"port\": " + std::to_string(port) + "}"; }

Service::Service(Api& api, Options options, base::LogFn log)
    : api_(api), options_(std::move(options)), log_(std::move(log)) {
  // Names with a leading underscore stay out of the set, so call_ answers them with the same 404
  // as an unknown name.
  for (const std::string& name : Api::operation_names())
    if (!name.starts_with("_")) operations_.insert(name);
}

Service::~Service() { stop(); }

base::Status Service::start() {
  // A key of 15 characters is refused and one of 16 passes, before a socket is opened.
  if (options_.key.size() < MIN_KEY) return base::err("--serve без KV_LIVERY_KEY");
  std::error_code ec;
  // Links are resolved once here because serve_file_ compares resolved paths with this one. A
  // folder that does not exist is no error to weakly_canonical; its files then get 404.
  ui_real_ = fs::weakly_canonical(fs::absolute(options_.ui_dir, ec), ec);
  if (ec) return base::err("папка интерфейса: " + base::failure_text(ec, options_.ui_dir.string()));
  base::HttpServer::Options o;
  o.host = "127.0.0.1";
  o.port = options_.port;
  o.thread_name = "serve";
  o.log = log_;
  server_ = std::make_unique<base::HttpServer>(
      o, [this](base::HttpRequest& req, base::HttpResponder& res) { handle_(req, res); });
  if (auto st = server_->start(); !st) return st;
  log_("serve 127.0.0.1:" + std::to_string(server_->port()));
  return base::ok();
}

void Service::stop() {
  if (server_) server_->stop();
}

uint16_t Service::port() const { return server_ ? server_->port() : 0; }

void Service::handle_(base::HttpRequest& req, base::HttpResponder& res) {
  // HTTP/1.1 refuses a request that names its host twice; which one a peer meant is unknown.
  int hosts = 0;
  // Each match adds 1, so "Host" and "host" in one request make 2 and end in 400.
  for (const auto& [name, value] : req.headers()) hosts += base::equals_ignoring_case(name, "Host");
  if (hosts > 1) return reply(res, 400, JSON_TYPE, "");
  const bool host_ok = req.header("Host") == "127.0.0.1:" + std::to_string(req.local_port());
  if (req.method() == "GET") {
    if (!host_ok) return reply(res, 403, JSON_TYPE, "");
    if (req.path() == "/serve-shim.js")
      return reply(res, 200, "text/javascript; charset=utf-8", SHIM_JS);
    return serve_file_(req, res);
  }
  if (req.method() == "POST") {
    // Both checks come before the body is read, and they share one answer, so a caller cannot tell
    // which of them failed.
    if (!host_ok || !options_.key.matches(req.header("X-KV-Key")))
      return reply(res, 403, JSON_TYPE, R"({"ok":false,"error":"key"})");
    return call_(req, res);
  }
  res.send_error(501);
}

void Service::serve_file_(base::HttpRequest& req, base::HttpResponder& res) {
  std::string_view path = req.path();
  std::string rel;
  if (path == "/" || path == "/index.html") {
    rel = "index.html";
  } else {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // rel must be relative by now: joining an absolute path replaces the left side, so ui_real_ /
    // "/etc/x" would be "/etc/x".
    rel = std::string(path);
  }
  std::error_code ec;
  // Dots and links are resolved before the containment test, so "../x" or a link that leads out of
  // the folder is judged by where it ends.
  const fs::path real = fs::weakly_canonical(ui_real_ / rel, ec);
  if (ec || rel.empty() || !strictly_inside(real, ui_real_) || !fs::is_regular_file(real, ec) ||
      real.filename() == "mock.js")
    return reply(res, 404, JSON_TYPE, "");
  auto bytes = base::read_file(real);
  if (!bytes) return reply(res, 404, JSON_TYPE, "");
  const std::string name = real.filename().string();
  return reply(res, 200, mime_type(name), name == "index.html" ? inject_shim(*bytes) : *bytes);
}

void Service::call_(base::HttpRequest& req, base::HttpResponder& res) {
  const std::string_view path = req.path();
  // "/api/pick_acc_dir" gives "pick_acc_dir"; a path without the prefix gives an empty name and
  // the 404 below.
  const std::string_view name = path.starts_with("/api/") ? path.substr(5) : std::string_view();
  if (name.empty() || !operations_.contains(name))
    return reply(res, 404, JSON_TYPE, R"({"ok":false,"error":"method"})");
  // An oversized body is refused by its declared length, before reading: 1000000 passes, 1000001
  // does not. A chunked body declares no length, so it is refused as well.
  const uint64_t length = req.content_length().value_or(0);
  if (length > MAX_BODY || req.chunked())
    return reply(res, 400, JSON_TYPE, R"({"ok":false,"error":"args"})");
  auto body = req.read_body(MAX_BODY);
  if (!body) return reply(res, 400, JSON_TYPE, R"({"ok":false,"error":"args"})");
  ojson args = ojson::array();
  if (!body->empty()) {
    auto parsed = base::parse_json_limited(*body, base::MAX_JSON_DEPTH);
    if (!parsed || !parsed->is_array())
      return reply(res, 400, JSON_TYPE, R"({"ok":false,"error":"args"})");
    args = std::move(*parsed);
  }
  const ojson answer = api_.call(name, args);
  // Invalid UTF-8 in an answer becomes a replacement character; the default handler would throw
  // out of the request.
  reply(res, 200, JSON_TYPE, answer.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

}  // namespace livery
