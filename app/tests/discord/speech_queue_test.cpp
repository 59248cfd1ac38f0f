/*
 * Checks the queue that turns speech requests into worker messages, playback commands and notices,
 * and the step that hands those notices on. In the queue tests a request usually enters through
 * say, receives chunks and an end of synthesis, and moves on through said when a track ends. The
 * fixture records what goes to the worker and to playback as lines of text, and reading a list
 * empties it, so the order of reads matters. The delivery tests feed hand-made notices to the
 * waiters, the transcription notice and the conversation. Time comes from a fake clock, so the
 * milliseconds are exact.
 */
#include "discord/speech_queue.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "core/logs.hpp"
#include "testing/core/log_capture.hpp"

namespace halvik::discord {
namespace {

using halvik::testing::LogCapture;
using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// These tests check debug lines too; the switch is read once per
// process, so it is set before any test runs.
const bool kDebugLinesOn = [] {
  ::setenv("HALVIK_DEBUG", "1", 1);
  return true;
}();

// Writes every call into one list as a line of text and reports success, so that a test can check
// the order across the three kinds of message as well as their values.
class FakeWorker : public SpeechWorkerLink {
 public:
  bool send_tts(std::string_view id, std::string_view text, bool more) override {
    sent.push_back(fmt::format("tts {} {} more={}", id, text, more));
    return true;
  }
  bool send_tts_cancel(std::string_view id) override {
    sent.push_back(fmt::format("tts_cancel {}", id));
    return true;
  }
  bool send_tts_played(std::string_view id, uint32_t played, bool cancelled,
                       std::optional<uint32_t> last_ms) override {
    sent.push_back(fmt::format("tts_played {} played={} cancelled={} last_ms={}", id, played,
                               cancelled, last_ms ? std::to_string(*last_ms) : "-"));
    return true;
  }
  Lines sent;
};

std::string describe(const SpeechNotice& notice) {
  if (const auto* s = std::get_if<SpeechNotice::Started>(&notice.value)) {
    return "Started " + s->id;
  }
  const auto& f = std::get<SpeechNotice::Finished>(notice.value);
  return fmt::format("Finished {} played={} cancelled={} failed={}", f.id, f.played, f.cancelled,
                     f.failed);
}

// A chunk whose bytes all carry `tag`, so that playback shows which one played.
Pcm chunk(uint8_t tag) { return Pcm(4, tag); }

class SpeechQueueTest : public ::testing::Test {
 protected:
  // The command handler runs inside queue calls and appends to playback_, so playback_ has to be
  // declared before queue_. The clock and the worker stand above it too, because members are built
  // in the order of their declaration.
  SpeechQueueTest()
      : worker_(std::make_shared<FakeWorker>()),
        queue_(clock_, worker_, [this](PlaybackCommand command) {
          if (auto* play = std::get_if<Play>(&command)) {
            // Chunks made here repeat one byte, so the first byte tells which chunk it is; -1
            // marks empty audio.
            playback_.push_back(fmt::format("Play {}", play->pcm.empty() ? -1 : play->pcm[0]));
          } else if (std::holds_alternative<StopTrack>(command)) {
            playback_.push_back("StopTrack");
          } else {
            playback_.push_back("other");
          }
        }) {}

  // What the playback task does when the current track ends.
  void track_end() {
    // The flag goes down before said, which then finds an idle player and may start the next chunk
    // or retire the head.
    queue_.playing = false;
    queue_.said();
  }

  Lines notices() {
    Lines out;
    for (const SpeechNotice& n : queue_.take_notices()) out.push_back(describe(n));
    return out;
  }

  // Both readers empty their list, so a bare call also serves to forget the set-up before the step
  // under test.
  Lines sent() { return std::exchange(worker_->sent, {}); }
  Lines played() { return std::exchange(playback_, {}); }

