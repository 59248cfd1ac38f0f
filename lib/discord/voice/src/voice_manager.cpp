#include "discord_client/voice_manager.hpp"

#include <boost/asio/io_context.hpp>

#include "voice_connection_impl.hpp"

namespace discord_client {

// Every leave a connection asks for (the connection's own, or the one that
// ends a call that ended by itself), counted until the gateway answers it.
struct VoiceManager::Leaves {
  std::mutex mu;
  std::map<std::uint64_t, int> unanswered;

  void sent(std::uint64_t guild_id) {
    std::lock_guard lock(mu);
    ++unanswered[guild_id];
  }
  // A state without a channel: true when it answers a leave.
  bool answered(std::uint64_t guild_id) {
    std::lock_guard lock(mu);
    auto it = unanswered.find(guild_id);
    if (it == unanswered.end()) return false;
    if (--it->second == 0) unanswered.erase(it);
    return true;
  }
  // A state with a channel: the leaves before it needed no answer.
  void joined(std::uint64_t guild_id) {
    std::lock_guard lock(mu);
    unanswered.erase(guild_id);
  }
};

namespace {

// The connections' way to the gateway: notes each leave before it goes (the
// gateway may answer it before the call returns).
class LeaveCountingSink final : public VoiceStateSink {
 public:
  LeaveCountingSink(std::shared_ptr<VoiceStateSink> next,
                    std::shared_ptr<VoiceManager::Leaves> book)
      : next_(std::move(next)), book_(std::move(book)) {}
  void update_voice_state(std::uint64_t guild_id, std::optional<std::uint64_t> channel_id,
                          bool self_mute, bool self_deaf) override {
    if (!channel_id) book_->sent(guild_id);
    next_->update_voice_state(guild_id, channel_id, self_mute, self_deaf);
  }

 private:
  std::shared_ptr<VoiceStateSink> next_;
  std::shared_ptr<VoiceManager::Leaves> book_;
};

}  // namespace

VoiceManager::VoiceManager(boost::asio::io_context& io, std::shared_ptr<VoiceStateSink> sink,
                           VoiceManagerOptions options)
    : io_(io),
      leaves_(std::make_shared<Leaves>()),
      sink_(std::make_shared<LeaveCountingSink>(std::move(sink), leaves_)),
      options_(std::move(options)) {}

VoiceManager::~VoiceManager() {
  std::lock_guard lock(mu_);
  for (auto& [guild, conn] : connections_) conn->impl()->shutdown();
  connections_.clear();
}

void VoiceManager::set_user_id(std::uint64_t user_id) {
  std::lock_guard lock(mu_);
  options_.user_id = user_id;
}

namespace {

// The waits of join and remove: coroutines of their own that hold the
// connection, so that none keeps a pointer to the manager.
boost::asio::awaitable<Result<std::shared_ptr<VoiceConnection>>> connect_connection(
    std::shared_ptr<VoiceConnection> conn, std::uint64_t channel_id) {
  auto connected = co_await conn->impl()->connect_to(channel_id);
  HALVIK_CO_TRY(connected);
  co_return conn;
}

boost::asio::awaitable<Result<void>> leave_connection(std::shared_ptr<VoiceConnection> conn) {
  co_await conn->impl()->leave();
  co_return Ok();
}

template <class T>
boost::asio::awaitable<Result<T>> refused(std::string why) {
  co_return Error(std::move(why));
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<VoiceConnection>>> VoiceManager::join(
    std::uint64_t guild_id, std::uint64_t channel_id) {
  std::shared_ptr<VoiceConnection> conn;
  {
    std::lock_guard lock(mu_);
    if (options_.user_id == 0)
      return refused<std::shared_ptr<VoiceConnection>>("the bot's user ID is not known yet");
    auto& slot = connections_[guild_id];
    if (!slot) {
      slot = std::make_shared<VoiceConnection>(
          std::make_shared<VoiceConnectionImpl>(io_, guild_id, options_.user_id, sink_, options_));
    }
    conn = slot;
  }
  return connect_connection(std::move(conn), channel_id);
}

std::shared_ptr<VoiceConnection> VoiceManager::get(std::uint64_t guild_id) const {
  std::lock_guard lock(mu_);
  auto it = connections_.find(guild_id);
  return it == connections_.end() ? nullptr : it->second;
}

boost::asio::awaitable<Result<void>> VoiceManager::remove(std::uint64_t guild_id) {
  std::shared_ptr<VoiceConnection> conn;
  {
    std::lock_guard lock(mu_);
    auto it = connections_.find(guild_id);
    if (it == connections_.end()) {
      return refused<void>("no voice connection for server " + std::to_string(guild_id));
    }
    conn = std::move(it->second);
    connections_.erase(it);
  }
  return leave_connection(std::move(conn));
}

void VoiceManager::on_voice_state_update(std::uint64_t guild_id, std::uint64_t user_id,
                                         std::optional<std::uint64_t> channel_id,
                                         std::string session_id) {
  std::shared_ptr<VoiceConnection> conn;
  {
    std::lock_guard lock(mu_);
    if (user_id != options_.user_id) return;
    // The gateway answers in order: the first state after a leave is the
    // leave's answer when it has no channel; one with a channel means the
    // leave needed none.
    if (!channel_id && leaves_->answered(guild_id)) return;
    if (channel_id) leaves_->joined(guild_id);
    auto it = connections_.find(guild_id);
    if (it == connections_.end()) return;
    conn = it->second;
  }
  conn->impl()->voice_state(channel_id, std::move(session_id));
}

void VoiceManager::on_voice_server_update(std::uint64_t guild_id, std::string token,
                                          std::optional<std::string> endpoint) {
  std::shared_ptr<VoiceConnection> conn;
  {
    std::lock_guard lock(mu_);
    auto it = connections_.find(guild_id);
    if (it == connections_.end()) return;
    conn = it->second;
  }
  conn->impl()->voice_server(std::move(token), std::move(endpoint));
}

}  // namespace discord_client
