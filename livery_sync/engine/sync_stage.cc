// The checked staging of a livery archive: every member is checked before anything is
// written, then unpacked to temporary files beside the targets that replace them only on
// commit.

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>

#include "base/sha256.h"
#include "base/utf8.h"
#include "livery_sync/engine/helpers.h"
#include "livery_sync/engine/sync.h"

namespace livery {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t SHOWN_NAME = 80;  // a refused name is shown cut to this many characters

// The archive is only read, so it is discarded rather than closed with zip_close, which is the
// call that writes changes back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
// Drops the result of fclose, which suits the early returns; the normal path in stage_zip() closes
// by hand to see it.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// A member name can hold any bytes, so it is made valid UTF-8 before it is cut and shown.
StageError unsafe(std::string_view name) {
  return StageError{StageError::Kind::unsafe,
                    base::utf8_cut(base::utf8_replace_invalid(name), SHOWN_NAME), ""};
}
StageError damaged(std::string detail) {
  return StageError{StageError::Kind::zip, "zip", std::move(detail)};
}
StageError io_error(std::string detail) {
  return StageError{StageError::Kind::io, "", std::move(detail)};
}

bool allowed(std::string_view name) {
  return std::find(ZIP_ALLOWED.begin(), ZIP_ALLOWED.end(), name) != ZIP_ALLOWED.end();
}

// One generator per thread, seeded at its first use, so no lock is needed. The value is padded to
// eight digits, 255 giving 000000ff, and the ninth byte is the terminator.
std::string random_hex8() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rng()));
  return buf;
}

// The folders that creating dest makes (dest and the missing parents above it): removed again,
// deepest first and only while empty, unless keep() is called. A refused archive so leaves no
// empty livery folder behind, which no registry entry would ever clean.
class CreatedFolders {
 public:
  // Must run before dest is created, since it records what is missing at that moment. With a
  // present and dest a/b/c, it notes a/b/c and then a/b, and stops at a. The root ends the walk
  // because it is its own parent.
  explicit CreatedFolders(const fs::path& dest) {
    std::error_code ec;
    for (fs::path p = dest; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
      if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) break;
      missing_.push_back(p);
    }
  }
  ~CreatedFolders() {
    for (const fs::path& p : missing_) {
      std::error_code ec;
      fs::remove(p, ec);  // fails, as it should, for a folder that is not empty
    }
  }
  CreatedFolders(const CreatedFolders&) = delete;
  CreatedFolders& operator=(const CreatedFolders&) = delete;
  void keep() { missing_.clear(); }

 private:
  std::vector<fs::path> missing_;  // deepest first
};

// index reopens the very entry that was checked, and size is what the archive declares, which the
// unpacking loop then enforces.
struct Member {
  zip_uint64_t index;
  std::string name;
  int64_t size;
};

}  // namespace

Staged::Staged(Staged&& other) noexcept
    : dest(std::move(other.dest)),
      items(std::move(other.items)),
      names(std::move(other.names)),
      shas(std::move(other.shas)) {
  // The temporary files must have one owner, or the moved-from object could delete what the new
  // one still needs.
  other.items.clear();
}

Staged& Staged::operator=(Staged&& other) noexcept {
  if (this != &other) {
    // This is the member abort(): it deletes the temporary files held so far, which would have no
    // owner once items is overwritten. The self-assignment check keeps an object from deleting its
    // own files.
    abort();
    dest = std::move(other.dest);
    items = std::move(other.items);
    names = std::move(other.names);
    shas = std::move(other.shas);
    other.items.clear();
  }
  return *this;
}

// Renames in order and stops at the first failure. Targets already replaced stay replaced, and
// only the finished items are taken off the list: if the second of three fails, done is 1 and two
// remain for abort() to delete.
base::Status Staged::commit() {
  std::size_t done = 0;
  base::Status st;
  for (; done < items.size(); ++done) {
    std::error_code ec;
    fs::rename(items[done].first, items[done].second, ec);
    if (ec) {
      st = base::err(items[done].second.filename().string() + ": " + ec.message());
      break;
    }
  }
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(done));
  return st;
}

