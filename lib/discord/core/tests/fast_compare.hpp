#pragma once

// The text decoder of the hot dispatches (fast_events.hpp) against the tree
// decoders of types.hpp on one payload: the same typed fields, or the same
// refusal word for word.

#include <gtest/gtest.h>

#include <string>

#include "discord_client/fast_events.hpp"
#include "discord_client/types.hpp"

namespace discord_client::testing {

inline void expect_same_user(const User& a, const User& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.username, b.username);
  EXPECT_EQ(a.discriminator, b.discriminator);
  EXPECT_EQ(a.global_name, b.global_name);
  EXPECT_EQ(a.bot, b.bot);
}

inline void expect_same_user(const std::optional<User>& a, const std::optional<User>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (a) expect_same_user(*a, *b);
}

inline void expect_same_message(const Message& fast, const Message& tree) {
  EXPECT_EQ(fast.id, tree.id);
  EXPECT_EQ(fast.channel_id, tree.channel_id);
  EXPECT_EQ(fast.guild_id, tree.guild_id);
  expect_same_user(fast.author, tree.author);
  ASSERT_EQ(fast.member.has_value(), tree.member.has_value());
  if (fast.member) {
    expect_same_user(fast.member->user, tree.member->user);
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
  expect_same_user(fast.referenced_author, tree.referenced_author);
  EXPECT_TRUE(fast.raw.is_null());
}

inline void expect_same_update(const MessageUpdate& fast, const MessageUpdate& tree) {
  EXPECT_EQ(fast.id, tree.id);
  EXPECT_EQ(fast.channel_id, tree.channel_id);
  EXPECT_EQ(fast.guild_id, tree.guild_id);
  EXPECT_EQ(fast.content, tree.content);
  expect_same_user(fast.author, tree.author);
  EXPECT_EQ(fast.edited_timestamp, tree.edited_timestamp);
  ASSERT_EQ(fast.message.has_value(), tree.message.has_value());
  if (fast.message) expect_same_message(*fast.message, *tree.message);
  EXPECT_TRUE(fast.raw.is_null());
}

template <class T, class Same>
void expect_same_outcome(const Result<T>& fast, const Result<T>& tree, Same&& same,
                         const std::string& text) {
  ASSERT_EQ(fast.ok(), tree.ok()) << text << "\n"
                                  << (fast ? "" : fast.error().text)
                                  << (tree ? "" : tree.error().text);
  if (fast) {
    same(*fast, *tree);
  } else {
    EXPECT_EQ(fast.error().text, tree.error().text) << text;
  }
}

// Decodes the data `text` of a MESSAGE_CREATE or MESSAGE_UPDATE (`name`)
// both ways and compares; answers whether the text decoder accepted it.
// Text the decoder does not read at all is a failure here.
inline bool both_ways(FastDecoder& fast, const std::string& name, const std::string& text) {
  const auto tree_data = nlohmann::json::parse(text);
  // No room past the end: the decoder copies.
  auto read = fast.read_data(text, text.size());
  EXPECT_TRUE(read) << text << "\n" << (read ? "" : read.error().text);
  if (!read) return false;
  if (name == "MESSAGE_CREATE") {
    auto quick = fast.message();
    expect_same_outcome(quick, parse_message(tree_data), expect_same_message, text);
    return quick.ok();
  }
  EXPECT_EQ(name, "MESSAGE_UPDATE");
  auto quick = fast.message_update();
  expect_same_outcome(quick, parse_message_update(tree_data), expect_same_update, text);
  return quick.ok();
}

// The same for the data as a tree, written compact and pretty-printed.
inline void expect_text_decoder_agrees(const std::string& name, const nlohmann::json& d) {
  FastDecoder fast;
  for (const std::string& text : {d.dump(), d.dump(2)}) both_ways(fast, name, text);
}

}  // namespace discord_client::testing
