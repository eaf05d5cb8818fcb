// Wire format of ACC's broadcasting protocol, on byte vectors built by hand.
#include "overlay/game/acc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using overlay::Record;
namespace acc = overlay::acc;

// Builds a datagram field by field, little-endian. Message types are written as the numbers
// the game sends (1 registration result ... 7 broadcasting event), not the decoder's constants.
class Bytes {
 public:
  // The type is the first byte of the datagram. Tests that feed a Reader directly pass 0 and cut
  // this byte off again with substr(1).
  explicit Bytes(int type) { u8(type); }
  // Keeps the low eight bits, so 255 is stored as FF whether or not char is signed. The other
  // writers are built on this one and return *this for chaining.
  Bytes& u8(int v) {
    b_.push_back(static_cast<char>(v));
    return *this;
  }
  // Low byte first: 1004 is 0x03EC and goes out as EC 03.
  Bytes& u16(int v) { return u8(v & 0xff).u8((v >> 8) & 0xff); }
  // The wide parameter accepts negative numbers as well as the unsigned bit patterns from f32().
  // The cast wraps modulo 2^32, so -250 becomes 0xFFFFFF06 and is written as 06 FF FF FF.
  Bytes& i32(int64_t v) {
    const auto u = static_cast<uint32_t>(v);
    return u8(u & 0xff).u8((u >> 8) & 0xff).u8((u >> 16) & 0xff).u8(u >> 24);
  }
  Bytes& f32(float f) {
    // Copies the bit pattern instead of converting the value: 0.5f is 0x3F000000 and is written as
    // 00 00 00 3F.
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return i32(u);
  }
  Bytes& s(const std::string& text) {
    // The prefix counts bytes, not characters: "Иван" is announced as 8. It is 16 bits wide, so a
    // text above 65535 bytes would get a wrong length here.
    u16(static_cast<int>(text.size()));
    b_ += text;
    return *this;
  }
  // A lap: time, car, driver, splits, then invalid, valid for best, out, in.
  Bytes& lap(int64_t ms, std::vector<int64_t> splits = {}, int invalid = 0, int valid = 1,
             int out = 0, int in = 0, int car = 7, int driver = 0) {
    // The number of splits takes one byte, which limits a lap built here to 255 of them.
    i32(ms).u16(car).u16(driver).u8(static_cast<int>(splits.size()));
    for (auto s : splits) i32(s);
    return u8(invalid).u8(valid).u8(out).u8(in);
  }
  // Appends bytes without a length, for strings that end before the length written ahead of them.
  Bytes& raw(const std::string& bytes) {
    b_ += bytes;
    return *this;
  }
  std::string str() const { return b_; }

 private:
  std::string b_;
};

// Lists the names in the order the record stores them, so that a comparison also checks the order
// of the fields.
std::vector<std::string> keys(const Record& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.items()) out.push_back(k);
  return out;
}

// A realtime update; replay selects whether the two replay floats are present.
std::string realtime(int replay, int clouds = 7) {
  Bytes b(2);  // REALTIME_UPDATE
  // Event 3, session 1, type 10, phase 5, then session time, end time and the focused car 1004,
  // the order in which the decoded record prints them.
  b.u16(3).u16(1).u8(10).u8(5).f32(65432.5f).f32(1200000.f).i32(1004);
  b.s("set1").s("Camera3").s("Broadcasting").u8(replay);
  // The two floats take eight bytes. A decoder that misjudged the replay byte would read all later
  // fields from the wrong place.
  if (replay) b.f32(1000.f).f32(250.f);
  // Time of day, ambient and track temperature, then clouds, rain and wetness as tenths: 2 and 10
  // stand for 0.2 and 1.0.
  b.f32(50400.f).u8(24).u8(31).u8(clouds).u8(2).u8(10);
  b.lap(98765, {31000, 33000, 34765});
  return b.str();
}

// The parameters are the raw bytes from the wire. The default gear byte 5 decodes to gear 3, and
// location 1 to "track".
std::string car_update(int gear_byte = 5, int loc = 1) {
  Bytes b(3);  // REALTIME_CAR_UPDATE
  b.u16(1004).u16(1).u8(2).u8(gear_byte).f32(12.5f).f32(-3.25f).f32(1.5f).u8(loc);
  // Speed, position, cup position, track position, spline, laps and delta. Each has a different
  // value, so two swapped fields would show up.
  b.u16(231).u16(3).u16(2).u16(4).f32(0.375f).u16(12).i32(-250);
  b.lap(101000, {33000, 34000, 34000});
  // The last lap has no time and no first split, is invalid and has the in flag set. The current
  // lap after it sets both out and in, which decodes as "out".
  b.lap(acc::NO_TIME, {acc::NO_TIME, 34500}, 1, 0, 0, 1);
  b.lap(45000, {33100}, 0, 1, 1, 1);
  return b.str();
}

