#include "discord_client/events.hpp"

#include <string>

#include "discord_client/json_read.hpp"

namespace discord_client {

using nlohmann::json;

EventDispatcher::EventDispatcher(std::shared_ptr<Cache> cache,
                                 std::shared_ptr<EventHandler> handler)
    : cache_(std::move(cache)), handler_(std::move(handler)) {}

EventDispatcher::~EventDispatcher() = default;

namespace {

std::optional<Snowflake> guild_of(const json& d) {
  auto it = d.find("guild_id");
  if (it == d.end() || !it->is_string()) return std::nullopt;
  return parse_snowflake(it->get_ref<const std::string&>());
}

}  // namespace

void EventDispatcher::dispatch(std::string_view name, const json& d) {
  EventHandler& h = *handler_;
  auto warn = [&](const Error& e) {
    h.on_warning(std::string("skipped ") + std::string(name) + ": " + e.text);
  };
  try {
    if (name == "MESSAGE_CREATE") {
      auto m = parse_message(d);
      if (!m) return warn(m.error()), h.on_dispatch(name, d);
      message_decoded(*m);
    } else if (name == "MESSAGE_UPDATE") {
      auto u = parse_message_update(d);
      if (!u) return warn(u.error()), h.on_dispatch(name, d);
      update_decoded(*u);
    } else if (name == "MESSAGE_DELETE") {
      auto u = parse_message_delete(d);
      if (!u) return warn(u.error()), h.on_dispatch(name, d);
      h.on_message_delete(*u);
    } else if (name == "MESSAGE_DELETE_BULK") {
      auto u = parse_message_delete_bulk(d);
      if (!u) return warn(u.error()), h.on_dispatch(name, d);
      h.on_message_delete_bulk(*u);
    } else if (name == "READY") {
      auto r = parse_ready(d);
      if (!r) return warn(r.error()), h.on_dispatch(name, d);
      cache_->clear();
      cache_->on_ready(*r);
      h.on_ready(*r);
    } else if (name == "RESUMED") {
      h.on_resumed();
    } else if (name == "GUILD_CREATE") {
      auto g = parse_guild(d);
      if (!g) return warn(g.error()), h.on_dispatch(name, d);
      if (!g->unavailable) cache_->on_guild_create(*g);
      h.on_guild_create(*g);
    } else if (name == "GUILD_DELETE") {
      if (auto id = d.is_object() && d.contains("id") && d["id"].is_string()
                        ? parse_snowflake(d["id"].get_ref<const std::string&>())
                        : std::nullopt) {
        bool unavailable = bool_field(d, "unavailable").value_or(false);
        cache_->on_guild_delete(*id, unavailable);
      }
    } else if (name == "GUILD_MEMBER_ADD" || name == "GUILD_MEMBER_UPDATE") {
      auto guild = guild_of(d);
      auto m = parse_member(d);
      if (guild && m) cache_->on_member_upsert(*guild, *m);
    } else if (name == "GUILD_MEMBER_REMOVE") {
      auto guild = guild_of(d);
      auto u = d.is_object() && d.contains("user") ? parse_user(d["user"])
                                                   : Result<User>(Error("no user"));
      if (guild && u) cache_->on_member_remove(*guild, u->id);
    } else if (name == "CHANNEL_CREATE" || name == "CHANNEL_UPDATE") {
      auto c = parse_channel(d);
      if (c) cache_->on_channel_upsert(*c);
    } else if (name == "CHANNEL_DELETE") {
      auto c = parse_channel(d);
      if (c) cache_->on_channel_delete(c->id);
    } else if (name == "THREAD_CREATE" || name == "THREAD_UPDATE") {
      auto c = parse_channel(d);
      if (!c) return warn(c.error()), h.on_dispatch(name, d);
      cache_->on_channel_upsert(*c);
    } else if (name == "THREAD_DELETE") {
      // Only id, guild_id, parent_id and type come.
      auto id = d.is_object() && d.contains("id") && d["id"].is_string()
                    ? parse_snowflake(d["id"].get_ref<const std::string&>())
                    : std::nullopt;
      if (!id) return warn(Error("no thread id")), h.on_dispatch(name, d);
      cache_->on_channel_delete(*id);
    } else if (name == "THREAD_LIST_SYNC") {
      auto t = parse_thread_list_sync(d);
      if (!t) return warn(t.error()), h.on_dispatch(name, d);
      cache_->on_thread_list_sync(*t);
    } else if (name == "USER_UPDATE") {
      auto u = parse_user(d);
      if (u) cache_->on_user(*u);
    } else if (name == "VOICE_STATE_UPDATE") {
      auto v = parse_voice_state(d);
      if (!v) return warn(v.error()), h.on_dispatch(name, d);
      auto old = cache_->on_voice_state(*v);
      h.on_voice_state_update(old, *v);
    } else if (name == "VOICE_SERVER_UPDATE") {
      auto v = parse_voice_server_update(d);
      if (!v) return warn(v.error()), h.on_dispatch(name, d);
      h.on_voice_server_update(*v);
    } else if (name == "INTERACTION_CREATE") {
      auto i = parse_interaction(d);
      if (!i) return warn(i.error()), h.on_dispatch(name, d);
      if (i->member && i->member->user && i->guild_id)
        cache_->on_member_upsert(*i->guild_id, *i->member);
      h.on_interaction(*i);
    }
    h.on_dispatch(name, d);
  } catch (const std::exception& e) {
    h.on_warning(std::string("handler failed on ") + std::string(name) + ": " + e.what());
  } catch (...) {
    h.on_warning(std::string("handler failed on ") + std::string(name));
  }
}

void EventDispatcher::message_decoded(const Message& m) {
  cache_->on_author(m.author, m.guild_id, m.member ? &*m.member : nullptr);
  handler_->on_message(m);
}

void EventDispatcher::update_decoded(const MessageUpdate& u) {
  if (u.message) {
    const Message& m = *u.message;
    cache_->on_author(m.author, m.guild_id, m.member ? &*m.member : nullptr);
  }
  handler_->on_message_update(u);
}

bool EventDispatcher::takes_text(std::string_view name) const {
  return fast_decodable(name) && !handler_->wants_dispatch_json(name);
}

bool EventDispatcher::takes_any_text() const {
  return takes_text("MESSAGE_CREATE") || takes_text("MESSAGE_UPDATE");
}

void EventDispatcher::dispatch_decoded(DecodedDispatch& decoded) {
  EventHandler& h = *handler_;
  const std::string_view name = decoded.message ? "MESSAGE_CREATE" : "MESSAGE_UPDATE";
  auto warn = [&](const Error& e) {
    h.on_warning(std::string("skipped ") + std::string(name) + ": " + e.text);
  };
  try {
    if (decoded.message) {
      if (!*decoded.message) return warn(decoded.message->error());
      message_decoded(**decoded.message);
    } else if (decoded.update) {
      if (!*decoded.update) return warn(decoded.update->error());
      update_decoded(**decoded.update);
    }
  } catch (const std::exception& e) {
    h.on_warning(std::string("handler failed on ") + std::string(name) + ": " + e.what());
  } catch (...) {
    h.on_warning(std::string("handler failed on ") + std::string(name));
  }
}

void EventDispatcher::dispatch_text(std::string_view name, std::string_view data,
                                    std::size_t readable) {
  if (takes_text(name)) {
    if (!fast_) fast_ = std::make_unique<FastDecoder>();
    // Text the decoder does not read goes through the tree, which decides.
    if (fast_->read_data(data, readable)) {
      DecodedDispatch decoded;
      if (name == "MESSAGE_CREATE") {
        decoded.message = fast_->message();
      } else {
        decoded.update = fast_->message_update();
      }
      return dispatch_decoded(decoded);
    }
  }
  auto d = json::parse(data, nullptr, false);
  if (d.is_discarded()) {
    handler_->on_warning(std::string("skipped ") + std::string(name) + ": data is not valid JSON");
    return;
  }
  dispatch(name, d);
}

}  // namespace discord_client
