/*
 * Sends a GET over one kept-open TCP connection and parses the reply out of a single growing
 * buffer. A request opens a socket if none is held, sends the prebuilt text, reads head and body,
 * then keeps the socket only if the reply ended exactly where the received bytes end. Steps report
 * through Fail and leave their text in reply_.error; the distinction between broken and the other
 * failures decides whether a request is tried again. Blocking calls are cut into short slices, so
 * one deadline and one cancel flag govern connecting, sending and reading alike.
 */
#include "base/http_conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/ascii.h"
#include "base/failure_text.h"

namespace base {
namespace {

// Longest reply head read before the reply is taken for garbage.
constexpr std::size_t HEAD_MAX = 64 * 1024;
// Room kept free at the end of the buffer before a read.
constexpr std::size_t READ_ROOM = 64 * 1024;
// Longest single wait between two looks at the cancel flag.
constexpr double SLICE_S = 0.1;

// A steady clock, so setting the system's wall clock neither shortens nor extends a deadline. Only
// differences between two readings mean anything.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Returns a view into the caller's bytes, so it lives no longer than they do.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
  // "Keep-Alive, close" is tested as "Keep-Alive", then as "close" once the blank is trimmed.
  // Without a comma, substr(0, npos) takes the whole rest.
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (equals_ignoring_case(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The last coding of a Transfer-Encoding value.
bool last_coding_chunked(std::string_view value) {
  const std::size_t comma = value.rfind(',');
  return equals_ignoring_case(
      trim_ows(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
}

}  // namespace

// Builds the part of the request that stays the same, once, including the blank line that ends the
// head; get() only puts the request line before it. A colon in the host means an IPv6 literal,
// which needs brackets to keep its colons apart from the port's: "::1" with port 8080 gives "Host:
// [::1]:8080".
HttpConn::HttpConn(std::string host, int port,
                   std::vector<std::pair<std::string, std::string>> headers)
    : host_(std::move(host)), port_(port) {
  const bool v6 = host_.find(':') != std::string::npos;
  head_ = "Host: " + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + "\r\n";
  for (const auto& [k, v] : headers) head_ += k + ": " + v + "\r\n";
  head_ += "\r\n";
}

HttpConn::~HttpConn() { close(); }

// Can be called repeatedly, since fd_ becomes -1 and is what get() tests to see whether a
// connection is held. buf_ is left alone, which keeps the last reply's body readable.
void HttpConn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

const HttpConn::Reply& HttpConn::get(std::string_view path, double timeout_s,
                                     const std::atomic<bool>* cancel, std::size_t max_body) {
  reply_ = Reply{};
  // One deadline covers both attempts, so a retry gets only the time that is left. A zero or
  // negative timeout becomes one millisecond.
  const double deadline = now_s() + std::max(0.001, timeout_s);
  request_.clear();
  request_.append("GET ").append(path).append(" HTTP/1.1\r\n").append(head_);
  for (int attempt = 0;; ++attempt) {
    // Must be taken before connect_() sets fd_: the retry below depends on whether the connection
    // was already open when this attempt began.
    const bool fresh = fd_ < 0;
    Fail f = fresh ? connect_(deadline, cancel) : Fail::none;
    if (f == Fail::none) f = send_all_(deadline, cancel);
    if (f == Fail::none) f = read_reply_(deadline, cancel, max_body);
    if (f == Fail::none) {
      reply_.answered = true;
      // Text may be left over from steps that did not fail the request: connect_() sets an error
      // before trying addresses, and a body read to the close ends with "connection closed".
      reply_.error.clear();
      return reply_;
    }
    // After a failure the position in the byte stream is unknown, so the socket cannot serve
    // another request. The status is reset too, because a head may have been parsed before the
    // body failed.
    close();
    reply_.status = 0;
    reply_.body = {};
    reply_.body_truncated = false;
    // Broken on a reused connection often just means that the peer had dropped it while idle, and
    // a GET can be repeated. The close above makes the second attempt a fresh one. Time-outs and
    // cancels are fatal and never come back here.
    if (f == Fail::broken && !fresh && attempt == 0) continue;
    return reply_;
  }
}

// Tries the resolved addresses in order until one connects. Expects fd_ to be -1, and leaves it so
// on failure. When several addresses fail, the last failure tried is the one reported.
HttpConn::Fail HttpConn::connect_(double deadline, const std::atomic<bool>* cancel) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(port_);
  if (::getaddrinfo(host_.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    reply_.error = failure_text(FailureKind::host_not_found, host_);
    return Fail::fatal;
  }
  // These defaults stand if no socket can be created for any address.
  Fail result = Fail::fatal;
  reply_.error = failure_text(FailureKind::connection_refused);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking while connecting, so that wait_() can watch the deadline and the cancel flag
    // instead of the thread being held inside connect().
    fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd_ < 0) continue;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(fd_, a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      const Fail w = wait_(POLLOUT, deadline, cancel);
      // A time-out or cancel ends the whole request, so the remaining addresses are not tried.
      // wait_() has already set the error text.
      if (w != Fail::none) {
        result = w;
        close();
        break;
      }
      socklen_t len = sizeof err;
      // Being writable only says that the attempt is over; SO_ERROR holds its outcome, 0 meaning
      // connected.
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err == 0) {
      ::freeaddrinfo(found);
      // From here on the socket blocks, each wait bounded by the socket's time-outs.
      const int flags = ::fcntl(fd_, F_GETFL);
      ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
      // A new socket has no time-outs yet. Keeping the old socket's value here could make slice_()
      // skip setting them, and a send or read could then block past the deadline.
      wait_s_ = 0;
      ++opened_;
      peer_closed_ = false;
      return Fail::none;
    }
    close();
    if (err == ECONNREFUSED) {
      result = Fail::refused;
      reply_.error = failure_text(FailureKind::connection_refused, "connection refused");
    } else {
      result = Fail::fatal;
      reply_.error = failure_text(FailureKind::connection_refused, std::strerror(err));
    }
  }
  ::freeaddrinfo(found);
  return result;
}

HttpConn::Fail HttpConn::left_(double deadline, const std::atomic<bool>* cancel, double& left) {
  // Looked at before the clock, so a request both cancelled and late reports the cancel.
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
    reply_.error = "отменено";
    return Fail::fatal;
  }
  left = deadline - now_s();
  if (left <= 0) {
    reply_.error = failure_text(FailureKind::timeout);
    return Fail::fatal;
  }
  return Fail::none;
}

HttpConn::Fail HttpConn::wait_(short events, double deadline, const std::atomic<bool>* cancel) {
  for (;;) {
    double left = 0;
    if (const Fail f = left_(deadline, cancel, left); f != Fail::none) return f;
    pollfd p{fd_, events, 0};
    // Rounded up, because 0.4 ms cut down to 0 would make poll() return at once and spin until the
    // deadline. With 0.25 s left this waits 100 ms, then looks again.
    const int ms = static_cast<int>(std::ceil(std::min(left, SLICE_S) * 1000));
    const int rc = ::poll(&p, 1, ms);
    if (rc > 0) return Fail::none;  // ready, or an error the next call reports
    if (rc < 0 && errno != EINTR) {
      reply_.error =
          failure_text(FailureKind::network, std::string("poll: ") + std::strerror(errno));
      return Fail::fatal;
    }
  }
}

HttpConn::Fail HttpConn::slice_(double deadline, const std::atomic<bool>* cancel) {
  double left = 0;
  if (const Fail f = left_(deadline, cancel, left); f != Fail::none) return f;
  // Whole milliseconds, so that the time-out set is the one asked for next time too.
  const double want = std::ceil(std::min(left, SLICE_S) * 1000) / 1000;
  // While more than a tenth of a second is left, the value stays at 0.1 and the two system calls
  // are skipped. Near the end it shrinks: 0.0423 s left gives 0.043. Rounding up also keeps it
  // above zero, which for these socket options would mean no time-out at all.
  if (want != wait_s_) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(want);
    tv.tv_usec = static_cast<suseconds_t>((want - static_cast<double>(tv.tv_sec)) * 1e6);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    wait_s_ = want;
  }
  return Fail::none;
}

HttpConn::Fail HttpConn::send_all_(double deadline, const std::atomic<bool>* cancel) {
  std::size_t off = 0;
  while (off < request_.size()) {
    if (const Fail w = slice_(deadline, cancel); w != Fail::none) return w;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the process. A send may take only part of the request, hence the
    // offset.
    const ssize_t n = ::send(fd_, request_.data() + off, request_.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    // EAGAIN here means that the socket's send time-out ran out, not a failure; slice_() then
    // checks the deadline and the cancel flag.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    reply_.error = failure_text(FailureKind::network,
                                std::string("send: ") + std::strerror(n < 0 ? errno : EPIPE));
    return Fail::broken;
  }
  return Fail::none;
}

// Appends at len_ after making room, and returns after one successful read, so callers loop until
// they have enough. Growing may move the buffer: views and pointers into buf_ taken before the
// call must be taken again, while offsets stay good.
HttpConn::Fail HttpConn::fill_(double deadline, const std::atomic<bool>* cancel,
                               std::size_t max_bytes) {
  if (buf_.size() - len_ < READ_ROOM) buf_.resize(std::max(buf_.size() * 2, len_ + READ_ROOM));
  // At least one byte is asked for, since recv() with a length of 0 returns 0, which is read below
  // as the peer closing.
  const std::size_t want = std::min(buf_.size() - len_, std::max<std::size_t>(max_bytes, 1));
  for (;;) {
    if (const Fail w = slice_(deadline, cancel); w != Fail::none) return w;
    const ssize_t n = ::recv(fd_, buf_.data() + len_, want, 0);
    if (n > 0) {
      len_ += static_cast<std::size_t>(n);
      return Fail::none;
    }
    if (n == 0) {
      peer_closed_ = true;
      reply_.error = failure_text(FailureKind::network, "connection closed");
      return Fail::broken;
    }
    // A slice of the wait passed: the next look at the clock and the cancel flag decides.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    reply_.error = failure_text(FailureKind::network, std::string("recv: ") + std::strerror(errno));
    return Fail::broken;
  }
}

HttpConn::Fail HttpConn::read_reply_(double deadline, const std::atomic<bool>* cancel,
                                     std::size_t max_body) {
  // Starting empty is right because a connection with bytes left beyond its reply was closed, not
  // kept.
  len_ = 0;
  Head head;
  if (const Fail f = read_head_(deadline, cancel, head); f != Fail::none) return f;
  const int status = reply_.status;
  BodyEnd end{head.end, head.end};
  Fail f = Fail::none;
  if (status == 204 || status == 304) {
    // No body.
  } else if (head.chunked) {
    f = read_chunked_(deadline, cancel, max_body, head.end, end);
  } else if (head.has_length) {
    f = read_sized_(deadline, cancel, max_body, head, end);
  } else {
    // The body runs to the end of the connection.
    head.close_after = true;
    f = read_to_close_(deadline, cancel, max_body, head.end, end);
  }
  if (f != Fail::none) return f;
  // Any growth must come before the view is made, as it can move the bytes the view points to.
  if (buf_.size() < end.body + BODY_PADDING) buf_.resize(end.body + BODY_PADDING);
  reply_.body = std::string_view(buf_.data() + head.end, end.body - head.end);
  // Bytes beyond the reply, a cut body or a peer that closes: the connection goes.
  if (head.close_after || reply_.body_truncated || len_ != end.reply || peer_closed_) close();
  return Fail::none;
}

HttpConn::Fail HttpConn::read_head_(double deadline, const std::atomic<bool>* cancel, Head& head) {
  std::size_t scan = 0;
  for (;;) {
    // Rebuilt on each pass because fill_() may have moved the buffer.
    const std::string_view held(buf_.data(), len_);
    const std::size_t end = held.find("\r\n\r\n", scan);
    if (end == std::string_view::npos) {
      if (len_ > HEAD_MAX) {
        reply_.error = failure_text(FailureKind::network, "reply head too long");
        return Fail::broken;
      }
      // The blank line can be split between reads, so the last three bytes are searched again.
      // With 100 bytes held that end in "\r\n\r", the search resumes at 97 and matches there once
      // "\n" arrives.
      scan = len_ > 3 ? len_ - 3 : 0;
      if (const Fail f = fill_(deadline, cancel, READ_ROOM); f != Fail::none) return f;
      continue;
    }
    const std::string_view text = held.substr(0, end);
    const std::size_t eol = text.find("\r\n");
    int minor = 1;
    if (const Fail f = parse_status_(text.substr(0, eol), minor); f != Fail::none) return f;
    // Cleared for each head, so that fields of an interim answer do not carry over to the final
    // one.
    head = Head{};
    const std::string_view fields =
        eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 2);
    if (const Fail f = parse_fields_(fields, minor, head); f != Fail::none) return f;
    head.end = end + 4;
    // Bytes already read past the interim head move to the front and are parsed as the next head.
    // "HTTP/1.1 100 Continue" with its blank line is 25 bytes, so 225 held bytes become 200.
    if (reply_.status >= 100 && reply_.status < 200) {
      // An interim answer: the final one follows.
      std::memmove(buf_.data(), buf_.data() + head.end, len_ - head.end);
      len_ -= head.end;
      scan = 0;
      continue;
    }
    return Fail::none;
  }
}

