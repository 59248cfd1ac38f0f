/*
 * Runs a real RestClient against a scripted fake server and checks both ends: the requests the
 * server recorded and the result or error the caller got. A test scripts its replies first, then
 * runs calls through the fixture, then reads the recorded requests in the order they were sent.
 * Server and client share one fake clock that jumps ahead when something waits on it, so long
 * rate-limit pauses take no real time and can still be measured. The two tests at the end need no
 * server and check how paths are encoded and redacted.
 */
#include "discord_client/rest.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "discord_client/fake_discord.hpp"
#include "test_support.hpp"

namespace discord_client {
namespace {

using fake::FakeDiscord;
using fake::RestReply;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Ids are written as JSON strings, as Discord sends them, because 64-bit ids do not fit a double
// exactly. The client has to turn them into integers: "77" here is compared with 77u in the tests.
json message_json(const std::string& id, const std::string& channel, const std::string& author) {
  return {{"id", id},
          {"channel_id", channel},
          {"author", {{"id", author}, {"username", "someone"}, {"discriminator", "0"}}},
          {"content", "hi"},
          {"timestamp", "2024-01-01T00:00:00.000000+00:00"}};
}

// Members are destroyed in reverse order of declaration, so the client goes first, while the io
// thread it runs on and the server it talks to still exist. Keep client last when adding members.
class RestTest : public ::testing::Test {
 protected:
  RestTest() {
    // Rate-limit waits move the clock at once by what they wait.
    clock->set_auto_advance(true);
    // The server has to count its rate-limit windows on the clock the client waits on. With
    // separate clocks, a wait skipped by the client would not open a new window on the server.
    fake.set_clock(clock);
    RestOptions o;
    o.base_url = fake.rest_url();
    o.token = "secret-token";
    o.clock = clock;
    client = std::make_unique<RestClient>(io.executor(), o);
  }

  // Blocks the test thread until the coroutine has finished on the io thread, then hands back its
  // result. An awaitable can only be moved, hence the std::move.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return io.run(std::move(a));
  }

  FakeDiscord fake;
  testing::IoThread io;
  std::shared_ptr<halvik::base::FakeClock> clock = std::make_shared<halvik::base::FakeClock>();

  // Sums the waits the clock has skipped since the fixture was built, whichever client caused
  // them. A test that cares about one step takes the difference between two readings.
  std::chrono::nanoseconds total_slept() const {
    std::chrono::nanoseconds total{0};
    for (auto d : clock->auto_advances()) total += d;
    return total;
  }
  std::unique_ptr<RestClient> client;
};

TEST_F(RestTest, SendsBotAuthorizationAndUserAgentAndDecodesTheAnswer) {
  // A reply given with set_rest_reply stays in place for repeated requests, while push_rest_reply
  // queues one for a single use ahead of it.
  fake.set_rest_reply("GET", "/users/@me",
                      {200,
                       {{"id", "1000"},
                        {"username", "halvik"},
                        {"discriminator", "0"},
                        {"global_name", "Halvik"},
                        {"bot", true}},
                       {}});
  auto user = run(client->get_current_user());
  ASSERT_TRUE(user) << user.error().text;
  EXPECT_EQ(user->id, 1000u);
  EXPECT_TRUE(user->bot);
  EXPECT_EQ(user->global_name.value_or(""), "Halvik");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v10/users/@me");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bot secret-token");
  // Calling rfind with position 0 can only match at the start, so this is a prefix check; the rest
  // of the user agent is left open.
  EXPECT_EQ(reqs[0].headers["user-agent"].rfind("DiscordBot (", 0), 0u);
}

