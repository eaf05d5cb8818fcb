// The bridge process: Out, Log, the own-car reader, the game client factories, the telemetry
// pass, the command loop and the shutdown.

#include "overlay/rc_bridge/rc_bridge.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "base/file.h"
#include "base/json_parse.h"
#include "base/platform/app_data.h"
#include "base/platform/signals.h"
#include "base/py.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "overlay/game/acc_settings.h"

namespace fs = std::filesystem;

namespace overlay::rc_bridge {

// ---- Out ------------------------------------------------------------------------------------

namespace {

bool all_finite(const Record& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (!all_finite(e)) return false;
  return true;
}

}  // namespace

base::Result<std::string> serialise(const Record& message) {
  if (!all_finite(message)) return base::err("сообщение с нечисловым значением");
  return message.dump(-1, ' ', true, Record::error_handler_t::replace);
}

Out::Out(WriteFn write, std::function<void()> on_broken)
    : write_(std::move(write)), on_broken_(std::move(on_broken)) {
  writer_ = std::thread([this] { writer_loop_(); });
}

Out::~Out() {
  {
    base::MutexLock g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

Out::WriteFn Out::fd_writer(int fd) {
  return [fd](const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
}

base::Status Out::send(const Record& message) { return queue_(message, true); }

base::Status Out::post(const Record& message) { return queue_(message, false); }

base::Status Out::queue_(const Record& message, bool wait) {
  auto line = serialise(message);
  if (!line) return base::err(line.error());
  base::MutexLock g(mu_);
  if (broken_ || closed_) return base::ok();
  if (wait) {
    // The frames wait for room rather than being dropped: a stalled parent holds the
    // telemetry thread back here, on the condition, never on a lock held across a write.
    while (queue_lines_.size() >= SEND_QUEUED && !broken_ && !closed_) cv_.wait(g);
    if (broken_ || closed_) return base::ok();
  } else if (queue_lines_.size() >= MAX_QUEUED) {
    return base::err("stdout не читается — сообщение не отправлено");
  }
  const uint64_t seq = ++queued_seq_;
  queue_lines_.emplace_back(seq, std::move(*line) + "\n");
  cv_.notify_all();
  if (wait)
    while (written_seq_ < seq && !broken_ && !closed_) cv_.wait(g);
  return base::ok();
}

void Out::writer_loop_() {
  base::set_thread_name("rc-out");
  base::MutexLock g(mu_);
  for (;;) {
    while (queue_lines_.empty() && !stop_) cv_.wait(g);
    if (queue_lines_.empty()) return;  // stop_
    auto [seq, bytes] = std::move(queue_lines_.front());
    queue_lines_.pop_front();
    cv_.notify_all();  // room for a waiting send
    if (broken_) {
      written_seq_ = seq;
      continue;
    }
    g.unlock();
    const bool ok = write_(bytes);
    // The callback runs before the stream is marked broken and the waiting sender is
    // released: in the bridge it ends the process, and lines queued meanwhile are dropped
    // below.
    if (!ok && on_broken_) on_broken_();
    g.lock();
    if (!ok) {
      broken_ = true;
      queue_lines_.clear();
    }
    written_seq_ = seq;
    cv_.notify_all();
  }
}

bool Out::broken() const {
  base::MutexLock g(mu_);
  return broken_;
}

void Out::close() {
  {
    base::MutexLock g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- Log ------------------------------------------------------------------------------------

fs::path default_log() {
  fs::path root;
  const char* appdata = std::getenv("APPDATA");
  if (appdata && *appdata) {
    root = appdata;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    root = home;
  } else {
    root = base::platform::app_data_root();
  }
  return root / NAME / "rc-bridge.log";
}

namespace {

// Moves a log file to <stem>.old.log, replacing an older one; false when it cannot.
bool move_aside(const fs::path& p) {
  fs::path old = p;
  old.replace_extension(".old.log");
  std::error_code ec;
  fs::rename(p, old, ec);
  return !ec;
}

}  // namespace

Log::Log(const std::string& path, bool echo) : echo_(echo) {
  if (path.empty() || path == "-") return;
  try {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && fs::file_size(p) > LOG_MAX && !move_aside(p)) return;
    // The file stays open from the first line on.
    path_ = p;
  } catch (const std::exception&) {
    path_.reset();
  }
}

Log::~Log() {
  base::MutexLock g(mu_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

void Log::prepare_() const {
  if (file_ && size_ > LOG_MAX) {
    std::fclose(file_);
    file_ = nullptr;
    // A file that cannot be moved aside starts again empty: the log never grows without end.
    if (!move_aside(*path_)) (void)base::write_file_in_place(*path_, "");
    size_ = 0;
  }
  if (!file_) {
    // Opened without waiting, and only as a regular file: a FIFO under the log's name would
    // otherwise hold this line (and the output lock behind it) until a reader came.
    if (auto fd = base::open_append(*path_)) {
      file_ = ::fdopen(fd->get(), "ab");
      if (file_) (void)fd->release();
    }
    size_ = 0;
    if (file_) {
      std::error_code ec;
      uintmax_t n = fs::file_size(*path_, ec);
      if (!ec) size_ = n;
    }
  }
}

void Log::operator()(const std::string& line) const {
  std::string text =
      base::format_local_time(base::SystemClock::instance().now_wall(), "%Y-%m-%d %H:%M:%S") + " " +
      line + "\n";
  base::MutexLock g(mu_);
  if (path_) {
    prepare_();
    if (file_) {
      // A line that cannot be written is lost; the size counts what was asked, so a file that
      // keeps failing is still moved aside in time.
      std::fwrite(text.data(), 1, text.size(), file_);
      std::fflush(file_);
      size_ += text.size();
    }
  }
  if (echo_) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

std::string quoted(const Record& value, size_t max_chars) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (base::json_deeper_than(value, base::MAX_JSON_DEPTH)) {
    // Serialising recurses once per level: a value deeper than any parsed input shows only
    // its kind.
    text = value.is_array() ? "[...]" : "{...}";
  } else {
    text = value.dump(-1, ' ', false, Record::error_handler_t::replace);
  }
  if (max_chars) text = base::utf8_cut(base::utf8_replace_invalid(text), max_chars);
  return Record(text).dump(-1, ' ', false, Record::error_handler_t::replace);
}

// ---- AccPlayer ------------------------------------------------------------------------------

AccPlayer::AccPlayer(base::Clock& clock, std::unique_ptr<shm::Reader> reader)
    : clock_(clock), reader_(std::move(reader)) {}

std::optional<int> AccPlayer::get() {
  base::MutexLock g(mu_);
  if (closed_) return std::nullopt;
  double now = clock_.now_mono();
  if (now < next_at_) return car_;
  next_at_ = now + 1.0;
  try {
    if (!reader_) reader_ = std::make_unique<shm::Reader>();
    auto page = reader_->graphics();
    car_.reset();
    if (page) {
      if (page->status == 0) reader_->close();
      if (page->status == 2 || page->status == 3) car_ = static_cast<int>(page->playerCarID);
    }
  } catch (const std::exception&) {
    car_.reset();
    if (reader_) reader_->close();
  }
  return car_;
}

void AccPlayer::close() {
  base::MutexLock g(mu_);
  closed_ = true;
  try {
    if (reader_) reader_->close();
  } catch (const std::exception&) {
  }
}

// ---- Bridge: construction and the game clients ----------------------------------------------

Bridge::Bridge(Args args, Out& out, std::unique_ptr<base::platform::InputSource> io,
               std::unique_ptr<AccPlayer> player, base::LogFn log)
    : args_(std::move(args)), out_(out) {
  if (!log) {
    std::string path = args_.log.empty() ? default_log().string() : args_.log;
    auto l = std::make_shared<Log>(path, !args_.ipc);
    log = [l](const std::string& line) { (*l)(line); };
  }
  log_ = std::move(log);
  Record ui = DEFAULT_UI;
  ui["director"] = false;
  ui["autoResults"] = false;
  state_ = std::make_unique<State>(
      std::move(ui), [](const Record&) { return base::ok(); }, base::SystemClock::instance(), rng_);
  std::map<std::string, GameClient::Factory> factories;
  factories["acc"] = [this](GameHandler& h) { return make_acc_(h); };
  factories["lmu"] = [this](GameHandler& h) { return make_lmu_(h); };
  client_ = std::make_unique<GameClient>(args_.game, std::move(factories), state_.get(), log_);
  state_->set_client(client_.get());
  if (!io) io = base::platform::make_input();
  // Push-to-talk messages never wait for a parent that stopped reading: the buttons' lock,
  // which the command loop needs, is held while they are handed over.
  buttons_ = std::make_unique<Buttons>(std::move(io), [this](const Record& m) {
    if (base::Status s = out_.post(m); !s) log_(s.error());
  });
  if (player) {
    acc_player_ = std::move(player);
  } else if (!args_.no_shm) {
    acc_player_ = std::make_unique<AccPlayer>(base::SystemClock::instance());
  }
}

Bridge::~Bridge() {
  shutdown(0, false);
  std::thread telemetry, input, signals;
  {
    base::MutexLock g(threads_mu_);
    telemetry = std::move(telemetry_);
    input = std::move(input_);
    signals = std::move(signals_);
  }
  if (telemetry.joinable()) telemetry.join();
  if (input.joinable()) input.join();
  if (signals.joinable()) signals.join();
  state_->stop();
}

AccSettings Bridge::acc_settings_() const {
  if (args_.acc_port != 0) return {args_.acc_port, args_.acc_password, ""};
  fs::path file = broadcasting_file();
  if (auto bc = read_broadcasting(file)) {
    auto port = bc->find("updListenerPort");
    std::optional<int64_t> p;
    if (port != bc->end()) {
      if (port->is_number_integer())
        p = port->get<int64_t>();
      else if (port->is_number_float() && std::isfinite(port->get<double>()) &&
               std::floor(port->get<double>()) == port->get<double>())
        p = static_cast<int64_t>(port->get<double>());
      else if (port->is_string()) {
        try {
          size_t used = 0;
          std::string s = port->get<std::string>();
          int64_t v = std::stoll(s, &used);
          if (used == s.size()) p = v;
        } catch (const std::exception&) {
        }
      }
    }
    if (p && *p > 0 && *p <= 65535) {
      std::string pw;
      if (auto it = bc->find("connectionPassword"); it != bc->end() && it->is_string()) pw = *it;
      return {static_cast<int>(*p), pw, ""};
    }
  }
  return {9000, "sandtrap",
          "Broadcasting в ACC не включён (" + file.string() +
              "): запусти один раз KORVELTA Broadcast или HUD и перезапусти ACC"};
}

std::shared_ptr<GameConnection> Bridge::make_acc_(GameHandler& handler) {
  AccSettings s = acc_settings_();
  auto acc = std::make_shared<ReadonlyAcc>("127.0.0.1", s.port, s.password, "", NAME,
                                           ACC_INTERVAL_MS, &handler, log_);
  acc->set_on_rejected([this](const std::string& err) { return on_rejected_(err); });
  acc->set_hint(s.hint);
  acc->set_error(s.hint);
  log_("ACC: Broadcasting порт " + std::to_string(s.port) + (s.hint.empty() ? "" : " — " + s.hint));
  return acc;
}

ReadonlyLmu::ReadonlyLmu(std::string host, int port, GameHandler* handler, base::LogFn log)
    : LmuClient(std::move(host), port, TELEMETRY_HZ, handler, std::move(log)) {
  detect_replay = true;
  only_get = LMU_GET;
}

void ReadonlyLmu::feed(const lmu::Info& info, const lmu::Standings& rows,
                       std::optional<int> focus) {
  std::set<int64_t> players;
  for (const auto& r : rows.rows) {
    if (!r.player.is_true() || !r.slot_id.is_integer()) continue;
    players.insert(r.slot_id.is_unsigned ? static_cast<int64_t>(r.slot_id.u()) : r.slot_id.i);
  }
  {
    base::MutexLock g(players_mu_);
    players_ = std::move(players);
  }
  LmuClient::feed(info, rows, focus);
}

std::set<int64_t> ReadonlyLmu::players() const {
  base::MutexLock g(players_mu_);
  return players_;
}

std::pair<std::string, int> lmu_address(const std::string& url) {
  std::string host = "127.0.0.1";
  int port = 6397;
  auto slashes = url.find("//");
  if (slashes == std::string::npos) return {host, port};
  std::string rest = url.substr(slashes + 2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string h = rest, p;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    h = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':')
      p = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    h = rest.substr(0, colon);
    p = rest.substr(colon + 1);
  }
  if (!h.empty()) host = h;
  // A port that is not a number keeps the default rather than failing the start.
  if (!p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), ::isdigit)) {
    int v = std::stoi(p);
    if (v > 0 && v <= 65535) port = v;
  }
  return {host, port};
}

std::string lmu_url_refusal(const std::string& url) {
  if (url.empty()) return "";
  const std::string lower = base::ascii_lower(url);
  const std::size_t host = lower.starts_with("http://") ? 7 : std::string::npos;
  if (host == std::string::npos || host == url.size() ||
      std::string_view("/?#:@").find(url[host]) != std::string_view::npos)
    return url + " — не адрес http://хост:порт";
  return "";
}

std::shared_ptr<GameConnection> Bridge::make_lmu_(GameHandler& handler) {
  auto [host, port] = lmu_address(args_.lmu_url);
  return std::make_shared<ReadonlyLmu>(host, port, &handler, log_);
}

std::shared_ptr<AccClient> Bridge::acc_client_() const {
  return std::dynamic_pointer_cast<AccClient>(client_->acc());
}

std::optional<std::string> Bridge::on_rejected_(const std::string& err) {
  auto acc = acc_client_();
  if (args_.acc_port != 0 || !acc) return "ACC отказала: " + err;
  AccSettings s = acc_settings_();
  if (!s.hint.empty()) return s.hint;
  if (s.port != acc->addr().second || s.password != acc->password()) {
    log_("ACC: беру настройки из broadcasting.json (порт " + std::to_string(s.port) +
         ") и подключаюсь заново");
    acc->set_addr(acc->addr().first, s.port);
    acc->set_password(s.password);
    return std::nullopt;
  }
  return "ACC отказала: " + err +
         ". ACC запущена со старыми настройками Broadcasting — перезапусти её";
}

void Bridge::reread_bc_(double now) {
  if (args_.acc_port != 0) return;
  auto acc = acc_client_();
  if (!acc || acc->connected() || now < bc_at_) return;
  bc_at_ = now + BC_REREAD_S;
  AccSettings s = acc_settings_();
  acc->set_hint(s.hint);
  if (s.hint.empty() && (s.port != acc->addr().second || s.password != acc->password())) {
    log_("ACC: broadcasting.json изменился — порт " + std::to_string(s.port));
    acc->set_addr(acc->addr().first, s.port);
    acc->set_password(s.password);
  }
}

// ---- Bridge: the telemetry pass -------------------------------------------------------------

Record Bridge::status_msg_(const Snapshot& snap) const {
  bool acc = false, lmu = false;
  for (const auto& [key, c] : client_->clients()) {
    if (key == "acc") acc = c->connected();
    if (key == "lmu") lmu = c->connected();
  }
  std::string message;
  if (snap.connected) {
    auto it = GameClient::NAMES.find(snap.game);
    message = (it != GameClient::NAMES.end() ? it->second : snap.game) + ": на связи";
    if (!snap.track.name.empty()) message += " · " + snap.track.name;
    if (snap.session.replay) message += " · повтор";
  } else {
    message = snap.error.empty() ? "Жду игру (ACC или LMU)" : snap.error;
  }
  return Record{{"type", "status"}, {"acc", acc}, {"lmu", lmu}, {"message", message}};
}

std::set<int64_t> Bridge::players_(const Snapshot& snap) {
  if (snap.game == "lmu") {
    auto clients = client_->clients();
    auto it = clients.find("lmu");
    if (it == clients.end()) return {};
    auto lmu = std::dynamic_pointer_cast<ReadonlyLmu>(it->second);
    return lmu ? lmu->players() : std::set<int64_t>{};
  }
  if (snap.game == "acc" && acc_player_)
    if (auto car = acc_player_->get()) return {*car};
  return {};
}

void Bridge::step(double now) {
  reread_bc_(now);
  Snapshot snap = state_->snapshot();
  Record st = status_msg_(snap);
  if (!status_ || *status_ != st) {
    // Game text never fails the serialiser (bad UTF-8 is replaced), so a status is stored as
    // sent only when the send went through.
    if (out_.send(st)) status_ = st;
  }
  if (!snap.connected) {
    maps_.reset();
    if (now - idle_at_ >= IDLE_S) {
      idle_at_ = now;
      (void)out_.send(frames_.idle());
    }
    return;
  }
  idle_at_ = -1e18;
  base::Status sent = out_.send(frames_.build(snap, players_(snap)));
  if (!sent) throw std::runtime_error(sent.error());
  if (auto m = maps_.poll(state_->track_map(), snap.game, now)) (void)out_.send(*m);
}

// ---- Bridge: threads, commands and shutdown -------------------------------------------------

bool Bridge::wait_stop_(double seconds) {
  base::MutexLock g(stop_mu_);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!stop_)
    if (stop_cv_.wait_until(g, until) == std::cv_status::timeout) break;
  return stop_;
}

void Bridge::telemetry_loop_() {
  base::set_thread_name("rc-telemetry");
  const double period = 1.0 / TELEMETRY_HZ;
  auto& clock = base::SystemClock::instance();
  for (;;) {
    double t0 = clock.now_mono();
    try {
      step(t0);
    } catch (const std::exception& e) {
      std::string text = e.what();
      if (text != err_) {
        err_ = text;
        log_("Кадр не собран: " + base::py::error_kind(e) + ": " + text);
      }
    }
    double rest = std::max(0.01, period - (clock.now_mono() - t0));
    if (wait_stop_(rest)) return;
  }
}

void Bridge::buttons_failed_(const std::exception& e) {
  // A failing source fails every poll: its text is logged once, not 100 times a second.
  std::string text = e.what();
  {
    base::MutexLock g(buttons_err_mu_);
    if (text == buttons_err_) return;
    buttons_err_ = text;
  }
  log_("Кнопки: " + base::py::error_kind(e) + ": " + text);
}

void Bridge::buttons_ok_() {
  base::MutexLock g(buttons_err_mu_);
  buttons_err_.clear();
}

void Bridge::input_loop_() {
  base::set_thread_name("rc-input");
  auto& clock = base::SystemClock::instance();
  for (;;) {
    double t0 = clock.now_mono();
    double nap = 0.05;
    if (buttons_->busy()) {
      try {
        buttons_->tick(t0);
        buttons_ok_();
      } catch (const std::exception& e) {
        buttons_failed_(e);
      }
      nap = std::max(0.001, 1.0 / INPUT_HZ - (clock.now_mono() - t0));
    }
    if (wait_stop_(nap)) return;
  }
}

bool Bridge::stopping_() {
  base::MutexLock g(stop_mu_);
  return stop_;
}

void Bridge::signal_loop_() {
  base::set_thread_name("rc-signals");
  while (!stopping_()) {
    if (base::platform::wait_stop_signal(0.2)) {
      log_("Сигнал остановки — выхожу");
      shutdown(0);
      return;
    }
  }
}

void Bridge::watch_signals() {
  base::MutexLock g(threads_mu_);
  if (signals_.joinable()) return;
  signals_ = std::thread([this] {
    signal_loop_();
    signals_ended_ = true;
  });
}

void Bridge::start() {
  log_("Старт: игра " + client_->mode() + ", pid " + std::to_string(::getpid()));
  client_->start();
  base::MutexLock g(threads_mu_);
  telemetry_ = std::thread([this] {
    telemetry_loop_();
    telemetry_ended_ = true;
  });
  input_ = std::thread([this] {
    input_loop_();
    input_ended_ = true;
  });
}

LineRead read_line(std::istream& in, std::string& line, size_t max) {
  line.clear();
  std::streambuf* sb = in.rdbuf();
  if (!sb) return LineRead::end;
  bool any = false, over = false;
  for (;;) {
    int c;
    try {
      c = sb->sbumpc();
    } catch (const std::exception&) {
      c = std::char_traits<char>::eof();  // a failed read ends the input
    }
    if (std::char_traits<char>::eq_int_type(c, std::char_traits<char>::eof())) {
      in.setstate(std::ios::eofbit);
      if (!any) return LineRead::end;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (over) continue;
    if (line.size() >= max) {
      // The rest of the line is read and dropped; what was kept goes too.
      over = true;
      std::string().swap(line);
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  return over ? LineRead::too_long : LineRead::line;
}

void Bridge::serve(std::istream& in) {
  std::string text;
  for (;;) {
    if (stopping_()) return;
    LineRead r = read_line(in, text);
    if (r == LineRead::end) {
      log_("stdin закрыт — выхожу");
      return;
    }
    if (r == LineRead::too_long) {
      log_("Строка stdin длиннее " + std::to_string(MAX_LINE) + " байт — пропущена");
      continue;
    }
    if (!line(text)) {
      log_("Команда quit — выхожу");
      return;
    }
  }
}

bool Bridge::line(std::string_view text) {
  // The parser keeps no stack of its own and refuses what nests deeper than the limit, so a
  // line of any depth is skipped like one that is not JSON.
  auto value = base::parse_json_limited(base::utf8_replace_invalid(text), base::MAX_JSON_DEPTH);
  if (!value || !value->is_object()) return true;
  try {
    return command(*value);
  } catch (const std::exception& e) {
    // No command may end the bridge.
    log_("Команда не выполнена: " + base::py::error_kind(e) + ": " + e.what());
    return true;
  }
}

bool Bridge::command(const Record& cmd) {
  auto it = cmd.find("cmd");
  std::string name = it != cmd.end() && it->is_string() ? it->get<std::string>() : "";
  if (it != cmd.end() && it->is_string() && name == "set_ptt") {
    Record code = cmd.value("code", Record());
    if (!code.is_null() && !parse_code(code))
      log_("set_ptt: непонятный код " + quoted(code, 40) + " — PTT снята");
    buttons_->set_ptt(code);
  } else if (name == "bind_start") {
    try {
      buttons_->bind_start(base::SystemClock::instance().now_mono());
      buttons_ok_();
    } catch (const std::exception& e) {
      // The binding runs on: rc-input takes what is held once the source reads again.
      buttons_failed_(e);
    }
  } else if (name == "bind_cancel") {
    buttons_->bind_cancel();
  } else if (name == "quit") {
    return false;
  } else {
    log_("Неизвестная команда: " + quoted(it != cmd.end() ? *it : Record(), 40));
  }
  return true;
}

void Bridge::shutdown(int code, bool exit) {
  {
    base::MutexLock g(stop_mu_);
    if (down_) {
      // A second request waits for the first: the process must not end before the
      // unregistration has left.
      while (!done_) stop_cv_.wait(g);
      return;
    }
    down_ = true;
    stop_ = true;
  }
  stop_cv_.notify_all();
  // Ending the process is bounded: a game client or loop stuck in a call that never returns
  // must not keep it alive after quit or a stop signal.
  std::optional<base::platform::ExitDeadline> deadline;
  if (exit) deadline.emplace(base::platform::STOP_GRACE_S, code);
  try {
    client_->stop();
  } catch (const std::exception&) {
  }
  if (acc_player_) acc_player_->close();
  if (exit) {
    // The short wait lets the loops see the stop flag; those that have returned are joined
    // before the process ends. One still inside (the caller itself, or a second shutdown
    // waiting on this one) is cut off by _exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread telemetry, input, signals;
    {
      base::MutexLock g(threads_mu_);
      if (telemetry_ended_) telemetry = std::move(telemetry_);
      if (input_ended_) input = std::move(input_);
      if (signals_ended_) signals = std::move(signals_);
    }
    if (telemetry.joinable()) telemetry.join();
    if (input.joinable()) input.join();
    if (signals.joinable()) signals.join();
    std::fflush(stderr);
    ::_exit(code);
  }
  {
    base::MutexLock g(stop_mu_);
    done_ = true;
  }
  stop_cv_.notify_all();
}

}  // namespace overlay::rc_bridge
