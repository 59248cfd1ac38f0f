// The Discord core: its late-bound slots, the name and member lookups, the
// chat-channel report and the life of its tasks.

#include "discord/discord_core.hpp"

#include <gtest/gtest.h>

#include "conversation/conversation_task.hpp"
#include "discord/conversation_ports.hpp"
#include "discord/discord_test_support.hpp"
#include "discord/voice_receive.hpp"
#include "discord_client/rest.hpp"
#include "discord_client/types.hpp"

namespace halvik::discord {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace dc = discord_client;

constexpr uint64_t kGuild = 500;
constexpr uint64_t kOtherGuild = 501;
constexpr uint64_t kVoice = 600;
constexpr uint64_t kBot = 900;

// A discriminator of "0" is how Discord marks an account that has none. A test that needs the
// older name#number form overwrites the field afterwards.
dc::User user(uint64_t id, std::string name, std::optional<std::string> global = std::nullopt,
              bool bot = false) {
  dc::User u;
  u.id = id;
  u.username = std::move(name);
  u.discriminator = "0";
  u.global_name = std::move(global);
  u.bot = bot;
  return u;
}

dc::Member member(dc::User u, std::optional<std::string> nick = std::nullopt) {
  dc::Member m;
  m.user = std::move(u);
  m.nick = std::move(nick);
  return m;
}

dc::VoiceState in_voice(uint64_t guild, uint64_t channel, uint64_t id) {
  dc::VoiceState v;
  v.guild_id = guild;
  v.channel_id = channel;
  v.user_id = id;
  return v;
}

// Guilds are loaded before single users. Members given with a guild can also be found as plain
// users, which the name tests rely on for people outside the current server.
std::shared_ptr<dc::Cache> cache_with(std::vector<dc::Guild> guilds,
                                      std::vector<dc::User> users = {}) {
  auto cache = std::make_shared<dc::Cache>();
  for (const auto& g : guilds) cache->on_guild_create(g);
  for (const auto& u : users) cache->on_user(u);
  return cache;
}

dc::Guild guild(uint64_t id, std::vector<dc::Member> members,
                std::vector<dc::VoiceState> voice = {}) {
  dc::Guild g;
  g.id = id;
  g.name = "server";
  g.members = std::move(members);
  g.voice_states = std::move(voice);
  return g;
}

// The lookup returns an error text until a login has filled the slot. The comparisons with rest
// are between pointers, so they prove that the very same client is handed out and that the second
// bind changed nothing.
TEST(DiscordCoreTest, RestHandleOnlyAfterTheLogin) {
  CoreFixture f;
  auto before = discord_core(*f.core);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "the Discord core has not been started");

  auto rest = std::make_shared<dc::RestClient>(f.io.executor(), dc::RestOptions{});
  bind_gateway_client(*f.core, rest, nullptr);
  auto after = discord_core(*f.core);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, rest);
  // A second login's handle does not replace the first.
  bind_gateway_client(*f.core, std::make_shared<dc::RestClient>(f.io.executor(), dc::RestOptions{}),
                      nullptr);
  EXPECT_EQ(*discord_core(*f.core), rest);
}

// Setting a filled slot again is ignored without an error, so "/b/notes.json" is lost and
// "/a/notes.json" stays. A slot nobody has set, here activity_log, reports that it is not filled.
TEST(DiscordCoreTest, FileHandlesKeepTheFirstValue) {
  CoreFixture f;
  set_notes_store(*f.core, std::make_shared<const std::filesystem::path>("/a/notes.json"));
  set_notes_store(*f.core, std::make_shared<const std::filesystem::path>("/b/notes.json"));
  set_schedule_store(*f.core, std::make_shared<const std::filesystem::path>("/a/schedules.json"));
  ASSERT_TRUE(f.core->notes_file.get());
  // Two dereferences: the first reaches the shared pointer held in the slot, the second the path
  // itself.
  EXPECT_EQ(**f.core->notes_file.get(), "/a/notes.json");
  EXPECT_EQ(**f.core->schedules_file.get(), "/a/schedules.json");
  EXPECT_FALSE(f.core->activity_log.filled());
}

// Here the last entry wins, unlike in the slots above. Three settings entries with two ids give
// two registry entries, and the later one replaces the whole record for id 7, its send flag
// included.
TEST(DiscordCoreTest, ChatRegistryKeepsTheLaterEntryOfAnId) {
  core::Settings s;
  s.chat_channels.push_back({.id = 7, .name = "first"});
  s.chat_channels.push_back({.id = 8, .name = "other"});
  s.chat_channels.push_back({.id = 7, .name = "second", .send = false});
  CoreFixture f(s);
  ASSERT_EQ(f.core->chat_registry.size(), 2u);
  EXPECT_EQ(f.core->chat_registry.at(7).name, "second");
  EXPECT_FALSE(f.core->chat_registry.at(7).send);
}

