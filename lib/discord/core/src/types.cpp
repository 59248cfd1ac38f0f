#include "discord_client/types.hpp"

#include "base/decimal.hpp"
#include "discord_client/json_read.hpp"

namespace discord_client {

using nlohmann::json;

std::optional<Snowflake> parse_snowflake(std::string_view text) {
  // Discord writes its ids without a sign.
  if (!text.empty() && text.front() == '+') return std::nullopt;
  return halvik::base::parse_u64(text);
}

namespace {

// A field problem, reported as "<field>: <what>".
struct Bad {
  std::string text;
};

const json* field(const json& j, const char* name) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Ids are strings on the wire; a number is tolerated for robustness.
std::optional<Snowflake> id_of(const json& v) {
  if (v.is_string()) return parse_snowflake(v.get_ref<const std::string&>());
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<long long>() >= 0)
    return static_cast<Snowflake>(v.get<long long>());
  return std::nullopt;
}

Snowflake req_id(const json& j, const char* name) {
  const json* v = field(j, name);
  if (!v) throw Bad{std::string(name) + ": missing"};
  auto id = id_of(*v);
  if (!id) throw Bad{std::string(name) + ": not a snowflake"};
  return *id;
}

std::optional<Snowflake> opt_id(const json& j, const char* name) {
  const json* v = field(j, name);
  if (!v) return std::nullopt;
  auto id = id_of(*v);
  if (!id) throw Bad{std::string(name) + ": not a snowflake"};
  return id;
}

std::string str(const json& j, const char* name, bool required = false) {
  const json* v = field(j, name);
  if (!v) {
    if (required) throw Bad{std::string(name) + ": missing"};
    return {};
  }
  if (!v->is_string()) throw Bad{std::string(name) + ": not a string"};
  return v->get<std::string>();
}

std::optional<std::string> opt_str(const json& j, const char* name) {
  const json* v = field(j, name);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw Bad{std::string(name) + ": not a string"};
  return v->get<std::string>();
}

bool flag(const json& j, const char* name) {
  const json* v = field(j, name);
  if (!v) return false;
  if (!v->is_boolean()) throw Bad{std::string(name) + ": not a boolean"};
  return v->get<bool>();
}

int integer(const json& j, const char* name, int fallback = 0) {
  const json* v = field(j, name);
  if (!v) return fallback;
  auto n = json_int<int>(*v);
  if (!n) throw Bad{std::string(name) + ": not an integer"};
  return *n;
}

void require_object(const json& j, const char* what) {
  if (!j.is_object()) throw Bad{std::string(what) + " is not an object"};
}

User user_of(const json& j) {
  require_object(j, "user");
  User u;
  u.id = req_id(j, "id");
  u.username = str(j, "username");
  u.discriminator = str(j, "discriminator");
  u.global_name = opt_str(j, "global_name");
  u.bot = flag(j, "bot");
  return u;
}

Member member_of(const json& j) {
  require_object(j, "member");
  Member m;
  if (const json* u = field(j, "user")) m.user = user_of(*u);
  m.nick = opt_str(j, "nick");
  if (const json* roles = field(j, "roles"); roles && roles->is_array()) {
    for (const auto& r : *roles) {
      if (auto id = id_of(r)) m.roles.push_back(*id);
    }
  }
  return m;
}

VoiceState voice_state_of(const json& j) {
  require_object(j, "voice state");
  VoiceState v;
  v.guild_id = opt_id(j, "guild_id");
  v.channel_id = opt_id(j, "channel_id");
  v.user_id = req_id(j, "user_id");
  if (const json* m = field(j, "member")) v.member = member_of(*m);
  v.session_id = str(j, "session_id");
  v.deaf = flag(j, "deaf");
  v.mute = flag(j, "mute");
  v.self_deaf = flag(j, "self_deaf");
  v.self_mute = flag(j, "self_mute");
  return v;
}

Channel channel_of(const json& j) {
  require_object(j, "channel");
  Channel c;
  c.id = req_id(j, "id");
  c.type = integer(j, "type");
  c.guild_id = opt_id(j, "guild_id");
  c.parent_id = opt_id(j, "parent_id");
  c.name = str(j, "name");
  c.topic = str(j, "topic");
  c.position = integer(j, "position");
  c.raw = j;
  return c;
}

Message message_of(const json& j) {
  require_object(j, "message");
  Message m;
  m.id = req_id(j, "id");
  m.channel_id = req_id(j, "channel_id");
  m.guild_id = opt_id(j, "guild_id");
  const json* author = field(j, "author");
  if (!author) throw Bad{"author: missing"};
  m.author = user_of(*author);
  if (const json* mem = field(j, "member")) m.member = member_of(*mem);
  m.content = str(j, "content");
  m.timestamp = str(j, "timestamp");
  if (const json* ref = field(j, "message_reference")) {
    require_object(*ref, "message_reference");
    MessageReference r;
    r.message_id = opt_id(*ref, "message_id");
    r.channel_id = opt_id(*ref, "channel_id");
    r.guild_id = opt_id(*ref, "guild_id");
    m.message_reference = r;
  }
  if (const json* rm = field(j, "referenced_message"); rm && rm->is_object()) {
    m.referenced_message_id = opt_id(*rm, "id");
    if (const json* ra = field(*rm, "author")) m.referenced_author = user_of(*ra);
  }
  m.raw = j;
  return m;
}

template <class T, class F>
Result<T> guarded(const char* what, F&& f) {
  try {
    return f();
  } catch (const Bad& b) {
    return Error(std::string("bad ") + what + ": " + b.text);
  } catch (const json::exception& e) {
    return Error(std::string("bad ") + what + ": " + e.what());
  }
}

}  // namespace

