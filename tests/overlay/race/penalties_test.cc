/*
 * Fixes how penalties given as message texts, shared-memory codes or JSON items turn into one
 * vocabulary of kinds, seconds, labels and Russian reasons. Tables of cases drive much of it, with
 * expected results written as JSON and compared as Records. Parsed messages are fed to apply,
 * which returns a new list of open penalties that labels then turns into short texts. Item lists
 * from the game and from the race direction go through items_ and presentation, which merge them
 * and add up the time. The tests share no data, so they can run in any order. The last one pins
 * exact bytes, because identities are hashes over them.
 */
#include "overlay/race/penalties.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pen = overlay::penalties;
using overlay::Record;

namespace {

// Expected values are compared as parsed Records, so spaces and line breaks in the JSON literals
// do not matter. The text "null" becomes the null Record that stands for no penalty.
Record J(const char* text) { return Record::parse(text); }

}  // namespace

// The kind and the amount are judged apart. "SG30" keeps its 30, while "SG40" and "StopAndGo 15"
// are still stop-and-gos but fall back to 0 seconds. A time penalty is accepted up to 600 s, and
// 601 gives no penalty at all instead of a penalty of 0. Clearances and served notices name the
// penalty they refer to in `of`, with null where the text names none.
TEST(Penalties, ParseMessageTexts) {
  struct Case {
    const char* msg;
    const char* want;  // JSON of the parse result
  } cases[] = {
      {"StopAndGo_10_Cutting", R"({"kind":"sg","sec":10})"},
      {"Drive Through", R"({"kind":"dt","sec":0})"},
      {"DriveThrough_SpeedingPitLane", R"({"kind":"dt","sec":0})"},
      {"/tp 5", R"({"kind":"time","sec":5})"},
      {"DT", R"({"kind":"dt","sec":0})"},
      {"SG10", R"({"kind":"sg","sec":10})"},
      {"SG 20 speeding", R"({"kind":"sg","sec":20})"},
      {"+5s", R"({"kind":"time","sec":5})"},
      {"5 seconds time penalty", R"({"kind":"time","sec":5})"},
      {"Штраф 5 с", R"({"kind":"time","sec":5})"},
      {"StopAndGo 15", R"({"kind":"sg","sec":0})"},
      {"SG30", R"({"kind":"sg","sec":30})"},
      {"SG40", R"({"kind":"sg","sec":0})"},
      {"Time penalty 600s", R"({"kind":"time","sec":600})"},
      {"Time penalty 601s", "null"},
      {"Time penalty 1s", R"({"kind":"time","sec":1})"},
      {"Disqualified", R"({"kind":"dsq","sec":0})"},
      {"DSQ", R"({"kind":"dsq","sec":0})"},
      {"PostRaceTime penalty", R"({"kind":"time","sec":0,"amountKnown":false})"},
      {"None", R"({"kind":"clear","of":null,"sec":null})"},
      {"Penalty cleared: DriveThrough", R"({"kind":"clear","of":"dt","sec":null})"},
      {"DT отменён", R"({"kind":"clear","of":"dt","sec":null})"},
      {"StopAndGo 10 served", R"({"kind":"served","of":"sg","sec":10})"},
      {"Served 5s", R"({"kind":"served","of":"time","sec":5})"},
      {"SG10 отбыт", R"({"kind":"served","of":"sg","sec":10})"},
      {"Штраф отбыт", "null"},  // nothing in Latin letters or digits
      // No table penalty.
      {"Time penalty 700s", "null"},
      {"Drive-through not yet served", "null"},
      {"UnservedDriveThrough", "null"},
      {"Штраф не отбыт", "null"},
      {"Best lap removed", "null"},
      {"LapTimeDeleted", "null"},
      {"Welcome to the server", "null"},
      {"sgx and adtx", "null"},
      {"", "null"},
      {"!!!", "null"},
  };
  // EXPECT and not ASSERT, so one failing text does not hide the results of those after it.
  for (const auto& c : cases) EXPECT_EQ(pen::parse(c.msg), J(c.want)) << c.msg;
}

