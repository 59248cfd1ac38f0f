/*
 * Runs a real Gateway over a socket against a fake Discord server and checks its session life:
 * identify, heartbeat, resume, close codes, shutdown, and the decoding of events into the handler
 * and the cache. The client runs on an IoThread while the test thread acts through the fake, then
 * waits until the Recorder shows the result. The Recorder's lists are the state shared by both
 * threads, under its mutex. A test starts the gateway, waits for READY, provokes something and
 * compares what the server received with what the handler saw. Time is real here, so the options
 * shorten the client's delays.
 */
#include "discord_client/gateway.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/task.hpp"
#include "discord_client/fake_discord.hpp"
#include "net/test_server.hpp"
#include "test_support.hpp"

namespace discord_client {
namespace {

using fake::FakeDiscord;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Records what the gateway hands to its handler.
class Recorder : public EventHandler {
 public:
  void on_ready(const Ready& r) override {
    add("READY", [&] { readies.push_back(r); });
  }
  void on_resumed() override {
    add("RESUMED", [] {});
  }
  void on_guild_create(const Guild& g) override {
    add("GUILD_CREATE", [&] { guilds.push_back(g); });
  }
  void on_message(const Message& m) override {
    // The content is part of the name, so a test can wait for one particular message and check its
    // place in the order. Counting plain "MESSAGE_CREATE" therefore finds nothing.
    add("MESSAGE_CREATE:" + m.content, [&] { messages.push_back(m); });
  }
  void on_message_update(const MessageUpdate& u) override {
    add("MESSAGE_UPDATE", [&] { updates.push_back(u); });
  }
  void on_message_delete(const MessageDelete& d) override {
    add("MESSAGE_DELETE", [&] { deletes.push_back(d); });
  }
  void on_message_delete_bulk(const MessageDeleteBulk& d) override {
    add("MESSAGE_DELETE_BULK", [&] { bulk.push_back(d); });
  }
  void on_voice_state_update(const std::optional<VoiceState>& old, const VoiceState& v) override {
    // Keeps the replaced state beside the new one; the first half is empty when the user had no
    // voice state before, as on a join.
    add("VOICE_STATE_UPDATE", [&] { voice.emplace_back(old, v); });
  }
  void on_voice_server_update(const VoiceServerUpdate& v) override {
    add("VOICE_SERVER_UPDATE", [&] { servers.push_back(v); });
  }
  void on_interaction(const Interaction& i) override {
    add("INTERACTION_CREATE", [&] { interactions.push_back(i); });
  }
  void on_warning(std::string_view text) override {
    // Warnings bypass add(), so they never show up in names() and cannot upset a comparison of the
    // whole event order.
    std::lock_guard lock(mu);
    warnings.emplace_back(text);
  }
  // A recorder that reads no JSON gets messages decoded from their text.
  bool wants_dispatch_json(std::string_view) const override { return !typed_only; }

  // Returns a copy made under the lock, so a test can search it while the gateway goes on
  // recording.
  std::vector<std::string> names() const {
    std::lock_guard lock(mu);
    return events;
  }
  std::size_t count(const std::string& name) const {
    std::lock_guard lock(mu);
    return std::count(events.begin(), events.end(), name);
  }

  // wants_dispatch_json reads this without the mutex, so changing it during a run would be a data
  // race.
  bool typed_only = false;  // set before the gateway runs
  // Mutable so that the const readers can lock it, and public so that a test can hold it while it
  // looks through several lists. It is not recursive: names() and count() must not be called while
  // a test holds it.
  mutable std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::string> warnings;
  std::vector<Ready> readies;
  std::vector<Guild> guilds;
  std::vector<Message> messages;
  std::vector<MessageUpdate> updates;
  std::vector<MessageDelete> deletes;
  std::vector<MessageDeleteBulk> bulk;
  std::vector<std::pair<std::optional<VoiceState>, VoiceState>> voice;
  std::vector<VoiceServerUpdate> servers;
  std::vector<Interaction> interactions;

