// The worker-event routing: transcripts to the conversation task with their
// voice session, speech into the queue, note and schedule actions answered
// inline, reply texts to waiting tasks, and the re-announcement at connect.

#include "discord/worker_routing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "discord/playback.hpp"
#include "discord_test_support.hpp"

namespace halvik::discord {
namespace {

using namespace testing;
namespace conv = conversation;
using Lines = std::vector<std::string>;

// Hands worker events to route_worker_event one at a time and checks where each ends up: in the
// conversation queue, in messages back to the worker, or in state held by the core. An utterance's
// session is stored at SpeechStart, looked up by its partials and removed by its final, so the
// order of events matters there. Reading the conversation or the sent messages also empties them,
// so each check sees only what came since the last one. Routing itself finishes before the call
// returns, while actions and playback run as tasks and are waited for. The last test sends its
// events through the link instead.
constexpr uint64_t kGuild = 500;
constexpr uint64_t kVoice = 600;

// Only speaker, utterance and text vary; the remaining values are fixed so that a test can compare
// the whole event that comes out.
worker::Final final_of(std::string speaker, uint32_t utt, std::string text = "말") {
  return worker::Final{std::move(speaker), utt, std::move(text), "silence", 900, 40, 120};
}

std::optional<uint64_t> session_of(const conv::ConversationEvent& e) {
  if (auto* s = std::get_if<conv::SpeechStart>(&e)) return s->utterance.voice_session;
  if (auto* p = std::get_if<conv::Partial>(&e)) return p->utterance.voice_session;
  if (auto* f = std::get_if<conv::Final>(&e)) return f->utterance.voice_session;
  // Having no session is a valid answer, so an event of the wrong kind must fail the test
  // explicitly or it would pass for one without a session.
  ADD_FAILURE() << "not a transcript event: " << event_name(e);
  return std::nullopt;
}

TEST(WorkerRoutingTest, UtterancesCarryTheSessionTheyBeganIn) {
  CoreFixture f;
  enter_voice(*f.core, kGuild, kVoice);
  // Set by hand after entering voice, so the value checked below cannot be a default.
  f.core->voice_session = 2;  // after two joins
  route_worker_event(f.core, worker::SpeechStart{"123", 5});
  // The key is the parsed user number with the utterance number, not the speaker text.
  EXPECT_EQ(f.core->utterances.get().at({123, 5}), 2u);
  route_worker_event(f.core, worker::Partial{"123", 5, "할"});
  route_worker_event(f.core, final_of("123", 5));
  // The first final takes the entry out of the map, so this repeat finds none and carries no
  // session, though it is still passed on.
  route_worker_event(f.core, final_of("123", 5));
  auto events = f.conversation();
  ASSERT_EQ(event_names(events), (Lines{"SpeechStart", "Partial", "Final", "Final"}));
  EXPECT_EQ(session_of(events[0]), 2u);
  EXPECT_EQ(session_of(events[1]), 2u);
  EXPECT_EQ(session_of(events[2]), 2u);
  EXPECT_EQ(session_of(events[3]), std::nullopt);
  EXPECT_TRUE(f.core->utterances.get().empty());
  const auto& final = std::get<conv::Final>(events[2]);
  // The utterance holds session 2, the name, the user number and the utterance number. No name is
  // known for this user, so the ID text stands in for it.
  EXPECT_EQ(final, (conv::Final{{2, "123", 123, 5}, "말", "silence", 900, 40, 120}));
}

TEST(WorkerRoutingTest, SpeechStartOutsideVoiceRecordsNoSession) {
  CoreFixture f;
  enter_voice(*f.core, kGuild, kVoice);
  f.core->voice_session = 1;
  route_worker_event(f.core, worker::SpeechStart{"7", 1});
  // Only the current channel is cleared and voice_session stays at 1, so it is the missing channel
  // that leaves the next utterance without a session.
  f.core->current_voice.with([](auto& v) { v.reset(); });
  route_worker_event(f.core, worker::SpeechStart{"7", 1});
  // The second start has the same key as the first and must erase its entry; otherwise later
  // transcripts of that utterance would be tied to session 1.
  EXPECT_TRUE(f.core->utterances.get().empty());
  auto events = f.conversation();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(session_of(events[0]), 1u);
  EXPECT_EQ(session_of(events[1]), std::nullopt);
}

TEST(WorkerRoutingTest, TranscriptsOfNoUserAreDropped) {
  CoreFixture f;
  enter_voice(*f.core, kGuild, kVoice);
  // The whole text has to be a number: "4a" fails on its last character and "+" has no digits. All
  // three transcript kinds are tried, since a partial or final can arrive without a start.
  for (const char* speaker : {"-42", "4a", "+", "", "alice"}) {
    route_worker_event(f.core, worker::SpeechStart{speaker, 1});
    route_worker_event(f.core, worker::Partial{speaker, 1, "x"});
    route_worker_event(f.core, final_of(speaker, 1));
  }
  EXPECT_TRUE(f.conversation().empty());
  EXPECT_TRUE(f.core->utterances.get().empty());
  EXPECT_TRUE(f.sent().empty());
  // "+42" is user 42; user 0 has no name but its ID, and routing goes on.
  route_worker_event(f.core, worker::SpeechStart{"+42", 1});
  route_worker_event(f.core, worker::SpeechStart{"0", 1});
  auto events = f.conversation();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<conv::SpeechStart>(events[0]).utterance.user, 42u);
  // User 0 is accepted like any other number, so zero cannot serve as a mark for an invalid
  // speaker.
  EXPECT_EQ(std::get<conv::SpeechStart>(events[1]).utterance.name, "0");
}

// Stands in for a task waiting on a reply and writes down how the wait ended. The log is shared
// because the core owns the waiter and destroys it, while the test reads the log afterwards.
class RecordingWaiter : public ReplyTextWaiter {
 public:
  explicit RecordingWaiter(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
  // Destruction without a text is how a waiter learns that no reply will come.
  ~RecordingWaiter() override {
    if (!delivered_) log_->push_back("closed");
  }
  void deliver(std::string text) override {
    // Marks the wait as served, so the destructor does not add "closed" after the text.
    delivered_ = true;
    log_->push_back("text:" + text);
  }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
  bool delivered_ = false;
};

// Adding an id that is already waiting would destroy the earlier waiter, which then logs "closed".
void add_waiter(DiscordCore& core, const std::string& id,
                std::shared_ptr<std::vector<std::string>> log) {
  core.task_reply_waiters.with(
      [&](auto& w) { w[id] = std::make_unique<RecordingWaiter>(std::move(log)); });
}

TEST(WorkerRoutingTest, ReplyTextGoesToItsWaiterOrToTheConversation) {
  CoreFixture f;
  auto log = std::make_shared<std::vector<std::string>>();
  add_waiter(*f.core, "t1", log);
  add_waiter(*f.core, "t2", log);
  route_worker_event(f.core, worker::ReplyText{"t1", "답", false});
  route_worker_event(f.core, worker::ReplyText{"t2", "실패한 답", true});
  route_worker_event(f.core, worker::ReplyText{"c3", "채팅 답", false});
  // The failed reply still ends the wait of t2, but with an empty text instead of the partial one
  // it carried. The id c3 has no waiter, so its reply goes to the conversation.
  EXPECT_EQ(*log, (Lines{"text:답", "text:"}));
  auto events = f.conversation();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<conv::ReplyText>(events[0]), (conv::ReplyText{"c3", "채팅 답", false}));
  // A second reply for an id whose waiter has been served reaches the conversation.
  route_worker_event(f.core, worker::ReplyText{"t1", "again", false});
  // Delivery removed the waiter of t1. The queue was emptied above, so the one event counted here
  // is this second reply.
  EXPECT_EQ(f.conversation().size(), 1u);
}

TEST(WorkerRoutingTest, DisconnectClearsUtterancesAndEndsReplyWaits) {
  CoreFixture f;
  enter_voice(*f.core, kGuild, kVoice);
  // Leaves an utterance open, so the disconnect has something to clear.
  route_worker_event(f.core, worker::SpeechStart{"5", 1});
  auto log = std::make_shared<std::vector<std::string>>();
  add_waiter(*f.core, "t1", log);
  (void)f.conversation();
  route_worker_event(f.core, worker::Disconnected{});
  EXPECT_TRUE(f.core->utterances.get().empty());
  // The waiter is dropped without a text, which ends the wait instead of leaving the task hanging
  // on a worker that is gone.
  EXPECT_EQ(*log, (Lines{"closed"}));
  EXPECT_EQ(event_names(f.conversation()), (Lines{"WorkerDisconnected"}));
}

TEST(WorkerRoutingTest, ResultsOfTheWorkerGoToTheConversation) {
  CoreFixture f;
  route_worker_event(f.core, worker::AddressedResult{"q3", true});
  route_worker_event(f.core, worker::RankResult{"k1", {"2", "1"}});
  route_worker_event(f.core, worker::WorkerError{"tts_failed", "no voice", "r9"});
  auto events = f.conversation();
  // Three events go in and two come out: the worker error is not passed to the conversation.
  ASSERT_EQ(event_names(events), (Lines{"AddressedResult", "RankResult"}));
  EXPECT_EQ(std::get<conv::AddressedResult>(events[0]), (conv::AddressedResult{"q3", true}));
  EXPECT_EQ(std::get<conv::RankResult>(events[1]), (conv::RankResult{"k1", {"2", "1"}}));
}

// Records each call as one line of text, so tests can check the arguments routing worked out: the
// file, the display name and the time. The answers are fixed.
class FakeNotes : public NotesAndSchedules {
 public:
  Result<base::Json> handle_note_action(const std::filesystem::path& notes,
                                        const worker::NoteAction& action, const std::string& name,
                                        int64_t now) override {
    calls.push_back(
        fmt::format("note {} {} {} {} {}", notes.string(), action.action, action.user, name, now));
    // The one refusal, used to follow an error from the handler into the reply and the log.
    if (action.action == "delete") return Error("delete needs the note's id");
    return base::Json{{"notes", base::Json::array()}};
  }
  Result<base::Json> handle_schedule_action(const std::filesystem::path& schedules,
                                            const worker::ScheduleAction& action,
                                            const std::string& name, int64_t now) override {
    // The time is left out here; only the note lines show it.
    calls.push_back(fmt::format("schedule {} {} {}", schedules.string(), action.action, name));
    return base::Json{{"id", "s1"}};
  }
  std::vector<std::string> notes_for_user(const std::filesystem::path&, uint64_t user) override {
    calls.push_back(fmt::format("notes_for_user {}", user));
    return {"우유 사기"};
  }
  std::vector<std::string> calls;
};

TEST(WorkerRoutingTest, NoteAndScheduleActionsBeforeTheirFilesAreSet) {
  auto notes = std::make_shared<FakeNotes>();
  CoreFixture f(test_settings(), {.notes_and_schedules = notes});
  route_worker_event(f.core, worker::NoteAction{"n1", "add", "42", "우유", std::nullopt});
  route_worker_event(f.core, worker::ScheduleAction{"s1", "list", "42", "voice"});
  auto sent = f.sent_json();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (nlohmann::json{{"type", "note_action_result"},
                                     {"id", "n1"},
                                     {"ok", false},
                                     {"error", "notes are not available"}}));
  EXPECT_EQ(sent[1], (nlohmann::json{{"type", "schedule_action_result"},
                                     {"id", "s1"},
                                     {"ok", false},
                                     {"error", "schedules are not available"}}));
  // Without a file the request is refused before the handler is called, yet the worker still gets
  // an answer under its own id.
  EXPECT_TRUE(notes->calls.empty());
}

