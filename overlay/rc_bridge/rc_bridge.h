#pragma once
// korvelta-rc-bridge: the child process of the race-control application. It reads the games
// read-only (ACC under a registration of its own plus the shared-memory graphics page) into
// one race model and talks JSON lines with its parent: telemetry frames, the track outline,
// the connection status and push-to-talk messages on standard output; the push-to-talk
// commands and "quit" on standard input. Its log goes to a file.
//
//  - Out: the one writer of standard output (whole lines, flushed, ASCII-only JSON), with
//    its thread rc-out.
//  - Log: the log file (kept open, moved aside when large), optionally echoed to stderr.
//  - Buttons: push-to-talk polling and binding over a base::platform::InputSource.
//  - ReadonlyAcc, AccPlayer: the read-only ACC client and the own-car reader.
//  - Frames, MapFeed: the telemetry frame builder and the outline feed.
//  - Bridge: all of the above, the threads rc-telemetry, rc-input and rc-signals, the
//    command loop (lines read with a length cap, parsed with a depth limit) and the shutdown.
//
// Thread-safety: Out, Log, Buttons and AccPlayer are safe from any thread; Frames and
// MapFeed belong to rc-telemetry. Lock order: the buttons' lock before Out's lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/platform/input.h"
#include "base/random.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "overlay/game/acc.h"
#include "overlay/game/acc_client.h"
#include "overlay/game/game.h"
#include "overlay/game/lmu.h"
#include "overlay/game/lmu_client.h"
#include "overlay/game/records.h"
#include "overlay/game/shm.h"
#include "overlay/race/state.h"

namespace overlay::rc_bridge {

inline constexpr const char* NAME = "KORVELTA Race Control";
inline constexpr int TELEMETRY_HZ = 5;
inline constexpr int INPUT_HZ = 100;
inline constexpr int ACC_INTERVAL_MS = 200;
inline constexpr double BC_REREAD_S = 10.0;
inline constexpr double IDLE_S = 1.0;
inline constexpr double MAP_MIN_S = 10.0;
inline constexpr double MAP_REPEAT_S = 60.0;
inline constexpr size_t MAP_MIN_PTS = 10;
inline constexpr int JOY_DEVICES = 16;
inline constexpr double JOY_PROBE_S = 2.0;
inline constexpr uint32_t JOY_RETURNBUTTONS = 128;

// The parsed command line.
struct Args {
  bool ipc = false;
  std::string game = "auto";
  int acc_port = 0;  // 0: not given
  std::string acc_password;
  std::string lmu_url;
  std::string log;  // "" default path, "-" none
  bool no_shm = false;
};

// ---- Out ------------------------------------------------------------------------------------

// Compact, ASCII-only JSON of a message (\u escapes, bad UTF-8 replaced); fails on a
// non-finite number.
base::Result<std::string> serialise(const Record& message);

// The writer of standard output. Lines go out whole and in the order they were handed in,
// written and flushed by one thread of its own (rc-out), so a parent that stops reading stalls
// that thread inside write() and no lock is ever held while it waits:
//  - send() waits until its line has been written (or the stream broke): the telemetry
//    thread's frames are never dropped, the thread is held back instead;
//  - post() never waits: its line is queued behind what is pending, and refused (with an
//    error for the caller to log) only when MAX_QUEUED lines are already waiting.
inline constexpr size_t MAX_QUEUED = 1024;
// Lines that send() leaves queued before it waits for room.
inline constexpr size_t SEND_QUEUED = 64;

class Out {
 public:
  using WriteFn = std::function<bool(const std::string& bytes)>;  // false: the stream broke
  // `write` writes and flushes; `on_broken` (may be empty) is called once, on rc-out, when a
  // write fails, after Out's lock is released. Starts rc-out.
  Out(WriteFn write, std::function<void()> on_broken = {});
  // Writes what is still queued (the write function must return), then joins rc-out.
  ~Out();
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  // Out over a file descriptor (standard output: 1).
  static WriteFn fd_writer(int fd);

