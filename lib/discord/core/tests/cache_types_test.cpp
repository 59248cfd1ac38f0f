/*
 * Checks how JSON becomes typed values, how the cache folds guild, voice and member events into
 * its state, and how the dispatcher behaves towards its handler. The decoder tests look at whether
 * a result holds a value and, where a field is at fault, search the error text for that field's
 * name. The cache tests call the on_ methods directly, in the order the events would arrive, and
 * read the outcome back through the lookups. The dispatcher tests start from an event name with
 * its JSON and end in a handler that counts its calls.
 */
#include <gtest/gtest.h>

#include "discord_client/cache.hpp"
#include "discord_client/events.hpp"
#include "discord_client/types.hpp"

namespace discord_client {
namespace {

using nlohmann::json;

// The accepted values are the two ends of an unsigned 64-bit number. 18446744073709551616 is one
// past the top and must fail rather than wrap to 0, and signs, spaces and trailing letters make
// the whole text invalid.
TEST(Snowflake, ParsesDecimalTextThatFits) {
  EXPECT_EQ(parse_snowflake("0"), Snowflake{0});
  EXPECT_EQ(parse_snowflake("18446744073709551615"), Snowflake{18446744073709551615ull});
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "18446744073709551616", "12a", "0x10"})
    EXPECT_FALSE(parse_snowflake(bad).has_value()) << bad;
}

// An empty field text marks a payload that must decode; otherwise the error has to contain the
// text.
TEST(Types, DecodersNameTheBadField) {
  struct Case {
    json j;
    const char* field;
  } cases[] = {
      {{{"username", "x"}}, "id: missing"},
      {{{"id", 5}, {"username", "x"}}, ""},  // numbers are tolerated
      {{{"id", "5"}, {"username", 3}}, "username: not a string"},
      {{{"id", "5"}, {"bot", "yes"}}, "bot: not a boolean"},
  };
  for (const auto& c : cases) {
    auto r = parse_user(c.j);
    if (std::string(c.field).empty()) {
      EXPECT_TRUE(r) << c.j.dump();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only on
      // failure.
      ASSERT_FALSE(r) << c.j.dump();
      EXPECT_NE(r.error().text.find(c.field), std::string::npos) << r.error().text;
    }
  }
  EXPECT_FALSE(parse_message(json::array()));
  EXPECT_FALSE(parse_voice_state({{"channel_id", "1"}}));
}

// Small numbers (channel and interaction types, positions) are whole and
// within int; nothing is wrapped into another value.
TEST(Types, NumbersOutOfRangeAreBadFields) {
  // Cut to 32 bits, 4294967298 (2^32 + 2) would become 2, a valid type, and -2147483649 would
  // become 2147483647. 2.0 is refused although its value is whole, since it is a floating-point
  // JSON number.
  const std::vector<std::pair<json, bool>> cases = {
      {2, true},
      {-1, true},
      {2147483647, true},
      {4294967298ull, false},
      {-2147483649ll, false},
      {2.0, false},
      {"2", false},
  };
  for (const auto& [type, ok] : cases) {
    auto c = parse_channel({{"id", "1"}, {"type", type}, {"position", 0}});
    EXPECT_EQ(static_cast<bool>(c), ok) << type.dump();
    if (c) {
      EXPECT_EQ(c->type, type.get<int>());
    } else {
      EXPECT_NE(c.error().text.find("type"), std::string::npos) << c.error().text;
    }
  }
}

// Each step takes away the preferred name: first the member is left out, then the global name is
// reset, until only the user name remains.
TEST(Types, DisplayNamePrefersNickThenGlobalNameThenUserName) {
  User u{1, "user", "0", std::string("Global"), false};
  Member m;
  m.nick = "Nick";
  EXPECT_EQ(display_name(u, &m), "Nick");
  EXPECT_EQ(display_name(u, nullptr), "Global");
  u.global_name.reset();
  EXPECT_EQ(display_name(u), "user");
}

VoiceState vs(Snowflake guild, Snowflake user, std::optional<Snowflake> channel) {
  VoiceState v;
  v.guild_id = guild;
  v.user_id = user;
  v.channel_id = channel;
  return v;
}

