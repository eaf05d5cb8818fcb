// Automatic results at the end of a race or qualifying session. Not built yet: a pass changes
// nothing.
#include "overlay/state.h"

namespace overlay {

void State::auto_results_() {}

}  // namespace overlay
