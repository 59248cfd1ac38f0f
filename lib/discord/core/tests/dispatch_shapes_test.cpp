// The dispatch decoders on payloads in the shape Discord really sends them:
// every field of the documentation's tables, ours to read or not, with the
// nulls, the optional parts and the nesting as they come on the wire.

#include <gtest/gtest.h>

#include <mutex>

#include "discord_client/events.hpp"
#include "fast_compare.hpp"

namespace discord_client {
namespace {

using nlohmann::json;

// Keeps a copy of each event it is handed, in order of arrival, so that a test can look at the
// decoded values after the dispatch has returned. When an expected event is absent, the tests
// print the first recorded warning as the likely reason.
class Seen : public EventHandler {
 public:
  void on_ready(const Ready& r) override { ready.push_back(r); }
  void on_guild_create(const Guild& g) override { guilds.push_back(g); }
  void on_message(const Message& m) override { messages.push_back(m); }
  void on_message_update(const MessageUpdate& u) override { updates.push_back(u); }
  void on_message_delete(const MessageDelete& d) override { deletes.push_back(d); }
  void on_message_delete_bulk(const MessageDeleteBulk& d) override { bulk.push_back(d); }
  // Only the new state is recorded; the old one is not looked at by these tests.
  void on_voice_state_update(const std::optional<VoiceState>& old, const VoiceState& v) override {
    voice.push_back(v);
  }
  void on_voice_server_update(const VoiceServerUpdate& v) override { servers.push_back(v); }
  void on_interaction(const Interaction& i) override { interactions.push_back(i); }
  void on_warning(std::string_view text) override { warnings.emplace_back(text); }