TEST(Cache, VoiceStatesKeepFirstAppearanceOrderAndReturnTheOldState) {
  Cache cache;
  Guild g;
  g.id = 1;
  // The ids start 30, 10 so that order of appearance cannot be mistaken for order by id.
  g.voice_states = {vs(1, 30, 5), vs(1, 10, 5)};
  cache.on_guild_create(g);
  EXPECT_FALSE(cache.on_voice_state(vs(1, 20, 6)).has_value());
  auto old = cache.on_voice_state(vs(1, 30, 6));  // moves, keeps its place
  ASSERT_TRUE(old);
  EXPECT_EQ(old->channel_id.value_or(0), 5u);
  auto states = cache.voice_states(1);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].user_id, 30u);
  EXPECT_EQ(states[1].user_id, 10u);
  EXPECT_EQ(states[2].user_id, 20u);
  old = cache.on_voice_state(vs(1, 10, std::nullopt));  // leaves
  ASSERT_TRUE(old);
  EXPECT_EQ(cache.voice_states(1).size(), 2u);
  EXPECT_FALSE(cache.voice_state(1, 10).has_value());
  // A second GUILD_CREATE (after an outage) replaces the list but keeps the order.
  g.voice_states = {vs(1, 40, 5), vs(1, 20, 5), vs(1, 30, 5)};
  // 30 and 20 keep their relative places from before, and 40, which is new, goes last although the
  // payload lists it first. 10 left earlier and is not in the new list.
  cache.on_guild_create(g);
  states = cache.voice_states(1);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].user_id, 30u);
  EXPECT_EQ(states[1].user_id, 20u);
  EXPECT_EQ(states[2].user_id, 40u);
}

TEST(Cache, UnknownGuildAnswersNothingButKeepsUsers) {
  Cache cache;
  VoiceState v = vs(9, 3, 4);
  Member m;
  m.user = User{3, "three", "0", std::nullopt, true};
  v.member = m;
  // Guild 9 was never created, so its voice state and member are not kept, yet the user inside the
  // member is.
  EXPECT_FALSE(cache.on_voice_state(v).has_value());
  EXPECT_FALSE(cache.has_guild(9));
  EXPECT_TRUE(cache.voice_states(9).empty());
  EXPECT_FALSE(cache.member(9, 3).has_value());
  ASSERT_TRUE(cache.user(3).has_value());
  EXPECT_TRUE(cache.user(3)->bot);
}

TEST(Cache, MembersFollowUpdatesAndRemovals) {
  Cache cache;
  Guild g;
  g.id = 1;
  Member m;
  m.user = User{3, "three", "0", std::nullopt, false};
  m.nick = "Old";
  g.members = {m};
  cache.on_guild_create(g);
  EXPECT_EQ(cache.member(1, 3)->nick.value_or(""), "Old");
  m.nick = "New";
  cache.on_member_upsert(1, m);
  EXPECT_EQ(cache.member(1, 3)->nick.value_or(""), "New");
  cache.on_member_remove(1, 3);
  EXPECT_FALSE(cache.member(1, 3).has_value());
  // Removing the member ends the tie to the guild only; the user stays known.
  EXPECT_TRUE(cache.user(3).has_value());
  cache.on_guild_delete(1, false);
  EXPECT_FALSE(cache.has_guild(1));
}

class Count : public EventHandler {
 public:
  void on_message(const Message&) override { ++messages; }
  void on_warning(std::string_view) override { ++warnings; }
  void on_dispatch(std::string_view, const json&) override { ++dispatches; }
  int messages = 0, warnings = 0, dispatches = 0;
};

TEST(Dispatcher, HandlerExceptionsDoNotEscape) {
  // Only on_message is replaced, so the warning that stands in for the exception is still counted
  // by the base class.
  class Throws : public Count {
   public:
    void on_message(const Message&) override { throw std::runtime_error("boom"); }
  };
  auto h = std::make_shared<Throws>();
  EventDispatcher d(std::make_shared<Cache>(), h);
  d.dispatch("MESSAGE_CREATE", {{"id", "1"},
                                {"channel_id", "2"},
                                {"author", {{"id", "3"}, {"username", "u"}}},
                                {"content", "x"}});
  EXPECT_EQ(h->warnings, 1);
}

TEST(Dispatcher, UnknownEventsReachOnDispatchOnly) {
  auto h = std::make_shared<Count>();
  EventDispatcher d(std::make_shared<Cache>(), h);
  d.dispatch("TYPING_START", {{"channel_id", "1"}});
  EXPECT_EQ(h->dispatches, 1);
  EXPECT_EQ(h->messages, 0);
  EXPECT_EQ(h->warnings, 0);
}

}  // namespace
}  // namespace discord_client
