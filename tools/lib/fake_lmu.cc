/*
 * Serves canned JSON over HTTP on the loopback address from one background thread and records each
 * request it answers. Setters and the request handler share the state in Impl under one mutex; the
 * map of live connections belongs to the io thread, so stop() and close_idle() post their work
 * there. Each connection loops through read() and handle(), which asks Impl::answer() for a status
 * and body. Due timeline entries are applied there first, then a forced status, the PUT focus
 * command, raw bytes and stored values are tried in that order.
 */
#include "tools/lib/fake_lmu.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/thread.h"

namespace tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Maps a request path to the route name under which values and raw bodies are stored. answer()
// looks up GET paths here, and a path that is not a key gets 404.
const std::map<std::string, std::string>& route_paths() {
  static const std::map<std::string, std::string> paths = {
      {"/rest/watch/sessionInfo", "sessionInfo"},
      {"/rest/watch/standings", "standings"},
      {"/rest/watch/focus", "focus"},
      {"/rest/watch/activeCamera", "activeCamera"},
      {"/rest/sessions/getAllVehicles", "getAllVehicles"},
      {"/rest/watch/trackmap", "trackmap"},
  };
  return paths;
}

// The point at `fraction` (0..1) of the closed polyline of the waypoints' x and z, measured
// along its length; none when it has fewer than two points.
std::optional<std::pair<double, double>> point_on_outline(const nlohmann::ordered_json& points,
                                                          double fraction) {
  // Works by walking the edges and subtracting their lengths. On a square of side 10, fraction 0.5
  // leaves 20 of 40 to go: the first edge uses up 10, the second the other 10, so the result is
  // the third corner.
  std::vector<std::pair<double, double>> p;
  if (!points.is_array()) return std::nullopt;
  for (const auto& w : points)
    if (w.is_object()) p.emplace_back(w.value("x", 0.0), w.value("z", 0.0));
  if (p.size() < 2) return std::nullopt;
  auto seg = [&](size_t i) {
    const auto& [ax, az] = p[i];
    // The modulo joins the last point back to the first, which closes the outline.
    const auto& [bx, bz] = p[(i + 1) % p.size()];
    return std::hypot(bx - ax, bz - az);
  };
  double total = 0;
  for (size_t i = 0; i < p.size(); ++i) total += seg(i);
  double left = std::clamp(fraction, 0.0, 1.0) * total;
  for (size_t i = 0; i < p.size(); ++i) {
    const double len = seg(i);
    // The last edge is taken whatever is left, because rounding in the subtractions can leave
    // slightly more than its length.
    if (left <= len || i + 1 == p.size()) {
      // Two equal neighbouring points make an edge of length 0, which must not be divided by; the
      // cap at 1 keeps the point on the edge.
      const double t = len > 0 ? std::min(left / len, 1.0) : 0.0;
      const auto& [ax, az] = p[i];
      const auto& [bx, bz] = p[(i + 1) % p.size()];
      return std::make_pair(ax + (bx - ax) * t, az + (bz - az) * t);
    }
    left -= len;
  }
  return p.front();
}

// The steady clock keeps timeline and race times from jumping when the system time is changed.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Header names compare without regard to case; when a name was sent twice, the first value is
// returned.
std::string FakeLmu::Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return "";
}

const std::vector<std::string>& FakeLmu::routes() {
  static const std::vector<std::string> names = {"sessionInfo",  "standings",      "focus",
                                                 "activeCamera", "getAllVehicles", "trackmap"};
  return names;
}

// The state behind the public class. The setters run on the caller's thread and answer() on the io
// thread, so what both touch is guarded by mu.
struct FakeLmu::Impl {
  class Session;

  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  uint16_t port = 0;
  // Set again in start() before the thread exists, so the io thread can read it without the lock.
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();