  std::vector<Ready> ready;
  std::vector<Guild> guilds;
  std::vector<Message> messages;
  std::vector<MessageUpdate> updates;
  std::vector<MessageDelete> deletes;
  std::vector<MessageDeleteBulk> bulk;
  std::vector<VoiceState> voice;
  std::vector<VoiceServerUpdate> servers;
  std::vector<Interaction> interactions;
  std::vector<std::string> warnings;
};

// Builds a user without a "bot" key, so plain users also check that the key may be absent; the
// guild test adds it for the bot's own member. The global name is null unless given, which is
// different on the wire from a missing key.
json user_object(const std::string& id, const std::string& name,
                 const json& global_name = nullptr) {
  return {{"id", id},
          {"username", name},
          {"discriminator", "0"},
          {"global_name", global_name},
          {"avatar", "a_1269e74af4df7417b13759eae50c83dc"},
          {"avatar_decoration_data", nullptr},
          {"public_flags", 64},
          {"clan", nullptr}};
}

// Builds a member without a "user" key, the shape found inside a message, where the author stands
// beside it. Guild members, voice states and interactions need the user within the member, so
// those tests add it themselves. A null nick means that the member has none.
json member_object(const json& nick) {
  return {{"roles", json::array({"1105000000000000001"})},
          {"premium_since", nullptr},
          {"pending", false},
          {"nick", nick},
          {"mute", false},
          {"joined_at", "2025-11-02T09:14:05.123000+00:00"},
          {"flags", 0},
          {"deaf", false},
          {"communication_disabled_until", nullptr},
          {"banner", nullptr},
          {"avatar", nullptr}};
}

// Author, channel and guild are fixed, so two calls with the same id describe two versions of one
// message. The edited timestamp is null for a new message and a text for an edited one.
json message_object(const std::string& id, const std::string& content,
                    const json& edited = nullptr) {
  return {{"type", 0},
          {"tts", false},
          {"timestamp", "2026-03-04T12:00:01.482000+00:00"},
          {"pinned", false},
          {"nonce", "1214000000000000000"},
          {"mentions", json::array()},
          {"mention_roles", json::array()},
          {"mention_everyone", false},
          {"member", member_object("민수")},
          {"id", id},
          {"flags", 0},
          {"embeds", json::array()},
          {"edited_timestamp", edited},
          {"content", content},
          {"components", json::array()},
          {"channel_type", 0},
          {"channel_id", "1105000000000000300"},
          {"author", user_object("1105000000000000007", "minsu", "Minsu")},
          {"attachments", json::array()},
          {"guild_id", "1105000000000000100"}};
}

// The parent is a parameter because a thread list sync picks the threads it replaces by their
// parent. The owner and the archive state are the same in every thread built here; a test that
// needs another value changes the returned object.
json thread_object(const std::string& id, const std::string& parent, const std::string& name) {
  return {{"id", id},
          {"guild_id", "1105000000000000100"},
          {"parent_id", parent},
          {"owner_id", "1105000000000000007"},
          {"type", 11},
          {"name", name},
          {"last_message_id", nullptr},
          {"thread_metadata",
           {{"archived", false},
            {"auto_archive_duration", 1440},
            {"archive_timestamp", "2026-03-04T12:00:00.000000+00:00"},
            {"locked", false},
            {"create_timestamp", "2026-03-04T12:00:00.000000+00:00"}}},
          {"message_count", 0},
          {"member_count", 1},
          {"rate_limit_per_user", 0},
          {"flags", 0},
          {"total_message_sent", 0},
          {"member_ids_preview", json::array({"1105000000000000007"})}};
}

// The test framework builds a new fixture object for each test, so every test starts with an empty
// cache and an empty record. A test that needs a guild or a thread has to dispatch it first.
class DispatchShapes : public ::testing::Test {
 protected:
  // Every hot dispatch here is decoded from its text too, with the same
  // outcome.
  void dispatch(const std::string& name, const json& d) {
    // Events outside the fast set have no text decoder to compare with and go through the
    // dispatcher alone.
    if (fast_decodable(name)) {
      // The trace lasts until the closing brace. A failure in the comparison carries this note,
      // while one from the dispatch below does not, which tells the two decoding paths apart.
      SCOPED_TRACE(name + " from its text");
      testing::expect_text_decoder_agrees(name, d);
    }
    // This is the call that fills the cache and the handler's record that the tests read
    // afterwards.
    dispatcher.dispatch(name, d);
  }
  std::shared_ptr<Cache> cache = std::make_shared<Cache>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // Declared last because members are initialised in order of declaration, and this one takes the
  // two pointers above. The test keeps its own share of both, so it can inspect them after a
  // dispatch.
  EventDispatcher dispatcher{cache, seen};
};

// READY comes first and names the guild only as an unavailable stub; GUILD_CREATE then brings its
// full contents. Many of the fields have no check here, and their job is to show that extra keys
// and nulls do not make the decoding fail.
TEST_F(DispatchShapes, ReadyAndGuildCreateWithThreads) {
  dispatch("READY",
           {{"v", 10},
            {"user_settings", json::object()},
            {"user",
             {{"verified", true},
              {"username", "halvik"},
              {"mfa_enabled", true},
              {"id", "1105000000000000001"},
              {"global_name", nullptr},
              {"flags", 0},
              {"email", nullptr},
              {"discriminator", "4821"},
              {"bot", true},
              {"avatar", nullptr}}},
            {"session_type", "normal"},
            {"session_id", "9a3f5e0cbb1d4f2e8c1a7b6d5e4f3a2b"},
            {"resume_gateway_url", "wss://gateway-us-east1-c.discord.gg"},
            {"relationships", json::array()},
            {"private_channels", json::array()},
            {"presences", json::array()},
            {"guilds", json::array({{{"unavailable", true}, {"id", "1105000000000000100"}}})},
            {"guild_join_requests", json::array()},
            {"geo_ordered_rtc_regions", json::array({"seoul", "japan", "hongkong"})},
            {"application", {{"id", "1105000000000000002"}, {"flags", 565248}}},
            {"_trace", json::array({"[\"gateway-prd-us-east1-c-7m2x\",{\"micros\":108062}]"})}});
  // Stops the test before ready[0] is read from an empty vector. The message tests for an empty
  // warning list first, since warnings[0] would otherwise be out of range when the event was lost
  // without a warning.
  ASSERT_EQ(seen->ready.size(), 1u) << (seen->warnings.empty() ? "" : seen->warnings[0]);
  EXPECT_EQ(seen->ready[0].session_id, "9a3f5e0cbb1d4f2e8c1a7b6d5e4f3a2b");
  // The application id sits in a nested object and arrives as decimal text, so this checks both
  // the nesting and the conversion to a number.
  EXPECT_EQ(seen->ready[0].application_id, 1105000000000000002u);
  EXPECT_EQ(seen->ready[0].guilds.size(), 1u);

  // The version, 1709550000000, does not fit in a 32-bit int. It must not spoil the channel, which
  // is looked up with its type below.
  json voice_channel = {{"version", 1709550000000},
                        {"user_limit", 0},
                        {"type", 2},
                        {"rtc_region", nullptr},
                        {"rate_limit_per_user", 0},
                        {"position", 0},
                        {"permission_overwrites", json::array()},
                        {"parent_id", "1105000000000000099"},
                        {"nsfw", false},
                        {"name", "일반"},
                        {"last_message_id", nullptr},
                        {"id", "1105000000000000200"},
                        {"flags", 0},
                        {"bitrate", 64000}};
  // Differs from the voice channel in having a null parent_id and a null topic, so both the filled
  // and the null form of a parent go through the decoder.
  json text_channel = {{"type", 0},
                       {"topic", nullptr},
                       {"rate_limit_per_user", 0},
                       {"position", 1},
                       {"permission_overwrites", json::array()},
                       {"parent_id", nullptr},
                       {"nsfw", false},
                       {"name", "채팅"},
                       {"last_message_id", "1105000000000009999"},
                       {"id", "1105000000000000300"},
                       {"flags", 0}};
  // The channels and the voice state in this object have no guild_id of their own; the enclosing
  // guild is the only place that says where they belong. The thread does repeat it, as its builder
  // always writes one.
  json guild = {
      {"id", "1105000000000000100"},
      {"name", "할빅 서버"},
      {"icon", nullptr},
      {"owner_id", "1105000000000000007"},
      {"joined_at", "2025-11-02T09:14:05.123000+00:00"},
      {"large", false},
      {"unavailable", false},
      {"member_count", 2},
      {"preferred_locale", "ko"},
      {"roles", json::array({{{"id", "1105000000000000100"},
                              {"name", "@everyone"},
                              {"permissions", "2248473465835073"},
                              {"position", 0},
                              {"color", 0},
                              {"hoist", false},
                              {"managed", false},
                              {"mentionable", false},
                              {"flags", 0}}})},
      {"emojis", json::array()},
      {"stickers", json::array()},
      {"features", json::array({"COMMUNITY"})},
      {"members", json::array({[] {
                                 // The lambda is called on the spot, which lets a member be built,
                                 // given its user and placed in the array within a single
                                 // initialiser.
                                 json m = member_object("민수");
                                 m["user"] = user_object("1105000000000000007", "minsu", "Minsu");
                                 return m;
                               }(),
                               [] {
                                 // The second member has a null nick and a user whose global name
                                 // is null too, the opposite of the first in both.
                                 json m = member_object(nullptr);
                                 m["user"] = user_object("1105000000000000001", "halvik");
                                 // Added to the nested user and not to the member, since "bot"
                                 // belongs to the user.
                                 m["user"]["bot"] = true;
                                 return m;
                               }()})},
      {"channels", json::array({voice_channel, text_channel})},
      {"threads",
       json::array({thread_object("1105000000000000400", "1105000000000000300", "질문")})},
      {"voice_states", json::array({{{"user_id", "1105000000000000007"},
                                     {"suppress", false},
                                     {"session_id", "d2c5a0e1f4b3"},
                                     {"self_video", false},
                                     {"self_mute", true},
                                     {"self_deaf", false},
                                     {"request_to_speak_timestamp", nullptr},
                                     {"mute", false},
                                     {"deaf", false},
                                     {"channel_id", "1105000000000000200"}}})},
      {"presences", json::array()},
      {"stage_instances", json::array()},
      {"guild_scheduled_events", json::array()},
      {"soundboard_sounds", json::array()}};
  dispatch("GUILD_CREATE", guild);
  ASSERT_EQ(seen->guilds.size(), 1u) << (seen->warnings.empty() ? "" : seen->warnings[0]);
  EXPECT_EQ(seen->guilds[0].name, "할빅 서버");
  // The lookup uses the id from the nested user; the member object has no id of its own.
  auto minsu = cache->member(1105000000000000100, 1105000000000000007);
  ASSERT_TRUE(minsu);
  EXPECT_EQ(minsu->nick.value_or(""), "민수");
  // The state is found under the guild whose list held it, although its own object names no guild.
  auto vs = cache->voice_states(1105000000000000100);
  ASSERT_EQ(vs.size(), 1u);
  // self_mute is the only flag set to true in the payload, so a decoder that read one of the other
  // flags in its place would fail here.
  EXPECT_TRUE(vs[0].self_mute);
  EXPECT_EQ(cache->channel(1105000000000000200)->type, 2);
  // A chat channel that is a thread is known, with its parent.
  auto thread = cache->channel(1105000000000000400);
  // Threads come in a list separate from the channels but are found by the same lookup. The check
  // must stop the test, because the lines below read through the result.
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->is_thread());
  EXPECT_EQ(thread->parent_id, 1105000000000000300u);
  EXPECT_EQ(thread->guild_id, 1105000000000000100u);
}

// No guild is created in this test, so it also shows that threads are cached for a guild that has
// not been announced. The steps share one cache and their order matters: each check depends on
// what the earlier dispatches left there.
TEST_F(DispatchShapes, ThreadLifecycle) {
  json create = thread_object("1105000000000000401", "1105000000000000300", "새 스레드");
  create["newly_created"] = true;
  // This "member" describes membership of the thread and has a join time and flags, but no roles,
  // nick or user as a guild member would. It must not keep the thread from being decoded.
  create["member"] = {{"user_id", "1105000000000000001"},
                      {"join_timestamp", "2026-03-04T12:00:00.000000+00:00"},
                      {"id", "1105000000000000401"},
                      {"flags", 1}};
  dispatch("THREAD_CREATE", create);
  ASSERT_TRUE(cache->channel(1105000000000000401));
  EXPECT_EQ(cache->channel(1105000000000000401)->name, "새 스레드");

  // Same id with a new name, so the cached entry must be replaced and not kept as first seen.
  json update = thread_object("1105000000000000401", "1105000000000000300", "이름 바뀜");
  // Archiving does not remove the thread: the check below still finds it in the cache, under its
  // new name.
  update["thread_metadata"]["archived"] = true;
  dispatch("THREAD_UPDATE", update);
  EXPECT_EQ(cache->channel(1105000000000000401)->name, "이름 바뀜");

  // A deletion carries only the ids and the type, without a name or metadata, so it has to be
  // handled without a complete thread object.
  dispatch("THREAD_DELETE", {{"type", 11},
                             {"parent_id", "1105000000000000300"},
                             {"id", "1105000000000000401"},
                             {"guild_id", "1105000000000000100"}});
  EXPECT_FALSE(cache->channel(1105000000000000401));

  // A sync of one parent's threads replaces those and leaves the others.
  dispatch("THREAD_CREATE", thread_object("1105000000000000402", "1105000000000000300", "a"));
  // This thread hangs under another parent, ...0301, and serves as the control for the sync that
  // follows.
  dispatch("THREAD_CREATE", thread_object("1105000000000000403", "1105000000000000301", "b"));
  // The sync covers parent ...0300 only and lists ...0404. The cached ...0402 has that parent but
  // is not in the list, so it goes; ...0404 is added; ...0403 belongs to ...0301 and stays.
  dispatch(
      "THREAD_LIST_SYNC",
      {{"guild_id", "1105000000000000100"},
       {"channel_ids", json::array({"1105000000000000300"})},
       {"threads", json::array({thread_object("1105000000000000404", "1105000000000000300", "c")})},
       {"members", json::array()}});
  EXPECT_FALSE(cache->channel(1105000000000000402));
  EXPECT_TRUE(cache->channel(1105000000000000403));
  EXPECT_TRUE(cache->channel(1105000000000000404));
  // Without channel_ids the whole guild's threads are synced.
  dispatch("THREAD_LIST_SYNC", {{"guild_id", "1105000000000000100"},
                                {"threads", json::array()},
                                {"members", json::array()}});
  // The empty thread list now applies to both parents, so ...0403, which outlived the first sync,
  // is dropped together with ...0404.
  EXPECT_FALSE(cache->channel(1105000000000000403));
  EXPECT_FALSE(cache->channel(1105000000000000404));
  // Covers all the dispatches above. A payload that was refused with a warning would show here
  // even if the cache happened to look right.
  EXPECT_TRUE(seen->warnings.empty());
}

// Follows one message from creation through an edit to its deletion, then a bulk deletion of two
// others. The edit changes both the text and the nick, so the test can tell a refreshed cache from
// a stale one.
TEST_F(DispatchShapes, MessagesCreatedUpdatedAndDeleted) {
  // An id and a name are enough for a guild to be accepted; the missing lists count as empty. The
  // guild is created first so that the member lookup further down has a known guild to search.
  dispatch("GUILD_CREATE", {{"id", "1105000000000000100"}, {"name", "할빅 서버"}});
  dispatch("MESSAGE_CREATE", message_object("1105000000000001000", "안녕 할빅"));
  ASSERT_EQ(seen->messages.size(), 1u) << (seen->warnings.empty() ? "" : seen->warnings[0]);
  EXPECT_EQ(seen->messages[0].content, "안녕 할빅");
  EXPECT_EQ(seen->messages[0].author.global_name.value_or(""), "Minsu");
  // The member in a message has no user, and its nick must be decoded all the same.
  EXPECT_EQ(seen->messages[0].member->nick.value_or(""), "민수");

  // MESSAGE_UPDATE is the whole message again, decoded as a message.
  json edited =
      message_object("1105000000000001000", "안녕 할빅!", "2026-03-04T12:00:09.101000+00:00");
  // Without a new nick the cache check at the end would pass on the value that MESSAGE_CREATE had
  // already stored.
  edited["member"] = member_object("민수 (편집)");
  dispatch("MESSAGE_UPDATE", edited);
  ASSERT_EQ(seen->updates.size(), 1u) << (seen->warnings.empty() ? "" : seen->warnings[0]);
  // The reference points into the handler's vector and stays valid only as long as no further
  // update is recorded; the later dispatches in this test are deletions.
  const MessageUpdate& u = seen->updates[0];
  // The update holds the whole message as an optional, and has its own optional content and edited
  // timestamp besides. The checks below require both views to agree on the text.
  ASSERT_TRUE(u.message);
  EXPECT_EQ(u.message->content, "안녕 할빅!");
  EXPECT_EQ(u.message->member->nick.value_or(""), "민수 (편집)");
  EXPECT_EQ(u.content.value_or(""), "안녕 할빅!");
  // The timestamp is kept as the text that was sent, with its microseconds and offset, and is not
  // converted.
  EXPECT_EQ(u.edited_timestamp.value_or(""), "2026-03-04T12:00:09.101000+00:00");
  // ...and it keeps the cache current as MESSAGE_CREATE does.
  auto cached = cache->member(1105000000000000100, 1105000000000000007);
  // The member is stored under the id of the message's author, since the member object itself
  // names no user.
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->nick.value_or(""), "민수 (편집)");

