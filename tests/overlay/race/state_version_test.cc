// The count that tells the publisher whether the snapshot would show anything new.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "overlay/race/presets.h"
#include "overlay/race/state.h"
#include "tests/overlay/race/state_fixture.h"

using namespace kvtest;

namespace {

// A model between sessions with the game link up and no cars: what it shows holds until
// something changes.
class StateVersion : public StateTest {
 protected:
  StateVersion()
      : dir_(std::filesystem::temp_directory_path() /
             ("kv-version-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
              "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        presets((std::filesystem::create_directories(dir_), dir_ / "presets.json")) {
    st.set_presets(&presets);
    st.on_track(track());
  }
  ~StateVersion() override { std::filesystem::remove_all(dir_); }

  // The count the publisher reads before its snapshot, once the snapshot has been taken.
  uint64_t settled() {
    const uint64_t v = st.snapshot_version();
    (void)st.snapshot();
    return v;
  }

  std::filesystem::path dir_;
  overlay::Presets presets;
};

TEST_F(StateVersion, EveryKindOfChangeRaisesItAndNothingNewKeepsIt) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"car entry and update",
       [&] {
         st.on_entry_list({1});
         st.on_entry_car(entry(1, 11));
         st.on_car(car_update({.idx = 1}));
       }},
      {"session record", [&] { st.on_realtime(realtime({.phase = 3})); }},
      {"track", [&] { st.on_track(track("spa", 7004)); }},
      {"broadcast event", [&] { st.on_event(event("LapCompleted", "lap", 1)); }},
      {"event pushed",
       [&] {
         st.push_event(Record{{"type", "system"}, {"msg", "x"}});
       }},
      {"connect", [&] { st.on_connect(false); }},
      {"disconnect", [&] { st.on_disconnect(); }},
      {"command",
       [&] {
         (void)st.command({{"cmd", "scale"}, {"dir", 1}});
       }},
      {"preset command",
       [&] {
         (void)st.command({{"cmd", "preset_save"}, {"name", "p"}});
       }},
      {"preset store alone", [&] { (void)presets.add("q", "", Record::object()); }},
      {"failed hotkeys", [&] { presets.set_bad_keys({"F9"}); }},
      {"site roster",
       [&] {
         st.set_korvelta({{"pilots", Record::array()}});
       }},
      {"roster error", [&] { st.set_kv_error("offline"); }},
      {"briefing",
       [&] {
         st.set_briefing({{"text", "hi"}});
       }},
      {"site flag", [&] { st.set_flag("fcy"); }},
      {"site status", [&] { st.set_site_status("pushing"); }},
      {"results status", [&] { st.set_results_saved("saved", true); }},
      {"race-control packet",
       [&] {
         st.flags().rc_update({{"flag", "fcy"}});
       }},
      {"site answer",
       [&] {
         st.flags().site({{"flag", ""}});
       }},
      {"link down", [&] { game.is_connected = false; }},
      {"link read-only", [&] { game.is_readonly = true; }},
      {"link error", [&] { game.err = "no answer"; }},
  };
  for (const Case& c : cases) {
    const uint64_t before = settled();
    ASSERT_EQ(st.snapshot_version(), before) << c.name << ": nothing happened yet";
    c.change();
    EXPECT_NE(st.snapshot_version(), before) << c.name;
    // Back to a still model for the next case.
    st.on_disconnect();
    game.is_connected = true;
    game.is_readonly = false;
    game.err.clear();
    clock.advance(20.0);
  }
}

TEST_F(StateVersion, TheSameValueHandedOverAgainIsNoChange) {
  st.set_wx(Record::object());
  st.set_site_status("off");
  st.set_flag("");
  st.set_briefing(Record::object());
  st.advance();
  const uint64_t before = settled();
  st.set_wx(Record::object());
  st.set_site_status("off");
  st.set_flag("");
  st.set_briefing(nullptr);  // stored as {} as before
  st.advance();              // no director, no results due
  clock.advance(60.0);
  EXPECT_EQ(st.snapshot_version(), before);
  EXPECT_EQ(st.snapshot_version(), before);
}

