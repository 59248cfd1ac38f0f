// The decoder that reads hot dispatches straight from their text against
// the tree decoders of types.hpp: the same typed results and the same
// refusals, word for word, on captured-shape payloads and on every kind of
// bad field.

#include "discord_client/fast_events.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "discord_client/events.hpp"
#include "discord_client/json_read.hpp"
#include "discord_client/types.hpp"
#include "fast_compare.hpp"

namespace discord_client {
namespace {

using nlohmann::json;
using testing::both_ways;

// A MESSAGE_CREATE as Discord sends it in a server, with the fields the
// decoders skip.
json captured_message(bool reply) {
  // Objects of this json type keep their members sorted by name, so dump() writes "attachments"
  // first and "type" last whatever the order here. The nested embeds, the nulls and the empty
  // arrays make a decoder step over values of several shapes between the fields it reads. The
  // author and the guild share one number, which the cache test below uses for both.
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
  // A plain message keeps "referenced_message" as null and has no "message_reference" at all, so
  // the two variants cover a null, an absent and a filled member.
  if (reply) {
    d["message_reference"] = {{"type", 0},
                              {"message_id", "1199999999999999999"},
                              {"channel_id", "1100000000000000001"},
                              {"guild_id", "1000000000000000001"}};
    // This replaces the null set above. The inner message has no channel_id and its author no
    // discriminator, and the whole still has to decode, since the first test expects both ways to
    // accept it.
    d["referenced_message"] = {{"id", "1199999999999999999"},
                               {"content", "earlier"},
                               {"author", {{"id", "42"}, {"username", "bot"}, {"bot", true}}}};
  }
  return d;
}

// The message of lib/discord's gateway tests.
json gateway_test_message() {
  // Small and valid, this is the base the field cases change one or two members of. It has no
  // edited_timestamp and no reference, so a case that needs one adds it.
  return {{"id", "1"},
          {"channel_id", "300"},
          {"guild_id", "100"},
          {"author", {{"id", "7"}, {"username", "seven"}, {"discriminator", "0"}}},
          {"member", {{"nick", "Seven"}, {"roles", json::array()}}},
          {"content", "plain"},
          {"timestamp", "2024-05-01T10:00:00.000000+00:00"}};
}

// The names both_ways knows: MESSAGE_CREATE is decoded with message(), and the other one with
// message_update().
constexpr const char* kNames[] = {"MESSAGE_CREATE", "MESSAGE_UPDATE"};

TEST(FastEvents, CapturedShapesDecodeAsTheTreeDecoderDoes) {
  // One decoder reads all the texts in turn, so anything left over from an earlier payload, such
  // as the reply's referenced author, would show up as a difference in a later one.
  FastDecoder fast;
  const json cases[] = {captured_message(false), captured_message(true), gateway_test_message()};
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    for (const auto& c : cases) {
      // Pretty-printed and compact, members in any order.
      for (const std::string& text : {c.dump(), c.dump(2)})
        EXPECT_TRUE(both_ways(fast, name, text));
    }
  }
  // With room past the end of the text nothing is copied, and the text
  // beyond is not read as part of it.
  std::string text = captured_message(true).dump();
  // The length is taken before the padding goes on. The view handed over then ends where the JSON
  // ends, while the second argument gives the size of the whole buffer and so tells the decoder
  // how much room lies behind the text.
  const std::size_t size = text.size();
  // Closing braces are a telling filler: if the decoder took even one of them as part of the text,
  // the message would be followed by a stray brace and refused. Blanks would go unnoticed, as JSON
  // allows them after the value.
  text += std::string(kFastJsonPadding, '}');
  // The view is made after the append, which may move the string's buffer; one made earlier could
  // point at freed memory.
  ASSERT_TRUE(fast.read_data(std::string_view(text).substr(0, size), text.size()));
  auto m = fast.message();
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->referenced_author->username, "bot");
}

