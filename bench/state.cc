// Race model costs: a publisher pass (steps, snapshot, compact bytes), as the server's publisher
// thread makes it, for a full 60-car grid with three to four laps of crossing times per car,
// warm (back to back) and live (spaced as the publisher spaces them); its parts; and the
// car-update throughput.
#include "overlay/race/state.h"

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "base/thread.h"
#include "overlay/server/publisher.h"

namespace {

using overlay::Record;

constexpr int CARS = 60;

// The calling thread's CPU time, seconds: what a pass costs its thread, without the time it
// waited for a core on a loaded machine.
double thread_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

overlay::LapRecord lap(int ms) {
  overlay::LapRecord l;
  l.ms = ms;
  l.splits = {ms / 3, ms / 3, ms / 3};
  l.valid_for_best = true;
  return l;
}

overlay::RealtimeCarUpdate car_update(int idx, double spline, int laps) {
  overlay::RealtimeCarUpdate u;
  u.idx = idx;
  u.driver_count = 1;
  u.gear = 5;
  u.x = 100.0 + idx;
  u.y = 200.0 - idx;
  u.yaw = 0.5;
  u.loc = "track";
  u.kmh = 210;
  u.pos = u.cup_pos = u.track_pos = idx + 1;
  u.spline = spline;
  u.laps = laps;
  u.delta = -120;
  u.best = lap(101234);
  u.last = lap(102345);
  u.cur = lap(45000);
  return u;
}

overlay::EntryListCar entry(int idx) {
  overlay::EntryListCar e;
  for (int d = 0; d < 3; ++d) {
    e.drivers.push_back({"Driver", "Number" + std::to_string(idx * 3 + d), "DRV", "SILVER", 1});
  }
  e.idx = idx;
  e.model = idx % 2 ? 30 : 53;
  e.team = "Team " + std::to_string(idx);
  e.number = idx + 1;
  e.cup = idx % 3;
  e.nat = 1;
  return e;
}

overlay::RealtimeUpdate realtime() {
  overlay::RealtimeUpdate r;
  r.type = 10;
  r.phase = 5;
  r.session_time = 1.8e6;
  r.session_end_time = 1.8e6;
  r.cam_set = "set1";
  r.cam = "cam1";
  r.hud = "Basic HUD";
  r.time_of_day = 5e4;
  r.ambient = 22;
  r.track_temp = 30;
  r.clouds = 0.2;
  r.best = lap(100999);
  return r;
}

Record default_ui() {
  return Record{{"tower", true},        {"card", true},
                {"battle", true},       {"towerMode", "gap"},
                {"uiScale", 1.0},       {"director", false},
                {"dirInterval", 12},    {"dirSets", Record::array({"set1", "set2"})},
                {"dirAccidents", true}, {"autoResults", true},
                {"transDriver", false}, {"transReplay", true}};
}

// A race about 3.5 laps old for every car: the field spread over 0.9 of a lap, updated ten
// times a second.
struct Grid {
  base::FakeClock clock;
  base::SeededRandom rng{1};
  overlay::State st{default_ui(), nullptr, clock, rng};
  double pos[CARS];

  Grid() {
    std::vector<int> ids;
    for (int i = 0; i < CARS; ++i) ids.push_back(i);
    st.on_track(overlay::TrackData{"spa", 1, 7004, {}, {}});
    st.on_entry_list(ids);
    for (int i = 0; i < CARS; ++i) st.on_entry_car(entry(i));
    st.on_realtime(realtime());
    for (int i = 0; i < CARS; ++i) pos[i] = 10.0 - i * 0.015;
    // 100 s laps: 0.001 lap per 0.1 s.
    for (int step = 0; step < 3600; ++step) {
      clock.advance(0.1);
      for (int i = 0; i < CARS; ++i) step_car(i);
      if (step % 10 == 0) st.on_realtime(realtime());
    }
    for (int i = 0; i < 30; ++i) {
      st.push_event(Record{{"type", "system"}, {"msg", "event " + std::to_string(i)}});
    }
  }