// While time alone moves a value the snapshot shows, every read differs; a value that ends at
// a known time (a flag test) holds until then; once time moves nothing shown, the count holds.
TEST_F(StateVersion, TimePassingCountsWhileTheSnapshotShowsIt) {
  struct Case {
    const char* name;
    std::function<void()> set_up;
    bool every_read;  // moves at every read, or holds until it ends
    double lasts_s;   // when it ends (0: for as long as it is there)
  };
  const Case cases[] = {
      {"a car's age",
       [&] {
         st.on_entry_list({1});
         st.on_entry_car(entry(1, 11));
         st.on_car(car_update({.idx = 1}));
       },
       true, 0},
      {"running session clock", [&] { st.on_realtime(realtime({.phase = 5})); }, true, 0},
      {"fresh weather",
       [&] {
         st.set_wx({{"rain", {0, 0, 0}}, {"grip", 1}, {"t", clock.now_mono()}});
       },
       true, 10.0},
      {"fresh race-control packet",
       [&] {
         st.flags().rc_update({{"flag", "sc"}});
       },
       true, 10.0},
      {"flag test",
       [&] {
         (void)st.command({{"cmd", "flag_test"}});
       },
       false, 6.0},
  };
  for (const Case& c : cases) {
    c.set_up();
    uint64_t last = settled();
    for (int i = 0; i < 2; ++i) {
      clock.advance(0.1);
      const uint64_t now = settled();
      if (c.every_read) {
        EXPECT_NE(now, last) << c.name;
      } else {
        EXPECT_EQ(now, last) << c.name << ": holds until it ends";
      }
      last = now;
    }
    if (c.lasts_s > 0) {
      clock.advance(c.lasts_s);
      EXPECT_NE(settled(), last) << c.name << ": the snapshot that shows it gone";
      last = settled();
      clock.advance(1.0);
      EXPECT_EQ(st.snapshot_version(), last) << c.name << ": over, the count holds";
    }
    st.on_disconnect();
    clock.advance(20.0);
  }
}

// A snapshot taken by another reader (the HTTP API, the site push) after a timed value ended
// does not hide the end from the publisher, whose snapshot still shows it.
TEST_F(StateVersion, AnotherReadersSnapshotDoesNotPutOffTheEnd) {
  (void)st.command({{"cmd", "flag_test"}});
  const uint64_t publisher = settled();
  clock.advance(7.0);
  (void)st.snapshot();
  EXPECT_NE(st.snapshot_version(), publisher);
}

}  // namespace

namespace {

// The reader's memory alone: a step is a snapshot shown with its hold, or a read at a time with
// what it saw beside the model; each read gives the count it adds.
TEST(SnapshotVersion, MovesOnWhatItSawBesideOrOnAnExpiredHold) {
  using overlay::SnapshotVersion;
  const double inf = std::numeric_limits<double>::infinity();
  SnapshotVersion::Beside up;
  up.connected = true;
  up.game = "acc";
  struct Step {
    std::optional<double> shown;  // a snapshot holding until then, else a read
    double now = 0;
    SnapshotVersion::Beside beside;
    uint64_t want = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"nothing new", {{std::nullopt, 1, {}, 0}, {inf, 2, {}, 0}, {std::nullopt, 3, {}, 0}}},
      {"the connection came up", {{std::nullopt, 1, up, 1}, {std::nullopt, 2, up, 1}}},
      {"a hold runs out once",
       {{5.0, 1, {}, 0},
        {std::nullopt, 4.9, {}, 0},
        {std::nullopt, 5.0, {}, 1},
        {std::nullopt, 9.0, {}, 1}}},
      {"the earliest hold wins", {{5.0, 1, {}, 0}, {8.0, 2, {}, 0}, {std::nullopt, 6.0, {}, 1}}},
      {"a move drops the holds before it",
       {{5.0, 1, {}, 0}, {std::nullopt, 2, up, 1}, {std::nullopt, 6.0, up, 1}}},
  };
  for (const auto& c : cases) {
    SnapshotVersion v;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.shown) {
        v.shown(*s.shown);
      } else {
        EXPECT_EQ(v.read(s.beside, s.now), s.want) << c.name << ", step " << i;
      }
    }
  }
}

}  // namespace
