// AccClient: one broadcasting registration with ACC over UDP, kept alive by thread acc-udp.
//
// The socket is connect()ed to the game's address. That makes the kernel report an ICMP
// port-unreachable answer as ECONNREFUSED on the next receive (the "port does not listen"
// status) and drop datagrams from any other address; the loop still checks the source of
// every datagram itself.
#include "overlay/game/acc_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>

#include "base/py.h"
#include "base/thread.h"
#include "overlay/game/acc.h"

namespace overlay {

namespace {

constexpr double RESET_RETRY_S = 0.25;    // spacing of attempts while the port does not listen
constexpr double SILENT_AFTER_S = 8.0;    // unanswered registration before the silent text
constexpr double ERROR_PAUSE_S = 0.5;     // pause after a socket error other than a reset
constexpr double ENTRY_LIST_GAP_S = 1.0;  // least time between entry-list re-requests
constexpr int RECEIVE_TIMEOUT_MS = 100;
constexpr std::size_t RECEIVE_BUFFER = 65535;
// Datagrams taken by one receive call: the game sends a realtime update and one car update
// per car at every interval, so a pass that finds some queued takes up to this many at once.
constexpr unsigned BATCH_SLOTS = 16;

// The IPv4 address of a host (name or dotted quad), network order; nullopt when unknown.
std::optional<uint32_t> resolve_ipv4(const std::string& host) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return a.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  const uint32_t ip = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return ip;
}

// The system's text of an errno value.
std::string os_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Aims a UDP socket at ip:port (network order); ip 0 leaves it unaimed. "" on success, else
// the failure as the status shows it.
std::string aim(int fd, uint32_t ip, uint16_t port) {
  if (fd < 0 || ip == 0) return "";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip;
  sa.sin_port = port;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return "";
  const int e = errno;
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return std::string("Сокет UDP не направлен на адрес ACC ") + text + ":" +
         std::to_string(ntohs(port)) + ": " + os_text(e);
}

// A new UDP socket, or -1 with the failure as the status shows it.
int make_socket(std::string& failure) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) failure = "Сокет UDP для ACC не создан: " + os_text(errno);
  return fd;
}

// Where datagrams for host:port go, network order; ip 0 when the host has no IPv4 address or
// the port is out of range. Resolves names, so it may take a while: call it outside locks.
struct Peer {
  uint32_t ip;
  uint16_t port;
};

Peer peer_of(const std::string& host, int port) {
  const auto ip = resolve_ipv4(host);
  const bool port_ok = port > 0 && port <= 65535;
  return {ip && port_ok ? *ip : 0, port_ok ? htons(static_cast<uint16_t>(port)) : uint16_t{0}};
}

}  // namespace

const char* const AccClient::SILENCE_TEXT = "Игра перестала отвечать";
const char* const AccClient::SILENT =
    "ACC не отвечает на подключение (порт открыт, игра молчит). Если игра грузится — подожди. "
    "Если уже на сервере — выйди в меню и зайди снова зрителем (или перезапусти ACC): старая "
    "регистрация повисла";
const char* const AccClient::REFUSED_TEXT = "Игра отклонила подключение (пароль?)";

AccClient::AccClient(std::string host, int port, std::string password, std::string command_password,
                     std::string name, int update_ms, GameHandler* handler, base::LogFn log,
                     base::Clock& clock)
    : name_(std::move(name)),
      update_ms_(update_ms),
      handler_(handler),
      log_(log ? std::move(log) : base::no_log()),
      clock_(clock),
      host_(std::move(host)),
      port_(port),
      password_(std::move(password)),
      command_password_(std::move(command_password)) {}

