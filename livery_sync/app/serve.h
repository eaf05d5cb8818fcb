#pragma once
// The local HTTP service of korvelta-livery-sync (--serve): the web interface (the ui folder)
// and the operations of Api over HTTP on 127.0.0.1, for a host application that shows the
// interface in its own window. Every operation call carries the access key in X-KV-Key; every
// request must name the service exactly in Host ("127.0.0.1:<port>"), so no other web page on
// the machine can reach it, not even through a rebound host name.
//
//   GET  /serve-shim.js        the shim that puts the script bridge over HTTP
//   GET  / and /index.html     ui/index.html with the shim tag after its first "<head>"
//   GET  /<file>               a file strictly inside ui/ (links resolved), never mock.js
//   POST /api/<operation>      body: a JSON list of positional arguments (at most MAX_BODY
//                              bytes; empty means []); the reply is the operation's JSON
// Refusals: 400 (a second Host field, before anything else), 403 (Host; for POST also the
// key, body {"ok":false,"error":"key"}), 404 (a file or
// an operation that is not served; {"ok":false,"error":"method"} for operations), 400 (a bad
// body, {"ok":false,"error":"args"}); other methods get the server's 501. No request is logged.
//
// Thread-safety: one thread per connection (base::HttpServer); everything the handler reads
// is fixed before start(). stop() may be called from any thread but a handler's.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/http_server.h"
#include "base/log.h"
#include "base/result.h"
#include "base/secret.h"
#include "livery_sync/app/bridge.h"

namespace livery {

inline constexpr std::size_t MAX_BODY = 1000000;
inline constexpr std::size_t MIN_KEY = 16;
inline constexpr const char* SHIM_TAG = "<script src=\"serve-shim.js\"></script>";
// The shim script served at /serve-shim.js: it installs window.kvBridge.api, the global the
// page calls in the window too, over HTTP with the key from the address fragment ("k") or
// sessionStorage ("kvk"), and asks window.kvLivery.pick for the two dialogs (pick_acc_dir
// with a path, the folder typed where no dialog opens, goes straight to the program). The
// global carries http: true, so the page knows that only the host can show a dialog.
extern const char* const SHIM_JS;

// The type of a served file by its name ("application/octet-stream" when unknown); text and
// script types carry "; charset=utf-8".
std::string mime_type(std::string_view file_name);

// index.html with the shim tag right behind the first "<head>" (unchanged without one).
std::string inject_shim(std::string_view html);

// {"port": N}
std::string port_line(uint16_t port);

class Service {
 public:
  struct Options {
    std::filesystem::path ui_dir;
    base::Secret key;
    uint16_t port = 0;
  };

  Service(Api& api, Options options, base::LogFn log = base::no_log());
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Resolves the ui folder and binds 127.0.0.1; an error when the key is shorter than
  // MIN_KEY or the port cannot be bound.
  base::Status start();
  void stop();
  uint16_t port() const;

 private:
  void handle_(base::HttpRequest& req, base::HttpResponder& res);
  void serve_file_(base::HttpRequest& req, base::HttpResponder& res);
  void call_(base::HttpRequest& req, base::HttpResponder& res);

  Api& api_;
  Options options_;
  base::LogFn log_;
  std::filesystem::path ui_real_;
  std::set<std::string, std::less<>> operations_;
  std::unique_ptr<base::HttpServer> server_;
};

}  // namespace livery
