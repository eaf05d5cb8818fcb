/*
 * Checks how recorded laps become reference laps: raw samples are validated, turned into a pair of
 * tables (lap fraction and time), and read back as a delta against the current lap. Helpers build
 * even-pace laps whose right answers can be worked out by hand, first as typed samples, then as
 * JSON records or finished references. The later tests drive one store over a temporary folder,
 * where a file per car and track, a change counter and remembered lookups must agree with each
 * other. Error texts and file bytes are compared exactly, so a change in wording or key order
 * fails here.
 */
#include "overlay/pilot/reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/json_writer.h"
#include "tests/temp_dir.h"

namespace fs = std::filesystem;
namespace ref = overlay::reference;
using overlay::Record;
using overlay::telemetry::LapRecord;
using overlay::telemetry::LapSample;
using overlay::telemetry::Length;
using overlay::telemetry::TeleSession;

namespace {

// n samples evenly over a lap of ms, from lap fraction `from` on, wrapped at 1 (as ACC's
// normalizedCarPosition wraps at the line).
std::vector<LapSample> lap_samples(int n, double ms, double from = 0.0, double first_t = 0) {
  // The last sample stops one step short of the line: with n = 100 and ms = 90000 it has t = 89100
  // and s = 0.99. The closing point of the lap therefore has to come from ref::prepare.
  std::vector<LapSample> out;
  for (int i = 0; i < n; ++i) {
    LapSample s;
    const double f = static_cast<double>(i) / n;
    s.t = static_cast<int64_t>(first_t + f * (ms - first_t));
    // A late first_t shortens the covered part, so the pace stays one lap per ms. With from =
    // 0.01, first_t = 900 and ms = 90000, the samples cover 0.99 of the lap.
    double u = from + f * (1.0 - (first_t / ms));
    u -= std::floor(u);
    // Four decimals leave at most 10,001 different values of s, so a lap of 36,000 samples has
    // neighbours with equal s. The rounding can also reach exactly 1.0, as it does for the last of
    // those 36,000.
    s.s = std::round(u * 10000) / 10000;
    s.v = 200;
    s.gr = 4;
    // x and z differ from sample to sample while speed and gear stay constant. g, b and st keep
    // their defaults.
    s.x = i * 1.5;
    s.z = -i * 0.5;
    out.push_back(s);
  }
  return out;
}

// A sample as the files hold it, through its one writer.
Record sample_json(const LapSample& s) {
  // finish() comes before the parse, so that the text is complete when it is read.
  std::string out;
  base::JsonWriter w(out);
  s.write(w);
  w.finish();
  return Record::parse(out);
}

// Builds the record form of a lap, as an imported file would hold it. ms is a double here, so that
// tests can pass a fractional lap time.
Record lap_object(const std::vector<LapSample>& samples, double ms, const char* car = "bmw_m4_gt3",
                  const char* track = "spa") {
  // The source "x" is one that no test passes to validate. A result with "import" therefore shows
  // that the argument decides, not the record.
  Record r = {{"car", car},
              {"track", track},
              {"len", 7004.0},
              {"name", "Lap"},
              {"ms", ms},
              {"source", "x"},
              {"at", "2026-05-01T10:11:12"}};
  Record list = Record::array();
  for (const auto& s : samples) list.push_back(sample_json(s));
  r["samples"] = std::move(list);
  return r;
}

// Turns samples into a Live through the same prepare call the first tests check. When prepare
// refuses, the failure is recorded and the tables stay empty, so the caller's own checks still
// run.
ref::Live live_of(const std::vector<LapSample>& samples, double ms) {
  auto t = ref::prepare(samples, ms);
  EXPECT_TRUE(t.has_value());
  return ref::Live{{}, t ? t->first : std::vector<double>{}, t ? t->second : std::vector<double>{}};
}

// The order of the members matters: refs is built last because its initializer uses dir, logged
// and clock, and it is destroyed first. The log callback holds this, so a Store has to stay where
// it was created.
struct Store {
  kvtest::TempDir dir;
  base::FakeClock clock;
  std::vector<std::string> logged;
  ref::References refs{dir / "references", [this](const std::string& l) { logged.push_back(l); },
                       clock};
};

// Builds a typed reference directly, without validate. Tests use this to hand save() values that
// validate would refuse or change, such as an empty car or a name of two million characters.
ref::Reference reference(const std::vector<LapSample>& samples, int64_t ms,
                         std::string source = "import") {
  ref::Reference r;
  r.car = "bmw_m4_gt3";
  r.track = "spa";
  r.len = Length{7004.0, true};
  r.name = "Lap";
  r.ms = ms;
  r.source = std::move(source);
  r.at = "2026-05-01T10:11:12";
  r.samples = samples;
  return r;
}

}  // namespace

