/*
 * Checks the reader of the game's shared-memory pages against the tool that writes them. The
 * layout test compares the reader's structures, the writer's field lists and a table of published
 * offsets, since the page tests would not notice a mistake that reader and writer share. Those
 * tests write fields through a ShmPages object and read them back through a Reader opened on the
 * same prefix, which keeps each test's pages apart. A false result from set or set_all means the
 * write succeeded. The rest covers the code-to-label tables, the decoding of page text and the
 * parsing of writer scripts.
 */
#include "overlay/game/shm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/overlay/game/shm_page.h"

using overlay::shm::Graphics;
using overlay::shm::Physics;
using overlay::shm::Reader;
using overlay::shm::Static;
using tools::ShmWriter;

namespace {

// One row of the layout check. Page and name are joined with a dot, as in "graphics.packetId", to
// form the key of the published table, and are used separately to find the writer's field.
struct FieldAt {
  const char* page;
  const char* name;
  size_t offset;  // in the reader's structure
};

// The member's own spelling becomes the name through #f, so the structure, the writer's list and
// the published table must agree on names as well as on offsets. A member renamed in the structure
// alone fails the lookup instead of going unchecked.
#define AT(T, page, f) \
  FieldAt { page, #f, offsetof(T, f) }

// Every field the system reads, with its offset in the published layout.
const FieldAt READ_FIELDS[] = {
    AT(Graphics, "graphics", packetId),
    AT(Graphics, "graphics", status),
    AT(Graphics, "graphics", session),
    AT(Graphics, "graphics", sessionIndex),
    AT(Graphics, "graphics", completedLaps),
    AT(Graphics, "graphics", position),
    AT(Graphics, "graphics", iCurrentTime),
    AT(Graphics, "graphics", iLastTime),
    AT(Graphics, "graphics", iBestTime),
    AT(Graphics, "graphics", sessionTimeLeft),
    AT(Graphics, "graphics", isInPit),
    AT(Graphics, "graphics", isInPitLane),
    AT(Graphics, "graphics", currentSectorIndex),
    AT(Graphics, "graphics", lastSectorTime),
    AT(Graphics, "graphics", tyreCompound),
    AT(Graphics, "graphics", normalizedCarPosition),
    AT(Graphics, "graphics", activeCars),
    AT(Graphics, "graphics", carCoordinates),
    AT(Graphics, "graphics", carID),
    AT(Graphics, "graphics", playerCarID),
    AT(Graphics, "graphics", penaltyTime),
    AT(Graphics, "graphics", flag),
    AT(Graphics, "graphics", penalty),
    AT(Graphics, "graphics", mandatoryPitDone),
    AT(Graphics, "graphics", missingMandatoryPits),
    AT(Graphics, "graphics", isSetupMenuVisible),
    AT(Graphics, "graphics", TC),
    AT(Graphics, "graphics", TCCut),
    AT(Graphics, "graphics", EngineMap),
    AT(Graphics, "graphics", ABS),
    AT(Graphics, "graphics", fuelXLap),
    AT(Graphics, "graphics", DriverStintTimeLeft),
    AT(Graphics, "graphics", rainTyres),
    AT(Graphics, "graphics", iDeltaLapTime),
    AT(Graphics, "graphics", isDeltaPositive),
    AT(Graphics, "graphics", iEstimatedLapTime),
    AT(Graphics, "graphics", iSplit),
    AT(Graphics, "graphics", isValidLap),
    AT(Graphics, "graphics", GlobalYellow),
    AT(Graphics, "graphics", GlobalYellow1),
    AT(Graphics, "graphics", GlobalYellow2),
    AT(Graphics, "graphics", GlobalYellow3),
    AT(Graphics, "graphics", trackGripStatus),
    AT(Graphics, "graphics", rainIntensity),
    AT(Graphics, "graphics", rainIntensityIn10min),
    AT(Graphics, "graphics", rainIntensityIn30min),
    AT(Physics, "physics", packetId),
    AT(Physics, "physics", gas),
    AT(Physics, "physics", brake),
    AT(Physics, "physics", fuel),
    AT(Physics, "physics", gear),
    AT(Physics, "physics", rpms),
    AT(Physics, "physics", steerAngle),
    AT(Physics, "physics", speedKmh),
    AT(Physics, "physics", carDamage),
    AT(Physics, "physics", suspensionDamage),
    AT(Physics, "physics", pitLimiterOn),
    AT(Physics, "physics", airTemp),
    AT(Physics, "physics", roadTemp),
    AT(Physics, "physics", wheelsPressure),
    AT(Physics, "physics", tyreCoreTemperature),
    AT(Physics, "physics", brakeTemp),
    AT(Physics, "physics", padLife),
    AT(Static, "static", carModel),
    AT(Static, "static", track),
    AT(Static, "static", playerName),
    AT(Static, "static", playerSurname),
    AT(Static, "static", maxRpm),
    AT(Static, "static", maxFuel),
    AT(Static, "static", hasExtraLap),
    AT(Static, "static", PitWindowStart),
    AT(Static, "static", PitWindowEnd),
    AT(Static, "static", trackSPlineLength),
};

// Throws on an unknown page, with the page as the message, so a mistyped name fails the test
// instead of being compared with a wrong layout. The result refers into the list that layouts()
// hands out and is not a copy.
const ShmWriter::Layout& layout(const std::string& page) {
  for (const auto& l : ShmWriter::layouts())
    if (l.page == page) return l;
  throw std::runtime_error(page);
}

}  // namespace

// Compares three separate sources: the offsets the compiler gives the reader's structures, the
// writer's offsets and the numbers typed in below. An array of the wrong length shows up in the
// fields after it: carCoordinates starts at 256 and carID at 976, so the array must take exactly
// 720 bytes.
TEST(ShmLayout, SizesAndOffsetsMatchThePublishedLayout) {
  // The sizes guard what lies behind the last field read, which no offset below would reveal. In
  // graphics that field is at 1568, while the page ends at 1588.
  EXPECT_EQ(sizeof(Physics), 800u);
  EXPECT_EQ(sizeof(Graphics), 1588u);
  EXPECT_EQ(sizeof(Static), 820u);
  // The writer lays the pages out from its own field lists: both must give the game's sizes.
  EXPECT_EQ(layout("physics").size, 800);
  EXPECT_EQ(layout("graphics").size, 1588);
  EXPECT_EQ(layout("static").size, 820);
  // The published offsets of the fields read (as the layout documentation lists them).
  const std::map<std::string, size_t> published = {
      {"graphics.packetId", 0},
      {"graphics.status", 4},
      {"graphics.session", 8},
      {"graphics.sessionIndex", 1320},
      {"graphics.completedLaps", 132},
      {"graphics.position", 136},
      {"graphics.iCurrentTime", 140},
      {"graphics.iLastTime", 144},
      {"graphics.iBestTime", 148},
      {"graphics.sessionTimeLeft", 152},
      {"graphics.isInPit", 160},
      {"graphics.isInPitLane", 1236},
      {"graphics.currentSectorIndex", 164},
      {"graphics.lastSectorTime", 168},
      {"graphics.tyreCompound", 176},
      {"graphics.normalizedCarPosition", 248},
      {"graphics.activeCars", 252},
      {"graphics.carCoordinates", 256},
      {"graphics.carID", 976},
      {"graphics.playerCarID", 1216},
      {"graphics.penaltyTime", 1220},
      {"graphics.flag", 1224},
      {"graphics.penalty", 1228},
      {"graphics.mandatoryPitDone", 1244},
      {"graphics.missingMandatoryPits", 1484},
      {"graphics.isSetupMenuVisible", 1256},
      {"graphics.TC", 1268},
      {"graphics.TCCut", 1272},
      {"graphics.EngineMap", 1276},
      {"graphics.ABS", 1280},
      {"graphics.fuelXLap", 1284},
      {"graphics.DriverStintTimeLeft", 1312},
      {"graphics.rainTyres", 1316},
      {"graphics.iDeltaLapTime", 1360},
      {"graphics.isDeltaPositive", 1400},
      {"graphics.iEstimatedLapTime", 1396},
      {"graphics.iSplit", 1404},
      {"graphics.isValidLap", 1408},
      {"graphics.GlobalYellow", 1500},
      {"graphics.GlobalYellow1", 1504},
      {"graphics.GlobalYellow2", 1508},
      {"graphics.GlobalYellow3", 1512},
      {"graphics.trackGripStatus", 1556},
      {"graphics.rainIntensity", 1560},
      {"graphics.rainIntensityIn10min", 1564},
      {"graphics.rainIntensityIn30min", 1568},
      {"physics.packetId", 0},
      {"physics.gas", 4},
      {"physics.brake", 8},
      {"physics.fuel", 12},
      {"physics.gear", 16},
      {"physics.rpms", 20},
      {"physics.steerAngle", 24},
      {"physics.speedKmh", 28},
      {"physics.carDamage", 224},
      {"physics.suspensionDamage", 680},
      {"physics.pitLimiterOn", 248},
      {"physics.airTemp", 288},
      {"physics.roadTemp", 292},
      {"physics.wheelsPressure", 88},
      {"physics.tyreCoreTemperature", 152},
      {"physics.brakeTemp", 348},
      {"physics.padLife", 740},
      {"static.carModel", 68},
      {"static.track", 134},
      {"static.playerName", 200},
      {"static.playerSurname", 266},
      {"static.maxRpm", 412},
      {"static.maxFuel", 416},
      {"static.hasExtraLap", 600},
      {"static.PitWindowStart", 676},
      {"static.PitWindowEnd", 680},
      {"static.trackSPlineLength", 520},
  };
  std::set<std::string> checked;
  for (const FieldAt& f : READ_FIELDS) {
    const std::string name = std::string(f.page) + "." + f.name;
    // The writer's field is found by name and may be null, hence the ASSERT before its offset is
    // used.
    const ShmWriter::Field* w = layout(f.page).find(f.name);
    ASSERT_NE(w, nullptr) << name;
    EXPECT_EQ(static_cast<size_t>(w->offset), f.offset) << name;
    auto it = published.find(name);
    ASSERT_NE(it, published.end()) << name;
    EXPECT_EQ(f.offset, it->second) << name;
    checked.insert(name);
  }
  // Each name in checked was found in published, so equal sizes mean equal sets. A published row
  // that has no AT line fails here, and a field listed twice in READ_FIELDS cannot hide it because
  // the set counts it once.
  EXPECT_EQ(checked.size(), published.size()) << "every published field is read";
  EXPECT_STREQ(overlay::shm::PHYSICS_MAPPING, "Local\\acpmf_physics");
  EXPECT_STREQ(overlay::shm::GRAPHICS_MAPPING, "Local\\acpmf_graphics");
  EXPECT_STREQ(overlay::shm::STATIC_MAPPING, "Local\\acpmf_static");
}

// The prefix is fresh and nothing was written under it. A page that does not exist and a key that
// names no page, even an empty one, give the same answer: none.
TEST(ShmReader, WithoutTheGameEveryReadIsNone) {
  Reader reader(kvtest::shm_test_prefix());
  for (const char* page : {"physics", "graphics", "static", "other", ""})
    EXPECT_FALSE(reader.read(page).has_value()) << page;
}

// Any local user may put a FIFO or a link where a page belongs (/dev/shm is world-writable):
// either reads as no page, at once.
TEST(ShmReader, FifoOrLinkAtAPageNameReadsAsNoPage) {
  // A real, readable page for the link to point at. Without it the link would dangle, and a reader
  // that follows links would also return none, for the wrong reason.
  kvtest::ShmPages pages;
  ASSERT_FALSE(pages.set_all("graphics", {{"status", 2}}));
  // A second prefix, so that the FIFO and the link take names which the writer's own pages do not
  // use.
  const std::string prefix = kvtest::shm_test_prefix();
  const std::string fifo = "/dev/shm/" + prefix + "acpmf_graphics";
  const std::string link = "/dev/shm/" + prefix + "acpmf_physics";
  // Opening a FIFO to read normally waits until someone opens it to write. Nobody does here, so a
  // reader that opened it the plain way would hang this test rather than fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(("/dev/shm/" + pages.prefix() + "acpmf_graphics").c_str(), link.c_str()), 0);
  Reader reader(prefix);
  EXPECT_FALSE(reader.read("graphics").has_value());
  EXPECT_FALSE(reader.read("physics").has_value());
  ::unlink(fifo.c_str());
  ::unlink(link.c_str());
}

// A round trip through real pages, covering integers, a float, an array and texts. The five
// graphics fields go out in a single set_all call, which counts as one frame.
TEST(ShmReader, ReadsWhatTheWriterWrote) {
  kvtest::ShmPages pages;
  ASSERT_FALSE(pages.set_all("graphics", {{"status", 2},
                                          {"completedLaps", 7},
                                          {"normalizedCarPosition", 0.25},
                                          {"tyreCompound", "dry_compound"},
                                          {"carID", {4, 9}}}));
  // Every one of the 33 units used: the text is the whole array.
  const std::string full(33, 'x');
  // The published offsets put carModel at 68 and track at 134, which leaves 66 bytes, or 33 units
  // of two bytes. With all of them used there is no terminator, so text() must stop at the end of
  // the array and not run on into track. The Cyrillic name checks the conversion: its 5 units
  // become 10 bytes of UTF-8.
  ASSERT_FALSE(pages.set_all("static", {{"carModel", full}, {"track", "монца"}, {"maxFuel", 120}}));
  Reader reader(pages.prefix());
  auto g = reader.graphics();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 2);
  EXPECT_EQ(g->completedLaps, 7);
  EXPECT_EQ(g->packetId, 1);  // one frame written
  EXPECT_FLOAT_EQ(g->normalizedCarPosition, 0.25f);
  EXPECT_EQ(g->carID[1], 9);
  EXPECT_EQ(overlay::shm::text(g->tyreCompound), "dry_compound");
  auto s = reader.static_page();
  ASSERT_TRUE(s);
  EXPECT_EQ(overlay::shm::text(s->carModel), full);
  EXPECT_EQ(overlay::shm::text(s->track), "монца");
  EXPECT_FLOAT_EQ(s->maxFuel, 120.f);
  EXPECT_FALSE(reader.read("Graphics").has_value());  // keys are exact
}

