// fake-lmu: plays LMU's local WebUI on 127.0.0.1 for manual runs and tests.
//
//   fake-lmu --demo           a running race on port 6397 for the overlay
//   fake-lmu --cars 70000     a grid of 70,000 cars in that race
//   fake-lmu --script F.json  the answers and timeline of a JSON file
//   fake-lmu --help           every option
//
// Prints "fake-lmu listening on 127.0.0.1:<port>" once it is bound, then serves until SIGINT
// or SIGTERM and exits 0.
#include "tools/lib/fake_lmu.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "base/json_parse.h"
#include "base/platform/signals.h"

namespace {

// The default port is written both here and in main's port variable, so the two change together.
// The exit codes at the end are those main returns.
const char* HELP = R"(usage: fake-lmu [options]

Plays Le Mans Ultimate's local WebUI (HTTP/1.1 with keep-alive) on 127.0.0.1, so that
korvelta-server with game "lmu" or "auto" can be run and tried without the game. Prints
"fake-lmu listening on 127.0.0.1:<port>" once the port is bound, then serves until
Ctrl+C (SIGINT) or SIGTERM and exits 0.

Options:
  --port N          TCP port, 0..65535; 0 picks a free one     (default 6397, the
                    server's lmu_port)
  --demo            a running race: four cars of three classes driving round a
                    made-up circuit, with a car catalogue and the track's outline
  --script FILE     answers from a JSON file: an object whose keys are the routes
                    sessionInfo, standings, focus, activeCamera, getAllVehicles and
                    trackmap (each value is that route's answer), "run": true to move
                    the clock and the cars with real time (a car with a carPosition
                    drives round the trackmap's waypoints), and "timeline": a list of
                    {"at": seconds, <route>: value, ...} applied when the time comes
  --cars N          the standings answer N cars, slots 0 to N-1, each with a driver's
                    name, a class, a position and a place on the lap (a grid larger than
                    any real one, e.g. 70000, to see how the server bounds it), in
                    place of any other standings; the session is the demo's race
                    unless --demo or --script gives a sessionInfo
  --status PATH=N   answer HTTP N on PATH (e.g. /rest/watch/sessionInfo=404); repeatable
  --bom             put a UTF-8 byte-order mark before every body
  --log-requests    print every request as one JSON line {"conn", "method", "path"}
  --help            print this text and exit

Without --demo, --script or --cars every route answers 404.

Exit status: 0 after a stop signal or --help, 1 when the port cannot be bound or the script
cannot be read, 2 for a bad command line.
)";

// Writes the reason to stderr and hands back 2, the status main returns for a bad command line.
// Stdout stays free for the listening line, the request log and --help.
int bad_usage(const std::string& why) {
  std::cerr << "fake-lmu: " << why << "\nTry 'fake-lmu --help'.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  base::platform::block_stop_signals();
  int port = 6397;
  tools::FakeLmu::Json script = tools::FakeLmu::Json::object();
  std::vector<std::pair<std::string, int>> statuses;
  bool bom = false, log_requests = false;
  // Unset means that --cars was not given, while 0 asks for an empty grid that still replaces the
  // standings.
  std::optional<std::size_t> cars;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it as an option. Without a next argument it returns nullopt and leaves i alone.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--help" || a == "-h") {
      std::cout << HELP;
      return 0;
    } else if (a == "--port") {
      auto v = value();
      char* end = nullptr;
      long p = v ? std::strtol(v->c_str(), &end, 10) : -1;
      // The missing value is tested first, because end is still null then. *end catches trailing
      // text: "80x" stops at the x and is refused. An empty value would parse as 0, hence its own
      // test.
      if (!v || v->empty() || *end || p < 0 || p > 65535) return bad_usage("--port needs 0..65535");
      port = static_cast<int>(p);
    } else if (a == "--demo") {
      // --demo and --script both assign the whole script, so the later one on the command line
      // wins.
      script = tools::FakeLmu::demo();
    } else if (a == "--script") {
      auto v = value();
      if (!v) return bad_usage("--script needs a file");
      std::ifstream in(*v, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      // A file that did not open gives nullopt here, so it ends in the same message and exit 1 as
      // text that does not parse.
      auto parsed = in ? base::parse_json_limited(text.str(), base::MAX_JSON_DEPTH) : std::nullopt;
      if (!parsed || !parsed->is_object()) {
        std::cerr << "fake-lmu: " << *v << " is not a readable JSON object\n";
        return 1;
      }
      script = std::move(*parsed);
    } else if (a == "--status") {
      auto v = value();
      // Splits at the last '=', so the path may contain one itself: "/a?b=c=404" gives the path
      // "/a?b=c" and the status 404. Nothing after the '=' parses as 0, which the range test
      // refuses.
      auto eq = v ? v->rfind('=') : std::string::npos;
      if (eq == std::string::npos) return bad_usage("--status needs PATH=N");
      char* end = nullptr;
      long n = std::strtol(v->c_str() + eq + 1, &end, 10);
      if (*end || n < 100 || n > 599) return bad_usage("--status needs a status 100..599");
      statuses.emplace_back(v->substr(0, eq), static_cast<int>(n));
    } else if (a == "--cars") {
      auto v = value();
      char* end = nullptr;
      const long long n = v ? std::strtoll(v->c_str(), &end, 10) : -1;
      if (!v || v->empty() || *end || n < 0 || n > 1000000)
        return bad_usage("--cars needs 0..1000000");
      cars = static_cast<std::size_t>(n);
    } else if (a == "--bom") {
      bom = true;
    } else if (a == "--log-requests") {
      log_requests = true;
    } else {
      return bad_usage("unknown option " + a);
    }
  }

  // Decided after the loop, so --cars may stand before or after --demo and --script. A script with
  // its own sessionInfo keeps it.
  if (cars && !script.contains("sessionInfo")) {
    script["sessionInfo"] = tools::FakeLmu::demo()["sessionInfo"];
  }
  tools::FakeLmu fake(script);
  // Set after the script has been handed over, so the grid takes the place of the script's
  // standings.
  if (cars) fake.set_raw("standings", tools::FakeLmu::grid(*cars));
  for (const auto& [path, n] : statuses) fake.set_status(path, n);
  fake.set_bom(bom);
  if (auto s = fake.start(static_cast<uint16_t>(port)); !s) {
    std::cerr << s.error() << "\n";
    return 1;
  }
  // Asks the server for its port, since --port 0 leaves the choice open. std::endl flushes, so a
  // process reading this through a pipe gets the line at once.
  std::cout << "fake-lmu listening on 127.0.0.1:" << fake.port() << std::endl;
  // Counts the requests already printed. It is an index into the list from requests(), so each
  // round prints just the entries added since the round before.
  std::size_t printed = 0;
  // Each wait lasts at most 0.2 s, which is also how late a request can show up in the log.
  while (!base::platform::wait_stop_signal(0.2)) {
    if (!log_requests) continue;
    auto reqs = fake.requests();
    for (; printed < reqs.size(); ++printed) {
      const auto& r = reqs[printed];
      std::cout
          << tools::FakeLmu::Json{{"conn", r.conn}, {"method", r.method}, {"path", r.path}}.dump()
          << std::endl;
    }
  }
  fake.stop();
  return 0;
}
