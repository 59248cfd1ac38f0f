#include "discord_client/cache.hpp"

#include <algorithm>

namespace discord_client {

bool Cache::has_guild(Snowflake guild) const {
  std::lock_guard lock(mu_);
  return guilds_.count(guild) != 0;
}

std::optional<Member> Cache::member(Snowflake guild, Snowflake user) const {
  std::lock_guard lock(mu_);
  auto g = guilds_.find(guild);
  if (g == guilds_.end()) return std::nullopt;
  auto m = g->second.members.find(user);
  if (m == g->second.members.end()) return std::nullopt;
  Member out = m->second;
  if (auto u = users_.find(user); u != users_.end()) out.user = u->second;
  return out;
}

std::optional<User> Cache::user(Snowflake user) const {
  std::lock_guard lock(mu_);
  auto u = users_.find(user);
  if (u == users_.end()) return std::nullopt;
  return u->second;
}

std::vector<VoiceState> Cache::voice_states(Snowflake guild) const {
  std::lock_guard lock(mu_);
  auto g = guilds_.find(guild);
  if (g == guilds_.end()) return {};
  return g->second.voice_states;
}

std::optional<VoiceState> Cache::voice_state(Snowflake guild, Snowflake user) const {
  std::lock_guard lock(mu_);
  auto g = guilds_.find(guild);
  if (g == guilds_.end()) return std::nullopt;
  for (const auto& v : g->second.voice_states)
    if (v.user_id == user) return v;
  return std::nullopt;
}

std::optional<Channel> Cache::channel(Snowflake channel) const {
  std::lock_guard lock(mu_);
  auto c = channels_.find(channel);
  if (c == channels_.end()) return std::nullopt;
  return c->second;
}

std::optional<User> Cache::current_user() const {
  std::lock_guard lock(mu_);
  return me_;
}

void Cache::clear() {
  std::lock_guard lock(mu_);
  me_.reset();
  guilds_.clear();
  users_.clear();
  channels_.clear();
}

void Cache::put_user_locked(const User& user) { users_[user.id] = user; }

void Cache::put_member_locked(GuildEntry& g, const Member& member) {
  if (!member.user) return;
  put_user_locked(*member.user);
  Member stored = member;
  stored.user.reset();
  g.members[member.user->id] = std::move(stored);
}

void Cache::on_ready(const Ready& ready) {
  std::lock_guard lock(mu_);
  me_ = ready.user;
  put_user_locked(ready.user);
}

void Cache::on_guild_create(const Guild& guild) {
  std::lock_guard lock(mu_);
  GuildEntry& g = guilds_[guild.id];
  g.name = guild.name;
  for (const auto& m : guild.members) put_member_locked(g, m);
  // A fresh GUILD_CREATE is the whole truth about voice: replace the list
  // but keep the order of users we already had.
  std::vector<VoiceState> next;
  for (const auto& old : g.voice_states) {
    auto it = std::find_if(guild.voice_states.begin(), guild.voice_states.end(),
                           [&](const VoiceState& v) { return v.user_id == old.user_id; });
    if (it != guild.voice_states.end() && it->channel_id) next.push_back(*it);
  }
  for (const auto& v : guild.voice_states) {
    if (!v.channel_id) continue;
    bool known = std::any_of(next.begin(), next.end(),
                             [&](const VoiceState& n) { return n.user_id == v.user_id; });
    if (!known) next.push_back(v);
  }
  for (auto& v : next) {
    v.guild_id = guild.id;
    if (v.member) put_member_locked(g, *v.member);
  }
  g.voice_states = std::move(next);
  for (const auto& c : guild.channels) {
    Channel ch = c;
    ch.guild_id = guild.id;
    channels_[ch.id] = std::move(ch);
  }
  for (const auto& t : guild.threads) {
    Channel th = t;
    th.guild_id = guild.id;
    channels_[th.id] = std::move(th);
  }
}

void Cache::on_thread_list_sync(const ThreadListSync& sync) {
  std::lock_guard lock(mu_);
  for (auto it = channels_.begin(); it != channels_.end();) {
    const Channel& c = it->second;
    const bool synced =
        c.is_thread() && c.guild_id == sync.guild_id &&
        (!sync.channel_ids ||
         (c.parent_id && std::find(sync.channel_ids->begin(), sync.channel_ids->end(),
                                   *c.parent_id) != sync.channel_ids->end()));
    it = synced ? channels_.erase(it) : std::next(it);
  }
  for (const auto& t : sync.threads) channels_[t.id] = t;
}

void Cache::on_guild_delete(Snowflake guild, bool unavailable) {
  std::lock_guard lock(mu_);
  guilds_.erase(guild);
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (it->second.guild_id == guild)
      it = channels_.erase(it);
    else
      ++it;
  }
}

void Cache::on_member_upsert(Snowflake guild, const Member& member) {
  std::lock_guard lock(mu_);
  auto g = guilds_.find(guild);
  if (g == guilds_.end()) {
    if (member.user) put_user_locked(*member.user);
    return;
  }
  put_member_locked(g->second, member);
}

void Cache::on_member_remove(Snowflake guild, Snowflake user) {
  std::lock_guard lock(mu_);
  auto g = guilds_.find(guild);
  if (g != guilds_.end()) g->second.members.erase(user);
}

void Cache::on_user(const User& user) {
  std::lock_guard lock(mu_);
  put_user_locked(user);
}

void Cache::on_author(const User& author, std::optional<Snowflake> guild, const Member* member) {
  std::lock_guard lock(mu_);
  put_user_locked(author);
  if (!guild || !member) return;
  auto g = guilds_.find(*guild);
  if (g == guilds_.end()) return;
  Member& stored = g->second.members[author.id];
  stored.user.reset();
  stored.nick = member->nick;
  stored.roles = member->roles;
}

void Cache::on_channel_upsert(const Channel& channel) {
  std::lock_guard lock(mu_);
  channels_[channel.id] = channel;
}

void Cache::on_channel_delete(Snowflake channel) {
  std::lock_guard lock(mu_);
  channels_.erase(channel);
}

std::optional<VoiceState> Cache::on_voice_state(const VoiceState& state) {
  std::lock_guard lock(mu_);
  auto g = state.guild_id ? guilds_.find(*state.guild_id) : guilds_.end();
  if (g == guilds_.end()) {
    if (state.member && state.member->user) put_user_locked(*state.member->user);
    return std::nullopt;
  }
  GuildEntry& entry = g->second;
  if (state.member) put_member_locked(entry, *state.member);
  auto it = std::find_if(entry.voice_states.begin(), entry.voice_states.end(),
                         [&](const VoiceState& v) { return v.user_id == state.user_id; });
  std::optional<VoiceState> old;
  if (it != entry.voice_states.end()) old = *it;
  if (!state.channel_id) {
    if (it != entry.voice_states.end()) entry.voice_states.erase(it);
  } else if (it != entry.voice_states.end()) {
    *it = state;
  } else {
    entry.voice_states.push_back(state);
  }
  return old;
}

}  // namespace discord_client
