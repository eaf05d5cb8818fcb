// Penalty keeping in the race model: identities, de-duplication, keeping across reconnects,
// deferral, the shared-memory and race-direction paths, and what the rows show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/overlay/race/state_fixture.h"

using namespace kvtest;

namespace {

// The lists are read from the published snapshot, so these tests see penalty changes as the pages
// do. Cars get race number 10 + index from start(), which is why race-direction answers name car 1
// as "11" and car 2 as "12".
class StatePenalties : public StateTest {
 protected:
  std::vector<Record> pen_events() {
    std::vector<Record> out;
    // The named copy is needed: operator[] gives a reference into the temporary published()
    // returns, and a range-for over it directly would walk a destroyed record.
    const Record all = published(st)["penaltyEvents"];
    for (const auto& e : all) out.push_back(e);
    return out;
  }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& e : pen_events()) out.push_back(e["action"].get<std::string>());
    return out;
  }
  // car_penalties is called with the model's lock held, so a test must not hold the lock when it
  // calls this. An index without an entry throws from map::at.
  Record row(int idx) {
    base::MutexLock g(st.lock());
    return st.car_penalties(car(idx));
  }
  // The default time is fixed on purpose: two calls with the same text and no time are the same
  // datagram sent twice, and a different time_ms makes a separate message.
  void penalty(int idx, const std::string& msg, int time_ms = 5000) {
    st.on_event(event("penalty", msg, idx, time_ms));
  }
  // A race-direction answer for event ev: car number -> items.
  static Record site(Record cars, Record ev = "e1") {
    // Keys of cars are race numbers as texts, not car indices. The event id decides whether an
    // answer is compared with the previous one or starts a new baseline.
    return Record{{"event", {{"id", ev}}}, {"cars", std::move(cars)}};
  }
  static Record item(const std::string& id, const std::string& kind, int sec = 0) {
    return Record{{"id", id}, {"kind", kind}, {"sec", sec}, {"src", "rc"}};
  }
};

TEST_F(StatePenalties, SameDatagramTwiceLeavesOneTrace) {
  start({}, {1});
  // Both calls carry time 5000, so text, car and time all agree and the second must leave nothing
  // in the car, the penalty log, the events or the incidents.
  penalty(1, "StopAndGo_10_Cutting");
  penalty(1, "StopAndGo_10_Cutting");
  ASSERT_EQ(car(1).pens.size(), 1u);
  ASSERT_EQ(pen_events().size(), 1u);
  EXPECT_EQ(published(st)["events"].size(), 1u);
  EXPECT_EQ(published(st)["incidents"].size(), 1u);
  const Record ev = pen_events()[0];
  EXPECT_EQ(ev["action"], "issued");
  EXPECT_EQ(ev["mandatorySeconds"], 10);
  EXPECT_EQ(ev["reason"], "срезка");
  EXPECT_EQ(ev["number"], 11);
  EXPECT_EQ(ev["name"], "Driver1");
  // rfind with position 0 is a starts-with check. The length of 28 is the 4 characters of "acc:"
  // and 24 more, so a change to how the identity is built shows here.
  EXPECT_EQ(ev["id"].get<std::string>().rfind("acc:", 0), 0u);
  EXPECT_EQ(ev["id"].get<std::string>().size(), 28u);
  EXPECT_EQ(car(1).pens[0].to_json()["id"], ev["id"]);
  EXPECT_EQ(published(st)["events"][0]["penalty"], ev);
  EXPECT_EQ(row(1)["pens"], Record::array({"SG10"}));

  penalty(1, "StopAndGo_10_Cutting", 9000);
  EXPECT_EQ(car(1).pens.size(), 2u) << "the same text at another time is a second penalty";
  EXPECT_EQ(row(1)["pens"], Record::array({"SG10", "SG10"}));
}

