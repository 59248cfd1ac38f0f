// A chat request end to end over loopback: a message in a registered chat
// channel comes in on the fake Discord's gateway, reaches the fake voice
// worker as chat_message and as a reply request "c1", and the worker's
// reply_text is posted back through the REST API in parts, the first as a
// reply to the question; the worker then hears that it was delivered.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/task.hpp"
#include "base/text.hpp"
#include "conversation/chat_requests.hpp"
#include "conversation/conversation_task.hpp"
#include "discord/chat.hpp"
#include "discord/chat_test_support.hpp"
#include "discord/conversation_ports.hpp"
#include "discord/core_runtime.hpp"
#include "discord/discord_core.hpp"
#include "discord/gateway_events.hpp"
#include "discord_client/gateway.hpp"
#include "discord_side.hpp"
#include "services/services.hpp"
#include "testing/worker/fake_worker_link.hpp"
#include "worker/fake_worker.hpp"
#include "worker/worker_test_support.hpp"

namespace halvik::integration {
namespace {

namespace dc = discord_client;
using Json = nlohmann::json;

// All of these are above 2^53, so the JSON below carries them as decimal strings; a reader that
// holds numbers as doubles would round them.
constexpr uint64_t kGuild = 1180000000000000001ull;
constexpr uint64_t kChat = 1200000000000000001ull;
constexpr uint64_t kBot = 1090000000000000020ull;
constexpr uint64_t kPerson = 1090000000000000022ull;
constexpr uint64_t kQuestion = 1300000000000000001ull;

// Each line is 15 UTF-16 units (three digits, then 12 more with the final space), so 300 lines
// give 4500. Two parts of 2000 cannot hold that, which forces a third. The text ends in a space,
// and the rejoined parts must keep it.
std::string answer_text() {
  std::string out;
  for (int i = 0; i < 300; ++i) out += fmt::format("{:03}번째 줄의 대답입니다 ", i);
  return out;  // 4500 characters with spaces between
}

// start() brings up the worker link, the core with its conversation task, and then the gateway;
// stop() takes them down again. The test sees results only from outside, in what the worker
// recorded and what the server was asked to post.
class ChatRoad : public ::testing::Test {
 protected:
  ChatRoad() : server(kBot), io(4) {}
  // Teardown runs here too, while the members still exist, so a fatal assertion that leaves the
  // test early does not skip it.
  ~ChatRoad() override { stop(); }

  static core::Settings settings() {
    core::Settings s;
    s.discord.guild_id = kGuild;
    core::ChatChannelEntry chat;
    chat.id = kChat;
    chat.name = "잡담";
    s.chat_channels = {chat};
    return s;
  }

  void start() {
    // "$id" stands for the id of the request being answered, so the script need not know it will
    // be "c1".
    worker.set_connections(Json::array({{{"on",
                                          {{"reply", Json::array({{{"json",
                                                                    {{"type", "reply_text"},
                                                                     {"id", "$id"},
                                                                     {"text", answer_text()},
                                                                     {"failed", false}}}}})}}}}}));
    Result<void> worker_started = worker_link.start(worker.process(base::system_clock()));
    ASSERT_TRUE(worker_started) << worker_started.error();
    link = worker_link.client();

    auto made = discord::new_discord_core(io.context(), base::system_clock(), settings(),
                                          "road-token", link, worker_link.take_events());
    core = made.core;
    auto state = discord::new_conversation(core, settings().call, settings().response);
    // Must come before the next statement, which moves the state into the conversation task.
    conversation::set_call_settings(state, conversation::call_settings_from(settings()));
    tasks.start_conversation(io.executor(), std::move(state), std::move(made.events));
    // Connecting comes last on this side, so the core already has the link's events and the
    // conversation task is running when the first one arrives.
    worker_link.connect();

    server.discord.set_ready_user({{"id", std::to_string(kBot)},
                                   {"username", "halvik"},
                                   {"discriminator", "0"},
                                   {"bot", true}});
    // Matches the `true` passed for the intents below: Discord leaves the text out of most
    // messages unless the message content intent is requested.
    core->message_content = true;
    dc::GatewayOptions options;
    options.url = server.discord.gateway_url();
    options.token = "road-token";
    options.intents =
        services::gateway_intents(discord::any_readable_chat_channel(core->chat_registry), true);
    auto handler = std::make_shared<discord::BotEventHandler>(
        core, [c = core](const dc::Ready& ready) { discord::gateway_ready(*c, ready.user); });
    // Binds the gateway and the REST client to the core before running the gateway; both talk to
    // the same fake server, so replies end up in server.created().
    tasks.start_gateway(io.executor(), *core,
                        std::make_shared<dc::Gateway>(io.executor(), options, handler),
                        server.client(io.executor()));
    // The login and the worker link come up independently, so each is waited for. The ready event
    // fills bot_user_id through the handler above.
    ASSERT_TRUE(wait([&] { return core->bot_user_id.filled(); })) << "no ready";
    ASSERT_TRUE(wait([&] { return worker::worker_status(*link).has_value(); }));
  }