// The reason is found from the message text alone, apart from the kind. A text without a known
// keyword gives "". The letters "tp" count in "/tp 5" and "tp 5" but not inside "output 5".
TEST(Penalties, ReasonsOfMessages) {
  struct Case {
    const char* msg;
    const char* want;
  } cases[] = {
      {"StopAndGo_10_Cutting", "срезка"},
      {"DriveThrough_SpeedingPitLane", "скорость на пит-лейне"},
      {"DriveThrough_PitSpeeding", "скорость на пит-лейне"},
      {"DSQ MandatoryPitMissed", "обязательный пит-стоп"},
      {"DT PitEntry", "въезд на пит-лейн"},
      {"DT PitExit", "выезд с пит-лейна"},
      {"DSQ WrongWay", "против движения"},
      {"DSQ DrivingWrongWay", "против движения"},
      {"DT DriverStint", "стинт пилота"},
      {"DSQ Unsportsmanlike", "неспортивное поведение"},
      {"DT Lights", "фары"},
      {"/tp 5", "решение админа сервера"},
      {"tp 5", "решение админа сервера"},
      {"output 5", ""},
      {"Drive Through", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pen::reason(c.msg), c.want) << c.msg;

  // The keywords in the order they are tried: a text naming a keyword and every one after it
  // gets the reason of the first.
  const std::pair<const char*, const char*> order[] = {
      {"cutting", "срезка"},
      {"pitspeed", "скорость на пит-лейне"},
      {"speedingpit", "скорость на пит-лейне"},
      {"mandatorypit", "обязательный пит-стоп"},
      {"pitentry", "въезд на пит-лейн"},
      {"pitexit", "выезд с пит-лейна"},
      {"wrongway", "против движения"},
      {"drivingwrong", "против движения"},
      {"stint", "стинт пилота"},
      {"unsport", "неспортивное поведение"},
      {"lights", "фары"},
      {"tp", "решение админа сервера"},
  };
  // For i = 10 the text is " tp lights", which holds the last two keywords and must give the
  // reason of "lights".
  for (size_t i = 0; i < std::size(order); ++i) {
    std::string msg;
    // The words are added from the last to the first, so the expected keyword stands at the end of
    // the text; a search that took the earliest word would fail here. The condition compares j
    // before lowering it, so index i itself is included and the unsigned j is not used once it has
    // passed zero.
    for (size_t j = std::size(order); j-- > i;) msg += std::string(" ") + order[j].first;
    EXPECT_EQ(pen::reason(msg), order[i].second) << msg;
  }
}

// Follows a list of open penalties through issue, service and clearance. Both apply and resolve
// return the new list, so the caller has to keep the result.
TEST(Penalties, ApplyAndResolveLiftOneObligationAtATime) {
  pen::PenaltyRecords pens;
  // The last argument is the message text, from which `why` is filled. The 20 s penalty comes
  // first so that the later lift of a 10 s one has to look at the amount as well as the kind.
  pens = pen::apply(pens, pen::parse("StopAndGo_20_Cutting"), 1.0, "StopAndGo_20_Cutting");
  pens = pen::apply(pens, pen::parse("SG10"), 2.0);
  pens = pen::apply(pens, pen::parse("SG10"), 3.0);
  ASSERT_EQ(pens.size(), 3u);
  EXPECT_EQ(pens[0].to_json(), J(R"({"kind":"sg","sec":20,"t":1.0,"why":"срезка"})"));

  // The message parses to `of` "sg" with `sec` 10. The record at 1.0 has 20 s and does not fit,
  // the one at 2.0 does and goes, and the equal one at 3.0 stays.
  const pen::PenaltyRecords after = pen::apply(pens, pen::parse("StopAndGo 10 served"), 4.0);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].t, 1.0);
  EXPECT_EQ(after[1].t, 3.0) << "only the first SG 10 is lifted";
  EXPECT_EQ(pens.size(), 3u) << "the input is not changed";

  EXPECT_TRUE(pen::apply(pens, pen::parse("None"), 5.0).empty()) << "a clearance without kind";
  EXPECT_EQ(pen::apply(pens, pen::parse("DSQ"), 5.0), pens) << "a DSQ is a car state";
  // The list holds no drive-through, so a clearance of one leaves it as it was.
  EXPECT_EQ(pen::resolve(pens, J(R"({"of":"dt","sec":null})")), pens) << "no fit";
  // Without a kind a clearance empties the list, as above, but a `penaltyId` that matches no
  // record must not fall back to that.
  EXPECT_EQ(pen::resolve(pens, J(R"({"of":null,"sec":0,"penaltyId":"nope"})")), pens);
  EXPECT_EQ(pen::labels(pens), (std::vector<std::string>{"SG20", "SG10", "SG10"}));
  // Builds records directly, so the labels of a mixed list do not depend on parse or apply.
  const auto rec = [](const std::string& kind, int64_t sec) {
    pen::PenaltyRecord r;
    r.kind = kind;
    r.sec = sec;
    return r;
  };
  // Time penalties are added up into one label at the place of the first: 5 + 10 gives "+15s".
  // Stop-and-gos are not added up; the two SG10 above keep a label each.
  const pen::PenaltyRecords mixed = {rec("time", 5), rec("dt", 0), rec("time", 10), rec("sg", 10)};
  EXPECT_EQ(pen::labels(mixed), (std::vector<std::string>{"+15s", "DT", "SG10"}));
}

