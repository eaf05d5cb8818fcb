/*
 * Drives the overlay's race state model and checks what it publishes. Most tests feed a model the
 * calls of a live connection: entry list, car entries, realtime records, car updates and broadcast
 * events. They then read the published snapshot, or look through peer() at state the snapshot does
 * not show. Order matters, because penalties wait until both the car's entry and a realtime record
 * have arrived. The clock, the random source and the game client are fakes, so times and focus
 * calls can be compared exactly. The last groups test track outlines, name keys and roster
 * matching.
 */
#include "overlay/race/state.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/overlay/race/state_fixture.h"

using namespace kvtest;
using overlay::State;

namespace {

// Adds nothing to StateTest; it only gives the session, event and outline tests a suite name of
// their own.
class StateSession : public StateTest {};

TEST(StateConstants, ModuleConstants) {
  EXPECT_EQ(overlay::BUCKETS, 400);
  EXPECT_EQ(overlay::KEEP_LAPS, 3);
  EXPECT_EQ(overlay::MAP_BINS, 240);
  EXPECT_EQ(overlay::TRANSITION_SWITCH_S, 0.85);
}

// The limit is strict: going back exactly 1000 ms stays in the session, 1001 ms starts a new one.
// A replay record may jump back 5000 ms without effect. Three traces are checked together, since a
// new session must drop the incident, the retirement mark and the results table alike.
TEST_F(StateSession, ClockRollbackStartsNewSessionOnlyBeyondOneSecond) {
  struct Case {
    const char* name;
    double back_ms;
    bool replay;
    bool new_session;
  } cases[] = {
      {"1500 ms back", 1500, false, true}, {"900 ms back", 900, false, false},
      {"999 ms back", 999, false, false},  {"1000 ms back", 1000, false, false},
      {"1001 ms back", 1001, false, true}, {"replay 5000 ms back", 5000, true, false},
  };
  for (const auto& c : cases) {
    // Each row needs its own model, because a rollback in one row would change the clock and
    // session the next row is measured against.
    State model(Record::object(), nullptr, clock, rng);
    model.on_entry_list({1});
    model.on_entry_car(entry(1, 11));
    model.on_realtime(realtime({.time_ms = 100000}));
    model.on_event(event("accident", "contact", 1));
    // The mark and the results table are planted directly, so that a reset has something visible
    // to remove.
    peer(model).cars().at(1).dnf = overlay::Retirement::dnf;
    peer(model).results().show(overlay::ResultsTable{}, nullptr);
    model.on_realtime(realtime({.time_ms = 100000 - c.back_ms, .replay = c.replay}));
    EXPECT_EQ(published(model)["incidents"].empty(), c.new_session) << c.name;
    EXPECT_EQ(cars_of(model).at(1).dnf == overlay::Retirement::running, c.new_session) << c.name;
    EXPECT_EQ(published(model)["results"].is_null(), c.new_session) << c.name;
  }
}

TEST_F(StateSession, ReplayRecordNeverMovesTheLastLiveClock) {
  start({.time_ms = 100000}, {1});
  st.on_realtime(realtime({.time_ms = 50000, .replay = true}));
  peer(st).cars().at(1).dnf = overlay::Retirement::dnf;
  // 1100 ms below the last live clock: a rollback only if the replay had not moved it.
  st.on_realtime(realtime({.time_ms = 98900}));
  // The empty text stands for a running car, so the mark set before the record was wiped by the
  // rollback.
  EXPECT_EQ(to_text(cars_of(st).at(1).dnf), "");
  // Marked again to show that the reset also moved the live clock. From 98900, the next record at
  // 98950 is 50 ms forward and the mark stays; measured from the old 100000 it would be 1050 ms
  // back and wipe it.
  peer(st).cars().at(1).dnf = overlay::Retirement::dnf;
  st.on_realtime(realtime({.time_ms = 98950}));
  EXPECT_EQ(to_text(cars_of(st).at(1).dnf), "DNF");
}

TEST_F(StateSession, NewEventOrSessionIndexResetsCars) {
  start({}, {1});
  car(1).pits = 2;
  car(1).vmax = 250;
  // Only the session index differs from the record sent by start(), so the index alone must be
  // enough to reset the per-car counters.
  st.on_realtime(realtime({.session = 1}));
  EXPECT_EQ(car(1).pits, 0);
  EXPECT_EQ(car(1).vmax, 0);
}

// The baseline counts as known only if the first live record has a phase from 1 to 4. Phase 0 and
// phases from 5 up leave it unknown, and so does a replay record even in phase 3.
TEST_F(StateSession, BaselineKnownOnlyWhenSeenBeforeTheStart) {
  struct Case {
    int phase;
    bool replay;
    bool known;
  } cases[] = {{0, false, false}, {1, false, true},  {2, false, true},
               {3, false, true},  {4, false, true},  {5, false, false},
               {6, false, false}, {7, false, false}, {3, true, false}};
  for (const auto& c : cases) {
    State model(Record::object(), nullptr, clock, rng);
    model.on_realtime(realtime({.phase = c.phase, .replay = c.replay}));
    EXPECT_EQ(peer(model).penalty_baseline_known(), c.known) << c.phase << " " << c.replay;
  }
}

// Penalties are set aside on disconnect and matched to the car, not to its slot. The car leaves as
// index 1 and returns as index 5, and must get back the open penalty, the disqualification, its id
// and the DQ mark.
TEST_F(StateSession, ReconnectToSameSessionGivesPenaltiesBackEvenUnderAnotherIndex) {
  start({.time_ms = 100000}, {1, 2});
  car(1).pens = {open_penalty("dt", "acc:x")};
  car(1).pen_dsq = true;
  car(1).pen_dsq_id = "acc:d";
  car(1).pen_before_dsq = overlay::Retirement::running;
  car(1).dnf = overlay::Retirement::dq;
  st.on_disconnect();
  EXPECT_TRUE(cars_of(st).empty());
  EXPECT_TRUE(published(st)["session"]["typeId"].is_null()) << "no session";

  // Same session; the car comes back in slot 5 with the same number, model and drivers.
  st.on_entry_list({5});
  // The entry alone restores nothing: until a realtime record arrives, the model cannot tell
  // whether this is still the session the penalties belong to.
  st.on_entry_car(entry(5, 11, 1, {driver("Ann", "Driver1", "DR")}));
  EXPECT_TRUE(car(5).pens.empty()) << "restored only after the next realtime record";
  // At 101000 the clock is ahead of the 100000 seen before the disconnect and the indices are
  // unchanged, so the session counts as the same one.
  st.on_realtime(realtime({.time_ms = 101000}));
  EXPECT_EQ(car(5).pens.size(), 1u);
  EXPECT_TRUE(car(5).pen_dsq);
  EXPECT_EQ(to_text(car(5).dnf), "DQ");
  EXPECT_EQ(car(5).pen_dsq_id, "acc:d");
}

TEST_F(StateSession, AnotherCarInTheSlotClearsPenaltiesAndDsq) {
  start({}, {1});
  car(1).pens = {open_penalty("dt")};
  car(1).pen_dsq = true;
  car(1).dnf = overlay::Retirement::dq;
  // Number 99 replaces number 11 in slot 1. The reset happens on the entry itself, with no
  // realtime record in between.
  st.on_entry_car(entry(1, 99));
  EXPECT_TRUE(car(1).pens.empty());
  EXPECT_FALSE(car(1).pen_dsq);
  EXPECT_EQ(to_text(car(1).dnf), "");
}

// A car is its number, its model and its set of drivers: the same car keeps its penalties when
// its entry is sent again in its slot and gets them back when it returns after a disconnect,
// under any index; another car starts clean either way.
TEST_F(StateSession, CarIdentityDecidesWhosePenaltiesACarHas) {
  const auto ann = driver("Ann", "Driver1", "DR");
  const auto bo = driver("Bo", "Second", "SE");
  // The reference car. Each case below changes one aspect of it, so a failing row points to the
  // part of the identity that is compared wrongly.
  const overlay::EntryListCar first = entry(1, 11, 1, {ann, bo});
  struct Case {
    const char* name;
    overlay::EntryListCar next;
    bool same;
  } cases[] = {
      {"the same entry again", entry(1, 11, 1, {ann, bo}), true},
      {"the same drivers in another order", entry(1, 11, 1, {bo, ann}), true},
      {"another current driver of the crew",
       [&] {
         // The crew is the same and only the driver at the wheel changes, as in a driver swap
         // during a stop. This must not look like another car, or the swap would wipe its
         // penalties.
         auto e = entry(1, 11, 1, {ann, bo});
         e.driver_idx = 1;
         return e;
       }(),
       true},
      {"another model in the slot", entry(1, 11, 2, {ann, bo}), false},
      {"another number", entry(1, 12, 1, {ann, bo}), false},
      {"one driver less", entry(1, 11, 1, {ann}), false},
      {"another driver", entry(1, 11, 1, {ann, driver("Cy", "Third")}), false},
      {"a text number sharing the digits", text_numbered(entry(1, 0, 1, {ann, bo}), "11A"), false},
  };
  const auto penalise = [](overlay::Car& c) {
    c.pens = {open_penalty("dt", "acc:x")};
    c.pen_dsq = true;
    c.pen_dsq_id = "acc:d";
    c.dnf = overlay::Retirement::dq;
  };
  // kept and clean are not opposites: each requires all four fields, so a car that keeps only part
  // of its penalty state fails whichever one is expected.
  const auto kept = [](const overlay::Car& c) {
    return c.pens.size() == 1 && c.pen_dsq && c.pen_dsq_id == "acc:d" &&
           c.dnf == overlay::Retirement::dq;
  };
  const auto clean = [](const overlay::Car& c) {
    return c.pens.empty() && !c.pen_dsq && c.pen_dsq_id.empty() &&
           c.dnf == overlay::Retirement::running;
  };
  for (const auto& c : cases) {
    {  // In its slot.
      State model(Record::object(), nullptr, clock, rng);
      model.on_entry_list({1});
      model.on_entry_car(first);
      model.on_realtime(realtime({}));
      penalise(peer(model).cars().at(1));
      // In the slot the decision is made at once, so the car is examined without another realtime
      // record.
      model.on_entry_car(c.next);
      const overlay::Car& now = cars_of(model).at(1);
      EXPECT_TRUE(c.same ? kept(now) : clean(now)) << "slot: " << c.name;
    }
    {  // Back after a disconnect, in another slot.
      State model(Record::object(), nullptr, clock, rng);
      model.on_entry_list({1});
      model.on_entry_car(first);
      model.on_realtime(realtime({}));
      penalise(peer(model).cars().at(1));
      model.on_disconnect();
      overlay::EntryListCar back = c.next;
      // Only the index is changed, so that the rest of the entry alone decides whether the car is
      // recognised in its new slot.
      back.idx = 4;
      model.on_entry_list({4});
      model.on_entry_car(back);
      // Saved penalties are handed back on this record; looking at the car before it would find
      // even the same car clean.
      model.on_realtime(realtime({}));
      const overlay::Car& now = cars_of(model).at(4);
      EXPECT_TRUE(c.same ? kept(now) : clean(now)) << "reconnect: " << c.name;
    }
  }
}

// The track message arrives while disconnected, between saving and restoring. The car and the
// session indices are the same as before, so only the track change can explain the lost
// disqualification.
TEST_F(StateSession, TrackChangeForgetsSavedPenaltiesAndSession) {
  start({}, {1});
  car(1).pen_dsq = true;
  st.on_disconnect();
  st.on_track(track("spa"));
  st.on_entry_list({1});
  st.on_entry_car(entry(1, 11));
  st.on_realtime(realtime({}));  // same indices, but the key was dropped: a new session
  EXPECT_FALSE(car(1).pen_dsq);
}

TEST_F(StateSession, CarLeavingRunningRaceIsRetiredUntilItComesBack) {
  // Type 10 with phase 5 is the running race here. The later list {1} drops cars 2 and 3 together,
  // and only the unfinished one may leave a retired row.
  start({.type = 10, .phase = 5}, {1, 2, 3});
  for (int i : {1, 2, 3}) st.on_car(car_update({.idx = i, .laps = 4, .pos = i}));
  // A finish time set directly is enough to make the car count as finished.
  car(3).finished_at = 1000.0;
  st.on_entry_list({1});
  // An ASSERT, because the at(2) below needs the row to exist.
  ASSERT_EQ(peer(st).retired().count(2), 1u);
  EXPECT_EQ(peer(st).retired().count(3), 0u) << "a finished car is not retired";
  // The row must carry its own laps and number, since the car itself is already gone from the car
  // map.
  const Record row = peer(st).retired().at(2);
  EXPECT_EQ(row["dnf"], "отключился");
  EXPECT_EQ(row["laps"], 4);
  EXPECT_EQ(row["number"], 12);
  EXPECT_EQ(cars_of(st).count(2), 0u);

  // Being listed again does not bring the car back, as a slot index can be given to someone else.
  // The retired row goes only when an entry with its number, 12, arrives; number 77 in the same
  // slot leaves it.
  st.on_entry_list({1, 2});
  st.on_entry_car(entry(2, 77));
  EXPECT_EQ(peer(st).retired().count(2), 1u) << "another number in the slot";
  st.on_entry_car(entry(2, 12));
  EXPECT_EQ(peer(st).retired().count(2), 0u);
}

TEST_F(StateSession, CarLeavingOutsideARaceLeavesNoRow) {
  // The same departure as in the race test, but with session type 4, so the session type is what
  // prevents the row.
  start({.type = 4, .phase = 5}, {1, 2});
  st.on_car(car_update({.idx = 2}));
  st.on_entry_list({1});
  EXPECT_TRUE(peer(st).retired().empty());
}

// The change from phase 4 to phase 5 drops crossings, bucket and lap position gathered before the
// start, which would otherwise distort the gaps. Pit counts belong to the car and survive.
TEST_F(StateSession, RaceStartClearsTimingOnly) {
  start({.type = 10, .phase = 4}, {1});
  st.on_car(car_update({.idx = 1, .spline = 0.5}));
  car(1).pits = 1;
  // Makes sure there is a crossing to clear; without it the checks after the start would pass on
  // an empty history.
  ASSERT_FALSE(car(1).timing.crossed().empty());
  st.on_realtime(realtime({.type = 10, .phase = 5}));
  EXPECT_TRUE(car(1).timing.crossed().empty());
  EXPECT_FALSE(car(1).timing.abs_bucket());
  EXPECT_FALSE(car(1).timing.lapc());
  EXPECT_EQ(car(1).pits, 1);
}

TEST_F(StateSession, GameFlagFollowsTheRecord) {
  overlay::RealtimeUpdate u = realtime({});
  u.flag = "fcy";
  st.on_realtime(u);
  EXPECT_EQ(peer(st).game_flag(), "fcy");
  // A record without a flag clears the previous one, so the flag is not sticky.
  st.on_realtime(realtime({}));
  EXPECT_EQ(peer(st).game_flag(), "");
}

// ---- Events and incidents ----

TEST_F(StateSession, ConnectPushesSystemEvent) {
  // The flag argument selects the read-only wording, and the game name falls back to ACC when it
  // is left out.
  st.on_connect(false);
  st.on_connect(true);
  st.on_connect(false, "LMU");
  ASSERT_EQ(published(st)["events"].size(), 3u);
  EXPECT_EQ(published(st)["events"][0]["msg"], "Подключено к ACC");
  EXPECT_EQ(published(st)["events"][1]["msg"], "Подключено к ACC (только чтение)");
  EXPECT_EQ(published(st)["events"][2]["msg"], "Подключено к LMU");
  EXPECT_EQ(published(st)["events"][2]["type"], "system");
  EXPECT_EQ(published(st)["events"][2]["id"], 3);
  EXPECT_DOUBLE_EQ(published(st)["events"][2]["at"].get<double>(), clock.now_wall());
}

TEST_F(StateSession, EventRingKeepsNewestThirty) {
  // Messages run from 0 to 34 and ids from 1 to 35. Keeping 30 drops the five oldest, so the front
  // is message 5 and the back still has id 35.
  for (int i = 0; i < 35; ++i)
    st.push_event(Record{{"type", "system"}, {"msg", std::to_string(i)}});
  // The ring is longer than the snapshot's newest ten.
  ASSERT_EQ(peer(st).events().size(), 30u);
  EXPECT_EQ(peer(st).events().front()["msg"], "5");
  EXPECT_EQ(peer(st).events().back()["id"], 35);
}

TEST_F(StateSession, GameEventsBecomeEventsAndIncidents) {
  start({.time_ms = 100000}, {1});
  st.on_car(car_update({.idx = 1}));
  // These three kinds are dropped entirely: they reach neither the event list nor the incidents.
  st.on_event(event("lap", "x", 1));
  st.on_event(event("best_personal", "x", 1));
  st.on_event(event("none", "x", 1));
  EXPECT_TRUE(published(st)["events"].empty());

  // The quarter second shows up in sessionMs below: the last record's 100000 ms plus 250 ms
  // elapsed gives 100250. The event's own 4321 is kept separately as timeMs.
  clock.advance(0.25);
  // Each letter takes two bytes in UTF-8, so 130 of them are 260 bytes. The cut must count
  // characters: 120 letters, or 240 bytes.
  std::string long_msg;
  for (int i = 0; i < 130; ++i) long_msg += "ж";
  st.on_event(event("accident", long_msg, 1, 4321));
  // Car -1 means no car, so the number is null. This event joins the event list but makes no
  // incident.
  st.on_event(event("green", "go", -1));
  ASSERT_EQ(published(st)["events"].size(), 2u);
  EXPECT_EQ(published(st)["events"][0]["number"], 11);
  EXPECT_TRUE(published(st)["events"][1]["number"].is_null());
  std::vector<std::string> keys;
  const Record first_event = published(st)["events"][0];
  for (auto& [k, v] : first_event.items()) keys.push_back(k);
  // Comparing lists checks the order of the keys as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "msg", "timeMs", "car", "number", "id", "at"}));

  ASSERT_EQ(published(st)["incidents"].size(), 1u);
  const Record inc = published(st)["incidents"][0];
  EXPECT_EQ(inc["id"], 1);
  EXPECT_EQ(inc["type"], "accident");
  EXPECT_EQ(inc["name"], "Driver1");
  EXPECT_EQ(inc["first"], "Ann");
  EXPECT_EQ(inc["msg"].get<std::string>().size(), 120u * 2) << "120 characters of 2 bytes";
  EXPECT_EQ(inc["timeMs"], 4321);
  EXPECT_DOUBLE_EQ(inc["sessionMs"].get<double>(), 100250.0);
  EXPECT_DOUBLE_EQ(inc["mono"].get<double>(), clock.now_mono());
}

TEST_F(StateSession, IncidentRingKeepsNewestFortyWithGrowingIds) {
  start({}, {1});
  // Ids 1 to 45 are given out and 40 are kept, so the oldest left is 6. A new session empties the
  // ring, yet the next incident gets 46, so an id never names two incidents.
  for (int i = 0; i < 45; ++i) st.on_event(event("accident", "c", 1));
  // The ring is longer than the snapshot's newest twelve.
  ASSERT_EQ(peer(st).incidents().size(), 40u);
  EXPECT_EQ(peer(st).incidents().front()["id"], 6);
  st.on_realtime(realtime({.session = 2}));
  EXPECT_TRUE(published(st)["incidents"].empty());
  st.on_event(event("accident", "c", 1));
  EXPECT_EQ(published(st)["incidents"].back()["id"], 46) << "incident ids are never reset";
}

TEST_F(StateSession, PenaltyBeforeItsEntryWaitsForIt) {
  st.on_realtime(realtime({}));
  // The list announces index 3 without saying which car it is. The penalty is held back because
  // its event needs a car number, and on_entry_car releases it.
  st.on_entry_list({3});
  st.on_event(event("penalty", "DriveThrough_Cutting", 3));
  EXPECT_TRUE(published(st)["events"].empty());
  EXPECT_TRUE(published(st)["incidents"].empty());
  st.on_entry_car(entry(3, 13));
  ASSERT_EQ(published(st)["events"].size(), 1u);
  EXPECT_EQ(published(st)["events"][0]["number"], 13);
  ASSERT_EQ(published(st)["incidents"].size(), 1u);
  EXPECT_EQ(published(st)["incidents"][0]["type"], "penalty");
}

// Junk penalty messages for cars that never come must not pile up: the waiting list is
// bounded, and a new session empties it.
TEST_F(StateSession, WaitingPenaltiesAreBounded) {
  st.on_realtime(realtime({}));
  // The indices cycle through 1000 to 3999, so each one gets five penalties. The time differs on
  // each call, which keeps them from being repeats of one message.
  for (int i = 0; i < 15000; ++i) {
    st.on_event(event("penalty", "DriveThrough_Cutting", 1000 + i % 3000, i));
  }
  EXPECT_EQ(st.deferred_penalties(), overlay::PENALTY_DEFERRED_MAX);
  // A realtime record in the same session neither delivers nor drops them, as the cars are still
  // unknown; only the new session index below empties the list.
  st.on_realtime(realtime({}));
  EXPECT_EQ(st.deferred_penalties(), overlay::PENALTY_DEFERRED_MAX) << "still no such cars";
  EXPECT_TRUE(published(st)["events"].empty());
  st.on_realtime(realtime({.session = 1}));
  EXPECT_EQ(st.deferred_penalties(), 0u);
}

// The opposite wait to the missing entry: the car is known here, but after a disconnect there is
// no session yet. The penalty must come out exactly once when the record arrives.
TEST_F(StateSession, PenaltyAfterDisconnectWaitsForRealtime) {
  start({}, {1});
  st.on_disconnect();
  st.on_entry_list({1});
  st.on_entry_car(entry(1, 11));
  st.on_event(event("penalty", "DriveThrough_Cutting", 1));
  EXPECT_TRUE(published(st)["events"].empty());
  st.on_realtime(realtime({}));
  EXPECT_EQ(published(st)["events"].size(), 1u);
}

// Starts the model with the director and its accident rule on. transDriver is not set, so focus
// calls reach the fake game directly.
class StateDirectorOn : public StateTest {
 protected:
  StateDirectorOn() : StateTest(Record{{"director", true}, {"dirAccidents", true}}) {}
};

TEST_F(StateDirectorOn, AccidentFocusesTheCarOutsideReplays) {
  start({.focused = 2}, {1, 2});
  st.on_event(event("accident", "contact", 1));
  ASSERT_EQ(game.focus_calls.size(), 1u) << "transDriver is off: the call goes at once";
  EXPECT_EQ(game.focus_calls[0].car, 1);
  EXPECT_EQ(published(st)["director"], "авария");

  // The replay flag of the latest record governs later events. Car 2 is not in focus, so outside a
  // replay this accident would be a reason to switch.
  st.on_realtime(realtime({.focused = 1, .replay = true}));
  st.on_event(event("accident", "contact", 2));
  EXPECT_EQ(game.focus_calls.size(), 1u) << "nothing is focused in a replay";
}

// With transDriver on, the accident first publishes a driver transition, and the focus call is put
// off until the shutter has closed.
TEST_F(StateDirectorOn, FocusOnAnotherCarGoesBehindTheShutter) {
  std::vector<std::function<void()>> later;
  State model(Record{{"director", true}, {"dirAccidents", true}, {"transDriver", true}}, nullptr,
              clock, rng);
  model.set_client(&game);
  // Takes the place of the real timer: the callback is stored and run by hand, so the test needs
  // no waiting and can check the moment before the switch.
  model.set_run_later([&](double delay, std::function<void()> fn) {
    EXPECT_DOUBLE_EQ(delay, overlay::TRANSITION_SWITCH_S);
    later.push_back(std::move(fn));
  });
  model.on_entry_list({1});
  model.on_entry_car(entry(1, 11));
  model.on_realtime(realtime({.focused = 4}));
  model.on_event(event("accident", "contact", 1));
  EXPECT_TRUE(game.focus_calls.empty());
  EXPECT_EQ(published(model)["transition"]["id"], 1);
  EXPECT_EQ(published(model)["transition"]["kind"], "driver");
  ASSERT_EQ(later.size(), 1u);
  later[0]();
  ASSERT_EQ(game.focus_calls.size(), 1u);
  EXPECT_EQ(game.focus_calls[0].car, 1);
}

// No run_later hook is set here, so the model's own timer is pending when the scope ends, well
// before the 0.85 s delay is over.
TEST(StateTimer, PendingShutterDoesNotOutliveTheModel) {
  base::FakeClock clock;
  base::SeededRandom rng(1);
  // Declared outside the inner scope so that it outlives the model that points to it and can still
  // be examined afterwards.
  FakeGame game;
  {
    State model(Record{{"director", true}, {"dirAccidents", true}, {"transDriver", true}}, nullptr,
                clock, rng);
    model.set_client(&game);
    model.on_entry_list({1});
    model.on_entry_car(entry(1, 11));
    model.on_realtime(realtime({.focused = 4}));
    model.on_event(event("accident", "contact", 1));
  }  // the destructor wakes and joins the timer without running it
  EXPECT_TRUE(game.focus_calls.empty());
}

// ---- Outline ----

TEST_F(StateSession, ReadyOutlineNeedsTenPointsAndFillsEveryBin) {
  // Points on a circle of radius 100. Point 0 is exactly (100, 0), so the first bin can be
  // compared without a tolerance.
  auto circle = [](int n) {
    overlay::Outline pts;
    for (int i = 0; i < n; ++i) {
      double a = 2 * M_PI * i / n;
      pts.emplace_back(100 * std::cos(a), 100 * std::sin(a));
    }
    return pts;
  };
  st.on_track(track());
  const int64_t ver = published(st)["mapVer"].get<int64_t>();
  // Nine points are one too few: the version stays and the bins remain empty.
  st.set_outline(circle(9));
  EXPECT_EQ(published(st)["mapVer"].get<int64_t>(), ver);
  EXPECT_TRUE(st.track_map()["pts"][0].is_null());

  st.set_outline(circle(10));
  EXPECT_EQ(published(st)["mapVer"].get<int64_t>(), ver + 1);
  Record map = st.track_map();
  // Ten points become 240 by resampling, so no bin is left for car samples to fill.
  ASSERT_EQ(map["pts"].size(), 240u);
  for (const auto& p : map["pts"]) ASSERT_TRUE(p.is_array());
  EXPECT_EQ(map["pts"][0], Record::array({100.0, 0.0}));
  EXPECT_EQ(map["track"], "monza");

  // Car samples never move a full bin.
  st.on_car(car_update({.idx = 1, .spline = 0.0, .x = 5000, .y = 5000}));
  // The sample far away at (5000, 5000) falls in bin 0 and must leave the whole map unchanged.
  EXPECT_EQ(st.track_map(), map);
}

TEST_F(StateSession, CarSamplesFillBinsAndRaiseTheVersionAtOneFiveForty) {
  st.on_track(track());
  const int64_t ver = published(st)["mapVer"].get<int64_t>();
  std::vector<int64_t> seen;
  for (int i = 0; i < 45; ++i) {
    // A fraction of 0.1 lands in bin 24, and x takes the values 0 to 44 so that the mean shows how
    // many samples were counted.
    st.on_car(car_update({.idx = 1, .spline = 0.1, .x = double(i), .y = 10}));
    seen.push_back(published(st)["mapVer"].get<int64_t>() - ver);
  }
  // seen is counted from 0, so samples 1, 5 and 40 are at 0, 4 and 39. Publishing a new version
  // only at these counts keeps clients from fetching the map again for each sample.
  EXPECT_EQ(seen[0], 1);
  EXPECT_EQ(seen[3], 1);
  EXPECT_EQ(seen[4], 2);
  EXPECT_EQ(seen[38], 2);
  EXPECT_EQ(seen[39], 3);
  EXPECT_EQ(seen[44], 3);
  Record map = st.track_map();
  // The x values 0 to 39 add up to 780, and 780 / 40 = 19.5. Had all 45 samples counted, the mean
  // would be 22.
  EXPECT_EQ(map["pts"][24], Record::array({19.5, 10.0})) << "mean of the first 40 samples";

  // Samples that do not count: slow, in the pit, at the origin.
  const int64_t before = published(st)["mapVer"].get<int64_t>();
  // Exactly 20 km/h is still too slow; the limit is passed at 21.
  st.on_car(car_update({.idx = 2, .spline = 0.5, .kmh = 20}));
  st.on_car(car_update({.idx = 3, .loc = "pit", .spline = 0.5}));
  st.on_car(car_update({.idx = 4, .spline = 0.5, .x = 0, .y = 0}));
  EXPECT_EQ(published(st)["mapVer"].get<int64_t>(), before);
  st.on_car(car_update({.idx = 5, .spline = 0.5, .kmh = 21}));
  EXPECT_EQ(published(st)["mapVer"].get<int64_t>(), before + 1) << "21 km/h counts";
  // The second sample in bin 120 moves the mean, x (100 + 0) / 2 = 50, but does not raise the
  // version, which next rises at the fifth.
  st.on_car(car_update({.idx = 5, .spline = 0.5, .x = 0}));
  EXPECT_EQ(published(st)["mapVer"].get<int64_t>(), before + 1) << "x 0 with y set counts";
  EXPECT_EQ(st.track_map()["pts"][120], Record::array({50.0, 200.0}));
  // The bin is the whole part of 240 x the fraction, at most 239.
  st.on_car(car_update({.idx = 6, .spline = 0.9999, .x = 7, .y = 7}));
  EXPECT_EQ(st.track_map()["pts"][239], Record::array({7.0, 7.0}));
  // 240 x 0.0041 = 0.984, which is cut to bin 0; rounding would have put it in bin 1.
  st.on_car(car_update({.idx = 6, .spline = 0.0041, .x = 9, .y = 9}));
  EXPECT_TRUE(st.track_map()["pts"][1].is_null());
  EXPECT_EQ(st.track_map()["pts"][0], Record::array({9.0, 9.0}));
  const int64_t after = published(st)["mapVer"].get<int64_t>();

  // A new track empties the bins and raises the version once, so that clients drop the old
  // outline.
  st.on_track(track("spa"));
  EXPECT_EQ(published(st)["mapVer"].get<int64_t>(), after + 1);
  EXPECT_TRUE(st.track_map()["pts"][24].is_null());
  st.on_track(track("spa"));
  EXPECT_EQ(published(st)["mapVer"].get<int64_t>(), after + 1)
      << "the same track keeps its outline";
}

// The perimeter is 40, so 8 points lie 5 apart. The last one, (0, 5), is on the side from the
// final corner back to the first, which shows that the contour is closed and the start is not
// repeated.
TEST(StateResample, EvenSpacingAlongTheClosedContour) {
  overlay::Outline square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  overlay::Outline out = overlay::resample(square, 8);
  overlay::Outline want = {{0, 0}, {5, 0}, {10, 0}, {10, 5}, {10, 10}, {5, 10}, {0, 10}, {0, 5}};
  ASSERT_EQ(out.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(out[i].first, want[i].first, 1e-9) << i;
    EXPECT_NEAR(out[i].second, want[i].second, 1e-9) << i;
  }
}

// ---- Roster and matching ----

TEST(StateNorm, NameKeys) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Jean-Éric Vergne", "jeanericvergne"},
      {"jeanericvergne", "jeanericvergne"},
      {"Иван Петров", ""},
      {"Nico Hülkenberg", "nicohulkenberg"},
      {"ＡＢＣ１２", "abc12"},
      {"O'Brien", "obrien"},
      {"", ""},
      {"Łukasz", "ukasz"},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay::norm(c.in), c.want) << c.in;
}

