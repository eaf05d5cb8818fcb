#pragma once
// The loopback socket lines the tests and the load drivers share: a free port of 127.0.0.1
// (and one held closed), a TCP connection to a port and a whole send. Header-only, so the
// load drivers use it without linking the fakes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tools::loopback {

// A socket of the kind (SOCK_STREAM or SOCK_DGRAM) bound to a free port of 127.0.0.1; the
// port goes to *port.
inline int bind_loopback(int kind, int* port) {
  int fd = ::socket(AF_INET, kind, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A free port of the kind on 127.0.0.1, released again: another program may be handed it
// before the caller binds it.
inline int free_port(int kind = SOCK_STREAM) {
  int port = 0;
  ::close(bind_loopback(kind, &port));
  return port;
}

// A loopback port that nothing answers for as long as this object lives: a TCP socket is bound
// and never listens (every connection is refused), a UDP socket is bound and never read (every
// datagram goes unanswered), so no other program is handed the port meanwhile.
class ClosedPort {
 public:
  explicit ClosedPort(int kind = SOCK_STREAM) : fd_(bind_loopback(kind, &port_)) {}
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int port_ = 0;
  int fd_;
};

// A connected TCP socket to host:port (no Nagle delay), -1 when nothing listens.
inline int connect_to(int port, const std::string& host = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends all of bytes; false when the peer is gone.
inline bool send_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tools::loopback