TEST(WorkerRoutingTest, NoteAndScheduleActionsRunInline) {
  auto notes = std::make_shared<FakeNotes>();
  CoreFixture f(test_settings(), {.notes_and_schedules = notes});
  // Both files must be set before the first action, or routing would refuse it as not available.
  set_notes_store(*f.core, std::make_shared<const std::filesystem::path>("/d/notes.json"));
  set_schedule_store(*f.core, std::make_shared<const std::filesystem::path>("/d/schedules.json"));
  LogCapture log;
  // Unlike a transcript, an action from a speaker that is not a number is still carried out, with
  // the text itself as the name. For "+42" the user text is passed on unchanged while the name
  // becomes "42".
  route_worker_event(f.core, worker::NoteAction{"n1", "add", "alice", "우유", std::nullopt});
  route_worker_event(f.core, worker::NoteAction{"n2", "delete", "+42", std::nullopt, std::nullopt});
  route_worker_event(f.core, worker::ScheduleAction{"s1", "list", "42", "voice"});
  // The fake clock's wall time: 2026-01-01 00:00:00 UTC.
  EXPECT_EQ(notes->calls, (Lines{"note /d/notes.json add alice alice 1767225600",
                                 "note /d/notes.json delete +42 42 1767225600",
                                 "schedule /d/schedules.json list 42"}));
  // Read without waiting, since the replies are already sent when routing returns.
  auto sent = f.sent_json();
  ASSERT_EQ(sent.size(), 3u);
  // The fields the handler returned are placed beside type, id and ok in one object.
  EXPECT_EQ(sent[0], (nlohmann::json{{"type", "note_action_result"},
                                     {"id", "n1"},
                                     {"ok", true},
                                     {"notes", nlohmann::json::array()}}));
  EXPECT_EQ(sent[1]["error"], "delete needs the note's id");
  EXPECT_EQ(sent[2]["ok"], true);
  // Only the refused action is logged; the two that succeeded leave no line.
  EXPECT_EQ(log.lines(), (Lines{"DEBUG note delete n2 refused: delete needs the note's id"}));
}