 private:
  // Stores the event's data through f and its name under one lock. A test that sees the count of a
  // name rise can rely on the matching entry being in its list already.
  template <class F>
  void add(std::string name, F&& f) {
    std::lock_guard lock(mu);
    f();
    events.push_back(std::move(name));
  }
};

json user_json(const std::string& id, const std::string& name, bool bot = false,
               std::optional<std::string> global = std::nullopt) {
  json u = {{"id", id}, {"username", name}, {"discriminator", "0"}, {"bot", bot}};
  // Both arms are json values, so a missing global name becomes JSON null; the key is present
  // either way.
  u["global_name"] = global ? json(*global) : json(nullptr);
  return u;
}

// A guild message from user 7 in channel 300 of guild 100. The member object has no user of its
// own, so whoever needs the member's identity must take it from the author.
json message_json(const std::string& id, const std::string& content) {
  return {{"id", id},
          {"channel_id", "300"},
          {"guild_id", "100"},
          {"author", user_json("7", "seven")},
          {"member", {{"nick", "Seven"}, {"roles", json::array()}}},
          {"content", content},
          {"timestamp", "2024-05-01T10:00:00.000000+00:00"}};
}

class GatewayTest : public ::testing::Test {
 protected:
  // Builds the gateway around the current recorder and starts run() on the io thread. A test that
  // wants another recorder or other settings of the fake has to set them before this call.
  void start(std::uint64_t intents = intents::guilds | intents::guild_voice_states,
             bool compress = true) {
    GatewayOptions o;
    o.url = fake.gateway_url();
    o.token = "gateway-token";
    o.intents = intents;
    o.compress = compress;
    // These waits pass in real time. With short or zero values a reconnect, a second IDENTIFY or
    // the pause after an invalid session costs a test milliseconds.
    o.reconnect_delay = milliseconds(10);
    o.identify_interval = milliseconds(0);
    o.invalid_session_delay_min = milliseconds(0);
    o.invalid_session_delay_max = milliseconds(0);
    // A fixed seed gives the same jitter on each run of the test.
    o.jitter_seed = 7;
    gw = std::make_unique<Gateway>(io.executor(), o, recorder);
    done = io.spawn(gw->run());
  }

  // Waits until at least n READYs were handled and the connection is up. The count covers the
  // whole life of the recorder, so after a new session a test asks for ready(2); ready(1) would
  // already be satisfied by the first one.
  bool ready(std::size_t n = 1) {
    return fake.wait_for([&] { return recorder->count("READY") >= n && gw->status().connected; });
  }

  // Ends the run before the members go. A test that released the gateway itself leaves gw null and
  // is skipped, and a future whose result was taken with get() is no longer valid and must not be
  // waited on.
  void TearDown() override {
    if (gw) {
      gw->shutdown();
      if (done.valid()) {
        ASSERT_TRUE(testing::ready_within(done, seconds(10)));
      }
    }
  }

  // Members are destroyed in reverse order: the gateway goes before the io thread whose executor
  // it uses, and both go before the server they talk to. Keep the server and the thread above gw.
  FakeDiscord fake;
  testing::IoThread io;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<Gateway> gw;
  std::future<Result<void>> done;
};

TEST_F(GatewayTest, IdentifiesWithTheCallersIntentsAndCompression) {
  const std::uint64_t wanted = intents::guilds | intents::guild_voice_states |
                               intents::guild_messages | intents::message_content;
  start(wanted);
  ASSERT_TRUE(ready());
  auto identify = fake.received_op(2);
  ASSERT_EQ(identify.size(), 1u);
  EXPECT_EQ(identify[0].d["token"], "gateway-token");
  // The four intents are bits 0, 7, 9 and 15: 0x1 + 0x80 + 0x200 + 0x8000 = 0x8281.
  EXPECT_EQ(identify[0].d["intents"], 0x8281);
  EXPECT_EQ(identify[0].d["properties"]["os"], "linux");
  EXPECT_TRUE(identify[0].d["properties"].contains("browser"));
  EXPECT_TRUE(identify[0].d["properties"].contains("device"));
  auto targets = fake.connection_targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], "/gateway?v=10&encoding=json&compress=zlib-stream");
  ASSERT_EQ(recorder->readies.size(), 1u);
  EXPECT_EQ(recorder->readies[0].user.id, 1000u);
  EXPECT_EQ(gw->status().session_id, fake.session_id());
  EXPECT_EQ(gw->cache()->current_user()->id, 1000u);
}

TEST_F(GatewayTest, WorksWithoutTransportCompression) {
  start(intents::guilds, /*compress=*/false);
  ASSERT_TRUE(ready());
  // The whole target is compared, so this also shows that no compress parameter was added.
  EXPECT_EQ(fake.connection_targets()[0], "/gateway?v=10&encoding=json");
  fake.dispatch("MESSAGE_CREATE", message_json("1", "plain"));
  ASSERT_TRUE(fake.wait_for([&] { return recorder->count("MESSAGE_CREATE:plain") == 1; }));
}

