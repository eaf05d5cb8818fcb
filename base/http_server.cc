#include "base/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/failure_text.h"
#include "base/mutex.h"
#include "base/platform/open_files.h"
#include "base/thread.h"

namespace base {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Steady = std::chrono::steady_clock;

// After an answer the server stops sending and reads what the peer still sends, so that
// closing with unread request bytes does not reset the connection under the answer.
constexpr double DRAIN_SECONDS = 2.0;
constexpr std::size_t DRAIN_BYTES = 1 << 20;
// How long a new connection that has sent nothing yet is kept over unfinished heads that sent
// part and stalled.
constexpr auto FRESH_HEAD_GRACE = std::chrono::seconds(1);
// Bodies up to this size go out in the same write as the head.
constexpr std::size_t JOINED_BODY_BYTES = 64 * 1024;
// An accept that keeps failing the same way is logged again after this long at the earliest.
constexpr auto ACCEPT_LOG_PAUSE = std::chrono::seconds(60);

Steady::time_point after(double seconds) {
  seconds = std::clamp(seconds, 0.0, 1e7);
  return Steady::now() +
         std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_field_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

// Header values never carry line breaks onto the wire.
std::string clean_field_value(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string reason_phrase(int status) {
  const auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (r.empty() || r.front() == '<') return "Unknown";
  return std::string(r.data(), r.size());
}

// Status line, server name, the given fields, then Content-Length when length is given (in
// place of a given Content-Length, else after the given fields), then the blank line.
std::string answer_head(int status, const std::string& server_name, const HttpHeaders& headers,
                        std::optional<std::size_t> length) {
  if (status < 100 || status > 999) status = 500;
  std::string head = "HTTP/1.0 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  if (!server_name.empty()) head += "Server: " + clean_field_value(server_name) + "\r\n";
  bool length_written = false;
  for (const auto& [name, value] : headers) {
    if (!valid_field_name(name)) continue;
    if (equals_ignoring_case(name, "Content-Length")) {
      if (!length || length_written) continue;
      head += name + ": " + std::to_string(*length) + "\r\n";
      length_written = true;
      continue;
    }
    head += name + ": " + clean_field_value(value) + "\r\n";
  }
  if (length && !length_written) head += "Content-Length: " + std::to_string(*length) + "\r\n";
  head += "\r\n";
  return head;
}

// Every method but GET and HEAD: what a page sends to act (a command, a stop, an upload), not
// to read. The command room is kept for these.
bool is_command(bhttp::verb method) {
  return method != bhttp::verb::get && method != bhttp::verb::head;
}

std::string error_body(int status) {
  return std::to_string(status) + " " + reason_phrase(status) + "\n";
}

const HttpHeaders& error_headers() {
  static const HttpHeaders headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  return headers;
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4() == asio::ip::address_v4::loopback();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, v6) == asio::ip::address_v4::loopback();
  }
  return v6.is_loopback();
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
      .count();
}

// Requests whose body has not all come. They hold no request slot until it has (or until the
// handler answers without it), so peers that send a whole head and then stall the body keep
// no request out; they have a budget of their own instead (Options.max_waiting_bodies). Once
// it is full, a request that joins drops one, its connection shut down and closed without an
// answer: first the longest waiting of those that have received nothing since they joined,
// and when every one has, the one whose bytes came longest ago. So peers that stall (and
// reconnect when dropped) only ever drop each other, and an upload that keeps coming is
// never the one dropped.
class WaitingBodies {
 public:
  explicit WaitingBodies(std::size_t room) : room_(std::max<std::size_t>(room, 1)) {}
  WaitingBodies(const WaitingBodies&) = delete;
  WaitingBodies& operator=(const WaitingBodies&) = delete;

  // One request's wait for its body. The accepting thread joins it before the request's
  // thread starts; that thread leaves it once the body is read or answered, and ends it
  // before its socket closes.
  class Wait {
   public:
    Wait(WaitingBodies& bodies, int fd) : bodies_(bodies), fd_(fd) {}
    ~Wait() { end(); }
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    void join() { bodies_.join(*this); }
    // The request takes a slot from now on (unless it was dropped).
    void leave() { bodies_.leave(*this, false); }
    // Before the socket closes: a dropped request, which never takes a slot again, ends here.
    void end() { bodies_.leave(*this, true); }
    void received() { last_ns_.store(steady_ns()); }
    // True once a newer waiter dropped this one.
    bool dropped() const { return state_.load() >= DROPPED; }

   private:
    friend class WaitingBodies;
    // OUT before join() and after leave(); DROPPED until its thread ends it, then LEFT.
    enum State { OUT, WAITING, DROPPED, LEFT };
    // Which goes first when the room is full: the smaller.
    std::pair<bool, int64_t> drop_order() const {
      const int64_t last = last_ns_.load();
      return {last != 0, last != 0 ? last : joined_ns_.load()};
    }

    WaitingBodies& bodies_;
    const int fd_;
    std::atomic<int> state_{OUT};        // changed under bodies_.mu_
    std::atomic<int64_t> joined_ns_{0};  // when it joined (steady clock)
    std::atomic<int64_t> last_ns_{0};    // when bytes came last since then; 0: none came
  };

  // Requests that hold no request slot: those waiting, and those dropped whose thread has not
  // yet ended (it is about to).
  std::size_t count() const EXCLUDES(mu_) {
    MutexLock g(mu_);
    return waits_.size() + dropped_;
  }

  // Drops one waiting request, as join() does when the room is full, to free a descriptor;
  // false when none waits.
  bool drop_one() EXCLUDES(mu_) {
    MutexLock g(mu_);
    if (waits_.empty()) return false;
    drop_first();
    return true;
  }
  // Some dropped request's thread has not yet ended (and closed its socket).
  bool dropping() const EXCLUDES(mu_) {
    MutexLock g(mu_);
    return dropped_ > 0;
  }

