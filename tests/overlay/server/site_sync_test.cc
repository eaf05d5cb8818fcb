// The site sync against the fake community site on loopback: roster and its cache, briefing,
// race-direction penalties, push with its status texts and the flag from its answer, the flag
// poll's periods, avatars and results images. The loops' passes are called one by one under a
// fake clock; requests are real HTTP.
#include "overlay/server/site_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "tests/e2e/http_harness.h"
#include "tests/overlay/race/state_fixture.h"
#include "tests/temp_dir.h"
#include "tools/lib/fake_site.h"

namespace {

namespace fs = std::filesystem;
using overlay::Record;
using overlay::SiteSync;
using tools::fake_site::FakeSite;
using tools::fake_site::Json;

// The eight-byte PNG signature followed by plain text, so no decodable picture. The results test
// needs no more, because it compares the stored and the uploaded bytes with this string.
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "image-bytes";

// One roster row in the shape the fake site serves. The elo is derived from the id, so a test can
// tell whose row reached a car: id 42 gives 1542.
Json pilot(int id, const std::string& first, const std::string& last, const std::string& avatar) {
  return {{"id", id},        {"first", first},  {"last", last}, {"name", first + " " + last},
          {"short", "XX"},   {"team", "T"},     {"rank", "A"},  {"elo", 1500 + id},
          {"country", "RU"}, {"avatar", avatar}};
}

// Shared ground for the tests that need a site: a temporary home, a fake clock, a running fake
// site and a race state, all handed to one SiteSync. Time moves only when a test advances the
// clock, so a pass is due or not due by plain arithmetic.
class SiteSyncTest : public ::testing::Test {
 protected:
  // The pilot flag picks both the default config and, further down, opts.pilot, so the two agree.
  // The state starts with sitePush on and a save callback that reports success without writing a
  // file.
  explicit SiteSyncTest(bool pilot_mode = false)
      : cfg(dir.path() / "config.json", overlay::default_config(pilot_mode)),
        state(
            Record{{"sitePush", true}}, [](const Record&) { return base::ok(); }, clock, rng),
        game(clock, "acc") {
    fs::create_directories(dir.path() / "cache");
    cfg.load();
    site.start();
    // The trailing slash is deliberate: the request targets expected below start with a single
    // slash, so the sync has to join the address and the path without doubling it.
    cfg.set("korvelta_url", site.base_url() + "/");
    cfg.set("live_key", "live-fake-1");
    state.set_client(&game);
    opts.pilot = pilot_mode;
    opts.home = dir.path();
  }

  // Builds the sync on first use and returns the same object afterwards, so its caches and poll
  // times carry over between calls in a test. Options must be set before the first call, as the
  // avatar bounds test does.
  SiteSync& sync() {
    if (!sync_)
      sync_ = std::make_unique<SiteSync>(
          cfg, state, game, published, [this](const std::string& l) { log.push_back(l); }, opts,
          clock);
    return *sync_;
  }

  // A race with car 1 (#11, Ann Driver1) and car 2 (#12, Ann Driver2) on monza.
  void race() {
    state.on_track(kvtest::track());
    state.on_entry_list({1, 2});
    // Index and race number are different keys. car_row() and the penalty events use the index (1,
    // 2), while the site's entries and penalties name the number (11, 12), so the tests also cover
    // the mapping between them.
    state.on_entry_car(kvtest::entry(1, 11));
    state.on_entry_car(kvtest::entry(2, 12));
    state.on_realtime(kvtest::realtime({}));
    state.on_car(kvtest::car_update({.idx = 1, .pos = 1}));
    state.on_car(kvtest::car_update({.idx = 2, .spline = 0.4, .pos = 2}));
  }

  // The race model of another process on this game: car 1 (number 11) on track.
  void one_car(overlay::State& st) {
    // The client is set before the race is fed in, as in the fixture's constructor. The game is
    // the fixture's own, so a set_mode() on it also applies to this second state.
    st.set_client(&game);
    st.on_track(kvtest::track());
    st.on_entry_list({1});
    st.on_entry_car(kvtest::entry(1, 11));
    st.on_realtime(kvtest::realtime({}));
    st.on_car(kvtest::car_update({.idx = 1}));
  }

  // Takes a new snapshot on every call, so a test must call it again after a pass to see what the
  // pass changed.
  Json snap() const { return Json::parse(state.snapshot().bytes()); }
  // Hands over the state as it is now. Later changes to the state are not in it, so a push test
  // calls this after the roster sync and before site_pass().
  void publish() { published.publish(state.snapshot().bytes()); }
  // Matches the path without its query: "/api/overlay/pilots" also counts requests whose target
  // goes on with "?game=acc".
  size_t count(const std::string& path) const { return site.requests_to(path).size(); }

