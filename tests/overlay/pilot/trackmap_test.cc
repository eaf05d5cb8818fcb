#include "overlay/pilot/trackmap.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/file.h"
#include "tests/temp_dir.h"

namespace fs = std::filesystem;
namespace trk = overlay::trackmap;
using overlay::Record;
using trk::Line;
using trk::Model;

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double R = 200.0;  // the test track: a circle about (0, 0), driven anticlockwise

// A lap round the circle as a session file holds it: n samples, `inward` metres inside the
// line (a positive offset: the line's normal points to the centre).
Record circle_lap(int n = 400, double inward = 0.0, double radius = R) {
  Record out = Record::array();
  for (int i = 0; i < n; ++i) {
    const double a = 2 * PI * i / n;
    const double r = radius - inward;
    out.push_back({{"t", i * 250},
                   {"s", std::round(10000.0 * i / n) / 10000},
                   {"v", 180.0},
                   {"g", 1.0},
                   {"b", 0.0},
                   {"gr", 4},
                   {"st", 0.0},
                   {"x", std::round(r * std::cos(a) * 100) / 100},
                   {"z", std::round(r * std::sin(a) * 100) / 100}});
  }
  return out;
}

trk::LapPoints points(const Record& samples) { return trk::lap_points(samples); }

Line circle_line() { return *trk::make_ref(points(circle_lap()), 0); }

// The line's normal at point i, as the edges use it.
std::array<double, 2> normal(const Line& ref, size_t i) {
  const size_t n = ref.size();
  const double dx = ref[(i + 1) % n][0] - ref[(i + n - 1) % n][0];
  const double dz = ref[(i + 1) % n][1] - ref[(i + n - 1) % n][1];
  const double len = std::hypot(dx, dz);
  return {-dz / len, dx / len};
}

// The signed offset of an edge point from line point i.
double offset_of(const Line& ref, size_t i, const trk::Point& p) {
  const auto nv = normal(ref, i);
  return (p[0] - ref[i][0]) * nv[0] + (p[1] - ref[i][1]) * nv[1];
}

double bin_offset(int b) { return (b - trk::C0) * trk::BIN; }

std::string zlib_of(const std::string& raw) {
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            raw.size(), 6);
  out.resize(size);
  return out;
}

std::vector<std::string> keys_of(const Record& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

}  // namespace

// ---- Reference line --------------------------------------------------------------------------

TEST(TrackModel, ReferenceLineFromALap) {
  const Line ref = circle_line();
  const double length = 2 * PI * R;
  EXPECT_NEAR(static_cast<double>(ref.size()), length / trk::STEP, 1.0);
  // Point 0 is at the line (the first sample; smoothed with the points before the line, which
  // the closing stretch of less than 2 m leaves a little further away), consecutive points
  // about 2 m apart, closed.
  EXPECT_NEAR(ref[0][0], R, 0.05);
  EXPECT_NEAR(ref[0][1], 0, 0.5);
  for (size_t i = 0; i < ref.size(); ++i) {
    const auto& a = ref[i];
    const auto& b = ref[(i + 1) % ref.size()];
    EXPECT_NEAR(std::hypot(b[0] - a[0], b[1] - a[1]), trk::STEP, 0.2) << i;
    EXPECT_EQ(a[0], std::round(a[0] * 100) / 100) << i;  // rounded to 2 decimals
  }
  EXPECT_TRUE(trk::make_ref(points(circle_lap()), length).has_value());
}

TEST(TrackModel, UnsuitableLapsGiveNoLine) {
  struct Case {
    const char* name;
    std::function<void(Record&)> change;
    double lap_len;
  };
  const Case cases[] = {
      {"49 usable samples", [](Record& l) { l.erase(l.begin() + 49, l.end()); }, 0},
      {"samples without x are not usable",
       [](Record& l) {
         for (size_t i = 0; i < 351; ++i) l[i]["x"] = nullptr;
       },
       0},
      {"a jump of s above 0.1",
       [](Record& l) {
         for (size_t i = 200; i < l.size(); ++i) l[i]["s"] = l[i]["s"].get<double>() + 0.15;
       },
       0},
      {"a backward step below -0.02", [](Record& l) { l[200]["s"] = 0.45; }, 0},
      {"s summing to less than 0.9, whatever the geometry",
       [](Record& l) {
         for (auto& smp : l) smp["s"] = smp["s"].get<double>() * 0.85;
       },
       0},
      {"a gap above 100 m", [](Record& l) { l.erase(l.begin() + 100, l.begin() + 136); }, 0},
      {"a closure above 60 m", [](Record& l) { l.erase(l.begin() + 380, l.end()); }, 0},
      {"shorter than 500 m", [](Record& l) { l = circle_lap(400, 0, 70); }, 0},
      {"outside 0.9 of the lap length", [](Record&) {}, 2 * PI * R / 0.89},
      {"outside 1.25 of the lap length", [](Record&) {}, 2 * PI * R / 1.26},
  };
  for (const Case& c : cases) {
    Record lap = circle_lap();
    c.change(lap);
    EXPECT_FALSE(trk::make_ref(points(lap), c.lap_len).has_value()) << c.name;
  }
}

// ---- Counting --------------------------------------------------------------------------------

