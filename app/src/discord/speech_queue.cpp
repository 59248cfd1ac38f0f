#include "discord/speech_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/log.hpp"
#include "worker/worker_client.hpp"

namespace halvik::discord {
namespace {

class WorkerClientSpeechLink : public SpeechWorkerLink {
 public:
  explicit WorkerClientSpeechLink(std::shared_ptr<worker::WorkerClient> client)
      : client_(std::move(client)) {}

  bool send_tts(std::string_view id, std::string_view text, bool more) override {
    return worker::send_tts(*client_, std::string(id), std::string(text), more);
  }
  bool send_tts_cancel(std::string_view id) override {
    return worker::send_tts_cancel(*client_, std::string(id));
  }
  bool send_tts_played(std::string_view id, uint32_t played, bool cancelled,
                       std::optional<uint32_t> last_ms) override {
    return worker::send_tts_played(*client_, std::string(id), played, cancelled, last_ms);
  }

 private:
  std::shared_ptr<worker::WorkerClient> client_;
};

}  // namespace

std::shared_ptr<SpeechWorkerLink> speech_worker_link(std::shared_ptr<worker::WorkerClient> client) {
  return std::make_shared<WorkerClientSpeechLink>(std::move(client));
}

uint32_t saturated_millis(std::chrono::steady_clock::time_point from,
                          std::chrono::steady_clock::time_point to) {
  if (to < from) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  if (ms > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(ms);
}

SpeechQueue::SpeechQueue(const base::Clock& clock, std::shared_ptr<SpeechWorkerLink> worker,
                         PlaybackSender playback)
    : clock_(&clock), worker_(std::move(worker)), playback_(std::move(playback)) {}

std::string SpeechQueue::next_request_id() {
  counter += 1;
  return fmt::format("r{}", counter);
}

std::vector<SpeechNotice> SpeechQueue::take_notices() { return std::exchange(notices, {}); }

SpeechRequest* SpeechQueue::find(std::string_view id) {
  const auto it = std::find_if(requests.begin(), requests.end(),
                               [&](const SpeechRequest& r) { return r.id == id; });
  return it == requests.end() ? nullptr : &*it;
}

std::optional<uint32_t> SpeechQueue::elapsed_ms() const {
  if (!started_at) return std::nullopt;
  return saturated_millis(*started_at, clock_->now());
}

std::string SpeechQueue::say(std::string_view text) {
  std::string id = next_request_id();
  SpeechRequest request;
  request.id = id;
  requests.push_back(std::move(request));
  core::log_debug("play", [&] {
    return fmt::format("say id={} chars={} more=false queued={}", id, base::count_scalars(text),
                       requests.size());
  });
  worker_->send_tts(id, text, false);
  return id;
}

void SpeechQueue::add_chunk(std::string_view id, uint32_t sequence, Pcm pcm) {
  SpeechRequest* request = find(id);
  if (!request) return;
  request->chunks.insert_or_assign(sequence, std::move(pcm));
  said();
}

void SpeechQueue::finish_synthesis(std::string_view id, bool failed) {
  SpeechRequest* request = find(id);
  if (!request) return;
  request->done = true;
  request->failed = failed;
  said();
}

void SpeechQueue::said() {
  while (!playing && !requests.empty()) {
    SpeechRequest& head = requests.front();
    auto chunk = head.chunks.find(head.next);
    if (chunk == head.chunks.end() && head.done && !head.chunks.empty()) {
      // Synthesis is over and the expected number never came: go on with the
      // smallest number held (late chunks play at the end, gaps are skipped).
      head.next = head.chunks.begin()->first;
      chunk = head.chunks.begin();
    }
    if (chunk != head.chunks.end()) {
      Pcm pcm = std::move(chunk->second);
      head.chunks.erase(chunk);
      head.next += 1;
      head.played += 1;
      if (!head.started) {
        head.started = true;
        notices.push_back({SpeechNotice::Started{head.id}});
      }
      playing = true;
      started_at = clock_->now();
      playback_(Play{std::move(pcm)});
      return;
    }
    if (!head.done) return;  // wait for more audio

    SpeechRequest finished = std::move(head);
    requests.pop_front();
    core::log_debug("play", [&] {
      return fmt::format("said id={} sentences={} failed={}", finished.id, finished.played,
                         finished.failed);
    });
    worker_->send_tts_played(finished.id, finished.played, false, std::nullopt);
    notices.push_back(
        {SpeechNotice::Finished{finished.id, finished.played, false, finished.failed}});
  }
}

uint64_t SpeechQueue::stop_all() {
  std::deque<SpeechRequest> removed = std::exchange(requests, {});
  const bool was_playing = playing;
  const std::optional<uint32_t> last_ms = was_playing ? elapsed_ms() : std::nullopt;
  playing = false;
  for (const SpeechRequest& r : removed) {
    if (!r.done) worker_->send_tts_cancel(r.id);
  }
  if (was_playing) playback_(StopTrack{});
  bool first = true;
  for (const SpeechRequest& r : removed) {
    worker_->send_tts_played(r.id, r.played, true, first ? last_ms : std::nullopt);
    first = false;
    notices.push_back({SpeechNotice::Finished{r.id, r.played, true, false}});
  }
  core::log_debug("play", [&] {
    return fmt::format("stop requests={} was_playing={}", removed.size(), was_playing);
  });
  return removed.size();
}

void SpeechQueue::cancel_speech(std::string_view id) {
  const auto it = std::find_if(requests.begin(), requests.end(),
                               [&](const SpeechRequest& r) { return r.id == id; });
  if (it == requests.end()) return;
  const bool was_head = it == requests.begin();
  SpeechRequest removed = std::move(*it);
  requests.erase(it);
  if (!removed.done) worker_->send_tts_cancel(removed.id);
  std::optional<uint32_t> last_ms;
  if (was_head && playing) {
    playing = false;
    last_ms = elapsed_ms();
    playback_(StopTrack{});
  }
  core::log_debug(
      "play", [&] { return fmt::format("cancel id={} played={}", removed.id, removed.played); });
  worker_->send_tts_played(removed.id, removed.played, true, last_ms);
  notices.push_back({SpeechNotice::Finished{removed.id, removed.played, true, false}});
  said();
}

void deliver_speech_notices(std::vector<SpeechNotice> notices, const SpeechNoticeTargets& targets) {
  for (SpeechNotice& notice : notices) {
    if (auto* started = std::get_if<SpeechNotice::Started>(&notice.value)) {
      targets.conversation_tx(conversation::AnswerStarted{std::move(started->id)});
      continue;
    }
    auto& finished = std::get<SpeechNotice::Finished>(notice.value);

    targets.waiters.with([&](auto& waiters) {
      const auto it = waiters.find(finished.id);
      if (it == waiters.end()) return;
      SpeechOutcomeSender waiter = std::move(it->second);
      waiters.erase(it);
      // A one-shot send never waits, so it may happen under the guard.
      if (waiter) {
        waiter(SpeechOutcome{finished.id, finished.played, finished.cancelled, finished.failed});
      }
    });

    targets.transcription_notice.with([&](TranscriptionNoticeState& slot) {
      if (slot.notice_id && *slot.notice_id == finished.id) {
        slot.notice_id.reset();
        const bool spoken = finished.played > 0 || finished.cancelled;
        slot.notice_pending = !spoken;
        if (spoken) {
          core::log_debug("voice", [&] {
            return fmt::format("transcription notice spoken id={} played={}", finished.id,
                               finished.played);
          });
        } else {
          core::log(core::LogLevel::error, "voice",
                    "could not speak the transcription notice; it is spoken when the voice "
                    "worker is next ready");
        }
      }
    });

    targets.conversation_tx(conversation::AnswerDone{std::move(finished.id), finished.played,
                                                     finished.cancelled, finished.failed});
  }
}

}  // namespace halvik::discord
