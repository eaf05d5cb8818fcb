// fake-acc: plays ACC's broadcasting listener on 127.0.0.1 for manual runs and tests.
//
//   fake-acc --demo      a ready race on port 9000 for the overlay
//   fake-acc --help      every option with its default and range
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
#include <optional>
#include <string>

#include "base/platform/signals.h"

namespace {

// Labels for the log. An unlisted type gives an empty name, so the number in the type key is what
// identifies it.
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
  // The bytes are read as unsigned because a negative char would index before the start of digits.
  // Byte 50 (0x32) gives digits[3] and digits[2], so "32".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Whole or decimal number of a command-line value within [lo, hi]; nullopt otherwise.
std::optional<double> number_in(const std::string& text, double lo, double hi, bool whole) {
  if (text.empty()) return std::nullopt;
  size_t used = 0;
  double v = 0;
  try {
    // used receives the number of characters read. For a whole number "1.5" stops at the dot with
    // used 1 of 3, which the length check below refuses, while as a decimal it is read in full.
    v = whole ? static_cast<double>(std::stoll(text, &used)) : std::stod(text, &used);
  } catch (const std::exception&) {
    // Both text that is no number and a number too large for the type arrive here as exceptions.
    return std::nullopt;
  }
  // The range test is written as a negated "inside" because stod accepts "nan": each comparison
  // with NaN is false, so this form refuses it, where v < lo || v > hi would let it pass.
  if (used != text.size() || !(v >= lo && v <= hi)) return std::nullopt;
  return v;
}

// The ranges here are plain text. The checks are the number() calls in main(), and some defaults
// come from Race::Options, so a change to one needs the same change here.
const char* HELP = R"(usage: fake-acc [options]

Plays ACC's broadcasting listener on 127.0.0.1 over UDP, so that korvelta-server (or
acc-probe) can be run and tried without the game. Prints
"fake-acc listening on 127.0.0.1:<port>" once the port is bound, then serves until
Ctrl+C (SIGINT) or SIGTERM and exits 0.

Quick start, a live race for the overlay:
  fake-acc --demo                 12 cars at Monza, one pit stop, a 30-minute race

Port and registration:
  --port N           UDP port to listen on, 0..65535; 0 picks a free one   (default 9000,
                     the server's acc_port)
  --accept           accept every registration with write access          (default)
  --readonly         accept registrations read-only
  --refuse MESSAGE   refuse every registration with MESSAGE
  --refuse-first N   refuse the first N registrations, 0..1000, then answer as above
                     (default 0)
  --password PW      refuse registrations whose connection password is not PW
                     ("Wrong password"; default: any password is taken)
  --silent           answer nothing and stream nothing; the port stays open

Stream:
  --cars N           cars in the entry list, 0..60                         (default 3)
  --interval-ms N    stream interval in ms, 0..10000; 0 = the interval the client asks
                     for in its registration                               (default 0)
  --race             play a race: the cars go round, count laps, set bests, and the
                     last car makes a pit stop; without it the cars stand on the grid
  --speedup X        race time per real second, 0.1..100                  (default 1)
  --track-m M        lap length in metres, 500..30000                      (default 5793)
  --session-min N    race length in minutes, 1..600                        (default 20)
  --demo             a ready race: --race --cars 12, a close field, the fifth car
                     pits after lap 2, 30 minutes; later options still apply

Diagnostics:
  --log-received     print each datagram that arrives as one JSON line
                     {"type", "name", "port", "len", ...}; passwords are never printed
  --help             print this text and exit

Exit status: 0 after a stop signal or --help, 1 when the port cannot be bound,
2 for a bad command line.
)";

// Returns the exit status for a bad command line, so that main() can report and leave in one
// statement.
int bad_usage(const std::string& why) {
  std::cerr << "fake-acc: " << why << "\nTry 'fake-acc --help'.\n";
  return 2;
}

}  // namespace

