/*
 * Carries out the bot token and Discord lookup commands. The token check, server list and channel
 * list each build a short-lived REST client, the check from the typed token and the lists from the
 * saved one. Channel info and sync states go through the shared channel sync handle instead. Each
 * command checks its arguments before it contacts Discord, and failures come back as error results
 * with text for the user. IDs leave as decimal strings.
 */
#include "admin/discord_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "admin/admin_api.hpp"
#include "admin/channel_sync_port.hpp"
#include "admin/command_args.hpp"
#include "base/text.hpp"
#include "core/logs.hpp"
#include "core/secrets.hpp"
#include "discord_client/rest.hpp"

namespace halvik::admin {

namespace {

using base::Json;

// A REST client for `token` (a bot token) on the core's Discord address.
boost::asio::awaitable<std::unique_ptr<discord_client::RestClient>> rest_client(const AdminApi& api,
                                                                                std::string token) {
  discord_client::RestOptions options;
  options.base_url = api.discord_api_base();
  options.token = std::move(token);
  // The client runs on the executor of the awaiting coroutine, so its work stays with the command
  // that asked for it.
  auto ex = co_await boost::asio::this_coro::executor;
  co_return std::make_unique<discord_client::RestClient>(ex, std::move(options));
}

std::string bot_tag(const discord_client::User& user) {
  unsigned discriminator = 0;
  const std::string& d = user.discriminator;
  auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), discriminator);
  // Accounts without a discriminator carry "0" and are shown by name alone, as is one whose
  // discriminator is not a plain number. Otherwise it is padded to four digits: 42 becomes
  // "name#0042".
  if (ec != std::errc() || ptr != d.data() + d.size() || discriminator == 0) return user.username;
  return fmt::format("{}#{:04}", user.username, discriminator);
}

Json id_name(uint64_t id, const std::string& name) {
  return Json{{"id", std::to_string(id)}, {"name", name}};
}

// A bot token as typed or pasted: white space around it and a "Bot " in
// front (copied from an Authorization header) are dropped; what is left may
// hold only the letters, digits and ".", "_", "-" of a bot token, so that
// nothing else ever reaches a request header or the secrets file.
Result<std::string> bot_token_input(const std::string& text) {
  std::string token = base::trim_white_space(text);
  // Only the first letter may be in either case. The second trim removes further spaces, so "bot
  // abc" gives "abc".
  if (token.size() > 4 && (token[0] == 'B' || token[0] == 'b') && token[1] == 'o' &&
      token[2] == 't' && (token[3] == ' ' || token[3] == '\t')) {
    token = base::trim_white_space(token.substr(4));
  }
  // An empty string passes this loop, which is why token_save_command tests for it separately.
  for (char ch : token) {
    const bool fits = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                      (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
    if (!fits) {
      return Error(
          "봇 토큰에는 영문자, 숫자, '.', '_', '-'만 들어갈 수 있습니다. 토큰만 다시 붙여 넣어 "
          "주세요");
    }
  }
  return token;
}

}  // namespace

std::string invite_url(uint64_t application_id) {
  return fmt::format(
      "https://discord.com/oauth2/authorize?client_id={}&scope=bot%20applications.commands&"
      "permissions={}",
      application_id, kInvitePermissions);
}

std::string discord_error_text(const discord_client::Error& error) {
  if (error.http_status == 401) return "디스코드가 이 봇 토큰을 받아들이지 않았습니다";
  return "디스코드에 연결하지 못했습니다: " + error.text;
}

// Tests a typed token against Discord without saving it. The coroutine holds api and args by
// reference, so the caller must keep both alive until it has finished.
boost::asio::awaitable<Result<Json>> token_check_command(AdminApi& api, const Json& args) {
  HALVIK_CO_TRY_ASSIGN(std::string typed, required_text(args, "token"));
  HALVIK_CO_TRY_ASSIGN(std::string token, bot_token_input(typed));
  auto client = co_await rest_client(api, std::move(token));
  auto user = co_await client->get_current_user();
  if (!user) co_return Error(discord_error_text(user.error()));
  // The application is asked for separately because its ID, which the invite link needs, and its
  // flags are not taken from the user answer.
  auto application = co_await client->get_current_application();
  if (!application) co_return Error(discord_error_text(application.error()));
  // The mask covers bits 18 and 19, and either one is enough. An answer without flags counts as
  // message content being off.
  const bool content = application->flags && (*application->flags & 0xc0000) != 0;
  co_return Json{{"botTag", bot_tag(*user)},
                 {"botId", std::to_string(user->id)},
                 {"applicationId", std::to_string(application->id)},
                 {"messageContent", content},
                 {"inviteUrl", invite_url(application->id)}};
}

