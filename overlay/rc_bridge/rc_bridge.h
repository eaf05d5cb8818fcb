#pragma once
// korvelta-rc-bridge: the child process of the race-control application. It reads the games
// read-only (ACC under a registration of its own plus the shared-memory graphics page) into
// one race model and talks JSON lines with its parent: telemetry frames, the track outline,
// the connection status and push-to-talk messages on standard output; the push-to-talk
// commands and "quit" on standard input. Its log goes to a file.
//
//  - Out: the one writer of standard output (whole lines, flushed, ASCII-only JSON).
//  - Log: the log file (moved aside when large at start), optionally echoed to stderr.
//  - Buttons: push-to-talk polling and binding over a base::platform::InputSource.
//  - ReadonlyAcc, AccPlayer: the read-only ACC client and the own-car reader.
//  - Frames, MapFeed: the telemetry frame builder and the outline feed.
//  - Bridge: all of the above, the threads rc-telemetry and rc-input, the command loop and
//    the shutdown.
//
// Thread-safety: Out, Log, Buttons and AccPlayer are safe from any thread; Frames and
// MapFeed belong to rc-telemetry. Lock order: the buttons' lock before Out's lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/platform/input.h"
#include "base/random.h"
#include "base/result.h"
#include "overlay/game/acc.h"
#include "overlay/game/game.h"
#include "overlay/game/lmu.h"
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

class Out {
 public:
  using WriteFn = std::function<bool(const std::string& bytes)>;  // false: the stream broke
  // `write` writes and flushes; `on_broken` (may be empty) is called once, on the thread of
  // the send that found the stream broken, after Out's lock is released.
  Out(WriteFn write, std::function<void()> on_broken = {});
  // Out over a file descriptor (standard output: 1).
  static WriteFn fd_writer(int fd);

  base::Status send(const Record& message);
  bool broken() const;

 private:
  WriteFn write_;
  std::function<void()> on_broken_;
  mutable base::Mutex mu_;
  bool broken_ GUARDED_BY(mu_) = false;
};

// ---- Log ------------------------------------------------------------------------------------

inline constexpr uintmax_t LOG_MAX = 1000000;

std::filesystem::path default_log();

class Log {
 public:
  // "" or "-": no file. Otherwise the folder is made and a file over LOG_MAX bytes is moved
  // to <stem>.old.log; any failure leaves the log without a file.
  Log(const std::string& path, bool echo);
  void operator()(const std::string& line) const;
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
  bool echo_;
  mutable base::Mutex mu_;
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
inline const std::vector<std::string> LMU_GET = {
    "/rest/watch/sessionInfo", "/rest/watch/standings", "/rest/watch/trackmap"};

class ReadonlyLmu : public LmuClient {
 public:
  ReadonlyLmu(std::string host, int port, GameHandler* handler, base::LogFn log);
  ~ReadonlyLmu() override { stop(); }
  bool readonly() const override { return true; }
  base::Status set_focus(std::optional<int>, const std::string& = "",
                         const std::string& = "") override {
    return base::ok();
  }
  void feed(const Record& info, const Record& rows, std::optional<int> focus) override;
  std::set<int64_t> players() const;

 private:
  mutable base::Mutex players_mu_;
  std::set<int64_t> players_ GUARDED_BY(players_mu_);
};

// Host and port of the WebUI from --lmu-url (each kept when the URL has none).
std::pair<std::string, int> lmu_address(const std::string& url);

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
  bool closed_ GUARDED_BY(mu_) = false;                  // set by close(), for good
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
  void serve(std::istream& in);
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
  bool wait_stop_(double seconds);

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

  // start() creates the two threads while a shutdown from one of them may already look at
  // the other, so the thread objects are only touched under their lock.
  base::Mutex threads_mu_;
  std::thread telemetry_ GUARDED_BY(threads_mu_), input_ GUARDED_BY(threads_mu_);
  std::atomic<bool> telemetry_ended_{false}, input_ended_{false};  // their loops returned
};

// The program: parses argv and runs the bridge over the process's standard streams.
int main(int argc, char** argv);

}  // namespace overlay::rc_bridge