// A label without an amount shows the bare kind, as in "SG" and "+TIME". The kind "decision" has
// no label here, although items_ gives such an item one.
TEST(Penalties, LabelsAndSharedMemoryCodes) {
  EXPECT_EQ(pen::label("dt"), "DT");
  EXPECT_EQ(pen::label("sg", 30), "SG30");
  EXPECT_EQ(pen::label("sg"), "SG");
  EXPECT_EQ(pen::label("time", 5), "+5s");
  EXPECT_EQ(pen::label("time"), "+TIME");
  EXPECT_EQ(pen::label("dsq"), "DSQ");
  EXPECT_EQ(pen::label("lap"), "LAP DEL");
  EXPECT_EQ(pen::label("decision"), "");

  struct Case {
    int code;
    // The length of a time penalty in seconds. Only the cases with code 14 set it to something
    // other than 0.
    double t;
    const char* want;
  } cases[] = {
      {0, 0, "null"},
      {1, 0, R"({"kind":"dt","sec":0,"label":"DT","reason":"срезка","amountKnown":true})"},
      {9, 0,
       R"({"kind":"sg","sec":20,"label":"SG20","reason":"скорость на пит-лейне","amountKnown":true})"},
      {6, 0, R"({"kind":"lap","sec":0,"label":"LAP DEL","reason":"срезка","amountKnown":true})"},
      {14, 0, R"({"kind":"time","sec":0,"label":"+TIME","reason":"","amountKnown":false})"},
      {14, 2.5, R"({"kind":"time","sec":2,"label":"+2s","reason":"","amountKnown":true})"},
      {14, 700, R"({"kind":"time","sec":0,"label":"+TIME","reason":"","amountKnown":false})"},
      {13, 0,
       R"({"kind":"dsq","sec":0,"label":"DSQ","reason":"пропущен обязательный пит-стоп","amountKnown":true})"},
      {23, 0, R"({"kind":"unknown","sec":null,"label":"PEN","reason":"неизвестный код ACC 23"})"},
  };
  // A length of 2.5 gives 2 while 3.5, further down, gives 4: halves go to the even neighbour. A
  // length of 0 or 700 leaves the amount unknown, with the label "+TIME".
  for (const auto& c : cases) EXPECT_EQ(pen::from_shm(c.code, c.t), J(c.want)) << c.code;

  // Every code the game writes, and the first ones past its table: kind and seconds.
  struct Code {
    int code;
    const char* kind;  // "" for no penalty
    // A negative number here means that `sec` must be null, as it is for an unknown code.
    int sec;
  } codes[] = {
      {0, "", 0},          {1, "dt", 0},   {2, "sg", 10},  {3, "sg", 20},       {4, "sg", 30},
      {5, "dsq", 0},       {6, "lap", 0},  {7, "dt", 0},   {8, "sg", 10},       {9, "sg", 20},
      {10, "sg", 30},      {11, "dsq", 0}, {12, "lap", 0}, {13, "dsq", 0},      {14, "time", 0},
      {15, "dsq", 0},      {16, "dsq", 0}, {17, "dsq", 0}, {18, "dsq", 0},      {19, "dt", 0},
      {20, "dsq", 0},      {21, "dsq", 0}, {22, "dsq", 0}, {23, "unknown", -1}, {24, "unknown", -1},
      {-1, "unknown", -1},
  };
  for (const auto& c : codes) {
    const Record got = pen::from_shm(c.code, 0);
    // Code 0 yields a null Record with no fields to read, so the case ends before the object
    // checks.
    if (*c.kind == '\0') {
      EXPECT_TRUE(got.is_null()) << c.code;
      continue;
    }
    ASSERT_TRUE(got.is_object()) << c.code;
    EXPECT_EQ(got["kind"], c.kind) << c.code;
    // An unknown code has to give null and not 0, since 0 is what a kind without an amount
    // carries.
    EXPECT_EQ(got["sec"], c.sec < 0 ? Record(nullptr) : Record(c.sec)) << c.code;
  }
  // A time penalty's length counts up to 600 s.
  struct Time {
    double t;
    // The bound applies to the length before rounding: 599.6 rounds up to 600 and counts, while
    // 600.1 is already too long and gives 0, though it would round to 600. Negative lengths give 0
    // too.
    int sec;
  } times[] = {{0.4, 0}, {0.6, 1}, {3.5, 4}, {599.6, 600}, {600, 600}, {600.1, 0}, {-5, 0}};
  for (const auto& c : times) EXPECT_EQ(pen::from_shm(14, c.t)["sec"], c.sec) << c.t;
}

