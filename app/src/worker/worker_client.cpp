/*
 * Builds the messages for the voice worker and queues them for the live session. A typed send
 * function fills a JSON object, send_json writes it as text and send_message queues it under the
 * link lock; audio joins at that last step as a binary frame. An id whose speech is awaited enters
 * pending_speech before its request is queued, and take_pending settles who reports its end. The
 * llm message and the speech speed are stored as they are sent, so a later session can repeat
 * them. A model switch yields a number that wait_llm_idle can wait for.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>

#include "base/clock.hpp"
#include "base/timer.hpp"
#include "worker/audio_frames.hpp"
#include "worker/worker_client_state.hpp"

namespace halvik::worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// ---- The handle ----

WorkerClient::WorkerClient(WorkerClientConfig c, const base::Clock& clk)
    : config(std::move(c)), clock(clk) {
  // Reads the member config, not the parameter c, which has been moved from by now. The link gets
  // its own stt because config is const.
  link.with([&](LinkState& l) { l.stt = config.stt; });
}

uint64_t WorkerClient::llm_idle() const {
  return idle_.with([](const Idle& idle) { return idle.reached; });
}

// The record never falls: with reached at 5, a late report of 3 changes nothing and wakes nobody.
// A rise wakes waiters for higher ids too, so each must compare again after waking.
void WorkerClient::raise_llm_idle(uint64_t id) {
  idle_.with([id](Idle& idle) {
    if (id <= idle.reached) return;
    idle.reached = id;
    for (auto& w : idle.waiters) w->notify.notify_one();
  });
}

// The comparison and the registration happen under one lock. A raise therefore comes either
// before, and sets reached, or after, and finds the waiter in the list; it cannot slip between the
// two. A null result goes with reached being true.
std::shared_ptr<WorkerClient::IdleWaiter> WorkerClient::watch_llm_idle(uint64_t id, bool& reached) {
  return idle_.with([&](Idle& idle) -> std::shared_ptr<IdleWaiter> {
    reached = idle.reached >= id;
    if (reached) return nullptr;
    auto w = std::make_shared<IdleWaiter>();
    idle.waiters.push_back(w);
    return w;
  });
}

void WorkerClient::unwatch_llm_idle(const std::shared_ptr<IdleWaiter>& waiter) {
  idle_.with([&](Idle& idle) { idle.waiters.remove(waiter); });
}

// Removal and answer are one step under the link lock, so when a failed send, a tts_done and a
// disconnect compete for an id, one of them gets true and reports it.
bool WorkerClient::take_pending(const std::string& id) {
  return link.with([&](LinkState& l) { return l.pending_speech.erase(id) != 0; });
}

WorkerEventReceiver::WorkerEventReceiver(base::UnboundedQueue<WorkerEvent> queue)
    : queue_(std::move(queue)) {}
WorkerEventReceiver::~WorkerEventReceiver() {
  if (queue_) queue_->close();
}
// std::exchange empties the source. A plain move would leave its optional engaged, and the
// destructor of the moved-from receiver would then act on a queue it no longer owns.
WorkerEventReceiver::WorkerEventReceiver(WorkerEventReceiver&& other) noexcept
    : queue_(std::exchange(other.queue_, std::nullopt)) {}
WorkerEventReceiver& WorkerEventReceiver::operator=(WorkerEventReceiver&& other) noexcept {
  // Without this test a self-move would close the receiver's own queue. Otherwise the old queue is
  // closed first, as the destructor would have done.
  if (this != &other) {
    if (queue_) queue_->close();
    queue_ = std::exchange(other.queue_, std::nullopt);
  }
  return *this;
}

// A receiver that was moved from has no queue and answers none at once, just like one whose queue
// is closed and drained.
asio::awaitable<std::optional<WorkerEvent>> WorkerEventReceiver::recv() const {
  if (!queue_) co_return std::nullopt;
  co_return co_await queue_->recv();
}

std::optional<WorkerEvent> WorkerEventReceiver::try_recv() const {
  if (!queue_) return std::nullopt;
  return queue_->try_recv();
}

StartedWorkerClient start_worker_client(WorkerClientConfig config) {
  return start_worker_client(std::move(config), base::system_clock());
}

StartedWorkerClient start_worker_client(WorkerClientConfig config, const base::Clock& clock) {
  auto client = std::make_shared<WorkerClient>(std::move(config), clock);
  // Must come before the return statement, which moves client away.
  WorkerEventReceiver receiver(client->events);
  return {std::move(client), std::move(receiver)};
}

// The link lock is held across both checks and the send, so the session cannot be replaced in
// between. has_status takes the status lock inside it, which keeps the order link, then status;
// code holding status must not call this.
bool send_message(WorkerClient& client, WsMessage message) {
  return client.link.with([&](LinkState& l) {
    if (!l.outgoing) return false;
    // on_disconnected clears the status before it takes `outgoing`, so no
    // message is accepted for a session that has begun to go away.
    if (!client.has_status()) return false;
    return l.outgoing->send(std::move(message));
  });
}

std::optional<WorkerStatus> worker_status(const WorkerClient& client) {
  return client.status.get();
}

// ---- Messages ----

namespace {

// Ids travel as JSON strings because a reader that keeps numbers as doubles loses digits above
// 2^53: 9007199254740993 would become 9007199254740992.
std::string id_text(uint64_t id) { return std::to_string(id); }

// Emits the event but leaves pending_speech alone. The id has to be taken out beforehand, or a
// later tts_done for it would be reported as a second end.
void fail_speech(WorkerClient& client, const std::string& id) { client.emit(failed_tts_done(id)); }

}  // namespace

Json hello_message(const WorkerClientConfig& config, const Json& stt) {
  Json hello = Json::object();
  hello["audio"] = {{"channels", config.audio.channels}, {"rate", config.audio.sample_rate}};
  // An empty or non-object memory setting is left out altogether, while stt is always present, as
  // {} when it is not an object.
  if (config.memory.is_object() && !config.memory.empty()) hello["memory"] = config.memory;
  hello["stt"] = stt.is_object() ? stt : Json::object();
  hello["token"] = config.token;
  hello["tts"] = {{"channels", config.tts.channels}, {"rate", config.tts.sample_rate}};
  hello["type"] = "hello";
  return hello;
}

Json tts_speed_message(double speed) {
  Json m = Json::object();
  // JSON has no form for NaN or infinity, so such a speed is sent as null.
  if (std::isfinite(speed)) {
    m["speed"] = speed;
  } else {
    m["speed"] = nullptr;
  }
  m["type"] = "tts_speed";
  return m;
}

bool send_json(WorkerClient& client, const Json& object) {
  return send_message(client, WsMessage{WsMessage::Kind::text, base::write_json(object)});
}

bool send_voice_join(WorkerClient& client, uint64_t channel) {
  return send_json(client, {{"channel", id_text(channel)}, {"type", "voice_join"}});
}

bool send_voice_leave(WorkerClient& client) { return send_json(client, {{"type", "voice_leave"}}); }

bool send_member_join(WorkerClient& client, uint64_t user, const std::string& name) {
  return send_json(client, {{"name", name}, {"type", "member_join"}, {"user", id_text(user)}});
}

bool send_member_leave(WorkerClient& client, uint64_t user) {
  return send_json(client, {{"type", "member_leave"}, {"user", id_text(user)}});
}

bool send_speaking_end(WorkerClient& client, const std::string& speaker) {
  return send_json(client, {{"speaker", speaker}, {"type", "speaking_end"}});
}

bool send_speaker_leave(WorkerClient& client, const std::string& speaker) {
  return send_json(client, {{"speaker", speaker}, {"type", "speaker_leave"}});
}

void send_chat_channels(WorkerClient& client, std::optional<uint64_t> bot,
                        const std::vector<ChatChannelView>& channels) {
  // Starts as an array, so that no channels gives [] and not null.
  Json list = Json::array();
  for (const auto& c : channels) {
    list.push_back({{"delete", c.del},
                    {"description", c.description},
                    {"edit", c.edit},
                    {"id", id_text(c.id)},
                    {"name", c.name},
                    {"pin", c.pin},
                    {"react", c.react},
                    {"read", c.read},
                    {"send", c.send}});
  }
  Json m = {{"channels", std::move(list)}, {"type", "chat_channels"}};
  if (bot) m["bot"] = id_text(*bot);
  (void)send_json(client, m);
}

bool send_chat_message(WorkerClient& client, uint64_t channel, uint64_t message_id, uint64_t author,
                       const std::string& name, const std::string& text, double ts,
                       std::optional<uint64_t> to) {
  Json m = {{"author", id_text(author)},
            {"channel", id_text(channel)},
            {"message_id", id_text(message_id)},
            {"name", name},
            {"text", text},
            {"type", "chat_message"}};
  m["ts"] = ts;
  if (to) m["to"] = id_text(*to);
  return send_json(client, m);
}

bool send_chat_edit(WorkerClient& client, uint64_t channel, uint64_t message_id,
                    const std::string& text) {
  return send_json(client, {{"channel", id_text(channel)},
                            {"message_id", id_text(message_id)},
                            {"text", text},
                            {"type", "chat_edit"}});
}

bool send_chat_delete(WorkerClient& client, uint64_t channel, uint64_t message_id) {
  return send_json(client, {{"channel", id_text(channel)},
                            {"message_id", id_text(message_id)},
                            {"type", "chat_delete"}});
}

bool send_prepare(WorkerClient& client, uint64_t user, const std::string& text) {
  return send_json(client, {{"text", text}, {"type", "prepare"}, {"user", id_text(user)}});
}

bool send_addressed(WorkerClient& client, const std::string& id, uint64_t user,
                    const std::string& text, uint64_t people, uint64_t callers) {
  return send_json(client, {{"callers", callers},
                            {"id", id},
                            {"people", people},
                            {"text", text},
                            {"type", "addressed"},
                            {"user", id_text(user)}});
}

bool send_rank(WorkerClient& client, const std::string& id,
               const std::vector<RankCandidate>& candidates) {
  Json list = Json::array();
  for (const auto& c : candidates) {
    list.push_back({{"id", c.id}, {"text", c.text}, {"user", id_text(c.user)}});
  }
  return send_json(client, {{"candidates", std::move(list)}, {"id", id}, {"type", "rank"}});
}

bool send_reply(WorkerClient& client, const std::string& id, uint64_t user, const std::string& text,
                const std::string& via, bool speak, std::optional<uint64_t> channel,
                const std::vector<std::string>& notes) {
  // The id must be pending before the reply is queued: the worker may answer at once, and
  // dispatch_binary drops audio whose id is not pending.
  if (speak) client.link.with([&](LinkState& l) { l.pending_speech.insert(id); });
  Json m = {{"id", id},        {"speak", speak},        {"text", text},
            {"type", "reply"}, {"user", id_text(user)}, {"via", via}};
  if (channel) m["channel"] = id_text(*channel);
  if (!notes.empty()) m["notes"] = notes;
  const bool queued = send_json(client, m);
  // A disconnect may have taken the id between the insert and here and reported it already; the
  // failure is emitted only if this call still finds it.
  if (speak && !queued && client.take_pending(id)) fail_speech(client, id);
  return queued;
}

bool send_reply_delivered(WorkerClient& client, const std::string& id, bool ok) {
  return send_json(client, {{"id", id}, {"ok", ok}, {"type", "reply_delivered"}});
}

bool send_tts(WorkerClient& client, const std::string& id, const std::string& text, bool more) {
  // Registered before the send for the same reason as in send_reply. Further text for an id that
  // is still pending leaves the set as it is, and was_new is then false.
  const bool was_new =
      client.link.with([&](LinkState& l) { return l.pending_speech.insert(id).second; });
  const bool queued =
      send_json(client, {{"id", id}, {"more", more}, {"text", text}, {"type", "tts"}});
  if (!queued) {
    const bool taken = client.take_pending(id);
    // When the id was already pending before this call and is gone by now,
    // whoever took it has reported it.
    if (taken || was_new) fail_speech(client, id);
  }
  return queued;
}

// The id stays in pending_speech, so audio already under way is still passed on until a tts_done,
// an error or the end of the session removes it.
bool send_tts_cancel(WorkerClient& client, const std::string& id) {
  return send_json(client, {{"id", id}, {"type", "tts_cancel"}});
}

bool send_tts_played(WorkerClient& client, const std::string& id, uint32_t played, bool cancelled,
                     std::optional<uint32_t> last_ms) {
  Json m = {{"cancelled", cancelled}, {"id", id}, {"played", played}, {"type", "tts_played"}};
  if (last_ms) m["last_ms"] = *last_ms;
  return send_json(client, m);
}

bool send_tts_speed(WorkerClient& client, double speed) {
  // Stored and sent under one lock, so that a session's replay and this send
  // cannot pass each other.
  return client.tts_speed.with([&](std::optional<double>& stored) {
    // Stored even when nothing can be queued: false means that the worker has not been sent the
    // speed yet, not that the speed is lost.
    stored = speed;
    return send_json(client, tts_speed_message(speed));
  });
}

namespace {

// Keeps last_llm locked while send_json takes link and then status, which follows the lock order.
// Two callers thus cannot store in one order and send in the other.
bool store_and_send_llm(WorkerClient& client, Json message) {
  return client.last_llm.with([&](std::optional<Json>& stored) {
    stored = message;
    return send_json(client, message);
  });
}

}  // namespace

uint64_t send_llm_switching(WorkerClient& client, std::optional<std::string> notice) {
  // fetch_add returns the old value, so the first switch gets 1. Since reached starts at 0, a wait
  // for that id cannot succeed before the worker has reported it.
  const uint64_t id = client.llm_switch_counter.fetch_add(1) + 1;
  Json m = {{"id", id}, {"state", "switching"}, {"type", "llm"}};
  if (notice) m["notice"] = *notice;
  (void)store_and_send_llm(client, std::move(m));
  return id;
}

bool send_llm_ready(WorkerClient& client, bool game) {
  return store_and_send_llm(client, {{"game", game}, {"state", "ready"}, {"type", "llm"}});
}

bool send_llm_state(WorkerClient& client, const std::string& state) {
  return store_and_send_llm(client, {{"state", state}, {"type", "llm"}});
}

void send_action_result(WorkerClient& client, const std::string& type, const std::string& id,
                        const ActionOutcome& outcome) {
  Json m = Json::object();
  if (!outcome) {
    m["error"] = outcome.error();
    m["ok"] = false;
  } else {
    // The result's members go in first, and ok, id and type are set afterwards, so they win over
    // members of the same name: {"ok": false, "n": 1} is sent with ok true and n 1. A result that
    // is not an object adds nothing.
    if (outcome->is_object()) m = *outcome;
    m["ok"] = true;
  }
  m["id"] = id;
  m["type"] = type;
  (void)send_json(client, m);
}

void send_chat_action_result(WorkerClient& client, const std::string& id,
                             const ChatActionOutcome& outcome) {
  Json m = Json::object();
  if (!outcome) {
    m = {{"error", outcome.error()}, {"id", id}, {"ok", false}};
  } else {
    // An action without message ids still succeeds, with an empty message_ids array.
    Json ids = Json::array();
    for (uint64_t mid : *outcome) ids.push_back(id_text(mid));
    m = {{"id", id}, {"message_ids", std::move(ids)}, {"ok", true}};
  }
  m["type"] = "chat_action_result";
  (void)send_json(client, m);
}

// Takes a buffer under the lock but encodes outside it, so other users of the link don't wait for
// the copying. For the name "bob" and 1920 samples the frame has 1 + 1 + 3 + 3840 = 3845 bytes.
void send_audio(WorkerClient& client, const std::string& name, std::span<const int16_t> samples) {
  // The buffer of a frame already written, when there is one.
  std::string frame = client.link.with([](LinkState& l) {
    std::string spare;
    if (!l.spare_frames.empty()) {
      spare = std::move(l.spare_frames.back());
      l.spare_frames.pop_back();
    }
    return spare;
  });
  // A name that cannot be encoded ends the call here and does not count as a dropped frame.
  if (!encode_audio_frame_into(name, samples, frame)) return;
  if (send_message(client, WsMessage{WsMessage::Kind::binary, std::move(frame)})) return;
  client.link.with([](LinkState& l) { ++l.dropped_frames; });
}

// ---- llm idle and the notifier ----

asio::awaitable<bool> wait_llm_idle(WorkerClientRef client, uint64_t id,
                                    std::chrono::nanoseconds timeout) {
  bool reached = false;
  auto waiter = client->watch_llm_idle(id, reached);
  if (reached) co_return true;
  // Removes the waiter on each way out, including when the coroutine is destroyed while suspended.
  // The reference stays valid because the client parameter holds a share and outlives the locals.
  struct Unwatch {
    WorkerClient& c;
    std::shared_ptr<WorkerClient::IdleWaiter> w;
    ~Unwatch() { c.unwatch_llm_idle(w); }
  } unwatch{*client, waiter};

  const auto now = client->clock.now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A time-out near nanoseconds::max() would overflow now + timeout; it leaves deadline empty, and
  // the wait then has no limit.
  if (timeout <= std::chrono::steady_clock::time_point::max() - now) deadline = now + timeout;

  for (;;) {
    if (!deadline) {
      co_await waiter->notify.notified();
    } else {
      auto which =
          co_await (waiter->notify.notified() || base::sleep_until(client->clock, *deadline));
      // Index 1 means the timer finished first. The record is read once more, so an idle report
      // that came in at the same moment still counts.
      if (which.index() == 1) co_return client->llm_idle() >= id;
    }
    // A wake-up alone proves little: a raise to 3 also wakes a waiter for 5, which goes round
    // again.
    if (client->llm_idle() >= id) co_return true;
  }
}

namespace {

class ClientLlmNotifier : public LlmNotifier {
 public:
  explicit ClientLlmNotifier(WorkerClientRef client) : client_(std::move(client)) {}

  uint64_t notify_llm_switching(std::optional<std::string> notice) override {
    return send_llm_switching(*client_, std::move(notice));
  }
  bool notify_llm_state(const std::string& state, bool game) override {
    // game matters only for "ready"; for other states it is ignored.
    if (state == "ready") return send_llm_ready(*client_, game);
    return send_llm_state(*client_, state);
  }
  asio::awaitable<bool> wait_llm_idle(uint64_t id, std::chrono::nanoseconds timeout) override {
    // The qualifier is needed because this member hides the free function of the same name.
    return worker::wait_llm_idle(client_, id, timeout);
  }
  bool worker_ready() override {
    auto status = worker_status(*client_);
    // False without a live session. tts_ready plays no part in the answer.
    return status && status->stt_ready;
  }

 private:
  WorkerClientRef client_;
};

}  // namespace

std::shared_ptr<LlmNotifier> new_llm_notifier(WorkerClientRef client) {
  return std::make_shared<ClientLlmNotifier>(std::move(client));
}

}  // namespace halvik::worker
