// Requests into the real HTTP API of an App on a loopback port: the request head as a peer
// may send it, and command bodies behind a correct head. The first input byte chooses: 0 sends
// the rest as it is; anything else posts the rest to /api/cmd. Hooks that would end the process
// or start site work are replaced by nothing.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/log.h"
#include "overlay/server/publisher.h"
#include "overlay/server/server.h"
#include "overlay/server/server_http.h"
#include "tests/overlay/server/app_peer.h"
#include "tools/lib/loopback.h"

namespace fs = std::filesystem;

namespace {

overlay::App& app() {
  static overlay::App* a = [] {
    const fs::path root =
        fs::temp_directory_path() / ("kv-fuzz-http-" + std::to_string(::getpid()));
    fs::create_directories(root / "data");
    fs::create_directories(root / "web");
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("USERPROFILE", root.c_str(), 1);
    std::ofstream(root / "data" / "config.json") << R"({"http_port": 0, "game": "lmu"})";
    std::ofstream(root / "web" / "control.html") << "<p>control</p>";
    overlay::AppOptions o;
    o.no_browser = true;
    o.home = root / "data";
    o.web = root / "web";
    o.out = nullptr;
    auto* made = new overlay::App(o);  // lives as long as the fuzzing process
    overlay::AppTestPeer peer(*made);
    overlay::HttpHooks& h = peer.http().hooks();
    h.quit = [] {};
    h.korvelta = [](int64_t) {};
    h.store_results_png = [](std::string, overlay::Record) {};
    if (!peer.http().start()) abort();
    // Streams see new passes and so notice a closed peer within a pass.
    static overlay::Publisher publisher(
        [made] { overlay::AppTestPeer(*made).state().advance(); },
        [made] { return overlay::AppTestPeer(*made).state().snapshot(); }, made->published(),
        base::no_log());
    if (!publisher.start()) abort();
    return made;
  }();
  return *a;
}

void exchange(uint16_t port, const std::string& request) {
  const int fd = tools::loopback::connect_to(port);
  if (fd < 0) return;
  if (tools::loopback::send_all(fd, request)) {
    ::shutdown(fd, SHUT_WR);  // a head cut short ends at once instead of at the time-out
    // Until the server closes; a stream is cut after a while.
    char buf[65536];
    for (int polls = 0; polls < 10; ++polls) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) < 0) break;
      if ((p.revents & POLLIN) && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  overlay::App& a = app();
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0) {
    exchange(overlay::AppTestPeer(a).http().port(), rest);
  } else {
    exchange(overlay::AppTestPeer(a).http().port(),
             "POST /api/cmd HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                 std::to_string(rest.size()) + "\r\n\r\n" + rest);
  }
  return 0;
}