  mutable std::mutex mu;
  Json values = Json::object();            // guarded by mu
  Json timeline = Json::array();           // guarded by mu; entries not yet applied
  bool running_race = false;               // guarded by mu
  std::map<std::string, int> status;       // guarded by mu
  std::map<std::string, std::string> raw;  // guarded by mu; route -> body answered as it is
  bool bom = false;                        // guarded by mu
  std::vector<Request> requests;           // guarded by mu
  int connections = 0;                     // guarded by mu

  // io thread only.
  std::map<int, std::weak_ptr<Session>> sessions;

  void accept();
  // The answer to one request (status, body); records it.
  std::pair<int, std::string> answer(const bhttp::request<bhttp::string_body>& req, int conn);
};

// One TCP connection. The map in Impl holds only weak pointers; the handler of the pending read or
// write holds the shared one, so a session lives exactly as long as it has an operation in flight.
class FakeLmu::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& impl, tcp::socket socket, int id)
      : impl_(impl), socket_(std::move(socket)), id_(id) {}

  void read() {
    // Reaching the next read means the reply is out, so close_idle() may close the socket at once
    // from here on.
    busy_ = false;
    // The parser needs an empty message for each request. buf_ is kept, since it may already hold
    // the first bytes of the following one.
    req_ = {};
    bhttp::async_read(socket_, buf_, req_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->handle();
                      });
  }
  bool busy() const { return busy_; }
  // Closes the connection once the reply in progress is written.
  void close_after_reply() { close_after_ = true; }
  // Errors are ignored, so closing twice does no harm. That happens when stop() closes a session:
  // its pending operation then fails and its handler calls close() again.
  void close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  void handle() {
    busy_ = true;
    // Runs on the io thread and takes mu inside, so the lock is free again before the write
    // starts.
    auto [code, body] = impl_.answer(req_, id_);
    res_ = {};
    // The version comes before keep_alive(), which picks the Connection header according to it.
    res_.version(11);
    res_.result(static_cast<bhttp::status>(code));
    res_.set(bhttp::field::server, "fake-lmu");
    if (!body.empty()) res_.set(bhttp::field::content_type, "application/json");
    res_.body() = std::move(body);
    res_.keep_alive(req_.keep_alive());
    // Must follow the body, since it derives Content-Length from it.
    res_.prepare_payload();
    // The write refers to res_ until it completes, which is why the response is a member and not a
    // local.
    bhttp::async_write(socket_, res_,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec || !self->res_.keep_alive() || self->close_after_)
                           return self->close();
                         self->read();
                       });
  }

  Impl& impl_;
  tcp::socket socket_;
  const int id_;
  beast::flat_buffer buf_;
  bhttp::request<bhttp::string_body> req_;
  bhttp::response<bhttp::string_body> res_;
  bool busy_ = false;
  // Set by close_idle() while a reply is being written and looked at by the write handler, which
  // then closes instead of reading on.
  bool close_after_ = false;
};

void FakeLmu::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // Closing the acceptor in stop() ends up here; not accepting again is what lets the io context
    // run out of work.
    if (ec) return;
    int id;
    {
      std::lock_guard<std::mutex> g(mu);
      id = ++connections;
    }
    auto s = std::make_shared<Session>(*this, std::move(socket), id);
    // read() is what keeps the session alive after this handler, as the map entry alone would let
    // it go.
    sessions[id] = s;
    s->read();
    accept();
  });
}

