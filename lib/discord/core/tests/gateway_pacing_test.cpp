// How the gateway paces itself against a server that refuses or drops it,
// on a fake clock: every wait of the client is a jump of that clock, and the
// fake Discord stamps what it receives with the same clock.

#include <gtest/gtest.h>

#include <mutex>

#include "base/clock.hpp"
#include "discord_client/fake_discord.hpp"
#include "discord_client/gateway.hpp"
#include "test_support.hpp"

namespace discord_client {
namespace {

using fake::FakeDiscord;
using fake::GatewayPayload;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Nanos = std::chrono::nanoseconds;

class Counter : public EventHandler {
 public:
  void on_ready(const Ready&) override {
    std::lock_guard lock(mu);
    ++readies;
  }
  void on_resumed() override {
    std::lock_guard lock(mu);
    ++resumes;
  }
  int ready_count() const {
    std::lock_guard lock(mu);
    return readies;
  }
  int resumed_count() const {
    std::lock_guard lock(mu);
    return resumes;
  }

 private:
  mutable std::mutex mu;
  int readies = 0;
  int resumes = 0;
};

class GatewayPacingTest : public ::testing::Test {
 protected:
  GatewayPacingTest() { fake.set_clock(clock); }
  ~GatewayPacingTest() override {
    if (gw) {
      gw->shutdown();
      clock->set_auto_advance(true);  // a wait in progress ends at once
      if (done.valid()) (void)testing::ready_within(done, seconds(10));
    }
  }

  GatewayOptions options() {
    GatewayOptions o;
    o.url = fake.gateway_url();
    o.token = "pacing-token";
    o.clock = clock;
    o.jitter_seed = 11;
    return o;
  }
  void start(GatewayOptions o) {
    gw = std::make_unique<Gateway>(io.executor(), o, counter);
    done = io.spawn(gw->run());
  }

  // Steady time between consecutive payloads of `ops`.
  static std::vector<Nanos> gaps(const std::vector<GatewayPayload>& ops) {
    std::vector<Nanos> out;
    for (std::size_t i = 1; i < ops.size(); ++i) out.push_back(ops[i].at - ops[i - 1].at);
    return out;
  }
  std::vector<int> ops_after(std::size_t first) {
    std::vector<int> out;
    auto all = fake.received();
    for (std::size_t i = first; i < all.size(); ++i)
      if (all[i].op != 1) out.push_back(all[i].op);
    return out;
  }

