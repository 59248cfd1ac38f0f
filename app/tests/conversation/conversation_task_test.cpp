// The conversation task: final transcripts turned into requests, the lone
// wake word with its earcon and follow-up wait, the addressed question, the
// spoken stop, and the policy's actions carried out on the Discord side.

#include "conversation/conversation_task.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "worker/worker_test_support.hpp"

namespace halvik::conversation {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using worker::testing::eventually;
using worker::testing::LogCapture;

// Some tests compare DEBUG lines, so the variable has to be set before the first test runs; the
// initializer of a namespace-scope constant does that. The last argument makes setenv replace a
// value inherited from the environment.
const bool kDebugLinesOn = [] {
  ::setenv("HALVIK_DEBUG", "1", 1);
  return true;
}();

constexpr uint64_t kAlice = 11;
constexpr uint64_t kBob = 12;

// The Discord side as the task sees it; every call is written down.
class FakeVoicePort : public VoicePort {
 public:
  // This lookup adds no line to calls, so the expected lists in the tests hold actions and not
  // reads of the member list.
  std::vector<std::pair<uint64_t, std::string>> voice_members() override {
    std::lock_guard lock(mu);
    return members;
  }
  uint64_t stop_speaking() override {
    record("stop_speaking");
    return 0;
  }
  // An answer asked for outside voice is still recorded, but gets no id. The mutex is taken here
  // rather than through record(), because the id counter needs it too and std::mutex cannot be
  // locked twice by one thread.
  std::optional<std::string> queue_answer(uint64_t user, const std::string& text,
                                          TurnTimes) override {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("answer {} {}", user, text));
    if (!in_voice) return std::nullopt;
    return fmt::format("r{}", ++speech);
  }
  void cancel_answer(const std::string& id) override { record("cancel " + id); }
  // Clips draw their ids from the same counter as answers. A first request with an earcon
  // therefore uses r1 for the clip and r2 for the answer, which is why the tests finish "r2".
  std::optional<std::string> queue_clip() override {
    std::lock_guard lock(mu);
    calls.push_back("clip");
    if (!in_voice) return std::nullopt;
    return fmt::format("r{}", ++speech);
  }
  // The result tells the task whether the question went out; with worker_up false it is recorded
  // here and then reported as not sent.
  bool send_addressed(const std::string& id, uint64_t user, const std::string& text,
                      uint64_t people, uint64_t callers) override {
    record(fmt::format("addressed {} {} {} people={} callers={}", id, user, text, people, callers));
    return worker_up;
  }
  bool send_prepare(uint64_t user, const std::string& text) override {
    record(fmt::format("prepare {} {}", user, text));
    return true;
  }
  // Candidates are written as id:user:text in the order given, for example "rank k1 1:11:할비크 하나
  // 2:12:할비크 둘".
  bool send_rank(const std::string& id, const std::vector<worker::RankCandidate>& c) override {
    std::string line = "rank " + id;
    for (const auto& x : c) line += fmt::format(" {}:{}:{}", x.id, x.user, x.text);
    record(line);
    return true;
  }

  void record(std::string line) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(line));
  }
  // Taking the list also empties it, so a test sees just the calls made since its previous take().
  Lines take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  // Needed because the last test runs the task on a second thread while the test body polls
  // take().
  std::mutex mu;
  Lines calls;
  std::vector<std::pair<uint64_t, std::string>> members;
  bool in_voice = true;
  bool worker_up = true;
  uint64_t speech = 0;
};

// Most tests drive the state by hand through handle_event and timer_step with explicit times.
// Nothing sleeps and no thread runs, so a deadline can be checked to the millisecond.
class ConversationTest : public ::testing::Test {
 protected:
  explicit ConversationTest(CallSettings call = {}, ResponseSettings response = {})
      : port(std::make_shared<FakeVoicePort>()),
        state(new_conversation(port, clock, std::move(call), std::move(response))) {}

