/*
 * Checks the feed that merges flag news from the site's answers and from race control packets into
 * one view: the flag, the announced change and the speed limit. site() puts the announcement of an
 * answer into milliseconds on our clock and keeps it for site_next(). rc_update() stores a packet
 * as of its arrival, and view() lays it over the site's state while it is young enough. Times are
 * passed in or come from the fake clock, so ages and countdowns can be tested right at their
 * limits.
 */
#include "overlay/race/flagfeed.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>

#include "base/clock.h"

using overlay::FlagFeed;
using overlay::Record;

namespace {

// The zone is fixed because times written without an offset are read as local time. The wall clock
// starts at 1.7e9, which is 2023-11-14T22:13:20Z, the moment most of the cases use.
class FlagFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  base::FakeClock clock{1000.0, 1.7e9};
  FlagFeed feed{clock};
};

Record J(const char* text) { return Record::parse(text); }

}  // namespace

// Numbers up to 1e11 are seconds and larger ones milliseconds, so 100000000000 stays as it is
// while 100000000001 is divided by 1000. Booleans are refused and not read as 0 or 1. An offset is
// taken off to reach UTC: 01:13:20+03:00 is 22:13:20 of the day before.
TEST_F(FlagFeedTest, ParseTime) {
  struct Case {
    Record in;
    double want;  // NAN: null
  } cases[] = {
      {true, NAN},
      {false, NAN},
      {nullptr, NAN},
      {Record::array({1}), NAN},
      {1700000000, 1.7e9},
      {1700000000000, 1.7e9},
      {1700000000123.0, 1700000000.123},
      {100000000000, 1e11},
      {100000000001, 100000000.001},
      {"2023-11-14T22:13:20Z", 1.7e9},
      {"2023-11-14T22:13:20+00:00", 1.7e9},
      {"2023-11-15T01:13:20+03:00", 1.7e9},
      {"2023-11-14T20:43:20-0130", 1.7e9},
      {"2023-11-14T22:13:20.5Z", 1700000000.5},
      {"2023-11-14T22:13:20.123456789Z", 1700000000.123456},
      {"2023-11-14T22:13:20", 1.7e9},  // local time, UTC here
      {"2023-11-14 22:13:20.250", 1700000000.25},
      {"2023-11-14T22:13", 1699999980},
      {"2023-11-14", 1699920000},
      {"20231114T221320Z", 1.7e9},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", NAN},
      {"2023-11-14T24:00:00", NAN},
      {"2023-11-14T22:13:20.Z", NAN},
      {"2023-11-14T22:13:20+25:00", NAN},
      {"not a time at all", NAN},
      {"2023-11-1", NAN},
      {"2023-11-14T22:13:20.000000000000000000000", NAN},   // 41 characters
      {"2023-11-14T22:13:20.00000000000000000000", 1.7e9},  // 40 characters
  };
  for (const auto& c : cases) {
    auto got = FlagFeed::parse_time(c.in);
    if (std::isnan(c.want)) {
      EXPECT_FALSE(got.has_value()) << c.in.dump() << " gave " << got.value_or(0);
    } else {
      ASSERT_TRUE(got.has_value()) << c.in.dump();
      // Doubles near 1.7e9 lie about 2.4e-7 apart, so fractions of a second cannot be compared
      // exactly.
      EXPECT_NEAR(*got, c.want, 1e-6) << c.in.dump();
    }
  }
}

