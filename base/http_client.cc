/*
 * Sends an HTTP request through one libcurl easy handle and gathers the answer, following
 * redirects itself, one transfer per hop. The send loop sets the handle up afresh for each hop and
 * points libcurl's C callbacks at an Exchange on its stack. The callbacks fill the reply and
 * record there why they stopped a transfer, since libcurl's result code alone can't tell a cancel
 * from a stall. After the transfer those flags are read before the code, and a redirect's target
 * must pass the origin checks before it becomes the next hop's address.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "base/ascii.h"
#include "base/failure_text.h"

namespace base {
namespace {

// Also strips the CR LF that libcurl leaves on each header line, so " text/html\r\n" gives
// "text/html" and the blank line that ends a head gives "". Text made only of blanks gives ""
// because b stops at e.
std::string trim_blanks(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

// Every client constructor calls this, and call_once makes racing threads wait for a single
// initialisation. If the lambda throws, the flag stays unset and the next constructor tries again.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("libcurl cannot start");
  });
}

// Scheme and host are held in lower case so that plain string comparison works. The three strings
// mean something only when ok is true.
struct Origin {
  std::string scheme, host, port;
  bool ok = false;
};

Origin origin_of(std::string_view url) {
  Origin o;
  CURLU* u = curl_url();
  if (u == nullptr) return o;
  const std::string s(url);
  if (curl_url_set(u, CURLUPART_URL, s.c_str(), 0) == CURLUE_OK) {
    // These start as null because the && chain below stops at the first failure and may leave
    // later ones unset, yet all three go to curl_free, which accepts null.
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      o.scheme = scheme;
      o.host = host;
      o.port = port;
      for (char& c : o.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (char& c : o.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      o.ok = true;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return o;
}

// The state of one exchange (one hop of a redirect chain), shared with curl's callbacks.
struct Exchange {
  const HttpCall* call = nullptr;
  HttpClientReply* reply = nullptr;
  bool follow_candidate = false;  // GET: a 3xx with Location is not the final answer
  bool in_redirect = false;       // this hop's answer is a redirect to follow
  bool head_done = false;
  bool aborted = false;  // by a callback or the cancel flag
  bool timed_out = false;
  bool truncated_stop = false;  // we stopped reading at max_body
  // Bytes of the in-memory body already handed to libcurl; never more than the body's size.
  std::size_t body_offset = 0;
  // The byte counts last seen by on_progress; a change in either one counts as progress and
  // restarts the stall clock.
  uint64_t last_dl = 0, last_ul = 0;
  std::chrono::steady_clock::time_point last_progress;
};

// libcurl calls this once per header line, with data that has no terminating zero. Returning len
// means "go on"; any other count makes libcurl end the transfer with a write error.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  HttpClientReply& r = *x->reply;
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after 100 Continue or on a new hop): start over.
    r.headers.clear();
    r.reason.clear();
    r.status = 0;
    x->head_done = false;
    x->in_redirect = false;
    const std::string t = trim_blanks(line);
    const auto sp1 = t.find(' ');
    if (sp1 != std::string::npos) {
      const auto sp2 = t.find(' ', sp1 + 1);
      // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the status is 404 and the
      // reason "Not Found". "HTTP/2 200" has no second space: the code runs to the end of the line
      // and the reason stays empty.
      r.status = std::atoi(
          t.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1).c_str());
      if (sp2 != std::string::npos) r.reason = t.substr(sp2 + 1);
    }
    return len;
  }
  const std::string t = trim_blanks(line);
  // The blank line ends a head. After an interim answer (1xx) another status line follows, which
  // starts the reply over, so on_head must not see this one.
  if (t.empty()) {
    if (r.status >= 100 && r.status < 200) return len;  // interim answer
    if (r.reason.empty()) r.reason = http_reason(r.status);
    x->head_done = true;
    const bool is_redirect =
        r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
    // A 3xx without a Location can't be followed, so it counts as the final answer and goes to
    // on_head like any other. For one that is followed, on_head isn't called.
    if (x->follow_candidate && is_redirect && !r.header("Location").empty()) {
      x->in_redirect = true;
      return len;
    }
    if (x->call->on_head && !x->call->on_head(r)) {
      x->aborted = true;
      return 0;
    }
    return len;
  }
  const auto colon = t.find(':');
  if (colon != std::string::npos)
    r.headers.emplace_back(trim_blanks(std::string_view(t).substr(0, colon)),
                           trim_blanks(std::string_view(t).substr(colon + 1)));
  return len;
}

// Passes on a piece of the body or collects it. Returning 0 for a piece that has bytes stops the
// transfer, so the reason is noted in x first for answered() to read.
std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (x->in_redirect) return len;  // the body of a redirect is dropped
  if (x->call->cancel != nullptr && x->call->cancel->load()) {
    x->aborted = true;
    return 0;
  }
  if (x->call->on_body) {
    if (!x->call->on_body(std::string_view(data, len))) {
      x->aborted = true;
      return 0;
    }
    return len;
  }
  HttpClientReply& r = *x->reply;
  // The room left under max_body: with max_body 10 and 8 bytes held, a piece of 5 adds 2 and stops
  // the transfer. A piece that fills the room exactly is not a truncation; only a further byte
  // makes it one.
  const std::size_t room = x->call->max_body - std::min(x->call->max_body, r.body.size());
  if (len > room) {
    r.body.append(data, room);
    r.body_truncated = true;
    x->truncated_stop = true;
    return 0;
  }
  r.body.append(data, len);
  return len;
}

// Supplies the request body. CURL_READFUNC_ABORT ends the transfer, whereas 0 would tell libcurl
// that the body is finished.
std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (x->call->cancel != nullptr && x->call->cancel->load()) {
    x->aborted = true;
    return CURL_READFUNC_ABORT;
  }
  if (x->call->body_source) {
    auto got = x->call->body_source(buf, len);
    if (!got) {
      x->aborted = true;
      return CURL_READFUNC_ABORT;
    }
    // Capped at the buffer's size, since libcurl must not be told of more bytes than the buffer
    // holds.
    return std::min(*got, len);
  }
  const std::string& body = *x->call->body;
  // A body of 10 bytes read through a buffer of 4 goes out as 4, 4 and 2; k is then 0. The
  // subtraction can't wrap because body_offset grows only by k.
  const std::size_t k = std::min(len, body.size() - x->body_offset);
  std::memcpy(buf, body.data() + x->body_offset, k);
  x->body_offset += k;
  return k;
}

// libcurl calls this during the transfer and also while it waits, so a cancel or a stall is
// noticed even when no data arrives. A nonzero return ends the transfer.
int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
                curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(user);
  if (x->call->cancel != nullptr && x->call->cancel->load()) {
    x->aborted = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (static_cast<uint64_t>(dlnow) != x->last_dl || static_cast<uint64_t>(ulnow) != x->last_ul) {
    x->last_dl = static_cast<uint64_t>(dlnow);
    x->last_ul = static_cast<uint64_t>(ulnow);
    x->last_progress = now;
    return 0;
  }
  // Measures the silence since the last change in the counts, not the total time: a slow peer that
  // keeps sending never trips it. The clock starts with the hop, so the wait for the first byte
  // counts too.
  if (std::chrono::duration<double>(now - x->last_progress).count() > x->call->timeout_s) {
    x->timed_out = true;
    return 1;
  }
  return 0;
}

}  // namespace

// Returns a copy of the first match in the order received. A field with an empty value can't be
// told from a missing one.
std::string HttpClientReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equals_ignoring_case(k, name)) return v;
  return "";
}

HttpClient::HttpClient() : HttpClient(Options{}) {}

// Global initialisation has to come before the first easy handle. Throws std::runtime_error when
// either step fails, so a constructed client always has a handle.
HttpClient::HttpClient(Options options) : options_(std::move(options)) {
  global_init();
  handle_ = curl_easy_init();
  if (handle_ == nullptr) throw std::runtime_error("libcurl: no handle");
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

namespace {

// The transfer options of one hop: the address, the certificate checks, the time-outs, the
// callbacks into x, and no proxy and no redirect followed by libcurl.
void set_transfer(CURL* h, const HttpClient::Options& options, const HttpCall& call,
                  const std::string& url, Exchange& x) {
  // Rounded up and at least 1 ms, because libcurl reads a connect time-out of 0 as its own
  // default: 1.2345 s gives 1235 ms and 0 s gives 1 ms.
  const long timeout_ms = static_cast<long>(std::ceil(std::max(0.001, call.timeout_s) * 1000));
  // Clears the options of the previous hop or request (method, body, header list, callback
  // pointers) but keeps live connections, which is what makes keep_alive work.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process when
  // several threads run clients.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects must come back to send(), which checks the target and decides about the
  // Authorization header.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string turns proxies off, including those named by environment variables; leaving the
  // option unset would let those apply.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name, a check separate from the trust
  // chain above.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  if (call.total_timeout_s > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::ceil(call.total_timeout_s * 1000)));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, options.keep_alive ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  if (!options.user_agent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
}

// The method of the call and, with a body, how libcurl reads it.
void set_method(CURL* h, const HttpCall& call, Exchange& x) {
  // A body_source wins over body when both are set, here and in on_read. GET and HEAD send
  // neither.
  const bool has_body = call.body.has_value() || static_cast<bool>(call.body_source);
  if (call.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (call.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    const uint64_t n = call.body_source ? call.body_length : call.body->size();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n));
    // Changes only the method word: a PUT keeps the upload set up by CURLOPT_POST and its length
    // but goes out as "PUT".
    if (call.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
}

// The caller's header lines (Authorization left out with drop_auth), and no
// "Expect: 100-continue" round trip before a body. The caller frees the list.
curl_slist* header_list(const HttpCall& call, bool drop_auth) {
  curl_slist* list = nullptr;
  for (const auto& [k, v] : call.headers) {
    if (drop_auth && equals_ignoring_case(k, "Authorization")) continue;
    // libcurl takes "Name:" with nothing after it as an order to remove that header; "Name;" is
    // its way to send one with an empty value.
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  // In the same way, "Expect:" with no value removes the header that libcurl may add by itself.
  return curl_slist_append(list, "Expect:");
}

// The kind of a transfer that ended without an answer.
FailureKind curl_failure_kind(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return FailureKind::connection_refused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::host_not_found;
    // Reached when libcurl's own connect or total limit runs out. A stall found by on_progress is
    // reported through timed_out instead.
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_USE_SSL_FAILED:
      return FailureKind::tls;
    default:
      return FailureKind::network;
  }
}

// Sets the failure of a hop that ended without an answer (cancelled, timed out, a transport
// error); false when it has one.
bool answered(CURLcode rc, const Exchange& x, HttpClientReply& reply) {
  // The flags come before rc because a stop by a callback shows in rc only as a generic abort or
  // write error.
  if (x.aborted) {
    reply.failure = HttpFailure::aborted;
    reply.error = "отменено";
    return false;
  }
  if (x.timed_out) {
    reply.failure = HttpFailure::transport;
    reply.error = failure_text(FailureKind::timeout);
    return false;
  }
  // Stopping at max_body makes libcurl report a write error, but the peer did answer, so that one
  // case passes as success with a truncated body.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.truncated_stop)) {
    reply.failure = HttpFailure::transport;
    reply.error = failure_text(curl_failure_kind(rc), curl_easy_strerror(rc));
    reply.status = 0;
    return false;
  }
  return true;
}

}  // namespace

HttpClientReply HttpClient::send(const HttpCall& call) {
  CURL* h = static_cast<CURL*>(handle_);
  HttpClientReply reply;
  std::string url = call.url;
  const std::string first_url = call.url;
  bool drop_auth = false;

  for (int hop = 0;; ++hop) {
    // Each hop starts from an empty reply, so nothing of a redirect's head remains in the final
    // answer.
    reply = HttpClientReply{};
    reply.url = url;
    Exchange x;
    x.call = &call;
    x.reply = &reply;
    x.follow_candidate = call.method == "GET";
    x.last_progress = std::chrono::steady_clock::now();
    set_transfer(h, options_, call, url, x);
    set_method(h, call, x);
    curl_slist* list = header_list(call, drop_auth);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    const CURLcode rc = curl_easy_perform(h);
    // libcurl doesn't copy the header list, so it may be freed only after the transfer has ended.
    curl_slist_free_all(list);
    if (!answered(rc, x, reply) || !x.in_redirect) return reply;

    // Follow the redirect ourselves, by our own rules.
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    // Copied at once: libcurl owns the string, and the handle is reset for the next hop. It is
    // already absolute, even when Location was relative.
    const std::string target = next != nullptr ? next : "";
    if (target.empty() || !redirect_allowed(url, target)) {
      reply.failure = HttpFailure::redirect;
      reply.error = failure_text(FailureKind::network, "переадресация не принята: " + target);
      return reply;
    }
    // With max_redirects 10, the redirects of hops 0 to 9 are followed and that of hop 10 is
    // refused, so at most 11 requests go out. With 0 the first redirect is refused.
    if (hop + 1 > call.max_redirects) {
      reply.failure = HttpFailure::redirect;
      reply.error = failure_text(FailureKind::network, "слишком много переадресаций");
      return reply;
    }
    // Compared with the first address, not the previous hop, and never set back: a chain that
    // leaves the origin and returns to it still goes on without the header.
    if (!same_origin(first_url, target)) drop_auth = true;
    url = target;
  }
}

// An address that can't be parsed on either side refuses the redirect. Going up from http to https
// is allowed.
bool redirect_allowed(std::string_view from, std::string_view to) {
  const Origin a = origin_of(from), b = origin_of(to);
  if (!a.ok || !b.ok) return false;
  if (b.scheme != "http" && b.scheme != "https") return false;
  if (a.scheme == "https" && b.scheme != "https") return false;
  return true;
}

// An unreadable address matches nothing, not even itself, so in send() doubt leads to dropping the
// Authorization header.
bool same_origin(std::string_view a, std::string_view b) {
  const Origin x = origin_of(a), y = origin_of(b);
  return x.ok && y.ok && x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

std::string resolve_url(std::string_view base, std::string_view ref) {
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string out;
  const std::string b(base), r(ref);
  if (curl_url_set(u, CURLUPART_URL, b.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, r.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

// on_header uses this when the status line has no phrase. The result is a string literal, never
// null, and the caller must not free it.
const char* http_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace base
