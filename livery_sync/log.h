#pragma once
// Where the parts of korvelta-livery-sync send their log records: a sink that takes the
// level, the source (the part's name, "livery_sync.sync") and the message. The shell's sink
// writes app.log (system.h); tests keep the records to look at them.
//
// Thread-safety: a sink is called from any thread, several at once.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"

namespace livery {

enum class Level { debug, info, warning, error };

using LogSink = std::function<void(Level, std::string_view source, std::string_view message)>;

// The records of one source at one level, as the LogFn the components take; an empty sink
// logs nothing.
inline base::LogFn log_to(const LogSink& sink, std::string source, Level level) {
  if (!sink) return base::no_log();
  return [sink, source = std::move(source), level](const std::string& message) {
    sink(level, source, message);
  };
}

}  // namespace livery
