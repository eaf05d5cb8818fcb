// ACC broadcasting datagrams into a race model, as the client's receive loop hands them on.
// Input: datagrams, each behind a two-byte little-endian length; the clock moves 0.1 s
// between them. A snapshot at the end runs the standings and gaps over what was built.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/random.h"
#include "overlay/game/acc.h"
#include "overlay/race/state.h"

namespace acc = overlay::acc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::FakeClock clock;
  base::SeededRandom rng{1};
  overlay::State state(
      overlay::Record{{"director", true}}, [](const overlay::Record&) { return base::ok(); }, clock,
      rng);
  state.on_connect(false, "acc");
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (in.size() >= 2) {
    const size_t n = static_cast<uint8_t>(in[0]) | static_cast<size_t>(uint8_t(in[1])) << 8;
    in.remove_prefix(2);
    const std::string_view d = in.substr(0, n);
    in.remove_prefix(d.size());
    clock.advance(0.1);
    if (d.empty()) continue;
    switch (static_cast<uint8_t>(d[0])) {
      case acc::REGISTRATION_RESULT:
        (void)acc::decode_registration_result(d);
        break;
      case acc::REALTIME_UPDATE:
        if (auto r = acc::decode_realtime_update(d)) state.on_realtime(*r);
        break;
      case acc::REALTIME_CAR_UPDATE:
        if (auto r = acc::decode_realtime_car_update(d)) state.on_car(*r);
        break;
      case acc::ENTRY_LIST:
        if (auto r = acc::decode_entry_list(d)) state.on_entry_list(*r);
        break;
      case acc::ENTRY_LIST_CAR:
        if (auto r = acc::decode_entry_list_car(d)) state.on_entry_car(*r);
        break;
      case acc::TRACK_DATA:
        if (auto r = acc::decode_track_data(d)) state.on_track(*r);
        break;
      case acc::BROADCASTING_EVENT:
        if (auto r = acc::decode_broadcasting_event(d)) state.on_event(*r);
        break;
      default:
        break;
    }
  }
  state.advance();
  (void)state.snapshot().bytes();
  (void)state.track_map();
  return 0;
}