// Each call the application makes: its method, path and body on the wire.
TEST_F(RestTest, CallsUseDiscordsRoutesAndBodies) {
  // The id ends up in two routes below, /applications/2000/... for commands and /webhooks/2000/...
  // for editing an interaction's answer. Both need it before the call is made.
  client->set_application_id(2000);
  fake.set_rest_reply("POST", "/channels/10/messages", {200, message_json("77", "10", "1000"), {}});
  fake.set_rest_reply("GET", "/channels/10/messages/77",
                      {200, message_json("77", "10", "1000"), {}});
  fake.set_rest_reply("PATCH", "/channels/10/messages/77",
                      {200, message_json("77", "10", "1000"), {}});
  fake.set_rest_reply("DELETE", "/channels/10/messages/77", {204, nullptr, {}});
  fake.set_rest_reply("PUT", "/channels/10/pins/77", {204, nullptr, {}});
  fake.set_rest_reply("DELETE", "/channels/10/pins/77", {204, nullptr, {}});
  // The reaction is passed to the client as four raw UTF-8 bytes and has to arrive
  // percent-encoded, one %XX for each byte. Sent raw, it would match neither this reply nor the
  // expected target.
  fake.set_rest_reply("PUT", "/channels/10/messages/77/reactions/%F0%9F%91%8D/@me",
                      {204, nullptr, {}});
  fake.set_rest_reply("GET", "/channels/10",
                      {200, {{"id", "10"}, {"type", 2}, {"guild_id", "5"}, {"name", "voice"}}, {}});
  fake.set_rest_reply("PATCH", "/channels/10",
                      {200, {{"id", "10"}, {"type", 0}, {"name", "new-name"}, {"topic", "t"}}, {}});
  fake.set_rest_reply("GET", "/guilds/5/channels",
                      {200,
                       json::array({{{"id", "10"}, {"type", 2}, {"name", "v"}, {"position", 1}},
                                    {{"id", "11"}, {"type", 0}, {"name", "t"}, {"position", 0}}}),
                       {}});
  // Replies are matched on the path without its query: the call below sends ?limit=200 and still
  // gets this answer.
  fake.set_rest_reply("GET", "/users/@me/guilds",
                      {200, json::array({{{"id", "5"}, {"name", "G"}}}), {}});
  fake.set_rest_reply("GET", "/oauth2/applications/@me",
                      {200, {{"id", "2000"}, {"name", "app"}, {"flags", 1 << 18}}, {}});
  fake.set_rest_reply("GET", "/gateway/bot",
                      {200,
                       {{"url", "wss://gateway.discord.gg"},
                        {"shards", 1},
                        {"session_start_limit", {{"remaining", 999}, {"max_concurrency", 1}}}},
                       {}});
  fake.set_rest_reply("PUT", "/applications/2000/guilds/5/commands", {200, json::array(), {}});
  // The token holds a slash and a question mark on purpose. Left as they are, the slash would add
  // a path segment and the question mark would start a query, so the request would reach another
  // route.
  fake.set_rest_reply("POST", "/interactions/3/to%2Fk%3Fen/callback", {204, nullptr, {}});
  fake.set_rest_reply("PATCH", "/webhooks/2000/to%2Fk%3Fen/messages/@original",
                      {200, message_json("78", "10", "1000"), {}});

  CreateMessage cm;
  cm.content = "hello";
  cm.allowed_mentions = AllowedMentions::none();
  // Becomes message_reference.message_id in the body, as the string "55" and not a number.
  cm.reply_to = 55;
  auto sent = run(client->create_message(10, cm));
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(sent->id, 77u);
  ASSERT_TRUE(run(client->get_message(10, 77)));
  ASSERT_TRUE(run(client->edit_message(10, 77, "edited", AllowedMentions::none())));
  ASSERT_TRUE(run(client->delete_message(10, 77)));
  ASSERT_TRUE(run(client->pin_message(10, 77)));
  ASSERT_TRUE(run(client->unpin_message(10, 77)));
  ASSERT_TRUE(run(client->create_reaction(10, 77, "\xF0\x9F\x91\x8D")));
  auto ch = run(client->get_channel(10));
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->type, 2);
  EXPECT_EQ(ch->guild_id.value_or(0), 5u);
  auto modified = run(client->modify_channel(10, std::string("new-name"), std::string("t")));
  ASSERT_TRUE(modified);
  EXPECT_EQ(modified->name, "new-name");
  auto channels = run(client->get_guild_channels(5));
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels->size(), 2u);
  auto guilds = run(client->get_current_user_guilds(200));
  ASSERT_TRUE(guilds);
  ASSERT_EQ(guilds->size(), 1u);
  EXPECT_EQ((*guilds)[0].name, "G");
  auto app = run(client->get_current_application());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->flags.value_or(0), 1u << 18);
  auto gw = run(client->get_gateway_bot());
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->url, "wss://gateway.discord.gg");
  // The empty array scripted for this route counts as success, so a result with no commands in it
  // is not an error.
  ASSERT_TRUE(run(client->bulk_overwrite_guild_commands(5, json::array({{{"name", "x"}}}))));
  ASSERT_TRUE(run(client->create_interaction_response(
      3, "to/k?en", {{"type", 4}, {"data", {{"content", "ok"}, {"flags", 64}}}})));
  ASSERT_TRUE(run(client->edit_original_interaction_response("to/k?en", {{"content", "done"}})));

  auto reqs = fake.requests();
  // One request for each call, with nothing sent twice and no hidden lookups. The checks below
  // pick bodies by position, so a call added in the middle shifts the indexes 2, 8 and 14 as well
  // as the table.
  ASSERT_EQ(reqs.size(), 16u);
  struct Expect {
    const char* method;
    const char* target;
  } expected[] = {
      {"POST", "/api/v10/channels/10/messages"},
      {"GET", "/api/v10/channels/10/messages/77"},
      {"PATCH", "/api/v10/channels/10/messages/77"},
      {"DELETE", "/api/v10/channels/10/messages/77"},
      {"PUT", "/api/v10/channels/10/pins/77"},
      {"DELETE", "/api/v10/channels/10/pins/77"},
      {"PUT", "/api/v10/channels/10/messages/77/reactions/%F0%9F%91%8D/@me"},
      {"GET", "/api/v10/channels/10"},
      {"PATCH", "/api/v10/channels/10"},
      {"GET", "/api/v10/guilds/5/channels"},
      {"GET", "/api/v10/users/@me/guilds?limit=200"},
      {"GET", "/api/v10/oauth2/applications/@me"},
      {"GET", "/api/v10/gateway/bot"},
      {"PUT", "/api/v10/applications/2000/guilds/5/commands"},
      {"POST", "/api/v10/interactions/3/to%2Fk%3Fen/callback"},
      {"PATCH", "/api/v10/webhooks/2000/to%2Fk%3Fen/messages/@original"},
  };
  // The index is printed on a mismatch because a single missing request makes all later rows fail
  // too; the first index shown is the one to look at.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(reqs[i].method, expected[i].method) << i;
    EXPECT_EQ(reqs[i].target, expected[i].target) << i;
  }
  auto create = json::parse(reqs[0].body);
  EXPECT_EQ(create["content"], "hello");
  EXPECT_EQ(create["message_reference"]["message_id"], "55");
  // An empty parse list has to be sent, not left out: without allowed_mentions Discord falls back
  // to pinging whoever the text mentions.
  EXPECT_EQ(create["allowed_mentions"]["parse"], json::array());
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  auto edit = json::parse(reqs[2].body);
  EXPECT_EQ(edit["content"], "edited");
  EXPECT_EQ(edit["allowed_mentions"]["users"], json::array());
  // Name before topic, as sent.
  EXPECT_EQ(reqs[8].body, R"({"name":"new-name","topic":"t"})");
  auto cb = json::parse(reqs[14].body);
  EXPECT_EQ(cb["type"], 4);
  EXPECT_EQ(cb["data"]["flags"], 64);
}