struct HeardCase {
  const char* name;
  // This and the cache flag decide which slots are filled before the lookup, because events can
  // arrive while either is still unknown.
  bool bot_id_known;
  bool listen_to_bots;
  bool cache;
  uint64_t user;
  bool expected;
};

// Once known, the bot's own id is refused whatever the settings say. Other users are refused only
// when the cache shows them to be bots and bots are not listened to. Anyone the cache cannot
// identify is heard, so a person is not lost while data is still loading.
TEST(DiscordCoreTest, WhoIsHeard) {
  constexpr uint64_t kPerson = 1, kOtherBot = 2, kUnknown = 3;
  const HeardCase cases[] = {
      {"the bot itself", true, false, true, kBot, false},
      {"the bot itself, bots listened to", true, true, true, kBot, false},
      {"the bot before its ID is known, bots listened to", false, true, true, kBot, true},
      {"the bot before its ID is known, not yet in the cache", false, false, false, kBot, true},
      {"a person", true, false, true, kPerson, true},
      {"another bot", true, false, true, kOtherBot, false},
      {"another bot, bots listened to", true, true, true, kOtherBot, true},
      {"a user the cache does not hold", true, false, true, kUnknown, true},
      {"another bot before the cache exists", true, false, false, kOtherBot, true},
  };
  for (const auto& c : cases) {
    core::Settings s;
    s.voice.listen_to_bots = c.listen_to_bots;
    // A new core for each row, so that a slot filled for one case cannot carry over into the next.
    CoreFixture f(s);
    if (c.bot_id_known) f.core->bot_user_id.set(kBot);
    if (c.cache) {
      f.core->gateway_cache.set(cache_with({}, {user(kBot, "halvik", {}, true), user(kPerson, "p"),
                                                user(kOtherBot, "b", {}, true)}));
    }
    EXPECT_EQ(is_heard(*f.core, c.user), c.expected) << c.name;
  }
}

// User 1 has all three names, user 2 lacks a nickname and user 3 has just the user name, so each
// of them shows one step of the fallback. User 4 has a nickname, but in a server that is neither
// configured nor in use for voice, so it is passed over.
TEST(DiscordCoreTest, DisplayNamePrefersNicknameThenGlobalNameThenUserName) {
  core::Settings s;
  s.discord.guild_id = kGuild;
  CoreFixture f(s);
  f.core->gateway_cache.set(
      cache_with({guild(kGuild, {member(user(1, "one", "One"), "Nick"),
                                 member(user(2, "two", "Two")), member(user(3, "three"))}),
                  guild(kOtherGuild, {member(user(4, "four", {}), "Elsewhere")})},
                 {user(5, "five", "Five")}));
  EXPECT_EQ(display_name(*f.core, 1), "Nick");
  EXPECT_EQ(display_name(*f.core, 2), "Two");
  EXPECT_EQ(display_name(*f.core, 3), "three");
  // Not a member of the configured server: the user's own name.
  EXPECT_EQ(display_name(*f.core, 4), "four");
  EXPECT_EQ(display_name(*f.core, 5), "Five");
}

// Both servers hold a nickname for user 1. The one whose voice channel the bot is in goes before
// the configured one, so the name matches what people in that channel see.
TEST(DiscordCoreTest, DisplayNameLooksInTheVoiceServerFirst) {
  core::Settings s;
  s.discord.guild_id = kGuild;
  CoreFixture f(s);
  f.core->gateway_cache.set(cache_with({guild(kGuild, {member(user(1, "one"), "Here")}),
                                        guild(kOtherGuild, {member(user(1, "one"), "There")})}));
  enter_voice(*f.core, kOtherGuild, kVoice);
  EXPECT_EQ(display_name(*f.core, 1), "There");
}

// With no configured server and no voice channel there is no server to look in. The nickname is in
// the cache but is not used, and the lookup goes on to the global name.
TEST(DiscordCoreTest, DisplayNameWithoutAnyServerUsesTheUserCache) {
  CoreFixture f;
  f.core->gateway_cache.set(
      cache_with({guild(kGuild, {member(user(1, "one", "One"), "Nick")})}, {}));
  EXPECT_EQ(display_name(*f.core, 1), "One");
}

