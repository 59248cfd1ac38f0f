// The bot's gateway events: chat messages, edits and deletions to the worker
// and the conversation task, voice-state changes of the bot's channel, and
// the slash command answered through the fake Discord.

#include "discord/gateway_events.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "chat_test_support.hpp"
#include "discord/playback.hpp"
#include "discord/slash_command.hpp"
#include "discord_client/gateway.hpp"

namespace halvik::discord {
namespace {

using namespace testing;
using Json = nlohmann::json;
using Lines = std::vector<std::string>;

// Discord snowflakes are 64-bit. In the JSON these tests build and expect they travel as decimal
// strings, so kPerson shows up as "11" and kChat as "300".
constexpr uint64_t kBot = 900;
constexpr uint64_t kGuild = 500;
constexpr uint64_t kVoice = 600;
constexpr uint64_t kVoice2 = 601;
constexpr uint64_t kText = 603;
constexpr uint64_t kChat = 300;
constexpr uint64_t kUnread = 302;
constexpr uint64_t kPerson = 11;
constexpr uint64_t kOtherBot = 12;
// A message ID whose creation time is 2025-03-07 07:26:40.123 UTC.
constexpr uint64_t kMessage = ((1741332400123ull - 1420070400000ull) << 22) | 5;

// Two chat channels are configured, but kUnread has read switched off. That lets a test tell a
// channel that is configured but not read from one that is missing from the settings, such as 999.
core::Settings gateway_settings() {
  core::Settings s;
  s.discord.guild_id = kGuild;
  s.voice.join_notice = "받아 적습니다";
  auto unread = chat_channel(kUnread);
  unread.read = false;
  s.chat_channels = {chat_channel(kChat), unread};
  return s;
}

dc::User user(uint64_t id, std::string name, bool bot = false) {
  return dc::User{id, std::move(name), "0", std::nullopt, bot};
}

// Messages built here share kMessage as their ID, and the timestamp text names the same instant as
// that ID. A test that sends several has to tell them apart by author, channel or content.
dc::Message message(uint64_t channel, dc::User author, std::string content) {
  dc::Message m;
  m.id = kMessage;
  m.channel_id = channel;
  m.guild_id = kGuild;
  m.author = std::move(author);
  m.content = std::move(content);
  m.timestamp = "2025-03-07T07:26:40.123000+00:00";
  return m;
}

// Joins a core under test to a fake Discord server. REST calls go through the fake server, what
// the guild looks like comes from the cache, and most tests call the handler's methods directly,
// then read what went to the worker with sent_json() and what went to the conversation with
// conversation(). Both of those hand over what has gathered since the last call, so a test reads
// them in step with its events.
class GatewayEventsTest : public ::testing::Test {
 protected:
  explicit GatewayEventsTest(core::Settings settings = gateway_settings())
      : server(kBot), f(std::move(settings)) {
    // The REST client runs on the executor of f, so f has to exist by now; the member order below
    // sees to that.
    rest = server.client(f.io.executor());
    bind_gateway_client(*f.core, rest, nullptr);
    // Own messages and own voice states are recognised by this ID, so it has to be set before a
    // test feeds in events.
    f.core->bot_user_id.set(kBot);
    // With this flag off the handler passes on neither messages nor edits.
    // EditsAndDeletionsOfReadableChannels clears it to show that.
    f.core->message_content = true;
    cache = std::make_shared<dc::Cache>();
    dc::Guild g;
    g.id = kGuild;
    // The bot and the person share kVoice while the other bot sits in kVoice2. A join asked for by
    // kPerson therefore leads to kVoice, and an invoker missing from this list, such as 31, counts
    // as being in no voice channel.
    for (auto [id, name, bot, channel] :
         std::initializer_list<std::tuple<uint64_t, const char*, bool, uint64_t>>{
             {kBot, "halvik", true, kVoice},
             {kPerson, "하나", false, kVoice},
             {kOtherBot, "robot", true, kVoice2}}) {
      dc::Member m;
      m.user = user(id, name, bot);
      g.members.push_back(m);
      dc::VoiceState v;
      v.guild_id = kGuild;
      v.channel_id = channel;
      v.user_id = id;
      g.voice_states.push_back(v);
    }
    cache->on_guild_create(g);
    f.core->gateway_cache.set(cache);
    // Discord's channel type 2 is a guild voice channel and 0 a text channel.
    // AFailedJoinGetsTheFixedAnswer relies on kText being answered with type 0.
    for (auto [id, type] : {std::pair{kVoice, 2}, std::pair{kVoice2, 2}, std::pair{kText, 0}}) {
      server.discord.set_rest_reply("GET", "/channels/" + std::to_string(id),
                                    {200,
                                     {{"id", std::to_string(id)},
                                      {"type", type},
                                      {"guild_id", std::to_string(kGuild)},
                                      {"name", "c"}}});
    }
    handler = std::make_shared<BotEventHandler>(
        f.core, [this](const dc::Ready& r) { readies.push_back(r.user.id); });
    // Throws away whatever the setup itself sent to the worker, so that a test's first sent_json()
    // holds just the results of its own events.
    f.sent_json();
  }

