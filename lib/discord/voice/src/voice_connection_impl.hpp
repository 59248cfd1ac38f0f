#pragma once

// Inside of a VoiceConnection. Not a public header: it pulls in Asio.

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/guarded.hpp"
#include "base/task.hpp"
#include "discord_client/voice_connection.hpp"
#include "discord_client/voice_manager.hpp"
#include "discord_client/voice_receiver.hpp"
#include "discord_client/voice_sender.hpp"
#include "net/udp.hpp"
#include "net/websocket.hpp"

namespace discord_client {

class VoiceConnectionImpl : public std::enable_shared_from_this<VoiceConnectionImpl> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  VoiceConnectionImpl(boost::asio::io_context& io, std::uint64_t guild_id, std::uint64_t user_id,
                      std::shared_ptr<VoiceStateSink> sink, VoiceManagerOptions options);
  ~VoiceConnectionImpl();

  // Manager side (any executor).
  boost::asio::awaitable<Result<void>> connect_to(std::uint64_t channel_id);
  boost::asio::awaitable<void> leave();
  void voice_state(std::optional<std::uint64_t> channel_id, std::string session_id);
  void voice_server(std::string token, std::optional<std::string> endpoint);
  // Ends everything without waiting (the manager is going away).
  void shutdown();

  // Public side.
  std::uint64_t guild_id() const { return guild_id_; }
  std::optional<std::uint64_t> channel_id() const;
  bool is_connected() const;
  std::optional<std::uint32_t> ssrc() const;
  const halvik::base::AsyncMutex& user_lock() const { return user_lock_; }
  void add_global_event(VoiceEventKind kind, std::shared_ptr<VoiceEventHandler> handler);
  void remove_all_global_events();
  VoiceSender& sender() { return *sender_; }

  // For the gateway link of the end-to-end session.
  void link_send_json(std::uint64_t generation, int op, nlohmann::json d);
  void link_send_binary(std::uint64_t generation, int op, std::vector<std::uint8_t> payload);
  void link_retry_held(std::uint64_t generation);

 private:
  struct JoinWait;
  enum class Start { kIdentify, kResume };

  // The coroutines below take the strong reference that keeps the
  // connection alive while they run.
  using Self = std::shared_ptr<VoiceConnectionImpl>;
  boost::asio::awaitable<Result<void>> do_connect(Self self, std::uint64_t channel_id);
  boost::asio::awaitable<void> do_leave(Self self);
  void on_voice_state(std::optional<std::uint64_t> channel_id, std::string session_id);
  void on_voice_server(std::string token, std::optional<std::string> endpoint);

  void start_session();
  // Starts a task of the current voice session; teardown_transport ends them.
  template <class F>
  void spawn_session_task(F make) {
    std::erase_if(session_tasks_, [](const auto& t) { return t.is_finished(); });
    session_tasks_.push_back(halvik::base::spawn_task(strand_, std::move(make)));
  }
  boost::asio::awaitable<void> run_session(Self self, std::uint64_t generation, Start start);
  boost::asio::awaitable<void> resume(Self self, std::uint64_t generation, int attempt);
  boost::asio::awaitable<void> heartbeat(Self self, std::uint64_t generation,
                                         std::shared_ptr<halvik::net::WebSocket> ws,
                                         double interval_ms);
  boost::asio::awaitable<void> handle_json(std::uint64_t generation, const std::string& text);
  void handle_binary(const std::string& data);
  boost::asio::awaitable<Result<void>> setup_udp(std::uint64_t generation,
                                                 const nlohmann::json& ready);
  void on_session_description(const nlohmann::json& d);
  boost::asio::awaitable<void> udp_receive(Self self, std::uint64_t generation);
  boost::asio::awaitable<void> keepalive(Self self, std::uint64_t generation);
  void socket_lost(std::uint64_t generation, std::optional<std::uint16_t> code, std::string text);
  void rejoin(std::string why);
  // Waits (connect_timeout) for the main gateway to name a voice server;
  // without one the call ends with `if_none`.
  void await_server(DisconnectReason if_none);
  boost::asio::awaitable<void> rejoin_deadline(Self self, std::uint64_t rejoin,
                                               DisconnectReason reason);
  void end_call(DisconnectReason reason);

  void send_json(int op, nlohmann::json d);
  void send_raw(std::string data, bool binary);
  void set_speaking(bool on);
  void teardown_transport();
  void disconnect(std::optional<DisconnectReason> reason);
  void finish_join(Result<void> result);
  void dispatch(VoiceEventKind kind, const VoiceEvent& event);
  void send_udp(std::span<const std::uint8_t> datagram);

  boost::asio::io_context& io_;
  Strand strand_;
  const std::uint64_t guild_id_;
  const std::uint64_t user_id_;
  std::shared_ptr<VoiceStateSink> sink_;
  const VoiceManagerOptions options_;
  halvik::base::AsyncMutex user_lock_;

  // Read from other threads.
  mutable std::mutex info_mu_;
  std::optional<std::uint64_t> channel_id_;
  bool connected_ = false;
  std::optional<std::uint32_t> ssrc_;

  std::mutex handlers_mu_;
  std::array<std::vector<std::shared_ptr<VoiceEventHandler>>, 4> handlers_;

  // Strand only from here on.
  std::shared_ptr<JoinWait> join_;
  std::optional<std::uint64_t> wanted_channel_;
  // The channel the bot should be in, from a join until a leave or the end
  // of the call; voice server changes are followed while it is set.
  std::optional<std::uint64_t> call_channel_;
  std::uint64_t rejoin_generation_ = 0;  // ends an outdated rejoin deadline
  bool left_ = false;                    // Update Voice State without channel sent
  bool state_seen_ = false;
  bool server_seen_ = false;
  bool leaving_ = false;
  std::string session_id_;
  std::string token_;
  std::string endpoint_;

  std::uint64_t generation_ = 0;
  std::vector<halvik::base::TaskHandle<void>> session_tasks_;
  std::shared_ptr<halvik::net::WebSocket> ws_;
  std::int64_t seq_ack_ = -1;
  bool heartbeat_acked_ = true;
  int missed_acks_ = 0;
  std::shared_ptr<boost::asio::steady_timer> heartbeat_timer_;
  bool described_ = false;  // session description received in this session
  int resume_failures_ = 0;

  std::shared_ptr<halvik::net::UdpSocket> udp_;
  std::unique_ptr<boost::asio::steady_timer> keepalive_timer_;
  std::uint32_t keepalive_counter_ = 0;
  std::unique_ptr<VoiceReceiver> receiver_;
  std::map<std::uint32_t, std::uint64_t> ssrc_users_;  // from speaking updates
  std::unique_ptr<VoiceE2eeSession> e2ee_;

  // The socket the pacing thread sends on (the one of udp_, or none).
  halvik::base::Guarded<std::shared_ptr<halvik::net::UdpSocket>> udp_send_;

  std::unique_ptr<VoiceSender> sender_;
};

}  // namespace discord_client
