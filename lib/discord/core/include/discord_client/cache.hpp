#pragma once

// What the gateway has told us about guilds, members, users and voice
// states. The gateway fills it from READY, GUILD_CREATE/DELETE,
// GUILD_MEMBER_*, MESSAGE_CREATE, VOICE_STATE_UPDATE and friends; anyone may
// read it from any thread. Lookups return copies.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "discord_client/types.hpp"

namespace discord_client {

class Cache {
 public:
  bool has_guild(Snowflake guild) const;
  std::optional<Member> member(Snowflake guild, Snowflake user) const;
  std::optional<User> user(Snowflake user) const;
  // The guild's voice states in the order the users first appeared in voice
  // (the GUILD_CREATE list, then joins); only users in a channel are held.
  std::vector<VoiceState> voice_states(Snowflake guild) const;
  std::optional<VoiceState> voice_state(Snowflake guild, Snowflake user) const;
  std::optional<Channel> channel(Snowflake channel) const;
  std::optional<User> current_user() const;

  // Updates, called by the gateway (and tests).
  void clear();
  void on_ready(const Ready& ready);
  void on_guild_create(const Guild& guild);
  void on_guild_delete(Snowflake guild, bool unavailable);
  void on_member_upsert(Snowflake guild, const Member& member);
  void on_member_remove(Snowflake guild, Snowflake user);
  void on_user(const User& user);
  // A message's author, and in a known guild the author's membership as the
  // message shows it (`member`'s own user, if any, is not read): one update
  // under one lock, without copying the member.
  void on_author(const User& author, std::optional<Snowflake> guild, const Member* member);
  void on_channel_upsert(const Channel& channel);
  void on_channel_delete(Snowflake channel);
  // Replaces the guild's cached threads (of the listed parents only, when
  // given) with the synced ones.
  void on_thread_list_sync(const ThreadListSync& sync);
  // Stores the new state and returns the one it replaces, if any.
  std::optional<VoiceState> on_voice_state(const VoiceState& state);

 private:
  struct GuildEntry {
    std::string name;
    std::map<Snowflake, Member> members;   // member.user cleared; users_ holds them
    std::vector<VoiceState> voice_states;  // stable order
  };

  void put_user_locked(const User& user);
  void put_member_locked(GuildEntry& g, const Member& member);

  mutable std::mutex mu_;
  std::optional<User> me_;
  std::map<Snowflake, GuildEntry> guilds_;
  std::map<Snowflake, User> users_;
  std::map<Snowflake, Channel> channels_;
};

}  // namespace discord_client