  // Deletions carry ids only, so a handler that wants the text of a deleted message cannot get it
  // from this payload.
  dispatch("MESSAGE_DELETE", {{"id", "1105000000000001000"},
                              {"channel_id", "1105000000000000300"},
                              {"guild_id", "1105000000000000100"}});
  dispatch("MESSAGE_DELETE_BULK",
           {{"ids", json::array({"1105000000000001001", "1105000000000001002"})},
            {"channel_id", "1105000000000000300"},
            {"guild_id", "1105000000000000100"}});
  ASSERT_EQ(seen->deletes.size(), 1u);
  ASSERT_EQ(seen->bulk.size(), 1u);
  // One bulk event delivers both ids together; it is not split into single deletions.
  EXPECT_EQ(seen->bulk[0].ids.size(), 2u);
}

// The guild is not created here, so the test is about what reaches the handler and not about the
// cache. The update must be delivered even though the cache does not know the guild.
TEST_F(DispatchShapes, VoiceStateAndServerUpdates) {
  json member = member_object("민수");
  member["user"] = user_object("1105000000000000007", "minsu", "Minsu");
  dispatch("VOICE_STATE_UPDATE", {{"member", member},
                                  {"user_id", "1105000000000000007"},
                                  {"suppress", false},
                                  {"session_id", "90e1f7a0c1b2"},
                                  {"self_video", false},
                                  {"self_mute", false},
                                  {"self_deaf", true},
                                  {"request_to_speak_timestamp", nullptr},
                                  {"mute", false},
                                  {"guild_id", "1105000000000000100"},
                                  {"deaf", false},
                                  {"channel_id", "1105000000000000200"}});
  ASSERT_EQ(seen->voice.size(), 1u) << (seen->warnings.empty() ? "" : seen->warnings[0]);
  // Of the flags in the payload only self_deaf is true, the counterpart of the guild test, where
  // only self_mute is. Between them a mix-up of the two would be noticed.
  EXPECT_TRUE(seen->voice[0].self_deaf);
  EXPECT_EQ(seen->voice[0].channel_id, 1105000000000000200u);

  dispatch("VOICE_SERVER_UPDATE", {{"token", "b1a2c3d4e5f60718"},
                                   {"guild_id", "1105000000000000100"},
                                   {"endpoint", "c-icn03-1a2b3c4d.discord.media:443"}});
  // The same event with a null endpoint must still be delivered, with the endpoint left empty, and
  // not be refused as a bad field.
  dispatch(
      "VOICE_SERVER_UPDATE",
      {{"token", "b1a2c3d4e5f60719"}, {"guild_id", "1105000000000000100"}, {"endpoint", nullptr}});
  ASSERT_EQ(seen->servers.size(), 2u);
  // The port remains part of the endpoint text; whoever connects has to deal with "host:port".
  EXPECT_EQ(seen->servers[0].endpoint.value_or(""), "c-icn03-1a2b3c4d.discord.media:443");
  EXPECT_FALSE(seen->servers[1].endpoint);
}

