#pragma once
// Floats that come from outside (game datagrams, shared memory, peers' JSON) may be NaN,
// infinite or absurd. These checks turn such a value into "none" before it reaches an integer
// conversion, an index or a loop bound, where it would be undefined behaviour or a loop
// without end. Pure functions; safe from any thread.

#include <cmath>
#include <optional>

namespace base {

// v when it is a finite number, else nullopt.
inline std::optional<double> finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace base