  std::shared_ptr<halvik::base::FakeClock> clock = std::make_shared<halvik::base::FakeClock>();
  testing::IoThread io;
  FakeDiscord fake;
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  std::unique_ptr<Gateway> gw;
  std::future<Result<void>> done;
};

TEST_F(GatewayPacingTest, IdentifiesStayFiveSecondsApartWhenEachIsRefused) {
  // A server that closes 4000 right after every IDENTIFY, six times.
  clock->set_auto_advance(true);
  fake.reject_identifies(4000, 6, "unknown error");
  start(options());
  ASSERT_TRUE(fake.wait_for([&] { return counter->ready_count() == 1; }));
  auto identifies = fake.received_op(2);
  ASSERT_EQ(identifies.size(), 7u);
  for (Nanos gap : gaps(identifies)) EXPECT_GE(gap, seconds(5));
  EXPECT_EQ(gw->status().identifies, 7);
}

TEST_F(GatewayPacingTest, ConnectionsThatNeverGetReadyBackOffWithJitter) {
  clock->set_auto_advance(true);
  fake.reject_identifies(4000, 6);
  auto o = options();
  o.identify_interval = milliseconds(0);  // the back-off alone
  o.reconnect_delay = seconds(1);
  o.max_reconnect_delay = seconds(16);
  start(o);
  ASSERT_TRUE(fake.wait_for([&] { return counter->ready_count() == 1; }));
  auto g = gaps(fake.received_op(2));
  ASSERT_EQ(g.size(), 6u);
  // Each wait lies between half the back-off and all of it; the back-off
  // doubles up to its maximum.
  const std::vector<seconds> backoff = {seconds(1), seconds(2),  seconds(4),
                                        seconds(8), seconds(16), seconds(16)};
  bool any_jitter = false;
  for (std::size_t i = 0; i < g.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(g[i], backoff[i] / 2);
    EXPECT_LE(g[i], backoff[i] + milliseconds(5));
    if (g[i] != backoff[i] && g[i] != backoff[i] / 2) any_jitter = true;
  }
  EXPECT_TRUE(any_jitter);
}

TEST_F(GatewayPacingTest, ReachingReadyResetsTheBackOff) {
  clock->set_auto_advance(true);
  fake.reject_identifies(4000, 3);
  auto o = options();
  o.identify_interval = milliseconds(0);
  o.reconnect_delay = seconds(1);
  start(o);
  ASSERT_TRUE(fake.wait_for([&] { return counter->ready_count() == 1; }));
  const auto before = clock->auto_advances().size();
  // A drop of a live session resumes at once.
  fake.drop_connection();
  ASSERT_TRUE(fake.wait_for([&] { return counter->resumed_count() == 1; }));
  auto waits = clock->auto_advances();
  for (std::size_t i = before; i < waits.size(); ++i) EXPECT_LE(waits[i], seconds(1));
}

TEST_F(GatewayPacingTest, SessionStartsUsedUpWaitForTheirReset) {
  struct Case {
    int remaining;
    int identifies_before_wait;
  };
  for (Case c : {Case{0, 0}, Case{1, 1}}) {
    SCOPED_TRACE(c.remaining);
    FakeDiscord server;
    auto time = std::make_shared<halvik::base::FakeClock>();
    server.set_clock(time);
    time->set_auto_advance(true);
    const auto start_time = time->now();
    // The first session start (when one is left) is refused with a code
    // that wants a new session.
    server.reject_identifies(4007, c.remaining);
    GatewayOptions o;
    o.url = server.gateway_url();
    o.token = "t";
    o.clock = time;
    o.session_start_limit = SessionStartLimit{1000, c.remaining, std::chrono::hours(2), 1};
    auto count = std::make_shared<Counter>();
    Gateway g(io.executor(), o, count);
    auto result = io.spawn(g.run());
    ASSERT_TRUE(server.wait_for([&] { return count->ready_count() == 1; }));
    auto identifies = server.received_op(2);
    ASSERT_EQ(identifies.size(), static_cast<std::size_t>(c.identifies_before_wait + 1));
    if (c.identifies_before_wait > 0) {
      EXPECT_LT(identifies[0].at, start_time + seconds(1));
    }
    EXPECT_GE(identifies.back().at, start_time + std::chrono::hours(2));
    g.shutdown();
    ASSERT_TRUE(testing::ready_within(result, seconds(10)));
  }
}

TEST_F(GatewayPacingTest, SecondFailedResumeStartsANewSession) {
  clock->set_auto_advance(true);
  start(options());
  ASSERT_TRUE(fake.wait_for([&] { return counter->ready_count() == 1; }));
  const auto seen = fake.received().size();
  // Every RESUME is closed with a code that on its own would be resumed.
  fake.reject_resumes(4000, -1);
  fake.drop_connection();
  ASSERT_TRUE(fake.wait_for([&] { return counter->ready_count() == 2; }));
  EXPECT_EQ(ops_after(seen), (std::vector<int>{6, 6, 2}));
}

TEST_F(GatewayPacingTest, SendLimitIsPerConnection) {
  start(options());
  ASSERT_TRUE(fake.wait_for([&] { return counter->ready_count() == 1; }));
  // Most of the first connection's minute is used...
  for (int i = 0; i < 100; ++i) {
    json p = {{"op", 3}, {"d", {{"i", i}}}};
    auto sent = io.run(gw->send(p));
    ASSERT_TRUE(sent) << sent.error().text;
  }
  fake.drop_connection();
  ASSERT_TRUE(fake.wait_for([&] { return counter->resumed_count() == 1; }));
  // ...and the next connection has a minute of its own: nothing waits.
  for (int i = 0; i < 100; ++i) {
    json p = {{"op", 3}, {"d", {{"i", i}}}};
    auto f = io.spawn(gw->send(p));
    ASSERT_TRUE(testing::ready_within(f, seconds(10))) << "payload " << i << " was held back";
    ASSERT_TRUE(f.get());
  }
  EXPECT_EQ(fake.connections(), 2);
}

TEST_F(GatewayPacingTest, HeartbeatsFindRoomWhenTheLimitIsReached) {
  start(options());
  ASSERT_TRUE(fake.wait_for([&] { return counter->ready_count() == 1; }));
  // More payloads than a minute allows, all at once.
  std::vector<std::future<Result<void>>> sends;
  for (int i = 0; i < 130; ++i) {
    json p = {{"op", 3}, {"d", {{"i", i}}}};
    sends.push_back(io.spawn(gw->send(p)));
  }
  ASSERT_TRUE(fake.wait_for([&] { return fake.received_op(3).size() >= 110; }));
  ASSERT_TRUE(fake.wait_for([&] { return clock->waiter_count() > 0; }));  // the rest wait
  // The server asks for heartbeats: they go at once and stay in the limit.
  fake.request_heartbeat();
  fake.request_heartbeat();
  ASSERT_TRUE(fake.wait_for_op(1, 2));
  clock->advance(seconds(61));
  for (auto& f : sends) {
    ASSERT_TRUE(testing::ready_within(f, seconds(10)));
    EXPECT_TRUE(f.get());
  }
  EXPECT_TRUE(fake.wait_for([&] { return fake.received_op(3).size() == 130u; }));
  EXPECT_EQ(fake.connections(), 1);  // never closed with 4008
}

TEST_F(GatewayPacingTest, OversizedPayloadIsRefusedAndTheConnectionKept) {
  start(options());
  ASSERT_TRUE(fake.wait_for([&] { return counter->ready_count() == 1; }));
  json big = {{"op", 3}, {"d", {{"text", std::string(5000, 'x')}}}};
  auto r = io.run(gw->send(big));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("4096"), std::string::npos) << r.error().text;
  json small = {{"op", 3}, {"d", {{"text", std::string(4000, 'x')}}}};
  auto ok = io.run(gw->send(small));
  EXPECT_TRUE(ok);
  ASSERT_TRUE(fake.wait_for_op(3));
  EXPECT_EQ(fake.connections(), 1);
  EXPECT_TRUE(fake.connected());
}

}  // namespace
}  // namespace discord_client
