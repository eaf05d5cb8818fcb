#pragma once
// One keep-alive HTTP/1.1 connection to a plain-http peer, for GET requests only: what a
// poller needs that asks the same local service many times a second, at the cost of a send
// and a few reads per request. No proxy, no TLS, no redirects (a 3xx is an answer like any
// other).
//
// The connection rules: a request makes at most two attempts. Before each, a connection is
// opened when none is open (the attempt is then fresh). When sending or reading fails with a
// broken connection or a reply that is not HTTP, the connection is closed; a fresh attempt, a
// second attempt or a refused connection fails the request, while a reused connection that
// the peer closed while it was idle is tried once more on a new one. A time-out or a cancel
// closes the connection and fails the request at once. A reply that says the peer closes the
// connection (or that ends with the connection) closes it after reading. A status of any
// value is an answer; the connection stays open.
//
// Replies: Content-Length, chunked transfer coding or a body to the end of the connection;
// interim 1xx answers are skipped. The body is kept in the connection's buffer, which is
// reused from request to request.
//
// Thread-safety: an HttpConn belongs to one thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class HttpConn {
 public:
  struct Reply {
    bool answered = false;  // the peer answered with a status
    std::string error;      // the failure's text when it did not
    int status = 0;
    // The body; valid until the next request (close() keeps it). BODY_PADDING readable
    // bytes follow it in the buffer.
    std::string_view body;
    bool body_truncated = false;  // longer than max_body: cut there, the connection closed
  };

  static constexpr std::size_t BODY_PADDING = 64;

  // `headers` go with every request after Host, in order.
  HttpConn(std::string host, int port, std::vector<std::pair<std::string, std::string>> headers);
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  // GET `path` ("/rest/x"). `timeout_s` bounds the whole request, connecting included;
  // `cancel`, when set, ends it within a tenth of a second as a failure.
  const Reply& get(std::string_view path, double timeout_s,
                   const std::atomic<bool>* cancel = nullptr, std::size_t max_body = 16 << 20);
  void close();
  // Connections opened so far (for the tests).
  int opened() const { return opened_; }

 private:
  enum class Fail { none, broken, refused, fatal };
  Fail connect_(double deadline, const std::atomic<bool>* cancel);
  Fail send_all_(double deadline, const std::atomic<bool>* cancel);
  Fail read_reply_(double deadline, const std::atomic<bool>* cancel, std::size_t max_body);
  // What the head of the final answer says of its body and of the connection.
  struct Head {
    std::size_t end = 0;  // where the body starts in buf_
    bool close_after = false;
    bool chunked = false;
    bool has_length = false;
    uint64_t length = 0;
  };
  // Where the body and the reply's bytes end in buf_.
  struct BodyEnd {
    std::size_t body = 0;
    std::size_t reply = 0;
  };
  // Reads the head of the final answer, past any interim 1xx answers.
  Fail read_head_(double deadline, const std::atomic<bool>* cancel, Head& head);
  // The status line (into reply_.status) and the header fields of one head.
  Fail parse_status_(std::string_view status_line, int& minor);
  Fail parse_fields_(std::string_view fields, int minor, Head& head);
  // The body readers: chunked (decoded in place), of a Content-Length, or to the close.
  Fail read_chunked_(double deadline, const std::atomic<bool>* cancel, std::size_t max_body,
                     std::size_t start, BodyEnd& end);
  // The end of the line that starts at `from` (a chunk-size or trailer line).
  Fail chunk_line_end_(double deadline, const std::atomic<bool>* cancel, std::size_t from,
                       std::size_t& eol);
  Fail read_sized_(double deadline, const std::atomic<bool>* cancel, std::size_t max_body,
                   const Head& head, BodyEnd& end);
  Fail read_to_close_(double deadline, const std::atomic<bool>* cancel, std::size_t max_body,
                      std::size_t start, BodyEnd& end);
  // Reads more bytes into the buffer; none or broken when the peer closed.
  Fail fill_(double deadline, const std::atomic<bool>* cancel, std::size_t max_bytes);
  // Fails once cancelled or past the deadline; else sets `left` to the seconds left of it.
  Fail left_(double deadline, const std::atomic<bool>* cancel, double& left);
  // Connecting: waits until the socket is ready for `events` or the deadline passes.
  Fail wait_(short events, double deadline, const std::atomic<bool>* cancel);
  // Before a blocking send or read: fails once cancelled or past the deadline, else bounds
  // the socket's waits by what is left of it (at most a tenth of a second).
  Fail slice_(double deadline, const std::atomic<bool>* cancel);

  const std::string host_;
  const int port_;
  std::string request_;  // the request being sent
  std::string head_;     // Host and the caller's headers, as sent
  int fd_ = -1;
  int opened_ = 0;
  bool peer_closed_ = false;  // the last read met the end of the connection
  double wait_s_ = 0;         // the socket's send and receive time-outs, seconds
  std::string buf_;           // received bytes; buf_.size() is the capacity
  std::size_t len_ = 0;       // bytes held in buf_
  Reply reply_;
};

}  // namespace base