// The cases work on the tree and are written out with dump(), so both decoders start from the same
// text. A mismatch is reported inside both_ways, and the table adds which outcome is right for a
// new message, so that two decoders wrong in the same way are caught too.
TEST(FastEvents, FieldsReadAsTheTreeDecoderReadsThem) {
  // Each case changes the gateway test's message; both decoders must agree
  // on the outcome, the refusal's words and every decoded field, for a new
  // message and for an edit. `ok` is the new message's outcome.
  struct Case {
    const char* name;
    // The change gets a fresh copy of the base message and may edit, remove or replace all of it.
    std::function<void(json&)> change;
    // There is no such expectation for the edit: its outcome is held to the tree decoder's and
    // nothing else.
    bool ok;
  } cases[] = {
      {"ids as numbers",
       [](json& m) {
         // A signed and an unsigned number differ in the tree built here, but both are written as
         // bare digits, and the parser reads digits without a minus sign back as unsigned. What is
         // tested is therefore an id without quotes.
         m["id"] = 5;
         m["channel_id"] = 6u;
       },
       true},
      {"an id beyond the signed range", [](json& m) { m["id"] = 18446744073709551615ull; }, true},
      {"a negative id", [](json& m) { m["id"] = -5; }, false},
      {"a fractional id", [](json& m) { m["id"] = 5.5; }, false},
      {"a whole id written as a float", [](json& m) { m["id"] = 5.0; }, false},
      {"an id that does not fit", [](json& m) { m["id"] = "18446744073709551616"; }, false},
      {"an id that is not a number", [](json& m) { m["channel_id"] = "12a"; }, false},
      {"an id with leading zeros", [](json& m) { m["id"] = "007"; }, true},
      {"an id of 19 nines", [](json& m) { m["id"] = "9999999999999999999"; }, true},
      {"the largest id", [](json& m) { m["id"] = "18446744073709551615"; }, true},
      {"an id with more than 20 digits, most of them zeros",
       [](json& m) { m["id"] = "000000000000000000000042"; }, true},
      {"an id of eight digits", [](json& m) { m["id"] = "12345678"; }, true},
      {"an id of eight zeros", [](json& m) { m["id"] = "00000000"; }, true},
      {"an id with a colon among its last eight digits",
       [](json& m) { m["id"] = "1199999999999999:99"; }, false},
      {"an id with a slash among eight digits", [](json& m) { m["id"] = "12/45678"; }, false},
      {"an id ending in a letter beyond ASCII", [](json& m) { m["id"] = "1234567\u00e9"; }, false},
      {"an id with a sign", [](json& m) { m["id"] = "+7"; }, false},
      {"an id with a space", [](json& m) { m["id"] = "7 "; }, false},
      {"an empty id", [](json& m) { m["id"] = ""; }, false},
      {"a member one letter off a read name",
       [](json& m) {
         // Both names are as long as the real "guild_id" and "author" and differ in the last
         // letter, so a comparison of length and leading bytes alone would confuse them. They sort
         // right after the real ones, and as the last of a repeated member counts, a mix-up would
         // replace good values with "x" and 1 and turn the expected success into a refusal.
         m["guild_ie"] = "x";
         m["authos"] = 1;
       },
       true},
      {"an id of the wrong type", [](json& m) { m["guild_id"] = json::array(); }, false},
      {"a null guild", [](json& m) { m["guild_id"] = nullptr; }, true},
      {"no id", [](json& m) { m.erase("id"); }, false},
      {"a null id", [](json& m) { m["id"] = nullptr; }, false},
      {"no author", [](json& m) { m.erase("author"); }, false},
      {"a null author", [](json& m) { m["author"] = nullptr; }, false},
      {"an author that is not an object", [](json& m) { m["author"] = "x"; }, false},
      {"an author without an id", [](json& m) { m["author"].erase("id"); }, false},
      {"a user name of the wrong type", [](json& m) { m["author"]["username"] = 3; }, false},
      {"a bot flag of the wrong type", [](json& m) { m["author"]["bot"] = "yes"; }, false},
      {"a bot", [](json& m) { m["author"]["bot"] = true; }, true},
      {"a null global name", [](json& m) { m["author"]["global_name"] = nullptr; }, true},
      {"content of the wrong type", [](json& m) { m["content"] = 1; }, false},
      {"null content", [](json& m) { m["content"] = nullptr; }, true},
      {"content with escapes and a NUL",
       [](json& m) {
         // The array is kept so that sizeof sees the whole literal, including the part after the
         // NUL. Building the string from a plain pointer would stop at "a".
         static const char kText[] = "a\0b \"q\" \\ \u00e9 \U0001F600";
         m["content"] = std::string(kText, sizeof(kText) - 1);
       },
       true},
      {"a timestamp of the wrong type", [](json& m) { m["timestamp"] = false; }, false},
      {"no timestamp", [](json& m) { m.erase("timestamp"); }, true},
      {"an edit time of the wrong type", [](json& m) { m["edited_timestamp"] = 5; }, true},
      {"a member that is not an object", [](json& m) { m["member"] = 1; }, false},
      {"a member with a user",
       [](json& m) {
         // A user with nothing but an id is enough here, whereas the author case above shows that
         // a missing id is refused.
         m["member"]["user"] = {{"id", "9"}};
       },
       true},
      {"a member with a bad user",
       [](json& m) {
         // A boolean is neither text nor a number, so it cannot pass as an id, and the refusal of
         // this inner user refuses the whole message.
         m["member"]["user"] = {{"id", true}};
       },
       false},
      {"a nick of the wrong type", [](json& m) { m["member"]["nick"] = 1; }, false},
      {"roles that are not all ids",
       [](json& m) {
         // Unlike a bad author id, entries that are not ids do not refuse the message. Which
         // entries survive is settled by comparing the two role lists in expect_same_message, so
         // strings, numbers, a null, a negative and an object are mixed, with a good id at both
         // ends.
         m["member"]["roles"] = {"1", 2, "x", nullptr, -3, {{"a", 1}}, "4"};
       },
       true},
      {"roles that are not an array", [](json& m) { m["member"]["roles"] = "1"; }, true},
      {"a reference that is not an object", [](json& m) { m["message_reference"] = 1; }, false},
      {"a reference with a bad id",
       [](json& m) {
         // An object of the right shape with one unreadable id is refused just as the non-object
         // in the case before.
         m["message_reference"] = {{"message_id", "x"}};
       },
       false},
      {"a referenced message that is not an object",
       [](json& m) { m["referenced_message"] = "gone"; }, true},
      {"a referenced message with a bad author",
       [](json& m) {
         // The referenced message gets mixed treatment: one that is no object at all is let
         // through, as the case above shows, but once it is an object its author is checked like
         // the message's own.
         m["referenced_message"] = {{"id", "1"}, {"author", {{"id", "x"}}}};
       },
       false},
      {"a referenced message with a bad id",
       [](json& m) {
         // The fraction stands alone here without an author, so the refusal can come from nothing
         // but the id.
         m["referenced_message"] = {{"id", 1.5}};
       },
       false},
      // Several bad fields: the refusal names the one the tree decoder
      // checks first, wherever it stands in the text.
      {"a bad content and a bad id",
       [](json& m) {
         // In the sorted text "content" stands before "id". A decoder that refused at the first
         // bad field it meets would always name the content, so agreement on the words means the
         // order of the checks decides and not the position in the text.
         m["content"] = 1;
         m["id"] = "x";
       },
       false},
      {"a bad member and a bad author",
       [](json& m) {
         // Here the text has the author before the member, and the fault in the author lies one
         // object deeper.
         m["member"] = 1;
         m["author"]["id"] = "x";
       },
       false},
      {"a bad timestamp and no channel",
       [](json& m) {
         // An absent field has no place in the text. That it is missing is known only once the
         // object has been read to its end, by which time the bad timestamp has been seen as well.
         m["timestamp"] = 1;
         m.erase("channel_id");
       },
       false},
      // An edit may carry only what changed.
      {"an edit of the content alone",
       [](json& m) {
         // The assignment drops the base message entirely. As a new message this is refused for
         // want of an author, hence false; as an edit it is simply compared with the tree
         // decoder's result.
         m = {{"id", "1"},
              {"channel_id", "300"},
              {"content", "new"},
              {"edited_timestamp", "2024-05-01T10:00:09.000000+00:00"}};
       },
       false},
      {"an edit with a bad edit time and a bad member",
       [](json& m) {
         // The bad edit time alone does not refuse a new message, as an earlier case shows, so the
         // false below is due to the member.
         m["edited_timestamp"] = 5;
         m["member"] = 1;
       },
       false},
  };
  // Shared on purpose by good and bad cases: a refusal must leave nothing behind that spoils the
  // next read.
  FastDecoder fast;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json m = gateway_test_message();
    c.change(m);
    EXPECT_EQ(both_ways(fast, "MESSAGE_CREATE", m.dump()), c.ok);
    // The answer is dropped because the table makes no claim about edits; both_ways still fails
    // the test when the two decoders differ.
    both_ways(fast, "MESSAGE_UPDATE", m.dump());
  }
  // Not an object at all.
  for (const char* name : kNames) {
    // These are all valid JSON, so read_data has to accept them, and both_ways counts a refusal
    // there as a failure. The refusal belongs one step later, when message() or message_update()
    // finds no object.
    for (const char* text : {"[]", "1", "\"m\"", "null"}) {
      SCOPED_TRACE(text);
      EXPECT_FALSE(both_ways(fast, name, text));
    }
  }
}