// Both lists may hold the same penalty. Here the site's "s3" points with `sourceId` at the game's
// "acc:1", so it must be neither shown nor added a second time.
TEST(Penalties, MergedListsCountEachPenaltyOnce) {
  const Record game = J(R"([{"kind":"time","sec":5,"id":"acc:1","src":"acc"},
                            {"kind":"lap","sec":0,"id":"shm-lap"}])");
  const Record site = J(R"([{"id":"s1","kind":"time","sec":10,"reason":"контакт","src":"rc"},
                            {"id":"s2","kind":"time","amountKnown":false},
                            {"id":"s3","kind":"dt","sourceId":"acc:1"},
                            {"id":"s4","kind":"sg","label":"sg30","src":"forum"},
                            "junk", {"id":"s5","kind":"warning"}])");
  // The game's items come first and the site's follow in their own order: "acc:1", "s1", "s2",
  // "s4".
  const std::vector<Record> items = pen::items_(game, site);
  ASSERT_EQ(items.size(), 4u) << "lap, mirrored, junk and unknown kinds are not shown";
  EXPECT_EQ(items[0]["src"], "acc");
  EXPECT_EQ(items[1], J(R"({"id":"s1","label":"+10s","kind":"time","sec":10,"seconds":10,
      "mandatorySeconds":null,"amountKnown":true,"reason":"контакт","src":"rc"})"));
  EXPECT_EQ(items[2]["amountKnown"], false);
  // The item has no `sec`, so the 30 is read from its label "sg30", whose letters are in lower
  // case.
  EXPECT_EQ(items[3]["mandatorySeconds"], 30) << "from the label";
  // The source "forum" is not a known one and is shown as "site".
  EXPECT_EQ(items[3]["src"], "site");

  const pen::Presentation p = pen::presentation(game, site, {}, false, true);
  // 5 from the game plus 10 from "s1". The item "s2" has no amount and adds nothing here, but it
  // does leave `seconds` without a value.
  EXPECT_EQ(p.state.known_seconds, 15);
  EXPECT_FALSE(p.state.seconds) << "one amount is unknown";
  EXPECT_EQ(p.pens, (std::vector<std::string>{"+15s", "SG30"}));

  // Known amounts with a known baseline give the total; LMU tags or a full list do not.
  const Record known = J(R"([{"kind":"time","sec":5,"id":"a"},{"kind":"dsq","id":"d"}])");
  const pen::Presentation q = pen::presentation(known, nullptr, {}, false, true);
  EXPECT_EQ(q.state.seconds, 5);
  // The disqualification sets its own flag and does not stop the total from being given.
  EXPECT_TRUE(q.state.dsq);
  EXPECT_EQ(q.pens, (std::vector<std::string>{"+5s", "DSQ"}));
  // The same list as before: a single tag is enough to withhold the total.
  EXPECT_FALSE(pen::presentation(known, nullptr, {"PEN 2"}, false, true).state.seconds);
  Record full = Record::array();
  // Each entry gets an id of its own, so that the 20 items stand for 20 different penalties.
  for (int i = 0; i < 20; ++i) full.push_back(Record{{"id", std::to_string(i)}, {"kind", "dt"}});
  const pen::Presentation r = pen::presentation(Record::array(), full, {}, false, true);
  EXPECT_FALSE(r.state.seconds) << "a list at its cap may have lost items";
  EXPECT_EQ(r.pen_list.size(), 20u);
  EXPECT_EQ(r.to_json()["penaltyState"]["types"].size(), 20u);
}

