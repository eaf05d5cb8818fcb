#include "base/kept_json.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "base/failure_text.h"
#include "base/platform/file_stat.h"

namespace base {

namespace fs = std::filesystem;

namespace {

// Where a text that is not JSON goes wrong, without building a value: the parser's byte
// position of its first error, or nothing when the text is JSON after all.
class ErrorFinder final : public nlohmann::json_sax<KeptJsonFile::Json> {
 public:
  std::optional<std::size_t> at;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    at = position;
    return false;
  }
};

}  // namespace

std::string why_not_json(std::string_view text, int max_depth) {
  ErrorFinder finder;
  (void)KeptJsonFile::Json::sax_parse(text, &finder, nlohmann::detail::input_format_t::json, false);
  if (finder.at) return "не JSON (ошибка около байта " + std::to_string(*finder.at) + ")";
  return "вложенность глубже " + std::to_string(max_depth) + " уровней";
}

fs::path KeptJsonFile::bad_copy(const fs::path& path, int n) {
  fs::path out = path;
  out += n <= 1 ? std::string(".bad") : ".bad." + std::to_string(n);
  return out;
}

KeptJsonFile::KeptJsonFile(fs::path path, LogFn log)
    : path_(std::move(path)), log_(log ? std::move(log) : no_log()) {}

std::string broken_file_warning(const fs::path& file, std::string_view what,
                                std::string_view instead, std::string_view before) {
  std::string text =
      "Файл " + file.string() + " " + std::string(what) + " — " + std::string(instead) + "; ";
  // Only a regular file's bytes are kept (keep_bad_copy): a folder in its place makes every
  // write fail, anything else (a FIFO, a device, a link) is replaced by the write, uncopied.
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(file, ec);
  if (fs::is_directory(st)) return text + "записать его не получится, пока на его месте папка";
  if (!ec && fs::exists(st) && !fs::is_regular_file(st))
    return text + std::string(before) + " на его место встанет новый файл, без копии";
  return text + std::string(before) + " он сохранится как " +
         KeptJsonFile::bad_copy(file).filename().string();
}

void KeptJsonFile::warn_(const std::string& what) const { log_(broken_file_warning(path_, what)); }

std::optional<FileVersion> file_version(const fs::path& path) {
  std::optional<platform::FileIdentity> id = platform::file_identity(path);
  std::optional<platform::FileStat> st = platform::file_stat(path);
  // Anything but a regular file (a folder, a FIFO) is no file another writer left; the write
  // fails on it, or replaces it, and says so.
  if (!id || !st || !st->regular) return std::nullopt;
  return FileVersion{*id, st->size, st->mtime_ns};
}

fs::path KeptJsonFile::lock_file(const fs::path& path) {
  fs::path out = path;
  out += ".lock";
  return out;
}

KeptJsonFile::Change KeptJsonFile::change(int max_depth, JsonDepth measure, bool want_object) {
  auto lock = platform::FileLock::acquire(lock_file(path_));
  Change out(this, lock ? std::move(*lock) : platform::FileLock());
  const std::optional<FileVersion> now = file_version(path_);
  {
    MutexLock g(mu_);
    if (now == seen_) return out;
  }
  out.theirs_ = read(max_depth, measure, want_object);
  return out;
}

std::optional<KeptJsonFile::Json> KeptJsonFile::read(int max_depth, JsonDepth measure,
                                                     bool want_object) {
  // Looked at before the bytes are read: a file replaced in between reads as the new one and
  // is looked at again by the next change.
  {
    std::optional<FileVersion> now = file_version(path_);
    MutexLock g(mu_);
    seen_ = now;
  }
  std::error_code ec;
  const fs::file_status st = fs::status(path_, ec);
  if (st.type() == fs::file_type::not_found) return std::nullopt;  // a first start
  auto bytes = read_file(path_);
  if (!bytes) {
    mark_broken("не читается: " + bytes.error());
    return std::nullopt;
  }
  std::optional<Json> parsed = parse_json_limited(*bytes, max_depth, measure);
  if (!parsed) {
    mark_broken("испорчен: " + why_not_json(*bytes, max_depth));
    return std::nullopt;
  }
  if (want_object && !parsed->is_object()) {
    mark_broken("испорчен: " + std::string(NOT_A_JSON_OBJECT));
    return std::nullopt;
  }
  return parsed;
}

void KeptJsonFile::mark_broken(const std::string& what) {
  {
    MutexLock g(mu_);
    broken_ = true;
  }
  warn_(what);
}

bool KeptJsonFile::broken() const {
  MutexLock g(mu_);
  return broken_;
}

Result<fs::path> keep_bad_copy(const fs::path& file, mode_t mode) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(file, ec);
  // Gone, or not a file of its own (a link, a folder, a device): the write replaces no bytes
  // of a file, or fails and says so.
  if (ec || !fs::is_regular_file(st)) return fs::path();
  const fs::path copy = KeptJsonFile::bad_copy(file);
  auto failed = [&](const std::string& why) {
    return err("не сохранил копию испорченного файла " + file.string() + " (" + why +
               "), поэтому не перезаписал его");
  };
  // The older copies move one place on; the oldest goes.
  fs::remove(KeptJsonFile::bad_copy(file, KeptJsonFile::MAX_BAD_COPIES), ec);
  for (int n = KeptJsonFile::MAX_BAD_COPIES - 1; n >= 1; --n) {
    const fs::path from = KeptJsonFile::bad_copy(file, n);
    if (fs::exists(fs::symlink_status(from, ec)))
      fs::rename(from, KeptJsonFile::bad_copy(file, n + 1), ec);
  }
  // Opened without following a link and known to be a regular file by its descriptor: a link
  // put in its place since the look above is never read through.
  auto opened = RegularFile::open(file, Links::refuse);
  auto bytes = opened ? opened->read_all() : Result<std::string>(err(opened.error()));
  if (bytes) {
    // The copy is no more open than the file it copies (as its descriptor has it) or than the
    // file about to be written (one that holds passwords is private).
    if (Status w = write_file_atomic(copy, *bytes, opened->mode() & 0777 & mode); !w)
      return failed(w.error());
  } else {
    // Nothing to keep when a link or something else took its place meanwhile.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return fs::path();
    // A file that cannot be read is moved aside whole.
    fs::rename(file, copy, ec);
    if (ec) return failed(failure_text(ec, copy.string()));
  }
  return copy;
}

Status KeptJsonFile::write(std::string_view bytes, mode_t mode) {
  MutexLock g(mu_);
  if (broken_) {
    auto kept = keep_bad_copy(path_, mode);
    if (!kept) return err(kept.error());
    if (!kept->empty())
      log_("Испорченный файл " + path_.string() + " сохранён как " + kept->string());
    broken_ = false;
  }
  Status st = write_file_atomic(path_, bytes, mode);
  if (st) seen_ = file_version(path_);
  return st;
}

void lay_changes(KeptJsonFile::Json& onto, const KeptJsonFile::Json& before,
                 const KeptJsonFile::Json& after) {
  if (!onto.is_object()) onto = KeptJsonFile::Json::object();
  if (after.is_object()) {
    for (auto it = after.begin(); it != after.end(); ++it) {
      auto was = before.is_object() ? before.find(it.key()) : before.end();
      if (was == before.end() || *was != it.value()) onto[it.key()] = it.value();
    }
  }
  if (!before.is_object()) return;
  for (auto it = before.begin(); it != before.end(); ++it)
    if (!after.is_object() || !after.contains(it.key())) onto.erase(it.key());
}

}  // namespace base