  // Builds a valid slash command from a guild member, which tests then spoil in one place.
  // Interaction type 2 is an application command and option type 1 a subcommand. An empty sub
  // leaves the options empty.
  dc::Interaction command(std::string sub, uint64_t invoker = kPerson) {
    dc::Interaction i;
    i.id = 77;
    i.type = 2;
    i.token = "interaction-token";
    i.guild_id = kGuild;
    dc::Member m;
    m.user = user(invoker, "하나");
    i.member = m;
    dc::InteractionData data;
    data.name = "할비크";
    data.type = 1;
    if (!sub.empty()) data.options.push_back({sub, 1, nullptr, {}});
    i.data = data;
    return i;
  }
  // Runs one interaction to its end.
  void interact(const dc::Interaction& i) { f.run(BotEventHandler::handle_interaction(f.core, i)); }

  // Members are built in this order and destroyed in reverse, so the server exists before the core
  // that talks to it and outlives it.
  ChatServer server;
  CoreFixture f;
  std::shared_ptr<dc::RestClient> rest;
  std::shared_ptr<dc::Cache> cache;
  std::shared_ptr<BotEventHandler> handler;
  std::vector<uint64_t> readies;
};

// Follows five messages through on_message: a person's goes to the worker and the conversation,
// another bot's goes to both with the bot flag set, the bot's own goes to the worker alone, and
// those from an unread and an unknown channel go nowhere.
TEST_F(GatewayEventsTest, ChatMessagesReachTheWorkerAndTheConversation) {
  auto person = message(kChat, user(kPerson, "hana"), "할비크 안녕");
  // The guild nickname wins over the user name: "하나짱" is expected below, not "hana".
  dc::Member nick;
  nick.nick = "하나짱";
  person.member = nick;
  handler->on_message(person);
  // IDs go out as strings, and ts is in whole seconds: the message was made at 1741332400.123 and
  // 1741332400.0 is expected.
  EXPECT_EQ(f.sent_json(), (std::vector<Json>{{{"type", "chat_message"},
                                               {"channel", "300"},
                                               {"message_id", std::to_string(kMessage)},
                                               {"author", "11"},
                                               {"name", "하나짱"},
                                               {"text", "할비크 안녕"},
                                               {"ts", 1741332400.0}}}));
  auto events = f.conversation();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<conversation::ChatMessage>(events[0]),
            (conversation::ChatMessage{"하나짱", "할비크 안녕", "2025-03-07T07:26:40.123000+00:00",
                                       kChat, kMessage, kPerson, false, false}));

  handler->on_message(message(kChat, user(kOtherBot, "robot", true), "삐빅"));
  events = f.conversation();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::get<conversation::ChatMessage>(events[0]).bot);
  EXPECT_EQ(f.sent_json().size(), 1u);

