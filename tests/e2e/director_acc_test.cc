// The automatic director against the fake ACC: it finds the battle in the live gaps and the
// camera request reaches ACC as a datagram.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "overlay/game/acc.h"
#include "overlay/race/director.h"
#include "overlay/race/state.h"
#include "tests/e2e/acc_rig.h"
#include "tools/lib/fake_acc.h"

namespace acc = overlay::acc;
using kvtest::eventually;
using overlay::Record;

namespace {

TEST(DirectorAcc, CutsToTheBattleForP3) {
  tools::fake_acc::Race::Options o;
  o.cars = 4;
  o.kmh = 180;  // 50 m/s: 40 m are 0.8 s
  o.kmh_step = 0;
  o.gaps_m = {100, 100, 40};
  o.pit_car = -2;
  kvtest::AccRig rig(Record{{"dirInterval", 5}}, tools::fake_acc::Race(o), 1.0, "KORVELTA Test",
                     /*seed=*/1);

  // The gaps are known once the cars have run a little.
  ASSERT_TRUE(eventually([&] {
    const Record s = rig.st.snapshot().to_json();
    for (const Record& row : s["cars"]) {
      if (row["idx"] == 4 && row.contains("interval") && row["interval"].is_number()) return true;
    }
    return false;
  }));
  rig.acc.clear_received();
  ASSERT_TRUE(rig.st.command({{"cmd", "ui"}, {"key", "director"}, {"value", true}}).ok());
  rig.st.advance();  // the publisher's step

  ASSERT_TRUE(rig.acc.wait_count(acc::CHANGE_FOCUS, 1));
  std::string focus;
  for (const auto& d : rig.acc.received()) {
    if (d.type == acc::CHANGE_FOCUS) focus = d.bytes;
  }
  // CHANGE_FOCUS, connection id, car flag, car index 4.
  ASSERT_GE(focus.size(), 8u);
  EXPECT_EQ(focus.substr(5, 3), std::string("\x01\x04\x00", 3));
  // The gap comes from when the datagrams arrived: about 0.8 s, more when the machine is loaded
  // (the fake's race then runs behind the clock), and always below the battle limit.
  const Record s = rig.st.snapshot().to_json();
  const std::string text = s["director"].get<std::string>();
  const std::string head = "борьба за P3 (", tail = " с)";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  ASSERT_GE(text.size(), head.size() + tail.size()) << text;
  ASSERT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  const std::string gap = text.substr(head.size(), text.size() - head.size() - tail.size());
  ASSERT_TRUE(std::regex_match(gap, std::regex(R"(\d\.\d)"))) << text;
  EXPECT_GT(std::stod(gap), 0.0) << text;
  EXPECT_LE(std::stod(gap), overlay::Director::BATTLE_GAP_S) << text;  // shown rounded
}

}  // namespace