TEST(Penalties, EveryKindAndSourceOfAnItem) {
  // Which kinds are shown, from either list; the label of each.
  struct Kind {
    const char* kind;
    const char* label;  // nullptr: not shown
  } kinds[] = {{"time", "+TIME"},
               {"dt", "DT"},
               {"sg", "SG"},
               {"dsq", "DSQ"},
               {"decision", "РЕШЕНИЕ"},
               {"unknown", ""},
               {"lap", nullptr},
               {"warning", nullptr},
               {"", nullptr}};
  for (const auto& c : kinds) {
    const Record item = Record::array({Record{{"id", "x"}, {"kind", c.kind}}});
    // Each kind is tried through both arguments of items_, since the two lists are merged under
    // different roles but must accept the same kinds.
    for (bool from_game : {true, false}) {
      const std::vector<Record> got =
          from_game ? pen::items_(item, nullptr) : pen::items_(Record::array(), item);
      // Has to be an ASSERT, because got[0] is read next and would not exist in an empty result.
      ASSERT_EQ(got.size(), c.label ? 1u : 0u) << c.kind << " " << from_game;
      if (c.label) {
        EXPECT_EQ(got[0]["label"], c.label) << c.kind;
      }
    }
  }
  // The source an item shows, and the name a race-direction text gives it.
  struct Src {
    const char* src;  // nullptr: absent
    const char* from_game;
    const char* from_site;
    const char* name;
  } srcs[] = {
      {"rc", "rc", "rc", "Race Control"},        {"site", "site", "site", "стюарды"},
      {"doc", "doc", "doc", "решение стюардов"}, {"acc", "acc", "acc", "Дирекция"},
      {"shm", "shm", "shm", "Дирекция"},         {"forum", "site", "site", "Дирекция"},
      {"", "site", "site", "Дирекция"},          {nullptr, "acc", "site", "Дирекция"},
  };
  for (const auto& c : srcs) {
    Record item = {{"id", "x"}, {"kind", "dt"}};
    // The key is left out altogether when the case has no source. Only then do the defaults
    // differ: "acc" for an item of the game and "site" for one of the race direction.
    if (c.src) item["src"] = c.src;
    const Record list = Record::array({item});
    const std::string what = c.src ? c.src : "(none)";
    EXPECT_EQ(pen::items_(list, nullptr)[0]["src"], c.from_game) << what;
    EXPECT_EQ(pen::items_(Record::array(), list)[0]["src"], c.from_site) << what;
    // site_text reads the item as it came, not as items_ shows it. For "forum" it therefore says
    // "Дирекция", although items_ turns that source into "site", whose name is "стюарды".
    EXPECT_EQ(pen::site_text(item), std::string("DT · ") + c.name) << what;
  }
  // Labels keep 16 characters, reasons 160 (120 in a race-direction text).
  const Record wordy = {{"id", "w"},
                        {"kind", "dt"},
                        {"label", std::string(17, 'L')},
                        {"reason", std::string(161, 'r')},
                        {"src", "rc"}};
  const Record shown = pen::items_(Record::array({wordy}), nullptr)[0];
  EXPECT_EQ(shown["label"], std::string(16, 'L'));
  EXPECT_EQ(shown["reason"], std::string(160, 'r'));
  // The label is not cut in this text: all 17 characters stay, while items_ keeps 16.
  EXPECT_EQ(pen::site_text(wordy),
            std::string(17, 'L') + " · " + std::string(120, 'r') + " · Race Control");
}

TEST(Penalties, EachAliasKeyAloneProvesIdentity) {
  // The game knows a penalty by `key` alone; the race direction's item mirrors it under the same
  // key, or under another key with the game's `id`. A different value is another penalty.
  for (const char* key : {"id", "sourceId", "accEventId", "originId"}) {
    // The second item carries only the key under test, so a match with "p1" can rest on nothing
    // else. The first has the plain id "g1".
    const Record game = Record::array(
        {Record{{"kind", "time"}, {"sec", 5}, {"id", "g1"}}, Record{{"kind", "dt"}, {key, "p1"}}});
    struct Case {
      const char* value;
      size_t shown;
    } cases[] = {{"p1", 2}, {"g1", 2}, {"p2", 3}};
    for (const auto& c : cases) {
      // The kind is "sg", which neither game item has, so only the key's value can hide this item.
      // With `sourceId` "g1" it mirrors the first item and 2 are shown; with "p2" it matches none
      // and 3 are shown.
      const Record site = Record::array({Record{{"kind", "sg"}, {key, c.value}}});
      EXPECT_EQ(pen::items_(game, site).size(), c.shown) << key << "=" << c.value;
    }
  }
}