  auto own = message(kChat, user(kBot, "halvik", true), "답");
  // A reply carries the author of the message it refers to. The handler turns that into the "to"
  // field, so the worker learns whom the bot was answering.
  own.referenced_author = user(kPerson, "hana");
  handler->on_message(own);
  auto sent = f.sent_json();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["to"], "11");
  EXPECT_TRUE(f.conversation().empty()) << "the bot's own message stays with the worker";

  handler->on_message(message(kUnread, user(kPerson, "hana"), "안 읽는 곳"));
  handler->on_message(message(999, user(kPerson, "hana"), "모르는 곳"));
  EXPECT_TRUE(f.sent_json().empty());
  EXPECT_TRUE(f.conversation().empty());
}

// The handler that records whether the messages it got carried their JSON.
class ObservedHandler : public BotEventHandler {
 public:
  using BotEventHandler::BotEventHandler;
  // Counts first and then hands on to the real handler, so the message still takes its normal path
  // to the worker and the conversation.
  void on_message(const dc::Message& m) override {
    if (!m.raw.is_null()) with_json += 1;
    messages += 1;
    BotEventHandler::on_message(m);
  }
  // Atomic because the gateway raises the counters on the executor's thread while the test thread
  // reads them.
  std::atomic<int> messages{0};
  std::atomic<int> with_json{0};
};

// A chat message and its edit as the fake Discord's gateway sends them, read
// by the gateway client straight from their text (the bot reads no JSON).
TEST_F(GatewayEventsTest, MessagesFromTheGatewayReachTheChatPathDecodedFromTheirText) {
  // By answering false the handler tells the gateway client that it needs no JSON tree for these
  // events. The with_json count at the end checks that none was attached to the message.
  for (const char* name : {"MESSAGE_CREATE", "MESSAGE_UPDATE", "GUILD_CREATE", "READY"})
    EXPECT_FALSE(handler->wants_dispatch_json(name)) << name;
  auto observed = std::make_shared<ObservedHandler>(f.core, nullptr);
  dc::GatewayOptions options;
  options.url = server.discord.gateway_url();
  options.token = "secret-token";
  auto gateway = std::make_shared<dc::Gateway>(f.io.executor(), options, observed);
  auto ran = boost::asio::co_spawn(f.io.executor(), gateway->run(), boost::asio::use_future);
  // Waits for the session to be up before dispatching, because an event sent earlier would have no
  // connected client to receive it.
  ASSERT_TRUE(eventually([&] { return gateway->status().connected; }));

  const Json author = {
      {"id", std::to_string(kPerson)}, {"username", "hana"}, {"discriminator", "0"},
      {"global_name", nullptr},        {"avatar", nullptr},  {"public_flags", 0}};
  // A message in the shape Discord sends it, including fields the expected results make no use of,
  // such as tts, pinned and embeds. The same object is changed below and sent again as the edit.
  Json d = {{"type", 0},
            {"tts", false},
            {"timestamp", "2025-03-07T07:26:40.123000+00:00"},
            {"pinned", false},
            {"mentions", Json::array()},
            {"member", {{"roles", Json::array()}, {"nick", "하나짱"}, {"deaf", false}}},
            {"id", std::to_string(kMessage)},
            {"embeds", Json::array()},
            {"edited_timestamp", nullptr},
            {"content", "할비크 안녕"},
            {"channel_id", std::to_string(kChat)},
            {"author", author},
            {"guild_id", std::to_string(kGuild)}};
  server.discord.dispatch("MESSAGE_CREATE", d);
  d["content"] = "할비크 안녕!";
  d["edited_timestamp"] = "2025-03-07T07:26:49.000000+00:00";
  server.discord.dispatch("MESSAGE_UPDATE", d);
  // Both events have to come through before the shutdown; closing the gateway earlier could cut
  // off the edit.
  auto sent = f.sent_json_eventually(2);
  gateway->shutdown();
  // shutdown() only asks the gateway to stop; run() finishes on the executor. The bounded wait
  // turns a hang into a failed test, and get() is reached once the result is there.
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(ran.get());

  EXPECT_EQ(sent, (std::vector<Json>{{{"type", "chat_message"},
                                      {"channel", "300"},
                                      {"message_id", std::to_string(kMessage)},
                                      {"author", "11"},
                                      {"name", "하나짱"},
                                      {"text", "할비크 안녕"},
                                      {"ts", 1741332400.0}},
                                     {{"type", "chat_edit"},
                                      {"channel", "300"},
                                      {"message_id", std::to_string(kMessage)},
                                      {"text", "할비크 안녕!"}}}));
  auto events = f.conversation();
  // Two dispatches but one event: the edit goes to the worker and does not reach the conversation.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<conversation::ChatMessage>(events[0]),
            (conversation::ChatMessage{"하나짱", "할비크 안녕", "2025-03-07T07:26:40.123000+00:00",
                                       kChat, kMessage, kPerson, false, false}));
  EXPECT_EQ(observed->messages.load(), 1);
  EXPECT_EQ(observed->with_json.load(), 0) << "the message was read through the JSON tree";
}