// The range 20 to 300 is checked before the fraction is cut: 300.5 is refused although 300 would
// pass, while 299.99 gives 299. A bad limit costs only itself, and the announcement around it
// stays.
TEST_F(FlagFeedTest, LimitIsWholeKphWithinRange) {
  struct Case {
    Record in;
    int want;  // 0: null
  } cases[] = {{15, 0},    {80.9, 80}, {true, 0},    {20, 20},   {300, 300},
               {300.5, 0}, {"80", 0},  {nullptr, 0}, {19.99, 0}, {299.99, 299}};
  for (const auto& c : cases) EXPECT_EQ(FlagFeed::limit_(c.in).value_or(0), c.want) << c.in.dump();

  feed.site(J(R"({"next": {"flag": "vsc", "at": 1700000100, "limit_kph": 80.9}})"), 1.7e9);
  EXPECT_EQ(feed.site_next()["limit"], 80);
  feed.site(J(R"({"next": {"flag": "vsc", "at": 1700000100, "limit_kph": 15}})"), 1.7e9);
  EXPECT_TRUE(feed.site_next()["limit"].is_null());
}

TEST_F(FlagFeedTest, CountdownWithoutTimeStartsAtFirstAnnouncement) {
  feed.site(J(R"({"flag": "", "next": {"flag": "fcy"}})"), 1000.0);
  EXPECT_EQ(feed.site_next().dump(), R"({"flag":"fcy","on":true,"at":1010000,"limit":null})");
  // Only a real false means the end of a procedure. The number 0 still reads as on, so this is the
  // same change and the 10 s counted from 1000 stay in force.
  feed.site(J(R"({"next": {"flag": "fcy", "on": 0}})"), 1003.0);
  EXPECT_EQ(feed.site_next()["at"], 1010000) << "the same change keeps its countdown";
  feed.site(J(R"({"next": {"flag": "fcy", "on": false}})"), 1004.0);
  EXPECT_EQ(feed.site_next()["on"], false);
  EXPECT_EQ(feed.site_next()["at"], 1014000) << "ending the procedure is a new countdown";

  feed.site(J(R"({"flag": "fcy", "next": null})"), 1005.0);
  EXPECT_TRUE(feed.site_next().is_null());
  feed.site(J(R"({"next": {"flag": "fcy", "on": false}})"), 1006.0);
  EXPECT_EQ(feed.site_next()["at"], 1016000) << "a cleared countdown starts again";

  feed.site(J(R"({"next": {"flag": "fcy", "on": false, "at": 1100}})"), 1007.0);
  EXPECT_EQ(feed.site_next()["at"], 1100000);
  feed.site(J(R"({"next": {"flag": "fcy", "on": false}})"), 1008.0);
  EXPECT_EQ(feed.site_next()["at"], 1018000) << "a timed announcement ends the pending one";

  // An announcement that cannot be used clears the one held, just as a null does. Each round
  // announces again first so that there is something to clear.
  for (const char* clears : {R"({"next": {"flag": "green"}})", R"({"next": "fcy"})", "[]", "5"}) {
    feed.site(J(R"({"next": {"flag": "sc"}})"), 1009.0);
    feed.site(J(clears), 1009.0);
    EXPECT_TRUE(feed.site_next().is_null()) << clears;
  }
}

// The difference between the server's clock and ours is taken off the announced time, but only if
// it is less than a day; from 86400 s on it is ignored. The announcement is for 600 s after now,
// so a server 3 h ahead gives 1700000600000 - 10800000 = 1699989800000.
TEST_F(FlagFeedTest, SiteClockIsMappedOntoOurs) {
  const double now = 1.7e9;
  struct Case {
    const char* name;
    Record server_time;
    int64_t want_at;
  } cases[] = {
      {"3 h ahead", now + 3 * 3600, 1700000600000 - 3 * 3600 * 1000LL},
      {"3 h ahead in ms", (now + 3 * 3600) * 1000, 1700000600000 - 3 * 3600 * 1000LL},
      {"3 h behind as ISO", "2023-11-14T19:13:20Z", 1700000600000 + 3 * 3600 * 1000LL},
      {"2 days off", now + 2 * 86400, 1700000600000},
      {"a second less than a day ahead", now + 86399, 1700000600000 - 86399 * 1000LL},
      {"a second less than a day behind", now - 86399, 1700000600000 + 86399 * 1000LL},
      {"a day ahead", now + 86400, 1700000600000},
      {"a day behind", now - 86400, 1700000600000},
      {"no server time", nullptr, 1700000600000},
  };
  for (const auto& c : cases) {
    Record resp = {{"next", {{"flag", "sc"}, {"at", "2023-11-14T22:23:20Z"}}},
                   {"server_time", c.server_time}};
    feed.site(resp, now);
    EXPECT_EQ(feed.site_next()["at"], c.want_at) << c.name;
  }
  // Seconds and milliseconds give the same announcement time.
  feed.site(J(R"({"next": {"flag": "sc", "at": 1700000000}})"), now);
  Record a = feed.site_next();
  feed.site(J(R"({"next": {"flag": "sc", "at": 1700000000000}})"), now);
  EXPECT_EQ(feed.site_next(), a);
  EXPECT_EQ(a["at"], 1700000000000);
}

