// The automatic director: chooses the car and camera the broadcast follows. Not built yet: a
// pass changes nothing.
#include "overlay/state.h"

namespace overlay {

void State::direct_(const std::vector<SnapshotRow>& rows) { (void)rows; }

}  // namespace overlay
