// The driver's own-car penalty notices: the Tracker over shared-memory readings and broadcast
// labels, the SitePens over the race direction's lists.
#include "overlay/pilot/penalty_notices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"

namespace {

using overlay::Record;
using overlay::penalties::SitePens;
using overlay::penalties::Tracker;

// Codes that read() hands to Tracker::update. A reading of 0 means no penalty, and TIME is the
// code these tests pair with a running total of seconds in ptime.
constexpr int DT = 1, SG10 = 2, DSQ = 5, TIME = 14;

// Flattens each event to "action:type" in queue order, so one comparison checks what was recorded,
// in which order, and that nothing extra slipped in.
std::vector<std::string> actions(const std::deque<Record>& events) {
  std::vector<std::string> out;
  for (const Record& e : events)
    out.push_back(e["action"].get<std::string>() + ":" + e["type"].get<std::string>());
  return out;
}

struct TrackerTest : ::testing::Test {
  base::FakeClock clock;
  Tracker t{clock};
  double now = 100;
  // Time moves 0.1 s before the reading, so successive readings carry distinct times while a short
  // run of them stays well inside a toast's 8 s.
  void read(int code, double ptime = 0) { t.update(code, ptime, now += 0.1); }
  Record toast() { return t.view(now)["toast"]; }
};

// The first reading has nothing before it to compare with, so the penalty is shown but not
// recorded as newly issued. reset() must bring that state back, which the second half checks with
// another code.
TEST_F(TrackerTest, PenaltyOnShowAtTheFirstReadingToastsWithoutAnEvent) {
  read(DT);
  EXPECT_EQ(toast()["kind"], "dt");
  EXPECT_TRUE(t.events().empty());
  t.reset();  // a new session: the same again
  read(SG10);
  EXPECT_EQ(toast()["kind"], "sg");
  EXPECT_TRUE(t.events().empty());
}

TEST_F(TrackerTest, ServedAndLiftedPenaltiesGiveTheirNotices) {
  // A clean first reading sets the baseline. Without it the drive-through below would be the first
  // reading and would leave no "issued" event.
  read(0);
  read(DT);
  ASSERT_EQ(actions(t.events()), (std::vector<std::string>{"issued:dt"}));
  Record v = t.view(now);
  EXPECT_EQ(v["badges"], Record::array({"DT"})) << "the open drive-through is a badge";
  EXPECT_EQ(v["pendingPenaltyTypes"], Record::array({"DT"}));
  read(0);
  EXPECT_EQ(toast()["kind"], "served");
  EXPECT_EQ(toast()["label"], "DT");
  EXPECT_EQ(toast()["reason"], "отбыт или снят ACC");
  EXPECT_EQ(t.view(now)["badges"], Record::array());

  // The way back to 0 depends on what was open: a drive-through ends as "served", a
  // disqualification as "cleared", though both are recorded with the action "cleared".
  read(DSQ);
  EXPECT_EQ(t.view(now)["dsq"], true);
  EXPECT_EQ(t.view(now)["is_dsq"], true);
  read(0);
  EXPECT_EQ(toast()["kind"], "cleared");
  EXPECT_EQ(toast()["label"], "DSQ");
  EXPECT_EQ(toast()["reason"], "дисквалификация снята ACC");
  EXPECT_EQ(actions(t.events()),
            (std::vector<std::string>{"issued:dt", "cleared:dt", "dsq:dsq", "cleared:dsq"}));

  // One penalty straight to another shows the new one and lifts nothing.
  read(DT);
  read(SG10);
  EXPECT_EQ(toast()["kind"], "sg");
  EXPECT_EQ(actions(t.events()).back(), "issued:sg");

  // The toast shows for 8 s; identities never repeat across a reset.
  now += 7.9;
  EXPECT_EQ(toast()["kind"], "sg");
  // 7.9 + 0.2 = 8.1 s after the stop-and-go reading, just past the toast's life.
  now += 0.2;
  EXPECT_TRUE(toast().is_null());
  // The ids are copied before the reset, so the first event recorded after it can be checked
  // against them.
  std::vector<std::string> ids;
  for (const Record& e : t.events()) ids.push_back(e["id"]);
  t.reset();
  read(0);
  read(DT);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), t.events().back()["id"].get<std::string>()), 0);
}