  // The base of 1000 s leaves room for times before the first event, such as at(-300ms).
  Instant at(std::chrono::milliseconds t) { return Instant(1000s) + t; }
  void event(ConversationEvent e, std::chrono::milliseconds t) { handle_event(state, e, at(t)); }
  void speech_start(uint64_t user, uint32_t utt, std::chrono::milliseconds t) {
    event(SpeechStart{{1, "name", user, utt}}, t);
  }
  // wait_ms is how long the final came after the speaker stopped. It sets the heard time back from
  // t but leaves the arrival time alone.
  void final(uint64_t user, uint32_t utt, std::string text, std::chrono::milliseconds t,
             uint64_t wait_ms = 0) {
    event(Final{{1, "name", user, utt}, std::move(text), "silence", 1000, wait_ms, 100}, t);
  }
  // The id must be the one the port handed out, so count the clips as well as the answers when
  // choosing it.
  void done(std::string id, std::chrono::milliseconds t, uint32_t played = 1) {
    event(AnswerDone{std::move(id), played, false, false}, t);
  }

  base::FakeClock clock;
  std::shared_ptr<FakeVoicePort> port;
  ConversationState state;
};

// answering maps request to speech and speeches maps speech to request. The two mirror each other,
// so the end of an answer has to clear both entries.
TEST_F(ConversationTest, ARequestGetsTheEarconThenItsAnswer) {
  LogCapture log;
  final(kAlice, 1, "할비크 오늘 날씨 알려줘", 0ms, 300);
  EXPECT_EQ(port->take(), (Lines{"clip", "answer 11 할비크 오늘 날씨 알려줘"}));
  EXPECT_EQ(state.answering, (std::map<uint64_t, std::string>{{1, "r2"}}));
  EXPECT_EQ(state.speeches, (std::map<std::string, uint64_t>{{"r2", 1}}));
  EXPECT_EQ(log.lines(), (Lines{"DEBUG final speaker=11 req=1 call=Request { direct: true }",
                                "DEBUG answer req=1 speaker=11 speech=r2"}));
  // The earcon's own end means nothing here; the answer's ends the request.
  done("r1", 10ms);
  EXPECT_EQ(state.answering.size(), 1u);
  done("r2", 20ms);
  EXPECT_TRUE(state.answering.empty());
  EXPECT_TRUE(state.speeches.empty());
}

// With a wait of 300 ms and arrival at 0 ms, heard_at becomes -300 ms while received_at stays at 0
// ms.
TEST_F(ConversationTest, TheRequestIsHeardWhenTheSpeakerStopped) {
  final(kAlice, 1, "할비크 안녕", 0ms, 300);
  ASSERT_EQ(state.policy.current->heard_at, at(-300ms));
  EXPECT_EQ(state.policy.current->received_at, at(0ms));
}

// The default follow-up wait is 1500 ms from the arrival of the wake word, and the deadline is
// inclusive: a step at 1499 ms does nothing, one at 1500 ms answers.
TEST_F(ConversationTest, ALoneWakeWordWaitsForTheRest) {
  LogCapture log;
  final(kAlice, 1, "할비크", 0ms);
  EXPECT_EQ(port->take(), (Lines{"clip"}));
  EXPECT_EQ(wake_deadline(state), at(1500ms));
  timer_step(state, at(1499ms));
  EXPECT_TRUE(port->take().empty());
  timer_step(state, at(1500ms));
  // Answered alone, without a second earcon.
  EXPECT_EQ(port->take(), (Lines{"answer 11 할비크"}));
  EXPECT_TRUE(state.follow_ups.empty());
  EXPECT_TRUE(state.earcon_played.empty());
  const Lines lines = log.lines();
  // The line is searched for rather than compared by position, so other log lines around it do not
  // break the test.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DEBUG wake word alone req=1 speaker=11 going_on=false"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG wake word alone req=1 answered alone"),
            lines.end());
}

