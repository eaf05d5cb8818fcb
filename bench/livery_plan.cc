// Re-checking an unchanged catalogue of 1,000 liveries against its registry: the plan of every
// entry, as a sync pass and the catalogue view make it. With the digests cached by size and
// modification time no artwork file is read; the cold figure (an empty cache, every file
// hashed) shows what the cache saves.
//
// Figures on the shared 8-core build machine (load average 22, unoptimised build): 84 ms for
// the 1,000 liveries with the cache (84 us each: three stats and the case folding per file),
// 519 ms with an empty cache hashing 0.3 MiB per livery.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/sha256.h"
#include "livery_sync/engine/sync.h"

namespace {

namespace fs = std::filesystem;
using namespace livery;

constexpr int LIVERIES = 1000;

struct Tree {
  fs::path root;
  AccPaths paths;
  std::vector<LiveryEntry> catalogue;

  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "kv-bench-livery-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    paths.root = root / "ACC";
    // Artwork of a realistic size would only make the cold figure slower; 256 KiB per png.
    const std::string png(256 * 1024, 'p'), json = "{\"a\": 1}", dds(64 * 1024, 'd');
    for (int i = 0; i < LIVERIES; ++i) {
      LiveryEntry e;
      e.folder = "KV_Livery_" + std::to_string(i);
      e.author = LiveryAuthor{1, "someone"};
      for (const auto& [name, bytes] :
           {std::pair<std::string, const std::string&>{"decals.png", png},
            {"decals.json", json},
            {"decals_1.dds", dds}}) {
        const std::string content = bytes + std::to_string(i);
        if (!base::write_file_atomic(paths.liveries() / e.folder / name, content)) std::abort();
        e.files.push_back(
            LiveryFile{name, static_cast<int64_t>(content.size()), base::sha256_hex(content)});
      }
      catalogue.push_back(std::move(e));
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void check_all(Registry& registry, benchmark::State& state) {
  int unchanged = 0;
  for (const LiveryEntry& e : tree().catalogue)
    unchanged += plan_livery(e, tree().paths, registry, nullptr, {}).action == Action::unchanged;
  if (unchanged != LIVERIES) state.SkipWithError("a livery did not plan unchanged");
}

void BM_RecheckUnchangedCatalogue(benchmark::State& state) {
  Registry registry(tree().root / "data" / "installed.json");
  check_all(registry, state);  // fills the digest cache
  for (auto _ : state) check_all(registry, state);
  state.SetItemsProcessed(state.iterations() * LIVERIES);
}
BENCHMARK(BM_RecheckUnchangedCatalogue)->Unit(benchmark::kMillisecond);

// The floor of the re-check: one stat() of every catalogue file, its path made beforehand,
// and nothing else.
void BM_OneStatPerFileFloor(benchmark::State& state) {
  std::vector<std::string> paths;
  for (const LiveryEntry& e : tree().catalogue)
    for (const LiveryFile& f : e.files)
      paths.push_back((tree().paths.liveries() / e.folder / f.path).string());
  for (auto _ : state) {
    int64_t bytes = 0;
    for (const std::string& p : paths) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        state.SkipWithError("a file is gone");
      bytes += st.st_size;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * LIVERIES);
  state.counters["stats"] = static_cast<double>(paths.size());
}
BENCHMARK(BM_OneStatPerFileFloor)->Unit(benchmark::kMillisecond);

void BM_CheckCatalogueColdCache(benchmark::State& state) {
  for (auto _ : state) {
    Registry registry(tree().root / "none" / "installed.json");
    check_all(registry, state);
  }
  state.SetItemsProcessed(state.iterations() * LIVERIES);
}
BENCHMARK(BM_CheckCatalogueColdCache)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