// Both coroutines answer at once and end. They take the core as a shared pointer and the action by
// value, so neither can vanish if the task starts after the routing call has returned.
class FakeActions : public ActionTasks {
 public:
  boost::asio::awaitable<void> chat_action_task(std::shared_ptr<DiscordCore> core,
                                                worker::ChatAction action) override {
    worker::send_chat_action_result(*core->worker_link, action.id, std::vector<uint64_t>{1});
    co_return;
  }
  boost::asio::awaitable<void> screen_action_task(std::shared_ptr<DiscordCore> core,
                                                  worker::ScreenAction action) override {
    worker::send_action_result(*core->worker_link, "screen_action_result", action.id,
                               base::Json::object());
    co_return;
  }
};

TEST(WorkerRoutingTest, ChatAndScreenActionsRunAsTasksOfTheirOwn) {
  CoreFixture f(test_settings(), {.action_tasks = std::make_shared<FakeActions>()});
  route_worker_event(f.core, worker::ChatAction{"a1", "send", "1"});
  route_worker_event(f.core, worker::ScreenAction{"a2", "list", "42"});
  // The replies come from spawned tasks, so they may not be there yet when routing returns.
  auto sent = f.sent_json_eventually(2);
  ASSERT_EQ(sent.size(), 2u);
  // Compared as a set because the two tasks may finish in either order.
  std::set<std::string> types;
  for (auto& j : sent)
    types.insert(j["type"].get<std::string>() + " " + j["id"].get<std::string>());
  EXPECT_EQ(types, (std::set<std::string>{"chat_action_result a1", "screen_action_result a2"}));
}