HttpConn::Fail HttpConn::parse_status_(std::string_view status_line, int& minor) {
  // The shortest line accepted is like "HTTP/1.1 200", 12 characters: the dot at 6, the minor
  // version at 7, a space at 8 and the status at 9 to 11. A reason phrase is not required.
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/" || status_line[6] != '.' ||
      status_line[8] != ' ') {
    reply_.error = failure_text(FailureKind::network, "reply is not HTTP");
    return Fail::broken;
  }
  minor = status_line[7] - '0';
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') {
      reply_.error = failure_text(FailureKind::network, "reply is not HTTP");
      return Fail::broken;
    }
    status = status * 10 + (c - '0');
  }
  reply_.status = status;
  return Fail::none;
}

HttpConn::Fail HttpConn::parse_fields_(std::string_view fields, int minor, Head& head) {
  bool close_said = false, keep_alive_said = false;
  std::string_view rest = fields;
  while (!rest.empty()) {
    const std::size_t e = rest.find("\r\n");
    const std::string_view line = rest.substr(0, e);
    // The last field has no line end of its own, since read_head_() cut the text before the blank
    // line.
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim_ows(line.substr(0, colon));
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (equals_ignoring_case(name, "content-length")) {
      uint64_t n = 0;
      // Eighteen digits stay below 10^18, which fits in 64 bits, so the sum below cannot overflow.
      if (value.empty() || value.size() > 18) {
        reply_.error = failure_text(FailureKind::network, "bad Content-Length");
        return Fail::broken;
      }
      for (char c : value) {
        if (c < '0' || c > '9') {
          reply_.error = failure_text(FailureKind::network, "bad Content-Length");
          return Fail::broken;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      head.has_length = true;
      head.length = n;
    } else if (equals_ignoring_case(name, "transfer-encoding")) {
      head.chunked = last_coding_chunked(value);
    } else if (equals_ignoring_case(name, "connection")) {
      // The flags outlive the loop, so a close wins over a keep-alive whether they share one field
      // or come in separate ones.
      if (has_token(value, "close")) {
        close_said = true;
      } else if (has_token(value, "keep-alive")) {
        keep_alive_said = true;
      }
    }
  }
  // HTTP/1.0 closes unless it says otherwise; HTTP/1.1 keeps the connection unless it says so.
  head.close_after = close_said || (minor == 0 && !keep_alive_said);
  return Fail::none;
}

// `from` must not exceed len_, or the length test below would wrap around. Callers pass offsets
// whose preceding bytes have already been received.
HttpConn::Fail HttpConn::chunk_line_end_(double deadline, const std::atomic<bool>* cancel,
                                         std::size_t from, std::size_t& eol) {
  for (;;) {
    const std::size_t e = std::string_view(buf_.data(), len_).find("\r\n", from);
    if (e != std::string_view::npos) {
      eol = e;
      return Fail::none;
    }
    if (len_ - from > 4096) {
      reply_.error = failure_text(FailureKind::network, "bad chunk");
      return Fail::broken;
    }
    if (const Fail f = fill_(deadline, cancel, READ_ROOM); f != Fail::none) return f;
  }
}

HttpConn::Fail HttpConn::read_chunked_(double deadline, const std::atomic<bool>* cancel,
                                       std::size_t max_body, std::size_t start, BodyEnd& end) {
  // `out` is where decoded bytes go and `r` where raw ones are read. For
  // "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n" starting at 100, hello moves from 103 to 100 and abc
  // from 113 to 105, so the body ends at 108 and the reply at 123.
  std::size_t out = start, r = start;
  for (;;) {
    std::size_t eol = 0;
    if (const Fail f = chunk_line_end_(deadline, cancel, r, eol); f != Fail::none) return f;
    uint64_t size = 0;
    std::size_t digits = 0;
    for (std::size_t i = r; i < eol; ++i) {
      const char c = ascii_lower(buf_[i]);
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      // Stops at the first character that is not a hex digit, which skips chunk extensions:
      // "1a;x=y" gives 1 * 16 + 10 = 26. Fifteen digits are at most 60 bits, so neither the size
      // nor its sum with the bytes held overflows.
      if (d < 0) break;
      if (++digits > 15) {
        reply_.error = failure_text(FailureKind::network, "bad chunk");
        return Fail::broken;
      }
      size = size * 16 + static_cast<uint64_t>(d);
    }
    if (digits == 0) {
      reply_.error = failure_text(FailureKind::network, "bad chunk");
      return Fail::broken;
    }
    r = eol + 2;
    if (size == 0) {
      // Trailers, to the empty line.
      for (;;) {
        if (const Fail f = chunk_line_end_(deadline, cancel, r, eol); f != Fail::none) return f;
        const bool empty = eol == r;
        r = eol + 2;
        if (empty) break;
      }
      break;
    }
    const std::size_t have = out - start;
    std::size_t take = static_cast<std::size_t>(size);
    // With max_body 10 and chunks of 6 and 7 bytes, the second has 6 + 7 > 10, so 4 bytes are
    // taken and the body is cut.
    if (have + take > max_body) {
      take = max_body - have;
      reply_.body_truncated = true;
    }
    // Waits for the line end after the data as well, because both its bytes are checked below. A
    // cut chunk needs only the bytes kept, as the connection will be closed.
    while (len_ - r < take + (reply_.body_truncated ? 0 : 2)) {
      if (const Fail f = fill_(deadline, cancel, READ_ROOM); f != Fail::none) return f;
    }
    // Source and target can overlap when the chunk is longer than the gap left by the removed size
    // lines, so memcpy would not do.
    std::memmove(buf_.data() + out, buf_.data() + r, take);
    out += take;
    r += take;
    if (reply_.body_truncated) break;
    if (buf_[r] != '\r' || buf_[r + 1] != '\n') {
      reply_.error = failure_text(FailureKind::network, "bad chunk");
      return Fail::broken;
    }
    r += 2;
  }
  end.body = out;
  end.reply = r;
  return Fail::none;
}

HttpConn::Fail HttpConn::read_sized_(double deadline, const std::atomic<bool>* cancel,
                                     std::size_t max_body, const Head& head, BodyEnd& end) {
  const std::size_t take =
      head.length > max_body ? max_body : static_cast<std::size_t>(head.length);
  reply_.body_truncated = head.length > max_body;
  // Sized once for the whole body, so that fill_() always finds its room and does not grow the
  // buffer, copying it, along the way.
  if (buf_.size() < head.end + take + READ_ROOM) buf_.resize(head.end + take + READ_ROOM);
  while (len_ - head.end < take) {
    // Asks for no more than the body still lacks, which leaves any bytes after it in the socket.
    if (const Fail f = fill_(deadline, cancel, head.end + take - len_); f != Fail::none) {
      return f;
    }
  }
  end.body = head.end + take;
  end.reply = end.body;
  return Fail::none;
}

HttpConn::Fail HttpConn::read_to_close_(double deadline, const std::atomic<bool>* cancel,
                                        std::size_t max_body, std::size_t start, BodyEnd& end) {
  while (!peer_closed_ && len_ - start < max_body) {
    const Fail f = fill_(deadline, cancel, start + max_body - len_);
    // Here the peer's close is the normal end of the body; other failures still fail the request.
    if (f == Fail::broken && peer_closed_) break;
    if (f != Fail::none) return f;
  }
  // Reaching max_body before the close has been seen counts as cut, because only the close tells
  // where such a body ends.
  reply_.body_truncated = len_ - start >= max_body && !peer_closed_;
  end.body = std::min(len_, start + max_body);
  end.reply = len_;
  return Fail::none;
}

}  // namespace base
