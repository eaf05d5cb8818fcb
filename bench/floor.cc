// The floors the load drivers print beside the server's figures: small programs that do only
// the work the server cannot avoid, measured in the same window as the server.
//
//   bench-floor sends [--clients 100] [--bytes 56000] [--hz 10]
//       listens on a free loopback port (first line "floor listening on 127.0.0.1:PORT"),
//       accepts that many connections, answers each with a stream head, then sends the same
//       buffer of that size ("data: {...}" and two line feeds) to every connection, one
//       send() each, from one thread, that many times a second
//   bench-floor wakeups [--threads 4] [--hz 10]
//       that many threads, each waking at fixed times that many times a second and doing
//       nothing else (the idle server's 40 timed wake-ups a second)
//   bench-floor pages [--prefix P] [--hz 30] [--mapped]
//       copies ACC's three shared-memory pages (prefix P, as KV_SHM_PREFIX) that many times
//       a second with the pilot loop's own reader, and nothing else; with --mapped, the true
//       floor: each page mapped once at start and copied out of that view with one memcpy
//
// Each runs until it is terminated or interrupted.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/shared_memory.h"
#include "base/platform/signals.h"
#include "overlay/game/shm.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const USAGE =
    "usage: bench-floor sends [--clients N] [--bytes B] [--hz R]\n"
    "       bench-floor wakeups [--threads N] [--hz R]\n"
    "       bench-floor pages [--prefix P] [--hz R] [--mapped]\n"
    "The floors the load drivers print beside the server's figures; each runs until it is\n"
    "terminated or interrupted.\n";

// Ticks at fixed times, hz a second, until a stop signal; one call of tick each.
template <typename F>
void every(double hz, F tick) {
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
  auto next = Clock::now();
  for (;;) {
    tick();
    next += period;
    std::this_thread::sleep_until(next);
  }
}

int sends(int clients, std::size_t bytes, double hz) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 512) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("floor: listen");
    return 1;
  }
  std::printf("floor listening on 127.0.0.1:%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  std::vector<int> fds;
  char scratch[4096];
  while (static_cast<int>(fds.size()) < clients) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)::recv(fd, scratch, sizeof scratch, 0);  // the request; its bytes do not matter
    const char head[] = "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
    (void)::send(fd, head, sizeof head - 1, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::string frame = "data: {\"floor\":\"";
  while (frame.size() + 4 < bytes) frame.push_back('x');
  frame += "\"}\n\n";
  every(hz, [&] {
    for (int fd : fds) (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  });
  return 0;
}

int wakeups(int threads, double hz) {
  std::vector<std::thread> all;
  for (int i = 0; i < threads; ++i) all.emplace_back([hz] { every(hz, [] {}); });
  for (auto& t : all) t.join();
  return 0;
}

int pages(const std::string& prefix, double hz) {
  overlay::shm::Reader reader(prefix);
  every(hz, [&] {
    volatile int32_t sink = 0;
    if (auto g = reader.graphics()) sink = sink + g->packetId;
    if (auto p = reader.physics()) sink = sink + p->packetId;
    if (auto s = reader.static_page()) sink = sink + s->maxRpm;
  });
  return 0;
}

// The three pages mapped once, read-only, and copied from those views at every tick: what a
// reader pays at the least (it cannot avoid the copy, which a game writing the page under it
// makes necessary).
int mapped_pages(const std::string& prefix, double hz) {
  struct View {
    const void* at = nullptr;
    std::size_t size = 0;
  };
  auto map = [&](const char* mapping, std::size_t want) {
    View v;
    const auto name = base::platform::shm_object_name(mapping, prefix);
    const int fd = name ? ::shm_open(name->c_str(), O_RDONLY | O_CLOEXEC, 0) : -1;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < want) {
      std::fprintf(stderr, "floor: cannot open %s\n", mapping);
      std::exit(1);
    }
    v.at = ::mmap(nullptr, want, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (v.at == MAP_FAILED) {
      std::perror("floor: mmap");
      std::exit(1);
    }
    v.size = want;
    return v;
  };
  const View physics = map(overlay::shm::PHYSICS_MAPPING, sizeof(overlay::shm::Physics));
  const View graphics = map(overlay::shm::GRAPHICS_MAPPING, sizeof(overlay::shm::Graphics));
  const View static_page = map(overlay::shm::STATIC_MAPPING, sizeof(overlay::shm::Static));
  every(hz, [&] {
    overlay::shm::Graphics g;
    overlay::shm::Physics p;
    overlay::shm::Static s;
    std::memcpy(&g, graphics.at, sizeof g);
    std::memcpy(&p, physics.at, sizeof p);
    std::memcpy(&s, static_page.at, sizeof s);
    volatile int32_t sink = 0;
    sink = sink + g.packetId + p.packetId + s.maxRpm;
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::platform::ignore_broken_pipe();
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(USAGE, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string mode = argv[1];
  int count = mode == "sends" ? 100 : 4;
  std::size_t bytes = 56000;
  double hz = mode == "pages" ? 30 : 10;
  std::string prefix;
  bool mapped = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if ((arg == "--clients" || arg == "--threads") && has_value) {
      count = std::atoi(argv[++i]);
    } else if (arg == "--bytes" && has_value) {
      bytes = static_cast<std::size_t>(std::atol(argv[++i]));
    } else if (arg == "--hz" && has_value) {
      hz = std::atof(argv[++i]);
    } else if (arg == "--prefix" && has_value) {
      prefix = argv[++i];
    } else if (arg == "--mapped" && mode == "pages") {
      mapped = true;
    } else {
      std::fputs(USAGE, stderr);
      return 2;
    }
  }
  if (hz <= 0) hz = 1;
  if (mode == "sends") return sends(count, bytes, hz);
  if (mode == "wakeups") return wakeups(count, hz);
  if (mode == "pages") return mapped ? mapped_pages(prefix, hz) : pages(prefix, hz);
  std::fputs(USAGE, stderr);
  return 2;
}