  base::Status send(const Record& message) EXCLUDES(mu_);
  base::Status post(const Record& message) EXCLUDES(mu_);
  bool broken() const EXCLUDES(mu_);
  // Senders waiting in send() return, later sends and posts are dropped; what is queued is
  // still written. For the end of the process.
  void close() EXCLUDES(mu_);

 private:
  // Queues a line; with `wait`, returns once it has been written (or the stream broke or
  // the writer was closed).
  base::Status queue_(const Record& message, bool wait) EXCLUDES(mu_);
  void writer_loop_() EXCLUDES(mu_);

  WriteFn write_;
  std::function<void()> on_broken_;
  mutable base::Mutex mu_;
  base::CondVar cv_;  // with mu_: a line queued or written, the stream broke, stop
  std::deque<std::pair<uint64_t, std::string>> queue_lines_ GUARDED_BY(mu_);
  uint64_t queued_seq_ GUARDED_BY(mu_) = 0;   // of the last line queued
  uint64_t written_seq_ GUARDED_BY(mu_) = 0;  // of the last line written
  bool broken_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread writer_;
};

// ---- Log ------------------------------------------------------------------------------------

inline constexpr uintmax_t LOG_MAX = 1000000;

std::filesystem::path default_log();

// The log file: a line is appended to the file, which stays open. Whenever it has grown over
// LOG_MAX bytes it is moved aside to <stem>.old.log (replacing an older one) before the next
// line, at start as while running, so the two files together stay near 2 * LOG_MAX.
class Log {
 public:
  // "" or "-": no file. Otherwise the folder is made and a file over LOG_MAX bytes is moved
  // aside; any failure leaves the log without a file.
  Log(const std::string& path, bool echo);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  void operator()(const std::string& line) const EXCLUDES(mu_);
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  // Moves a file over LOG_MAX aside and opens the file for appending when it is not open.
  void prepare_() const REQUIRES(mu_);

  std::optional<std::filesystem::path> path_;
  bool echo_;
  mutable base::Mutex mu_;
  mutable std::FILE* file_ GUARDED_BY(mu_) = nullptr;
  mutable uintmax_t size_ GUARDED_BY(mu_) = 0;  // bytes in the file
};

// The form in which a value from the parent goes into a log line: JSON-quoted (so a line feed
// cannot start a new log line), cut to `max_chars` characters first when given.
std::string quoted(const Record& value, size_t max_chars = 0);

// ---- Push-to-talk ---------------------------------------------------------------------------

struct KeyCode {
  int vk;
  bool operator==(const KeyCode&) const = default;
};
struct JoyCode {
  int device, button;
  bool operator==(const JoyCode&) const = default;
};
using Control = std::variant<KeyCode, JoyCode>;

std::optional<Control> parse_code(const Record& code);
std::string key_label(int vk);
std::string joy_label(int device, int button);
bool bindable(int vk);
bool modifier(int vk);
const std::vector<int>& bind_vks();

class Buttons {
 public:
  using EmitFn = std::function<void(const Record&)>;
  Buttons(std::unique_ptr<base::platform::InputSource> io, EmitFn emit);

  void set_ptt(const Record& code);
  // A failure of the input source passes to the caller once the binding has started: what
  // is held is then taken at the first poll that reads, and never counts as a new press.
  void bind_start(double now);
  void bind_cancel();
  // One poll; failures of the input source pass to the caller.
  void tick(double now);
  bool busy() const { return busy_.load(); }

 private:
  std::set<int> scan_keys_() REQUIRES(mu_);
  std::map<int, uint32_t> read_devices_(double now) REQUIRES(mu_);
  void update_busy_() REQUIRES(mu_) { busy_.store(code_.has_value() || binding_); }

