#pragma once
// FakeLmu: a stand-in for LMU's local WebUI, an HTTP/1.1 keep-alive server on 127.0.0.1, for
// tests and for the fake-lmu program.
//
// It answers the WebUI's GET routes (sessionInfo, standings, focus, activeCamera,
// getAllVehicles, trackmap) with the JSON values it is given, takes the PUT focus commands
// (a car command moves the focus it reports), and records every request with its method,
// path, headers and the TCP connection it came on (connections are numbered from 1 in the
// order they were accepted). Knobs: a status per path (404 for "not LMU"), raw bytes for a
// route, a byte-order mark before every body, closing every idle keep-alive connection at
// once, and a timeline that replaces values at given seconds after start (a scripted race).
//
// Thread-safety: every member is safe to call from any thread. One thread, "fake-lmu", runs
// the server; stop() (also the destructor) closes every connection and joins it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tools {

class FakeLmu {
 public:
  using Json = nlohmann::ordered_json;

  struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int conn = 0;       // the TCP connection, 1 for the first accepted
    double at_s = 0.0;  // seconds since start()
    std::string header(const std::string& name) const;  // "" when absent
  };

  // The route names of set(): "sessionInfo", "standings", "focus", "activeCamera",
  // "getAllVehicles", "trackmap".
  static const std::vector<std::string>& routes();

  // `script`: an object with any of the route names as keys (their values are the answers),
  // and "timeline": a list of objects {"at": seconds, <route>: value, ...} applied once the
  // time has come. Routes without a value answer 404.
  explicit FakeLmu(Json script = Json::object());
  ~FakeLmu();
  FakeLmu(const FakeLmu&) = delete;
  FakeLmu& operator=(const FakeLmu&) = delete;

  // Binds 127.0.0.1:port (0 for a free port) and starts serving.
  base::Status start(uint16_t port = 0);
  uint16_t port() const;
  void stop();

  // Replaces the answer of one route.
  void set(const std::string& route, Json value);
  // Answers these bytes on one route, as they are, in place of its value (a body too large to
  // make again for every request, or one that is not JSON).
  void set_raw(const std::string& route, std::string body);
  // Answers this status (and an empty body) on a path ("/rest/watch/sessionInfo"); 0 undoes.
  void set_status(const std::string& path, int status);
  // Puts a UTF-8 byte-order mark before every body.
  void set_bom(bool on);
  // Closes every keep-alive connection, without a word, once it waits for its next request
  // (at once when it does; after the reply it is writing otherwise).
  void close_idle();

  std::vector<Request> requests() const;
  void clear_requests();
  // Connections accepted so far.
  int connections() const;

  // A small race at a made-up circuit: four cars of three classes, moving while it runs.
  static Json demo();
  // The bytes of a standings answer of `cars` rows, slots 0.. in order, each with a driver's
  // name, a class, a position and a place on the lap: a grid far larger than any real one.
  static std::string grid(std::size_t cars);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools
