#include "overlay/game/game.h"

#include <algorithm>
#include <utility>

namespace overlay {

namespace {

const char* const UNKNOWN_GAME = "неизвестная игра";
const char* const AUTO_LABEL = "авто (LMU или ACC)";

bool is_mode(const std::string& mode) {
  return std::find(GameClient::MODES.begin(), GameClient::MODES.end(), mode) !=
         GameClient::MODES.end();
}

// Runs a function when the scope ends, however it ends.
template <typename F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <typename F>
OnExit(F) -> OnExit<F>;

}  // namespace

// The handler one client calls: every callback first asks the multiplexer whether this client
// may reach the race model, and only then goes on to the handler with the same arguments.
class GameClient::Gate : public GameHandler {
 public:
  Gate(GameClient& mux, std::string name) : mux_(mux), name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // Set once, right after the factory returns and before the gate is published.
  void set_client(std::shared_ptr<GameConnection> client) { client_ = std::move(client); }
  const std::shared_ptr<GameConnection>& client() const { return client_; }
  // Whether GameClient has stopped the client; guarded by the owner's life_mu_.
  bool stopped = false;

  void on_connect(bool readonly, const std::string& game) override {
    if (pass(Callback::on_connect)) mux_.state_->on_connect(readonly, game);
  }
  void on_disconnect() override {
    if (pass(Callback::on_disconnect)) mux_.state_->on_disconnect();
  }
  void on_realtime(const RealtimeUpdate& update) override {
    if (pass(Callback::on_realtime)) mux_.state_->on_realtime(update);
  }
  void on_entry_list(const std::vector<int>& cars) override {
    if (pass(Callback::on_entry_list)) mux_.state_->on_entry_list(cars);
  }
  void on_entry_car(const EntryListCar& entry) override {
    if (pass(Callback::on_entry_car)) mux_.state_->on_entry_car(entry);
  }
  void on_car(const RealtimeCarUpdate& update) override {
    if (pass(Callback::on_car)) mux_.state_->on_car(update);
  }
  // One decision for the whole poll.
  void on_cars(std::span<const RealtimeCarUpdate> updates) override {
    if (!updates.empty() && pass(Callback::on_car)) mux_.state_->on_cars(updates);
  }
  void on_track(const TrackData& track) override {
    if (pass(Callback::on_track)) mux_.state_->on_track(track);
  }
  void on_event(const BroadcastingEvent& event) override {
    if (pass(Callback::on_event)) mux_.state_->on_event(event);
  }
  void set_outline(const Outline& points) override {
    if (pass(Callback::set_outline)) mux_.state_->set_outline(points);
  }

 private:
  bool pass(Callback callback) { return mux_.claim_(*this, callback) && mux_.state_ != nullptr; }

