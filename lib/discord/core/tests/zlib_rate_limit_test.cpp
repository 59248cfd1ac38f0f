#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "discord_client/rate_limit.hpp"
#include "discord_client/zlib_stream.hpp"

namespace discord_client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A stream made by another zlib user (Python's zlib, other settings than our
// encoder's), with one payload split over two messages.
TEST(ZlibStream, DecodesAStreamOfAnotherEncoder) {
  std::ifstream in(std::string(HALVIK_SOURCE_DIR) +
                   "/lib/discord/core/tests/data/zlib_stream_python.json");
  ASSERT_TRUE(in) << "fixture missing";
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str());
  ZlibStreamDecoder dec;
  int payloads = 0;
  for (const auto& m : doc["messages"]) {
    auto out = dec.feed(from_hex(m["hex"].get<std::string>()));
    ASSERT_TRUE(out) << out.error().text;
    if (m["payload"].is_null()) {
      EXPECT_FALSE(*out);
      continue;
    }
    ASSERT_TRUE(*out);
    EXPECT_EQ(**out, m["payload"].get<std::string>());
    EXPECT_TRUE(nlohmann::json::parse(**out).is_object());
    ++payloads;
  }
  EXPECT_EQ(payloads, 4);
}

TEST(ZlibStream, DecodesPayloadsOfOneStreamInOrder) {
  ZlibStreamEncoder enc;
  ZlibStreamDecoder dec;
  for (std::string payload :
       {std::string(R"({"op":10})"), std::string(5000, 'x'), std::string(R"({"op":11})")}) {
    auto r = dec.feed(enc.encode(payload));
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, payload);
  }
}

TEST(ZlibStream, PayloadSplitOverSeveralMessagesWaitsForTheFlush) {
  ZlibStreamEncoder enc;
  ZlibStreamDecoder dec;
  std::string big;
  for (int i = 0; i < 2000; ++i) big += std::to_string(i * 7919) + ",";
  std::string z = enc.encode(big);
  ASSERT_GT(z.size(), 10u);
  auto a = dec.feed(std::string_view(z).substr(0, z.size() / 2));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->has_value());
  auto b = dec.feed(std::string_view(z).substr(z.size() / 2));
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->has_value());
  EXPECT_EQ(**b, big);
}