AccClient::~AccClient() {
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    // Destroyed from its own callback: acc-udp would go on in a freed client. No owner may do
    // this; stop here, loudly, rather than run on in freed memory.
    log_("ACC: клиент удалён из своего же потока acc-udp");
    std::abort();
  }
  stop();  // joins acc-udp
  base::MutexLock g(sock_mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- Shared fields --------------------------------------------------------------------------

bool AccClient::connected() const {
  base::MutexLock g(mu_);
  return connected_;
}

bool AccClient::readonly() const {
  base::MutexLock g(mu_);
  return readonly_;
}

std::string AccClient::error() const {
  base::MutexLock g(mu_);
  return error_;
}

double AccClient::last_rx() const {
  base::MutexLock g(mu_);
  return last_rx_;
}

void AccClient::log(const std::string& line) const { log_(line); }

std::pair<std::string, int> AccClient::addr() const {
  base::MutexLock g(mu_);
  return {host_, port_};
}

void AccClient::set_addr(std::string host, int port) {
  base::MutexLock g(mu_);
  host_ = std::move(host);
  port_ = port;
  ++addr_gen_;
}

std::string AccClient::password() const {
  base::MutexLock g(mu_);
  return password_;
}

void AccClient::set_password(std::string password) {
  base::MutexLock g(mu_);
  password_ = std::move(password);
}

std::string AccClient::command_password() const {
  base::MutexLock g(mu_);
  return command_password_;
}

void AccClient::set_command_password(std::string password) {
  base::MutexLock g(mu_);
  command_password_ = std::move(password);
}

std::string AccClient::hint() const {
  base::MutexLock g(mu_);
  return hint_;
}

void AccClient::set_hint(std::string hint) {
  base::MutexLock g(mu_);
  hint_ = std::move(hint);
}

void AccClient::set_error(std::string error) {
  base::MutexLock g(mu_);
  error_ = std::move(error);
}

void AccClient::set_on_rejected(RejectedFn fn) {
  base::MutexLock g(mu_);
  on_rejected_ = std::move(fn);
}

AccClient::Target AccClient::target_() const {
  base::MutexLock g(mu_);
  return {host_, port_, addr_gen_};
}

void AccClient::set_not_listening_() {
  base::MutexLock g(mu_);
  if (connected_) return;
  // The text is made again only when the port or the hint has changed: while the game is away
  // this runs at every connection reset, a few times a second.
  if (not_listening_.empty() || not_listening_port_ != port_ || not_listening_hint_ != hint_) {
    not_listening_ = "ACC не слушает порт " + std::to_string(port_) +
                     ": не запущена, не в сессии (меню/список серверов) или Broadcasting "
                     "выключен. Зайди на сервер пилотом или зрителем либо открой повтор";
    if (!hint_.empty()) not_listening_ += " · " + hint_;
    not_listening_port_ = port_;
    not_listening_hint_ = hint_;
  }
  if (error_ != not_listening_) error_ = not_listening_;
}

// ---- Lifecycle ------------------------------------------------------------------------------

void AccClient::start() {
  base::MutexLock g(stop_mu_);
  if (stop_.load() || started_.exchange(true)) return;
  thread_ = std::thread([this] { run_(); });
}

void AccClient::stop() {
  base::MutexLock g(stop_mu_);
  // The unregistration leaves before the loop is told to end: on its way out the loop closes
  // the socket, and a send after that would be dropped without a word.
  const bool first = !stop_.load();
  if (first && connected()) send_encoded_(acc::encode_unregister(conn_id_.load()));
  stop_.store(true);
  { base::MutexLock p(pause_mu_); }
  pause_cv_.notify_all();
  // Joined unless stop() comes from a callback in acc-udp itself: the loop then ends at its
  // next pass and the destructor joins it.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void AccClient::pause_(double seconds) {
  base::MutexLock lock(pause_mu_);
  pause_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stop_.load(); });
}

// ---- Sending --------------------------------------------------------------------------------

void AccClient::send_(const std::string& bytes) {
  base::MutexLock g(sock_mu_);
  if (fd_ < 0 || peer_ip_ == 0) return;
  if (::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
      errno == ECONNREFUSED) {
    // The error of an earlier port-unreachable answer came out here rather than in the
    // receive loop; hand it on to the loop.
    refused_.store(true);
  }
}

