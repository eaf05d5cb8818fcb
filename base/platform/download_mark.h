#pragma once
// The mark that Windows puts on files that came from the internet (the Zone.Identifier
// stream), which stops some runtimes from loading a library file so marked. Other systems
// mark nothing, and here every call finds nothing to remove.
//
// Thread-safety: safe from any thread.

#include <filesystem>
#include <vector>

namespace base::platform {

// Removes the mark from every file and folder beneath each folder, at any depth: the number
// of marks removed (failures are skipped).
int remove_download_marks(const std::vector<std::filesystem::path>& folders);

}  // namespace base::platform