TEST(ReferenceNames, ValidNameRule) {
  // A name has 1 to 64 characters, starts with a letter or digit, and may go on with "_" or "-" as
  // well. "ä" fails as it is outside ASCII, and the newline row shows that the whole string has to
  // match, its end included.
  const std::pair<std::string, bool> cases[] = {{"spa", true},
                                                {"bmw_m4_gt3", true},
                                                {"a-b", true},
                                                {"9", true},
                                                {"", false},
                                                {"_a", false},
                                                {"-a", false},
                                                {"a.b", false},
                                                {"a b", false},
                                                {"a/b", false},
                                                {"ä", false},
                                                {std::string(64, 'a'), true},
                                                {std::string(65, 'a'), false},
                                                {"a\n", false}};
  for (const auto& [name, ok] : cases) EXPECT_EQ(ref::valid_name(name), ok) << name;
  // Values that are not text answer false instead of throwing, so callers may pass a field
  // straight from a parsed record.
  EXPECT_FALSE(ref::valid_name_of(Record(5)));
  EXPECT_FALSE(ref::valid_name_of(Record(nullptr)));
}

TEST(ReferencePrepare, TablesOfSampleSets) {
  struct Case {
    const char* name;
    std::vector<LapSample> samples;
    double ms;
    bool prepares;
    double line;  // us[0], when it prepares
  };
  auto flicker = lap_samples(100, 90000);
  // Taken as just before the line, 0.9999 becomes -0.0001, which lies behind the 0.0 of the sample
  // before it. Keeping it would break the rising order of the table.
  flicker[1].s = 0.9999;  // the line flickers just after the start
  auto gap = lap_samples(100, 90000);
  // The remaining samples end at fraction 0.84, below the 90 % that a lap has to cover.
  gap.resize(85);  // 85 % of the lap
  // The first sample at 0.9995 belongs before the line, because the second wraps round to 0.0095.
  // The table starts at 0.9995 - 1 = -0.0005 instead of jumping down by almost a lap.
  auto from_before = lap_samples(100, 90000, 0.9995, 0);
  // The 19 samples reach 18/19 of the lap, about 94.7 %, so that row is refused for its count and
  // not for its coverage.
  const std::vector<Case> cases = {
      {"a lap from the line", lap_samples(100, 90000), 90000, true, 0.0},
      {"a line not at fraction 0", lap_samples(100, 90000, 0.3), 90000, true, 0.3},
      {"the first sample just before the line", from_before, 90000, true, -0.0005},
      {"a flicker at the line is skipped", flicker, 90000, true, 0.0},
      {"less than 90 % of the lap", gap, 90000, false, 0},
      {"19 samples", lap_samples(19, 90000), 90000, false, 0},
      {"no lap time", lap_samples(100, 90000), 0, false, 0},
      {"a NaN lap time", lap_samples(100, 90000), std::nan(""), false, 0},
  };
  for (const auto& c : cases) {
    auto t = ref::prepare(c.samples, c.ms);
    // A wrong outcome ends the test here, since the lines below read the tables.
    ASSERT_EQ(t.has_value(), c.prepares) << c.name;
    if (!t) continue;
    const auto& [us, ts] = *t;
    EXPECT_NEAR(us.front(), c.line, 1e-9) << c.name;
    // The samples end at 0.99, so prepare has to add a closing point exactly one lap after the
    // first, and its time is the lap time itself.
    EXPECT_NEAR(us.back(), us.front() + 1, 1e-9) << c.name;
    EXPECT_EQ(ts.back(), c.ms) << c.name;
    // Fractions must rise strictly, so that a lookup dividing by the step between two neighbours
    // never meets a step of zero. Times may repeat, since samples are stored in whole
    // milliseconds.
    for (size_t i = 1; i < us.size(); ++i) {
      EXPECT_GT(us[i], us[i - 1]) << c.name << " at " << i;
      EXPECT_GE(ts[i], ts[i - 1]) << c.name << " at " << i;
    }
  }
  // A lap whose first sample lies after the line gets a line point at time 0, placed back
  // along the first samples' rate.
  auto late = lap_samples(100, 90000, 0.01, 900);
  auto t = ref::prepare(late, 90000);
  ASSERT_TRUE(t);
  // The first two samples lie at 900 ms / 0.01 and 1791 ms / 0.0199, a rate of 1/90000 a
  // millisecond. Going back 900 ms from 0.01 lands on fraction 0.
  EXPECT_EQ(t->second.front(), 0);
  EXPECT_NEAR(t->first.front(), 0.0, 1e-3);
  EXPECT_LT(t->first.front(), t->first[1]);
}

