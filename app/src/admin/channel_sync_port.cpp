#include "admin/channel_sync_port.hpp"

#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <mutex>

#include "admin/settings_edit.hpp"
#include "base/text.hpp"
#include "core/secrets.hpp"
#include "discord/channel_sync.hpp"
#include "discord_client/rest.hpp"

namespace halvik::admin {

namespace {

using base::Json;

ChannelApiError channel_error(const discord_client::Error& error) {
  switch (error.http_status) {
    case 0:
      return ChannelApiError::message("디스코드에 연결하지 못했습니다: " + error.text);
    case 429: {
      double wait = error.retry_after > 0 ? std::ceil(error.retry_after) : 60.0;
      return ChannelApiError::wait(static_cast<uint64_t>(wait));
    }
    case 403:
      return ChannelApiError::message("봇에 이 채널의 채널 관리 권한이 없습니다");
    case 404:
      return ChannelApiError::message("디스코드에서 이 채널을 찾지 못했습니다");
    default:
      return ChannelApiError::message("디스코드가 거절했습니다 (" +
                                      std::to_string(error.http_status) + "): " + error.message);
  }
}

class RestChannelApi : public ChannelApi {
 public:
  RestChannelApi(std::filesystem::path secrets, std::string base)
      : secrets_(std::move(secrets)), base_(std::move(base)) {}

  boost::asio::awaitable<ChannelResult> get_channel(uint64_t channel) override {
    auto client = co_await make_client();
    if (!client) co_return ChannelApiError::message(client.error());
    auto got = co_await (*client)->get_channel(channel);
    if (!got) co_return channel_error(got.error());
    co_return ChannelInfo{got->name, got->topic};
  }

  boost::asio::awaitable<ChannelResult> update_channel(uint64_t channel, std::string name,
                                                       std::string topic) override {
    auto client = co_await make_client();
    if (!client) co_return ChannelApiError::message(client.error());
    auto changed = co_await (*client)->modify_channel(channel, std::move(name), std::move(topic));
    if (!changed) co_return channel_error(changed.error());
    co_return ChannelInfo{changed->name, changed->topic};
  }

 private:
  // A client for the token saved now; rate limits are left to the caller.
  boost::asio::awaitable<Result<std::unique_ptr<discord_client::RestClient>>> make_client() {
    auto token = core::get_secret(core::secret_store(secrets_), "discordToken");
    if (!token) co_return Error(token.error());
    if (!*token) co_return Error("봇 토큰이 저장되어 있지 않습니다");
    discord_client::RestOptions options;
    options.base_url = base_;
    options.token = **token;
    options.max_rate_limit_wait = std::chrono::milliseconds(0);
    auto ex = co_await boost::asio::this_coro::executor;
    co_return std::make_unique<discord_client::RestClient>(ex, std::move(options));
  }

  std::filesystem::path secrets_;
  std::string base_;
};

class UnsyncedChannels : public ChannelSyncHandle {
 public:
  explicit UnsyncedChannels(std::shared_ptr<ChannelApi> api) : api_(std::move(api)) {}

  std::shared_ptr<ChannelApi> api() override { return api_; }

  std::map<uint64_t, SyncState> sync_status() override {
    std::lock_guard lock(mutex_);
    return states_;
  }

  boost::asio::awaitable<SyncState> sync_channel(core::ChatChannelEntry entry, bool) override {
    SyncState state = SyncFailed{"the chat channel sync is not running in this build"};
    std::lock_guard lock(mutex_);
    states_[entry.id] = state;
    co_return state;
  }

