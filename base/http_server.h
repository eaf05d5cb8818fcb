#pragma once
// A small threaded HTTP/1.0 server: one thread per request, one request per connection,
// every answer closes the connection. The accepting thread reads every request head until it
// is whole, and a small body with it (head_body_bytes), all of them in one poll() loop; only
// then does the request get a thread of its own (and one of max_connections). Unfinished
// heads have a budget of their own, so peers that open connections and never finish a head,
// or stall a small body, cannot take the room requests need. A request with a larger body
// still to come (or a chunked one, or one whose client waits to be asked for it) gets its
// thread at once but no request slot: it counts among the waiting bodies (max_waiting_bodies)
// until its body is read or the handler answers without it, and once those are full a
// stalled one is dropped. So no number of stalled bodies keeps a request out, while an upload
// that keeps coming goes on at its pace. And once a request is answered, the accepting thread
// drains what its peer still sends, so a peer that stays after its answer holds no request
// slot either; the slot is free before the peer sees the end of its answer. Pages (GET and
// HEAD, the streams among them) never take the last request slots: those are kept for the
// commands (command_room), so no number of pages and streams keeps a command out.
// The budgets are fitted to the process's limit of open descriptors at construction
// (fitted()), and when an accept still fails for want of descriptors the oldest unfinished
// connection is dropped at once to make room, so a low limit locks no request out either; a
// limit too low to keep a command its room (min_open_files()) fails start().
// "Expect: 100-continue" (HTTP/1.1) gets "HTTP/1.1 100 Continue" when the handler reads the
// body, and only the final answer when the handler answers without reading it.
// Requests are parsed by Boost.Beast; the handler sees the method, the raw target and the
// headers before any body byte beyond head_body_bytes is read, so it can refuse a request by
// its Content-Length without reading a large body. Answers are either complete (status, headers,
// body with its length) or streamed without a length until the peer closes (Server-Sent Events).
//
// Thread-safety: start() and stop() may be called from any thread except a handler's own
// (stop() joins the connection threads, so a handler that calls it would wait for itself).
// port() and open_connections() are safe from any thread. HttpRequest and HttpResponder
// belong to the connection thread that runs the handler and must not leave it.
//
// Locking contract: the responder takes bytes. A handler that publishes shared data takes
// them under its own lock (a copy, or a reference to a buffer nobody changes), releases the
// lock, and only then writes them; a write may block up to write_timeout_s on a slow peer
// and must never hold anyone else's lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/result.h"

namespace base {

class HttpConnection;  // one accepted connection; defined in http_server.cc

// Header fields of an answer, sent in the given order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One parsed request head, plus on-demand reading of its body.
class HttpRequest {
 public:
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // The method as sent ("GET", "OPTIONS", "BREW", ...); the core passes every method on.
  const std::string& method() const { return method_; }
  // The request target exactly as on the request line, without percent-decoding.
  const std::string& target() const { return target_; }
  // The target without its query ("?...") and fragment ("#..."), not decoded.
  std::string_view path() const;
  // The text between "?" and "#" (or the end), not decoded; empty when there is none.
  std::string_view query() const;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version() const { return version_; }

  // The value of the first header field of that name (case-insensitive); "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // Every header field in the order received.
  const HttpHeaders& headers() const { return headers_; }

  // The peer's address as text ("127.0.0.1", "::1", "192.168.1.5").
  const std::string& remote_address() const { return remote_address_; }
  // True for 127.0.0.1, ::1 and ::ffff:127.0.0.1.
  bool is_loopback_peer() const { return loopback_peer_; }
  // The local address and port the request came in on.
  const std::string& local_address() const { return local_address_; }
  uint16_t local_port() const { return local_port_; }

  // The declared body length; absent when the request has no Content-Length. A malformed
  // Content-Length (negative, not a number, conflicting) never reaches the handler: the
  // server answers 400 itself.
  std::optional<uint64_t> content_length() const { return content_length_; }
  // True when the body comes with Transfer-Encoding: chunked (then there is no length).
  bool chunked() const { return chunked_; }

  // Reads the whole body (chunked bodies are decoded), at most max_bytes of it, within the
  // server's body time-out. Fails without reading when the declared length is above
  // max_bytes, and when a chunked body grows past it; body_too_large() then tells. Fails too
  // when the wait was dropped for newer waiting bodies: the connection is then closed without
  // an answer. A request without a body gives "". The body can be read once.
  Result<std::string> read_body(std::size_t max_bytes);
  bool body_too_large() const { return body_too_large_; }