  std::unique_ptr<base::platform::InputSource> io_;
  EmitFn emit_;
  base::Mutex mu_;
  std::optional<Control> code_ GUARDED_BY(mu_);
  bool down_ GUARDED_BY(mu_) = false;
  bool binding_ GUARDED_BY(mu_) = false;
  double retry_at_ GUARDED_BY(mu_) = 0.0;
  std::set<int> keys_held_ GUARDED_BY(mu_);
  std::map<int, uint32_t> masks_ GUARDED_BY(mu_);
  std::set<int> answered_ GUARDED_BY(mu_);
  double probe_at_ GUARDED_BY(mu_) = 0.0;
  std::set<int> pending_mods_ GUARDED_BY(mu_);
  bool primed_ GUARDED_BY(mu_) = false;  // the binding has read what was held at its start
  std::atomic<bool> busy_{false};
};

// ---- Game clients ---------------------------------------------------------------------------

// An ACC client whose commands do nothing.
class ReadonlyAcc : public AccClient {
 public:
  using AccClient::AccClient;
  base::Status set_focus(std::optional<int>, const std::string& = "",
                         const std::string& = "") override {
    return base::ok();
  }
  base::Status set_hud(const std::string&) override { return base::ok(); }
  base::Status instant_replay(double, double, int = -1, const std::string& = "",
                              const std::string& = "") override {
    return base::ok();
  }
};

// An LMU WebUI client that only reads: three GET paths, no commands, no car catalogue; it
// keeps the slots that LMU marks as driven at this PC.
inline const std::vector<std::string> LMU_GET = {"/rest/watch/sessionInfo", "/rest/watch/standings",
                                                 "/rest/watch/trackmap"};

class ReadonlyLmu : public LmuClient {
 public:
  ReadonlyLmu(std::string host, int port, GameHandler* handler, base::LogFn log);
  ~ReadonlyLmu() override { stop(); }
  bool readonly() const override { return true; }
  base::Status set_focus(std::optional<int>, const std::string& = "",
                         const std::string& = "") override {
    return base::ok();
  }
  using LmuClient::feed;
  void feed(const lmu::Info& info, const lmu::Standings& rows, std::optional<int> focus) override;
  std::set<int64_t> players() const;

 private:
  mutable base::Mutex players_mu_;
  std::set<int64_t> players_ GUARDED_BY(players_mu_);
};

// Host and port of the WebUI from --lmu-url (each kept when the URL has none).
std::pair<std::string, int> lmu_address(const std::string& url);

// Why --lmu-url cannot be taken ("" when it can): the WebUI is plain HTTP, so the value is
// "http://" and a host, with a port or a path after it or not (a port that is no number is
// LMU's own, 6397). An empty value is no value: the default address.
std::string lmu_url_refusal(const std::string& url);

// The car driven at this PC in ACC, from the shared-memory graphics page (read at most once a
// second). get() and close() may run on different threads: the page is never unmapped while
// it is copied.
class AccPlayer {
 public:
  explicit AccPlayer(base::Clock& clock, std::unique_ptr<shm::Reader> reader = nullptr);
  std::optional<int> get();
  void close();

 private:
  base::Clock& clock_;
  base::Mutex mu_;
  std::unique_ptr<shm::Reader> reader_ GUARDED_BY(mu_);
  double next_at_ GUARDED_BY(mu_) = 0.0;
  std::optional<int> car_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;  // set by close(), for good
};

struct AccSettings {
  int port = 9000;
  std::string password;
  std::string hint;
};

// ---- Frames ---------------------------------------------------------------------------------

double f(double value, int decimals = 1);

class Frames {
 public:
  Record idle();
  Record build(const Snapshot& snap, const std::set<int64_t>& players = {});

 private:
  std::map<int64_t, std::string> locations_;
};

class MapFeed {
 public:
  void reset() { key_.reset(); }
  std::optional<Record> poll(const Record& outline, const std::string& game, double now);