Result<User> parse_user(const json& j) {
  return guarded<User>("user", [&] { return user_of(j); });
}
Result<Member> parse_member(const json& j) {
  return guarded<Member>("member", [&] { return member_of(j); });
}
Result<VoiceState> parse_voice_state(const json& j) {
  return guarded<VoiceState>("voice state", [&] { return voice_state_of(j); });
}
Result<Channel> parse_channel(const json& j) {
  return guarded<Channel>("channel", [&] { return channel_of(j); });
}
Result<Message> parse_message(const json& j) {
  return guarded<Message>("message", [&] { return message_of(j); });
}

Result<ThreadListSync> parse_thread_list_sync(const json& j) {
  return guarded<ThreadListSync>("thread list sync", [&] {
    require_object(j, "thread list sync");
    ThreadListSync t;
    t.guild_id = req_id(j, "guild_id");
    if (const json* ids = field(j, "channel_ids"); ids && ids->is_array()) {
      t.channel_ids.emplace();
      for (const auto& id : *ids) {
        auto v = id.is_string() ? parse_snowflake(id.get_ref<const std::string&>()) : std::nullopt;
        if (!v) throw Bad{"channel_ids: not an id"};
        t.channel_ids->push_back(*v);
      }
    }
    if (const json* ts = field(j, "threads"); ts && ts->is_array()) {
      for (const auto& c : *ts) {
        Channel th = channel_of(c);
        th.guild_id = t.guild_id;
        t.threads.push_back(std::move(th));
      }
    }
    return t;
  });
}

Result<MessageUpdate> parse_message_update(const json& j) {
  return guarded<MessageUpdate>("message update", [&] {
    require_object(j, "message update");
    MessageUpdate u;
    u.id = req_id(j, "id");
    u.channel_id = req_id(j, "channel_id");
    u.guild_id = opt_id(j, "guild_id");
    u.content = opt_str(j, "content");
    if (const json* a = field(j, "author")) u.author = user_of(*a);
    u.edited_timestamp = opt_str(j, "edited_timestamp");
    if (field(j, "author") && field(j, "timestamp")) u.message = message_of(j);
    u.raw = j;
    return u;
  });
}

Result<MessageDelete> parse_message_delete(const json& j) {
  return guarded<MessageDelete>("message delete", [&] {
    require_object(j, "message delete");
    MessageDelete d;
    d.id = req_id(j, "id");
    d.channel_id = req_id(j, "channel_id");
    d.guild_id = opt_id(j, "guild_id");
    return d;
  });
}

Result<MessageDeleteBulk> parse_message_delete_bulk(const json& j) {
  return guarded<MessageDeleteBulk>("message delete bulk", [&] {
    require_object(j, "message delete bulk");
    MessageDeleteBulk d;
    const json* ids = field(j, "ids");
    if (!ids || !ids->is_array()) throw Bad{"ids: not an array"};
    for (const auto& v : *ids) {
      auto id = id_of(v);
      if (!id) throw Bad{"ids: not a snowflake"};
      d.ids.push_back(*id);
    }
    d.channel_id = req_id(j, "channel_id");
    d.guild_id = opt_id(j, "guild_id");
    return d;
  });
}

Result<Ready> parse_ready(const json& j) {
  return guarded<Ready>("READY", [&] {
    require_object(j, "READY");
    Ready r;
    r.v = integer(j, "v");
    const json* u = field(j, "user");
    if (!u) throw Bad{"user: missing"};
    r.user = user_of(*u);
    if (const json* gs = field(j, "guilds"); gs && gs->is_array()) {
      for (const auto& g : *gs) {
        UnavailableGuild ug;
        ug.id = req_id(g, "id");
        ug.unavailable = flag(g, "unavailable");
        r.guilds.push_back(ug);
      }
    }
    r.session_id = str(j, "session_id", true);
    r.resume_gateway_url = str(j, "resume_gateway_url");
    if (const json* app = field(j, "application")) r.application_id = opt_id(*app, "id");
    r.raw = j;
    return r;
  });
}

