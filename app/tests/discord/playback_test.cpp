// Speech playback: WAV wrapping, the earcon, the playback task's tracks and
// the core's speech operations.

#include "discord/playback.hpp"

#include <gtest/gtest.h>

#include "discord/worker_routing.hpp"
#include "discord_client/voice_wav.hpp"
#include "discord_test_support.hpp"

namespace halvik::discord {
namespace {

using namespace testing;
namespace conv = conversation;
using Lines = std::vector<std::string>;

constexpr uint64_t kGuild = 500;
constexpr uint64_t kVoice = 600;

// Reads four bytes in little-endian order, as WAV stores them: 0x80 0xBB 0 0 gives 128 + 187 * 256
// = 48000. The top byte is widened first, because shifting a value of 128 or more by 24 would not
// fit a signed int. The caller makes sure that at + 3 lies inside the vector.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
// The index counts samples, not frames: with interleaved stereo, frame n holds samples 2n and 2n +
// 1. The cast brings back the sign, so the bytes 0xFF 0xFF read as -1.
int16_t sample_at(const Pcm& pcm, size_t index) {
  return static_cast<int16_t>(pcm[2 * index] | (pcm[2 * index + 1] << 8));
}

TEST(PcmToWavTest, HeaderAroundThePcm) {
  const auto empty = pcm_to_wav({});
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(std::string(empty.begin(), empty.begin() + 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 with no samples, and 40 for the
  // four bytes below.
  EXPECT_EQ(u32_at(empty, 4), 36u);
  EXPECT_EQ(std::string(empty.begin() + 8, empty.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(empty, 16), 16u);
  // One 32-bit read covers two 16-bit fields, the first in the low half and the second in the high
  // half.
  EXPECT_EQ(u32_at(empty, 20), 1u | (2u << 16));  // PCM, two channels
  EXPECT_EQ(u32_at(empty, 24), 48000u);
  // Bytes per second: 48000 frames of 2 channels with 2 bytes each.
  EXPECT_EQ(u32_at(empty, 28), 192000u);
  EXPECT_EQ(u32_at(empty, 32), 4u | (16u << 16));  // block align, bits
  EXPECT_EQ(std::string(empty.begin() + 36, empty.begin() + 40), "data");
  EXPECT_EQ(u32_at(empty, 40), 0u);

  const Pcm four = {1, 2, 3, 4};
  const auto wav = pcm_to_wav(four);
  ASSERT_EQ(wav.size(), 48u);
  EXPECT_EQ(u32_at(wav, 4), 40u);
  EXPECT_EQ(u32_at(wav, 40), 4u);
  EXPECT_EQ(std::vector<uint8_t>(wav.begin() + 44, wav.end()), four);
  // The driver reads it back.
  auto parsed = discord_client::parse_wav(wav);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->data_offset, 44u);
  EXPECT_EQ(parsed->data_size, 4u);
}

TEST(EarconTest, TwoTonesOf310Milliseconds) {
  const Pcm& pcm = earcon_pcm();
  // 0.31 s at 48000 frames per second is 14880 frames, and 4 bytes per frame make 59520.
  ASSERT_EQ(pcm.size(), 59520u);
  EXPECT_EQ(&pcm, &earcon_pcm());  // built once
  EXPECT_EQ(chime_pcm(), pcm);
  EXPECT_EQ(sample_at(pcm, 0), 0);
  EXPECT_EQ(sample_at(pcm, 1), 0);
  int peak = 0;
  // Both channels have to be the same in every frame. ASSERT ends the test at the first difference
  // rather than reporting thousands.
  for (size_t frame = 0; frame < 14880; ++frame) {
    ASSERT_EQ(sample_at(pcm, 2 * frame), sample_at(pcm, 2 * frame + 1)) << frame;
    peak = std::max(peak, std::abs(int(sample_at(pcm, 2 * frame))));
  }
  EXPECT_GT(peak, 5000);
  EXPECT_LE(peak, 9830);  // 0.3 of full scale
  // The first tone has decayed to nothing at 0.11 s; the second ends at 0.31 s.
  EXPECT_EQ(sample_at(pcm, 2 * 14879), sample_at(pcm, 2 * 14879 + 1));
  // Frame 14879 is the last one. Ending close to zero keeps the sound from breaking off with a
  // click.
  EXPECT_LT(std::abs(int(sample_at(pcm, 2 * 14879))), 10);
}

// Runs the real playback task against a fake voice connection. Each chunk of an answer becomes a
// track of its own, and the next starts when a test raises the end of the current one, so the
// tests decide the pace.
class PlaybackTest : public ::testing::Test {
 protected:
  PlaybackTest() {
    enter_voice(*f.core, kGuild, kVoice);
    f.core->playback_tx(SetCall{conn});
  }
  // A spoken answer with the chunks given (one byte each, its tag), done.
  std::string answer_with(std::vector<uint8_t> tags) {
    auto id = queue_answer(*f.core, 42, "답", {});
    EXPECT_TRUE(id);
    // Four equal bytes are one stereo frame, the smallest whole piece of PCM. The tag fills it, so
    // the track it ends up in can be recognised later.
    for (size_t i = 0; i < tags.size(); ++i) {
      route_worker_event(f.core, worker::TtsAudio{*id, static_cast<uint32_t>(i),
                                                  std::string(4, static_cast<char>(tags[i]))});
    }
    route_worker_event(f.core,
                       worker::TtsDone{*id, static_cast<uint32_t>(tags.size()), false, false});
    return *id;
  }
  // Tracks are started by the playback task, not by the calling thread, so their number has to be
  // polled.
  bool tracks_are(size_t n) {
    return eventually([&] { return conn->tracks().size() == n; });
  }
  // The tag of each track played so far.
  std::vector<int> played() {
    std::vector<int> out;
    // Byte 44 is the first after the WAV header and thus the chunk's tag; -1 marks a track without
    // samples.
    for (const auto& t : conn->tracks()) out.push_back(t->wav.size() > 44 ? t->wav[44] : -1);
    return out;
  }

  CoreFixture f;
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>(kGuild);
};

TEST_F(PlaybackTest, AnErrorAndAnEndOfOneTrackAdvanceOnce) {
  answer_with({1, 2, 3});
  ASSERT_TRUE(tracks_are(1));
  // End and Error; the playback task adds them just after the track is listed.
  EXPECT_TRUE(eventually([&] { return conn->tracks()[0]->handler_count() == 2u; }));
  conn->tracks()[0]->raise(TrackEvent::kError);
  conn->tracks()[0]->raise(TrackEvent::kEnd);
  ASSERT_TRUE(tracks_are(2));
  // If both events counted, chunk 3 would start as well. The short wait gives such a wrong third
  // track time to appear.
  EXPECT_FALSE(
      eventually([&] { return conn->tracks().size() > 2; }, std::chrono::milliseconds(100)));
  EXPECT_EQ(played(), (std::vector<int>{1, 2}));
}

TEST_F(PlaybackTest, TheEndOfAnOlderTrackIsIgnored) {
  answer_with({1, 2, 3});
  ASSERT_TRUE(tracks_are(1));
  conn->tracks()[0]->raise(TrackEvent::kEnd);
  ASSERT_TRUE(tracks_are(2));
  conn->tracks()[0]->raise(TrackEvent::kEnd);  // token 1 again
  // Sends the late end straight to the task too, past the track's handlers. Token 1 belongs to the
  // first track while the second is playing, so neither may start chunk 3.
  f.core->playback_tx(TrackEnded{1});
  EXPECT_FALSE(
      eventually([&] { return conn->tracks().size() > 2; }, std::chrono::milliseconds(100)));
  conn->tracks()[1]->raise(TrackEvent::kEnd);
  ASSERT_TRUE(tracks_are(3));
  EXPECT_EQ(played(), (std::vector<int>{1, 2, 3}));
}

TEST_F(PlaybackTest, StopSpeakingStopsTheTrackAndTellsTheConversation) {
  // With nothing queued it still tells the conversation.
  EXPECT_EQ(stop_speaking(*f.core), 0u);
  EXPECT_EQ(event_names(f.conversation()), (Lines{"Stop"}));
  f.core->playback_tx(StopTrack{});  // no track: nothing

  answer_with({1, 2});
  ASSERT_TRUE(tracks_are(1));
  (void)f.conversation();
  (void)f.sent();
  EXPECT_EQ(stop_speaking(*f.core), 1u);
  // The stop is carried out by the playback task after stop_speaking() has returned, hence the
  // wait. The messages checked next need none.
  ASSERT_TRUE(eventually([&] { return conn->tracks()[0]->stop_count() == 1; }));
  EXPECT_EQ(f.sent(), (Lines{"tts_played r1"}));
  // The order matters to the conversation: it hears of the stop first and then that the answer is
  // over.
  EXPECT_EQ(event_names(f.conversation()), (Lines{"Stop", "AnswerDone"}));
  // The stopped track's End changes nothing.
  EXPECT_FALSE(
      eventually([&] { return conn->tracks().size() > 1; }, std::chrono::milliseconds(100)));
}

TEST_F(PlaybackTest, ANewCallStopsTheTrackWithoutAdvancing) {
  answer_with({1, 2});
  ASSERT_TRUE(tracks_are(1));
  auto other = std::make_shared<FakeConnection>(kGuild);
  f.core->playback_tx(SetCall{other});
  ASSERT_TRUE(eventually([&] { return conn->tracks()[0]->stop_count() == 1; }));
  // The queue still counts as playing: replacing the call stops the old track but does not move on
  // to chunk 2, so the new connection gets no track.
  EXPECT_TRUE(f.core->speech_queue.with([](const SpeechQueue& q) { return q.playing; }));
  EXPECT_TRUE(other->tracks().empty());
}

TEST_F(PlaybackTest, WithoutACallChunksDrainSilently) {
  f.core->playback_tx(SetCall{nullptr});
  answer_with({1, 2});
  ASSERT_TRUE(eventually([&] {
    // Each poll takes the messages out of the list, so the other kinds are skipped until
    // tts_played turns up. Both chunks count as played although no connection was there to play
    // them.
    for (const auto& j : f.sent_json()) {
      if (j["type"] == "tts_played") return j["played"] == 2;
    }
    return false;
  }));
  EXPECT_TRUE(conn->tracks().empty());
}

TEST_F(PlaybackTest, AClipWaitsBehindThePlayingAnswer) {
  answer_with({1});
  ASSERT_TRUE(tracks_are(1));
  // Clips and answers take their IDs from the same counter, so the clip after r1 is r2.
  EXPECT_EQ(queue_clip(*f.core), "r2");
  EXPECT_FALSE(
      eventually([&] { return conn->tracks().size() > 1; }, std::chrono::milliseconds(50)));
  conn->tracks()[0]->raise(TrackEvent::kEnd);
  ASSERT_TRUE(tracks_are(2));
  const auto& wav = conn->tracks()[1]->wav;
  EXPECT_EQ(wav.size(), 44u + 59520u);
  EXPECT_TRUE(std::equal(wav.begin() + 44, wav.end(), earcon_pcm().begin()));
}

TEST_F(PlaybackTest, AnAnswerAsksTheWorkerForItsSpeech) {
  // Two different times, so that a mix-up on their way into the AnswerQueued event would show.
  conv::TurnTimes times{conv::Instant(std::chrono::seconds(5)),
                        conv::Instant(std::chrono::seconds(6))};
  LogCapture log;
  auto id = queue_answer(*f.core, 42, "오늘 날씨 알려줘", times);
  ASSERT_EQ(id, "r1");
  auto events = f.conversation();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<conv::AnswerQueued>(events[0]), (conv::AnswerQueued{"r1", times, 42}));
  auto sent = f.sent_json();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (nlohmann::json{{"type", "reply"},
                                     {"id", "r1"},
                                     {"user", "42"},
                                     {"text", "오늘 날씨 알려줘"},
                                     {"via", "voice"},
                                     {"speak", true}}));
  EXPECT_EQ(log.lines(), (Lines{"DEBUG answer id=r1 queued=1"}));
  // The request holds its place in the queue before any speech exists; its chunks arrive later
  // with the worker's TtsAudio events.
  EXPECT_TRUE(f.core->speech_queue.with(
      [](const SpeechQueue& q) { return q.requests.front().chunks.empty(); }));
}

// Hands back the arguments of notes_for_user() as the notes, so the reply shows which store and
// which person were asked for. The two action methods return errors, as this test has no use for
// them.
class FakeNotes : public NotesAndSchedules {
 public:
  Result<base::Json> handle_note_action(const std::filesystem::path&, const worker::NoteAction&,
                                        const std::string&, int64_t) override {
    return Error("unused");
  }
  Result<base::Json> handle_schedule_action(const std::filesystem::path&,
                                            const worker::ScheduleAction&, const std::string&,
                                            int64_t) override {
    return Error("unused");
  }
  std::vector<std::string> notes_for_user(const std::filesystem::path& path,
                                          uint64_t user) override {
    return {path.string(), std::to_string(user)};
  }
};

TEST(AnswerNotesTest, TheReplyCarriesThePersonsNotesWhenNotesAreOn) {
  for (bool on : {true, false}) {
    core::Settings s;
    s.features.notes = on;
    CoreFixture f(s, {.notes_and_schedules = std::make_shared<FakeNotes>()});
    // The store is set in both rounds, so the notes setting alone decides. With it off the key is
    // missing from the reply, not merely empty.
    set_notes_store(*f.core, std::make_shared<const std::filesystem::path>("/d/notes.json"));
    enter_voice(*f.core, kGuild, kVoice);
    ASSERT_TRUE(queue_answer(*f.core, 42, "x", {}));
    auto sent = f.sent_json();
    ASSERT_EQ(sent.size(), 1u);
    if (on) {
      EXPECT_EQ(sent[0]["notes"], (nlohmann::json{"/d/notes.json", "42"}));
    } else {
      EXPECT_FALSE(sent[0].contains("notes"));
    }
  }
}

TEST(AnswerOutOfVoiceTest, NothingIsQueuedOrSent) {
  CoreFixture f;
  LogCapture log;
  EXPECT_EQ(queue_answer(*f.core, 42, "x", {}), std::nullopt);
  EXPECT_EQ(queue_clip(*f.core), std::nullopt);
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.conversation().empty());
  EXPECT_TRUE(log.lines().empty());
  // The refusal comes before an ID is taken, so the first answer given in a voice channel would
  // still be r1.
  EXPECT_EQ(f.core->speech_queue.with([](const SpeechQueue& q) { return q.counter; }), 0u);
}

// The reply cannot reach the worker, so no tts_done will ever come: the
// request is cancelled at once instead of holding the head of the queue.
TEST(AnswerNotSentTest, TheRequestEndsAtOnceAndTheQueueMovesOn) {
  CoreFixture f(test_settings(), {}, /*worker_live=*/false);
  enter_voice(*f.core, kGuild, kVoice);
  auto conn = std::make_shared<FakeConnection>(kGuild);
  f.core->playback_tx(SetCall{conn});
  // The caller still gets an ID although the reply cannot be delivered; the failure shows in the
  // AnswerDone event.
  auto id = queue_answer(*f.core, 42, "x", {});
  ASSERT_EQ(id, "r1");
  // Ended by our own cancel, or by the link's failure report when that one
  // is quicker (the worker-event task then tells the conversation from its
  // own thread): either way at once, and only once.
  auto events = f.conversation_eventually(2);
  ASSERT_EQ(event_names(events), (Lines{"AnswerQueued", "AnswerDone"}));
  const auto& done = std::get<conv::AnswerDone>(events[1]);
  EXPECT_EQ(done.id, "r1");
  EXPECT_EQ(done.played, 0u);
  // Exactly one of the two flags may be set, whichever side ended the request first.
  EXPECT_TRUE(done.cancelled != done.failed) << done.cancelled << done.failed;
  EXPECT_TRUE(f.core->speech_queue.with([](const SpeechQueue& q) { return q.requests.empty(); }));
  // What comes next plays.
  ASSERT_EQ(queue_clip(*f.core), "r2");
  EXPECT_TRUE(eventually([&] { return conn->tracks().size() == 1; }));
  // The link's own failure report for r1 finds nothing to end.
  EXPECT_FALSE(eventually(
      [&] {
        // Each poll empties the event list, so the wait covers what arrives from here on. Events
        // of the clip r2 may come in meanwhile and do not count.
        for (const auto& e : f.conversation()) {
          if (auto* done = std::get_if<conv::AnswerDone>(&e); done && done->id == "r1") return true;
        }
        return false;
      },
      std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace halvik::discord