// A payload the gateway skips is not lost from sight: its warning reaches
// the application's log.
TEST_F(GatewayEventsTest, GatewayWarningsReachTheLog) {
  // Has to be in place before the gateway starts, so that no warning is logged ahead of the
  // capture.
  LogCapture log;
  dc::GatewayOptions options;
  options.url = server.discord.gateway_url();
  options.token = "secret-token";
  auto gateway = std::make_shared<dc::Gateway>(f.io.executor(), options, handler);
  auto ran = boost::asio::co_spawn(f.io.executor(), gateway->run(), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return gateway->status().connected; }));
  // The ID is text that cannot be read as a number, so decoding the message fails before the
  // handler could pass it on. That is why nothing may have been sent to the worker at the end.
  Json bad = {{"id", "not a number"}, {"channel_id", std::to_string(kChat)}};
  server.discord.dispatch("MESSAGE_CREATE", bad);
  // The result is kept rather than asserted here, so the gateway is shut down and awaited whether
  // or not the warning came.
  const bool warned = eventually([&] {
    for (const auto& e : log.entries())
      if (e.level == core::LogLevel::warn && e.text.find("MESSAGE_CREATE") != std::string::npos)
        return true;
    return false;
  });
  gateway->shutdown();
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(warned) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(f.sent_json().empty());
}

