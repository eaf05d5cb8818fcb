// LMU WebUI answers through the client's translation into a race model, as the poll loop hands
// them on. Input: texts separated by NUL bytes, taken in pairs: a sessionInfo body, then a
// standings body, one pair per poll. Each body is decoded as the client decodes a reply (UTF-8
// repaired, JSON with the depth limit); a sessionInfo that is not an object skips the poll, a
// standings reply that is not a list reads as none. The clock moves 0.2 s between polls, and
// every fifth poll carries a focus answer. A snapshot after each poll runs the standings and
// gaps over what was built, and its bytes are made.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_parse.h"
#include "base/random.h"
#include "base/utf8.h"
#include "overlay/game/lmu.h"
#include "overlay/race/state.h"

namespace {

std::optional<overlay::Record> decode(std::string_view body) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  if (body.empty()) return overlay::Record(nullptr);
  return base::parse_json_limited(base::utf8_replace_invalid(body), base::MAX_JSON_DEPTH);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::FakeClock clock;
  base::SeededRandom rng{1};
  overlay::State state(
      overlay::Record{{"director", true}}, [](const overlay::Record&) {}, clock, rng);
  overlay::LmuClient lmu("127.0.0.1", 6397, 5.0, &state, base::no_log(), 2.0, clock);
  state.on_connect(false, "LMU");

  std::vector<std::string_view> texts;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t nul = in.find('\0');
    texts.push_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  for (size_t i = 0; i + 1 < texts.size(); i += 2) {
    clock.advance(0.2);
    const auto info = decode(texts[i]);
    const auto rows = decode(texts[i + 1]);
    if (!info || !info->is_object() || !rows) continue;
    const size_t poll = i / 2;
    std::optional<int> focus;
    if (poll % 5 == 0) focus = static_cast<int>(poll % 7) - 1;
    try {
      lmu.feed(*info, rows->is_array() ? *rows : overlay::Record::array(), focus);
    } catch (const std::exception&) {
      // The poll loop logs a failed translation and goes on with the next poll.
    }
    state.advance();
    (void)state.snapshot().bytes();
  }
  return 0;
}
