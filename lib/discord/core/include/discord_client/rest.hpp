#pragma once

// Discord's REST API (v10) for a bot: the calls this application makes,
// with Discord's rate limits kept inside. Every request waits for its
// bucket (learned from the X-RateLimit-* headers) and for the global limit;
// a 429 is waited out and the request sent again, unless Discord asks for a
// wait longer than `max_rate_limit_wait`, which comes back as an error with
// status 429 and `retry_after` so that the caller can schedule it.
//
// Errors carry the HTTP status and Discord's JSON error code and message;
// their text never contains the token. Ids and texts that go into a path
// are percent-encoded.
//
// The client may be used from any thread and by many coroutines at once.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "discord_client/rate_limit.hpp"
#include "discord_client/result.hpp"
#include "discord_client/types.hpp"

namespace discord_client {

struct RestOptions {
  // Base address of the API, without a trailing slash.
  std::string base_url = "https://discord.com/api/v10";
  std::string token;  // the bot token; sent as "Bot <token>"
  std::string user_agent = "DiscordBot (https://github.com/halvik/halvik, 0.1)";
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
  // Longer 429 waits are returned to the caller instead of waited out.
  std::chrono::milliseconds max_rate_limit_wait{std::chrono::seconds(60)};
  int max_attempts = 5;  // sends of one request, 429 retries included
  // Discord bans for a while a client with too many 401, 403 and 429
  // answers in ten minutes; at this many no request goes out until the
  // window has room again. After a 401 (a bad token) nothing is sent at all.
  int max_invalid_requests = 9000;
  // Time of the rate-limit waits; the system clock when empty.
  std::shared_ptr<const halvik::base::Clock> clock;
  bool verify_peer = true;
  std::string ca_file;
};

// allowed_mentions of a message.
struct AllowedMentions {
  std::vector<std::string> parse;  // "users", "roles", "everyone"
  std::vector<Snowflake> users;
  std::vector<Snowflake> roles;
  bool replied_user = false;
  nlohmann::json to_json() const;
  static AllowedMentions none() { return {}; }
};

struct CreateMessage {
  std::string content;
  std::optional<AllowedMentions> allowed_mentions;
  std::optional<Snowflake> reply_to;  // message_reference.message_id
  bool fail_if_not_exists = false;    // message_reference.fail_if_not_exists
  nlohmann::json to_json() const;
};

// Percent-encodes one path segment (everything but A-Z a-z 0-9 - . _ ~).
std::string encode_path_segment(std::string_view text);

// The path with interaction and webhook tokens replaced by ":token".
std::string redact_path(const std::string& path);

// The error text of a failed REST answer.
Error rest_error(const std::string& method, const std::string& path, int status,
                 const std::string& body);

class RestClient {
 public:
  RestClient(boost::asio::any_io_executor executor, RestOptions options);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // The state of the client, kept by its requests until they end (so that
  // the client may go while some are in flight).
  struct State;

  void set_application_id(Snowflake id) { application_id_ = id; }
  std::optional<Snowflake> application_id() const {
    auto v = application_id_.load();
    return v ? std::optional<Snowflake>(v) : std::nullopt;
  }

  // Any request; `path` starts with '/' and is relative to the base address
  // (query included). A 204 gives null.
  boost::asio::awaitable<Result<nlohmann::json>> request(
      std::string method, std::string path, std::optional<nlohmann::json> body = std::nullopt);

  // Users, applications and the gateway.
  boost::asio::awaitable<Result<User>> get_current_user();
  boost::asio::awaitable<Result<std::vector<PartialGuild>>> get_current_user_guilds(
      int limit = 200);
  boost::asio::awaitable<Result<Application>> get_current_application();
  boost::asio::awaitable<Result<GatewayBot>> get_gateway_bot();

  // Channels and guilds.
  boost::asio::awaitable<Result<Channel>> get_channel(Snowflake channel);
  // PATCH with "name" and/or "topic" (whichever is given).
  boost::asio::awaitable<Result<Channel>> modify_channel(Snowflake channel,
                                                         std::optional<std::string> name,
                                                         std::optional<std::string> topic);
  boost::asio::awaitable<Result<std::vector<Channel>>> get_guild_channels(Snowflake guild);

  // Messages.
  boost::asio::awaitable<Result<Message>> create_message(Snowflake channel, CreateMessage message);
  boost::asio::awaitable<Result<Message>> get_message(Snowflake channel, Snowflake message);
  boost::asio::awaitable<Result<Message>> edit_message(Snowflake channel, Snowflake message,
                                                       std::string content,
                                                       std::optional<AllowedMentions> mentions);
  boost::asio::awaitable<Result<void>> delete_message(Snowflake channel, Snowflake message);
  // `emoji`: a Unicode emoji, or "name:id" for a custom one (encoded here).
  boost::asio::awaitable<Result<void>> create_reaction(Snowflake channel, Snowflake message,
                                                       std::string emoji);
  boost::asio::awaitable<Result<void>> pin_message(Snowflake channel, Snowflake message);
  boost::asio::awaitable<Result<void>> unpin_message(Snowflake channel, Snowflake message);

  // Application commands of one guild (needs the application id).
  boost::asio::awaitable<Result<nlohmann::json>> bulk_overwrite_guild_commands(
      Snowflake guild, nlohmann::json commands);

  // Interactions. `response` is the whole {"type":..,"data":..} object.
  boost::asio::awaitable<Result<void>> create_interaction_response(Snowflake interaction,
                                                                   std::string token,
                                                                   nlohmann::json response);
  // PATCH of the original response (needs the application id).
  boost::asio::awaitable<Result<Message>> edit_original_interaction_response(std::string token,
                                                                             nlohmann::json body);

 private:
  std::shared_ptr<State> state_;  // shared with the requests in flight
  std::atomic<Snowflake> application_id_{0};
};

// The X-RateLimit-* headers of an answer (names in lower case).
RateLimitHeaders parse_rate_limit_headers(const std::map<std::string, std::string>& headers);

}  // namespace discord_client