TEST(ReferenceDelta, CandidatesNearTheLineAndRounding) {
  // A 100 s lap at even pace from the line: the reference time at s is s * 100,000.
  const ref::Live live = live_of(lap_samples(1000, 100000), 100000);
  struct Case {
    const char* name;
    // s is the current lap fraction and cur the current lap time in milliseconds. A positive delta
    // means slower than the reference.
    double s, cur;
    std::optional<int64_t> want;
  };
  // Near the line a fraction may belong to either end of the lap, and the end whose time is nearer
  // to cur wins. For s 0.995 at 150 ms, the reading -0.005 is clamped to the start, time 0, which
  // gives 150; the reading 0.995 would be 99,500 ms, far off. For s 0.002 at 99,900 ms, the
  // reading 1.002 is clamped to the end, 100,000 ms, which gives -100.
  const Case cases[] = {
      {"mid lap, slower", 0.5, 50250, 250},
      {"mid lap, faster", 0.5, 49900, -100},
      {"s 0.995 just after the line is the lap's start", 0.995, 150, 150},
      {"s 0.995 near the lap time is the lap's end", 0.995, 99000, -500},
      {"s 0.002 near the lap time is past the end", 0.002, 99900, -100},
      {"a half rounds to even (down)", 0.5, 50000.5, 0},
      {"a half rounds to even (up)", 0.5, 50001.5, 2},
      {"s above 1 is clamped", 1.5, 100000, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(live.delta(c.s, c.cur), c.want) << c.name;

  // A lap whose line lies at 0.3 of ACC's fraction: fractions are shifted by the table.
  const ref::Live shifted = live_of(lap_samples(1000, 100000, 0.3), 100000);
  EXPECT_EQ(shifted.delta(0.8, 50100), 100);  // half a lap after the line
  // The table runs from 0.3 to 1.3, so 0.29 is read as 1.29. That is 0.99 of the lap, or 99,000
  // ms, and the delta is zero.
  EXPECT_EQ(shifted.delta(0.29, 99000), -0);  // just before the line, at the lap's end
  // Ties between candidates go to the earlier one: equal distance from both ends.
  ref::Live tie{{}, {0.0, 0.5, 1.0}, {0.0, 1000.0, 2000.0}};
  // Both readings are 1000 ms away from cur, so distance cannot decide. A change in the order in
  // which candidates are tried would flip the sign here.
  EXPECT_EQ(tie.delta(1.0, 1000), -1000);  // 1.0 (2000) and 0.0 (0) are as near: s itself
  EXPECT_EQ(tie.delta(0.0, 1000), 1000);   // 0.0 (0) and 1.0 (2000): s itself again
}

TEST(ReferenceValidate, EveryMessage) {
  // The shared starting record is valid, so each refused row that edits it fails for its own
  // change.
  const auto good = lap_object(lap_samples(100, 90000), 90000);
  struct Case {
    const char* name;
    std::function<Record()> make;
    std::string error;  // "" when valid
  };
  // The inner lambda copies both the record and the edit. Each make() therefore starts from an
  // untouched lap, and no row sees the changes of another.
  auto with = [&](std::function<void(Record&)> f) {
    return [good, f] {
      Record r = good;
      f(r);
      return r;
    };
  };
  // The number in a sample's message is its index counted from 0. The count rows pin the upper
  // limit from both sides: 36,000 pass and 36,001 do not. In the last row 80 samples remain,
  // enough by count, but they end at fraction 0.79, so only the prepare step refuses them.
  const std::vector<Case> cases = {
      {"a clean lap", with([](Record&) {}), ""},
      {"a list", [] { return Record::array(); }, "не круг телеметрии"},
      {"no car", with([](Record& r) { r.erase("car"); }), "нет машины или трассы"},
      {"a bad track", with([](Record& r) { r["track"] = "a/b"; }), "нет машины или трассы"},
      {"no time", with([](Record& r) { r.erase("ms"); }), "нет времени круга"},
      {"time of true", with([](Record& r) { r["ms"] = true; }), "нет времени круга"},
      {"time of an hour", with([](Record& r) { r["ms"] = 3600000; }), "нет времени круга"},
      {"time below 1", with([](Record& r) { r["ms"] = 0.5; }), "нет времени круга"},
      {"19 samples",
       with([](Record& r) { r["samples"].erase(r["samples"].begin(), r["samples"].begin() + 81); }),
       "мало или слишком много точек"},
      {"samples not a list", with([](Record& r) { r["samples"] = "x"; }),
       "мало или слишком много точек"},
      {"36,000 samples", [] { return lap_object(lap_samples(36000, 90000), 90000); }, ""},
      {"36,001 samples", [] { return lap_object(lap_samples(36001, 90000), 90000); },
       "мало или слишком много точек"},
      {"a sample not an object", with([](Record& r) { r["samples"][3] = 1; }),
       "точка 3: нет t/s/v/g/b/st"},
      {"a sample without st", with([](Record& r) { r["samples"][4].erase("st"); }),
       "точка 4: нет t/s/v/g/b/st"},
      {"a sample with a text v", with([](Record& r) { r["samples"][5]["v"] = "1"; }),
       "точка 5: нет t/s/v/g/b/st"},
      {"a fractional gear", with([](Record& r) { r["samples"][6]["gr"] = 2.5; }),
       "точка 6: кривые gr/x/z"},
      {"no gear", with([](Record& r) { r["samples"][6].erase("gr"); }), "точка 6: кривые gr/x/z"},
      {"a text x", with([](Record& r) { r["samples"][7]["x"] = "1"; }), "точка 7: кривые gr/x/z"},
      {"s beyond 1.01", with([](Record& r) { r["samples"][8]["s"] = 1.02; }), "точка 8: s вне 0…1"},
      {"s below -0.01", with([](Record& r) { r["samples"][8]["s"] = -0.02; }),
       "точка 8: s вне 0…1"},
      {"null x and z are fine",
       with([](Record& r) { r["samples"][9]["x"] = nullptr, r["samples"][9]["z"] = nullptr; }), ""},
      {"a lap that does not prepare",
       with([](Record& r) { r["samples"].erase(r["samples"].begin() + 80, r["samples"].end()); }),
       "круг неполный"},
  };
  for (const auto& c : cases) {
    // No name is passed, so the record's own name is used and cannot be the cause of an error.
    auto r = ref::validate(c.make(), "import", std::nullopt);
    // Success is mapped to an empty text, so one comparison covers both the outcome and the
    // message.
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error) << c.name;
  }
}

TEST(ReferenceValidate, CleansNamesTimesAndSamples) {
  base::FakeClock clock;
  Record obj = lap_object(lap_samples(100, 90000), 90000.5);
  // Halves round to the even neighbour here too: 2.5 becomes 2. The gear 3.0 is accepted because
  // it has no fraction, unlike the 2.5 refused in the test above.
  obj["samples"][0]["t"] = 2.5;
  obj["samples"][0]["gr"] = 3.0;
  obj["samples"][0]["extra"] = 1;
  // A length out of range is not an error: the lap is accepted and its length falls back to the
  // empty Length.
  obj["len"] = 123456;
  // The passed name replaces the record's "Lap". Control characters go, the tab becomes a single
  // space and the ends are trimmed.
  auto r = ref::validate(obj, "import", std::string(" \x01\x02Мой\tкруг  "), clock);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "Мой круг");
  EXPECT_EQ(r->ms, 90000);  // to even
  EXPECT_EQ(r->samples[0].t, 2);
  EXPECT_EQ(r->samples[0].gr, 3);
  EXPECT_EQ(r->len, Length{});
  EXPECT_EQ(r->at, "2026-05-01T10:11:12");
  EXPECT_EQ(r->source, "import");

  const std::string now = base::format_local_time(clock.now_wall(), "%Y-%m-%dT%H:%M:%S");
  // Only the full form, with T, seconds and no zone, is kept. The others are replaced by the
  // clock's local time, which the fake clock makes predictable.
  for (const char* at : {"2026-05-01T10:11:12Z", "2026-05-01 10:11", "2026-05"}) {
    obj["at"] = at;
    EXPECT_EQ(ref::validate(obj, "import", std::nullopt, clock)->at, now) << at;
  }
  // A name that is blank after cleaning falls back to the default, whether it came from the record
  // or from the argument.
  obj["name"] = "   ";
  EXPECT_EQ(ref::validate(obj, "import", std::nullopt, clock)->name, "Импорт");
  EXPECT_EQ(ref::validate(obj, "import", std::string("  "), clock)->name, "Импорт");
  // An overlong name is cut to 60 characters, not refused.
  EXPECT_EQ(ref::validate(obj, "import", std::string(70, 'z'), clock)->name, std::string(60, 'z'));
}