  void step_car(int i) {
    pos[i] += 0.001;
    const int laps = static_cast<int>(pos[i]);
    st.on_car(car_update(i, pos[i] - laps, laps));
  }
};

// One pass of the publisher as the server makes it: Publisher::pass() (the model's automatic
// steps, the typed snapshot under the lock, its compact bytes after the lock straight behind
// the event head, the frame handed to Published, which keeps it until the next pass) on a
// thread of its own, like the server's thread "publisher". Its memory then comes from that
// thread's own heap, as in the server, while the model was filled on this thread, as the game
// client's thread fills it there. (Run on the benchmark's main thread, the same pass paid
// for the main heap handing its free top back to the system after every pass and taking it
// again, which the server's publisher does not.)
void BM_SnapshotAndSerialise(benchmark::State& state) {
  Grid grid;
  overlay::Published published;
  overlay::Publisher publisher([&] { grid.st.advance(); }, [&] { return grid.st.snapshot(); },
                               published, base::no_log());
  std::thread own([&] {
    base::set_thread_name("publisher");
    for (auto _ : state) {
      if (!publisher.pass().ok()) state.SkipWithError("a pass failed");
    }
  });
  own.join();
  state.counters["bytes"] = static_cast<double>(published.latest().bytes().size());
  size_t crossed = 0;
  {
    base::MutexLock g(grid.st.lock());
    for (const auto& [idx, car] : grid.st.cars_locked()) crossed += car.timing.crossed().size();
  }
  state.counters["crossed_per_car"] = static_cast<double>(crossed) / CARS;
}
BENCHMARK(BM_SnapshotAndSerialise)->Unit(benchmark::kMicrosecond);

// The pass as the live server pays for it: the publisher's own thread, started as the server
// starts it, makes a pass and then pauses Publisher::PERIOD_S (0.1 s), so each pass finds the
// caches cold that a back-to-back loop keeps warm; meanwhile this thread plays the game and
// moves every car once between two passes, so every pass has news (the version read, as in the
// server, never skips the snapshot). The manual time is each pass's CPU time on the publisher
// thread, from the start of its steps to its publication. "warm_us" is the CPU time of the
// same grid's pass made back to back on a thread of its own after the live passes, as
// BM_SnapshotAndSerialise makes it; "live/warm" is the ratio of the two.
void BM_SnapshotAndSerialiseLive(benchmark::State& state) {
  Grid grid;
  overlay::Published published;
  constexpr std::size_t MOST = 1 << 12;
  std::vector<double> pass_s(MOST, 0);  // by pass: written by the publisher before `passes`
  std::atomic<uint64_t> passes{0};
  double began = 0;  // the publisher thread's own
  overlay::Publisher::Options options;
  options.version = [&] { return grid.st.snapshot_version(); };
  overlay::Publisher publisher(
      [&] {
        began = thread_cpu_s();
        grid.st.advance();
      },
      [&] { return grid.st.snapshot(); }, published, base::no_log(), options);
  // Called on the publisher thread once the pass has published: no lock, no wait.
  const uint64_t listener = published.listen([&] {
    const uint64_t n = passes.load(std::memory_order_relaxed);
    pass_s[n % MOST] = thread_cpu_s() - began;
    passes.store(n + 1, std::memory_order_release);
    passes.notify_one();
  });
  // Waits for a pass published after the `seen` first, moves the cars for the next one and
  // gives the count of passes published.
  auto next_pass = [&](uint64_t seen) {
    passes.wait(seen, std::memory_order_acquire);
    const uint64_t n = passes.load(std::memory_order_acquire);
    grid.clock.advance(overlay::Publisher::PERIOD_S);
    for (int i = 0; i < CARS; ++i) grid.step_car(i);
    return n;
  };
  if (!publisher.start().ok()) {
    state.SkipWithError("the publisher did not start");
    return;
  }
  uint64_t seen = 0;
  for (int i = 0; i < 4; ++i) seen = next_pass(seen);  // past the first passes
  double live_s = 0;
  for (auto _ : state) {
    seen = next_pass(seen);
    const double s = pass_s[(seen - 1) % MOST];
    state.SetIterationTime(s);
    live_s += s;
  }
  publisher.stop();
  published.unlisten(listener);
  live_s /= static_cast<double>(state.iterations());
  // The same pass back to back, one car moved before each (outside the time) so that each
  // takes its snapshot.
  constexpr int WARM = 200;
  double warm_s = 0;
  std::thread own([&] {
    base::set_thread_name("publisher");
    for (int i = 0; i < WARM + 20; ++i) {
      grid.step_car(i % CARS);
      const double t0 = thread_cpu_s();
      (void)publisher.pass();
      if (i >= 20) warm_s += thread_cpu_s() - t0;
    }
  });
  own.join();
  warm_s /= WARM;
  state.counters["warm_us"] = warm_s * 1e6;
  state.counters["live/warm"] = live_s / warm_s;
}
// Figures (6 runs, load 5 to 6 on 8 cores, CPU time): live 217 / 261 / 302 us against warm
// 91 / 108 / 171 us, live/warm 1.64 / 2.40 / 2.82.
BENCHMARK(BM_SnapshotAndSerialiseLive)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(50);

// The part of a pass that holds the model's lock.
void BM_SnapshotOnly(benchmark::State& state) {
  Grid grid;
  for (auto _ : state) benchmark::DoNotOptimize(grid.st.snapshot());
}
BENCHMARK(BM_SnapshotOnly)->Unit(benchmark::kMicrosecond);

// The part of a pass after the lock: the bytes of one snapshot.
void BM_SerialiseOnly(benchmark::State& state) {
  Grid grid;
  const overlay::Snapshot snap = grid.st.snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(snap.bytes());
}
BENCHMARK(BM_SerialiseOnly)->Unit(benchmark::kMicrosecond);

// The same pass through a JSON tree dumped once (the record form, as the pilot view uses it).
void BM_SnapshotThroughRecord(benchmark::State& state) {
  Grid grid;
  for (auto _ : state) {
    std::string text =
        grid.st.snapshot().to_json().dump(-1, ' ', false, Record::error_handler_t::replace);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SnapshotThroughRecord)->Unit(benchmark::kMicrosecond);

// A pass of the idle server: no game, no cars, the page settings only.
void BM_IdlePass(benchmark::State& state) {
  base::FakeClock clock;
  base::SeededRandom rng{1};
  overlay::State st{default_ui(), nullptr, clock, rng};
  size_t bytes = 0;
  for (auto _ : state) {
    clock.advance(0.1);
    st.advance();
    std::string text = st.snapshot().bytes();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_IdlePass)->Unit(benchmark::kMicrosecond);

// The same pass when nothing is new: the steps and the version read, the snapshot skipped.
void BM_IdlePassNothingNew(benchmark::State& state) {
  base::FakeClock clock;
  base::SeededRandom rng{1};
  overlay::State st{default_ui(), nullptr, clock, rng};
  (void)st.snapshot_version();
  (void)st.snapshot();
  const uint64_t version = st.snapshot_version();
  for (auto _ : state) {
    clock.advance(0.1);
    st.advance();
    if (st.snapshot_version() != version) state.SkipWithError("the idle model changed");
  }
}
BENCHMARK(BM_IdlePassNothingNew)->Unit(benchmark::kMicrosecond);

void BM_OnCar(benchmark::State& state) {
  Grid grid;
  int i = 0;
  for (auto _ : state) {
    if (i == 0) grid.clock.advance(0.1);
    grid.step_car(i);
    i = (i + 1) % CARS;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnCar);

// The cost of building one car record, included in BM_OnCar.
void BM_BuildCarRecord(benchmark::State& state) {
  double s = 0;
  for (auto _ : state) {
    s += 0.001;
    benchmark::DoNotOptimize(car_update(1, s, 3));
  }
}
BENCHMARK(BM_BuildCarRecord);

}  // namespace

BENCHMARK_MAIN();