TEST(TrackModel, OffsetsGoToBinsRoundedHalfToEven) {
  struct Case {
    double offset;
    int bin;  // -1: not counted
  };
  const Case cases[] = {{0.0, 60},   {0.25, 60}, {0.75, 62},  {1.25, 62}, {-0.75, 58},
                        {-0.25, 60}, {-30.0, 0}, {30.0, 120}, {30.3, -1}, {-31.0, -1}};
  for (const Case& c : cases) {
    Model m("monza", circle_line());
    m.count_cell(5, c.offset, false);
    EXPECT_EQ(m.total(5), c.bin < 0 ? 0 : 1) << c.offset;
    if (c.bin >= 0) {
      EXPECT_EQ(m.count(5, c.bin), 1) << c.offset;
    }
    EXPECT_EQ(m.dirty(), c.bin >= 0) << c.offset;
  }
}

TEST(TrackModel, APassCountsEveryPointItCrosses) {
  struct Case {
    const char* name;
    double u0, o0, u1, o1;
    std::vector<std::pair<size_t, int>> counted;  // (point, bin)
    int64_t total = -1;                           // -1: as many as counted
  };
  Model probe("monza", circle_line());
  const double n = static_cast<double>(probe.n());
  const Case cases[] = {
      {"offsets interpolated", 10.0, 0.0, 14.0, 4.0, {{11, 62}, {12, 64}, {13, 66}, {14, 68}}},
      {"between two points", 10.2, 1.0, 10.8, 1.0, {}},
      {"across the end of the line", n - 0.5, -1.0, 1.5, -1.0, {{0, 58}, {1, 58}}},
      {"standing", 20.0, 0.0, 20.0, 3.0, {}},
      {"backwards", 30.0, 0.0, 25.0, 0.0, {}},
      {"60 points at once", 100.0, 0.0, 160.0, 0.0, {{101, 60}, {160, 60}}, 60},
      {"more than 60 points at once", 100.0, 0.0, 160.5, 0.0, {}},
  };
  for (const Case& c : cases) {
    Model m("monza", circle_line());
    m.span(c.u0, c.o0, c.u1, c.o1, false);
    int64_t all = 0;
    for (size_t i = 0; i < m.n(); ++i) all += m.total(i);
    EXPECT_EQ(all, c.total < 0 ? static_cast<int64_t>(c.counted.size()) : c.total) << c.name;
    for (const auto& [i, b] : c.counted) EXPECT_EQ(m.count(i, b), 1) << c.name << " " << i;
  }
}

TEST(TrackModel, PitCellsNeverCountAndCountersSaturate) {
  Model m("monza", circle_line());
  m.span(10.0, -15.0, 12.0, -15.0, true);  // the own car in the pit lane
  EXPECT_EQ(m.total(11), 0);
  for (int b = 28; b <= 32; ++b) EXPECT_TRUE(m.pit(11, b)) << b;
  EXPECT_FALSE(m.pit(11, 33));
  m.span(10.0, -14.0, 12.0, -14.0, false);  // another car two bins inside: masked
  m.span(10.0, -13.5, 12.0, -13.5, false);  // three bins inside: counted
  EXPECT_EQ(m.count(11, 32), 0);
  EXPECT_EQ(m.count(11, 33), 1);

  for (int k = 0; k < 65536; ++k) m.count_cell(40, 0.0, false);
  EXPECT_EQ(m.count(40, 60), 65535);
}

TEST(TrackModel, ProjectionFindsTheNearestSegmentAndHonoursTheHint) {
  Model m("monza", circle_line());
  // 3 m inside the line at a quarter of the lap.
  const auto p = m.project(0, R - 3, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->u, static_cast<double>(m.n()) / 4, 1.0);
  EXPECT_NEAR(p->offset, 3.0, 0.05);
  EXPECT_FALSE(m.project(0, R - 31, std::nullopt));
  // A hint on the far side of the loop finds nothing in its window; the second search does.
  const auto far = m.project(0, R - 3, 0.0);
  ASSERT_TRUE(far);
  EXPECT_DOUBLE_EQ(far->u, p->u);

  // A hairpin: two straights 8 m apart. Near the lower one, a hint on the upper one keeps
  // the car there; without a hint the nearer straight wins.
  Line pin;
  for (int i = 0; i <= 200; ++i) pin.push_back({i * 2.0, 0.0});
  for (int i = 1; i < 6; ++i)
    pin.push_back({400 + 4 * std::sin(PI * i / 6), 4 - 4 * std::cos(PI * i / 6)});
  for (int i = 200; i >= 0; --i) pin.push_back({i * 2.0, 8.0});
  for (int i = 1; i < 6; ++i)
    pin.push_back({-4 * std::sin(PI * i / 6), 4 + 4 * std::cos(PI * i / 6)});
  Model hp("x", pin);
  const auto lower = hp.project(100, 1, std::nullopt);
  ASSERT_TRUE(lower);
  EXPECT_NEAR(lower->u, 50, 0.01);
  const auto upper = hp.project(100, 1, 356.0);
  ASSERT_TRUE(upper);
  EXPECT_NEAR(upper->u, 356, 0.5);
  EXPECT_NEAR(std::fabs(upper->offset), 7.0, 0.01);
}