TEST_F(RestTest, ApplicationIdIsNeededForCommandsAndInteractionEdits) {
  // The application id is deliberately not set here. The route cannot be built without it, so the
  // call fails inside the client and the server sees no request at all.
  auto r = run(client->bulk_overwrite_guild_commands(5, json::array()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("application id"), std::string::npos);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(RestTest, ErrorCarriesStatusDiscordCodeAndMessageButNotTheToken) {
  fake.set_rest_reply("GET", "/channels/10/messages/77",
                      {404, {{"message", "Unknown Message"}, {"code", 10008}}, {}});
  auto r = run(client->get_message(10, 77));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().http_status, 404);
  EXPECT_EQ(r.error().code, 10008);
  EXPECT_EQ(r.error().message, "Unknown Message");
  // The text is what ends up in logs, so it has to carry both the status and Discord's message on
  // its own, and must not carry the token that was sent in the request's header.
  EXPECT_NE(r.error().text.find("Unknown Message"), std::string::npos);
  EXPECT_NE(r.error().text.find("404"), std::string::npos);
  EXPECT_EQ(r.error().text.find("secret-token"), std::string::npos);
}

TEST_F(RestTest, ErrorTextKeepsTheFieldErrors) {
  // Discord nests field errors under the names of the fields, with the list itself under
  // "_errors". The client walks down the tree and joins the names with dots: message_reference,
  // then message_id, gives "message_reference.message_id: Unknown message". One field lies at the
  // top level and one a level deeper, so both depths are covered.
  json body = {{"message", "Invalid Form Body"},
               {"code", 50035},
               {"errors",
                {{"content",
                  {{"_errors", json::array({{{"code", "BASE_TYPE_MAX_LENGTH"},
                                             {"message", "Must be 2000 or fewer in length."}}})}}},
                 {"message_reference",
                  {{"message_id",
                    {{"_errors", json::array({{{"code", "MESSAGE_REFERENCE_UNKNOWN_MESSAGE"},
                                               {"message", "Unknown message"}}})}}}}}}}};
  fake.set_rest_reply("POST", "/channels/10/messages", {400, body, {}});
  CreateMessage m;
  // The client does not check the length itself; the text goes out and the refusal comes from the
  // server.
  m.content = std::string(2100, 'a');
  auto r = run(client->create_message(10, m));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 50035);
  EXPECT_NE(r.error().text.find("content: Must be 2000 or fewer in length."), std::string::npos)
      << r.error().text;
  EXPECT_NE(r.error().text.find("message_reference.message_id: Unknown message"), std::string::npos)
      << r.error().text;
}

