#pragma once

// The bot's slash command in its server, with the sub-commands join (the bot
// comes into the caller's voice channel), leave and stop (speaking).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/settings.hpp"
#include "discord_client/types.hpp"

namespace discord_client {
class RestClient;
}  // namespace discord_client

namespace halvik::discord {

struct DiscordCore;

inline constexpr std::string_view kCommandFailedAnswer =
    "처리하지 못했습니다. 잠시 뒤 다시 시도해 주세요.";

// The command as registered: name discord.commandName, the three
// sub-commands.
base::Json slash_command_json(const core::Settings& settings);

// The interaction response that answers with `text` (hidden to others when
// `ephemeral`).
base::Json reply_message(std::string_view text, bool ephemeral);

// Carries out the sub-command `name` ("join", "leave", "stop"; any other
// does nothing) and answers the interaction. Errors: "reply: {}", "defer:
// {}" with the REST client's text, or the join's error.
boost::asio::awaitable<Result<void>> run_slash_command(
    std::string name, std::shared_ptr<DiscordCore> core, discord_client::Interaction interaction,
    uint64_t server, std::shared_ptr<discord_client::RestClient> rest, bool ephemeral);

}  // namespace halvik::discord