// The cut at 140 bytes falls between two fields: completedLaps at 132 is still inside, while
// iCurrentTime at 140 is the first one outside. The telling check is rainIntensity at 1560, which
// was written as 4 and must read as 0, not as a leftover of the earlier read.
TEST(ShmReader, ShortPageReadsWithTheTailZeroFilled) {
  kvtest::ShmPages pages;
  ASSERT_FALSE(
      pages.set_all("graphics", {{"status", 2}, {"completedLaps", 3}, {"rainIntensity", 4}}));
  Reader reader(pages.prefix());
  // This first read makes the reader open the page at its full size, so the resize below happens
  // to a page already in use.
  ASSERT_TRUE(reader.graphics());
  // The writer shrinks the page under the open reader: no crash, the cut part reads as zero.
  pages.resize("graphics", 140);
  auto g = reader.graphics();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 2);
  EXPECT_EQ(g->completedLaps, 3);
  EXPECT_EQ(g->rainIntensity, 0);
  EXPECT_EQ(g->iCurrentTime, 0);
  pages.resize("graphics", 0);
  g = reader.graphics();
  // A page of no bytes still counts as a page, unlike a removed one, which reads as none.
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 0);  // reads as "off"
}

TEST(ShmReader, CloseAndRemovalReopenTheCurrentPage) {
  kvtest::ShmPages pages;
  ASSERT_FALSE(pages.set("graphics", "completedLaps", 1));
  Reader reader(pages.prefix());
  ASSERT_EQ(reader.graphics()->completedLaps, 1);
  // The game quits: its page goes, and the reader does not keep showing the old one.
  pages.remove("graphics");
  // On Linux a removed file stays usable for whoever already has it open. A reader that relied on
  // its open page would keep returning 1 here, so it has to notice that the name is gone.
  EXPECT_FALSE(reader.graphics());
  // It starts again with a new page.
  pages.create("graphics");
  // A value other than the old 1 shows that the reader moved to the new page.
  ASSERT_FALSE(pages.set("graphics", "completedLaps", 5));
  ASSERT_TRUE(reader.graphics());
  EXPECT_EQ(reader.graphics()->completedLaps, 5);
  // Closing is not final: the next read opens the page again and sees the 6 written in between.
  reader.close();
  ASSERT_FALSE(pages.set("graphics", "completedLaps", 6));
  ASSERT_TRUE(reader.graphics());
  EXPECT_EQ(reader.graphics()->completedLaps, 6);
}

