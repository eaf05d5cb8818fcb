#pragma once
// The desktop window of korvelta-livery-sync: ui/index.html in a web view (GTK 3 with
// WebKitGTK when the build has KV_WINDOW), with Api behind the script bridge. The page finds
// window.kvBridge.api before its own scripts run; every operation is a function there whose
// call answers a promise of the operation's reply (calls run on threads of their own, so a
// long operation never holds the window up).
//
// Thread-safety: run_window and run_uitest own the main thread's interface loop; call once.

#include <filesystem>
#include <string>

#include "livery_sync/app/bridge.h"
#include "livery_sync/app/system.h"

namespace livery {

inline constexpr int WINDOW_WIDTH = 1100;
inline constexpr int WINDOW_HEIGHT = 720;
inline constexpr int WINDOW_MIN_WIDTH = 820;
inline constexpr int WINDOW_MIN_HEIGHT = 560;
inline constexpr const char* WINDOW_BACKGROUND = "#0d1116";
// The web view's user agent.
extern const std::string UA;

struct WindowOptions {
  std::filesystem::path resources;  // holds ui/ and assets/
  bool debug = false;               // the web view's developer tools
};

// Whether this build has a window at all.
bool window_available();

// Shows the window until it is closed; later starts that ask for the window (instance) bring
// it forward. 0 once closed; 1 when no window can be shown (a build without one, no display).
int run_window(Api& api, const WindowOptions& options, SingleInstance& instance);

// The hidden UI test: the page in a window off every screen over a fresh temporary data and
// ACC folder, probed (selftest.h), the report written to out. 0 when it passed, else 1.
int run_uitest(const std::filesystem::path& out, const WindowOptions& options);

}  // namespace livery