TEST(References, SaveLoadLiveDeleteAndVersion) {
  Store st;
  EXPECT_EQ(st.refs.meta("bmw_m4_gt3", "spa"), std::nullopt);
  auto m = st.refs.save(reference(lap_samples(200, 90000), 90000));
  ASSERT_TRUE(m) << m.error();
  // The counter starts at 0 and this is the first change. Users of the store can compare it to
  // notice that a reference changed.
  EXPECT_EQ(st.refs.ver(), 1);
  // The metadata has the same keys in the same order as the file's head, without the samples. len
  // keeps its ".0" while ms is written as an integer.
  EXPECT_EQ(
      m->to_json().dump(),
      R"({"car":"bmw_m4_gt3","track":"spa","len":7004.0,"name":"Lap","ms":90000,"source":"import","at":"2026-05-01T10:11:12"})");
  const fs::path file = st.dir / "references" / "bmw_m4_gt3__spa.json";
  const std::string bytes = *base::read_file(file);
  // The head comes before the samples. In each sample t and gr are integers and the rest are
  // floats, so a change of a field's type shows up in these bytes.
  EXPECT_TRUE(bytes.starts_with(
      R"({"car":"bmw_m4_gt3","track":"spa","len":7004.0,"name":"Lap","ms":90000,"source":"import","at":"2026-05-01T10:11:12","samples":[{"t":0,"s":0.0,"v":200.0,"g":0.0,"b":0.0,"gr":4,"st":0.0,"x":0.0,"z":0.0},)"))
      << bytes.substr(0, 300);
  // Parsing and dumping give back the same bytes, so neither key order nor number format is lost
  // on loading.
  EXPECT_EQ(st.refs.load("bmw_m4_gt3", "spa")->dump(), bytes);
  auto live = st.refs.live("bmw_m4_gt3", "spa");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->delta(0.5, 45000), 0);
  // A second store reads the file afresh.
  ref::References again(st.dir / "references", base::no_log());
  // The new object has nothing remembered from the save, so this answer can only come from the
  // file.
  ASSERT_TRUE(again.live("bmw_m4_gt3", "spa"));
  EXPECT_EQ(again.meta("bmw_m4_gt3", "spa"), m.value());

  EXPECT_EQ(st.refs.remove("bmw_m4_gt3", "spa").value(), true);
  EXPECT_EQ(st.refs.ver(), 2);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(st.refs.live("bmw_m4_gt3", "spa"), nullptr);
  // Deleting nothing answers false and still counts as a change.
  EXPECT_EQ(st.refs.remove("bmw_m4_gt3", "spa").value(), false);
  EXPECT_EQ(st.refs.ver(), 3);
  EXPECT_EQ(st.refs.remove("bad name", "spa").error(), "нет машины или трассы");
  // 50 samples end at fraction 0.98, so the lap counts as complete.
  EXPECT_EQ(st.refs.save(reference(lap_samples(50, 90000), 90000)).ok(), true);
  auto bad = reference(lap_samples(200, 90000), 90000);
  bad.car = "";
  EXPECT_EQ(st.refs.save(bad).error(), "нет машины или трассы");
  auto short_lap = reference(lap_samples(200, 90000), 90000);
  // Half of the 200 samples end at fraction 0.495, well short of the coverage needed.
  short_lap.samples.resize(100);
  EXPECT_EQ(st.refs.save(short_lap).error(), "круг неполный");
  // One successful save came after version 3. The refused removal and the two refused saves did
  // not move the counter.
  EXPECT_EQ(st.refs.ver(), 4);
}

