// The bridge's pieces in-process: control codes and labels, push-to-talk polling and binding
// over a scripted input source, telemetry frames, the outline schedule and the log file.

#include "overlay/rc_bridge/rc_bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/temp_dir.h"
#include "tools/lib/fake_lmu.h"

namespace overlay::rc_bridge {
namespace {

namespace fs = std::filesystem;

// A code is "key:N" with N from 1 to 254 in at most three digits, or "joy:D:B" with D from 0 to 15
// and B from 0 to 31 in at most two digits each. The digit count matters apart from the value:
// "key:007" gives 7 but "key:0007" is refused, and "joy:015:3" is refused although 15 and 3 are in
// range. Blanks, capitals and values that are not strings give nullopt too.
TEST(RcBridgeCodes, ParseTable) {
  struct Case {
    Record code;
    std::optional<Control> want;
  };
  const std::vector<Case> cases = {
      {"key:32", KeyCode{32}},      {"key:007", KeyCode{7}},     {"joy:15:31", JoyCode{15, 31}},
      {"joy:0:5", JoyCode{0, 5}},   {"key:0", std::nullopt},     {"key:255", std::nullopt},
      {"key:0007", std::nullopt},   {"joy:16:0", std::nullopt},  {"joy:0:32", std::nullopt},
      {" key:32", std::nullopt},    {32, std::nullopt},          {nullptr, std::nullopt},
      {"key:1", KeyCode{1}},        {"key:254", KeyCode{254}},   {"joy:00:05", JoyCode{0, 5}},
      {"joy:15:032", std::nullopt}, {"joy:015:3", std::nullopt}, {"key:", std::nullopt},
      {"key:32 ", std::nullopt},    {"joy:1", std::nullopt},     {"KEY:32", std::nullopt},
  };
  // The code is dumped as JSON because some cases are a number or null and have no text to print.
  for (const Case& c : cases) EXPECT_EQ(parse_code(c.code), c.want) << c.code.dump();
}

// The expected labels and key sets are spelled out here a second time and compared over the whole
// code range, so a change to any one label or to one end of a range fails with its key code.
TEST(RcBridgeCodes, LabelsAndKeySets) {
  // The label of every key code 1 to 254: the named keys, then the ranges, else "Клавиша N".
  const std::map<int, std::string> named = {
      {3, "Break"},
      {4, "Средняя кнопка мыши"},
      {5, "Кнопка мыши 4"},
      {6, "Кнопка мыши 5"},
      {8, "Backspace"},
      {9, "Tab"},
      {12, "Clear"},
      {13, "Enter"},
      {16, "Shift"},
      {17, "Ctrl"},
      {18, "Alt"},
      {19, "Pause"},
      {20, "Caps Lock"},
      {27, "Esc"},
      {32, "Пробел"},
      {33, "Page Up"},
      {34, "Page Down"},
      {35, "End"},
      {36, "Home"},
      {37, "Стрелка влево"},
      {38, "Стрелка вверх"},
      {39, "Стрелка вправо"},
      {40, "Стрелка вниз"},
      {44, "Print Screen"},
      {45, "Insert"},
      {46, "Delete"},
      {91, "Левый Win"},
      {92, "Правый Win"},
      {93, "Меню"},
      {106, "Num *"},
      {107, "Num +"},
      {108, "Num ,"},
      {109, "Num -"},
      {110, "Num ."},
      {111, "Num /"},
      {144, "Num Lock"},
      {145, "Scroll Lock"},
      {160, "Левый Shift"},
      {161, "Правый Shift"},
      {162, "Левый Ctrl"},
      {163, "Правый Ctrl"},
      {164, "Левый Alt"},
      {165, "Правый Alt"},
      {173, "Без звука"},
      {174, "Тише"},
      {175, "Громче"},
      {176, "Следующий трек"},
      {177, "Предыдущий трек"},
      {178, "Стоп"},
      {179, "Воспроизведение/пауза"},
      {186, ";"},
      {187, "="},
      {188, ","},
      {189, "-"},
      {190, "."},
      {191, "/"},
      {192, "`"},
      {219, "["},
      {220, "\\"},
      {221, "]"},
      {222, "'"},
      {226, "\\ (у левого Shift)"},
  };
  // A std::map drops a repeated key in its initializer without a word, so the count catches an
  // entry typed twice.
  ASSERT_EQ(named.size(), 62u);
  for (int vk = 1; vk <= 254; ++vk) {
    std::string want;
    // Digits (48 to 57) and capital letters (65 to 90) have key codes equal to their ASCII codes,
    // so the code itself is the label: 70 gives "F".
    if ((vk >= 48 && vk <= 57) || (vk >= 65 && vk <= 90)) {
      want = std::string(1, static_cast<char>(vk));
    } else if (vk >= 96 && vk <= 105) {
      // The number pad digits start at 96, so 101 gives "Num 5".
      want = "Num " + std::to_string(vk - 96);
    } else if (vk >= 112 && vk <= 135) {
      // F1 is 112, so subtracting 111 gives the number: 135 is F24.
      want = "F" + std::to_string(vk - 111);
    } else if (named.count(vk)) {
      want = named.at(vk);
    } else {
      want = "Клавиша " + std::to_string(vk);
    }
    EXPECT_EQ(key_label(vk), want) << vk;
  }
  EXPECT_EQ(key_label(70), "F");
  EXPECT_EQ(key_label(101), "Num 5");
  EXPECT_EQ(key_label(135), "F24");
  // Codes count devices and buttons from 0 while labels count from 1, so device 0, button 5 reads
  // as 1 and 6.
  EXPECT_EQ(joy_label(0, 5), "Руль/геймпад 1, кнопка 6");
  EXPECT_EQ(joy_label(15, 31), "Руль/геймпад 16, кнопка 32");

  // The bindable keys, as ranges: all of 1..254 but the mouse's two main buttons, the
  // side-less modifiers and the codes no key sends.
  const std::vector<std::pair<int, int>> ranges = {
      {3, 6},     {8, 9},     {12, 13},   {19, 57},   {65, 93},   {95, 135},  {144, 145},
      {160, 183}, {186, 192}, {219, 223}, {225, 228}, {230, 230}, {233, 254},
  };
  std::vector<int> want_bindable;
  for (auto [from, to] : ranges)
    for (int vk = from; vk <= to; ++vk) want_bindable.push_back(vk);
  EXPECT_EQ(want_bindable.size(), 182u);
  // Vectors compare in order, so bind_vks() must list the keys ascending as well as hold the right
  // ones.
  EXPECT_EQ(bind_vks(), want_bindable);
  const std::set<int> bindable_set(want_bindable.begin(), want_bindable.end());
  const std::set<int> modifiers = {91, 92, 160, 161, 162, 163, 164, 165};
  // The loop runs one past each end: 0 and 255 are no key codes and must come out false from both
  // functions.
  for (int vk = 0; vk <= 255; ++vk) {
    EXPECT_EQ(bindable(vk), bindable_set.count(vk) > 0) << vk;
    EXPECT_EQ(modifier(vk), modifiers.count(vk) > 0) << vk;
  }
}

// An input source whose state the test sets between polls.
struct ScriptedInput : base::platform::InputSource {
  // Key codes held down at this moment.
  std::set<int> keys;
  // Device number to a mask of held buttons, bit n for button n. A device that is missing here is
  // not connected, which differs from one that is present with mask 0.
  std::map<int, uint32_t> joys;
  bool fail = false;  // every poll fails, as a state file that does not read
  void poll() override {
    if (fail) throw std::runtime_error("state file unreadable");
  }
  bool key(int vk) override { return keys.count(vk) > 0; }
  std::optional<uint32_t> joy(int d) override {
    auto it = joys.find(d);
    if (it == joys.end()) return std::nullopt;
    return it->second;
  }
};

// Runs Buttons over a ScriptedInput and collects what it sends. Buttons owns the source; io is a
// plain pointer to it, good for as long as buttons lives. The callback captures this, so a rig
// must stay where it was built.
struct ButtonsRig {
  ButtonsRig() {
    auto src = std::make_unique<ScriptedInput>();
    io = src.get();
    buttons =
        std::make_unique<Buttons>(std::move(src), [this](const Record& m) { got.push_back(m); });
  }
  // The messages of one poll at time t.
  std::vector<Record> poll(double t) {
    // Cleared first so that the result holds this tick's messages alone. Messages sent outside a
    // tick, as by set_ptt, are read from got directly.
    got.clear();
    buttons->tick(t);
    return got;
  }
  ScriptedInput* io;
  std::vector<Record> got;
  std::unique_ptr<Buttons> buttons;
};

Record bind(const std::string& code, const std::string& label) {
  return Record{{"type", "bind"}, {"code", code}, {"label", label}};
}

// bind_start notes what is held, and each later tick looks for presses that are new against that.
// The first match is reported with its label and ends the binding, so each part below starts
// another one.
TEST(RcBridgeButtons, BindingPrefersKeysThenButtonsThenALoneModifier) {
  ButtonsRig r;
  // A key held at the start counts only after release and a new press.
  r.io->keys = {65};
  r.buttons->bind_start(0);
  EXPECT_TRUE(r.poll(0.01).empty());
  // This poll sees the key up, which takes it off the list of held keys; without it the press at
  // 0.03 would not count as new.
  r.io->keys = {};
  EXPECT_TRUE(r.poll(0.02).empty());
  r.io->keys = {65};
  EXPECT_EQ(r.poll(0.03), std::vector<Record>{bind("key:65", "A")});
  EXPECT_FALSE(r.buttons->busy());

  // AltGr over two polls binds the right Alt; Ctrl alone binds one poll later.
  r.io->keys = {};
  r.buttons->bind_start(1);
  r.io->keys = {162};
  // A modifier alone is held back for one poll in case another key joins it. Here 162 waits at
  // 1.01 and loses to 165 at 1.02; below, 163 waits at 2.01, nothing joins, and it is bound at
  // 2.02.
  EXPECT_TRUE(r.poll(1.01).empty());
  r.io->keys = {162, 165};
  EXPECT_EQ(r.poll(1.02), std::vector<Record>{bind("key:165", "Правый Alt")});
  r.io->keys = {};
  r.buttons->bind_start(2);
  r.io->keys = {163};
  EXPECT_TRUE(r.poll(2.01).empty());
  EXPECT_EQ(r.poll(2.02), std::vector<Record>{bind("key:163", "Правый Ctrl")});
  // Ctrl, then F in the next poll: F wins.
  r.io->keys = {};
  r.buttons->bind_start(3);
  r.io->keys = {162};
  EXPECT_TRUE(r.poll(3.01).empty());
  r.io->keys = {162, 70};
  EXPECT_EQ(r.poll(3.02), std::vector<Record>{bind("key:70", "F")});

  // A key beats a button new in the same poll; two buttons: lower device, then lower button.
  r.io->keys = {};
  // Both devices are present with no button held before the binding starts, so their first buttons
  // count at once. A device that turns up later has to wait for a probe, as the last part shows.
  r.io->joys = {{1, 0}, {3, 0}};
  r.buttons->bind_start(10);
  r.io->joys = {{1, 0b1100}, {3, 1}};
  r.io->keys = {88};
  EXPECT_EQ(r.poll(10.01), std::vector<Record>{bind("key:88", "X")});
  r.io->keys = {};
  r.io->joys = {{1, 0}, {3, 0}};
  r.buttons->bind_start(11);
  // Mask 0b1100 is buttons 2 and 3 of device 1, and mask 1 is button 0 of device 3. The lower
  // device wins even though its button number is higher, then its lower button: "joy:1:2".
  r.io->joys = {{1, 0b1100}, {3, 1}};
  EXPECT_EQ(r.poll(11.01), std::vector<Record>{bind("joy:1:2", "Руль/геймпад 2, кнопка 3")});

  // A controller connected during a binding: read at the next full probe, its held buttons
  // not counting.
  r.io->joys = {};
  r.buttons->bind_start(20);
  // Connected after the start at 20, the device goes unnoticed at 20.5 and is read at 22.0, where
  // button 0 is taken as already held. Mask 3 at 22.01 adds button 1, which is bound.
  r.io->joys = {{0, 1}};
  EXPECT_TRUE(r.poll(20.5).empty());
  EXPECT_TRUE(r.poll(22.0).empty());
  r.io->joys = {{0, 3}};
  EXPECT_EQ(r.poll(22.01), std::vector<Record>{bind("joy:0:1", "Руль/геймпад 1, кнопка 2")});
}

// A press or release is reported once, when the state changes, and busy() holds for as long as a
// code is set. Taking the code away while it is held must send the release, or the listener would
// go on believing the button is down.
TEST(RcBridgeButtons, PushToTalkReportsChangesReleasesOnNewCodeAndRetriesADevice) {
  ButtonsRig r;
  const Record down{{"type", "ptt"}, {"down", true}}, up{{"type", "ptt"}, {"down", false}};
  r.buttons->set_ptt("key:32");
  EXPECT_TRUE(r.buttons->busy());
  r.io->keys = {32};
  EXPECT_EQ(r.poll(0.01), std::vector<Record>{down});
  EXPECT_TRUE(r.poll(0.02).empty());
  r.got.clear();
  r.buttons->set_ptt("key:32");  // the same code again changes nothing
  EXPECT_TRUE(r.got.empty());
  r.buttons->set_ptt(nullptr);  // cleared while held: released at once
  EXPECT_EQ(r.got, std::vector<Record>{up});
  EXPECT_FALSE(r.buttons->busy());

  r.buttons->set_ptt("joy:2:4");
  // Bit 4 of device 2 is the button that "joy:2:4" names.
  r.io->joys = {{2, 1u << 4}};
  EXPECT_EQ(r.poll(1.0), std::vector<Record>{down});
  r.io->joys = {};  // unplugged: released, asked again only 2 s later
  EXPECT_EQ(r.poll(1.01), std::vector<Record>{up});
  r.io->joys = {{2, 1u << 4}};
  // The device was lost at 1.01, so it is next asked at 3.01. At 2.5 and 3.0 it is back with the
  // button held but still unread, and 3.02 is the first poll late enough to report it.
  EXPECT_TRUE(r.poll(2.5).empty());
  EXPECT_TRUE(r.poll(3.0).empty());
  EXPECT_EQ(r.poll(3.02), std::vector<Record>{down});
}

// Builds a car row whose other fields follow from idx: position idx + 1, number idx + 7, driver
// "Last" and idx. Without a gap_class the field stays unset, which the race frame shows as a null
// gap unless the car leads its class.
SnapshotRow row(int64_t idx, const std::string& cls, std::optional<int64_t> best,
                std::optional<double> gap_class, const std::string& loc = "track") {
  SnapshotRow r;
  r.idx = idx;
  r.pos = idx + 1;
  r.cls = cls;
  r.best = best;
  if (gap_class) r.gap_class.set(*gap_class);
  r.loc = loc;
  r.number = idx + 7;
  r.driver.last = "Last" + std::to_string(idx);
  return r;
}

// One Frames object is used throughout because it remembers the last location sent for each car.
// In a race the gap comes from gap_class; in qualifying it is the difference between best laps.
TEST(RcBridgeFrames, GapsClassPositionsLocationsAndStaleRows) {
  Frames frames;
  Snapshot snap;
  snap.connected = true;
  snap.game = "acc";
  snap.track.name = "monza";
  snap.session.type_id = 10;
  snap.cars = {row(0, "GT3", 100000, std::nullopt), row(1, "GT3", 100500, 2.5),
               row(2, "GT4", 110000, std::nullopt, ""), row(3, "GT3", std::nullopt, std::nullopt)};
  snap.cars[1].stale = true;
  snap.cars[3].age_ms = -5;
  // The second argument names the player's cars by idx. Row 1 is stale and left out, so the frame
  // holds rows 0, 2 and 3 at positions 0, 1 and 2; the negative age of row 3 becomes 0.
  Record race = frames.build(snap, {3});
  ASSERT_EQ(race["cars"].size(), 3u);
  EXPECT_EQ(race["session"], "race");
  EXPECT_EQ(race["cars"][0]["gap_ms"], 0);
  EXPECT_EQ(race["cars"][1]["gap_ms"], 0);            // the GT4 leader
  EXPECT_EQ(race["cars"][1]["location"], "pitlane");  // first seen with ""
  EXPECT_EQ(race["cars"][2]["class_position"], 2);    // closes up over the stale row
  EXPECT_TRUE(race["cars"][2]["gap_ms"].is_null());   // a lap down
  EXPECT_EQ(race["cars"][2]["age_ms"], 0);
  EXPECT_EQ(race["cars"][2]["player"], true);
  EXPECT_EQ(race["cars"][0]["number"], "7");
  EXPECT_EQ(race["cars"][0]["name"], "Last0");

  snap.cars[1].stale = false;
  snap.cars[2].loc = "pitexit";
  // Built for its side effect: it records "pit_exit" as the last location of car 2, which the next
  // frame falls back on when the row's location is empty.
  frames.build(snap);
  snap.cars[2].loc = "";
  snap.session.type_id = 9;
  Record quali = frames.build(snap);
  EXPECT_EQ(quali["session"], "quali");
  // Best laps 100500 and 100000 are 500 ms apart; the 2.5 in gap_class plays no part here. Row 3
  // has no best lap, so its gap is null.
  EXPECT_EQ(quali["cars"][1]["gap_ms"], 500);
  EXPECT_EQ(quali["cars"][2]["location"], "pit_exit");  // kept from the last frame
  EXPECT_TRUE(quali["cars"][3]["gap_ms"].is_null());

  snap.session.replay = true;
  snap.session.type_id = 14;
  Record replay = frames.build(snap);
  // The snapshot still holds four cars; a replay empties the list.
  EXPECT_TRUE(replay["cars"].empty());
  EXPECT_TRUE(replay["session"].is_null());
  EXPECT_EQ(f(std::nan("")), 0.0);
  // The value is rounded to one decimal, and 0.25, which is exact in binary, goes to the even
  // neighbour 0.2 instead of 0.3. NaN becomes 0.0, since JSON has no number for it.
  EXPECT_EQ(f(0.25), 0.2);
}

// A type outside the practice, qualifying and race groups gives null, as does a missing type. Each
// case has its own Frames, so nothing carries over from the case before.
TEST(RcBridgeFrames, SessionOfEveryAccSessionType) {
  const struct {
    std::optional<int64_t> type;
    Record want;
  } cases[] = {{0, "practice"}, {11, "practice"}, {12, "practice"},
               {4, "quali"},    {9, "quali"},     {13, "quali"},
               {10, "race"},    {1, nullptr},     {std::nullopt, nullptr},
               {14, nullptr},   {2, nullptr},     {3, nullptr},
               {5, nullptr},    {8, nullptr},     {15, nullptr}};
  for (const auto& c : cases) {
    Frames frames;
    Snapshot snap;
    snap.connected = true;
    snap.game = "acc";
    snap.session.type_id = c.type;
    EXPECT_EQ(frames.build(snap)["session"], c.want) << c.type.value_or(-1);
  }
}

// Four spellings are translated. Any other text counts as unknown, even the outgoing names
// "pitlane" and "pit_entry" or a capitalised "TRACK": the car then keeps its last sent location,
// or gets "pitlane" if it has none.
TEST(RcBridgeFrames, LocationOfEveryRowLocation) {
  struct Case {
    const char* loc;         // of the row
    const char* after_exit;  // sent for a car last sent at the pit exit
    const char* first;       // sent for a car seen the first time
  };
  const std::vector<Case> cases = {
      {"track", "track", "track"},
      {"pit", "pitlane", "pitlane"},
      {"pitentry", "pit_entry", "pit_entry"},
      {"pitexit", "pit_exit", "pit_exit"},
      {"", "pit_exit", "pitlane"},
      {"pitlane", "pit_exit", "pitlane"},
      {"pit_entry", "pit_exit", "pitlane"},
      {"TRACK", "pit_exit", "pitlane"},
  };
  for (const Case& c : cases) {
    Frames frames;
    Snapshot snap;
    snap.connected = true;
    snap.game = "acc";
    snap.cars = {row(0, "GT3", std::nullopt, std::nullopt, "pitexit")};
    // Leaves "pit_exit" as the car's remembered location; fresh, below, has no such memory and
    // shows the first-seen answer for the same row.
    frames.build(snap);
    snap.cars[0].loc = c.loc;
    EXPECT_EQ(frames.build(snap)["cars"][0]["location"], c.after_exit) << c.loc;
    Frames fresh;
    EXPECT_EQ(fresh.build(snap)["cars"][0]["location"], c.first) << c.loc << ", first seen";
  }
}

// Makes a 240-point outline with the first `filled` points set to [i * 1.04, -i] and the rest
// null, as for a track that is only partly driven.
Record outline(int filled, int ver) {
  Record pts = Record::array();
  for (int i = 0; i < 240; ++i)
    pts.push_back(i < filled ? Record::array({i * 1.04, -i}) : Record());
  return Record{{"ver", ver}, {"track", "spa"}, {"pts", pts}};
}

// Nine points are too few to send and ten are enough. An unchanged version goes out again 60 s
// after the last send, even if points were added, and a new version waits until 10 s after it:
// version 2 is held at 65 and 69.9 and sent at 70.
TEST(RcBridgeFrames, OutlineSchedule) {
  MapFeed feed;
  EXPECT_FALSE(feed.poll(outline(9, 1), "acc", 0));
  auto first = feed.poll(outline(10, 1), "acc", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["points"].size(), 10u);
  // 1.04 is rounded to 1.0, and the size of 10 above shows that the null points are left out.
  EXPECT_EQ((*first)["points"][1], Record::array({1.0, -1.0}));
  EXPECT_FALSE(feed.poll(outline(30, 1), "acc", 30));
  EXPECT_FALSE(feed.poll(outline(30, 1), "acc", 59.9));
  EXPECT_TRUE(feed.poll(outline(30, 1), "acc", 60));
  EXPECT_FALSE(feed.poll(outline(31, 2), "acc", 65));
  EXPECT_FALSE(feed.poll(outline(31, 2), "acc", 69.9));
  EXPECT_TRUE(feed.poll(outline(31, 2), "acc", 70));
}

TEST(RcBridgeLmu, AddressFromTheUrl) {
  using A = std::pair<std::string, int>;
  EXPECT_EQ(lmu_address(""), A("127.0.0.1", 6397));
  EXPECT_EQ(lmu_address("http://192.168.1.20:7000"), A("192.168.1.20", 7000));
  EXPECT_EQ(lmu_address("http://lmu-pc/rest"), A("lmu-pc", 6397));
  EXPECT_EQ(lmu_address("127.0.0.1:7000"), A("127.0.0.1", 6397));
  EXPECT_EQ(lmu_address("http://host:port"), A("host", 6397));
}

// --lmu-url takes an http:// address with a host; a port that is no number is no refusal
// (the address then has LMU's own port), and an empty value is the default address.
TEST(RcBridgeLmu, UrlThatIsNoHttpAddressIsRefused) {
  const struct {
    const char* url;
    bool taken;
  } cases[] = {
      {"", true},
      {"http://192.168.1.20:7000", true},
      {"HTTP://lmu-pc/rest", true},
      {"http://host:port", true},
      {"http://[::1]:6397", true},
      {"notaurl", false},
      {"127.0.0.1:7000", false},
      {"https://lmu-pc", false},
      {"http://", false},
      {"http:///rest", false},
      {"http://:7000", false},
  };
  // An empty refusal means the address is taken. The scheme matches in any case, and an address
  // with no host is refused even when a port or a path follows.
  for (const auto& c : cases) EXPECT_EQ(lmu_url_refusal(c.url).empty(), c.taken) << c.url;
}

// A file of exactly 1000000 bytes is kept and appended to; one byte more and it is moved to
// ".old.log", and the new line starts a fresh file.
TEST(RcBridgeLog, MovedAsideOnlyWhenOverTheLimitAndNoneForDash) {
  kvtest::TempDir dir;
  for (uintmax_t size : {1000000u, 1000001u}) {
    fs::path p = dir.path() / "sub" / ("rc-bridge" + std::to_string(size) + ".log");
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // Log looks at the size.
    std::ofstream(p) << std::string(size, 'x');
    Log log(p.string(), false);
    log("line");
    fs::path old = p;
    old.replace_extension(".old.log");
    EXPECT_EQ(fs::exists(old), size > 1000000u);
    EXPECT_EQ(fs::file_size(p) < 1000000u, size > 1000000u);
  }
  Log none("-", false);
  EXPECT_FALSE(none.path());
  EXPECT_EQ(quoted(Record("a\nb")), "\"a\\nb\"");
  // The limit counts characters of the value, without the two quotes.
  EXPECT_EQ(quoted(Record(std::string(60, 'z')), 40), "\"" + std::string(40, 'z') + "\"");
}

// The result of send speaks for the record, not the stream: NaN is refused before anything is
// written, while a failed write still returns true and is reported through the callback, once for
// the two sends.
TEST(RcBridgeOut, AsciiOnlyRefusesNonFiniteAndReportsABrokenStreamOnce) {
  std::string written;
  int broken = 0;
  bool fail = false;
  Out out(
      [&](const std::string& b) {
        if (fail) return false;
        written += b;
        return true;
      },
      [&] { ++broken; });
  ASSERT_TRUE(out.send(Record{{"type", "status"}, {"message", "Жду \xff"}}));
  EXPECT_EQ(written, "{\"type\":\"status\",\"message\":\"\\u0416\\u0434\\u0443 \\ufffd\"}\n");
  EXPECT_FALSE(out.send(Record{{"x", std::nan("")}}));
  fail = true;
  ASSERT_TRUE(out.send(Record{{"type", "ptt"}}));
  ASSERT_TRUE(out.send(Record{{"type", "ptt"}}));
  EXPECT_EQ(broken, 1);
  EXPECT_TRUE(out.broken());
}

TEST(RcBridgeButtons, ABindingWhoseStartCannotReadTakesWhatIsHeldAtTheFirstGoodPoll) {
  ButtonsRig r;
  r.io->fail = true;
  // The exception reaches the caller, yet the binding has begun. With no start state read, the
  // first poll that works supplies the list of held keys and buttons.
  EXPECT_THROW(r.buttons->bind_start(0), std::runtime_error);
  EXPECT_TRUE(r.buttons->busy());  // the binding runs on
  EXPECT_THROW(r.poll(0.01), std::runtime_error);
  r.io->fail = false;
  r.io->keys = {65};
  r.io->joys = {{0, 1}};
  EXPECT_TRUE(r.poll(0.02).empty());  // held when the source came back: not a new press
  r.io->joys = {{0, 3}};
  r.io->keys = {65, 70};
  // Button 1 of device 0 is new in this same poll and loses to key 70. The binding started next
  // takes mask 3 as held, so only button 2, added by mask 7, is bound.
  EXPECT_EQ(r.poll(0.03), std::vector<Record>{bind("key:70", "F")});
  r.buttons->bind_start(1);
  r.io->keys = {};
  EXPECT_EQ(r.poll(1.01), std::vector<Record>{});
  r.io->joys = {{0, 7}};
  EXPECT_EQ(r.poll(1.02), std::vector<Record>{bind("joy:0:2", "Руль/геймпад 1, кнопка 3")});
}

// The limit is inclusive: 1000 characters pass and 5000 do not. A line that is too long yields an
// empty string and is read to its end, so the command after it is intact. The last line counts
// without a line feed, and end comes on the read after it.
TEST(RcBridgeStdin, LinesAreCutAtTheLimitAndTheRestOfALongLineDropped) {
  std::istringstream in("short\n" + std::string(5000, 'x') + "\n{\"cmd\":\"quit\"}\n" +
                        std::string(1000, 'y') + "\nlast");
  std::string line;
  struct Want {
    LineRead r;
    std::string line;
  };
  const std::vector<Want> want = {{LineRead::line, "short"},
                                  {LineRead::too_long, ""},
                                  {LineRead::line, "{\"cmd\":\"quit\"}"},
                                  {LineRead::line, std::string(1000, 'y')},
                                  {LineRead::line, "last"},
                                  {LineRead::end, ""}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(read_line(in, line, 1000), want[i].r) << i;
    EXPECT_EQ(line, want[i].line) << i;
    EXPECT_LE(line.capacity(), 2000u) << i;  // never the whole long line
  }
}

// A bridge built but not started: commands only, no game loops.
struct BridgeRig {
  BridgeRig() {
    Args args;
    args.game = "acc";
    args.acc_port = 1;
    args.no_shm = true;
    bridge = std::make_unique<Bridge>(args, out, std::make_unique<ScriptedInput>(), nullptr,
                                      [this](const std::string& l) {
                                        std::lock_guard<std::mutex> g(mu);
                                        lines.push_back(l);
                                      });
  }
  // Returns a copy made under the lock, so the caller can compare it while the bridge may still be
  // logging.
  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
  Out out{[](const std::string&) { return true; }};
  std::mutex mu;
  std::vector<std::string> lines;
  // Declared last and so destroyed first: the bridge's log callback uses mu and lines, which must
  // outlive it.
  std::unique_ptr<Bridge> bridge;
};

// With 100000 levels, a parser or destructor that recursed once per level could exhaust the stack,
// so arrays and objects are both tried. "[1]" is valid JSON but no object and is skipped just as
// silently. line() returns true to go on reading and false for quit.
TEST(RcBridgeStdin, ALineNestedTooDeepIsSkippedLikeOneThatIsNotJson) {
  BridgeRig r;
  const int depth = 100000;
  std::string deep = "{\"cmd\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  std::string deep_object;
  for (int i = 0; i < depth; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(depth, '}');
  for (const std::string& text : {deep, deep_object, std::string("not json"), std::string("[1]")})
    EXPECT_TRUE(r.bridge->line(text));
  EXPECT_TRUE(r.logged().empty());
  // Within the limit the value is logged, quoted and cut.
  EXPECT_TRUE(r.bridge->line("{\"cmd\":[[[[1]]]]}"));
  EXPECT_EQ(r.logged(), std::vector<std::string>{"Неизвестная команда: \"[[[[1]]]]\""});
  EXPECT_FALSE(r.bridge->line("{\"cmd\":\"quit\"}"));
}

// The bridge catches what Buttons throws and logs the exception's type and text. The same failure
// twice gives one line, so a source that stays broken does not fill the log, and both calls return
// true.
TEST(RcBridgeStdin, BindStartOnAFailingSourceIsLoggedOnceAndEndsNothing) {
  auto src = std::make_unique<ScriptedInput>();
  src->fail = true;
  Args args;
  args.game = "acc";
  args.acc_port = 1;
  args.no_shm = true;
  std::vector<std::string> lines;
  Out out([](const std::string&) { return true; });
  Bridge b(args, out, std::move(src), nullptr, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(b.line("{\"cmd\":\"bind_start\"}"));
  EXPECT_TRUE(b.line("{\"cmd\":\"bind_start\"}"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Кнопки: runtime_error: state file unreadable");
}

TEST(RcBridgeLog, MovedAsideWhileRunningAndKeptOpen) {
  kvtest::TempDir dir;
  fs::path p = dir.path() / "rc-bridge.log";
  fs::path old = dir.path() / "rc-bridge.old.log";
  Log log(p.string(), false);
  const std::string msg(100, 'm');
  // The stamp takes 19 characters, and the blank and line feed make 21, so each line here is 121
  // bytes.
  const size_t line_bytes = 21 + msg.size();  // date and time, blank, message, line feed
  // Counts this process's descriptors whose /proc link points at the current log path; a moved
  // file would show under its new name. The error code keeps an unreadable link from throwing.
  auto open_descriptors = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec) == p) ++n;
    }
    return n;
  };
  log(msg);
  EXPECT_EQ(open_descriptors(), 1);
  size_t lines = 1;
  while (!fs::exists(old)) {
    log(msg);
    // Bounds the loop: twice the lines needed to fill the file without a move fails the test
    // instead of running on.
    ASSERT_LT(++lines, 2 * LOG_MAX / line_bytes) << "never moved aside";
  }
  EXPECT_GT(fs::file_size(old), LOG_MAX);
  // The size is checked before a line is written, so the old file goes over the limit by at most
  // the one line that crossed it.
  EXPECT_LE(fs::file_size(old), LOG_MAX + line_bytes);
  EXPECT_EQ(fs::file_size(p), line_bytes);  // the line that found the file too big
  // Enough lines for a second move: the new file fills up, the next line moves it, and four more
  // follow, which gives the five lines allowed below. The old file's limit shows that it was
  // replaced, not appended to.
  for (size_t i = 0; i < LOG_MAX / line_bytes + 5; ++i) log(msg);
  EXPECT_LE(fs::file_size(p), line_bytes * 5);
  EXPECT_LE(fs::file_size(old), LOG_MAX + line_bytes);
  EXPECT_EQ(open_descriptors(), 1);
}

// A write function that stalls, as a parent that stopped reading, until released.
struct StalledStream {
  std::mutex mu;
  std::condition_variable cv;
  // Once set it stays set, so later writes pass straight through.
  bool released = false;
  int entered = 0;
  std::string written;
  // The wait gives up mu while it blocks, which lets wait_entered and release take it. The
  // function keeps a pointer to this stream, so the stream must outlive the Out that calls it.
  Out::WriteFn fn() {
    return [this](const std::string& bytes) {
      std::unique_lock<std::mutex> g(mu);
      ++entered;
      cv.notify_all();
      cv.wait(g, [this] { return released; });
      written += bytes;
      return true;
    };
  }
  void wait_entered() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [this] { return entered > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mu);
    released = true;
    cv.notify_all();
  }
};

// send waits until its own line is written, while post queues the line and returns. Button
// messages go through post so that polling goes on while a telemetry write hangs.
TEST(RcBridgeOut, AStalledParentHoldsBackOnlyTheSenderOfFrames) {
  StalledStream stream;
  auto out = std::make_unique<Out>(stream.fn());
  auto frame = std::async(std::launch::async, [&] {
    return out->send(Record{{"type", "telemetry"}});
  });
  // Makes sure the telemetry line is already inside the write before anything is posted, so it
  // comes first in the output.
  stream.wait_entered();
  EXPECT_EQ(frame.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  // Push-to-talk over the same writer: a poll that reports a press and a new code that
  // releases it return while the write hangs.
  auto src = std::make_unique<ScriptedInput>();
  src->keys = {32};
  Buttons buttons(std::move(src), [&](const Record& m) { EXPECT_TRUE(out->post(m)); });
  auto ptt = std::async(std::launch::async, [&] {
    buttons.set_ptt("key:32");
    buttons.tick(0);
    // Key 32 is held, so changing the code sends the release from inside set_ptt, through the same
    // queue.
    buttons.set_ptt("key:33");
    return out->post(Record{{"type", "bind"}});
  });
  ASSERT_EQ(ptt.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a post waited for the stalled write";
  EXPECT_TRUE(ptt.get());
  // Bounded: posts are refused, with an error, once MAX_QUEUED lines wait.
  size_t refused = 0;
  for (size_t i = 0; i < MAX_QUEUED + 10; ++i)
    if (!out->post(Record{{"type", "ptt"}, {"down", false}})) ++refused;
  // The writer is stuck, so nothing leaves the queue. Lines posted earlier may still take up room
  // in it, hence at least 10 and not exactly 10.
  EXPECT_GE(refused, 10u);

  // Has to come before frame.get(), which would otherwise wait for good on the stalled write.
  stream.release();
  ASSERT_TRUE(frame.get());
  out.reset();  // writes what is still queued
  std::lock_guard<std::mutex> g(stream.mu);
  // The three expected lines are 21, 27 and 28 bytes, 76 in all. The bind message and the flood of
  // releases follow them and are not compared.
  EXPECT_EQ(stream.written.substr(0, 76),
            "{\"type\":\"telemetry\"}\n{\"type\":\"ptt\",\"down\":true}\n"
            "{\"type\":\"ptt\",\"down\":false}\n");
}

TEST(RcBridgeOut, LinesKeepTheirOrderAcrossSendAndPost) {
  std::mutex mu;
  std::string written;
  {
    Out out([&](const std::string& b) {
      std::lock_guard<std::mutex> g(mu);
      written += b;
      return true;
    });
    ASSERT_TRUE(out.post(Record{{"n", 1}}));
    ASSERT_TRUE(out.send(Record{{"n", 2}}));
    ASSERT_TRUE(out.post(Record{{"n", 3}}));
  }  // the destructor writes what is queued
  EXPECT_EQ(written, "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
}

TEST(RcBridgeLmu, APathTheBridgeDoesNotAskIsRefusedByName) {
  tools::FakeLmu lmu(tools::FakeLmu::demo());
  ASSERT_TRUE(lmu.start());
  LmuClient client("127.0.0.1", lmu.port(), 20.0);
  // Set before start, so the very first request is already held to the list.
  client.only_get = {"/rest/watch/sessionInfo"};
  client.start();
  const std::string want = "LMU: таблица не отвечает (мост не спрашивает /rest/watch/standings)";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The client reports its error some time after start, so the test polls for the text for up to
  // 10 s and then compares once more to show the last error on failure.
  while (client.error() != want && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(client.error(), want);
  // Stopped before the server's list is read, so no request can be added during the check. The
  // refused path must be missing from it: the client turned it down itself and did not send it.
  client.stop();
  for (const auto& r : lmu.requests()) EXPECT_EQ(r.path, "/rest/watch/sessionInfo");
}

TEST(RcBridgeThreads, TheSignalWatcherIsJoinedWithTheBridge) {
  // Each entry in /proc/self/task is one thread of this process.
  auto threads = [] {
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  };
  Args args;
  args.game = "acc";
  args.acc_port = 1;
  args.no_shm = true;
  Out out([](const std::string&) { return true; });
  // Taken after out is built, so any thread it runs is in both counts. The bridge then adds
  // exactly one, for watch_signals, and its destructor must have joined that thread by the time
  // the block ends.
  const auto before = threads();
  {
    Bridge b(args, out, std::make_unique<ScriptedInput>(), nullptr, [](const std::string&) {});
    b.watch_signals();
    EXPECT_EQ(threads(), before + 1);
  }
  EXPECT_EQ(threads(), before);
}

}  // namespace
}  // namespace overlay::rc_bridge