  GameClient& mux_;
  const std::string name_;
  std::shared_ptr<GameConnection> client_;
};

GameClient::GameClient(const std::string& mode, std::map<std::string, Factory> factories,
                       GameHandler* state, base::LogFn log)
    : factories_(std::move(factories)),
      state_(state),
      log_(log ? std::move(log) : base::no_log()),
      mode_(is_mode(mode) ? mode : "auto") {}

GameClient::~GameClient() { stop(); }

std::string GameClient::label_(const std::string& key) {
  auto it = NAMES.find(key);
  return it == NAMES.end() ? key : it->second;
}

std::vector<std::string> GameClient::wanted_keys_() const {
  std::vector<std::string> keys;
  for (const char* key : {"lmu", "acc"}) {
    if (factories_.count(key) && (mode_ == "auto" || mode_ == key)) keys.emplace_back(key);
  }
  return keys;
}

std::shared_ptr<GameConnection> GameClient::client_of_(const std::string& key) const {
  auto it = gates_.find(key);
  return it == gates_.end() ? nullptr : it->second->client();
}

std::shared_ptr<GameConnection> GameClient::on_air_() const {
  base::MutexLock lock(mu_);
  return active_.empty() ? nullptr : client_of_(active_);
}

void GameClient::end_handover_() {
  {
    base::MutexLock lock(mu_);
    handing_over_.erase(
        std::find(handing_over_.begin(), handing_over_.end(), std::this_thread::get_id()));
  }
  handover_done_.notify_all();
}

void GameClient::spawn_wanted_() {
  std::vector<std::string> keys;
  {
    base::MutexLock lock(mu_);
    for (const auto& key : wanted_keys_()) {
      if (!gates_.count(key)) keys.push_back(key);
    }
  }
  // Only start, stop and set_mode change the set of gates, and they hold life_mu_: the
  // factories and start() run without mu_.
  std::vector<std::shared_ptr<Gate>> fresh;
  for (const auto& key : keys) {
    auto gate = std::make_shared<Gate>(*this, key);
    auto client = factories_.at(key)(*gate);
    if (!client) continue;
    gate->set_client(std::move(client));
    {
      base::MutexLock lock(mu_);
      gates_[key] = gate;
    }
    fresh.push_back(std::move(gate));
  }
  for (const auto& gate : fresh) gate->client()->start();
}

void GameClient::start() {
  base::MutexLock life(life_mu_);
  spawn_wanted_();
}

void GameClient::stop() {
  base::MutexLock life(life_mu_);
  std::vector<std::shared_ptr<Gate>> gates;
  {
    base::MutexLock lock(mu_);
    for (const auto& [key, gate] : gates_) gates.push_back(gate);
  }
  for (const auto& gate : gates) {
    if (gate->stopped) continue;
    gate->stopped = true;
    gate->client()->stop();
  }
}

base::Status GameClient::set_mode(const std::string& mode) {
  if (!is_mode(mode)) return base::err(UNKNOWN_GAME);
  base::MutexLock life(life_mu_);
  std::vector<std::shared_ptr<Gate>> removed;
  bool dropped = false;
  {
    base::MutexLock lock(mu_);
    if (mode == mode_) return base::ok();
    mode_ = mode;
    const auto wanted = wanted_keys_();
    for (auto it = gates_.begin(); it != gates_.end();) {
      if (std::find(wanted.begin(), wanted.end(), it->first) != wanted.end()) {
        ++it;
        continue;
      }
      if (it->first == active_) {
        active_.clear();
        dropped = true;
      }
      removed.push_back(std::move(it->second));
      it = gates_.erase(it);
    }
    // Keep the air closed until the handler has forgotten the dropped game, so that the data
    // of the next game is not wiped by the on_disconnect and empty on_track below.
    if (dropped) handing_over_.push_back(std::this_thread::get_id());
  }
  // Callbacks of the removed games that wait for the air give up before their threads are
  // joined below.
  handover_done_.notify_all();
  OnExit handover{[this, dropped] {
    if (dropped) end_handover_();
  }};

  // Stopping joins the client's threads: done without mu_ so that a callback waiting for it
  // ends. The gates go only after their clients have stopped.
  for (const auto& gate : removed) {
    if (!gate->stopped) {
      gate->stopped = true;
      gate->client()->stop();
    }
  }
  removed.clear();
  if (dropped && state_ != nullptr) {
    state_->on_disconnect();
    state_->on_track(TrackData{});
  }
  spawn_wanted_();
  log_("Игра: " + (mode == "auto" ? std::string(AUTO_LABEL) : label_(mode)));
  return base::ok();
}

bool GameClient::claim_(Gate& gate, Callback callback) {
  const std::string& key = gate.name();
  bool other = false;
  // The client on air is asked whether it is connected without mu_ held; the decision is
  // then taken again under mu_ with that answer, unless the game on air changed meanwhile.
  std::shared_ptr<GameConnection> idle;
  for (;;) {
    std::shared_ptr<GameConnection> current;
    {
      base::MutexLock lock(mu_);
      // While the handler forgets the old game, the game taking the air (or any game, when
      // none holds it) waits: its data must come after the handler's on_disconnect, not be
      // lost. The thread handing over never waits for itself.
      for (;;) {
        auto it = gates_.find(key);
        if (it == gates_.end() || it->second.get() != &gate) return false;  // removed or replaced
        const bool outgoing = !active_.empty() && active_ != key;
        const bool mine = std::find(handing_over_.begin(), handing_over_.end(),
                                    std::this_thread::get_id()) != handing_over_.end();
        if (handing_over_.empty() || outgoing || mine) break;
        handover_done_.wait(lock);
      }
      if (active_ == key) {
        if (callback == Callback::on_disconnect) active_.clear();
        return true;
      }
      // Here only the game going off the air while the handler forgets it can meet a
      // handover: it stays off.
      if (callback == Callback::on_disconnect || !handing_over_.empty()) return false;
      if (!active_.empty()) current = client_of_(active_);
      if (!current || current == idle) {
        other = !active_.empty();
        active_ = key;
        if (other) handing_over_.push_back(std::this_thread::get_id());
        break;
      }
    }
    if (current->connected()) return false;
    idle = std::move(current);
  }
  OnExit handover{[this, other] {
    if (other) end_handover_();
  }};

  if (other && state_ != nullptr) state_->on_disconnect();
  const auto& client = gate.client();
  if (client->can_resync()) {
    client->resync();
  } else if (callback != Callback::on_connect) {
    // A client taking the air with on_connect has just asked for both itself.
    client->request_entry_list();
    client->request_track_data();
  }
  log_("В эфире: " + label_(key));
  return true;
}

std::shared_ptr<GameConnection> GameClient::acc() const {
  base::MutexLock lock(mu_);
  return client_of_("acc");
}

std::string GameClient::game() const {
  std::string active, mode;
  std::shared_ptr<GameConnection> lmu;
  {
    base::MutexLock lock(mu_);
    active = active_;
    mode = mode_;
    lmu = client_of_("lmu");
  }
  if (!active.empty()) return active;
  if (mode != "auto") return mode;
  if (lmu && lmu->alive()) return "lmu";
  return "acc";
}

std::string GameClient::mode() const {
  base::MutexLock lock(mu_);
  return mode_;
}

GameClient::Clients GameClient::clients() const {
  base::MutexLock lock(mu_);
  Clients out;
  for (const auto& [key, gate] : gates_) out.emplace(key, gate->client());
  return out;
}

std::string GameClient::active() const {
  base::MutexLock lock(mu_);
  return active_;
}

bool GameClient::connected() const {
  auto client = on_air_();
  return client && client->connected();
}

bool GameClient::readonly() const {
  auto client = on_air_();
  return client && client->readonly();
}

double GameClient::last_rx() const {
  auto client = on_air_();
  return client ? client->last_rx() : 0.0;
}

// The client on air speaks for itself; outside "auto" the client of the mode does (none yet:
// no error). In "auto" with no game on air: the LMU client's error while its WebUI answers,
// else a text that says what is awaited.
std::string GameClient::error() const {
  std::shared_ptr<GameConnection> found, lmu, acc;
  bool automatic;
  {
    base::MutexLock lock(mu_);
    automatic = mode_ == "auto";
    if (!active_.empty()) {
      found = client_of_(active_);
    } else if (!automatic) {
      found = client_of_(mode_);
    }
    lmu = client_of_("lmu");
    acc = client_of_("acc");
  }
  if (found) return found->error();
  if (!automatic) return "";
  if (lmu && lmu->alive()) return lmu->error();
  std::string acc_error = acc ? acc->error() : "";
  if (acc_error.empty()) acc_error = "нет связи";
  return "Жду игру. ACC: " + acc_error + " · LMU: не запущена";
}

void GameClient::log(const std::string& line) const { log_(line); }

base::Status GameClient::set_focus(std::optional<int> car, const std::string& cam_set,
                                   const std::string& cam) {
  auto client = on_air_();
  return client ? client->set_focus(car, cam_set, cam) : base::ok();
}

base::Status GameClient::set_hud(const std::string& page) {
  auto client = on_air_();
  return client ? client->set_hud(page) : base::ok();
}

base::Status GameClient::instant_replay(double start_ms, double duration_ms, int car,
                                        const std::string& cam_set, const std::string& cam) {
  auto client = on_air_();
  return client ? client->instant_replay(start_ms, duration_ms, car, cam_set, cam) : base::ok();
}

void GameClient::request_entry_list() {
  if (auto client = on_air_()) client->request_entry_list();
}

void GameClient::request_track_data() {
  if (auto client = on_air_()) client->request_track_data();
}

}  // namespace overlay