// Regression: a non-finite or huge position from a file, a lap or a torn read reached a
// floor-to-integer conversion of its grid cell; such positions are absent.
TEST(TrackModel, NonFiniteOrHugePositionsAreAbsent) {
  Model m("monza", circle_line());
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(), -1e300, 2e6};
  for (double v : bad) {
    EXPECT_FALSE(m.project(v, 0, std::nullopt)) << v;
    EXPECT_FALSE(m.project(R, v, 10.0)) << v;
  }
  Record lap = circle_lap(400, 1.0);
  lap[10]["x"] = 1e300;
  lap[11]["z"] = -1e300;
  m.add_lap(points(lap));
  int64_t all = 0;
  for (size_t i = 0; i < m.n(); ++i) all += m.total(i);
  EXPECT_GT(all, static_cast<int64_t>(m.n()) - 10);
  EXPECT_LE(all, static_cast<int64_t>(m.n()));
  const auto line = trk::make_ref(points(lap), 0);
  ASSERT_TRUE(line);  // the two samples are left out
  for (const auto& p : *line) ASSERT_TRUE(std::fabs(p[0]) < 1000 && std::fabs(p[1]) < 1000);
}

TEST(TrackModel, ALapAddsOnePassPerPointAndForgetsAcrossMissingPositions) {
  Model m("monza", circle_line());
  m.add_lap(points(circle_lap(400, 1.0)));
  EXPECT_EQ(m.ver(), 1);
  int64_t all = 0;
  for (size_t i = 0; i < m.n(); ++i) all += m.count(i, 62);
  // One pass at 1 m everywhere but the first stretch (the lap starts there and does not
  // close back onto its first sample).
  EXPECT_GE(all, static_cast<int64_t>(m.n()) - 2);

  Model gap("monza", circle_line());
  Record lap = circle_lap(400, 1.0);
  for (int i = 100; i < 110; ++i) lap[i]["x"] = nullptr;
  lap[150] = "not a sample";
  gap.add_lap(points(lap));
  int64_t counted = 0;
  for (size_t i = 0; i < gap.n(); ++i) counted += gap.total(i);
  // 11 of 400 samples bridge no pass: about 11 * 3.14 m of the line stays uncounted.
  EXPECT_LT(counted, all - 15);
}

// ---- Edges -----------------------------------------------------------------------------------

TEST(TrackModel, NoPassesGiveTheUsualWidthNotSure) {
  // The whole table of usual widths, by lower-case key; any other track 12 m.
  const std::pair<const char*, double> widths[] = {{"nurburgring_24h", 9.0},
                                                   {"brands_hatch", 10.0},
                                                   {"oulton_park", 9.5},
                                                   {"donington", 10.0},
                                                   {"snetterton", 11.0},
                                                   {"zolder", 10.0},
                                                   {"mount_panorama", 9.0},
                                                   {"laguna_seca", 11.0},
                                                   {"kyalami", 12.0},
                                                   {"watkins_glen", 11.0},
                                                   {"monza", 14.0},
                                                   {"spa", 13.0},
                                                   {"silverstone", 14.0},
                                                   {"barcelona", 13.0},
                                                   {"paul_ricard", 14.0},
                                                   {"cota", 14.0},
                                                   {"nurburgring", 12.0},
                                                   {"imola", 12.0},
                                                   {"", 12.0}};
  for (const auto& [track, w] : widths) EXPECT_EQ(trk::usual_width(track), w) << track;
  for (const auto& [track, w] : std::vector<std::pair<std::string, double>>{
           {"monza", 14.0}, {"MONZA", 14.0}, {"nurburgring_24h", 9.0}, {"somewhere", 12.0}}) {
    Model m(track, circle_line());
    const auto e = m.edges();
    EXPECT_EQ(e->passes, 0.0) << track;
    EXPECT_EQ(e->sure, 0.0) << track;
    EXPECT_EQ(e->w, w) << track;
    EXPECT_EQ(e->s, std::string(m.n(), '0')) << track;
    for (size_t i = 0; i < m.n(); i += 37) {
      EXPECT_NEAR(offset_of(m.ref(), i, e->l[i]), -w / 2, 0.02) << track << " " << i;
      EXPECT_NEAR(offset_of(m.ref(), i, e->r[i]), w / 2, 0.02) << track << " " << i;
    }
  }
  Model m("monza", circle_line());
  const auto e = m.edges();
  const Record j = Record::parse(e->bytes);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"track", "ver", "step", "passes", "sure", "w",
                                                  "ref", "l", "r", "s"}));
  EXPECT_EQ(j.dump(), e->bytes);  // compact
  EXPECT_NE(e->bytes.find(R"("step":2.0,"passes":0.0,"sure":0.0,"w":14.0,)"), std::string::npos);
  EXPECT_EQ(m.edges(), e);  // cached until the next touch
  m.touch();
  EXPECT_NE(m.edges(), e);
  EXPECT_EQ(m.edges()->ver, 1);
}