std::string entry_car() {
  // Car 1004, model 34, number 911, then cup 1, driver index 0, nationality 48 and two drivers.
  // The non-ASCII names make byte and character lengths differ, and category byte 255 has an empty
  // label.
  Bytes b(6);  // ENTRY_LIST_CAR
  b.u16(1004).u8(34).s("Team Ü").i32(911).u8(1).u8(0).u16(48).u8(2);
  b.s("Иван").s("Петров").s("ПЕТ").u8(3).u16(48);
  b.s("Jan").s("Novak").s("NOV").u8(255).u16(10);
  return b.str();
}

std::string track() {
  // The leading i32 does not turn up in the decoded record, which starts with the name. The 3
  // before the camera sets counts the repeated "set1" as well, so the decoded map ends up with two
  // entries.
  Bytes b(5);  // TRACK_DATA
  b.i32(1).s("spa").i32(3).i32(7004).u8(3);
  b.s("set1").u8(2).s("c1").s("c2");
  b.s("Helicam").u8(1).s("heli");
  b.s("set1").u8(1).s("c9");  // the same set again
  b.u8(2).s("Blank").s("Broadcasting");
  return b.str();
}

// The first read takes two of the three bytes, low byte first. The second needs two but finds one
// and sets the failure.
TEST(AccReader, NumericReadPastTheEndFails) {
  const std::string data("\x01\x02\x03", 3);
  acc::Reader r(data);
  EXPECT_EQ(r.u16(), 0x0201);
  EXPECT_TRUE(r.ok());
  r.u16();
  EXPECT_FALSE(r.ok());
  r.u8();  // the failure sticks even where a byte would remain
  EXPECT_FALSE(r.ok());
}

TEST(AccReader, StringRunningPastTheEndIsShortenedAndLaterReadsFail) {
  // The length says 10 but only three bytes follow. substr(1) drops the type byte so that the
  // reader starts at the length.
  const std::string data = Bytes(0).u16(10).raw("abc").str().substr(1);
  acc::Reader r(data);
  EXPECT_EQ(r.s(), "abc");
  EXPECT_TRUE(r.ok());
  // The position moves on by the announced length, 2 + 10 = 12, although the data has only 5
  // bytes. That is what makes the next read fail while the shortened string itself counts as good.
  EXPECT_EQ(r.pos(), 12u);
  r.u8();
  EXPECT_FALSE(r.ok());
}

TEST(AccReader, InvalidUtf8IsReplaced) {
  // The literal is split because "\xffb" would be taken as one hex escape that swallows the b.
  const std::string data = Bytes(0)
                               .s("a\xff"
                                  "b")
                               .str()
                               .substr(1);
  acc::Reader r(data);
  // FF cannot occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, and the characters
  // around it are kept.
  EXPECT_EQ(r.s(),
            "a\xEF\xBF\xBD"
            "b");
}

// 0.1f widened to double is about 0.10000000149, not 0.1. The test requires that value, so the
// reader must not round it to a tidier decimal.
TEST(AccReader, FloatsBecomeTheirExactDouble) {
  const std::string data = Bytes(0).f32(0.1f).str().substr(1);
  acc::Reader r(data);
  EXPECT_EQ(static_cast<double>(r.f32()), static_cast<double>(0.1f));
}

// NO_TIME becomes null, both as the lap time and as a single split, where it keeps its place in
// the list. With both flags set, out wins over in, and the last case uses 7 as its in flag, so any
// nonzero value there need not be 1 to count.
TEST(AccReader, LapTimesAndTypes) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;  // JSON, keys in wire order
  };
  const int64_t no = acc::NO_TIME;
  const std::vector<Case> cases = {
      {"plain lap", Bytes(0).lap(90000, {30000, 30000, 30000}).str(),
       R"({"ms":90000,"car":7,"driver":0,"splits":[30000,30000,30000],"invalid":false,
           "validForBest":true,"type":"lap"})"},
      {"no time in time and split", Bytes(0).lap(no, {31000, no, 29000}, 1, 0).str(),
       R"({"ms":null,"car":7,"driver":0,"splits":[31000,null,29000],"invalid":true,
           "validForBest":false,"type":"lap"})"},
      {"out and in flags", Bytes(0).lap(50000, {}, 0, 1, 1, 1).str(),
       R"({"ms":50000,"car":7,"driver":0,"splits":[],"invalid":false,"validForBest":true,
           "type":"out"})"},
      {"in flag", Bytes(0).lap(50000, {}, 0, 1, 0, 7, 3, 2).str(),
       R"({"ms":50000,"car":3,"driver":2,"splits":[],"invalid":false,"validForBest":true,
           "type":"in"})"},
  };
  for (const auto& c : cases) {
    // The string view points into the table, which outlives the reader. The type byte is skipped
    // because lap() starts at the lap time.
    acc::Reader r(std::string_view(c.bytes).substr(1));
    const Record got = overlay::to_json(r.lap());
    EXPECT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(got.dump(), Record::parse(c.want).dump()) << c.name;  // dump: keys in order
  }
}

