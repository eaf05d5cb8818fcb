#pragma once
// The log callable that components take from their creator: one text line per call.
// Implementations must be safe to call from any thread.

#include <functional>
#include <string>

namespace base {

using LogFn = std::function<void(const std::string&)>;

inline LogFn no_log() {
  return [](const std::string&) {};
}

}  // namespace base