TEST(TrackModel, EdgesFollowTheMainMassUpToAGapOfThreeMetres) {
  struct Cluster {
    int first, last, count;
  };
  struct Case {
    const char* name;
    std::vector<Cluster> clusters;
    double lo, hi;
  };
  const Cluster road{46, 74, 3};  // -7 .. +7 m
  const Case cases[] = {
      {"one run", {road}, -7.85, 7.85},
      {"a pit lane 7 weak bins away", {road, {82, 84, 3}}, -7.85, 7.85},
      {"6 weak bins join one run", {road, {81, 83, 3}}, -7.85, 12.35},
      {"the run with the larger sum", {road, {90, 120, 4}}, 14.15, 30.85},
      {"a tail under 1 % of the passes is weak", {{46, 74, 10}, {75, 80, 2}}, -7.85, 7.85},
  };
  for (const Case& c : cases) {
    Model m("somewhere", circle_line());
    for (size_t i = 0; i < m.n(); ++i)
      for (const Cluster& cl : c.clusters)
        for (int b = cl.first; b <= cl.last; ++b)
          for (int k = 0; k < cl.count; ++k)
            m.count_cell(static_cast<int64_t>(i), bin_offset(b), false);
    const auto e = m.edges();
    EXPECT_EQ(e->sure, 1.0) << c.name;
    for (size_t i = 0; i < m.n(); i += 53) {
      EXPECT_NEAR(offset_of(m.ref(), i, e->l[i]), c.lo, 0.02) << c.name << " " << i;
      EXPECT_NEAR(offset_of(m.ref(), i, e->r[i]), c.hi, 0.02) << c.name << " " << i;
    }
  }
}

TEST(TrackModel, FewPassesTakeInterpolatedEdgesAndTheUsualWidth) {
  Model m("monza", circle_line());
  // Wide passes at two points only; one pass (no edges of its own) elsewhere.
  for (int b = 40; b <= 80; ++b)
    for (int k = 0; k < 2; ++k) {
      m.count_cell(100, bin_offset(b), false);
      m.count_cell(200, bin_offset(b), false);
    }
  m.count_cell(150, 0.0, false);
  const auto e = m.edges();
  EXPECT_EQ(e->w, 14.0);  // too few points with 30 passes: the table's width
  // Everywhere the interpolated ±10.85 m, wider than the usual width, so kept.
  for (size_t i : {0ul, 100ul, 150ul, 250ul}) {
    EXPECT_NEAR(offset_of(m.ref(), i, e->l[i]), -10.85, 0.02) << i;
    EXPECT_NEAR(offset_of(m.ref(), i, e->r[i]), 10.85, 0.02) << i;
  }
  EXPECT_EQ(e->s[100], '1');  // 82 passes
  EXPECT_EQ(e->s[150], '0');  // one pass
}

// A point's width tells the usual one from 30 passes on: every point with 17.7 m between its
// edges (strong bins -8..+8 m, at most 5 weak bins apart) makes it 0.85 x 17.7, above the
// table's 14 m; one pass fewer everywhere leaves the table's.
TEST(TrackModel, PointsOfThirtyPassesSetTheUsualWidth) {
  const std::pair<int, double> cases[] = {{29, 14.0}, {30, 15.0}};
  for (const auto& [passes, w] : cases) {
    Model m("monza", circle_line());
    for (size_t i = 0; i < m.n(); ++i) {
      const auto at = static_cast<int64_t>(i);
      for (int b : {44, 50, 56, 64, 70, 76})
        for (int k = 0; k < 2; ++k) m.count_cell(at, bin_offset(b), false);
      for (int k = 12; k < passes; ++k) m.count_cell(at, 0.0, false);
      ASSERT_EQ(m.total(i), passes);
    }
    const auto e = m.edges();
    EXPECT_EQ(e->passes, passes) << passes;
    EXPECT_EQ(e->w, w) << passes;
    EXPECT_EQ(e->sure, 1.0) << passes;
    for (size_t i = 0; i < m.n(); i += 61) {
      EXPECT_NEAR(offset_of(m.ref(), i, e->l[i]), -8.85, 0.02) << passes << " " << i;
      EXPECT_NEAR(offset_of(m.ref(), i, e->r[i]), 8.85, 0.02) << passes << " " << i;
    }
  }
}

// ---- File ------------------------------------------------------------------------------------

TEST(TrackModel, DumpAndLoadRoundTripByteForByte) {
  Model m("monza", circle_line());
  m.add_lap(points(circle_lap(400, 1.5)));
  m.span(10, -15, 14, -15, true);
  for (int k = 0; k < 70000; ++k) m.count_cell(3, 2.0, false);
  m.see("20260101-000000_monza_x_RACE.json#2");
  m.see("ref:bmw_m4_gt3:100000:2026-01-01T10:00:00");
  const std::string bytes = m.dump_bytes();
  const Record obj = Record::parse(bytes);
  EXPECT_EQ(keys_of(obj), (std::vector<std::string>{"v", "track", "step", "bin", "span", "ref",
                                                    "hist", "pit", "seen"}));
  EXPECT_NE(bytes.find(R"({"v":1,"track":"monza","step":2.0,"bin":0.5,"span":30.0,"ref":[[)"),
            std::string::npos);
  EXPECT_EQ(obj["seen"][0], "20260101-000000_monza_x_RACE.json#2");  // sorted
  // hist: n x 121 little-endian u16, zlib, Base64.
  const auto packed = base::base64_decode(obj["hist"].get<std::string>());
  ASSERT_TRUE(packed);
  std::string raw(m.n() * trk::NB * 2, '\0');
  uLongf size = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                       reinterpret_cast<const Bytef*>(packed->data()), packed->size()),
            Z_OK);
  ASSERT_EQ(size, raw.size());
  EXPECT_EQ(static_cast<uint8_t>(raw[(3 * trk::NB + 64) * 2]), 0xff);
  EXPECT_EQ(static_cast<uint8_t>(raw[(3 * trk::NB + 64) * 2 + 1]), 0xff);

  auto back = Model::load(obj);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->dump_bytes(), bytes);
  EXPECT_EQ((*back)->ver(), 0);
  EXPECT_FALSE((*back)->dirty());
  EXPECT_TRUE((*back)->pit(11, 30));
  std::string want = m.edges()->bytes;  // the same edges, at the loaded model's ver
  want.replace(want.find(R"("ver":1,)"), 8, R"("ver":0,)");
  EXPECT_EQ((*back)->edges()->bytes, want);
}