TEST(AccDecode, RealtimeUpdateReplayByteDecidesTheReplayFields) {
  auto plain = acc::decode_realtime_update(realtime(0));
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(keys(overlay::to_json(*plain)),
            (std::vector<std::string>{"event", "session", "type", "phase", "sessionTime",
                                      "sessionEndTime", "focused", "camSet", "cam", "hud", "replay",
                                      "timeOfDay", "ambient", "trackTemp", "clouds", "rain",
                                      "wetness", "best"}));
  EXPECT_EQ(plain->replay, false);
  // This field follows the replay byte directly when that byte is 0, so the right value shows that
  // no floats were consumed.
  EXPECT_EQ(plain->time_of_day, 50400.0);
  EXPECT_EQ(plain->session_time, 65432.5);
  EXPECT_EQ(plain->hud, "Broadcasting");
  EXPECT_EQ(plain->best.ms, 98765);

  auto replay = acc::decode_realtime_update(realtime(1));
  ASSERT_TRUE(replay.ok()) << replay.error();
  const std::vector<std::string> replay_keys = keys(overlay::to_json(*replay));
  // The two additional keys sit directly after "replay", matching their place on the wire.
  EXPECT_EQ(replay_keys[10], "replay");
  EXPECT_EQ(replay_keys[11], "replayTime");
  EXPECT_EQ(replay_keys[12], "replayRemaining");
  EXPECT_EQ(replay->replay, true);
  EXPECT_EQ(replay->replay_time, 1000.0);
  EXPECT_EQ(replay->replay_remaining, 250.0);
  // The same value as without replay: the decoder has moved past exactly eight more bytes.
  EXPECT_EQ(replay->time_of_day, 50400.0);
  EXPECT_EQ(replay->ambient, 24);
}

TEST(AccDecode, WeatherBytesAreTenths) {
  // The doubles are compared exactly. Dividing 3 by 10.0 gives the double 0.3, whereas multiplying
  // 3 by 0.1 gives a slightly larger number and would fail.
  for (auto [byte, want] : std::vector<std::pair<int, double>>{{0, 0.0}, {3, 0.3}, {10, 1.0}}) {
    auto u = acc::decode_realtime_update(realtime(0, byte));
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->clouds, want) << "clouds byte " << byte;
  }
  auto u = acc::decode_realtime_update(realtime(0));
  EXPECT_EQ(u->rain, 0.2);
  EXPECT_EQ(u->wetness, 1.0);
}

TEST(AccDecode, RealtimeCarUpdate) {
  auto u = acc::decode_realtime_car_update(car_update());
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(keys(overlay::to_json(*u)),
            (std::vector<std::string>{"idx", "driverIdx", "driverCount", "gear", "x", "y", "yaw",
                                      "loc", "kmh", "pos", "cupPos", "trackPos", "spline", "laps",
                                      "delta", "best", "last", "cur"}));
  EXPECT_EQ(u->idx, 1004);
  // Gear byte 5 minus 2.
  EXPECT_EQ(u->gear, 3);
  EXPECT_EQ(u->y, -3.25);
  EXPECT_EQ(u->loc, "track");
  EXPECT_EQ(u->spline, 0.375);
  EXPECT_EQ(u->delta, -250);
  EXPECT_EQ(u->last.ms, std::nullopt);
  // A split without a time stays in the list as an empty entry, so 34500 is still recognisable as
  // the second split.
  EXPECT_EQ(u->last.splits, (overlay::LapSplits{std::nullopt, 34500}));
  EXPECT_EQ(u->last.type, overlay::LapType::in);
  EXPECT_EQ(u->cur.type, overlay::LapType::out);
}

// A lap holds its splits in place, at most LapSplits::MAX of them: a datagram with more keeps
// the first ones and still reads the fields after them in their places.
TEST(AccDecode, LapKeepsItsFirstSplitsAndReadsOn) {
  struct Case {
    std::size_t splits;
    std::size_t kept;
  };
  // Covers none, a usual lap, exactly the limit, one more than it, and 255, the highest number the
  // count byte can express.
  for (const Case c :
       {Case{0, 0}, Case{3, 3}, Case{overlay::LapSplits::MAX, overlay::LapSplits::MAX},
        Case{overlay::LapSplits::MAX + 1, overlay::LapSplits::MAX},
        Case{255, overlay::LapSplits::MAX}}) {
    std::vector<int64_t> times;
    // The times differ (30000, 30001 and so on), so the check below proves that the first splits
    // are kept, in order.
    for (std::size_t i = 0; i < c.splits; ++i) times.push_back(30000 + static_cast<int64_t>(i));
    Bytes b(3);  // REALTIME_CAR_UPDATE
    b.u16(5).u16(0).u8(1).u8(3).f32(0).f32(0).f32(0).u8(1);
    b.u16(100).u16(1).u16(1).u16(1).f32(0.5f).u16(3).i32(0);
    // The flags come after the splits: invalid and out are set here to show that they are read
    // from behind the dropped ones.
    b.lap(90000, times, 1, 0, 1, 0);
    // Car 5 and driver 2 differ from the defaults, so a lap read from a shifted position would not
    // pass by accident.
    b.lap(91000, {31000}, 0, 1, 0, 1, 5, 2);
    b.lap(45000, {}, 0, 1, 0, 0);
    auto u = acc::decode_realtime_car_update(b.str());
    ASSERT_TRUE(u.ok()) << c.splits << " splits: " << u.error();
    ASSERT_EQ(u->best.splits.size(), c.kept) << c.splits;
    for (std::size_t i = 0; i < c.kept; ++i) EXPECT_EQ(u->best.splits[i], 30000 + int(i));
    EXPECT_TRUE(u->best.invalid);
    EXPECT_EQ(u->best.type, overlay::LapType::out);
    // Splits beyond the limit still have to be passed over, four bytes apiece, or the second lap
    // would begin in the middle of the first.
    EXPECT_EQ(u->last.ms, 91000) << c.splits;
    EXPECT_EQ(u->last.driver, 2);
    EXPECT_EQ(u->last.splits, (overlay::LapSplits{31000}));
    EXPECT_EQ(u->last.type, overlay::LapType::in);
    EXPECT_EQ(overlay::to_json(u->best)["splits"].size(), c.kept);
  }
}