 private:
  void join(Wait& w) EXCLUDES(mu_) {
    w.joined_ns_.store(steady_ns());
    w.last_ns_.store(0);
    MutexLock g(mu_);
    while (waits_.size() >= room_) drop_first();
    waits_.push_back(&w);
    w.state_.store(Wait::WAITING);
  }
  // Drops the first in drop order (one whose peer turns out to have sent meanwhile is marked
  // and passed over).
  void drop_first() REQUIRES(mu_) {
    while (!waits_.empty()) {
      const auto first = std::min_element(waits_.begin(), waits_.end(), [](Wait* a, Wait* b) {
        return a->drop_order() < b->drop_order();
      });
      if ((*first)->last_ns_.load() == 0 && unread_bytes((*first)->fd_)) {
        (*first)->received();  // its peer sends, its thread has not read yet: not stalled
        continue;
      }
      (*first)->state_.store(Wait::DROPPED);
      ++dropped_;
      // Its socket is still open: its thread leaves (under mu_) before closing it.
      ::shutdown((*first)->fd_, SHUT_RDWR);
      waits_.erase(first);
      return;
    }
  }
  void leave(Wait& w, bool end) EXCLUDES(mu_) {
    const int state = w.state_.load();
    if (state == Wait::OUT || state == Wait::LEFT) return;  // only join() makes it more
    MutexLock g(mu_);
    if (w.state_.load() == Wait::WAITING) {
      waits_.erase(std::find(waits_.begin(), waits_.end(), &w));
      w.state_.store(Wait::OUT);
    } else if (w.state_.load() == Wait::DROPPED && end) {
      --dropped_;
      w.state_.store(Wait::LEFT);
    }
  }
  static bool unread_bytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
  }

  const std::size_t room_;
  mutable Mutex mu_;
  std::vector<Wait*> waits_ GUARDED_BY(mu_);
  std::size_t dropped_ GUARDED_BY(mu_) = 0;  // dropped, their thread not yet left
};

// A blocking view of a non-blocking socket for Beast's synchronous algorithms. Beast's own
// time-outs (beast::tcp_stream) work for asynchronous operations only, and SO_RCVTIMEO does
// not help either: Asio's synchronous read waits in poll() without a limit once the socket
// reports EAGAIN. Here every wait is a poll() on the socket and on the server's stop pipe,
// bounded by the current deadline, so a silent peer times out and stop() wakes every wait.
class DeadlineSocket {
 public:
  DeadlineSocket(tcp::socket socket, int stop_fd, const std::atomic<bool>& stopping)
      : socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        stop_fd_(stop_fd),
        stopping_(stopping) {}

  // SyncReadStream, as Beast's read algorithms need it.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block) {
        if (n > 0 && body_wait_ != nullptr) body_wait_->received();
        return n;
      }
      if (!wait_ready(POLLIN, ec)) return 0;
    }
  }
  // Reads tell this wait when bytes came.
  void watch(WaitingBodies::Wait* wait) { body_wait_ = wait; }

  bool write_all(std::string_view data, error_code& ec) {
    while (!data.empty()) {
      if (stopping_.load()) {
        ec = asio::error::operation_aborted;
        return false;
      }
      const std::size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
      if (ec == asio::error::would_block) {
        if (!wait_ready(POLLOUT, ec)) return false;
        continue;
      }
      if (ec) return false;
      data.remove_prefix(n);
    }
    return true;
  }

  void set_deadline(Steady::time_point deadline) { deadline_ = deadline; }
  tcp::socket& socket() { return socket_; }
  int fd() const { return fd_; }
  int stop_fd() const { return stop_fd_; }

 private:
  bool wait_ready(short events, error_code& ec) {
    for (;;) {
      const auto left = deadline_ - Steady::now();
      if (left <= Steady::duration::zero()) {
        ec = asio::error::timed_out;
        return false;
      }
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd fds[2] = {{fd(), events, 0}, {stop_fd_, POLLIN, 0}};
      const int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(ms, INT_MAX)));
      if (r < 0) {
        if (errno == EINTR) continue;
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
      if (fds[1].revents != 0 || stopping_.load()) {
        ec = asio::error::operation_aborted;
        return false;
      }
      if (r > 0 && fds[0].revents != 0) return true;  // ready, or an error the call will report
    }
  }

  tcp::socket socket_;
  const int fd_;
  const int stop_fd_;
  const std::atomic<bool>& stopping_;
  Steady::time_point deadline_ = Steady::now();
  WaitingBodies::Wait* body_wait_ = nullptr;
};

// "Expect: 100-continue" of an HTTP/1.1 request (an HTTP/1.0 one is not asked for it).
bool expects_continue(const HttpRequest& request) {
  return request.version() == 11 && equals_ignoring_case(request.header("Expect"), "100-continue");
}

}  // namespace

// One accepted connection: reads the request head, runs the handler, writes the answer and
// closes. Lives on its connection thread only.
class HttpConnection {
 public:
  // `head` is the parsed request head with the bytes read after it in `buffer`; without one,
  // the connection answers `refusal` (the status of a head that could not be parsed) and
  // closes.
  HttpConnection(const HttpServer::Options& options, const HttpServer::Handler& handler,
                 tcp::socket socket, beast::flat_buffer buffer,
                 std::unique_ptr<bhttp::request_parser<bhttp::empty_body>> head, int refusal,
                 int stop_fd, const std::atomic<bool>& stopping, std::atomic<std::size_t>& streams,
                 std::atomic<std::size_t>& answered, WaitingBodies& bodies)
      : options_(options),
        handler_(handler),
        stopping_(stopping),
        streams_(streams),
        answered_(answered),
        io_(std::move(socket), stop_fd, stopping),
        buffer_(std::move(buffer)),
        head_(std::move(head)),
        refusal_(refusal),
        body_wait_(bodies, io_.fd()) {
    io_.watch(&body_wait_);
  }
  ~HttpConnection() { release_stream(); }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void run();
  // Gives back the stream slot a finished stream held, so that the next page can have it
  // before this connection is reaped.
  void release_stream() {
    if (holds_stream_) streams_.fetch_sub(1);
    holds_stream_ = false;
  }
  // The answer is whole (or none will come): the request gives back its slot, and a stream
  // its stream slot, before its peer can see the end, so that a peer that asks again at once
  // finds them free. It then counts in `answered` until its thread ends.
  void finish() {
    release_stream();
    body_wait_.leave();
    if (finished_ || body_wait_.dropped()) return;  // a dropped one holds no slot anyway
    answered_.fetch_add(1);
    finished_ = true;
  }
  bool finished() const { return finished_; }
  // From the accepting thread, before the connection's thread starts.
  void wait_for_body() { body_wait_.join(); }
  void close() {
    body_wait_.end();
    error_code ec;
    io_.socket().close(ec);
  }
  // After the answer: the socket to drain (its send side shut down), or none when the
  // connection failed. The server reads what the peer still sends off the connection thread.
  std::optional<tcp::socket> take_for_drain() {
    if (!drain_) return std::nullopt;
    drain_ = false;
    return std::move(io_.socket());
  }

