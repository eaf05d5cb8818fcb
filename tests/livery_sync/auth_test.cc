/*
 * Drives a sign-in by device code against a fake site: start() fetches a code, a poll thread asks
 * whether it was approved, and the token passes through a save callback before the state turns ok.
 * Rig joins the flow to the site and to a fake clock, so no test waits out a lifetime in real
 * time. The poll thread still runs beside the test, which is why time is moved in small steps
 * through run_until and the token list has a mutex.
 */
#include "livery_sync/engine/auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "livery_sync/engine/texts.h"
#include "tools/lib/fake_site.h"

using namespace livery;
using tools::fake_site::FakeSite;

namespace {

// A sign-in flow against a fake site, recording the tokens it hands on.
struct Rig {
  // save_result is what the token callback returns, so a test can make saving fail. Both lambdas
  // capture this, so a Rig must stay where it was built.
  explicit Rig(FakeSite::Options o = {}, base::Status save_result = base::ok())
      : site(o), result(std::move(save_result)) {
    set_lang("ru");
    site.start();
    flow = std::make_unique<LoginFlow>([this] { return std::make_unique<Client>(site.base_url()); },
                                       [this](const std::string& token, const ojson& user) {
                                         std::lock_guard<std::mutex> g(mu);
                                         tokens.emplace_back(token, user);
                                         return result;
                                       },
                                       base::no_log(), clock);
  }
  std::size_t saved() {
    std::lock_guard<std::mutex> g(mu);
    return tokens.size();
  }
  std::size_t polls() const { return site.requests_to("/api/app/link/poll").size(); }
  // Moves the fake clock half a second at a time, giving the poll thread a moment of real time
  // after each step, until cond holds (true) or `seconds` have passed on the clock (false).
  bool run_until(const std::function<bool()>& cond, double seconds = 60.0) {
    // The limit is on the fake clock: the default 60 s is at most 120 steps. The condition is
    // tested before the limit, so one that comes true on the last step still counts.
    const double end = clock.now_mono() + seconds;
    while (!cond()) {
      if (clock.now_mono() >= end) return false;
      clock.advance(0.5);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool state_is(const std::string& state) { return flow->status().state == state; }

  FakeSite site;
  base::FakeClock clock;
  base::Status result;
  std::mutex mu;
  std::vector<std::pair<std::string, ojson>> tokens;
  // Declared last so that it is destroyed first: its callbacks use the site, result, mutex and
  // token list above.
  std::unique_ptr<LoginFlow> flow;
};

}  // namespace

TEST(LoginFlow, DeviceCodeToToken) {
  Rig rig;
  EXPECT_EQ(rig.flow->status().state, "idle");
  auto started = rig.flow->start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->state, "pending");
  EXPECT_EQ(started->code, "KV-1000");
  EXPECT_EQ(started->url, rig.site.base_url() + "/link");
  EXPECT_EQ(started->expires_in, 600);
  EXPECT_DOUBLE_EQ(*started->deadline, rig.clock.now_wall() + 600);
  EXPECT_EQ(rig.site.last("/api/app/link")->body.find("\"name\": \"Livery Sync \\u00b7 "), 1u);