// Integer fields print without a decimal point and float fields with one, even when whole:
// "ambient":24 but "replayTime":1000.0. Whoever parses the text sees a stable type per field.
TEST(AccDecode, RecordsPrintInWireOrderWithWholeNumbersAndFractionsApart) {
  auto rt = acc::decode_realtime_update(realtime(1));
  ASSERT_TRUE(rt.ok());
  EXPECT_EQ(overlay::to_json(*rt).dump(),
            R"({"event":3,"session":1,"type":10,"phase":5,"sessionTime":65432.5,)"
            R"("sessionEndTime":1200000.0,"focused":1004,"camSet":"set1","cam":"Camera3",)"
            R"("hud":"Broadcasting","replay":true,"replayTime":1000.0,"replayRemaining":250.0,)"
            R"("timeOfDay":50400.0,"ambient":24,"trackTemp":31,"clouds":0.7,"rain":0.2,)"
            R"("wetness":1.0,"best":{"ms":98765,"car":7,"driver":0,"splits":[31000,33000,34765],)"
            R"("invalid":false,"validForBest":true,"type":"lap"}})");
  auto car = acc::decode_realtime_car_update(car_update());
  ASSERT_TRUE(car.ok());
  EXPECT_EQ(overlay::to_json(*car).dump(),
            R"({"idx":1004,"driverIdx":1,"driverCount":2,"gear":3,"x":12.5,"y":-3.25,"yaw":1.5,)"
            R"("loc":"track","kmh":231,"pos":3,"cupPos":2,"trackPos":4,"spline":0.375,"laps":12,)"
            R"("delta":-250,"best":{"ms":101000,"car":7,"driver":0,"splits":[33000,34000,34000],)"
            R"("invalid":false,"validForBest":true,"type":"lap"},"last":{"ms":null,"car":7,)"
            R"("driver":0,"splits":[null,34500],"invalid":true,"validForBest":false,"type":"in"},)"
            R"("cur":{"ms":45000,"car":7,"driver":0,"splits":[33100],"invalid":false,)"
            R"("validForBest":true,"type":"out"}})");
}

// The gear byte is shifted by two: 0 gives -2, 2 gives 0 and 8 gives 6. A location byte without a
// label, such as 9, gives an empty text and does not fail the message.
TEST(AccDecode, GearAndLocationBytes) {
  const std::vector<std::pair<int, int>> gears = {{0, -2}, {1, -1}, {2, 0}, {3, 1}, {8, 6}};
  for (auto [byte, want] : gears) {
    auto u = acc::decode_realtime_car_update(car_update(byte));
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->gear, want) << "gear byte " << byte;
  }
  const std::vector<std::pair<int, std::string>> locs = {
      {0, ""}, {1, "track"}, {2, "pit"}, {3, "pitentry"}, {4, "pitexit"}, {9, ""}};
  for (const auto& [byte, want] : locs) {
    auto u = acc::decode_realtime_car_update(car_update(5, byte));
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->loc, want) << "location byte " << byte;
  }
}

