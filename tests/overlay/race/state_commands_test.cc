/*
 * Sends JSON commands to the overlay's state model and checks what comes of them: the reply, the
 * stored settings, the published snapshot, the saves and the calls that reach a recording game. A
 * command can fail in two ways, which the tests keep apart: a failed Result for an argument that
 * cannot be read, or a normal reply with ok false and usually an error text. World builds a model
 * with three cars, and the tables give each row a fresh one, while the later tests supply their
 * own save functions to stop, fail or merge a save at a chosen moment. Model time comes from a
 * fake clock, so a delay ends when a test advances it; real waiting is used where another thread
 * has to act. The save tests run commands on separate threads and depend on the order in which the
 * gate, the change in memory and the write follow one another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/kept_json.h"
#include "base/random.h"
#include "base/timer_queue.h"
#include "overlay/race/presets.h"
#include "overlay/race/state.h"
#include "tests/overlay/race/state_fixture.h"
#include "tests/temp_dir.h"

namespace fs = std::filesystem;
using namespace kvtest;
using overlay::Presets;
using overlay::State;
using overlay::UI_TOTAL_BYTES;
using overlay::UI_VALUE_BYTES;

namespace {

// A realtime update of the race with that car on the camera.
overlay::RealtimeUpdate live(int focused, bool replay = false) {
  RealtimeSpec s;
  s.focused = focused;
  s.replay = replay;
  return realtime(s);
}

// A model in a race with cars 1, 2, 3 (numbers 11, 12, 13, positions in that order), car
// `focused` on the camera, under a fake clock with a recording game.
struct World {
  // The model is built on the given settings and then fed with game data: track, entry list, one
  // entry for each car, a realtime update and one update for each car. `focused` may name a car
  // outside the list, as the step case with car 7 does; the running order is still 1, 2, 3.
  explicit World(Record ui = Record::object(), int focused = 2, const std::string& mode = "acc")
      : game(clock, mode),
        st(
            std::move(ui),
            [this](const Record& u) {
              // Keeps the whole settings as handed over at a save and reports success, so
              // saved.size() counts the saves and saved.back() is the latest state written.
              saved.push_back(u);
              return base::ok();
            },
            clock, rng) {
    st.set_client(&game);
    st.on_track(track());
    st.on_entry_list({1, 2, 3});
    for (int i : {1, 2, 3}) st.on_entry_car(entry(i, 10 + i));
    st.on_realtime(live(focused));
    // The position counts up together with the car index, so car 1 is first and car 3 last, and
    // the expected car of a step can be read from its place in the order.
    int pos = 1;
    for (int i : {1, 2, 3}) {
      CarSpec c;
      c.idx = i;
      c.pos = pos++;
      st.on_car(car_update(c));
    }
  }

  // For commands that must give a reply, which includes a reply with ok false. A failed Result
  // fails the test here and comes back as null, so the caller's comparison fails too instead of
  // reading a value that is not there.
  Record run(const Record& cmd) {
    auto r = st.command(cmd);
    EXPECT_TRUE(r.ok()) << cmd.dump() << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Record(nullptr);
  }
  // An absent key reads as null, just like a stored null. Tests that care about the difference ask
  // contains() on the settings instead.
  Record ui(const char* key) { return st.ui().value(key, Record(nullptr)); }

  // Members are built in this order and destroyed in reverse. st stands last because it takes the
  // clock and the random source, is given a pointer to game, and its save function writes into
  // saved; moved further up, it could use members not yet built or already gone.
  base::FakeClock clock;
  base::SeededRandom rng{3};
  RecordingGame game;
  std::vector<Record> saved;
  State st;
};

// Replies are compared as whole records, so an error text or an additional field beside ok makes a
// comparison with OK or NOT_OK fail.
const Record OK = {{"ok", true}};
const Record NOT_OK = {{"ok", false}};
Record fail(const std::string& text) { return Record{{"ok", false}, {"error", text}}; }

// Repeats a whole string, not a byte, so a Cyrillic letter of two UTF-8 bytes can be repeated as
// well. The limits tested with it count characters: 200 times "Я" is cut to 160 letters, not to
// 160 bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---- The command table ----

struct Case {
  // One row of the table: a command, the world it runs in and what must come of it. The fields
  // after cmd have defaults, but a row that sets a late one has to fill those before it, hence the
  // "", {} and nullptr in the rows.
  std::string name;
  Record cmd;
  // The reply, or nothing when the command must report an argument failure with `failure`.
  std::optional<Record> reply = std::nullopt;
  // Compared as the exact error text, and looked at just when reply is empty. Rows with a reply
  // leave it "" to reach the fields behind it.
  std::string failure = "";
  // Runs after the reply was compared. An ASSERT inside it leaves the check alone, and the loop
  // goes on with the next row.
  std::function<void(World&)> check = nullptr;
  // The settings the model is built with, as if loaded from a save, so they pass through the
  // model's cleaning and not through a command.
  Record ui = Record::object();
  // Runs on the finished World before the command under test. Saves it causes are forgotten before
  // the command, but calls it makes to the game stay recorded, so a row that counts game calls
  // must not make any here.
  std::function<void(World&)> setup = nullptr;
  // The car on the camera when the command arrives. Step starts from its place in the order: from
  // car 1, a dir of -1 wraps to car 3, and a dir of 8 also ends at car 3, since 8 modulo 3 is 2
  // places on. Car 7 has no place, is treated like the first, and one step leads to car 2.
  int focused = 2;
  std::string mode = "acc";
};

// Runs each row against its own World, so rows share no state and can be reordered or removed
// freely. An ASSERT in the loop itself, about whether there was a reply at all, ends the test and
// the rows after it do not run.
TEST(StateCommands, Table) {
  const std::string key40 = repeat("k", 40);
  // Input for the windows row: 100 titles, of which the first 80 are looked at. Entry 5 is blank
  // and entry 6 is no text, so both drop out and 78 remain; the overlong entry 7 therefore ends up
  // at index 5.
  Record titles = Record::array();
  for (int i = 0; i < 100; ++i) titles.push_back("Окно " + std::to_string(i));
  titles[5] = "   ";
  titles[6] = 42;
  titles[7] = repeat("Я", 200);
  Record panels = Record::object();
  for (int i = 0; i < 50; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "p%02d", i);
    panels[name] = Record{{"z", 1.0}};
  }
  panels["p01"] = 5;
  // One entry that meets four rules at once: z of 3 is cut to the upper limit 1.6, a is a text and
  // goes, true for bg counts as 1.0, and the unknown key is dropped.
  panels["p00"] = {{"z", 3}, {"a", "x"}, {"bg", true}, {"other", 1}};
  panels[repeat("n", 30)] = {{"z", 0.123}};  // the 51st entry: beyond the first 40

  auto calls = [](World& w) { return w.game.calls(); };
  auto no_calls = [](World& w) { EXPECT_TRUE(w.game.calls().empty()); };
  // Builds a check that the game got exactly one focus call, right within the command. An empty
  // set and cam mean that the call named no camera. The returned lambda copies the arguments,
  // because it runs long after this factory has returned.
  auto focus_at_once = [](int car, std::string set = "", std::string cam = "") {
    return [=](World& w) {
      auto c = w.game.calls();
      ASSERT_EQ(c.size(), 1u);
      EXPECT_EQ(c[0].kind, "focus");
      EXPECT_EQ(c[0].car, car);
      EXPECT_EQ(c[0].a, set);
      EXPECT_EQ(c[0].b, cam);
      // The transition id counts the shutters raised, so 0 in a fresh World means that none was.
      EXPECT_EQ(published(w.st)["transition"]["id"], 0) << "no shutter";
    };
  };
  // Start and duration are in milliseconds. The rows that ask for seconds all end at 60000: 57000
  // + 3000, -60000 + 120000 and 49500 + 10500. The start may thus be negative when the length
  // asked for reaches back beyond zero.
  auto replay_of = [](double start, double dur, std::string status) {
    return [=](World& w) {
      auto c = w.game.calls();
      ASSERT_EQ(c.size(), 1u);
      EXPECT_EQ(c[0].kind, "replay");
      EXPECT_DOUBLE_EQ(c[0].start, start);
      EXPECT_DOUBLE_EQ(c[0].dur, dur);
      EXPECT_EQ(c[0].car, -1) << "ACC gets the request without a car";
      EXPECT_EQ(w.st.replay_status()["text"], status);
    };
  };
  // Checks the value and that the latest save holds the complete current settings. It asks for a
  // save even when the value did not move, as with a scale already at 1.6. The comparison is
  // exact: a step down from 1.2 has to give 1.1, while plain 1.2 - 0.1 in doubles gives
  // 1.0999999999999999.
  auto ui_is = [](const char* key, Record want) {
    return [=](World& w) {
      EXPECT_EQ(w.ui(key), want);
      ASSERT_FALSE(w.saved.empty()) << "saved at once";
      EXPECT_EQ(w.saved.back(), w.st.ui());
    };
  };
  // Without this setting a replay goes behind the shutter and no call reaches the game within the
  // command. Rows that check the request itself therefore switch it off.
  const Record no_replay_shutter = {{"transReplay", false}};

  // The focus rows for the director follow max(8, interval): 20 stays 20 s, 5 becomes 8 s. A scale
  // step is 0.1 within 0.8 to 1.6, and just the sign of dir counts, with 0 taken as down: 0.01
  // leads from 1.5 to 1.6, and 0 from 1.2 to 1.1. Replay lengths are held within 3 to 120 s, and
  // the label rounds 10.5 to 10 while the request keeps 10500 ms.
  const std::vector<Case> cases = {
      {"no cmd", Record::object(), fail("неизвестная команда"), "", no_calls},
      {"cmd not a text", {{"cmd", 5}}, fail("неизвестная команда")},
      {"game is the server's", {{"cmd", "game"}, {"value", "acc"}}, fail("неизвестная команда")},
      {"focus without car", {{"cmd", "focus"}}, std::nullopt, "'car'", no_calls},
      {"focus car not a number",
       {{"cmd", "focus"}, {"car", "two"}},
       std::nullopt,
       "invalid literal for int() with base 10: 'two'"},
      {"focus car null",
       {{"cmd", "focus"}, {"car", nullptr}},
       std::nullopt,
       "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
      {"focus unknown car", {{"cmd", "focus"}, {"car", 9}}, fail("нет такой машины"), "", no_calls},
      {"focus cuts a fraction", {{"cmd", "focus"}, {"car", 3.9}}, OK, "", focus_at_once(3)},
      {"focus takes a text number",
       {{"cmd", "focus"}, {"car", " 3 "}, {"set", "set2"}, {"cam", "tv1"}},
       OK,
       "",
       focus_at_once(3, "set2", "tv1")},
      {"focus holds the director off for its interval",
       {{"cmd", "focus"}, {"car", 3}},
       OK,
       "",
       [](World& w) { EXPECT_DOUBLE_EQ(peer(w.st).dir_next(), w.clock.now_mono() + 20); },
       {{"director", true}, {"dirInterval", 20}}},
      {"focus holds the director off at least 8 s",
       {{"cmd", "focus"}, {"car", 3}},
       OK,
       "",
       [](World& w) { EXPECT_DOUBLE_EQ(peer(w.st).dir_next(), w.clock.now_mono() + 8); },
       {{"director", true}, {"dirInterval", 5}}},
      {"focus without director leaves it",
       {{"cmd", "focus"}, {"car", 3}},
       OK,
       "",
       [](World& w) { EXPECT_DOUBLE_EQ(peer(w.st).dir_next(), 0.0); }},
      {"step from a car not in the order goes to the second",
       {{"cmd", "step"}},
       OK,
       "",
       focus_at_once(2),
       {},
       nullptr,
       7},
      {"step back from the first goes to the last",
       {{"cmd", "step"}, {"dir", -1}},
       OK,
       "",
       focus_at_once(3),
       {},
       nullptr,
       1},
      {"step far forward wraps",
       {{"cmd", "step"}, {"dir", 8}},
       OK,
       "",
       focus_at_once(3),
       {},
       nullptr,
       1},
      {"step with one car stays on it",
       {{"cmd", "step"}},
       OK,
       "",
       focus_at_once(1),
       {{"transDriver", true}},
       [](World& w) { w.st.on_entry_list({1}); },
       1},
      {"step without cars does nothing",
       {{"cmd", "step"}},
       OK,
       "",
       no_calls,
       {},
       [](World& w) { w.st.on_entry_list({}); }},
      {"step dir not a number",
       {{"cmd", "step"}, {"dir", "x"}},
       std::nullopt,
       "invalid literal for int() with base 10: 'x'"},
      {"scale at 1.6 upwards stays",
       {{"cmd", "scale"}},
       OK,
       "",
       ui_is("uiScale", 1.6),
       {{"uiScale", 1.6}}},
      {"scale from 1 downwards",
       {{"cmd", "scale"}, {"dir", -1}},
       OK,
       "",
       ui_is("uiScale", 0.9),
       {{"uiScale", 1}}},
      {"scale absent counts as 1", {{"cmd", "scale"}}, OK, "", ui_is("uiScale", 1.1)},
      {"scale dir 0 goes down",
       {{"cmd", "scale"}, {"dir", 0}},
       OK,
       "",
       ui_is("uiScale", 1.1),
       {{"uiScale", 1.2}}},
      {"scale with a small positive dir goes up",
       {{"cmd", "scale"}, {"dir", 0.01}},
       OK,
       "",
       ui_is("uiScale", 1.6),
       {{"uiScale", 1.5}}},
      {"scale at the bottom",
       {{"cmd", "scale"}, {"dir", "-0.5"}},
       OK,
       "",
       ui_is("uiScale", 0.8),
       {{"uiScale", 0.8}}},
      {"scale dir not a number",
       {{"cmd", "scale"}, {"dir", "up"}},
       std::nullopt,
       "could not convert string to float: 'up'"},
      {"toggle of title is refused",
       {{"cmd", "toggle"}, {"key", "title"}},
       NOT_OK,
       "",
       [](World& w) { EXPECT_TRUE(w.saved.empty()); }},
      {"toggle without key", {{"cmd", "toggle"}}, NOT_OK},
      {"toggle absent counts as false",
       {{"cmd", "toggle"}, {"key", "camDock"}},
       OK,
       "",
       ui_is("camDock", true)},
      {"toggle of director leaves the director's time",
       {{"cmd", "toggle"}, {"key", "director"}},
       OK,
       "",
       [](World& w) {
         EXPECT_EQ(w.ui("director"), true);
         // The focus in the setup put the director's next decision 12 s ahead, the interval used
         // when dirInterval is absent. Switching the director off and on by toggle must leave that
         // time alone, unlike switching it on through the ui command.
         EXPECT_DOUBLE_EQ(peer(w.st).dir_next(), w.clock.now_mono() + 12);
       },
       {{"director", true}},
       [](World& w) {
         w.run({{"cmd", "focus"}, {"car", 3}});
         w.run({{"cmd", "toggle"}, {"key", "director"}});
       }},
      {"ui director true decides at once",
       {{"cmd", "ui"}, {"key", "director"}, {"value", 1}},
       OK,
       "",
       [](World& w) { EXPECT_DOUBLE_EQ(peer(w.st).dir_next(), 0.0); },
       {{"director", true}},
       [](World& w) {
         // First moves the director's next time away from 0 and then switches the director off.
         // Without the focus the time would be 0 anyway and the row would prove nothing.
         w.run({{"cmd", "focus"}, {"car", 3}});
         w.run({{"cmd", "toggle"}, {"key", "director"}});
       }},
      {"camset 0 does nothing", {{"cmd", "camset"}, {"n", 0}}, OK, "", no_calls},
      {"camset beyond the sets does nothing", {{"cmd", "camset"}, {"n", 3}}, OK, "", no_calls},
      {"camset of the current set takes the next camera",
       {{"cmd", "camset"}},
       OK,
       "",
       focus_at_once(2, "set1", "cam2")},
      {"camset wraps to the first camera",
       {{"cmd", "camset"}, {"n", 1}},
       OK,
       "",
       focus_at_once(2, "set1", "cam1"),
       {},
       [](World& w) { peer(w.st).session()->cam = "cam2"; }},
      {"camset of another set takes its first camera",
       {{"cmd", "camset"}, {"n", "2"}},
       OK,
       "",
       focus_at_once(2, "set2", "tv1"),
       {{"transDriver", true}}},
      {"camset without client",
       {{"cmd", "camset"}},
       OK,
       "",
       no_calls,
       {},
       [](World& w) { w.st.set_client(nullptr); }},
      {"camera without cam", {{"cmd", "camera"}, {"set", "set1"}}, std::nullopt, "'cam'", no_calls},
      {"camera without set", {{"cmd", "camera"}, {"cam", "cam1"}}, std::nullopt, "'set'"},
      {"camera at once, also with the shutter on",
       {{"cmd", "camera"}, {"set", "set2"}, {"cam", "tv1"}},
       OK,
       "",
       focus_at_once(2, "set2", "tv1"),
       {{"transDriver", true}}},
      {"hud without page", {{"cmd", "hud"}}, std::nullopt, "'page'", no_calls},
      {"hud",
       {{"cmd", "hud"}, {"page", "Broadcasting"}},
       OK,
       "",
       [=](World& w) {
         auto c = calls(w);
         ASSERT_EQ(c.size(), 1u);
         EXPECT_EQ(c[0].kind, "hud");
         EXPECT_EQ(c[0].a, "Broadcasting");
       }},
      {"hud with the game gone is ok",
       {{"cmd", "hud"}, {"page", "Blank"}},
       OK,
       "",
       no_calls,
       {},
       [](World& w) { w.st.set_client(nullptr); }},
      {"replay of 1 s plays 3 s",
       {{"cmd", "replay"}, {"seconds", 1}},
       OK,
       "",
       replay_of(57000, 3000, "запрос: последние 3 с…"),
       no_replay_shutter},
      {"replay of 500 s plays 120 s",
       {{"cmd", "replay"}, {"seconds", "500"}},
       OK,
       "",
       replay_of(-60000, 120000, "запрос: последние 120 с…"),
       no_replay_shutter},
      {"replay label rounds half to even",
       {{"cmd", "replay"}, {"seconds", 10.5}},
       OK,
       "",
       replay_of(49500, 10500, "запрос: последние 10 с…"),
       no_replay_shutter},
      {"replay behind the shutter waits",
       {{"cmd", "replay"}},
       OK,
       "",
       [](World& w) {
         // The fake clock has not moved, so the request still waits for the shutter; the raised
         // transition of kind replay is the sole visible effect so far.
         EXPECT_TRUE(w.game.calls().empty());
         EXPECT_EQ(published(w.st)["transition"], Record({{"id", 1}, {"kind", "replay"}}));
       }},
      {"replay while a replay plays",
       {{"cmd", "replay"}},
       fail("ACC уже показывает повтор — дождись конца"),
       "",
       [](World& w) {
         // The refusal comes before the shutter: id 0 shows that none was raised for a replay that
         // cannot start, and the status tells the page that the request failed.
         EXPECT_TRUE(w.game.calls().empty());
         EXPECT_EQ(published(w.st)["transition"]["id"], 0);
         EXPECT_EQ(w.st.replay_status()["ok"], false);
       },
       no_replay_shutter,
       [](World& w) { w.st.on_realtime(live(2, true)); }},
      {"replay without connection",
       {{"cmd", "replay"}},
       fail("нет связи с ACC"),
       "",
       no_calls,
       {},
       [](World& w) { w.game.is_connected = false; }},
      {"replay in LMU",
       {{"cmd", "replay"}},
       fail("повтор из пульта — только ACC"),
       "",
       [](World& w) {
         // The reply carries a short text, while the status keeps the longer one that also says
         // what to do in that game.
         EXPECT_EQ(w.st.replay_status()["text"],
                   "повтор из пульта — только ACC; в LMU запускай повтор в самой игре");
       },
       {},
       nullptr,
       2,
       "lmu"},
      {"replay seconds not a number",
       {{"cmd", "replay"}, {"seconds", "abc"}},
       std::nullopt,
       "could not convert string to float: 'abc'"},
      {"incident replay of an unknown id",
       {{"cmd", "incident_replay"}, {"id", 5}},
       fail("нет такого инцидента")},
      {"incident replay of an accident",
       {{"cmd", "incident_replay"}, {"id", 1}},
       OK,
       "",
       replay_of(50000, 10000, "запрос: инцидент #11…"),
       no_replay_shutter,
       [](World& w) { w.st.on_event(event("accident", "contact", 1)); }},
      {"incident replay of a penalty plays 6 s",
       {{"cmd", "incident_replay"}, {"id", 1}},
       OK,
       "",
       replay_of(50000, 6000, "запрос: инцидент #11…"),
       no_replay_shutter,
       [](World& w) { w.st.on_event(event("penalty", "DT", 1)); }},
      {"incident replay id not a number",
       {{"cmd", "incident_replay"}, {"id", Record::array()}},
       std::nullopt,
       "int() argument must be a string, a bytes-like object or a real number, not 'list'"},
      {"incident clear",
       {{"cmd", "incident_clear"}},
       OK,
       "",
       [](World& w) { EXPECT_TRUE(published(w.st)["incidents"].empty()); },
       {},
       [](World& w) { w.st.on_event(event("accident", "contact", 1)); }},
      {"results show",
       {{"cmd", "results_show"}, {"kind", "race"}},
       OK,
       "",
       [](World& w) {
         EXPECT_EQ(published(w.st)["results"]["kind"], "race");
         // The published results are the same record that last_results() returns, not a second one
         // put together for the page.
         EXPECT_EQ(published(w.st)["results"], w.st.last_results());
       }},
      {"results hide",
       {{"cmd", "results_hide"}},
       OK,
       "",
       [](World& w) { EXPECT_TRUE(published(w.st)["results"].is_null()); },
       {},
       [](World& w) {
         w.run({{"cmd", "results_show"}});
       }},
      {"results toggle shows",
       {{"cmd", "results_toggle"}, {"kind", "qualy"}},
       OK,
       "",
       [](World& w) { EXPECT_EQ(published(w.st)["results"]["kind"], "qualy"); }},
      {"results toggle hides",
       {{"cmd", "results_toggle"}},
       OK,
       "",
       [](World& w) { EXPECT_TRUE(published(w.st)["results"].is_null()); },
       {},
       [](World& w) {
         w.run({{"cmd", "results_show"}});
       }},
      {"windows keep 80 titles without blanks",
       {{"cmd", "windows"}, {"list", titles}},
       OK,
       "",
       [](World& w) {
         // 80 entries looked at, less the blank one and the one that is a number. The last title
         // kept is thus number 79, and titles 80 to 99 are cut off.
         ASSERT_EQ(published(w.st)["windows"].size(), 78u);
         EXPECT_EQ(published(w.st)["windows"][0], "Окно 0");
         EXPECT_EQ(published(w.st)["windows"][5], repeat("Я", 160));
         EXPECT_EQ(published(w.st)["windows"].back(), "Окно 79");
       }},
      {"windows not a list",
       {{"cmd", "windows"}, {"list", "Окно"}},
       OK,
       "",
       [](World& w) { EXPECT_EQ(published(w.st)["windows"], Record::array()); },
       {},
       [](World& w) {
         w.run({{"cmd", "windows"}, {"list", {"A"}}});
       }},
      {"flag test shows fcy for 6 s",
       {{"cmd", "flag_test"}},
       OK,
       "",
       [](World& w) {
         EXPECT_EQ(w.st.snapshot().to_json()["flag"], "fcy");
         // The two advances lie on either side of the 6 s: at 5.9 s the flag still shows, at 6.1 s
         // it is gone. No command or event comes between, so the snapshot itself has to judge the
         // time.
         w.clock.advance(5.9);
         EXPECT_EQ(w.st.snapshot().to_json()["flag"], "fcy");
         w.clock.advance(0.2);
         EXPECT_NE(w.st.snapshot().to_json()["flag"], "fcy");
       }},
      {"ui key of 41 characters",
       {{"cmd", "ui"}, {"key", key40 + "x"}, {"value", 1}},
       NOT_OK,
       "",
       [](World& w) { EXPECT_TRUE(w.saved.empty()); }},
      {"ui key not a text", {{"cmd", "ui"}, {"key", 5}, {"value", 1}}, NOT_OK},
      {"ui key of 40 characters keeps any value",
       {{"cmd", "ui"}, {"key", key40}, {"value", {{"deep", {1, {{"a", nullptr}}}}}}},
       OK,
       "",
       [=](World& w) {
         // A key without a cleaning rule of its own keeps its value as given, nested nulls
         // included. 40 characters is the longest key taken; the row with 41 is refused and saves
         // nothing.
         EXPECT_EQ(w.st.ui()[key40], Record({{"deep", {1, {{"a", nullptr}}}}}));
         ASSERT_EQ(w.saved.size(), 1u);
       }},
      {"ui without value stores null",
       {{"cmd", "ui"}, {"key", "title"}},
       OK,
       "",
       ui_is("title", nullptr)},
      {"panels",
       {{"cmd", "ui"}, {"key", "panels"}, {"value", panels}},
       OK,
       "",
       [=](World& w) {
         Record p = w.ui("panels");
         // Of the 51 entries p00 to p39 are looked at, and p01 is a number: 40 - 1 = 39. Entries
         // that are dropped still use up a place among the 40, otherwise p40 would have moved up.
         EXPECT_EQ(p.size(), 39u) << "the first 40 entries, less the one that is no object";
         EXPECT_EQ(p["p00"], Record({{"z", 1.6}, {"bg", 1.0}}));
         EXPECT_FALSE(p.contains("p01"));
         EXPECT_TRUE(p.contains("p39"));
         EXPECT_FALSE(p.contains("p40"));
       }},
      {"panels not an object",
       {{"cmd", "ui"}, {"key", "panels"}, {"value", "x"}},
       OK,
       "",
       ui_is("panels", Record::object())},
      {"onboard",
       {{"cmd", "ui"},
        {"key", "onboard"},
        {"value",
         {{"on", "yes"},
          {"size", "xl"},
          {"crop", {{"t", 55}, {"l", 12.345}, {"r", true}}},
          {"number", 10000},
          {"src", repeat("w", 170)},
          {"label", 0}}}},
       OK,
       "",
       ui_is("onboard", {{"on", false},
                         {"src", repeat("w", 160)},
                         {"number", nullptr},
                         {"label", ""},
                         {"size", "m"},
                         {"crop", {{"t", 40.0}, {"l", 12.3}}}})},
      {"onboard on",
       {{"cmd", "ui"},
        {"key", "onboard"},
        {"value", {{"on", true}, {"number", 7}, {"size", "s"}, {"label", "Пилот"}}}},
       OK,
       "",
       ui_is("onboard", {{"on", true},
                         {"src", ""},
                         {"number", 7},
                         {"label", "Пилот"},
                         {"size", "s"},
                         {"crop", Record::object()}})},
      {"preset command without a store", {{"cmd", "preset_apply"}, {"id", "qualy"}}, NOT_OK},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The save function of the new World captures its address, so each World is built in place and
    // lives for one pass of the loop.
    World w(c.ui, c.focused, c.mode);
    if (c.setup) c.setup(w);
    // Forgets the saves made by the setup, so that a check on saved sees those of the command
    // under test.
    w.saved.clear();
    // Calls the model directly and not through run(), because a failed Result is the expected
    // outcome of some rows.
    auto got = w.st.command(c.cmd);
    if (c.reply) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.reply);
    } else {
      ASSERT_FALSE(got.ok()) << got->dump();
      EXPECT_EQ(got.error(), c.failure);
    }
    if (c.check) c.check(w);
  }
}

TEST(StateCommands, ToggleTakesItsSevenKeysOnly) {
  World w;
  // Each key starts absent, which counts as false, so the first toggle gives true and the second
  // false.
  for (const char* key : {"intro", "sponsor", "tower", "card", "battle", "camDock", "director"}) {
    EXPECT_EQ(w.run({{"cmd", "toggle"}, {"key", key}}), OK) << key;
    EXPECT_EQ(w.ui(key), true) << key;
    w.run({{"cmd", "toggle"}, {"key", key}});
    EXPECT_EQ(w.ui(key), false) << key;
  }
  const std::size_t saves = w.saved.size();
  // Seven keys toggled twice each: every accepted toggle is saved, and saved once.
  EXPECT_EQ(saves, 14u);
  // Keys that are real settings elsewhere, a wrong capital and an empty name are refused alike. A
  // refusal must neither add the key nor cause a save, hence the unchanged count below.
  for (const char* key : {"title", "autoResults", "transDriver", "qtiles", "Tower", ""}) {
    EXPECT_EQ(w.run({{"cmd", "toggle"}, {"key", key}}), NOT_OK) << key;
    EXPECT_FALSE(w.st.ui().contains(key)) << key;
  }
  EXPECT_EQ(w.saved.size(), saves);
}

// ---- The shutter transition ----

TEST(StateCommands, ShutterDelaysTheCameraAndKeepsTheOrderOfQuickFocusChanges) {
  World w({{"transDriver", true}}, 1);
  base::TimerQueue queue(w.clock);  // no thread: run by hand as the fake clock moves
  // Hands the model's delayed work to the queue above instead of its own timer thread. The test
  // then decides with run_due() when a camera change happens, and no real waiting is needed.
  w.st.set_run_later(
      [&](double delay, std::function<void()> fn) { queue.post(delay, std::move(fn)); });
  const double t0 = w.clock.now_mono();

  EXPECT_EQ(w.run({{"cmd", "focus"}, {"car", 2}}), OK);
  EXPECT_EQ(published(w.st)["transition"], Record({{"id", 1}, {"kind", "driver"}}))
      << "the shutter is raised before the camera moves";
  EXPECT_TRUE(w.game.calls().empty());
  w.clock.advance(0.1);
  EXPECT_EQ(w.run({{"cmd", "focus"}, {"car", 3}, {"set", "set2"}, {"cam", "tv1"}}), OK);
  EXPECT_EQ(published(w.st)["transition"]["id"], 2) << "a second shutter for the second change";

  ASSERT_TRUE(queue.next_due());
  // Due times are sums of doubles, so they are compared with a small tolerance.
  EXPECT_NEAR(*queue.next_due(), t0 + overlay::TRANSITION_SWITCH_S, 1e-9);
  // The time is now t0 + 0.8. This and the next steps fix the switch delay to more than 0.8 and at
  // most 0.86 s; if the constant leaves that range, these advances have to change with it.
  w.clock.advance(0.7);
  EXPECT_EQ(queue.run_due(), 0u);
  w.clock.advance(0.06);  // t0 + 0.86
  EXPECT_EQ(queue.run_due(), 1u);
  // The second change was asked for 0.1 s after the first and keeps its own due time. It is
  // neither merged with the first nor restarted by it.
  EXPECT_NEAR(*queue.next_due(), t0 + 0.1 + overlay::TRANSITION_SWITCH_S, 1e-9);
  w.clock.advance(0.1);  // t0 + 0.96
  EXPECT_EQ(queue.run_due(), 1u);
  auto c = w.game.calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].car, 2);
  // The recorded time is when the queue was run, t0 + 0.86, not the slightly earlier time at which
  // the change fell due.
  EXPECT_NEAR(c[0].at, t0 + 0.86, 1e-9);
  EXPECT_EQ(c[1].car, 3);
  EXPECT_EQ(c[1].a, "set2");
  EXPECT_NEAR(c[1].at, t0 + 0.96, 1e-9);

  // The same car with another camera: at once, no shutter.
  w.st.on_realtime(live(3));
  EXPECT_EQ(w.run({{"cmd", "focus"}, {"car", 3}, {"set", "set1"}, {"cam", "cam2"}}), OK);
  c = w.game.calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[2].a, "set1");
  // The queue has not been run since the command, so this call cannot have come through the timer.
  EXPECT_EQ(c[2].at, w.clock.now_mono());
  EXPECT_EQ(published(w.st)["transition"]["id"], 2);
}

TEST(StateCommands, ShutterTimerThreadRunsInOrderAndStopsWithTheModel) {
  // No set_run_later() here: the delayed changes run on the model's own timer thread, which
  // watches the fake clock.
  World w({{"transDriver", true}}, 1);
  // Both changes fall due at the same time: they run in the order they were asked for.
  w.run({{"cmd", "focus"}, {"car", 3}});
  w.run({{"cmd", "focus"}, {"car", 2}});
  w.clock.advance(overlay::TRANSITION_SWITCH_S);
  // The thread needs real time to wake up after the fake clock has moved. The limit of 10 s on the
  // steady clock lets the test fail instead of hanging when the calls do not come.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (w.game.calls().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto c = w.game.calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].car, 3);
  EXPECT_EQ(c[1].car, 2);

  // A change still behind the shutter when the model stops never reaches the game.
  w.run({{"cmd", "focus"}, {"car", 3}});
  // The third change is pending when the model stops. The fake clock then moves far beyond its due
  // time, and the real pause gives a thread that was still running the chance to make the call
  // that must not come.
  w.st.stop();
  w.clock.advance(5);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(w.game.calls().size(), 2u);
}

TEST(StateCommands, GuardedRunLogsFailuresAndGoesOn) {
  World w;
  // safe_() returns a wrapped call, which the trailing () runs at once. Each kind of failure ends
  // as one log line and must not escape as an exception, since the wrapped calls also run where
  // nobody would catch it.
  overlay::StateTestPeer::safe_(&w.game,
                                []() -> base::Status { throw std::runtime_error("boom"); })();
  overlay::StateTestPeer::safe_(
      &w.game, [] { return base::Status(base::err("номер машины вне 0..65535")); })();
  overlay::StateTestPeer::safe_(&w.game, []() -> base::Status {
    throw std::system_error(std::make_error_code(std::errc::network_unreachable), "send");
  })();
  overlay::StateTestPeer::safe_(&w.game,
                                []() -> base::Status { throw std::out_of_range("car 70000"); })();
  overlay::StateTestPeer::safe_(&w.game, []() -> base::Status { throw 42; })();
  // With no client there is nowhere to log, so the failure is dropped without a crash.
  overlay::StateTestPeer::safe_(nullptr, [] { return base::Status(base::err("никому")); })();
  overlay::StateTestPeer::safe_(&w.game, [] { return base::ok(); })();
  const std::vector<std::string> lines = w.game.lines();
  // Seven guarded calls give five lines: the one without a client and the successful one log
  // nothing.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Команда ACC не отправлена: RuntimeError: boom");
  // An error returned as a Status is worded like a ValueError, the same as a thrown out_of_range
  // below.
  EXPECT_EQ(lines[1], "Команда ACC не отправлена: ValueError: номер машины вне 0..65535");
  // Just the beginning is compared, because the text after "send: " comes from the system and
  // differs between platforms.
  EXPECT_EQ(lines[2].rfind("Команда ACC не отправлена: OSError: send: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "Команда ACC не отправлена: ValueError: car 70000");
  EXPECT_EQ(lines[4], "Команда ACC не отправлена: Exception: неизвестная ошибка");
}

// ---- Page settings that the model computes with ----

TEST(StateCommands, SettingsTheModelComputesWithAreCleaned) {
  // One setting sent through the ui command and what must be stored for it.
  struct UiCase {
    std::string name;
    Record value;
    const char* key;
    std::optional<Record> stored;  // nothing: refused as an argument failure, ui unchanged
  };
  // Numbers are clamped or dropped depending on the setting: a scale of 3 becomes 1.6, but a theme
  // radius of 14.5 is dropped. The radius range is judged before the fraction is cut, otherwise
  // 14.5 would pass as 14 and -0.5 as 0; 9.7 is stored as 9. In onboard, on is true just for a
  // real true, so 1 gives false, and crop values are rounded to one decimal within 0 to 40: 39.94
  // becomes 39.9 and -1 becomes 0.
  const std::vector<UiCase> cases = {
      {"scale as text", "1.25", "uiScale", 1.25},
      {"scale too large", 3, "uiScale", 1.6},
      {"scale not a number", "big", "uiScale", std::nullopt},
      {"interval as text", "7", "dirInterval", 7},
      {"interval fraction", 12.9, "dirInterval", 12},
      {"interval too short", 2, "dirInterval", 5},
      {"interval not a number", "soon", "dirInterval", std::nullopt},
      {"interval list", Record::array({1}), "dirInterval", std::nullopt},
      {"sets not a list", "set1", "dirSets", Record::array()},
      {"sets as texts", Record::array({"set1", 2, repeat("s", 50)}), "dirSets",
       Record::array({"set1", "2", repeat("s", 40)})},
      {"units",
       {{"speed", "mph"}, {"temp", "k"}, {"fuel", "l"}, {"x", "y"}},
       "pUnits",
       Record({{"speed", "mph"}, {"fuel", "l"}})},
      {"units not an object", Record::array({"mph"}), "pUnits", Record::object()},
      {"theme",
       {{"accent", "#A0b1C2"}, {"ital", "on"}, {"font", "arial"}, {"bg", "pink"}, {"radius", 9.7}},
       "pTheme",
       Record({{"font", "arial"}, {"ital", "on"}, {"accent", "#a0b1c2"}, {"radius", 9}})},
      {"theme bad accent and radius",
       {{"accent", "#12345"}, {"radius", true}},
       "pTheme",
       Record::object()},
      {"theme radius 0", {{"radius", 0}}, "pTheme", Record({{"radius", 0}})},
      {"theme radius 14", {{"radius", 14}}, "pTheme", Record({{"radius", 14}})},
      {"theme radius above 14", {{"radius", 14.5}}, "pTheme", Record::object()},
      {"theme radius below 0", {{"radius", -0.5}}, "pTheme", Record::object()},
      {"hud options",
       {{"rel", {{"rows", 4.567}, {"on", true}, {"far", 101}, {"bad-key", 1}, {"t", "x"}}},
        {"empty", {{"far", 500}}},
        {"toolongkeyname", {{"a", 1}}},
        {"flat", 5}},
       "pOpt",
       Record({{"rel", {{"rows", 4.57}, {"on", true}}}})},
      {"hud option names of 1 to 12 ASCII letters",
       {{"abcdefghijkl", {{"abcdefghijkl", 1}, {"abcdefghijklm", 1}, {"", 1}, {"é", 1}}},
        {"abcdefghijklm", {{"a", 1}}},
        {"", {{"a", 1}}},
        {"ab1", {{"a", 1}}}},
       "pOpt",
       Record({{"abcdefghijkl", {{"abcdefghijkl", 1}}}})},
      {"hud options keep their first 24 entries, and of each its first 24",
       [] {
         // 25 groups named ka to ky. The group ka gets 25 more options beside its "a", 26 in all,
         // so both limits of 24 are passed by one value.
         Record v = Record::object();
         for (int i = 0; i < 25; ++i) v[std::string("k") + static_cast<char>('a' + i)] = {{"a", 1}};
         for (int i = 0; i < 25; ++i) v["ka"][std::string("v") + static_cast<char>('a' + i)] = i;
         return v;
       }(),
       "pOpt",
       [] {
         // What is left: the groups ka to kx, and within ka the option "a" followed by va to vw, 1
         // + 23 = 24. The order of insertion decides which ones stay.
         Record v = Record::object();
         for (int i = 0; i < 24; ++i) v[std::string("k") + static_cast<char>('a' + i)] = {{"a", 1}};
         for (int i = 0; i < 23; ++i) v["ka"][std::string("v") + static_cast<char>('a' + i)] = i;
         return v;
       }()},
      {"hud option values within -100..100",
       {{"v", {{"a", 100}, {"b", -100}, {"c", 100.001}, {"d", -100.5}, {"e", false}, {"f", "1"}}}},
       "pOpt",
       Record({{"v", {{"a", 100}, {"b", -100}, {"e", false}}}})},
      {"onboard bounds",
       {{"on", 1},
        {"number", 9999},
        {"size", "l"},
        {"crop", {{"t", -1}, {"r", 40.04}, {"b", 0}, {"l", 39.94}}},
        {"src", repeat("s", 161)},
        {"label", repeat("л", 41)}},
       "onboard",
       Record({{"on", false},
               {"src", repeat("s", 160)},
               {"number", 9999},
               {"label", repeat("л", 40)},
               {"size", "l"},
               {"crop", {{"t", 0.0}, {"r", 40.0}, {"b", 0.0}, {"l", 39.9}}}})},
      {"onboard numbers outside 0..9999",
       {{"number", -1}, {"size", "L"}},
       "onboard",
       Record({{"on", false},
               {"src", ""},
               {"number", nullptr},
               {"label", ""},
               {"size", "m"},
               {"crop", Record::object()}})},
      {"onboard number 0 and size s",
       {{"number", 0}, {"size", "s"}},
       "onboard",
       Record({{"on", false},
               {"src", ""},
               {"number", 0},
               {"label", ""},
               {"size", "s"},
               {"crop", Record::object()}})},
      {"panel ranges",
       {{"low", {{"z", 0.59}, {"a", 0.29}, {"bg", -0.1}}},
        {"high", {{"z", 1.61}, {"a", 1.01}, {"bg", 1.1}}},
        {"in", {{"z", 0.61}, {"a", 0.31}, {"bg", 0.99}}},
        {repeat("p", 25), {{"z", false}}}},
       "panels",
       Record({{"low", {{"z", 0.6}, {"a", 0.3}, {"bg", 0.0}}},
               {"high", {{"z", 1.6}, {"a", 1.0}, {"bg", 1.0}}},
               {"in", {{"z", 0.61}, {"a", 0.31}, {"bg", 0.99}}},
               {repeat("p", 24), {{"z", 0.6}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto got = w.st.command({{"cmd", "ui"}, {"key", c.key}, {"value", c.value}});
    if (c.stored) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(w.ui(c.key), *c.stored);
      // Exactly one save, also where cleaning left an empty object or list: that is a stored
      // value, not a refusal.
      ASSERT_EQ(w.saved.size(), 1u);
    } else {
      EXPECT_FALSE(got.ok());
      // An argument failure must leave no trace: no key with a raw value and no save.
      EXPECT_FALSE(w.st.ui().contains(c.key));
      EXPECT_TRUE(w.saved.empty());
    }
  }

  // A pilot page's scale stays a number, so scale keeps working.
  World w;
  // The text "1.5" is stored as a number. Scale without a dir goes up one step from it, to 1.6.
  w.run({{"cmd", "ui"}, {"key", "uiScale"}, {"value", "1.5"}});
  w.run({{"cmd", "scale"}});
  EXPECT_EQ(w.ui("uiScale"), 1.6);
}

// Every allowed value of the pilot HUD's option tables is kept and any other dropped; the
// keys are stored in the table's order.
TEST(StateCommands, HudOptionTablesRowByRow) {
  using Rows = std::vector<std::pair<const char*, std::vector<const char*>>>;
  // Rows are vectors and not maps, because their order is part of what is tested: it is the order
  // in which the stored keys must appear.
  const std::pair<const char*, Rows> tables[] = {
      {"pTheme",
       {{"font", {"montserrat", "bahnschrift", "segoe", "arial", "consolas"}},
        {"head", {"accent", "dark"}},
        {"bg", {"black", "graphite", "navy", "wine"}},
        {"colors", {"std", "cb"}},
        {"edge", {"none", "line", "acc"}},
        {"shadow", {"on", "off"}},
        {"text", {"white", "soft"}},
        {"ital", {"on", "off"}}}},
      {"pUnits",
       {{"speed", {"kmh", "mph"}},
        {"temp", {"c", "f"}},
        {"press", {"psi", "bar"}},
        {"fuel", {"l", "gal"}}}},
  };
  World w;
  // Sends a whole setting and returns what was kept. A new value replaces the earlier one and is
  // not merged into it, so one World can serve all the rows one after another.
  auto stored = [&](const char* setting, const Record& value) {
    w.run({{"cmd", "ui"}, {"key", setting}, {"value", value}});
    return w.ui(setting);
  };
  for (const auto& [setting, rows] : tables) {
    Record all = Record::object();
    Record want = Record::object();
    for (const auto& [key, values] : rows) {
      for (const char* v : values) {
        EXPECT_EQ(stored(setting, {{key, v}}), Record({{key, v}})) << setting << " " << key << v;
      }
      // A capital first letter has to be refused: the allowed values are matched exactly. The cast
      // to unsigned char is needed because toupper is undefined for negative char values.
      std::string upper = values[0];
      upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
      EXPECT_EQ(stored(setting, {{key, upper}}), Record::object()) << setting << " " << key;
      EXPECT_EQ(stored(setting, {{key, "nope"}}), Record::object()) << setting << " " << key;
      want[key] = values.back();
    }
    // The input is put together from the last row to the first, while want follows the table. The
    // texts are compared, so the check fails if the stored keys keep the order of the input.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) all[it->first] = it->second.back();
    EXPECT_EQ(stored(setting, all).dump(), want.dump()) << setting;
  }
}

// The page settings are bounded: a value too large, a key beyond the count and a change that
// would make the whole too large are refused with their reason, and nothing is stored or saved;
// a value that shrinks is always taken.
TEST(StateCommands, PageSettingsAreBounded) {
  const std::string big(UI_VALUE_BYTES, 'x');  // as JSON, two quotes more than the bound
  World w;
  // A refusal by a bound is a normal reply with ok false, so the Result must be ok here even where
  // the setting is not taken.
  auto ui = [&](const std::string& key, const Record& value) {
    auto r = w.st.command({{"cmd", "ui"}, {"key", key}, {"value", value}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Record(nullptr);
  };
  EXPECT_EQ(ui("title", big), fail("значение настройки «title» больше 16 КБ"));
  EXPECT_FALSE(w.st.ui().contains("title"));
  // Two characters fewer make room for the two quotes, so the JSON text of the value is exactly
  // UI_VALUE_BYTES long. The bound itself is still allowed.
  EXPECT_EQ(ui("title", big.substr(2)), OK);  // exactly the bound
  EXPECT_EQ(ui("title", "Кубок"), OK);
  EXPECT_EQ(w.ui("title"), "Кубок");

  // Keys up to the count; one more is refused, a key already there still changes.
  World keys;
  // Counts from the number of keys the model already holds, so the fill ends at exactly 100 keys.
  std::size_t n = keys.st.ui().size();
  for (; n < 100; ++n) keys.run({{"cmd", "ui"}, {"key", "k" + std::to_string(n)}, {"value", 1}});
  const std::size_t saves = keys.saved.size();
  auto r = keys.st.command({{"cmd", "ui"}, {"key", "one-more"}, {"value", 1}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, fail("слишком много настроек страниц: не больше 100"));
  EXPECT_FALSE(keys.st.ui().contains("one-more"));
  EXPECT_EQ(keys.saved.size(), saves);
  EXPECT_EQ(keys.run({{"cmd", "ui"}, {"key", "k50"}, {"value", 2}}), OK);

  // Values within their bound until the whole would pass its own.
  World whole;
  // The longest text that passes the bound on one value, so that the refusal further down can come
  // from the bound on the whole.
  const std::string part(UI_VALUE_BYTES - 2, 'y');
  int taken = 0;
  for (;; ++taken) {
    auto got =
        whole.st.command({{"cmd", "ui"}, {"key", "p" + std::to_string(taken)}, {"value", part}});
    ASSERT_TRUE(got.ok());
    if (*got != OK) {
      EXPECT_EQ(*got, fail("настройки страниц заняли бы больше 64 КБ"));
      break;
    }
  }
  // An entry such as "p0":"..." takes 4 + 1 + 16384 = 16389 bytes. Three of them with two commas
  // and the braces make 49171; four would make 65561, which is 25 over the 65536 allowed. So the
  // fourth is refused and taken stays at 3.
  EXPECT_EQ(taken, 3);
  const std::string saved = whole.saved.back().dump();
  EXPECT_LE(saved.size(), UI_TOTAL_BYTES);
  // Shrinking p0 frees more than 16000 bytes, and p3, refused a moment ago, now fits. The refusal
  // left nothing behind that would block the key.
  EXPECT_EQ(whole.run({{"cmd", "ui"}, {"key", "p0"}, {"value", "small"}}), OK);
  EXPECT_EQ(whole.run({{"cmd", "ui"}, {"key", "p3"}, {"value", part}}), OK);  // room again
}

// Whole settings, such as a save merges from this process's change and another's file, are
// judged against the three bounds in turn, with the texts put() gives.
TEST(PageSettings, WholeSettingsFitTheBoundsOrAreRefusedWithTheirText) {
  // Many small entries, to reach the bound on the count while staying far below the two bounds on
  // size.
  auto keys = [](int n) {
    Record ui = Record::object();
    for (int i = 0; i < n; ++i) ui["k" + std::to_string(i)] = 1;
    return ui;
  };
  // Compact JSON of exactly `bytes` in all (from 64,037 on), in values within their bound:
  // {"a":"...","b":"...","c":"...","d":"...","e":"..."} is 64,036 bytes besides the last text.
  auto whole = [](std::size_t bytes) {
    Record ui = Record::object();
    for (const char* k : {"a", "b", "c", "d"}) ui[k] = std::string(16000, k[0]);
    // Fills up to the size asked for: 65536 - 64036 gives a text of 1500 characters, well within
    // the bound on one value, so that just the bound on the whole is at stake.
    ui["e"] = std::string(bytes - 64036, 'e');
    return ui;
  };
  struct Row {
    const char* name;
    Record ui;
    const char* refusal;  // "" when it fits
  };
  // Breaks two bounds at once, with 121 keys and a value of 20002 bytes. The expected text names
  // the value, which fixes the order: values are judged before the count.
  Record huge = keys(120);
  huge["huge"] = std::string(20000, 'h');
  const std::vector<Row> rows = {
      {"a value of 16384 bytes", Record{{"title", std::string(16382, 'x')}}, ""},
      {"a value of 16385 bytes", Record{{"title", std::string(16383, 'x')}},
       "значение настройки «title» больше 16 КБ"},
      {"100 keys", keys(100), ""},
      {"101 keys", keys(101), "слишком много настроек страниц: не больше 100"},
      {"65536 bytes in all", whole(65536), ""},
      {"65537 bytes in all", whole(65537), "настройки страниц заняли бы больше 64 КБ"},
      {"a value too large beside too many keys", huge, "значение настройки «huge» больше 16 КБ"},
      {"no object", Record::array(), ""},
  };
  // Proves the byte arithmetic of the helper first. If it were off by one, the two rows at the
  // bound would test something else.
  ASSERT_EQ(whole(65536).dump().size(), 65536u);
  for (const Row& r : rows) {
    const base::Status fits = overlay::ui_fits(r.ui);
    // A Status that is ok has no error text to read, so it is turned into "" to match the rows
    // that fit.
    EXPECT_EQ(fits.ok() ? std::string() : fits.error(), r.refusal)
        << r.name << " (" << r.ui.dump().size() << " bytes)";
  }
}

// The commands that change the settings without a value of their own (a toggle, the scale)
// are held to the same bounds: one that would take the whole beyond them is refused with the
// bound's text, nothing is saved and the settings stay as they were.
TEST(StateCommands, ChangesThatWouldPassTheBoundsAreRefusedWhateverTheCommand) {
  struct Row {
    const char* name;
    Record cmd;
    const char* key;  // the key the command would add
  };
  const std::vector<Row> rows = {
      {"toggle", {{"cmd", "toggle"}, {"key", "intro"}}, "intro"},
      {"scale", {{"cmd", "scale"}, {"dir", 1}}, "uiScale"},
  };
  for (const Row& r : rows) {
    World w;
    // Filled to a few bytes below the whole's bound.
    const std::string part(UI_VALUE_BYTES - 2, 'y');
    for (const char* k : {"p0", "p1", "p2"}) w.run({{"cmd", "ui"}, {"key", k}, {"value", part}});
    // Less than either command needs: ,"intro":true takes 13 bytes and ,"uiScale":1.1 takes 14.
    const std::size_t room = 8;
    // The 7 are the comma, the three bytes of "f", the colon and the two quotes; the filler's
    // characters come on top. The filler itself comes to 16350 characters, so it stays within the
    // bound on one value.
    const std::size_t now = w.st.ui().dump().size() + 7;  // ,"f":"" comes with the filler
    w.run({{"cmd", "ui"}, {"key", "f"}, {"value", std::string(UI_TOTAL_BYTES - room - now, 'f')}});
    // Checks that the settings are really 8 bytes below the bound, so that a refusal further down
    // is due to the command.
    ASSERT_EQ(w.st.ui().dump().size(), UI_TOTAL_BYTES - room) << r.name;
    const Record before = w.st.ui();
    const std::size_t saves = w.saved.size();
    EXPECT_EQ(w.run(r.cmd), fail("настройки страниц заняли бы больше 64 КБ")) << r.name;
    EXPECT_EQ(w.st.ui(), before) << r.name;
    EXPECT_FALSE(w.st.ui().contains(r.key)) << r.name;
    EXPECT_EQ(w.saved.size(), saves) << r.name;
    // With room again the same command is taken and saved.
    EXPECT_EQ(w.run({{"cmd", "ui"}, {"key", "f"}, {"value", "small"}}), OK) << r.name;
    EXPECT_EQ(w.run(r.cmd), OK) << r.name;
    EXPECT_TRUE(w.saved.back().contains(r.key)) << r.name;
  }
}

// Saved settings beyond the bounds are cut when they are loaded: values too large go, then the
// keys beyond the count, then the last keys until the whole fits.
TEST(StateCommands, SavedSettingsBeyondTheBoundsAreCutWhenLoaded) {
  Record saved = Record::object();
  saved["tower"] = true;
  saved["huge"] = std::string(UI_VALUE_BYTES + 1, 'x');
  // With tower that makes 151 keys besides the huge one.
  for (int i = 0; i < 150; ++i) saved["k" + std::to_string(i)] = i;
  base::FakeClock clock;
  base::SeededRandom rng(1);
  State st(saved, nullptr, clock, rng);
  const Record ui = st.ui();
  // The huge value goes first and takes no place in the count, so tower and k0 to k98 make up the
  // 100. Had the keys been counted first, k98 would be missing.
  EXPECT_EQ(ui.size(), 100u);
  EXPECT_FALSE(ui.contains("huge"));
  EXPECT_EQ(ui["tower"], true);
  EXPECT_EQ(ui["k98"], 98);
  EXPECT_FALSE(ui.contains("k99"));

  Record wide = Record::object();
  // Eight values, each within its own bound and few in number, so just the bound on the whole
  // applies, and keys are taken off from the end.
  for (int i = 0; i < 8; ++i) wide["w" + std::to_string(i)] = std::string(UI_VALUE_BYTES - 2, 'w');
  State st2(wide, nullptr, clock, rng);
  EXPECT_LE(st2.ui().dump().size(), UI_TOTAL_BYTES);
  EXPECT_TRUE(st2.ui().contains("w0"));
  EXPECT_FALSE(st2.ui().contains("w7"));
}

TEST(StateCommands, BadSavedSettingsAreCleanedWhenTheModelIsBuilt) {
  base::FakeClock clock;
  base::SeededRandom rng(1);
  // No save function is given. The model still takes commands, as the scale further down shows,
  // and changes its settings in memory.
  State st(Record{{"uiScale", "big"},
                  {"dirInterval", "7"},
                  {"dirSets", 5},
                  {"director", true},
                  {"title", "Кубок"}},
           nullptr, clock, rng);
  // A scale that is no number is dropped, an interval given as text becomes a number, and dirSets
  // that is no list becomes an empty one. Loading thus follows the rules of the ui command, but
  // drops what that would refuse, so one bad value does not cost the rest.
  EXPECT_EQ(st.ui(), Record({{"dirInterval", 7},
                             {"dirSets", Record::array()},
                             {"director", true},
                             {"title", "Кубок"}}));
  EXPECT_TRUE(st.snapshot().to_json()["ui"].is_object());
  auto r = st.command({{"cmd", "scale"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(st.ui()["uiScale"], 1.1) << "the dropped scale counts as 1";
}

TEST(StateCommands, SettingsReadersSeeWholeValuesWhileCommandsChangeThem) {
  World w;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  // Reads while the main thread writes. It counts bad values instead of checking them one by one,
  // and the main thread judges the count after the join.
  std::thread reader([&] {
    while (!done) {
      Record ui = w.st.ui();
      const Record& s = ui.value("uiScale", Record(1.0));
      // 0.8 to 1.6 are the limits of the scale; a value outside them, or one that is no number,
      // would mean that the reader saw a half-made change.
      if (!s.is_number() || s.get<double>() < 0.8 || s.get<double>() > 1.6) ++bad;
    }
  });
  for (int i = 0; i < 300; ++i) {
    // Three steps up, then four down, over and over, so the scale keeps moving and also runs into
    // its lower limit.
    w.run({{"cmd", "scale"}, {"dir", i % 7 < 3 ? 1 : -1}});
    w.run({{"cmd", "ui"}, {"key", "title" + std::to_string(i % 5)}, {"value", i}});
  }
  // Has to come before the join: the reader loops until it sees this flag.
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(StateCommands, DeeplyNestedBodiesAreRefused) {
  World w;
  // Wraps a number in 100000 arrays, from the inside out. Each level is moved into the next, so
  // building it needs no recursion.
  Record deep = 1;
  for (int i = 0; i < 100000; ++i) {
    Record outer = Record::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  // Moved, never copied: a copy of such a value would itself recurse.
  Record cmd = {{"cmd", "ui"}, {"key", "layout"}};
  cmd["value"] = std::move(deep);
  // Called directly: the refusal is a failed Result, which run() would count as a test failure.
  auto r = w.st.command(cmd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "слишком глубокая вложенность данных");
  EXPECT_FALSE(w.st.ui().contains("layout"));
  // The same value goes through the other command that takes nested data, so the depth limit is
  // checked there too and not just for ui.
  Record import = {{"cmd", "preset_import"}};
  import["data"] = std::move(cmd["value"]);
  r = w.st.command(import);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(w.saved.empty());
}

// ---- Preset commands ----

TEST(StateCommands, PresetCommandsAgainstTheStoreFile) {
  TempDir dir;
  const fs::path file = dir / "presets.json";
  // Declared before the World, so that the store outlives the model that is given a pointer to it.
  Presets presets(file);
  World w({{"tower", true}, {"uiScale", 1.2}, {"transDriver", true}, {"windowsOnly", 1}});
  w.st.set_presets(&presets);

  // save: a copy of the settings with the session's camera and HUD page.
  EXPECT_EQ(w.run({{"cmd", "preset_save"},
                   {"name", " Старт "},
                   {"key", "Alt+1"},
                   {"camera", true},
                   {"hud", 1}}),
            OK);
  const Record items = presets.items();
  // A fresh store already has two presets, so the saved one is the third. The later cases use the
  // existing ones by the ids qualy and race.
  ASSERT_EQ(items.size(), 3u);
  const Record& saved = items[2];
  const std::string id = saved["id"].get<std::string>();
  EXPECT_EQ(published(w.st)["preset"], id);
  EXPECT_EQ(saved["name"], "Старт");
  // Just the settings that belong to a preset are copied: windowsOnly is in the page settings but
  // not here. The name was stored without the spaces around it.
  EXPECT_EQ(saved["ui"], Record({{"tower", true}, {"transDriver", true}, {"uiScale", 1.2}}));
  EXPECT_EQ(saved["camera"], Record({{"set", "set1"}, {"cam", "cam1"}}));
  EXPECT_EQ(saved["hud"], "Basic HUD");

  struct PresetCase {
    std::string name;
    Record cmd;
    Record reply;
  };
  // These rows run one after another on the same World and store, so each one must leave the saved
  // preset in last place, with its name and its hotkey Alt+1. A dir that is no number comes back
  // here as a reply with an error text, while the step command reports the same mistake as a
  // failed Result.
  const std::vector<PresetCase> cases = {
      {"reserved hotkey",
       {{"cmd", "preset_key"}, {"id", id}, {"key", "Control+Shift+F"}},
       fail("эту клавишу нельзя")},
      {"hotkey of another preset",
       {{"cmd", "preset_key"}, {"id", id}, {"key", "Control+Alt+Q"}},
       fail("клавиша уже занята другим конфигом")},
      {"own hotkey again", {{"cmd", "preset_key"}, {"id", id}, {"key", "Alt+1"}}, OK},
      {"key of no preset", {{"cmd", "preset_key"}, {"key", "Alt+2"}}, fail("нет такого конфига")},
      {"rename empty keeps the name", {{"cmd", "preset_rename"}, {"id", id}, {"name", "  "}}, OK},
      {"apply an unknown id",
       {{"cmd", "preset_apply"}, {"id", "nope"}},
       fail("нет такого конфига")},
      {"apply without id", {{"cmd", "preset_apply"}}, fail("нет такого конфига")},
      {"move down from the end", {{"cmd", "preset_move"}, {"id", id}}, OK},
      {"move dir not a number",
       {{"cmd", "preset_move"}, {"id", id}, {"dir", "up"}},
       fail("invalid literal for int() with base 10: 'up'")},
      {"overwrite of no preset",
       {{"cmd", "preset_overwrite"}, {"id", 404}},
       fail("нет такого конфига")},
      {"import of no list",
       {{"cmd", "preset_import"}, {"data", {{"presets", 5}}}},
       fail("это не файл конфигов")},
      {"import of nothing", {{"cmd", "preset_import"}}, fail("это не файл конфигов")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w.run(c.cmd), c.reply);
  }
  // None of the rows above has changed the name, including the rename to blanks, which was
  // answered with ok.
  EXPECT_EQ(presets.get(id)->name, "Старт");

  // move up, rename, overwrite with the current settings.
  EXPECT_EQ(w.run({{"cmd", "preset_move"}, {"id", id}, {"dir", -1}}), OK);
  EXPECT_EQ(presets.items()[1].id, id);
  EXPECT_EQ(w.run({{"cmd", "preset_rename"}, {"id", id}, {"name", "Финиш"}}), OK);
  // Changes a setting after the preset was saved, so that the overwrite has something new to pick
  // up.
  w.run({{"cmd", "ui"}, {"key", "card"}, {"value", false}});
  EXPECT_EQ(w.run({{"cmd", "preset_overwrite"}, {"id", id}}), OK);
  EXPECT_EQ(presets.get(id)->ui["card"], false);

  // apply: settings laid over, saved, camera and HUD at once even with the shutter on.
  w.run({{"cmd", "ui"}, {"key", "uiScale"}, {"value", 0.9}});
  // From here on the saves of the apply are counted alone: laying the preset over the settings
  // must be one save, not one for each key.
  w.saved.clear();
  EXPECT_EQ(w.run({{"cmd", "preset_apply"}, {"id", id}}), OK);
  // The preset was overwritten while the scale was 1.2, so applying it undoes the 0.9 set just
  // before.
  EXPECT_EQ(w.ui("uiScale"), 1.2);
  EXPECT_EQ(w.ui("windowsOnly"), 1) << "keys outside the preset stay";
  ASSERT_EQ(w.saved.size(), 1u);
  auto c = w.game.calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].kind, "focus");
  EXPECT_EQ(c[0].car, 2);
  EXPECT_EQ(c[0].a, "set1");
  EXPECT_EQ(c[0].b, "cam1");
  EXPECT_EQ(c[1].kind, "hud");
  EXPECT_EQ(c[1].a, "Basic HUD");
  // transDriver is on in the settings and in the preset, yet no shutter was raised: applying a
  // preset moves the camera directly.
  EXPECT_EQ(published(w.st)["transition"]["id"], 0);
  EXPECT_EQ(published(w.st)["preset"], id);

  // A preset with the director on makes it decide at once.
  w.run({{"cmd", "focus"}, {"car", 3}});
  w.run({{"cmd", "ui"}, {"key", "director"}, {"value", true}});
  // Turning the director on set its next time to 0; this focus by hand holds it off again. The
  // assertion that follows makes sure of that, as otherwise the 0 after the apply would prove
  // nothing.
  w.run({{"cmd", "focus"}, {"car", 1}});
  ASSERT_GT(peer(w.st).dir_next(), 0.0);
  EXPECT_EQ(w.run({{"cmd", "preset_overwrite"}, {"id", id}}), OK);
  EXPECT_EQ(w.run({{"cmd", "preset_apply"}, {"id", id}}), OK);
  EXPECT_DOUBLE_EQ(peer(w.st).dir_next(), 0.0);

  // import: new ids, hotkeys in use cleared.
  Record data = {{"presets",
                  {{{"id", id}, {"name", "A"}, {"key", "Alt+1"}},
                   {{"name", "B"}, {"key", "Control+Shift+F"}}}}};
  // The first entry brings an id and a hotkey that are both in use. It is still added, but with a
  // new id and without the hotkey, so the preset already there keeps both.
  EXPECT_EQ(w.run({{"cmd", "preset_import"}, {"data", data}}),
            Record({{"ok", true}, {"added", 2}}));
  ASSERT_EQ(presets.size(), 5u);
  EXPECT_EQ(presets.items()[3].key, "");
  EXPECT_NE(presets.items()[3].id, id);

  // bound: the public list marks the failed hotkeys.
  EXPECT_EQ(w.run({{"cmd", "preset_bound"}, {"bad", {"Alt+1", 7}}}), OK);
  const Record snap = w.st.snapshot().to_json();
  // The 7 in the list is no hotkey and must do no harm: just the preset with Alt+1 is marked, and
  // the others carry an explicit false.
  for (const auto& p : snap["presets"]) EXPECT_EQ(p["bad"], p["key"] == "Alt+1");

  // delete, also of an id that matches none.
  EXPECT_EQ(w.run({{"cmd", "preset_delete"}, {"id", "race"}}), OK);
  EXPECT_EQ(w.run({{"cmd", "preset_delete"}, {"id", "nope"}}), OK);
  EXPECT_EQ(w.run({{"cmd", "preset_delete"}}), OK);

  // Everything reached the file: a fresh store reads the same presets.
  Presets reopened(file);
  // Compares all presets in their order, so moves, renames, imports and deletes must have been
  // written, not just kept in memory.
  EXPECT_EQ(reopened.items(), presets.items());
  ASSERT_EQ(reopened.size(), 4u);
  EXPECT_EQ(reopened.get(id)->name, "Финиш");
  EXPECT_EQ(reopened.get(id)->ui["director"], true);
}

TEST(StateCommands, PresetWriteFailureIsReportedAndNothingChanges) {
  TempDir dir;
  // A path that leads through a regular file cannot be created, whatever the user's rights, so
  // each write of the store fails reliably.
  std::ofstream(dir / "blocker") << "x";  // a file where the data folder should be
  Presets presets(dir / "blocker" / "presets.json");
  World w;
  w.st.set_presets(&presets);
  const Record before = presets.items();
  const Record public_before = w.st.snapshot().to_json()["presets"];

  auto r = w.run({{"cmd", "preset_save"}, {"name", "X"}});
  // The failure is a reply with a text for the page. Just the presence of the text is checked,
  // since its wording depends on the system.
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["error"].is_string() && !r["error"].get<std::string>().empty());
  EXPECT_EQ(published(w.st)["preset"], "");
  EXPECT_EQ(w.run({{"cmd", "preset_rename"}, {"id", "qualy"}, {"name", "Y"}})["ok"], false);
  EXPECT_EQ(w.run({{"cmd", "preset_delete"}, {"id", "race"}})["ok"], false);
  // Save, rename and delete must leave the presets in memory as they were when the write fails.
  // Otherwise the page would show a state that is gone after a restart.
  EXPECT_EQ(Record(presets.items()), before);
  EXPECT_EQ(w.st.snapshot().to_json()["presets"], public_before);
}

// ---- Saves of the page settings ----

namespace {

// Holds one save of the test's MergeFn until the test opens it: the save calls hold(), the
// test waits for it with wait_held() and lets it go with open().
struct SaveGate {
  // A promise can be set once, so a gate serves a single save and a single open(). The tests count
  // their saves and call hold() just for the first. Each future is declared after the promise it
  // is taken from, because members are built in that order.
  std::promise<void> entered;
  std::future<void> in_save = entered.get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  void hold() {
    entered.set_value();
    released.wait();
  }
  void wait_held() { in_save.wait(); }
  void open() { release.set_value(); }
};

// Waits up to 30 s for a condition another thread brings about; answers whether it came.
bool wait_until(const std::function<bool()>& done) {
  // 3000 rounds of 10 ms make the 30 s. The condition is asked once more at the end, so a change
  // during the last pause still counts.
  for (int i = 0; i < 3000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

}  // namespace

// A save that waits (for the lock of ui.json that another program holds) holds no other
// command and no snapshot: they run while it waits, and the change shows before it is written.
TEST(StateCommands, ACommandWhoseSaveWaitsHoldsNoOtherCommand) {
  base::FakeClock clock;
  base::SeededRandom rng{3};
  SaveGate gate;
  // exchange() gives true to one caller alone, so just the first save stops at the gate, on
  // whatever thread it runs.
  std::atomic<bool> first{true};
  State st(Record::object(), overlay::PageSettings::MergeFn([&](const Record&, const Record&) {
             if (first.exchange(false)) {
               gate.hold();
             }
             overlay::PageSettings::Saved out;
             // Neither theirs nor merged is set: this save found no values of another server, and
             // what the model handed over counts as written.
             out.status = base::ok();
             return out;
           }),
           clock, rng);
  // Needs a thread of its own, since the command does not return until its save has ended.
  auto saving = std::async(std::launch::async, [&] {
    return st.command({{"cmd", "ui"}, {"key", "title"}, {"value", "Ждёт"}});
  });
  // Makes sure that the save is really under way. Without it the other commands could run before
  // the save starts, and the test would pass without proving anything.
  gate.wait_held();
  // On another thread as well, so that a model that blocks shows up as a timeout and not as a test
  // that hangs.
  auto others = std::async(std::launch::async, [&] {
    auto focus = st.command({{"cmd", "focus"}, {"car", 1}});
    (void)st.snapshot();
    return focus;
  });
  const bool answered = others.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // EXPECT and not ASSERT: leaving the test here would keep the gate shut, and the destructor of a
  // future from std::async waits for its thread, which would then never end.
  EXPECT_TRUE(answered) << "focus and the snapshot waited for the save";
  EXPECT_EQ(st.ui().value("title", ""), "Ждёт");
  gate.open();
  auto saved = saving.get();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, OK);
  auto focus = others.get();
  ASSERT_TRUE(focus);
  // No entry list was given to this model, so car 1 is unknown. The point is that the answer came
  // during the save.
  EXPECT_EQ(*focus, fail("нет такой машины"));
}

// Saves that wait behind one another are written by one save, so that no command waits for
// more than two: the one under way, and the one that writes its change.
TEST(StateCommands, SavesWaitingBehindOneAreWrittenTogether) {
  base::FakeClock clock;
  base::SeededRandom rng{3};
  SaveGate gate;
  std::mutex mu;
  std::vector<Record> written;
  State st(Record::object(),
           overlay::PageSettings::MergeFn([&](const Record&, const Record& after) {
             bool first = false;
             {
               // Saves run on the threads of the commands, so the vector needs a lock. The block
               // ends it before hold(), so that a save stopped at the gate does not keep the
               // vector locked.
               std::lock_guard<std::mutex> g(mu);
               written.push_back(after);
               first = written.size() == 1;
             }
             if (first) {
               gate.hold();
             }
             overlay::PageSettings::Saved out;
             out.status = base::ok();
             return out;
           }),
           clock, rng);
  // Starts one command on its own thread. The key is copied into the lambda, because the parameter
  // is gone once put has returned.
  auto put = [&](const char* key) {
    return std::async(std::launch::async, [&st, key] {
      return st.command({{"cmd", "ui"}, {"key", key}, {"value", 1}});
    });
  };
  // The first save is stopped at the gate before the other two commands start, so both of them
  // have to queue behind it.
  auto a = put("a");
  gate.wait_held();
  auto b = put("b");
  auto c = put("c");
  // Both later changes are in memory before the first save ends.
  const bool both = wait_until([&] { return st.ui().contains("b") && st.ui().contains("c"); });
  gate.open();
  // Checked after the gate is open: returning with the gate shut would leave the futures waiting
  // for their threads.
  ASSERT_TRUE(both) << "the later changes waited for the first save";
  for (auto* f : {&a, &b, &c}) {
    auto r = f->get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, OK);
  }
  std::lock_guard<std::mutex> g(mu);
  // Three commands but two saves: the first held a alone, the second wrote the settings with both
  // b and c in them.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_TRUE(written[1].contains("b") && written[1].contains("c")) << written[1].dump();
}

// The other server's values that a save takes are laid under every key that a command changed
// while that save ran: the later change is neither undone in memory nor in its own save.
TEST(StateCommands, ValuesTakenAtASaveKeepWhatChangedMeanwhile) {
  base::FakeClock clock;
  base::SeededRandom rng{3};
  SaveGate gate;
  std::mutex mu;
  std::vector<Record> written;
  State st(Record::object(),
           overlay::PageSettings::MergeFn([&](const Record& before, const Record& after) {
             bool first = false;
             {
               std::lock_guard<std::mutex> g(mu);
               // Tells the first save by the vector still being empty. The entry is added further
               // down, after the gate, which is enough because the second save does not begin
               // until the first is done.
               first = written.empty();
             }
             overlay::PageSettings::Saved out;
             if (first) {
               gate.hold();
               // Another server saved x meanwhile.
               out.theirs = Record{{"x", "theirs"}};
               Record merged = *out.theirs;
               // Lays this model's change, the difference between before and after, over the other
               // server's values: {"x": "theirs"} and a change of k to 1 give both keys. The model
               // gets theirs and merged back and has to fit them in with what it holds by then.
               base::lay_changes(merged, before, after);
               out.merged = merged;
             }
             std::lock_guard<std::mutex> g(mu);
             written.push_back(out.merged ? *out.merged : after);
             out.status = base::ok();
             return out;
           }),
           clock, rng);
  auto first = std::async(std::launch::async, [&] {
    return st.command({{"cmd", "ui"}, {"key", "k"}, {"value", 1}});
  });
  gate.wait_held();
  auto later = std::async(std::launch::async, [&] {
    return st.command({{"cmd", "ui"}, {"key", "k"}, {"value", 2}});
  });
  // Waits until the second command has changed k in memory while the first save, which still has k
  // as 1, is stopped.
  const bool changed = wait_until([&] { return st.ui().value("k", 0) == 2; });
  gate.open();
  ASSERT_TRUE(changed);
  EXPECT_EQ(*first.get(), OK);
  EXPECT_EQ(*later.get(), OK);
  // x came from the first save's result, but its k of 1 did not replace the later 2.
  EXPECT_EQ(st.ui(), Record({{"x", "theirs"}, {"k", 2}}));
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written.back(), Record({{"x", "theirs"}, {"k", 2}}));
}

// A save refused by a bound undoes only the changes it held: an earlier change whose write
// failed stays to be written, the other server's values it read become the base, and a key a
// command changed while the refused save ran keeps its new value.
TEST(StateCommands, ARefusedSaveUndoesOnlyTheChangesItHeld) {
  base::FakeClock clock;
  base::SeededRandom rng{3};
  std::mutex mu;
  std::vector<Record> written;
  std::vector<Record> bases;
  int saves = 0;
  // Called in the middle of the second save and filled in before the command that leads to it. The
  // first save does not use it.
  std::function<void()> while_refused;
  State st(Record::object(),
           overlay::PageSettings::MergeFn([&](const Record& before, const Record& after) {
             int n = 0;
             {
               std::lock_guard<std::mutex> g(mu);
               // The number of the save decides its outcome: the first fails on writing, the
               // second is refused by a bound, later ones succeed. The base handed to each is kept
               // too, to see what the model takes the file to hold.
               n = ++saves;
               bases.push_back(before);
             }
             overlay::PageSettings::Saved out;
             if (n == 1) {
               out.status = base::err("диск полон");
             } else if (n == 2) {
               // The other server saved x; this change would pass the whole's bound.
               while_refused();
               out.theirs = Record{{"x", "theirs"}};
               out.status = base::err("настройки страниц заняли бы больше 64 КБ");
               // This flag separates a refusal from a failed write: the refused change is undone
               // in memory, while the change of the failed first save stays and waits for the next
               // one.
               out.refused = true;
             } else {
               std::lock_guard<std::mutex> g(mu);
               written.push_back(after);
               out.status = base::ok();
             }
             return out;
           }),
           clock, rng);
  // Turns a failed Result into its text, so that a comparison with an expected reply fails and
  // shows the reason.
  auto run = [&st](const Record& cmd) {
    auto r = st.command(cmd);
    return r ? *r : Record(r.error());
  };
  EXPECT_EQ(run({{"cmd", "ui"}, {"key", "a"}, {"value", 1}}), fail("не записался: диск полон"));
  // Lives outside the callback on purpose. A local future from std::async would wait in its
  // destructor for the command, whose save waits for the one now running, and the two would block
  // each other.
  std::future<Record> meanwhile;
  while_refused = [&] {
    meanwhile = std::async(std::launch::async, [&] {
      return run({{"cmd", "ui"}, {"key", "c"}, {"value", 3}});
    });
    // The command's change is held and published before its save waits behind this one.
    wait_until([&] { return st.ui().contains("c"); });
  };
  // The bound's text arrives as it is, without the words put before the text of a failed write.
  EXPECT_EQ(run({{"cmd", "ui"}, {"key", "b"}, {"value", 2}}),
            fail("настройки страниц заняли бы больше 64 КБ"));
  // Shows that the second save really ran the callback, and keeps get() from being called on an
  // empty future.
  ASSERT_TRUE(meanwhile.valid());
  EXPECT_EQ(meanwhile.get(), OK);
  // b is gone with the refused save. a survived its failed write, c arrived during the refusal,
  // and x was read from the other server.
  EXPECT_EQ(st.ui(), Record({{"x", "theirs"}, {"a", 1}, {"c", 3}}));
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], Record({{"x", "theirs"}, {"a", 1}, {"c", 3}}));
  ASSERT_EQ(bases.size(), 3u);
  EXPECT_EQ(bases[2], Record({{"x", "theirs"}})) << "the file the refused save read";
}

// Two servers' page settings over one ui.json, saved as the server saves them: the values of
// the other read at a save, this one's changes laid over them. A save whose write failed after
// it read the other's values leaves them as what the file held, so the next save writes only
// this server's own change and the other's later save stays.
TEST(StateCommands, AFailedSaveLeavesNothingForALaterSaveToTakeAsItsOwn) {
  // One server with its own memory, clock and handle on the file. Two of them over the same path
  // behave like two programs that share their settings.
  struct UiServer {
    explicit UiServer(const fs::path& file)
        : kept(file),
          st(load(),
             overlay::PageSettings::MergeFn([this](const Record& before, const Record& after) {
               // The change object reads the file first and offers the other's values through
               // theirs(), then writes. All of that belongs to one save, so what is merged is what
               // the file held at that moment.
               auto change = kept.change(base::MAX_JSON_DEPTH, base::JsonDepth::items);
               overlay::PageSettings::Saved out;
               if (change.theirs()) {
                 out.theirs = *change.theirs();
                 Record merged = *change.theirs();
                 base::lay_changes(merged, before, after);
                 out.merged = merged;
               }
               // The failure is put in after the other's values were read and handed over, which
               // is the case under test: the model has taken them, but its own change is not on
               // disk.
               out.status = fail ? base::err("на диске нет места")
                                 : change.write((out.merged ? *out.merged : after).dump());
               return out;
             }),
             clock, rng) {}
    Record load() {
      // A file that is missing or cannot be read gives empty settings, as for the first start of
      // both servers here.
      auto r = kept.read(base::MAX_JSON_DEPTH, base::JsonDepth::items);
      return r ? *r : Record::object();
    }
    base::Result<Record> put(const char* key, const char* value) {
      return st.command({{"cmd", "ui"}, {"key", key}, {"value", value}});
    }
    // kept has to stand before st, because st is built from load(), which reads through it. The
    // flag, the clock and the random source come first for the same reason: st and its save
    // function use them.
    base::KeptJsonFile kept;
    bool fail = false;
    base::FakeClock clock;
    base::SeededRandom rng{1};
    State st;
  };
  TempDir dir;
  const fs::path file = dir / "ui.json";
  UiServer a(file), b(file);
  EXPECT_EQ(*b.put("bb", "y1"), OK);
  EXPECT_EQ(*a.put("aa", "x1"), OK);
  b.fail = true;
  // b has read aa as x1 during this save, though the write failed. That value must count as what
  // the file held, not as a change made by b.
  EXPECT_EQ((*b.put("bb", "y2"))["ok"], false);
  b.fail = false;
  EXPECT_EQ(*a.put("aa", "x2"), OK);
  // a has meanwhile written x2. b's own change is bb alone, so laid over the file it gives x2 and
  // y3; if x1 counted as b's change, this save would put it back over x2.
  EXPECT_EQ(*b.put("bb", "y3"), OK);
  const Record on_disk = Record::parse(*base::read_file(file));
  EXPECT_EQ(on_disk.value("aa", ""), "x2") << on_disk.dump();
  EXPECT_EQ(on_disk.value("bb", ""), "y3") << on_disk.dump();
  // The other server's newer value has also reached b's memory, not just the file.
  EXPECT_EQ(b.st.ui().value("aa", ""), "x2");
  // Nothing left for a save without change to put back.
  EXPECT_EQ(*b.put("bb", "y3"), OK);
  EXPECT_EQ(Record::parse(*base::read_file(file)).value("aa", ""), "x2");
}

}  // namespace
