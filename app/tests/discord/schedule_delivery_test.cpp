// The schedule runner's way to Discord: who is in the voice channel, speech
// that is heard or not, posts in chat channels and tasks the worker carries
// out, with the waits on the test's clock.

#include "discord/schedule_delivery.hpp"

#include <gtest/gtest.h>

#include "base/task.hpp"
#include "chat_test_support.hpp"
#include "discord/playback.hpp"
#include "discord/worker_routing.hpp"

namespace halvik::discord {
namespace {

using namespace testing;
using Lines = std::vector<std::string>;

constexpr uint64_t kBot = 900;
constexpr uint64_t kGuild = 500;
constexpr uint64_t kVoice = 600;
// The one channel that delivery_settings registers; 301 in the post test is not registered.
constexpr uint64_t kChat = 300;

// Notes of the test: every person has the one note "차는 녹차".
class OneNote : public NotesAndSchedules {
 public:
  // These tests only ask for notes, so both action calls just answer with an error.
  Result<base::Json> handle_note_action(const std::filesystem::path&, const worker::NoteAction&,
                                        const std::string&, int64_t) override {
    return Error("unused");
  }
  Result<base::Json> handle_schedule_action(const std::filesystem::path&,
                                            const worker::ScheduleAction&, const std::string&,
                                            int64_t) override {
    return Error("unused");
  }
  std::vector<std::string> notes_for_user(const std::filesystem::path&, uint64_t) override {
    return {"차는 녹차"};
  }
};

core::Settings delivery_settings() {
  core::Settings s;
  s.chat_channels = {chat_channel(kChat)};
  return s;
}

class ScheduleDeliveryTest : public ::testing::Test {
 protected:
  // The sink is built on the fixture's core, so the settings and the note store are in place
  // before the body runs. The last line takes away whatever was sent so far, so that the tests
  // compare only their own messages.
  ScheduleDeliveryTest()
      : server(kBot), f(delivery_settings(), {.notes_and_schedules = std::make_shared<OneNote>()}) {
    sink = core_schedule_sink(f.core);
    f.core->bot_user_id.set(kBot);
    f.sent_json();
  }
  // Runs a sink call as a separate task, so that the test can route worker events or move the
  // clock while the call still waits. The lambda holds its own copies of the sink pointer and the
  // text, because this function's locals are gone once it returns.
  template <class T>
  base::TaskHandle<T> start(boost::asio::awaitable<T> (schedule::ScheduleSink::*op)(std::string),
                            std::string text) {
    auto s = sink;
    return base::spawn_task(f.io.executor(), [s, op, text] { return ((*s).*op)(text); });
  }
  // Waits until the delivery sleeps on the test clock.
  void until_sleeping() {
    ASSERT_TRUE(eventually([&] { return f.clock.waiter_count() > 0; }));
  }