// GET /gateway/bot gives the gateway client its address and the day's
// session starts; any failure keeps the configured address, with a warning.
TEST_F(GatewayEventsTest, GatewayBotGivesTheAddressAndTheSessionStartLimit) {
  using dc::fake::RestReply;
  const std::string fake_gateway = server.discord.gateway_url();
  const Json limit = {
      {"total", 1000}, {"remaining", 3}, {"reset_after", 5000}, {"max_concurrency", 2}};
  // The address and the limit are judged apart. An https address is refused while the limit beside
  // it is still taken, but a reply with no url at all is rejected as a whole, limit included. In
  // the second case 7200500 ms is 7200.5 s, and the warning says 7201 s, so a part of a second is
  // not cut off.
  struct Case {
    const char* name;
    RestReply reply;
    std::string url;                                   // the options' address afterwards
    std::optional<dc::SessionStartLimit> start_limit;  // and their limit
    const char* warning;                               // the start of a warning; none if empty
  } cases[] = {
      {"an answer",
       {200, {{"url", fake_gateway}, {"shards", 1}, {"session_start_limit", limit}}},
       fake_gateway,
       dc::SessionStartLimit{1000, 3, std::chrono::milliseconds(5000), 2},
       ""},
      {"no starts left",
       {200,
        {{"url", fake_gateway},
         {"session_start_limit",
          {{"total", 1000}, {"remaining", 0}, {"reset_after", 7200500}, {"max_concurrency", 1}}}}},
       fake_gateway,
       dc::SessionStartLimit{1000, 0, std::chrono::milliseconds(7200500), 1},
       "WARN no gateway session starts left today; the login waits 7201 s for their reset"},
      {"an address that is no WebSocket address",
       {200, {{"url", "https://discord.com"}, {"session_start_limit", limit}}},
       "wss://configured.example",
       dc::SessionStartLimit{1000, 3, std::chrono::milliseconds(5000), 2},
       "WARN GET /gateway/bot gave no WebSocket address (https://discord.com)"},
      {"a server error",
       {500, {{"message", "boom"}}},
       "wss://configured.example",
       std::nullopt,
       "WARN GET /gateway/bot failed: "},
      {"a bad token",
       {401, {{"message", "401: Unauthorized"}, {"code", 0}}},
       "wss://configured.example",
       std::nullopt,
       "WARN GET /gateway/bot failed: "},
      {"an answer without an address",
       {200, {{"shards", 1}, {"session_start_limit", limit}}},
       "wss://configured.example",
       std::nullopt,
       "WARN GET /gateway/bot failed: bad gateway: url: missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.discord.push_rest_reply("GET", "/gateway/bot", c.reply);
    // A fresh capture in each round keeps one case's warnings out of the count for the next.
    worker::testing::LogCapture log;
    dc::GatewayOptions given;
    given.url = "wss://configured.example";
    given.token = "secret-token";
    // The request count at the end allows one request per case, the 500 answer included, so this
    // client must not retry.
    auto fetched = with_gateway_bot(server.client(f.io.executor(), 1), given);
    const dc::GatewayOptions got = f.run(std::move(fetched));
    EXPECT_EQ(got.url, c.url);
    EXPECT_EQ(got.token, "secret-token");
    // Stops the test here if one side has a limit and the other has not, because the lines below
    // dereference both.
    ASSERT_EQ(got.session_start_limit.has_value(), c.start_limit.has_value());
    if (c.start_limit) {
      EXPECT_EQ(got.session_start_limit->total, c.start_limit->total);
      EXPECT_EQ(got.session_start_limit->remaining, c.start_limit->remaining);
      EXPECT_EQ(got.session_start_limit->reset_after, c.start_limit->reset_after);
      EXPECT_EQ(got.session_start_limit->max_concurrency, c.start_limit->max_concurrency);
    }
    std::vector<std::string> warnings;
    // Lines of other levels may be logged as well and do not count; the cases speak of warnings
    // alone.
    for (const auto& line : log.lines())
      if (line.rfind("WARN ", 0) == 0) warnings.push_back(line);
    if (*c.warning) {
      ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
      // Compares the beginning only, since the text after "failed: " depends on the error.
      EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
    }
  }
  const auto requests = server.discord.requests();
  EXPECT_EQ(
      std::count_if(requests.begin(), requests.end(),
                    [](const auto& r) { return r.method == "GET" && r.path == "/gateway/bot"; }),
      static_cast<std::ptrdiff_t>(std::size(cases)));
}

TEST_F(GatewayEventsTest, EditsAndDeletionsOfReadableChannels) {
  dc::MessageUpdate update;
  update.id = 5;
  update.channel_id = kChat;
  update.content = "고친 글";
  handler->on_message_update(update);
  // Discord may send an update that leaves the content out, for example when only embeds changed.
  // There is no new text to pass on then, so nothing is expected for it.
  dc::MessageUpdate no_content = update;
  no_content.content.reset();
  handler->on_message_update(no_content);
  handler->on_message_delete({6, kChat, kGuild});
  handler->on_message_delete({7, kUnread, kGuild});
  // The worker knows no bulk deletion: one event with three IDs becomes three chat_delete
  // messages, in the order of the IDs. Message 7 above is missing from the expected list because
  // its channel is not read.
  handler->on_message_delete_bulk({{8, 9, 10}, kChat, kGuild});
  EXPECT_EQ(
      f.sent_json(),
      (std::vector<Json>{
          {{"type", "chat_edit"}, {"channel", "300"}, {"message_id", "5"}, {"text", "고친 글"}},
          {{"type", "chat_delete"}, {"channel", "300"}, {"message_id", "6"}},
          {{"type", "chat_delete"}, {"channel", "300"}, {"message_id", "8"}},
          {{"type", "chat_delete"}, {"channel", "300"}, {"message_id", "9"}},
          {{"type", "chat_delete"}, {"channel", "300"}, {"message_id", "10"}},
      }));

  // Without the message-content intent only deletions go on.
  f.core->message_content = false;
  // A message and an edit carry text and are dropped now, while a deletion needs nothing but IDs.
  // Of these three events one message is left.
  handler->on_message(message(kChat, user(kPerson, "hana"), "할비크"));
  handler->on_message_update(update);
  handler->on_message_delete({6, kChat, kGuild});
  auto sent = f.sent_json();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "chat_delete");
  EXPECT_TRUE(f.conversation().empty());
}

