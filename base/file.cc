#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <random>

#include "base/failure_text.h"
#include "base/platform/process_watch.h"

namespace base {

namespace fs = std::filesystem;

namespace {

// Every failure here reaches users: a failed read or write of path is told in the words of the
// failure table, with the path and the system's own message kept: "нет прав на запись
// (/home/x/ui.json: Permission denied)".
std::string read_failure(const fs::path& path, int errnum) {
  return failure_text(std::error_code(errnum, std::system_category()), path.string(), true);
}
std::string write_failure(const fs::path& path, int errnum) {
  return failure_text(std::error_code(errnum, std::system_category()), path.string());
}
// Something other than a regular file lies at path: a folder says so, a FIFO or a device too.
std::string not_a_file(const fs::path& path, mode_t mode) {
  if (S_ISDIR(mode)) return failure_text(FailureKind::is_a_folder, path.string());
  return failure_text(FailureKind::not_a_file, path.string());
}

}  // namespace

Result<RegularFile> RegularFile::open(const fs::path& path, Links links) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer (and a device that would
  // wait for its line does not); the check below then refuses it before anything is read.
  // O_NOFOLLOW: the link itself fails to open (ELOOP), so what is read is never what a link
  // put in its place names, however late it was put there.
  const int no_follow = links == Links::refuse ? O_NOFOLLOW : 0;
  platform::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow));
  if (!fd) {
    if (errno == ELOOP && links == Links::refuse)
      return err(failure_text(FailureKind::is_a_link, path.string()));
    return err(read_failure(path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(read_failure(path, errno));
  if (!S_ISREG(st.st_mode)) return err(not_a_file(path, st.st_mode));
  // A regular file never waits; the flag goes so that reads are plain blocking reads.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  const std::int64_t mtime_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return RegularFile(std::move(fd), static_cast<std::uint64_t>(st.st_size),
                     static_cast<mode_t>(st.st_mode & 07777), mtime_ns, path.string());
}

// Reads into dst[0, n) from `offset` until it is full or the file ends; the count read.
static Result<std::size_t> pread_full(int fd, char* dst, std::size_t n, std::uint64_t offset,
                                      const std::string& name) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, dst + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return err(read_failure(name, errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

Result<std::string> RegularFile::read_at(std::uint64_t offset, std::size_t n) const {
  std::string out(n, '\0');
  const Result<std::size_t> got = pread_full(fd_.get(), out.data(), n, offset, name_);
  if (!got) return err(got.error());
  out.resize(*got);
  return out;
}

Result<std::string> RegularFile::read_all() const {
  std::string out;
  out.resize(static_cast<std::size_t>(size_));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() + 64 * 1024);  // it grew since it was opened
    const Result<std::size_t> r =
        pread_full(fd_.get(), out.data() + got, out.size() - got, got, name_);
    if (!r) return err(r.error());
    got += *r;
    if (got < out.size()) break;  // the end of the file
  }
  out.resize(got);
  return out;
}

Result<std::string> read_file(const fs::path& path, Links links) {
  auto file = RegularFile::open(path, links);
  if (!file) return err(file.error());
  return file->read_all();
}

// The writers below answer 0, or the errno of the failure.
static int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Writes the pieces in order with writev, as many at a time as one call takes, going on after
// a short write from where it stopped.
static int write_all(int fd, std::span<const std::string_view> pieces) {
  constexpr size_t BATCH = 1024;  // IOV_MAX on Linux, at least 16 anywhere
  iovec iov[BATCH];
  size_t next = 0;  // the first piece not yet in iov
  size_t skip = 0;  // bytes of pieces[next] already written
  while (next < pieces.size()) {
    size_t n = 0;
    for (size_t i = next; i < pieces.size() && n < BATCH; ++i) {
      const size_t off = i == next ? skip : 0;
      if (pieces[i].size() == off) continue;
      iov[n].iov_base = const_cast<char*>(pieces[i].data() + off);
      iov[n].iov_len = pieces[i].size() - off;
      ++n;
    }
    if (n == 0) break;  // only empty pieces remain
    ssize_t wrote = ::writev(fd, iov, static_cast<int>(n));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (wrote == 0) return EIO;  // no progress: never loop on it
    // Step over what was written, whole pieces first.
    auto left = static_cast<size_t>(wrote);
    while (next < pieces.size() && pieces[next].size() - skip <= left) {
      left -= pieces[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  return 0;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  return write_file_atomic(path, std::span<const std::string_view>(&bytes, 1), mode);
}

Status write_file_atomic(const fs::path& path, std::span<const std::string_view> pieces,
                         mode_t mode) {
  // A folder that cannot be made is the cause to tell (no right to make it, a file in its
  // place), not the missing file that follows from it.
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return err(write_failure(path.parent_path(), ec.value()));
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "%ld.%016llx.tmp", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(rng()));
  fs::path tmp = path;
  tmp += TEMPORARY_MARK;
  tmp += suffix;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return err(write_failure(path, errno));
  int failed = write_all(fd, pieces);
  if (failed == 0 && ::fsync(fd) != 0) failed = errno;
  if (::close(fd) != 0 && failed == 0) failed = errno;
  if (failed == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) failed = errno;
  if (failed != 0) {
    ::unlink(tmp.c_str());
    return err(write_failure(path, failed));
  }
  return ok();
}

Status write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return err(write_failure(path, errno));
  int failed = write_all(fd, bytes);
  if (failed == 0 && ::fsync(fd) != 0) failed = errno;
  if (::close(fd) != 0 && failed == 0) failed = errno;
  if (failed != 0) {
    ::unlink(path.c_str());
    return err(write_failure(path, failed));
  }
  return ok();
}

namespace {

constexpr std::size_t HEX_DIGITS = 16;

bool all_of(std::string_view s, std::string_view chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

// What a name says about the temporary it may be: not one (nullopt), one of an earlier
// version without a writer (0), or one whose writer had this process id.
std::optional<long> temporary_writer(std::string_view name, std::string_view target) {
  if (!target.empty() && (!name.starts_with(target) || name.size() <= target.size()))
    return std::nullopt;
  if (!name.ends_with(".tmp")) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - 4);
  if (rest.size() < HEX_DIGITS + 1) return std::nullopt;
  const std::string_view hex = rest.substr(rest.size() - HEX_DIGITS);
  if (!all_of(hex, "0123456789abcdef") || rest[rest.size() - HEX_DIGITS - 1] != '.')
    return std::nullopt;
  rest.remove_suffix(HEX_DIGITS + 1);  // "<target>" or "<target>.kv-<pid>"
  const std::size_t mark = rest.rfind(TEMPORARY_MARK);
  if (mark != std::string_view::npos) {
    const std::string_view pid = rest.substr(mark + TEMPORARY_MARK.size());
    const std::string_view stem = rest.substr(0, mark);
    if (all_of(pid, "0123456789") && pid.size() <= 9 && !stem.empty() &&
        (target.empty() || stem == target))
      return std::stol(std::string(pid));
  }
  // The earlier form has no mark: it is taken only for the known target, or, in a folder,
  // for a JSON file, the only kind written into shared folders.
  if (target.empty() ? rest.size() > 5 && rest.ends_with(".json") : rest == target) return 0L;
  return std::nullopt;
}

int remove_stale_(const fs::path& dir, std::string_view target, double stale_s) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<long> writer = temporary_writer(name, target);
    if (!writer) continue;
    std::error_code rm;
    if (!it->is_regular_file(rm) || it->is_symlink(rm)) continue;
    bool stale = *writer > 0 && !platform::process_running(static_cast<int>(*writer));
    if (!stale) {
      const auto written = fs::last_write_time(it->path(), rm);
      if (rm) continue;
      const std::chrono::duration<double> age = fs::file_time_type::clock::now() - written;
      stale = age.count() >= (*writer > 0 ? stale_s : LEGACY_TEMPORARY_STALE_S);
    }
    if (stale && fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

}  // namespace

int remove_stale_temporaries(const fs::path& path, double stale_s) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string target = path.filename().string();
  if (target.empty()) return 0;
  return remove_stale_(dir, target, stale_s);
}

int remove_stale_temporaries_in(const fs::path& folder, double stale_s) {
  return remove_stale_(folder, "", stale_s);
}

Result<platform::UniqueFd> open_append(const fs::path& path, mode_t mode) {
  platform::UniqueFd fd(::open(
      path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) return err(write_failure(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(write_failure(path, errno));
  if (!S_ISREG(st.st_mode)) return err(not_a_file(path, st.st_mode));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Status write_file_in_place(const fs::path& path, std::string_view bytes, Links links) {
  // Never waits on a FIFO, and writes nothing into what is not a regular file.
  const int no_follow = links == Links::refuse ? O_NOFOLLOW : 0;
  int fd =
      ::open(path.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow, 0644);
  if (fd < 0 && errno == ELOOP && links == Links::refuse)
    return err(failure_text(FailureKind::is_a_link, path.string()));
  if (fd < 0) return err(write_failure(path, errno));
  struct stat st_buf {};
  const bool stated = ::fstat(fd, &st_buf) == 0;
  const int stat_errno = errno;
  if (!stated || !S_ISREG(st_buf.st_mode)) {
    ::close(fd);
    return err(stated ? not_a_file(path, st_buf.st_mode) : write_failure(path, stat_errno));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int failed = write_all(fd, bytes);
  if (::close(fd) != 0 && failed == 0) failed = errno;
  if (failed != 0) return err(write_failure(path, failed));
  return ok();
}

}  // namespace base