TEST(FastEvents, DuplicateMembersKeepTheLastAsTheTreeDoes) {
  FastDecoder fast;
  // The text is written by hand because a json object holds one value per name and could not
  // produce the repeats. They are placed at the top level and inside the author, and one of them
  // turns a value into null.
  const std::string text = R"({"id":"1","channel_id":"2","author":{"id":"3","id":"4"},)"
                           R"("content":"first","content":"second","id":"5",)"
                           R"("guild_id":"6","guild_id":null,"timestamp":"t"})";
  for (const char* name : kNames) EXPECT_TRUE(both_ways(fast, name, text));
  // Read once more to check the actual values, since both_ways shows that the decoders agree but
  // not what they agree on.
  ASSERT_TRUE(fast.read_data(text, text.size()));
  auto r = fast.message();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->id, 5u);
  EXPECT_EQ(r->author.id, 4u);
  EXPECT_EQ(r->content, "second");
  // The later null has to undo the earlier "6". A decoder that merely skipped nulls would still
  // hold the 6.
  EXPECT_FALSE(r->guild_id);
}

// For example, nested(3) gives "[[[]]]": the argument is the number of levels, and the innermost
// array is empty.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The whole text is checked as the strict reader checks it, also where the
// decoders read nothing; what the decoder does not read is refused, so that
// callers take the tree's way with it.
TEST(FastEvents, OnlyTextTheStrictReaderTakesIsRead) {
  // The dump is compact and begins with its brace, which `with` relies on: it cuts off that one
  // character and puts a new brace and the extra member in front, giving for instance
  // {"tts":tru,"author":...}.
  const std::string message = gateway_test_message().dump();
  // A message with `member` (a member the decoders skip) added first.
  auto with = [&](const std::string& member) { return "{" + member + "," + message.substr(1); };
  struct Case {
    const char* name;
    std::string text;
    bool read;          // by itself
    // The flags differ for nesting at the limit. With a limit of 64, the message object is level 1
    // and the 63 arrays in it reach level 64, which is read; the payload's own object around it
    // makes 65, which is refused.
    bool payload_read;  // as the data of a payload, one level deeper
  } cases[] = {
      {"a message", message, true, true},
      {"a bad literal where nothing is read", with(R"("tts":tru)"), false, false},
      {"a bad number where nothing is read", with(R"("flags":01)"), false, false},
      {"a missing comma where nothing is read", with(R"("embeds":[1 2])"), false, false},
      {"a trailing comma where nothing is read", with(R"("embeds":[1,])"), false, false},
      {"a lone surrogate", with(R"("nonce":"\ud800")"), false, false},
      {"a control character in a string", with("\"nonce\":\"a\x01\""), false, false},
      {"bytes that are not UTF-8", with("\"nonce\":\"\xff\""), false, false},
      {"text after the value", message + " x", false, false},
      {"two values", message + message, false, false},
      {"nothing", "", false, false},
      {"nesting at the limit", with(R"("embeds":)" + nested(kMaxOutsideJsonDepth - 1)), true,
       false},
      {"nesting one beyond the limit", with(R"("embeds":)" + nested(kMaxOutsideJsonDepth)), false,
       false},
      {"nesting far beyond the limit", with(R"("embeds":)" + nested(100000)), false, false},
      // The strict reader takes these; the decoder leaves them to it.
      {"a number beyond 64 bits", with(R"("nonce":123456789012345678901234567890)"), false, false},
      {"a byte order mark", "\xef\xbb\xbf" + message, false, false},
  };
  FastDecoder fast;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = fast.read_data(c.text, c.text.size());
    EXPECT_EQ(read.ok(), c.read) << (read ? "" : read.error().text);
    // Whatever the decoder reads, the strict reader reads too.
    if (read) {
      // The check runs in one direction. The strict reader may take text the decoder refuses, as
      // the last two cases show, but text the decoder takes and the strict reader refuses would
      // make the outcome depend on the way chosen.
      EXPECT_TRUE(parse_outside_json(c.text));
    }
    // A whole payload is read in the same way.
    const std::string payload = R"({"op":0,"t":"MESSAGE_CREATE","s":1,"d":)" + c.text + "}";
    // The case text is pasted in unchanged, so broken text breaks the payload too, and the empty
    // case leaves "d" without a value.
    auto head = fast.read_payload(payload, payload.size());
    EXPECT_EQ(head.ok(), c.payload_read) << (head ? "" : head.error().text);
    if (head) {
      EXPECT_TRUE(parse_outside_json(payload));
    }
  }
  // The envelope counts as a level.
  const std::string deep = R"({"op":0,"d":)" + nested(kMaxOutsideJsonDepth - 1) + "}";
  // One level for the envelope and 63 arrays make exactly 64.
  EXPECT_TRUE(fast.read_payload(deep, deep.size()));
  EXPECT_TRUE(parse_outside_json(deep));
  const std::string deeper = R"({"op":0,"d":)" + nested(kMaxOutsideJsonDepth) + "}";
  auto refused = fast.read_payload(deeper, deeper.size());
  // One array more than before makes 65 levels. The assertion must stop the test here, as the next
  // line reads the error.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "nesting deeper than 64 levels");
  EXPECT_FALSE(parse_outside_json(deeper));
}