TEST_F(GatewayTest, HeartbeatsCarryTheSequenceAndGetAcked) {
  // Long enough that a busy machine still answers each beat in time.
  fake.set_heartbeat_interval(milliseconds(250));
  start();
  ASSERT_TRUE(ready());
  fake.dispatch("MESSAGE_CREATE", message_json("1", "a"));
  ASSERT_TRUE(fake.wait_for([&] { return recorder->count("MESSAGE_CREATE:a") == 1; }));
  // Counted after the message was handled. Of the three further beats, the last is sent well after
  // that point and so has to carry the message's sequence number.
  const std::size_t before = fake.received_op(1).size();
  ASSERT_TRUE(fake.wait_for_op(1, before + 3));
  EXPECT_EQ(fake.received_op(1).back().d, 2);  // READY was 1, the message 2
  // ACKed beats keep the one connection.
  EXPECT_EQ(fake.connections(), 1);
  EXPECT_TRUE(gw->status().latency.has_value());
}

TEST_F(GatewayTest, HeartbeatRequestedByTheServerIsSentAtOnce) {
  start();  // the fake's interval is 41 s: no beat of our own comes in time
  ASSERT_TRUE(ready());
  const std::size_t before = fake.received_op(1).size();
  fake.request_heartbeat();
  ASSERT_TRUE(fake.wait_for_op(1, before + 1));
  // READY is the only dispatch so far, so the last sequence the client can report is 1.
  EXPECT_EQ(fake.received_op(1).back().d, 1);
}

TEST_F(GatewayTest, MissedAckIsAZombieThatReconnectsAndResumes) {
  fake.set_heartbeat_interval(milliseconds(40));
  // Set before the start, so even the first beat stays unanswered. The client finds the ACK still
  // missing when the next beat is due and gives the connection up.
  fake.set_ack_heartbeats(false);
  start();
  ASSERT_TRUE(ready());
  ASSERT_TRUE(fake.wait_for_op(6));
  // ACKs come back once the RESUME is in; without them the new connection would be given up for
  // the same reason, over and over.
  fake.set_ack_heartbeats(true);
  auto resume = fake.received_op(6)[0];
  // Connections are numbered from 1, so 2 is the first reconnect.
  EXPECT_EQ(resume.connection, 2);
  EXPECT_EQ(resume.d["session_id"], recorder->readies[0].session_id);
  EXPECT_EQ(fake.received_op(2).size(), 1u);  // no second identify
  // At least one, not exactly one: the second connection may also miss an ACK before they are
  // switched back on, and then the client resumes once more.
  ASSERT_TRUE(fake.wait_for([&] { return recorder->count("RESUMED") >= 1; }));
}

TEST_F(GatewayTest, ResumesAfterADroppedConnectionWithoutLosingAnEvent) {
  start();
  ASSERT_TRUE(ready());
  fake.dispatch("MESSAGE_CREATE", message_json("1", "before"));
  ASSERT_TRUE(fake.wait_for([&] { return recorder->count("MESSAGE_CREATE:before") == 1; }));
  // The drop comes before the next dispatch, so that event can reach the client only through the
  // replay after a resume.
  fake.drop_connection();
  // Sent while the client is away: it must get it on resume.
  fake.dispatch("MESSAGE_CREATE", message_json("2", "while-away"));
  ASSERT_TRUE(fake.wait_for_op(6));
  ASSERT_TRUE(fake.wait_for([&] { return recorder->count("RESUMED") == 1; }));
  auto resume = fake.received_op(6)[0];
  EXPECT_EQ(resume.d["token"], "gateway-token");
  EXPECT_EQ(resume.d["session_id"], fake.session_id());
  // READY was 1 and "before" was 2. The message sent during the absence would be 3, so a resume
  // from 2 asks for exactly that one.
  EXPECT_EQ(resume.d["seq"], 2);
  // The resume goes to the address READY gave.
  ASSERT_EQ(fake.connection_targets().size(), 2u);
  // rfind with position 0 tests for a prefix; the compression parameter may follow it.
  EXPECT_EQ(fake.connection_targets()[1].rfind("/resume?v=10&encoding=json", 0), 0u);
  EXPECT_EQ(fake.received_op(2).size(), 1u);
  auto names = recorder->names();
  auto away = std::find(names.begin(), names.end(), "MESSAGE_CREATE:while-away");
  auto resumed = std::find(names.begin(), names.end(), "RESUMED");
  ASSERT_NE(away, names.end());
  // Discord replays the missed events first and sends RESUMED after them, so the handler must see
  // them in that order.
  EXPECT_LT(away, resumed);
  EXPECT_EQ(recorder->count("MESSAGE_CREATE:before"), 1u);  // nothing twice
}

TEST_F(GatewayTest, ReconnectRequestResumes) {
  start();
  ASSERT_TRUE(ready());
  fake.send_reconnect();
  ASSERT_TRUE(fake.wait_for_op(6));
  // Still the single IDENTIFY of the start: the session was carried over to the second connection.
  EXPECT_EQ(fake.received_op(2).size(), 1u);
  EXPECT_EQ(fake.connections(), 2);
}

