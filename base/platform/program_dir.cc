#include "base/platform/program_dir.h"

#include <algorithm>
#include <system_error>

namespace base::platform {

namespace fs = std::filesystem;

namespace {

// The path with links, "." and ".." resolved as far as it exists.
fs::path real(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p.lexically_normal() : r;
}

bool holds_all(const fs::path& root, const std::vector<std::string>& folders) {
  std::error_code ec;
  for (const std::string& f : folders)
    if (!fs::is_directory(root / f, ec)) return false;
  return true;
}

// True when `p` is `dir` or lies below it (both resolved).
bool inside(const fs::path& p, const fs::path& dir) {
  auto [d, q] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
  return d == dir.end();
}

}  // namespace

ResourceDir resource_dir(const fs::path& program, const std::vector<std::string>& folders,
                         const fs::path& build_tree, const fs::path& source_tree) {
  ResourceDir out;
  const fs::path here = real(program);
  auto look = [&](const fs::path& root, ResourceDir::Origin origin) {
    out.tried.push_back(root);
    if (!holds_all(root, folders)) return false;
    out.root = root;
    out.origin = origin;
    return true;
  };
  if (look(here, ResourceDir::Origin::program)) return out;
  if (look(real(here.parent_path() / "share" / "korvelta"), ResourceDir::Origin::install))
    return out;
  // The source tree only serves a program that still sits in its build folder: an installed
  // or copied program never reaches into the tree it was built from.
  if (!build_tree.empty() && !source_tree.empty() && inside(here, real(build_tree)))
    look(real(source_tree), ResourceDir::Origin::source);
  return out;
}

ResourceDir resource_dir(const fs::path& program, const std::vector<std::string>& folders) {
#if defined(KV_BUILD_TREE) && defined(KV_SOURCE_TREE)
  return resource_dir(program, folders, KV_BUILD_TREE, KV_SOURCE_TREE);
#else
  return resource_dir(program, folders, {}, {});
#endif
}

}  // namespace base::platform