// The absence of a reference is remembered for the last ABSENT_PAIRS pairs asked: a file put
// there by other means stays unseen while its pair is remembered, and is found once the pair
// was the least recently asked and went out.
TEST(References, AbsenceIsRememberedForTheLastPairsAsked) {
  Store st;
  auto a = reference(lap_samples(100, 90000), 90000);
  a.track = "monza";
  auto b = reference(lap_samples(100, 80000), 80000);
  b.track = "spa";
  // Both pairs are asked before any file exists, a first and b second, so a is the older of the
  // two at this point.
  EXPECT_EQ(st.refs.live(a.car, a.track), nullptr);
  EXPECT_EQ(st.refs.live(b.car, b.track), nullptr);
  ref::References other(st.dir / "references", base::no_log());  // another writer
  ASSERT_TRUE(other.save(a));
  ASSERT_TRUE(other.save(b));
  // Asking again moves a to the recent end although the answer stays the same. That leaves b as
  // the next pair to go out.
  EXPECT_EQ(st.refs.live(a.car, a.track), nullptr);  // remembered, and now the most recent
  // ABSENT_PAIRS - 1 new pairs together with a fill the memory exactly, so b is the one pushed
  // out. One pair fewer would leave b remembered.
  for (std::size_t i = 0; i + 1 < ref::ABSENT_PAIRS; ++i)
    EXPECT_EQ(st.refs.live("car" + std::to_string(i), "nowhere"), nullptr);
  ASSERT_NE(st.refs.live(b.car, b.track), nullptr);  // went out, found on disk
  EXPECT_EQ(st.refs.meta(b.car, b.track)->ms, 80000);
  EXPECT_EQ(st.refs.live(a.car, a.track), nullptr);  // still remembered
}

