#pragma once
// A race model fed end to end: the fake ACC plays a race over loopback UDP, the real ACC client
// decodes it and the game multiplexer puts it on air, with the model as the client's owner.
// Real time, so tests wait with eventually(). The model is used under its own lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/random.h"
#include "overlay/game/acc.h"
#include "overlay/game/acc_client.h"
#include "overlay/game/game.h"
#include "overlay/race/state.h"
#include "tools/lib/fake_acc.h"

namespace kvtest {

// Polls pred every 10 ms until it holds; false once timeout_s have passed without.
template <typename Pred>
bool eventually(Pred pred, double timeout_s = 20.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct AccRig {
  // The model starts with page settings ui and seed for its random source; the fake plays race
  // at speedup, and the client registers as client_name with updates every 50 ms.
  AccRig(overlay::Record ui, tools::fake_acc::Race race, double speedup,
         const std::string& client_name, uint64_t seed)
      : rng(seed), st(std::move(ui), nullptr, base::SystemClock::instance(), rng) {
    acc.play(std::move(race), speedup);
    game = std::make_unique<overlay::GameClient>(
        "acc",
        std::map<std::string, overlay::GameClient::Factory>{
            {"acc",
             [this, client_name](overlay::GameHandler& gate) {
               return std::make_shared<overlay::AccClient>("127.0.0.1", acc.port(), "", "",
                                                           client_name, 50, &gate);
             }}},
        &st, base::no_log());
    st.set_client(game.get());
    game->start();
  }
  ~AccRig() {
    st.stop();  // no delayed camera call may reach the multiplexer once it is gone
    game->stop();
  }
  AccRig(const AccRig&) = delete;
  AccRig& operator=(const AccRig&) = delete;

  tools::FakeAcc acc;
  base::SeededRandom rng;
  overlay::State st;
  std::unique_ptr<overlay::GameClient> game;
};

}  // namespace kvtest
