/*
 * Puts the Discord side's channel sync behind the handle that the administration commands use, and
 * checks descriptions before they become topics. The handle owns a share of one sync object, and
 * its REST client, its states and its pushes all come from that object. The factory builds it from
 * the secrets path, the settings path, the API address and an editor callback.
 */
#include "admin/channel_sync_port.hpp"

#include "admin/settings_edit.hpp"
#include "base/text.hpp"

namespace halvik::admin {

namespace {

class DiscordChannelSync : public ChannelSyncHandle {
 public:
  explicit DiscordChannelSync(std::shared_ptr<discord::ChannelSync> sync)
      : sync_(std::move(sync)) {}
  std::shared_ptr<ChannelApi> api() override { return sync_->api; }
  std::map<uint64_t, SyncState> sync_status() override { return discord::sync_status(*sync_); }
  boost::asio::awaitable<std::vector<std::pair<uint64_t, SyncState>>> sync_channels(
      std::vector<core::ChatChannelEntry> entries,
      std::vector<core::ChatChannelEntry> old) override {
    auto pushed = discord::sync_channels(sync_, std::move(entries), std::move(old));
    co_return co_await std::move(pushed);
  }

 private:
  std::shared_ptr<discord::ChannelSync> sync_;
};

}  // namespace

std::shared_ptr<ChannelSyncHandle> discord_channel_sync_handle(std::filesystem::path secrets,
                                                               std::filesystem::path settings,
                                                               std::string api_base,
                                                               const base::Clock& clock) {
  // The callback lets the Discord side change settings through edit_setting_values without knowing
  // the administration layer.
  discord::SettingsEditor editor{
      [](const std::filesystem::path& p, const discord::SettingsEditor::Choice& choose) {
        return edit_setting_values(p, choose);
      }};
  auto api = discord::rest_channel_api(std::move(secrets), std::move(api_base));
  return std::make_shared<DiscordChannelSync>(
      discord::new_channel_sync(std::move(api), std::move(settings), std::move(editor), {}, clock));
}

std::optional<std::string> check_topic_lengths(const std::vector<core::ChatChannelEntry>& entries) {
  for (const auto& entry : entries) {
    // An entry with sync off never becomes a topic, so its length does not matter.
    if (!entry.sync_discord) continue;
    // Characters are counted, not bytes: 1024 Korean syllables take 3072 bytes in UTF-8 but still
    // pass, while 1025 fail.
    size_t chars = base::count_scalars(entry.description);
    if (chars > kMaxTopicChars) {
      return "채널 " + std::to_string(entry.id) + "의 설명이 " + std::to_string(kMaxTopicChars) +
             "자를 넘어 디스코드 주제로 쓸 수 없습니다 (" + std::to_string(chars) + "자)";
    }
  }
  return std::nullopt;
}

}  // namespace halvik::admin
