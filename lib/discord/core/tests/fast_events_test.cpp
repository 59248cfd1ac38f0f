// The decoder that reads hot dispatches straight from their text against
// the tree decoders of types.hpp: the same typed results and the same
// refusals, word for word, on captured-shape payloads and on every kind of
// bad field.

#include "discord_client/fast_events.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "discord_client/events.hpp"
#include "discord_client/types.hpp"

namespace discord_client {
namespace {

using nlohmann::json;

// The decoder runs only where the processor has what it needs.
class FastEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fast_decoding_supported()) GTEST_SKIP() << "no AVX2 on this processor";
  }
};

// A MESSAGE_CREATE as Discord sends it in a server, with the fields the
// decoders skip.
json captured_message(bool reply) {
  json d = {{"type", reply ? 19 : 0},
            {"tts", false},
            {"timestamp", "2024-05-01T10:00:00.123000+00:00"},
            {"referenced_message", nullptr},
            {"pinned", false},
            {"nonce", "1234567890123456789"},
            {"mentions", json::array()},
            {"mention_roles", json::array()},
            {"mention_everyone", false},
            {"member",
             {{"roles", {"1111111111111111111", "2222222222222222222"}},
              {"premium_since", nullptr},
              {"pending", false},
              {"nick", "닉네임"},
              {"mute", false},
              {"joined_at", "2023-01-01T00:00:00.000000+00:00"},
              {"flags", 0},
              {"deaf", false},
              {"communication_disabled_until", nullptr},
              {"avatar", nullptr}}},
            {"id", "1200000000000000000"},
            {"flags", 0},
            {"embeds", json::array({{{"type", "rich"}, {"fields", json::array({{{"a", 1}}})}}})},
            {"edited_timestamp", nullptr},
            {"content", "안녕하세요, \"오늘\" 일정\n알려줘 \\ \u00e9"},
            {"components", json::array()},
            {"channel_id", "1100000000000000001"},
            {"author",
             {{"username", "user1"},
              {"public_flags", 0},
              {"id", "1000000000000000001"},
              {"global_name", "User 1"},
              {"discriminator", "0"},
              {"avatar_decoration_data", nullptr},
              {"avatar", "a1b2c3d4e5f60718293a4b5c6d7e8f90"}}},
            {"attachments", json::array()},
            {"guild_id", "1000000000000000001"}};
  if (reply) {
    d["message_reference"] = {{"type", 0},
                              {"message_id", "1199999999999999999"},
                              {"channel_id", "1100000000000000001"},
                              {"guild_id", "1000000000000000001"}};
    d["referenced_message"] = {{"id", "1199999999999999999"},
                               {"content", "earlier"},
                               {"author", {{"id", "42"}, {"username", "bot"}, {"bot", true}}}};
  }
  return d;
}

// The message of lib/discord's gateway tests.
json gateway_test_message() {
  return {{"id", "1"},
          {"channel_id", "300"},
          {"guild_id", "100"},
          {"author", {{"id", "7"}, {"username", "seven"}, {"discriminator", "0"}}},
          {"member", {{"nick", "Seven"}, {"roles", json::array()}}},
          {"content", "plain"},
          {"timestamp", "2024-05-01T10:00:00.000000+00:00"}};
}

void expect_same_user(const User& a, const User& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.username, b.username);
  EXPECT_EQ(a.discriminator, b.discriminator);
  EXPECT_EQ(a.global_name, b.global_name);
  EXPECT_EQ(a.bot, b.bot);
}

void expect_same_message(const Message& fast, const Message& tree) {
  EXPECT_EQ(fast.id, tree.id);
  EXPECT_EQ(fast.channel_id, tree.channel_id);
  EXPECT_EQ(fast.guild_id, tree.guild_id);
  expect_same_user(fast.author, tree.author);
  ASSERT_EQ(fast.member.has_value(), tree.member.has_value());
  if (fast.member) {
    ASSERT_EQ(fast.member->user.has_value(), tree.member->user.has_value());
    if (fast.member->user) expect_same_user(*fast.member->user, *tree.member->user);
    EXPECT_EQ(fast.member->nick, tree.member->nick);
    EXPECT_EQ(fast.member->roles, tree.member->roles);
  }
  EXPECT_EQ(fast.content, tree.content);
  EXPECT_EQ(fast.timestamp, tree.timestamp);
  ASSERT_EQ(fast.message_reference.has_value(), tree.message_reference.has_value());
  if (fast.message_reference) {
    EXPECT_EQ(fast.message_reference->message_id, tree.message_reference->message_id);
    EXPECT_EQ(fast.message_reference->channel_id, tree.message_reference->channel_id);
    EXPECT_EQ(fast.message_reference->guild_id, tree.message_reference->guild_id);
  }
  EXPECT_EQ(fast.referenced_message_id, tree.referenced_message_id);
  ASSERT_EQ(fast.referenced_author.has_value(), tree.referenced_author.has_value());
  if (fast.referenced_author) expect_same_user(*fast.referenced_author, *tree.referenced_author);
  EXPECT_TRUE(fast.raw.is_null());
}

