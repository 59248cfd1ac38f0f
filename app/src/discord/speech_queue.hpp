#pragma once

// The speech queue: everything the bot says in the voice channel.
//
// A queued request collects the PCM chunks that the voice worker synthesizes
// for its id. Only the head plays, one chunk at a time and in the order of
// the chunks' sequence numbers, through the playback task. When the head has
// played every chunk and the worker has said that synthesis is over, the head
// is retired and the next request begins. The queue tells the worker what
// became of each request (tts_played, tts_cancel).
//
// The queue lives in the Discord core behind its guard. Every operation is
// called with the guard held and never waits: it only sends on unbounded
// channels and through the worker link. Afterwards the caller takes the
// notices (take_notices), leaves the guard and runs deliver_speech_notices
// on them:
//
//   std::vector<SpeechNotice> notices;
//   core.speech_queue.with([&](SpeechQueue& queue) {
//     queue.add_chunk(id, seq, std::move(pcm));
//     notices = queue.take_notices();
//   });
//   deliver_speech_notices(std::move(notices), core.notice_targets());

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "conversation/events.hpp"
#include "discord/records.hpp"

namespace halvik::base {
class Clock;
}

namespace halvik::worker {
class WorkerClient;
}

namespace halvik::discord {

// The worker link's speech messages, as its send operations build them:
// tts {id, text, more} (also registers the id as pending speech), tts_cancel
// {id}, and tts_played {id, played, cancelled, last_ms when given}. Each
// returns whether the message was handed to a live connection; the queue
// does not need to know. An adapter over the WorkerClient implements it.
class SpeechWorkerLink {
 public:
  virtual ~SpeechWorkerLink() = default;
  virtual bool send_tts(std::string_view id, std::string_view text, bool more) = 0;
  virtual bool send_tts_cancel(std::string_view id) = 0;
  virtual bool send_tts_played(std::string_view id, uint32_t played, bool cancelled,
                               std::optional<uint32_t> last_ms) = 0;
};

// The speech messages through the worker link's own send operations.
std::shared_ptr<SpeechWorkerLink> speech_worker_link(std::shared_ptr<worker::WorkerClient> client);

// The sending end of the playback task's unbounded command channel; a send to
// a finished playback task is dropped.
using PlaybackSender = std::function<void(PlaybackCommand)>;

class SpeechQueue {
 public:
  // `clock` must outlive the queue.
  SpeechQueue(const base::Clock& clock, std::shared_ptr<SpeechWorkerLink> worker,
              PlaybackSender playback);

  // Queues a new request for `text` to be synthesized and returns its id.
  // Does not advance: nothing can play before audio arrives.
  std::string say(std::string_view text);
  // Stores one synthesized chunk of request `id` (replacing one stored under
  // the same number), then advances. Audio for an id not queued is dropped.
  void add_chunk(std::string_view id, uint32_t sequence, Pcm pcm);
  // Marks synthesis of `id` over, then advances.
  void finish_synthesis(std::string_view id, bool failed);
  // Advances: starts the head's next chunk when nothing plays, retires heads
  // that are done. Also called when a track has ended (after playing = false).
  void said();
  // Removes every request; returns how many were removed.
  uint64_t stop_all();
  // Removes one request (no effect when it is not queued).
  void cancel_speech(std::string_view id);

  // The next request id, "r{}" from the counter; say draws from it too, as do
  // the playback's answer and earcon requests that are appended directly.
  std::string next_request_id();

  // The notices the operations left, oldest first; the queue's list is then
  // empty.
  std::vector<SpeechNotice> take_notices();

  // The queue's records. The playback appends answer and earcon requests to
  // `requests` directly and clears `playing` when a chunk's track has ended.
  std::deque<SpeechRequest> requests;  // front = head, the only one that plays
  std::vector<SpeechNotice> notices;
  // When the chunk now playing (or the last one) began; never cleared.
  std::optional<std::chrono::steady_clock::time_point> started_at;
  uint64_t counter = 0;  // incremented before each new id
  bool playing = false;  // a chunk was handed to playback and its end not reported

 private:
  // Milliseconds since started_at, saturated to u32; none when it is unset.
  std::optional<uint32_t> elapsed_ms() const;
  SpeechRequest* find(std::string_view id);

  const base::Clock* clock_;
  std::shared_ptr<SpeechWorkerLink> worker_;
  PlaybackSender playback_;
};

// The one-shot sender of a speech waiter; a receiver that is gone is ignored.
using SpeechOutcomeSender = std::function<void(SpeechOutcome)>;

// Callers waiting for a request to leave the queue (the schedule delivery
// adds entries): request id -> sender.
using SpeechWaiters = base::Guarded<std::map<std::string, SpeechOutcomeSender, std::less<>>>;

// The transcription notice of the current voice connection.
struct TranscriptionNoticeState {
  std::optional<std::string> notice_id;  // the notice request in flight
  bool notice_pending = false;           // the notice still has to be spoken
};
using TranscriptionNotice = base::Guarded<TranscriptionNoticeState>;

// The sending end of the conversation task's event channel; a closed channel
// drops the event.
using ConversationSender = std::function<void(conversation::ConversationEvent)>;

// Where delivered notices go: the Discord core's waiters, transcription
// notice and conversation sender.
struct SpeechNoticeTargets {
  SpeechWaiters& waiters;
  TranscriptionNotice& transcription_notice;
  const ConversationSender& conversation_tx;
};

// Delivers taken notices in order. Call with no guard held: it takes the
// waiters' and the notice's guards one at a time.
void deliver_speech_notices(std::vector<SpeechNotice> notices, const SpeechNoticeTargets& targets);

// Whole milliseconds from `from` to `to`: 0 when `to` is earlier, 4294967295
// when larger than that.
uint32_t saturated_millis(std::chrono::steady_clock::time_point from,
                          std::chrono::steady_clock::time_point to);

}  // namespace halvik::discord