// ptime is a running total: the toast shows the total, the event holds the growth. From 5 to 10
// the toast reads "+10s" and the event 5 seconds.
TEST_F(TrackerTest, TimePenaltyGrowthAndTheBroadcastBaseline) {
  read(0);
  read(TIME, 5);
  ASSERT_EQ(t.events().size(), 1u);
  EXPECT_EQ(t.events().back()["seconds"], 5);
  const Record first = toast();
  read(TIME, 5.4);
  EXPECT_EQ(toast()["id"], first["id"]) << "0.5 s or less gives nothing";
  read(TIME, 10);
  EXPECT_EQ(toast()["label"], "+10s") << "the total";
  ASSERT_EQ(t.events().size(), 2u);
  EXPECT_EQ(t.events().back()["seconds"], 5) << "the growth";
  EXPECT_EQ(t.view(now)["penaltyState"]["knownSeconds"], 10);
  // Growth above 0.5 s and a total up to 600 s make a notice.
  const struct {
    double ptime;
    // The rows run in order on one tracker. 10.5 is exactly 0.5 above 10, so it is silent; 600 is
    // the largest total accepted; 600.75 grows by 0.75, enough by itself, so only the upper limit
    // can hold it back.
    const char* label;  // "" for no new notice
  } growth[] = {{10.5, ""}, {11.0625, "+11s"}, {600, "+600s"}, {600.75, ""}};
  for (const auto& g : growth) {
    const Record before = toast();
    read(TIME, g.ptime);
    if (*g.label) {
      EXPECT_NE(toast()["id"], before["id"]) << g.ptime;
      EXPECT_EQ(toast()["label"], g.label) << g.ptime;
    } else {
      EXPECT_EQ(toast()["id"], before["id"]) << g.ptime;
    }
  }

  // While broadcast labels are tracked the broadcast side records time penalties.
  Tracker b{clock};
  b.update_bc({}, now);  // a silent baseline
  b.update(0, 0, now);
  b.update(TIME, 5, now);
  EXPECT_EQ(b.view(now)["toast"]["kind"], "time");
  EXPECT_TRUE(b.events().empty());
  // Only the time label makes an event here; the "DT" beside it adds none.
  b.update_bc({"+5s", "DT"}, now);
  ASSERT_EQ(b.events().size(), 1u);
  EXPECT_EQ(b.events().back()["source"], "acc");
  EXPECT_EQ(b.events().back()["seconds"], 5);
  b.update_bc({}, now);  // served: the baseline falls silently
  // The empty list before this brought the baseline down to nothing, so 3 s counts as new although
  // it is less than the earlier 5 s.
  b.update_bc({"+3s"}, now);
  EXPECT_EQ(b.events().size(), 2u);
  EXPECT_EQ(b.view(now)["toast"]["label"], "+3s");
}

// The last 40 events are kept and the view shows the last 20; fewer than 20 race-direction
// items leave the baseline known.
TEST_F(TrackerTest, EventAndItemBounds) {
  read(0);
  // 23 rounds of issue and clear make 46 events. Dropping six removes three whole pairs, so the
  // oldest one left is again an "issued".
  for (int i = 0; i < 23; ++i) {
    read(DT);
    read(0);
  }
  ASSERT_EQ(t.events().size(), 40u);
  EXPECT_EQ(actions(t.events()).front(), "issued:dt") << "the oldest six went";
  const Record shown = t.view(now)["penaltyEvents"];
  ASSERT_EQ(shown.size(), 20u);
  EXPECT_EQ(shown.back(), t.events().back());
  // The view shows the tail of the queue: of the 40 events, indexes 20 to 39.
  EXPECT_EQ(shown.front(), t.events()[20]);
  for (const auto& [n, known] : std::vector<std::pair<int, bool>>{{19, true}, {20, false}}) {
    Record site = Record::array();
    for (int i = 0; i < n; ++i)
      site.push_back(
          {{"id", "r" + std::to_string(i)}, {"kind", "time"}, {"sec", 1}, {"src", "rc"}});
    EXPECT_EQ(t.view(now, {}, nullptr, site, true)["penaltyState"]["baselineKnown"], known) << n;
  }
}

TEST_F(TrackerTest, BadgesPutThePendingPenaltyFirstAndStopAtFour) {
  read(0);
  read(SG10);
  const std::vector<std::string> bc = {"+5s", "DT", "SG20", "DT"};
  // The pending SG10 leads, the labels follow in their order, and the repeated "DT" is merged,
  // which leaves exactly four.
  EXPECT_EQ(t.view(now, bc)["badges"], Record::array({"SG10", "+5s", "DT", "SG20"}));
  // A label equal to the pending penalty and an empty label add no badge.
  EXPECT_EQ(t.view(now, std::vector<std::string>{"SG10", ""})["badges"], Record::array({"SG10"}));
  // Without penalty records the labels count as penalties; race-direction items join.
  const Record site = Record::array({{{"id", "r1"}, {"kind", "time"}, {"sec", 10}, {"src", "rc"}}});
  const Record v = t.view(now, std::vector<std::string>{"+5s"}, nullptr, site, true);
  // 5 s from the label and 10 s from the race-direction item make 15.
  EXPECT_EQ(v["penaltyState"]["knownSeconds"], 15);
  EXPECT_EQ(v["pendingPenaltySeconds"], 15);
  EXPECT_EQ(v["pendingPenaltyTypes"], Record::array({"SG10"}));
}

