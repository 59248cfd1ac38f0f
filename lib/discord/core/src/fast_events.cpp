#include "discord_client/fast_events.hpp"

#include <simdjson.h>

#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <string>

#include "discord_client/json_read.hpp"

namespace discord_client {

// simdjson's DOM parser validates the whole text (its on-demand parser
// would skip unread members unchecked) and refuses nesting beyond its
// depth; its parse runs the processor's best kernel, chosen at run time.
namespace dom = simdjson::dom;

static_assert(kFastJsonPadding >= simdjson::SIMDJSON_PADDING);

bool fast_decodable(std::string_view name) {
  return name == "MESSAGE_CREATE" || name == "MESSAGE_UPDATE";
}

namespace {
// The helpers have names of this file's own, apart from the tree decoder's.
namespace from_text {

// A field problem, reported as "<field>: <what>" (as types.cpp words it).
struct Refusal {
  std::string text;
};

// The members of an object that a decoder reads: the last of each name
// (the tree keeps the last of repeated names), null counted as absent.
template <std::size_t N>
struct Members {
  std::array<std::optional<dom::element>, N> at;

  const dom::element* operator[](std::size_t i) const { return at[i] ? &*at[i] : nullptr; }
};

// `find(key)` answers the index of a member's name among those read, N
// for any other; it compares the length first, as most members of a
// message have a length that none of the names read has.
template <std::size_t N, class Find>
Members<N> members_of(dom::object object, Find&& find) {
  Members<N> m;
  for (dom::key_value_pair member : object) {
    const std::size_t i = find(member.key);
    if (i >= N) continue;
    if (member.value.is_null()) {
      m.at[i].reset();
    } else {
      m.at[i] = member.value;
    }
  }
  return m;
}

dom::object object_of(const dom::element& v, const char* what) {
  dom::object o;
  if (v.get_object().get(o)) throw Refusal{std::string(what) + " is not an object"};
  return o;
}

// Eight digits at `p` (the first the most significant) as a number; false
// when any of the eight bytes is not a digit.
bool eight_digits(const char* p, std::uint64_t& out) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap64(v);
  // Every byte 0x30..0x39: its high half 3, and still 3 after adding 6.
  if (((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) !=
      0x3333333333333333)
    return false;
  v -= 0x3030303030303030;
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FF;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFF;
  out = (v * 10000 + (v >> 32)) & 0xFFFFFFFF;
  return true;
}

// An id's text as parse_snowflake reads it; up to 19 digits cannot
// overflow and are read here (eight at a time), anything else by it.
std::optional<Snowflake> snowflake_of(std::string_view text) {
  if (text.empty() || text.size() > 19) return parse_snowflake(text);
  const char* p = text.data();
  std::size_t left = text.size();
  Snowflake n = 0;
  for (; left % 8 != 0; ++p, --left) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) return std::nullopt;
    n = n * 10 + digit;
  }
  for (; left != 0; p += 8, left -= 8) {
    std::uint64_t eight = 0;
    if (!eight_digits(p, eight)) return std::nullopt;
    n = n * 100000000 + eight;
  }
  return n;
}

// Ids are strings on the wire; a non-negative integer is tolerated.
std::optional<Snowflake> id_of(const dom::element& v) {
  switch (v.type()) {
    case dom::element_type::STRING:
      return snowflake_of(v.get_string().value_unsafe());
    case dom::element_type::UINT64:
      return v.get_uint64().value_unsafe();
    case dom::element_type::INT64: {
      const std::int64_t n = v.get_int64().value_unsafe();
      if (n >= 0) return static_cast<Snowflake>(n);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

Snowflake req_id(const dom::element* v, const char* name) {
  if (!v) throw Refusal{std::string(name) + ": missing"};
  auto id = id_of(*v);
  if (!id) throw Refusal{std::string(name) + ": not a snowflake"};
  return *id;
}

std::optional<Snowflake> opt_id(const dom::element* v, const char* name) {
  if (!v) return std::nullopt;
  auto id = id_of(*v);
  if (!id) throw Refusal{std::string(name) + ": not a snowflake"};
  return id;
}

std::optional<std::string> opt_str(const dom::element* v, const char* name) {
  if (!v) return std::nullopt;
  std::string_view s;
  if (v->get_string().get(s)) throw Refusal{std::string(name) + ": not a string"};
  return std::string(s);
}

std::string str(const dom::element* v, const char* name) {
  return opt_str(v, name).value_or(std::string());
}

bool flag(const dom::element* v, const char* name) {
  if (!v) return false;
  bool b = false;
  if (v->get_bool().get(b)) throw Refusal{std::string(name) + ": not a boolean"};
  return b;
}

User user_of(const dom::element& v) {
  enum { kId, kUsername, kDiscriminator, kGlobalName, kBot };
  const auto f = members_of<5>(object_of(v, "user"), [](std::string_view key) -> std::size_t {
    switch (key.size()) {
      case 2:
        if (key == "id") return kId;
        break;
      case 3:
        if (key == "bot") return kBot;
        break;
      case 8:
        if (key == "username") return kUsername;
        break;
      case 11:
        if (key == "global_name") return kGlobalName;
        break;
      case 13:
        if (key == "discriminator") return kDiscriminator;
        break;
      default:
        break;
    }
    return 5;
  });
  User u;
  u.id = req_id(f[kId], "id");
  u.username = str(f[kUsername], "username");
  u.discriminator = str(f[kDiscriminator], "discriminator");
  u.global_name = opt_str(f[kGlobalName], "global_name");
  u.bot = flag(f[kBot], "bot");
  return u;
}

Member member_of(const dom::element& v) {
  enum { kUser, kNick, kRoles };
  const auto f = members_of<3>(object_of(v, "member"), [](std::string_view key) -> std::size_t {
    switch (key.size()) {
      case 4:
        if (key == "user") return kUser;
        if (key == "nick") return kNick;
        break;
      case 5:
        if (key == "roles") return kRoles;
        break;
      default:
        break;
    }
    return 3;
  });
  Member m;
  if (f[kUser]) m.user = user_of(*f[kUser]);
  m.nick = opt_str(f[kNick], "nick");
  dom::array roles;
  if (f[kRoles] && !f[kRoles]->get_array().get(roles)) {
    for (dom::element r : roles) {
      if (auto id = id_of(r)) m.roles.push_back(*id);
    }
  }
  return m;
}

// The members of a message (and of an update, which is a message too).
enum MessageField {
  kId,
  kChannelId,
  kGuildId,
  kAuthor,
  kMember,
  kContent,
  kTimestamp,
  kReference,
  kReferenced,
  kEditedTimestamp,
};
constexpr std::size_t kMessageNames = 10;
std::size_t message_member(std::string_view key) {
  switch (key.size()) {
    case 2:
      if (key == "id") return kId;
      break;
    case 6:
      if (key == "author") return kAuthor;
      if (key == "member") return kMember;
      break;
    case 7:
      if (key == "content") return kContent;
      break;
    case 8:
      if (key == "guild_id") return kGuildId;
      break;
    case 9:
      if (key == "timestamp") return kTimestamp;
      break;
    case 10:
      if (key == "channel_id") return kChannelId;
      break;
    case 16:
      if (key == "edited_timestamp") return kEditedTimestamp;
      break;
    case 17:
      if (key == "message_reference") return kReference;
      break;
    case 18:
      if (key == "referenced_message") return kReferenced;
      break;
    default:
      break;
  }
  return kMessageNames;
}
using MessageMembers = Members<kMessageNames>;

// As types.cpp's message_of, field by field in its order.
Message message_from(const MessageMembers& f) {
  Message m;
  m.id = req_id(f[kId], "id");
  m.channel_id = req_id(f[kChannelId], "channel_id");
  m.guild_id = opt_id(f[kGuildId], "guild_id");
  if (!f[kAuthor]) throw Refusal{"author: missing"};
  m.author = user_of(*f[kAuthor]);
  if (f[kMember]) m.member = member_of(*f[kMember]);
  m.content = str(f[kContent], "content");
  m.timestamp = str(f[kTimestamp], "timestamp");
  if (const dom::element* ref = f[kReference]) {
    enum { kMessageId, kRefChannelId, kRefGuildId };
    const auto r = members_of<3>(object_of(*ref, "message_reference"),
                                 [](std::string_view key) -> std::size_t {
                                   if (key == "message_id") return kMessageId;
                                   if (key == "channel_id") return kRefChannelId;
                                   if (key == "guild_id") return kRefGuildId;
                                   return 3;
                                 });
    MessageReference out;
    out.message_id = opt_id(r[kMessageId], "message_id");
    out.channel_id = opt_id(r[kRefChannelId], "channel_id");
    out.guild_id = opt_id(r[kRefGuildId], "guild_id");
    m.message_reference = out;
  }
  dom::object referenced;
  if (f[kReferenced] && !f[kReferenced]->get_object().get(referenced)) {
    enum { kRefId, kRefAuthor };
    const auto r = members_of<2>(referenced, [](std::string_view key) -> std::size_t {
      if (key == "id") return kRefId;
      if (key == "author") return kRefAuthor;
      return 2;
    });
    m.referenced_message_id = opt_id(r[kRefId], "id");
    if (r[kRefAuthor]) m.referenced_author = user_of(*r[kRefAuthor]);
  }
  return m;
}

// As types.cpp's parse_message_update.
MessageUpdate update_from(const MessageMembers& f) {
  MessageUpdate u;
  u.id = req_id(f[kId], "id");
  u.channel_id = req_id(f[kChannelId], "channel_id");
  u.guild_id = opt_id(f[kGuildId], "guild_id");
  u.content = opt_str(f[kContent], "content");
  if (f[kAuthor]) u.author = user_of(*f[kAuthor]);
  u.edited_timestamp = opt_str(f[kEditedTimestamp], "edited_timestamp");
  if (f[kAuthor] && f[kTimestamp]) u.message = message_from(f);
  return u;
}

std::string read_failure_text(simdjson::error_code code) {
  if (code == simdjson::DEPTH_ERROR)
    return "nesting deeper than " + std::to_string(kMaxOutsideJsonDepth) + " levels";
  return std::string("not valid JSON (") + simdjson::error_message(code) + ")";
}

}  // namespace from_text
}  // namespace

struct FastDecoder::State {
  dom::parser parser;
  // The data of the text read last; none when absent.
  std::optional<dom::element> data;
  bool ready = false;

  State() {
    // The nesting limit of the strict reader, and room for a usual payload.
    ready = !parser.allocate(16 * 1024, kMaxOutsideJsonDepth);
  }

  Result<dom::element> read(std::string_view text, std::size_t readable) {
    data.reset();
    if (!ready) return Error("the JSON reader could not be set up");
    // Text with room past its end is read where it is; other text is
    // copied into the parser's padded buffer first.
    const bool copy = readable < text.size() + simdjson::SIMDJSON_PADDING;
    dom::element root;
    if (auto e = parser.parse(text.data(), text.size(), copy).get(root))
      return Error(from_text::read_failure_text(e));
    return root;
  }

  template <class T, class F>
  Result<T> decode(const char* what, F&& from) const {
    using namespace from_text;
    try {
      if (!data) throw Refusal{std::string(what) + " is not an object"};
      return from(members_of<kMessageNames>(object_of(*data, what), message_member));
    } catch (const Refusal& r) {
      return Error(std::string("bad ") + what + ": " + r.text);
    }
  }
};

FastDecoder::FastDecoder() : state_(std::make_unique<State>()) {}
FastDecoder::~FastDecoder() = default;

Result<PayloadHead> FastDecoder::read_payload(std::string_view text, std::size_t readable) {
  State& s = *state_;
  HALVIK_TRY_ASSIGN(dom::element root, s.read(text, readable));
  dom::object top;
  if (root.get_object().get(top)) return Error("payload is not a JSON object");
  PayloadHead h;
  for (dom::key_value_pair member : top) {
    const dom::element& v = member.value;
    if (member.key == "op") {
      h.op.reset();
      std::int64_t op = 0;
      if (v.is_int64() && !v.get_int64().get(op) && op >= INT_MIN && op <= INT_MAX)
        h.op = static_cast<int>(op);
    } else if (member.key == "s") {
      h.seq.reset();
      h.bad_seq = false;
      std::int64_t seq = 0;
      if (v.is_null()) continue;
      if (v.is_int64() && !v.get_int64().get(seq) && seq >= 0) {
        h.seq = seq;
      } else {
        h.bad_seq = true;
      }
    } else if (member.key == "t") {
      h.name.reset();
      std::string_view name;
      if (!v.get_string().get(name)) h.name = name;
    } else if (member.key == "d") {
      s.data.reset();
      if (!v.is_null()) s.data = v;
    }
  }
  return h;
}

Result<void> FastDecoder::read_data(std::string_view text, std::size_t readable) {
  State& s = *state_;
  HALVIK_TRY_ASSIGN(dom::element root, s.read(text, readable));
  if (!root.is_null()) s.data = root;
  return Ok();
}

Result<Message> FastDecoder::message() const {
  return state_->decode<Message>("message", from_text::message_from);
}

Result<MessageUpdate> FastDecoder::message_update() const {
  return state_->decode<MessageUpdate>("message update", from_text::update_from);
}

}  // namespace discord_client
