// korvelta-server with the fake community site: site pilots in the standings rows, avatars,
// the live push with the site's flag, race-direction penalties and the results image, each
// game's roster cache across a restart with the site down; and in pilot mode the cars around
// the driver and the own shared-memory penalty.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/http_harness.h"
#include "tests/overlay/game/shm_page.h"
#include "tools/lib/fake_acc.h"
#include "tools/lib/fake_site.h"

namespace {

namespace fs = std::filesystem;
using kvhttp::Env;
using kvhttp::Json;
using tools::FakeAcc;
using tools::fake_acc::Race;
using tools::fake_site::FakeSite;

}  // namespace

TEST(SiteE2E, SitePilotsPushPenaltiesAndResultsImage) {
  Race race;
  const auto entry = race.entries().at(0);
  const auto& drv = entry.drivers.at(0);
  FakeSite site;
  site.start();
  const std::string avatar = site.add_avatar("7.png", "\x89PNG avatar", "image/png");
  site.set_roster({{"pilots",
                    {{{"id", 7},
                      {"first", drv.first},
                      {"last", drv.last},
                      {"elo", 1612},
                      {"rank", "A"},
                      {"avatar", avatar}}}},
                   {"entries", {{{"number", entry.number}, {"drivers", {7}}}}},
                   {"event", nullptr}});
  site.set_flag({{"flag", "fcy"}, {"next", nullptr}, {"server_time", nullptr}});
  FakeAcc acc;
  acc.play(race, 1.0);
  kvhttp::Server server(kvhttp::Env{{"KV_GAME", "acc"},
                                    {"KV_ACC_HOST", "127.0.0.1"},
                                    {"KV_ACC_PORT", std::to_string(acc.port())},
                                    {"KV_UPDATE_MS", "50"},
                                    {"KV_KORVELTA_URL", site.base_url()},
                                    {"KV_LIVE_KEY", "live-fake-1"}});
  ASSERT_TRUE(server.up()) << server.child().err();
  Json d;
  const auto state = [&] {
    d = server.get("/api/state").json();
    return d.is_object() ? d : Json(nullptr);
  };
  ASSERT_TRUE(
      kvhttp::wait_until([&] { return kvhttp::car_row(state(), entry.idx)["kv"].is_object(); }, 30))
      << server.child().out();
  EXPECT_EQ(kvhttp::car_row(d, entry.idx)["kv"]["elo"], 1612);
  EXPECT_EQ(kvhttp::car_row(d, entry.idx)["kv"]["avatar"], "/avatar/7");
  // The roster reaches the model before its copy reaches the disk (an fsync later).
  EXPECT_TRUE(kvhttp::wait_until(
      [&] { return fs::exists(server.env().data() / "cache" / "pilots.json"); }, 10));
  const kvhttp::Reply av = server.get("/avatar/7");
  EXPECT_EQ(av.status, 200);
  EXPECT_EQ(av.body, "\x89PNG avatar");

  // The push runs once a second with the key; the site's flag comes back in its answer.
  ASSERT_TRUE(kvhttp::wait_until([&] { return site.pushes().size() >= 2; }, 15));
  const auto pushes = site.pushes();
  EXPECT_EQ(pushes.back().header("X-Live-Key"), "live-fake-1");
  const Json body = Json::parse(pushes.back().body);
  EXPECT_EQ(kvhttp::car_row(body, entry.idx)["kv"]["avatar"], avatar);
  EXPECT_FALSE(body.contains("briefing"));
  ASSERT_TRUE(
      kvhttp::wait_until([&] { return state()["site"] == "идёт" && d["flag"] == "fcy"; }, 10))
      << d["site"] << d["flag"];
  EXPECT_EQ(site.requests_to("/api/live/flag").size(), 0u);
  EXPECT_EQ(server.child().out().find("live-fake-1"), std::string::npos);

  // A race-direction penalty on the site shows in the row and goes when the site drops it.
  const auto pens = [&](Json list) {
    site.set_penalties(
        {{"event", {{"id", 1}}}, {"cars", {{std::to_string(entry.number), std::move(list)}}}});
  };
  // The empty list of this event is the baseline: wait for the second poll after it was set
  // (the first may have been answered before), so the server has taken it in.
  pens(Json::array());
  const std::size_t polled = site.requests_to("/api/live/penalties").size();
  ASSERT_TRUE(kvhttp::wait_until(
      [&] { return site.requests_to("/api/live/penalties").size() >= polled + 2; }, 30));
  pens({{{"id", "rd-1"}, {"kind", "dt"}, {"reason", "обгон под жёлтыми"}, {"src", "rc"}}});
  ASSERT_TRUE(kvhttp::wait_until(
      [&] { return kvhttp::car_row(state(), entry.idx)["pens"] == Json::array({"DT"}); }, 20));
  bool issued = false;
  for (const auto& e : d["penaltyEvents"])
    issued = issued || (e["action"] == "issued" && e["car"] == entry.idx);
  EXPECT_TRUE(issued) << d["penaltyEvents"];
  pens(Json::array());
  ASSERT_TRUE(kvhttp::wait_until(
      [&] { return kvhttp::car_row(state(), entry.idx)["pens"] == Json::array(); }, 20));

  // A results image from the desktop host: saved, uploaded, reported.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "results";
  ASSERT_EQ(server.post("/api/results/png", png, {{"Content-Type", "image/png"}}).status, 200);
  ASSERT_TRUE(kvhttp::wait_until([&] { return site.result_uploads().size() == 1; }, 15));
  EXPECT_EQ(site.result_uploads()[0].body, png);
  ASSERT_TRUE(kvhttp::wait_until(
      [&] {
        return state()["resultsSaved"]["text"].get<std::string>().rfind("Сохранено и загружено",
                                                                        0) == 0;
      },
      10))
      << d["resultsSaved"];
  int files = 0;
  for (const auto& e : fs::directory_iterator(server.env().data() / "Итоги")) {
    ++files;
    EXPECT_EQ(e.path().extension(), ".png");
  }
  EXPECT_EQ(files, 1);
}