TEST_F(StatePenalties, ReconnectKeepsPenaltiesAndOldMessagesStayDuplicates) {
  // Session time 100000 is the mark to compare with: 101000 after the reconnect continues the same
  // session, while another session index with time 1000 begins a new one and empties the
  // penalties.
  start({.time_ms = 100000}, {1});
  penalty(1, "DriveThrough_Cutting");
  st.on_disconnect();
  st.on_entry_list({1});
  st.on_entry_car(entry(1, 11));
  penalty(1, "DriveThrough_Cutting");  // re-sent before the first realtime record: waits
  st.on_realtime(realtime({.time_ms = 101000}));
  EXPECT_EQ(car(1).pens.size(), 1u);
  EXPECT_EQ(pen_events().size(), 1u) << "the re-sent message is the same penalty";

  st.on_realtime(realtime({.session = 1, .time_ms = 1000}));
  EXPECT_TRUE(car(1).pens.empty());
  EXPECT_TRUE(pen_events().empty());
  // Same text and time as in the old session, yet accepted, so the duplicate check must not reach
  // across a session change.
  penalty(1, "DriveThrough_Cutting");
  EXPECT_EQ(car(1).pens.size(), 1u) << "a new session: a new penalty";
}

TEST_F(StatePenalties, MessageBeforeItsCarAppliesWhenTheEntryArrives) {
  start({}, {1});
  // Car 3 is listed but has no entry record yet, so the message can't be given a number or name.
  // It is held without an event and applied once on_entry_car brings the number 13.
  st.on_entry_list({1, 3});
  penalty(3, "SG 20");
  EXPECT_TRUE(pen_events().empty());
  st.on_entry_car(entry(3, 13));
  ASSERT_EQ(pen_events().size(), 1u);
  EXPECT_EQ(pen_events()[0]["car"], 3);
  EXPECT_EQ(pen_events()[0]["number"], 13);
  EXPECT_EQ(row(3)["pens"], Record::array({"SG20"}));
}

TEST_F(StatePenalties, DsqAndClearanceGiveTheMarkBack) {
  start({}, {1});
  // A mark set before the disqualification shows that the model remembers it: "DQ" replaces it,
  // and lifting the disqualification has to bring back this one, not an empty mark.
  car(1).dnf = overlay::Retirement::teleported;
  penalty(1, "DriveThrough_Cutting", 1000);
  penalty(1, "Disqualified", 2000);
  EXPECT_EQ(to_text(car(1).dnf), "DQ");
  EXPECT_TRUE(car(1).pen_dsq);
  // Its text and time are both new, so the identity check lets it through; what stops a second
  // "dsq" event is the state of the car.
  penalty(1, "DSQ", 2500);
  EXPECT_EQ(actions(), (std::vector<std::string>{"issued", "dsq"})) << "already disqualified";
  EXPECT_EQ(row(1)["pens"], Record::array({"DT", "DSQ"}));

  // One "None" lifts everything, with one "cleared" change for each penalty, the disqualification
  // first. The first change carries the message's identity and the next adds ":0", so the two stay
  // distinct.
  penalty(1, "None", 3000);
  EXPECT_EQ(actions(), (std::vector<std::string>{"issued", "dsq", "cleared", "cleared"}));
  const auto evs = pen_events();
  EXPECT_EQ(evs[2]["type"], "dsq");
  EXPECT_EQ(evs[2]["penaltyId"], evs[1]["id"]);
  EXPECT_EQ(evs[3]["id"], evs[2]["id"].get<std::string>() + ":0");
  EXPECT_EQ(to_text(car(1).dnf), "в боксы");
  EXPECT_FALSE(car(1).pen_dsq);
  EXPECT_TRUE(car(1).pens.empty());
}

