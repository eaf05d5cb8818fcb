#pragma once
// Opening a web address in the user's default browser, or a folder in the file manager. On POSIX
// systems xdg-open (found on PATH) is started through posix_spawnp, never a shell, with the
// address or folder as its one argument, in a session of its own, with its standard streams on
// /dev/null; a thread of its own reaps it, so nothing waits for the browser.
//
// Thread-safety: safe from any thread.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace base::platform {

// Opens an http:// or https:// address. An error when the address has another form, when
// xdg-open is not installed or when it cannot be started; callers may ignore it.
Status open_in_browser(const std::string& url);

// Opens an existing folder (an absolute path) in the file manager, the same way.
Status open_folder(const std::filesystem::path& folder);

}  // namespace base::platform