  // Members are built in this order, and cfg, state and game take dir, clock or rng in their
  // constructors, so those three stay above them. sync_ is last and is therefore destroyed before
  // the objects it was given.
  kvtest::TempDir dir;
  base::FakeClock clock;
  base::SeededRandom rng{3};
  FakeSite site;
  overlay::ServerConfig cfg;
  overlay::State state;
  kvtest::RecordingGame game;
  overlay::Published published;
  SiteSync::Options opts;
  std::vector<std::string> log;
  std::unique_ptr<SiteSync> sync_;
};

// The same fixture started in pilot mode, where the flag poll has other periods, sends an event id
// and runs without a game.
class SiteSyncPilotTest : public SiteSyncTest {
 protected:
  SiteSyncPilotTest() : SiteSyncTest(true) {}
};

// ---- pure helpers ----------------------------------------------------------------------------

TEST(SiteSyncText, FormQueryAndResultsFileNames) {
  // A space becomes a plus sign, and the pairs keep the order they were given in: track stays
  // ahead of event.
  EXPECT_EQ(overlay::form_query({{"track", "Spa Francorchamps"}, {"event", "7"}}),
            "track=Spa+Francorchamps&event=7");
  // Encoding works on UTF-8 bytes, so the one letter ü gives two escapes, %C3%BC. The tilde is
  // escaped as well, although many URL encoders leave it alone.
  EXPECT_EQ(overlay::form_query({{"t", "a&b=c/ü~"}}), "t=a%26b%3Dc%2F%C3%BC%7E");

  // The track name becomes part of a file name, so spaces, dots, slashes and Cyrillic letters are
  // dropped, while hyphens and underscores stay. If nothing is left the word "track" stands in,
  // and a long name is cut to 40 characters.
  struct Case {
    std::string track, want;
  } cases[] = {
      {"Spa-Francorchamps 2024", "Spa-Francorchamps2024"},
      {"Монца", "track"},
      {"", "track"},
      {"../../etc/passwd", "etcpasswd"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {"red_bull-ring", "red_bull-ring"},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay::results_file_track(c.track), c.want) << c.track;

  // Only the length and the ending are compared, not the date and time digits, so the result does
  // not depend on the machine's time zone. The kind "qualifying" is shortened to "qualy".
  const std::string name = overlay::results_file_name(1.7e9, "monza", "qualifying");
  EXPECT_EQ(name.size(), std::string("YYYY-MM-DD_HH-MM_monza_qualy.png").size()) << name;
  EXPECT_TRUE(name.ends_with("_monza_qualy.png")) << name;
  EXPECT_TRUE(overlay::results_file_name(1.7e9, "x", "race").ends_with("_x_race.png"));
}

TEST(SiteSyncText, PayloadCarriesSiteAvatarsAndLeavesOutLocalKeys) {
  // A snapshot that mixes keys the site should get with local ones, at the top level and inside
  // track and ui. The third car has a null kv, which must pass through without an avatar lookup.
  const Json snapshot = {
      {"connected", true},
      {"error", "secret-ish"},
      {"track", {{"name", "monza"}, {"id", 3}, {"meters", 5793}, {"cameras", {1, 2}}}},
      {"cars",
       {{{"idx", 1}, {"kv", {{"id", 42}, {"avatar", "/avatar/42"}}}},
        {{"idx", 2}, {"kv", {{"id", 43}, {"avatar", "/avatar/43"}}}},
        {{"idx", 3}, {"kv", nullptr}}}},
      {"ui",
       {{"tower", true},
        {"card", false},
        {"battle", true},
        {"toasts", false},
        {"info", true},
        {"classColors", false},
        {"title", "Кубок"},
        {"accent", "#f00"},
        {"mapFlip", true},
        {"sitePush", true},
        {"layout", Json::object()},
        {"hudKey", "x"}}},
      {"director", {{"on", true}}},
      {"windows", Json::array()},
      {"briefing", {{"text", "b"}}},
      {"flag", "sc"},
      {"flagSrc", "site"},
      {"site", "идёт"}};
  // The callback stands for the roster's avatar addresses. It receives the id as text although the
  // snapshot holds a number, and an empty answer means the site has no picture for that pilot.
  auto out = overlay::site_payload(snapshot.dump(), [](const std::string& id) {
    return id == "42" ? std::string("https://site/a42.png") : std::string();
  });
  ASSERT_TRUE(out);
  // No string value in the snapshot holds a colon followed by a space, so finding one here could
  // only mean pretty-printed JSON.
  EXPECT_EQ(out->find(": "), std::string::npos) << "compact";
  const Json p = Json::parse(*out);
  EXPECT_EQ(p["cars"][0]["kv"]["avatar"], "https://site/a42.png");
  EXPECT_EQ(p["cars"][1]["kv"]["avatar"], "") << "no avatar on the site: empty, never /avatar/";
  EXPECT_TRUE(p["cars"][2]["kv"].is_null());
  EXPECT_EQ(p["track"], (Json{{"name", "monza"}, {"meters", 5793}}));
  // The ten page settings the site reads, null where absent, and no other.
  EXPECT_EQ(p["ui"], (Json{{"tower", true},
                           {"towerMode", nullptr},
                           {"card", false},
                           {"battle", true},
                           {"toasts", false},
                           {"info", true},
                           {"classColors", false},
                           {"title", "Кубок"},
                           {"accent", "#f00"},
                           {"mapFlip", true}}));
  for (const char* gone : {"director", "windows", "briefing", "flag", "flagSrc", "error"})
    EXPECT_FALSE(p.contains(gone)) << gone;
  EXPECT_EQ(p["site"], "идёт");
  // Valid JSON that is no object gives no payload at all, not an empty one.
  EXPECT_FALSE(overlay::site_payload("[1]", [](const std::string&) { return ""; }));
}

// ---- roster and briefing ---------------------------------------------------------------------

TEST_F(SiteSyncTest, RosterFillsRowsIsCachedAndIsReadFromTheCacheWhenTheSiteIsDown) {
  race();
  // A set event id goes into the roster request as event=77. Here it is stored as a number; the
  // penalties test stores text, and both forms have to work.
  cfg.set("event_id", 77);
  site.set_roster({{"pilots", {pilot(42, "Ann", "Driver1", "")}},
                   {"entries", {{{"number", 11}, {"drivers", {42}}}}},
                   {"event", {{"id", 77}}}});
  sync().roster_pass();

  const auto req = site.last("/api/overlay/pilots");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/api/overlay/pilots?game=acc&event=77");
  EXPECT_EQ(req->header("User-Agent"), "KORVELTA-Overlay/1.0");
  // Car 1 has number 11, the entry for 11 lists driver 42, and so row 1 gets pilot 42 with elo
  // 1500 + 42. Car 2 matches neither an entry nor a pilot's name and keeps a null kv.
  EXPECT_EQ(kvhttp::car_row(snap(), 1)["kv"]["id"], 42);
  EXPECT_EQ(kvhttp::car_row(snap(), 1)["kv"]["elo"], 1542);
  EXPECT_TRUE(kvhttp::car_row(snap(), 2)["kv"].is_null());
  EXPECT_EQ(snap()["korvelta"]["ok"], true);
  // The whole log is searched instead of its last line, because roster_pass() goes on to the
  // briefing and may log after the roster.
  EXPECT_NE(std::find(log.begin(), log.end(), "KORVELTA (acc): 1 пилотов, заявок 1"), log.end());
  auto cached = base::read_file(dir.path() / "cache" / "pilots.json");
  ASSERT_TRUE(cached);
  EXPECT_EQ(Json::parse(*cached)["pilots"][0]["id"], 42);

  // Another process, the site down: the cache stands in.
  overlay::State fresh(
      Record::object(), [](const Record&) { return base::ok(); }, clock, rng);
  // The new state and the second SiteSync hold no roster of their own, so a pilot in car 1 can
  // only have come from the cache file in the shared home.
  one_car(fresh);
  site.set_answer("GET", "/api/overlay/pilots", 503, "text/html", "<h1>down</h1>");
  SiteSync other(
      cfg, fresh, game, published, [this](const std::string& l) { log.push_back(l); }, opts, clock);
  other.sync_korvelta();
  const Json d = Json::parse(fresh.snapshot().bytes());
  EXPECT_EQ(kvhttp::car_row(d, 1)["kv"]["id"], 42);
  // The rows are filled, yet the status still carries an error text, so the pages can tell cached
  // data from a live roster.
  EXPECT_EQ(d["korvelta"]["error"], "офлайн, данные из кэша");
  EXPECT_EQ(log.back(), "KORVELTA недоступен: сервер ответил ошибкой (HTTP 503)");
}

// Each game keeps its roster in a cache file of its own name: written after a roster sync of
// that game, and read by another process for that game while the site is down.
TEST_F(SiteSyncTest, EachGamesRosterIsCachedUnderItsOwnName) {
  struct Case {
    const char* game;
    const char* file;
    int pilot;
  };
  // The mode "acc" uses the bare file name and "lmu" adds a suffix. The pilot ids differ, so
  // reading or writing the other game's file would show up as the wrong id.
  const std::vector<Case> cases = {{"acc", "pilots.json", 42}, {"lmu", "pilots-lmu.json", 43}};
  race();
  for (const auto& c : cases) {
    ASSERT_TRUE(game.set_mode(c.game)) << c.game;
    site.set_roster({{"pilots", {pilot(c.pilot, "Ann", "Driver1", "")}},
                     {"entries", {{{"number", 11}, {"drivers", {c.pilot}}}}}});
    sync().sync_korvelta();
    auto cached = base::read_file(dir.path() / "cache" / c.file);
    ASSERT_TRUE(cached) << c.game << ": no cache/" << c.file;
    EXPECT_EQ(Json::parse(*cached)["pilots"][0]["id"], c.pilot) << c.game;
  }
  // The exact directory listing also catches stray files, such as a leftover temporary file or a
  // second name for the same game.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / "cache"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pilots-lmu.json", "pilots.json"}));

  site.set_answer("GET", "/api/overlay/pilots", 503, "text/html", "<h1>down</h1>");
  for (const auto& c : cases) {
    ASSERT_TRUE(game.set_mode(c.game)) << c.game;
    // A new state and a new sync for each game, so the second case cannot pass on a roster that
    // the first one left in memory.
    overlay::State fresh(
        Record::object(), [](const Record&) { return base::ok(); }, clock, rng);
    one_car(fresh);
    SiteSync other(
        cfg, fresh, game, published, [](const std::string&) {}, opts, clock);
    other.sync_korvelta();
    const Json d = Json::parse(fresh.snapshot().bytes());
    EXPECT_EQ(kvhttp::car_row(d, 1)["kv"]["id"], c.pilot) << c.game;
    EXPECT_EQ(d["korvelta"]["error"], "офлайн, данные из кэша") << c.game;
  }
}

TEST_F(SiteSyncTest, SwitchToAnotherGameWithTheSiteDownAndNoCacheEmptiesTheRoster) {
  race();
  // With no entries, car 1 can be matched by its driver's name alone.
  site.set_roster({{"pilots", {pilot(42, "Ann", "Driver1", "")}}, {"entries", Json::array()}});
  sync().sync_korvelta();
  ASSERT_EQ(kvhttp::car_row(snap(), 1)["kv"]["id"], 42);

  // The request succeeds with HTTP 200 and fails at parsing. The status then names that failure,
  // not the cache, since this process already has the game's pilots in memory.
  site.set_answer("GET", "/api/overlay/pilots", 200, "application/json", "{not json");
  sync().sync_korvelta();  // the same game: the pilots stay, the status says why
  EXPECT_EQ(kvhttp::car_row(snap(), 1)["kv"]["id"], 42);
  EXPECT_EQ(snap()["korvelta"]["ok"], false);
  EXPECT_EQ(snap()["korvelta"]["error"], "ответ не JSON");

  // The broken answer is still in place, so "lmu" has neither a roster nor a cache. Keeping the
  // old one would show pilots of the other game, so the roster is emptied instead.
  ASSERT_TRUE(game.set_mode("lmu"));
  sync().sync_korvelta();
  EXPECT_EQ(site.last("/api/overlay/pilots")->target, "/api/overlay/pilots?game=lmu");
  EXPECT_TRUE(kvhttp::car_row(snap(), 1)["kv"].is_null()) << "ACC's pilots must not stay on LMU";
  EXPECT_EQ(snap()["korvelta"]["ok"], false);
  // A failed fetch must not leave a cache file, or a later start would take it for a real roster.
  EXPECT_FALSE(fs::exists(dir.path() / "cache" / "pilots-lmu.json"));
}

// The command stores the event (HttpApi); the re-sync then asks for the stored one, or for
// none once it is cleared.
TEST_F(SiteSyncTest, ResyncFetchesTheRosterAndBriefingOfTheStoredEvent) {
  race();
  // A null event drops the event parameter from both requests instead of sending an empty one. The
  // briefing still needs the track, which comes from the race state.
  cfg.set("event_id", nullptr);
  site.set_briefing({{"event", {{"title", "Кубок"}}}, {"text", "осторожно"}});
  sync().resync();
  EXPECT_EQ(site.last("/api/overlay/pilots")->target, "/api/overlay/pilots?game=acc");
  EXPECT_EQ(site.last("/api/overlay/briefing")->target, "/api/overlay/briefing?track=monza");
  EXPECT_EQ(snap()["briefing"]["text"], "осторожно");

  // The same sync object picks up the new event, so resync() has to read the config on every call
  // and not keep the id from an earlier one.
  cfg.set("event_id", 9);
  sync().resync();
  EXPECT_EQ(site.last("/api/overlay/pilots")->target, "/api/overlay/pilots?game=acc&event=9");
  EXPECT_EQ(site.last("/api/overlay/briefing")->target,
            "/api/overlay/briefing?track=monza&event=9");
}

TEST_F(SiteSyncTest, RosterLoopResyncsOnItsPeriodAndRetriesAFailedBriefing) {
  race();
  site.set_answer("GET", "/api/overlay/briefing", 500, "text/plain", "boom");
  // The first pass fetches the roster and the briefing. The second, at the same clock time,
  // repeats the briefing alone, because that one failed. Hence one roster request and two briefing
  // requests.
  sync().roster_pass();
  sync().roster_pass();
  EXPECT_EQ(count("/api/overlay/pilots"), 1u) << "not due again";
  EXPECT_EQ(count("/api/overlay/briefing"), 2u) << "a failed briefing is tried again";
  EXPECT_EQ(log.back(), "Брифинг трассы недоступен: сервер ответил ошибкой (HTTP 500)");

  site.clear_answer("GET", "/api/overlay/briefing");
  site.set_briefing({{"text", "ok"}});
  // The third pass gets the briefing, and the fourth has nothing left to fetch: the count stops at
  // three.
  sync().roster_pass();
  sync().roster_pass();
  EXPECT_EQ(count("/api/overlay/briefing"), 3u) << "a fetched key is not fetched again";
  EXPECT_EQ(snap()["briefing"]["text"], "ok");

  // After 301 seconds the roster is due again. The change of game just below needs no wait: it
  // raises the count from 2 to 3 with the clock standing still.
  clock.advance(301);
  sync().roster_pass();
  EXPECT_EQ(count("/api/overlay/pilots"), 2u);
  ASSERT_TRUE(game.set_mode("lmu"));
  sync().roster_pass();
  EXPECT_EQ(count("/api/overlay/pilots"), 3u) << "a change of game syncs at once";
}

// ---- race-direction penalties ----------------------------------------------------------------

TEST_F(SiteSyncTest, RaceDirectionPenaltiesShowInTheRowAndGoWhenTheSiteDropsThem) {
  race();
  cfg.set("event_id", "31");
  // The site keys its penalties by race number, as text. "12" is the second car, so the results
  // below are expected under index 2.
  auto answer = [](Json list) {
    return Json{{"event", {{"id", 31}}}, {"cars", {{"12", std::move(list)}}}};
  };
  // The baseline is an empty list, so p1 in the next answer counts as newly issued and raises an
  // event.
  site.set_penalties(answer(Json::array()));
  sync().pens_pass();  // the first answer is the baseline
  EXPECT_EQ(site.last("/api/live/penalties")->target, "/api/live/penalties?event_id=31");

  site.set_penalties(answer({{{"id", "p1"},
                              {"kind", "dt"},
                              {"label", "DT"},
                              {"reason", "скорость в пит-лейне"},
                              {"src", "rc"}}}));
  sync().pens_pass();
  Json d = snap();
  // The row shows the label from the site's answer, while the event names the car by its index.
  EXPECT_EQ(kvhttp::car_row(d, 2)["pens"], Json::array({"DT"}));
  ASSERT_EQ(d["penaltyEvents"].size(), 1u);
  EXPECT_EQ(d["penaltyEvents"][0]["action"], "issued");
  EXPECT_EQ(d["penaltyEvents"][0]["car"], 2);

  // A penalty missing from the next answer counts as cleared: the row empties and a second event
  // is appended after the first.
  site.set_penalties(answer(Json::array()));
  sync().pens_pass();
  d = snap();
  EXPECT_EQ(kvhttp::car_row(d, 2)["pens"], Json::array());
  EXPECT_EQ(d["penaltyEvents"].back()["action"], "cleared");

  // The site now offers p2, so the row can stay empty only if the pass stops before it asks or
  // applies anything.
  game.is_connected = false;
  site.set_penalties(answer({{{"id", "p2"}, {"kind", "dt"}}}));
  sync().pens_pass();
  EXPECT_EQ(kvhttp::car_row(snap(), 2)["pens"], Json::array()) << "no game: no fetch";
}

// ---- push and flag ---------------------------------------------------------------------------

TEST_F(SiteSyncTest, PushSendsThePayloadWithTheKeyAndTakesTheFlag) {
  race();
  // The roster has to be synced before the push, since the payload's avatar addresses come from
  // it. The pilot is matched by name, as there are no entries.
  site.set_roster({{"pilots", {pilot(42, "Ann", "Driver1", "https://cdn.example/a42.png")}},
                   {"entries", Json::array()}});
  sync().sync_korvelta();
  // A next entry with "on" false announces the end of the current flag, so "sc" is expected both
  // as the flag now and as the coming change.
  site.set_flag(
      {{"flag", "sc"}, {"next", {{"flag", "sc"}, {"on", false}}}, {"server_time", nullptr}});
  publish();
  sync().site_pass();

  const auto pushes = site.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].header("X-Live-Key"), "live-fake-1");
  EXPECT_EQ(pushes[0].header("Content-Type"), "application/json");
  const Json body = Json::parse(pushes[0].body);
  EXPECT_EQ(kvhttp::car_row(body, 1)["kv"]["avatar"], "https://cdn.example/a42.png");
  // The flag comes from the site, so it is not sent back to it. The answer to the same push then
  // sets flag, flagSrc and flagNext in the local state.
  EXPECT_FALSE(body.contains("flag"));
  EXPECT_EQ(body["track"], (Json{{"name", "monza"}, {"meters", 5793}}));
  const Json d = snap();
  EXPECT_EQ(d["site"], "идёт");
  EXPECT_EQ(d["flag"], "sc");
  EXPECT_EQ(d["flagSrc"], "site");
  EXPECT_EQ(d["flagNext"]["flag"], "sc");
  EXPECT_EQ(d["flagNext"]["on"], false);
  EXPECT_EQ(count("/api/live/flag"), 0u) << "a push needs no poll";
  // The key travels in a request header and must not turn up in any log line.
  for (const auto& l : log) EXPECT_EQ(l.find("live-fake-1"), std::string::npos) << l;
}

