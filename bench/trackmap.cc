// Track map costs on a 4.8 km track (an ellipse of 1000 x 500 m, 2,422 reference points): one
// live tick of the track maps with 60 cars (a projection with its hint and a pass per car,
// the stores every 60 s amortised), adding one recorded lap of 90 s (1,800 samples), the
// edges of a model fed by 200 laps of spread passes, and the dump and load of that model
// with the size of its file. Targets: a 60-car tick <= 50 us, a lap <= 5 ms, edges <= 10 ms,
// a stored model <= 200 kB.
#include "overlay/pilot/trackmap.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"

namespace {

namespace fs = std::filesystem;
namespace shm = overlay::shm;
namespace trk = overlay::trackmap;
namespace tele = overlay::telemetry;
using overlay::Record;

constexpr double PI = 3.14159265358979323846;
constexpr double A = 1000, B = 500;

struct Folder {
  fs::path path;
  Folder() {
    const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path = root / ("kvbench-trackmap-" + std::to_string(::getpid()) + "-" +
                   std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The point at lap fraction f (by angle), `inward` metres towards the middle.
std::array<double, 2> at(double f, double inward) {
  const double a = 2 * PI * f;
  const double x = A * std::cos(a), z = B * std::sin(a);
  // The inward normal of the ellipse at that angle.
  const double nx = -B * std::cos(a), nz = -A * std::sin(a);
  const double len = std::hypot(nx, nz);
  return {x + nx / len * inward, z + nz / len * inward};
}

std::vector<tele::LapSample> lap(size_t n, double inward) {
  std::vector<tele::LapSample> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double f = static_cast<double>(i) / static_cast<double>(n);
    const auto p = at(f, inward);
    out[i].t = static_cast<int64_t>(f * 90000);
    out[i].s = std::round(f * 1e4) / 1e4;
    out[i].x = std::round(p[0] * 100) / 100;
    out[i].z = std::round(p[1] * 100) / 100;
  }
  return out;
}

trk::Line line() { return *trk::make_ref(trk::lap_points(lap(1800, 0)), 0); }

// A model fed by 200 laps spread over +-6 m (a road of about 13 m).
std::unique_ptr<trk::Model> fed_model() {
  auto m = std::make_unique<trk::Model>("monza", line());
  for (int k = 0; k < 200; ++k) m->add_lap(trk::lap_points(lap(1800, 6.0 * std::sin(k * 0.7))));
  return m;
}

void BM_LiveTick60Cars(benchmark::State& st) {
  Folder dir;
  base::FakeClock clock;
  trk::TrackMaps maps(dir.path, nullptr, nullptr, base::no_log(), clock);
  const tele::TeleSession session("monza", "bmw_m4_gt3", "RACE", "", tele::Length{}, 0);
  tele::LapRecord first;
  first.n = 1;
  first.ms = 90000;
  first.samples = lap(1800, 0);
  maps.offer_lap(session, first);
  shm::Graphics g{};
  shm::Static s{};
  const std::u16string track = u"monza";
  for (size_t i = 0; i < track.size(); ++i) s.track[i] = track[i];
  g.activeCars = 60;
  g.playerCarID = 1;
  const double perimeter = static_cast<double>(line().size()) * trk::STEP;
  double f = 0;
  auto place = [&] {
    for (int k = 0; k < 60; ++k) {
      const auto p = at(f + k / 60.0, 5.0 * std::sin(k * 1.3 + f * 40));
      g.carID[k] = k + 1;
      g.carCoordinates[k][0] = static_cast<float>(p[0]);
      g.carCoordinates[k][2] = static_cast<float>(p[1]);
    }
  };
  // Two readings: the first follows the cars, the second counts and has the model stored on
  // a thread of its own, which is waited for.
  for (int k = 0; k < 2; ++k) {
    place();
    maps.tick(g, &s);
    clock.advance(0.1);
    f += 5.0 / perimeter;
  }
  maps.wait_threads();
  for (auto _ : st) {
    st.PauseTiming();
    clock.advance(0.1);
    f += 5.0 / perimeter;  // 50 m/s
    place();
    st.ResumeTiming();
    maps.tick(g, &s);
  }
  auto m = maps.model_copy("monza");
  st.counters["passes"] = static_cast<double>(m->total(100));
}
// 500 readings (50 s): the next store is due after 60 s (its cost is the dump's below, on a
// thread "trackmap").
BENCHMARK(BM_LiveTick60Cars)->Unit(benchmark::kMicrosecond)->Iterations(500)->Repetitions(5);

void BM_AddLap5km(benchmark::State& st) {
  trk::Model m("monza", line());
  const trk::LapPoints one = trk::lap_points(lap(1800, 2.0));
  for (auto _ : st) m.add_lap(one);
  st.counters["points"] = static_cast<double>(m.n());
}
BENCHMARK(BM_AddLap5km)->Unit(benchmark::kMillisecond);

void BM_Edges5km(benchmark::State& st) {
  auto m = fed_model();
  for (auto _ : st) {
    m->touch();
    benchmark::DoNotOptimize(m->edges());
  }
  st.counters["sure"] = m->edges()->sure;
  st.counters["json_kB"] = static_cast<double>(m->edges()->bytes.size()) / 1e3;
}
BENCHMARK(BM_Edges5km)->Unit(benchmark::kMillisecond);

void BM_Dump5km(benchmark::State& st) {
  auto m = fed_model();
  m->see("20260101-000000_monza_bmw-m4-gt3_RACE.json#1");
  size_t bytes = 0;
  for (auto _ : st) bytes = m->dump_bytes().size();
  st.counters["file_kB"] = static_cast<double>(bytes) / 1e3;
}
BENCHMARK(BM_Dump5km)->Unit(benchmark::kMillisecond);

void BM_Load5km(benchmark::State& st) {
  const std::string bytes = fed_model()->dump_bytes();
  for (auto _ : st) {
    auto m = trk::Model::load(Record::parse(bytes));
    benchmark::DoNotOptimize(m);
  }
  st.counters["file_kB"] = static_cast<double>(bytes.size()) / 1e3;
}
BENCHMARK(BM_Load5km)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
