// Requests into the --serve HTTP service of the livery program on a loopback port, over an Api
// whose site is unreachable and whose desktop opens nothing. The first input byte chooses: 0
// sends the rest as it is; 1 posts the rest as the body of an operation call with the right
// Host and key (the operation named by the second byte); anything else asks for the rest as a
// path of the ui folder.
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
#include <vector>

#include "livery_sync/app/bridge.h"
#include "livery_sync/app/serve.h"
#include "tools/lib/loopback.h"

namespace fs = std::filesystem;

namespace {

const std::string KEY = "fuzz-key-0123456789";

class NoDesktop : public livery::Desktop {
 public:
  bool open_url(const std::string&) override { return false; }
  bool open_path(const fs::path&) override { return false; }
};

struct Rig {
  std::unique_ptr<livery::Api> api;
  std::unique_ptr<livery::Service> service;
  std::vector<std::string> names;
};

Rig& rig() {
  static Rig* r = [] {
    const fs::path root =
        fs::temp_directory_path() / ("kv-fuzz-serve-" + std::to_string(::getpid()));
    fs::create_directories(root / "ui" / "img");
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    std::ofstream(root / "ui" / "index.html") << "<html><head><title>x</title></head></html>";
    std::ofstream(root / "ui" / "app.js") << "1";
    std::ofstream(root / "ui" / "mock.js") << "mock";
    std::ofstream(root / "secret.txt") << "outside";
    static NoDesktop desktop;
    auto* made = new Rig;  // lives as long as the fuzzing process
    livery::Api::Options o;
    o.data_dir = root / "data";
    o.desktop = &desktop;
    o.client_factory = [](const std::string& token) {
      return std::make_unique<livery::Client>("http://127.0.0.1:9", token, "ru", 0.5);
    };
    made->api = std::make_unique<livery::Api>(std::move(o));
    made->api->set_embedded_(true);
    made->service = std::make_unique<livery::Service>(
        *made->api, livery::Service::Options{root / "ui", KEY, 0});
    if (!made->service->start()) abort();
    made->names = livery::Api::operation_names();
    made->names.push_back("_shutdown");
    return made;
  }();
  return *r;
}

void send_request(uint16_t port, const std::string& request) {
  const int fd = tools::loopback::connect_to(port);
  if (fd < 0) return;
  if (tools::loopback::send_all(fd, request)) {
    ::shutdown(fd, SHUT_WR);  // a head cut short ends at once instead of at the time-out
    char buf[65536];
    for (int polls = 0; polls < 50; ++polls) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if ((p.revents & (POLLIN | POLLHUP)) && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& r = rig();
  if (size == 0) return 0;
  const uint16_t port = r.service->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0) {
    send_request(port, rest);
  } else if (data[0] == 1 && !rest.empty()) {
    const std::string& name = r.names[static_cast<uint8_t>(rest[0]) % r.names.size()];
    const std::string body = rest.substr(1);
    send_request(port, "POST /api/" + name + " HTTP/1.0\r\n" + host + "X-KV-Key: " + KEY +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                           body);
  } else {
    send_request(port, "GET /" + rest + " HTTP/1.0\r\n" + host + "\r\n");
  }
  return 0;
}