Result<Guild> parse_guild(const json& j) {
  return guarded<Guild>("guild", [&] {
    require_object(j, "guild");
    Guild g;
    g.id = req_id(j, "id");
    g.name = str(j, "name");
    g.unavailable = flag(j, "unavailable");
    if (const json* ms = field(j, "members"); ms && ms->is_array())
      for (const auto& m : *ms) g.members.push_back(member_of(m));
    if (const json* vs = field(j, "voice_states"); vs && vs->is_array()) {
      for (const auto& v : *vs) {
        VoiceState s = voice_state_of(v);
        s.guild_id = g.id;
        g.voice_states.push_back(std::move(s));
      }
    }
    if (const json* cs = field(j, "channels"); cs && cs->is_array()) {
      for (const auto& c : *cs) {
        Channel ch = channel_of(c);
        ch.guild_id = g.id;
        g.channels.push_back(std::move(ch));
      }
    }
    if (const json* ts = field(j, "threads"); ts && ts->is_array()) {
      for (const auto& t : *ts) {
        Channel th = channel_of(t);
        th.guild_id = g.id;
        g.threads.push_back(std::move(th));
      }
    }
    g.raw = j;
    return g;
  });
}

Result<VoiceServerUpdate> parse_voice_server_update(const json& j) {
  return guarded<VoiceServerUpdate>("voice server update", [&] {
    require_object(j, "voice server update");
    VoiceServerUpdate v;
    v.guild_id = req_id(j, "guild_id");
    v.token = str(j, "token", true);
    v.endpoint = opt_str(j, "endpoint");
    return v;
  });
}

namespace {

InteractionOption option_of(const json& j, int depth) {
  require_object(j, "option");
  if (depth > 4) throw Bad{"options: nested too deeply"};
  InteractionOption o;
  o.name = str(j, "name", true);
  o.type = integer(j, "type");
  if (auto it = j.find("value"); it != j.end()) o.value = *it;
  if (const json* os = field(j, "options"); os && os->is_array())
    for (const auto& sub : *os) o.options.push_back(option_of(sub, depth + 1));
  return o;
}

}  // namespace

Result<Interaction> parse_interaction(const json& j) {
  return guarded<Interaction>("interaction", [&] {
    require_object(j, "interaction");
    Interaction i;
    i.id = req_id(j, "id");
    i.application_id = req_id(j, "application_id");
    i.type = integer(j, "type");
    i.token = str(j, "token", true);
    i.guild_id = opt_id(j, "guild_id");
    i.channel_id = opt_id(j, "channel_id");
    if (const json* m = field(j, "member")) i.member = member_of(*m);
    if (const json* u = field(j, "user")) i.user = user_of(*u);
    if (const json* d = field(j, "data")) {
      require_object(*d, "data");
      InteractionData data;
      data.id = opt_id(*d, "id").value_or(0);
      data.name = str(*d, "name");
      data.type = integer(*d, "type");
      if (const json* os = field(*d, "options"); os && os->is_array())
        for (const auto& o : *os) data.options.push_back(option_of(o, 0));
      i.data = std::move(data);
    }
    i.raw = j;
    return i;
  });
}

Result<Application> parse_application(const json& j) {
  return guarded<Application>("application", [&] {
    require_object(j, "application");
    Application a;
    a.id = req_id(j, "id");
    a.name = str(j, "name");
    if (const json* f = field(j, "flags")) {
      if (!f->is_number_integer() || f->get<long long>() < 0) throw Bad{"flags: not a number"};
      a.flags = f->get<std::uint64_t>();
    }
    a.raw = j;
    return a;
  });
}

Result<PartialGuild> parse_partial_guild(const json& j) {
  return guarded<PartialGuild>("guild", [&] {
    require_object(j, "guild");
    PartialGuild g;
    g.id = req_id(j, "id");
    g.name = str(j, "name");
    return g;
  });
}

Result<GatewayBot> parse_gateway_bot(const json& j) {
  return guarded<GatewayBot>("gateway", [&] {
    require_object(j, "gateway");
    GatewayBot g;
    g.url = str(j, "url", true);
    g.shards = integer(j, "shards", 1);
    if (const json* s = field(j, "session_start_limit")) {
      g.session_start_remaining = integer(*s, "remaining");
      g.max_concurrency = integer(*s, "max_concurrency", 1);
      g.session_start_limit.total = integer(*s, "total", 1000);
      g.session_start_limit.remaining = g.session_start_remaining;
      g.session_start_limit.reset_after = std::chrono::milliseconds(integer(*s, "reset_after", 0));
      g.session_start_limit.max_concurrency = g.max_concurrency;
    }
    return g;
  });
}

std::string display_name(const User& user, const Member* member) {
  if (member && member->nick && !member->nick->empty()) return *member->nick;
  if (user.global_name && !user.global_name->empty()) return *user.global_name;
  return user.username;
}

}  // namespace discord_client