TEST_F(SiteSyncTest, PushStatusTexts) {
  race();
  publish();
  struct Case {
    const char* name;
    std::string key;
    bool push_on, connected;
    std::string url;  // "" for the fake site
    std::string want;
  } cases[] = {
      {"off", "live-fake-1", false, true, "", "выключено"},
      {"no key", "", true, true, "", "нет live_key в config.json"},
      {"no game", "live-fake-1", true, false, "", "ждёт игру"},
      {"wrong key", "other-key", true, true, "", "ошибка: сервер ответил ошибкой (HTTP 403)"},
      {"pushing", "live-fake-1", true, true, "", "идёт"},
      {"key in the clear", "live-fake-1", true, true, "http://site.example",
       "ошибка: live_key не отправляется по http на чужой адрес — нужен https"},
  };
  for (const auto& c : cases) {
    cfg.set("live_key", c.key);
    cfg.set("korvelta_url", c.url.empty() ? site.base_url() : c.url);
    ASSERT_TRUE(state.command({{"cmd", "ui"}, {"key", "sitePush"}, {"value", c.push_on}}));
    game.is_connected = c.connected;
    // A new sync for every case, so a push time or status kept from the case before cannot hide
    // the one under test.
    SiteSync s(cfg, state, game, published, base::no_log(), opts, clock);
    const size_t before = site.requests().size();
    s.site_pass();
    EXPECT_EQ(snap()["site"], c.want) << c.name;
    if (!c.url.empty()) {
      EXPECT_EQ(site.requests().size(), before) << "nothing sent: " << c.name;
    }
  }
  // The wrong key reached the site but was refused, and refused requests are not among pushes().
  // The one entry is from the "pushing" case.
  EXPECT_EQ(site.pushes().size(), 1u);
}

