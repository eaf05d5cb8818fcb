/*
 * Keeps the program's log and hands links, folders and focus requests to the platform layer.
 * setup_logging builds the sinks and swaps them into one process-wide Logs under its mutex; log()
 * fetches or makes a logger per source there, and the other logging functions go through log(). A
 * logger copies the sink list when it is made, so replacing the sinks means dropping the cached
 * loggers too. SingleInstance and focus_window find each other through INSTANCE_NAME.
 */
#include "livery_sync/app/system.h"

#include <fcntl.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/failure_text.h"
#include "base/mutex.h"
#include "base/platform/browser.h"
#include "base/platform/download_mark.h"

namespace livery {

namespace fs = std::filesystem;

namespace {

// The level as the log names it.
class LevelName : public spdlog::custom_flag_formatter {
 public:
  // Trace shares DEBUG, and a level without a case of its own keeps INFO.
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::warn:
        name = "WARNING";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      case spdlog::level::critical:
        name = "CRITICAL";
        break;
      default:
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones a formatter together with its custom flags. This one holds no state, so a fresh
  // object is a full copy.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelName>();
  }
};

// app.log with app.log.1 .. app.log.N: a record that would take the file past max_bytes
// first moves the files up by one. spdlog's own rotating sink names the old files app.1.log.
class RotatingLog : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Throws std::system_error where the system gives a code and spdlog_ex otherwise; setup_logging
  // turns both into a Status.
  RotatingLog(fs::path file, std::size_t max_bytes, int backups)
      : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups) {
    // spdlog opens the file for appending, which waits for a reader when a FIFO has the name:
    // only a regular file (or none) is taken.
    std::error_code ec;
    // symlink_status looks at the link itself. A link to a regular file passes the second test,
    // which follows it, while a dangling link is refused there.
    const auto kind = fs::symlink_status(file_, ec).type();
    if (kind == fs::file_type::directory)
      throw std::system_error(std::make_error_code(std::errc::is_a_directory), file_.string());
    if (kind != fs::file_type::not_found && !fs::is_regular_file(file_, ec))
      throw spdlog::spdlog_ex(file_.string() + ": not a regular file");
    // Opened once here for the system's reason of a refusal, which spdlog's open words in
    // English.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::system_category(), file_.string());
    ::close(fd);
    helper_.open(file_.string());
    // What earlier runs wrote counts towards the limit.
    size_ = helper_.size();
  }

 protected:
  // base_sink calls this with its mutex held, so size_ and helper_ need no lock of their own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // With a limit of 1000000 and 999950 bytes written, a line of 50 bytes still fits and one of
    // 51 rotates first. A line longer than the limit goes whole into an empty file, since size_ >
    // 0 fails.
    if (size_ > 0 && size_ + line.size() > max_bytes_) rotate_();
    helper_.write(line);
    size_ += line.size();
  }
  void flush_() override { helper_.flush(); }

 private:
  void rotate_() {
    // Closing writes out what is buffered before the file changes its name.
    helper_.close();
    std::error_code ec;
    auto name = [&](int i) { return fs::path(file_.string() + "." + std::to_string(i)); };
    // The moves run from the oldest down: with 3 backups .3 is removed, .2 becomes .3, .1 becomes
    // .2, then app.log becomes .1. The other way round, .1 would overwrite .2 before it had moved.
    // Errors are ignored because the older files need not exist yet.
    fs::remove(name(backups_), ec);
    for (int i = backups_ - 1; i >= 1; --i) fs::rename(name(i), name(i + 1), ec);
    fs::rename(file_, name(1), ec);
    // Truncating keeps size_ = 0 true even when the rename above failed.
    helper_.open(file_.string(), true);
    size_ = 0;
  }

  const fs::path file_;
  const std::size_t max_bytes_;
  const int backups_;
  spdlog::details::file_helper helper_;
  std::size_t size_ = 0;
};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warning:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Cached loggers are built from sinks and level, so whoever replaces either must clear loggers
// under the same lock.
struct Logs {
  base::Mutex mu;
  std::vector<spdlog::sink_ptr> sinks GUARDED_BY(mu);
  spdlog::level::level_enum level GUARDED_BY(mu) = spdlog::level::info;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers GUARDED_BY(mu);
  bool to_stderr GUARDED_BY(mu) = false;  // every record also goes to standard error