// Regression for the line of 0, 1 or 2 points, which divided by zero: refused as no model.
TEST(TrackModel, LoadRefusesFilesThatDoNotFit) {
  Model m("monza", circle_line());
  const Record good = m.dump();
  auto tables = [](size_t points) {
    return std::make_pair(base::base64_encode(zlib_of(std::string(points * trk::NB * 2, '\0'))),
                          base::base64_encode(zlib_of(std::string(points * trk::NB, '\0'))));
  };
  auto with_line = [&](size_t points) {
    Record r = good;
    r["ref"] = Record::array();
    for (size_t i = 0; i < points; ++i) r["ref"].push_back({i * 2.0, (i % 2) * 1.0});
    std::tie(r["hist"], r["pit"]) = tables(points);
    return r;
  };
  enum Want { none, error };
  struct Case {
    const char* name;
    std::function<Record()> file;
    Want want;
  };
  const Case cases[] = {
      {"version 2",
       [&] {
         Record r = good;
         r["v"] = 2;
         return r;
       },
       none},
      {"step 1.0",
       [&] {
         Record r = good;
         r["step"] = 1.0;
         return r;
       },
       none},
      {"bin 1",
       [&] {
         Record r = good;
         r["bin"] = 1;
         return r;
       },
       none},
      {"span 20",
       [&] {
         Record r = good;
         r["span"] = 20.0;
         return r;
       },
       none},
      {"no points", [&] { return with_line(0); }, none},
      {"one point", [&] { return with_line(1); }, none},
      {"two points", [&] { return with_line(2); }, none},
      {"counters of another line",
       [&] {
         Record r = good;
         r["hist"] = tables(m.n() - 1).first;
         return r;
       },
       none},
      {"pit flags of another line",
       [&] {
         Record r = good;
         r["pit"] = tables(m.n() + 1).second;
         return r;
       },
       none},
      {"a point beyond the world",
       [&] {
         Record r = good;
         r["ref"][0] = {1e300, 0.0};
         return r;
       },
       none},
      {"a segment of 100 m",
       [&] {
         Record r = good;
         r["ref"][0] = {r["ref"][0][0].get<double>() + 100, 0.0};
         return r;
       },
       none},
      {"broken Base64",
       [&] {
         Record r = good;
         r["hist"] = "Zg";
         return r;
       },
       error},
      {"broken zlib",
       [&] {
         Record r = good;
         r["pit"] = base::base64_encode("not zlib");
         return r;
       },
       error},
      {"a truncated stream",
       [&] {
         Record r = good;
         const std::string z = zlib_of(std::string(m.n() * trk::NB, '\0'));
         r["pit"] = base::base64_encode(z.substr(0, z.size() - 5));
         return r;
       },
       error},
      {"counters of odd length",
       [&] {
         Record r = good;
         r["hist"] = base::base64_encode(zlib_of("abc"));
         return r;
       },
       error},
      {"no hist",
       [&] {
         Record r = good;
         r.erase("hist");
         return r;
       },
       error},
      {"a point that is no pair",
       [&] {
         Record r = good;
         r["ref"][3] = {1.0};
         return r;
       },
       error},
      {"a text as a point",
       [&] {
         Record r = good;
         r["ref"][3] = {"a", 1.0};
         return r;
       },
       error},
      {"a list", [&] { return Record::array(); }, error},
  };
  for (const Case& c : cases) {
    auto r = Model::load(c.file());
    if (c.want == error) {
      EXPECT_FALSE(r.ok()) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, nullptr) << c.name;
    }
  }
  // The fewest points a closed line needs load, and serve.
  auto three = Model::load(with_line(3));
  ASSERT_TRUE(three.ok() && *three);
  EXPECT_EQ((*three)->edges()->l.size(), 3u);
  EXPECT_TRUE((*three)->project(2, 0.5, 1.0));
  // Without seen: no keys.
  Record r = good;
  r.erase("seen");
  auto unseen = Model::load(r);
  ASSERT_TRUE(unseen.ok() && *unseen);
  EXPECT_TRUE((*unseen)->seen().empty());
}

// ---- Service ---------------------------------------------------------------------------------

namespace {

using overlay::telemetry::LapRecord;
using overlay::telemetry::LapSample;
using overlay::telemetry::Length;
using overlay::telemetry::TeleSession;

struct LapSpec {
  int n;
  Record ms;  // a number or null
  bool valid = true;
  bool pit = false;
  double inward = 0;
};

// A data folder with a recorder, references and the track maps over it.
struct Home {
  kvtest::TempDir dir;
  base::FakeClock clock;
  std::vector<std::string> lines;
  std::unique_ptr<overlay::telemetry::Recorder> rec;
  std::unique_ptr<overlay::reference::References> refs;
  std::unique_ptr<trk::TrackMaps> maps;