TEST(WorkerRoutingTest, ActionsWithoutTheirSubsystemAreRefused) {
  // The default fixture has no action tasks. The refusal is then sent inline, so the replies can
  // be read without waiting.
  CoreFixture f;
  route_worker_event(f.core, worker::ChatAction{"a1", "send", "1"});
  route_worker_event(f.core, worker::ScreenAction{"a2", "capture", "42"});
  auto sent = f.sent_json();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (nlohmann::json{{"type", "chat_action_result"},
                                     {"id", "a1"},
                                     {"ok", false},
                                     {"error", "chat actions are not available"}}));
  EXPECT_EQ(sent[1]["error"], "screen actions are not available");
}

TEST(WorkerRoutingTest, ConnectReportsChannelsThenVoiceThenTheOwedNotice) {
  core::Settings s;
  s.chat_channels.push_back({.id = 77, .name = "general"});
  s.voice.join_notice = "받아 적습니다";
  CoreFixture f(s);
  enter_voice(*f.core, kGuild, kVoice);
  // Marks the notice as owed without playing it, as if it had come due while no worker was
  // connected.
  f.core->transcription_notice.with([](TranscriptionNoticeState& n) { n.notice_pending = true; });
  route_worker_event(f.core, worker::Connected{});
  auto sent = f.sent_json();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["type"], "chat_channels");
  EXPECT_FALSE(sent[0].contains("bot"));  // before the gateway is ready
  // Channel IDs travel as text, not as JSON numbers.
  EXPECT_EQ(sent[1], (nlohmann::json{{"type", "voice_join"}, {"channel", "600"}}));
  // The notice takes the first speech id, r1, and goes out whole, so no more text is to follow.
  EXPECT_EQ(
      sent[2],
      (nlohmann::json{{"type", "tts"}, {"id", "r1"}, {"text", "받아 적습니다"}, {"more", false}}));
  // The notice is in flight: a second connect does not queue it again.
  route_worker_event(f.core, worker::Connected{});
  EXPECT_EQ(f.sent(), (Lines{"chat_channels", "voice_join 600"}));
}

