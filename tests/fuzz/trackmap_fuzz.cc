// Track model files and laps of outside origin: the bytes as a model file through Model::load
// (then its edges, a few projections and passes, and a dump that must load back to the same
// bytes), and as a list of lap samples that may seed a line and is added to it as passes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_read.h"
#include "overlay/pilot/reference.h"
#include "overlay/pilot/trackmap.h"

namespace trk = overlay::trackmap;
using overlay::Record;

namespace {

void exercise(trk::Model& m, const Record& samples) {
  std::string bad;
  const trk::LapPoints lap = trk::lap_points(samples, &bad);
  if (bad.empty()) m.add_lap(lap);
  const auto& ref = m.ref();
  std::optional<double> hint;
  for (size_t i = 0; i < ref.size() && i < 64; i += 7) {
    auto p = m.project(ref[i][0] + 1.5, ref[i][1] - 0.5, hint);
    if (p && hint) m.span(*hint, 0.0, p->u, p->offset, i % 3 == 0);
    hint = p ? std::optional<double>(p->u) : std::nullopt;
  }
  (void)m.edges();
  const std::string bytes = m.dump_bytes();
  auto back = trk::Model::load(Record::parse(bytes));
  if (!back.ok() || !*back || (*back)->dump_bytes() != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto v = overlay::reference::parse_strict(bytes);
  if (!v) return 0;

  // A model file.
  auto loaded = trk::Model::load(*v);
  if (loaded.ok() && *loaded) exercise(**loaded, base::field_or_null(*v, "samples"));

  // A lap: a list of samples, or an object holding one (a reference or a session lap).
  const Record& samples = v->is_array() ? *v : base::field_or_null(*v, "samples");
  const auto line = trk::make_ref(trk::lap_points(samples), 0);
  if (line) {
    for (const auto& p : *line)
      if (!std::isfinite(p[0]) || !std::isfinite(p[1])) std::abort();
    trk::Model m("fuzz", *line);
    exercise(m, samples);
  }
  return 0;
}