// A new utterance takes the deadline away but keeps the follow-up entry. The step at 5000 ms
// therefore answers nothing, and the final at 6000 ms can still be joined to the wake word with a
// space.
TEST_F(ConversationTest, TheRestOfTheSentenceJoinsTheWakeWord) {
  final(kAlice, 1, "할비크", 0ms);
  speech_start(kAlice, 2, 400ms);
  EXPECT_EQ(wake_deadline(state), std::nullopt);  // the person speaks again
  timer_step(state, at(5000ms));
  final(kAlice, 2, "오늘 날씨 알려줘", 6000ms);
  // Request 2, joined; the earcon of 1 counts for it.
  EXPECT_EQ(port->take(), (Lines{"clip", "answer 11 할비크 오늘 날씨 알려줘"}));
  // The answer belongs to request 2, the second final, and r2 confirms that a single clip came
  // before it.
  EXPECT_EQ(state.answering, (std::map<uint64_t, std::string>{{2, "r2"}}));
}

// Finals can arrive after the next utterance has started. The late final of utterance 1 must not
// clear the speaking mark set by utterance 2, and its follow-up starts without a deadline because
// the person is already talking.
TEST_F(ConversationTest, ALoneWakeWordAfterTheNextUtteranceBegan) {
  speech_start(kAlice, 1, 0ms);
  speech_start(kAlice, 2, 100ms);
  final(kAlice, 1, "할비크", 200ms);
  EXPECT_TRUE(state.policy.speaking.contains(kAlice));
  ASSERT_TRUE(state.follow_ups.contains(kAlice));
  EXPECT_FALSE(state.follow_ups.at(kAlice).deadline);
}

// Bob's answer never gets its AnswerDone here, so it is still on when Alice calls. Her wake word
// then queues no clip and leaves no mark that one was played.
TEST_F(ConversationTest, NoEarconForAWakeWordWhileAnAnswerIsOn) {
  final(kBob, 1, "할비크 뭐해", 0ms);
  port->take();
  final(kAlice, 1, "할비크", 100ms);
  EXPECT_TRUE(port->take().empty());
  EXPECT_TRUE(state.earcon_played.empty());
}

// Zero does not mean "no deadline": the entry still waits, with a deadline equal to its arrival
// time, so the next timer step at that time finds it due.
TEST_F(ConversationTest, FollowUpOfZeroIsDueAtOnce) {
  CallSettings call;
  call.follow_up = 0ms;
  state = new_conversation(port, clock, call, {});
  final(kAlice, 1, "할비크", 0ms);
  EXPECT_EQ(wake_deadline(state), at(0ms));
}

// Three kinds of work are open when Bob says stop: Alice's answer r2, Bob's own queued request,
// and Alice's second wake word waiting for its rest. The in-order policy is what makes Bob's first
// request queue up. One person's stop ends the work of the others too.
TEST_F(ConversationTest, ASpokenStopEndsEverything) {
  ResponseSettings response;
  response.policy = ResponsePolicy::kInOrder;
  state = new_conversation(port, clock, {}, response);
  final(kAlice, 1, "할비크 하나", 0ms);
  final(kBob, 1, "할비크 둘", 10ms);
  final(kAlice, 2, "할비크", 20ms);  // waits for the rest
  port->take();
  final(kBob, 2, "할비크 멈춰", 30ms);
  // Speech is stopped first, then the answer is cancelled by its id.
  EXPECT_EQ(port->take(), (Lines{"stop_speaking", "cancel r2"}));
  EXPECT_TRUE(state.follow_ups.empty());
  EXPECT_TRUE(state.earcon_played.empty());
  // The queued request is recorded as missed.
  std::lock_guard lock(state.missed->mutex);
  // Checked with ASSERT because back() on an empty list is undefined.
  ASSERT_FALSE(state.missed->list.empty());
  EXPECT_EQ(state.missed->list.back().reason, SkipReason::Stopped);
}