  std::vector<Json> worker_messages(const std::string& type) {
    std::vector<Json> out;
    for (const Json& r : worker.records()) {
      if (r.value("event", "") != "text") continue;
      // Parsing without exceptions turns bad text into a discarded value, which is_object() then
      // filters out; value() would throw on a non-object.
      Json m = Json::parse(r["data"].get<std::string>(), nullptr, false);
      if (m.is_object() && m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }

  template <class F>
  bool wait(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return worker::testing::eventually(cond, limit);
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    // The tasks end before the worker link because the core they run on uses it. This also resets
    // `core`.
    tasks.end(io, core);
    EXPECT_TRUE(worker_link.stop()) << "the worker link or the worker did not end";
  }

  discord::testing::ChatServer server;
  worker::testing::FakeWorker worker;
  worker::testing::IoThreads io;
  // Has to be declared after `io`: members are built in declaration order and this initializer
  // calls io.executor().
  halvik::testing::FakeWorkerLink worker_link{io.executor()};
  worker::WorkerClientRef link;
  discord::DiscordCoreRef core;
  CoreTasks tasks;
  bool stopped = false;
};

TEST_F(ChatRoad, AChatQuestionIsAnsweredInItsChannel) {
  start();
  const auto identify = server.discord.received_op(2);
  ASSERT_FALSE(identify.empty());
  // 0x8281 sets bits 0, 7, 9 and 15: guilds, guild voice states, guild messages and message
  // content.
  EXPECT_EQ(identify[0].d["intents"], 0x8281);

  server.discord.dispatch("MESSAGE_CREATE",
                          {{"id", std::to_string(kQuestion)},
                           {"channel_id", std::to_string(kChat)},
                           {"guild_id", std::to_string(kGuild)},
                           {"author", {{"id", std::to_string(kPerson)}, {"username", "hana"}}},
                           {"member", {{"nick", "하나"}}},
                           {"content", "할비크 오늘 뭐 할까"},
                           {"timestamp", "2025-03-07T07:26:40.000000+00:00"}});
  // The delivery report is the last step of the exchange, so the checks below need no waiting of
  // their own.
  ASSERT_TRUE(wait([&] { return !worker_messages("reply_delivered").empty(); }));

  const auto chat = worker_messages("chat_message");
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0]["text"], "할비크 오늘 뭐 할까");
  // The nick wins over the username "hana"; the two differ so that this check can tell them apart.
  EXPECT_EQ(chat[0]["name"], "하나");
  EXPECT_EQ(chat[0]["message_id"], std::to_string(kQuestion));
  const auto replies = worker_messages("reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["id"], "c1");
  EXPECT_EQ(replies[0]["via"], "chat");
  EXPECT_EQ(replies[0]["channel"], std::to_string(kChat));
  EXPECT_EQ(replies[0]["speak"], false);

  const auto posted = server.created();
  ASSERT_EQ(posted.size(), discord::split_message(answer_text(), 2000).size());
  // The fixed count backs up the comparison above, which would still pass if split_message itself
  // began to cut differently.
  ASSERT_EQ(posted.size(), 3u);
  std::string joined;
  for (size_t i = 0; i < posted.size(); ++i) {
    const std::string part = posted[i]["content"];
    EXPECT_LE(base::count_utf16(part), 2000u);
    // The split drops the space it cuts at, so one is put back before every part but the first.
    joined += (i ? " " : "") + part;
    EXPECT_EQ(posted[i].contains("message_reference"), i == 0);
  }
  EXPECT_EQ(joined, answer_text());
  EXPECT_EQ(posted[0]["message_reference"]["message_id"], std::to_string(kQuestion));
  // Compares the whole object, so an extra field fails as well as a wrong one.
  EXPECT_EQ(worker_messages("reply_delivered")[0],
            (Json{{"type", "reply_delivered"}, {"id", "c1"}, {"ok", true}}));
}

}  // namespace
}  // namespace halvik::integration
