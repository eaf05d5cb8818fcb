#pragma once
// FakeAcc: a stand-in for ACC's broadcasting listener over real UDP on 127.0.0.1, for tests
// and for the fake-acc program.
//
// It answers REGISTER as configured (accept with write access, read-only, refuse, refuse the
// first N, or answer nothing), records every datagram it receives with its source port,
// answers REQUEST_ENTRY_LIST and REQUEST_TRACK_DATA from its script, and streams a realtime
// update and one car update per car to every registered client at an interval; a Race
// script moves the cars along the lap. Messages can also be sent on demand.
//
// The fake writes and reads the wire format with code of its own, on purpose independent of
// overlay/acc, so that a shared mistake cannot hide.
//
// Thread-safety: every member is safe to call from any thread. One thread, "fake-acc", serves
// the socket and the stream; stop() (also the destructor) joins it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tools {

namespace fake_acc {

using Json = nlohmann::ordered_json;

// One lap. ms / a split of nullopt go on the wire as ACC's "no time" (2147483647).
struct Lap {
  std::optional<int32_t> ms;
  int car = 0;
  int driver = 0;
  std::vector<std::optional<int32_t>> splits;
  bool invalid = false;
  bool valid_for_best = true;
  bool out = false;
  bool in = false;
};

// The session as a whole (message 2).
struct Realtime {
  int event = 0;
  int session = 0;
  int type = 10;  // race
  int phase = 5;  // session running
  float session_time = 0;
  float session_end_time = 20 * 60 * 1000;
  int32_t focused = 0;
  std::string cam_set = "Drivable";
  std::string cam = "Chase";
  std::string hud = "Basic HUD";
  bool replay = false;
  float replay_time = 0;
  float replay_remaining = 0;
  float time_of_day = 14 * 3600;
  int ambient = 22;
  int track_temp = 30;
  int clouds = 1;  // tenths, as on the wire
  int rain = 0;
  int wetness = 0;
  Lap best;
};

// One car (message 3). location: 0 "", 1 track, 2 pit, 3 pit entry, 4 pit exit.
struct Car {
  int idx = 0;
  int driver_idx = 0;
  int driver_count = 1;
  int gear = 3;  // -1 reverse, 0 neutral, 1.. forward (sent as gear + 2)
  float x = 0, y = 0, yaw = 0;
  int location = 1;
  int kmh = 0;
  int pos = 1, cup_pos = 1, track_pos = 1;
  float spline = 0;
  int laps = 0;
  int32_t delta = 0;
  Lap best, last, cur;
};

struct Driver {
  std::string first, last, short_name;
  int category = 2;  // 0 bronze, 1 silver, 2 gold, 3 platinum, 255 none
  int nat = 0;
};

// One entry (message 6).
struct Entry {
  int idx = 0;
  int model = 0;
  std::string team;
  int32_t number = 0;
  int cup = 0;
  int driver_idx = 0;
  int nat = 0;
  std::vector<Driver> drivers;
};

// Track data (message 5).
struct Track {
  std::string name = "monza";
  int32_t id = 0;
  int32_t meters = 5793;
  std::vector<std::pair<std::string, std::vector<std::string>>> cameras = {
      {"Drivable", {"Chase", "FarChase", "Bonnet", "Cockpit"}},
      {"set1", {"CameraPit1", "Camera1", "Camera2"}},
      {"Helicam", {"Helicam"}},
  };
  std::vector<std::string> hud = {"Blank", "Basic HUD", "Help", "TimeTable", "Broadcasting"};
};

// A broadcasting event (message 7). type: 0 none, 1 green, 2 over, 3 penalty, 4 accident,
// 5 lap, 6 best session, 7 best personal.
struct Event {
  int type = 5;
  std::string msg;
  int32_t time_ms = 0;
  int32_t car = 0;
};

// The same structures from JSON shaped like the client's records (keys as the records carry
// them: "loc" as its label, "gear" as the gear, "clouds" as a fraction, a lap's "type" as
// "out"/"in"/"lap", null times). Missing keys keep the defaults above.
Lap lap_from_json(const Json& j);
Realtime realtime_from_json(const Json& j);
Car car_from_json(const Json& j);
Entry entry_from_json(const Json& j);
Track track_from_json(const Json& j);
Event event_from_json(const Json& j);

// The wire bytes of each message, written by the fake's own writer.
std::string encode_registration_result(int32_t conn_id, bool accepted, bool writable,
                                       const std::string& error);
std::string encode_realtime(const Realtime& r);
std::string encode_car(const Car& c);
std::string encode_entry_list(int32_t conn_id, const std::vector<int>& cars);
std::string encode_track(int32_t conn_id, const Track& t);
std::string encode_entry(const Entry& e);
std::string encode_event(const Event& e);

// The fields of a REGISTER datagram, read by the fake's own reader; nullopt when malformed.
struct Registration {
  int version = 0;
  std::string name;
  std::string password;
  int32_t interval_ms = 0;
  std::string command_password;
};
std::optional<Registration> parse_register(const std::string& datagram);
// The i32 connection id after the type byte of UNREGISTER and the requests; nullopt when short.
std::optional<int32_t> parse_conn_id(const std::string& datagram);

// A scripted race: cars going round at steady speeds, counting laps at the line, with lap
// times, bests and positions, one car that makes a pit stop, and a session clock that runs
// down to the end of the session (phase 6 "session over" when it reaches 0). Deterministic:
// it only moves when step() is called with simulated seconds.
class Race {
 public:
  struct Options {
    int cars = 3;
    int first_idx = 1;      // car index of the first car; the others follow
    double track_m = 5793;  // lap length
    std::string track_name = "monza";
    double kmh = 180;            // speed of the first car
    double kmh_step = 2;         // each next car this much slower
    double gap_m = 30;           // start gap between cars, metres
    std::vector<double> gaps_m;  // start gap before each next car; gap_m where none is given
    int pit_car = -1;            // position in the grid (0-based) of the car that pits;
                                 // -1 = the last car, -2 = none
    int pit_lap = 1;             // it enters the pit lane at the end of this lap
    double pit_stop_s = 5;       // standing time in the box
    double pit_kmh = 60;         // pit-lane speed
    double session_s = 20 * 60;  // race length (sessionEndTime at the start)
    int session_type = 10;
  };

