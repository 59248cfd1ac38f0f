#pragma once

// The voice worker link: one shared handle (WorkerClient) through which the
// Discord side, the conversation task and the services talk to the voice
// worker over its loopback WebSocket. The link task runs one session after
// another with a growing reconnect delay; every send operation answers at
// once whether its message was queued for the live session. The worker's
// messages arrive as one stream of WorkerEvent values.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/queue.hpp"
#include "base/result.hpp"
#include "worker/worker_events.hpp"

namespace halvik::base {
class Clock;
}

namespace halvik::worker {

struct AudioFormat {
  uint32_t sample_rate = 48000;
  uint8_t channels = 2;
};

struct WorkerClientConfig {
  std::string url;    // "ws://127.0.0.1:{port}"
  std::string token;  // the worker process's run token
  std::chrono::nanoseconds reconnect_delay = std::chrono::milliseconds(500);
  std::chrono::nanoseconds max_reconnect_delay = std::chrono::seconds(5);
  std::chrono::nanoseconds hello_timeout = std::chrono::seconds(5);
  AudioFormat audio;
  AudioFormat tts;
  Json stt = Json::object();     // voice.stt with "hotwords" set to the wake words
  Json memory = Json::object();  // the memory settings
  // Bounds the TCP connect and the WebSocket upgrade together.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  // Called with the worker's port and the connection's own local port after
  // the connection is open and before the hello carries the token: it must
  // prove that the socket that accepted this very connection belongs to our
  // own worker process (worker_listener_check of worker_process.hpp). Without
  // it, or when it fails, no hello is sent and the session ends.
  std::function<Result<void>(uint16_t port, uint16_t local_port)> verify_listener;
};

// What the live session's hello_ok reported.
struct WorkerStatus {
  bool stt_ready = false;
  bool tts_ready = false;
  Json stt = Json::object();
  bool operator==(const WorkerStatus&) const = default;
};

// One WebSocket message for the session's writer.
struct WsMessage {
  enum class Kind : uint8_t { text, binary, close };
  Kind kind = Kind::text;
  std::string data;
};

class WorkerClient;
using WorkerClientRef = std::shared_ptr<WorkerClient>;

// The receiving end of the WorkerEvent queue. Dropping it closes the queue,
// so that later events are discarded instead of piling up.
class WorkerEventReceiver {
 public:
  explicit WorkerEventReceiver(base::UnboundedQueue<WorkerEvent> queue);
  ~WorkerEventReceiver();
  WorkerEventReceiver(WorkerEventReceiver&&) noexcept;
  WorkerEventReceiver& operator=(WorkerEventReceiver&&) noexcept;
  WorkerEventReceiver(const WorkerEventReceiver&) = delete;
  WorkerEventReceiver& operator=(const WorkerEventReceiver&) = delete;

  // The next event; none once the queue is closed and drained.
  boost::asio::awaitable<std::optional<WorkerEvent>> recv() const;
  std::optional<WorkerEvent> try_recv() const;

