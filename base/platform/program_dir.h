#pragma once
// The folder that holds the running program's executable, and the folder that holds the data
// folders shipped with it (the server's web/, the livery program's ui/ and assets/).
//
// Thread-safety: safe from any thread.

#include <filesystem>
#include <string>
#include <vector>

namespace base::platform {

// The folder of the executable (symbolic links resolved); when the system cannot tell, the
// folder of argv0 made absolute, else the current folder.
std::filesystem::path program_dir(const char* argv0);

// Where a lookup of shipped data folders ended.
struct ResourceDir {
  enum class Origin { none, program, install, source };

  std::filesystem::path root;                // holds every folder asked for; empty when none
  Origin origin = Origin::none;              // which of the places below it is
  std::vector<std::filesystem::path> tried;  // every place looked at, in order

  explicit operator bool() const { return origin != Origin::none; }
};

// The first of these folders that holds every one of `folders` (as folders):
//   1. `program` itself, links resolved: the portable layout, each program with its data
//      folders beside it, as the programs are unpacked or installed (cmake --install, the
//      archive, the Debian package);
//   2. `program`/../share/korvelta: a layout that puts programs in bin/ and data in share/;
//   3. `source_tree`, only when `program` lies inside `build_tree`: a program run from the
//      build folder it was built in (a developer build, wherever that folder is).
ResourceDir resource_dir(const std::filesystem::path& program,
                         const std::vector<std::string>& folders,
                         const std::filesystem::path& build_tree,
                         const std::filesystem::path& source_tree);

// The same with the build folder and source tree this program was built from.
ResourceDir resource_dir(const std::filesystem::path& program,
                         const std::vector<std::string>& folders);

}  // namespace base::platform
