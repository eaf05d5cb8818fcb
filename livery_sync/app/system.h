#pragma once
// The program shell's services for korvelta-livery-sync: the log file, the single-instance
// rule of the window, links and folders handed to the desktop, and the small Windows services
// (the parent console, the downloaded-file mark) that have nothing to do on this platform.
//
// The log: app.log in the data folder, one line per record,
//   2026-12-17 02:11:38,123 INFO main: KORVELTA Livery Sync 1.1.0 запуск --serve
// (local time, milliseconds, DEBUG/INFO/WARNING/ERROR, the source, the message). A record that
// would take the file past LOG_MAX_BYTES first moves app.log to app.log.1 (app.log.1 to .2,
// .2 to .3, the oldest is dropped). With debug, the messages alone also go to standard error.
// Sources: "main" (the shell), "serve" (the HTTP service), "livery_sync.<module>" otherwise.
//
// Thread-safety: every function is safe from any thread; each record is written whole.
// setup_logging is called once, before the first record; records before it go nowhere.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/platform/focus_request.h"
#include "base/platform/instance_lock.h"
#include "livery_sync/app/log.h"

namespace livery {

inline constexpr std::size_t LOG_MAX_BYTES = 1000000;
inline constexpr int LOG_BACKUPS = 3;
inline constexpr const char* LOG_FILE = "app.log";
// The name under which window instances find each other (the lock file and the focus
// requests of later starts).
inline constexpr const char* INSTANCE_NAME = "KORVELTA.LiverySync.SingleInstance";

// Makes the folder and starts the log in it (see the header); drops any log set up before.
base::Status setup_logging(const std::filesystem::path& folder, bool debug);
void log(Level level, std::string_view source, std::string_view message);
// A failure at the program's start (it ends, or shows no interface): logged at error level
// and also written, the message alone, to standard error when there is one (standard output
// stays the host's).
void log_failure(std::string_view source, std::string_view message);
// The same at any level: for what the user must see at once (a kept file that cannot be read,
// the interface folder missing).
void log_and_tell(Level level, std::string_view source, std::string_view message);
// A LogFn for the components: each line a record of that source and level.
base::LogFn log_fn(std::string source, Level level = Level::info);
// The sink of the program's parts: each record goes to the log as log() writes it.
LogSink log_sink();
// The sink whose records also go to standard error, as log_and_tell writes them.
LogSink told_sink();
// Writes what is buffered (the end of the program, a test that reads the file).
void flush_log();

// The single-instance rule of the window: the lock and the listener for focus requests of
// later starts. Held for the life of the process.
class SingleInstance {
 public:
  // True when this is the only window instance (also when the lock cannot be made at all:
  // a program that cannot tell still opens its window).
  bool acquire();
  // Calls on_focus (on a thread of its own) whenever a later start asks for the window.
  void on_focus(std::function<void()> on_focus);

 private:
  base::platform::InstanceLock lock_;
  base::platform::FocusListener listener_;
};

// Asks the running window instance to come forward; false when none answers.
bool focus_window();

// Hands an http:// or https:// link to the default browser; false (nothing opened) for
// anything else or when it cannot be started.
bool open_url(const std::string& url);
// Opens a folder in the file manager.
bool open_path(const std::filesystem::path& path);

// Attaching to the parent's console: standard streams are already the parent's here.
void attach_console();

// Removes the downloaded-file mark from the program's own files: the number removed (none
// here: no file system of this platform marks downloads, and the web view needs no mark taken
// off its files).
int unblock_self();

}  // namespace livery