  ChatServer server;
  CoreFixture f;
  std::shared_ptr<schedule::ScheduleSink> sink;
};

TEST_F(ScheduleDeliveryTest, InVoiceFollowsTheBotsChannel) {
  auto cache = std::make_shared<dc::Cache>();
  dc::Guild g;
  g.id = kGuild;
  dc::VoiceState v;
  v.guild_id = kGuild;
  v.channel_id = kVoice;
  v.user_id = 11;
  g.voice_states.push_back(v);
  cache->on_guild_create(g);
  f.core->gateway_cache.set(cache);
  // Person 11 is already in channel 600 in the cache; the answer is still no, because it depends
  // on the bot's own channel too.
  EXPECT_FALSE(sink->in_voice(11)) << "the bot is in no voice channel";
  enter_voice(*f.core, kGuild, kVoice);
  EXPECT_TRUE(sink->in_voice(11));
  // Person 12 has no voice state at all, so the bot's presence alone is not enough.
  EXPECT_FALSE(sink->in_voice(12));
}

TEST_F(ScheduleDeliveryTest, SpeakOutsideVoiceQueuesNothing) {
  EXPECT_FALSE(f.run(sink->speak("알림")));
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.core->speech_queue.with([](SpeechQueue& q) { return q.requests.empty(); }));
}

// Three calls go through one queue: one heard to the end, one failed in synthesis and one stopped.
// Only the first returns true. The ids follow the queue's counter, so the second call is r2.
TEST_F(ScheduleDeliveryTest, SpeechIsHeardOnlyWhenPlayed) {
  enter_voice(*f.core, kGuild, kVoice);
  auto conn = std::make_shared<FakeConnection>(kGuild);
  // Playback needs the connection before audio arrives, because the track is started on it.
  f.core->playback_tx(SetCall{conn});

  auto heard = start(&schedule::ScheduleSink::speak, "알림");
  // The worker's events are routed only once the waiter is registered; sent earlier, they would
  // find no request r1 to belong to.
  ASSERT_TRUE(eventually([&] { return !f.core->speech_waiters.get().empty(); }));
  route_worker_event(f.core, worker::TtsAudio{"r1", 0, std::string(4, 'x')});
  route_worker_event(f.core, worker::TtsDone{"r1", 1, false, false});
  ASSERT_TRUE(eventually([&] { return conn->tracks().size() == 1; }));
  // Synthesis is already over here, yet the call still waits: it is the end of the track that
  // completes it.
  conn->tracks()[0]->raise(TrackEvent::kEnd);
  EXPECT_TRUE(*f.run(heard.join()));

  auto failed = start(&schedule::ScheduleSink::speak, "알림");
  ASSERT_TRUE(eventually([&] { return !f.core->speech_waiters.get().empty(); }));
  route_worker_event(f.core, worker::TtsDone{"r2", 0, false, true});
  EXPECT_FALSE(*f.run(failed.join()));

  auto stopped = start(&schedule::ScheduleSink::speak, "알림");
  ASSERT_TRUE(eventually([&] { return !f.core->speech_waiters.get().empty(); }));
  stop_speaking(*f.core);
  EXPECT_FALSE(*f.run(stopped.join()));
  EXPECT_TRUE(f.core->speech_waiters.get().empty());
}

TEST_F(ScheduleDeliveryTest, SpeechThatNeverComesIsCancelledAfter120Seconds) {
  enter_voice(*f.core, kGuild, kVoice);
  auto silent = start(&schedule::ScheduleSink::speak, "알림");
  // The wait has to have begun before the clock moves, since time advanced earlier would not count
  // towards it.
  until_sleeping();
  f.clock.advance(std::chrono::seconds(119));
  EXPECT_FALSE(silent.is_finished());
  f.clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(*f.run(silent.join()));
  // Giving up also clears the worker's side: r1 is cancelled and then reported as retired, so
  // nothing of it stays queued.
  EXPECT_EQ(f.sent(), (Lines{"tts r1", "tts_cancel r1", "tts_played r1"}));
  EXPECT_TRUE(f.core->speech_queue.with([](SpeechQueue& q) { return q.requests.empty(); }));
  EXPECT_TRUE(f.core->speech_waiters.get().empty());
}

TEST_F(ScheduleDeliveryTest, PostGoesThroughTheChatSending) {
  EXPECT_EQ(f.run(sink->post(kChat, "알림")).error(), "the Discord core has not been started");
  bind_gateway_client(*f.core, server.client(f.io.executor()), nullptr);
  EXPECT_TRUE(f.run(sink->post(kChat, "알림")));
  EXPECT_EQ(f.run(sink->post(301, "알림")).error(), "channel 301 is not a registered chat channel");
  EXPECT_EQ(f.run(sink->post(kChat, " ")).error(), "nothing to send");
  // One message for four calls: the refused posts never reached the server.
  ASSERT_EQ(server.created().size(), 1u);
  EXPECT_EQ(server.created()[0]["content"], "알림");
}

TEST_F(ScheduleDeliveryTest, TasksGetTheWorkersAnswer) {
  // OneNote ignores the path, so it opens no such file; its one note still turns up in the request
  // below.
  set_notes_store(*f.core, std::make_shared<const std::filesystem::path>("/notes.json"));
  auto task = base::spawn_task(f.io.executor(),
                               [s = sink] { return s->run_task("t1", 42, "날씨 알려줘"); });
  ASSERT_TRUE(eventually(
      [&] { return !f.core->task_reply_waiters.with([](auto& w) { return w.empty(); }); }));
  // The waiter is in place before the request goes out, so the request may
  // still be on its way.
  auto sent = f.sent_json_eventually(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (nlohmann::json{{"type", "reply"},
                                     {"id", "t1"},
                                     {"user", "42"},
                                     {"text", "날씨 알려줘"},
                                     {"via", "task"},
                                     {"speak", false},
                                     {"notes", {"차는 녹차"}}}));
  route_worker_event(f.core, worker::ReplyText{"t1", " 맑음\n", false});
  // The answer is handed on with its leading space and line break; an answer of nothing but white
  // space is dropped, as the loop below shows.
  EXPECT_EQ(*f.run(task.join()), std::optional<std::string>(" 맑음\n"));
  EXPECT_TRUE(f.conversation().empty()) << "the reply went to the task only";

  // Blank and failed answers count as none.
  for (auto [text, failed] : {std::pair{" \n ", false}, std::pair{"답", true}}) {
    auto t = base::spawn_task(f.io.executor(), [s = sink] { return s->run_task("t2", 42, "x"); });
    ASSERT_TRUE(eventually(
        [&] { return !f.core->task_reply_waiters.with([](auto& w) { return w.empty(); }); }));
    route_worker_event(f.core, worker::ReplyText{"t2", text, failed});
    EXPECT_EQ(*f.run(t.join()), std::nullopt) << text;
  }
}

// There are three ways to end without a value: 300 seconds pass, the worker disconnects while the
// task waits, or the worker was never connected. After a timeout and with no worker, the waiter
// map has to be empty again.
TEST_F(ScheduleDeliveryTest, TasksEndWithoutAnAnswer) {
  auto late = base::spawn_task(f.io.executor(), [s = sink] { return s->run_task("t3", 42, "x"); });
  until_sleeping();
  f.clock.advance(std::chrono::seconds(300));
  EXPECT_EQ(*f.run(late.join()), std::nullopt);
  EXPECT_TRUE(f.core->task_reply_waiters.with([](auto& w) { return w.empty(); }));

  auto cut = base::spawn_task(f.io.executor(), [s = sink] { return s->run_task("t4", 42, "x"); });
  ASSERT_TRUE(eventually(
      [&] { return !f.core->task_reply_waiters.with([](auto& w) { return w.empty(); }); }));
  route_worker_event(f.core, worker::Disconnected{});
  EXPECT_EQ(*f.run(cut.join()), std::nullopt);

  // The last argument starts this core with the worker link down. The call then returns by itself,
  // with no event and no clock step.
  CoreFixture down(delivery_settings(), {}, false);
  auto offline = core_schedule_sink(down.core);
  EXPECT_EQ(down.run(offline->run_task("t5", 42, "x")), std::nullopt);
  EXPECT_TRUE(down.core->task_reply_waiters.with([](auto& w) { return w.empty(); }));
}

}  // namespace
}  // namespace halvik::discord
