// fake-acc: plays ACC's broadcasting listener on 127.0.0.1 for manual runs and tests.
//
//   fake-acc [--port N] [--accept | --readonly | --refuse MESSAGE] [--refuse-first N]
//            [--password PW] [--cars N] [--interval-ms N] [--silent] [--race] [--speedup X]
//            [--track-m M] [--log-received]
//
// Prints "fake-acc listening on 127.0.0.1:<port>" once it is bound (use --port 0 for a free
// port), then serves until SIGINT or SIGTERM and exits 0. With --log-received every datagram
// that arrives is printed as one JSON line {"type", "name", "port", "len", ...}.
#include "tools/lib/fake_acc.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/platform/signals.h"

namespace {

const char* type_name(int type) {
  switch (type) {
    case 1:
      return "REGISTER";
    case 9:
      return "UNREGISTER";
    case 10:
      return "REQUEST_ENTRY_LIST";
    case 11:
      return "REQUEST_TRACK_DATA";
    case 49:
      return "CHANGE_HUD_PAGE";
    case 50:
      return "CHANGE_FOCUS";
    case 51:
      return "INSTANT_REPLAY";
    default:
      return "";
  }
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

int usage() {
  std::cerr << "usage: fake-acc [--port N] [--accept|--readonly|--refuse MESSAGE] "
               "[--refuse-first N] [--password PW] [--cars N] [--interval-ms N] [--silent] "
               "[--race] [--speedup X] [--track-m M] [--log-received]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 9000;
  enum { kAccept, kReadonly, kRefuse } answer = kAccept;
  std::string refuse_message;
  int refuse_first = 0;
  std::optional<std::string> password;
  int cars = 3;
  int interval_ms = 0;
  bool silent = false, race = false, log_received = false;
  double speedup = 1.0;
  double track_m = 0;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "fake-acc: " << a << " needs " << what << "\n";
        std::exit(usage());
      }
      return argv[++i];
    };
    try {
      if (a == "--port") {
        port = std::stoi(value("a port"));
      } else if (a == "--accept") {
        answer = kAccept;
      } else if (a == "--readonly") {
        answer = kReadonly;
      } else if (a == "--refuse") {
        answer = kRefuse;
        refuse_message = value("a message");
      } else if (a == "--refuse-first") {
        refuse_first = std::stoi(value("a count"));
      } else if (a == "--password") {
        password = value("a password");
      } else if (a == "--cars") {
        cars = std::stoi(value("a count"));
      } else if (a == "--interval-ms") {
        interval_ms = std::stoi(value("milliseconds"));
      } else if (a == "--silent") {
        silent = true;
      } else if (a == "--race") {
        race = true;
      } else if (a == "--speedup") {
        speedup = std::stod(value("a factor"));
      } else if (a == "--track-m") {
        track_m = std::stod(value("metres"));
      } else if (a == "--log-received") {
        log_received = true;
      } else {
        return usage();
      }
    } catch (const std::exception&) {
      std::cerr << "fake-acc: bad value for " << a << "\n";
      return 2;
    }
  }

  // Stop signals are taken by the wait below; every thread inherits the mask.
  base::platform::block_stop_signals();

  std::mutex out_mu;
  try {
    tools::FakeAcc fake(port);
    if (log_received) {
      fake.set_on_received([&out_mu](const tools::FakeAcc::Datagram& d) {
        nlohmann::ordered_json line = {{"type", d.type},
                                       {"name", type_name(d.type)},
                                       {"port", d.src_port},
                                       {"len", d.bytes.size()}};
        if (d.type == 1) {
          // The passwords stay out of the log.
          if (auto reg = tools::fake_acc::parse_register(d.bytes)) {
            line["version"] = reg->version;
            line["client"] = reg->name;
            line["interval"] = reg->interval_ms;
          }
        } else {
          line["hex"] = hex(d.bytes);
        }
        std::lock_guard<std::mutex> g(out_mu);
        std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << std::endl;
      });
    }
    if (answer == kReadonly) fake.accept_readonly();
    if (answer == kRefuse) fake.refuse(refuse_message);
    if (refuse_first > 0) fake.refuse_first(refuse_first, refuse_message);
    if (password) fake.require_password(*password);
    if (interval_ms > 0) fake.set_interval_ms(interval_ms);
    fake.set_silent(silent);

    tools::fake_acc::Race::Options options;
    options.cars = cars;
    if (track_m > 0) options.track_m = track_m;
    tools::fake_acc::Race script(options);
    if (race) {
      fake.play(script, speedup);
    } else {
      fake.set_track(script.track());
      fake.set_entries(script.entries());
      fake.set_session(script.realtime());
      fake.set_cars(script.cars());
    }
    {
      std::lock_guard<std::mutex> g(out_mu);
      std::cout << "fake-acc listening on 127.0.0.1:" << fake.port() << std::endl;
    }
    while (!base::platform::wait_stop_signal(3600)) {
    }
    fake.stop();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
