// acc-probe: registers with an ACC broadcasting listener and prints what arrives.
//
//   acc-probe [--host H] [--port N] [--password PW] [--command-password PW]
//             [--interval-ms N] [--name TEXT]
//
// Every callback of the client is one compact JSON line on standard output,
// {"cb": "<callback>", "rec": <record or null>}, and every change of the client's status text
// is {"cb": "status", "rec": "<text>"}, so refusals, silence and a port that does not listen
// show as the server would show them. The client's log goes to standard error. SIGINT or
// SIGTERM unregisters and exits 0.

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "base/platform/signals.h"
#include "overlay/game/acc.h"
#include "overlay/game/acc_client.h"

namespace {

using overlay::Record;

class Printer : public overlay::GameHandler {
 public:
  void print(const char* cb, const Record& rec) {
    Record line = Record::object();
    line["cb"] = cb;
    line["rec"] = rec;
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard<std::mutex> g(mu_);
    std::cout << text << std::endl;
  }

  void on_connect(bool readonly, const std::string& game) override {
    print("on_connect", Record{{"readonly", readonly}, {"game", game}});
  }
  void on_disconnect() override { print("on_disconnect", nullptr); }
  void on_realtime(const overlay::RealtimeUpdate& update) override {
    print("on_realtime", overlay::to_json(update));
  }
  void on_entry_list(const std::vector<int>& cars) override {
    print("on_entry_list", Record(cars));
  }
  void on_entry_car(const overlay::EntryListCar& entry) override {
    print("on_entry_car", overlay::to_json(entry));
  }
  void on_car(const overlay::RealtimeCarUpdate& update) override {
    print("on_car", overlay::to_json(update));
  }
  void on_track(const overlay::TrackData& track) override {
    print("on_track", overlay::to_json(track));
  }
  void on_event(const overlay::BroadcastingEvent& event) override {
    print("on_event", overlay::to_json(event));
  }
  void set_outline(const overlay::Outline& points) override {
    Record list = Record::array();
    for (const auto& [x, y] : points) list.push_back(Record::array({x, y}));
    print("set_outline", list);
  }

 private:
  std::mutex mu_;
};

int usage() {
  std::cerr << "usage: acc-probe [--host H] [--port N] [--password PW] [--command-password PW] "
               "[--interval-ms N] [--name TEXT]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 9000;
  std::string password, command_password;
  int interval_ms = 100;
  std::string name = "KORVELTA Probe";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    try {
      if (a == "--host") {
        host = v;
      } else if (a == "--port") {
        port = std::stoi(v);
      } else if (a == "--password") {
        password = v;
      } else if (a == "--command-password") {
        command_password = v;
      } else if (a == "--interval-ms") {
        interval_ms = std::stoi(v);
      } else if (a == "--name") {
        name = v;
      } else {
        return usage();
      }
    } catch (const std::exception&) {
      std::cerr << "acc-probe: bad value for " << a << "\n";
      return 2;
    }
  }

  base::platform::block_stop_signals();

  Printer printer;
  std::mutex err_mu;
  overlay::AccClient client(host, port, password, command_password, name, interval_ms, &printer,
                            [&err_mu](const std::string& line) {
                              std::lock_guard<std::mutex> g(err_mu);
                              std::cerr << line << std::endl;
                            });
  client.start();
  std::string status;
  for (;;) {
    const std::string now = client.error();
    if (now != status) {
      status = now;
      printer.print("status", Record(status));
    }
    if (base::platform::wait_stop_signal(0.1)) break;
  }
  client.stop();
  return 0;
}