// These messages end in a field of fixed width. A cut inside an earlier string only shortens that
// string, but then the fields after it run past the end, so the decoder still reports the failure.
TEST(AccDecode, EveryTruncationOfAFixedEndMessageFails) {
  struct Case {
    const char* name;
    std::string bytes;
    // Reduces decoders with different result types to one yes or no, so that they fit in one
    // table.
    std::function<bool(std::string_view)> decodes;
  };
  const std::vector<Case> cases = {
      {"realtime", realtime(1),
       [](std::string_view d) { return acc::decode_realtime_update(d).ok(); }},
      {"car", car_update(),
       [](std::string_view d) { return acc::decode_realtime_car_update(d).ok(); }},
      {"entry car", entry_car(),
       [](std::string_view d) { return acc::decode_entry_list_car(d).ok(); }},
      {"event", Bytes(7).u8(5).s("x").i32(1).i32(2).str(),
       [](std::string_view d) { return acc::decode_broadcasting_event(d).ok(); }},
      {"entry list", Bytes(4).i32(1).u16(2).u16(5).u16(6).str(),
       [](std::string_view d) { return acc::decode_entry_list(d).ok(); }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.decodes(c.bytes)) << c.name;
    EXPECT_TRUE(c.decodes(c.bytes + "trailing")) << c.name << ": bytes after the end are ignored";
    // Starts at 0, where even the type byte is missing, and stops one byte short of the whole
    // message.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      EXPECT_FALSE(c.decodes(std::string_view(c.bytes).substr(0, n))) << c.name << " cut at " << n;
    }
  }
}

// realtime() begins with type 2, while the car decoder accepts 3.
TEST(AccDecode, WrongTypeFails) { EXPECT_FALSE(acc::decode_realtime_car_update(realtime(0)).ok()); }

// The car update checks its bounds per block, not per field: each way of failing still names
// its kind, and a split count that runs past the end fails even when the bytes before it fit.
TEST(AccDecode, CarUpdateFailuresNameTheirKind) {
  const std::string whole = car_update();
  EXPECT_EQ(acc::decode_realtime_car_update("").error(), "wrong message type");
  EXPECT_EQ(acc::decode_realtime_car_update(realtime(0)).error(), "wrong message type");
  // Starts at 1 because an empty datagram has no type byte and is reported as a wrong type, as
  // checked above.
  for (std::size_t n = 1; n < whole.size(); ++n)
    EXPECT_EQ(acc::decode_realtime_car_update(whole.substr(0, n)).error(), "datagram ends early")
        << "cut at " << n;
  Bytes b(3);  // REALTIME_CAR_UPDATE
  b.u16(5).u16(0).u8(1).u8(3).f32(0).f32(0).f32(0).u8(1);
  b.u16(100).u16(1).u16(1).u16(1).f32(0.5f).u16(3).i32(0);
  b.lap(90000, {}).lap(91000, {}).lap(45000, {});
  ASSERT_TRUE(acc::decode_realtime_car_update(b.str()).ok());
  std::string many_splits = b.str();
  // A lap without splits ends with its count and four flag bytes, so the count is the fifth byte
  // from the end. Setting it to 2 asks for eight bytes of splits where only the four flags remain.
  many_splits[many_splits.size() - 5] = 2;  // the last lap's split count, with no splits after
  EXPECT_EQ(acc::decode_realtime_car_update(many_splits).error(), "datagram ends early");
}

TEST(AccDecode, EntryList) {
  // A count of zero is a valid message with an empty list, not an error.
  auto empty = acc::decode_entry_list(Bytes(4).i32(3).u16(0).str());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto two = acc::decode_entry_list(Bytes(4).i32(3).u16(2).u16(1004).u16(7).str());
  ASSERT_TRUE(two.ok());
  // The indices keep their order from the wire; they are not sorted.
  EXPECT_EQ(*two, (std::vector<int>{1004, 7}));
}

TEST(AccDecode, EntryListCar) {
  auto e = acc::decode_entry_list_car(entry_car());
  ASSERT_TRUE(e.ok()) << e.error();
  // Parsing the expected text and dumping it again removes its line breaks but keeps the key
  // order. The driver category is turned into a label, while the cup category stays the number 1.
  EXPECT_EQ(overlay::to_json(*e).dump(),
            Record::parse(R"({"idx":1004,"model":34,"team":"Team Ü","number":911,
      "cup":1,"driverIdx":0,"nat":48,"drivers":[
      {"first":"Иван","last":"Петров","short":"ПЕТ","cat":"PLATINUM","nat":48},
      {"first":"Jan","last":"Novak","short":"NOV","cat":"","nat":10}]})")
                .dump());
}

// The third set repeats "set1": its list ["c9"] replaces ["c1","c2"], and the name stays in front
// of "Helicam". Comparing the dumps checks that position too.
TEST(AccDecode, TrackDataRepeatedSetKeepsItsPlaceAndTakesTheLaterList) {
  auto t = acc::decode_track_data(track());
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(overlay::to_json(*t).dump(), Record::parse(R"({"name":"spa","id":3,"meters":7004,
      "cameras":{"set1":["c9"],"Helicam":["heli"]},"hud":["Blank","Broadcasting"]})")
                                             .dump());
}