TEST_F(SiteSyncTest, BroadcastPollsTheFlagEveryThreeSecondsWithoutAKey) {
  race();
  cfg.set("live_key", "");
  site.set_flag({{"flag", "fcy"}});
  // The passes run at 0 to 6 s and poll at 0, 3 and 6. The loop leaves the clock at 7, so the next
  // advance to 10 makes another poll due.
  for (int i = 0; i < 7; ++i) {
    sync().site_pass();
    clock.advance(1);
  }
  EXPECT_EQ(count("/api/live/flag"), 3u) << "at 0, 3 and 6 s";
  EXPECT_EQ(site.last("/api/live/flag")->target, "/api/live/flag") << "never an event id";
  EXPECT_EQ(snap()["flag"], "fcy");
  // The missing key stops the push and is reported as its status, but the flag poll goes on
  // without it.
  EXPECT_EQ(snap()["site"], "нет live_key в config.json");

  site.set_answer("GET", "/api/live/flag", 500, "text/plain", "x");
  clock.advance(3);
  sync().site_pass();
  EXPECT_EQ(snap()["flag"], "fcy") << "a failed poll keeps the flag";
  // Unlike the HTTP 500 before it, this is a successful answer with unusable content, so the flag
  // is cleared and not kept.
  site.set_answer("GET", "/api/live/flag", 200, "application/json", "[1]");
  clock.advance(3);
  sync().site_pass();
  EXPECT_EQ(snap()["flag"], "") << "an answer that is no object clears it";

  game.is_connected = false;
  clock.advance(10);
  const size_t before = count("/api/live/flag");
  sync().site_pass();
  EXPECT_EQ(count("/api/live/flag"), before) << "no game, no poll in broadcast mode";
}