  Home() { restart(); }
  // A new process over the same folder.
  void restart() {
    maps.reset();
    rec = std::make_unique<overlay::telemetry::Recorder>(dir / "telemetry", base::no_log(), clock);
    refs =
        std::make_unique<overlay::reference::References>(dir / "references", base::no_log(), clock);
    maps = std::make_unique<trk::TrackMaps>(
        dir / "trackmaps", rec.get(), refs.get(),
        [this](const std::string& l) { lines.push_back(l); }, clock);
  }
  std::string session(const std::string& id, const std::vector<LapSpec>& laps,
                      const std::string& track = "monza") {
    Record list = Record::array();
    for (const LapSpec& l : laps)
      list.push_back({{"n", l.n},
                      {"ms", l.ms},
                      {"valid", l.valid},
                      {"pit", l.pit},
                      {"samples", circle_lap(400, l.inward)}});
    const Record file = {{"track", track},         {"car", "bmw_m4_gt3"},
                         {"session", "RACE"},      {"started", "2026-01-01T10:00:00"},
                         {"len", 2 * PI * R},      {"driver", "Иван"},
                         {"laps", std::move(list)}};
    EXPECT_TRUE(base::write_file_atomic(dir / "telemetry" / id, file.dump()));
    return id;
  }
  int64_t count_at(int bin) {
    auto m = maps->model_copy("monza");
    int64_t all = 0;
    for (size_t i = 0; m && i < m->n(); ++i) all += m->count(i, bin);
    return all;
  }
};

std::vector<LapSample> typed_lap(double inward = 0) {
  std::vector<LapSample> out;
  for (const Record& r : circle_lap(400, inward)) {
    LapSample s;
    s.t = r["t"].get<int64_t>();
    s.s = r["s"].get<double>();
    s.x = r["x"].get<double>();
    s.z = r["z"].get<double>();
    out.push_back(s);
  }
  return out;
}

// One live reading: the own car (id 7) and the other cars (id 101 ...) at lap fraction f,
// each with its offset inward.
struct Reading {
  overlay::shm::Graphics g{};
  overlay::shm::Static s{};
  explicit Reading(const std::u16string& track = u"monza") {
    for (size_t i = 0; i < track.size(); ++i) s.track[i] = track[i];
    g.playerCarID = 7;
  }
  void place(int slot, int id, double f, double inward) {
    const double a = 2 * PI * f;
    g.carID[slot] = id;
    g.carCoordinates[slot][0] = static_cast<float>((R - inward) * std::cos(a));
    g.carCoordinates[slot][2] = static_cast<float>((R - inward) * std::sin(a));
    g.activeCars = std::max(g.activeCars, slot + 1);
  }
};

}  // namespace

TEST(TrackMaps, SeenHoldsTheLapsWithinSevenPerCentOfTheBest) {
  Home h;
  const std::string id = h.session("20260101-100000_monza_bmw-m4-gt3_RACE.json",
                                   {{1, 100000, true, false, 0.0},
                                    {2, 106900, true, false, 1.0},
                                    {3, 107100, true, false, 2.0},
                                    {4, 90000, true, true, 3.0},    // in the pit lane
                                    {5, 95000, false, false, 4.0},  // not valid
                                    {6, nullptr, true, false, 5.0}});
  const auto e = h.maps->api("monza");
  ASSERT_TRUE(e);
  auto m = h.maps->model_copy("monza");
  EXPECT_EQ(m->seen(), (std::set<std::string>{id + "#1", id + "#2"}));
  EXPECT_GT(h.count_at(60), 600);
  EXPECT_GT(h.count_at(62), 600);
  for (int bin : {64, 66, 68, 70}) EXPECT_EQ(h.count_at(bin), 0) << bin;
  EXPECT_NEAR(e->passes, 2.0, 0.05);
  // Stored at once, with the same keys.
  const Record file = Record::parse(*base::read_file(h.dir / "trackmaps" / "monza.json"));
  EXPECT_EQ(file["seen"], Record::array({id + "#1", id + "#2"}));
  char km[16];
  std::snprintf(km, sizeof km, "%.2f", static_cast<double>(m->n()) * 2 / 1000);
  EXPECT_NE(std::find(h.lines.begin(), h.lines.end(),
                      std::string("Карта трассы monza: опорная линия ") + km + " км"),
            h.lines.end());
}