std::pair<int, std::string> FakeLmu::Impl::answer(const bhttp::request<bhttp::string_body>& req,
                                                  int conn) {
  const double now = seconds_since(t0);
  std::string target(req.target());
  // The query is cut off, so statuses and routes match on the bare path.
  const std::string path = target.substr(0, target.find('?'));
  Request r;
  r.method = std::string(req.method_string());
  r.path = path;
  for (const auto& f : req)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.conn = conn;
  r.at_s = now;

  std::lock_guard<std::mutex> g(mu);
  // Recorded before any decision, so requests that get 404, 405 or a forced status are listed too.
  requests.push_back(std::move(r));
  // The timeline entries whose time has come.
  while (!timeline.empty() && timeline.front().value("at", 0.0) <= now) {
    for (const auto& [k, v] : timeline.front().items()) {
      // Entries are applied when a request arrives, not by a timer. With entries at 5 and 10 and
      // the first request at 12 s, both are applied in order and the later one wins where they
      // name the same route.
      if (k != "at") values[k] = v;
    }
    // An applied entry is dropped, so it cannot overwrite a value that set() stores afterwards.
    timeline.erase(timeline.begin());
  }
  // A forced status wins over everything below, so a PUT to such a path does not move the focus
  // either.
  if (auto it = status.find(path); it != status.end()) return {it->second, ""};

  const std::string prefix = "/rest/watch/focus/";
  if (req.method() == bhttp::verb::put) {
    if (path.rfind(prefix, 0) != 0) return {404, ""};
    const std::string arg = path.substr(prefix.size());
    // A PUT to /rest/watch/focus/12 makes the focus route answer 12. An argument that is empty or
    // not all digits is still answered 200 but leaves the focus alone, and std::stoi never sees
    // it.
    if (!arg.empty() && std::all_of(arg.begin(), arg.end(), ::isdigit))
      values["focus"] = std::stoi(arg);
    return {200, ""};
  }
  if (req.method() != bhttp::verb::get) return {405, ""};
  auto route = route_paths().find(path);
  if (route == route_paths().end()) return {404, ""};
  // Raw bytes come before the stored value, so the route answers even without a value and a
  // running race does not change them.
  if (auto it = raw.find(route->second); it != raw.end()) {
    return {200, bom ? "\xEF\xBB\xBF" + it->second : it->second};
  }
  if (!values.contains(route->second)) return {404, ""};
  // The race is worked out on a copy. Stored values stay at their starting point, and each answer
  // is computed from them and the time elapsed, so polling more often does not speed the cars up.
  Json v = values[route->second];
  // A running race: the clock and the cars move with the time since start.
  if (running_race && (route->second == "sessionInfo" || route->second == "standings")) {
    const Json& info = values.contains("sessionInfo") ? values["sessionInfo"] : Json::object();
    const double length = info.value("lapDistance", 0.0);
    if (route->second == "sessionInfo" && v.is_object()) {
      v["currentEventTime"] = v.value("currentEventTime", 0.0) + now;
    } else if (v.is_array() && length > 0) {
      // Points into values and stays valid because mu is held to the end of the function.
      const Json* outline = nullptr;
      if (values.contains("trackmap") && values["trackmap"].is_object() &&
          values["trackmap"].contains("waypoints"))
        outline = &values["trackmap"]["waypoints"];
      for (auto& row : v) {
        // Rows without a velocity are answered unchanged.
        if (!row.is_object() || !row.contains("carVelocity")) continue;
        const double speed = row["carVelocity"].value("velocity", 0.0);
        // With a lap of 5000, a car starting at 900 with speed 70 has d = 7900 after 100 s, which
        // gives lapDistance 2900 and one more completed lap.
        const double d = row.value("lapDistance", 0.0) + speed * now;
        row["lapDistance"] = std::fmod(d, length);
        row["lapsCompleted"] = row.value("lapsCompleted", 0) + static_cast<int>(d / length);
        // A car that reports a position drives round the track's outline.
        if (outline != nullptr && row.contains("carPosition")) {
          if (auto at = point_on_outline(*outline, std::fmod(d, length) / length))
            row["carPosition"] = {{"x", at->first}, {"y", 0.0}, {"z", at->second}};
        }
      }
    }
  }
  std::string body = v.dump();
  if (bom) body = "\xEF\xBB\xBF" + body;
  return {200, body};
}