  Result<std::string> read_body(HttpRequest& request, std::size_t max_bytes);
  bool send(int status, const HttpHeaders& headers, std::string_view body);
  bool begin_stream(int status, const HttpHeaders& headers);
  bool write(std::string_view bytes);
  bool started() const { return out_ != Out::NOTHING; }
  int stream_socket() const { return out_ == Out::STREAMING ? io_.fd() : -1; }
  void wait_closed();
  bool peer_closed();
  bool stopping() const { return stopping_.load(); }

 private:
  enum class Out { NOTHING, ANSWERED, STREAMING, FAILED };

  bool write_out(std::string_view a, std::string_view b = {});
  // Ends the sending side; the server then drains the connection (take_for_drain).
  void close_send();
  void log(const std::string& line) const {
    if (options_.log) options_.log(line);
  }

  const HttpServer::Options& options_;
  const HttpServer::Handler& handler_;
  const std::atomic<bool>& stopping_;
  std::atomic<std::size_t>& streams_;   // open streams of the whole server
  std::atomic<std::size_t>& answered_;  // finished requests of the whole server
  bool holds_stream_ = false;           // this connection counts in streams_
  bool finished_ = false;               // this connection counts in answered_
  DeadlineSocket io_;
  beast::flat_buffer buffer_;
  std::unique_ptr<bhttp::request_parser<bhttp::empty_body>> head_;  // null once the body is read
  const int refusal_;
  WaitingBodies::Wait body_wait_;  // joined while the body has not all come
  Out out_ = Out::NOTHING;
  bool drain_ = false;  // the answer is out and the send side shut down
};

