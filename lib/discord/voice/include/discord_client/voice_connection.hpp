#pragma once

// One voice connection: the bot in one voice channel of one server. Made and
// owned by the VoiceManager; callers hold it through a shared pointer.
//
// Inside it runs the voice gateway (version 8: Hello, Identify, Ready, UDP IP
// discovery, Select Protocol, Session Description, Speaking, heartbeats that
// acknowledge the last sequence number, Resume after a dropped socket), the
// UDP socket (receive, keep-alive every 5 s) and the pacing thread of the
// send path. Everything but the pacing thread runs on one strand of the
// executor given to the manager.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "discord_client/voice_events.hpp"
#include "discord_client/voice_track.hpp"

namespace discord_client {

class VoiceConnectionImpl;

// Holding this keeps the connection locked; dropping it unlocks.
class VoiceConnectionLock {
 public:
  VoiceConnectionLock();
  VoiceConnectionLock(VoiceConnectionLock&& other) noexcept;
  VoiceConnectionLock& operator=(VoiceConnectionLock&& other) noexcept;
  ~VoiceConnectionLock();
  void unlock();
  bool owns_lock() const { return held_ != nullptr; }

  struct Held;  // the connection and its lock guard

 private:
  friend class VoiceConnection;
  explicit VoiceConnectionLock(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

class VoiceConnection {
 public:
  explicit VoiceConnection(std::shared_ptr<VoiceConnectionImpl> impl) : impl_(std::move(impl)) {}

  std::uint64_t guild_id() const;
  std::optional<std::uint64_t> channel_id() const;
  bool is_connected() const;
  // Our SSRC on the voice server, once Ready has been received.
  std::optional<std::uint32_t> ssrc() const;

  // An asynchronous mutex for callers that need a sequence of operations on
  // the connection without others interleaving. The driver never takes it.
  boost::asio::awaitable<VoiceConnectionLock> lock();

  void add_global_event(VoiceEventKind kind, std::shared_ptr<VoiceEventHandler> handler);
  void remove_all_global_events();

  // Plays a seekable in-memory WAV file (16-bit, 2 channels, 48 kHz) as a new
  // track, mixed with any other playing track.
  std::shared_ptr<TrackHandle> play(std::vector<std::uint8_t> wav);
  // Stops every track.
  void stop();

  // Pacing figures of the send path (see VoiceSender).
  std::vector<std::chrono::nanoseconds> pacing_lateness() const;

  const std::shared_ptr<VoiceConnectionImpl>& impl() const { return impl_; }

 private:
  // The lock's coroutine holds the connection itself, not this object.
  static boost::asio::awaitable<VoiceConnectionLock> lock_impl(
      std::shared_ptr<VoiceConnectionImpl> impl);
  std::shared_ptr<VoiceConnectionImpl> impl_;
};

}  // namespace discord_client