TEST_F(SiteSyncPilotTest, PilotPollsEveryTwoSecondsAndEveryOneWhileAChangeIsAnnounced) {
  cfg.set("live_key", "");
  cfg.set("event_id", "12");
  // No game is connected, and the polls still run: a pilot's flag does not depend on the game,
  // whereas broadcast mode stops polling without one.
  game.is_connected = false;
  site.set_flag({{"flag", ""}, {"next", nullptr}});
  for (int i = 0; i < 5; ++i) {
    sync().site_pass();
    clock.advance(1);
  }
  EXPECT_EQ(count("/api/live/flag"), 3u) << "at 0, 2 and 4 s without a game";
  EXPECT_EQ(site.last("/api/live/flag")->target, "/api/live/flag?event_id=12");

  site.set_flag({{"flag", ""}, {"next", {{"flag", "vsc"}, {"on", true}}}});
  // The loop ended at 5 s with its last poll at 4, so the next is due at 6 on the two-second
  // period. That poll brings the announcement, and from then on one second is enough.
  clock.advance(1);
  sync().site_pass();  // takes the announcement
  const size_t before = count("/api/live/flag");
  for (int i = 0; i < 3; ++i) {
    clock.advance(1);
    sync().site_pass();
  }
  EXPECT_EQ(count("/api/live/flag"), before + 3) << "every second while announced";

  // The race-control client's event id wins while its packet is fresh.
  ASSERT_TRUE(
      state.flags().rc_update({{"flag", ""}, {"me", {{"event_id", 99}}}}, clock.now_mono()));
  // The config still holds event 12, so 99 in the next request shows that the race-control packet
  // takes precedence over it.
  clock.advance(1);
  sync().site_pass();
  EXPECT_EQ(site.last("/api/live/flag")->target, "/api/live/flag?event_id=99");
}

