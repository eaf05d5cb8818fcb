// The plan for one catalogue entry: skip, download, prune or unchanged.

#include <algorithm>
#include <system_error>

#include "livery_sync/engine/helpers.h"
#include "livery_sync/engine/sync.h"

namespace livery {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool whitelisted(std::string_view name) {
  return std::find(WHITELIST.begin(), WHITELIST.end(), name) != WHITELIST.end();
}

bool file_changed(const fs::path& local, const LiveryFile& f, Registry& registry) {
  if (!regular_file(local)) return true;
  std::error_code ec;
  const auto size = fs::file_size(local, ec);
  if (ec || !f.size || *f.size == 0 || static_cast<int64_t>(size) != *f.size) return true;
  const std::string want = ascii_lower(f.sha256);
  if (want.empty()) return true;
  const auto got = registry.file_sha(local);
  return !got || *got != want;
}

// Files of dest to delete because the livery no longer lists them. A DDS whose png stays is
// never one: ACC would make it again and stall while doing so.
std::vector<std::string> extras(const fs::path& dest, const std::set<std::string>& wanted) {
  std::vector<std::string> out;
  for (std::string_view name : WHITELIST) {
    if (name.ends_with(".dds")) continue;
    const std::string n(name);
    if (!wanted.count(n) && regular_file(dest / n)) out.push_back(n);
  }
  for (std::string_view base : BASES) {
    const std::string png = std::string(base) + ".png";
    if (std::find(out.begin(), out.end(), png) == out.end()) continue;
    for (const char* suffix : {"_0.dds", "_1.dds"}) {
      const std::string dds = std::string(base) + suffix;
      if (!wanted.count(dds) && regular_file(dest / dds)) out.push_back(dds);
    }
  }
  return out;
}

}  // namespace

const char* action_name(Action a) {
  switch (a) {
    case Action::skip:
      return "skip";
    case Action::download:
      return "download";
    case Action::prune:
      return "prune";
    case Action::unchanged:
      return "unchanged";
  }
  return "skip";
}

std::vector<LiveryFile> livery_files(const LiveryEntry& entry) {
  std::vector<LiveryFile> out;
  for (const LiveryFile& f : entry.files)
    if (whitelisted(f.path)) out.push_back(f);
  return out;
}

Plan plan_livery(const LiveryEntry& entry, const AccPaths& paths, Registry& registry,
                 const ojson& my_id, const std::set<std::string>& own_skins) {
  Plan plan;
  plan.livery = entry;
  plan.folder = entry.folder;
  auto skip = [&](const char* reason) {
    plan.action = Action::skip;
    plan.reason = reason;
    return plan;
  };
  if (!is_kv(plan.folder)) return skip("bad_name");
  const ojson author = entry.author_id();
  if (!my_id.is_null() && !author.is_null() && my_id == author) return skip("own");
  if (own_skins.count(casefold(plan.folder))) return skip("own_local");
  const std::vector<LiveryFile> files = livery_files(entry);
  if (files.empty()) return skip("no_files");

  const fs::path dest = paths.liveries() / plan.folder;
  std::error_code ec;
  plan.was_installed = fs::is_directory(dest, ec) && is_installed(dest);
  std::set<std::string> wanted;
  for (const LiveryFile& f : files) {
    wanted.insert(f.path);
    if (file_changed(dest / f.path, f, registry)) plan.changed.push_back(f.path);
  }
  if (registry.get(plan.folder)) plan.extras = extras(dest, wanted);
  if (!plan.changed.empty())
    plan.action = Action::download;
  else if (!plan.extras.empty())
    plan.action = Action::prune;
  else
    plan.action = Action::unchanged;
  return plan;
}

}  // namespace livery
