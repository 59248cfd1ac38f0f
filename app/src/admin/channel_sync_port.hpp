#pragma once

// The chat-channel sync as the administration commands see it: the channel
// REST client (ChannelApi) that reads and renames a Discord channel, and the
// sync handle that pushes a registered chat channel's name and description to
// Discord and keeps each channel's last state.
//
// The Discord side implements the real sync; the core asks its factory for
// one handle per data folder (AdminApi::set_channel_sync_factory). The
// default handle reads channels through lib/discord's REST client and
// reports every push as failed, since it cannot write Discord's names back.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "core/settings.hpp"

namespace halvik::base {
class Clock;
}

namespace halvik::admin {

struct ChannelInfo {
  std::string name;
  std::string topic;  // empty when the channel has none
};

// A failed channel call: Discord asked to wait `wait_seconds` (rate limit), or
// a ready text.
struct ChannelApiError {
  std::optional<uint64_t> wait_seconds;
  std::string text;

  static ChannelApiError wait(uint64_t seconds) { return {seconds, {}}; }
  static ChannelApiError message(std::string text) { return {std::nullopt, std::move(text)}; }
};

using ChannelResult = std::variant<ChannelInfo, ChannelApiError>;

class ChannelApi {
 public:
  virtual ~ChannelApi() = default;
  virtual boost::asio::awaitable<ChannelResult> get_channel(uint64_t channel) = 0;
  virtual boost::asio::awaitable<ChannelResult> update_channel(uint64_t channel, std::string name,
                                                               std::string topic) = 0;
};

// One chat channel's sync state.
struct SyncApplied {
  std::string name;  // the name Discord kept
};
struct SyncPending {
  uint64_t retry_in_sec = 0;
};
struct SyncFailed {
  std::string reason;
};
using SyncState = std::variant<SyncApplied, SyncPending, SyncFailed>;

// {"state": "applied", "name"} / {"state": "pending", "retryInSec"} /
// {"state": "failed", "reason"}.
base::Json sync_state_json(const SyncState& state);

class ChannelSyncHandle {
 public:
  virtual ~ChannelSyncHandle() = default;
  virtual std::shared_ptr<ChannelApi> api() = 0;
  // A copy of the per-channel states, keyed by channel ID.
  virtual std::map<uint64_t, SyncState> sync_status() = 0;
  // Pushes the entry's name and description to Discord and records the state.
  virtual boost::asio::awaitable<SyncState> sync_channel(core::ChatChannelEntry entry,
                                                         bool new_in_list) = 0;
};

// Longest description that Discord takes as a channel topic.
inline constexpr size_t kMaxTopicChars = 1024;

// The first entry with syncDiscord on whose description is longer than 1024
// characters gives "채널 {}의 설명이 {}자를 넘어 디스코드 주제로 쓸 수 없습니다 ({}자)".
std::optional<std::string> check_topic_lengths(const std::vector<core::ChatChannelEntry>& entries);

// The channel REST client over lib/discord: reads the bot token from the
// secrets file on every call. Errors: a wait on 429 (retry_after rounded up,
// 60 without one); "봇 토큰이 저장되어 있지 않습니다", "봇에 이 채널의 채널 관리
// 권한이 없습니다" (403), "디스코드에서 이 채널을 찾지 못했습니다" (404), "디스코드가
// 거절했습니다 ({}): {}" (other statuses), "디스코드에 연결하지 못했습니다: {}".
std::shared_ptr<ChannelApi> rest_channel_api(std::filesystem::path secrets_file,
                                             std::string api_base);

// The default sync handle around a ChannelApi: lookups work, pushes are
// recorded as failed.
std::shared_ptr<ChannelSyncHandle> unsynced_channel_handle(std::shared_ptr<ChannelApi> api);

// The Discord side's channel sync for a data folder: its own HTTPS client with
// the saved token, one retry per channel when Discord asks to wait, and
// Discord's names written back through the settings editor. `clock` must
// outlive the handle.
std::shared_ptr<ChannelSyncHandle> discord_channel_sync_handle(std::filesystem::path secrets,
                                                               std::filesystem::path settings,
                                                               std::string api_base,
                                                               const base::Clock& clock);

}  // namespace halvik::admin
