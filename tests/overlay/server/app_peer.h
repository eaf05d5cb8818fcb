#pragma once
// The tests' one way into the parts an App builds (configuration, race model, game
// multiplexer, HTTP API) and into its ACC rejection recovery. The parts guard themselves, so
// any test thread may use what it hands out.

#include <optional>
#include <string>

#include "overlay/server/server.h"
#include "overlay/server/server_http.h"

namespace overlay {

class AppTestPeer {
 public:
  explicit AppTestPeer(App& app) : app_(app) {}

  ServerConfig& cfg() { return app_.cfg_; }
  State& state() { return *app_.state_; }
  GameClient& client() { return *app_.client_; }
  HttpApi& http() { return *app_.http_; }
  std::optional<std::string> on_rejected_(const std::string& err) { return app_.on_rejected_(err); }

 private:
  App& app_;
};

}  // namespace overlay
