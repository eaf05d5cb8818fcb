/*
 * Shifts the numbered copies up by one, then gives the file's present bytes the newest copy's
 * name, by hard link or else by copying.
 */
#include "livery_sync/engine/kept_file.h"

#include <string>
#include <system_error>

namespace livery {

namespace fs = std::filesystem;

fs::path bad_copy_path(const fs::path& file) { return fs::path(file.string() + BAD_SUFFIX); }

base::Result<fs::path> keep_bad_copy(const fs::path& file) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::regular) return fs::path();
  const fs::path newest = bad_copy_path(file);
  auto older = [&](int i) { return fs::path(newest.string() + "." + std::to_string(i)); };
  // Make room: the oldest goes, each other moves up by one.
  fs::remove(older(MAX_BAD_COPIES - 1), ec);
  // Goes from the highest number down so that no copy overwrites one still to be moved. A missing
  // copy only sets ec, which is ignored.
  for (int i = MAX_BAD_COPIES - 2; i >= 1; --i) fs::rename(older(i), older(i + 1), ec);
  if (fs::symlink_status(newest, ec).type() != fs::file_type::not_found) {
    fs::rename(newest, older(1), ec);
    if (ec) return base::err("cannot keep " + newest.string() + ": " + ec.message());
  }
  fs::create_hard_link(file, newest, ec);
  if (!ec) return newest;
  if (!fs::copy_file(file, newest, fs::copy_options::overwrite_existing, ec) || ec) {
    // A separate code, so that removing the partial copy does not overwrite the error reported
    // below.
    std::error_code rm;
    fs::remove(newest, rm);
    return base::err("cannot keep " + file.string() + " as " + newest.string() + ": " +
                     ec.message());
  }
  return newest;
}

}  // namespace livery
