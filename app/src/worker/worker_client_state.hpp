#pragma once

// The inside of WorkerClient, shared by the link's own sources (and its
// tests). Each part of the state sits behind its own guard, held only for
// short steps that never wait. Where several are held together the order is
// last_llm, then tts_speed, then link, then status.

#include <atomic>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/guarded.hpp"
#include "base/notify.hpp"
#include "worker/worker_client.hpp"

namespace halvik::worker {

// The link state of the session that is live (or last was).
struct LinkState {
  std::unordered_set<std::string> pending_speech;
  std::optional<base::UnboundedQueue<WsMessage>> outgoing;
  Json stt;
  uint64_t dropped_frames = 0;
  bool stop_requested = false;
  // Buffers of audio frames already written, kept for the next frames.
  std::vector<std::string> spare_frames;
};

// How many written frame buffers are kept for reuse, and the largest kept.
inline constexpr size_t kSpareFrameBuffers = 64;
inline constexpr size_t kSpareFrameBytes = 64 * 1024;

class WorkerClient {
 public:
  WorkerClient(WorkerClientConfig config, const base::Clock& clock);

  const WorkerClientConfig config;
  const base::Clock& clock;

  // Sending end of the event queue; sends after the receiver is gone fail
  // quietly.
  base::UnboundedQueue<WorkerEvent> events;
  void emit(WorkerEvent event) { events.send(std::move(event)); }

  // The status record.
  base::Guarded<std::optional<WorkerStatus>, std::shared_mutex> status;
  std::optional<WorkerStatus> take_status() { return status.exchange(std::nullopt); }
  bool has_status() const {
    return status.with([](const std::optional<WorkerStatus>& s) { return s.has_value(); });
  }

  // The llm-idle record: only rises; raising wakes every waiter.
  uint64_t llm_idle() const;
  void raise_llm_idle(uint64_t id);
  struct IdleWaiter {
    base::Notify notify;
  };
  std::shared_ptr<IdleWaiter> watch_llm_idle(uint64_t id, bool& reached);
  void unwatch_llm_idle(const std::shared_ptr<IdleWaiter>& waiter);

  base::Guarded<LinkState> link;

  base::Notify wake;

  base::Guarded<std::optional<Json>> last_llm;
  base::Guarded<std::optional<double>> tts_speed;
  std::atomic<uint64_t> llm_switch_counter{0};

  // Takes id out of pending_speech; true when it was there.
  bool take_pending(const std::string& id);

 private:
  struct Idle {
    uint64_t reached = 0;
    std::list<std::shared_ptr<IdleWaiter>> waiters;
  };
  base::Guarded<Idle> idle_;
};

// One session: connect, hello, hello_ok, replay, pump. True when a valid
// hello_ok arrived in time.
boost::asio::awaitable<bool> run_session(WorkerClientRef client);

// Ends what a session left: the status, the outgoing queue and the pending
// speech ids (each failed once); Disconnected after a live session.
void on_disconnected(WorkerClient& client);

// The worker's messages after the handshake.
void dispatch_text(WorkerClient& client, std::string_view text);
void dispatch_binary(WorkerClient& client, std::string_view bytes);
std::optional<WorkerEvent> finish_speech(WorkerClient& client, const TtsDone& done);
WorkerEvent on_worker_error(WorkerClient& client, const WorkerError& error);

// The hello message of a session, from the configuration and a copy of stt.
Json hello_message(const WorkerClientConfig& config, const Json& stt);
// {"speed": x, "type": "tts_speed"}.
Json tts_speed_message(double speed);

}  // namespace halvik::worker