// Decodes `text` both ways and compares; answers the fast outcome.
Result<Message> both_ways(FastDecoder& fast, const std::string& text) {
  auto tree = parse_message(json::parse(text));
  auto quick = fast.message(text, text.size());  // no room past the end: copied
  EXPECT_EQ(quick.ok(), tree.ok())
      << text << "\n"
      << (quick ? "" : quick.error().text) << (tree ? "" : tree.error().text);
  if (quick && tree) {
    expect_same_message(*quick, *tree);
  } else if (!quick && !tree) {
    EXPECT_EQ(quick.error().text, tree.error().text) << text;
  }
  return quick;
}

TEST_F(FastEvents, CapturedShapesDecodeAsTheTreeDecoderDoes) {
  FastDecoder fast;
  const json cases[] = {captured_message(false), captured_message(true), gateway_test_message()};
  for (const auto& c : cases) {
    // Pretty-printed and compact, members in any order.
    for (const std::string& text : {c.dump(), c.dump(2)}) {
      auto m = both_ways(fast, text);
      ASSERT_TRUE(m) << m.error().text;
    }
  }
  // With room past the end of the text nothing is copied, and the text
  // beyond is not read as part of it.
  std::string text = captured_message(true).dump();
  const std::size_t size = text.size();
  text += std::string(kFastJsonPadding, '}');
  auto m = fast.message(std::string_view(text).substr(0, size), text.size());
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->referenced_author->username, "bot");
}

TEST_F(FastEvents, FieldsReadAsTheTreeDecoderReadsThem) {
  // Each case changes the gateway test's message; both decoders must agree
  // on the outcome, the refusal's words and every decoded field.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool ok;
  } cases[] = {
      {"ids as numbers",
       [](json& m) {
         m["id"] = 5;
         m["channel_id"] = 6u;
       },
       true},
      {"a negative id", [](json& m) { m["id"] = -5; }, false},
      {"a fractional id", [](json& m) { m["id"] = 5.5; }, false},
      {"an id that does not fit", [](json& m) { m["id"] = "18446744073709551616"; }, false},
      {"an id that is not a number", [](json& m) { m["channel_id"] = "12a"; }, false},
      {"an id of the wrong type", [](json& m) { m["guild_id"] = json::array(); }, false},
      {"a null guild", [](json& m) { m["guild_id"] = nullptr; }, true},
      {"no id", [](json& m) { m.erase("id"); }, false},
      {"a null id", [](json& m) { m["id"] = nullptr; }, false},
      {"no author", [](json& m) { m.erase("author"); }, false},
      {"an author that is not an object", [](json& m) { m["author"] = "x"; }, false},
      {"an author without an id", [](json& m) { m["author"].erase("id"); }, false},
      {"a user name of the wrong type", [](json& m) { m["author"]["username"] = 3; }, false},
      {"a bot flag of the wrong type", [](json& m) { m["author"]["bot"] = "yes"; }, false},
      {"a bot", [](json& m) { m["author"]["bot"] = true; }, true},
      {"a null global name", [](json& m) { m["author"]["global_name"] = nullptr; }, true},
      {"content of the wrong type", [](json& m) { m["content"] = 1; }, false},
      {"null content", [](json& m) { m["content"] = nullptr; }, true},
      {"a timestamp of the wrong type", [](json& m) { m["timestamp"] = false; }, false},
      {"a member that is not an object", [](json& m) { m["member"] = 1; }, false},
      {"a member with a user",
       [](json& m) {
         m["member"]["user"] = {{"id", "9"}};
       },
       true},
      {"a member with a bad user",
       [](json& m) {
         m["member"]["user"] = {{"id", true}};
       },
       false},
      {"a nick of the wrong type", [](json& m) { m["member"]["nick"] = 1; }, false},
      {"roles that are not all ids",
       [](json& m) {
         m["member"]["roles"] = {"1", 2, "x", nullptr, -3, {{"a", 1}}, "4"};
       },
       true},
      {"roles that are not an array", [](json& m) { m["member"]["roles"] = "1"; }, true},
      {"a reference that is not an object", [](json& m) { m["message_reference"] = 1; }, false},
      {"a reference with a bad id",
       [](json& m) {
         m["message_reference"] = {{"message_id", "x"}};
       },
       false},
      {"a referenced message that is not an object",
       [](json& m) { m["referenced_message"] = "gone"; }, true},
      {"a referenced message with a bad author",
       [](json& m) {
         m["referenced_message"] = {{"id", "1"}, {"author", {{"id", "x"}}}};
       },
       false},
      {"a referenced message with a bad id",
       [](json& m) {
         m["referenced_message"] = {{"id", 1.5}};
       },
       false},
      // Several bad fields: the refusal names the one the tree decoder
      // checks first, wherever it stands in the text.
      {"a bad content and a bad id",
       [](json& m) {
         m["content"] = 1;
         m["id"] = "x";
       },
       false},
      {"a bad member and a bad author",
       [](json& m) {
         m["member"] = 1;
         m["author"]["id"] = "x";
       },
       false},
      {"a bad timestamp and no channel",
       [](json& m) {
         m["timestamp"] = 1;
         m.erase("channel_id");
       },
       false},
  };
  FastDecoder fast;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json m = gateway_test_message();
    c.change(m);
    auto r = both_ways(fast, m.dump());
    EXPECT_EQ(r.ok(), c.ok) << (r ? "" : r.error().text);
  }
  // Not an object at all.
  for (const char* text : {"[]", "1", "\"m\"", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(both_ways(fast, text));
  }
}

