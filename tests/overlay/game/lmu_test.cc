// The translation of LMU WebUI polls into the game records: the converters as tables of cases,
// and whole passes fed to a client (no network) whose handler records every call.
#include "overlay/game/lmu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "overlay/game/lmu_client.h"

namespace overlay {
namespace {

using J = Record;

// Every handler call as (name, record JSON).
class Recorder : public GameHandler {
 public:
  // Has no lock, unlike the handlers of the client tests: feed() makes its calls on the test's own
  // thread and has made them all when it returns.
  std::vector<std::pair<std::string, J>> calls;

  void on_connect(bool readonly, const std::string& game) override {
    calls.push_back({"on_connect", J::array({readonly, game})});
  }
  void on_disconnect() override { calls.push_back({"on_disconnect", nullptr}); }
  void on_realtime(const RealtimeUpdate& u) override {
    calls.push_back({"on_realtime", to_json(u)});
  }
  void on_entry_list(const std::vector<int>& cars) override {
    calls.push_back({"on_entry_list", cars});
  }
  void on_entry_car(const EntryListCar& e) override {
    calls.push_back({"on_entry_car", to_json(e)});
  }
  void on_car(const RealtimeCarUpdate& u) override { calls.push_back({"on_car", to_json(u)}); }
  void on_track(const TrackData& t) override { calls.push_back({"on_track", to_json(t)}); }
  void on_event(const BroadcastingEvent& e) override { calls.push_back({"on_event", to_json(e)}); }
  // Keeps the number of points and not the points themselves.
  void set_outline(const Outline& points) override {
    calls.push_back({"set_outline", J(static_cast<int>(points.size()))});
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [n, v] : calls) out.push_back(n);
    return out;
  }
  std::vector<J> of(const std::string& name) const {
    std::vector<J> out;
    for (const auto& [n, v] : calls)
      if (n == name) out.push_back(v);
    return out;
  }
  // Gives null when the call never came, so a test that reads fields from the result should first
  // make sure that it is an object.
  J last(const std::string& name) const {
    auto all = of(name);
    return all.empty() ? J() : all.back();
  }
};

// A running race 100 s in, of 3600. The values are chosen for their edges: 2147483647 laps means
// no lap limit, 20.5 and 31.5 are ties that round to the even 20 and 32, and 7004.4 m is twice the
// lapDistance in row().
J info(const std::string& session = "RACE1", double et = 100.0) {
  return J{{"trackName", "Spa"},    {"session", session},  {"currentEventTime", et},
           {"endEventTime", 3600},  {"gamePhase", 5},      {"maximumLaps", 2147483647},
           {"lapDistance", 7004.4}, {"ambientTemp", 20.5}, {"trackTemp", 31.5}};
}

// A car with just enough to be identified. It has no speed, lap times, penalties or pit state, so
// a test adds the fields it is about and knows where a value came from.
J row(int slot, int pos, const std::string& name = "Jean Pierre Dupont") {
  return J{{"slotID", slot},
           {"position", pos},
           {"driverName", name},
           {"carClass", "Hyper"},
           {"vehicleName", "Toyota GR010"},
           {"carNumber", "#07"},
           {"lapDistance", 3502.2}};
}

// The client keeps pointers or references to rec and clock, so both are declared before it and
// outlive it. It is never started; tests push passes in through feed() and move the time with
// clock.advance().
struct Fixture {
  base::FakeClock clock;
  Recorder rec;
  LmuClient lmu{"127.0.0.1", 6397, 5.0, &rec, base::no_log(), 2.0, clock};
};

TEST(LmuConvert, Tables) {
  // splits: cumulative sector times into one time per sector.
  using S = overlay::LapSplits;
  // The second sector is 65.2 - 30.5 = 34.7 s and the third 100.0 - 65.2 = 34.8 s. A 0 means no
  // time: without the first sector the second can't be worked out either, but the third still can.
  EXPECT_EQ(lmu::splits(30.5, 65.2, 100.0), (S{30500, 34700, 34800}));
  EXPECT_EQ(lmu::splits(0, 65.2, 100.0), (S{std::nullopt, std::nullopt, 34800}));
  EXPECT_EQ(lmu::splits(J(), J(), J()), (S{std::nullopt, std::nullopt, std::nullopt}));
  // A boolean is not taken for the number 1, and a negative time counts as none.
  EXPECT_EQ(lmu::ms(J(true)), std::nullopt);
  EXPECT_EQ(lmu::ms(J(-1.0)), std::nullopt);

  struct Cls {
    J raw;
    const char* cls;
  };
  // The search ignores case and blanks, and a fixed order of the classes decides when a text names
  // two, not their place in the text: "GTE-Hyper" is a Hypercar and "LMP3 LMP2" is LMP2. An empty
  // or absent class becomes "?", and an unknown one passes through unchanged.
  for (const auto& c : std::vector<Cls>{{"GT3", "LMGT3"},
                                        {"Hyper Car", "Hypercar"},
                                        {"", "?"},
                                        {J(), "?"},
                                        {"LMP2_ELMS", "LMP2"},
                                        {"Lmp 3", "LMP3"},
                                        {"GTE Pro", "GTE"},
                                        {"lmp2 gt3", "LMP2"},
                                        {"GTE-Hyper", "Hypercar"},
                                        {"LMP3 LMP2", "LMP2"},
                                        {"GTE LMP3", "LMP3"},
                                        {"GTE GT3", "LMGT3"},
                                        {"Formula X", "Formula X"}}) {
    EXPECT_EQ(lmu::car_class(c.raw), c.cls) << c.raw;
  }

  struct Brand {
    const char* text;
    const char* maker;
    const char* brand;
  };
  // The maker text comes before the car's own text: a Corvette whose maker says Ford is a Ford. A
  // maker without a known key is used as it stands. The car's text is searched when the maker is
  // empty, and without a match there the brand is empty.
  for (const auto& b : std::vector<Brand>{{"Corvette Z06", "Ford", "Ford"},
                                          {"Some Car", "Acme Motors", "Acme Motors"},
                                          {"Porsche 963 #6", "", "Porsche"},
                                          {"Nothing", "", ""},
                                          {"A424 LMDh", "", "Alpine"}}) {
    EXPECT_EQ(lmu::car_brand(b.text, b.maker), b.brand) << b.text;
  }
  // The table has no Ligier, so the name is built from brand and class and the vehicle name is
  // ignored. The vehicle name is used when the brand is empty, as in the Ginetta case.
  EXPECT_EQ(lmu::car_model("Ligier", "LMP2", "Ligier JS P217"), "Ligier LMP2");
  EXPECT_EQ(lmu::car_model("Ferrari", "Hypercar"), "Ferrari 499P");
  EXPECT_EQ(lmu::car_model("", "LMP3", "Ginetta G61"), "Ginetta G61");

  // Runs of blanks count as one. The first word is the first name and all the rest the last name;
  // a single word is a last name with no first name.
  EXPECT_EQ(lmu::split_name("  Jean   Pierre  Dupont "),
            (std::pair<std::string, std::string>{"Jean", "Pierre Dupont"}));
  EXPECT_EQ(lmu::split_name("Senna"), (std::pair<std::string, std::string>{"", "Senna"}));

  struct Num {
    J raw;
    std::optional<int> value;
    const char* text;
  };
  // The second argument, 5 here, is the number for a car that has none. "#" and blanks around the
  // digits are dropped, so "#07" is 7. A text such as "12A" gives no value and is kept as text, so
  // exactly one of the two is filled.
  for (const auto& n : std::vector<Num>{{"#07", 7, ""},
                                        {"12A", std::nullopt, "12A"},
                                        {J(), 5, ""},
                                        {" 3 ", 3, ""},
                                        {42, 42, ""}}) {
    auto got = lmu::number(n.raw, 5);
    EXPECT_EQ(got.value, n.value) << n.raw;
    EXPECT_EQ(got.text, n.text) << n.raw;
  }

  struct Loc {
    J row;
    const char* loc;
  };
  // The garage flag wins over the pit state, so EXITING in the stall is still "pit". A pit state
  // of ENTERING or EXITING wins over the pitting flag, and that flag decides when the state is
  // NONE or absent. REQUEST alone leaves the car on the track.
  for (const auto& l :
       std::vector<Loc>{{J{{"pitState", "NONE"}}, "track"},
                        {J::object(), "track"},
                        {J{{"pitState", ""}}, "track"},
                        {J{{"pitState", "REQUEST"}}, "track"},
                        {J{{"pitState", "SETUP"}}, "pit"},
                        {J{{"pitState", "EXITING"}, {"inGarageStall", true}}, "pit"},
                        {J{{"pitState", "ENTERING"}, {"pitting", false}}, "pitentry"},
                        {J{{"pitState", "EXITING"}, {"pitting", true}}, "pitexit"},
                        {J{{"pitState", "NONE"}, {"pitting", true}}, "pitentry"},
                        {J{{"inGarageStall", true}}, "pit"},
                        {J{{"pitState", "STOPPED"}}, "pit"},
                        {J{{"pitState", "ENTERING"}}, "pitentry"},
                        {J{{"pitState", "EXITING"}}, "pitexit"},
                        {J{{"pitting", true}}, "pitentry"}}) {
    EXPECT_EQ(lmu::location(l.row), l.loc) << l.row;
  }

  // Three points, of which one survives: type 1 is not part of the outline and a text is not a
  // coordinate. The pair is turned round, z first, so x 1 and z 2 become {2, 1}.
  J pts = J::array(
      {J{{"x", 1}, {"z", 2}}, J{{"x", 5}, {"z", 6}, {"type", 1}}, J{{"x", "a"}, {"z", 1}}});
  EXPECT_EQ(lmu::track_points(pts), (Outline{{2, 1}}));
  // An empty "waypoints" doesn't end the search; "points" is tried next.
  EXPECT_EQ(lmu::track_points(J{{"waypoints", J::array()}, {"points", pts}}), (Outline{{2, 1}}));
  EXPECT_TRUE(lmu::track_points(J("x")).empty());
}

// The cameras in the order of the game's active-camera index, with the kind and advance flag of
// their command.
TEST(LmuConvert, Cameras) {
  struct Row {
    const char* label;
    const char* kind;
    bool advance;
  };
  // The position in this list is the index the game reports, so the order is part of the contract:
  // index 2 must be "Капот". Two labels share SCV_COCKPIT and differ in the advance flag alone, so
  // kind by itself doesn't identify a camera.
  const std::vector<Row> want = {
      {"Бортовая", "SCV_COCKPIT", true},      {"Кокпит", "SCV_COCKPIT", false},
      {"Капот", "SCV_NOSECAM", false},        {"Свингман", "SCV_SWINGMAN", true},
      {"Трасса (ТВ)", "SCV_TRACKSIDE", true}, {"Зрители", "SCV_SPECTATOR", true},
  };
  // An ASSERT, because the loop indexes CAMERAS by the size of this list and must not run past its
  // end.
  ASSERT_EQ(lmu::CAMERAS.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_STREQ(lmu::CAMERAS[i].label, want[i].label) << i;
    EXPECT_STREQ(lmu::CAMERAS[i].kind, want[i].kind) << i;
    EXPECT_EQ(lmu::CAMERAS[i].advance, want[i].advance) << i;
    ASSERT_NE(lmu::camera(want[i].label), nullptr) << i;
    EXPECT_STREQ(lmu::camera(want[i].label)->kind, want[i].kind) << i;
  }
  // Labels are matched whole; the start of "Трасса (ТВ)" finds nothing.
  EXPECT_EQ(lmu::camera("Трасса"), nullptr);
  EXPECT_STREQ(lmu::TRACKSIDE_GROUP, "GROUP1");
  // The camera sets the track offers are the six labels, in this order.
  Fixture f;
  f.lmu.feed(info(), J::array({row(1, 1)}), std::nullopt);
  J cameras = J::object();
  for (const Row& r : want) cameras[r.label] = J::array({r.label});
  // Comparing the dumped texts makes the order in which the record writes its keys count too, not
  // just the contents.
  EXPECT_EQ(f.rec.last("on_track")["cameras"].dump(), cameras.dump());
}

// The brand keys in their search order: every key gives its brand, from the maker text or from
// the car's own texts, and of two keys in one text the earlier in the list wins.
TEST(LmuConvert, BrandOfEveryKey) {
  // The order of the rows matters as much as the pairs: the double loop below takes it as the
  // priority of the keys. A new key has to stand here in the same place as in the search.
  const std::vector<std::pair<std::string, std::string>> brands = {
      {"ferrari", "Ferrari"},
      {"499p", "Ferrari"},
      {"toyota", "Toyota"},
      {"gr010", "Toyota"},
      {"porsche", "Porsche"},
      {"963", "Porsche"},
      {"cadillac", "Cadillac"},
      {"peugeot", "Peugeot"},
      {"9x8", "Peugeot"},
      {"bmw", "BMW"},
      {"alpine", "Alpine"},
      {"a424", "Alpine"},
      {"lamborghini", "Lamborghini"},
      {"sc63", "Lamborghini"},
      {"isotta", "Isotta Fraschini"},
      {"glickenhaus", "Glickenhaus"},
      {"vanwall", "Vanwall"},
      {"aston", "Aston Martin"},
      {"valkyrie", "Aston Martin"},
      {"corvette", "Chevrolet"},
      {"chevrolet", "Chevrolet"},
      {"lexus", "Lexus"},
      {"mustang", "Ford"},
      {"ford", "Ford"},
      {"mclaren", "McLaren"},
      {"mercedes", "Mercedes-AMG"},
      {"amg", "Mercedes-AMG"},
      {"oreca", "Oreca"},
      {"ligier", "Ligier"},
      {"ginetta", "Ginetta"},
      {"duqueine", "Duqueine"},
      {"genesis", "Genesis"},
  };
  for (const auto& [key, brand] : brands) {
    std::string upper = key;
    // Upper case shows that the search ignores case. The cast to unsigned char is needed because
    // toupper is undefined for negative char values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lmu::car_brand("Car " + upper + " #1"), brand) << key;
    // A key inside the maker text gives the brand's proper name: "Maker GR010" becomes "Toyota"
    // and is not shown as written.
    EXPECT_EQ(lmu::car_brand("Car", "Maker " + upper), brand) << key;
  }
  // For each pair of keys, the one with lower priority is put first in the text: "toyota ferrari"
  // must still give Ferrari. That shows that the place in the list decides and not the place in
  // the text.
  for (std::size_t i = 0; i < brands.size(); ++i) {
    for (std::size_t j = i + 1; j < brands.size(); ++j) {
      // Two keys of one brand, such as "ferrari" and "499p", give the same answer in either order
      // and so prove nothing.
      if (brands[i].second == brands[j].second) continue;
      const std::string text = brands[j].first + " " + brands[i].first;
      EXPECT_EQ(lmu::car_brand(text), brands[i].second) << text;
    }
  }
}

// The model of every brand in every class: the table's name, else brand and class.
TEST(LmuConvert, ModelOfEveryBrandAndClass) {
  const std::vector<std::string> classes = {"Hypercar", "LMP2", "LMP3", "LMGT3", "GTE"};
  // brand, then the model in each class of `classes` ("" where the table has none).
  const std::vector<std::vector<std::string>> models = {
      {"Ferrari", "Ferrari 499P", "", "", "Ferrari 296 LMGT3", "Ferrari 488 GTE Evo"},
      {"Toyota", "Toyota GR010 Hybrid", "", "", "", ""},
      {"Porsche", "Porsche 963", "", "", "Porsche 911 GT3 R LMGT3", "Porsche 911 RSR-19"},
      {"Cadillac", "Cadillac V-Series.R", "", "", "", ""},
      {"Peugeot", "Peugeot 9X8", "", "", "", ""},
      {"BMW", "BMW M Hybrid V8", "", "", "BMW M4 LMGT3", ""},
      {"Alpine", "Alpine A424", "", "", "", ""},
      {"Lamborghini", "Lamborghini SC63", "", "", "Lamborghini Huracán LMGT3 Evo2", ""},
      {"Isotta Fraschini", "Isotta Fraschini Tipo6", "", "", "", ""},
      {"Glickenhaus", "Glickenhaus SCG 007", "", "", "", ""},
      {"Vanwall", "Vanwall Vandervell 680", "", "", "", ""},
      {"Aston Martin", "Aston Martin Valkyrie", "", "", "Aston Martin Vantage AMR LMGT3",
       "Aston Martin Vantage AMR"},
      {"Chevrolet", "", "", "", "Corvette Z06 LMGT3.R", "Corvette C8.R"},
      {"Lexus", "", "", "", "Lexus RC F LMGT3", ""},
      {"Ford", "", "", "", "Ford Mustang LMGT3", ""},
      {"McLaren", "", "", "", "McLaren 720S LMGT3 Evo", ""},
      {"Mercedes-AMG", "", "", "", "Mercedes-AMG LMGT3", ""},
      {"Oreca", "", "Oreca 07", "", "", ""},
      {"Ligier", "", "", "", "", ""},
      {"Genesis", "", "", "", "", ""},
  };
  for (const auto& m : models) {
    for (std::size_t c = 0; c < classes.size(); ++c) {
      // An empty cell stands for the fallback: Toyota in LMP2 must give "Toyota LMP2". "Vehicle X"
      // is passed along to show that the vehicle name isn't used once the brand is known.
      const std::string want = m[c + 1].empty() ? m[0] + " " + classes[c] : m[c + 1];
      EXPECT_EQ(lmu::car_model(m[0], classes[c], "Vehicle X"), want) << m[0] << " " << classes[c];
    }
  }
  EXPECT_EQ(lmu::car_model("", "LMP3", "Ginetta G61"), "Ginetta G61");
  // With neither brand nor vehicle name, the class alone is the name.
  EXPECT_EQ(lmu::car_model("", "LMP3"), "LMP3");
}

TEST(LmuFeed, FirstPassSendsTrackListEntryRealtimeAndCar) {
  Fixture f;
  J r = row(4, 1);
  // A velocity of 0 makes the client use the vector instead: the length of (3, 0, 4) is 5 m/s,
  // which is 18 km/h.
  r["carVelocity"] = J{{"velocity", 0}, {"x", 3}, {"y", 0}, {"z", 4}};
  r["carPosition"] = J{{"x", 10.0}, {"z", -20.0}};
  r["bestLapTime"] = 100.0;
  r["bestLapSectorTime1"] = 30.5;
  r["bestLapSectorTime2"] = 65.2;
  r["lapsCompleted"] = 3.9;
  r["qualification"] = 2;
  r["timeBehindLeader"] = -1.25;
  r["penalties"] = 1;
  r["finishStatus"] = 1;
  // Two entries that are no cars go along with the real one: a text, and an object whose slotID is
  // a boolean. Both must be dropped without spoiling the pass, so the entry list holds slot 4
  // alone.
  f.lmu.feed(info(), J::array({r, "not a row", J{{"slotID", true}}}), std::nullopt);

  // The order is a contract with the handler: the track, then which cars there are and who they
  // are, and after that the state of the session and of each car. An update thus never comes
  // before the entry it belongs to.
  EXPECT_EQ(f.rec.names(), (std::vector<std::string>{"on_track", "on_entry_list", "on_entry_car",
                                                     "on_realtime", "on_car"}));
  J track = f.rec.last("on_track");
  EXPECT_EQ(track["name"], "Spa");
  EXPECT_EQ(track["meters"], 7004);
  EXPECT_EQ(track["cameras"].size(), 6u);
  EXPECT_EQ(track["cameras"]["Капот"], J::array({"Капот"}));
  EXPECT_EQ(f.rec.last("on_entry_list"), J::array({4}));

  J e = f.rec.last("on_entry_car");
  EXPECT_EQ(e["number"], 7);
  EXPECT_EQ(e["model"], nullptr);
  EXPECT_EQ(e["cup"], nullptr);
  EXPECT_EQ(e["cls"], "Hypercar");
  EXPECT_EQ(e["brand"], "Toyota");
  EXPECT_EQ(e["carName"], "Toyota GR010 Hybrid");
  // The short name is the first three letters of the last name in capitals, and the last name here
  // starts with "Pierre".
  EXPECT_EQ(
      e["drivers"][0],
      (J{{"first", "Jean"}, {"last", "Pierre Dupont"}, {"short", "PIE"}, {"cat", ""}, {"nat", 0}}));

  J u = f.rec.last("on_realtime");
  EXPECT_EQ(u["event"], "Spa");
  EXPECT_EQ(u["session"], "RACE1#1");
  EXPECT_EQ(u["type"], 10);
  EXPECT_EQ(u["typeName"], "RACE");
  EXPECT_EQ(u["ambient"], 20);  // ties to even
  EXPECT_EQ(u["trackTemp"], 32);
  EXPECT_EQ(u["focused"], nullptr);
  EXPECT_EQ(u["timeOfDay"], nullptr);
  // The lap limit in info() is the largest int, which stands for no limit and is reported as null.
  EXPECT_EQ(u["lapsTotal"], nullptr);
  EXPECT_EQ(u["best"]["ms"], 100000);
  EXPECT_EQ(u["best"]["car"], 4);

  J c = f.rec.last("on_car");
  EXPECT_EQ(c["kmh"], 18);
  EXPECT_EQ(c["gear"], nullptr);
  // The axes are exchanged on the way: the record's x is the game's z, and its y is the game's x.
  // The outline points are turned round in the same manner, so cars and track match.
  EXPECT_EQ(c["x"], -20.0);
  EXPECT_EQ(c["y"], 10.0);
  // 3.9 completed laps count as 3: the fraction is cut off and not rounded.
  EXPECT_EQ(c["laps"], 3);
  // The car's 3502.2 m divided by the track's 7004.4 m.
  EXPECT_DOUBLE_EQ(c["spline"].get<double>(), 0.5);
  EXPECT_EQ(c["best"]["splits"], J::array({30500, 34700, 34800}));
  EXPECT_EQ(c["cur"]["type"], "in");  // finished
  EXPECT_EQ(c["fstat"], "FINISHED");
  // The game's -1.25 s becomes a positive gap.
  EXPECT_EQ(c["gapLeader"], 1.25);
  EXPECT_EQ(c["grid"], 2);
  EXPECT_EQ(c["lmu"], true);
  EXPECT_TRUE(f.rec.of("on_event").empty());  // the first pass only primes
}

// Every field read from a standings row, each alone with a value of its own, as the record
// field it becomes: a misspelt or swapped key reads as absent and shows here.
TEST(LmuFeed, EveryStandingsFieldReachesItsRecordField) {
  struct Case {
    const char* field;
    J patch;           // merged into the base row
    const char* call;  // on_car, on_entry_car or on_realtime
    const char* path;  // a JSON pointer into that record
    J want;
  };
  // Some wants are worked out and not copied: 50 m/s is 180 km/h, the second best split is 64.5 -
  // 31.25 = 33.25 s, and 1751.1 of 7004.4 m is 0.25 of the lap. A second sector needs the first
  // one in its patch, since the game's sector times run on from the start of the lap.
  const std::vector<Case> cases = {
      {"slotID", {{"slotID", 9}}, "on_car", "/idx", 9},
      {"position", {{"position", 3}}, "on_car", "/pos", 3},
      {"position", {{"position", 3}}, "on_car", "/trackPos", 3},
      {"carClass", {{"carClass", "GT3"}}, "on_entry_car", "/cls", "LMGT3"},
      {"driverName", {{"driverName", "Ann Bee"}}, "on_entry_car", "/drivers/0/last", "Bee"},
      {"vehicleName", {{"vehicleName", "Lexus RC F"}}, "on_entry_car", "/brand", "Lexus"},
      {"vehicleFilename", {{"vehicleFilename", "genesis_x"}}, "on_entry_car", "/brand", "Genesis"},
      {"fullTeamName", {{"fullTeamName", "Team K"}}, "on_entry_car", "/team", "Team K"},
      {"carNumber", {{"carNumber", "#51"}}, "on_entry_car", "/number", 51},
      {"pitState", {{"pitState", "EXITING"}}, "on_car", "/loc", "pitexit"},
      {"inGarageStall", {{"inGarageStall", true}}, "on_car", "/loc", "pit"},
      {"pitting", {{"pitting", true}}, "on_car", "/loc", "pitentry"},
      {"lapsCompleted", {{"lapsCompleted", 7}}, "on_car", "/laps", 7},
      {"finishStatus", {{"finishStatus", "FSTAT_DQ"}}, "on_car", "/fstat", "DQ"},
      {"carVelocity.velocity", {{"carVelocity", {{"velocity", 50}}}}, "on_car", "/kmh", 180},
      {"carVelocity.x", {{"carVelocity", {{"x", 5}}}}, "on_car", "/kmh", 18},
      {"carVelocity.y", {{"carVelocity", {{"y", 10}}}}, "on_car", "/kmh", 36},
      {"carVelocity.z", {{"carVelocity", {{"z", 15}}}}, "on_car", "/kmh", 54},
      {"carPosition.x", {{"carPosition", {{"x", 12.5}}}}, "on_car", "/y", 12.5},
      {"carPosition.z", {{"carPosition", {{"z", -7.5}}}}, "on_car", "/x", -7.5},
      {"qualification", {{"qualification", 6}}, "on_car", "/grid", 6},
      {"lapDistance", {{"lapDistance", 1751.1}}, "on_car", "/spline", 0.25},
      {"bestLapTime", {{"bestLapTime", 101.5}}, "on_car", "/best/ms", 101500},
      {"bestLapSectorTime1", {{"bestLapSectorTime1", 31.25}}, "on_car", "/best/splits/0", 31250},
      {"bestLapSectorTime2",
       {{"bestLapSectorTime1", 31.25}, {"bestLapSectorTime2", 64.5}},
       "on_car",
       "/best/splits/1",
       33250},
      {"lastLapTime", {{"lastLapTime", 102.75}}, "on_car", "/last/ms", 102750},
      {"lastSectorTime1", {{"lastSectorTime1", 32}}, "on_car", "/last/splits/0", 32000},
      {"lastSectorTime2",
       {{"lastSectorTime1", 32}, {"lastSectorTime2", 66}},
       "on_car",
       "/last/splits/1",
       34000},
      {"timeIntoLap", {{"timeIntoLap", 45.5}}, "on_car", "/cur/ms", 45500},
      {"currentSectorTime1", {{"currentSectorTime1", 28.5}}, "on_car", "/cur/splits/0", 28500},
      {"currentSectorTime2",
       {{"currentSectorTime1", 28.5}, {"currentSectorTime2", 60}},
       "on_car",
       "/cur/splits/1",
       31500},
      {"timeBehindLeader", {{"timeBehindLeader", -12.5}}, "on_car", "/gapLeader", 12.5},
      {"timeBehindNext", {{"timeBehindNext", 3.25}}, "on_car", "/gapNext", 3.25},
      {"lapsBehindLeader", {{"lapsBehindLeader", 3}}, "on_car", "/lapsLeader", 3},
      {"lapsBehindNext", {{"lapsBehindNext", 2}}, "on_car", "/lapsNext", 2},
      {"pitstops", {{"pitstops", 4}}, "on_car", "/pitstops", 4},
      {"penalties", {{"penalties", 5}}, "on_car", "/penalties", 5},
      {"hasFocus", {{"hasFocus", true}}, "on_realtime", "/focused", 4},
  };
  // As bare as a row can be, so that no other field supplies the value a case looks for. A vehicle
  // name here, for example, would already give a brand. Slot 4 is also what the hasFocus case
  // expects as the focused car.
  const J base = {{"slotID", 4}, {"driverName", "Jo"}};
  for (const auto& c : cases) {
    Fixture f;
    J r = base;
    // Merges at the top level only: a patch with carVelocity replaces the whole object and not one
    // component of it.
    r.update(c.patch);
    f.lmu.feed(info(), J::array({r}), std::nullopt);
    const J got = f.rec.last(c.call);
    ASSERT_TRUE(got.is_object()) << c.field << ": no " << c.call;
    // value() with a JSON pointer returns the null default when the path is absent, so a missing
    // field shows up as a failed comparison and not as an exception.
    EXPECT_EQ(got.value(J::json_pointer(c.path), J()), c.want) << c.field << " " << c.path;
    // Without the field the record holds something else: the value comes from the field.
    Fixture without;
    without.lmu.feed(info(), J::array({base}), std::nullopt);
    EXPECT_NE(without.rec.last(c.call).value(J::json_pointer(c.path), J()), c.want)
        << c.field << " " << c.path;
  }
}

// The sessionInfo fields the other tests leave alone, each with a value of its own.
TEST(LmuFeed, EverySessionInfoFieldReachesItsRecordField) {
  struct Case {
    const char* field;
    J value;
    const char* call;
    const char* path;
    J want;
  };
  // sessionEndTime holds the time left and not the end: 900 - 250.5 = 649.5 s, or 649500 ms. The
  // halves round to the even neighbour, so 5793.5 m gives 5794 while 18.5 and 26.5 degrees give 18
  // and 26.
  const std::vector<Case> cases = {
      {"trackName", "Monza", "on_track", "/name", "Monza"},
      {"trackName", "Monza", "on_realtime", "/event", "Monza"},
      {"lapDistance", 5793.5, "on_track", "/meters", 5794},
      {"session", "QUALIFY2", "on_realtime", "/session", "QUALIFY2#1"},
      {"currentEventTime", 250.5, "on_realtime", "/sessionTime", 250500.0},
      {"endEventTime", 900, "on_realtime", "/sessionEndTime", 649500.0},
      {"gamePhase", 8, "on_realtime", "/phaseName", "SESSION OVER"},
      {"maximumLaps", 30, "on_realtime", "/lapsTotal", 30},
      {"ambientTemp", 18.5, "on_realtime", "/ambient", 18},
      {"trackTemp", 26.5, "on_realtime", "/trackTemp", 26},
      {"darkCloud", 0.25, "on_realtime", "/clouds", 0.25},
      {"raining", 0.5, "on_realtime", "/rain", 0.5},
      {"averagePathWetness", 0.75, "on_realtime", "/wetness", 0.75},
  };
  const J base = {{"trackName", "Spa"}, {"session", "RACE1"}, {"currentEventTime", 250.5}};
  for (const auto& c : cases) {
    // A new client for each case, so that the pass is a first one: on_track is sent and the
    // session counter stands at 1.
    Fixture f;
    J i = base;
    i[c.field] = c.value;
    f.lmu.feed(i, J::array({row(1, 1)}), std::nullopt);
    const J got = f.rec.last(c.call);
    ASSERT_TRUE(got.is_object()) << c.field << ": no " << c.call;
    EXPECT_EQ(got.value(J::json_pointer(c.path), J()), c.want) << c.field << " " << c.path;
  }
}

TEST(LmuFeed, SessionKindsPhasesAndLimits) {
  struct Case {
    const char* session;
    J phase;
    J end;
    J laps;
    double et;
    int type;
    const char* type_name;
    int phase_id;
    const char* flag;
    double left_ms;
    J laps_total;
  };
  // Lap limits from 1 to 1499 count, and in races alone; such a race reports no time left. 0, 1500
  // and the largest int mean that the clock decides. Type 10 needs RACE with a plain number, so
  // "Race 2b" keeps its own name and type 0. With 0.5 ms to go the time left is 1 and not yet 0,
  // while an ended session or an end time of 0 gives 0.
  const std::vector<Case> cases = {
      {"RACE1", 5, 3600, 2147483647, 3599.9995, 10, "RACE", 5, "", 1.0, nullptr},
      {"RACE2", 5, 3600, 30, 100, 10, "RACE", 5, "", 0.0, 30},
      {"RACE3", 5, 3600, 1500, 100, 10, "RACE", 5, "", 3500000.0, nullptr},
      {"QUALIFY1", 6, 600, 0, 100, 4, "QUALIFYING", 5, "sc", 500000.0, nullptr},
      {"Hotlap", 7, 0, 0, 100, 0, "HOTLAP", 5, "red", 0.0, nullptr},
      {"PRACTICE2", J(), 600, 0, 100, 0, "PRACTICE", 5, "", 500000.0, nullptr},
      {"WARMUP1", 8, 600, 0, 100, 0, "WARMUP", 6, "", 0.0, nullptr},
      {"TESTDAY", 5, 600, 0, 100, 0, "TEST DAY", 5, "", 500000.0, nullptr},
      {"Qualify2", 5, 600, 30, 100, 4, "QUALIFYING", 5, "", 500000.0, nullptr},
      {"Race 2b", 5, 600, 0, 100, 0, "RACE 2B", 5, "", 500000.0, nullptr},
      {"", 5, 600, 0, 100, 0, "SESSION", 5, "", 500000.0, nullptr},
      {"RACE4", 5, 3600, 1499, 100, 10, "RACE", 5, "", 0.0, 1499},
      {"RACE5", 5, 3600, 1, 100, 10, "RACE", 5, "", 0.0, 1},
      {"RACE6", 5, 3600, 0, 100, 10, "RACE", 5, "", 3500000.0, nullptr},
      {"RACE7", 4, 3600, 0, 100, 10, "RACE", 4, "", 3500000.0, nullptr},
  };
  for (const auto& c : cases) {
    Fixture f;
    J i = info(c.session, c.et);
    i["gamePhase"] = c.phase;
    i["endEventTime"] = c.end;
    i["maximumLaps"] = c.laps;
    f.lmu.feed(i, J::array({row(1, 1)}), std::nullopt);
    J u = f.rec.last("on_realtime");
    EXPECT_EQ(u["type"], c.type) << c.session;
    EXPECT_EQ(u["typeName"], c.type_name) << c.session;
    EXPECT_EQ(u["phase"], c.phase_id) << c.session;
    EXPECT_EQ(u["flag"], c.flag) << c.session;
    // The time left comes from a subtraction of floating-point seconds, so it is compared with a
    // small tolerance.
    EXPECT_NEAR(u["sessionEndTime"].get<double>(), c.left_ms, 1e-3) << c.session;
    EXPECT_EQ(u["lapsTotal"], c.laps_total) << c.session;
  }
}

// Every game phase LMU reports, as the phase id, name and flag of the realtime update.
TEST(LmuFeed, PhaseOfEveryGamePhase) {
  struct Case {
    J game_phase;
    int phase;
    const char* name;
    const char* flag;
  };
  // 6 and 7 are a running session with a flag, not phases of their own. Numbers outside the known
  // range, a null and the text "6" all fall back to a running session without a flag, whereas 6.7
  // is a number and is cut to 6.
  const std::vector<Case> cases = {
      {0, 4, "PRE-SESSION", ""},   {1, 2, "PRE-FORMATION", ""}, {2, 2, "PRE-FORMATION", ""},
      {3, 3, "FORMATION LAP", ""}, {4, 4, "STARTING", ""},      {5, 5, "SESSION", ""},
      {6, 5, "SESSION", "sc"},     {7, 5, "SESSION", "red"},    {8, 6, "SESSION OVER", ""},
      {9, 5, "SESSION", ""},       {10, 5, "SESSION", ""},      {-1, 5, "SESSION", ""},
      {J(), 5, "SESSION", ""},     {"6", 5, "SESSION", ""},     {6.7, 5, "SESSION", "sc"},
  };
  for (const auto& c : cases) {
    Fixture f;
    J i = info();
    i["gamePhase"] = c.game_phase;
    f.lmu.feed(i, J::array({row(1, 1)}), std::nullopt);
    J u = f.rec.last("on_realtime");
    EXPECT_EQ(u["phase"], c.phase) << c.game_phase;
    EXPECT_EQ(u["phaseName"], c.name) << c.game_phase;
    EXPECT_EQ(u["flag"], c.flag) << c.game_phase;
  }
}

TEST(LmuFeed, FinishStatusOfEveryCode) {
  // The game's code is accepted as a number or as its FSTAT_ name. The text "1" and the boolean
  // true are neither, and must not be read as the number 1.
  const std::vector<std::pair<J, const char*>> cases = {
      {"FSTAT_FINISHED", "FINISHED"},
      {1, "FINISHED"},
      {"FSTAT_DNF", "DNF"},
      {2, "DNF"},
      {"FSTAT_DQ", "DQ"},
      {3, "DQ"},
      {0, ""},
      {4, ""},
      {"FSTAT_NONE", ""},
      {"1", ""},
      {true, ""},
      {J(), ""},
  };
  // One client for all cases on purpose: the status is read afresh in each pass, so a car that was
  // DQ one pass before has an empty status again when the code is 0.
  Fixture f;
  for (const auto& [given, want] : cases) {
    J r = row(1, 1);
    r["finishStatus"] = given;
    f.lmu.feed(info(), J::array({r}), std::nullopt);
    J car = f.rec.last("on_car");
    EXPECT_EQ(car["fstat"], want) << given;
    // A finished car's lap under way is an in-lap.
    EXPECT_EQ(car["cur"]["type"], *want ? "in" : "lap") << given;
  }
}

// The start and the flag at the end, by the phase of the pass before.
TEST(LmuFeed, GreenAndOverFollowThePhaseBefore) {
  struct Case {
    const char* session;
    J before;
    int now;
    const char* event;  // "" for none
  };
  // "green" needs a race and a known phase before the start, such as 0, 2 or 4, followed by 5;
  // going back to 5 from 6 is the end of a safety car and no start. "over" comes in any kind of
  // session on the change to 8, even when the phase before was unknown, and isn't repeated while 8
  // stays.
  const std::vector<Case> cases = {
      {"RACE1", 0, 5, "green"},      {"RACE1", 4, 5, "green"},   {"RACE1", 5, 5, ""},
      {"RACE1", 6, 5, ""},           {"RACE1", J(), 5, ""},      {"RACE1", 3, 4, ""},
      {"QUALIFY1", 4, 5, ""},        {"QUALIFY1", 5, 8, "over"}, {"RACE1", 7, 8, "over"},
      {"PRACTICE1", J(), 8, "over"}, {"RACE1", 8, 8, ""},        {"RACE1", 2, 5, "green"},
  };
  for (const auto& c : cases) {
    Fixture f;
    J i = info(c.session);
    i["gamePhase"] = c.before;
    // The first pass just sets the phase to compare with and sends no event. The single event
    // expected below must therefore come from the second pass.
    f.lmu.feed(i, J::array({row(1, 1)}), std::nullopt);
    i["gamePhase"] = c.now;
    f.lmu.feed(i, J::array({row(1, 1)}), std::nullopt);
    const auto events = f.rec.of("on_event");
    const std::string what =
        std::string(c.session) + " " + c.before.dump() + " to " + std::to_string(c.now);
    if (!*c.event) {
      EXPECT_TRUE(events.empty()) << what;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << what;
    EXPECT_EQ(events[0]["type"], c.event) << what;
  }
}

// The replay guess from the event time against the clock: more than 4 s behind the live
// reference is a replay; the reference slides back 0.01 s a second; a lag that runs with the
// clock (within 1 s) for 60 s is the new live time.
TEST(LmuFeed, ReplayIsGuessedFromTheEventTimeFallingBehind) {
  struct Step {
    double advance;  // clock seconds before the pass
    double et;       // event time of the pass
    bool replay;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the cases with 100 s, the clock alone would put the live time at 1100 and the slide brings
  // it to 1099: 1095.5 is then 3.5 s behind and live, 1094.5 is 4.5 s behind and a replay. Exactly
  // 4 s is still live.
  const std::vector<Case> cases = {
      {"first pass", {{0, 500, false}}},
      {"3.5 s behind", {{0, 1000, false}, {0, 996.5, false}}},
      {"4 s behind", {{0, 1000, false}, {0, 996, false}}},
      {"4.5 s behind", {{0, 1000, false}, {0, 995.5, true}}},
      {"running with the clock", {{0, 1000, false}, {30, 1030, false}, {30, 1060, false}}},
      {"4.5 s behind after the reference slid back 1 s", {{0, 1000, false}, {100, 1095.5, false}}},
      {"5.5 s behind after the reference slid back 1 s", {{0, 1000, false}, {100, 1094.5, true}}},
      {"standing still for 5 s", {{0, 1000, false}, {5, 1000, true}}},
      {"steady lag for 59.5 s", {{0, 1000, false}, {0, 990, true}, {59.5, 1049.5, true}}},
      {"steady lag for 60 s is live",
       {{0, 1000, false}, {0, 990, true}, {60, 1050, false}, {1, 1051, false}}},
      {"a drift of 1 s keeps the lag steady",
       {{0, 1000, false}, {0, 990, true}, {30, 1019, true}, {30, 1049, false}}},
      {"a drift of 1.5 s starts the lag anew",
       {{0, 1000, false}, {0, 990, true}, {30, 1018.5, true}, {30, 1048.5, true}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Off unless a caller turns it on, as the second client at the end of the test shows: an event
    // time 10 s back is no replay there.
    f.lmu.detect_replay = true;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      f.clock.advance(c.steps[i].advance);
      f.lmu.feed(info("RACE1", c.steps[i].et), J::array({row(1, 1)}), std::nullopt);
      EXPECT_EQ(f.rec.last("on_realtime")["replay"], c.steps[i].replay) << c.name << ", pass " << i;
    }
  }
  Fixture off;  // the server's client does not guess
  off.lmu.feed(info("RACE1", 1000), J::array({row(1, 1)}), std::nullopt);
  off.lmu.feed(info("RACE1", 990), J::array({row(1, 1)}), std::nullopt);
  EXPECT_EQ(off.rec.last("on_realtime")["replay"], false);
}

TEST(LmuFeed, TemperaturesAreNullOnlyWhenTheSessionLeavesThemOut) {
  // A field that is present but null or not a number gives 0, while a field that is left out gives
  // null. 20.5 and 21.5 go to the even 20 and 22.
  const std::vector<std::pair<J, J>> cases = {
      {J(20.5), J(20)}, {J(21.5), J(22)}, {J(nullptr), J(0)}, {J("warm"), J(0)}};
  for (const auto& [given, want] : cases) {
    Fixture f;
    J i = info();
    i["ambientTemp"] = given;
    // Taken out and not set to null, since the two have different results.
    i.erase("trackTemp");
    f.lmu.feed(i, J::array({row(1, 1)}), std::nullopt);
    J u = f.rec.last("on_realtime");
    EXPECT_EQ(u["ambient"], want) << given.dump();
    EXPECT_EQ(u["trackTemp"], nullptr) << given.dump();
  }
}

TEST(LmuFeed, SessionCounterFollowsNamesAndClockRollbacks) {
  Fixture f;
  // All calls go to one client, so each expectation depends on the name and event time of the call
  // before it. Reordering the lines below changes their meaning.
  auto session = [&](const std::string& name, double et) {
    f.lmu.feed(info(name, et), J::array({row(1, 1)}), std::nullopt);
    return f.rec.last("on_realtime")["session"].get<std::string>();
  };
  EXPECT_EQ(session("RACE1", 1500), "RACE1#1");
  EXPECT_EQ(session("RACE1", 600), "RACE1#1");  // back by 900 s, but not below 120 s
  EXPECT_EQ(session("RACE1", 30), "RACE1#2");   // back near the start: a new run
  // The counter belongs to the client and not to the name: the qualifying after RACE1#2 is number
  // 3, not 1. A new name raises it whatever the event time.
  EXPECT_EQ(session("QUALIFY1", 40), "QUALIFY1#3");
  EXPECT_EQ(f.rec.last("on_realtime")["type"], 4);
  EXPECT_EQ(session("QUALIFY1", 100), "QUALIFY1#3");
  EXPECT_EQ(session("QUALIFY1", 95), "QUALIFY1#3");    // back by 5 s: not more than 5
  EXPECT_EQ(session("QUALIFY1", 89.5), "QUALIFY1#4");  // back by 5.5 s below 120 s
  EXPECT_EQ(session("QUALIFY1", 1500), "QUALIFY1#4");
  EXPECT_EQ(session("QUALIFY1", 120), "QUALIFY1#4");  // not below 120 s
  EXPECT_EQ(session("QUALIFY1", 1500), "QUALIFY1#4");
  EXPECT_EQ(session("QUALIFY1", 119.5), "QUALIFY1#5");
}

TEST(LmuFeed, CrewsCarsThatVanishAndEntryResends) {
  Fixture f;
  // Clears the recorder first, so that each check sees the calls of this pass alone while the
  // client keeps its memory of the earlier ones.
  auto pass = [&](J rows) {
    f.rec.calls.clear();
    f.lmu.feed(info(), rows, std::nullopt);
  };
  pass(J::array({row(1, 1, "Anna Berg"), row(2, 2, "Ivan Petrov")}));
  // A swap, then the first driver back: indices 0, 1, 0; two drivers from the swap on.
  pass(J::array({row(1, 1, "Otto Kern"), row(2, 2, "Ivan Petrov")}));
  // Car 2 kept its driver, so the single entry sent is the one for car 1.
  ASSERT_EQ(f.rec.of("on_entry_car").size(), 1u);
  EXPECT_EQ(f.rec.last("on_entry_car")["driverIdx"], 1);
  EXPECT_EQ(f.rec.of("on_car")[0]["driverCount"], 2);
  // Anna Berg is found in the crew the car already has and gets index 0 back. The crew doesn't
  // grow to three.
  pass(J::array({row(1, 1, "Anna Berg"), row(2, 2, "Ivan Petrov")}));
  EXPECT_EQ(f.rec.last("on_entry_car")["driverIdx"], 0);
  EXPECT_EQ(f.rec.of("on_car")[0]["driverIdx"], 0);
  pass(J::array({row(1, 1, "Anna Berg"), row(2, 2, "Ivan Petrov")}));
  EXPECT_TRUE(f.rec.of("on_entry_car").empty());  // unchanged: never sent twice

  // Car 2 misses a pass: still listed, no update.
  f.clock.advance(1.0);
  pass(J::array({row(1, 1, "Anna Berg")}));
  EXPECT_TRUE(f.rec.of("on_entry_list").empty());
  EXPECT_EQ(f.rec.of("on_car").size(), 1u);
  // Gone for 3 s: the list goes without it; back, it is sent afresh.
  f.clock.advance(1.9);
  pass(J::array({row(1, 1, "Anna Berg")}));
  EXPECT_TRUE(f.rec.of("on_entry_list").empty()) << "gone for 2.9 s";
  // Brings the time since car 2 was last seen to 1.0 + 1.9 + 0.1 = 3.0 s, which is where it is
  // dropped from the list.
  f.clock.advance(0.1);
  pass(J::array({row(1, 1, "Anna Berg")}));
  EXPECT_EQ(f.rec.last("on_entry_list"), J::array({1}));
  pass(J::array({row(1, 1, "Otto Kern"), row(2, 2, "Ivan Petrov")}));
  EXPECT_EQ(f.rec.last("on_entry_list"), J::array({1, 2}));
  // Two entries for two reasons: car 1 has changed its driver again, and car 2 is new to the list
  // after it was dropped.
  EXPECT_EQ(f.rec.of("on_entry_car").size(), 2u);
  // The last entry is car 2's, and its crew has one driver: the return adds no second Ivan Petrov.
  EXPECT_EQ(f.rec.last("on_entry_car")["drivers"].size(), 1u);
}

// A change of any text an entry is made of sends it again, once, when the entry changed with
// it; the same letters split differently between two texts make another entry.
TEST(LmuFeed, EntryResentOnceForEachChangedText) {
  Fixture f;
  J r = row(1, 1);
  r["vehicleName"] = "Prototype";
  r["vehicleFilename"] = "proto_7";
  r["fullTeamName"] = "A";
  // Feeds one pass and returns the entries it sent, so an empty result means the client saw no
  // change.
  auto sent = [&](const J& car) {
    f.rec.calls.clear();
    f.lmu.feed(info(), J::array({car}), std::nullopt);
    return f.rec.of("on_entry_car");
  };
  ASSERT_EQ(sent(r).size(), 1u);
  struct Change {
    const char* key;
    J value;
    const char* field;  // of the entry
    J shown;            // null: the entry is the same and is not sent
  };
  // The changes pile up in r, so the order matters. The file name "porsche_963" gives the brand
  // because "Prototype" names none, and the later "Toyota GR010" then takes over. By the time the
  // file name becomes "c", the brand is already Toyota's and nothing is sent. The number 8 is the
  // same as "#08", and without a number the car gets its slot, 1.
  for (const auto& c : std::vector<Change>{{"carClass", "GT3", "cls", "LMGT3"},
                                           {"vehicleFilename", "porsche_963", "brand", "Porsche"},
                                           {"vehicleName", "Toyota GR010", "brand", "Toyota"},
                                           {"fullTeamName", "B", "team", "B"},
                                           {"carNumber", "#08", "number", 8},
                                           {"carNumber", 8, "number", J()},
                                           {"carNumber", J(), "number", 1},
                                           {"carClass", "Formula X", "cls", "Formula X"},
                                           {"vehicleFilename", "c", "brand", J()},
                                           {"vehicleName", "Ab", "carName", "Ab"}}) {
    r[c.key] = c.value;
    const auto got = sent(r);
    if (c.shown.is_null()) {
      EXPECT_TRUE(got.empty()) << c.key << " " << c.value;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.key << " " << c.value;
    EXPECT_EQ(got[0][c.field], c.shown) << c.key;
    // The same row once more sends nothing, so the client has remembered the entry as it is after
    // the change.
    EXPECT_TRUE(sent(r).empty()) << c.key << " " << c.value;
  }
  // "Ab" with "c" and "A" with "bc" read the same when joined. A comparison of the joined texts
  // would find no change here and would not send the entry.
  r["vehicleName"] = "A";
  r["vehicleFilename"] = "bc";
  const auto got = sent(r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["carName"], "A");
}

TEST(LmuFeed, DerivedEvents) {
  Fixture f;
  // The session, the event time of 100 s and the car stay fixed, so the events come from the
  // phase, the penalties and the best lap alone, each compared with the pass before.
  auto pass = [&](int gp, int pen, J best) {
    f.rec.calls.clear();
    J i = info();
    i["gamePhase"] = gp;
    J a = row(1, 1);
    a["penalties"] = pen;
    a["bestLapTime"] = best;
    f.lmu.feed(i, J::array({a}), std::nullopt);
    return f.rec.of("on_event");
  };
  EXPECT_TRUE(pass(4, 0, 101.0).empty());  // primes: the best lap already there is no news
  auto ev = pass(5, 2, 100.5);
  // Three changes in one pass come in a fixed order: best lap, penalty, phase. timeMs differs in
  // meaning between them: it is the lap time for the best lap, the event time of 100 s for the
  // penalty, and 0 for the start, which also has no car and so carries -1.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], (J{{"type", "best_session"}, {"msg", ""}, {"timeMs", 100500}, {"car", 1}}));
  EXPECT_EQ(
      ev[1],
      (J{{"type", "penalty"}, {"msg", "Penalty (2 to serve)"}, {"timeMs", 100000}, {"car", 1}}));
  EXPECT_EQ(ev[2], (J{{"type", "green"}, {"msg", "Race start"}, {"timeMs", 0}, {"car", -1}}));
  // Penalties and best lap are as before, so the end of the session is the one event left.
  ev = pass(8, 2, 100.5);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["type"], "over");
  EXPECT_EQ(ev[0]["msg"], "Checkered flag");
  // The phase stays at 8, so the penalty comes first and the end isn't announced again. The text
  // gives the new total to serve and not the number added.
  EXPECT_EQ(pass(8, 3, 100.5)[0]["msg"], "Penalty (3 to serve)");
}

// The holder of the session best misses a pass: the best stays his, and his return is no news.
TEST(LmuFeed, SessionBestIsARunningMinimum) {
  Fixture f;
  J a = row(1, 1), b = row(2, 2);
  a["bestLapTime"] = 90.0;
  b["bestLapTime"] = 91.0;
  f.lmu.feed(info(), J::array({a, b}), std::nullopt);
  // Car 1 is absent. If the best were taken from the rows of this pass, it would go to car 2 with
  // 91.0 and then return to car 1 as a false record in the next pass.
  f.lmu.feed(info(), J::array({b}), std::nullopt);
  EXPECT_EQ(f.rec.last("on_realtime")["best"]["car"], 1);
  f.lmu.feed(info(), J::array({a, b}), std::nullopt);
  EXPECT_TRUE(f.rec.of("on_event").empty());
  // An improvement below the kept 90.0 is what it takes for an event.
  a["bestLapTime"] = 89.0;
  f.lmu.feed(info(), J::array({a, b}), std::nullopt);
  ASSERT_EQ(f.rec.of("on_event").size(), 1u);
  EXPECT_EQ(f.rec.last("on_event")["timeMs"], 89000);
}

TEST(LmuFeed, FocusFromTheGameTheRowsAndCommands) {
  Fixture f;
  J a = row(3, 1), b = row(7, 2), c = row(9, 3);
  // Marks slot 9 in the rows while the game's own focus answer names other cars, so each result
  // shows which source was used.
  c["hasFocus"] = true;
  auto focused = [&](std::optional<int> focus) {
    f.lmu.feed(info(), J::array({a, b, c}), focus);
    return f.rec.last("on_realtime")["focused"];
  };
  EXPECT_EQ(focused(7), 7);
  EXPECT_EQ(focused(std::nullopt), 7);  // no answer this pass: no news
  EXPECT_EQ(focused(-1), 9);            // none: the row that has the focus
  // The client isn't running, so nothing is sent here; the command is accepted and shown at once
  // in the passes that follow.
  ASSERT_TRUE(f.lmu.set_focus(3, "", "Капот"));
  EXPECT_EQ(focused(7), 3);  // commanded less than 2 s ago
  EXPECT_EQ(f.rec.last("on_realtime")["cam"], "Капот");
  // Past the 2 s during which a command outweighs the game's answer. The game still says 7, so the
  // focus returns there.
  f.clock.advance(2.1);
  EXPECT_EQ(focused(7), 7);
}

TEST(LmuFeed, ResyncSendsTrackListAndEntriesAgain) {
  Fixture f;
  f.lmu.feed(info(), J::array({row(1, 1)}), std::nullopt);
  f.rec.calls.clear();
  f.lmu.feed(info(), J::array({row(1, 1)}), std::nullopt);
  // An unchanged second pass sends the live state alone. This is the baseline that shows what
  // resync() adds.
  EXPECT_EQ(f.rec.names(), (std::vector<std::string>{"on_realtime", "on_car"}));
  // Makes the client forget what it has sent. The records go out with the next pass, in the same
  // order as in a first one.
  f.lmu.resync();
  f.rec.calls.clear();
  f.lmu.feed(info(), J::array({row(1, 1)}), std::nullopt);
  EXPECT_EQ(f.rec.names(), (std::vector<std::string>{"on_track", "on_entry_list", "on_entry_car",
                                                     "on_realtime", "on_car"}));
}

// The game gives m/s; the records carry km/h, rounded, whatever the direction.
TEST(LmuFeed, SpeedIsMetresPerSecondInKmh) {
  struct Case {
    const char* name;
    J vel;
    int kmh;
  };
  // The factor is 3.6: 27.3 m/s is 98.28 and gives 98, while 33.5 is 120.6 and gives 121. A
  // negative speed loses its sign, and with a velocity of 0 the vector (30, 0, 40) has the length
  // 50 m/s.
  const std::vector<Case> cases = {
      {"50 m/s", J{{"velocity", 50.0}}, 180},
      {"a fraction rounds down", J{{"velocity", 27.3}}, 98},  // 98.28
      {"a fraction rounds up", J{{"velocity", 33.5}}, 121},   // 120.6
      {"backwards", J{{"velocity", -12.5}}, 45},
      {"the vector when velocity is 0", J{{"velocity", 0}, {"x", 30}, {"y", 0}, {"z", 40}}, 180},
      {"none", J::object(), 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    J r = row(1, 1);
    r["carVelocity"] = c.vel;
    f.lmu.feed(info(), J::array({r}), std::nullopt);
    EXPECT_EQ(f.rec.last("on_car")["kmh"], c.kmh) << c.name;
  }
}

// A WebUI that answers 300,000 minimal rows: a pass holds the first MAX_CARS of them (a grid
// larger than any real one), and a second pass sends nothing again.
TEST(LmuFeed, RowsAreCappedAtTheCarsAGridHolds) {
  J rows = J::array();
  for (int i = 0; i < 300000; ++i) rows.push_back(J{{"slotID", i}});
  // A slot used twice and a negative slot follow at the end, behind far more rows than the cap
  // lets in.
  rows.push_back(J{{"slotID", 5}});
  rows.push_back(J{{"slotID", -1}});
  // Used without a client: LmuFeed holds what is remembered between passes, and FeedContext brings
  // in what comes from outside, such as the time, the stop flag and the maker lookup. The results
  // come back as a FeedPass instead of handler calls.
  lmu::LmuFeed feed;
  const lmu::FeedContext ctx;
  lmu::FeedPass pass = feed.translate(info(), rows, std::nullopt, ctx);
  ASSERT_TRUE(pass.realtime);
  EXPECT_EQ(pass.cars.size(), lmu::MAX_CARS);
  ASSERT_TRUE(pass.entry_list);
  EXPECT_EQ(pass.entry_list->size(), lmu::MAX_CARS);
  EXPECT_EQ(pass.entries.size(), lmu::MAX_CARS);
  EXPECT_EQ(pass.cars.front().idx, 0);
  // The cars are taken in the order of the rows, so with slots counted from 0 the last one is
  // MAX_CARS - 1.
  EXPECT_EQ(pass.cars.back().idx, static_cast<int>(lmu::MAX_CARS) - 1);

  // The same rows again: cut in the same place, they give the same grid, so neither the list nor
  // any entry is due. A cap that chose other cars each time would send entries on every pass.
  pass = feed.translate(info(), rows, std::nullopt, ctx);
  EXPECT_FALSE(pass.entry_list);
  EXPECT_TRUE(pass.entries.empty());
  EXPECT_EQ(pass.cars.size(), lmu::MAX_CARS);
}

// Cars still listed after they vanished count in the same bound: a WebUI that answers a new
// grid every pass keeps the list at MAX_CARS, the cars of this pass first, then the vanished
// ones seen last.
TEST(LmuFeed, CarsKeptAfterTheyVanishStayWithinTheBound) {
  // Makes n rows with consecutive slots from `first`, so two grids share no car as long as their
  // ranges don't overlap.
  auto grid = [](int first, int n) {
    J rows = J::array();
    for (int i = 0; i < n; ++i) rows.push_back(J{{"slotID", first + i}, {"position", i + 1}});
    return rows;
  };
  lmu::LmuFeed feed;
  lmu::FeedContext ctx;
  ctx.now = 100.0;
  lmu::FeedPass pass = feed.translate(info(), grid(0, 200), std::nullopt, ctx);
  // Far less than the 3 s after which a vanished car is dropped, so the first grid would still be
  // listed in full if there were no bound.
  ctx.now += 0.2;
  pass = feed.translate(info(), grid(200, 200), std::nullopt, ctx);
  ASSERT_TRUE(pass.entry_list);
  std::vector<int> want;
  for (int i = 200; i < 400; ++i) want.push_back(i);
  // With MAX_CARS at 256, the 200 cars of this pass leave 56 places, and slots 144 to 199 of the
  // first grid take them.
  for (int i = 200 - static_cast<int>(lmu::MAX_CARS - 200); i < 200; ++i) want.push_back(i);
  EXPECT_EQ(*pass.entry_list, want);
  for (int k = 0; k < 20; ++k) {
    ctx.now += 0.2;
    // 256 new slots each time fill the list by themselves, so none of the vanished cars finds a
    // place and the list starts with the first slot of the new grid.
    pass = feed.translate(info(), grid(1000 * (k + 1), 256), std::nullopt, ctx);
    ASSERT_TRUE(pass.entry_list);
    EXPECT_EQ(pass.entry_list->size(), lmu::MAX_CARS);
    EXPECT_EQ(pass.entry_list->front(), 1000 * (k + 1));
  }
}

// The stop flag ends a pass where it stands: no records, and the client calls nothing.
TEST(LmuFeed, StopEndsATranslationInProgress) {
  J rows = J::array();
  for (int i = 0; i < 10000; ++i) rows.push_back(J{{"slotID", i}});
  std::atomic<bool> stop{false};
  int asked = 0;
  lmu::FeedContext ctx;
  ctx.stop = &stop;
  // The lookup is called while the rows are read, which lets the test raise the stop flag in the
  // middle of a pass without a second thread or any timing.
  ctx.maker = [&](const lmu::Row&) {
    if (++asked == 100) stop = true;  // stop() arrives while the pass runs
    return std::pair<std::string, std::string>{"", ""};
  };
  lmu::LmuFeed feed;
  const lmu::FeedPass pass = feed.translate(info(), rows, std::nullopt, ctx);
  // `stopped` tells this result from a pass that had nothing to report. The cars read before the
  // stop are not handed out either, so a caller never gets half a grid.
  EXPECT_TRUE(pass.stopped);
  EXPECT_FALSE(pass.realtime);
  EXPECT_TRUE(pass.cars.empty());
  EXPECT_TRUE(pass.entries.empty());
  EXPECT_LT(asked, 10000);

  Fixture f;
  // Stopped before the first pass, so even the track and the entry list are not sent.
  f.lmu.stop();
  f.lmu.feed(info(), J::array({row(1, 1)}), std::nullopt);
  EXPECT_TRUE(f.rec.calls.empty());
}

// A car whose driver name changes every poll keeps at most ACC's 255 drivers: the first 254
// keep their places, the newest takes the last one, and a driver who returns keeps his index.
TEST(LmuFeed, CrewOfACarWhoseDriverChangesEveryPollIsBounded) {
  Fixture f;
  // 300 different names on one car, 45 more than a crew can hold.
  for (int i = 0; i < 300; ++i) {
    f.rec.calls.clear();
    f.lmu.feed(info(), J::array({row(1, 1, "Driver N" + std::to_string(i))}), std::nullopt);
    ASSERT_EQ(f.rec.of("on_entry_car").size(), 1u) << "pass " << i;  // a new driver: sent
  }
  EXPECT_EQ(f.lmu.translation().crew(1).size(), lmu::MAX_CREW);
  J c = f.rec.last("on_car");
  EXPECT_EQ(c["driverCount"], 255);
  // The newest driver, at the last index. From "Driver N254" on, each new name has taken the place
  // of the one before it at 254.
  EXPECT_EQ(c["driverIdx"], 254);
  J e = f.rec.last("on_entry_car");
  ASSERT_EQ(e["drivers"].size(), 255u);
  EXPECT_EQ(e["drivers"][0]["last"], "N0");
  // Index 253 is the last of the places that are never given away; index 254 went through N254 to
  // N299.
  EXPECT_EQ(e["drivers"][253]["last"], "N253");
  EXPECT_EQ(e["drivers"][254]["last"], "N299");

  f.rec.calls.clear();
  // Not new but still in the crew at index 3, so the car goes back to that index and no place is
  // overwritten.
  f.lmu.feed(info(), J::array({row(1, 1, "Driver N3")}), std::nullopt);
  EXPECT_EQ(f.rec.last("on_car")["driverIdx"], 3);
  EXPECT_EQ(f.rec.last("on_entry_car")["driverIdx"], 3);  // the swap is sent, the crew kept
  EXPECT_EQ(f.rec.last("on_entry_car")["drivers"].size(), 255u);
}

}  // namespace
}  // namespace overlay