  std::shared_ptr<spdlog::logger> get(std::string_view source) EXCLUDES(mu) {
    base::MutexLock l(mu);
    if (auto it = loggers.find(source); it != loggers.end()) return it->second;
    // Before setup_logging sinks is empty, and a logger made then drops its records.
    auto made = std::make_shared<spdlog::logger>(std::string(source), sinks.begin(), sinks.end());
    made->set_level(level);
    // log() passes nothing below debug, so each record is flushed as it is written and survives a
    // crash of the program.
    made->flush_on(spdlog::level::debug);
    loggers.emplace(std::string(source), made);
    return made;
  }
};

Logs& logs() {
  static Logs* l = new Logs;  // records may come from threads that outlive main's statics
  return *l;
}

}  // namespace

base::Status setup_logging(const fs::path& folder, bool debug) {
  std::error_code ec;
  // A failure here is not reported by itself; it shows when the log file cannot be opened.
  fs::create_directories(folder, ec);
  std::vector<spdlog::sink_ptr> sinks;
  const fs::path log_file = folder / LOG_FILE;
  try {
    auto file = std::make_shared<RotatingLog>(log_file, LOG_MAX_BYTES, LOG_BACKUPS);
    auto format = std::make_unique<spdlog::pattern_formatter>();
    // The flag must be added before set_pattern, which compiles the pattern and looks %* up. %n is
    // the logger's name, which get() sets to the source.
    format->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n: %v");
    file->set_formatter(std::move(format));
    sinks.push_back(std::move(file));
  } catch (const std::system_error& e) {
    return base::err("лог не пишется: " + base::failure_text(e.code(), log_file.string()));
  } catch (const spdlog::spdlog_ex& e) {
    return base::err("лог не пишется: " + base::failure_text(base::FailureKind::system, e.what()));
  }
  // F_GETFD fails when descriptor 2 is closed, and then no sink is made for it.
  const bool to_stderr = debug && ::fcntl(2, F_GETFD) != -1;
  if (to_stderr) {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    sinks.push_back(std::move(err));
  }
  // The swap comes after all that can fail, so an error above leaves the previous log in use.
  Logs& l = logs();
  base::MutexLock lock(l.mu);
  l.sinks = std::move(sinks);
  l.level = debug ? spdlog::level::debug : spdlog::level::info;
  l.loggers.clear();
  l.to_stderr = to_stderr;
  return base::ok();
}

void log_failure(std::string_view source, std::string_view message) {
  log_and_tell(Level::error, source, message);
}

void log_and_tell(Level level, std::string_view source, std::string_view message) {
  // Done before the lock is taken, because get() takes the same mutex.
  log(level, source, message);
  Logs& l = logs();
  {
    base::MutexLock lock(l.mu);
    // The stderr sink has already printed this message; going on would print it twice.
    if (l.to_stderr) return;
  }
  if (::fcntl(2, F_GETFD) == -1) return;
  // A string_view need not end in a zero byte, so the length is passed along.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

void log(Level level, std::string_view source, std::string_view message) {
  // The message is an argument, not the format, so braces in it are printed as they are.
  logs().get(source)->log(to_spdlog(level), "{}", message);
}

base::LogFn log_fn(std::string source, Level level) {
  return [source = std::move(source), level](const std::string& line) { log(level, source, line); };
}

LogSink log_sink() {
  return [](Level level, std::string_view source, std::string_view message) {
    log(level, source, message);
  };
}

LogSink told_sink() {
  return [](Level level, std::string_view source, std::string_view message) {
    log_and_tell(level, source, message);
  };
}

void flush_log() {
  Logs& l = logs();
  base::MutexLock lock(l.mu);
  for (auto& s : l.sinks) s->flush();
}

bool SingleInstance::acquire() {
  auto taken = lock_.try_lock(std::string(INSTANCE_NAME) + ".lock");
  if (!taken) {
    log(Level::warning, "main", "single instance: " + taken.error());
    return true;
  }
  return *taken;
}

void SingleInstance::on_focus(std::function<void()> on_focus) {
  // Without the listener the window still works, but later starts cannot bring it forward, hence a
  // warning and no failure.
  if (auto st = listener_.start(INSTANCE_NAME, std::move(on_focus)); !st)
    log(Level::warning, "main", "focus requests: " + st.error());
}

bool focus_window() { return base::platform::request_focus(INSTANCE_NAME); }

bool open_url(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  return static_cast<bool>(base::platform::open_in_browser(url));
}

bool open_path(const fs::path& path) {
  std::error_code ec;
  // A relative path would mean something else to a file manager with another working folder.
  return static_cast<bool>(base::platform::open_folder(fs::absolute(path, ec)));
}

void attach_console() {}

int unblock_self() { return base::platform::remove_download_marks({}); }

}  // namespace livery
