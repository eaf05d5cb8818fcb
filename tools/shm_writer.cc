// shm-writer: plays ACC's shared-memory pages for korvelta-server --pilot (and the weather of
// the broadcast server) without the game.
//
//   shm-writer --demo              a live race stint: laps, falling fuel, a pit stop
//   shm-writer --script FILE       plays a JSON-lines script of field values over time
//   shm-writer --drive [...]       drives laps round a closed track (recorder, references)
//   shm-writer --help              every option
#include "tools/lib/shm_writer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/platform/signals.h"

namespace {

// Options are turned into one script text, which comes from the lap plan, the built-in demo,
// standard input or a file, and the parser in ShmWriter turns that text into timed steps. Because
// every source goes through the same parser, --check and the error messages work alike for all of
// them. Only when the steps have parsed does main create the pages, print their names and start
// the play on the writer's own thread. The main thread then just waits for a stop signal or, with
// --exit, for the last step. Exit codes are 2 for a bad command line and 1 for a failed read,
// script or page creation.
const char* HELP = R"(usage: shm-writer [options]

Creates ACC's three shared-memory pages (physics, graphics, static) with the game's layouts,
zero-filled (status 0: the game reads as off), and writes field values into them, so that
korvelta-server --pilot can be run and tried without the game. Prints
"shm-writer pages /<prefix>acpmf_physics /<prefix>acpmf_graphics /<prefix>acpmf_static" once
the pages exist, then plays the script and keeps the pages until Ctrl+C (SIGINT) or SIGTERM;
on exit the graphics status is set to 0 (the game off) and the pages are removed.

Options:
  --prefix P       name prefix of the pages (default: $KV_SHM_PREFIX, else none, which gives
                   the game's own names). Run the server with the same KV_SHM_PREFIX.
  --script FILE    JSON-lines script, one step a line (see below); "-" reads standard input
  --demo           a built-in script: a live race at Monza, a lap every 20 s, 2.8 l a lap,
                   a pit stop with refuelling after lap 4, a drive-through that clears
  --drive          drive laps round a closed track instead (see "Driving laps" below)
  --speed X        play the script X times faster (default 1)
  --exit           exit once the script has been played instead of waiting for Ctrl+C
  --check          only check the script and print the steps it holds
  --layout         print every field of the three pages with its offset, kind and count
  --help           this text

Script steps (t: seconds from the start):
  {"t": 0, "page": "graphics", "field": "status", "value": 2}
  {"t": 0, "page": "physics", "set": {"fuel": 41.5, "gear": 3}}
  {"t": 5, "page": "graphics", "size": 200}     shrink the page under its readers
  {"t": 6, "page": "static", "remove": true}     remove a page ("create": true makes it again)
  {"t": 0, "laps": {"lap_ms": [20000, 19000], "laps": 3}}   drive laps (keys below)
Steps play in time order (lines of the same time in the file's order), so the frames of a
"laps" line interleave with the other lines by time. A step that writes physics or graphics
fields without packetId raises that page's packetId, as the game does for every frame. Texts
go into text fields, lists into array fields.

Driving laps (--drive, or a script line with "laps"): the own car goes round a closed track
(two straights joined by two half circles, the line at the start of the main straight) at
the given lap times, as ACC shows a live race: normalizedCarPosition, completedLaps,
iCurrentTime, iLastTime, iBestTime, isValidLap, isInPitLane and isInPit, speed, pedals, gear
and fuel, and world positions (carCoordinates by slot, carID, activeCars, playerCarID) of the
own car and of the other cars. The static page names the car, track, track length and
driver. After the last lap one more second of the next lap is written. Options (and the keys
of the script form):
  --laps N         full laps to drive (laps, default 3)
  --lap-ms A,B,..  time of lap 1, 2, ... in ms; the last repeats (lap_ms, default 20000)
  --start F        lap fraction to start at; above 0.1 the first lap is not recorded
                   (start, default 0: on the line)
  --invalid A,B,.. laps driven invalid from their middle on (invalid)
  --pit L          lap L ends in the pit lane and lap L+1 leaves it (pit)
  --cars N         other cars on track, spaced evenly (cars, default 0, at most 59)
  --spread M       how far the other cars weave either side of the racing line, metres
                   (spread_m, default 0: on the line)
  --width M        the road's width about the racing line (width_m, default 12); the other
                   cars keep their centres 0.6 m (half a car) inside its edges
  --pit-every N    other car j drives through the pit lane at the line crossings m with
                   (m + j) % N == 0 (pit_every, default 0: never)
  --pit-offset M   the pit lane's distance right of the racing line (pit_offset_m, 15)
  --length M       track length in metres (length_m, default 1200)
  --car X          carModel (car, default ferrari_296_gt3)
  --track X        track (track, default monza)
  --hz N           frames a second of game time (hz, default 30)
The road: its edges lie width/2 either side of the racing line, on the straights and in the
bends alike. The pit lane runs pit_offset_m right of it from 0.92 of a lap to 0.08 of the
next, that is beside the end of the last bend and the start of the main straight; cars
steer into it and out of it over 0.02 of a lap. The own car uses it with --pit.
A grid that a track map can be drawn from: twenty cars weaving across a 12 m road, two of
them in the pit lane each lap:
  shm-writer --drive --laps 10 --cars 20 --spread 5.4 --width 12 --pit-every 10
Script-form keys only: player_id (7), player_slot (0), session (2: RACE),
session_index (0), driver ("Иван Петров").
Example: three laps of 20, 19 and 21 s, five times faster, then exit:
  shm-writer --drive --laps 3 --lap-ms 20000,19000,21000 --speed 5 --exit
Run the server beside it with the same prefix: KV_SHM_PREFIX=<P> korvelta-server --pilot
)";

// "A,B,C" as whole numbers; none when a part is not one.
std::optional<std::vector<int>> int_list(const std::string& text) {
  // An empty text gives an empty list, not a failure, because getline then yields no part; callers
  // that need exactly one number have to check the size. A comma at the very end also adds no
  // part, so "1,2," gives {1, 2}.
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    char* end = nullptr;
    const long v = std::strtol(part.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "12x" leaves end on the x and fails.
    // The separate empty test is needed for "1,,2": with no digits end stays on the terminator,
    // and the part would otherwise pass as 0.
    if (part.empty() || *end != 0) return std::nullopt;
    out.push_back(static_cast<int>(v));
  }
  return out;
}

// A live race stint of nine laps of 20 s at 10 frames a second.
std::string demo_script() {
  // Builds the demo as script text rather than as steps, so it takes the same way through
  // parse_script as a user's file. Frames run from 0 to 1800 inclusive, so the last one, at t =
  // 180, shows nine completed laps and position 0.
  std::ostringstream s;
  // Fields that stay constant are written once at t = 0 and keep their values in the page, since
  // the later frames name only the fields that change. The newline is a separate ordinary literal
  // because "\n" inside a raw string would be two plain characters.
  s << R"({"t":0,"page":"static","set":{"carModel":"ferrari_296_gt3","track":"monza","maxFuel":120,"maxRpm":8000,"hasExtraLap":0,"PitWindowStart":0,"PitWindowEnd":0}})"
       "\n";
  s << R"({"t":0,"page":"graphics","set":{"status":2,"session":2,"sessionIndex":0,"position":3,"playerCarID":7,"sessionTimeLeft":1800000,"fuelXLap":3.0,"TC":3,"ABS":2,"EngineMap":0,"tyreCompound":"dry_compound","trackGripStatus":2,"isValidLap":1}})"
       "\n";
  double fuel = 60.0;
  const double lap_s = 20.0;
  for (int frame = 0; frame <= 9 * 200; ++frame) {
    const double t = frame * 0.1;
    // Laps count from 0, so this is also the number of completed laps: at t = 50, lap is 2 and
    // s_pos is (50 - 40) / 20 = 0.5.
    const int lap = static_cast<int>(t / lap_s);
    const double s_pos = (t - lap * lap_s) / lap_s;
    // Covers roughly t = 98 to 100, the last tenth of the lap driven with four laps completed. The
    // car counts as out of the pit lane again at the line, where the fuel is added.
    const bool pit = lap == 4 && s_pos > 0.9;
    // The modulo limits this to one frame, number 1000 at t = 100; without it the 30 litres would
    // be added in all 200 frames of the lap.
    if (lap == 5 && frame % 200 == 0) fuel += 30.0;  // refuelled in the pit stop
    // One frame's share of 2.8 litres a lap at 200 frames a lap, 0.014 litres. Fuel is about 46
    // when the stop comes and about 76 after it.
    fuel -= 2.8 / 200.0;
    // Each frame gives two lines with the same t, one for each page. Neither names packetId, so
    // each raises the counter of its own page.
    s << R"({"t":)" << t << R"(,"page":"physics","set":{"fuel":)" << fuel
      << R"(,"gas":0.8,"gear":5,"rpms":7000,"speedKmh":)" << (pit ? 60 : 230)
      << R"(,"pitLimiterOn":)" << (pit ? 1 : 0) << "}}\n";
    // Last and best time stay 0 until a lap is complete. The penalty is 1 for the whole of t = 40
    // to 60 and then returns to 0. The stream prints doubles with six significant digits, so
    // sessionTimeLeft appears as 1.7999e+06, which is still a valid JSON number and exact enough
    // for steps of 100 ms.
    s << R"({"t":)" << t << R"(,"page":"graphics","set":{"completedLaps":)" << lap
      << R"(,"iCurrentTime":)" << static_cast<int>((t - lap * lap_s) * 1000) << R"(,"iLastTime":)"
      << (lap > 0 ? 20000 : 0) << R"(,"iBestTime":)" << (lap > 0 ? 20000 : 0)
      << R"(,"normalizedCarPosition":)" << s_pos << R"(,"isInPitLane":)" << (pit ? 1 : 0)
      << R"(,"sessionTimeLeft":)" << 1800000 - t * 1000 << R"(,"penalty":)" << (lap == 2 ? 1 : 0)
      << "}}\n";
  }
  return s.str();
}

// The names are at most four characters, matching the %-4s column that --layout prints. The
// default branch stands for text and also gives the function a return value on every path.
const char* kind_name(tools::ShmWriter::Kind k) {
  switch (k) {
    case tools::ShmWriter::Kind::i32:
      return "i32";
    case tools::ShmWriter::Kind::f32:
      return "f32";
    default:
      return "text";
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The environment gives only the starting value; a --prefix option read later in the loop
  // replaces it.
  const char* env = std::getenv("KV_SHM_PREFIX");
  std::string prefix = env ? env : "";
  std::string script_path;
  bool demo = false, exit_at_end = false, check = false;
  double speed = 1.0;
  bool drive = false;
  // Collects only the lap options that were given, under the keys of the script form, so that
  // missing keys keep the defaults of LapPlan. It being empty also tells later that no lap option
  // was used.
  tools::ShmWriter::Json plan = tools::ShmWriter::Json::object();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's value and moves the loop index past it through the reference to i, so the
    // value is not read as an option itself. It ends the program when the option is the last
    // argument.
    auto next = [&](const char* what) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "shm-writer: %s needs a value (see --help)\n", what);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(HELP, stdout);
      return 0;
    } else if (a == "--prefix") {
      prefix = next("--prefix");
    } else if (a == "--script") {
      script_path = next("--script");
    } else if (a == "--demo") {
      demo = true;
    } else if (a == "--exit") {
      exit_at_end = true;
    } else if (a == "--check") {
      check = true;
    } else if (a == "--layout") {
      // Prints and returns at once, before any page is created, so it works beside a running
      // writer. Options after it are not looked at.
      for (const auto& l : tools::ShmWriter::layouts()) {
        std::printf("%s %s %d bytes\n", l.page.c_str(), l.mapping.c_str(), l.size);
        for (const auto& f : l.fields)
          std::printf("  %4d %-4s %3d %s\n", f.offset, kind_name(f.kind), f.count, f.name.c_str());
      }
      return 0;
    } else if (a == "--drive") {
      drive = true;
    } else if (a == "--laps" || a == "--pit" || a == "--cars" || a == "--hz" ||
               a == "--pit-every") {
      const std::string v = next(a.c_str());
      auto n = int_list(v);
      // The size test refuses both an empty value, which int_list accepts as an empty list, and a
      // list such as "3,4".
      if (!n || n->size() != 1) {
        std::fprintf(stderr, "shm-writer: %s takes a whole number\n", a.c_str());
        return 2;
      }
      // Dropping the two dashes gives the plan key directly, "--laps" to "laps"; only pit-every
      // needs its own mapping, because the key has an underscore. Giving an option twice keeps the
      // last value.
      plan[a == "--pit-every" ? "pit_every" : a.substr(2)] = n->front();
    } else if (a == "--lap-ms" || a == "--invalid") {
      const std::string v = next(a.c_str());
      auto n = int_list(v);
      if (!n) {
        std::fprintf(stderr, "shm-writer: %s takes whole numbers separated by commas\n", a.c_str());
        return 2;
      }
      plan[a == "--lap-ms" ? "lap_ms" : "invalid"] = *n;
    } else if (a == "--start" || a == "--spread" || a == "--length" || a == "--width" ||
               a == "--pit-offset") {
      const std::string v = next(a.c_str());
      char* end = nullptr;
      const double d = std::strtod(v.c_str(), &end);
      // end == v.c_str() means no number was read, as for an empty value; *end != 0 means
      // something follows it, as in "12m".
      if (end == v.c_str() || *end != 0) {
        std::fprintf(stderr, "shm-writer: %s takes a number\n", a.c_str());
        return 2;
      }
      plan[a == "--start"        ? "start"
           : a == "--spread"     ? "spread_m"
           : a == "--width"      ? "width_m"
           : a == "--pit-offset" ? "pit_offset_m"
                                 : "length_m"] = d;
    } else if (a == "--car" || a == "--track") {
      plan[a.substr(2)] = next(a.c_str());
    } else if (a == "--speed") {
      std::string v = next("--speed");
      char* end = nullptr;
      speed = std::strtod(v.c_str(), &end);
      // Written as a negated range so that "nan", which strtod accepts, is refused too: every
      // comparison with it is false.
      if (end == v.c_str() || *end != 0 || !(speed > 0 && speed <= 1000)) {
        std::fprintf(stderr, "shm-writer: --speed takes a number in (0, 1000]\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "shm-writer: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  // Checked after the loop so that it covers the environment's prefix as well as the option's. The
  // prefix comes after the leading slash of a POSIX object name, and a further slash in such a
  // name is not portable.
  if (prefix.find('/') != std::string::npos) {
    std::fprintf(stderr, "shm-writer: the prefix may not hold '/'\n");
    return 2;
  }

  std::string text;
  // The order of the branches sets the priority: --drive wins over --demo, and --demo over
  // --script. Lap options without --drive are refused even beside a demo or script instead of
  // being ignored. With no source given, text stays empty.
  if (drive) {
    // Builds the one-line script form of the plan; the braces become a JSON object because each
    // element is a pair that starts with a string. dump() without an indent stays on one line,
    // which the one-step-a-line format needs.
    text = tools::ShmWriter::Json{{"t", 0}, {"laps", plan}}.dump() + "\n";
  } else if (!plan.empty()) {
    std::fprintf(stderr, "shm-writer: lap options need --drive (see --help)\n");
    return 2;
  } else if (demo) {
    text = demo_script();
  } else if (script_path == "-") {
    std::ostringstream all;
    all << std::cin.rdbuf();
    text = all.str();
  } else if (!script_path.empty()) {
    auto r = base::read_file(script_path);
    if (!r) {
      std::fprintf(stderr, "shm-writer: %s\n", r.error().c_str());
      return 1;
    }
    text = *r;
  }
  std::string error;
  auto steps = tools::ShmWriter::parse_script(text, error);
  if (!steps) {
    std::fprintf(stderr, "shm-writer: %s\n", error.c_str());
    return 1;
  }
  // Returns before the writer exists, so a check touches no shared memory. A "laps" line counts as
  // the many steps it expands to, since Step has no place for a plan.
  if (check) {
    std::printf("%zu steps\n", steps->size());
    return 0;
  }

  // Has to come before the writer starts its thread, because a new thread inherits the signal mask
  // of the thread that creates it.
  base::platform::block_stop_signals();
  try {
    // Lives inside the try block, so a failed page creation is reported below, and leaving the
    // block runs the destructor, which removes the pages.
    tools::ShmWriter writer(prefix);
    std::printf("shm-writer pages %s %s %s\n", writer.object_name("physics").c_str(),
                writer.object_name("graphics").c_str(), writer.object_name("static").c_str());
    // stdout is usually fully buffered when it goes to a pipe, so without the flush a program
    // waiting for this line could wait until exit. The line comes before play(), so a reader can
    // attach ahead of the first step.
    std::fflush(stdout);
    writer.play(std::move(*steps), speed);
    // Without --exit only a stop signal ends the loop, and the pages keep their last values
    // meanwhile. With it, the end of the play is noticed on a later pass, after the wait has
    // returned without a signal.
    for (;;) {
      if (base::platform::wait_stop_signal(0.1)) break;
      if (exit_at_end && writer.played()) break;
    }
    // Joins the play thread first, as a step still to come could otherwise overwrite the final
    // status 0. The write after it uses set_all and not set, so packetId rises and readers see a
    // new frame.
    writer.stop();
    // The game leaving its session writes status 0 (off) before the pages go; readers that
    // keep the pages mapped see the game off rather than its last frame frozen.
    writer.set_all("graphics", tools::ShmWriter::Json::object({{"status", 0}}));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shm-writer: %s\n", e.what());
    return 1;
  }
  return 0;
}