TEST_F(GatewayEventsTest, VoiceStatesOfTheBotsChannel) {
  // Sets the channel that the core believes the bot is in. The handler compares the old and new
  // channel of a voice state with it to tell a join from a leave.
  auto receive = enter_voice(*f.core, kGuild, kVoice);
  // A voice state without a channel means that the user has disconnected. The member is attached
  // only when a name is given, so for the others the handler has to look elsewhere for who they
  // are.
  auto state = [](uint64_t who, std::optional<uint64_t> channel, const char* name = nullptr) {
    dc::VoiceState s;
    s.guild_id = kGuild;
    s.user_id = who;
    s.channel_id = channel;
    if (name) {
      dc::Member m;
      m.user = user(who, "user");
      m.nick = name;
      s.member = m;
    }
    return s;
  };
  const auto newcomer = state(21, kVoice, "새사람");
  handler->on_voice_state_update(std::nullopt, newcomer);
  EXPECT_EQ(f.core->display_names.get().at(21), "새사람");
  // The states of user 22 carry no member, so the cache is where the handler can learn that this
  // is a bot. Without this line the join would look like a person's.
  cache->on_user(user(22, "robot2", true));
  handler->on_voice_state_update(state(22, kVoice2), state(22, kVoice));       // a bot joins
  handler->on_voice_state_update(state(22, kVoice), state(22, std::nullopt));  // and leaves
  handler->on_voice_state_update(newcomer, state(21, kVoice2));                // moved away
  handler->on_voice_state_update(state(21, kVoice2), state(21, kVoice2));      // elsewhere
  // The bot's join is left out but its leave is reported. Moving to another channel counts as
  // leaving this one, and a state change wholly within kVoice2 gives nothing.
  EXPECT_EQ(f.sent(), (Lines{"member_join 21", "member_leave 22", "member_leave 21"}));

  // The bot moved by someone else: a new voice report; disconnected: nothing.
  handler->on_voice_state_update(state(kBot, kVoice), state(kBot, kVoice2));
  // The core follows the bot to its new channel, and the report to the worker begins with the new
  // channel's ID, 601.
  EXPECT_EQ(current_voice_channel(*f.core), kVoice2);
  auto report = f.sent();
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report[0], "voice_join 601");
  handler->on_voice_state_update(state(kBot, kVoice2), state(kBot, std::nullopt));
  EXPECT_TRUE(f.sent().empty());
  // A disconnect leaves the remembered channel as it was: still kVoice2, with nothing told to the
  // worker.
  EXPECT_EQ(current_voice_channel(*f.core), kVoice2);
}

