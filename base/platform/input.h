#pragma once
// Live state of the push-to-talk controls: whether a key (by its Windows virtual-key code)
// is held now, and the button mask of a game-controller device. Only state is read; no
// event is queued, hooked or logged.
//
// make_input() picks the source:
//  - the environment variable KV_INPUT_STATE names a JSON file, read at every poll():
//    {"keys": [virtual-key codes held], "joy": {"<device>": <button mask>}}; a missing
//    file reads as nothing held, a file that is not such an object fails the poll;
//  - otherwise the Linux devices: evdev keyboards and mice (/dev/input/event*) for keys,
//    joydev devices (/dev/input/js<N>) for controllers;
//  - a source that reads nothing when no device can be opened.
//
// Thread-safety: one source is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

namespace base::platform {

class InputSource {
 public:
  virtual ~InputSource() = default;
  // Takes a fresh reading of every device; key() and joy() answer from it. Throws
  // std::runtime_error when the source cannot be read.
  virtual void poll() = 0;
  // True when the key with this virtual-key code (1..254) was held at the last poll().
  virtual bool key(int vk) = 0;
  // Button mask of device 0..15 (bit b = button b held), or nothing when it does not answer.
  virtual std::optional<uint32_t> joy(int device) = 0;
};

std::unique_ptr<InputSource> make_input();

}  // namespace base::platform