TEST_F(FlagFeedTest, FlagInViewIsTheMostSevere) {
  struct Case {
    Record site;
    const char* rc;  // nullptr: no packet
    Record want;
  } cases[] = {
      {"fcy", "sc", "fcy"},   {"red", "fcy", "red"},       {"sc", "red", "red"},
      {"green", "", "green"}, {"green", nullptr, "green"}, {"green", "vsc", "vsc"},
      {nullptr, "", ""},      {nullptr, "sc", "sc"},       {"", "bogus", ""},
  };
  double mono = 5000;
  for (const auto& c : cases) {
    // The time stands still over the cases, so a packet in a shared feed would still count in the
    // next case, also in those meant to have none.
    FlagFeed f(clock);
    if (c.rc) {
      ASSERT_TRUE(f.rc_update({{"flag", c.rc}}, mono));
    }
    EXPECT_EQ(f.view(c.site, 1.7e9, mono)["flag"], c.want)
        << c.site.dump() << " / " << (c.rc ? c.rc : "none");
  }
  // Every pair, from either source: the more severe wins.
  const char* const severity[] = {"red", "fcy", "vsc", "sc"};
  // With i below j, severity[i] is always the graver flag, and swapping the sources shows that
  // neither has precedence by itself.
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      for (bool site_more_severe : {true, false}) {
        FlagFeed f(clock);
        const char* site = site_more_severe ? severity[i] : severity[j];
        const char* rc = site_more_severe ? severity[j] : severity[i];
        ASSERT_TRUE(f.rc_update({{"flag", rc}}, mono));
        EXPECT_EQ(f.view(site, 1.7e9, mono)["flag"], severity[i]) << site << " / " << rc;
      }
    }
  }
}

TEST_F(FlagFeedTest, AnnouncementShownUntilFiveSecondsPastItsTime) {
  const double now = 1.7e9;
  feed.site(Record{{"next", {{"flag", "red"}, {"at", now - 5.0}}}}, now);
  EXPECT_FALSE(feed.view("", now, 0)["next"].is_null()) << "exactly 5 s late is still shown";
  feed.site(Record{{"next", {{"flag", "red"}, {"at", now - 5.001}}}}, now);
  EXPECT_TRUE(feed.view("", now, 0)["next"].is_null());
  feed.site(Record{{"next", {{"flag", "red"}, {"at", now + 30}, {"limit_kph", 60}}}}, now);
  // With no limit in force, the outer limit repeats that of the announced change.
  EXPECT_EQ(feed.view("", now, 0).dump(),
            R"({"flag":"","next":{"flag":"red","on":true,"at":1700000030000,"limit":60},)"
            R"("limit":60})");
}

