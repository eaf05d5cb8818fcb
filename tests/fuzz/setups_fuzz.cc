// ACC setup files as the coach page lists, reads and saves them: any bytes as a setup file in
// a setups folder (listing values, served text), and as an editor's setup (bounds, ACC's
// layout, which must read back as the same setup, and the save with its backup).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json_parse.h"
#include "overlay/pilot/setups.h"

namespace fs = std::filesystem;
using overlay::Setups;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kv-fuzz-setups-" + std::to_string(::getpid()));
    fs::create_directories(d / "Setups" / "bmw_m4_gt3" / "monza");
    return d;
  }();
  static Setups setups([] { return std::optional<fs::path>(dir / "Setups"); }, dir / "backups");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path file = dir / "Setups" / "bmw_m4_gt3" / "monza" / "fuzz.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

  (void)Setups::parse(bytes);
  (void)setups.api();
  (void)setups.file("bmw_m4_gt3", "monza", "fuzz");

  auto doc = base::parse_json_limited(Setups::text(bytes), base::MAX_JSON_DEPTH);
  if (!doc) return 0;
  if (Setups::check(*doc)) {
    const std::string out = Setups::dump(*doc);
    auto back = base::parse_json_limited(out, base::MAX_JSON_DEPTH);
    if (!back || *back != *doc) std::abort();  // ACC's layout must read back unchanged
  }
  try {
    (void)setups.save("bmw_m4_gt3", "monza", "fuzz", *doc, true);
  } catch (const std::exception&) {
    // A file-system failure is the caller's 500; nothing else may escape.
  }
  return 0;
}
