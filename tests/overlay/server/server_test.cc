#include "overlay/server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/file.h"
#include "overlay/game/acc.h"
#include "overlay/game/acc_client.h"
#include "overlay/game/acc_settings.h"
#include "tests/overlay/game/shm_page.h"
#include "tests/overlay/server/app_env.h"
#include "tests/overlay/server/app_peer.h"
#include "tools/lib/loopback.h"

using overlay::App;
using overlay::AppOptions;
using overlay::AppTestPeer;
using overlay::Record;
namespace fs = std::filesystem;

namespace {

// A temporary App home; options() starts nothing outside it.
class AppEnv : public kvtest::AppHome {
 public:
  AppOptions options(overlay::Env env = {}, bool pilot = false) const {
    AppOptions o = app_options(std::move(env));
    o.pilot = pilot;
    return o;
  }
};

// A loopback UDP port held for the whole test and never read, for ACC clients that must not
// reach a game: no other test (no fake game of another test program run beside this one) can
// be given it while the test runs.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback UDP port");
    port_ = ntohs(a.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;

  int port() const { return port_; }
  std::string text() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

TEST(App, SetGameNeverStoresEnvironmentOverrides) {
  AppEnv env;
  DeadPort dead;
  App app(env.options({{"KV_ACC_PORT", dead.text()},
                       {"KV_LIVE_KEY", "live-secret-1"},
                       {"KV_GAME", "lmu"},
                       {"KV_LMU_HZ", "2.5"}}));
  // The first start wrote the defaults, not the overrides.
  Record first = env.config();
  EXPECT_EQ(first, overlay::DEFAULT_CONFIG);
  EXPECT_EQ(AppTestPeer(app).client().mode(), "lmu");
  EXPECT_EQ(AppTestPeer(app).cfg().fraction("lmu_hz"), 2.5);
  // Mode "lmu" skips ACC's settings check.
  EXPECT_EQ(env.log().find("broadcasting.json"), std::string::npos);

  ASSERT_TRUE(app.set_game("acc").ok());
  Record saved = env.config();
  EXPECT_EQ(saved["game"], "acc");
  EXPECT_EQ(saved["acc_port"], 9000);
  EXPECT_EQ(saved["live_key"], "");
  EXPECT_EQ(saved["lmu_hz"], 5);
  EXPECT_FALSE(saved.contains("_bc_file"));
  EXPECT_EQ(AppTestPeer(app).cfg().whole("acc_port"), dead.port());
  // The switch to ACC ran the settings check: no file, so a hint for the pages.
  EXPECT_EQ(app.bc_hint(), "Не нашёл " + env.bc_file().string() +
                               " — включите Broadcasting вручную (порт " + dead.text() + ")");
  EXPECT_EQ(AppTestPeer(app).cfg().text("_bc_file"), env.bc_file().string());
  EXPECT_NE(env.log().find(app.bc_hint()), std::string::npos);
  EXPECT_EQ(env.log().find("live-secret-1"), std::string::npos);
  EXPECT_NE(AppTestPeer(app).client().acc(), nullptr);
  AppTestPeer(app).client().stop();
}

TEST(App, SetGameRefusesOtherModesAndPilotMode) {
  AppEnv env;
  DeadPort dead;
  {
    App app(env.options({{"KV_ACC_PORT", dead.text()}, {"KV_GAME", "lmu"}}));
    for (Record bad : {Record("ACC"), Record("auto "), Record(5), Record()}) {
      base::Status st = app.set_game(bad);
      ASSERT_FALSE(st.ok()) << bad;
      EXPECT_EQ(st.error(), "неизвестная игра") << bad;
    }
    EXPECT_EQ(env.config()["game"], "auto");
    EXPECT_EQ(AppTestPeer(app).client().mode(), "lmu");
  }
  fs::remove(env.data() / "config.json");
  const std::string port = std::to_string(tools::loopback::free_port());
  App pilot(env.options({{"KV_ACC_PORT", dead.text()}, {"KV_HTTP_PORT", port}}, true));
  EXPECT_EQ(AppTestPeer(pilot).client().mode(), "acc");
  EXPECT_EQ(env.config()["http_port"], 8767);
  std::string before = *base::read_file(env.data() / "config.json");
  base::Status st = pilot.set_game("lmu");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "у HUD пилота — только ACC");
  EXPECT_EQ(*base::read_file(env.data() / "config.json"), before);
}

TEST(App, ConfigGameOutsideTheModesStartsInAuto) {
  AppEnv env;
  std::ofstream(env.data() / "config.json") << R"({"game": "LMU", "acc_port": 39871})";
  App app(env.options());
  EXPECT_EQ(AppTestPeer(app).client().mode(), "auto");
  EXPECT_EQ(AppTestPeer(app).state().ui(), overlay::DEFAULT_UI);
}

TEST(App, SecondPilotOnAPortLeavesQuietly) {
  AppEnv env;
  DeadPort dead;
  // Ports that nothing else holds: a fixed one may be another program's (or an outgoing
  // connection's) on a busy machine, and the start checks its port is free.
  const std::string port = std::to_string(tools::loopback::free_port());
  const std::string other_port = std::to_string(tools::loopback::free_port());
  App first(env.options({{"KV_ACC_PORT", dead.text()}, {"KV_HTTP_PORT", port}}, true));
  try {
    App second(env.options({{"KV_ACC_PORT", dead.text()}, {"KV_HTTP_PORT", port}}, true));
    FAIL() << "a second pilot server started";
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.code(), 0);
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_NE(env.log().find("Сервер пилота на порту " + port + " уже запущен — этот выходит"),
            std::string::npos);
  // Another port is another pilot.
  App other(env.options({{"KV_ACC_PORT", dead.text()}, {"KV_HTTP_PORT", other_port}}, true));
}

TEST(App, BadOverrideStopsTheStart) {
  AppEnv env;
  try {
    App app(env.options({{"KV_LMU_PORT", "webui"}}));
    FAIL() << "started with a bad override";
  } catch (const base::FatalError& e) {
    EXPECT_NE(e.code(), 0);
    EXPECT_NE(std::string(e.what()).find("KV_LMU_PORT"), std::string::npos);
  }
}

TEST(App, AdoptedAccSettingsAreKeptAndSecretsStayOutOfTheLog) {
  AppEnv env;
  env.write_bc({{"updListenerPort", 39875}, {"connectionPassword", "pw-adopted-1"}});
  App app(env.options());
  EXPECT_EQ(AppTestPeer(app).cfg().whole("acc_port"), 39875);
  EXPECT_EQ(AppTestPeer(app).cfg().text("acc_password"), "pw-adopted-1");
  EXPECT_EQ(AppTestPeer(app).cfg().text("command_password"), "");
  EXPECT_EQ(app.bc_hint(), "");
  EXPECT_NE(env.log().find("Broadcasting ACC уже настроен: порт 39875 — использую его настройки"),
            std::string::npos);
  ASSERT_TRUE(app.set_game("lmu").ok());
  Record saved = env.config();
  EXPECT_EQ(saved["acc_port"], 39875);
  EXPECT_EQ(saved["acc_password"], "pw-adopted-1");
  app.log("echo pw-adopted-1");
  EXPECT_EQ(env.log().find("pw-adopted-1"), std::string::npos);
  EXPECT_NE(env.log().find("echo ***"), std::string::npos);
}

TEST(App, RejectionRecovery) {
  AppEnv env;
  DeadPort first, second;  // where the client sends, before and after the file changes
  env.write_bc({{"updListenerPort", first.port()}, {"connectionPassword", "pw-1"}});
  App app(env.options({{"KV_GAME", "acc"}}));
  // Before any ACC client runs there is nothing to re-aim.
  EXPECT_EQ(AppTestPeer(app).on_rejected_("wrong password"), std::nullopt);

  AppTestPeer(app).client().start();
  auto acc = std::dynamic_pointer_cast<overlay::AccClient>(AppTestPeer(app).client().acc());
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->addr(), (std::pair<std::string, int>{"127.0.0.1", first.port()}));
  EXPECT_EQ(acc->password(), "pw-1");