  Race();
  explicit Race(Options options);

  // Advances the race by dt simulated seconds. Lap completions queue "lap" events (and
  // "best_session" events for a new session best).
  void step(double dt_s);

  Realtime realtime() const;
  std::vector<Car> cars() const;
  std::vector<Entry> entries() const;
  Track track() const;
  // Events raised since the last call.
  std::vector<Event> take_events();
  const Options& options() const { return options_; }
  double session_time_s() const { return t_; }

 private:
  struct Runner {
    Entry entry;
    double kmh;    // own racing speed
    double dist;   // metres since the start (may start negative: behind the line)
    double speed;  // current speed, km/h
    int location = 1;
    double lap_start_s = 0;  // session time when the current lap began
    double stop_left_s = 0;  // remaining standing time in the box
    bool stopped_done = false;
    bool pits = false;
    Lap best, last;
  };

  int laps_of(const Runner& r) const;
  void advance(Runner& r, double dt);

  Options options_;
  std::vector<Runner> runners_;
  double t_ = 0;  // session time, seconds
  Lap best_;      // session best lap
  std::vector<Event> events_;
};

}  // namespace fake_acc

class FakeAcc {
 public:
  // How REGISTER is answered.
  enum class Answer { accept, readonly, refuse };

  // One datagram as it arrived.
  struct Datagram {
    uint8_t type = 0;
    std::string bytes;
    int src_port = 0;
  };

  // Binds 127.0.0.1:port (0 = a free port) and starts serving. Throws std::runtime_error
  // when the port cannot be bound.
  explicit FakeAcc(int port = 0);
  ~FakeAcc();
  FakeAcc(const FakeAcc&) = delete;
  FakeAcc& operator=(const FakeAcc&) = delete;

  int port() const { return port_; }
  // Stops serving and closes the port (a client then meets a closed port). Idempotent.
  void stop();

