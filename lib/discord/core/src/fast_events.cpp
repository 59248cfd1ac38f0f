#include "discord_client/fast_events.hpp"

#include <simdjson.h>

#include <string>
#include <utility>

namespace discord_client {

// This file is built for processors with AVX2 (see CMakeLists.txt), so that
// the on-demand parser compiled into it is simdjson's fast one; nothing here
// runs unless fast_decoding_supported() said so.
namespace od = simdjson::ondemand;

static_assert(kFastJsonPadding >= simdjson::SIMDJSON_PADDING);

namespace {
// The helpers have names of this file's own, apart from the tree decoder's.
namespace from_text {

// One field as read in document order (a later duplicate replaces an
// earlier one, as in the tree): absent or null, a value, or the words of
// why it cannot be used. The checks run afterwards in the order of
// types.cpp, so that the first refusal is the same one.
template <class T>
struct Slot {
  bool present = false;
  T value{};
  std::string error;

  void set(T v) {
    present = true;
    value = std::move(v);
    error.clear();
  }
  void fail(std::string why) {
    present = true;
    error = std::move(why);
  }
  void clear() {
    present = false;
    error.clear();
  }
};

// A failure of the parser itself (the text is not valid JSON).
struct ParseFailure {
  simdjson::error_code code;
};

// Reads a value's type; a value the parser cannot read is thrown as
// ParseFailure, and caught once at the top.
od::json_type type_of(od::value& v) {
  od::json_type t;
  if (auto e = v.type().get(t)) throw ParseFailure{e};
  return t;
}

template <class T, class R>
T take(R&& result) {
  T out;
  if (auto e = std::forward<R>(result).get(out)) throw ParseFailure{e};
  return out;
}

// Ids are strings on the wire; a non-negative integer is tolerated.
std::optional<Snowflake> id_of(od::value& v) {
  switch (type_of(v)) {
    case od::json_type::string:
      return parse_snowflake(take<std::string_view>(v.get_string()));
    case od::json_type::number: {
      const auto kind = take<od::number_type>(v.get_number_type());
      if (kind == od::number_type::unsigned_integer) return take<std::uint64_t>(v.get_uint64());
      if (kind == od::number_type::signed_integer) {
        const auto n = take<std::int64_t>(v.get_int64());
        if (n >= 0) return static_cast<Snowflake>(n);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

void read_id(od::value& v, const char* name, Slot<Snowflake>& slot) {
  if (type_of(v) == od::json_type::null) return slot.clear();
  if (auto id = id_of(v)) return slot.set(*id);
  slot.fail(std::string(name) + ": not a snowflake");
}

void read_str(od::value& v, const char* name, Slot<std::string>& slot) {
  const auto t = type_of(v);
  if (t == od::json_type::null) return slot.clear();
  if (t != od::json_type::string) return slot.fail(std::string(name) + ": not a string");
  slot.set(std::string(take<std::string_view>(v.get_string())));
}

void read_flag(od::value& v, const char* name, Slot<bool>& slot) {
  const auto t = type_of(v);
  if (t == od::json_type::null) return slot.clear();
  if (t != od::json_type::boolean) return slot.fail(std::string(name) + ": not a boolean");
  slot.set(take<bool>(v.get_bool()));
}

// Runs `each(key, value)` for every member of an object.
template <class F>
void for_each_field(od::object object, F&& each) {
  for (auto member : object) {
    od::field f = take<od::field>(std::move(member));
    const auto key = take<std::string_view>(f.unescaped_key());
    od::value v = f.value();
    each(key, v);
  }
}

// The first refusal among the checks, as in types.cpp.
struct Refusal {
  std::string text;
};

template <class T>
T required(const Slot<T>& s, const char* name) {
  if (!s.error.empty()) throw Refusal{s.error};
  if (!s.present) throw Refusal{std::string(name) + ": missing"};
  return s.value;
}

template <class T>
std::optional<T> optional_of(const Slot<T>& s) {
  if (!s.error.empty()) throw Refusal{s.error};
  if (!s.present) return std::nullopt;
  return s.value;
}

template <class T>
T or_default(const Slot<T>& s) {
  return optional_of(s).value_or(T{});
}

// A nested object decoded by `decode` (which throws Refusal), or the
// refusal kept for its turn.
template <class T, class F>
void read_nested(od::value& v, Slot<T>& slot, F&& decode) {
  if (type_of(v) == od::json_type::null) return slot.clear();
  try {
    slot.set(decode(v));
  } catch (const Refusal& r) {
    slot.fail(r.text);
  }
}

void require_object(od::value& v, const char* what) {
  if (type_of(v) != od::json_type::object) throw Refusal{std::string(what) + " is not an object"};
}

User user_of(od::value& v) {
  require_object(v, "user");
  Slot<Snowflake> id;
  Slot<std::string> username, discriminator, global_name;
  Slot<bool> bot;
  for_each_field(take<od::object>(v.get_object()), [&](std::string_view key, od::value& f) {
    if (key == "id") {
      read_id(f, "id", id);
    } else if (key == "username") {
      read_str(f, "username", username);
    } else if (key == "discriminator") {
      read_str(f, "discriminator", discriminator);
    } else if (key == "global_name") {
      read_str(f, "global_name", global_name);
    } else if (key == "bot") {
      read_flag(f, "bot", bot);
    }
  });
  User u;
  u.id = required(id, "id");
  u.username = or_default(username);
  u.discriminator = or_default(discriminator);
  u.global_name = optional_of(global_name);
  u.bot = or_default(bot);
  return u;
}

Member member_of(od::value& v) {
  require_object(v, "member");
  Slot<User> user;
  Slot<std::string> nick;
  std::vector<Snowflake> roles;
  for_each_field(take<od::object>(v.get_object()), [&](std::string_view key, od::value& f) {
    if (key == "user") {
      read_nested(f, user, user_of);
    } else if (key == "nick") {
      read_str(f, "nick", nick);
    } else if (key == "roles") {
      roles.clear();
      if (type_of(f) != od::json_type::array) return;
      for (auto element : take<od::array>(f.get_array())) {
        od::value r = take<od::value>(std::move(element));
        if (auto id = id_of(r)) roles.push_back(*id);
      }
    }
  });
  Member m;
  m.user = optional_of(user);
  m.nick = optional_of(nick);
  m.roles = std::move(roles);
  return m;
}

MessageReference reference_of(od::value& v) {
  require_object(v, "message_reference");
  Slot<Snowflake> message_id, channel_id, guild_id;
  for_each_field(take<od::object>(v.get_object()), [&](std::string_view key, od::value& f) {
    if (key == "message_id") {
      read_id(f, "message_id", message_id);
    } else if (key == "channel_id") {
      read_id(f, "channel_id", channel_id);
    } else if (key == "guild_id") {
      read_id(f, "guild_id", guild_id);
    }
  });
  MessageReference r;
  r.message_id = optional_of(message_id);
  r.channel_id = optional_of(channel_id);
  r.guild_id = optional_of(guild_id);
  return r;
}

// What a message keeps of the message it replies to.
struct Referenced {
  bool is_object = false;
  Slot<Snowflake> id;
  Slot<User> author;
};

void read_referenced(od::value& v, Referenced& out) {
  out = Referenced{};
  if (type_of(v) != od::json_type::object) return;
  out.is_object = true;
  for_each_field(take<od::object>(v.get_object()), [&](std::string_view key, od::value& f) {
    if (key == "id") {
      read_id(f, "id", out.id);
    } else if (key == "author") {
      read_nested(f, out.author, user_of);
    }
  });
}

Message message_of(od::object object) {
  Slot<Snowflake> id, channel_id, guild_id;
  Slot<User> author;
  Slot<Member> member;
  Slot<std::string> content, timestamp;
  Slot<MessageReference> reference;
  Referenced referenced;
  for_each_field(object, [&](std::string_view key, od::value& f) {
    if (key == "id") {
      read_id(f, "id", id);
    } else if (key == "channel_id") {
      read_id(f, "channel_id", channel_id);
    } else if (key == "guild_id") {
      read_id(f, "guild_id", guild_id);
    } else if (key == "author") {
      read_nested(f, author, user_of);
    } else if (key == "member") {
      read_nested(f, member, member_of);
    } else if (key == "content") {
      read_str(f, "content", content);
    } else if (key == "timestamp") {
      read_str(f, "timestamp", timestamp);
    } else if (key == "message_reference") {
      read_nested(f, reference, reference_of);
    } else if (key == "referenced_message") {
      read_referenced(f, referenced);
    }
  });
  Message m;
  m.id = required(id, "id");
  m.channel_id = required(channel_id, "channel_id");
  m.guild_id = optional_of(guild_id);
  m.author = required(author, "author");
  m.member = optional_of(member);
  m.content = or_default(content);
  m.timestamp = or_default(timestamp);
  m.message_reference = optional_of(reference);
  if (referenced.is_object) {
    m.referenced_message_id = optional_of(referenced.id);
    m.referenced_author = optional_of(referenced.author);
  }
  return m;
}

std::string parse_failure_text(simdjson::error_code code) {
  return std::string("not valid JSON (") + simdjson::error_message(code) + ")";
}

}  // namespace from_text
}  // namespace

struct FastDecoder::State {
  od::parser parser;
  od::document document;
  // A copy of text handed in without room past its end.
  simdjson::padded_string padded;

  // The text as the parser reads it.
  simdjson::padded_string_view view(std::string_view text, std::size_t readable) {
    if (readable >= text.size() + simdjson::SIMDJSON_PADDING)
      return simdjson::padded_string_view(text.data(), text.size(), readable);
    padded = simdjson::padded_string(text);
    return simdjson::padded_string_view(padded.data(), padded.size(),
                                        padded.size() + simdjson::SIMDJSON_PADDING);
  }
};

FastDecoder::FastDecoder() : state_(std::make_unique<State>()) {}
FastDecoder::~FastDecoder() = default;

Result<PayloadHead> FastDecoder::head(std::string_view text, std::size_t readable) {
  using namespace from_text;
  State& s = *state_;
  try {
    s.document = take<od::document>(s.parser.iterate(s.view(text, readable)));
    od::object top;
    if (s.document.get_object().get(top)) return Error("payload is not a JSON object");
    PayloadHead h;
    for (auto member : top) {
      od::field f = take<od::field>(std::move(member));
      const auto key = take<std::string_view>(f.unescaped_key());
      od::value v = f.value();
      const auto t = type_of(v);
      if (key == "op") {
        h.op = -1;
        std::int64_t op = 0;
        if (t == od::json_type::number && !v.get_int64().get(op) && op >= INT32_MIN &&
            op <= INT32_MAX)
          h.op = static_cast<int>(op);
      } else if (key == "s") {
        h.seq.reset();
        std::int64_t seq = 0;
        if (t == od::json_type::number && !v.get_int64().get(seq)) h.seq = seq;
      } else if (key == "t") {
        h.name = {};
        if (t == od::json_type::string) h.name = take<std::string_view>(v.get_string());
      } else if (key == "d") {
        h.data = {};
        if (t == od::json_type::object)
          h.data = take<std::string_view>(take<od::object>(v.get_object()).raw_json());
      }
    }
    return h;
  } catch (const ParseFailure& f) {
    return Error("payload is " + parse_failure_text(f.code));
  }
}

Result<Message> FastDecoder::message(std::string_view data, std::size_t readable) {
  using namespace from_text;
  State& s = *state_;
  try {
    s.document = take<od::document>(s.parser.iterate(s.view(data, readable)));
    od::json_type type;
    if (auto e = s.document.type().get(type)) throw ParseFailure{e};
    if (type != od::json_type::object) throw Refusal{"message is not an object"};
    Message m = message_of(take<od::object>(s.document.get_object()));
    // Nothing may follow the object.
    const char* after = nullptr;
    if (!s.document.current_location().get(after)) throw ParseFailure{simdjson::TRAILING_CONTENT};
    return m;
  } catch (const Refusal& r) {
    return Error("bad message: " + r.text);
  } catch (const ParseFailure& f) {
    return Error("bad message: " + parse_failure_text(f.code));
  }
}

}  // namespace discord_client