  // The file holds what the client already uses: ACC still runs with older settings.
  EXPECT_EQ(AppTestPeer(app).on_rejected_("wrong password"), std::string(App::OLD_SETTINGS_TEXT));

  // The file changed: the client takes its settings and registers again at once.
  env.write_bc({{"updListenerPort", second.port()},
                {"connectionPassword", "pw-2"},
                {"commandPassword", "cmd-2"}});
  EXPECT_EQ(AppTestPeer(app).on_rejected_("wrong password"), std::nullopt);
  EXPECT_EQ(acc->addr(), (std::pair<std::string, int>{"127.0.0.1", second.port()}));
  EXPECT_EQ(acc->password(), "pw-2");
  EXPECT_EQ(acc->command_password(), "cmd-2");
  EXPECT_EQ(AppTestPeer(app).cfg().whole("acc_port"), second.port());
  EXPECT_EQ(AppTestPeer(app).cfg().text("acc_password"), "pw-2");
  EXPECT_NE(env.log().find("ACC: беру настройки из broadcasting.json (порт " + second.text() +
                           ") и подключаюсь заново"),
            std::string::npos);

  // No port in the file, one ACC cannot listen on, a password that is no text, or no file:
  // nothing changes.
  for (const Record& bad : {Record{{"updListenerPort", 0}, {"connectionPassword", "pw-2"}},
                            Record{{"updListenerPort", 70000}, {"connectionPassword", "pw-3"}},
                            Record{{"updListenerPort", "39878"}, {"connectionPassword", "pw-3"}},
                            Record{{"updListenerPort", 39878.5}, {"connectionPassword", "pw-3"}},
                            Record{{"updListenerPort", 39878}, {"connectionPassword", 1234}}}) {
    env.write_bc(bad);
    EXPECT_EQ(AppTestPeer(app).on_rejected_("wrong password"),
              App::no_settings_text("wrong password"))
        << bad.dump();
    EXPECT_EQ(acc->addr(), (std::pair<std::string, int>{"127.0.0.1", second.port()})) << bad.dump();
    EXPECT_EQ(acc->password(), "pw-2") << bad.dump();
    EXPECT_EQ(AppTestPeer(app).cfg().whole("acc_port"), second.port()) << bad.dump();
  }
  fs::remove(env.bc_file());
  EXPECT_EQ(App::no_settings_text("x"),
            "ACC отказала: x. Не нашёл настроек Broadcasting — проверь broadcasting.json");
  EXPECT_EQ(AppTestPeer(app).on_rejected_(""), App::no_settings_text(""));
  AppTestPeer(app).client().stop();
}

TEST(WeatherReader, ReadsTheGraphicsPageWhileTheGameIsOn) {
  kvtest::ShmPages pages;
  base::FakeClock clock;
  base::SeededRandom rng{1};
  overlay::State state(Record::object(), nullptr, clock, rng);
  overlay::WeatherReader wx(state, clock, base::no_log(), pages.prefix());
  EXPECT_EQ(wx.read(), Record::object());  // status 0: off
  ASSERT_FALSE(pages.set_all("graphics", {{"status", 2},
                                          {"rainIntensity", 1},
                                          {"rainIntensityIn10min", 3},
                                          {"rainIntensityIn30min", 5},
                                          {"trackGripStatus", 4}}));
  EXPECT_EQ(wx.read(), (Record{{"rain", {1, 3, 5}}, {"grip", 4}, {"t", clock.now_mono()}}));
  // A value outside its table, or a status outside STATUS, gives no weather.
  ASSERT_FALSE(pages.set("graphics", "trackGripStatus", 7));
  EXPECT_EQ(wx.read(), Record::object());
  ASSERT_FALSE(pages.set_all("graphics", {{"trackGripStatus", 1}, {"status", 9}}));
  EXPECT_EQ(wx.read(), Record::object());
}