TEST(AccDecode, LastStringMayBeShortened) {
  // The last HUD page name and the registration error text end their messages.
  std::string t = track();
  // The message ends with "Broadcasting", announced as 12 bytes. Dropping four leaves "Broadcas",
  // with no later field to run past the end.
  t.resize(t.size() - 4);
  auto cut = acc::decode_track_data(t);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->hud.back(), "Broadcas");

  // The error text claims 50 bytes but has 8. It is the last field, so the result is good and
  // carries the part that arrived.
  auto reg =
      acc::decode_registration_result(Bytes(1).i32(12).u8(0).u8(0).u16(50).raw("Wrong pa").str());
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->conn_id, 12);
  EXPECT_FALSE(reg->accepted);
  EXPECT_FALSE(reg->writable);
  EXPECT_EQ(reg->error, "Wrong pa");
  // Shortening is tolerated only in the closing string: here the second flag byte is missing, and
  // the message is refused.
  EXPECT_FALSE(acc::decode_registration_result(Bytes(1).i32(1).u8(1).str()).ok());
}

TEST(AccDecode, BroadcastingEventTypes) {
  const std::vector<std::pair<int, std::string>> types = {
      {0, "none"}, {1, "green"},        {2, "over"},          {3, "penalty"}, {4, "accident"},
      {5, "lap"},  {6, "best_session"}, {7, "best_personal"}, {8, "none"},    {200, "none"}};
  // Code 0 and codes without a label, such as 8 and 200, both read as "none", so an unfamiliar
  // event still comes through with its message, time and car.
  for (const auto& [byte, want] : types) {
    auto ev =
        acc::decode_broadcasting_event(Bytes(7).u8(byte).s("Авария").i32(61000).i32(1004).str());
    ASSERT_TRUE(ev.ok());
    EXPECT_EQ(overlay::to_json(*ev).dump(),
              Record({{"type", want}, {"msg", "Авария"}, {"timeMs", 61000}, {"car", 1004}}).dump())
        << "event byte " << byte;
  }
}

