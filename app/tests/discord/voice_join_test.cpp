// Joining, moving, leaving and the clean-up after a lost connection, against
// the fake Discord's REST API (channel lookups) and a voice driver of our own.

#include "discord/voice_join.hpp"

#include <gtest/gtest.h>

#include "discord/playback.hpp"
#include "discord/worker_routing.hpp"
#include "discord_client/fake_discord.hpp"
#include "discord_client/rest.hpp"
#include "discord_test_support.hpp"

namespace halvik::discord {
namespace {

using namespace testing;
namespace dc = discord_client;
namespace conv = conversation;
using Lines = std::vector<std::string>;

constexpr uint64_t kGuild = 500;
constexpr uint64_t kOtherGuild = 501;
constexpr uint64_t kVoice = 600;
constexpr uint64_t kVoice2 = 601;
constexpr uint64_t kStage = 602;
constexpr uint64_t kText = 603;
constexpr uint64_t kElsewhere = 604;
constexpr uint64_t kDirect = 605;
constexpr uint64_t kMissing = 606;

// Builds the JSON of a channel lookup. Ids are strings, as in Discord's API, and guild_id is left
// out for a channel that belongs to no server.
nlohmann::json channel(uint64_t id, int type, std::optional<uint64_t> guild) {
  nlohmann::json j = {{"id", std::to_string(id)}, {"type", type}, {"name", "c"}};
  if (guild) j["guild_id"] = std::to_string(*guild);
  return j;
}

class JoinTest : public ::testing::Test {
 protected:
  // Prepares a reply for each channel, binds a REST client to the fake server and fills the cache.
  // Joining needs the client for the channel lookup and the cache for the list of people.
  explicit JoinTest(core::Settings settings = defaults(), bool worker_live = true)
      : f(std::move(settings), {}, worker_live) {
    // In Discord's API channel type 2 is voice, 13 a stage and 0 text; the direct message channel
    // below is type 1.
    for (auto [id, type, guild] :
         std::initializer_list<std::tuple<uint64_t, int, uint64_t>>{{kVoice, 2, kGuild},
                                                                    {kVoice2, 2, kGuild},
                                                                    {kStage, 13, kGuild},
                                                                    {kText, 0, kGuild},
                                                                    {kElsewhere, 2, kOtherGuild}}) {
      discord.set_rest_reply("GET", "/channels/" + std::to_string(id),
                             {200, channel(id, type, guild)});
    }
    discord.set_rest_reply("GET", "/channels/" + std::to_string(kDirect),
                           {200, channel(kDirect, 1, std::nullopt)});
    discord.set_rest_reply("GET", "/channels/" + std::to_string(kMissing),
                           {404, {{"message", "Unknown Channel"}, {"code", 10003}}});
    dc::RestOptions options;
    options.base_url = discord.rest_url();
    options.token = "secret-token";
    // One attempt, so that a failed lookup comes back at once instead of being repeated.
    options.max_attempts = 1;
    rest = std::make_shared<dc::RestClient>(f.io.executor(), options);
    bind_gateway_client(*f.core, rest, nullptr);
    f.core->bot_user_id.set(kBot);
    cache = std::make_shared<dc::Cache>();
    dc::Guild g;
    g.id = kGuild;
    // Channel 600 holds the bot itself, person 11 and a second bot, 12; person 13 is alone in 601.
    // A join of 600 therefore reports only 11, and a move to 601 only 13.
    for (auto [id, name, bot] : std::initializer_list<std::tuple<uint64_t, const char*, bool>>{
             {kBot, "halvik", true}, {11, "하나", false}, {12, "robot", true}, {13, "셋", false}}) {
      dc::Member m;
      m.user = dc::User{id, name, "0", std::nullopt, bot};
      g.members.push_back(m);
      dc::VoiceState v;
      v.guild_id = kGuild;
      v.channel_id = id == 13 ? kVoice2 : kVoice;
      v.user_id = id;
      g.voice_states.push_back(v);
    }
    cache->on_guild_create(g);
    f.core->gateway_cache.set(cache);
  }
  // Static because it serves as a default argument, which is evaluated before the fixture exists.
  // The notice text is why a join asks for speech with a tts line.
  static core::Settings defaults() {
    core::Settings s;
    s.voice.join_notice = "받아 적습니다";
    return s;
  }

  Result<void> join(uint64_t channel_id) { return f.run(join_voice(f.core, channel_id)); }
  bool leave(std::string reason) { return f.run(leave_voice(f.core, std::move(reason))); }