TEST(References, PairsWithDoubleUnderscoresKeepFilesOfTheirOwn) {
  Store st;
  auto a = reference(lap_samples(100, 90000), 90000);
  // Joined plainly with "__", both pairs would give a__b__c.json, and the second save would
  // overwrite the first.
  a.car = "a__b";
  a.track = "c";
  auto b = reference(lap_samples(100, 80000), 80000);
  b.car = "a";
  b.track = "b__c";
  ASSERT_TRUE(st.refs.save(a));
  ASSERT_TRUE(st.refs.save(b));
  EXPECT_EQ(st.refs.path("bmw", "spa")->filename(), "bmw__spa.json");
  // This pair may keep the plain form: the only other split of a___b into two names is "a" and
  // "_b", and "_b" is not a valid name.
  EXPECT_EQ(st.refs.path("a_", "b")->filename(), "a___b.json");
  EXPECT_NE(st.refs.path("a__b", "c"), st.refs.path("a", "b__c"));
  // Both survive, in a fresh store too.
  ref::References again(st.dir / "references", base::no_log());
  EXPECT_EQ(again.meta("a__b", "c")->ms, 90000);
  EXPECT_EQ(again.meta("a", "b__c")->ms, 80000);
  // The car is kept inside the record as it is, whatever form the file name takes.
  EXPECT_EQ((*again.load("a__b", "c"))["car"], "a__b");
}

TEST(References, ThinningKeepsFilesUnderTheLimit) {
  Store st;
  // The lap time of 3,000,000 ms stays under the one-hour limit, and 36,000 is the largest sample
  // count that validate accepts.
  auto samples = lap_samples(36000, 3000000);
  // Long decimals make each sample's text longer, to push the whole file over the limit.
  for (auto& s : samples) s.st = 0.123456789, s.x = 1234.56789, s.z = -1234.56789;
  auto r = reference(samples, 3000000);
  // Without this the test could pass without any thinning taking place.
  ASSERT_GT(r.bytes().size(), ref::MAX_BYTES);
  auto m = st.refs.save(r);
  ASSERT_TRUE(m) << m.error();
  const std::string bytes = *base::read_file(*st.refs.path("bmw_m4_gt3", "spa"));
  EXPECT_LE(bytes.size(), ref::MAX_BYTES);
  // Every other sample from the first, plus the last: 18,001.
  std::vector<int64_t> ts;
  // Each sample starts with the five characters {"t": and the number follows at once, hence at +
  // 5. stoll stops at the comma, so the 12 characters taken may run past the number.
  for (size_t at = bytes.find("{\"t\":"); at != std::string::npos;
       at = bytes.find("{\"t\":", at + 1))
    ts.push_back(std::stoll(bytes.substr(at + 5, 12)));
  // Indices 0, 2, … 35998 make 18,000 samples. The last one, 35999, is odd and has to be added
  // separately, or the lap would lose its end.
  ASSERT_EQ(ts.size(), 18001u);
  EXPECT_EQ(ts[1], samples[2].t);
  EXPECT_EQ(ts[17999], samples[35998].t);
  EXPECT_EQ(ts[18000], samples.back().t);
  // Thinning drops samples only; the lap time stays as given.
  EXPECT_NE(bytes.find(R"("ms":3000000,)"), std::string::npos);
}