  base::FakeClock clock_;
  std::shared_ptr<FakeWorker> worker_;
  Lines playback_;
  SpeechQueue queue_;
};

TEST_F(SpeechQueueTest, IdsComeFromOneCounter) {
  EXPECT_EQ(queue_.say("a"), "r1");
  EXPECT_EQ(queue_.next_request_id(), "r2");  // an answer request
  EXPECT_EQ(queue_.next_request_id(), "r3");  // the earcon
  EXPECT_EQ(queue_.say("b"), "r4");
  EXPECT_EQ(queue_.counter, 4u);
}

TEST_F(SpeechQueueTest, SayAsksForSynthesisAndWaits) {
  LogCapture log;
  EXPECT_EQ(queue_.say("안녕하세요"), "r1");
  EXPECT_EQ(queue_.say("둘"), "r2");
  EXPECT_EQ(sent(), (Lines{"tts r1 안녕하세요 more=false", "tts r2 둘 more=false"}));
  EXPECT_TRUE(played().empty());
  EXPECT_TRUE(notices().empty());
  EXPECT_FALSE(queue_.playing);
  // chars counts characters, not bytes: 안녕하세요 is 5 syllables but 15 bytes in UTF-8. queued
  // includes the request just added.
  EXPECT_EQ(log.lines(), (Lines{"DEBUG [discord] say id=r1 chars=5 more=false queued=1",
                                "DEBUG [discord] say id=r2 chars=1 more=false queued=2"}));
}

TEST_F(SpeechQueueTest, SynthesisEndWithoutAudioRetiresAtOnce) {
  queue_.say("a");
  sent();
  LogCapture log;
  queue_.finish_synthesis("r1", true);
  EXPECT_EQ(sent(), (Lines{"tts_played r1 played=0 cancelled=false last_ms=-"}));
  // With no audio there was never a Started; the request still reports its end once to the worker
  // and once as a notice.
  EXPECT_EQ(notices(), (Lines{"Finished r1 played=0 cancelled=false failed=true"}));
  EXPECT_TRUE(played().empty());
  EXPECT_TRUE(queue_.requests.empty());
  EXPECT_EQ(log.lines(), (Lines{"DEBUG [discord] said id=r1 sentences=0 failed=true"}));
}

// Scripts of chunk arrivals ("c<seq>" or "c<seq>:<tag>"), the end of
// synthesis ("d") and track ends ("e"), then track ends until nothing plays.
TEST_F(SpeechQueueTest, ChunksPlayInSequenceOrder) {
  struct Case {
    std::string name;
    Lines script;
    std::string plays;  // tags in playing order
    Lines finished;
  };
  // Chunk 1 does not start while chunk 0 may still come, hence 0 1 even when c1 arrives first. The
  // end of synthesis lifts that wait, so c3 plays without 0 to 2. A chunk that comes again before
  // playing replaces the earlier one: c1:5 then c1:6 plays 6. Without d the request stays open, so
  // no Finished is expected.
  const std::vector<Case> cases = {
      {"in order", {"c0", "c1", "d"}, "0 1", {"Finished r1 played=2 cancelled=false failed=false"}},
      {"1 then 0", {"c1", "c0", "d"}, "0 1", {"Finished r1 played=2 cancelled=false failed=false"}},
      {"gap skipped",
       {"c0", "c2", "d"},
       "0 2",
       {"Finished r1 played=2 cancelled=false failed=false"}},
      {"no chunk 0", {"c3", "d"}, "3", {"Finished r1 played=1 cancelled=false failed=false"}},
      {"replaced before playing",
       {"c1:5", "c1:6", "c0", "d"},
       "0 6",
       {"Finished r1 played=2 cancelled=false failed=false"}},
      {"late chunk plays at the end",
       {"c0", "e", "c1", "e", "c0:9", "d"},
       "0 1 9",
       {"Finished r1 played=3 cancelled=false failed=false"}},
      {"waits for more audio", {"c0", "c1"}, "0 1", {}},
      {"failed after audio",
       {"c0", "c1", "d!"},
       "0 1",
       {"Finished r1 played=2 cancelled=false failed=true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new queue for each case starts its counter again, so the request is r1 every time.
    // playback_ is shared between the cases and is cleared for that reason.
    SpeechQueue queue(clock_, worker_, [&](PlaybackCommand command) {
      if (auto* play = std::get_if<Play>(&command))
        playback_.push_back(std::to_string(play->pcm[0]));
    });
    playback_.clear();
    queue.say("text");
    for (const std::string& step : c.script) {
      if (step == "d" || step == "d!") {
        queue.finish_synthesis("r1", step == "d!");
      } else if (step == "e") {
        queue.playing = false;
        queue.said();
      } else {
        // For c1:5 the colon is at 2; substr(1, 2) takes the digit with the colon and stoul stops
        // there, so seq is 1 and the tag 5. For c2 there is no colon, substr takes the rest, and
        // the tag equals the seq, 2.
        const auto colon = step.find(':');
        const auto seq = static_cast<uint32_t>(std::stoul(step.substr(1, colon)));
        const auto tag = colon == std::string::npos ? seq : std::stoul(step.substr(colon + 1));
        queue.add_chunk("r1", seq, chunk(static_cast<uint8_t>(tag)));
      }
    }
    // Ten rounds are more than any script has chunks; the limit only keeps a queue that never
    // falls silent from hanging the test.
    for (int i = 0; i < 10 && queue.playing; ++i) {
      queue.playing = false;
      queue.said();
    }
    std::string plays;
    for (const std::string& p : playback_) plays += (plays.empty() ? "" : " ") + p;
    EXPECT_EQ(plays, c.plays);
    Lines finished, started;
    for (const SpeechNotice& n : queue.take_notices()) {
      const std::string d = describe(n);
      (d.rfind("Started", 0) == 0 ? started : finished).push_back(d);
    }
    EXPECT_EQ(finished, c.finished);
    EXPECT_EQ(started, c.plays.empty() ? Lines{} : Lines{"Started r1"});
  }
}

TEST_F(SpeechQueueTest, OnlyTheHeadPlays) {
  queue_.say("first");
  queue_.say("second");
  queue_.add_chunk("r2", 0, chunk(20));
  EXPECT_TRUE(played().empty());  // r1 holds the head until its synthesis ends
  queue_.add_chunk("r1", 0, chunk(10));
  EXPECT_EQ(played(), (Lines{"Play 10"}));
  queue_.finish_synthesis("r1", false);
  EXPECT_TRUE(played().empty());  // r1's chunk is still playing
  // One track end does two things: r1, already done, retires, and r2 becomes the head and plays
  // the chunk it has held since before r1 started.
  track_end();
  EXPECT_EQ(played(), (Lines{"Play 20"}));
  EXPECT_EQ(notices(), (Lines{"Started r1", "Finished r1 played=1 cancelled=false failed=false",
                              "Started r2"}));
}

TEST_F(SpeechQueueTest, CompleteRequestAppendedDirectlyPlaysAtOnce) {
  // How the earcon is queued: created done with its one chunk under 0.
  SpeechRequest clip;
  clip.id = queue_.next_request_id();
  clip.chunks.emplace(0, chunk(7));
  clip.done = true;
  queue_.requests.push_back(std::move(clip));
  // Putting the request into the list starts nothing by itself; said looks at the head and plays
  // it.
  queue_.said();
  EXPECT_EQ(played(), (Lines{"Play 7"}));
  track_end();
  EXPECT_EQ(sent(), (Lines{"tts_played r1 played=1 cancelled=false last_ms=-"}));
  EXPECT_EQ(notices(), (Lines{"Started r1", "Finished r1 played=1 cancelled=false failed=false"}));
}

TEST_F(SpeechQueueTest, StopAllRemovesEverything) {
  queue_.say("one");
  queue_.say("two");
  queue_.say("three");
  queue_.add_chunk("r1", 0, chunk(1));
  queue_.finish_synthesis("r1", false);  // only the head is done; its chunk still plays
  sent();
  played();
  notices();
  // Chunk 1 has been playing for 250 ms when the stop comes; this is the last_ms of r1 below.
  clock_.advance(milliseconds(250));
  LogCapture log;
  EXPECT_EQ(queue_.stop_all(), 3u);
  // Cancels come first, and only for r2 and r3, whose synthesis was still open. Then every request
  // is reported in queue order. r1 counts its cut-off chunk as played; the other two played
  // nothing and so have no last_ms.
  EXPECT_EQ(sent(), (Lines{"tts_cancel r2", "tts_cancel r3",
                           "tts_played r1 played=1 cancelled=true last_ms=250",
                           "tts_played r2 played=0 cancelled=true last_ms=-",
                           "tts_played r3 played=0 cancelled=true last_ms=-"}));
  EXPECT_EQ(played(), (Lines{"StopTrack"}));
  EXPECT_EQ(notices(), (Lines{"Finished r1 played=1 cancelled=true failed=false",
                              "Finished r2 played=0 cancelled=true failed=false",
                              "Finished r3 played=0 cancelled=true failed=false"}));
  EXPECT_EQ(log.lines(), (Lines{"DEBUG [discord] stop requests=3 was_playing=true"}));
  EXPECT_FALSE(queue_.playing);
  EXPECT_TRUE(queue_.requests.empty());
  // Audio that comes after the stop is dropped.
  queue_.add_chunk("r2", 0, chunk(2));
  EXPECT_TRUE(played().empty());
}

TEST_F(SpeechQueueTest, StopAllOnAnEmptyQueue) {
  LogCapture log;
  EXPECT_EQ(queue_.stop_all(), 0u);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(played().empty());
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(log.lines(), (Lines{"DEBUG [discord] stop requests=0 was_playing=false"}));
}

TEST_F(SpeechQueueTest, StopAllWhileNothingPlaysHasNoLastMs) {
  queue_.say("one");
  sent();
  EXPECT_EQ(queue_.stop_all(), 1u);
  EXPECT_EQ(sent(), (Lines{"tts_cancel r1", "tts_played r1 played=0 cancelled=true last_ms=-"}));
  EXPECT_TRUE(played().empty());
}

TEST_F(SpeechQueueTest, CancelOfAnUnknownIdDoesNothing) {
  queue_.say("one");
  sent();
  notices();
  LogCapture log;
  queue_.cancel_speech("r9");
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(played().empty());
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(queue_.requests.size(), 1u);
}

TEST_F(SpeechQueueTest, CancelBehindTheHeadLeavesItPlaying) {
  queue_.say("one");
  queue_.say("two");
  queue_.say("three");
  queue_.add_chunk("r1", 0, chunk(1));
  sent();
  played();
  notices();
  LogCapture log;
  // r2 sits between the playing head and r3; taking it out must not touch the track or the order
  // of the others.
  queue_.cancel_speech("r2");
  EXPECT_EQ(sent(), (Lines{"tts_cancel r2", "tts_played r2 played=0 cancelled=true last_ms=-"}));
  EXPECT_TRUE(played().empty());
  EXPECT_TRUE(queue_.playing);
  EXPECT_EQ(notices(), (Lines{"Finished r2 played=0 cancelled=true failed=false"}));
  EXPECT_EQ(log.lines(), (Lines{"DEBUG [discord] cancel id=r2 played=0"}));
  ASSERT_EQ(queue_.requests.size(), 2u);
  EXPECT_EQ(queue_.requests[0].id, "r1");
  EXPECT_EQ(queue_.requests[1].id, "r3");
}

TEST_F(SpeechQueueTest, CancellingThePlayingHeadStartsTheNextAtOnce) {
  queue_.say("one");
  queue_.say("two");
  queue_.add_chunk("r1", 0, chunk(1));
  queue_.add_chunk("r2", 0, chunk(2));
  sent();
  EXPECT_EQ(played(), (Lines{"Play 1"}));
  notices();
  clock_.advance(milliseconds(40));
  queue_.cancel_speech("r1");
  EXPECT_EQ(sent(), (Lines{"tts_cancel r1", "tts_played r1 played=1 cancelled=true last_ms=40"}));
  // The next request starts within the cancel call, without waiting for a track end. r2 can do so
  // because its chunk had already arrived.
  EXPECT_EQ(played(), (Lines{"StopTrack", "Play 2"}));
  EXPECT_EQ(notices(), (Lines{"Finished r1 played=1 cancelled=true failed=false", "Started r2"}));
  EXPECT_TRUE(queue_.playing);
}

TEST_F(SpeechQueueTest, CancellingADoneRequestSendsNoTtsCancel) {
  queue_.say("one");
  queue_.add_chunk("r1", 0, chunk(1));
  queue_.finish_synthesis("r1", false);
  sent();
  queue_.cancel_speech("r1");
  // last_ms is 0 and not missing: the chunk was playing, the clock just never moved.
  EXPECT_EQ(sent(), (Lines{"tts_played r1 played=1 cancelled=true last_ms=0"}));
}

TEST_F(SpeechQueueTest, AudioForAnIdNotQueuedIsDropped) {
  queue_.add_chunk("r1", 0, chunk(1));
  queue_.finish_synthesis("r1", false);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(played().empty());
  EXPECT_TRUE(notices().empty());
}

// Whatever happens, every request leaves the queue once: one tts_played, one
// Finished notice, at most one Started notice, and Started before Finished.
TEST_F(SpeechQueueTest, EveryRequestLeavesExactlyOnce) {
  // The fixed seed makes a failing run repeatable with the same standard library; the
  // distribution's results may differ between libraries.
  std::mt19937 rng(11);
  std::vector<std::string> ids;
  std::map<std::string, int> tts_played, finished, started;
  // n must not be 0, as n - 1 would wrap round to the largest size_t. The ids.empty() test below
  // sees to that for the id list.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto record = [&] {
    for (const std::string& line : sent()) {
      // The prefix is 11 characters long. In "tts_played r12 played=1" the next space is at 14, so
      // the id is the 14 - 11 = 3 characters r12.
      if (line.rfind("tts_played ", 0) == 0) ++tts_played[line.substr(11, line.find(' ', 11) - 11)];
    }
    for (const SpeechNotice& n : queue_.take_notices()) {
      if (const auto* s = std::get_if<SpeechNotice::Started>(&n.value)) {
        EXPECT_EQ(finished[s->id], 0) << s->id;
        ++started[s->id];
      } else {
        ++finished[std::get<SpeechNotice::Finished>(n.value).id];
      }
    }
  };
  for (int step = 0; step < 3000; ++step) {
    // Out of 20 values, 3 add a request, 7 add a chunk, 3 end synthesis, 5 end a track and 1
    // cancels. The last one stops everything in a tenth of its cases, about 15 times in 3000
    // steps; with many more full stops the queue would hardly fill.
    const size_t op = pick(20);
    if (op < 3 || ids.empty()) {
      ids.push_back(queue_.say("x"));
    } else if (op < 10) {
      // ids keeps requests that have already left, so chunks, ends and cancels also hit requests
      // that are gone.
      queue_.add_chunk(ids[pick(ids.size())], static_cast<uint32_t>(pick(4)), chunk(0));
    } else if (op < 13) {
      queue_.finish_synthesis(ids[pick(ids.size())], pick(2) == 0);
    } else if (op < 18) {
      if (queue_.playing) track_end();
    } else if (op < 19) {
      queue_.cancel_speech(ids[pick(ids.size())]);
    } else if (pick(10) == 0) {
      queue_.stop_all();
    }
    record();
  }
  // Requests still queued after the last step are removed here; without this their counts would be
  // 0.
  queue_.stop_all();
  record();
  ASSERT_FALSE(ids.empty());
  for (const std::string& id : ids) {
    EXPECT_EQ(tts_played[id], 1) << id;
    EXPECT_EQ(finished[id], 1) << id;
    EXPECT_LE(started[id], 1) << id;
  }
}

TEST(SaturatedMillis, WholeMillisecondsClampedToU32) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct Case {
    std::chrono::nanoseconds delta;
    uint32_t want;
  };
  // Parts of a millisecond are cut off, so 1,999,999 ns give 1, and a negative span gives 0.
  // 4294967295 is the largest uint32_t; one more would wrap to 0 in a plain cast, and ten years
  // are 315,360,000,000 ms, so both stay at the limit.
  const std::vector<Case> cases = {
      {std::chrono::nanoseconds(0), 0},
      {std::chrono::nanoseconds(999'999), 0},
      {std::chrono::nanoseconds(1'999'999), 1},
      {std::chrono::seconds(3) + milliseconds(7), 3007},
      {-milliseconds(5), 0},
      {milliseconds(4294967295LL), 4294967295u},
      {milliseconds(4294967296LL), 4294967295u},
      {std::chrono::hours(24 * 365 * 10), 4294967295u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturated_millis(t0, t0 + c.delta), c.want) << c.delta.count();
  }
}

// ------------------------------------------------------------------ delivery

class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest()
      : send_(
            [this](conversation::ConversationEvent event) { events_.push_back(std::move(event)); }),
        targets_{waiters_, notice_, send_} {}

  static SpeechNotice started(std::string id) { return {SpeechNotice::Started{std::move(id)}}; }
  static SpeechNotice finished(std::string id, uint32_t played, bool cancelled, bool failed) {
    return {SpeechNotice::Finished{std::move(id), played, cancelled, failed}};
  }

  SpeechWaiters waiters_;
  TranscriptionNotice notice_;
  std::vector<conversation::ConversationEvent> events_;
  ConversationSender send_;
  SpeechNoticeTargets targets_;
};

TEST_F(DeliveryTest, NoticesBecomeConversationEventsInOrder) {
  deliver_speech_notices({started("r1"), finished("r1", 2, false, true), started("r2")}, targets_);
  const std::vector<conversation::ConversationEvent> want = {
      conversation::AnswerStarted{"r1"}, conversation::AnswerDone{"r1", 2, false, true},
      conversation::AnswerStarted{"r2"}};
  EXPECT_EQ(events_, want);
}

TEST_F(DeliveryTest, WaiterReceivesTheOutcomeOnce) {
  std::vector<SpeechOutcome> got;
  waiters_.with([&](auto& w) {
    w["r3"] = [&](SpeechOutcome o) { got.push_back(o); };
    w["r4"] = [&](SpeechOutcome o) { got.push_back(o); };
  });
  deliver_speech_notices({finished("r3", 1, true, false), finished("r3", 1, true, false)},
                         targets_);
  // The first notice takes the waiter out of the map, so the repeated one finds nobody to call.
  EXPECT_EQ(got, (std::vector<SpeechOutcome>{{"r3", 1, true, false}}));
  EXPECT_EQ(waiters_.with([](auto& w) { return w.count("r3"); }), 0u);
  EXPECT_EQ(waiters_.with([](auto& w) { return w.count("r4"); }), 1u);
  EXPECT_EQ(events_.size(), 2u);  // the conversation hears of both
}

TEST_F(DeliveryTest, TranscriptionNotice) {
  struct Case {
    std::string name;
    std::optional<std::string> notice_id;
    uint32_t played;
    bool cancelled;
    std::optional<std::string> notice_id_after;
    bool pending_after;
    Lines log;
  };
  const std::string error =
      "ERROR [discord] could not speak the transcription notice; it is spoken when the voice "
      "worker is next ready";
  // Every case starts with the notice pending and then finishes request r1. If r1 was the notice,
  // its id is cleared, and it stays pending only when nothing played and it was not cancelled, so
  // that it can be spoken later. Another id, or none, leaves the state as it was and logs nothing.
  const std::vector<Case> cases = {
      {"spoken",
       "r1",
       2,
       false,
       std::nullopt,
       false,
       {"DEBUG [discord] transcription notice spoken id=r1 played=2"}},
      {"cancelled counts as spoken",
       "r1",
       0,
       true,
       std::nullopt,
       false,
       {"DEBUG [discord] transcription notice spoken id=r1 played=0"}},
      {"nothing played", "r1", 0, false, std::nullopt, true, {error}},
      {"another request", "r7", 0, false, "r7", true, {}},
      {"no notice in flight", std::nullopt, 0, false, std::nullopt, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notice_.set(TranscriptionNoticeState{c.notice_id, true});
    LogCapture log;
    deliver_speech_notices({finished("r1", c.played, c.cancelled, false)}, targets_);
    const TranscriptionNoticeState after = notice_.get();
    EXPECT_EQ(after.notice_id, c.notice_id_after);
    EXPECT_EQ(after.notice_pending, c.pending_after);
    EXPECT_EQ(log.lines(), c.log);
  }
}

}  // namespace
}  // namespace halvik::discord
