// The plan for one catalogue entry: skip, download, prune or unchanged.

#include <algorithm>
#include <bitset>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/platform/file_stat.h"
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

// Whether the local file differs from the catalogue's, from the one look at it that the plan
// took (none: it is not there or cannot be read).
bool file_changed(const std::string& local, const std::optional<base::platform::FileStat>& st,
                  const LiveryFile& f, Registry& registry) {
  if (!st || !st->regular) return true;
  if (!f.size || *f.size == 0 || st->size != *f.size) return true;
  if (f.sha256.empty()) return true;
  const auto got = registry.file_sha(local, st);
  // The digest against the catalogue's in lower case, compared without making that copy.
  return !got || got->size() != f.sha256.size() ||
         !std::equal(got->begin(), got->end(), f.sha256.begin(), [](char a, char b) {
           return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
         });
}

bool is_art(std::string_view name) { return std::find(ART.begin(), ART.end(), name) != ART.end(); }

// The WHITELIST names an entry lists, one bit each (no set of strings to build per entry).
class Wanted {
 public:
  void add(std::string_view name) {
    if (const auto i = index(name)) bits_.set(*i);
  }
  // False for a name outside WHITELIST, which no entry lists.
  bool count(std::string_view name) const {
    const auto i = index(name);
    return i && bits_.test(*i);
  }

 private:
  static std::optional<std::size_t> index(std::string_view name) {
    const auto it = std::find(WHITELIST.begin(), WHITELIST.end(), name);
    if (it == WHITELIST.end()) return std::nullopt;
    return static_cast<std::size_t>(it - WHITELIST.begin());
  }
  std::bitset<WHITELIST.size()> bits_;
};

// Files of dest to delete because the livery no longer lists them. A DDS whose png stays is
// never one: ACC would make it again and stall while doing so.
std::vector<std::string> extras(const fs::path& dest, const Wanted& wanted) {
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

// paths.liveries() as a string, made again only when the root changes: every plan of a pass
// starts from the same folder.
const std::string& liveries_dir(const AccPaths& paths) {
  thread_local std::string root, dir;
  if (dir.empty() || root != paths.root.native()) {
    dir = paths.liveries().string();
    root = paths.root.native();
  }
  return dir;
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
  if (!own_skins.empty() && own_skins.count(casefold(plan.folder))) return skip("own_local");
  // The livery's files are those of livery_files(entry), taken in place.
  const auto listed = [](const LiveryFile& f) { return whitelisted(f.path); };
  if (std::none_of(entry.files.begin(), entry.files.end(), listed)) return skip("no_files");

  // The path of each listed file as liveries() / folder / name spells it (the folder rule and
  // WHITELIST make folder and name one plain component each), made in one buffer.
  constexpr char SEPARATOR = static_cast<char>(fs::path::preferred_separator);
  std::string local = liveries_dir(paths);
  local += SEPARATOR;
  local += plan.folder;
  local += SEPARATOR;
  const std::size_t dest_size = local.size();
  // The folder as a path, only for the looks that the listed files do not cover.
  const auto dest = [&] { return fs::path(std::string_view(local).substr(0, dest_size - 1)); };
  // One look at each listed file serves both its own check and whether the folder already
  // holds a livery (an ART file there as a regular file, which also makes dest a folder).
  Wanted wanted;
  bool art_there = false;
  for (const LiveryFile& f : entry.files) {
    if (!listed(f)) continue;
    wanted.add(f.path);
    local.resize(dest_size);
    local += f.path;
    const auto st = base::platform::file_stat(local.c_str());
    if (st && st->regular && is_art(f.path)) art_there = true;
    if (file_changed(local, st, f, registry)) plan.changed.push_back(f.path);
  }
  plan.was_installed = art_there || std::any_of(ART.begin(), ART.end(), [&](std::string_view name) {
                         return !wanted.count(name) && regular_file(dest() / std::string(name));
                       });
  if (registry.get(plan.folder)) plan.extras = extras(dest(), wanted);
  if (!plan.changed.empty())
    plan.action = Action::download;
  else if (!plan.extras.empty())
    plan.action = Action::prune;
  else
    plan.action = Action::unchanged;
  return plan;
}

}  // namespace livery