TEST_F(StatePenalties, ServedStopAndGoLiftsOnlyItsOwnDuration) {
  start({}, {1});
  penalty(1, "StopAndGo_10_Cutting", 1000);
  penalty(1, "StopAndGo_20_Cutting", 2000);
  // The 10 in the text selects the penalty to lift. Matching on the kind alone could take the
  // 20-second one or both.
  penalty(1, "StopAndGo 10 served", 3000);
  EXPECT_EQ(actions(), (std::vector<std::string>{"issued", "issued", "served"}));
  EXPECT_EQ(pen_events()[2]["mandatorySeconds"], 10);
  EXPECT_EQ(row(1)["pens"], Record::array({"SG20"}));
}

TEST_F(StatePenalties, SharedMemoryCodeAppearsChangesAndClears) {
  start({}, {1});
  // A code sets what the row shows, under the fixed identity "shm-current", but writes no issued
  // event; those come from messages.
  st.on_player_penalty(1, 1, 0);  // drive-through
  EXPECT_TRUE(pen_events().empty()) << "shared memory never issues";
  EXPECT_EQ(row(1)["pens"], Record::array({"DT"}));
  EXPECT_EQ(row(1)["penList"][0]["id"], "shm-current");
  penalty(1, "DriveThrough_Cutting");
  EXPECT_EQ(row(1)["pens"], Record::array({"DT"})) << "the message and the code are one DT";

  // The code going from 1 back to 0 lifts the penalty that the message had given, so the car's own
  // list empties and the log gets a "cleared" change with source "shm".
  st.on_player_penalty(1, 0, 0);
  EXPECT_EQ(actions(), (std::vector<std::string>{"issued", "cleared"}));
  EXPECT_EQ(pen_events()[1]["source"], "shm");
  EXPECT_EQ(pen_events()[1]["id"].get<std::string>().rfind("shm-resolved:", 0), 0u);
  EXPECT_TRUE(car(1).pens.empty());

  // A time code only adds what the messages have not told.
  penalty(1, "+5s", 6000);
  // The message told 5 s and the code says 10 s in total, so only the missing 5 s are added: the
  // row shows +10s, not +15s.
  st.on_player_penalty(1, 14, 10.0);
  EXPECT_EQ(row(1)["pens"], Record::array({"+10s"}));
  EXPECT_EQ(row(1)["penaltyState"]["knownSeconds"], 10);
  st.on_player_penalty(7, 1, 0);  // no such car: ignored
}

TEST_F(StatePenalties, SharedMemoryDsqRecordsAnEventOnlyAfterAFirstReading) {
  start({}, {1, 2});
  // With no earlier reading for car 1, the mark may be old news, so it is set without an event.
  // Car 2 below reads 0 first, which makes its later 18 a change that is logged.
  st.on_player_penalty(1, 5, 0);
  EXPECT_EQ(to_text(car(1).dnf), "DQ");
  EXPECT_TRUE(pen_events().empty()) << "there at the first reading";

  st.on_player_penalty(2, 0, 0);
  st.on_player_penalty(2, 18, 0);
  EXPECT_EQ(to_text(car(2).dnf), "DQ");
  ASSERT_EQ(actions(), (std::vector<std::string>{"dsq"}));
  const std::string dsq_id = pen_events()[0]["id"];
  // Going back to 0 undoes the mark as well as logging it; the identity is the disqualification's
  // own with ":cleared" added.
  st.on_player_penalty(2, 0, 0);
  EXPECT_EQ(actions(), (std::vector<std::string>{"dsq", "cleared"}));
  EXPECT_EQ(pen_events()[1]["id"], dsq_id + ":cleared");
  EXPECT_EQ(to_text(car(2).dnf), "");
}