 private:
  std::optional<std::tuple<std::string, std::string, Record>> key_;
  double sent_at_ = -1e18;
};

// ---- Standard input -------------------------------------------------------------------------

// The longest line taken from standard input, far above any command the parent sends.
inline constexpr size_t MAX_LINE = 1 << 20;

enum class LineRead { line, too_long, end };

// Reads one line (without its line feed) of at most `max` bytes. A longer line is read to its
// end and dropped, holding no more than `max` bytes (too_long, `line` empty). `end`: the
// stream ended (or failed) before any byte of a new line.
LineRead read_line(std::istream& in, std::string& line, size_t max = MAX_LINE);

// ---- Bridge ---------------------------------------------------------------------------------

class Bridge {
 public:
  // `io` null: make_input(); `player` null: a new AccPlayer unless --no-shm; `log` empty: a
  // new Log from the options.
  Bridge(Args args, Out& out, std::unique_ptr<base::platform::InputSource> io = nullptr,
         std::unique_ptr<AccPlayer> player = nullptr, base::LogFn log = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void start();
  // Starts the owned thread rc-signals, which shuts the bridge down on a stop signal (the
  // program blocks them first; base/platform/signals.h).
  void watch_signals();
  void serve(std::istream& in);
  // One line of standard input: JSON objects go to command(), anything else (not JSON, too
  // deep, not an object) is skipped. False for quit. Never throws.
  bool line(std::string_view text);
  bool command(const Record& cmd);
  // Only the first call shuts down; any later call waits until it is done. With `exit` the
  // process ends with `code` 0.2 s after the game clients stopped.
  void shutdown(int code = 0, bool exit = true);
  void step(double now);
  void log(const std::string& line) const { log_(line); }

 private:
  AccSettings acc_settings_() const;
  std::shared_ptr<GameConnection> make_acc_(GameHandler& handler);
  std::shared_ptr<GameConnection> make_lmu_(GameHandler& handler);
  std::optional<std::string> on_rejected_(const std::string& err);
  void reread_bc_(double now);
  std::shared_ptr<AccClient> acc_client_() const;
  Record status_msg_(const Snapshot& snap) const;
  std::set<int64_t> players_(const Snapshot& snap);
  void telemetry_loop_();
  void input_loop_();
  void signal_loop_();
  bool wait_stop_(double seconds);
  bool stopping_() EXCLUDES(stop_mu_);
  // A failure of the push-to-talk source, from rc-input or a command: logged when its text
  // differs from the last one logged; a poll that reads forgets it.
  void buttons_failed_(const std::exception& e) EXCLUDES(buttons_err_mu_);
  void buttons_ok_() EXCLUDES(buttons_err_mu_);

  Args args_;
  Out& out_;
  base::LogFn log_;
  base::SeededRandom rng_;
  std::unique_ptr<State> state_;
  std::unique_ptr<GameClient> client_;
  std::unique_ptr<Buttons> buttons_;
  std::unique_ptr<AccPlayer> acc_player_;
  Frames frames_;
  MapFeed maps_;

  base::Mutex stop_mu_;
  base::CondVar stop_cv_;
  bool stop_ GUARDED_BY(stop_mu_) = false;
  bool down_ GUARDED_BY(stop_mu_) = false;  // a shutdown has begun
  bool done_ GUARDED_BY(stop_mu_) = false;  // the shutdown's work is over

  // rc-telemetry only.
  std::optional<Record> status_;
  double idle_at_ = -1e18;
  double bc_at_ = 0.0;
  std::string err_;

  base::Mutex buttons_err_mu_;
  std::string buttons_err_ GUARDED_BY(buttons_err_mu_);

  // start() creates the two threads while a shutdown from one of them may already look at
  // the other, so the thread objects are only touched under their lock.
  base::Mutex threads_mu_;
  std::thread telemetry_ GUARDED_BY(threads_mu_), input_ GUARDED_BY(threads_mu_),
      signals_ GUARDED_BY(threads_mu_);
  // Their loops returned.
  std::atomic<bool> telemetry_ended_{false}, input_ended_{false}, signals_ended_{false};
};

// The program: parses argv and runs the bridge over the process's standard streams.
int main(int argc, char** argv);

}  // namespace overlay::rc_bridge
