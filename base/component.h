#pragma once
// The long-running parts of korvelta-server and how the application starts and stops them.

#include "base/result.h"

namespace base {

// One long-running part of the server. run() starts the components in order and stops the
// started ones in reverse order; stop() joins every thread the component started.
class Component {
 public:
  virtual ~Component() = default;
  virtual base::Status start() = 0;
  virtual void stop() = 0;
};

// A component over an object whose start() and stop() return nothing (GameClient, ...).
template <typename T>
class StartStop final : public Component {
 public:
  explicit StartStop(T& target) : target_(target) {}
  base::Status start() override {
    target_.start();
    return base::ok();
  }
  void stop() override { target_.stop(); }

 private:
  T& target_;
};

}  // namespace base