TEST(FastEvents, PayloadEnvelopesAsTheReadLoopChecksThem) {
  FastDecoder fast;
  const std::string d = captured_message(false).dump();
  struct Case {
    std::string text;
    // Empty when "op" cannot be used as an int: a string, or 4294967296, which is 2 to the power
    // of 32 and would turn into 0, the op of a dispatch, if it were cut to 32 bits.
    std::optional<int> op;
    std::optional<std::int64_t> seq;
    // Tells an unusable "s" from one that is not there: both leave seq empty, but a null or
    // missing "s" is not bad. A fraction, a negative and 9223372036854775808, one more than a
    // signed 64-bit number holds, are.
    bool bad_seq;
    std::optional<std::string> name;
    bool message;  // "d" decodes as the captured message
  } cases[] = {
      {R"({"t":"MESSAGE_CREATE","s":7,"op":0,"d":)" + d + "}", 0, 7, false, "MESSAGE_CREATE", true},
      {R"({"d":)" + d + R"(,"op":0,"s":8,"t":"MESSAGE_CREATE"})", 0, 8, false, "MESSAGE_CREATE",
       true},
      {R"({"op":11})", 11, std::nullopt, false, std::nullopt, false},
      {R"({"op":0,"s":null,"t":"RESUMED","d":null})", 0, std::nullopt, false, "RESUMED", false},
      {R"({"op":"0","s":1.5,"t":5,"d":[1]})", std::nullopt, std::nullopt, true, std::nullopt,
       false},
      {R"({"op":4294967296,"s":-1,"t":null})", std::nullopt, std::nullopt, true, std::nullopt,
       false},
      {R"({"op":0,"s":9223372036854775808,"t":"M\u0045SSAGE_CREATE"})", 0, std::nullopt, true,
       "MESSAGE_CREATE", false},
      // The last of a repeated member counts, as in the tree.
      {R"({"op":1,"op":0,"s":"x","s":3,"t":"A","t":"B","d":{},"d":)" + d + "}", 0, 3, false, "B",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    auto h = fast.read_payload(c.text, c.text.size());
    ASSERT_TRUE(h) << h.error().text;
    EXPECT_EQ(h->op, c.op);
    EXPECT_EQ(h->seq, c.seq);
    EXPECT_EQ(h->bad_seq, c.bad_seq);
    ASSERT_EQ(h->name.has_value(), c.name.has_value());
    if (c.name) {
      EXPECT_EQ(std::string(*h->name), *c.name);
    }
    // message() decodes the "d" of the payload read last. The first two cases leave a good message
    // behind and the third has no "d", so a decoder that kept the old data would wrongly succeed
    // there.
    auto m = fast.message();
    EXPECT_EQ(m.ok(), c.message) << (m ? "" : m.error().text);
    if (!c.message) {
      EXPECT_EQ(m.error().text, "bad message: message is not an object");
    }
  }
  // Two of these are valid JSON but not objects. read_payload refuses them itself, whereas
  // read_data takes such values and leaves the refusal to the decoding step.
  for (const std::string text : {"[1]", "{\"op\":", "1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(fast.read_payload(text, text.size()));
  }
}

// A handler that does not read the JSON of messages.
class TypedOnly : public EventHandler {
 public:
  void on_message(const Message& m) override { messages.push_back(m); }
  void on_message_update(const MessageUpdate& u) override { updates.push_back(u); }
  void on_dispatch(std::string_view name, const json&) override { dispatches.emplace_back(name); }
  void on_warning(std::string_view text) override { warnings.emplace_back(text); }
  // Answers alike for all names, so the dispatcher's own choice of events is what the takes_text
  // checks below see.
  bool wants_dispatch_json(std::string_view name) const override { return !typed_only; }
  // Set to false, the same handler asks for the JSON and is served through the tree, which lets
  // one test body run both ways.
  bool typed_only = true;
  std::vector<Message> messages;
  std::vector<MessageUpdate> updates;
  std::vector<std::string> dispatches;
  std::vector<std::string> warnings;
};

TEST(FastEvents, DispatchFromTextKeepsTheCacheAndTheHandlerAsBefore) {
  const std::string text = captured_message(false).dump();
  struct Case {
    const char* name;
    bool typed_only;
  } cases[] = {{"straight from the text", true}, {"through the JSON tree", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cache and handler are new in each round, so the counts and the cached nick of the first
    // cannot satisfy the checks of the second.
    auto cache = std::make_shared<Cache>();
    auto h = std::make_shared<TypedOnly>();
    h->typed_only = c.typed_only;
    EventDispatcher d(cache, h);
    EXPECT_EQ(d.takes_text("MESSAGE_CREATE"), c.typed_only);
    EXPECT_EQ(d.takes_text("MESSAGE_UPDATE"), c.typed_only);
    // Not wanting the JSON is not enough: an event that is not one of the two message events keeps
    // to the tree.
    EXPECT_FALSE(d.takes_text("GUILD_CREATE"));
    Guild g;
    g.id = 1000000000000000001ull;
    // The guild is put in the cache first, under the id the message names, because the member is
    // looked up in that guild afterwards.
    cache->on_guild_create(g);
    d.dispatch_text("MESSAGE_CREATE", text, text.size());
    ASSERT_EQ(h->messages.size(), 1u);
    EXPECT_EQ(h->messages[0].content, captured_message(false)["content"]);
    // The typed message carries its JSON when it came through the tree and a null when it came
    // from the text, which shows that the intended way was really taken.
    EXPECT_EQ(h->messages[0].raw.is_null(), c.typed_only);
    // The handler that reads the JSON gets it as before.
    EXPECT_EQ(h->dispatches.size(), c.typed_only ? 0u : 1u);
    auto member = cache->member(g.id, 1000000000000000001ull);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->nick, "닉네임");
    // The member object in the message has no user of its own, so the name found in the cache must
    // come from the message's author.
    ASSERT_TRUE(member->user);
    EXPECT_EQ(member->user->username, "user1");
    // An edit updates the cached member as a new message does.
    json edit = captured_message(false);
    edit["member"]["nick"] = "새 닉네임";
    edit["edited_timestamp"] = "2024-05-01T10:00:09.000000+00:00";
    const std::string edit_text = edit.dump();
    d.dispatch_text("MESSAGE_UPDATE", edit_text, edit_text.size());
    ASSERT_EQ(h->updates.size(), 1u);
    ASSERT_TRUE(h->updates[0].message);
    EXPECT_EQ(h->updates[0].edited_timestamp, "2024-05-01T10:00:09.000000+00:00");
    EXPECT_EQ(cache->member(g.id, 1000000000000000001ull)->nick, "새 닉네임");
    // Refusals are warnings in the same words, whichever way.
    d.dispatch_text("MESSAGE_CREATE", R"({"id":"x"})", 10);
    // The 10 is the exact length of each of these three texts, so the decoder is told of no room
    // behind them.
    d.dispatch_text("MESSAGE_UPDATE", R"({"id":"1"})", 10);
    d.dispatch_text("MESSAGE_CREATE", R"({"id":tru})", 10);
    // The first text lacks a channel and an author as well, yet the id is what the warning names.
    // The third fails before any field is looked at and so gets a wording without one.
    EXPECT_EQ(h->warnings, (std::vector<std::string>{
                               "skipped MESSAGE_CREATE: bad message: id: not a snowflake",
                               "skipped MESSAGE_UPDATE: bad message update: channel_id: missing",
                               "skipped MESSAGE_CREATE: data is not valid JSON"}));
    // Other events take the tree path whatever the handler wants.
    d.dispatch_text("TYPING_START", R"({"channel_id":"1"})", 18);
    // Through the tree the count is the new message, the edit, the two refused messages that were
    // still valid JSON, and TYPING_START, which makes 5. The text that is not JSON adds none. From
    // the text, TYPING_START alone is counted.
    EXPECT_EQ(h->dispatches.size(), c.typed_only ? 1u : 5u);
  }
}

// A handler that throws is reported as before.
TEST(FastEvents, AHandlerThatThrowsIsAWarning) {
  class Throwing : public TypedOnly {
   public:
    // typed_only keeps its default of true, so the exception is thrown on the way straight from
    // the text.
    void on_message(const Message&) override { throw std::runtime_error("boom"); }
  };
  auto h = std::make_shared<Throwing>();
  EventDispatcher d(std::make_shared<Cache>(), h);
  const std::string text = gateway_test_message().dump();
  d.dispatch_text("MESSAGE_CREATE", text, text.size());
  // The exception must not leave dispatch_text, or the test would end there. Its text is put
  // behind the event's name, and nothing else is reported.
  EXPECT_EQ(h->warnings, std::vector<std::string>{"handler failed on MESSAGE_CREATE: boom"});
}

}  // namespace
}  // namespace discord_client