  static constexpr uint64_t kBot = 900;
  dc::fake::FakeDiscord discord;
  CoreFixture f;
  std::shared_ptr<dc::RestClient> rest;
  std::shared_ptr<dc::Cache> cache;
};

TEST_F(JoinTest, RefusedJoinsChangeNothing) {
  const std::pair<uint64_t, std::string> cases[] = {
      {kText, "channel 603 is not a voice channel"},
      {kDirect, "channel 605 is not a voice channel"},
  };
  for (const auto& [id, text] : cases) {
    auto r = join(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), text);
  }
  auto missing = join(kMissing);
  ASSERT_FALSE(missing);
  // Only the beginning is compared, as the rest depends on how the REST client words the failure.
  EXPECT_EQ(missing.error().rfind("could not fetch the channel: ", 0), 0u) << missing.error();
  // The refusal comes before the driver, the worker or the conversation is told anything, so there
  // is nothing to undo.
  EXPECT_TRUE(f.driver->calls().empty());
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.conversation().empty());
  EXPECT_FALSE(current_voice_channel(*f.core));
}

TEST(JoinBeforeLoginTest, NeedsTheRestClient) {
  CoreFixture f;
  auto r = f.run(join_voice(f.core, kVoice));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the Discord core has not been started");
}

TEST_F(JoinTest, AJoinTellsEveryone) {
  LogCapture log;
  ASSERT_TRUE(join(kVoice));
  EXPECT_EQ(current_voice_channel(*f.core), kVoice);
  EXPECT_EQ(f.driver->calls(), (Lines{"join 500 600"}));
  auto conn = f.driver->connection(kGuild);
  // One handler for each kind; a second one would handle the same event twice.
  for (auto kind : {VoiceEventKind::kSpeakingStateUpdate, VoiceEventKind::kRtpPacket,
                    VoiceEventKind::kClientDisconnect, VoiceEventKind::kDriverDisconnect}) {
    EXPECT_EQ(conn->handler_count(kind), 1u);
  }
  // The bot and the other bot are not reported; the notice is asked for.
  EXPECT_EQ(f.sent(), (Lines{"voice_join 600", "member_join 11", "tts r1"}));
  auto events = f.conversation();
  ASSERT_EQ(event_names(events), (Lines{"VoiceJoined"}));
  EXPECT_EQ(std::get<conv::VoiceJoined>(events[0]), (conv::VoiceJoined{kGuild, kVoice, 1}));
  // The count of 1 leaves out both bots. chars=7 is the notice text with its space: 2 + 1 + 4.
  EXPECT_EQ(log.lines(),
            (Lines{"DEBUG reported voice 600 with 1 members to the worker",
                   "DEBUG joined voice 600", "DEBUG say id=r1 chars=7 more=false queued=1"}));
  EXPECT_EQ(core_tasks(*f.core).size(), 3u);  // and the flush task
  // The notice is on its way under r1 but stays pending until that request is over.
  EXPECT_EQ(f.core->transcription_notice.get().notice_id, "r1");
  EXPECT_TRUE(f.core->transcription_notice.get().notice_pending);
  // The playback task has the connection: once the notice is over the earcon
  // plays into it.
  route_worker_event(f.core, worker::TtsDone{"r1", 0, false, true});
  ASSERT_TRUE(queue_clip(*f.core));
  EXPECT_TRUE(eventually([&] { return conn->tracks().size() == 1; }));
}

TEST_F(JoinTest, JoiningTheSameChannelAgainDoesNothing) {
  ASSERT_TRUE(join(kVoice));
  (void)f.sent();
  (void)f.conversation();
  (void)f.driver->calls();
  ASSERT_TRUE(join(kVoice));
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.conversation().empty());
  EXPECT_TRUE(f.driver->calls().empty());
  EXPECT_EQ(f.core->voice_session.load(), 1u);
}

TEST_F(JoinTest, AStageChannelIsJoinedLikeAVoiceChannel) {
  ASSERT_TRUE(join(kStage));
  EXPECT_EQ(current_voice_channel(*f.core), kStage);
}