 private:
  std::shared_ptr<ChannelApi> api_;
  std::mutex mutex_;
  std::map<uint64_t, SyncState> states_;
};

ChannelResult from_reply(const discord::ChannelReply& reply) {
  if (const auto* info = std::get_if<discord::ChannelInfo>(&reply)) {
    return ChannelInfo{info->name, info->topic};
  }
  const auto& error = std::get<discord::ChannelApiError>(reply);
  if (error.wait) return ChannelApiError::wait(static_cast<uint64_t>(error.wait->count()));
  return ChannelApiError::message(error.text);
}

SyncState from_status(const discord::SyncStatus& status) {
  if (const auto* applied = std::get_if<discord::SyncApplied>(&status)) {
    return SyncApplied{applied->name};
  }
  if (const auto* pending = std::get_if<discord::SyncPending>(&status)) {
    return SyncPending{pending->retry_in_sec};
  }
  return SyncFailed{std::get<discord::SyncFailed>(status).reason};
}

class DiscordChannelApi : public ChannelApi {
 public:
  explicit DiscordChannelApi(std::shared_ptr<discord::ChannelApi> api) : api_(std::move(api)) {}
  boost::asio::awaitable<ChannelResult> get_channel(uint64_t channel) override {
    co_return from_reply(co_await api_->get_channel(channel));
  }
  boost::asio::awaitable<ChannelResult> update_channel(uint64_t channel, std::string name,
                                                       std::string topic) override {
    co_return from_reply(co_await api_->update_channel(channel, std::move(name), std::move(topic)));
  }

 private:
  std::shared_ptr<discord::ChannelApi> api_;
};

class DiscordChannelSync : public ChannelSyncHandle {
 public:
  explicit DiscordChannelSync(std::shared_ptr<discord::ChannelSync> sync)
      : sync_(std::move(sync)), api_(std::make_shared<DiscordChannelApi>(sync_->api)) {}
  std::shared_ptr<ChannelApi> api() override { return api_; }
  std::map<uint64_t, SyncState> sync_status() override {
    std::map<uint64_t, SyncState> out;
    for (const auto& [id, status] : discord::sync_status(*sync_)) out[id] = from_status(status);
    return out;
  }
  boost::asio::awaitable<SyncState> sync_channel(core::ChatChannelEntry entry,
                                                 bool new_in_list) override {
    co_return from_status(co_await discord::sync_channel(sync_, std::move(entry), new_in_list));
  }

 private:
  std::shared_ptr<discord::ChannelSync> sync_;
  std::shared_ptr<ChannelApi> api_;
};

}  // namespace

std::shared_ptr<ChannelSyncHandle> discord_channel_sync_handle(std::filesystem::path secrets,
                                                               std::filesystem::path settings,
                                                               std::string api_base,
                                                               const base::Clock& clock) {
  discord::SettingsEditor editor{[](const std::filesystem::path& p) { return setting_values(p); },
                                 [](const std::filesystem::path& p, const Json& changes) {
                                   return apply_setting_changes(p, changes);
                                 }};
  auto api = discord::rest_channel_api(std::move(secrets), std::move(api_base));
  return std::make_shared<DiscordChannelSync>(
      discord::new_channel_sync(std::move(api), std::move(settings), std::move(editor), {}, clock));
}

Json sync_state_json(const SyncState& state) {
  struct Visitor {
    Json operator()(const SyncApplied& s) const { return {{"state", "applied"}, {"name", s.name}}; }
    Json operator()(const SyncPending& s) const {
      return {{"state", "pending"}, {"retryInSec", s.retry_in_sec}};
    }
    Json operator()(const SyncFailed& s) const {
      return {{"state", "failed"}, {"reason", s.reason}};
    }
  };
  return std::visit(Visitor{}, state);
}

std::optional<std::string> check_topic_lengths(const std::vector<core::ChatChannelEntry>& entries) {
  for (const auto& entry : entries) {
    if (!entry.sync_discord) continue;
    size_t chars = base::count_scalars(entry.description);
    if (chars > kMaxTopicChars) {
      return "채널 " + std::to_string(entry.id) + "의 설명이 " + std::to_string(kMaxTopicChars) +
             "자를 넘어 디스코드 주제로 쓸 수 없습니다 (" + std::to_string(chars) + "자)";
    }
  }
  return std::nullopt;
}

std::shared_ptr<ChannelApi> rest_channel_api(std::filesystem::path secrets_file,
                                             std::string api_base) {
  return std::make_shared<RestChannelApi>(std::move(secrets_file), std::move(api_base));
}

std::shared_ptr<ChannelSyncHandle> unsynced_channel_handle(std::shared_ptr<ChannelApi> api) {
  return std::make_shared<UnsyncedChannels>(std::move(api));
}

}  // namespace halvik::admin