Result<Json> token_save_command(AdminApi& api, const Json& args) {
  HALVIK_TRY_ASSIGN(std::string typed, required_text(args, "token"));
  HALVIK_TRY_ASSIGN(std::string token, bot_token_input(typed));
  if (token.empty()) return Error("봇 토큰이 비어 있습니다");
  HALVIK_TRY_ASSIGN(auto secrets, api.secrets_file());
  auto store = core::secret_store(secrets);
  // The order matters: a failed write returns here with the logger's values unchanged. After a
  // successful one the logger gets the values reread from the store, the new token among them,
  // before the next line is logged.
  HALVIK_TRY(core::set_secret(store, "discordToken", token));
  core::set_secret_values(api.logger(), core::secret_values(store));
  log_admin(api, core::LogLevel::info, "bot token saved");
  return Json{{"masked", core::mask_secret(token)}};
}

Result<Json> token_status_command(AdminApi& api, const Json&) {
  HALVIK_TRY_ASSIGN(auto secrets, api.secrets_file());
  HALVIK_TRY_ASSIGN(std::optional<std::string> token,
                    core::get_secret(core::secret_store(secrets), "discordToken"));
  // Only the masked form is returned; with no token saved the answer is "set" false and "masked"
  // null.
  return Json{{"set", token.has_value()},
              {"masked", token ? Json(core::mask_secret(*token)) : Json(nullptr)}};
}

boost::asio::awaitable<Result<Json>> discord_guilds_command(AdminApi& api, const Json&) {
  HALVIK_CO_TRY_ASSIGN(std::string token, api.saved_bot_token());
  auto client = co_await rest_client(api, std::move(token));
  // Asks for a single page of at most 200 servers.
  auto guilds = co_await client->get_current_user_guilds(200);
  if (!guilds) co_return Error(discord_error_text(guilds.error()));
  Json list = Json::array();
  for (const auto& g : *guilds) list.push_back(id_name(g.id, g.name));
  co_return list;
}

boost::asio::awaitable<Result<Json>> discord_channels_command(AdminApi& api, const Json& args) {
  HALVIK_CO_TRY_ASSIGN(std::string guild_text, required_text(args, "guildId"));
  auto guild = parse_whole_id(guild_text);
  // parse_whole_id accepts "0", but no server has that ID, so it is refused before a request is
  // made.
  if (!guild || *guild == 0) co_return Error("서버 ID가 올바르지 않습니다");
  HALVIK_CO_TRY_ASSIGN(std::string token, api.saved_bot_token());
  auto client = co_await rest_client(api, std::move(token));
  auto channels = co_await client->get_guild_channels(*guild);
  if (!channels) co_return Error(discord_error_text(channels.error()));
  std::vector<discord_client::Channel> sorted = std::move(*channels);
  // Channels with equal positions keep the order in which Discord sent them.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.position < b.position; });
  Json voice = Json::array();
  Json text = Json::array();
  for (const auto& c : sorted) {
    // Type 2 is a voice channel, 13 a stage and 0 a normal text channel. Other types, such as
    // categories, appear in neither list.
    if (c.type == 2 || c.type == 13) voice.push_back(id_name(c.id, c.name));
    if (c.type == 0) text.push_back(id_name(c.id, c.name));
  }
  co_return Json{{"voice", std::move(voice)}, {"text", std::move(text)}};
}

boost::asio::awaitable<Result<Json>> discord_channel_info_command(AdminApi& api, const Json& args) {
  HALVIK_CO_TRY_ASSIGN(std::string id_text, required_text(args, "id"));
  // Trimmed first because parse_whole_id refuses white space: " 42 " is read as 42.
  auto id = parse_whole_id(base::trim_white_space(id_text));
  if (!id) co_return Error("채널 ID가 올바르지 않습니다");
  HALVIK_CO_TRY_ASSIGN(std::shared_ptr<ChannelSyncHandle> sync, api.channel_sync_handle());
  std::shared_ptr<ChannelApi> channels = sync->api();
  ChannelReply got = co_await channels->get_channel(*id);
  if (auto* info = std::get_if<ChannelInfo>(&got)) {
    co_return Json{{"name", info->name}, {"topic", info->topic}};
  }
  // Whatever is not channel info has to be an error, as std::get throws on any other alternative.
  // A wait time takes precedence over the error's own text, so the user learns when to try again.
  const auto& error = std::get<ChannelApiError>(got);
  if (error.wait) {
    co_return Error(
        fmt::format("디스코드가 {}초 뒤에 다시 물어 달라고 합니다", error.wait->count()));
  }
  co_return Error(error.text);
}

Result<Json> channel_sync_status_command(AdminApi& api, const Json&) {
  HALVIK_TRY_ASSIGN(std::shared_ptr<ChannelSyncHandle> sync, api.channel_sync_handle());
  // Starting from an object makes the answer {} rather than null when no channel has a state yet.
  Json out = Json::object();
  for (const auto& [id, state] : sync->sync_status())
    out[std::to_string(id)] = discord::sync_status_json(state);
  return out;
}

}  // namespace halvik::admin
