#pragma once

// The voice driver as the Discord side uses it: join a channel and get its
// connection, lock a connection, add and remove its event handlers, remove a
// connection, and play an in-memory WAV stream as a track with End and Error
// events. The real driver is lib/discord's voice manager, with end-to-end
// encryption on; tests put a fake of these classes in its place.
//
// The event types are lib/discord's own (speaking-state updates, RTP packets,
// client and driver disconnects; track End and Error).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "discord_client/voice_events.hpp"

namespace boost::asio {
class io_context;
}

namespace discord_client {
class Gateway;
class VoiceConnection;
}  // namespace discord_client

namespace halvik::discord {

using discord_client::TrackEvent;
using discord_client::TrackEventHandler;
using discord_client::VoiceEvent;
using discord_client::VoiceEventHandler;
using discord_client::VoiceEventKind;

// One WAV stream playing on a voice connection.
class Track {
 public:
  virtual ~Track() = default;
  // A handler added after its event was raised is called at once.
  virtual void add_event(TrackEvent event, std::shared_ptr<TrackEventHandler> handler) = 0;
  // Stops the track (it raises End); does nothing once it has ended.
  virtual void stop() = 0;
};

// Holding it keeps a voice connection locked.
using VoiceConnectionGuard = std::shared_ptr<void>;

// The bot in one voice channel of one server.
class VoiceConnection {
 public:
  virtual ~VoiceConnection() = default;
  virtual uint64_t guild_id() const = 0;
  // The connection's asynchronous mutex, for a sequence of operations that
  // others must not interleave.
  virtual boost::asio::awaitable<VoiceConnectionGuard> lock() = 0;
  virtual void add_global_event(VoiceEventKind kind,
                                std::shared_ptr<VoiceEventHandler> handler) = 0;
  virtual void remove_all_global_events() = 0;
  // Plays a WAV file held in memory (its length is not announced).
  virtual std::shared_ptr<Track> play(std::vector<uint8_t> wav) = 0;
};

// At most one connection per server.
class VoiceDriver {
 public:
  virtual ~VoiceDriver() = default;
  // Joins (or moves the server's connection to) a channel; returns once it is
  // connected, or the driver's error text.
  virtual boost::asio::awaitable<Result<std::shared_ptr<VoiceConnection>>> join(
      uint64_t guild, uint64_t channel) = 0;
  virtual std::shared_ptr<VoiceConnection> get(uint64_t guild) = 0;
  // Leaves the channel and forgets the connection; fails when there is none.
  virtual boost::asio::awaitable<Result<void>> remove(uint64_t guild) = 0;

  // The binding to the running gateway client: its voice state requests go
  // out through `gateway`, and the gateway's voice events come in here.
  virtual void attach_gateway(std::shared_ptr<discord_client::Gateway> gateway) {}
  virtual void set_user_id(uint64_t user) {}
  virtual void on_voice_state_update(uint64_t guild, uint64_t user, std::optional<uint64_t> channel,
                                     std::string session_id) {}
  virtual void on_voice_server_update(uint64_t guild, std::string token,
                                      std::optional<std::string> endpoint) {}
};

struct VoiceDriverOptions {
  // "wss" for Discord; a loopback test server speaks "ws".
  std::string endpoint_scheme = "wss";
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
};

// A connection of lib/discord's voice manager behind the interface.
std::shared_ptr<VoiceConnection> voice_connection_of(
    std::shared_ptr<discord_client::VoiceConnection> connection);

// lib/discord's voice manager behind the interface, with end-to-end
// encryption on (the highest protocol version it speaks).
std::shared_ptr<VoiceDriver> new_voice_driver(boost::asio::io_context& io,
                                              VoiceDriverOptions options = {});

}  // namespace halvik::discord