class Roster : public ::testing::Test {
 protected:
  static Record pilot(int id, const std::string& first, const std::string& last) {
    return Record{{"id", id},      {"first", first}, {"last", last}, {"name", first + " " + last},
                  {"short", "XX"}, {"avatar", ""},   {"elo", 1500},  {"rank", 3},
                  {"team", "T"},   {"country", "RU"}};
  }
  // Entries name their drivers by pilot id, so the ids given to pilot() must agree with those in
  // the crews.
  void roster(Record pilots, Record entries = Record::array()) {
    r.set(Record{{"pilots", std::move(pilots)},
                 {"entries", std::move(entries)},
                 {"event", Record{{"id", 5}}}});
  }
  Record match(int number, const std::string& first, const std::string& last) {
    return r.match(number, driver(first, last));
  }
  // The namespace is needed: inside this fixture, plain Roster means the fixture class itself.
  overlay::Roster r;
};

// Crew 8 lists the unknown id 99 between two Smiths, and it must not disturb the match. Within a
// crew a full name beats a shared last name, so Anna gets 4 while "M. Smith" gets the first Smith,
// 3. Without an entry a last name counts only if one pilot has it: Wolf matches, Bob Smith does
// not.
TEST_F(Roster, MatchingRules) {
  roster(Record::array({pilot(1, "Jean-Éric", "Vergne"), pilot(2, "Иван", "Петров"),
                        pilot(3, "Max", "Smith"), pilot(4, "Anna", "Smith"),
                        pilot(5, "Lone", "Wolf")}),
         Record::array({Record{{"number", 7}, {"drivers", Record::array({2})}},
                        Record{{"number", 8}, {"drivers", Record::array({3, 99, 4})}}}));
  EXPECT_EQ(r.status().ok, true);
  EXPECT_EQ(r.status().count, 5);
  EXPECT_EQ(r.status().event["id"], 5);

  struct Case {
    const char* name;
    int number;
    const char* first;
    const char* last;
    Record want;
  } cases[] = {
      {"by name, accents and hyphen", 1, "Jean Eric", "Vergne", 1},
      {"by name, reversed", 1, "Vergne", "JeanEric", 1},
      {"Cyrillic pilot through the crew of one", 7, "Иван", "Петров", 2},
      {"Cyrillic driver, no entry", 1, "Иван", "Петров", nullptr},
      {"crew by last name", 8, "M.", "Smith", 3},
      {"crew: a full name before a shared last name", 8, "Anna", "Smith", 4},
      {"two pilots with that last name", 1, "Bob", "Smith", nullptr},
      {"only pilot with that last name", 1, "L.", "Wolf", 5},
      {"nobody", 1, "No", "Body", nullptr},
  };
  for (const auto& c : cases) {
    Record got = match(c.number, c.first, c.last);
    // A failed match is a null record, which is compared as null rather than asked for an id.
    EXPECT_EQ(got.is_null() ? Record(nullptr) : got["id"], c.want) << c.name;
  }
}

// Both Cyrillic names reduce to the same empty key, so the key cannot tell the two pilots apart
// and crew order decides: the result is pilot 1 although pilot 2's name was given.
TEST_F(Roster, EmptyKeysMatchInsideTheCrew) {
  roster(Record::array({pilot(1, "Пётр", "Сидоров"), pilot(2, "Олег", "Орлов")}),
         Record::array({Record{{"number", 9}, {"drivers", Record::array({1, 2})}}}));
  EXPECT_EQ(match(9, "Олег", "Орлов")["id"], 1) << "the first crew member with an empty key";
}

TEST_F(Roster, NullRosterKeepsTheLastGoodIndexes) {
  roster(Record::array({pilot(1, "Max", "Power")}));
  // A failed load is reported through ok and error only. The count and the name index stay from
  // the last good roster, so drivers remain matched while the connection is down.
  r.set(nullptr, "нет связи");
  EXPECT_EQ(r.status().ok, false);
  EXPECT_EQ(r.status().error, "нет связи");
  EXPECT_EQ(r.status().count, 1);
  EXPECT_EQ(match(1, "Max", "Power")["id"], 1);
}

}  // namespace
