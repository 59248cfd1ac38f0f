#include "discord_client/voice_connection.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "voice_connection_impl.hpp"

namespace discord_client {

struct VoiceConnectionLock::Held {
  std::shared_ptr<VoiceConnectionImpl> impl;  // keeps the mutex alive
  halvik::base::AsyncMutex::Guard guard;
};

VoiceConnectionLock::VoiceConnectionLock() = default;
VoiceConnectionLock::VoiceConnectionLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
VoiceConnectionLock::VoiceConnectionLock(VoiceConnectionLock&& other) noexcept = default;
VoiceConnectionLock& VoiceConnectionLock::operator=(VoiceConnectionLock&& other) noexcept {
  if (this != &other) {
    unlock();
    held_ = std::move(other.held_);
  }
  return *this;
}

VoiceConnectionLock::~VoiceConnectionLock() { unlock(); }

void VoiceConnectionLock::unlock() {
  if (!held_) return;
  // The guard goes first, while the connection (and its mutex) still lives.
  auto held = std::move(held_);
  held->guard.unlock();
}

std::uint64_t VoiceConnection::guild_id() const { return impl_->guild_id(); }
std::optional<std::uint64_t> VoiceConnection::channel_id() const { return impl_->channel_id(); }
bool VoiceConnection::is_connected() const { return impl_->is_connected(); }
std::optional<std::uint32_t> VoiceConnection::ssrc() const { return impl_->ssrc(); }

boost::asio::awaitable<VoiceConnectionLock> VoiceConnection::lock() { return lock_impl(impl_); }

boost::asio::awaitable<VoiceConnectionLock> VoiceConnection::lock_impl(
    std::shared_ptr<VoiceConnectionImpl> impl) {
  auto guard = co_await impl->user_lock().lock();
  auto held = std::make_unique<VoiceConnectionLock::Held>();
  held->impl = std::move(impl);
  held->guard = std::move(guard);
  co_return VoiceConnectionLock(std::move(held));
}

void VoiceConnection::add_global_event(VoiceEventKind kind,
                                       std::shared_ptr<VoiceEventHandler> handler) {
  impl_->add_global_event(kind, std::move(handler));
}

void VoiceConnection::remove_all_global_events() { impl_->remove_all_global_events(); }

std::shared_ptr<TrackHandle> VoiceConnection::play(std::vector<std::uint8_t> wav) {
  return impl_->sender().play(std::move(wav));
}

void VoiceConnection::stop() { impl_->sender().stop_all(); }

std::vector<std::chrono::nanoseconds> VoiceConnection::pacing_lateness() const {
  return impl_->sender().pacing_lateness();
}

}  // namespace discord_client