TEST_F(RestTest, A401StopsEveryFurtherRequest) {
  fake.set_rest_reply("GET", "/users/@me", {401, {{"message", "401: Unauthorized"}, {"code", 0}}});
  // This route would answer 200, so the 401 of the second call can only come from the client
  // remembering the first one. The block covers the whole client, not just the route that was
  // refused.
  fake.set_rest_reply("GET", "/channels/10", {200, {{"id", "10"}, {"type", 0}}, {}});
  auto first = run(client->get_current_user());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().http_status, 401);
  auto second = run(client->get_channel(10));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().http_status, 401);
  EXPECT_EQ(fake.requests().size(), 1u);  // the bad token went out once
}

TEST_F(RestTest, RefusedAnswersInTenMinutesAreCappedBeforeDiscordBansTheClient) {
  RestOptions o;
  o.base_url = fake.rest_url();
  o.token = "secret-token";
  o.clock = clock;
  o.max_invalid_requests = 3;
  // With a single attempt a 429 is returned to the caller instead of being retried, so each call
  // stands for exactly one request and the count can be followed by hand.
  o.max_attempts = 1;
  RestClient capped(io.executor(), o);
  // 403 and a 429 of our own count; a 429 of a shared resource does not.
  fake.push_rest_reply("GET", "/channels/10",
                       {403, {{"message", "Missing Access"}, {"code", 50001}}});
  fake.push_rest_reply("GET", "/channels/10",
                       {429,
                        {{"message", "limited"}, {"retry_after", 0.01}, {"global", false}},
                        {{"X-RateLimit-Scope", "shared"}}});
  fake.push_rest_reply("GET", "/channels/10",
                       {429,
                        {{"message", "limited"}, {"retry_after", 0.01}, {"global", false}},
                        {{"X-RateLimit-Scope", "user"}}});
  fake.push_rest_reply("GET", "/channels/10",
                       {403, {{"message", "Missing Access"}, {"code", 50001}}});
  // Stays behind the four queued replies. If the cap failed to hold, the fifth call would get this
  // 200 and the test would notice.
  fake.set_rest_reply("GET", "/channels/10", {200, {{"id", "10"}, {"type", 0}}, {}});
  // The invalid count goes 1 (403), 1 (shared 429), 2 (user 429), 3 (403). That reaches the cap of
  // 3, so the fifth call is refused without being sent. Were the shared 429 counted as well, the
  // third call would already reach the cap and only three requests would go out.
  for (int i = 0; i < 4; ++i) (void)run(capped.get_channel(10));
  EXPECT_EQ(fake.requests().size(), 4u);
  auto refused = run(capped.get_channel(10));
  ASSERT_FALSE(refused);
  EXPECT_EQ(fake.requests().size(), 4u);
  // Moves the clock by hand because the client does not sleep until the cap lifts, it refuses at
  // once. After ten minutes the counted answers are too old to matter and the queue is empty, so
  // the 200 comes through.
  clock->advance(std::chrono::minutes(10));
  auto later = run(capped.get_channel(10));
  EXPECT_TRUE(later) << later.error().text;
}