// The index in want is the code. Code 0 has a label that is empty, which differs from having no
// label: an empty optional would not compare equal to "".
TEST(ShmReader, FlagLabelOfEveryCode) {
  const char* const want[] = {"",          "blue",    "yellow", "black", "white",
                              "checkered", "penalty", "green",  "orange"};
  for (int code = 0; code < 9; ++code)
    EXPECT_EQ(overlay::shm::flag_label(code), want[code]) << code;
  EXPECT_FALSE(overlay::shm::flag_label(-1));
}

// The index is the code again. Codes 1 to 6 are penalties for cutting and 7 to 12 the same six for
// pit lane speed, so adding 6 changes only the reason: 3 and 9 are both the 20 second Stop&Go. A
// line inserted or lost in the list shifts the codes after it.
TEST(ShmReader, PenaltyLabelOfEveryCode) {
  const char* const want[] = {"",
                              "Drive-through: срезка",
                              "Stop&Go 10 с: срезка",
                              "Stop&Go 20 с: срезка",
                              "Stop&Go 30 с: срезка",
                              "Дисквалификация: срезки",
                              "Удалён лучший круг: срезка",
                              "Drive-through: скорость на пит-лейне",
                              "Stop&Go 10 с: скорость на пит-лейне",
                              "Stop&Go 20 с: скорость на пит-лейне",
                              "Stop&Go 30 с: скорость на пит-лейне",
                              "Дисквалификация: скорость на пит-лейне",
                              "Удалён лучший круг: скорость на пит-лейне",
                              "Дисквалификация: пропущен обязательный пит-стоп",
                              "Штраф ко времени после гонки",
                              "Дисквалификация: неспортивное поведение",
                              "Дисквалификация: въезд на пит-лейн",
                              "Дисквалификация: выезд с пит-лейна",
                              "Дисквалификация: езда против движения",
                              "Drive-through: не соблюдён стинт пилота",
                              "Дисквалификация: не соблюдён стинт пилота",
                              "Дисквалификация: превышен лимит стинта",
                              "Дисквалификация: езда против движения"};
  for (int code = 0; code < 23; ++code)
    EXPECT_EQ(overlay::shm::penalty_label(code), want[code]) << code;
}

