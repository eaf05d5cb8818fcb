// The driver-tool files a user or another program may hand over: reference lap files through
// import_bytes (strict JSON, validation, thinning and the write), the same bytes as a
// telemetry session file (lap export, listing with its index) and as the recorder's _index.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "overlay/pilot/reference.h"
#include "overlay/pilot/telemetry.h"

namespace fs = std::filesystem;
namespace ref = overlay::reference;
namespace tele = overlay::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kv-fuzz-telemetry-" + std::to_string(::getpid()));
    fs::create_directories(d / "telemetry");
    return d;
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  ref::References refs(dir / "references", base::no_log());
  if (auto m = refs.import_bytes(bytes, std::nullopt); m.ok()) {
    auto car = m->car.get<std::string>(), track = m->track.get<std::string>();
    (void)refs.load(car, track);
    (void)refs.live(car, track);
    (void)refs.remove(car, track);
  }
  if (auto v = ref::parse_strict(bytes)) (void)ref::validate(*v, "manual", std::string("x"));

  const fs::path session = dir / "telemetry" / "20260101-000000_a_b_RACE.json";
  std::ofstream(session, std::ios::binary | std::ios::trunc) << bytes;
  std::ofstream(dir / "telemetry" / "_index", std::ios::binary | std::ios::trunc) << bytes;
  for (int64_t n : {0, 1, 2}) {
    if (auto lap = ref::lap_export(session, n, std::nullopt))
      (void)refs.import_bytes(lap->dump(), std::nullopt);
  }
  (void)refs.from_session(session, 1, std::nullopt);
  {
    tele::Recorder rec(dir / "telemetry", base::no_log());
    (void)rec.sessions().dump();
    (void)rec.path_of(std::string(bytes.substr(0, 80)));
  }
  (void)tele::slug(bytes);
  return 0;
}
