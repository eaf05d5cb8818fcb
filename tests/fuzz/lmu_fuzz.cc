// LMU WebUI answers through the client's reader and translation into a race model, as the
// poll loop hands them on. Input: texts separated by NUL bytes, taken in pairs: a sessionInfo
// body, then a standings body, one pair per poll. Each body is read by lmu::AnswerReader as
// the client reads a reply, and checked against the careful decoding (UTF-8 repaired, JSON
// with the depth limit, converted) of what the reader parses (a standings body cut after its
// first MAX_CARS rows, lmu::rows_cut): the two must agree on whether the body is JSON and on
// every field read. A sessionInfo that is not an object skips the poll, a standings reply that is
// not a list reads as none. The clock moves 0.2 s between polls, and every fifth poll carries
// a focus answer. A snapshot after each poll runs the standings and gaps over what was built,
// and its bytes are made.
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
#include "overlay/game/lmu_client.h"
#include "overlay/game/lmu_webui.h"
#include "overlay/race/state.h"

namespace {

std::optional<overlay::Record> decode(std::string_view body) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  if (body.empty()) return overlay::Record(nullptr);
  return base::parse_json_limited(base::utf8_replace_invalid(body), base::MAX_JSON_DEPTH);
}

// The standings body as the reader parses it: cut after its first rows and closed.
std::string as_read(std::string_view body) {
  const bool cut_short = body.size() >= overlay::lmu::STANDINGS_BYTES;
  std::string_view b = body;
  if (b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  const auto cut = overlay::lmu::rows_cut(b, overlay::lmu::MAX_CARS, cut_short);
  if (!cut) return std::string(body);
  return std::string(b.substr(0, *cut)) + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::FakeClock clock;
  base::SeededRandom rng{1};
  overlay::State state(
      overlay::Record{{"director", true}}, [](const overlay::Record&) { return base::ok(); }, clock,
      rng);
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
  namespace L = overlay::lmu;
  L::AnswerReader reader;
  L::Info info;
  L::Standings rows;
  for (size_t i = 0; i + 1 < texts.size(); i += 2) {
    clock.advance(0.2);
    const L::AnswerReader::Got got_info = reader.read_info(texts[i], info);
    const L::AnswerReader::Got got_rows = reader.read_standings(texts[i + 1], rows);
    // The careful decoding gives the same answers.
    const auto info_json = decode(texts[i]);
    const auto rows_json = decode(as_read(texts[i + 1]));
    if ((got_info == L::AnswerReader::Got::not_json) != !info_json) __builtin_trap();
    if ((got_rows == L::AnswerReader::Got::not_json) != !rows_json) __builtin_trap();
    L::TextArena arena;
    if (info_json) {
      L::Info want;
      const bool object = L::info_of(*info_json, want, arena);
      if (object != (got_info == L::AnswerReader::Got::ok) || (object && !(want == info))) {
        __builtin_trap();
      }
    }
    if (rows_json) {
      L::Standings want;
      L::standings_of(*rows_json, want, arena);
      if (!(want == rows)) __builtin_trap();
    }
    if (got_info != L::AnswerReader::Got::ok || got_rows != L::AnswerReader::Got::ok) continue;
    const size_t poll = i / 2;
    std::optional<int> focus;
    if (poll % 5 == 0) focus = static_cast<int>(poll % 7) - 1;
    try {
      lmu.feed(info, rows, focus);
    } catch (const std::exception&) {
      // The poll loop logs a failed translation and goes on with the next poll.
    }
    state.advance();
    (void)state.snapshot().bytes();
  }
  return 0;
}