// Reads the whole command line before it creates the listener, so a bad option exits with 2
// without opening a port. An exception from the setup or serving part exits with 1.
int main(int argc, char** argv) {
  int port = 9000;
  // One variable holds the choice, so the last of --accept, --readonly and --refuse wins.
  enum { ACCEPT, READONLY, REFUSE } answer = ACCEPT;
  std::string refuse_message;
  int refuse_first = 0;
  // Stays nullopt unless --password is given, and then no password is required of clients.
  std::optional<std::string> password;
  int interval_ms = 0;
  bool silent = false, race = false, log_received = false;
  double speedup = 1.0;
  tools::fake_acc::Race::Options options;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The option's value: the next argument, which must exist.
    auto value = [&]() -> std::optional<std::string> {
      // Moves i past the value so that the loop does not read it as an option. The value is taken
      // as it stands, even with leading dashes: "--refuse --race" refuses with the message
      // "--race" and starts no race.
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    // A number option within [lo, hi]; false when the value is missing or out of range.
    auto number = [&](double lo, double hi, bool whole, double& out) -> bool {
      auto text = value();
      if (!text) return false;
      auto v = number_in(*text, lo, hi, whole);
      if (!v) return false;
      out = *v;
      return true;
    };
    // Remains 0 when number() fails, so a branch can convert and store it at once; the check of
    // good at the end of the loop body then ends the program before it is used.
    double v = 0;
    bool good = true;
    const char* need = "a value in the range that --help gives";
    if (a == "--help" || a == "-h") {
      std::cout << HELP;
      return 0;
    } else if (a == "--port") {
      good = number(0, 65535, true, v);
      port = static_cast<int>(v);
    } else if (a == "--accept") {
      answer = ACCEPT;
    } else if (a == "--readonly") {
      answer = READONLY;
    } else if (a == "--refuse") {
      auto text = value();
      good = text.has_value();
      need = "a message";
      answer = REFUSE;
      refuse_message = text.value_or("");
    } else if (a == "--refuse-first") {
      good = number(0, 1000, true, v);
      refuse_first = static_cast<int>(v);
    } else if (a == "--password") {
      password = value();
      good = password.has_value();
      need = "a password";
    } else if (a == "--cars") {
      good = number(0, 60, true, v);
      options.cars = static_cast<int>(v);
    } else if (a == "--interval-ms") {
      good = number(0, 10000, true, v);
      interval_ms = static_cast<int>(v);
    } else if (a == "--silent") {
      silent = true;
    } else if (a == "--race") {
      race = true;
    } else if (a == "--speedup") {
      good = number(0.1, 100, false, v);
      speedup = v;
    } else if (a == "--track-m") {
      good = number(500, 30000, false, v);
      options.track_m = v;
    } else if (a == "--session-min") {
      good = number(1, 600, false, v);
      // Options holds seconds, and fractions are allowed: 1.5 minutes become 90.
      options.session_s = v * 60;
    } else if (a == "--demo") {
      // Takes effect at its place in the command line: "--demo --cars 20" runs 20 cars, but
      // "--cars 20 --demo" runs 12.
      race = true;
      options.cars = 12;
      options.kmh = 182;
      options.kmh_step = 0.4;
      options.gap_m = 25;
      // Counted from 0, so 4 is the fifth car.
      options.pit_car = 4;
      options.pit_lap = 2;
      options.pit_stop_s = 25;
      options.session_s = 30 * 60;
    } else if (a == "--log-received") {
      log_received = true;
    } else {
      return bad_usage("unknown option " + a);
    }
    if (!good) return bad_usage(a + " needs " + need);
  }

  // Stop signals are taken by the wait below; every thread inherits the mask.
  base::platform::block_stop_signals();

  // Keeps the JSON lines and the listening line from mixing on standard output. It is declared
  // outside the try block so that it outlives fake, whose callback holds a reference to it.
  std::mutex out_mu;
  try {
    tools::FakeAcc fake(port);
    if (log_received) {
      fake.set_on_received([&out_mu](const tools::FakeAcc::Datagram& d) {
        nlohmann::ordered_json line = {{"type", d.type},
                                       {"name", type_name(d.type)},
                                       {"port", d.src_port},
                                       {"len", d.bytes.size()}};
        // A registration is logged without its raw bytes, as they contain the passwords. If it
        // cannot be parsed, the line has just the four common keys.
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
        // The client's name may hold bytes that are not valid UTF-8, on which a strict dump would
        // throw; replace substitutes them. std::endl flushes, so a program reading through a pipe
        // sees the line at once.
        std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << std::endl;
      });
    }
    if (answer == READONLY) fake.accept_readonly();
    if (answer == REFUSE) fake.refuse(refuse_message);
    // Independent of answer: "--refuse Full --accept --refuse-first 2" passes "Full" for the first
    // two refusals, although answer is back to ACCEPT.
    if (refuse_first > 0) fake.refuse_first(refuse_first, refuse_message);
    if (password) fake.require_password(*password);
    // With 0 the call is left out, and the interval from the client's registration applies.
    if (interval_ms > 0) fake.set_interval_ms(interval_ms);
    fake.set_silent(silent);

    tools::fake_acc::Race script(options);
    // A race hands the script over to be played at speedup. Otherwise the script only supplies one
    // set of track, entries, session and cars, and speedup has no effect.
    if (race) {
      fake.play(script, speedup);
    } else {
      fake.set_track(script.track());
      fake.set_entries(script.entries());
      fake.set_session(script.realtime());
      fake.set_cars(script.cars());
    }
    {
      // Printed after the settings above, so a test that waits for this line finds them in place.
      // fake.port() gives the port really bound, which matters with --port 0.
      std::lock_guard<std::mutex> g(out_mu);
      std::cout << "fake-acc listening on 127.0.0.1:" << fake.port() << std::endl;
    }
    // The timeout only limits a single wait; when it passes without a signal, the loop waits
    // again.
    while (!base::platform::wait_stop_signal(3600)) {
    }
    // Stopped explicitly while script still exists, since script is declared after fake and would
    // be destroyed before it.
    fake.stop();
  } catch (const std::exception& e) {
    std::cerr << "fake-acc: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
