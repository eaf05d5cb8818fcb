#include "base/kept_json.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "base/failure_text.h"
#include "base/sha256.h"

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

std::string content_mark(std::string_view bytes) { return sha256_hex(bytes); }

FileLook look_at(const fs::path& path) {
  FileLook out;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) {  // a first start, or removed since
    out.missing = true;
    return out;
  }
  out.bytes = read_file(path);
  // Anything but a regular file (a folder, a FIFO) is no file another writer left: it has no
  // content to compare, and the write fails on it, or replaces it, and says so.
  if (st.type() != fs::file_type::regular) return out;
  out.mark = out.bytes ? content_mark(*out.bytes) : std::string();
  return out;
}

fs::path KeptJsonFile::lock_file(const fs::path& path) {
  fs::path out = path;
  out += ".lock";
  return out;
}

KeptJsonFile::Change KeptJsonFile::change(int max_depth, JsonDepth measure, bool want_object,
                                          double lock_wait_s) {
  auto lock = platform::FileLock::acquire(lock_file(path_), lock_wait_s);
  if (!lock && lock.error().busy)
    return Change(this, platform::FileLock(),
                  err(failure_text(FailureKind::file_busy, path_.string())));
  Change out(this, lock ? std::move(*lock) : platform::FileLock(), ok());
  const FileLook look = look_at(path_);
  {
    MutexLock g(mu_);
    if (look.mark == seen_) return out;
    seen_ = look.mark;
  }
  out.theirs_ = parse_(look, max_depth, measure, want_object);
  return out;
}

std::optional<KeptJsonFile::Json> KeptJsonFile::read(int max_depth, JsonDepth measure,
                                                     bool want_object) {
  const FileLook look = look_at(path_);
  {
    MutexLock g(mu_);
    seen_ = look.mark;
  }
  return parse_(look, max_depth, measure, want_object);
}

std::optional<KeptJsonFile::Json> KeptJsonFile::parse_(const FileLook& look, int max_depth,
                                                       JsonDepth measure, bool want_object) {
  if (look.missing) return std::nullopt;
  if (!look.bytes) {
    mark_broken("не читается: " + look.bytes.error());
    return std::nullopt;
  }
  std::optional<Json> parsed = parse_json_limited(*look.bytes, max_depth, measure);
  if (!parsed) {
    mark_broken("испорчен: " + why_not_json(*look.bytes, max_depth));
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
  // What this object wrote is what the file holds until another process writes it.
  if (st) seen_ = content_mark(bytes);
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