TEST(SiteE2E, PilotSeesTheCarsAroundAndItsOwnPenalty) {
  Race::Options o;
  o.cars = 3;
  o.gap_m = 40;
  o.pit_car = -2;
  Race race(o);
  const int me = race.entries().at(1).idx;
  FakeAcc acc;
  acc.play(race, 1.0);
  kvtest::ShmPages pages;
  kvhttp::Server server(kvhttp::Env{{"KV_SHM_PREFIX", pages.prefix()},
                                    {"KV_ACC_HOST", "127.0.0.1"},
                                    {"KV_ACC_PORT", std::to_string(acc.port())},
                                    {"KV_UPDATE_MS", "50"}},
                        {"--pilot", "--no-browser"});
  ASSERT_TRUE(server.up()) << server.child().err();
  Json d;
  const auto view = [&](int penalty) {
    EXPECT_FALSE(pages.set_all("physics", {{"gear", 4}, {"speedKmh", 180}}));
    EXPECT_FALSE(
        pages.set_all("graphics", {{"status", 2}, {"playerCarID", me}, {"penalty", penalty}}));
    d = server.get("/api/state").json();
    if (!d.is_object() || !d["me"].is_object()) return Json::object();
    return d["me"];
  };
  ASSERT_TRUE(kvhttp::wait_until(
      [&] {
        const Json m = view(0);
        const Json* rel = m.contains("rel") ? &m["rel"] : nullptr;
        return rel && rel->is_object() && (*rel)["ahead"].size() == 1 &&
               (*rel)["behind"].size() == 1;
      },
      30))
      << d.dump().substr(0, 600);
  const Json rel = d["me"]["rel"];
  EXPECT_EQ(rel["me"]["idx"], me);
  EXPECT_EQ(rel["ahead"][0]["idx"], race.entries().at(0).idx);
  EXPECT_EQ(rel["behind"][0]["idx"], race.entries().at(2).idx);
  const double ahead = rel["ahead"][0]["gap"], behind = rel["behind"][0]["gap"];
  EXPECT_GT(ahead, 0.2) << "40 m at about 180 km/h";
  EXPECT_LT(ahead, 2.0);
  EXPECT_LT(behind, -0.2);
  EXPECT_GT(behind, -2.0);

  const auto toast = [&](int penalty) {
    const Json m = view(penalty);
    return m.contains("pen") && m["pen"]["toast"].is_object() ? m["pen"]["toast"]["kind"] : Json();
  };
  // The toast and the badges come from two threads' readings; each pair settles within a pass.
  const auto toast_and_badges = [&](int penalty, const char* kind, const Json& badges) {
    return kvhttp::wait_until(
        [&] { return toast(penalty) == kind && d["me"]["pen"]["badges"] == badges; }, 10);
  };
  ASSERT_TRUE(toast_and_badges(1, "dt", Json::array({"DT"}))) << d["me"]["pen"];
  ASSERT_TRUE(toast_and_badges(0, "served", Json::array())) << d["me"]["pen"];

  // The race direction's own-car list through the local race-control client.
  const auto rc = [&](Json pens) {
    const Json packet = {{"flag", ""}, {"me", {{"event_id", 4}, {"penalties", std::move(pens)}}}};
    return server.post("/api/rc-feed", packet.dump(), {{"X-KV-RC", "korvelta-rc-1"}}).status;
  };
  ASSERT_EQ(rc(Json::array()), 200);
  ASSERT_TRUE(kvhttp::wait_until([&] { return view(0)["pen"]["site"] == Json::array(); }, 10));
  ASSERT_EQ(rc({{{"id", "r1"}, {"kind", "time"}, {"sec", 5}, {"src", "rc"}, {"age_s", 1}}}), 200);
  ASSERT_TRUE(
      kvhttp::wait_until([&] { return view(0)["pen"]["site"] == Json::array({"+5s"}); }, 10))
      << d["me"]["pen"];
  EXPECT_EQ(d["me"]["pen"]["stoast"]["kind"], "time");
  EXPECT_EQ(d["me"]["pen"]["stoast"]["src"], "rc");
}