// A script that is not an object leaves each route without a value. Keys other than "run" and a
// "timeline" list are stored as route values without a check of the name.
FakeLmu::FakeLmu(Json script) : impl_(std::make_unique<Impl>()) {
  if (!script.is_object()) return;
  for (const auto& [k, v] : script.items()) {
    if (k == "timeline" && v.is_array()) {
      impl_->timeline = v;
      // answer() looks only at the front entry, so the list must be in time order. The sort is
      // stable, so entries with the same time apply in the order written.
      std::stable_sort(
          impl_->timeline.begin(), impl_->timeline.end(),
          [](const Json& a, const Json& b) { return a.value("at", 0.0) < b.value("at", 0.0); });
    } else if (k == "run") {
      impl_->running_race = v.is_boolean() && v.get<bool>();
    } else {
      impl_->values[k] = v;
    }
  }
}

FakeLmu::~FakeLmu() { stop(); }

base::Status FakeLmu::start(uint16_t port) {
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec holds the first failure. The address
  // option has to be set before bind to have an effect.
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return base::err("fake-lmu: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                     ec.message());
  // Read back from the socket because port 0 lets the system choose.
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->t0 = std::chrono::steady_clock::now();
  // Queued before the thread starts: run() returns as soon as there is no work, so without a
  // pending accept the thread would end at once.
  impl_->accept();
  impl_->thread = std::thread([this] {
    base::set_thread_name("fake-lmu");
    impl_->io.run();
  });
  return base::ok();
}

uint16_t FakeLmu::port() const { return impl_->port; }

void FakeLmu::stop() {
  // Makes a stop without a start, or a second stop, do nothing; the destructor relies on that.
  if (!impl_->thread.joinable()) return;
  // The acceptor and sessions are touched only on the io thread. Closing them fails the pending
  // operations, no handler starts a new one, and run() returns so that join() can finish.
  asio::post(impl_->io, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& [id, weak] : impl_->sessions) {
      if (auto s = weak.lock()) s->close();
    }
    impl_->sessions.clear();
  });
  impl_->thread.join();
}

void FakeLmu::set(const std::string& route, Json value) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->values[route] = std::move(value);
}

void FakeLmu::set_raw(const std::string& route, std::string body) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Raw bytes take precedence in answer(), so a later set() on the same route stays hidden behind
  // them.
  impl_->raw[route] = std::move(body);
}

void FakeLmu::set_status(const std::string& path, int status) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (status == 0) {
    impl_->status.erase(path);
  } else {
    impl_->status[path] = status;
  }
}

void FakeLmu::set_bom(bool on) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->bom = on;
}

// Waits for the io thread to finish the sweep, so it must not be called on that thread.
void FakeLmu::close_idle() {
  if (!impl_->thread.joinable()) return;
  std::promise<void> done;
  asio::post(impl_->io, [this, &done] {
    for (auto it = impl_->sessions.begin(); it != impl_->sessions.end();) {
      auto s = it->second.lock();
      if (!s) {
        // The session has already ended; its leftover entry is cleared on this occasion.
        it = impl_->sessions.erase(it);
        continue;
      }
      if (s->busy()) {
        s->close_after_reply();
      } else {
        s->close();
      }
      ++it;
    }
    done.set_value();
  });
  // The posted handler uses the local promise by reference, so the function may not return before
  // it is set.
  done.get_future().wait();
}

std::vector<FakeLmu::Request> FakeLmu::requests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->requests;
}

void FakeLmu::clear_requests() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->requests.clear();
}

int FakeLmu::connections() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->connections;
}