  // ---- Registration answers (default: accept with write access, ids from 1).
  void accept(int32_t first_id = 1);
  void accept_readonly(int32_t first_id = 1);
  void refuse(std::string message);
  // Refuses the next n registrations with message, then answers as configured.
  void refuse_first(int n, std::string message = "");
  // A registration whose connection password differs is refused with message.
  void require_password(std::string password, std::string message = "Wrong password");
  // Silent: no answer to anything and no stream (the port stays open).
  void set_silent(bool silent);
  // Streaming: realtime and car updates every interval to every registered client.
  void set_streaming(bool on);
  // Interval of the stream; 0 (default) = the interval of the last REGISTER.
  void set_interval_ms(int ms);

  // ---- Script.
  void set_track(fake_acc::Track track);
  void set_entries(std::vector<fake_acc::Entry> entries);
  // The session and cars streamed while no race is playing.
  void set_session(fake_acc::Realtime session);
  void set_cars(std::vector<fake_acc::Car> cars);
  // Plays a race: each tick while a client is registered advances it by the interval times
  // speedup and streams its session, its cars and its events; its entries and track answer
  // the requests. CHANGE_FOCUS and CHANGE_HUD_PAGE show in the following realtime updates
  // (also without a race).
  void play(fake_acc::Race race, double speedup = 1.0);

  // ---- On demand, to every registered client (true when there was one).
  bool send_realtime(const fake_acc::Realtime& r);
  bool send_realtime(const fake_acc::Json& record);
  bool send_car(const fake_acc::Car& c);
  bool send_car(const fake_acc::Json& record);
  bool send_event(const fake_acc::Event& e);
  bool send_event(const fake_acc::Json& record);
  bool send_entry_list();  // ENTRY_LIST and one ENTRY_LIST_CAR per entry
  bool send_track();
  bool send_raw(const std::string& bytes);
  // To a given local port, registered or not.
  void send_to(int port, const std::string& bytes);

  // ---- What arrived.
  std::vector<Datagram> received() const;
  std::size_t count(uint8_t type) const;
  void clear_received();
  // Waits until pred holds over the datagrams received so far, at most timeout_s.
  bool wait_for(const std::function<bool(const std::vector<Datagram>&)>& pred,
                double timeout_s = 10.0) const;
  // Waits until at least n datagrams of the type have arrived.
  bool wait_count(uint8_t type, std::size_t n, double timeout_s = 10.0) const;
  // Source ports of the registered clients.
  std::vector<int> clients() const;
  // Called in the fake's thread for every datagram received (set before traffic starts).
  void set_on_received(std::function<void(const Datagram&)> fn);

 private:
  struct Client {
    int port;
    int32_t conn_id;
  };

  void run_();
  void handle_(const std::string& bytes, int src_port);
  void tick_();
  void send_locked_(int port, const std::string& bytes);  // requires mu_
  bool broadcast_(const std::string& bytes);
  void answer_entries_locked_(int port, int32_t conn_id);  // requires mu_
  double interval_s_locked_() const;                       // requires mu_

  int fd_ = -1;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;                // signalled on every datagram received
  Answer answer_ = Answer::accept;                    // guarded by mu_
  int32_t next_id_ = 1;                               // guarded by mu_
  std::string refuse_message_;                        // guarded by mu_
  int refuse_left_ = 0;                               // guarded by mu_
  std::string refuse_first_message_;                  // guarded by mu_
  std::optional<std::string> password_;               // guarded by mu_
  std::string password_message_;                      // guarded by mu_
  bool silent_ = false;                               // guarded by mu_
  bool streaming_ = true;                             // guarded by mu_
  int interval_ms_ = 0;                               // guarded by mu_
  int registered_interval_ms_ = 100;                  // guarded by mu_
  fake_acc::Track track_;                             // guarded by mu_
  std::vector<fake_acc::Entry> entries_;              // guarded by mu_
  fake_acc::Realtime session_;                        // guarded by mu_
  std::vector<fake_acc::Car> cars_;                   // guarded by mu_
  std::optional<fake_acc::Race> race_;                // guarded by mu_
  double speedup_ = 1.0;                              // guarded by mu_
  std::vector<Client> clients_;                       // guarded by mu_
  std::vector<Datagram> received_;                    // guarded by mu_
  std::function<void(const Datagram&)> on_received_;  // guarded by mu_
  bool closed_ = false;                               // guarded by mu_

  std::atomic<bool> stop_{false};
  std::mutex stop_mu_;
  std::thread thread_;
};

}  // namespace tools