TEST_F(FlagFeedTest, RaceControlPacketCountsForTenSeconds) {
  feed.site(J(R"({"next": {"flag": "fcy", "at": 1700000100, "limit_kph": 50}})"), 1.7e9);
  Record packet = J(R"({"flag": "sc", "limit": 80,
      "next": {"flag": "vsc", "on": false, "at": 1700000030000.7, "limit": 60},
      "me": {"event_id": 42, "penalties": [{"id": "p1", "kind": "dt"}]}})");
  ASSERT_TRUE(feed.rc_update(packet));
  clock.advance(9.9);
  Record v = feed.view("");
  // The packet wins in each field: its flag, its announcement and its own limit of 80, which goes
  // before the 60 of its announcement. Fractions of a millisecond in the time are cut off.
  EXPECT_EQ(v.dump(),
            R"({"flag":"sc","next":{"flag":"vsc","on":false,"at":1700000030000,"limit":60},)"
            R"("limit":80})");
  EXPECT_EQ(feed.event_id().value_or(0), 42);
  EXPECT_EQ(feed.me(), packet["me"]);

  // The packet is now exactly 10 s old and no longer counts. The site's announcement, hidden until
  // now, shows again with its limit, and the event id and the me record go with the packet.
  clock.advance(0.1);
  EXPECT_EQ(feed.view("").dump(),
            R"({"flag":"","next":{"flag":"fcy","on":true,"at":1700000100000,"limit":50},)"
            R"("limit":50})");
  EXPECT_FALSE(feed.event_id().has_value());
  EXPECT_TRUE(feed.me().is_null());

  // A new packet replaces the old one whole.
  ASSERT_TRUE(feed.rc_update(J(R"({"flag": "red", "next": {"flag": "red", "at": true}})")));
  v = feed.view("");
  EXPECT_EQ(v["flag"], "red");
  EXPECT_EQ(v["next"]["flag"], "fcy") << "an unusable packet announcement leaves the site's";
  EXPECT_EQ(v["limit"], 50);
  EXPECT_TRUE(feed.me().is_null());
  EXPECT_FALSE(feed.rc_update(J("[1]")));
  EXPECT_FALSE(feed.rc_update(J("\"x\"")));
  EXPECT_EQ(feed.view("")["flag"], "red") << "a refused packet keeps the last one";
}

// A bad id is dropped alone, and the packet is still accepted. The type counts as well as the
// value: 5.0 is refused because it is not stored as an integer.
TEST_F(FlagFeedTest, EventIdMustBeAPositive32BitWholeNumber) {
  struct Case {
    const char* me;
    int64_t want;  // 0: null
  } cases[] = {
      {R"({"event_id": 7})", 7},
      {R"({"event_id": 2147483647})", 2147483647},
      {R"({"event_id": 0})", 0},
      {R"({"event_id": 2147483648})", 0},
      {R"({"event_id": true})", 0},
      {R"({"event_id": 5.0})", 0},
      {R"({"event_id": -1})", 0},
      {R"({"event_id": "7"})", 0},
      {R"({})", 0},
      {R"([7])", 0},
  };
  for (const auto& c : cases) {
    Record d = {{"flag", "sc"}, {"me", J(c.me)}};
    ASSERT_TRUE(feed.rc_update(d, 100.0));
    EXPECT_EQ(feed.event_id(100.0).value_or(0), c.want) << c.me;
  }
}

// The time of a packet's announcement must be a number; the same digits as a string make the
// announcement unusable, whereas the site may send text times. The second packet differs in just
// this and is shown, as its time equals the now given to view().
TEST_F(FlagFeedTest, BadPacketValuesAreDroppedOneByOne) {
  ASSERT_TRUE(feed.rc_update(J(R"({"flag": "yellow", "limit": 400,
      "next": {"flag": "sc", "at": "1700000000000"}, "me": 5})"),
                             100.0));
  EXPECT_EQ(feed.view(nullptr, 1.7e9, 100.0).dump(), R"({"flag":"","next":null,"limit":null})");
  EXPECT_TRUE(feed.me(100.0).is_null());
  ASSERT_TRUE(feed.rc_update(J(R"({"next": {"flag": "sc", "at": 1700000000000}})"), 100.0));
  EXPECT_EQ(feed.view(nullptr, 1.7e9, 100.0)["next"].dump(),
            R"({"flag":"sc","on":true,"at":1700000000000,"limit":null})");
}