// While it is queued, the second request makes no sound at all. Its earcon comes when its turn
// starts, directly before its answer.
TEST_F(ConversationTest, TheNextQueuedRequestStartsWhenAnAnswerIsDone) {
  ResponseSettings response;
  response.policy = ResponsePolicy::kInOrder;
  state = new_conversation(port, clock, {}, response);
  final(kAlice, 1, "할비크 하나", 0ms);
  final(kBob, 1, "할비크 둘", 10ms);
  EXPECT_EQ(port->take(), (Lines{"clip", "answer 11 할비크 하나"}));
  done("r2", 2000ms);
  EXPECT_EQ(port->take(), (Lines{"clip", "answer 12 할비크 둘"}));
}

// The port returns no speech id, so no AnswerDone could ever end this request. It has to be closed
// right away, or it would block the queue; it does not count as missed either.
TEST_F(ConversationTest, OutOfVoiceTheRequestEndsAtOnce) {
  ResponseSettings response;
  response.policy = ResponsePolicy::kInOrder;
  state = new_conversation(port, clock, {}, response);
  port->in_voice = false;
  final(kAlice, 1, "할비크 하나", 0ms);
  EXPECT_EQ(port->take(), (Lines{"clip", "answer 11 할비크 하나"}));
  EXPECT_TRUE(state.answering.empty());
  EXPECT_FALSE(state.policy.current);
  std::lock_guard lock(state.missed->mutex);
  EXPECT_TRUE(state.missed->list.empty());
}

class AddressedTest : public ConversationTest {
 protected:
  // Static because the result is passed to the base constructor, before any part of this object
  // exists.
  static CallSettings addressed() {
    CallSettings call;
    call.mode = CallMode::kAddressed;
    return call;
  }
  AddressedTest() : ConversationTest(addressed()) {}
};

// The port reports no members, so the speaker counts as alone and the request is answered without
// asking the worker, though no wake word was said.
TEST_F(AddressedTest, ASpeakerAloneWithTheBotIsAddressed) {
  LogCapture log;
  final(kAlice, 1, "오늘 날씨 어때", 0ms);
  EXPECT_EQ(port->take(), (Lines{"clip", "answer 11 오늘 날씨 어때"}));
  const Lines lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG addressed req=1 alone with halvik"),
            lines.end());
}

// The question id is "q" plus the request number. Without a designated list the callers equal the
// people in the channel, 2 here. The check has its own limit of 5000 ms, which wake_deadline
// reports just as it does a follow-up wait.
TEST_F(AddressedTest, WithOthersTheWorkerIsAsked) {
  port->members = {{kAlice, "a"}, {kBob, "b"}};
  final(kAlice, 1, "오늘 날씨 어때", 0ms);
  EXPECT_EQ(port->take(), (Lines{"addressed q1 11 오늘 날씨 어때 people=2 callers=2"}));
  EXPECT_EQ(wake_deadline(state), at(5000ms));
  event(AddressedResult{"q1", true}, 4999ms);
  EXPECT_EQ(port->take(), (Lines{"clip", "answer 11 오늘 날씨 어때"}));
}

// This limit is exclusive for the answer: a yes at 4999 ms counts, as the test above shows, but
// one at exactly 5000 ms is logged as yes=false. The second check is asked at 6000 ms and dropped
// by the step at 11000 ms.
TEST_F(AddressedTest, ALateYesCountsAsNo) {
  port->members = {{kBob, "b"}};  // the speaker is added
  LogCapture log;
  final(kAlice, 1, "뭐해", 0ms);
  port->take();
  event(AddressedResult{"q1", true}, 5000ms);
  EXPECT_TRUE(port->take().empty());
  EXPECT_EQ(log.lines().back(), "DEBUG addressed req=1 yes=false");
  // After the timer step has dropped a check, a result is ignored silently.
  final(kAlice, 2, "또 뭐해", 6000ms);
  timer_step(state, at(11000ms));
  EXPECT_EQ(log.lines().back(), "DEBUG addressed req=2 timed out");
  event(AddressedResult{"q2", true}, 11001ms);
  EXPECT_EQ(log.lines().back(), "DEBUG addressed req=2 timed out");
}

