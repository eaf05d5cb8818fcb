// ACC's three shared-memory pages as any bytes the game (or another local process) may leave
// in them, through one pilot pass after another: laps and fuel, the HUD record, the fast
// packet, the cars around the driver and the pilot snapshot, with the lap recorder and the
// reference laps writing into a data folder of the run. The input is the physics page, then
// the graphics page, then the static page (a short input leaves the rest zero).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/random.h"
#include "overlay/game/shm.h"
#include "overlay/pilot/pilot.h"
#include "overlay/race/state.h"
#include "tools/lib/shm_writer.h"

namespace fs = std::filesystem;

namespace {

struct Rig {
  tools::ShmWriter pages{"kvfuzz-pilot-" + std::to_string(::getpid()) + "-"};
  base::FakeClock clock;
  base::SeededRandom rng{1};
  overlay::State state{overlay::Record::object(), nullptr, clock, rng};
  fs::path home = fs::temp_directory_path() / ("kv-fuzz-pilot-" + std::to_string(::getpid()));
  overlay::Pilot pilot{state, base::no_log(), overlay::Pilot::Options{30, home, pages.prefix()},
                       clock};
  Rig() {
    for (const char* p : {"physics", "graphics", "static"}) pages.create(p);
  }
  // Writes the page's bytes (zero past the input) into its shared-memory object.
  void put(const char* page, const uint8_t* data, size_t size, size_t page_size) {
    std::string bytes(page_size, '\0');
    std::memcpy(bytes.data(), data, std::min(size, page_size));
    const int fd = ::shm_open(pages.object_name(page).c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return;
    (void)!::pwrite(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  const size_t sizes[] = {sizeof(overlay::shm::Physics), sizeof(overlay::shm::Graphics),
                          sizeof(overlay::shm::Static)};
  const char* names[] = {"physics", "graphics", "static"};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t n = at < size ? std::min(size - at, sizes[i]) : 0;
    rig.put(names[i], data + at, n, sizes[i]);
    at += n;
  }
  for (int i = 0; i < 3; ++i) {
    rig.clock.advance(1.0 / 30);
    (void)rig.pilot.pass();
  }
  (void)rig.pilot.me()->to_json().dump();
  (void)rig.pilot.me()->fast_packet();
  (void)rig.pilot.relative().to_json().dump();
  (void)rig.pilot.snapshot().dump();
  (void)rig.pilot.fuel_api().dump();
  return 0;
}
