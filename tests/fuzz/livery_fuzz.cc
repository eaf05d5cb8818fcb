// What the livery program reads from outside into its data folder and ACC's tree: an
// installed.json left in any state, and a downloaded archive checked and staged member by
// member. Nothing staged may stay behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "livery_sync/engine/sync.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kv-fuzz-livery-" + std::to_string(::getpid()));
    fs::create_directories(d / "data");
    return d;
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::ofstream(dir / "data" / "installed.json", std::ios::binary | std::ios::trunc) << bytes;
  livery::Registry registry(dir / "data" / "installed.json");
  for (const auto& [key, entry] : registry.folders()) (void)entry.to_json();

  const fs::path zip = dir / "in.zip";
  const fs::path dest = dir / "Liveries" / "KV_Fuzz";
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
  {
    auto staged = livery::stage_zip(zip, dest, {});
    if (staged) (void)staged->commit();
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dest, ec)) {
    const std::string name = e.path().filename().string();
    if (name.find(".part-") != std::string::npos) std::abort();  // a staged file left behind
  }
  fs::remove_all(dir / "Liveries", ec);
  return 0;
}