// With designated callers, the count comes from that list and not from the channel: user 13 is
// absent, yet callers is 3 while people stays 2.
TEST_F(AddressedTest, DesignatedCallersAndAWorkerThatIsDown) {
  CallSettings call = addressed();
  call.designated_only = true;
  call.designated = {kAlice, kBob, 13};
  state = new_conversation(port, clock, call, {});
  port->members = {{kAlice, "a"}, {kBob, "b"}};
  final(kAlice, 1, "뭐해", 0ms);
  EXPECT_EQ(port->take(), (Lines{"addressed q1 11 뭐해 people=2 callers=3"}));
  port->worker_up = false;
  final(kAlice, 2, "뭐해", 10ms);
  port->take();
  // A question that could not be sent leaves no check behind, so nothing waits 5000 ms for a reply
  // that cannot come.
  EXPECT_EQ(state.addressed_checks.size(), 1u);  // only q1
  EXPECT_FALSE(state.policy.speaking.contains(kAlice));
}

class RankTest : public ConversationTest {
 protected:
  static ResponseSettings important() {
    ResponseSettings response;
    response.policy = ResponsePolicy::kImportant;
    return response;
  }
  RankTest() : ConversationTest({}, important()) {}
};

// The two requests are collected first, and the worker is asked for an order when the step at 700
// ms finds them tied.
TEST_F(RankTest, OnlyRankingIdsOfTheTaskAreApplied) {
  final(kAlice, 1, "할비크 하나", 0ms);
  final(kBob, 1, "할비크 둘", 10ms);
  timer_step(state, at(700ms));  // the collection window ends with a tie
  EXPECT_EQ(port->take(), (Lines{"rank k1 1:11:할비크 하나 2:12:할비크 둘"}));
  // These ids lack the prefix, lack a number, carry a non-number, or name another ranking. None of
  // them may use up the pending ranking k1, which the next event still has to find.
  for (const char* id : {"1", "k", "kx", "k2"}) {
    event(RankResult{id, {"2"}}, 710ms);
    EXPECT_TRUE(port->take().empty()) << id;
  }
  // "k+1" is read as ranking 1, since the number may carry a plus sign. The unknown entry "x" is
  // skipped, so request 2 leads and Bob is answered.
  event(RankResult{"k+1", {"x", "2", "1"}}, 720ms);
  EXPECT_EQ(port->take(), (Lines{"clip", "answer 12 할비크 둘"}));
}

// Preparing needs a call with something after the wake word and no answer running. A partial that
// follows a lone wake word is joined to it for the preparation.
TEST_F(ConversationTest, PartialsPrepareAnAnswer) {
  event(Partial{{1, "a", kAlice, 1}, "할비크 오늘"}, 0ms);
  event(Partial{{1, "a", kAlice, 1}, "할비크"}, 0ms);  // a lone wake word
  event(Partial{{1, "a", kAlice, 1}, "안녕"}, 0ms);    // not a call
  EXPECT_EQ(port->take(), (Lines{"prepare 11 할비크 오늘"}));
  final(kAlice, 1, "할비크", 100ms);
  port->take();
  event(Partial{{1, "a", kAlice, 2}, "오늘 날씨"}, 200ms);  // joined with the wake word
  EXPECT_EQ(port->take(), (Lines{"prepare 11 할비크 오늘 날씨"}));
  final(kBob, 1, "할비크 뭐해", 300ms);
  port->take();
  event(Partial{{1, "a", kAlice, 2}, "오늘 날씨"}, 400ms);  // an answer is on
  EXPECT_TRUE(port->take().empty());
}