TEST(TrackMaps, NoLapIsCountedTwiceAcrossRestarts) {
  Home h;
  const std::string id =
      h.session("20260101-100000_monza_bmw-m4-gt3_RACE.json", {{1, 100000, true, false, 0.0}});
  // The best reference of the same lap, and an imported lap of another driver.
  Record ref = {{"car", "bmw_m4_gt3"},
                {"track", "Monza"},
                {"len", 0},
                {"name", "x"},
                {"ms", 101000},
                {"source", "import"},
                {"at", "2026-01-02T10:00:00"}};
  ref["samples"] = circle_lap(400, 3.0);
  ASSERT_TRUE(base::write_file_atomic(h.dir / "references" / "bmw_m4_gt3__monza.json", ref.dump()));
  ASSERT_TRUE(h.maps->api("monza"));
  const int64_t at60 = h.count_at(60), at66 = h.count_at(66);
  EXPECT_GT(at60, 600);
  EXPECT_GT(at66, 600);
  EXPECT_EQ(h.maps->model_copy("monza")->seen(),
            (std::set<std::string>{id + "#1", "ref:bmw_m4_gt3:101000:2026-01-02T10:00:00"}));
  ASSERT_TRUE(h.maps->api("monza"));
  EXPECT_EQ(h.count_at(60), at60);
  h.restart();
  ASSERT_TRUE(h.maps->api("monza"));
  EXPECT_EQ(h.count_at(60), at60);
  EXPECT_EQ(h.count_at(66), at66);
  // A reference deleted afterwards leaves its passes.
  fs::remove(h.dir / "references" / "bmw_m4_gt3__monza.json");
  ASSERT_TRUE(h.maps->api("monza"));
  EXPECT_EQ(h.count_at(66), at66);
}

// Regression: one bad sample made the lap fail halfway, its key was never recorded and every
// later request added the same partial pass again.
TEST(TrackMaps, ALapWithABadSampleIsSkippedOnceAndNeverCountedInPart) {
  struct Case {
    const char* name;
    std::function<void(Record&)> spoil;
  };
  const Case cases[] = {
      {"a text as x", [](Record& smp) { smp["x"] = "12.5"; }},
      {"a null s", [](Record& smp) { smp["s"] = nullptr; }},
      {"a list as z", [](Record& smp) { smp["z"] = Record::array({1}); }},
  };
  for (const Case& c : cases) {
    Home h;
    const std::string id =
        h.session("20260101-100000_monza_bmw-m4-gt3_RACE.json",
                  {{1, 100000, true, false, 0.0}, {2, 101000, true, false, 1.0}});
    // Spoil sample 200 of lap 2 in the file.
    const fs::path file = h.dir / "telemetry" / id;
    Record f = Record::parse(*base::read_file(file));
    c.spoil(f["laps"][1]["samples"][200]);
    ASSERT_TRUE(base::write_file_atomic(file, f.dump()));

    ASSERT_TRUE(h.maps->api("monza")) << c.name;
    EXPECT_EQ(h.maps->model_copy("monza")->seen(), (std::set<std::string>{id + "#1", id + "#2"}))
        << c.name;
    const int64_t at60 = h.count_at(60);
    EXPECT_GT(at60, 600) << c.name;
    EXPECT_EQ(h.count_at(62), 0) << c.name;
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(h.maps->api("monza"));
    h.restart();
    ASSERT_TRUE(h.maps->api("monza"));
    EXPECT_EQ(h.count_at(60), at60) << c.name;
    EXPECT_EQ(h.count_at(62), 0) << c.name;
  }
}

TEST(TrackMaps, OnlyInvalidLapsSeedTheLineButAddNoPasses) {
  Home h;
  h.session("20260101-100000_monza_bmw-m4-gt3_RACE.json",
            {{1, 101000, false, false, 2.0}, {2, 100000, false, false, 0.0}});
  const auto e = h.maps->api("monza");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->passes, 0.0);
  EXPECT_TRUE(h.maps->model_copy("monza")->seen().empty());
  // The line is the fastest lap's (on the line, not 2 m inside it).
  EXPECT_NEAR(e->ref[0][0], R, 0.1);
}

TEST(TrackMaps, LivePassesComeFromTheOtherCarsOnly) {
  Home h;
  // Before a model exists the other cars' positions are kept, then replayed into it.
  Reading r;
  const double step = 3.0 / (2 * PI * R);  // 30 m/s at ten readings a second
  double f = 0.01;
  for (int k = 0; k < 50; ++k, f += step) {
    r.place(0, 7, f + 0.1, 0.0);   // the own car: never counted live
    r.place(1, 101, f, 2.0);       // another car, 2 m inside
    r.g.carCoordinates[2][0] = 0;  // a slot without a position
    r.g.carID[2] = 102;
    r.g.activeCars = 3;
    h.maps->tick(r.g, &r.s);
    if (k == 0) h.maps->wait_threads();  // the first reading's look-up, done before the next
    h.clock.advance(0.1);
  }
  EXPECT_EQ(h.maps->buffered("monza"), 50u);
  const TeleSession session("monza", "bmw_m4_gt3", "RACE", "Иван", Length{0, false}, 0);
  LapRecord lap;
  lap.n = 1;
  lap.ms = 100000;
  lap.valid = false;  // a lap off the track still seeds the line
  lap.samples = typed_lap();
  h.maps->offer_lap(session, lap);
  EXPECT_EQ(h.maps->buffered("monza"), 0u);
  EXPECT_TRUE(fs::exists(h.dir / "trackmaps" / "monza.json"));
  const int64_t replayed = h.count_at(64);
  EXPECT_GT(replayed, 60);  // 49 steps of 3 m

  for (int k = 0; k < 50; ++k, f += step) {
    r.place(0, 7, f + 0.1, 0.0);
    r.place(1, 101, f, 2.0);
    h.maps->tick(r.g, &r.s);
    if (k == 1) h.maps->wait_threads();  // the first live store, on a thread of its own
    h.clock.advance(0.1);
  }
  EXPECT_GT(h.count_at(64), replayed + 60);
  EXPECT_EQ(h.count_at(60), 0);

  // The own car drives a pit lane 6 m outside; the other car following it there counts
  // nothing; too slow a reading (0.6 s) or one at 120 m/s adds no pass either.
  const int64_t before = h.count_at(48);
  r.g.isInPitLane = 1;
  for (int k = 0; k < 30; ++k, f += step) {
    r.place(0, 7, f, -6.0);
    r.place(1, 101, f - 0.02, 2.0);
    h.maps->tick(r.g, &r.s);
    h.clock.advance(0.1);
  }
  r.g.isInPitLane = 0;
  for (int k = 0; k < 30; ++k, f += step) {
    r.place(0, 7, f + 0.1, 0.0);
    r.place(1, 101, f - 30 * step, -6.0);  // now along the pit lane
    h.maps->tick(r.g, &r.s);
    h.clock.advance(0.1);
  }
  EXPECT_EQ(h.count_at(48), before);
  const int64_t at64 = h.count_at(64);
  r.place(1, 101, f, 2.0);
  h.maps->tick(r.g, &r.s);
  h.clock.advance(0.6);
  r.place(1, 101, f + step, 2.0);
  h.maps->tick(r.g, &r.s);
  h.clock.advance(0.1);
  r.place(1, 101, f + 6 * step, 2.0);  // 15 m in 0.1 s
  h.maps->tick(r.g, &r.s);
  EXPECT_EQ(h.count_at(64), at64);
}