 private:
  std::optional<base::UnboundedQueue<WorkerEvent>> queue_;
};

struct StartedWorkerClient {
  WorkerClientRef client;
  WorkerEventReceiver events;
};

// Makes the handle; starts no task. Timers of the link run on `clock`, which
// must outlive it.
StartedWorkerClient start_worker_client(WorkerClientConfig config);
StartedWorkerClient start_worker_client(WorkerClientConfig config, const base::Clock& clock);

// Queues one message for the live session; false (message dropped) when no
// session is live, its handshake is not finished or its queue is closed.
bool send_message(WorkerClient& client, WsMessage message);

// The live session's status; none while not connected.
std::optional<WorkerStatus> worker_status(const WorkerClient& client);

// ---- Messages to the worker. Each answers whether it was queued now. ----

// Compact JSON text, members in ascending byte order at every level.
bool send_json(WorkerClient& client, const Json& object);

bool send_voice_join(WorkerClient& client, uint64_t channel);
bool send_voice_leave(WorkerClient& client);
bool send_member_join(WorkerClient& client, uint64_t user, const std::string& name);
bool send_member_leave(WorkerClient& client, uint64_t user);
bool send_speaking_end(WorkerClient& client, const std::string& speaker);
bool send_speaker_leave(WorkerClient& client, const std::string& speaker);

struct ChatChannelView {
  uint64_t id = 0;
  std::string name;
  std::string description;
  bool read = false;
  bool send = false;
  bool edit = false;
  bool react = false;
  bool del = false;  // "delete"
  bool pin = false;
};
void send_chat_channels(WorkerClient& client, std::optional<uint64_t> bot,
                        const std::vector<ChatChannelView>& channels);
bool send_chat_message(WorkerClient& client, uint64_t channel, uint64_t message_id, uint64_t author,
                       const std::string& name, const std::string& text, double ts,
                       std::optional<uint64_t> to);
bool send_chat_edit(WorkerClient& client, uint64_t channel, uint64_t message_id,
                    const std::string& text);
bool send_chat_delete(WorkerClient& client, uint64_t channel, uint64_t message_id);

struct RankCandidate {
  std::string id;
  uint64_t user = 0;
  std::string text;
};
bool send_prepare(WorkerClient& client, uint64_t user, const std::string& text);
bool send_addressed(WorkerClient& client, const std::string& id, uint64_t user,
                    const std::string& text, uint64_t people, uint64_t callers);
bool send_rank(WorkerClient& client, const std::string& id,
               const std::vector<RankCandidate>& candidates);
// With speak, the id waits for its speech; a reply that cannot be queued
// fails that speech at once (TtsDone failed).
bool send_reply(WorkerClient& client, const std::string& id, uint64_t user, const std::string& text,
                const std::string& via, bool speak, std::optional<uint64_t> channel,
                const std::vector<std::string>& notes);
bool send_reply_delivered(WorkerClient& client, const std::string& id, bool ok);

bool send_tts(WorkerClient& client, const std::string& id, const std::string& text, bool more);
bool send_tts_cancel(WorkerClient& client, const std::string& id);
bool send_tts_played(WorkerClient& client, const std::string& id, uint32_t played, bool cancelled,
                     std::optional<uint32_t> last_ms);
// Remembered and sent again after every handshake.
bool send_tts_speed(WorkerClient& client, double speed);

// The llm messages: the last one is remembered and sent again after every
// handshake. send_llm_switching answers the switching id (1, 2, ...).
uint64_t send_llm_switching(WorkerClient& client, std::optional<std::string> notice);
bool send_llm_ready(WorkerClient& client, bool game);
bool send_llm_state(WorkerClient& client, const std::string& state);

// Outcome of a note, schedule or screen action: a JSON value or an error.
using ActionOutcome = Result<Json>;
// Outcome of a chat action: the message IDs or an error.
using ChatActionOutcome = Result<std::vector<uint64_t>>;
// type: "note_action_result", "schedule_action_result" or "screen_action_result".
void send_action_result(WorkerClient& client, const std::string& type, const std::string& id,
                        const ActionOutcome& outcome);
void send_chat_action_result(WorkerClient& client, const std::string& id,
                             const ChatActionOutcome& outcome);

// One block of a speaker's PCM (48 kHz stereo interleaved) as a kind 1 frame;
// a frame that finds no live session is counted as dropped.
void send_audio(WorkerClient& client, const std::string& name, std::span<const int16_t> samples);

// ---- The link task ----

// Runs sessions until stop_worker_client, waiting reconnect_delay doubling up
// to max_reconnect_delay between them (back to the first after a session
// that reached hello_ok).
boost::asio::awaitable<void> worker_client_task(WorkerClientRef client);

// Ends the link: a live session is closed, the link task ends at its next
// check, and Disconnected and the failed speech ids are emitted at once.
void stop_worker_client(WorkerClient& client);

// The four operations the performance-stage task switches the language
// model with.
class LlmNotifier {
 public:
  virtual ~LlmNotifier() = default;
  virtual uint64_t notify_llm_switching(std::optional<std::string> notice) = 0;
  virtual bool notify_llm_state(const std::string& state, bool game) = 0;
  virtual boost::asio::awaitable<bool> wait_llm_idle(uint64_t id,
                                                     std::chrono::nanoseconds timeout) = 0;
  virtual bool worker_ready() = 0;
};

std::shared_ptr<LlmNotifier> new_llm_notifier(WorkerClientRef client);

// True as soon as the worker has reported llm_idle for `id` or a later
// switch; false when the time-out passes first.
boost::asio::awaitable<bool> wait_llm_idle(WorkerClientRef client, uint64_t id,
                                           std::chrono::nanoseconds timeout);

}  // namespace halvik::worker
