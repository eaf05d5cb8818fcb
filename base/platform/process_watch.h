#pragma once
// Watching another process (not necessarily a child) for its end: on Linux through a pidfd,
// which names that one process and never a later one that reuses its id.
//
// Thread-safety: a ProcessWatch is started and stopped by its owner's thread; the callback
// runs on the watch's own thread, once, when the process has ended (never after stop()).

#include <functional>
#include <thread>

#include "base/platform/fd.h"
#include "base/result.h"

namespace base::platform {

// Whether a process with this id runs now (any user's; the id may have been reused since).
bool process_running(int pid);

class ProcessWatch {
 public:
  ProcessWatch() = default;
  ~ProcessWatch() { stop(); }
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // Starts watching process `pid` (> 0). An error, and no watch, when the process is already
  // gone or may not be watched.
  Status start(int pid, std::function<void()> on_exit);
  // Ends the watch without calling the callback; waits for the watch's thread.
  void stop();
  bool active() const { return thread_.joinable(); }

 private:
  UniqueFd process_;
  UniqueFd wake_;
  std::thread thread_;
};

}  // namespace base::platform