// Lap samples of finite numbers take a few hundred bytes each, so only a head over the limit
// (here an uncut name) keeps a file of a few samples above it: thinning goes on while more than
// forty samples remain, and a file of forty or fewer is written as large as it is.
TEST(References, ThinningStopsAtFortySamples) {
  Store st;
  // 41 samples thin to indices 0, 2, … 40, which are 21 with the last already among them. 79 thin
  // to 40 and stop. 80 thin to 40 plus the last, 41 in all, which is still above forty, so a
  // second round brings them to 21.
  const std::pair<int, size_t> cases[] = {{40, 40}, {41, 21}, {79, 40}, {80, 21}};
  for (const auto& [given, kept] : cases) {
    auto r = reference(lap_samples(given, 90000), 90000);
    // save() writes the name as it is given; the cut to 60 characters belongs to validate.
    r.name = std::string(2000000, 'n');
    ASSERT_TRUE(st.refs.save(r)) << given;
    const std::string bytes = *base::read_file(*st.refs.path("bmw_m4_gt3", "spa"));
    EXPECT_GT(bytes.size(), 2000000u) << given;
    size_t samples = 0;
    for (size_t at = bytes.find("{\"t\":"); at != std::string::npos;
         at = bytes.find("{\"t\":", at + 1))
      ++samples;
    EXPECT_EQ(samples, kept) << given;
  }
}

TEST(References, OfferBestReplacesOnlyASlowerBest) {
  Store st;
  // The session takes the track first and the car second, the reverse of the order used by live(),
  // path() and remove().
  auto session = std::make_shared<TeleSession>("spa", "bmw_m4_gt3", "RACE", "Иван",
                                               Length{7004.0, true}, 1.7e9);
  auto lap = [](int64_t ms) {
    LapRecord l;
    l.n = 1;
    l.ms = ms;
    l.samples = lap_samples(100, static_cast<double>(ms));
    return l;
  };
  // The result has two layers: the outer one tells whether the operation worked, the inner one
  // holds the metadata only when a reference was stored.
  auto m = st.refs.offer_best(*session, lap(90000));
  ASSERT_TRUE(m && m->has_value());
  EXPECT_EQ((*m)->source, "best");
  EXPECT_EQ((*m)->name, "Мой лучший");
  // The time is logged in seconds with three decimals. The comparison of the whole list also shows
  // that a single line was logged.
  EXPECT_EQ(st.logged, std::vector<std::string>{"Эталон bmw_m4_gt3 / spa: свой лучший 90.000"});
  EXPECT_FALSE(st.refs.offer_best(*session, lap(90000))->has_value());  // equal: kept
  auto faster = st.refs.offer_best(*session, lap(89999));
  ASSERT_TRUE(faster->has_value());
  EXPECT_EQ((*faster)->ms, 89999);
  EXPECT_EQ(st.logged.back(), "Эталон bmw_m4_gt3 / spa: свой лучший 89.999");
  // A chosen reference stops the best one from following.
  ASSERT_TRUE(st.refs.save(reference(lap_samples(100, 95000), 95000, "manual")));
  // The lap is 15 seconds faster than the stored one and is still turned down, so the stored
  // source decides before the times are compared.
  EXPECT_FALSE(st.refs.offer_best(*session, lap(80000))->has_value());
  // A reference file that no longer loads counts as none and is replaced.
  ASSERT_TRUE(base::write_file_atomic(*st.refs.path("bmw_m4_gt3", "spa"), "{bad"));
  std::vector<std::string> told;
  // A new store is used so that the damaged file is really read, with no reference remembered from
  // the save above.
  ref::References fresh(st.dir / "references",
                        [&told](const std::string& l) { told.push_back(l); });
  // 99,000 ms is slower than the 95,000 that was stored, so it is accepted only because the
  // damaged file counts as no reference.
  EXPECT_TRUE(fresh.offer_best(*session, lap(99000))->has_value());
  // ... after its bytes were kept beside it, and the driver told.
  const fs::path file = *st.refs.path("bmw_m4_gt3", "spa");
  // The suffix is added to the full file name, which gives bmw_m4_gt3__spa.json.bad.
  EXPECT_EQ(base::read_file(file.string() + ".bad").value_or("<missing>"), "{bad");
  ASSERT_FALSE(told.empty());
  EXPECT_TRUE(told[0].starts_with("Файл " + file.string() + " испорчен: не JSON")) << told[0];
  // Invalid names or a lap that does not prepare: nothing, silently.
  auto odd = std::make_shared<TeleSession>("", "bmw", "RACE", "", Length{}, 1.7e9);
  EXPECT_FALSE(st.refs.offer_best(*odd, lap(80000))->has_value());
  auto part = lap(80000);
  part.samples.resize(50);
  EXPECT_FALSE(st.refs.offer_best(*session, part)->has_value());
}

