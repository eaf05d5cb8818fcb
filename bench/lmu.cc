// One LMU poll of a 60-car race from the bytes of its two answers (sessionInfo and standings,
// as the WebUI sends them) to the records: each body read by lmu::AnswerReader as the client
// reads a reply (simdjson straight into the answer records) and translated by LmuFeed. The
// steady case is a running race whose entries are already sent (the cars move, nothing else
// changes); the first-pass case translates into a fresh memory, entries and crews included.
// The ...Json case decodes the bodies the careful way (UTF-8 repaired, ordered JSON with the
// depth limit, converted), as every body was decoded before the fast reader.
//
// Figures on the shared 8-core build machine (heavily loaded; CPU time): with ordered JSON
// trees, a steady 60-car poll from bytes 1.16 ms (860 polls/s), of which the translation
// 0.21 ms; a first pass 1.48 ms; 300,000 minimal rows (a first pass, capped at 65,536 cars)
// 2.0 s. Read by simdjson into the answer records (same machine and window, load ~35 on 8
// cores): a steady poll from bytes 822 -> 100 us CPU, the translation 134 -> 34 us, reading
// the two answers 62 us, a first pass 889 -> 186 us; the ordered-JSON case 773 us. The 300,000
// rows cost 1.98 -> 4.68 s: the first read of 65,536 kept rows allocates and touches their
// records (1.1 s of it; a second read of the same body takes 39 ms).
// With 16-byte answer values, the crew found once per car and the race model's crossing times
// in a ring (quiet machine, medians of 3): the translation 34.6 -> 28.1 us, a steady poll
// 113 -> 112 us, the client's whole poll into the race model 119 us with 8.2 allocations.
// A standings body under SCAN_BYTES parsed whole, with no scan before the parse, its keys
// compared a word at a time and against the last row's (min / median / max of 4 runs
// alternating with the earlier reader, load 5 to 7 on 8 cores, CPU time): the standings read
// 84 -> 57 us, read/parse 2.89 -> 1.43, both answers (BM_LmuRead60) 84 -> 54 us, the client's
// poll 112 -> 96 us; the 70,000-car grid 47 -> 51 us; minimal rows just under 1 MiB, cut
// before and parsed whole now, 13 us -> 1.26 ms.
// A steady car's entry inputs compared with the stored key in place, each lap time read once
// and the time converters inlined (min / median / max of 3 runs alternating with the earlier
// build, load 28 to 38 on 8 cores, CPU time): the translation 29.9 / 30.6 / 31.2 ->
// 24.5 / 24.7 / 25.1 us, the client's poll 97.3 / 98.8 / 99.9 -> 92.3 / 92.9 / 93.6 us.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_parse.h"
#include "base/random.h"
#include "base/utf8.h"
#include "bench/lmu_race.h"
#include "overlay/game/lmu_feed.h"
#include "overlay/game/lmu_webui.h"
#include "overlay/race/state.h"
#include "tools/lib/fake_lmu.h"

// Every allocation of the program is counted, so that a benchmark can report how many one poll
// makes.
namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t al) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(al);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t al) { return operator new(n, al); }
// GCC takes the free() of a pointer from the operator new above for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using overlay::Record;
constexpr int CARS = 60;

std::string info_bytes(double et) { return bench::lmu_session_info(et).dump(); }

// The standings of a running race at time `t` (seconds): every car with all its fields.
std::string standings_bytes(double t) { return bench::lmu_standings(CARS, t).dump(); }

Record decode(const std::string& body) {
  return *base::parse_json_limited(base::utf8_replace_invalid(body), base::MAX_JSON_DEPTH);
}

// The two answers read by one reader, as the poll thread reads them.
struct Answers {
  overlay::lmu::AnswerReader reader;
  overlay::lmu::Info info;
  overlay::lmu::Standings rows;
  void read(const std::string& info_body, const std::string& rows_body) {
    reader.read_info(info_body, info);
    reader.read_standings(rows_body, rows);
  }
};

