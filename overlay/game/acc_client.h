#pragma once
// overlay::AccClient, one broadcasting registration with ACC over UDP (the wire format is
// acc.h). Its thread "acc-udp" registers, receives, decodes and calls the handler; the
// commands may be called from any thread. Every shared field (address, passwords, hint,
// error, status) sits behind one mutex (mu_) and is read and written through the accessors
// below; the socket sits behind sock_mu_.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "base/mutex.h"
#include "base/result.h"
#include "overlay/game/acc.h"
#include "overlay/game/game.h"
#include "overlay/game/records.h"

namespace overlay {

// One broadcasting registration with ACC. The thread "acc-udp" (from start() to stop())
// registers, re-registers after silence or refusal, receives, decodes and calls the handler;
// the handler is called from that thread only, with no lock of the client held. Every other
// member is safe to call from any thread. stop() and the destructor join the thread: no
// callback runs after they return. A client must not be destroyed from its own callback (the
// process stops with a log line: the thread would go on in freed memory).
class AccClient : public GameConnection {
 public:
  // Called in acc-udp when ACC refuses the registration, with the game's text (possibly
  // empty). A non-empty text becomes the client's error and attempts go on at the normal
  // spacing; nothing (or "") asks for a new registration at once (the callback has changed
  // the address or the passwords).
  using RejectedFn = std::function<std::optional<std::string>(const std::string& error)>;

  static constexpr double SILENCE_S = 5.0;
  static constexpr double RETRY_S = 2.0;
  static constexpr double QUIET_S = 5.0;
  static constexpr double QUIET_MAX_S = 30.0;

  static const char* const SILENCE_TEXT;  // error after data silence
  static const char* const SILENT;        // error when the game answers nothing for 8 s
  static const char* const REFUSED_TEXT;  // error of a refusal with an empty text

  AccClient(std::string host, int port, std::string password, std::string command_password = "",
            std::string name = "KORVELTA Overlay", int update_ms = 100,
            GameHandler* handler = nullptr, base::LogFn log = base::no_log(),
            base::Clock& clock = base::SystemClock::instance());
  ~AccClient() override;
  AccClient(const AccClient&) = delete;
  AccClient& operator=(const AccClient&) = delete;

  // GameConnection.
  bool connected() const override EXCLUDES(mu_);
  bool readonly() const override EXCLUDES(mu_);
  std::string error() const override EXCLUDES(mu_);
  double last_rx() const override EXCLUDES(mu_);
  void log(const std::string& line) const override;
  // Starts acc-udp; once per client (a stopped client never starts again).
  void start() override EXCLUDES(stop_mu_);
  // Sets the stop flag, sends UNREGISTER when connected and joins acc-udp. No on_disconnect.
  void stop() override EXCLUDES(stop_mu_, mu_, sock_mu_);
  base::Status set_focus(std::optional<int> car, const std::string& cam_set = "",
                         const std::string& cam = "") override;
  base::Status set_hud(const std::string& page) override;
  base::Status instant_replay(double start_ms, double duration_ms, int car = -1,
                              const std::string& cam_set = "",
                              const std::string& cam = "") override;
  void request_entry_list() override;
  void request_track_data() override;

  // ACC's own settings and status.
  std::pair<std::string, int> addr() const EXCLUDES(mu_);
  void set_addr(std::string host, int port) EXCLUDES(mu_);
  std::string password() const EXCLUDES(mu_);
  void set_password(std::string password) EXCLUDES(mu_);
  std::string command_password() const EXCLUDES(mu_);
  void set_command_password(std::string password) EXCLUDES(mu_);
  std::string hint() const EXCLUDES(mu_);
  void set_hint(std::string hint) EXCLUDES(mu_);
  void set_error(std::string error) EXCLUDES(mu_);
  // Set once, before start().
  void set_on_rejected(RejectedFn fn) EXCLUDES(mu_);
  // Connection id of the last registration result, -1 before any.
  int32_t conn_id() const { return conn_id_.load(); }

 private:
  // The address as set_addr left it, with the generation it belongs to.
  struct Target {
    std::string host;
    int port;
    uint64_t gen;
  };