FakeLmu::Json FakeLmu::demo() {
  // Fills one row; the lap times and gaps are derived from the position. Position 3, for instance,
  // gets a best lap of 103 and is 3.0 behind the leader.
  auto car = [](int slot, int pos, const char* name, const char* vehicle, const char* file,
                const char* team, const char* cls, const char* number, double dist, double speed) {
    return Json{{"slotID", slot},
                {"position", pos},
                {"driverName", name},
                {"vehicleName", vehicle},
                {"vehicleFilename", file},
                {"fullTeamName", team},
                {"carClass", cls},
                {"carNumber", number},
                {"pitState", "NONE"},
                {"inGarageStall", false},
                {"pitting", false},
                {"lapsCompleted", 0},
                {"finishStatus", "FSTAT_NONE"},
                {"carVelocity", {{"velocity", speed}, {"x", 0.0}, {"y", 0.0}, {"z", speed}}},
                {"carPosition", {{"x", 0.0}, {"y", 0.0}, {"z", 0.0}}},
                {"qualification", pos},
                {"lapDistance", dist},
                {"bestLapTime", 100.0 + pos},
                {"bestLapSectorTime1", 30.0 + pos / 3.0},
                {"bestLapSectorTime2", 65.0 + pos / 2.0},
                {"lastLapTime", 101.0 + pos},
                {"lastSectorTime1", 30.5},
                {"lastSectorTime2", 66.0},
                {"timeIntoLap", 10.0},
                {"currentSectorTime1", 0.0},
                {"currentSectorTime2", 0.0},
                {"timeBehindLeader", pos == 1 ? 0.0 : 1.5 * (pos - 1)},
                {"timeBehindNext", pos == 1 ? 0.0 : 1.5},
                {"lapsBehindLeader", 0},
                {"lapsBehindNext", 0},
                {"pitstops", 0},
                {"penalties", 0},
                {"hasFocus", pos == 1}};
  };
  // An ellipse of 64 points with half-axes 400 and 250. The first point is not repeated, as
  // point_on_outline() closes the loop itself.
  Json outline = Json::array();
  for (int i = 0; i < 64; ++i) {
    const double a = 2 * M_PI * i / 64;
    outline.push_back({{"x", 400 * std::cos(a)}, {"z", 250 * std::sin(a)}, {"type", 0}});
  }
  return Json{
      {"run", true},
      {"sessionInfo",
       {{"trackName", "Circuit de Test"},
        {"session", "RACE1"},
        {"currentEventTime", 60.0},
        {"endEventTime", 3600.0},
        {"gamePhase", 5},
        {"maximumLaps", 2147483647},
        {"lapDistance", 5000.0},
        {"ambientTemp", 21.4},
        {"trackTemp", 30.6},
        {"darkCloud", 0.1},
        {"raining", 0.0},
        {"averagePathWetness", 0.0}}},
      {"standings",
       Json::array(
           // Team names as long as the game's own entries give them.
           {car(0, 1, "Anna Berg", "Ferrari 499P", "499P_50", "Ferrari AF Corse", "Hyper", "#50",
                900, 70),
            car(1, 2, "Jean Pierre Dupont", "Toyota GR010", "GR010_7",
                "Toyota Gazoo Racing World Endurance Championship Team", "Hyper", "7", 850, 69.5),
            car(2, 3, "Ivan Petrov", "Oreca 07", "ORECA_22", "United Autosports", "LMP2", "22", 600,
                66),
            car(3, 4, "Marco Rossi", "Porsche 911 GT3 R", "992_92",
                "Manthey EMA Porsche 911 GT3 R Team", "GT3", "92A", 300, 62)})},
      {"focus", 0},
      {"activeCamera", 4},
      {"getAllVehicles", Json::array({{{"vehFile", "499P_50.VEH"},
                                       {"manufacturer", "Ferrari"},
                                       {"fullPathTree", "Hypercar, Ferrari 499P"}}})},
      {"trackmap", {{"waypoints", outline}}},
  };
}

// Built as text rather than through Json, which spares making a tree of many rows. Positions run
// one ahead of slots, and the lap distance wraps: row 5001 gets 1.
std::string FakeLmu::grid(std::size_t cars) {
  std::string out = "[";
  // Only an estimate to save reallocations; longer rows still fit, as the string grows.
  out.reserve(cars * 120 + 2);
  for (std::size_t i = 0; i < cars; ++i) {
    if (i) out += ',';
    const std::string n = std::to_string(i);
    out += R"({"slotID":)" + n + R"(,"position":)" + std::to_string(i + 1) +
           R"(,"driverName":"Driver )" + n + R"(","carClass":"GT3","vehicleName":"Car )" + n +
           R"(","lapDistance":)" + std::to_string(i % 5000) + "}";
  }
  out += "]";
  return out;
}

}  // namespace tools