  ASSERT_TRUE(rig.run_until([&] { return rig.state_is("ok"); }));
  const LoginStatus s = rig.flow->status();
  EXPECT_EQ(s.code, "KV-1000");  // kept by the merge
  EXPECT_EQ((*s.user)["name"], "red fox");
  ASSERT_EQ(rig.saved(), 1u);
  EXPECT_EQ(rig.tokens[0].first, "tok-fake-1");
  // The device id stays with the poll thread.
  EXPECT_EQ(s.to_json().dump().find("dev-1-secret"), std::string::npos);
  EXPECT_EQ(rig.site.last("/api/app/link/poll")->body, "{\"device\": \"dev-1-secret\"}");
}

TEST(LoginFlow, StartRefusesAReplyWithoutDevice) {
  Rig rig;
  rig.site.set_answer("POST", "/api/app/link", 200, "application/json", "{\"code\": \"X\"}");
  auto r = rig.flow->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Сайт ответил ошибкой 200: link");
  EXPECT_EQ(rig.flow->status().state, "idle");
}

TEST(LoginFlow, TimingFromTheSite) {
  // A missing or zero value takes the default, 600 s or 3 s, while other intervals are clamped to
  // 1..30: -5 gives 1 and 100 gives 30, but 0 gives 3. Numeric strings are read as numbers and
  // fractions are cut, so "7" gives 7 and 90.9 gives 90.
  struct Case {
    ojson reply;
    int64_t lifetime, interval;
  } cases[] = {{ojson::object(), 600, 3},
               {{{"interval", 0}, {"expires_in", 0}}, 600, 3},
               {{{"interval", 100}, {"expires_in", 10}}, 10, 30},
               {{{"interval", -5}}, 600, 1},
               {{{"interval", 1}}, 600, 1},
               {{{"interval", 2}}, 600, 2},
               {{{"interval", 30}}, 600, 30},
               {{{"interval", 31}}, 600, 30},
               {{{"expires_in", 1}}, 1, 3},
               {{{"interval", "7"}, {"expires_in", 90.9}}, 90, 7}};
  for (const auto& c : cases) {
    const LinkTiming t = link_timing(c.reply);
    EXPECT_EQ(t.lifetime_s, c.lifetime) << c.reply.dump();
    EXPECT_EQ(t.interval_s, c.interval) << c.reply.dump();
  }
}

TEST(LoginFlow, ExpiresAfterLifetimeAndGrace) {
  FakeSite::Options o;
  o.polls_before_ok = -1;
  // Ten seconds of lifetime plus the grace end at 15. The clock moves by 0.5, so 14.5 must still
  // be pending and 15.5 is the first stop where expired may show.
  o.link_expires_in = 10;
  Rig rig(o);
  const double started = rig.clock.now_mono();
  ASSERT_TRUE(rig.flow->start());
  // Polled on while the lifetime has passed and the grace has not.
  ASSERT_TRUE(rig.run_until([&] { return rig.clock.now_mono() - started >= 11; }));
  const std::size_t at_lifetime = rig.polls();
  ASSERT_TRUE(rig.run_until([&] { return rig.clock.now_mono() - started >= 14.5; }));
  EXPECT_GT(rig.polls(), at_lifetime);
  EXPECT_EQ(rig.flow->status().state, "pending");  // lifetime passed, grace not yet
  ASSERT_TRUE(rig.run_until([&] { return rig.state_is("expired"); }));
  EXPECT_GT(rig.clock.now_mono() - started, 15.0) << "not before lifetime and grace";
  EXPECT_EQ(rig.flow->status().error, "Код устарел — запроси новый");
  EXPECT_EQ(rig.saved(), 0u);
}

TEST(LoginFlow, SiteSaysExpired) {
  FakeSite::Options o;
  o.polls_before_ok = -1;
  Rig rig(o);
  ASSERT_TRUE(rig.flow->start());
  rig.site.expire_links();
  ASSERT_TRUE(rig.run_until([&] { return rig.state_is("expired"); }));
  EXPECT_EQ(rig.flow->status().code, "KV-1000");
}

TEST(LoginFlow, CancelWhilePendingIsFinal) {
  FakeSite::Options o;
  o.polls_before_ok = -1;
  Rig rig(o);
  ASSERT_TRUE(rig.flow->start());
  rig.flow->cancel();
  // The whole record is compared: a cancel drops the code and link from the status.
  EXPECT_EQ(rig.flow->status().to_json(), ojson({{"state", "cancelled"}}));
  // Approved after the cancel, so a single further poll would bring a token; five seconds on the
  // clock show that none comes.
  rig.site.approve("KV-1000");
  const std::size_t polls = rig.polls();
  EXPECT_FALSE(rig.run_until([&] { return rig.polls() > polls; }, 5.0)) << "no poll after cancel";
  EXPECT_EQ(rig.flow->status().state, "cancelled");
  EXPECT_EQ(rig.saved(), 0u);
  rig.flow->cancel();  // nothing more to cancel
  EXPECT_EQ(rig.flow->status().state, "cancelled");
}

TEST(LoginFlow, NewStartReplacesTheOldFlow) {
  FakeSite::Options o;
  o.polls_before_ok = -1;
  Rig rig(o);
  ASSERT_TRUE(rig.flow->start());
  auto second = rig.flow->start();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, "KV-1001");
  rig.site.approve("KV-1000");  // the old code: nobody polls it any more
  // Two more polls would give a leftover poller of the first code time to fetch its token and turn
  // the state to ok.
  const std::size_t polls = rig.polls();
  ASSERT_TRUE(rig.run_until([&] { return rig.polls() >= polls + 2; }));
  EXPECT_EQ(rig.flow->status().state, "pending");
  rig.site.approve("KV-1001");
  ASSERT_TRUE(rig.run_until([&] { return rig.state_is("ok"); }));
  EXPECT_EQ(rig.saved(), 1u);
}

TEST(LoginFlow, FailedSaveIsAnError) {
  // The site grants the token, but a failed save keeps the flow from reaching ok, and the
  // callback's message becomes the status error.
  Rig rig({}, base::err("disk full"));
  ASSERT_TRUE(rig.flow->start());
  ASSERT_TRUE(rig.run_until([&] { return rig.state_is("error"); }));
  EXPECT_EQ(rig.flow->status().error, "disk full");
}

TEST(LoginFlow, DeviceNameNamesTheComputer) {
  ::setenv("COMPUTERNAME", "RACE-PC", 1);
  EXPECT_EQ(device_name(), "Livery Sync · RACE-PC");
  ::setenv("COMPUTERNAME", std::string(100, 'n').c_str(), 1);
  // A computer name of 100 characters is cut to 50, the prefix not counted.
  EXPECT_EQ(device_name(), "Livery Sync · " + std::string(50, 'n'));
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(device_name().rfind("Livery Sync · ", 0), 0u);
}