// Removal errors are ignored. After a full commit() or an earlier abort() the list is empty and
// nothing happens.
void Staged::abort() {
  for (const auto& [tmp, final_path] : items) {
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  items.clear();
}

// Works in two passes: the first checks the archive's directory and touches no disk, the second
// unpacks and checks the actual bytes. On success the targets are still unchanged; the caller has
// to call commit() on the result.
base::Result<Staged, StageError> stage_zip(const fs::path& zip_path, const fs::path& dest,
                                           const std::map<std::string, LiveryFile>& expected,
                                           const std::vector<std::string>& required) {
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(zip_path.c_str(), ZIP_RDONLY, &zerr));
  if (!za) {
    zip_error_t e;
    // A failed zip_open leaves no archive to ask, only the code, so the text is built from that
    // and copied before zip_error_fini frees it.
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return base::unexpected(damaged(std::move(text)));
  }

  // Every member is checked before anything is written.
  std::vector<Member> members;
  std::set<std::string> seen;
  int64_t declared = 0;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
      return base::unexpected(damaged(zip_strerror(za.get())));
    const std::string name = st.name;
    // A name must be one plain component that is listed in ZIP_ALLOWED exactly, so an entry inside
    // a folder, or a folder itself, refuses the whole archive.
    if (name.empty() || name.back() == '/' || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || name.find("..") != std::string::npos ||
        name.find(':') != std::string::npos || !allowed(name))
      return base::unexpected(unsafe(name));
    // Compared without case, since two such names would be the same target where paths ignore
    // case.
    if (!seen.insert(casefold(name)).second) return base::unexpected(unsafe(name));
    // Compared while still unsigned, so a huge size cannot turn negative in the casts below.
    if (st.size > static_cast<zip_uint64_t>(MAX_MEMBER)) return base::unexpected(unsafe(name));
    declared += static_cast<int64_t>(st.size);
    // Checked after each addition, so the sum passes the limit by no more than one member before
    // it is refused.
    if (declared > MAX_UNPACKED) return base::unexpected(unsafe(name));
    // Only plain archives: no encryption, stored or deflate.
    if (((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) ||
        ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
         st.comp_method != ZIP_CM_DEFLATE))
      return base::unexpected(damaged(name + ": unsupported method"));
    members.push_back(Member{static_cast<zip_uint64_t>(i), name, static_cast<int64_t>(st.size)});
  }
  for (const std::string& name : required) {
    const bool brought = std::any_of(members.begin(), members.end(),
                                     [&](const Member& m) { return m.name == name; });
    if (!brought) return base::unexpected(StageError{StageError::Kind::missing, name, ""});
  }

  // Declared before staged, so the temporary files go before the folders made for them.
  CreatedFolders made(dest);
  Staged staged;  // deletes what it holds on every early return
  staged.dest = dest;
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return base::unexpected(io_error(dest.string() + ": " + ec.message()));

  std::string buf(HASH_PIECE, '\0');
  for (const Member& m : members) {
    // It has passed the name and size checks and can satisfy required, but it is not unpacked, so
    // it appears in neither names nor shas.
    if (m.name == "car.json") continue;  // never written into Customs
    const fs::path final_path = dest / m.name;
    // In the same folder as the target, so that commit() can replace it with a plain rename.
    const fs::path tmp = dest / ("." + m.name + ".part-" + random_hex8());
    // Listed before the file is opened, so every later return finds it in staged and cleans it up.
    staged.items.emplace_back(tmp, final_path);
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(tmp.c_str(), "wbx"));
    if (!out) return base::unexpected(io_error(tmp.string() + ": " + std::strerror(errno)));
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za.get(), m.index, 0));
    if (!in) return base::unexpected(damaged(m.name + ": " + zip_strerror(za.get())));
    base::Sha256 sha;
    int64_t got = 0;
    while (true) {
      const zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
      if (n < 0) return base::unexpected(damaged(m.name + ": " + zip_file_strerror(in.get())));
      if (n == 0) break;
      got += n;
      // The declared size is only a claim, so the real bytes are counted, and before they are
      // written: with 100 declared, a piece that brings got to 101 is refused and not stored.
      if (got > m.size || got > MAX_MEMBER) return base::unexpected(unsafe(m.name));
      const std::string_view piece(buf.data(), static_cast<std::size_t>(n));
      sha.update(piece);
      if (std::fwrite(piece.data(), 1, piece.size(), out.get()) != piece.size())
        return base::unexpected(io_error(tmp.string() + ": " + std::strerror(errno)));
    }
    // Buffered data may reach the disk only at the close, so a full disk can first show here.
    // release() keeps the deleter from closing the file twice.
    if (std::fclose(out.release()) != 0)
      return base::unexpected(io_error(tmp.string() + ": " + std::strerror(errno)));
    std::string digest = sha.hex_digest();
    if (auto it = expected.find(m.name); it != expected.end() && !it->second.sha256.empty() &&
                                         ascii_lower(it->second.sha256) != digest)
      return base::unexpected(unsafe(m.name));
    staged.names.insert(m.name);
    staged.shas[m.name] = std::move(digest);
  }
  // From here the folders stay, even if the caller aborts the staging later.
  made.keep();
  return staged;
}

// For each base whose png is in changed, deletes its two DDS files unless new_names has them. If
// X.png changed and the archive brought X_0.dds, only X_1.dds goes. Files deleted before a failure
// stay deleted.
base::Result<std::vector<std::string>> remove_stale_dds(const fs::path& dest,
                                                        const std::vector<std::string>& changed,
                                                        const std::set<std::string>& new_names) {
  std::vector<std::string> out;
  for (std::string_view base : BASES) {
    const std::string png = std::string(base) + ".png";
    if (std::find(changed.begin(), changed.end(), png) == changed.end()) continue;
    for (const char* suffix : {"_0.dds", "_1.dds"}) {
      const std::string dds = std::string(base) + suffix;
      if (new_names.count(dds)) continue;
      const fs::path p = dest / dds;
      std::error_code ec;
      if (!fs::is_regular_file(p, ec)) continue;
      // A texture of the old png that stays would be shown with the new one: a failure here
      // fails the install.
      if (!fs::remove(p, ec) && ec) return base::err(p.string() + ": " + ec.message());
      // Also reached if the file vanished after the look above: remove then returns false with ec
      // clear, and the name is still listed.
      out.push_back(dds);
    }
  }
  return out;
}

}  // namespace livery
