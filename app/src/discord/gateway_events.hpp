#pragma once

// The gateway's events for the bot: chat messages, edits and deletions of
// the readable registered channels go to the voice worker (and new messages
// to the conversation task); voice-state changes keep the worker's view of
// the bot's voice channel current and reach the voice driver; the slash
// command is checked and run; the ready record goes back to the start-up.
//
// The gateway client calls the handler on its strand one event at a time;
// the slash command, which waits for Discord, runs in a task of the core.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discord_client/events.hpp"

namespace discord_client {
class Gateway;
class RestClient;
struct GatewayOptions;
}  // namespace discord_client

namespace halvik::discord {

struct DiscordCore;

class BotEventHandler : public discord_client::EventHandler {
 public:
  // `ready_sender` gets the gateway's ready record (it must not wait).
  BotEventHandler(std::shared_ptr<DiscordCore> core,
                  std::function<void(const discord_client::Ready&)> ready_sender);

  void on_ready(const discord_client::Ready& ready) override;
  void on_message(const discord_client::Message& message) override;
  void on_message_update(const discord_client::MessageUpdate& update) override;
  void on_message_delete(const discord_client::MessageDelete& deleted) override;
  void on_message_delete_bulk(const discord_client::MessageDeleteBulk& deleted) override;
  void on_voice_state_update(const std::optional<discord_client::VoiceState>& old,
                             const discord_client::VoiceState& state) override;
  void on_voice_server_update(const discord_client::VoiceServerUpdate& update) override;
  void on_interaction(const discord_client::Interaction& interaction) override;
  // The bot reads only the decoded events, never their JSON (no `raw`, no
  // on_dispatch), so messages come decoded straight from their text.
  bool wants_dispatch_json(std::string_view name) const override;
  // What the gateway skipped or waits for goes to the log as a warning.
  void on_warning(std::string_view text) override;

  // The handling of one slash-command interaction, to its answer (the
  // handler runs it as a task of the core).
  static boost::asio::awaitable<void> handle_interaction(std::shared_ptr<DiscordCore> core,
                                                         discord_client::Interaction interaction);

 private:
  bool readable(uint64_t channel) const;

  std::shared_ptr<DiscordCore> core_;
  std::function<void(const discord_client::Ready&)> ready_sender_;
};

// The gateway client's options with what GET /gateway/bot tells of the bot:
// the address to connect to and the session starts left today (with when
// they reset and how many may start at once), which the client's IDENTIFYs
// keep to. When the request fails the options stay as they are and the
// failure is logged as a warning; an answer whose address is no WebSocket
// address keeps the given one.
boost::asio::awaitable<discord_client::GatewayOptions> with_gateway_bot(
    std::shared_ptr<discord_client::RestClient> rest, discord_client::GatewayOptions options);

// Runs the gateway client until it stops; a stop with an error sends its text
// to `errors`.
boost::asio::awaitable<void> gateway_task(std::shared_ptr<discord_client::Gateway> gateway,
                                          std::function<void(std::string)> errors);

// The creation time of a Discord ID (a snowflake): milliseconds since the Unix
// epoch.
uint64_t snowflake_millis(uint64_t id);

}  // namespace halvik::discord
