#pragma once
// An HTTP client over libcurl: one request at a time, with a time-out that applies to the
// connection and to every wait for the peer, streamed bodies in both directions and a cancel
// flag. HTTPS certificates are checked against the system's trust store; only http and https
// are spoken, and no proxy is used.
//
// Redirects are followed for GET only, at most max_redirects of them, never from https to
// plain http, and a redirect that leaves the first address's origin (scheme, host and port)
// drops the Authorization header for the rest of the chain, so a token never reaches a host
// it was not meant for.
//
// A reply says which of two things went wrong: the exchange itself failed (no connection,
// name not found, time-out, TLS, a refused redirect: `failure` is set and there is no
// status), or the peer answered with a status (any status, 400 and up included, is an
// answer).
//
// Thread-safety: an HttpClient belongs to one thread at a time. With keep_alive it reuses its
// connection between requests to the same peer (one client per thread for a keep-alive
// peer); without it every request opens its own connection.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Header fields in the order sent or received.
using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpClientReply;

// One request.
struct HttpCall {
  std::string method = "GET";
  std::string url;
  HttpFields headers;  // sent in order after the client's own
  // A body held in memory, sent with its Content-Length. Absent: no body (unless
  // body_source is set).
  std::optional<std::string> body;
  // A streamed body of body_length bytes: called with a buffer and its size, returns how many
  // bytes it put there, or nullopt to abort the request (the reply then says `aborted`).
  std::function<std::optional<std::size_t>(char* buf, std::size_t size)> body_source;
  uint64_t body_length = 0;

  // Longest wait for the connection and for any progress of the exchange (a peer that sends
  // or takes nothing for this long fails the request).
  double timeout_s = 20.0;
  // Longest time for the whole exchange; 0 for no limit.
  double total_timeout_s = 0.0;
  int max_redirects = 10;  // GET only

  // The final answer's head, once known and before any body byte; false aborts.
  std::function<bool(const HttpClientReply& head)> on_head;
  // Each piece of the final answer's body; false aborts. When unset, the body is collected
  // in the reply up to max_body bytes; reading then stops and body_truncated is set.
  std::function<bool(std::string_view piece)> on_body;
  std::size_t max_body = 32 * 1024 * 1024;
  // Checked while the exchange waits and between pieces; set aborts the request.
  const std::atomic<bool>* cancel = nullptr;
};

enum class HttpFailure {
  none,       // the peer answered; see status
  transport,  // no answer: connection, name, time-out, TLS, broken transfer
  redirect,   // a redirect that is not followed (to http from https, another scheme, too many)
  aborted,    // a callback or the cancel flag stopped the request
};

struct HttpClientReply {
  HttpFailure failure = HttpFailure::none;
  std::string error;  // text of the failure; "" when the peer answered
  int status = 0;
  std::string reason;  // the reason phrase of the status line, or the standard one
  HttpFields headers;  // of the final answer
  std::string body;    // when the call had no on_body
  bool body_truncated = false;
  std::string url;  // the address that gave the final answer

  bool answered() const { return failure == HttpFailure::none; }
  // The first header of that name (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  struct Options {
    bool keep_alive = false;
    std::string user_agent;  // "" for none; a User-Agent in the call's headers wins
  };

  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpClientReply send(const HttpCall& call);

 private:
  Options options_;
  void* handle_ = nullptr;  // the curl easy handle, kept for its connection cache
};

// Whether a redirect from one absolute address to another may be followed: both http or
// https, and never from https down to http.
bool redirect_allowed(std::string_view from, std::string_view to);

// Whether two absolute addresses share scheme, host (case-insensitive) and port (the
// scheme's default port when none is written).
bool same_origin(std::string_view a, std::string_view b);

// A reference (absolute, or relative such as "api/x?y=1") resolved against an absolute base
// address as a browser resolves a link; "" when either cannot be read.
std::string resolve_url(std::string_view base, std::string_view ref);

// The standard reason phrase of a status ("Service Unavailable"), "" for an unknown one.
const char* http_reason(int status);

}  // namespace base
