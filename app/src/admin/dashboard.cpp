/*
 * Folds the conversation's events into a small state and renders that state as JSON for the
 * dashboard. An answer is tracked by its ID from queued through reply text to started, when its
 * times become one timing entry; captions are tracked by speaker and utterance. The plain
 * functions take the state and the current time from the caller and do no locking. The run record
 * at the end wraps them with a mutex for use by the services controller.
 */
#include "admin/dashboard.hpp"

#include <algorithm>
#include <mutex>
#include <variant>

#include "base/text.hpp"
#include "conversation/policy.hpp"

namespace halvik::admin {

namespace {

using base::Json;
namespace cv = conversation;

// Times out of order give 0, because a negative difference cast to unsigned would become a huge
// number.
uint64_t ms_between(Instant from, Instant to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

void update_caption(DashboardState& state, const cv::UtteranceInfo& u, const std::string& text,
                    bool final) {
  // A caption counts only for the connection now joined, so late text from an earlier voice
  // session is dropped.
  if (!state.connection || !u.voice_session || *u.voice_session != *state.connection) return;
  const std::string speaker = std::to_string(u.user);
  // Only an unfinished caption of the same speaker and utterance is replaced. The new text goes to
  // the back, so the list runs from the least to the most recently updated.
  auto it = std::find_if(state.captions.begin(), state.captions.end(), [&](const Caption& c) {
    return c.speaker == speaker && c.utterance == u.utt && !c.final;
  });
  if (it != state.captions.end()) state.captions.erase(it);
  // Blank text comes after the erase on purpose: it removes the unfinished caption and adds
  // nothing.
  if (base::trim_white_space(text).empty()) return;
  // The old version is already gone here, so updating a caption in a full list does not push out
  // another one.
  if (state.captions.size() >= kCaptionsKept) state.captions.pop_front();
  state.captions.push_back(Caption{speaker, u.name, text, u.utt, final});
}

Json optional_ms(const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Takes the median of one member over the kept timings, skipping those that lack it; null if none
// has it. With an even count the upper middle value is taken: 10, 20, 30, 40 gives index 2, so 30.
Json median_of(const std::deque<Timing>& timings, std::optional<uint64_t> Timing::*member) {
  std::vector<uint64_t> values;
  for (const auto& t : timings) {
    if (t.*member) values.push_back(*(t.*member));
  }
  if (values.empty()) return nullptr;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Both calls hold the same lock for their whole length, so a snapshot never sees a half-applied
// event. No missed requests are kept here, so "missed" is an empty array in its snapshots.
class GuardedRecord : public services::RunRecord {
 public:
  void apply(const cv::ConversationEvent& event, Instant now) override {
    std::lock_guard lock(mu_);
    apply_dashboard_event(state_, event, now);
  }
  Json snapshot(Instant now) override {
    std::lock_guard lock(mu_);
    return dashboard_snapshot(state_, {}, now);
  }

 private:
  std::mutex mu_;
  DashboardState state_;
};

}  // namespace

void apply_dashboard_event(DashboardState& state, const cv::ConversationEvent& event, Instant now) {
  if (const auto* ready = std::get_if<cv::BotIdentity>(&event)) {
    state.discord = ready->tag;
  } else if (const auto* joined = std::get_if<cv::VoiceJoined>(&event)) {
    state.voice_channel = joined->channel;
    state.connection = joined->session;
  } else if (std::holds_alternative<cv::Reset>(event)) {
    // Leaving voice ends captions and pending answers, but the bot's tag and the finished timings
    // stay. With no connection number, update_caption ignores text until the next join.
    state.voice_channel.reset();
    state.connection.reset();
    state.captions.clear();
    state.pending.clear();
  } else if (const auto* partial = std::get_if<cv::Partial>(&event)) {
    update_caption(state, partial->utterance, partial->text, false);
  } else if (const auto* final = std::get_if<cv::Final>(&event)) {
    update_caption(state, final->utterance, final->text, true);
  } else if (const auto* queued = std::get_if<cv::AnswerQueued>(&event)) {
    state.pending[queued->id] =
        PendingAnswer{std::nullopt, queued->times.heard_at, queued->times.received_at, now};
  } else if (const auto* reply = std::get_if<cv::ReplyText>(&event)) {
    // Another reply text for the same answer moves this time forward, so the last one before the
    // start counts.
    if (auto it = state.pending.find(reply->id); it != state.pending.end())
      it->second.replied = now;
  } else if (const auto* started = std::get_if<cv::AnswerStarted>(&event)) {
    auto it = state.pending.find(started->id);
    // An unknown ID is ignored. As the entry is erased below, a second start of the same answer
    // adds no second timing.
    if (it == state.pending.end()) return;
    // Copied first, because erasing the entry invalidates the iterator.
    PendingAnswer p = it->second;
    state.pending.erase(it);
    Timing t;
    t.final_ms = ms_between(p.speech_end, p.transcribed);
    // Example: speech ends at 0 ms, text is ready at 300, queued at 320, reply at 1200, start at
    // 1500. That gives final 300, brain 880, voice 300 and total 1500; the 20 ms before queueing
    // are only in the total. Without a reply text, brain and voice stay empty and are shown as
    // null.
    if (p.replied) {
      t.brain_ms = ms_between(p.queued, *p.replied);
      t.voice_ms = ms_between(*p.replied, now);
    }
    t.total_ms = ms_between(p.speech_end, now);
    if (state.timings.size() >= kTimingsKept) state.timings.pop_front();
    state.timings.push_back(t);
  } else if (const auto* done = std::get_if<cv::AnswerDone>(&event)) {
    // An answer that ends without having started is dropped here and leaves no timing.
    state.pending.erase(done->id);
  }
}

Json missed_json(const std::vector<cv::MissedRequest>& missed, Instant now) {
  Json out = Json::array();
  size_t shown = 0;
  // Walks from the back of the list, so when there are more than kMissedShown entries, those at
  // the front are left out.
  for (auto it = missed.rbegin(); it != missed.rend() && shown < kMissedShown; ++it, ++shown) {
    int64_t ago =
        now > it->at ? std::chrono::duration_cast<std::chrono::seconds>(now - it->at).count() : 0;
    // The user ID goes out as text, since a 64-bit ID can exceed what a JavaScript number holds
    // exactly.
    out.push_back(Json{{"speaker", std::to_string(it->speaker)},
                       {"reason", std::string(cv::skip_reason_name(it->reason))},
                       {"secondsAgo", ago},
                       {"chars", it->chars}});
  }
  return out;
}

Json dashboard_snapshot(const DashboardState& state, const std::vector<cv::MissedRequest>& missed,
                        Instant now) {
  Json captions = Json::array();
  for (const auto& c : state.captions) {
    captions.push_back(
        Json{{"speaker", c.speaker}, {"name", c.name}, {"text", c.text}, {"final", c.final}});
  }
  Json answers = Json::array();
  for (const auto& t : state.timings) {
    answers.push_back(Json{{"finalMs", optional_ms(t.final_ms)},
                           {"brainMs", optional_ms(t.brain_ms)},
                           {"voiceMs", optional_ms(t.voice_ms)},
                           {"totalMs", optional_ms(t.total_ms)}});
  }
  Json median{{"finalMs", median_of(state.timings, &Timing::final_ms)},
              {"brainMs", median_of(state.timings, &Timing::brain_ms)},
              {"voiceMs", median_of(state.timings, &Timing::voice_ms)},
              {"totalMs", median_of(state.timings, &Timing::total_ms)}};
  return Json{{"discord", state.discord ? Json(*state.discord) : Json(nullptr)},
              {"voiceChannel",
               state.voice_channel ? Json(std::to_string(*state.voice_channel)) : Json(nullptr)},
              {"captions", std::move(captions)},
              {"latency", Json{{"answers", std::move(answers)}, {"median", std::move(median)}}},
              {"missed", missed_json(missed, now)}};
}

std::string run_state_name(services::ServiceRunState state) {
  return std::string(services::run_state_name(state));
}

std::shared_ptr<services::RunRecord> new_run_record() { return std::make_shared<GuardedRecord>(); }

}  // namespace halvik::admin