void HttpConnection::run() {
  if (!head_) {
    const int status = refusal_ == 0 ? 400 : refusal_;
    send(status, error_headers(), error_body(status));
    finish();
    close_send();
    return;
  }
  error_code ec;
  tcp::socket& socket = io_.socket();
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return;  // the peer is already gone
  const auto local = socket.local_endpoint(ec);
  if (ec) return;

  HttpRequest request(*this);
  HttpResponder responder(*this);
  request.remote_address_ = remote.address().to_string();
  request.loopback_peer_ = is_loopback(remote.address());
  request.local_address_ = local.address().to_string();
  request.local_port_ = local.port();

  const auto& message = head_->get();
  request.method_ = std::string(message.method_string());
  request.target_ = std::string(message.target());
  request.version_ = static_cast<int>(message.version());
  for (const auto& field : message) {
    request.headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (const auto length = head_->content_length()) request.content_length_ = *length;
  request.chunked_ = head_->chunked();

  try {
    handler_(request, responder);
    if (!started()) {
      log("http: no answer to " + request.method_ + " " + std::string(request.path()));
      send(500, error_headers(), error_body(500));
    }
  } catch (const std::exception& e) {
    log("http: " + request.method_ + " " + std::string(request.path()) + " failed: " + e.what());
    if (!started()) send(500, error_headers(), error_body(500));
  } catch (...) {
    log("http: " + request.method_ + " " + std::string(request.path()) + " failed");
    if (!started()) send(500, error_headers(), error_body(500));
  }
  finish();
  close_send();
}

Result<std::string> HttpConnection::read_body(HttpRequest& request, std::size_t max_bytes) {
  if (request.body_read_ || !head_) return err("body already read");
  request.body_read_ = true;
  if (!request.chunked_) {
    const uint64_t length = request.content_length_.value_or(0);
    if (length > max_bytes) {
      request.body_too_large_ = true;
      return err("body too large");
    }
    if (length == 0) return std::string();
  }
  bhttp::request_parser<bhttp::string_body> parser(std::move(*head_));
  head_.reset();
  parser.body_limit(static_cast<uint64_t>(max_bytes));
  // A client that waits to be asked for its body is asked now that it is wanted; one that has
  // begun to send it needs no asking.
  if (expects_continue(request) && buffer_.size() == 0 &&
      !write_out("HTTP/1.1 100 Continue\r\n\r\n")) {
    return err("body read failed: the peer is gone");
  }
  io_.set_deadline(after(options_.body_timeout_s));
  error_code ec;
  bhttp::read(io_, buffer_, parser, ec);
  body_wait_.leave();  // the request takes its slot again
  if (body_wait_.dropped()) {
    out_ = Out::FAILED;  // shut down: no answer, no drain
    return err("body read dropped: the waiting bodies' room was full");
  }
  if (ec == bhttp::error::body_limit) {
    request.body_too_large_ = true;
    return err("body too large");
  }
  if (ec == asio::error::timed_out) return err("body read timed out");
  if (ec) return err("body read failed: " + ec.message());
  return std::move(parser.get().body());
}

bool HttpConnection::write_out(std::string_view a, std::string_view b) {
  io_.set_deadline(after(options_.write_timeout_s));
  error_code ec;
  if (io_.write_all(a, ec) && io_.write_all(b, ec)) return true;
  out_ = Out::FAILED;
  return false;
}

bool HttpConnection::send(int status, const HttpHeaders& headers, std::string_view body) {
  if (out_ != Out::NOTHING) return false;
  out_ = Out::ANSWERED;
  body_wait_.leave();  // answered without the body
  std::string head = answer_head(status, options_.server_name, headers, body.size());
  if (body.size() <= JOINED_BODY_BYTES) {
    head.append(body);
    return write_out(head);
  }
  return write_out(head, body);
}

bool HttpConnection::begin_stream(int status, const HttpHeaders& headers) {
  if (out_ != Out::NOTHING) return false;
  body_wait_.leave();  // answered without the body
  if (streams_.fetch_add(1) >= options_.max_streams) {
    streams_.fetch_sub(1);
    const std::string body = error_body(503);
    send(503, error_headers(), body);
    return false;
  }
  holds_stream_ = true;
  out_ = Out::STREAMING;
  return write_out(answer_head(status, options_.server_name, headers, std::nullopt));
}

bool HttpConnection::write(std::string_view bytes) {
  if (out_ != Out::STREAMING) return false;
  if (bytes.empty()) return true;
  return write_out(bytes);
}

bool HttpConnection::peer_closed() {
  if (out_ == Out::FAILED) return true;
  short events = POLLIN;
#ifdef POLLRDHUP
  events |= POLLRDHUP;
#endif
  pollfd p{io_.fd(), events, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  short gone = POLLERR | POLLHUP;
#ifdef POLLRDHUP
  gone |= POLLRDHUP;
#endif
  if (p.revents & gone) return true;
  if (p.revents & POLLIN) {
    char c;
    const ssize_t n = ::recv(io_.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  return false;
}

void HttpConnection::wait_closed() {
  if (out_ == Out::FAILED) return;
  short events = POLLIN;
#ifdef POLLRDHUP
  events |= POLLRDHUP;
#endif
  short gone = POLLERR | POLLHUP | POLLNVAL;
#ifdef POLLRDHUP
  gone |= POLLRDHUP;
#endif
  char scratch[4096];
  while (!stopping_.load()) {
    pollfd fds[2] = {{io_.fd(), events, 0}, {io_.stop_fd(), POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents != 0 || (fds[0].revents & gone)) return;
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::recv(io_.fd(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    }
  }
}

void HttpConnection::close_send() {
  if (out_ == Out::FAILED) return;
  error_code ec;
  io_.socket().shutdown(tcp::socket::shutdown_send, ec);
  drain_ = !ec;
}

// --- HttpRequest ---

std::string_view HttpRequest::path() const {
  std::string_view t = target_;
  return t.substr(0, t.find_first_of("?#"));
}

std::string_view HttpRequest::query() const {
  std::string_view t = target_;
  t = t.substr(0, t.find('#'));
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (equals_ignoring_case(n, name)) return v;
  }
  return std::string();
}

bool HttpRequest::has_header(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(),
                     [&](const auto& field) { return equals_ignoring_case(field.first, name); });
}

Result<std::string> HttpRequest::read_body(std::size_t max_bytes) {
  return connection_.read_body(*this, max_bytes);
}

// --- HttpResponder ---

bool HttpResponder::send(int status, const HttpHeaders& headers, std::string_view body) {
  return connection_.send(status, headers, body);
}

bool HttpResponder::send_error(int status) {
  return connection_.send(status, error_headers(), error_body(status));
}

bool HttpResponder::begin_stream(int status, const HttpHeaders& headers) {
  return connection_.begin_stream(status, headers);
}

bool HttpResponder::write(std::string_view bytes) { return connection_.write(bytes); }

int HttpResponder::stream_socket() const { return connection_.stream_socket(); }

void HttpResponder::wait_closed() { connection_.wait_closed(); }

bool HttpResponder::started() const { return connection_.started(); }

bool HttpResponder::peer_closed() const { return connection_.peer_closed(); }

bool HttpResponder::closed() const { return connection_.stopping() || connection_.peer_closed(); }

// --- HttpServer ---

struct HttpServer::Impl {
  struct Worker {
    std::thread thread;
    std::unique_ptr<HttpConnection> connection;
    int fd = -1;
    bool done = false;  // guarded by Impl::mu
  };

  // A connection still sending its request head, or the small body that follows it. The
  // accepting thread holds every one of them and reads them all in its one poll() loop, so a
  // peer that never finishes its head (or small body) costs a descriptor and a small buffer,
  // never a thread or a request slot.
  struct Head {
    Head(tcp::socket s, Steady::time_point until, std::size_t max_header_bytes)
        : socket(std::move(s)),
          parser(std::make_unique<bhttp::request_parser<bhttp::empty_body>>()),
          deadline(until) {
      parser->header_limit(
          static_cast<std::uint32_t>(std::min<std::size_t>(max_header_bytes, UINT32_MAX)));
      // No body limit while reading the head: Beast would refuse a large Content-Length
      // there, and the handler is the one to decide about it. (Not boost::none: Beast 1.74
      // compares the length with the unset optional and then refuses every body.)
      parser->body_limit(std::numeric_limits<uint64_t>::max());
    }
    tcp::socket socket;
    beast::flat_buffer buffer;
    std::unique_ptr<bhttp::request_parser<bhttp::empty_body>> parser;  // Beast's cannot move
    Steady::time_point deadline;
    Steady::time_point accepted = Steady::now();
    bool received = false;     // some bytes came
    uint64_t body_length = 0;  // of a small body read here after the head; 0: none
  };
  using Heads = std::list<Head>;
  // An answered connection whose send side is shut down: what the peer still sends is read
  // and dropped until it closes, DRAIN_BYTES came or DRAIN_SECONDS passed, so that closing
  // with unread request bytes does not reset the connection under the answer. The accepting
  // thread does it for all of them, so an answered peer that stays holds no request slot.
  struct Drain {
    tcp::socket socket;
    Steady::time_point deadline;
    std::size_t bytes = 0;
  };
  using Drains = std::list<Drain>;
  enum class HeadStep { MORE, DONE, BAD, GONE };

  Impl(Options o, Handler h)
      : options(fitted(std::move(o), platform::open_files_limit())), handler(std::move(h)) {}
  ~Impl() {
    for (int fd : {stop_rd, stop_wr, wake_rd, wake_wr})
      if (fd >= 0) ::close(fd);
  }

  Result<tcp::endpoint> resolve();
  void accept_loop();
  void accept_ready();
  void admit(tcp::socket socket);
  // Reads what the peer has sent of the head; `status` gets the answer to a bad one.
  HeadStep read_head(Head& head, int& status);
  // The length of a body to read here with the head, before the request takes a slot: one
  // not yet all in `buffered`, of at most Options.head_body_bytes, sent without waiting to be
  // asked (Expect: 100-continue); else 0.
  uint64_t body_read_with_head(const bhttp::request_parser<bhttp::empty_body>& parser,
                               std::size_t buffered) const;
  // Reads on; a finished (or bad) head goes to a connection thread, a closed one is dropped.
  void advance(Heads::iterator head);
  // Makes room for one more unfinished head.
  void drop_oldest_head();
  void drop_late_heads(Steady::time_point now);
  // Takes the connections the threads handed over; drops the late ones and the oldest beyond
  // the budget.
  void gather_drains(Steady::time_point now);
  // Reads and drops what the peer sent; false when the connection is done with.
  bool drain(Drain& d);
  void set_head_count() { head_count.store(heads.size()); }
  void start_worker(Head& head, int refusal);
  // Every request slot a request may take is taken (by requests that neither wait for their
  // body nor are answered): a command may take any of max_connections, a page (GET or HEAD,
  // the streams among them) only those beyond the command room.
  bool requests_full(bool command) const REQUIRES(mu) {
    const std::size_t held = active - std::min(active, bodies.count() + answered.load());
    const std::size_t room = options.max_connections;
    return held >= (command ? room : room - std::min(room, options.command_room));
  }
  void refuse(tcp::socket& socket);
  void run_worker(Worker* worker);
  void reap();
  // After an accept failed for want of descriptors: closes the oldest unfinished head, else
  // drops a waiting body (its descriptor closes when its thread ends: COMING), else closes
  // the oldest answered peer being drained.
  enum class Room { MADE, COMING, NONE };
  Room make_room();
  bool connection_waits();
  void pause_accepting(std::chrono::milliseconds wait);
  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  const Options options;
  const Handler handler;
  asio::io_context io;  // owns the sockets' reactor; never run (all I/O is synchronous)
  std::optional<tcp::acceptor> acceptor;
  std::atomic<uint16_t> port{0};
  mutable Mutex address_mu;
  std::string local_address GUARDED_BY(address_mu);  // listened on, as text; "" before start()
  std::atomic<bool> in_use{false};
  std::atomic<bool> stopping{false};
  // Readable from the first stop() on; every wait of every connection polls it.
  int stop_rd = -1;
  int stop_wr = -1;
  // Readable once a connection thread handed over an answered connection to drain.
  int wake_rd = -1;
  int wake_wr = -1;
  std::thread accept_thread;
  std::string last_accept_error;  // accept thread only, as is the next:
  Steady::time_point next_accept_log;
  // Unfinished heads, oldest first: the accept thread's alone (stop() closes them once it has
  // joined that thread).
  Heads heads;
  std::atomic<std::size_t> head_count{0};  // heads.size(), for open_connections()
  Drains drains;  // answered connections being drained: the accept thread's alone

  Mutex lifecycle_mu;  // serialises start() and stop()
  bool started GUARDED_BY(lifecycle_mu) = false;
  bool stopped GUARDED_BY(lifecycle_mu) = false;

  // Guards the workers and each Worker's done flag.
  mutable Mutex mu;
  std::list<std::unique_ptr<Worker>> workers GUARDED_BY(mu);
  std::size_t active GUARDED_BY(mu) = 0;
  Drains handed GUARDED_BY(mu);         // answered by their threads, for the accept thread to drain
  std::atomic<std::size_t> streams{0};  // streamed answers now open
  // Of the active requests, those answered whose thread has not yet ended: they hold no
  // request slot. Lowered under mu, with active.
  std::atomic<std::size_t> answered{0};
  // Of the active requests, those waiting for their body: they hold no request slot.
  WaitingBodies bodies{options.max_waiting_bodies};
};

Result<tcp::endpoint> HttpServer::Impl::resolve() {
  const std::string& host = options.host;
  if (host.empty()) return tcp::endpoint(asio::ip::address_v4::any(), options.port);
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(address, options.port);
  // A name: its IPv4 address first ("localhost" is 127.0.0.1), else any.
  tcp::resolver resolver(io);
  const std::string service = std::to_string(options.port);
  auto results = resolver.resolve(tcp::v4(), host, service, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) results = resolver.resolve(host, service, ec);
  if (ec) return err(failure_text(FailureKind::host_not_found, host + ": " + ec.message()));
  if (results.empty()) return err(failure_text(FailureKind::host_not_found, host));
  return results.begin()->endpoint();
}

void HttpServer::Impl::accept_loop() {
  set_thread_name(options.thread_name);
  std::vector<pollfd> fds;
  std::vector<Heads::iterator> polled;
  std::vector<Drains::iterator> drained;
  while (!stopping.load()) {
    reap();
    const auto now = Steady::now();
    drop_late_heads(now);
    gather_drains(now);
    fds.assign({{acceptor->native_handle(), POLLIN, 0}, {stop_rd, POLLIN, 0}});
    polled.clear();
    drained.clear();
    fds.push_back({wake_rd, POLLIN, 0});        // a thread handed over its answered connection
    auto wake = now + std::chrono::seconds(1);  // now and then, to join finished threads
    for (auto it = heads.begin(); it != heads.end(); ++it) {
      fds.push_back({it->socket.native_handle(), POLLIN, 0});
      polled.push_back(it);
      wake = std::min(wake, it->deadline);
    }
    for (auto it = drains.begin(); it != drains.end(); ++it) {
      fds.push_back({it->socket.native_handle(), POLLIN, 0});
      drained.push_back(it);
      wake = std::min(wake, it->deadline);
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    const int r =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(ms, 0, 1000)));
    if (stopping.load() || fds[1].revents != 0) break;
    if (r <= 0) continue;
    if (fds[2].revents != 0) {
      char buf[64];
      while (::read(wake_rd, buf, sizeof buf) > 0) {
      }
    }
    const std::size_t first_drain = 3 + polled.size();
    for (std::size_t i = 0; i < drained.size(); ++i) {
      if (fds[first_drain + i].revents != 0 && !drain(*drained[i])) drains.erase(drained[i]);
    }
    // Heads before accepting, which may drop the oldest of them.
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (fds[i + 3].revents != 0) advance(polled[i]);
    }
    if (fds[0].revents != 0) accept_ready();
  }
}

void HttpServer::Impl::accept_ready() {
  // A bounded batch, so that the heads are read again between batches of a flood.
  for (int n = 0; n < 64 && !stopping.load(); ++n) {
    tcp::socket socket(io);
    error_code ec;
    acceptor->accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return;
    if (ec == asio::error::connection_aborted) continue;
    if (ec) {
      // Out of descriptors: the oldest unfinished connection makes room at once, and the
      // accept is tried again. Else (or when nothing can go) pause instead of spinning. Said
      // once a minute at most, however long it lasts.
      const bool out_of_descriptors = ec.value() == EMFILE || ec.value() == ENFILE;
      const auto now = Steady::now();
      if (ec.message() != last_accept_error || now >= next_accept_log) {
        last_accept_error = ec.message();
        next_accept_log = now + ACCEPT_LOG_PAUSE;
        log("http: accept failed: " + last_accept_error +
            (out_of_descriptors ? "; the oldest unfinished connections make room" : ""));
      }
      // The system refuses an accept without a descriptor also when no connection waits.
      if (out_of_descriptors && !connection_waits()) return;
      switch (out_of_descriptors ? make_room() : Room::NONE) {
        case Room::MADE:
          continue;
        case Room::COMING:
          pause_accepting(std::chrono::milliseconds(5));
          continue;
        case Room::NONE:
          pause_accepting(std::chrono::milliseconds(100));
          return;
      }
    }
    admit(std::move(socket));
  }
}

bool HttpServer::Impl::connection_waits() {
  pollfd p{acceptor->native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

HttpServer::Impl::Room HttpServer::Impl::make_room() {
  if (!heads.empty()) {
    drop_oldest_head();  // closed without an answer, or it went on to its thread
    return Room::MADE;
  }
  // A dropped body's descriptor closes when its thread ends, which it is about to.
  if (bodies.dropping()) return Room::COMING;
  if (bodies.drop_one()) return Room::COMING;
  if (!drains.empty()) {
    drains.pop_front();  // answered long since: the oldest peer that stays goes
    return Room::MADE;
  }
  return Room::NONE;
}

void HttpServer::Impl::pause_accepting(std::chrono::milliseconds wait) {
  pollfd p{stop_rd, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(wait.count()));
}

void HttpServer::Impl::admit(tcp::socket socket) {
  {
    MutexLock lock(mu);
    // What the request will be is told by its head: only when no request at all may come in
    // is the connection refused before it.
    if (requests_full(true)) {
      lock.unlock();
      refuse(socket);
      return;
    }
  }
  error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  if (ec) return;  // the peer is already gone
  const std::size_t room = std::max<std::size_t>(options.max_unfinished_heads, 1);
  while (heads.size() >= room) drop_oldest_head();
  heads.emplace_back(std::move(socket), after(options.header_timeout_s), options.max_header_bytes);
  set_head_count();
  advance(std::prev(heads.end()));  // the head has often arrived with the connection
}

HttpServer::Impl::HeadStep HttpServer::Impl::read_head(Head& head, int& status) {
  constexpr std::size_t READ_BYTES = 8 * 1024;
  for (;;) {
    if (head.body_length > 0) {
      if (head.buffer.size() >= head.body_length) return HeadStep::DONE;
    } else if (head.buffer.size() > 0) {
      error_code ec;
      const std::size_t used = head.parser->put(head.buffer.data(), ec);
      head.buffer.consume(used);
      if (ec && ec != bhttp::error::need_more) {
        status = ec == bhttp::error::header_limit ? 431 : 400;
        return HeadStep::BAD;
      }
      if (head.parser->is_header_done()) {
        head.body_length = body_read_with_head(*head.parser, head.buffer.size());
        if (head.body_length == 0) return HeadStep::DONE;
        continue;
      }
      if (!ec && used > 0) continue;
    }
    if (head.body_length == 0 && head.buffer.size() > options.max_header_bytes) {
      status = 431;
      return HeadStep::BAD;
    }
    error_code ec;
    const std::size_t want = head.body_length > 0
                                 ? static_cast<std::size_t>(head.body_length) - head.buffer.size()
                                 : READ_BYTES;
    const std::size_t n =
        head.socket.read_some(head.buffer.prepare(std::min(want, READ_BYTES)), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return HeadStep::MORE;
    if (ec == asio::error::interrupted) continue;
    // A peer that closed or reset before its head (and small body) was whole gets no answer.
    if (ec) return HeadStep::GONE;
    head.buffer.commit(n);
    if (n > 0) head.received = true;
  }
}

uint64_t HttpServer::Impl::body_read_with_head(
    const bhttp::request_parser<bhttp::empty_body>& parser, std::size_t buffered) const {
  if (parser.chunked()) return 0;
  const uint64_t length = parser.content_length().value_or(0);
  if (length <= buffered || length > options.head_body_bytes) return 0;
  // A client that waits to be asked for its body is asked by read_body(), once the handler
  // wants the body.
  const auto& message = parser.get();
  const auto expect = message[bhttp::field::expect];
  if (message.version() == 11 &&
      equals_ignoring_case(std::string_view(expect.data(), expect.size()), "100-continue")) {
    return 0;
  }
  return length;
}

void HttpServer::Impl::advance(Heads::iterator head) {
  int status = 0;
  switch (read_head(*head, status)) {
    case HeadStep::MORE:
      return;
    case HeadStep::DONE:
      start_worker(*head, 0);
      break;
    case HeadStep::BAD:
      start_worker(*head, status);
      break;
    case HeadStep::GONE:
      break;
  }
  heads.erase(head);
  set_head_count();
}

void HttpServer::Impl::drop_oldest_head() {
  // Each is read once more first: what it sent since the last poll may finish its head. A peer
  // connected a moment ago that has sent nothing yet is passed over while an older one that
  // sent part and stalled is there: a flood of stalled heads in the accept queue would else
  // push out a client between its connect and its first bytes.
  const auto now = Steady::now();
  for (auto it = heads.begin(); it != heads.end();) {
    const auto next = std::next(it);
    const std::size_t before = heads.size();
    advance(it);
    if (heads.size() != before) return;  // it went on (or went away): there is room
    if (it->received || it->accepted + FRESH_HEAD_GRACE <= now) {
      heads.erase(it);  // closed without an answer
      set_head_count();
      return;
    }
    it = next;
  }
  heads.pop_front();  // every one is new and silent: the oldest goes
  set_head_count();
}

void HttpServer::Impl::drop_late_heads(Steady::time_point now) {
  const std::size_t before = heads.size();
  heads.remove_if([now](const Head& h) { return h.deadline <= now; });  // no answer
  if (heads.size() != before) set_head_count();
}

void HttpServer::Impl::gather_drains(Steady::time_point now) {
  {
    MutexLock g(mu);
    drains.splice(drains.end(), handed);
  }
  drains.remove_if([now](const Drain& d) { return d.deadline <= now; });
  // Answered peers that stay, beyond as many as there are request slots: the oldest go.
  while (drains.size() > std::max<std::size_t>(options.max_connections, 1)) drains.pop_front();
}

bool HttpServer::Impl::drain(Drain& d) {
  char scratch[16 * 1024];
  while (d.bytes < DRAIN_BYTES) {
    error_code ec;
    const std::size_t n = d.socket.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    if (ec == asio::error::interrupted) continue;
    if (ec) return false;  // closed or reset: done
    d.bytes += n;
  }
  return false;
}

void HttpServer::Impl::start_worker(Head& head, int refusal) {
  // A request whose body is still to come waits among the bodies, without a request slot.
  const bool body_pending =
      refusal == 0 &&
      (head.parser->chunked() || head.parser->content_length().value_or(0) > head.buffer.size());
  const bool command = refusal == 0 && is_command(head.parser->get().method());
  MutexLock lock(mu);
  if (!body_pending && requests_full(command)) {
    lock.unlock();
    refuse(head.socket);
    return;
  }
  std::unique_ptr<bhttp::request_parser<bhttp::empty_body>> parsed;
  if (refusal == 0) parsed = std::move(head.parser);
  auto worker = std::make_unique<Worker>();
  worker->fd = head.socket.native_handle();
  worker->connection = std::make_unique<HttpConnection>(
      options, handler, std::move(head.socket), std::move(head.buffer), std::move(parsed), refusal,
      stop_rd, stopping, streams, answered, bodies);
  Worker* w = worker.get();
  if (body_pending) w->connection->wait_for_body();
  workers.push_back(std::move(worker));
  ++active;
  lock.unlock();
  try {
    w->thread = std::thread([this, w] { run_worker(w); });
  } catch (const std::system_error& e) {
    log(std::string("http: cannot start a connection thread: ") + e.what());
    MutexLock g(mu);
    w->connection->close();
    w->done = true;
    --active;
  }
}

void HttpServer::Impl::refuse(tcp::socket& socket) {
  error_code ec;
  socket.non_blocking(true, ec);
  const std::string body = error_body(503);
  const std::string answer =
      answer_head(503, options.server_name, error_headers(), body.size()) + body;
  socket.write_some(asio::buffer(answer), ec);  // best effort, never waits
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void HttpServer::Impl::run_worker(Worker* worker) {
  set_thread_name(options.thread_name + "-conn");
  try {
    worker->connection->run();
  } catch (...) {
    // run() catches the handler's failures; nothing else may end the thread abnormally.
  }
  worker->connection->release_stream();
  std::optional<tcp::socket> to_drain = worker->connection->take_for_drain();
  MutexLock g(mu);
  // Closed or handed on under mu, so stop() never shuts down a descriptor number already
  // reused; a connection handed on after stop() began is closed with the rest.
  if (to_drain) {
    handed.push_back(Drain{std::move(*to_drain), after(DRAIN_SECONDS)});
    const char byte = 'd';
    [[maybe_unused]] const ssize_t n = ::write(wake_wr, &byte, 1);  // full: a wake is due
  }
  worker->connection->close();
  worker->done = true;
  --active;
  if (worker->connection->finished()) answered.fetch_sub(1);
}

void HttpServer::Impl::reap() {
  std::list<std::unique_ptr<Worker>> finished;
  {
    MutexLock g(mu);
    for (auto it = workers.begin(); it != workers.end();) {
      auto next = std::next(it);
      if ((*it)->done) finished.splice(finished.end(), workers, it);
      it = next;
    }
  }
  for (auto& w : finished) {
    if (w->thread.joinable()) w->thread.join();
  }
}

namespace {

// What the budgets hold of descriptors besides the limit's DESCRIPTORS_KEPT: the unfinished
// heads, the waiting bodies, the requests and as many answered peers being drained, and the
// server's own five (the listening socket and two pipes).
constexpr std::size_t OWN_DESCRIPTORS = 5;

std::size_t budget_room(std::size_t open_files) {
  const std::size_t kept = std::max(std::min(HttpServer::DESCRIPTORS_KEPT, open_files / 2),
                                    HttpServer::DESCRIPTORS_KEPT_LEAST);
  return open_files > kept + OWN_DESCRIPTORS ? open_files - kept - OWN_DESCRIPTORS : 0;
}

// The fewest descriptors the budgets can be cut to while a command keeps its room beside a
// stream and a page: one head, one body, a request slot for each of the three, and as many
// drained.
constexpr std::size_t SMALLEST_BUDGETS = 1 + 1 + 2 * 3;

}  // namespace

std::size_t HttpServer::min_open_files() {
  std::size_t n = 1;
  while (budget_room(n) < SMALLEST_BUDGETS) ++n;
  return n;
}

std::string HttpServer::open_files_refusal(std::size_t open_files) {
  const std::size_t least = min_open_files();
  if (open_files >= least) return "";
  return "лимит открытых файлов — " + std::to_string(open_files) + ", а нужно не меньше " +
         std::to_string(least) +
         ", чтобы команды всегда проходили: подними его перед запуском (ulimit -n 1024; выше "
         "жёсткого лимита, ulimit -Hn, его поднимает только администратор)";
}

HttpServer::Options HttpServer::fitted(Options options, std::size_t open_files) {
  const auto room = static_cast<long double>(budget_room(open_files));
  const auto at_least_one = [](std::size_t n) {
    return static_cast<long double>(std::max<std::size_t>(n, 1));
  };
  // Answered peers being drained: as many as there are requests.
  const long double held = at_least_one(options.max_unfinished_heads) +
                           at_least_one(options.max_waiting_bodies) +
                           2 * at_least_one(options.max_connections);
  const std::size_t requests = std::max<std::size_t>(options.max_connections, 1);
  if (held > room) {
    const long double share = room / held;
    const auto cut = [&](std::size_t n) {
      return std::max<std::size_t>(static_cast<std::size_t>(at_least_one(n) * share), 1);
    };
    options.max_unfinished_heads = cut(options.max_unfinished_heads);
    options.max_waiting_bodies = cut(options.max_waiting_bodies);
    options.max_connections = cut(options.max_connections);
    if (options.command_room > 0) {
      // A command's slot and, beside it, one for a page and one for a stream: below
      // min_open_files() these no longer fit, and start() refuses the options.
      options.command_room = cut(options.command_room);
      options.max_connections = std::max(options.max_connections,
                                         options.command_room + (options.max_streams > 0 ? 2 : 1));
      // The slots added come out of the heads and the bodies, while they have more than one.
      const std::size_t fit = budget_room(open_files);
      while (options.max_unfinished_heads + options.max_waiting_bodies +
                     2 * options.max_connections >
                 fit &&
             (options.max_unfinished_heads > 1 || options.max_waiting_bodies > 1)) {
        std::size_t& larger = options.max_unfinished_heads >= options.max_waiting_bodies
                                  ? options.max_unfinished_heads
                                  : options.max_waiting_bodies;
        --larger;
      }
    }
    if (options.max_streams > 0) {
      const auto streams = static_cast<std::size_t>(static_cast<long double>(options.max_streams) *
                                                    options.max_connections / requests);
      options.max_streams = std::clamp<std::size_t>(streams, 1, options.max_streams);
    }
  }
  // Commands keep at most half the request slots; the streams leave them free, and, where
  // pages have more than one slot, one for a page too.
  options.command_room = std::min(options.command_room, options.max_connections / 2);
  if (options.max_streams > 0) {
    const std::size_t pages = options.max_connections - options.command_room;
    options.max_streams =
        std::clamp<std::size_t>(options.max_streams, 1, pages > 1 ? pages - 1 : 1);
  }
  return options;
}

HttpServer::HttpServer(Options options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() { stop(); }

Status HttpServer::start() {
  Impl& s = *impl_;
  MutexLock lifecycle(s.lifecycle_mu);
  if (s.started || s.stopped) return err("http server already started");
  if (std::string low = open_files_refusal(platform::open_files_limit()); !low.empty())
    return err(low);
  auto endpoint = s.resolve();
  if (!endpoint) return err(endpoint.error());
  const std::string where = s.options.host + ":" + std::to_string(s.options.port);
  error_code ec;
  tcp::acceptor acceptor(s.io);
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) {
    acceptor.bind(*endpoint, ec);
    if (ec == asio::error::address_in_use) s.in_use.store(true);
    // A port without the right to it, an address of no interface here: said as such.
    if (ec)
      return err(bind_failure_text(std::error_code(ec.value(), std::system_category()), where));
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return err(failure_text(std::error_code(ec.value(), std::system_category()), where));
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return err(failure_text(std::error_code(ec.value(), std::system_category()), where));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return err(failure_text(std::error_code(errno, std::system_category()), where));
  }
  s.stop_rd = fds[0];
  s.stop_wr = fds[1];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return err(failure_text(std::error_code(errno, std::system_category()), where));
  }
  s.wake_rd = fds[0];
  s.wake_wr = fds[1];
  s.acceptor.emplace(std::move(acceptor));
  s.port.store(local.port());
  {
    MutexLock g(s.address_mu);
    s.local_address = local.address().to_string();
  }
  try {
    s.accept_thread = std::thread([&s] { s.accept_loop(); });
  } catch (const std::system_error& e) {
    s.acceptor->close(ec);
    s.port.store(0);
    MutexLock g(s.address_mu);
    s.local_address.clear();
    return err(std::string("cannot start the http thread: ") + e.what());
  }
  s.started = true;
  return ok();
}

void HttpServer::stop() {
  Impl& s = *impl_;
  MutexLock lifecycle(s.lifecycle_mu);
  if (s.stopped) return;
  s.stopped = true;
  if (!s.started) return;
  s.stopping.store(true);
  const char byte = 'x';
  [[maybe_unused]] const ssize_t n = ::write(s.stop_wr, &byte, 1);
  if (s.accept_thread.joinable()) s.accept_thread.join();
  error_code ec;
  s.acceptor->close(ec);
  s.heads.clear();  // unfinished heads: closed without an answer
  s.set_head_count();
  s.drains.clear();
  std::list<std::unique_ptr<Impl::Worker>> all;
  {
    MutexLock g(s.mu);
    // Peers see the end at once; every blocked wait has already woken on the stop pipe.
    for (const auto& w : s.workers) {
      if (!w->done) ::shutdown(w->fd, SHUT_RDWR);
    }
    all.swap(s.workers);
  }
  for (auto& w : all) {
    if (w->thread.joinable()) w->thread.join();
  }
  MutexLock g(s.mu);
  s.handed.clear();
}

uint16_t HttpServer::port() const { return impl_->port.load(); }

std::string HttpServer::address() const {
  MutexLock g(impl_->address_mu);
  return impl_->local_address;
}

bool HttpServer::address_in_use() const { return impl_->in_use.load(); }

std::size_t HttpServer::open_connections() const {
  const std::size_t heads = impl_->head_count.load();
  MutexLock g(impl_->mu);
  return impl_->active + heads;
}

}  // namespace base