// The seconds added to a result and the seconds to be stood still go into separate fields. A
// stop-and-go of 20 s fills `mandatorySeconds` and leaves `seconds` null, while a time penalty of
// 5 s fills `seconds`.
TEST(Penalties, EventsKeepAmountAndDurationApart) {
  const Record sg =
      pen::penalty_event(J(R"({"kind":"sg","sec":20,"id":"acc:x"})"), "issued", "acc:x", "", 7.0)
          .to_json();
  EXPECT_EQ(sg, J(R"({"id":"acc:x","action":"issued","type":"sg","seconds":null,
      "mandatorySeconds":20,"label":"SG20","reason":"","source":"acc","penaltyId":"acc:x",
      "at":7.0})"));
  const Record big =
      pen::penalty_event(J(R"({"kind":"time","sec":4000})"), "issued", "i", "", 0).to_json();
  // 4000 is above the limit of 3600, so the amount counts as unknown and the label loses its
  // number instead of showing a capped one.
  EXPECT_TRUE(big["seconds"].is_null());
  EXPECT_EQ(big["label"], "+TIME");
  EXPECT_EQ(big["penaltyId"], "i") << "no item id: the change's";
  const Record site =
      pen::penalty_event(J(R"({"kind":"time","sec":5,"id":"s1","src":"rc","why":"контакт"})"),
                         "cleared", "c", "", 0)
          .to_json();
  EXPECT_EQ(site["seconds"], 5);
  // The source argument is empty, so the item's own `src` is used. The first event above has
  // neither and gets "acc".
  EXPECT_EQ(site["source"], "rc");
  EXPECT_EQ(site["reason"], "контакт");
  // The type comes from the item's kind alone. An empty item gives "unknown" even though the
  // action is "dsq".
  EXPECT_EQ(pen::penalty_event(J("{}"), "dsq", "d", "shm", 0).type, "unknown");

  // The fraction is cut off: 5.7 becomes "+5s". This differs from from_shm, which rounds.
  EXPECT_EQ(
      pen::site_text(J(R"({"id":"1","kind":"time","sec":5.7,"reason":"контакт","src":"rc"})")),
      "+5s · контакт · Race Control");
  // For a decision the item's own label "X" is not shown; the fixed word takes its place. An
  // unknown source is named "Дирекция".
  EXPECT_EQ(pen::site_text(J(R"({"id":"2","kind":"decision","label":"X","src":"other"})")),
            "РЕШЕНИЕ · Дирекция");
  EXPECT_EQ(pen::site_text(J(R"({"id":"3","kind":"dt","src":"doc"})")), "DT · решение стюардов");
}

// Fractions are cut off and the valid range ends at 3600, a wider limit than the 600 s that parse
// and from_shm accept.
TEST(Penalties, SecondsAreWholeAndBounded) {
  EXPECT_EQ(pen::seconds_(Record(5.9)), 5);
  EXPECT_EQ(pen::seconds_(Record(3600)), 3600);
  // Zero counts as no amount. The boolean and the text "5" are in the list because a loose
  // conversion would turn them into numbers.
  for (const Record& bad :
       {Record(0), Record(-1), Record(3601), Record(true), Record("5"), Record(nullptr)}) {
    EXPECT_FALSE(pen::seconds_(bad)) << bad.dump();
  }
}

// The identity is the hash of the same bytes every other peer takes it over.
TEST(Penalties, IdentityHashTextIsByteExact) {
  // The array has to come back with the same bytes, including the one space after each comma.
  EXPECT_EQ(pen::hash_text(Record::parse(R"([2, 0, ["unidentified", 7], "x"])")),
            R"([2, 0, ["unidentified", 7], "x"])");
  EXPECT_EQ(pen::hash_text(Record::array({1, 3, 1.5, 1.0, true, nullptr, "Штраф \"5 с\"\n\x01"})),
            "[1, 3, 1.5, 1.0, true, null, \"Штраф \\\"5 с\\\"\\n\\u0001\"]");
  EXPECT_EQ(pen::hash_text(J(R"({"a": [], "b": {}})")), R"({"a": [], "b": {}})");
  // "acc:" and 24 hexadecimal digits. The third argument may be a whole number, a fraction or, as
  // in the next check, an array, and its written form goes into the hash.
  EXPECT_EQ(pen::message_identity(1, 2, 1000, "StopAndGo_10_Cutting"),
            "acc:78304ce503c61e0dc76aaa9f");
  EXPECT_EQ(pen::message_identity(2, 0, Record::array({"unidentified", 7}), "Штраф \"5 с\"\n\x01"),
            "acc:ad5c381dfcbde5ee432bfb43");
  EXPECT_EQ(pen::message_identity(1, 3, 1.5, "x"), "acc:b1dcd08f78081935a59a5d8c");
}
