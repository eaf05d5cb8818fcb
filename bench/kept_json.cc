// What one save of a kept file costs a process alone on its data folder: the lock file taken,
// the look that tells whether another process wrote the file since (and what it holds), and
// the atomic write (a temporary, fsync, rename). Files of the sizes a server keeps: ui.json with
// the broadcast defaults (about 600 bytes), a large presets.json (about 16 KB) and ui.json at
// its bound (64 KB). The look alone is measured beside the whole save.
#include "base/kept_json.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// A JSON object of about `bytes` bytes.
std::string object_of(std::size_t bytes) {
  std::string out = "{";
  for (int i = 0; out.size() + 40 < bytes; ++i) {
    if (i > 0) out += ", ";
    out += "\"key" + std::to_string(i) + "\": \"" + std::string(24, 'a' + i % 26) + "\"";
  }
  return out + "}";
}

class Folder {
 public:
  Folder() {
    char tmpl[] = "/tmp/kv-bench-kept-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_SaveAlone(benchmark::State& state) {
  Folder dir;
  base::KeptJsonFile file(dir.path() / "ui.json");
  const std::string bytes = object_of(static_cast<std::size_t>(state.range(0)));
  (void)file.read();
  for (auto _ : state) {
    auto change = file.change();
    if (change.theirs()) state.SkipWithError("another writer seen in a process alone");
    if (!change.write(bytes)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SaveAlone)->Arg(600)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

void BM_LookAlone(benchmark::State& state) {
  Folder dir;
  base::KeptJsonFile file(dir.path() / "ui.json");
  const std::string bytes = object_of(static_cast<std::size_t>(state.range(0)));
  if (!file.change().write(bytes)) state.SkipWithError("write failed");
  for (auto _ : state) {
    auto change = file.change();
    benchmark::DoNotOptimize(change.theirs());
  }
}
BENCHMARK(BM_LookAlone)->Arg(600)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