TEST_F(JoinTest, AMoveWithinTheServerLeavesThenJoins) {
  ASSERT_TRUE(join(kVoice));
  auto receive = f.core->current_voice.get()->receive;
  {
    std::lock_guard lock(receive->mutex);
    // Person 11 is marked as if their speech had gone to the worker; the leave then has to send
    // speaker_leave 11.
    receive->forwarded = {11};
  }
  (void)f.sent();
  (void)f.conversation();
  (void)f.driver->calls();
  LogCapture log;
  ASSERT_TRUE(join(kVoice2));
  EXPECT_EQ(f.driver->calls(), (Lines{"join 500 601"}));  // the same connection moves
  // The old channel is closed completely before the new one is reported: the notice r1 is
  // cancelled and retired, the speaker and the channel are left, and then come the join, its
  // member and a new notice, r2.
  EXPECT_EQ(f.sent(), (Lines{"tts_cancel r1", "tts_played r1", "speaker_leave 11", "voice_leave",
                             "voice_join 601", "member_join 13", "tts r2"}));
  auto events = f.conversation();
  EXPECT_EQ(event_names(events), (Lines{"Stop", "AnswerDone", "Reset", "VoiceJoined"}));
  // The reset names the channel that was left, 600, and not the one moved to.
  EXPECT_EQ(std::get<conv::Reset>(events[2]), (conv::Reset{"moved", kGuild, kVoice}));
  EXPECT_EQ(std::get<conv::VoiceJoined>(events[3]).session, 2u);
  // The old handlers went; the new join registered its own.
  EXPECT_EQ(f.driver->connection(kGuild)->handler_count(VoiceEventKind::kRtpPacket), 1u);
  auto lines = log.lines();
  auto left = std::find(lines.begin(), lines.end(),
                        "DEBUG left voice 600 reason=moved packets lost=0 late=0 bad=0");
  auto joined = std::find(lines.begin(), lines.end(), "DEBUG joined voice 601");
  ASSERT_NE(left, lines.end());
  // Iterators into one vector compare by position, so this checks that the leave was logged before
  // the join.
  EXPECT_LT(left, joined);
  EXPECT_TRUE(f.core->heard_speakers.get().heard.empty());
}

TEST_F(JoinTest, AMoveToAnotherServerRemovesTheOldConnection) {
  ASSERT_TRUE(join(kVoice));
  (void)f.driver->calls();
  ASSERT_TRUE(join(kElsewhere));
  // A connection belongs to one server, so it cannot be moved here: the old one is removed first
  // and a new one is made for 501.
  EXPECT_EQ(f.driver->calls(), (Lines{"remove 500", "join 501 604"}));
  EXPECT_EQ(current_voice_channel(*f.core), kElsewhere);
}

class ConfiguredServerTest : public JoinTest {
 protected:
  static core::Settings configured() {
    core::Settings s = defaults();
    s.discord.guild_id = kGuild;
    return s;
  }
  ConfiguredServerTest() : JoinTest(configured()) {}
};

TEST_F(ConfiguredServerTest, AChannelOfAnotherServerIsRefused) {
  ASSERT_TRUE(join(kVoice));
  auto r = join(kElsewhere);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "channel 604 is not in the configured server");
  // The server is checked before the old channel is left, so the refused move keeps the bot where
  // it was.
  EXPECT_EQ(current_voice_channel(*f.core), kVoice);
}

