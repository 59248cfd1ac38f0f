/*
 * Adapts the discord_client voice manager to the driver interface. Joining or looking up a
 * connection wraps the library's shared pointer in a new adapter, and playing does the same with
 * the track handle. Voice state requests travel the other way: the manager's sink puts them on an
 * unbounded queue, and a pump task sends them one by one through the gateway attached last. The
 * gateway reference is shared between the driver and the pump, so a gateway has to be attached
 * before a join's request can go out.
 */
#include "discord/voice_driver.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <mutex>

#include "base/queue.hpp"
#include "base/task.hpp"
#include "core/log.hpp"
#include "discord_client/dave/session.hpp"
#include "discord_client/dave/voice_e2ee.hpp"
#include "discord_client/gateway.hpp"
#include "discord_client/voice_connection.hpp"
#include "discord_client/voice_manager.hpp"

namespace halvik::discord {
namespace {

namespace asio = boost::asio;
namespace dc = discord_client;

class DriverTrack : public Track {
 public:
  explicit DriverTrack(std::shared_ptr<dc::TrackHandle> handle) : handle_(std::move(handle)) {}
  void add_event(TrackEvent event, std::shared_ptr<TrackEventHandler> handler) override {
    (void)handle_->add_event(event, std::move(handler));
  }
  void stop() override { (void)handle_->stop(); }

 private:
  std::shared_ptr<dc::TrackHandle> handle_;
};

class DriverConnection : public VoiceConnection {
 public:
  explicit DriverConnection(std::shared_ptr<dc::VoiceConnection> conn) : conn_(std::move(conn)) {}
  uint64_t guild_id() const override { return conn_->guild_id(); }
  asio::awaitable<VoiceConnectionGuard> lock() override {
    // Copied into the coroutine frame, so the library's connection outlives the wait even if this
    // adapter is destroyed while the lock is awaited.
    auto conn = conn_;
    dc::VoiceConnectionLock held = co_await conn->lock();
    // The shared_ptr<void> hides the lock's type but keeps its deleter, so dropping the last copy
    // of the guard destroys the lock object.
    co_return std::make_shared<dc::VoiceConnectionLock>(std::move(held));
  }
  void add_global_event(VoiceEventKind kind, std::shared_ptr<VoiceEventHandler> handler) override {
    conn_->add_global_event(kind, std::move(handler));
  }
  void remove_all_global_events() override { conn_->remove_all_global_events(); }
  std::shared_ptr<Track> play(std::vector<uint8_t> wav) override {
    return std::make_shared<DriverTrack>(conn_->play(std::move(wav)));
  }

 private:
  std::shared_ptr<dc::VoiceConnection> conn_;
};

// One Update Voice State request of the voice manager.
struct VoiceStateRequest {
  uint64_t guild = 0;
  std::optional<uint64_t> channel;
  bool self_mute = false;
  bool self_deaf = false;
};

// The gateway the requests go out through, once it is attached.
struct GatewayRef {
  // Guards `gateway`: attach_gateway may write it while the pump reads it, and a weak_ptr does not
  // allow that without a lock.
  std::mutex mu;
  // Weak, so the driver never keeps a stopped gateway alive; get() then returns null, just as it
  // does before the first attach.
  std::weak_ptr<dc::Gateway> gateway;
  std::shared_ptr<dc::Gateway> get() {
    std::lock_guard lock(mu);
    return gateway.lock();
  }
};

// The manager asks for opcode 4 from any thread and must not wait: the
// request is queued for the pump task.
class QueuedVoiceStateSink : public dc::VoiceStateSink {
 public:
  explicit QueuedVoiceStateSink(base::UnboundedQueue<VoiceStateRequest> queue)
      : queue_(std::move(queue)) {}
  void update_voice_state(uint64_t guild_id, std::optional<uint64_t> channel_id, bool self_mute,
                          bool self_deaf) override {
    queue_.send(VoiceStateRequest{guild_id, channel_id, self_mute, self_deaf});
  }

