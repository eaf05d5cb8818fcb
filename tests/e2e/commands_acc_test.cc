// Control commands end to end: a race model fed by the fake ACC over loopback UDP through the
// real ACC client and the game multiplexer; camera and HUD commands must reach the game as
// the right broadcasting datagrams, and the game's answer must come back into the model.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "overlay/game/acc.h"
#include "overlay/race/state.h"
#include "tests/e2e/acc_rig.h"
#include "tools/lib/fake_acc.h"

namespace {

using kvtest::eventually;
using overlay::Record;
using tools::FakeAcc;
namespace acc = overlay::acc;

// Little-endian wire pieces, written here on their own so that a shared mistake cannot hide.
std::string i32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
  return s;
}
std::string u16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
std::string str(const std::string& s) { return u16(static_cast<uint16_t>(s.size())) + s; }

// The datagrams of one type that arrived, in order.
std::vector<std::string> of_type(const FakeAcc& f, uint8_t type) {
  std::vector<std::string> out;
  for (const auto& d : f.received()) {
    if (d.type == type) out.push_back(d.bytes);
  }
  return out;
}

struct Rig : kvtest::AccRig {
  explicit Rig(Record ui)
      : AccRig(std::move(ui), tools::fake_acc::Race(), 1.0, "KORVELTA Test", /*seed=*/1) {}

  // The model knows every car of the fake race.
  bool ready() {
    base::MutexLock g(st.lock());
    if (!game->connected() || st.cars_locked().size() != 3) return false;
    for (const auto& [idx, car] : st.cars_locked()) {
      if (!car.entry || !car.u) return false;
    }
    return true;
  }
  // The session as the snapshot publishes it.
  overlay::SnapshotSession session() { return st.snapshot().session; }
};

TEST(CommandsAcc, FocusCameraAndHudReachAccAsDatagrams) {
  Rig r(Record::object());
  ASSERT_TRUE(eventually([&] { return r.ready(); }));
  const int32_t conn = 1;  // the fake's first connection id

  auto reply = r.st.command({{"cmd", "focus"}, {"car", 2}});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, Record({{"ok", true}}));
  ASSERT_TRUE(r.acc.wait_count(acc::CHANGE_FOCUS, 1));
  EXPECT_EQ(of_type(r.acc, acc::CHANGE_FOCUS)[0],
            std::string(1, char(acc::CHANGE_FOCUS)) + i32(conn) + '\x01' + u16(2) + '\x00');
  ASSERT_TRUE(eventually([&] { return r.session().focused == 2; }))
      << "the game reports the new focus";

  reply = r.st.command({{"cmd", "camera"}, {"set", "set1"}, {"cam", "Camera1"}});
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(r.acc.wait_count(acc::CHANGE_FOCUS, 2));
  EXPECT_EQ(of_type(r.acc, acc::CHANGE_FOCUS)[1], std::string(1, char(acc::CHANGE_FOCUS)) +
                                                      i32(conn) + '\x01' + u16(2) + '\x01' +
                                                      str("set1") + str("Camera1"));

  reply = r.st.command({{"cmd", "hud"}, {"page", "Broadcasting"}});
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(r.acc.wait_count(acc::CHANGE_HUD_PAGE, 1));
  EXPECT_EQ(of_type(r.acc, acc::CHANGE_HUD_PAGE)[0],
            std::string(1, char(acc::CHANGE_HUD_PAGE)) + i32(conn) + str("Broadcasting"));
  ASSERT_TRUE(eventually([&] { return r.session().hud == "Broadcasting"; }));
}

TEST(CommandsAcc, ShutterSendsTheFocusLaterInOrder) {
  Rig r(Record{{"transDriver", true}});
  ASSERT_TRUE(eventually([&] { return r.ready(); }));

  ASSERT_TRUE(r.st.command({{"cmd", "focus"}, {"car", 3}}).ok());
  ASSERT_TRUE(r.st.command({{"cmd", "focus"}, {"car", 2}}).ok());
  EXPECT_EQ(r.st.snapshot().to_json()["transition"], Record({{"id", 2}, {"kind", "driver"}}));
  ASSERT_TRUE(r.acc.wait_count(acc::CHANGE_FOCUS, 2));
  const auto sent = of_type(r.acc, acc::CHANGE_FOCUS);
  EXPECT_EQ(sent[0].substr(5), std::string("\x01") + u16(3) + '\x00');
  EXPECT_EQ(sent[1].substr(5), std::string("\x01") + u16(2) + '\x00');
  ASSERT_TRUE(eventually([&] { return r.session().focused == 2; }));
}

}  // namespace