void AccClient::send_encoded_(const base::Result<std::string>& bytes) {
  if (bytes) send_(*bytes);
}

base::Status AccClient::set_focus(std::optional<int> car, const std::string& cam_set,
                                  const std::string& cam) {
  std::optional<int64_t> index;
  if (car) index = *car;
  auto bytes = acc::encode_change_focus(conn_id_.load(), index, cam_set, cam);
  if (!bytes) return base::err(bytes.error());
  send_(*bytes);
  return base::ok();
}

base::Status AccClient::set_hud(const std::string& page) {
  auto bytes = acc::encode_change_hud_page(conn_id_.load(), page);
  if (!bytes) return base::err(bytes.error());
  send_(*bytes);
  return base::ok();
}

base::Status AccClient::instant_replay(double start_ms, double duration_ms, int car,
                                       const std::string& cam_set, const std::string& cam) {
  auto bytes =
      acc::encode_instant_replay(conn_id_.load(), start_ms, duration_ms, car, cam_set, cam);
  if (!bytes) return base::err(bytes.error());
  send_(*bytes);
  return base::ok();
}

void AccClient::request_entry_list() {
  last_entry_req_.store(clock_.now_mono());
  send_encoded_(acc::encode_request_entry_list(conn_id_.load()));
}

void AccClient::request_track_data() {
  send_encoded_(acc::encode_request_track_data(conn_id_.load()));
}

// ---- Socket ---------------------------------------------------------------------------------

void AccClient::new_socket_() {
  const Target target = target_();
  const Peer peer = peer_of(target.host, target.port);  // outside every lock
  std::string failure;
  int fd = make_socket(failure);
  if (fd >= 0) failure = aim(fd, peer.ip, peer.port);
  if (!failure.empty() && fd >= 0) {
    ::close(fd);  // an unaimed socket would send nowhere and take datagrams from anyone
    fd = -1;
  }
  int old;
  {
    base::MutexLock g(sock_mu_);
    old = fd_;
    fd_ = fd;
    if (old >= 0) ++sock_gen_;
    peer_ip_ = peer.ip;
    peer_port_ = peer.port;
    peer_gen_ = target.gen;
    sock_error_ = std::move(failure);
  }
  refused_.store(false);
  if (old >= 0) ::close(old);
}

void AccClient::follow_addr_() {
  uint64_t gen;
  {
    base::MutexLock g(mu_);
    gen = addr_gen_;
  }
  {
    base::MutexLock g(sock_mu_);
    if (gen == peer_gen_) return;  // every pass but one after set_addr
  }
  const Target target = target_();
  const Peer peer = peer_of(target.host, target.port);
  base::MutexLock g(sock_mu_);
  peer_ip_ = peer.ip;
  peer_port_ = peer.port;
  peer_gen_ = target.gen;
  if (peer_ip_ != 0) {
    sock_error_ = aim(fd_, peer_ip_, peer_port_);
  } else if (fd_ >= 0) {
    // Nowhere to send to: a fresh, unaimed socket so nothing from the old address arrives.
    ::close(fd_);
    ++sock_gen_;
    fd_ = make_socket(sock_error_);
  }
  if (!sock_error_.empty() && fd_ >= 0) {
    ::close(fd_);
    ++sock_gen_;
    fd_ = -1;
  }
}

// ---- Receive loop ---------------------------------------------------------------------------

// Each slot takes a whole datagram of up to RECEIVE_BUFFER bytes; the memory is touched only
// where datagrams land. The datagrams belong to the socket they came from: once that socket
// is closed the rest go with it, as they would have in the kernel's queue.
struct AccClient::Batch {
  std::unique_ptr<char[]> bytes{new char[BATCH_SLOTS * RECEIVE_BUFFER]};
  std::array<mmsghdr, BATCH_SLOTS> msgs{};
  std::array<iovec, BATCH_SLOTS> iov{};
  std::array<sockaddr_in, BATCH_SLOTS> from{};
  unsigned count = 0, next = 0;
  uint64_t gen = 0;  // sock_gen_ of the socket they came from