// Regression: a torn or absurd shared-memory position reached the grid's integer conversion.
TEST(TrackMaps, TornPositionsAreNoPositions) {
  Home h;
  Reading r;
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(), 3e38f};
  for (float v : bad) {
    r.g.activeCars = 1;
    r.g.carID[0] = 101;
    r.g.carCoordinates[0][0] = v;
    r.g.carCoordinates[0][2] = 10;
    h.maps->tick(r.g, &r.s);
    h.clock.advance(0.1);
  }
  EXPECT_EQ(h.maps->buffered("monza"), 0u);
}

TEST(TrackMaps, TrackKeysAreServedAndStoredInLowerCase) {
  Home h;
  const TeleSession session("Monza", "bmw_m4_gt3", "RACE", "Иван", Length{0, false}, 0);
  LapRecord lap;
  lap.n = 1;
  lap.ms = 100000;
  lap.samples = typed_lap();
  h.maps->offer_lap(session, lap);
  EXPECT_TRUE(fs::exists(h.dir / "trackmaps" / "monza.json"));
  const std::string bytes = *base::read_file(h.dir / "trackmaps" / "monza.json");
  const std::string spa =
      std::string(bytes).replace(bytes.find(R"("track":"monza")"), 15, R"("track":"Spa")");
  ASSERT_TRUE(base::write_file_atomic(h.dir / "trackmaps" / "SPA.json", spa));
  h.restart();
  for (const char* key : {"MONZA", "monza", "Spa", "spa"}) {
    const auto e = h.maps->api(key);
    ASSERT_TRUE(e) << key;
    EXPECT_EQ(e->track, key[0] == 'S' || key[0] == 's' ? "spa" : "monza") << key;
  }
  for (const std::string& key : {std::string("-monza"), std::string(65, 'a'), std::string(""),
                                 std::string("mon za"), std::string("nowhere")})
    EXPECT_FALSE(h.maps->api(key)) << key;
  // Laps that can seed no line: a pit lap, a track key that is none.
  Home other;
  lap.pit = true;
  other.maps->offer_lap(session, lap);
  lap.pit = false;
  other.maps->offer_lap(TeleSession("../x", "c", "RACE", "", Length{0, false}, 0), lap);
  EXPECT_FALSE(fs::exists(other.dir / "trackmaps"));
}

// The absence of a model is remembered for the last ABSENT_TRACKS keys asked: a model file put
// there by other means stays unseen while its key is remembered, and is found once the key was
// the least recently asked and went out.
TEST(TrackMaps, AbsenceIsRememberedForTheLastKeysAsked) {
  Home h;
  const TeleSession session("Monza", "bmw_m4_gt3", "RACE", "Иван", Length{0, false}, 0);
  LapRecord lap;
  lap.n = 1;
  lap.ms = 100000;
  lap.samples = typed_lap();
  h.maps->offer_lap(session, lap);
  const std::string bytes = *base::read_file(h.dir / "trackmaps" / "monza.json");
  auto model_of = [&](const std::string& key) {
    return std::string(bytes).replace(bytes.find(R"("track":"monza")"), 15,
                                      R"("track":")" + key + R"(")");
  };
  EXPECT_FALSE(h.maps->api("spa"));
  EXPECT_FALSE(h.maps->api("imola"));
  ASSERT_TRUE(base::write_file_atomic(h.dir / "trackmaps" / "spa.json", model_of("spa")));
  ASSERT_TRUE(base::write_file_atomic(h.dir / "trackmaps" / "imola.json", model_of("imola")));
  EXPECT_FALSE(h.maps->api("spa"));  // remembered, and now the most recent
  for (std::size_t i = 0; i + 1 < trk::ABSENT_TRACKS; ++i)
    EXPECT_FALSE(h.maps->api("track" + std::to_string(i)));
  EXPECT_TRUE(h.maps->api("imola"));  // went out, found on disk
  EXPECT_FALSE(h.maps->api("spa"));   // still remembered
}
