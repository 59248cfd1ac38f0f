#pragma once

// The bot token and Discord lookup commands: token_check, token_save,
// token_status, discord_guilds, discord_channels, discord_channel_info and
// channel_sync_status.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace discord_client {
struct Error;
}

namespace halvik::admin {

class AdminApi;

// Permissions the invite asks for: manage channels, add reactions, view
// channels, send messages, manage messages, read message history, connect,
// speak and voice activity.
inline constexpr uint64_t kInvitePermissions = 36777040;

// Discord's authorize page for adding the bot with those permissions.
std::string invite_url(uint64_t application_id);

// "디스코드가 이 봇 토큰을 받아들이지 않았습니다" for an HTTP 401 answer, else
// "디스코드에 연결하지 못했습니다: {}" with the error's text.
std::string discord_error_text(const discord_client::Error& error);

boost::asio::awaitable<Result<base::Json>> token_check_command(AdminApi& api,
                                                               const base::Json& args);
Result<base::Json> token_save_command(AdminApi& api, const base::Json& args);
Result<base::Json> token_status_command(AdminApi& api, const base::Json& args);
boost::asio::awaitable<Result<base::Json>> discord_guilds_command(AdminApi& api,
                                                                  const base::Json& args);
boost::asio::awaitable<Result<base::Json>> discord_channels_command(AdminApi& api,
                                                                    const base::Json& args);
boost::asio::awaitable<Result<base::Json>> discord_channel_info_command(AdminApi& api,
                                                                        const base::Json& args);
Result<base::Json> channel_sync_status_command(AdminApi& api, const base::Json& args);

}  // namespace halvik::admin