TEST(References, ExportImportRoundTripOfARecordedLap) {
  Store st;
  // A session file as the recorder writes it.
  LapRecord lap;
  lap.n = 3;
  lap.ms = 91234;
  // An invalid lap can still be exported and imported; the flag is only carried along in the
  // export.
  lap.valid = false;
  lap.samples = lap_samples(120, 91234);
  const std::string file_bytes =
      R"({"track":"spa","car":"bmw_m4_gt3","session":"RACE","started":"2026-05-01T10:11:12","len":7004.0,"driver":"Иван Петров","laps":[)" +
      lap.bytes() + "]}";
  const fs::path file = st.dir / "20260501-101112_spa_bmw_m4_gt3_RACE.json";
  ASSERT_TRUE(base::write_file_atomic(file, file_bytes));

  // Laps are looked up by their number n, not by their position: the only lap in the file has n =
  // 3.
  EXPECT_EQ(ref::lap_export(file, 4, std::nullopt), std::nullopt);
  auto exported = ref::lap_export(file, 3, std::nullopt);
  ASSERT_TRUE(exported);
  // Without a given name the export uses the driver of the session, and its time is the session's
  // start.
  EXPECT_EQ((*exported)["name"], "Иван Петров");
  EXPECT_EQ((*exported)["source"], "import");
  EXPECT_EQ((*exported)["valid"], false);
  EXPECT_EQ((*exported)["at"], "2026-05-01T10:11:12");
  std::vector<std::string> keys;
  for (const auto& [k, v] : exported->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"car", "track", "len", "name", "ms", "source", "at",
                                            "valid", "samples"}));

  // The byte order mark in front is accepted, so a file that an editor saved with one still
  // imports.
  auto imported = st.refs.import_bytes("\xEF\xBB\xBF" + exported->dump(), std::nullopt);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->ms, 91234);
  EXPECT_EQ(imported->source, "import");
  Record saved = *st.refs.load("bmw_m4_gt3", "spa");
  EXPECT_EQ(saved["samples"], (*exported)["samples"]);
  // "valid" belongs to the exported form; the stored reference has no such key.
  EXPECT_FALSE(saved.contains("valid"));

  auto manual = st.refs.from_session(file, 3, std::nullopt);
  ASSERT_TRUE(manual) << manual.error();
  // The default name is built from the lap number and the session's start, as day.month and
  // hour:minute.
  EXPECT_EQ(manual->name, "Круг 3 · 01.05 10:11");
  EXPECT_EQ(manual->source, "manual");
  // A blank name is not treated as a missing one: it gives the import default and not the
  // generated lap name.
  EXPECT_EQ(st.refs.from_session(file, 3, std::string("  "))->name, "Импорт");
  EXPECT_EQ(st.refs.from_session(file, 9, std::nullopt).error(), "круг не найден");

  // Five kinds of bad input get the same answer: NaN, Infinity, a byte that is not UTF-8, very
  // deep nesting and an empty text. The 100,000 brackets check that depth ends in an error and not
  // in an exhausted stack.
  for (const std::string& bad :
       {std::string("{\"ms\": NaN}"), std::string("[1, Infinity]"), std::string("{\"a\":\"\xff\"}"),
        std::string(100000, '['), std::string("")}) {
    EXPECT_EQ(st.refs.import_bytes(bad, std::nullopt).error(), "не JSON") << bad.substr(0, 20);
  }
  Record with_nan = *exported;
  std::string text = with_nan.dump();
  // The first "91234" in the text is the value of ms, because the keys before it hold only the
  // car, the track, the length and the name.
  text.replace(text.find("91234"), 5, "NaN");
  ASSERT_TRUE(base::write_file_atomic(file, "{\"laps\":[{\"n\":3,\"ms\":NaN,\"samples\":[]}]}"));
  // A session file that is not JSON gives the same empty answer as a lap number that is not there.
  EXPECT_EQ(ref::lap_export(file, 3, std::nullopt), std::nullopt);
  EXPECT_EQ(st.refs.import_bytes(text, std::nullopt).error(), "не JSON");
}