TEST(ZlibStream, CorruptStreamIsAnErrorAndResetStartsOver) {
  ZlibStreamDecoder dec;
  std::string junk = "this is not zlib";
  junk += std::string("\x00\x00\xff\xff", 4);
  EXPECT_FALSE(dec.feed(junk));
  dec.reset();
  ZlibStreamEncoder enc;
  auto r = dec.feed(enc.encode("{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value(), "{}");
}

TEST(RouteKey, KeepsMajorParametersAndReplacesOtherIds) {
  struct Case {
    const char* method;
    const char* path;
    const char* key;
  } cases[] = {
      {"GET", "/channels/123", "GET /channels/123"},
      {"PATCH", "/channels/123/messages/456", "PATCH /channels/123/messages/:id"},
      {"DELETE", "/channels/123/messages/789", "DELETE /channels/123/messages/:id"},
      {"PUT", "/channels/1/messages/2/reactions/%F0%9F%91%8D/@me",
       "PUT /channels/1/messages/:id/reactions/:emoji/@me"},
      {"GET", "/guilds/55/channels", "GET /guilds/55/channels"},
      {"PATCH", "/webhooks/9/tok/messages/@original", "PATCH /webhooks/9/tok/messages/@original"},
      {"GET", "/users/@me", "GET /users/@me"},
      {"PUT", "/applications/7/guilds/8/commands", "PUT /applications/:id/guilds/:id/commands"},
  };
  for (const auto& c : cases) EXPECT_EQ(route_key(c.method, c.path), c.key) << c.path;
}

class RestLimiterTest : public ::testing::Test {
 protected:
  SteadyTime t0 = SteadyTime{} + std::chrono::hours(10);
  RestRateLimiter limiter{0};  // no global per-second cap unless a test sets one

  static RateLimitHeaders headers(int limit, int remaining, double reset_after,
                                  std::string bucket = "b1") {
    RateLimitHeaders h;
    h.limit = limit;
    h.remaining = remaining;
    h.reset_after = reset_after;
    h.bucket = bucket;
    return h;
  }
};

TEST_F(RestLimiterTest, UnknownRouteGoesAtOnce) {
  EXPECT_EQ(limiter.acquire("GET", "/channels/1", t0), SteadyDuration::zero());
  EXPECT_EQ(limiter.acquire("GET", "/channels/1", t0), SteadyDuration::zero());
}

TEST_F(RestLimiterTest, EmptyBucketWaitsForItsReset) {
  ASSERT_EQ(limiter.acquire("POST", "/channels/1/messages", t0), SteadyDuration::zero());
  limiter.update("POST", "/channels/1/messages", headers(5, 0, 2.5), t0);
  EXPECT_EQ(limiter.acquire("POST", "/channels/1/messages", t0 + seconds(1)), milliseconds(1500));
  // After the reset the bucket is full again.
  EXPECT_EQ(limiter.acquire("POST", "/channels/1/messages", t0 + milliseconds(2500)),
            SteadyDuration::zero());
}

TEST_F(RestLimiterTest, AfterAResetTheFirstRequestGoesAloneUntilItsAnswer) {
  limiter.update("POST", "/channels/1/messages", headers(3, 0, 1), t0);
  const auto later = t0 + seconds(2);
  EXPECT_EQ(limiter.acquire("POST", "/channels/1/messages", later), SteadyDuration::zero());
  // The window's real state is not known yet: the others hold back.
  EXPECT_GT(limiter.acquire("POST", "/channels/1/messages", later), SteadyDuration::zero());
  EXPECT_TRUE(limiter.awaiting_answer("POST", "/channels/1/messages", later));
  limiter.update("POST", "/channels/1/messages", headers(3, 2, 1), later);
  EXPECT_EQ(limiter.acquire("POST", "/channels/1/messages", later), SteadyDuration::zero());
  EXPECT_EQ(limiter.acquire("POST", "/channels/1/messages", later), SteadyDuration::zero());
  EXPECT_EQ(limiter.acquire("POST", "/channels/1/messages", later), seconds(1));
  EXPECT_FALSE(limiter.awaiting_answer("POST", "/channels/1/messages", later));
}

TEST_F(RestLimiterTest, RemainingSlotsAreCountedDown) {
  limiter.update("POST", "/channels/1/messages", headers(2, 2, 10), t0);
  EXPECT_EQ(limiter.acquire("POST", "/channels/1/messages", t0), SteadyDuration::zero());
  EXPECT_EQ(limiter.acquire("POST", "/channels/1/messages", t0), SteadyDuration::zero());
  EXPECT_EQ(limiter.acquire("POST", "/channels/1/messages", t0), seconds(10));
}

TEST_F(RestLimiterTest, SharedBucketHashCoversRoutesButNotOtherChannels) {
  // Both routes answer with the same bucket hash: they share its state for
  // one channel, while another channel has its own.
  limiter.update("PATCH", "/channels/1/messages/5", headers(1, 0, 4, "shared"), t0);
  limiter.update("DELETE", "/channels/1/messages/6", headers(1, 0, 4, "shared"), t0);
  EXPECT_EQ(limiter.acquire("PATCH", "/channels/1/messages/9", t0), seconds(4));
  EXPECT_EQ(limiter.acquire("DELETE", "/channels/1/messages/9", t0), seconds(4));
  EXPECT_EQ(limiter.acquire("PATCH", "/channels/2/messages/9", t0), SteadyDuration::zero());
}

TEST_F(RestLimiterTest, GlobalLimitStopsEveryRoute) {
  limiter.limited("GET", "/channels/1", 3.0, true, t0);
  EXPECT_EQ(limiter.acquire("GET", "/users/@me", t0 + seconds(1)), seconds(2));
  EXPECT_EQ(limiter.acquire("GET", "/users/@me", t0 + seconds(3)), SteadyDuration::zero());
}

TEST_F(RestLimiterTest, RouteLimitedBy429WaitsRetryAfter) {
  limiter.limited("GET", "/channels/1", 0.75, false, t0);
  EXPECT_EQ(limiter.acquire("GET", "/channels/1", t0), milliseconds(750));
  EXPECT_EQ(limiter.acquire("GET", "/channels/2", t0), SteadyDuration::zero());
}

TEST(RestLimiterGlobal, PerSecondCap) {
  RestRateLimiter limiter(3);
  SteadyTime t0 = SteadyTime{} + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(limiter.acquire("GET", "/channels/" + std::to_string(i), t0), SteadyDuration::zero());
  EXPECT_EQ(limiter.acquire("GET", "/channels/9", t0 + milliseconds(400)), milliseconds(600));
  EXPECT_EQ(limiter.acquire("GET", "/channels/9", t0 + seconds(1)), SteadyDuration::zero());
}

TEST(RestLimiterGlobal, IsASlidingWindowThatLeavesInteractionCallbacksOut) {
  RestRateLimiter limiter(50);
  SteadyTime t0 = SteadyTime{} + std::chrono::hours(1);
  EXPECT_EQ(limiter.acquire("GET", "/channels/0", t0), SteadyDuration::zero());
  for (int i = 1; i < 50; ++i)
    ASSERT_EQ(limiter.acquire("GET", "/channels/" + std::to_string(i), t0 + milliseconds(900)),
              SteadyDuration::zero());
  // Interaction callbacks are not bound to the global limit.
  EXPECT_EQ(limiter.acquire("POST", "/interactions/5/tok/callback", t0 + milliseconds(950)),
            SteadyDuration::zero());
  // A second after the first request only that one has left the window.
  EXPECT_EQ(limiter.acquire("GET", "/channels/60", t0 + milliseconds(1050)),
            SteadyDuration::zero());
  EXPECT_EQ(limiter.acquire("GET", "/channels/61", t0 + milliseconds(1050)), milliseconds(850));
}

TEST(SendLimiter, KeepsTheReservedRoomForHeartbeats) {
  SendLimiter limiter(10, seconds(60));
  SteadyTime t0 = SteadyTime{} + std::chrono::hours(1);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(limiter.acquire(t0, 3), SteadyDuration::zero());
  EXPECT_GT(limiter.acquire(t0, 3), SteadyDuration::zero());
  for (int i = 0; i < 3; ++i) limiter.record(t0);  // heartbeats still fit
  EXPECT_EQ(limiter.acquire(t0 + seconds(60), 3), SteadyDuration::zero());
}

TEST(SendLimiter, AllowsLimitPerWindowAndCountsHeartbeats) {
  SendLimiter limiter(3, seconds(60));
  SteadyTime t0 = SteadyTime{} + std::chrono::hours(1);
  EXPECT_EQ(limiter.acquire(t0), SteadyDuration::zero());
  limiter.record(t0 + seconds(1));  // a heartbeat
  EXPECT_EQ(limiter.acquire(t0 + seconds(2)), SteadyDuration::zero());
  // Full: the oldest leaves the window at t0 + 60 s.
  EXPECT_EQ(limiter.acquire(t0 + seconds(10)), seconds(50));
  EXPECT_EQ(limiter.acquire(t0 + seconds(60)), SteadyDuration::zero());
}

TEST(SendLimiter, DefaultIs120PerMinute) {
  SendLimiter limiter;
  SteadyTime t0 = SteadyTime{} + std::chrono::hours(1);
  for (int i = 0; i < 120; ++i)
    ASSERT_EQ(limiter.acquire(t0 + milliseconds(i)), SteadyDuration::zero());
  EXPECT_GT(limiter.acquire(t0 + seconds(1)), SteadyDuration::zero());
}

}  // namespace
}  // namespace discord_client