// Decodes a command used in a guild, where the user is nested in the member and there is no "user"
// at the top level. The nested guild and channel objects are cut down to a few keys and must not
// disturb the rest.
TEST_F(DispatchShapes, SlashCommandInteraction) {
  json member = member_object(nullptr);
  member["user"] = user_object("1105000000000000007", "minsu", "Minsu");
  // Only the member of an interaction gets this key here. It is a number written as text, like the
  // ids and the role permissions.
  member["permissions"] = "2248473465835073";
  dispatch(
      "INTERACTION_CREATE",
      {{"version", 1},
       {"type", 2},
       {"token", "aW50ZXJhY3Rpb246MTEwNTAwMDAwMDAwMDAwNTAwMA"},
       {"member", member},
       {"locale", "ko"},
       {"id", "1105000000000005000"},
       {"guild_locale", "ko"},
       {"guild_id", "1105000000000000100"},
       {"guild", {{"locale", "ko"}, {"id", "1105000000000000100"}, {"features", json::array()}}},
       {"entitlements", json::array()},
       {"entitlement_sku_ids", json::array()},
       {"context", 0},
       {"channel_id", "1105000000000000300"},
       {"channel", {{"type", 0}, {"name", "채팅"}, {"id", "1105000000000000300"}}},
       {"authorizing_integration_owners", {{"0", "1105000000000000100"}}},
       {"app_permissions", "2248473465835073"},
       {"application_id", "1105000000000000002"},
       {"attachment_size_limit", 10485760},
       {"data",
        {{"type", 1},
         {"options", json::array({{{"value", "오늘 날씨"}, {"type", 3}, {"name", "질문"}}})},
         {"name", "halvik"},
         {"id", "1105000000000006000"},
         {"guild_id", "1105000000000000100"}}}});
  ASSERT_EQ(seen->interactions.size(), 1u) << (seen->warnings.empty() ? "" : seen->warnings[0]);
  const Interaction& i = seen->interactions[0];
  EXPECT_EQ(i.type, 2);
  // The invoker has to be found through the member, as the payload offers no other user. It is
  // checked before its id is read.
  ASSERT_TRUE(i.invoker());
  EXPECT_EQ(i.invoker()->id, 1105000000000000007u);
  ASSERT_TRUE(i.data);
  EXPECT_EQ(i.data->name, "halvik");
  // Stops the test before options[0] is read when the option was lost.
  ASSERT_EQ(i.data->options.size(), 1u);
  EXPECT_EQ(i.data->options[0].value, "오늘 날씨");
}

}  // namespace
}  // namespace discord_client