TEST_F(GatewayTest, InvalidSessionNotResumableIdentifiesAfresh) {
  start();
  ASSERT_TRUE(ready());
  // A copy taken now, because the fake's session id changes when the client identifies again.
  const std::string first = fake.session_id();
  // The flag says whether the session may be resumed. With false the client has to forget it, so
  // no RESUME may be seen below.
  fake.send_invalid_session(false);
  ASSERT_TRUE(ready(2));
  EXPECT_EQ(fake.received_op(2).size(), 2u);
  EXPECT_TRUE(fake.received_op(6).empty());
  EXPECT_NE(fake.session_id(), first);
  EXPECT_EQ(gw->status().session_id, fake.session_id());
  // A fresh session starts at the main address, not the resume one.
  EXPECT_EQ(fake.connection_targets().back().rfind("/gateway?", 0), 0u);
}

TEST_F(GatewayTest, InvalidSessionResumableResumes) {
  start();
  ASSERT_TRUE(ready());
  fake.send_invalid_session(true);
  ASSERT_TRUE(fake.wait_for_op(6));
  EXPECT_EQ(fake.received_op(2).size(), 1u);
}

TEST_F(GatewayTest, RefusedResumeFallsBackToIdentify) {
  start();
  ASSERT_TRUE(ready());
  // The session is forgotten before the connection drops. In the other order the client could
  // resume successfully before the server had forgotten it.
  fake.invalidate_session();
  fake.drop_connection();
  ASSERT_TRUE(fake.wait_for_op(6));
  ASSERT_TRUE(ready(2));
  // One IDENTIFY from the start and one after the refused RESUME.
  EXPECT_EQ(fake.received_op(2).size(), 2u);
}

