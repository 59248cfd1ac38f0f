#pragma once

// What the road tests share on the Discord side: Discord's answer to the
// bot's voice state requests, and the Discord core's own tasks (the
// conversation task and the gateway) started and ended as the services do.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/task.hpp"
#include "conversation/conversation_task.hpp"
#include "discord/core_runtime.hpp"
#include "discord/discord_core.hpp"
#include "discord_client/fake_discord.hpp"
#include "discord_client/gateway.hpp"
#include "worker/worker_test_support.hpp"

namespace halvik::integration {

// Discord's answer to the bot's `n`-th Update Voice State (its `d`): the
// bot's voice state and, when it names a channel, the voice server at
// `endpoint`.
inline void answer_voice_state_request(discord_client::fake::FakeDiscord& discord,
                                       const nlohmann::json& d, size_t n, uint64_t bot,
                                       const std::string& endpoint) {
  const std::string number = std::to_string(n);
  discord.dispatch("VOICE_STATE_UPDATE", {{"guild_id", d["guild_id"]},
                                          {"channel_id", d["channel_id"]},
                                          {"user_id", std::to_string(bot)},
                                          {"session_id", "voice-session-" + number}});
  if (!d["channel_id"].is_null()) {
    discord.dispatch(
        "VOICE_SERVER_UPDATE",
        {{"guild_id", d["guild_id"]}, {"token", "voice-token-" + number}, {"endpoint", endpoint}});
  }
}

// The Discord core's tasks in a road test: the fixture keeps the core and
// these, starts them with the calls below and ends them with end().
struct CoreTasks {
  conversation::ConversationEvents dashboard;  // what the conversation task reports
  std::shared_ptr<discord_client::Gateway> gateway;
  base::TaskHandle<void> gateway_task;
  base::TaskHandle<void> conversation_task;

  // Runs the conversation task on `state` and the core's `events`.
  void start_conversation(boost::asio::any_io_executor executor,
                          conversation::ConversationState state,
                          conversation::ConversationEvents events) {
    auto [dashboard_tx, dashboard_rx] = base::make_channel<conversation::ConversationEvent>();
    dashboard = std::move(dashboard_rx);
    conversation_task = base::spawn_task(
        executor, [state = std::make_shared<conversation::ConversationState>(std::move(state)),
                   events = std::make_shared<conversation::ConversationEvents>(std::move(events)),
                   tx = dashboard_tx]() {
          return conversation::conversation_task(std::move(*state), std::move(*events), tx);
        });
  }

  // Binds `client` to the core with `rest` and runs it.
  void start_gateway(boost::asio::any_io_executor executor, discord::DiscordCore& core,
                     std::shared_ptr<discord_client::Gateway> client,
                     std::shared_ptr<discord_client::RestClient> rest) {
    gateway = std::move(client);
    discord::bind_gateway_client(core, std::move(rest), gateway);
    gateway_task = base::spawn_task(
        executor, [g = gateway]() -> boost::asio::awaitable<void> { (void)co_await g->run(); });
  }

  // Ends the gateway, then the conversation task (which holds the core
  // until it ends), then every task of the core as a run's stop does, and
  // lets `core` go.
  void end(worker::testing::IoThreads& io, discord::DiscordCoreRef& core) {
    if (core) discord::shutdown_gateway(*core);
    if (gateway_task.valid()) (void)io.run(gateway_task.join());
    conversation_task.abort();
    if (conversation_task.valid()) (void)io.run(conversation_task.join());
    gateway.reset();
    if (!core) return;
    io.run(discord::close_core_tasks(*core));
    EXPECT_EQ(discord::core_tasks(*core), std::vector<std::string>{})
        << "a task of the core is still running";
    core.reset();
  }
};

}  // namespace halvik::integration