TEST(WorkerRoutingTest, SpeechChunksPlayInSequenceOrder) {
  CoreFixture f;
  enter_voice(*f.core, kGuild, kVoice);
  auto conn = std::make_shared<FakeConnection>(kGuild);
  // Playback needs a connection to start tracks on, so it gets one before any audio arrives.
  f.core->playback_tx(SetCall{conn});
  auto id = queue_answer(*f.core, 42, "날씨", {});
  // The chunks below name r1 literally, so the test stops here if the queue gave out another id.
  ASSERT_EQ(id, "r1");
  // Chunk 1 arrives before chunk 0 and has to be held back. The fill bytes 0x11 and 0x00 show
  // later which chunk became which track.
  route_worker_event(f.core, worker::TtsAudio{"r1", 1, std::string(4, '\x11')});
  route_worker_event(f.core, worker::TtsAudio{"r1", 0, std::string(4, '\x00')});
  route_worker_event(f.core, worker::TtsAudio{"r9", 0, std::string(4, '\x99')});  // not queued
  // Announces two chunks in total, which lets playback know that the answer ends after the second
  // track.
  route_worker_event(f.core, worker::TtsDone{"r1", 2, false, false});
  ASSERT_TRUE(eventually([&] { return conn->tracks().size() == 1; }));
  // The fake track never ends by itself. The second track appears only after this end is raised,
  // so chunks play one after another.
  conn->tracks()[0]->raise(TrackEvent::kEnd);
  ASSERT_TRUE(eventually([&] { return conn->tracks().size() == 2; }));
  conn->tracks()[1]->raise(TrackEvent::kEnd);
  ASSERT_TRUE(eventually(
      [&] { return !f.core->speech_queue.with([](const SpeechQueue& q) { return q.playing; }); }));
  auto tracks = conn->tracks();
  ASSERT_EQ(tracks.size(), 2u);
  // A plain WAV header is 44 bytes long, so this is the first byte of audio: 0x00 from chunk 0,
  // although chunk 1 came first.
  EXPECT_EQ(tracks[0]->wav.at(44), 0x00);
  EXPECT_EQ(tracks[1]->wav.at(44), 0x11);
  ASSERT_TRUE(eventually([&] {
    // Other messages may come before the report, so each poll looks through everything taken out
    // so far in that batch.
    for (const auto& j : f.sent_json()) {
      if (j["type"] == "tts_played") return j["played"] == 2 && j["cancelled"] == false;
    }
    return false;
  }));
}

TEST(WorkerRoutingTest, EventsFromTheLinkReachTheTask) {
  CoreFixture f;
  enter_voice(*f.core, kGuild, kVoice);
  // The event enters at the link's client, so this also covers the task that reads the link and
  // calls the routing.
  f.link.client->emit(worker::SpeechStart{"8", 2});
  f.link.client->emit(final_of("8", 2));
  std::vector<conv::ConversationEvent> events;
  ASSERT_TRUE(eventually([&] {
    // Start and final may turn up in different polls, and each poll empties the queue, so they are
    // collected until both are there.
    for (auto& e : f.conversation()) events.push_back(std::move(e));
    return events.size() == 2;
  }));
  EXPECT_EQ(event_names(events), (Lines{"SpeechStart", "Final"}));
}

}  // namespace
}  // namespace halvik::discord