TEST_F(GatewayTest, FatalCloseCodesEndRunWithoutReconnecting) {
  for (std::uint16_t code : {4004, 4010, 4011, 4012, 4013, 4014}) {
    SCOPED_TRACE(code);
    // Each code gets a server of its own, so connections() below counts this case alone.
    FakeDiscord server;
    GatewayOptions o;
    o.url = server.gateway_url();
    o.token = "t";
    o.reconnect_delay = milliseconds(1);
    server.reject_next_identify(code, "no");
    Gateway g(io.executor(), o, std::make_shared<Recorder>());
    auto result = io.spawn(g.run());
    // Nobody calls shutdown() here: the run must end by itself, with the close code in its error.
    ASSERT_TRUE(testing::ready_within(result, seconds(10)));
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(std::to_string(code)), std::string::npos) << r.error().text;
    // A single connection shows that no retry was made, although the reconnect delay is only 1 ms.
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST_F(GatewayTest, SessionEndingCloseCodesIdentifyAgain) {
  // 4003: the server no longer knows the session, so a resume cannot work.
  for (std::uint16_t code : {4003, 4007, 4009}) {
    SCOPED_TRACE(code);
    FakeDiscord server;
    GatewayOptions o;
    o.url = server.gateway_url();
    o.token = "t";
    o.reconnect_delay = milliseconds(1);
    // The second IDENTIFY follows the first closely; the normal spacing between them would hold it
    // back for seconds of real time.
    o.identify_interval = milliseconds(0);
    auto rec = std::make_shared<Recorder>();
    Gateway g(io.executor(), o, rec);
    auto result = io.spawn(g.run());
    ASSERT_TRUE(server.wait_for([&] { return rec->count("READY") == 1; }));
    server.close_connection(code);
    ASSERT_TRUE(server.wait_for([&] { return rec->count("READY") == 2; }));
    EXPECT_TRUE(server.received_op(6).empty());
    g.shutdown();
    ASSERT_TRUE(testing::ready_within(result, seconds(10)));
    // A run ended by shutdown() succeeds even after the server closed a session, unlike the fatal
    // codes, which make it fail.
    EXPECT_TRUE(result.get());
  }
}

TEST_F(GatewayTest, OtherCloseCodesResume) {
  start();
  ASSERT_TRUE(ready());
  fake.close_connection(4000, "unknown error");
  ASSERT_TRUE(fake.wait_for_op(6));
  EXPECT_EQ(fake.received_op(2).size(), 1u);
}

TEST(CloseCodes, Classification) {
  EXPECT_EQ(classify_close_code(4004), CloseAction::fatal);
  EXPECT_EQ(classify_close_code(4014), CloseAction::fatal);
  EXPECT_EQ(classify_close_code(4007), CloseAction::new_session);
  EXPECT_EQ(classify_close_code(4009), CloseAction::new_session);
  EXPECT_EQ(classify_close_code(4003), CloseAction::new_session);
  // The 1000 range holds the general WebSocket codes; 1006 stands for a connection lost without a
  // close frame. Received by the client, none of them says that the session is gone, so a resume
  // is worth trying.
  for (std::uint16_t code : {1000, 1001, 1006, 4000, 4001, 4002, 4005, 4008})
    EXPECT_EQ(classify_close_code(code), CloseAction::resume) << code;
}

TEST(GatewayUrl, AddsVersionEncodingAndCompression) {
  // An address without a path gets a "/" before the query, and one that ends in "/" gets no second
  // one.
  EXPECT_EQ(gateway_connect_url("wss://gateway.discord.gg", true),
            "wss://gateway.discord.gg/?v=10&encoding=json&compress=zlib-stream");
  EXPECT_EQ(gateway_connect_url("wss://gateway-us-east1-b.discord.gg/", false),
            "wss://gateway-us-east1-b.discord.gg/?v=10&encoding=json");
  // An address that already has a query keeps it, and the parameters are joined on with "&".
  EXPECT_EQ(gateway_connect_url("ws://127.0.0.1:5/x?a=b", false),
            "ws://127.0.0.1:5/x?a=b&v=10&encoding=json");
}

TEST_F(GatewayTest, VoiceStateUpdateIsOp4WithStringIdsAndNullToLeave) {
  start();
  // Before the session is up there is nothing to send on.
  ASSERT_TRUE(ready());
  // Ids go out as strings, because a 64-bit id can exceed what many JSON readers hold exactly in a
  // number.
  auto join = io.run(gw->update_voice_state(100, Snowflake{200}, false, true));
  ASSERT_TRUE(join) << join.error().text;
  auto leave = io.run(gw->update_voice_state(100, std::nullopt, false, false));
  ASSERT_TRUE(leave);
  ASSERT_TRUE(fake.wait_for_op(4, 2));
  auto ops = fake.received_op(4);
  // Compares the whole object, so an extra field fails the test as much as a wrong one.
  EXPECT_EQ(
      ops[0].d,
      json(
          {{"guild_id", "100"}, {"channel_id", "200"}, {"self_mute", false}, {"self_deaf", true}}));
  EXPECT_EQ(ops[1].d["channel_id"], nullptr);
}

TEST_F(GatewayTest, VoiceStateUpdateWithoutSessionFails) {
  GatewayOptions o;
  o.url = fake.gateway_url();
  // run() is never started on this gateway, so the call has to come back with an error rather than
  // wait for a session.
  Gateway idle(io.executor(), o, recorder);
  auto r = io.run(idle.update_voice_state(1, Snowflake{2}, false, false));
  EXPECT_FALSE(r);
}

TEST_F(GatewayTest, ShutdownClosesNormallyAndEndsRun) {
  start();
  ASSERT_TRUE(ready());
  gw->shutdown();
  ASSERT_TRUE(testing::ready_within(done, seconds(10)));
  EXPECT_TRUE(done.get());
  // A 1000 close ends the session on Discord's side.
  EXPECT_TRUE(fake.wait_for([&] { return fake.session_id().empty(); }));
  EXPECT_EQ(fake.connections(), 1);
  // The run is over and its result taken, so the gateway is released here and TearDown has nothing
  // left to end.
  gw.reset();
}

TEST_F(GatewayTest, ShutdownWhileConnectingEndsRunAtOnce) {
  // A server that takes the connection and never answers the upgrade.
  auto mute = halvik::net::testing::TestServer::listen().value();
  mute->serve(
      [](std::shared_ptr<halvik::net::testing::TestConnection> c) -> boost::asio::awaitable<void> {
        // The first read takes the upgrade request. The second keeps the coroutine suspended and
        // the connection open; if the handler returned, the client could see a closed connection
        // instead of a silent one.
        auto req = co_await c->read_request();
        auto more = co_await c->read_request();  // never comes
        (void)req;
        (void)more;
      });
  GatewayOptions o;
  o.url = "ws://" + mute->address() + "/";
  o.token = "t";
  gw = std::make_unique<Gateway>(io.executor(), o, recorder);
  done = io.spawn(gw->run());
  // Waits until the attempt has begun, so the reset below falls in the middle of connecting. The
  // fake serves only as a means to wait; the client never connects to it.
  ASSERT_TRUE(fake.wait_for([&] { return gw->status().connections == 1; }));
  // The Gateway goes (its destructor shuts it down) while run() is still
  // awaited: run ends at once, on state of its own.
  gw.reset();
  ASSERT_TRUE(testing::ready_within(done, seconds(5)));
  EXPECT_TRUE(done.get());
}

// A caller that cancels its run (a task aborted, a race it lost) leaves the
// gateway able to run again: the next run resumes the session.
TEST_F(GatewayTest, ACancelledRunCanRunAgain) {
  GatewayOptions o;
  o.url = fake.gateway_url();
  o.token = "gateway-token";
  o.reconnect_delay = milliseconds(10);
  o.identify_interval = milliseconds(0);
  gw = std::make_unique<Gateway>(io.executor(), o, recorder);
  Gateway* g = gw.get();
  // The run belongs to a task that can be aborted, not to a future as in start(). The lambda holds
  // a plain pointer, so gw must stay in place until this task has finished.
  auto first = halvik::base::spawn_task(io.executor(), [g] { return g->run(); });
  ASSERT_TRUE(ready());
  first.abort();
  // Both waits are needed before the second run: two runs must not overlap on one gateway, and a
  // connected flag left from the first would satisfy the check below too early.
  ASSERT_TRUE(fake.wait_for([&] { return first.is_finished(); }));
  ASSERT_TRUE(fake.wait_for([&] { return !gw->status().connected; }));
  done = io.spawn(gw->run());
  ASSERT_TRUE(fake.wait_for([&] {
    return recorder->count("RESUMED") == 1 && gw->status().connected;
  })) << "the second run did not resume";
  // Still one READY: the session outlived the cancelled run and was resumed, not replaced.
  EXPECT_EQ(recorder->count("READY"), 1u);
}

TEST_F(GatewayTest, DispatchesTheEventsWithTheirFieldsAndFillsTheCache) {
  start(intents::guilds | intents::guild_voice_states | intents::guild_messages);
  ASSERT_TRUE(ready());
  // The three members cover a set nick, a null nick and no nick at all. The voice states list user
  // 8 before user 7, so an order sorted by id would show.
  fake.dispatch(
      "GUILD_CREATE",
      {{"id", "100"},
       {"name", "Guild"},
       {"members",
        json::array({{{"user", user_json("7", "seven", false, "Seven Global")}, {"nick", "Nick7"}},
                     {{"user", user_json("8", "eight", true)}, {"nick", nullptr}},
                     {{"user", user_json("9", "nine", false, "Nine")}}})},
       {"voice_states",
        json::array({{{"user_id", "8"}, {"channel_id", "200"}, {"session_id", "s8"}},
                     {{"user_id", "7"}, {"channel_id", "200"}, {"session_id", "s7"}}})},
       {"channels", json::array({{{"id", "200"}, {"type", 2}, {"name", "Voice"}}})}});
  ASSERT_TRUE(fake.wait_for([&] { return recorder->count("GUILD_CREATE") == 1; }));
  auto cache = gw->cache();
  EXPECT_TRUE(cache->has_guild(100));
  EXPECT_FALSE(cache->has_guild(101));
  EXPECT_EQ(cache->member(100, 7)->nick.value_or(""), "Nick7");
  EXPECT_EQ(cache->member(100, 7)->user->username, "seven");
  EXPECT_FALSE(cache->member(100, 8)->nick.has_value());
  EXPECT_TRUE(cache->user(8)->bot);
  EXPECT_EQ(cache->user(9)->global_name.value_or(""), "Nine");
  auto states = cache->voice_states(100);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].user_id, 8u);  // Discord's order is kept
  EXPECT_EQ(states[1].user_id, 7u);
  // The voice states inside GUILD_CREATE name no guild; the id is filled in from the guild around
  // them.
  EXPECT_EQ(states[0].guild_id.value_or(0), 100u);
  EXPECT_EQ(cache->channel(200)->type, 2);

  // A join, a move and a leave, each with the state it replaces.
  fake.dispatch("VOICE_STATE_UPDATE",
                {{"guild_id", "100"},
                 {"channel_id", "200"},
                 {"user_id", "9"},
                 {"session_id", "s9"},
                 {"member", {{"user", user_json("9", "nine")}, {"nick", "N9"}}},
                 {"self_mute", true}});
  // User 8 was in channel 200, so this is a move, and the handler should get 200 as old and 201 as
  // new.
  fake.dispatch(
      "VOICE_STATE_UPDATE",
      {{"guild_id", "100"}, {"channel_id", "201"}, {"user_id", "8"}, {"session_id", "s8"}});
  // A null channel means that the user left voice.
  fake.dispatch(
      "VOICE_STATE_UPDATE",
      {{"guild_id", "100"}, {"channel_id", nullptr}, {"user_id", "7"}, {"session_id", "s7"}});
  ASSERT_TRUE(fake.wait_for([&] { return recorder->count("VOICE_STATE_UPDATE") == 3; }));
  {
    // The lock ends with this block. Held any longer, it would block the handler on the next event
    // and deadlock with the count() calls further down.
    std::lock_guard lock(recorder->mu);
    auto& v = recorder->voice;
    EXPECT_FALSE(v[0].first.has_value());
    EXPECT_TRUE(v[0].second.self_mute);
    EXPECT_EQ(v[0].second.member->nick.value_or(""), "N9");
    ASSERT_TRUE(v[1].first.has_value());
    EXPECT_EQ(v[1].first->channel_id.value_or(0), 200u);
    EXPECT_EQ(v[1].second.channel_id.value_or(0), 201u);
    ASSERT_TRUE(v[2].first.has_value());
    EXPECT_FALSE(v[2].second.channel_id.has_value());
  }
  states = cache->voice_states(100);
  // The list was 8, 7. User 9 is added at the end, 8 changes channel in its place and 7 is
  // removed, which leaves 8, 9.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].user_id, 8u);
  EXPECT_EQ(states[0].channel_id.value_or(0), 201u);
  EXPECT_EQ(states[1].user_id, 9u);
  // GUILD_CREATE gave user 9 no nick; "N9" came with the member object of the voice update, which
  // refreshes the cached member.
  EXPECT_EQ(cache->member(100, 9)->nick.value_or(""), "N9");

  fake.dispatch("VOICE_SERVER_UPDATE",
                {{"guild_id", "100"}, {"token", "vtok"}, {"endpoint", "voice.example:443"}});
  // A lambda called on the spot builds the reply: message 500 by user 7 answers message 499 by
  // user 11. The different authors show whether the two get mixed up.
  fake.dispatch("MESSAGE_CREATE", [] {
    auto m = message_json("500", "hello there");
    m["message_reference"] = {{"message_id", "499"}, {"channel_id", "300"}};
    m["referenced_message"] = message_json("499", "question");
    m["referenced_message"]["author"] = user_json("11", "asker");
    return m;
  }());
  fake.dispatch("MESSAGE_UPDATE", {{"id", "500"}, {"channel_id", "300"}, {"content", "edited"}});
  // An update without content. It must arrive with the content absent, so a handler can tell it
  // from an edit to an empty text.
  fake.dispatch("MESSAGE_UPDATE", {{"id", "500"}, {"channel_id", "300"}, {"pinned", true}});
  fake.dispatch("MESSAGE_DELETE", {{"id", "500"}, {"channel_id", "300"}, {"guild_id", "100"}});
  fake.dispatch("MESSAGE_DELETE_BULK",
                {{"ids", {"1", "2", "3"}}, {"channel_id", "300"}, {"guild_id", "100"}});
  fake.dispatch("INTERACTION_CREATE",
                {{"id", "900"},
                 {"application_id", "2000"},
                 {"type", 2},
                 {"token", "itok"},
                 {"guild_id", "100"},
                 {"channel_id", "300"},
                 {"member", {{"user", user_json("7", "seven")}, {"nick", "Nick7"}}},
                 {"data",
                  {{"id", "55"},
                   {"name", "halvik"},
                   {"type", 1},
                   {"options", json::array({{{"name", "join"}, {"type", 1}}})}}}});
  // Events are handled in the order they were sent, so waiting for the last one covers all those
  // before it.
  ASSERT_TRUE(fake.wait_for([&] { return recorder->count("INTERACTION_CREATE") == 1; }));
  // Held to the end of the test, so only the lists are read from here on, not count() or names().
  std::lock_guard lock(recorder->mu);
  ASSERT_EQ(recorder->servers.size(), 1u);
  EXPECT_EQ(recorder->servers[0].guild_id, 100u);
  EXPECT_EQ(recorder->servers[0].token, "vtok");
  EXPECT_EQ(recorder->servers[0].endpoint.value_or(""), "voice.example:443");
  ASSERT_EQ(recorder->messages.size(), 1u);
  const Message& m = recorder->messages[0];
  EXPECT_EQ(m.id, 500u);
  EXPECT_EQ(m.channel_id, 300u);
  EXPECT_EQ(m.guild_id.value_or(0), 100u);
  EXPECT_EQ(m.author.id, 7u);
  EXPECT_EQ(m.content, "hello there");
  EXPECT_EQ(m.timestamp, "2024-05-01T10:00:00.000000+00:00");
  EXPECT_EQ(m.member->nick.value_or(""), "Seven");
  EXPECT_EQ(m.message_reference->message_id.value_or(0), 499u);
  EXPECT_EQ(m.referenced_author->id, 11u);
  ASSERT_EQ(recorder->updates.size(), 2u);
  EXPECT_EQ(recorder->updates[0].content.value_or(""), "edited");
  EXPECT_FALSE(recorder->updates[1].content.has_value());
  ASSERT_EQ(recorder->deletes.size(), 1u);
  EXPECT_EQ(recorder->deletes[0].id, 500u);
  ASSERT_EQ(recorder->bulk.size(), 1u);
  EXPECT_EQ(recorder->bulk[0].ids, (std::vector<Snowflake>{1, 2, 3}));
  ASSERT_EQ(recorder->interactions.size(), 1u);
  const Interaction& i = recorder->interactions[0];
  EXPECT_EQ(i.id, 900u);
  EXPECT_EQ(i.type, 2);
  EXPECT_EQ(i.token, "itok");
  // In a guild the invoking user sits inside the member object, and invoker() has to find it
  // there.
  EXPECT_EQ(i.invoker()->id, 7u);
  EXPECT_EQ(i.data->name, "halvik");
  ASSERT_EQ(i.data->options.size(), 1u);
  EXPECT_EQ(i.data->options[0].name, "join");
  EXPECT_EQ(i.data->options[0].type, 1);
}

