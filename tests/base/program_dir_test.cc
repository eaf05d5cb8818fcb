/*
 * Checks the search for the folder that holds a program's resource folders, using real directories
 * and links in a temporary tree. The fixture builds that tree afresh for each test, and find()
 * passes the tree's own build and src folders to the search. The expected order is the program's
 * folder, then a share folder next to it, then the source tree, which counts only for a program in
 * or below the build folder. A place must hold every folder asked for, or the search goes on.
 */
#include "base/platform/program_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/temp_dir.h"

namespace fs = std::filesystem;
using base::platform::resource_dir;
using Origin = base::platform::ResourceDir::Origin;

namespace {

// A tree with every layout side by side: a portable install, a bin/ + share/ install, a build
// folder with its source tree, and links to some of them.
class ResourceTree : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* d :
         {"portable/web", "portable/ui", "sys/bin", "sys/share/korvelta/web", "src/web", "src/ui",
          "src/assets", "build/tools", "build/stage/web", "elsewhere", "half/ui"})
      fs::create_directories(root() / d);
    std::ofstream(root() / "half" / "assets");  // a file of that name is no folder
    fs::create_directory_symlink(root() / "portable", root() / "link-to-portable");
    fs::create_directory_symlink(root() / "build", root() / "link-to-build");
  }
  fs::path root() const { return dir_.path(); }
  // Here program is the folder the program lies in, given relative to the tree, not the path of an
  // executable.
  base::platform::ResourceDir find(const std::string& program,
                                   const std::vector<std::string>& folders) const {
    return resource_dir(root() / program, folders, root() / "build", root() / "src");
  }

  kvtest::TempDir dir_;
};

TEST_F(ResourceTree, FirstPlaceThatHoldsEveryFolder) {
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> folders;
    Origin want;
    const char* root;  // relative to the tree; "" for none
  };
  // For "sys/bin" nothing lies beside the program, so the search goes up to sys and down into
  // share. "build/stage" is below the build folder but has its own web, so it does not reach src.
  const std::vector<Case> cases = {
      {"portable: beside the program", "portable", {"web"}, Origin::program, "portable"},
      {"a link to the program's folder: its real folder",
       "link-to-portable",
       {"web"},
       Origin::program,
       "portable"},
      {"bin/ with share/korvelta/", "sys/bin", {"web"}, Origin::install, "sys/share/korvelta"},
      {"the build folder: the source tree", "build", {"web"}, Origin::source, "src"},
      {"below the build folder", "build/tools", {"ui", "assets"}, Origin::source, "src"},
      {"the build folder through a link", "link-to-build", {"web"}, Origin::source, "src"},
      {"beside wins over the source tree", "build/stage", {"web"}, Origin::program, "build/stage"},
      {"a copy outside the build folder never reaches the tree",
       "elsewhere",
       {"web"},
       Origin::none,
       ""},
      {"every folder must be there", "portable", {"ui", "assets"}, Origin::none, ""},
      {"a file is no folder", "half", {"ui", "assets"}, Origin::none, ""},
  };
  for (const Case& c : cases) {
    base::platform::ResourceDir r = find(c.program, c.folders);
    EXPECT_EQ(r.origin, c.want) << c.name;
    EXPECT_EQ(static_cast<bool>(r), c.want != Origin::none) << c.name;
    // The expected path is canonical because the link cases must report the real folder, and the
    // temporary directory may itself be reached through a link.
    if (*c.root != 0)
      EXPECT_EQ(r.root, fs::canonical(root() / c.root)) << c.name;
    else
      EXPECT_TRUE(r.root.empty()) << c.name;
  }
}

// The places looked at, in order, so that a failed start can name them all.
TEST_F(ResourceTree, NamesEveryPlaceLookedAt) {
  const fs::path real = fs::canonical(root());
  base::platform::ResourceDir outside = find("elsewhere", {"web"});
  // The source tree is absent from this list because "elsewhere" lies outside the build folder.
  EXPECT_EQ(outside.tried,
            (std::vector<fs::path>{real / "elsewhere", real / "share" / "korvelta"}));
  base::platform::ResourceDir in_build = find("build", {"nothing"});
  EXPECT_FALSE(in_build);
  // No place has a folder called "nothing", so the search runs through all three.
  EXPECT_EQ(in_build.tried,
            (std::vector<fs::path>{real / "build", real / "share" / "korvelta", real / "src"}));
}

}  // namespace