  Batch() {
    for (unsigned i = 0; i < BATCH_SLOTS; ++i) {
      iov[i] = {bytes.get() + static_cast<std::size_t>(i) * RECEIVE_BUFFER, RECEIVE_BUFFER};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
    }
  }
  bool empty() const { return next >= count; }
  // What the socket holds, without waiting; the count, or -1 with errno set (EAGAIN: none).
  int receive(int fd, uint64_t socket_gen) {
    for (auto& m : msgs) {
      m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
      m.msg_hdr.msg_flags = 0;
      m.msg_len = 0;
    }
    count = next = 0;
    gen = socket_gen;
    const int n = ::recvmmsg(fd, msgs.data(), BATCH_SLOTS, MSG_DONTWAIT, nullptr);
    if (n > 0) count = static_cast<unsigned>(n);
    return n;
  }
};

void AccClient::run_() {
  base::set_thread_name("acc-udp");
  loop_ = Loop{};
  loop_.batch = std::make_unique<Batch>();
  try {
    new_socket_();
  } catch (const std::exception& e) {
    log_(std::string("ACC: ") + e.what());
  }
  while (!stop_.load()) {
    try {
      pass_();
    } catch (const std::exception& e) {
      // A failing handler must not end the registration; the datagram is lost.
      log_input_(std::string("ACC: ошибка обработки: ") + e.what());
    }
  }
  base::MutexLock g(sock_mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void AccClient::pass_() {
  const double now = clock_.now_mono();
  follow_addr_();
  bool is_connected;
  double rx;
  {
    base::MutexLock g(mu_);
    is_connected = connected_;
    rx = last_rx_;
  }
  watch_registration_(now, is_connected);
  if (is_connected && now - rx > SILENCE_S) {
    drop_silent_connection_(now);
    is_connected = false;
  }
  const bool registered = !is_connected && register_if_due_(now);
  receive_(registered);
}

void AccClient::watch_registration_(double now, bool is_connected) {
  if (is_connected || loop_.port_closed) {
    loop_.silent_since.reset();
    return;
  }
  if (!loop_.silent_since || now - *loop_.silent_since <= SILENT_AFTER_S) return;
  bool changed = false;
  {
    base::MutexLock g(mu_);
    if (error_.empty() || error_ == SILENCE_TEXT) {
      error_ = SILENT;
      changed = true;
    }
  }
  if (changed) log_("ACC: порт открыт, но игра не отвечает на подключение");
}

void AccClient::drop_silent_connection_(double now) {
  {
    base::MutexLock g(mu_);
    connected_ = false;
    error_ = SILENCE_TEXT;
  }
  known_.clear();
  quiet_ = rt_seen_ ? 0 : quiet_ + 1;
  const double wait =
      quiet_ == 0 ? 0.0 : std::min(QUIET_MAX_S, QUIET_S * std::pow(2.0, quiet_ - 1));
  retry_at_ = now + wait;
  const int silence_s = static_cast<int>(SILENCE_S);
  if (quiet_ <= 1) {
    std::string line = "ACC: нет данных " + std::to_string(silence_s) + " с — переподключаюсь";
    if (quiet_ == 1) line += " через " + std::to_string(static_cast<int>(wait)) + " с";
    log_(line);
  } else if (quiet_ == 2) {
    log_("ACC: принимает подключение, но не шлёт данные — повторяю реже, до раза в 30 с");
  }
  send_encoded_(acc::encode_unregister(conn_id_.load()));
  if (handler_) handler_->on_disconnect();
}

bool AccClient::register_if_due_(double now) {
  const double spacing = loop_.port_closed ? RESET_RETRY_S : RETRY_S;
  if (!retry_now_ && !(now >= retry_at_ && now - loop_.last_try > spacing)) return false;
  if (loop_.last_try != 0.0 && !loop_.port_closed) new_socket_();
  loop_.last_try = now;
  loop_.port_closed = false;
  retry_now_ = false;
  std::string password, command_password;
  {
    base::MutexLock g(mu_);
    password = password_;
    command_password = command_password_;
  }
  bool registered = false;
  auto bytes = acc::encode_register(name_, password, update_ms_, command_password);
  if (bytes) {
    last_encode_error_.reset();
    send_(*bytes);
    registered = true;
  } else if (last_encode_error_ != bytes.error()) {
    last_encode_error_ = bytes.error();
    log_("ACC: регистрация не отправлена: " + bytes.error());
  }
  if (!loop_.silent_since) loop_.silent_since = now;
  return registered;
}

void AccClient::receive_(bool registered) {
  int fd;
  uint32_t peer_ip;
  uint16_t peer_port;
  uint64_t sock_gen;
  std::string sock_error;
  {
    base::MutexLock g(sock_mu_);
    fd = fd_;
    peer_ip = peer_ip_;
    peer_port = peer_port_;
    sock_gen = sock_gen_;
    sock_error = sock_error_;
  }
  Batch& batch = *loop_.batch;
  if (batch.gen != sock_gen) batch.count = batch.next = 0;  // their socket is gone
  if (!sock_error.empty()) {
    // No usable socket: the status says why; the next registration attempt makes a new one.
    if (!connected()) set_error(sock_error);
    if (sock_error != sock_error_shown_) log_("ACC: " + sock_error);
    sock_error_shown_ = sock_error;
    pause_(ERROR_PAUSE_S);
    return;
  }
  if (!sock_error_shown_.empty()) {
    {
      base::MutexLock g(mu_);
      if (error_ == sock_error_shown_) error_.clear();
    }
    sock_error_shown_.clear();
  }
  if (fd < 0 || peer_ip == 0) {
    socket_failed_();  // no socket, or the host has no IPv4 address
    return;
  }
  if (refused_.exchange(false)) {
    port_refused_();
    return;
  }
  if (batch.empty() && !fill_batch_(fd, sock_gen, registered)) return;
  take_datagram_(peer_ip, peer_port);
}

void AccClient::socket_failed_() {
  set_not_listening_();
  pause_(ERROR_PAUSE_S);
}

void AccClient::port_refused_() {
  loop_.port_closed = true;
  set_not_listening_();
}

bool AccClient::fill_batch_(int fd, uint64_t sock_gen, bool registered) {
  // After a pass that took a datagram, those already queued are taken at once, up to a
  // batch in one call, and handed out one a pass; the wait comes only when none is. While the
  // game sends, a burst of car updates costs one call per batch; while it is silent, a pass
  // costs the wait alone. So too right after a registration: while the port does not listen,
  // on loopback the kernel has the refusal by the time the send returns, so it costs no wait.
  Batch& batch = *loop_.batch;
  int got = -1;
  errno = EAGAIN;
  if (took_datagram_ || registered) got = batch.receive(fd, sock_gen);
  took_datagram_ = false;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, RECEIVE_TIMEOUT_MS);
    if (ready == 0) return false;  // time-out
    if (ready < 0) {
      if (errno != EINTR) socket_failed_();
      return false;
    }
    got = batch.receive(fd, sock_gen);
  }
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    if (errno == ECONNREFUSED) {
      port_refused_();
    } else {
      socket_failed_();
    }
    return false;
  }
  return got != 0;
}