// The roster cache of each game by its file name, through the real server: a roster sync with
// the site up writes it; a restart with the site down reads that game's file (and not the
// other game's) and says the roster comes from the cache.
TEST(SiteE2E, EachGamesRosterCacheIsWrittenAndReadOnARestartWithTheSiteDown) {
  struct Case {
    const char* game;
    const char* file;
    const char* other;
  };
  const std::vector<Case> cases = {{"acc", "pilots.json", "pilots-lmu.json"},
                                   {"lmu", "pilots-lmu.json", "pilots.json"}};
  const auto roster = [](int pilots, int event) {
    Json list = Json::array();
    for (int i = 1; i <= pilots; ++i)
      list.push_back({{"id", event * 10 + i}, {"first", "P"}, {"last", std::to_string(i)}});
    return Json{{"pilots", list}, {"entries", Json::array()}, {"event", {{"id", event}}}};
  };
  for (const auto& c : cases) {
    const Env game = {{"KV_GAME", c.game},
                      {"KV_ACC_HOST", "127.0.0.1"},
                      {"KV_ACC_PORT", std::to_string(kvhttp::free_port())}};
    std::string bytes;
    {
      FakeSite site;
      site.start();
      site.set_roster(roster(2, 7));
      Env env = game;
      env["KV_KORVELTA_URL"] = site.base_url();
      kvhttp::Server server(env);
      ASSERT_TRUE(server.up()) << c.game << server.child().err();
      const fs::path cache = server.env().data() / "cache";
      ASSERT_TRUE(kvhttp::wait_until(
          [&] {
            bytes = kvhttp::slurp(cache / c.file);
            return !bytes.empty();
          },
          20))
          << c.game << ": no cache/" << c.file << "\n"
          << server.child().out();
      EXPECT_EQ(Json::parse(bytes), roster(2, 7)) << c.game;
      EXPECT_FALSE(fs::exists(cache / c.other)) << c.game;
    }
    // The site is a closed port now; the other game's cache holds another roster.
    kvhttp::Server server(game, {"--no-browser"}, [&](const kvhttp::ServerEnv& env) {
      fs::create_directories(env.data() / "cache");
      std::ofstream(env.data() / "cache" / c.file) << bytes;
      std::ofstream(env.data() / "cache" / c.other) << roster(3, 9).dump();
    });
    ASSERT_TRUE(server.up()) << c.game << server.child().err();
    Json kv;
    ASSERT_TRUE(kvhttp::wait_until(
        [&] {
          const Json d = server.get("/api/state").json();
          kv = d.is_object() ? d["korvelta"] : Json();
          return kv.is_object() && kv["error"] == "офлайн, данные из кэша";
        },
        20))
        << c.game << " " << kv << "\n"
        << server.child().out();
    EXPECT_EQ(kv["count"], 2) << c.game;
    EXPECT_EQ(kv["event"], (Json{{"id", 7}})) << c.game;
  }
}