TEST_F(RestTest, A429WithoutJsonHoldsEveryRoute) {
  RestOptions o;
  o.base_url = fake.rest_url();
  o.token = "secret-token";
  o.clock = clock;
  o.max_attempts = 1;
  RestClient once(io.executor(), o);
  // An answer that is not JSON has no "global" field and no retry_after, so the header is the only
  // source for the wait. Such a page comes from a proxy in front of the API and concerns the
  // client as a whole, which is why the hold is not limited to the channel route.
  RestReply html{429, nullptr, {{"Retry-After", "30"}}};
  html.raw_body = "<html><body>error code: 1015</body></html>";
  fake.push_rest_reply("GET", "/channels/10", html);
  fake.set_rest_reply("GET", "/guilds/5/channels", {200, json::array(), {}});
  auto limited = run(once.get_channel(10));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().http_status, 429);
  // Taken after the limited call, so that only the wait of the other route is measured.
  const auto before = total_slept();
  auto other = run(once.get_guild_channels(5));
  ASSERT_TRUE(other) << other.error().text;
  // The full wait is 30 s; the bound sits one second lower to leave room for time that passes
  // between the two calls.
  EXPECT_GE(total_slept() - before, seconds(29));
}

TEST_F(RestTest, InteractionTokenStaysOutOfErrorTexts) {
  // The token is part of this route's path, so an error text that quoted the path unchanged would
  // give it away. The reply is a 400 to make the client build such a text.
  fake.set_rest_reply("POST", "/interactions/3/tokentext/callback",
                      {400, {{"message", "Invalid Form Body"}, {"code", 50035}}, {}});
  auto r = run(client->create_interaction_response(3, "tokentext", {{"type", 4}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.find("tokentext"), std::string::npos) << r.error().text;
}

TEST_F(RestTest, UnreachableDiscordIsAnErrorWithoutStatus) {
  RestOptions o;
  // Nothing is expected to listen on port 1, so the connection itself fails. With no HTTP answer
  // there is no status to report, and 0 lets callers tell this apart from a refusal by Discord.
  o.base_url = "http://127.0.0.1:1/api/v10";
  o.token = "t";
  RestClient dead(io.executor(), o);
  auto r = run(dead.get_current_user());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().http_status, 0);
  EXPECT_NE(r.error().text.find("could not reach Discord"), std::string::npos);
}

TEST_F(RestTest, Scripted429IsWaitedOutAndTheRequestSentAgain) {
  fake.set_rest_reply("GET", "/channels/10", {200, {{"id", "10"}, {"type", 0}, {"name", "c"}}, {}});
  // Takes precedence over the reply set above for one request. The first try gets the 429, the
  // client waits 2.5 s, and the second try gets the 200: two requests and 2500 ms of waiting.
  fake.script_429("GET", "/channels/10", 2.5);
  auto r = run(client->get_channel(10));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(total_slept(), milliseconds(2500));
}

TEST_F(RestTest, Global429IsWaitedOut) {
  fake.set_rest_reply("GET", "/users/@me", {200, {{"id", "1"}, {"username", "u"}}, {}});
  fake.script_429("GET", "/users/@me", 1.5, /*global=*/true);
  auto r = run(client->get_current_user());
  ASSERT_TRUE(r) << r.error().text;
  // An exact match, so the global wait is served once; a wait counted for both the route and the
  // client would show as 3000 ms.
  EXPECT_EQ(total_slept(), milliseconds(1500));
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(RestTest, NextRequestInAnExhaustedBucketWaitsForTheReset) {
  fake.set_rest_reply("POST", "/channels/10/messages", {200, message_json("1", "10", "9"), {}});
  // Allows 2 requests per 30 s window. The client is not told this and has to learn it from the
  // headers of the first answer.
  fake.set_bucket("POST", "/channels/10/messages", "msgbucket", 2, 30.0);
  CreateMessage m;
  m.content = "x";
  for (int i = 0; i < 5; ++i) {
    auto r = run(client->create_message(10, m));
    ASSERT_TRUE(r) << i << ": " << r.error().text;
  }
  // Two per 30 s window: five requests need two waits for a reset, and the
  // client never went over the bucket.
  EXPECT_EQ(fake.rate_limit_violations(), 0);
  EXPECT_EQ(fake.requests().size(), 5u);
  auto sleeps = clock->auto_advances();
  // Requests 1 and 2 fit the first window, 3 and 4 follow the first wait, 5 follows the second.
  // Each wait is checked separately, since a total alone could hide one that was too short and one
  // too long.
  ASSERT_EQ(sleeps.size(), 2u);
  for (auto s : sleeps) {
    EXPECT_GT(s, seconds(29));
    EXPECT_LE(s, seconds(30));
  }
}

TEST_F(RestTest, ConcurrentRequestsShareTheBucket) {
  fake.set_rest_reply("POST", "/channels/10/messages", {200, message_json("1", "10", "9"), {}});
  fake.set_bucket("POST", "/channels/10/messages", "msgbucket", 1, 5.0);
  CreateMessage m;
  m.content = "x";
  ASSERT_TRUE(run(client->create_message(10, m)));  // learns the bucket
  // The three calls are started together while the bucket holds one request per 5 s. If each
  // looked at the remaining count without reserving its place, they would all go out in the same
  // window and the server would count violations.
  std::vector<std::future<Result<Message>>> all;
  for (int i = 0; i < 3; ++i) all.push_back(io.spawn(client->create_message(10, m)));
  for (auto& f : all) ASSERT_TRUE(f.get());
  EXPECT_EQ(fake.rate_limit_violations(), 0);
  // One request to learn the bucket and three queued ones; more would mean that a call ran into a
  // 429 and was sent again.
  EXPECT_EQ(fake.requests().size(), 4u);
}

TEST_F(RestTest, LongRetryAfterComesBackAsAnErrorWithTheWait) {
  fake.set_rest_reply("PATCH", "/channels/10", {200, {{"id", "10"}, {"name", "c"}}, {}});
  // Ten minutes is longer than the client is willing to sleep inside a call. It returns the error
  // at once with the wait in retry_after, and leaves it to the caller to decide.
  fake.script_429("PATCH", "/channels/10", 600.0);
  auto r = run(client->modify_channel(10, std::string("n"), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().http_status, 429);
  EXPECT_DOUBLE_EQ(r.error().retry_after, 600.0);
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(total_slept(), milliseconds(0));
  // The bucket remembers the wait: a second call does not hit Discord.
  auto again = run(client->modify_channel(10, std::string("n"), std::nullopt));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().http_status, 429);
  // Not compared with 600 exactly, because the second call reports the time still left, which may
  // have shrunk a little since the first.
  EXPECT_GT(again.error().retry_after, 599.0);
  EXPECT_EQ(fake.requests().size(), 1u);
}

// The token is the segment after the id in interaction and webhook paths, and only that segment is
// replaced, so the path still shows which route failed. Other routes keep their ids.
TEST(PathSegments, TokensAreRedactedFromPaths) {
  EXPECT_EQ(redact_path("/interactions/3/secret/callback"), "/interactions/3/:token/callback");
  EXPECT_EQ(redact_path("/webhooks/9/secret/messages/@original"),
            "/webhooks/9/:token/messages/@original");
  EXPECT_EQ(redact_path("/channels/1/messages/2"), "/channels/1/messages/2");
}

// Letters, digits and - . _ ~ pass through; other bytes become %XX. "../.." keeps its dots because
// the encoded slash already makes it one harmless name, while a segment of nothing but dots has to
// have the dots themselves encoded.
TEST(PathSegments, PercentEncodesEverythingButUnreserved) {
  EXPECT_EQ(encode_path_segment("abc-._~XYZ09"), "abc-._~XYZ09");
  EXPECT_EQ(encode_path_segment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(encode_path_segment("name:123"), "name%3A123");
  EXPECT_EQ(encode_path_segment("../.."), "..%2F..");
  // A segment of dots alone would walk up the path.
  EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(encode_path_segment("."), "%2E");
}

}  // namespace
}  // namespace discord_client