// The id is given back as text when nothing is found, but it is not stored. Storing it would hide
// the real name once the cache learns it, as the step from "77" to "Seven" shows.
TEST(DiscordCoreTest, DisplayNameIsStoredOnlyOnceFound) {
  CoreFixture f;
  auto cache = cache_with({}, {});
  f.core->gateway_cache.set(cache);
  EXPECT_EQ(display_name(*f.core, 77), "77");
  EXPECT_TRUE(f.core->display_names.get().empty());
  cache->on_user(user(77, "seven", "Seven"));
  EXPECT_EQ(display_name(*f.core, 77), "Seven");
  // A rename shows only once something stores the new name.
  cache->on_user(user(77, "seven", "Renamed"));
  // The stored name is used before the cache is asked again, so the rename has no effect here.
  EXPECT_EQ(display_name(*f.core, 77), "Seven");
  // Before the login nobody has a name but their ID.
  CoreFixture g;
  EXPECT_EQ(display_name(*g.core, 77), "77");
}

// Three of the five voice states are dropped: the bot itself, another bot, and user 5, who sits in
// the neighbouring channel.
TEST(DiscordCoreTest, VoiceMembersAreTheHeardPeopleOfTheBotsChannel) {
  CoreFixture f;
  EXPECT_TRUE(voice_members(*f.core).empty());  // no voice channel, no cache
  enter_voice(*f.core, kGuild, kVoice);
  EXPECT_TRUE(voice_members(*f.core).empty());  // no cache yet
  f.core->bot_user_id.set(kBot);
  f.core->gateway_cache.set(cache_with({guild(
      kGuild,
      {member(user(3, "c")), member(user(1, "a"), "A"), member(user(kBot, "halvik", {}, true)),
       member(user(4, "robot", {}, true)), member(user(5, "e"))},
      {in_voice(kGuild, kVoice, 3), in_voice(kGuild, kVoice, kBot), in_voice(kGuild, kVoice + 1, 5),
       in_voice(kGuild, kVoice, 4), in_voice(kGuild, kVoice, 1)})}));
  using Members = std::vector<std::pair<uint64_t, std::string>>;
  // The people are not sorted by id: 3 comes before 1, as in the voice states.
  EXPECT_EQ(voice_members(*f.core), (Members{{3, "c"}, {1, "A"}}));
}

// The report goes out twice, once before the login without a "bot" key and once more when the
// gateway is ready. A receiver must therefore cope with a report that names no bot.
TEST(DiscordCoreTest, ChatChannelReportCarriesTheBotOnceKnown) {
  core::Settings s;
  s.chat_channels.push_back(
      {.id = 12345678901234567, .name = "general", .description = "talk", .delete_messages = true});
  CoreFixture f(s);
  report_chat_channels(*f.core);
  auto first = f.sent_json();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["type"], "chat_channels");
  EXPECT_FALSE(first[0].contains("bot"));
  ASSERT_EQ(first[0]["channels"].size(), 1u);
  // Ids travel as strings. This one is above 2^53, so a reader that keeps JSON numbers as doubles
  // would round it to another channel.
  EXPECT_EQ(first[0]["channels"][0]["id"], "12345678901234567");
  EXPECT_EQ(first[0]["channels"][0]["delete"], true);

  LogCapture log;
  dc::User bot = user(kBot, "halvik");
  bot.discriminator = "0420";
  // One call stores the bot's id, sends the report again and tells the conversation side who the
  // bot is. Since sent_json() no longer returns the first report, the count below is 1 and not 2.
  gateway_ready(*f.core, bot);
  auto second = f.sent_json();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["bot"], "900");
  EXPECT_EQ(*f.core->bot_user_id.get(), kBot);
  auto events = f.conversation();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<conversation::BotIdentity>(events[0]),
            (conversation::BotIdentity{"halvik#0420", kBot}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"DEBUG logged in as 900 chatContent=false"}));
}

// The "0" set by user() must not end up in the tag, which would otherwise read "halvik#0".
TEST(DiscordCoreTest, BotTagWithoutDiscriminator) {
  CoreFixture f;
  gateway_ready(*f.core, user(kBot, "halvik"));
  auto events = f.conversation();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<conversation::BotIdentity>(events[0]).tag, "halvik");
}

