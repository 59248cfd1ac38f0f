#pragma once

// The Discord objects this client hands out, decoded from the gateway and
// REST JSON. Only the fields the application reads are decoded; `raw` keeps
// the whole object where callers may need more.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "discord_client/result.hpp"
#include "discord_client/snowflake.hpp"

namespace discord_client {

struct User {
  Snowflake id = 0;
  std::string username;
  std::string discriminator;  // "0" for users without one
  std::optional<std::string> global_name;
  bool bot = false;
};

struct Member {
  std::optional<User> user;  // absent in some message payloads
  std::optional<std::string> nick;
  std::vector<Snowflake> roles;
};

struct VoiceState {
  std::optional<Snowflake> guild_id;
  std::optional<Snowflake> channel_id;  // none when the user left voice
  Snowflake user_id = 0;
  std::optional<Member> member;
  std::string session_id;
  bool deaf = false;
  bool mute = false;
  bool self_deaf = false;
  bool self_mute = false;
};

struct Channel {
  Snowflake id = 0;
  int type = 0;  // 0 text, 2 voice, 13 stage, 10-12 threads, ...
  std::optional<Snowflake> guild_id;
  std::optional<Snowflake> parent_id;  // a thread's channel, a channel's category
  std::string name;
  std::string topic;  // empty when none
  int position = 0;
  nlohmann::json raw;

  bool is_thread() const { return type == 10 || type == 11 || type == 12; }
};

struct MessageReference {
  std::optional<Snowflake> message_id;
  std::optional<Snowflake> channel_id;
  std::optional<Snowflake> guild_id;
};

struct Message {
  Snowflake id = 0;
  Snowflake channel_id = 0;
  std::optional<Snowflake> guild_id;
  User author;
  std::optional<Member> member;  // gateway only, without `user`
  std::string content;
  std::string timestamp;  // ISO 8601 as Discord sent it
  std::optional<MessageReference> message_reference;
  // The message replied to, when Discord included it.
  std::optional<Snowflake> referenced_message_id;
  std::optional<User> referenced_author;
  nlohmann::json raw;
};

// MESSAGE_UPDATE: Discord sends the whole message (as MESSAGE_CREATE does);
// `message` is it, decoded, when it is whole. The fields beside it are read
// from whatever came.
struct MessageUpdate {
  Snowflake id = 0;
  Snowflake channel_id = 0;
  std::optional<Snowflake> guild_id;
  std::optional<std::string> content;
  std::optional<User> author;
  std::optional<std::string> edited_timestamp;
  std::optional<Message> message;
  nlohmann::json raw;
};

// THREAD_LIST_SYNC: the active threads of the guild, or of the listed
// parent channels only.
struct ThreadListSync {
  Snowflake guild_id = 0;
  std::optional<std::vector<Snowflake>> channel_ids;  // none: the whole guild
  std::vector<Channel> threads;
};

struct MessageDelete {
  Snowflake id = 0;
  Snowflake channel_id = 0;
  std::optional<Snowflake> guild_id;
};

struct MessageDeleteBulk {
  std::vector<Snowflake> ids;
  Snowflake channel_id = 0;
  std::optional<Snowflake> guild_id;
};

struct UnavailableGuild {
  Snowflake id = 0;
  bool unavailable = true;
};

struct Ready {
  int v = 0;
  User user;
  std::vector<UnavailableGuild> guilds;
  std::string session_id;
  std::string resume_gateway_url;
  std::optional<Snowflake> application_id;
  nlohmann::json raw;
};

struct Guild {
  Snowflake id = 0;
  std::string name;
  bool unavailable = false;
  std::vector<Member> members;
  std::vector<VoiceState> voice_states;  // guild_id filled in from the guild
  std::vector<Channel> channels;
  std::vector<Channel> threads;  // the active threads the bot can see
  nlohmann::json raw;
};

struct VoiceServerUpdate {
  Snowflake guild_id = 0;
  std::string token;
  std::optional<std::string> endpoint;  // none while the voice server is being reallocated
};

struct InteractionOption {
  std::string name;
  int type = 0;          // 1 sub-command, 2 group, 3 string, ...
  nlohmann::json value;  // null for sub-commands
  std::vector<InteractionOption> options;
};

struct InteractionData {
  Snowflake id = 0;
  std::string name;
  int type = 0;
  std::vector<InteractionOption> options;
};

struct Interaction {
  Snowflake id = 0;
  Snowflake application_id = 0;
  int type = 0;  // 1 ping, 2 application command, 3 component, ...
  std::string token;
  std::optional<Snowflake> guild_id;
  std::optional<Snowflake> channel_id;
  std::optional<Member> member;  // in servers (with `user`)
  std::optional<User> user;      // in direct messages
  std::optional<InteractionData> data;
  nlohmann::json raw;

  // The invoking user wherever Discord put it.
  std::optional<User> invoker() const {
    if (member && member->user) return member->user;
    return user;
  }
};

struct Application {
  Snowflake id = 0;
  std::string name;
  std::optional<std::uint64_t> flags;
  nlohmann::json raw;
};

struct PartialGuild {
  Snowflake id = 0;
  std::string name;
};

// GET /gateway/bot's session_start_limit: how many IDENTIFYs are left
// today, when the count is reset, and how many may start in each 5 s.
struct SessionStartLimit {
  int total = 1000;
  int remaining = 1000;
  std::chrono::milliseconds reset_after{0};
  int max_concurrency = 1;
};

struct GatewayBot {
  std::string url;
  int shards = 1;
  int session_start_remaining = 0;
  int max_concurrency = 1;
  SessionStartLimit session_start_limit;
};

// Decoders. Each refuses an object that lacks a required field or has one of
// the wrong type, naming the field.
Result<User> parse_user(const nlohmann::json& j);
Result<Member> parse_member(const nlohmann::json& j);
Result<VoiceState> parse_voice_state(const nlohmann::json& j);
Result<Channel> parse_channel(const nlohmann::json& j);
Result<ThreadListSync> parse_thread_list_sync(const nlohmann::json& j);
Result<Message> parse_message(const nlohmann::json& j);
Result<MessageUpdate> parse_message_update(const nlohmann::json& j);
Result<MessageDelete> parse_message_delete(const nlohmann::json& j);
Result<MessageDeleteBulk> parse_message_delete_bulk(const nlohmann::json& j);
Result<Ready> parse_ready(const nlohmann::json& j);
Result<Guild> parse_guild(const nlohmann::json& j);
Result<VoiceServerUpdate> parse_voice_server_update(const nlohmann::json& j);
Result<Interaction> parse_interaction(const nlohmann::json& j);
Result<Application> parse_application(const nlohmann::json& j);
Result<PartialGuild> parse_partial_guild(const nlohmann::json& j);
Result<GatewayBot> parse_gateway_bot(const nlohmann::json& j);

// The name shown for a member: server nickname, else global name, else user name.
std::string display_name(const User& user, const Member* member = nullptr);

}  // namespace discord_client
