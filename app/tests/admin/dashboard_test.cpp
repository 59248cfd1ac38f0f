/*
 * Feeds conversation events into a dashboard state and compares the JSON snapshot taken from it.
 * Each event and snapshot is given its time explicitly, so ages and latencies come out as exact
 * numbers without waiting. The list of missed requests and the names of the run states are tested
 * on their own, without that state.
 */
#include "admin/dashboard.hpp"

#include <gtest/gtest.h>

namespace halvik::admin {
namespace {

using namespace std::chrono_literals;
using base::Json;
namespace cv = conversation;

const Instant t0 = Instant{} + 1000s;

// The default session, 7, is the one the fixture joins, so captions count unless a test passes
// another. The user and n together identify an utterance.
cv::UtteranceInfo utt(uint64_t user, uint32_t n, std::optional<uint64_t> session = 7) {
  return cv::UtteranceInfo{session, "민지", user, n};
}

// Starts already joined to channel 555 in session 7.
class DashboardTest : public ::testing::Test {
 protected:
  DashboardTest() { apply(cv::VoiceJoined{1, 555, 7}); }
  void apply(cv::ConversationEvent e, Instant now = t0) { apply_dashboard_event(state, e, now); }
  Json snap(Instant now = t0) { return dashboard_snapshot(state, {}, now); }
  DashboardState state;
};

TEST_F(DashboardTest, PartialsAreReplacedAndFinalsKept) {
  apply(cv::Partial{utt(1, 1), "안"});
  apply(cv::Partial{utt(2, 1), "다른"});
  apply(cv::Partial{utt(1, 1), "안녕"});
  auto captions = snap()["captions"];
  ASSERT_EQ(captions.size(), 2u);
  // The newer partial of speaker 1 took the place of the older one but went to the end, behind
  // speaker 2.
  EXPECT_EQ(captions[1]["text"], "안녕");
  EXPECT_EQ(captions[1]["final"], false);
  apply(cv::Final{utt(1, 1), "안녕하세요", "silence"});
  apply(cv::Partial{utt(1, 1), "뒤늦은"});  // a final caption is never replaced
  captions = snap()["captions"];
  // The late partial stands as a third caption beside the final one.
  ASSERT_EQ(captions.size(), 3u);
  EXPECT_EQ(captions[1],
            (Json{{"speaker", "1"}, {"name", "민지"}, {"text", "안녕하세요"}, {"final", true}}));
  // White space only removes the partial of that utterance.
  apply(cv::Partial{utt(1, 1), " \u3000 "});
  // The ideographic space counts as white space too. The late partial goes, while the final
  // caption of the same utterance stays.
  EXPECT_EQ(snap()["captions"].size(), 2u);
}

TEST_F(DashboardTest, CaptionsOfOtherConnectionsAreIgnored) {
  apply(cv::Partial{utt(1, 1, 6), "old"});
  apply(cv::Partial{utt(1, 2, std::nullopt), "none"});
  apply(cv::VoiceJoined{1, 556, 8});
  // Session 7 was current until the join just above; now only 8 is, so this caption is dropped as
  // well.
  apply(cv::Partial{utt(1, 3, 7), "earlier"});
  EXPECT_EQ(snap()["captions"], Json::array());
  EXPECT_EQ(snap()["voiceChannel"], "556");
}

TEST_F(DashboardTest, ThirtyCaptionsAreKept) {
  for (uint32_t i = 0; i < 31; ++i) apply(cv::Final{utt(1, i), "t" + std::to_string(i), ""});
  auto captions = snap()["captions"];
  ASSERT_EQ(captions.size(), 30u);
  // Of t0 to t30 the oldest, t0, has been pushed out.
  EXPECT_EQ(captions[0]["text"], "t1");
}

TEST_F(DashboardTest, TimingsAndMedians) {
  // For r1 the final text comes at 300 ms and the answer is queued at 400. The reply text at 1400
  // gives brainMs 1000, the start at 2000 gives voiceMs 600, and totalMs counts from t0.
  apply(cv::AnswerQueued{"r1", cv::TurnTimes{t0, t0 + 300ms}, 1}, t0 + 400ms);
  apply(cv::ReplyText{"r1", "네", false}, t0 + 1400ms);
  apply(cv::AnswerStarted{"r1"}, t0 + 2000ms);
  apply(cv::AnswerStarted{"r1"}, t0 + 2500ms);  // a second start adds nothing
  // No answer was queued under this id, so its start is not measured.
  apply(cv::AnswerStarted{"chime"}, t0 + 2500ms);
  apply(cv::AnswerQueued{"r2", cv::TurnTimes{t0, t0 + 100ms}, 1}, t0 + 200ms);
  apply(cv::AnswerStarted{"r2"}, t0 + 4000ms);  // no reply text
  auto latency = snap()["latency"];
  ASSERT_EQ(latency["answers"].size(), 2u);
  EXPECT_EQ(latency["answers"][0],
            (Json{{"finalMs", 300}, {"brainMs", 1000}, {"voiceMs", 600}, {"totalMs", 2000}}));
  EXPECT_EQ(
      latency["answers"][1],
      (Json{{"finalMs", 100}, {"brainMs", nullptr}, {"voiceMs", nullptr}, {"totalMs", 4000}}));
  // Even count: the upper middle value.
  EXPECT_EQ(latency["median"]["totalMs"], 4000);
  // The null of r2 is left out, so the median comes from the single value of r1.
  EXPECT_EQ(latency["median"]["brainMs"], 1000);

  apply(cv::AnswerQueued{"r3", cv::TurnTimes{t0, t0}, 1});
  // An answer that is done before it started is forgotten, so the start that follows adds no
  // timing.
  apply(cv::AnswerDone{"r3", 0, true, false});
  apply(cv::AnswerStarted{"r3"});
  EXPECT_EQ(snap()["latency"]["answers"].size(), 2u);
}

// A reset clears the voice channel and the captions, which belong to the connection, but not the
// bot's tag or the measured answers.
TEST_F(DashboardTest, ResetKeepsTimingsAndTheTag) {
  apply(cv::BotIdentity{"halvik#0420", 9});
  apply(cv::Final{utt(1, 1), "x", ""});
  apply(cv::AnswerQueued{"r1", cv::TurnTimes{t0, t0}, 1});
  apply(cv::AnswerStarted{"r1"});
  apply(cv::Reset{"command", 1, 555});
  auto s = snap();
  EXPECT_EQ(s["discord"], "halvik#0420");
  EXPECT_EQ(s["voiceChannel"], nullptr);
  EXPECT_EQ(s["captions"], Json::array());
  EXPECT_EQ(s["latency"]["answers"].size(), 1u);
  EXPECT_EQ(s["missed"], Json::array());
}

TEST(MissedJson, TheNewestTwentyNewestFirst) {
  std::vector<cv::MissedRequest> list;
  for (uint64_t i = 0; i < 25; ++i) {
    list.push_back(cv::MissedRequest{t0 + std::chrono::seconds(i), i, i * 2, cv::SkipReason::Busy});
  }
  auto out = missed_json(list, t0 + 30s);
  ASSERT_EQ(out.size(), 20u);
  // The last entry, 24, was missed at t0 + 24 s, so it is 6 seconds old at t0 + 30 s; its length
  // is 24 * 2.
  EXPECT_EQ(out[0],
            (Json{{"speaker", "24"}, {"reason", "busy"}, {"secondsAgo", 6}, {"chars", 48}}));
  EXPECT_EQ(out[19]["speaker"], "5");
  // The entry lies 24 seconds after this "now"; its age is held at 0 instead of going negative.
  EXPECT_EQ(missed_json(list, t0)[0]["secondsAgo"], 0);
}

TEST(RunStateName, AllFive) {
  using S = services::ServiceRunState;
  EXPECT_EQ(admin::run_state_name(S::kStopped), "stopped");
  EXPECT_EQ(admin::run_state_name(S::kStarting), "starting");
  EXPECT_EQ(admin::run_state_name(S::kRunning), "running");
  EXPECT_EQ(admin::run_state_name(S::kStopping), "stopping");
  EXPECT_EQ(admin::run_state_name(S::kFailed), "failed");
}

}  // namespace
}  // namespace halvik::admin