// ---- avatars and results images --------------------------------------------------------------

TEST_F(SiteSyncTest, AvatarIsFetchedOnceServedWithItsTypeAndKeptOnDisk) {
  // The served type carries a parameter, which must be cut off: "image/png; charset=binary" is
  // returned and stored as "image/png".
  const std::string img = "\x89PNG fake avatar";
  const std::string url = site.add_avatar("42.png", img, "image/png; charset=binary");
  // At 5,000,001 bytes this image is over the size limit. The page below fails on its type
  // instead, so the two refusals are tested apart.
  const std::string big = site.add_avatar("big", std::string(5000001, 'x'), "image/jpeg");
  const std::string html = site.add_avatar("page", "<html>", "text/html");
  site.set_roster({{"pilots",
                    {pilot(42, "A", "B", url), pilot(43, "C", "D", big), pilot(44, "E", "F", html),
                     pilot(45, "G", "H", "")}},
                   {"entries", Json::array()}});
  sync().sync_korvelta();

  auto a = sync().avatar("42");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes, img);
  EXPECT_EQ(a->type, "image/png");
  ASSERT_TRUE(sync().avatar("42"));
  EXPECT_EQ(count("/avatars/42.png"), 1u) << "the memory cache answers";
  // The type has a file of its own beside the bytes, because a later process must serve the image
  // with its type without asking the site.
  EXPECT_EQ(*base::read_file(dir.path() / "cache" / "av42.bin"), img);
  EXPECT_EQ(*base::read_file(dir.path() / "cache" / "av42.type"), "image/png");

  // Six ways to have no avatar: too big, not an image, no address in the roster, no such pilot,
  // and two ids that are not numbers. The id becomes part of a file name, so "../x" must not lead
  // to a file either.
  for (const char* id : {"43", "44", "45", "46", "4a", "../x"}) {
    EXPECT_FALSE(sync().avatar(id)) << id;
    EXPECT_FALSE(fs::exists(dir.path() / "cache" / (std::string("av") + id + ".bin"))) << id;
  }
  EXPECT_EQ(count("/avatars/big"), 1u);
  EXPECT_FALSE(sync().avatar("43"));
  EXPECT_EQ(count("/avatars/big"), 2u) << "a refused image is not cached";

  // A new process with the site down answers from the disk.
  site.set_answer("GET", "/avatars/42.png", 500, "text/plain", "down");
  // The second sync shares the home directory but not the memory cache, so with the site answering
  // 500 the image can come from the disk alone.
  SiteSync other(cfg, state, game, published, base::no_log(), opts, clock);
  a = other.avatar("42");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes, img);
  EXPECT_EQ(a->type, "image/png");
}