struct SitePensTest : ::testing::Test {
  base::FakeClock clock;
  SitePens s{clock};
  double now = 100;
  // A null sec leaves the key out altogether, as for a penalty without seconds. The default age of
  // 5 s counts as fresh.
  static Record item(const std::string& id, const std::string& kind, double age = 5,
                     Record sec = nullptr) {
    Record r = {{"id", id}, {"kind", kind}, {"label", ""}, {"src", "rc"}, {"age_s", age}};
    if (!sec.is_null()) r["sec"] = sec;
    return r;
  }
  // Each call is the whole current list, not a change to it. Keeping the event id at 7 makes
  // successive calls states of one event.
  void list(std::vector<Record> items, Record ev = 7) {
    Record pens = Record::array();
    for (Record& r : items) pens.push_back(std::move(r));
    s.update({{"event_id", ev}, {"penalties", pens}}, now += 0.1);
  }
};

TEST_F(SitePensTest, FirstListAnnouncesOnlyItsLastFreshItem) {
  // "c" is a second too old to announce. Of the two fresh items the later in the list wins,
  // although "a" is younger. All three still get badges, whatever their age.
  list({item("a", "dt", 30), item("b", "sg", 60, 10), item("c", "time", 121, 5)});
  Record v = s.view(now);
  EXPECT_EQ(v["toast"]["kind"], "sg");
  EXPECT_EQ(v["toast"]["src"], "rc");
  EXPECT_EQ(s.events().size(), 1u);
  EXPECT_EQ(v["badges"], Record::array({"+5s", "DT", "SG"}));

  // The toast shows for 12 s.
  EXPECT_EQ(s.view(now + 11.9)["toast"]["kind"], "sg");
  EXPECT_TRUE(s.view(now + 12.1)["toast"].is_null());

  // Separate objects, because the age limit is tested on a first list.
  SitePens old{clock};
  old.update({{"event_id", 7}, {"penalties", Record::array({item("x", "dt", 121)})}}, now);
  EXPECT_TRUE(old.view(now)["toast"].is_null());
  EXPECT_TRUE(old.events().empty());
  SitePens fresh{clock};
  fresh.update({{"event_id", 7}, {"penalties", Record::array({item("x", "dt", 120)})}}, now);
  EXPECT_EQ(fresh.view(now)["toast"]["kind"], "dt") << "120 s old is still fresh";
}

TEST_F(SitePensTest, NewAndVanishedItemsAndAnotherEvent) {
  // An empty first list is the baseline, so both items of the next one are new and each gets its
  // event.
  list({});
  list({item("a", "dsq"), item("b", "time", 5, 20)});
  EXPECT_EQ(actions(s.events()), (std::vector<std::string>{"dsq:dsq", "issued:time"}));
  EXPECT_EQ(s.view(now)["dsq"], true);
  // "a" is missing from this list, which lifts the disqualification; "b" is unchanged and makes no
  // event.
  list({item("b", "time", 5, 20)});
  Record v = s.view(now);
  EXPECT_EQ(v["toast"]["kind"], "cleared");
  EXPECT_EQ(v["toast"]["reason"], "снят Дирекцией");
  EXPECT_EQ(actions(s.events()).back(), "cleared:dsq");
  EXPECT_EQ(v["penaltyState"]["knownSeconds"], 20);

  list({item("z", "dt")}, 8);  // another event starts over
  // The single event is the announcement of "z". The missing "b" is not reported as lifted, since
  // it belonged to the other event.
  EXPECT_EQ(s.events().size(), 1u);
  s.update(nullptr, now);  // signed out
  EXPECT_TRUE(s.view(now)["toast"].is_null());
  EXPECT_EQ(s.items(), Record::array());
  EXPECT_TRUE(s.events().empty());

  std::vector<Record> many;
  for (int i = 0; i < 6; ++i) many.push_back(item("d" + std::to_string(i), "dt", 500));
  list(many);
  // Six items of one kind still fill four badges: here each item keeps its own, up to the limit.
  EXPECT_EQ(s.view(now)["badges"].size(), 4u);
}

}  // namespace