TEST_F(GatewayEventsTest, InteractionsOfOtherCommandsPlacesAndKindsAreIgnored) {
  // Each of these four differs from a valid stop command in one point: the command name, no guild
  // at all, another guild, or type 3, which is a message component.
  auto other_name = command("stop");
  other_name.data->name = "다른명령";
  auto direct = command("stop");
  direct.guild_id.reset();
  auto elsewhere = command("stop");
  elsewhere.guild_id = 501;
  auto component = command("stop");
  component.type = 3;
  for (const auto& i : {other_name, direct, elsewhere, component}) handler->on_interaction(i);
  interact(command(""));
  auto no_sub = command("");
  // Option type 3 is a plain string value, not a subcommand, so there is an option here but still
  // nothing to carry out.
  no_sub.data->options.push_back({"value", 3, "x", {}});
  interact(no_sub);
  // on_interaction() answers in the background, so the absence of a request can only be shown by
  // waiting a while. A stop carried out by mistake would also show up as a conversation event.
  EXPECT_FALSE(eventually([&] { return !server.discord.requests().empty(); },
                          std::chrono::milliseconds(200)));
  EXPECT_TRUE(f.conversation().empty());
}

TEST_F(GatewayEventsTest, StopAndLeaveAnswerAtOnce) {
  handler->on_interaction(command("stop"));
  // on_interaction() returns before the answer has been sent, hence the polling. The interact()
  // calls elsewhere run the whole coroutine and need none.
  ASSERT_TRUE(eventually([&] { return server.callbacks().size() == 1; }));
  EXPECT_EQ(event_names(f.conversation()), (Lines{"Stop"}));
  interact(command("leave"));
  // Type 4 answers with a message at once, and flag 64 makes it visible to the invoker alone. The
  // cache has the bot in kVoice, yet leave says it is in no channel: the core's own voice state
  // decides, and enter_voice() was not called here.
  EXPECT_EQ(
      server.callbacks(),
      (std::vector<Json>{
          {{"type", 4}, {"data", {{"content", "지금은 말하고 있지 않습니다."}, {"flags", 64}}}},
          {{"type", 4}, {"data", {{"content", "음성 채널에 있지 않습니다."}, {"flags", 64}}}},
      }));
  const auto requests = server.discord.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/interactions/77/interaction-token/callback");
}

TEST_F(GatewayEventsTest, JoinDefersThenEditsTheAnswer) {
  enter_voice(*f.core, kGuild, kVoice);
  // The first try of the deferral and of the edit is each turned away with a wait of 0.05 s, so
  // both answers have to survive a rate limit.
  server.discord.script_429("POST", "/interactions/77/interaction-token/callback", 0.05);
  server.discord.script_429("PATCH", "/webhooks/4242/interaction-token/messages/@original", 0.05);
  interact(command("join"));
  // Type 5 tells Discord that the answer will follow. The flags have to be given already here,
  // because the later edit carries only the content.
  EXPECT_EQ(server.callbacks(), (std::vector<Json>{{{"type", 5}, {"data", {{"flags", 64}}}}}));
  EXPECT_EQ(server.response_edits(),
            (std::vector<Json>{{{"content", "음성 채널에 들어왔습니다."}}}));
  const auto requests = server.discord.requests();
  EXPECT_EQ(requests.back().method, "PATCH");
  EXPECT_EQ(requests.back().path, "/webhooks/4242/interaction-token/messages/@original");
  size_t answers = 0;
  // Adds 1 for each path that does not start with /channels/, which leaves out channel lookups.
  // Two POSTs and two PATCHes make 4.
  for (const auto& r : requests) answers += r.path.rfind("/channels/", 0) != 0;
  EXPECT_EQ(answers, 4u) << "both answers were rate limited once";
  EXPECT_TRUE(f.sent().empty()) << "the bot was already there";
}

TEST_F(GatewayEventsTest, JoinByAPersonInNoVoiceChannelIsNotDeferred) {
  // User 31 has no voice state in the cache, so the command fails before any slow work. The answer
  // is a direct type 4, and no edit follows.
  interact(command("join", 31));
  EXPECT_EQ(server.callbacks(),
            (std::vector<Json>{
                {{"type", 4},
                 {"data",
                  {{"content", "먼저 음성 채널에 들어간 뒤 다시 불러 주세요."}, {"flags", 64}}}}}));
  EXPECT_TRUE(server.response_edits().empty());
}