// The wake word from 10 ms would have been due at 1510 ms. The step at 10 s shows that the
// disconnect removed the entry itself and not just its deadline.
TEST_F(ConversationTest, ResetAndDisconnectEndWhatWaits) {
  speech_start(kAlice, 1, 0ms);
  final(kAlice, 1, "할비크", 10ms);
  speech_start(kBob, 4, 20ms);
  event(WorkerDisconnected{}, 30ms);
  EXPECT_TRUE(state.follow_ups.empty());
  EXPECT_TRUE(state.earcon_played.empty());
  EXPECT_TRUE(state.open_utterance.empty());
  timer_step(state, at(10s));
  EXPECT_EQ(port->take(), (Lines{"clip"}));  // never answered alone

  speech_start(kBob, 5, 11s);
  event(Reset{"moved", 1, 2}, 11s);
  EXPECT_TRUE(state.open_utterance.empty());
}

TEST_F(ConversationTest, TheNewestHundredMissedRequestsAreKept) {
  // Under "first" everything that comes while an answer is on is missed.
  final(kAlice, 1, "할비크 처음", 0ms);
  // The loop makes 101 misses, 0 to 100, so one has to go and it is the oldest, number 0.
  for (int i = 0; i < 101; ++i) {
    final(kBob, 10 + i, fmt::format("할비크 {}", i), std::chrono::milliseconds(10 + i));
  }
  std::lock_guard lock(state.missed->mutex);
  ASSERT_EQ(state.missed->list.size(), kMissedKept);
  // Characters are counted, not bytes: three syllables, a space and a digit make 5, while the same
  // text takes 11 bytes in UTF-8.
  EXPECT_EQ(state.missed->list.front().chars, 5u);  // "할비크 1"
  EXPECT_EQ(state.missed->list.back().reason, SkipReason::Busy);
}

// Here the real coroutine runs on its own thread, with the fake clock deciding when its deadlines
// pass.
TEST_F(ConversationTest, TheTaskPassesEveryEventOnAndWakesForDeadlines) {
  boost::asio::io_context io;
  auto [events_tx, events_rx] = base::make_channel<ConversationEvent>();
  auto [dashboard_tx, dashboard_rx] = base::make_channel<ConversationEvent>();
  // State and receiver sit behind pointers so that the lambda can move out of them when called. It
  // must run once only, since a second call would find both already moved from.
  auto shared_state = std::make_shared<ConversationState>(std::move(state));
  auto events = std::make_shared<ConversationEvents>(std::move(events_rx));
  auto task = base::spawn_task(io.get_executor(), [shared_state, events, tx = dashboard_tx]() {
    return conversation_task(std::move(*shared_state), std::move(*events), tx);
  });
  std::thread runner([&] { io.run(); });

  events_tx.send(BotIdentity{"halvik", 900});
  events_tx.send(Final{{1, "a", kAlice, 1}, "할비크", "silence", 500, 0, 100});
  ASSERT_TRUE(eventually([&] { return port->take() == Lines{"clip"}; }));
  // The clock may be advanced only after the task sleeps on it; otherwise the step could come
  // before there is a wait to wake.
  ASSERT_TRUE(eventually([&] { return clock.waiter_count() == 1; }));
  clock.advance(1500ms);  // the follow-up wait ends: answered alone
  ASSERT_TRUE(eventually([&] { return port->take() == Lines{"answer 11 할비크"}; }));
  std::vector<size_t> kinds;
  while (auto e = dashboard_rx.try_recv()) kinds.push_back(e->index());
  // The numbers are variant positions: 0 for BotIdentity and 6 for Final. Reordering the
  // alternatives of ConversationEvent changes them.
  EXPECT_EQ(kinds, (std::vector<size_t>{0, 6}));  // the timer step sent nothing
  events_tx = {};                                 // every sender gone: the task ends
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  // Joining works because the finished task leaves the io_context without work, so run() returns.
  runner.join();
}

}  // namespace
}  // namespace halvik::conversation
