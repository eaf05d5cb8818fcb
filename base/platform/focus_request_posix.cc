/*
 * Carries a focus request over a Unix stream socket whose path both sides derive from the same
 * name. The listener's thread polls that socket and an eventfd, checks the request, runs the
 * callback and answers with one byte. start() fills the descriptors and path before it creates the
 * thread, and stop() joins the thread before closing them, so they need no lock.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "base/platform/focus_request.h"
#include "base/platform/instance_lock.h"
#include "base/thread.h"

namespace base::platform {

namespace {

constexpr char REQUEST[] = "focus\n";
constexpr char ANSWER = '1';

Result<sockaddr_un> address(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return err("bad name: " + name);
  auto folder = lock_folder();
  if (!folder) return err(folder.error());
  const std::string path = (*folder / (name + ".focus")).string();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The copy below includes the terminating NUL, so a path exactly as long as sun_path is refused
  // too.
  if (path.size() >= sizeof a.sun_path) return err("socket path too long: " + path);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// Waits for `events` on fd up to timeout_ms; true when they came.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n;
  while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return n > 0 && (p.revents & events) != 0;
}

}  // namespace

Status FocusListener::start(const std::string& name, std::function<void()> on_request) {
  stop();
  auto a = address(name);
  if (!a) return err(a.error());
  // Non-blocking, so that a client gone between poll and accept4 makes accept4 fail instead of
  // holding the thread where it cannot see the wake.
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return err(std::string("socket: ") + std::strerror(errno));
  ::unlink(a->sun_path);  // left by an instance that ended; ours now, as we hold the lock
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0 ||
      ::listen(s.get(), 4) != 0)
    return err(std::string("focus socket: ") + std::strerror(errno));
  UniqueFd w(::eventfd(0, EFD_CLOEXEC));
  if (!w) return err(std::string("eventfd: ") + std::strerror(errno));
  socket_ = std::move(s);
  wake_ = std::move(w);
  path_ = a->sun_path;
  thread_ = std::thread([this, on_request = std::move(on_request)] {
    set_thread_name("focus-listen");
    while (true) {
      pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The wake is checked first, so stop() wins over a request that arrives together with it.
      if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
      UniqueFd c(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      char buf[sizeof REQUEST - 1];
      std::size_t got = 0;
      // A stream may deliver the six bytes in pieces; each piece gets its own second, and a stop()
      // meanwhile waits for this loop to finish.
      while (got < sizeof buf && wait_for(c.get(), POLLIN, 1000)) {
        const ssize_t r = ::recv(c.get(), buf + got, sizeof buf - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      if (got != sizeof buf || std::memcmp(buf, REQUEST, sizeof buf) != 0) continue;
      on_request();
      // Sent after the callback returns; MSG_NOSIGNAL turns a client that has already left into an
      // error instead of SIGPIPE.
      [[maybe_unused]] ssize_t sent = ::send(c.get(), &ANSWER, 1, MSG_NOSIGNAL);
    }
  });
  return ok();
}

void FocusListener::stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    // The eventfd is never read, so it stays readable until the thread sees it.
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
    ::unlink(path_.c_str());
  }
  socket_.reset();
  wake_.reset();
}

bool request_focus(const std::string& name, double timeout_s) {
  auto a = address(name);
  if (!a) return false;
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s || ::connect(s.get(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0)
    return false;
  if (::send(s.get(), REQUEST, sizeof REQUEST - 1, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof REQUEST - 1))
    return false;
  char answer = 0;
  // The timeout covers only the wait for the answer: 2.0 s becomes 2000 ms.
  return wait_for(s.get(), POLLIN, static_cast<int>(timeout_s * 1000)) &&
         ::recv(s.get(), &answer, 1, 0) == 1 && answer == ANSWER;
}

}  // namespace base::platform