// A core that goes without its tasks having been closed (an error path of a
// run): what still runs is cancelled and ends by itself, with its captures.
TEST(DiscordCoreTest, TasksOfTheCoreEndWhenItIsGone) {
  CoreFixture f;
  // A silence-flush task as a join starts it.
  auto receive = std::make_shared<ReceiveState>();
  auto listening = std::make_shared<std::atomic<bool>>(true);
  std::weak_ptr<ReceiveState> flush_state = receive;
  // The core is passed as a weak pointer. A strong one would let the task keep alive the very core
  // whose end should stop it.
  f.core->runtime->spawn("silence flush",
                         [weak = std::weak_ptr<DiscordCore>(f.core), receive, listening]() {
                           return flush_silent_speakers(weak, receive, listening);
                         });
  // Without giving up this reference flush_state could never expire, whatever the task did.
  receive.reset();
  // Waits until the flush task sleeps on the clock, so the core goes away in the middle of a wait,
  // which is the harder case.
  ASSERT_TRUE(eventually([&] { return f.clock.waiter_count() == 1; }));
  EXPECT_EQ(core_tasks(*f.core),
            (std::vector<std::string>{"playback", "worker events", "silence flush"}));
  // No event reaches either channel: the tasks end all the same, and the
  // worker link's receiver goes with them (with the last of the event task,
  // whose entry function holds it until just after the task has finished).
  f.core.reset();
  EXPECT_TRUE(eventually([&] { return flush_state.expired(); }));
  // The cancelled wait also has to take itself off the fake clock; time is never advanced here to
  // release it.
  EXPECT_TRUE(eventually([&] { return f.clock.waiter_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return f.link.client->events.is_closed(); }));
}

TEST(DiscordCoreTest, WorkerEventTaskEndsWhenTheLinkStops) {
  CoreFixture f;
  auto tasks = core_tasks(*f.core);
  f.link.client->events.close();
  // Closing the link ends the worker event task and leaves the playback task, so one name remains.
  EXPECT_TRUE(eventually([&] { return core_tasks(*f.core).size() == 1; }));
}

// The services' stop: the conversation task holds the core, so the run ends
// it, then closes the core's tasks, and then nothing of the core is left
// running or holding it.
TEST(DiscordCoreTest, AStoppedRunLeavesNoTaskRunning) {
  // The order under test is: end the conversation task, close the core's tasks, then drop the
  // core.
  CoreFixture f;
  auto receive = std::make_shared<ReceiveState>();
  auto listening = std::make_shared<std::atomic<bool>>(true);
  std::weak_ptr<ReceiveState> flush_state = receive;
  f.core->runtime->spawn("silence flush",
                         [weak = std::weak_ptr<DiscordCore>(f.core), receive, listening]() {
                           return flush_silent_speakers(weak, receive, listening);
                         });
  receive.reset();
  auto state = discord::new_conversation(f.core, core::CallSettings{}, core::ResponseSettings{});
  auto [dashboard_tx, dashboard_rx] = base::make_channel<conversation::ConversationEvent>();
  auto conversation_task = base::spawn_task(
      f.io.executor(),
      [state = std::make_shared<conversation::ConversationState>(std::move(state)),
       events = std::make_shared<ConversationEvents>(std::move(f.events)), tx = dashboard_tx]() {
        return conversation::conversation_task(std::move(*state), std::move(*events), tx);
      });
  std::weak_ptr<DiscordCore> weak = f.core;
  // The fixture gives up its reference, so what is counted below is run_core and whatever the
  // conversation task holds.
  DiscordCoreRef run_core = std::exchange(f.core, nullptr);
  // Playback, worker events and silence flush. The conversation task is missing from the count
  // because it was started on the executor and not through the core's runtime.
  EXPECT_EQ(core_tasks(*run_core).size(), 3u);
  // The conversation task keeps the core alive until the run ends it.
  EXPECT_GT(weak.use_count(), 1);
  EXPECT_FALSE(conversation_task.is_finished());
  // abort() only asks for the end; the join on the next line waits for it, so that the
  // conversation no longer runs while the core's tasks are closed.
  conversation_task.abort();
  (void)f.run(conversation_task.join());
  // This returns after the tasks have ended, so the checks that follow can look once instead of
  // polling with eventually().
  f.run(close_core_tasks(*run_core));
  EXPECT_TRUE(core_tasks(*run_core).empty());
  EXPECT_TRUE(flush_state.expired());  // the close waited for the captures to go
  EXPECT_TRUE(f.link.client->events.is_closed());
  // A task asked for after the stop does not start.
  bool ran = false;
  // The closed runtime drops the new task without starting it. The flag is read at the very end,
  // after the core is gone, so a delayed start would be noticed too.
  run_core->runtime->spawn("late", [&ran]() -> boost::asio::awaitable<void> {
    ran = true;
    co_return;
  });
  EXPECT_TRUE(core_tasks(*run_core).empty());
  // The last reference held by the test goes here. If the core still fails to expire, some task or
  // closure has kept hold of it.
  run_core.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace halvik::discord
