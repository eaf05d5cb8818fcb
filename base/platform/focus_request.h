#pragma once
// Focus requests between the instances of one windowed program: the instance that holds the
// single-instance lock listens on a local socket in lock_folder() (instance_lock.h), and a
// later start asks it to bring its window forward before it ends. Only this user can reach
// the socket (the folder is the user's alone).
//
// Thread-safety: a FocusListener is started and stopped by its owner's thread; its callback
// runs on the listener's thread. request_focus() is safe from any thread.

#include <functional>
#include <string>
#include <thread>

#include "base/platform/fd.h"
#include "base/result.h"

namespace base::platform {

class FocusListener {
 public:
  FocusListener() = default;
  ~FocusListener() { stop(); }
  FocusListener(const FocusListener&) = delete;
  FocusListener& operator=(const FocusListener&) = delete;

  // Listens under `name` (a plain file name); the caller must hold the instance lock of that
  // name, since a socket left by an ended instance is replaced. on_request runs once per
  // request and must not call stop().
  Status start(const std::string& name, std::function<void()> on_request);
  void stop();

 private:
  UniqueFd socket_;
  UniqueFd wake_;
  std::string path_;
  std::thread thread_;
};

// Asks the instance listening under `name` for its window: true when it took the request
// within timeout_s.
bool request_focus(const std::string& name, double timeout_s = 2.0);

}  // namespace base::platform
