// The publisher's passes over a model that tells whether it has anything new.
#include "overlay/server/publisher.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The locals are captured by reference, so each row of the table steers what the next pass sees. A
// pass asks for the version and builds a new snapshot only if that differs from the last one
// published.
TEST(Publisher, APassWithNothingNewPublishesTheLastBytesWithoutASnapshot) {
  overlay::Published out;
  std::vector<std::string> calls;
  uint64_t version = 7;
  int taken = 0;
  bool fail = false;
  overlay::Publisher::Options o;
  o.version = [&] {
    calls.push_back("version");
    return version;
  };
  overlay::Publisher pub([&] { calls.push_back("advance"); },
                         [&]() -> overlay::Snapshot {
                           calls.push_back("snapshot");
                           // Thrown before taken is raised, so the failed pass uses up no number
                           // and the next good snapshot is "pass 3".
                           if (fail) throw std::runtime_error("snapshot broke");
                           overlay::Snapshot s;
                           s.site = "pass " + std::to_string(++taken);
                           return s;
                         },
                         out, nullptr, o);
  struct Step {
    const char* name;
    uint64_t version;
    bool fail;
    bool ok;
    int taken;         // snapshots made so far
    uint64_t seq;      // the sequence number after the pass
    const char* site;  // what the published bytes carry
  };
  // Version 9 comes three times: the snapshot for it throws, so the next pass must try 9 again,
  // and only the pass after that may reuse the bytes.
  const Step steps[] = {
      {"first pass", 7, false, true, 1, 1, "pass 1"},
      {"nothing new", 7, false, true, 1, 2, "pass 1"},
      {"still nothing", 7, false, true, 1, 3, "pass 1"},
      {"a change", 8, false, true, 2, 4, "pass 2"},
      {"a failed pass publishes nothing", 9, true, false, 2, 4, "pass 2"},
      {"after a failure a snapshot again", 9, false, true, 3, 5, "pass 3"},
      {"and then nothing new", 9, false, true, 3, 6, "pass 3"},
  };
  std::string previous;
  for (const Step& s : steps) {
    version = s.version;
    fail = s.fail;
    EXPECT_EQ(static_cast<bool>(pub.pass()), s.ok) << s.name;
    EXPECT_EQ(taken, s.taken) << s.name;
    const overlay::PublishedFrame f = out.latest();
    EXPECT_EQ(f.seq, s.seq) << s.name;
    EXPECT_NE(f.bytes().find(std::string("\"site\":\"") + s.site + "\""), std::string::npos)
        << s.name << ": " << f.bytes();
    EXPECT_TRUE(f.wire().starts_with("data: {") && f.wire().ends_with("}\n\n")) << s.name;
    // Rows two and three: the sequence number moves on while the bytes stay identical, so the
    // number is no part of them.
    if (s.taken == 1 && s.seq > 1) {
      EXPECT_EQ(f.bytes(), previous) << s.name;
    }
    previous = std::string(f.bytes());
  }
  // Three snapshots that succeeded and one that threw.
  EXPECT_EQ(pub.snapshots(), 4u) << "the failed one counts as taken";
  // The steps run at every pass, and the count is read after them, before any snapshot.
  const std::vector<std::string> first_four = {"advance", "version", "snapshot", "advance",
                                               "version", "advance", "version",  "advance",
                                               "version", "snapshot"};
  // Guards the iterator range below: the first four passes make 3 + 2 + 2 + 3 = 10 calls.
  ASSERT_GE(calls.size(), first_four.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + first_four.size()), first_four);
}

}  // namespace