void AccClient::take_datagram_(uint32_t peer_ip, uint16_t peer_port) {
  took_datagram_ = true;
  Batch& batch = *loop_.batch;
  const unsigned slot = batch.next++;
  const sockaddr_in& from = batch.from[slot];
  const auto n = static_cast<std::size_t>(batch.msgs[slot].msg_len);
  const char* const data = static_cast<const char*>(batch.iov[slot].iov_base);
  if (from.sin_family != AF_INET || from.sin_addr.s_addr != peer_ip || from.sin_port != peer_port) {
    return;  // not the game
  }
  if (stop_.load()) return;
  const double at = clock_.now_mono();
  {
    base::MutexLock g(mu_);
    last_rx_ = at;
    if (error_ == SILENT) error_.clear();
  }
  loop_.silent_since.reset();
  handle_(std::string_view(data, n), at);
}

void AccClient::handle_(std::string_view datagram, double now) {
  if (datagram.empty()) return;
  switch (static_cast<uint8_t>(datagram[0])) {
    case acc::REGISTRATION_RESULT:
      handle_registration_(datagram);
      return;
    case acc::REALTIME_UPDATE: {
      rt_seen_ = true;
      quiet_ = 0;
      auto rec = acc::decode_realtime_update(datagram);
      if (rec && handler_) handler_->on_realtime(*rec);
      return;
    }
    case acc::REALTIME_CAR_UPDATE: {
      rt_seen_ = true;
      quiet_ = 0;
      auto rec = acc::decode_realtime_car_update(datagram);
      if (!rec) return;
      const auto drivers = static_cast<std::size_t>(rec->driver_count);
      auto it = known_.find(rec->idx);
      if ((it == known_.end() || it->second != drivers) &&
          now - last_entry_req_.load() > ENTRY_LIST_GAP_S) {
        request_entry_list();
      }
      if (handler_) handler_->on_car(*rec);
      return;
    }
    case acc::ENTRY_LIST: {
      auto cars = acc::decode_entry_list(datagram);
      if (!cars) return;
      known_.clear();
      if (handler_) handler_->on_entry_list(*cars);
      return;
    }
    case acc::ENTRY_LIST_CAR: {
      auto rec = acc::decode_entry_list_car(datagram);
      if (!rec) return;
      known_[rec->idx] = rec->drivers.size();
      if (handler_) handler_->on_entry_car(*rec);
      return;
    }
    case acc::TRACK_DATA: {
      auto rec = acc::decode_track_data(datagram);
      if (rec && handler_) handler_->on_track(*rec);
      return;
    }
    case acc::BROADCASTING_EVENT: {
      auto rec = acc::decode_broadcasting_event(datagram);
      if (rec && handler_) handler_->on_event(*rec);
      return;
    }
    default:
      return;
  }
}

