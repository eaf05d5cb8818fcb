#pragma once
// What the load drivers share beyond the loopback helpers of the tests (tools/lib/loopback.h):
// a monotonic clock, the port a fake peer announces, and one HTTP/1.0 exchange with the
// server. The drivers build without the test harness.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/lib/loopback.h"

namespace bench {

inline double mono() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using tools::loopback::connect_to;
using tools::loopback::free_port;
using tools::loopback::send_all;

// The port a fake peer names at the end of the first line it prints ("...:PORT") on fd; -1,
// with the line on stderr, when the line names none.
inline int port_from_first_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  const std::size_t colon = line.rfind(':');
  if (colon == std::string::npos || colon + 1 == line.size()) {
    std::fprintf(stderr, "the fake peer said: %s\n", line.c_str());
    return -1;
  }
  return std::atoi(line.c_str() + colon + 1);
}

// Sends one request over a new connection and reads the answer until the server closes it or
// stays silent for 5 s: the whole answer, "" when the server cannot be reached.
inline std::string exchange(int port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "";
  send_all(fd, request);
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// GET target: the body of the answer, "" on failure.
inline std::string http_get(int port, const std::string& target) {
  const std::string out =
      bench::exchange(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  const std::size_t head = out.find("\r\n\r\n");
  return head == std::string::npos ? "" : out.substr(head + 4);
}

}  // namespace bench