  // The datagrams one receive call took from the socket, handed out one a pass.
  struct Batch;
  // What acc-udp carries from one pass to the next (reset when the thread starts).
  struct Loop {
    double last_try = 0.0;     // when the last registration went out
    bool port_closed = false;  // the game's port refused a datagram: retry at the reset spacing
    std::optional<double> silent_since;  // a registration unanswered since then
    std::unique_ptr<Batch> batch;
  };
  void run_() EXCLUDES(mu_, sock_mu_);
  // One pass of acc-udp, in its four steps: watch an unanswered registration, drop a
  // connection whose data went silent, register when due, receive and handle one datagram.
  void pass_() EXCLUDES(mu_, sock_mu_);
  // After SILENT_AFTER_S without an answer the error says the game does not answer.
  void watch_registration_(double now, bool is_connected) EXCLUDES(mu_);
  // No data for SILENCE_S: unregister, tell the handler, and back off while the game accepts
  // registrations but sends nothing.
  void drop_silent_connection_(double now) EXCLUDES(mu_, sock_mu_);
  // Sends a registration when one is due; true when it went out.
  bool register_if_due_(double now) EXCLUDES(mu_, sock_mu_);
  // Takes the next datagram (waiting at most RECEIVE_TIMEOUT_MS) and handles it.
  void receive_(bool registered) EXCLUDES(mu_, sock_mu_);
  // Fills the batch from the socket; true when it holds a datagram.
  bool fill_batch_(int fd, uint64_t sock_gen, bool registered) EXCLUDES(mu_, pause_mu_);
  // Hands the batch's next datagram to handle_ when it comes from the game.
  void take_datagram_(uint32_t peer_ip, uint16_t peer_port) EXCLUDES(mu_, sock_mu_);
  void socket_failed_() EXCLUDES(mu_, pause_mu_);
  void port_refused_() EXCLUDES(mu_);
  void handle_(std::string_view datagram, double now) EXCLUDES(mu_, sock_mu_);
  void handle_registration_(std::string_view datagram) EXCLUDES(mu_, sock_mu_);
  // Sends one datagram on the current socket; errors ignored.
  void send_(const std::string& bytes) EXCLUDES(sock_mu_);
  void send_encoded_(const base::Result<std::string>& bytes) EXCLUDES(sock_mu_);
  Target target_() const EXCLUDES(mu_);
  // Makes a fresh socket connected to the game's address and swaps it in.
  void new_socket_() EXCLUDES(mu_, sock_mu_);
  // Re-aims the current socket when the address has changed.
  void follow_addr_() EXCLUDES(mu_, sock_mu_);
  // Sets the not-listening text as the error unless connected.
  void set_not_listening_() EXCLUDES(mu_);
  void pause_(double seconds) EXCLUDES(pause_mu_);

  const std::string name_;
  const int update_ms_;
  GameHandler* const handler_;
  const base::LogFn log_;
  base::Clock& clock_;
  // Lines that the game's datagrams cause go through here: once per distinct text a minute.
  base::LogLimiter input_log_{clock_};
  void log_input_(const std::string& line) {
    if (input_log_.allow(line)) log_(line);
  }

  // Neither mu_ nor sock_mu_ is held while the other is taken.
  mutable base::Mutex mu_;
  std::string host_ GUARDED_BY(mu_);
  int port_ GUARDED_BY(mu_);
  uint64_t addr_gen_ GUARDED_BY(mu_) = 0;  // grows with every set_addr
  std::string password_ GUARDED_BY(mu_);
  std::string command_password_ GUARDED_BY(mu_);
  std::string hint_ GUARDED_BY(mu_);
  std::string error_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  bool readonly_ GUARDED_BY(mu_) = true;
  double last_rx_ GUARDED_BY(mu_) = 0.0;
  RejectedFn on_rejected_ GUARDED_BY(mu_);
  // The not-listening text and the port and hint it was made for.
  std::string not_listening_ GUARDED_BY(mu_);
  int not_listening_port_ GUARDED_BY(mu_) = 0;
  std::string not_listening_hint_ GUARDED_BY(mu_);

  // The socket and the address it is connected to. Senders hold sock_mu_ while they send,
  // acc-udp holds it while it swaps or re-aims the socket, so no send meets a closed socket.
  mutable base::Mutex sock_mu_;
  int fd_ GUARDED_BY(sock_mu_) = -1;
  uint32_t peer_ip_ GUARDED_BY(sock_mu_) = 0;    // network order, 0 = unresolved
  uint16_t peer_port_ GUARDED_BY(sock_mu_) = 0;  // network order
  uint64_t peer_gen_ GUARDED_BY(sock_mu_) = 0;   // addr_gen_ the socket follows
  std::string sock_error_ GUARDED_BY(sock_mu_);  // why there is no usable socket
  uint64_t sock_gen_ GUARDED_BY(sock_mu_) = 0;   // grows whenever fd_ is closed
  std::atomic<bool> refused_{false};             // a send reported the port closed

  std::atomic<int32_t> conn_id_{-1};
  std::atomic<double> last_entry_req_{0.0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  // Serialises start() and stop(); taken before mu_ and sock_mu_.
  base::Mutex stop_mu_ ACQUIRED_BEFORE(mu_, sock_mu_);
  std::thread thread_ GUARDED_BY(stop_mu_);
  base::Mutex pause_mu_;  // with pause_cv_: wakes a pause of acc-udp at stop()
  base::CondVar pause_cv_;

  // State of acc-udp alone.
  std::map<int, std::size_t> known_;  // car index to driver count of its last entry
  bool retry_now_ = false;
  std::string last_reject_;
  std::optional<std::string> last_encode_error_;
  std::string sock_error_shown_;  // the socket failure last set as the error
  bool rt_seen_ = false;
  int quiet_ = 0;
  bool took_datagram_ = false;  // the last receive took a datagram
  double retry_at_ = 0.0;
  Loop loop_;
};

}  // namespace overlay