TEST_F(JoinTest, AMoveThatCannotConnectEndsOutOfVoice) {
  ASSERT_TRUE(join(kVoice));
  (void)f.sent();
  (void)f.conversation();
  (void)f.driver->calls();
  // The old channel has already been left when the new connection fails, so the bot ends in no
  // channel rather than back in 600.
  f.driver->fail_next_join();
  auto r = join(kVoice2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not connect to voice channel 601: the voice server did not answer");
  // The failed attempt is followed by a removal, so no connection for server 500 stays with the
  // driver.
  EXPECT_EQ(f.driver->calls(), (Lines{"join 500 601", "remove 500"}));
  EXPECT_FALSE(current_voice_channel(*f.core));
  auto names = event_names(f.conversation());
  EXPECT_EQ(names.back(), "Reset");
  EXPECT_EQ(std::count(names.begin(), names.end(), "VoiceJoined"), 0);
}

TEST_F(JoinTest, EverySuccessfulJoinTakesTheNextSession) {
  ASSERT_TRUE(join(kVoice));
  ASSERT_TRUE(leave("command"));
  ASSERT_TRUE(join(kVoice));
  ASSERT_TRUE(join(kVoice2));
  std::vector<uint64_t> sessions;
  for (const auto& e : f.conversation()) {
    if (auto* j = std::get_if<conv::VoiceJoined>(&e)) sessions.push_back(j->session);
  }
  // Leaving takes no number and does not restart the count: join, leave, join and move give 1, 2
  // and 3.
  EXPECT_EQ(sessions, (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(JoinTest, LeavingWhenNotInVoice) {
  EXPECT_FALSE(leave("command"));
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.conversation().empty());
  EXPECT_TRUE(f.driver->calls().empty());
}

TEST_F(JoinTest, ALeaveEndsTheNoticeInFlight) {
  ASSERT_TRUE(join(kVoice));
  auto receive = f.core->current_voice.get()->receive;
  {
    std::lock_guard lock(receive->mutex);
    // A decoder with its own loss counts is planted, so that they show up in the log line of the
    // leave: lost=1 late=2.
    receive->decoders.emplace(1, SpeakerDecoder(std::move(*dc::OpusFrameDecoder::create())));
    receive->decoders.at(1).lost = 1;
    receive->decoders.at(1).late = 2;
  }
  (void)f.sent();
  (void)f.conversation();
  (void)f.driver->calls();
  LogCapture log;
  ASSERT_TRUE(leave("command"));
  EXPECT_EQ(f.driver->calls(), (Lines{"remove 500"}));
  EXPECT_EQ(f.sent(), (Lines{"tts_cancel r1", "tts_played r1", "voice_leave"}));
  auto events = f.conversation();
  EXPECT_EQ(event_names(events), (Lines{"Stop", "AnswerDone", "Reset"}));
  EXPECT_EQ(std::get<conv::Reset>(events[2]), (conv::Reset{"command", kGuild, kVoice}));
  const Lines lines = log.lines();
  // Cut off by the leave, the notice counts as spoken although nothing was played, so afterwards
  // it is neither pending nor in flight.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "DEBUG transcription notice spoken id=r1 played=0"),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DEBUG left voice 600 reason=command packets lost=1 late=2 bad=0"),
            lines.end());
  EXPECT_FALSE(f.core->transcription_notice.get().notice_pending);
  EXPECT_FALSE(f.core->transcription_notice.get().notice_id);
  // The flush task ends at its next tick.
  f.clock.advance(std::chrono::milliseconds(20));
  EXPECT_TRUE(eventually([&] { return core_tasks(*f.core).size() == 2; }));
}

class WorkerDownTest : public JoinTest {
 protected:
  WorkerDownTest() : JoinTest(defaults(), false) {}
};

TEST_F(WorkerDownTest, AJoinIsReportedWhenTheWorkerConnects) {
  ASSERT_TRUE(join(kVoice));
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.core->transcription_notice.get().notice_pending);
  // The notice is wanted but has no request yet: with the worker down none is made, and the
  // pending flag keeps it for later.
  EXPECT_FALSE(f.core->transcription_notice.get().notice_id);
  // The link has to be up before Connected is routed, because the reports are sent while that
  // event is handled.
  f.link.go_live();
  route_worker_event(f.core, worker::Connected{});
  EXPECT_EQ(f.sent(), (Lines{"chat_channels", "voice_join 600", "member_join 11", "tts r1"}));
}

TEST_F(JoinTest, ADriverDisconnectCleansUpOnlyItsOwnConnection) {
  ASSERT_TRUE(join(kVoice));
  // The receive state tells one connection from another, so the first one is kept across the move.
  auto first = f.core->current_voice.get()->receive;
  ASSERT_TRUE(join(kVoice2));
  (void)f.sent();
  (void)f.conversation();
  (void)f.driver->calls();
  // A late disconnect of the first connection must not throw the bot out of the channel it has
  // moved to since.
  f.run(driver_disconnect_task(f.core, first));  // stale
  EXPECT_EQ(current_voice_channel(*f.core), kVoice2);
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.driver->calls().empty());

  auto current = f.core->current_voice.get()->receive;
  f.run(driver_disconnect_task(f.core, current));
  EXPECT_FALSE(current_voice_channel(*f.core));
  EXPECT_EQ(f.driver->calls(), (Lines{"remove 500"}));
  auto events = f.conversation();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<conv::Reset>(events.back()), (conv::Reset{"disconnected", kGuild, kVoice2}));
}

TEST(ReportVoiceTest, WithoutTheCacheOnlyTheChannel) {
  CoreFixture f;
  enter_voice(*f.core, kGuild, kVoice);
  LogCapture log;
  // No cache is set, so nobody can be listed; the channel itself is still reported.
  report_voice(*f.core);
  EXPECT_EQ(f.sent(), (Lines{"voice_join 600"}));
  EXPECT_EQ(log.lines(), (Lines{"DEBUG reported voice 600 with 0 members to the worker"}));
}

TEST(ReportVoiceTest, BotsAreReportedWhenListenedTo) {
  core::Settings s;
  s.voice.listen_to_bots = true;
  CoreFixture f(s);
  f.core->bot_user_id.set(900);
  auto cache = std::make_shared<dc::Cache>();
  dc::Guild g;
  g.id = kGuild;
  for (uint64_t id : {900, 12}) {
    dc::Member m;
    m.user = dc::User{id, "b", "0", std::nullopt, true};
    g.members.push_back(m);
    dc::VoiceState v;
    v.guild_id = kGuild;
    v.channel_id = kVoice;
    v.user_id = id;
    g.voice_states.push_back(v);
  }
  cache->on_guild_create(g);
  f.core->gateway_cache.set(cache);
  enter_voice(*f.core, kGuild, kVoice);
  report_voice(*f.core);
  // With listen_to_bots on, bot 12 is reported, but the bot's own id 900 is still left out.
  EXPECT_EQ(f.sent(), (Lines{"voice_join 600", "member_join 12"}));
}

}  // namespace
}  // namespace halvik::discord
