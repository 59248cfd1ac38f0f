#pragma once

// The voice driver's entry point: at most one voice connection per server.
//
// Binding to the main gateway goes through two narrow doors so that this
// component does not depend on the gateway client:
//  * VoiceStateSink: the manager asks the owner to send gateway opcode 4
//    (Update Voice State) with it.
//  * on_voice_state_update / on_voice_server_update: the owner feeds the
//    VOICE_STATE_UPDATE events of our own user (for their session_id and
//    channel) and the VOICE_SERVER_UPDATE events (token, endpoint).
//
//   VoiceManager voice(io, sink, {.user_id = bot_id});
//   auto call = co_await voice.join(guild, channel);   // once connected
//   if (!call) log(call.error().text);
//   (*call)->add_global_event(VoiceEventKind::kRtpPacket, handler);
//   co_await voice.remove(guild);                      // leaves (op 4, channel null)
//
// A join for a server that already has a connection moves that connection to
// the new channel (new voice session, same VoiceConnection object).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "discord_client/result.hpp"
#include "discord_client/voice_connection.hpp"
#include "discord_client/voice_e2ee.hpp"

namespace boost::asio {
class io_context;
}

namespace discord_client {

class VoiceStateSink {
 public:
  virtual ~VoiceStateSink() = default;
  // Sends gateway opcode 4. Must not block; may be called on any thread.
  virtual void update_voice_state(std::uint64_t guild_id, std::optional<std::uint64_t> channel_id,
                                  bool self_mute, bool self_deaf) = 0;
};

struct VoiceManagerOptions {
  // Our bot user. May also be set later with set_user_id (after READY).
  std::uint64_t user_id = 0;
  bool self_mute = false;
  bool self_deaf = false;
  // How long join waits for the gateway events and the voice handshake.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // How long each step of the UDP IP discovery waits (three tries).
  std::chrono::milliseconds ip_discovery_timeout{std::chrono::seconds(2)};
  // "wss" for Discord; the loopback test server speaks plain "ws".
  std::string endpoint_scheme = "wss";
  // Resume attempts after a dropped voice WebSocket before the channel is
  // joined anew (Update Voice State again, a new voice session).
  int resume_attempts = 5;
  // Heartbeats in a row without an ACK that are tolerated before the voice
  // WebSocket is taken for dead.
  int missed_heartbeat_acks = 2;
  int opus_bitrate = 96000;
  // End-to-end encryption (see voice_e2ee.hpp): DAVE unless the caller
  // clears the factory; the version is advertised only with a session.
  int max_dave_protocol_version = kDefaultDaveProtocolVersion;
  VoiceE2eeFactory e2ee = default_voice_e2ee();
};

class VoiceManager {
 public:
  VoiceManager(boost::asio::io_context& io, std::shared_ptr<VoiceStateSink> sink,
               VoiceManagerOptions options = {});
  ~VoiceManager();
  VoiceManager(const VoiceManager&) = delete;
  VoiceManager& operator=(const VoiceManager&) = delete;

  void set_user_id(std::uint64_t user_id);

  // Joins (or moves to) a voice channel and returns once the connection is
  // ready to send and receive, or fails with a text.
  boost::asio::awaitable<Result<std::shared_ptr<VoiceConnection>>> join(std::uint64_t guild_id,
                                                                        std::uint64_t channel_id);

  std::shared_ptr<VoiceConnection> get(std::uint64_t guild_id) const;

  // Leaves the channel (opcode 4 with channel null, unless the call already
  // ended and left by itself), closes the connection (its handlers see a
  // DriverDisconnect without reason) and forgets it. Fails when the server
  // has no connection.
  boost::asio::awaitable<Result<void>> remove(std::uint64_t guild_id);

  // Gateway events, fed by the owner of the main gateway (any thread).
  // Events of other users are ignored. The gateway answers a leave with the
  // bot's voice state without a channel, possibly after a new join of the
  // same server was asked for: that answer is taken as the leave's and not
  // as the new join's refusal.
  void on_voice_state_update(std::uint64_t guild_id, std::uint64_t user_id,
                             std::optional<std::uint64_t> channel_id, std::string session_id);
  void on_voice_server_update(std::uint64_t guild_id, std::string token,
                              std::optional<std::string> endpoint);

  struct Leaves;  // implementation detail

 private:
  boost::asio::io_context& io_;
  // The leaves the gateway has not answered yet, by server; counted as the
  // connections send them through sink_.
  std::shared_ptr<Leaves> leaves_;
  std::shared_ptr<VoiceStateSink> sink_;
  VoiceManagerOptions options_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<VoiceConnection>> connections_;
};

}  // namespace discord_client
