#pragma once
// What the load drivers share beyond the loopback helpers of the tests (tools/lib/loopback.h):
// a monotonic clock and the port a fake peer announces. The drivers build without the test
// harness.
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

}  // namespace bench
