// The loaders of the files a user (or another program) may have left in any state:
// config.json and ui.json over their defaults, the preset store and a preset import, and
// ACC's broadcasting.json with the check that may adopt its settings.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "overlay/game/acc_settings.h"
#include "overlay/race/presets.h"
#include "overlay/server/server_config.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kv-fuzz-files-" + std::to_string(::getpid()));
    fs::create_directories(d / "Documents" / "Assetto Corsa Competizione" / "Config");
    // ACC's settings are looked up under the user's profile.
    ::setenv("USERPROFILE", d.c_str(), 1);
    return d;
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"config.json", "ui.json", "presets.json"})
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;

  overlay::ServerConfig cfg(dir / "config.json", overlay::DEFAULT_CONFIG);
  (void)cfg.load();
  (void)cfg.whole("acc_port");
  (void)cfg.fraction("lmu_hz");
  (void)cfg.secrets();
  (void)overlay::load_json(dir / "ui.json", overlay::DEFAULT_UI);

  overlay::Presets presets(dir / "presets.json");
  (void)presets.items();
  (void)presets.import_text(bytes);

  (void)overlay::parse_broadcasting(bytes);
  std::ofstream(overlay::broadcasting_file(), std::ios::binary | std::ios::trunc) << bytes;
  overlay::Record c = overlay::DEFAULT_CONFIG;
  (void)overlay::ensure_broadcasting(c);
  return 0;
}