TEST(AccEncode, ExactBytes) {
  struct Case {
    const char* name;
    base::Result<std::string> got;
    std::string want;
  };
  // In a focus request one flag byte precedes the car and another the camera. A part that is left
  // out is just a 0, and a camera with only one of its two names counts as left out. For the
  // replay, 16777217 is 2^24 + 1, which a 32-bit float cannot hold, so 16777216 is sent.
  const std::vector<Case> cases = {
      {"register", acc::encode_register("ab", "", 100, ""),
       Bytes(1).u8(4).s("ab").s("").i32(100).s("").str()},
      {"register with passwords", acc::encode_register("KORVELTA Overlay", "pw", 250, "cmd"),
       Bytes(1).u8(4).s("KORVELTA Overlay").s("pw").i32(250).s("cmd").str()},
      {"unregister", acc::encode_unregister(-1), Bytes(9).i32(-1).str()},
      {"entry list", acc::encode_request_entry_list(5), Bytes(10).i32(5).str()},
      {"track", acc::encode_request_track_data(5), Bytes(11).i32(5).str()},
      {"hud", acc::encode_change_hud_page(5, "Broadcasting"),
       Bytes(49).i32(5).s("Broadcasting").str()},
      {"focus car only", acc::encode_change_focus(5, 1004, "", ""),
       Bytes(50).i32(5).u8(1).u16(1004).u8(0).str()},
      {"focus camera only", acc::encode_change_focus(5, std::nullopt, "set1", "cam"),
       Bytes(50).i32(5).u8(0).u8(1).s("set1").s("cam").str()},
      {"focus camera needs both names", acc::encode_change_focus(5, 3, "set1", ""),
       Bytes(50).i32(5).u8(1).u16(3).u8(0).str()},
      {"focus nothing", acc::encode_change_focus(5, std::nullopt, "", "cam"),
       Bytes(50).i32(5).u8(0).u8(0).str()},
      {"replay", acc::encode_instant_replay(5, 61000.0, 10000.0, -1, "", ""),
       Bytes(51).i32(5).f32(61000.f).f32(10000.f).i32(-1).s("").s("").str()},
      {"replay rounds to binary32", acc::encode_instant_replay(5, 0.1, 16777217.0, 7, "a", "b"),
       Bytes(51).i32(5).f32(0.1f).f32(16777216.f).i32(7).s("a").s("b").str()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.name << ": " << c.got.error();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
  // The sizes ACC's own SDK produces.
  EXPECT_EQ(acc::encode_change_focus(1, 1004, "", "")->size(), 9u);
  // Type 1, connection 4, two flags 2, and the names with their length prefixes 6 and 5: 18 bytes.
  EXPECT_EQ(acc::encode_change_focus(1, std::nullopt, "abcd", "efg")->size(), 18u);
  // Type 1, connection 4, two floats 8, car 4 and two empty strings of 2 bytes each: 21 bytes.
  EXPECT_EQ(acc::encode_instant_replay(1, 0, 0, -1, "", "")->size(), 21u);
  EXPECT_EQ(acc::encode_register("ab", "", 100, "")->size(), 14u);
}

TEST(AccEncode, FailuresProduceNothing) {
  // C3 opens a two-byte sequence, but 28 is not a continuation byte.
  const std::string bad_utf8 = "\xc3\x28";
  // One byte more than the 16-bit length prefix can express.
  const std::string too_long(65536, 'a');
  struct Case {
    const char* name;
    base::Result<std::string> got;
  };
  // The numbers lie just outside or well beyond their wire fields: 2^31 exceeds a signed 32-bit
  // interval, -1 and 65536 miss the 16-bit car index, and 1e39 is above the largest 32-bit float.
  // An error is required in place of a wrapped or infinite value.
  const std::vector<Case> cases = {
      {"string not utf-8", acc::s_(bad_utf8)},
      {"string too long", acc::s_(too_long)},
      {"register name", acc::encode_register(bad_utf8, "", 100, "")},
      {"register password", acc::encode_register("n", too_long, 100, "")},
      {"register command password", acc::encode_register("n", "", 100, bad_utf8)},
      {"register interval", acc::encode_register("n", "", int64_t{1} << 31, "")},
      {"hud page", acc::encode_change_hud_page(1, bad_utf8)},
      {"focus car -1", acc::encode_change_focus(1, -1, "", "")},
      {"focus car 65536", acc::encode_change_focus(1, 65536, "", "")},
      {"focus camera", acc::encode_change_focus(1, 1, "set", bad_utf8)},
      {"replay start too large", acc::encode_instant_replay(1, 1e39, 1, -1, "", "")},
      {"replay duration nan", acc::encode_instant_replay(1, 0, std::nan(""), -1, "", "")},
      {"replay car", acc::encode_instant_replay(1, 0, 0, int64_t{1} << 40, "", "")},
      {"replay camera", acc::encode_instant_replay(1, 0, 0, -1, too_long, "")},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.got.ok()) << c.name;
  // The other side of the limits: the longest string, both ends of the car index and a float just
  // below the maximum of about 3.4028e38 are accepted.
  EXPECT_TRUE(acc::s_(std::string(65535, 'a')).ok());
  EXPECT_TRUE(acc::encode_change_focus(1, 65535, "", "").ok());
  EXPECT_TRUE(acc::encode_change_focus(1, 0, "", "").ok());
  EXPECT_TRUE(acc::encode_instant_replay(1, 3.4e38, 0, -1, "", "").ok());
}

TEST(AccTables, CarsAndClasses) {
  // Every car model ACC knows, id to name; 54 and 62 to 79 and 81 are none.
  const std::map<int, std::string> cars = {
      {0, "Porsche 991 GT3 R"},
      {1, "Mercedes-AMG GT3"},
      {2, "Ferrari 488 GT3"},
      {3, "Audi R8 LMS"},
      {4, "Lamborghini Huracán GT3"},
      {5, "McLaren 650S GT3"},
      {6, "Nissan GT-R Nismo GT3 2018"},
      {7, "BMW M6 GT3"},
      {8, "Bentley Continental GT3 2018"},
      {9, "Porsche 991 II GT3 Cup"},
      {10, "Nissan GT-R Nismo GT3 2015"},
      {11, "Bentley Continental GT3 2015"},
      {12, "Aston Martin V12 Vantage GT3"},
      {13, "Reiter Engineering R-EX GT3"},
      {14, "Emil Frey Jaguar G3"},
      {15, "Lexus RC F GT3"},
      {16, "Lamborghini Huracán GT3 Evo"},
      {17, "Honda NSX GT3"},
      {18, "Lamborghini Huracán Super Trofeo"},
      {19, "Audi R8 LMS Evo"},
      {20, "Aston Martin V8 Vantage GT3"},
      {21, "Honda NSX GT3 Evo"},
      {22, "McLaren 720S GT3"},
      {23, "Porsche 991 II GT3 R"},
      {24, "Ferrari 488 GT3 Evo"},
      {25, "Mercedes-AMG GT3 2020"},
      {26, "Ferrari 488 Challenge Evo"},
      {27, "BMW M2 CS Racing"},
      {28, "Porsche 992 GT3 Cup"},
      {29, "Lamborghini Huracán Super Trofeo Evo2"},
      {30, "BMW M4 GT3"},
      {31, "Audi R8 LMS GT3 Evo II"},
      {32, "Ferrari 296 GT3"},
      {33, "Lamborghini Huracán GT3 Evo2"},
      {34, "Porsche 992 GT3 R"},
      {35, "McLaren 720S GT3 Evo"},
      {36, "Ford Mustang GT3"},
      {50, "Alpine A110 GT4"},
      {51, "Aston Martin Vantage GT4"},
      {52, "Audi R8 LMS GT4"},
      {53, "BMW M4 GT4"},
      {55, "Chevrolet Camaro GT4"},
      {56, "Ginetta G55 GT4"},
      {57, "KTM X-Bow GT4"},
      {58, "Maserati MC GT4"},
      {59, "McLaren 570S GT4"},
      {60, "Mercedes-AMG GT4"},
      {61, "Porsche 718 Cayman GT4"},
      {80, "Audi R8 LMS GT2"},
      {82, "KTM X-Bow GT2"},
      {83, "Maserati MC20 GT2"},
      {84, "Mercedes-AMG GT2"},
      {85, "Porsche 911 GT2 RS CS Evo"},
      {86, "Porsche 935"},
  };
  // Compares the whole table, so an added, missing or renamed model fails here.
  EXPECT_EQ(acc::CARS, cars);
  // These models get their class from this table instead of from the range their id falls in.
  EXPECT_EQ(acc::CUP_CLASS,
            (std::map<int, std::string>{
                {9, "CUP"}, {28, "CUP"}, {26, "CHL"}, {18, "ST"}, {29, "ST"}, {27, "TCX"}}));
  // Searched in this order: a name that holds two brands takes the earlier one.
  EXPECT_EQ(acc::BRANDS, (std::vector<std::string>{
                             "Porsche", "Mercedes-AMG", "Ferrari", "Audi",    "Lamborghini",
                             "McLaren", "Nissan",       "BMW",     "Bentley", "Aston Martin",
                             "Reiter",  "Jaguar",       "Lexus",   "Honda",   "Ford",
                             "Alpine",  "Chevrolet",    "Ginetta", "KTM",     "Maserati"}));
  struct Case {
    int model;
    const char* cls;
    const char* brand;
  };
  // The class follows from the id and the brand from the name. Id 54 has no name, so its brand is
  // empty, yet it is GT4 like its neighbours. The ids 49, 50, 61, 62, 79, 80, 86 and 87 test the
  // edges of the GT4 and GT2 ranges, and ids outside them fall back to GT3.
  const std::vector<Case> cases = {
      {0, "GT3", "Porsche"},     {9, "CUP", "Porsche"},
      {18, "ST", "Lamborghini"}, {26, "CHL", "Ferrari"},
      {27, "TCX", "BMW"},        {28, "CUP", "Porsche"},
      {29, "ST", "Lamborghini"}, {13, "GT3", "Reiter"},
      {14, "GT3", "Jaguar"},     {25, "GT3", "Mercedes-AMG"},
      {50, "GT4", "Alpine"},     {54, "GT4", ""},
      {61, "GT4", "Porsche"},    {62, "GT3", ""},
      {80, "GT2", "Audi"},       {81, "GT2", ""},
      {86, "GT2", "Porsche"},    {87, "GT3", ""},
      {49, "GT3", ""},           {79, "GT3", ""},
      {-1, "GT3", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acc::car_class(c.model), c.cls) << c.model;
    // The brand need not open the name: model 14, "Emil Frey Jaguar G3", gives "Jaguar".
    EXPECT_EQ(acc::car_brand(c.model), c.brand) << c.model;
  }
  // Copying into a set drops duplicates, so a count of 20 also proves that no brand is listed
  // twice.
  const std::set<std::string> brands(acc::BRANDS.begin(), acc::BRANDS.end());
  EXPECT_EQ(brands.size(), 20u);
  // An empty brand is not in the set, so a new car whose maker is missing from BRANDS fails here,
  // with its name in the output.
  for (const auto& [id, name] : acc::CARS) EXPECT_TRUE(brands.count(acc::car_brand(id))) << name;
}

// Whole maps are compared, so the gaps matter as well: session codes 1 to 3 and 5 to 8 must have
// no entry.
TEST(AccTables, Labels) {
  using M = std::map<int, std::string>;
  EXPECT_EQ(acc::SESSION_TYPES, (M{{0, "PRACTICE"},
                                   {4, "QUALIFYING"},
                                   {9, "SUPERPOLE"},
                                   {10, "RACE"},
                                   {11, "HOTLAP"},
                                   {12, "HOTSTINT"},
                                   {13, "HOTLAP SUPERPOLE"},
                                   {14, "REPLAY"}}));
  EXPECT_EQ(acc::PHASES, (M{{0, "NONE"},
                            {1, "STARTING"},
                            {2, "PRE-FORMATION"},
                            {3, "FORMATION LAP"},
                            {4, "PRE-SESSION"},
                            {5, "SESSION"},
                            {6, "SESSION OVER"},
                            {7, "POST SESSION"},
                            {8, "RESULTS"}}));
  EXPECT_EQ(acc::LOCATIONS,
            (M{{0, ""}, {1, "track"}, {2, "pit"}, {3, "pitentry"}, {4, "pitexit"}}));
  EXPECT_EQ(acc::EVENT_TYPES, (M{{0, "none"},
                                 {1, "green"},
                                 {2, "over"},
                                 {3, "penalty"},
                                 {4, "accident"},
                                 {5, "lap"},
                                 {6, "best_session"},
                                 {7, "best_personal"}}));
  EXPECT_EQ(acc::CUP_CATEGORIES,
            (M{{0, "PRO"}, {1, "PRO-AM"}, {2, "AM"}, {3, "SILVER"}, {4, "NATIONAL"}}));
  // 255 has its own entry with an empty label, which is why the second driver in entry_car()
  // decodes with "cat" set to "".
  EXPECT_EQ(acc::DRIVER_CATEGORIES,
            (M{{0, "BRONZE"}, {1, "SILVER"}, {2, "GOLD"}, {3, "PLATINUM"}, {255, ""}}));
}

}  // namespace