TEST_F(SiteSyncTest, AvatarCachesStayWithinTheirBounds) {
  // Room for two images of 1,000 bytes (and their types) in memory, three on disk.
  opts.avatar_memory_bytes = 2100;
  opts.avatar_disk_bytes = 3500;
  Json pilots = Json::array();
  // Every image is 1,000 copies of a letter of its own, "a" for 11 up to "j" for 20, so an answer
  // with another pilot's bytes is noticed.
  for (int id = 11; id <= 20; ++id) {
    const std::string name = std::to_string(id);
    pilots.push_back(
        pilot(id, "P", name,
              site.add_avatar(name + ".png", std::string(1000, 'a' + id - 11), "image/png")));
  }
  site.set_roster({{"pilots", pilots}, {"entries", Json::array()}});
  sync().sync_korvelta();
  auto fetches = [&](int id) { return count("/avatars/" + std::to_string(id) + ".png"); };
  auto on_disk = [&] {
    std::vector<std::string> ids;
    for (const auto& e : fs::directory_iterator(dir.path() / "cache")) {
      // Takes the two characters after "av", which is the whole id because the test uses ids 11 to
      // 20. The roster cache and the type files are passed over.
      const std::string n = e.path().filename().string();
      if (n.rfind("av", 0) == 0 && n.ends_with(".bin")) ids.push_back(n.substr(2, 2));
    }
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const auto& i : ids) out += (out.empty() ? "" : " ") + i;
    return out;
  };

  for (int id = 11; id <= 20; ++id) {
    auto a = sync().avatar(std::to_string(id));
    ASSERT_TRUE(a) << id;
    EXPECT_EQ(a->bytes, std::string(1000, 'a' + id - 11)) << id;
    // The bound is checked after every image, not just at the end, so going over it for a while
    // fails too.
    EXPECT_LE(sync().avatar_bytes(), opts.avatar_memory_bytes) << id;
  }
  EXPECT_EQ(on_disk(), "18 19 20");
  for (int id = 11; id <= 20; ++id) EXPECT_EQ(fetches(id), 1u) << id;

  // The two most recent answer from memory; the next one back from the disk, without a
  // download; one no cache holds any more is downloaded again.
  ASSERT_TRUE(sync().avatar("20"));
  ASSERT_TRUE(sync().avatar("19"));
  EXPECT_EQ(fetches(20) + fetches(19), 2u);
  // Image 18 left the memory when 20 came in but is still on disk, so its letter "h" comes back
  // with the download count unchanged.
  auto back = sync().avatar("18");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, std::string(1000, 'h'));
  EXPECT_EQ(fetches(18), 1u);
  ASSERT_TRUE(sync().avatar("11"));
  EXPECT_EQ(fetches(11), 2u);
  EXPECT_LE(sync().avatar_bytes(), opts.avatar_memory_bytes);
  // Writing 11 again pushes one file out, and it is 18, although 18 was read a moment ago: the
  // disk cache goes by when a file was written, not by when it was last used.
  EXPECT_EQ(on_disk(), "11 19 20") << "the oldest file went";
}