TEST_F(GatewayEventsTest, AFailedJoinGetsTheFixedAnswer) {
  LogCapture log;
  dc::VoiceState in_text;
  in_text.guild_id = kGuild;
  in_text.user_id = kPerson;
  in_text.channel_id = kText;
  // Replaces the person's cached state from the fixture, so the join now aims at 603, which the
  // fake Discord describes as a text channel.
  cache->on_voice_state(in_text);
  interact(command("join"));
  // The one callback is the deferral, sent before the channel was found to be unfit. The failure
  // therefore has to arrive as an edit, with a fixed text for the user and the actual reason in
  // the log alone.
  EXPECT_EQ(server.callbacks().size(), 1u);
  EXPECT_EQ(server.response_edits(),
            (std::vector<Json>{{{"content", "처리하지 못했습니다. 잠시 뒤 다시 시도해 주세요."}}}));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ERROR command join failed: channel 603 is not a voice channel"),
            lines.end());
}

TEST_F(GatewayEventsTest, AFailedAnswerIsSentAsANewMessage) {
  // Editing the answer fails as well, since no first answer was accepted. With this way closed, a
  // new callback is what can still carry the text.
  server.discord.set_rest_reply("PATCH", "/webhooks/4242/interaction-token/messages/@original",
                                {404, {{"message", "Unknown Webhook"}, {"code", 10015}}});
  // Applies to one POST: the stop answer is refused and the next callback gets through. The list
  // below holds the accepted one, with the failure text in place of the usual stop answer.
  server.discord.push_rest_reply("POST", "/interactions/77/interaction-token/callback",
                                 {500, {{"message", "boom"}}});
  interact(command("stop"));
  EXPECT_EQ(server.callbacks(),
            (std::vector<Json>{{{"type", 4},
                                {"data",
                                 {{"content", "처리하지 못했습니다. 잠시 뒤 다시 시도해 주세요."},
                                  {"flags", 64}}}}}));
}

class VisibleRepliesTest : public GatewayEventsTest {
 protected:
  // Static because it runs as an argument for the base constructor, before this object's base
  // exists.
  static core::Settings visible() {
    auto s = gateway_settings();
    s.discord.ephemeral_replies = false;
    return s;
  }
  VisibleRepliesTest() : GatewayEventsTest(visible()) {}
};

TEST_F(VisibleRepliesTest, AnswersAreSeenByEveryone) {
  interact(command("leave"));
  interact(command("join", 31));
  for (const auto& c : server.callbacks()) EXPECT_EQ(c["data"]["flags"], 0) << c;
  // Guards the loop above, which would pass without checking anything if no answer had been sent.
  EXPECT_EQ(server.callbacks().size(), 2u);
}

TEST_F(GatewayEventsTest, ReadyGoesToTheStartUp) {
  dc::Ready ready;
  ready.user = user(kBot, "halvik", true);
  handler->on_ready(ready);
  EXPECT_EQ(readies, (std::vector<uint64_t>{kBot}));
}

// The name and subcommands here have to match what command() builds and the handler accepts. In
// Discord's terms, context 0 limits the command to guilds and integration type 0 to guild
// installs.
TEST(SlashCommandTest, TheRegisteredShape) {
  core::Settings s;
  const Json command = slash_command_json(s);
  EXPECT_EQ(command["name"], "할비크");
  EXPECT_EQ(command["description"], "할비크 음성 비서");
  EXPECT_EQ(command["contexts"], Json::array({0}));
  EXPECT_EQ(command["integration_types"], Json::array({0}));
  std::vector<std::string> subs;
  for (const auto& o : command["options"]) {
    EXPECT_EQ(o["type"], 1);
    subs.push_back(o["name"]);
  }
  EXPECT_EQ(subs, (std::vector<std::string>{"join", "leave", "stop"}));
  EXPECT_EQ(reply_message("텍스트", false),
            (Json{{"type", 4}, {"data", {{"content", "텍스트"}, {"flags", 0}}}}));
}

}  // namespace
}  // namespace halvik::discord