void AccClient::handle_registration_(std::string_view datagram) {
  auto res = acc::decode_registration_result(datagram);
  if (!res) return;
  const std::string id = std::to_string(res->conn_id);
  if (connected()) {
    if (res->accepted) {
      conn_id_.store(res->conn_id);
      base::MutexLock g(mu_);
      readonly_ = !res->writable;
    }
    log_input_("ACC: повторный ответ на регистрацию id=" + id +
               " ok=" + base::py::bool_str(res->accepted));
    return;
  }
  conn_id_.store(res->conn_id);
  bool ro;
  {
    base::MutexLock g(mu_);
    readonly_ = !res->writable;
    ro = readonly_;
  }
  if (res->accepted) {
    log_input_("ACC: подключено id=" + id + " readonly=" + base::py::bool_str(ro));
    last_reject_.clear();
    {
      base::MutexLock g(mu_);
      connected_ = true;
      error_.clear();
      hint_.clear();
    }
    rt_seen_ = false;
    request_entry_list();
    request_track_data();
    if (handler_) handler_->on_connect(ro);
    return;
  }
  if (res->error != last_reject_) {
    log_input_("ACC отклонила регистрацию: " + res->error);
    last_reject_ = res->error;
  }
  RejectedFn on_rejected;
  {
    base::MutexLock g(mu_);
    connected_ = false;
    error_ = res->error.empty() ? std::string(REFUSED_TEXT) : res->error;
    on_rejected = on_rejected_;
  }
  if (on_rejected) {
    const auto text = on_rejected(res->error);
    if (text && !text->empty()) {
      set_error(*text);
    } else {
      retry_now_ = true;
    }
  }
}

}  // namespace overlay