TEST_F(SiteSyncTest, ResultsImageIsStoredUploadedAndReported) {
  cfg.set("event_id", 31);
  // The track name takes two forms: the file name drops the space, while the upload's query keeps
  // it as a plus sign.
  const Record results = {{"kind", "race"}, {"track", "Spa-Francorchamps 2024"}};
  sync().store_results_png(PNG, results);

  const fs::path folder = dir.path() / "Итоги";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_EQ(name, overlay::results_file_name(clock.now_wall(), "Spa-Francorchamps 2024", "race"));
  EXPECT_EQ(*base::read_file(files[0]), PNG);

  const auto up = site.result_uploads();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].target, "/api/live/results?kind=race&track=Spa-Francorchamps+2024&event=31");
  EXPECT_EQ(up[0].header("X-Live-Key"), "live-fake-1");
  EXPECT_EQ(up[0].body, PNG);
  Json saved = snap()["resultsSaved"];
  // The page text gives a short path with a backslash, while the log line below has the full path
  // on this machine.
  EXPECT_EQ(saved["text"], "Сохранено и загружено на сайт (страница гонки #31): Итоги\\" + name);
  EXPECT_EQ(saved["ok"], true);
  EXPECT_NE(std::find(log.begin(), log.end(), "Итоги сохранены: " + files[0].string()), log.end());
  // rfind() from position 0 compares only the start of the line, so the log may add more after the
  // address.
  EXPECT_EQ(
      log.back().rfind("Итоги загружены на сайт: " + site.base_url() + "/live/results/1.png", 0),
      0u);

  // Without an event the site's live page; refused: saved, not uploaded.
  cfg.set("event_id", nullptr);
  sync().store_results_png(PNG, {{"kind", "qualifying"}, {"track", "Монца"}});
  saved = snap()["resultsSaved"];
  // The expected name is built from an empty track and the kind "q". Both end up where the stored
  // values do: the Cyrillic name falls back to "track", and "q" gives "qualy" like "qualifying".
  const std::string qualy = overlay::results_file_name(clock.now_wall(), "", "q");
  EXPECT_EQ(saved["text"], "Сохранено и загружено на сайт (/live): Итоги\\" + qualy);
  cfg.set("live_key", "wrong-key");
  sync().store_results_png(PNG, {{"kind", "qualifying"}, {"track", "Монца"}});
  saved = snap()["resultsSaved"];
  EXPECT_EQ(saved["text"], "Сохранено в Итоги\\" + qualy +
                               ", но на сайт не ушло: сервер ответил ошибкой (HTTP 403)");
  // The file was saved, but ok is false as soon as the upload fails, and the text tells the two
  // results apart.
  EXPECT_EQ(saved["ok"], false);
  EXPECT_EQ(log.back(), "Итоги не загружены на сайт: сервер ответил ошибкой (HTTP 403)");

  cfg.set("live_key", "");
  const size_t before = site.requests().size();
  // An empty record is accepted: a missing kind counts as a race, and a missing track falls back
  // to "track".
  sync().store_results_png(PNG, Record::object());
  EXPECT_EQ(snap()["resultsSaved"]["text"],
            "Сохранено: Итоги\\" + overlay::results_file_name(clock.now_wall(), "", "race"));
  EXPECT_EQ(site.requests().size(), before) << "no key, no upload";

  // A folder that cannot be written is a failure, never "saved".
  fs::remove_all(folder);
  // A plain file at the folder's path makes the save fail whatever rights the test runs with. The
  // key is still empty, so no upload can be the cause of the false ok.
  ASSERT_TRUE(base::write_file_atomic(folder, "a file where the folder should be"));
  sync().store_results_png(PNG, Record::object());
  EXPECT_EQ(snap()["resultsSaved"]["ok"], false);
}

}  // namespace
