// The car-update path of acc-udp: decoding one captured REALTIME_CAR_UPDATE datagram, decoding
// it plus State::on_car for a car in a running race, and the same for a 60-car race.
//
// Figures on the shared 8-core build machine (under load): with the records as ordered JSON
// objects, decode 3.3 us (0.31 M datagrams/s) and decode plus on_car 7.0 us (0.15 M/s); with
// the typed records, 0.17 us (6.3 M/s) and 0.29 us (4.1 M/s); decode plus on_car across a
// 60-car race 0.46 to 0.55 us (1.8 to 2.2 M/s). With the splits held in place and the lap
// kind an enum (same machine and window, load ~35 on 8 cores; CPU time): decode 235 -> 145 to
// 164 ns (6.1 to 6.9 M/s), decode plus on_car 271-305 -> 206-232 ns (4.3 to 4.9 M/s), across
// the 60-car race 577-674 -> 339-487 ns.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "overlay/game/acc.h"
#include "overlay/race/state.h"

namespace {

namespace acc = overlay::acc;

// Car 7 on track at 243 km/h, lap fraction 0.618, 14 laps, with best, last and current laps.
const std::string CAR_UPDATE(
    "\x03\x07\x00\x01\x00\x02\x06\x00\x20\x9c\x43\x00\x70\x82\xc4\x87\x16\xc9\x3f\x01\xf3\x00\x03"
    "\x00"
    "\x02\x00\x05\x00\x37\x37\x1e\x3f\x0e\x00\x29\xff\xff\xff\xf2\x8d\x01\x00\x07\x00\x00\x00\x03"
    "\x8d"
    "\x82\x00\x00\xdc\x84\x00\x00\x89\x86\x00\x00\x00\x01\x00\x00\xbe\x90\x01\x00\x07\x00\x00\x00"
    "\x03"
    "\xf4\x83\x00\x00\xfd\x85\x00\x00\xcd\x86\x00\x00\x00\x01\x00\x00\xff\xff\xff\x7f\x07\x00\x00"
    "\x00"
    "\x01\x6e\x84\x00\x00\x00\x01\x00\x00",
    105);

void BM_DecodeCarUpdate(benchmark::State& state) {
  for (auto _ : state) {
    auto rec = acc::decode_realtime_car_update(CAR_UPDATE);
    benchmark::DoNotOptimize(rec);
  }
  state.counters["datagrams/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeCarUpdate);

// The floor of BM_DecodeCarUpdate: a plain decoder of the same datagram into a struct of
// fixed fields, written for the one message, with a bounds check before every read and
// nothing else (no text for the location, no optional times). The project's decoder is
// measured against it in the same window.
struct PlainLap {
  int32_t ms;
  uint16_t car, driver;
  uint8_t splits_n;
  int32_t splits[8];
  bool invalid, valid_for_best, out, in;
};
struct PlainCar {
  uint16_t idx, driver_idx;
  uint8_t driver_count, gear;
  float x, y, yaw;
  uint8_t loc;
  uint16_t kmh, pos, cup_pos, track_pos;
  float spline;
  uint16_t laps;
  int32_t delta;
  PlainLap best, last, cur;
};

struct PlainCursor {
  const char* p;
  const char* end;
  bool ok = true;
  template <typename T>
  T get() {
    T v{};
    if (end - p < static_cast<std::ptrdiff_t>(sizeof v)) {
      ok = false;
      return v;
    }
    std::memcpy(&v, p, sizeof v);  // little-endian, as on the wire
    p += sizeof v;
    return v;
  }
  void lap(PlainLap& l) {
    l.ms = get<int32_t>();
    l.car = get<uint16_t>();
    l.driver = get<uint16_t>();
    const uint8_t n = get<uint8_t>();
    l.splits_n = n < 8 ? n : 8;
    for (uint8_t i = 0; i < n && ok; ++i) {
      const int32_t t = get<int32_t>();
      if (i < 8) l.splits[i] = t;
    }
    l.invalid = get<uint8_t>() != 0;
    l.valid_for_best = get<uint8_t>() != 0;
    l.out = get<uint8_t>() != 0;
    l.in = get<uint8_t>() != 0;
  }
};

bool plain_decode(std::string_view d, PlainCar& c) {
  PlainCursor r{d.data(), d.data() + d.size()};
  if (r.get<uint8_t>() != 3) return false;
  c.idx = r.get<uint16_t>();
  c.driver_idx = r.get<uint16_t>();
  c.driver_count = r.get<uint8_t>();
  c.gear = r.get<uint8_t>();
  c.x = r.get<float>();
  c.y = r.get<float>();
  c.yaw = r.get<float>();
  c.loc = r.get<uint8_t>();
  c.kmh = r.get<uint16_t>();
  c.pos = r.get<uint16_t>();
  c.cup_pos = r.get<uint16_t>();
  c.track_pos = r.get<uint16_t>();
  c.spline = r.get<float>();
  c.laps = r.get<uint16_t>();
  c.delta = r.get<int32_t>();
  r.lap(c.best);
  r.lap(c.last);
  r.lap(c.cur);
  return r.ok;
}

void BM_DecodeCarUpdateFloor(benchmark::State& state) {
  std::string_view datagram = CAR_UPDATE;
  for (auto _ : state) {
    benchmark::DoNotOptimize(datagram);  // read afresh every time, as a new datagram would be
    PlainCar car;
    if (!plain_decode(datagram, car)) state.SkipWithError("the plain decoder failed");
    benchmark::DoNotOptimize(car);
  }
  state.counters["datagrams/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeCarUpdateFloor);

// A race session, running, half-way through its hour.
overlay::RealtimeUpdate running_race() {
  overlay::RealtimeUpdate session;
  session.type = 10;
  session.phase = 5;
  session.session_time = 6e5;
  session.session_end_time = 1.2e6;
  return session;
}

void BM_DecodeAndOnCar(benchmark::State& state) {
  base::FakeClock clock;
  base::SeededRandom rng{1};
  overlay::State st(overlay::Record::object(), nullptr, clock, rng);
  st.on_entry_list({7});
  st.on_realtime(running_race());
  for (auto _ : state) {
    clock.advance(0.1);
    auto rec = acc::decode_realtime_car_update(CAR_UPDATE);
    st.on_car(*rec);
  }
  state.counters["datagrams/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeAndOnCar);

// A 60-car race: the same datagram for cars 0..59 (the car index at offset 1), each car moving
// 0.001 of a lap per update (the lap fraction at offset 28, the lap count at offset 32), ten
// updates a second per car, decoded and handed to State::on_car.
void BM_DecodeAndOnCarRace(benchmark::State& state) {
  constexpr int CARS = 60;
  base::FakeClock clock;
  base::SeededRandom rng{1};
  overlay::State st(overlay::Record::object(), nullptr, clock, rng);
  std::vector<int> ids;
  for (int i = 0; i < CARS; ++i) ids.push_back(i);
  st.on_entry_list(ids);
  st.on_realtime(running_race());
  std::vector<std::string> datagrams(CARS, CAR_UPDATE);
  std::vector<double> pos(CARS);
  for (int i = 0; i < CARS; ++i) {
    datagrams[i][1] = static_cast<char>(i);
    datagrams[i][2] = 0;
    pos[i] = 3.0 - i * 0.015;
  }
  int i = 0;
  for (auto _ : state) {
    if (i == 0) clock.advance(0.1);
    pos[i] += 0.001;
    const uint16_t laps = static_cast<uint16_t>(pos[i]);
    const float spline = static_cast<float>(pos[i] - laps);
    std::memcpy(datagrams[i].data() + 28, &spline, 4);  // little-endian, as on the wire
    std::memcpy(datagrams[i].data() + 32, &laps, 2);
    auto rec = acc::decode_realtime_car_update(datagrams[i]);
    st.on_car(*rec);
    i = (i + 1) % CARS;
  }
  state.counters["datagrams/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeAndOnCarRace);

}  // namespace

BENCHMARK_MAIN();