TEST_F(GatewayTest, BadEventIsSkippedWithAWarningAndTheSessionGoesOn) {
  start();
  ASSERT_TRUE(ready());
  fake.dispatch("MESSAGE_CREATE", {{"id", "not-a-number"}, {"channel_id", "1"}});
  fake.dispatch("MESSAGE_CREATE", message_json("2", "fine"));
  // The bad message was sent first, so once this one is recorded any warning about the other is in
  // the list as well.
  ASSERT_TRUE(fake.wait_for([&] { return recorder->count("MESSAGE_CREATE:fine") == 1; }));
  std::lock_guard lock(recorder->mu);
  ASSERT_EQ(recorder->warnings.size(), 1u);
  EXPECT_NE(recorder->warnings[0].find("MESSAGE_CREATE"), std::string::npos);
}

// Messages of every size come whole and in order through the compressed
// stream, decoded from their text for a handler that reads no JSON, with
// the same events, cache and sequence as through the JSON tree.
TEST_F(GatewayTest, MessagesOfAnySizeComeWholeAndInOrderFromTheirText) {
  // Sizes run from one character to two million, with tiny messages right after huge ones, so
  // bytes left over from a large message would spoil the next.
  const std::size_t sizes[] = {1, 20000, 40000, 300000, 3, 2000000, 5};
  for (bool typed_only : {true, false}) {
    SCOPED_TRACE(typed_only ? "from the text" : "through the tree");
    // Each pass needs an empty recorder, because the full list of names is compared below, and it
    // must be in place before start() hands it to the gateway.
    recorder = std::make_shared<Recorder>();
    recorder->typed_only = typed_only;
    start();
    ASSERT_TRUE(ready());
    fake.dispatch("GUILD_CREATE", {{"id", "100"}, {"name", "Guild"}});
    std::vector<std::string> expected = {"READY", "GUILD_CREATE"};
    int id = 10;
    for (std::size_t size : sizes) {
      // The size in front makes each text recognisable: size 3 gives "3xxx".
      const std::string content = std::to_string(size) + std::string(size, 'x');
      // Ids start at 11, so the MESSAGE_DELETE after the loop names the first message of the pass.
      json m = message_json(std::to_string(++id), content);
      m["member"]["nick"] = "Nick " + std::to_string(size);
      fake.dispatch("MESSAGE_CREATE", m);
      expected.push_back("MESSAGE_CREATE:" + content);
      m["content"] = "edited";
      fake.dispatch("MESSAGE_UPDATE", m);
      expected.push_back("MESSAGE_UPDATE");
    }
    fake.dispatch("MESSAGE_DELETE", {{"id", "11"}, {"channel_id", "300"}});
    expected.push_back("MESSAGE_DELETE");
    ASSERT_TRUE(fake.wait_for([&] { return recorder->count("MESSAGE_DELETE") == 1; }));
    // One comparison covers loss, duplicates and order: READY, GUILD_CREATE, seven pairs of create
    // and update, and the delete make 17 names.
    EXPECT_EQ(recorder->names(), expected);
    EXPECT_EQ(gw->status().sequence, fake.sequence());
    {
      std::lock_guard lock(recorder->mu);
      EXPECT_TRUE(recorder->warnings.empty()) << ::testing::PrintToString(recorder->warnings);
      ASSERT_EQ(recorder->updates.size(), std::size(sizes));
      EXPECT_EQ(recorder->updates.back().content, "edited");
      // Messages the size of a chat message carry no JSON for such a handler.
      EXPECT_EQ(recorder->messages.front().raw.is_null(), typed_only);
    }
    auto member = gw->cache()->member(100, 7);
    ASSERT_TRUE(member);
    // The nick changes with every size and the last size is 5, so the cache must hold the member
    // from the latest message.
    EXPECT_EQ(member->nick, "Nick 5");
    // Ends this pass completely, as start() replaces both gw and done and the next pass must not
    // overlap a run still going.
    gw->shutdown();
    ASSERT_TRUE(testing::ready_within(done, seconds(10)));
    gw.reset();
  }
}

}  // namespace
}  // namespace discord_client