TEST_F(StatePenalties, RaceDirectionListsReplacedShrunkAndEmptied) {
  start({}, {1, 2});
  // Both cars need a realtime record as well as an entry, otherwise the snapshot would have no
  // rows for the check of "dnf" below.
  st.on_car(car_update({.idx = 1, .pos = 1}));
  st.on_car(car_update({.idx = 2, .pos = 2}));
  using A = std::vector<Record>;
  st.set_site_pens(
      site({{"11", A{item("a", "time", 5), item("b", "dt")}}, {"12", A{item("c", "sg", 10)}}}));
  EXPECT_TRUE(pen_events().empty()) << "the first answer holds old penalties";
  EXPECT_TRUE(published(st)["events"].empty());
  EXPECT_EQ(row(1)["pens"], Record::array({"+5s", "DT"}));

  st.set_site_pens(site({{"11", A{item("a", "time", 5), item("b", "dt")}},
                         {"12", A{item("c", "sg", 10), item("d", "dsq")}}}));
  ASSERT_EQ(actions(), (std::vector<std::string>{"dsq"}));
  ASSERT_EQ(published(st)["events"].size(), 1u);
  EXPECT_EQ(published(st)["events"][0]["car"], 2);
  EXPECT_EQ(published(st)["events"][0]["msg"], "DSQ · Race Control");
  // The identity joins the event, the item and the action with the number of the event record, so
  // the same item issued again under a later record gets another identity.
  EXPECT_EQ(pen_events()[0]["id"],
            "site:e1:d:issued:" + std::to_string(published(st)["events"][0]["id"].get<int64_t>()));
  // The race direction's disqualification is kept apart from the car's own flag and joined in when
  // the snapshot is built, so dropping the item needs no undo on the car.
  EXPECT_FALSE(car(2).pen_dsq);
  Record snap = st.snapshot().to_json();
  EXPECT_EQ(snap["cars"][1]["dnf"], "DQ") << "a race-direction DSQ shows in the standings";
  EXPECT_EQ(snap["penaltyEvents"].size(), 1u);

  // Item "a" of car 11 is gone, and so are "c" and "d" because car 12 is missing: three cleared
  // changes after the one "dsq".
  st.set_site_pens(site({{"11", A{item("b", "dt")}}}));  // shrunk
  EXPECT_EQ(actions(), (std::vector<std::string>{"dsq", "cleared", "cleared", "cleared"}));
  EXPECT_EQ(row(2)["pens"], Record::array());
  // Item "b" of event e1 vanishes here without a "cleared" change, since lists of two different
  // events are not compared. Emptying e2 afterwards does log "x".
  st.set_site_pens(site({{"11", A{item("x", "dt")}}}, "e2"));  // another event: taken silently
  EXPECT_EQ(pen_events().size(), 4u);
  st.set_site_pens(site(Record::object(), "e2"));  // emptied
  EXPECT_EQ(pen_events().size(), 5u);
  EXPECT_EQ(pen_events()[4]["penaltyId"], "x");
  // Null, cars given as an array, a key that is not a number and a text in place of a list must
  // each leave the log at 5 changes.
  for (const Record& junk : {Record(nullptr), Record{{"cars", Record::array()}},
                             site({{"x1", A{item("y", "dt")}}, {"13", "z"}}, "e2")}) {
    st.set_site_pens(junk);
  }
  EXPECT_EQ(pen_events().size(), 5u);
}

TEST_F(StatePenalties, LmuCarsShowTheGamesCounter) {
  start({}, {1});
  overlay::RealtimeCarUpdate u = car_update({.idx = 1});
  u.lmu = true;
  u.penalties = 2;
  st.on_car(u);
  // The game's own counter is what the row shows, so the message must not add a second label. A
  // count gives no durations, hence the null seconds.
  penalty(1, "Penalty (2 to serve)");
  const Record r = row(1);
  EXPECT_EQ(r["pens"], Record::array({"PEN 2"}));
  EXPECT_TRUE(r["pendingPenaltySeconds"].is_null());
  st.on_player_penalty(1, 1, 0);
  EXPECT_EQ(row(1)["pens"], Record::array({"PEN 2"})) << "no shared memory for LMU";
  // One penalty shows as a bare "PEN"; the number appears from 2 upwards. Zero is spelled
  // Record::array() because empty braces would make a null record.
  const std::pair<int, Record> tags[] = {
      {0, Record::array()}, {1, {"PEN"}}, {2, {"PEN 2"}}, {3, {"PEN 3"}}};
  for (const auto& [count, want] : tags) {
    u = car_update({.idx = 1});
    u.lmu = true;
    u.penalties = count;
    st.on_car(u);
    EXPECT_EQ(row(1)["pens"], want) << count;
  }
}

