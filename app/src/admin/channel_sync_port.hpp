#pragma once

// The chat-channel sync as the administration commands see it: the handle
// that pushes registered chat channels' names and descriptions to Discord
// and keeps each channel's last state, and the channel REST client that
// discord_channel_info reads a channel with. The types are the Discord
// side's (discord/channel_sync.hpp); the core asks its factory for one handle
// per data folder, and the real one is discord_channel_sync_handle.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.hpp"
#include "discord/channel_sync.hpp"

namespace halvik::base {
class Clock;
}

namespace halvik::admin {

using discord::ChannelApi;
using discord::ChannelApiError;
using discord::ChannelInfo;
using discord::ChannelReply;
using discord::SyncApplied;
using discord::SyncFailed;
using discord::SyncPending;
using SyncState = discord::SyncStatus;

class ChannelSyncHandle {
 public:
  virtual ~ChannelSyncHandle() = default;
  virtual std::shared_ptr<ChannelApi> api() = 0;
  // A copy of the per-channel states, keyed by channel ID.
  virtual std::map<uint64_t, SyncState> sync_status() = 0;
  // Pushes each entry in turn (new: no entry of `old` has its ID) and
  // records the states; answers them in the order of `entries`.
  virtual boost::asio::awaitable<std::vector<std::pair<uint64_t, SyncState>>> sync_channels(
      std::vector<core::ChatChannelEntry> entries, std::vector<core::ChatChannelEntry> old) = 0;
};

// Longest description that Discord takes as a channel topic.
inline constexpr size_t kMaxTopicChars = 1024;

// The first entry with syncDiscord on whose description is longer than 1024
// characters gives "채널 {}의 설명이 {}자를 넘어 디스코드 주제로 쓸 수 없습니다 ({}자)".
std::optional<std::string> check_topic_lengths(const std::vector<core::ChatChannelEntry>& entries);

// The Discord side's channel sync for a data folder: its own HTTPS client with
// the saved token, one retry per channel when Discord asks to wait, and
// Discord's names written back through the settings editor. `clock` must
// outlive the handle.
std::shared_ptr<ChannelSyncHandle> discord_channel_sync_handle(std::filesystem::path secrets,
                                                               std::filesystem::path settings,
                                                               std::string api_base,
                                                               const base::Clock& clock);

}  // namespace halvik::admin