 private:
  friend class HttpConnection;
  explicit HttpRequest(HttpConnection& connection) : connection_(connection) {}

  HttpConnection& connection_;
  std::string method_;
  std::string target_;
  int version_ = 10;
  HttpHeaders headers_;
  std::string remote_address_;
  bool loopback_peer_ = false;
  std::string local_address_;
  uint16_t local_port_ = 0;
  std::optional<uint64_t> content_length_;
  bool chunked_ = false;
  bool body_read_ = false;
  bool body_too_large_ = false;
};

// Writes the one answer of a connection. Every write waits at most write_timeout_s for the
// peer and fails at once after stop(); a failed write marks the connection closed.
class HttpResponder {
 public:
  HttpResponder(const HttpResponder&) = delete;
  HttpResponder& operator=(const HttpResponder&) = delete;

  // A complete answer: "HTTP/1.0 <status> <reason>", the server's name when set, the given
  // headers in order, Content-Length (a given Content-Length is corrected to the body's
  // size, in its place; else it is added after the given headers), then the body.
  // False when an answer was already begun or the write failed.
  bool send(int status, const HttpHeaders& headers, std::string_view body);
  // The server's standard answer for a status: a short text/plain body "<status> <reason>".
  bool send_error(int status);

  // A streamed answer: status line and headers without a length (a given Content-Length is
  // dropped); the body follows through write() until the connection closes. When
  // Options.max_streams are already open, the answer is 503 instead and this returns false.
  bool begin_stream(int status, const HttpHeaders& headers);
  // Writes one piece of a streamed answer at once. False when no stream was begun, when the
  // peer has closed or reset the connection, after a write time-out, or once the server
  // stops: the stream loop then ends.
  bool write(std::string_view bytes);

  // A stream sent by another thread: the connection's socket once a stream was begun (-1
  // before, and after a failed write). It is non-blocking with Nagle off, and stays open until
  // the handler returns; the other thread sends on it with non-blocking calls only, is done
  // with it before the handler returns, and may shut it down (::shutdown) to end
  // wait_closed().
  int stream_socket() const;
  // Sleeps until the peer closes or resets the connection, the socket is shut down, or the
  // server stops; bytes the peer sends meanwhile are read and dropped. The handler of a stream
  // that another thread sends waits here instead of waking for each write.
  void wait_closed();

  // True once something was sent (or a write failed); the server answers 500 for a handler
  // that throws or returns before that.
  bool started() const;
  // True when the peer has closed (or half-closed) its side, or reset the connection.
  bool peer_closed() const;
  // True when no further write can succeed: the server is stopping, a write failed, or the
  // peer has closed. Stream handlers that wait on their own conditions test it after each
  // wake-up.
  bool closed() const;

 private:
  friend class HttpConnection;
  explicit HttpResponder(HttpConnection& connection) : connection_(connection) {}
  HttpConnection& connection_;
};

class HttpServer {
 public:
  using Handler = std::function<void(HttpRequest&, HttpResponder&)>;

