// The bridge's standard input: the bytes are read as its command loop reads them (lines cut
// at a small limit here, so long lines are exercised too) and each line goes through the
// parser and the dispatcher of one bridge that is built but never started: no game client,
// no thread but the output writer, push-to-talk over a source that holds nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/platform/input.h"
#include "overlay/rc_bridge/rc_bridge.h"

namespace {

struct NoInput : base::platform::InputSource {
  void poll() override {}
  bool key(int) override { return false; }
  std::optional<uint32_t> joy(int) override { return std::nullopt; }
};

overlay::rc_bridge::Args args() {
  overlay::rc_bridge::Args a;
  a.game = "acc";
  a.acc_port = 1;
  a.no_shm = true;
  a.log = "-";
  return a;
}

overlay::rc_bridge::Bridge& bridge() {
  static overlay::rc_bridge::Out out([](const std::string&) { return true; });
  static overlay::rc_bridge::Bridge b(args(), out, std::make_unique<NoInput>(), nullptr,
                                      [](const std::string&) {});
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string line;
  for (;;) {
    auto r = overlay::rc_bridge::read_line(in, line, 4096);
    if (r == overlay::rc_bridge::LineRead::end) break;
    if (r == overlay::rc_bridge::LineRead::line) (void)bridge().line(line);
  }
  return 0;
}
