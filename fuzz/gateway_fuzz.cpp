// Gateway payloads: the text of a message through the gateway's read path
// (nesting limit, checked op, event name and sequence), then the event's
// data through the dispatch decoders and into the cache. The read path runs
// twice, for a handler that reads the JSON of messages (the tree decoders)
// and for one that does not (messages decoded straight from their text):
// both must see the same events, fields and warnings.

#include <string>

#include "discord_client/cache.hpp"
#include "discord_client/events.hpp"
#include "discord_client/gateway.hpp"
#include "discord_client/json_read.hpp"
#include "discord_client/types.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace discord_client;

// Writes down what it was handed, in a form that two handlers can compare.
struct Seen : EventHandler {
  explicit Seen(bool typed_only) : typed_only(typed_only) {}

  static std::string user_text(const User& u) {
    return std::to_string(u.id) + "/" + u.username + "/" + u.discriminator + "/" +
           (u.global_name ? "g" + *u.global_name : "-") + (u.bot ? "/bot" : "");
  }
  template <class T>
  static std::string opt(const std::optional<T>& v) {
    if (!v) return "-";
    if constexpr (std::is_same_v<T, std::string>) {
      return "s" + *v;
    } else if constexpr (std::is_same_v<T, User>) {
      return user_text(*v);
    } else {
      return std::to_string(*v);
    }
  }
  static std::string message_text(const Message& m) {
    std::string t = std::to_string(m.id) + " " + std::to_string(m.channel_id) + " " +
                    opt(m.guild_id) + " " + user_text(m.author) + " " + m.content + " " +
                    m.timestamp + " " + opt(m.referenced_message_id) + " " +
                    opt(m.referenced_author);
    if (m.member) {
      t += " member " + opt(m.member->user) + " " + opt(m.member->nick);
      for (auto r : m.member->roles) t += " " + std::to_string(r);
    }
    if (m.message_reference) {
      t += " ref " + opt(m.message_reference->message_id) + " " +
           opt(m.message_reference->channel_id) + " " + opt(m.message_reference->guild_id);
    }
    return t;
  }

  void on_message(const Message& m) override { log += "message " + message_text(m) + "\n"; }
  void on_message_update(const MessageUpdate& u) override {
    log += "update " + std::to_string(u.id) + " " + std::to_string(u.channel_id) + " " +
           opt(u.guild_id) + " " + opt(u.content) + " " + opt(u.author) + " " +
           opt(u.edited_timestamp) + " " + (u.message ? message_text(*u.message) : "-") + "\n";
  }
  void on_warning(std::string_view text) override { log += "warning " + std::string(text) + "\n"; }
  bool wants_dispatch_json(std::string_view) const override { return !typed_only; }

  const bool typed_only;
  std::string log;
};

// One payload as the gateway's read loop takes it.
void take(GatewayReader& reader, EventDispatcher& dispatcher, Seen& seen, std::string_view text) {
  auto read = reader.read(false, text, text.size(), &dispatcher);
  if (!read || !*read) return;
  InboundPayload& in = **read;
  if (in.kind == InboundPayload::Kind::not_an_object) {
    seen.log += "not an object\n";
    return;
  }
  if (in.kind == InboundPayload::Kind::decoded) {
    seen.log += "seq " + Seen::opt(in.seq) + "\n";
    dispatcher.dispatch_decoded(in.decoded);
    return;
  }
  nlohmann::json& p = in.tree;
  auto op = int_field<int>(p, "op");
  const std::string* name = string_field(p, "t");
  if (!op || *op != 0 || !name) return;
  std::optional<std::int64_t> seq;
  if (const nlohmann::json* s = json_field(p, "s"); s && !s->is_null()) {
    seq = json_int<std::int64_t>(*s, 0);
    if (!seq) return;
  }
  seen.log += "seq " + Seen::opt(seq) + "\n";
  dispatcher.dispatch(*name, p["d"]);
  // The decoders the REST answers share.
  (void)parse_application(p["d"]);
  (void)parse_partial_guild(p["d"]);
  (void)parse_gateway_bot(p["d"]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto tree_cache = std::make_shared<Cache>();
  static auto typed_cache = std::make_shared<Cache>();
  static auto tree = std::make_shared<Seen>(false);
  static auto typed = std::make_shared<Seen>(true);
  static EventDispatcher tree_dispatcher(tree_cache, tree);
  static EventDispatcher typed_dispatcher(typed_cache, typed);
  static GatewayReader tree_reader, typed_reader;
  static int payloads = 0;
  if (++payloads % 1000 == 0) {
    tree_cache->clear();
    typed_cache->clear();
  }

  halvik::fuzz::Input in(data, size);
  const std::string_view text = in.rest_view();
  tree->log.clear();
  typed->log.clear();
  take(tree_reader, tree_dispatcher, *tree, text);
  take(typed_reader, typed_dispatcher, *typed, text);
  if (tree->log != typed->log) __builtin_trap();
  return 0;
}