  struct Options {
    // An IPv4 or IPv6 address, or a host name ("localhost" binds 127.0.0.1); "" means every
    // IPv4 interface.
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: the system picks a free port; port() tells which
    // Whole time a peer has to send the request head (and a body of up to head_body_bytes);
    // a silent peer is then dropped.
    double header_timeout_s = 10.0;
    // Connections still sending their request head (or its small body), at most this many at
    // once: a new connection beyond them drops the oldest unfinished head (closed without an
    // answer), passing over one that connected within the last second and has sent nothing
    // yet while one that sent part and stalled is there. They take none of max_connections,
    // so peers that hold half a head each, however many, keep no request out; a whole head
    // that arrives with its connection is never dropped.
    std::size_t max_unfinished_heads = 256;
    std::size_t max_header_bytes = 64 * 1024;  // larger heads get 431
    // A body of at most this many bytes (by its Content-Length, not chunked, its client not
    // waiting to be asked) is read with the head, before the handler sees the request: every
    // command body is. 0: none is.
    std::size_t head_body_bytes = 64 * 1024;
    double body_timeout_s = 30.0;   // whole time for read_body()
    double write_timeout_s = 30.0;  // time one send()/write() may wait for a slow peer
    // Requests (connections whose head is whole) handled at once, not counting those still
    // waiting for their body. While that many are open, a new connection is answered 503 at
    // once, and so is a head finished meanwhile without a body still to come.
    std::size_t max_connections = 256;
    // Requests whose body has not all come and is not read with the head (head_body_bytes),
    // at most this many at once: one more drops one of them, closed without an answer: the
    // longest waiting of those that received nothing since they began to wait, else the one
    // whose bytes came longest ago. They take none of max_connections until the body is read
    // (or the handler answers without it), so stalled bodies, however many, keep no request
    // out. Handler threads: at most about max_connections plus this many at once.
    std::size_t max_waiting_bodies = 256;
    // Of max_connections, this many are kept for commands, requests of any method but GET
    // and HEAD: pages, files and streams, however many, take only the others (one more is
    // answered 503), so a command finds room whatever the pages hold. At most half of
    // max_connections is kept.
    std::size_t command_room = 16;
    // Streamed answers open at once; one more is answered 503 instead (begin_stream fails),
    // so the connections above this stay free for ordinary requests however many pages
    // stream. Never more than the pages' slots less one (one when they have a single slot).
    std::size_t max_streams = 192;
    // The Server header of every answer (the server's own answers included); "" for none.
    std::string server_name;
    // The accepting thread's name; connection threads get this name with "-conn".
    std::string thread_name = "http";
    // Failures worth a line: handler exceptions, accept failures. Never one line per request.
    LogFn log;
  };

  // Descriptors the budgets leave to the rest of the program (its logs, kept files, game
  // sockets, shared memory, site requests): this many, or half the limit when that is less,
  // but never fewer than DESCRIPTORS_KEPT_LEAST, about what a server in pilot mode holds at
  // once besides its HTTP server (the standard streams, its event loops, the lock file, three
  // shared-memory pages, the game's socket, a site request and a file being written).
  static constexpr std::size_t DESCRIPTORS_KEPT = 64;
  static constexpr std::size_t DESCRIPTORS_KEPT_LEAST = 20;

  // The options with their budgets fitted to a limit of `open_files` descriptors: when the
  // unfinished heads, the waiting bodies, the requests and as many answered peers being
  // drained (and the server's own five) could hold more than the limit leaves after
  // DESCRIPTORS_KEPT, each budget is cut in the same proportion, to no less than one, the
  // command room too but with a request slot for a page and one for a stream beside it, and
  // the streams with the requests,
  // so that they still leave room for ordinary requests. The command room and the streams are
  // then kept within the requests (Options).
  static Options fitted(Options options, std::size_t open_files);

  // The lowest limit of open descriptors under which the budgets, cut to their least, still
  // keep a command its room beside a stream and a page: one head, one body, a request slot for
  // each of the three and their drained peers, beside DESCRIPTORS_KEPT_LEAST and the server's
  // own five.
  static std::size_t min_open_files();
  // "" when a limit of `open_files` is at least min_open_files(); else the start-up message
  // that names the limit, the least one and how to raise it (ulimit -n).
  static std::string open_files_refusal(std::size_t open_files);

  // Takes the options fitted() to the process's limit of open descriptors now.
  HttpServer(Options options, Handler handler);
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens, then accepts on a thread of its own. Fails when the address cannot be
  // resolved or bound (a port without the right to it, an address of no interface here: the
  // failure table's words for them), when the limit of open descriptors is below
  // min_open_files() (open_files_refusal's text), or when called a second time.
  Status start();
  // Stops accepting, shuts down every open connection (streams included: their writes fail
  // from then on), and joins every thread. A handler blocked on a condition of its owner
  // returns only when woken; owners wake their stream handlers before calling stop().
  // Idempotent.
  void stop();

  // The port listened on (the chosen one when Options.port was 0); 0 before start().
  uint16_t port() const;
  // The address listened on, as text ("127.0.0.1", "::1", "0.0.0.0" for every interface);
  // "" before start().
  std::string address() const;
  // True after a start() that failed because another socket holds the address and port.
  bool address_in_use() const;
  // Connections open: unfinished heads and requests whose thread has not yet finished.
  std::size_t open_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
