/*
 * Tries out an address by resolving host, binding a socket to the first result and closing it,
 * then turns the saved error number into a message. Resolving, making the socket and binding can
 * each fail, and bind_failed keeps the last apart so that it gets its own wording.
 */
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/failure_text.h"
#include "base/platform/port_check.h"

namespace base::platform {

Status check_tcp_port(const std::string& host, uint16_t port) {
  const std::string where = (host.empty() ? "*" : host) + ":" + std::to_string(port);
  // An IPv4 address first, as the HTTP server takes it; else any.
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // AF_UNSPEC is asked only when IPv4 gave nothing, so a name with both kinds is tested on its
  // IPv4 address.
  for (const int family : {AF_INET, AF_UNSPEC}) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) ==
            0 &&
        found != nullptr)
      break;
    found = nullptr;
  }
  if (found == nullptr) return err(failure_text(FailureKind::host_not_found, where));
  // The first address, as the HTTP server binds it, with the same address reuse.
  int failure = 0;
  bool bind_failed = false;
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    failure = errno;
  } else {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      // Kept before close() and freeaddrinfo(), which may change errno.
      failure = errno;
      bind_failed = true;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (failure == 0) return ok();
  const std::error_code ec(failure, std::system_category());
  return err(bind_failed ? bind_failure_text(ec, where) : failure_text(ec, where));
}

}  // namespace base::platform