// The identities of the changes that do not come from a game message, in their exact forms.
TEST_F(StatePenalties, SharedMemoryIdentities) {
  start({}, {1, 2});
  penalty(1, "DriveThrough_Cutting");
  const std::string dt_id = car(1).pens.at(0).to_json()["id"];
  const int64_t event_id = published(st)["events"].back()["id"];
  st.on_player_penalty(1, 1, 0);  // the code behind the message: one reading, then cleared
  st.on_player_penalty(1, 0, 0);
  ASSERT_EQ(actions(), (std::vector<std::string>{"issued", "cleared"}));
  EXPECT_EQ(pen_events()[1]["id"], "shm-resolved:1:" + dt_id + ":" + std::to_string(event_id));
  st.on_player_penalty(2, 0, 0);
  st.on_player_penalty(2, 18, 0);  // the third change of a code in the model
  ASSERT_EQ(pen_events().size(), 3u);
  // The last 3 counts code changes over all cars: car 1 to 1, car 1 to 0, car 2 to 18. Car 2's
  // first reading of 0 is not one.
  EXPECT_EQ(pen_events()[2]["id"], "shm-dsq:1:2:3");
  EXPECT_EQ(pen_events()[2]["source"], "shm");
}

// The seen set keeps the newest 4096 identities; the log the newest 60 changes.
TEST_F(StatePenalties, SeenIdentitiesAndTheLogAreBounded) {
  start({}, {1});
  // A served message that lifts nothing still takes its identity and makes an event record.
  for (int i = 0; i <= 4096; ++i) penalty(1, "DT served", 1000 + i);
  auto last_event = [&] { return published(st)["events"].back()["id"].get<int64_t>(); };
  const int64_t before = last_event();
  // This check has to come before the one at 1000: accepting 1000 again adds an identity to the
  // full set and would push out 1001.
  penalty(1, "DT served", 1001);  // the second oldest: still seen
  EXPECT_EQ(last_event(), before) << "a duplicate leaves no trace";
  penalty(1, "DT served", 1000);  // the oldest: forgotten
  EXPECT_EQ(last_event(), before + 1);

  // Each time differs, so none of the 65 is a duplicate and only the log's own limit can hold it
  // at 60.
  for (int i = 0; i < 65; ++i) penalty(1, "DT", 100000 + i);
  EXPECT_EQ(overlay::peer(st).penalty_events(), 60u);
  EXPECT_EQ(published(st)["penaltyEvents"].size(), 40u) << "the snapshot shows the newest 40";
}

// A race-direction answer counts the first 200 cars and the last 20 items of each.
TEST_F(StatePenalties, RaceDirectionAnswersAreCut) {
  start({}, {1});
  st.on_car(car_update({.idx = 1, .pos = 1}));
  using A = std::vector<Record>;
  struct Case {
    int fillers;  // cars before car 11
    int items;    // items of car 11, the first a DSQ
    const char* dnf;
  } cases[] = {{199, 1, "DQ"}, {200, 1, ""}, {0, 20, "DQ"}, {0, 21, ""}};
  for (const auto& c : cases) {
    Record cars = Record::object();
    for (int i = 0; i < c.fillers; ++i) cars[std::to_string(1000 + i)] = A{item("f", "dt")};
    A items = {item("q", "dsq")};
    for (int i = 1; i < c.items; ++i) items.push_back(item("i" + std::to_string(i), "dt"));
    cars["11"] = items;
    st.set_site_pens(site(cars));
    EXPECT_EQ(st.snapshot().to_json()["cars"][0]["dnf"], c.dnf) << c.fillers << " " << c.items;
  }
}

}  // namespace
