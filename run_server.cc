// korvelta-server: reads the game and serves the live race to the overlay and control pages
// (with --pilot, one driver's HUD). Start-up failures end here with their message and code.
#include <cstdio>
#include <exception>

#include "base/platform/signals.h"
#include "base/result.h"
#include "overlay/server/server.h"

int main(int argc, char** argv) {
  // A host that stops reading our output must not end the server; stop signals are taken
  // only by App::run, never by a worker thread.
  base::platform::ignore_broken_pipe();
  base::platform::block_stop_signals();
  try {
    overlay::App app(overlay::AppOptions::from_process(argc, argv));
    app.run();
  } catch (const base::FatalError& e) {
    if (*e.what() != 0) std::fprintf(stderr, "korvelta-server: %s\n", e.what());
    return e.code();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvelta-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