 private:
  base::UnboundedQueue<VoiceStateRequest> queue_;
};

// Handles requests strictly in the order they were queued: the next one is not received until the
// current send has finished, so a leave cannot overtake the join before it. Ends when recv yields
// nothing.
asio::awaitable<void> pump_voice_states(base::UnboundedQueue<VoiceStateRequest> queue,
                                        std::shared_ptr<GatewayRef> ref) {
  for (;;) {
    std::optional<VoiceStateRequest> request = co_await queue.recv();
    if (!request) co_return;
    std::shared_ptr<dc::Gateway> gateway = ref->get();
    if (!gateway) {
      core::log(core::LogLevel::warn, "voice",
                "voice state update dropped: the gateway is not running");
      continue;
    }
    std::optional<dc::Snowflake> channel;
    // An absent channel stays absent, which in an Update Voice State request means leaving voice.
    if (request->channel) channel = *request->channel;
    auto sent = co_await gateway->update_voice_state(request->guild, channel, request->self_mute,
                                                     request->self_deaf);
    // The manager's call returned when the request was queued, so a failed send can only be logged
    // here; the loop goes on with the next request.
    if (!sent) {
      core::log(core::LogLevel::warn, "voice",
                fmt::format("voice state update failed: {}", sent.error().text));
    }
  }
}

class LibVoiceDriver : public VoiceDriver {
 public:
  LibVoiceDriver(asio::io_context& io, VoiceDriverOptions options)
      : ref_(std::make_shared<GatewayRef>()) {
    // The sink and the pump each get a copy of this object, so copies must refer to one and the
    // same channel.
    base::UnboundedQueue<VoiceStateRequest> queue;
    dc::VoiceManagerOptions mo;
    mo.endpoint_scheme = options.endpoint_scheme;
    mo.connect_timeout = options.connect_timeout;
    mo.max_dave_protocol_version = dc::dave::kMaxProtocolVersion;
    mo.e2ee = dc::dave::make_voice_e2ee_factory();
    manager_ = std::make_unique<dc::VoiceManager>(io, std::make_shared<QueuedVoiceStateSink>(queue),
                                                  std::move(mo));
    // The task captures the queue and the gateway reference by value and does not touch the driver
    // object itself.
    pump_ = base::spawn_task(io.get_executor(), [queue, ref = ref_]() mutable {
      return pump_voice_states(std::move(queue), std::move(ref));
    });
  }
  // The pump waits on its own copy of the queue, so it is ended explicitly here, before the
  // members are destroyed.
  ~LibVoiceDriver() override { pump_.abort(); }

  asio::awaitable<Result<std::shared_ptr<VoiceConnection>>> join(uint64_t guild,
                                                                 uint64_t channel) override {
    auto joined = co_await manager_->join(guild, channel);
    if (!joined) co_return Error(joined.error().text);
    co_return std::shared_ptr<VoiceConnection>(std::make_shared<DriverConnection>(*joined));
  }
  std::shared_ptr<VoiceConnection> get(uint64_t guild) override {
    auto conn = manager_->get(guild);
    // Wrapping a null connection would give callers a non-null adapter that crashes on first use.
    if (!conn) return nullptr;
    return std::make_shared<DriverConnection>(std::move(conn));
  }
  asio::awaitable<Result<void>> remove(uint64_t guild) override {
    auto removed = co_await manager_->remove(guild);
    if (!removed) co_return Error(removed.error().text);
    co_return Ok();
  }

  // A later call replaces the earlier gateway; the pump looks it up afresh for each request.
  void attach_gateway(std::shared_ptr<dc::Gateway> gateway) override {
    std::lock_guard lock(ref_->mu);
    ref_->gateway = gateway;
  }
  void set_user_id(uint64_t user) override { manager_->set_user_id(user); }
  void on_voice_state_update(uint64_t guild, uint64_t user, std::optional<uint64_t> channel,
                             std::string session_id) override {
    manager_->on_voice_state_update(guild, user, channel, std::move(session_id));
  }
  void on_voice_server_update(uint64_t guild, std::string token,
                              std::optional<std::string> endpoint) override {
    manager_->on_voice_server_update(guild, std::move(token), std::move(endpoint));
  }

 private:
  std::shared_ptr<GatewayRef> ref_;
  std::unique_ptr<dc::VoiceManager> manager_;
  base::TaskHandle<void> pump_;
};

}  // namespace

// Each call makes a new adapter, so comparing adapter pointers does not tell whether two stand for
// the same connection.
std::shared_ptr<VoiceConnection> voice_connection_of(
    std::shared_ptr<dc::VoiceConnection> connection) {
  return std::make_shared<DriverConnection>(std::move(connection));
}

std::shared_ptr<VoiceDriver> new_voice_driver(asio::io_context& io, VoiceDriverOptions options) {
  return std::make_shared<LibVoiceDriver>(io, std::move(options));
}

}  // namespace halvik::discord
