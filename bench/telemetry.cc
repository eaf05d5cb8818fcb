// Lap telemetry and live delta costs on the pilot loop's thread and the recorder's writer: a
// reading that does not sample, one that does, the live delta over a 36,000-sample reference,
// and the writer's rewrite of a session file at its 100th lap (kept lap bytes joined, written
// through the atomic write with its fsync, the index saved). Targets: tick <= 1 us, delta
// <= 1 us, the 100th lap's write <= 20 ms.
#include "overlay/pilot/telemetry.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/clock.h"
#include "overlay/pilot/reference.h"

namespace {

namespace fs = std::filesystem;
namespace shm = overlay::shm;
namespace tele = overlay::telemetry;
namespace ref = overlay::reference;

struct Folder {
  fs::path path;
  explicit Folder(const fs::path& root) {
    path = root / ("kvbench-telemetry-" + std::to_string(::getpid()) + "-" +
                   std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Reading {
  shm::Graphics g{};
  shm::Physics p{};
  shm::Static s{};
  Reading() {
    const std::u16string car = u"ferrari_296_gt3", track = u"monza";
    for (size_t i = 0; i < car.size(); ++i) s.carModel[i] = car[i];
    for (size_t i = 0; i < track.size(); ++i) s.track[i] = track[i];
    s.trackSPlineLength = 5793;
    g.status = 2;
    g.isValidLap = 1;
    g.activeCars = 20;
    g.playerCarID = 7;
    for (int i = 0; i < 20; ++i) g.carID[i] = i + 1;  // the own car in slot 6
    p.speedKmh = 231.4f;
    p.gas = 0.93f;
    p.gear = 5;
  }
};

void BM_TickNotSampling(benchmark::State& st) {
  Folder dir(fs::temp_directory_path());
  base::FakeClock clock;
  tele::Recorder rec(dir.path, base::no_log(), clock);
  Reading r;
  rec.tick(r.g, r.p, &r.s, "RACE");  // the first reading samples; the clock then stands still
  int32_t t = 0;
  for (auto _ : st) {
    r.g.iCurrentTime = (t += 1) % 100000;
    rec.tick(r.g, r.p, &r.s, "RACE");
  }
}
BENCHMARK(BM_TickNotSampling);

void BM_TickSampling(benchmark::State& st) {
  Folder dir(fs::temp_directory_path());
  base::FakeClock clock;
  tele::Recorder rec(dir.path, base::no_log(), clock);
  Reading r;
  int32_t t = 0;
  for (auto _ : st) {
    clock.advance(0.05);  // every reading is due for a sample
    r.g.iCurrentTime = (t += 50) % 100000;
    r.g.normalizedCarPosition = static_cast<float>(r.g.iCurrentTime) / 100000.0f;
    rec.tick(r.g, r.p, &r.s, "RACE");
  }
}
BENCHMARK(BM_TickSampling);

std::vector<tele::LapSample> lap_samples(size_t n, double ms) {
  std::vector<tele::LapSample> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double f = static_cast<double>(i) / static_cast<double>(n);
    out[i].t = static_cast<int64_t>(f * ms);
    out[i].s = std::round(f * 1e4) / 1e4 + 1e-9 * static_cast<double>(i);  // strictly rising
    // Rounded as the recorder rounds them.
    out[i].v = std::round((180 + 60 * std::sin(f * 20)) * 10) / 10;
    out[i].g = 0.8;
    out[i].gr = 4;
    out[i].st = std::round(std::sin(f * 40) * 300) / 1000;
    out[i].x = std::round(100000 * std::cos(f * 6.283)) / 100;
    out[i].z = std::round(100000 * std::sin(f * 6.283)) / 100;
  }
  return out;
}

void BM_LiveDelta36000(benchmark::State& st) {
  const auto samples = lap_samples(36000, 1800000);
  auto table = ref::prepare(samples, 1800000);
  if (!table) {
    st.SkipWithError("the reference does not prepare");
    return;
  }
  const ref::Live live{{}, table->first, table->second};
  st.counters["points"] = static_cast<double>(live.us.size());
  double s = 0;
  for (auto _ : st) {
    s += 0.000137;
    if (s >= 1) s -= 1;
    benchmark::DoNotOptimize(live.delta(s, s * 1800000 + 250));
  }
}
BENCHMARK(BM_LiveDelta36000);

// The serialising of one 90 s lap (1,800 samples), done once per lap by the writer.
void BM_LapBytes(benchmark::State& st) {
  tele::LapRecord lap;
  lap.n = 7;
  lap.ms = 90000;
  lap.samples = lap_samples(1800, 90000);
  size_t bytes = 0;
  for (auto _ : st) {
    std::string text = lap.bytes();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LapBytes)->Unit(benchmark::kMicrosecond);

// A 100-lap file of 90 s laps at 20 samples a second (1,800 samples a lap, about 16 MB),
// written to the temporary folder's disk (arg 0) or to memory (arg 1: the recorder's own
// share of the cost, without the disk's).
void BM_WriteHundredthLap(benchmark::State& st) {
  const fs::path shm_root =
      fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  tele::LapRecord lap;
  lap.ms = 90000;
  lap.samples = lap_samples(1800, 90000);
  Folder disk(st.range(0) ? shm_root : fs::temp_directory_path());
  base::FakeClock clock;
  tele::Recorder writer(disk.path, base::no_log(), clock);
  size_t bytes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    // 99 laps kept by a recorder over memory, so that setting up costs no disk time.
    auto mem = std::make_unique<Folder>(shm_root);
    auto session =
        std::make_shared<tele::TeleSession>("monza", "ferrari_296_gt3", "RACE", "Иван Петров",
                                            tele::Length{5793, true}, clock.now_wall());
    {
      tele::Recorder setup(mem->path, base::no_log(), clock);
      for (int n = 1; n < 100; ++n) {
        lap.n = n;
        setup.write_now(session, lap);
      }
    }
    lap.n = 100;
    st.ResumeTiming();
    writer.write_now(session, lap);
    st.PauseTiming();
    bytes = fs::file_size(disk.path / *session->file());
    // Freeing the kept laps and removing the setup's folder are not the writer's work.
    session.reset();
    mem.reset();
    st.ResumeTiming();
  }
  st.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_WriteHundredthLap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor of BM_WriteHundredthLap: the same file's bytes, already in memory, written to a
// new file beside it with one write() loop, fsync() and a rename over the old file, and
// nothing else; on disk (arg 0) or in memory (arg 1).
void BM_BareRewriteFloor(benchmark::State& st) {
  const fs::path shm_root =
      fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string bytes;
  {
    Folder mem(shm_root);
    base::FakeClock clock;
    auto session =
        std::make_shared<tele::TeleSession>("monza", "ferrari_296_gt3", "RACE", "Иван Петров",
                                            tele::Length{5793, true}, clock.now_wall());
    tele::Recorder setup(mem.path, base::no_log(), clock);
    tele::LapRecord lap;
    lap.ms = 90000;
    lap.samples = lap_samples(1800, 90000);
    for (int n = 1; n <= 100; ++n) {
      lap.n = n;
      setup.write_now(session, lap);
    }
    std::ifstream in(mem.path / *session->file(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Folder disk(st.range(0) ? shm_root : fs::temp_directory_path());
  const std::string target = (disk.path / "session.json").string();
  const std::string tmp = target + ".tmp";
  for (auto _ : st) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      st.SkipWithError("cannot create the file");
      break;
    }
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    const bool written = done == bytes.size() && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written || ::rename(tmp.c_str(), target.c_str()) != 0) {
      st.SkipWithError("the bare rewrite failed");
      break;
    }
  }
  st.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_BareRewriteFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
