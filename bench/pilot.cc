// Pilot loop costs: one pass over a new packet (read the graphics and physics pages, account
// laps and fuel, build the HUD record, the fast packet and its publication), the page copies
// alone, and the HUD record with its fast packet from pages already in memory. The pages are
// written by the page writer under a prefix of this process.
#include "overlay/pilot/pilot.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "base/clock.h"
#include "base/random.h"
#include "overlay/race/state.h"
#include "tools/lib/shm_writer.h"

namespace {

using overlay::Record;

struct Stint {
  tools::ShmWriter pages{"kvbench-" + std::to_string(::getpid()) + "-"};
  base::FakeClock clock;
  base::SeededRandom rng{1};
  overlay::State state{Record::object(), nullptr, clock, rng};
  overlay::Pilot pilot{state, base::no_log(), overlay::Pilot::Options{30, {}, pages.prefix()},
                       clock};

  Stint() {
    (void)pages.set_all(
        "static",
        {{"carModel", "ferrari_296_gt3"}, {"track", "monza"}, {"maxFuel", 120}, {"maxRpm", 8000}});
    (void)pages.set_all("graphics", {{"status", 2},
                                     {"session", 2},
                                     {"sessionTimeLeft", 1.8e6},
                                     {"iBestTime", 101234},
                                     {"fuelXLap", 2.9},
                                     {"position", 3},
                                     {"tyreCompound", "dry_compound"}});
    (void)pages.set_all("physics",
                        {{"fuel", 60}, {"gear", 5}, {"rpms", 7200}, {"speedKmh", 231.4}});
  }
};

void BM_PilotPass(benchmark::State& st) {
  Stint s;
  int64_t t = 0;
  for (auto _ : st) {
    // A new frame, as the game writes one: the lap time moves on, both packet ids rise.
    st.PauseTiming();
    t += 16;
    (void)s.pages.set("graphics", "iCurrentTime", static_cast<double>(t % 100000));
    s.pages.bump("graphics");
    s.pages.bump("physics");
    s.clock.advance(1.0 / 60);
    st.ResumeTiming();
    benchmark::DoNotOptimize(s.pilot.pass());
  }
}
BENCHMARK(BM_PilotPass);

void BM_ReadThreePages(benchmark::State& st) {
  Stint s;
  overlay::shm::Reader reader(s.pages.prefix());
  for (auto _ : st) {
    benchmark::DoNotOptimize(reader.graphics());
    benchmark::DoNotOptimize(reader.physics());
    benchmark::DoNotOptimize(reader.static_page());
  }
}
BENCHMARK(BM_ReadThreePages);

void BM_HudAndFastPacket(benchmark::State& st) {
  Stint s;
  overlay::shm::Reader reader(s.pages.prefix());
  const auto g = *reader.graphics();
  const auto p = *reader.physics();
  const auto sp = *reader.static_page();
  for (auto _ : st) {
    overlay::Hud h = s.pilot.build_hud(g, p, &sp);
    benchmark::DoNotOptimize(h.fast_packet());
  }
}
BENCHMARK(BM_HudAndFastPacket);

}  // namespace

BENCHMARK_MAIN();