// Codes just outside a table must give none rather than a made-up label, so that the caller
// decides what to show.
TEST(ShmReader, LookupTablesLeaveUnknownCodesToTheirReaders) {
  using namespace overlay::shm;
  using Label = std::optional<std::string_view> (*)(int);
  // One label function with its expected texts for consecutive codes. Tables need not start at 0:
  // session starts at -1, whose label is empty, so "RACE" at index 3 is code 2.
  struct Table {
    const char* name;
    Label label;
    int first;  // the code of want[0]
    std::vector<const char*> want;
  };
  const std::vector<Table> tables = {
      {"status", status_label, 0, {"off", "replay", "live", "pause"}},
      {"session",
       session_label,
       -1,
       {"", "PRACTICE", "QUALIFYING", "RACE", "HOTLAP", "TIME ATTACK", "DRIFT", "DRAG", "HOTSTINT",
        "HOTSTINT SUPERPOLE"}},
      {"grip", grip_label, 0, {"GREEN", "FAST", "OPTIMUM", "GREASY", "DAMP", "WET", "FLOODED"}},
      {"rain",
       rain_label,
       0,
       {"NO RAIN", "DRIZZLE", "LIGHT RAIN", "MEDIUM RAIN", "HEAVY RAIN", "THUNDERSTORM"}},
  };
  for (const Table& t : tables) {
    // The code below the first and, after the loop, the one past the last must have no label. For
    // session these are -2 and 9.
    EXPECT_FALSE(t.label(t.first - 1)) << t.name;
    for (std::size_t i = 0; i < t.want.size(); ++i) {
      const int code = t.first + static_cast<int>(i);
      ASSERT_TRUE(t.label(code)) << t.name << " " << code;
      EXPECT_EQ(*t.label(code), t.want[i]) << t.name << " " << code;
    }
    EXPECT_FALSE(t.label(t.first + static_cast<int>(t.want.size()))) << t.name;
  }
  EXPECT_EQ(penalty_label(18), penalty_label(22));
  EXPECT_FALSE(penalty_label(23));
  EXPECT_FALSE(penalty_label(-1));
  EXPECT_FALSE(flag_label(9));
  // There is no terminator, and 0xD800 opens a surrogate pair that u'b' cannot complete. Only the
  // broken unit is replaced, by U+FFFD (EF BF BD in UTF-8), and the b after it is kept. The
  // expected literal is split because "\xBDb" would be read as one longer hex escape.
  const char16_t lone_surrogate[3] = {u'a', 0xD800, u'b'};
  EXPECT_EQ(text(lone_surrogate),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(ShmWriterScript, StepsPlayInTimeOrderWithLapFrames) {
  // a penalty at 5 s written after a laps line plays among the lap frames, not after them;
  // lines of the same time keep the file's order
  std::string error;
  // The laps line alone stands for many steps: a lap of 10000 ms at 10 frames a second gives about
  // a hundred of them, spread over ten seconds. The penalty at 5 s therefore belongs in the
  // middle, although its line comes second.
  auto steps = ShmWriter::parse_script(
      "{\"t\":0,\"laps\":{\"laps\":1,\"lap_ms\":[10000],\"hz\":10}}\n"
      "{\"t\":5,\"page\":\"graphics\",\"set\":{\"penalty\":1}}\n"
      "{\"t\":0,\"page\":\"physics\",\"set\":{\"airTemp\":21}}\n"
      "{\"t\":0,\"page\":\"physics\",\"set\":{\"airTemp\":22}}\n",
      error);
  ASSERT_TRUE(steps) << error;
  double last = 0;
  int penalty_at = -1, air21 = -1, air22 = -1;
  for (int i = 0; i < static_cast<int>(steps->size()); ++i) {
    const auto& s = (*steps)[i];
    // Equal times are allowed, since several lines start at 0. Only a step back in time is wrong.
    EXPECT_GE(s.t, last) << "step " << i;
    last = s.t;
    if (s.set.contains("penalty")) penalty_at = i;
    if (s.set.contains("airTemp")) (s.set["airTemp"] == 21 ? air21 : air22) = i;
  }
  // Above 0 means that the penalty was found, as -1 stands for not found, and that something plays
  // before it.
  ASSERT_GT(penalty_at, 0);
  EXPECT_GT((*steps)[penalty_at + 1].t, 5.0) << "lap frames follow the penalty";
  // Both lines are at time 0, so only their order in the file separates them. If sorting swapped
  // them, the page would end on 21 instead of 22.
  EXPECT_LT(air21, air22);
}

// Comments and blank lines yield no step, so the five lines here give three. A step may name one
// field with its value, give several in a set object, or change the page's size.
TEST(ShmWriterScript, StepsParseAndBadLinesAreNamed) {
  std::string error;
  auto steps = ShmWriter::parse_script(
      "# a stint\n{\"t\":0,\"page\":\"graphics\",\"field\":\"status\",\"value\":2}\n\n"
      "{\"t\":1.5,\"page\":\"physics\",\"set\":{\"fuel\":40.5}}\n"
      "{\"t\":2,\"page\":\"graphics\",\"size\":100}\n",
      error);
  ASSERT_TRUE(steps) << error;
  ASSERT_EQ(steps->size(), 3u);
  EXPECT_EQ((*steps)[1].set["fuel"], 40.5);
  EXPECT_EQ((*steps)[2].size, 100);
  // In turn: an unknown page, an unknown field, a line that is not an object and a negative time.
  for (const char* bad : {"{\"page\":\"gfx\"}", "{\"page\":\"static\",\"field\":\"nope\"}", "[1]",
                          "{\"t\":-1,\"page\":\"static\"}"}) {
    EXPECT_FALSE(ShmWriter::parse_script(std::string("\n") + bad, error)) << bad;
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
  }
}