TEST_F(FastEvents, DuplicateMembersKeepTheLastAsTheTreeDoes) {
  FastDecoder fast;
  auto r = both_ways(fast, R"({"id":"1","channel_id":"2","author":{"id":"3","id":"4"},)"
                           R"("content":"first","content":"second","id":"5"})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->id, 5u);
  EXPECT_EQ(r->author.id, 4u);
  EXPECT_EQ(r->content, "second");
}

TEST_F(FastEvents, TextThatIsNotJsonIsRefused) {
  FastDecoder fast;
  for (const char* text : {R"({"id":"1",)", R"({"id":"1"} x)", "\xff", R"({"id":"1","x":tru})"}) {
    SCOPED_TRACE(text);
    auto r = fast.message(text, std::strlen(text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("bad message: ", 0), 0u) << r.error().text;
  }
}

TEST_F(FastEvents, PayloadHeadsNameTheDispatch) {
  FastDecoder fast;
  const std::string d = captured_message(false).dump();
  struct Case {
    std::string text;
    int op;
    std::optional<std::int64_t> seq;
    std::string name;
    bool has_data;
  } cases[] = {
      {R"({"t":"MESSAGE_CREATE","s":7,"op":0,"d":)" + d + "}", 0, 7, "MESSAGE_CREATE", true},
      {R"({"d":)" + d + R"(,"op":0,"s":8,"t":"MESSAGE_CREATE"})", 0, 8, "MESSAGE_CREATE", true},
      {R"({"op":11})", 11, std::nullopt, "", false},
      {R"({"op":0,"s":null,"t":"RESUMED","d":null})", 0, std::nullopt, "RESUMED", false},
      {R"({"op":"0","s":1.5,"t":5,"d":[1]})", -1, std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = fast.head(c.text, c.text.size());
    ASSERT_TRUE(h) << h.error().text;
    EXPECT_EQ(h->op, c.op);
    EXPECT_EQ(h->seq, c.seq);
    EXPECT_EQ(std::string(h->name), c.name);
    if (c.has_data) {
      EXPECT_EQ(json::parse(h->data), captured_message(false));
    } else {
      EXPECT_TRUE(h->data.empty());
    }
  }
  EXPECT_FALSE(fast.head("[1]", 3));
  EXPECT_FALSE(fast.head("{\"op\":", 6));
}

// A handler that does not read the JSON of messages.
class TypedOnly : public EventHandler {
 public:
  void on_message(const Message& m) override { messages.push_back(m); }
  void on_dispatch(std::string_view name, const json&) override { dispatches.emplace_back(name); }
  void on_warning(std::string_view text) override { warnings.emplace_back(text); }
  bool wants_dispatch_json(std::string_view name) const override { return !typed_only; }
  bool typed_only = true;
  std::vector<Message> messages;
  std::vector<std::string> dispatches;
  std::vector<std::string> warnings;
};

TEST_F(FastEvents, DispatchFromTextKeepsTheCacheAndTheHandlerAsBefore) {
  const std::string text = captured_message(false).dump();
  struct Case {
    const char* name;
    bool typed_only;
  } cases[] = {{"straight from the text", true}, {"through the JSON tree", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = std::make_shared<Cache>();
    auto h = std::make_shared<TypedOnly>();
    h->typed_only = c.typed_only;
    EventDispatcher d(cache, h);
    Guild g;
    g.id = 1000000000000000001ull;
    cache->on_guild_create(g);
    d.dispatch_text("MESSAGE_CREATE", text, text.size());
    ASSERT_EQ(h->messages.size(), 1u);
    EXPECT_EQ(h->messages[0].content, captured_message(false)["content"]);
    EXPECT_EQ(h->messages[0].raw.is_null(), c.typed_only);
    // The handler that reads the JSON gets it as before.
    EXPECT_EQ(h->dispatches.size(), c.typed_only ? 0u : 1u);
    auto member = cache->member(g.id, 1000000000000000001ull);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->nick, "닉네임");
    ASSERT_TRUE(member->user);
    EXPECT_EQ(member->user->username, "user1");
    // A refused message is a warning, as before.
    d.dispatch_text("MESSAGE_CREATE", R"({"id":"x"})", 10);
    ASSERT_EQ(h->warnings.size(), 1u);
    EXPECT_EQ(h->warnings[0], "skipped MESSAGE_CREATE: bad message: id: not a snowflake");
    // Other events take the tree path whatever the handler wants.
    d.dispatch_text("TYPING_START", R"({"channel_id":"1"})", 18);
    EXPECT_EQ(h->dispatches.size(), c.typed_only ? 1u : 3u);
  }
}

}  // namespace
}  // namespace discord_client