void BM_LmuPoll60Steady(benchmark::State& state) {
  const std::string info = info_bytes(3600.0);
  const std::string rows = standings_bytes(3600.0);
  Answers a;
  overlay::lmu::LmuFeed feed;
  overlay::lmu::FeedContext ctx;
  a.read(info, rows);
  feed.translate(a.info, a.rows, 0, ctx);  // entries and crews sent
  for (auto _ : state) {
    ctx.now += 0.2;
    a.read(info, rows);
    overlay::lmu::FeedPass pass = feed.translate(a.info, a.rows, std::nullopt, ctx);
    benchmark::DoNotOptimize(pass);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(info.size() + rows.size()));
  state.counters["polls/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["careful"] = double(a.reader.careful_reads());
}
BENCHMARK(BM_LmuPoll60Steady);

// The same through ordered JSON trees, as every body was decoded before the fast reader.
void BM_LmuPoll60SteadyJson(benchmark::State& state) {
  const std::string info = info_bytes(3600.0);
  const std::string rows = standings_bytes(3600.0);
  overlay::lmu::LmuFeed feed;
  overlay::lmu::FeedContext ctx;
  feed.translate(decode(info), decode(rows), 0, ctx);
  for (auto _ : state) {
    ctx.now += 0.2;
    overlay::lmu::FeedPass pass = feed.translate(decode(info), decode(rows), std::nullopt, ctx);
    benchmark::DoNotOptimize(pass);
  }
  state.counters["polls/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LmuPoll60SteadyJson);

// Reading the two answers alone.
void BM_LmuRead60(benchmark::State& state) {
  const std::string info = info_bytes(3600.0);
  const std::string rows = standings_bytes(3600.0);
  Answers a;
  for (auto _ : state) {
    a.read(info, rows);
    benchmark::DoNotOptimize(a.rows);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(info.size() + rows.size()));
}
BENCHMARK(BM_LmuRead60);

// A body as the client holds it: the bytes, then AnswerReader::PADDING readable bytes.
class Padded {
 public:
  explicit Padded(std::string body) : n_(body.size()), bytes_(std::move(body)) {
    bytes_.append(overlay::lmu::AnswerReader::PADDING, ' ');
  }
  std::string_view view() const { return std::string_view(bytes_.data(), n_); }

 private:
  std::size_t n_;
  std::string bytes_;
};

// The guard of the standings reader's cost: reading a 60-car body as the client reads it
// (padded, into the kept records) against a plain simdjson parse of the same body, the two
// taken in turn in the same run; the manual time is the read's CPU time. "read/parse" is the ratio:
// the reader adds to the parse the records it fills and the check for surrogate escapes, never a
// second pass over the body. Beside it, what one hostile body costs a poll: "hostile_us",
// fake-lmu's grid of 70,000 cars as the client reads it (the first STANDINGS_BYTES, cut after
// the first MAX_CARS rows before the parse); "edge_us", minimal rows up to just under
// SCAN_BYTES, the longest body that is parsed whole.
void BM_LmuStandingsGuard(benchmark::State& state) {
  // This thread's CPU time, seconds: on a loaded machine the wall time of an operation holds
  // whatever ran while this thread waited for a core.
  auto cpu_now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  const Padded rows(standings_bytes(3600.0));
  std::string grid = tools::FakeLmu::grid(70000);
  grid.resize(std::min(grid.size(), overlay::lmu::STANDINGS_BYTES));
  const Padded hostile(std::move(grid));
  std::string edge = "[";
  for (int i = 0; edge.size() + 40 < overlay::lmu::SCAN_BYTES; ++i) {
    edge += (i ? ",{\"slotID\":" : "{\"slotID\":") + std::to_string(i) + "}";
  }
  edge += "]";
  const Padded edge_rows(std::move(edge));
  overlay::lmu::AnswerReader reader;
  overlay::lmu::Standings st;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  double read_s = 0, parse_s = 0;
  for (auto _ : state) {
    const double t0 = cpu_now();
    reader.read_standings(rows.view(), st, true);
    const double t1 = cpu_now();
    if (parser.parse(rows.view().data(), rows.view().size(), false).get(doc) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson refused the body");
      break;
    }
    benchmark::DoNotOptimize(doc);
    const double t2 = cpu_now();
    read_s += t1 - t0;
    parse_s += t2 - t1;
    state.SetIterationTime(t1 - t0);
  }
  if (st.rows.size() != CARS || reader.careful_reads() != 0) {
    state.SkipWithError("the body was not read the fast way");
  }
  auto per_read = [&](const Padded& body) {
    constexpr int READS = 10;
    reader.read_standings(body.view(), st, true);
    const double t0 = cpu_now();
    for (int i = 0; i < READS; ++i) reader.read_standings(body.view(), st, true);
    return (cpu_now() - t0) / READS;
  };
  const double n = static_cast<double>(state.iterations());
  state.counters["read_us"] = read_s / n * 1e6;
  state.counters["parse_us"] = parse_s / n * 1e6;
  state.counters["read/parse"] = read_s / parse_s;
  state.counters["hostile_us"] = per_read(hostile) * 1e6;
  state.counters["edge_us"] = per_read(edge_rows) * 1e6;
  if (st.rows.size() != overlay::lmu::MAX_CARS) state.SkipWithError("the cap was not kept");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rows.view().size()));
}
BENCHMARK(BM_LmuStandingsGuard)->UseManualTime();

void BM_LmuPoll60FirstPass(benchmark::State& state) {
  const std::string info = info_bytes(3600.0);
  const std::string rows = standings_bytes(3600.0);
  Answers a;
  for (auto _ : state) {
    overlay::lmu::LmuFeed feed;
    overlay::lmu::FeedContext ctx;
    a.read(info, rows);
    overlay::lmu::FeedPass pass = feed.translate(a.info, a.rows, 0, ctx);
    benchmark::DoNotOptimize(pass);
  }
  state.counters["polls/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LmuPoll60FirstPass);

// The translation alone, from answers already read.
void BM_LmuTranslate60Steady(benchmark::State& state) {
  Answers a;
  a.read(info_bytes(3600.0), standings_bytes(3600.0));
  const overlay::lmu::Info& info = a.info;
  const overlay::lmu::Standings& rows = a.rows;
  overlay::lmu::LmuFeed feed;
  overlay::lmu::FeedContext ctx;
  feed.translate(info, rows, 0, ctx);
  for (auto _ : state) {
    ctx.now += 0.2;
    overlay::lmu::FeedPass pass = feed.translate(info, rows, std::nullopt, ctx);
    benchmark::DoNotOptimize(pass);
  }
  state.counters["polls/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LmuTranslate60Steady);

// The poll as lmu-poll makes it in a running race, after the bytes came: both answers read
// into the kept records, translated into the kept pass and handed to the race model (the
// session, then the cars in one call). The bodies follow the race a fifth of a second apart;
// "allocs/poll" counts the allocations of 100 polls in a row, once the race runs.
void BM_LmuPoll60Client(benchmark::State& state) {
  constexpr int BODIES = 250;
  const std::string info = info_bytes(3600.0);
  std::vector<std::string> bodies;
  for (int i = 0; i < BODIES; ++i) bodies.push_back(standings_bytes(3600.0 + 0.2 * i));
  base::FakeClock clock;
  base::SeededRandom rng{1};
  overlay::State model{Record::object(), nullptr, clock, rng};
  Answers a;
  overlay::lmu::LmuFeed feed;
  overlay::lmu::FeedContext ctx;
  overlay::lmu::FeedPass pass;
  int at = 0;
  auto poll = [&](std::optional<int> focus) {
    clock.advance(0.2);
    ctx.now = clock.now_mono();
    a.read(info, bodies[static_cast<std::size_t>(at)]);
    at = (at + 1) % BODIES;
    feed.translate(a.info, a.rows, focus, ctx, pass);
    if (pass.track) model.on_track(*pass.track);
    if (pass.entry_list) model.on_entry_list(*pass.entry_list);
    for (const auto& e : pass.entries) model.on_entry_car(e);
    if (pass.realtime) model.on_realtime(*pass.realtime);
    model.on_cars(pass.cars);
    for (const auto& ev : pass.events) model.on_event(ev);
  };
  poll(0);
  for (int i = 0; i < 20; ++i) poll(std::nullopt);
  const uint64_t allocs0 = g_allocs.load();
  for (int i = 0; i < 100; ++i) poll(std::nullopt);
  state.counters["allocs/poll"] = double(g_allocs.load() - allocs0) / 100.0;
  for (auto _ : state) poll(std::nullopt);
  state.counters["polls/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LmuPoll60Client);

// A hostile WebUI's 300,000 minimal rows (4.8 MB): decoded and translated, capped at the
// MAX_CARS (256) cars a pass holds; the rows beyond are never parsed. Capped at 65,536 slots
// and parsed whole, a pass took 82 / 102 / 147 ms (min / median / max of 3 runs alternating
// with the next figures); cut after 256 rows, 0.173 / 0.179 / 0.268 ms.
void BM_LmuPoll300kRows(benchmark::State& state) {
  const std::string info = info_bytes(3600.0);
  std::string rows = "[";
  for (int i = 0; i < 300000; ++i) {
    rows += (i ? ",{\"slotID\":" : "{\"slotID\":") + std::to_string(i) + "}";
  }
  rows += "]";
  Answers a;
  overlay::lmu::LmuFeed feed;
  overlay::lmu::FeedContext ctx;
  for (auto _ : state) {
    ctx.now += 0.2;
    a.read(info, rows);
    overlay::lmu::FeedPass pass = feed.translate(a.info, a.rows, std::nullopt, ctx);
    benchmark::DoNotOptimize(pass);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rows.size()));
}
BENCHMARK(BM_LmuPoll300kRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
