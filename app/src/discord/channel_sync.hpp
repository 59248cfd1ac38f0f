#pragma once

// The chat channel sync: a registered chat channel whose syncDiscord flag is
// on has its Discord name and topic kept equal to its name and description
// in the settings. A push reads the channel, sends what differs, and, when
// Discord keeps another name than was sent, writes that name back into
// settings.json. When Discord asks to wait, one retry per channel is
// scheduled; it pushes what the settings hold when it wakes up.
//
// The sync works outside the running services, with the saved bot token, on
// an HTTPS client of its own (libcurl, 15 s per request).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/task_scope.hpp"
#include "core/settings.hpp"

namespace halvik::base {
class Clock;
}

namespace halvik::discord {

struct ChannelInfo {
  std::string name;
  std::string topic;
  friend bool operator==(const ChannelInfo&, const ChannelInfo&) = default;
};

// A failed channel request: Discord asked to wait (whole seconds), or a text.
struct ChannelApiError {
  std::optional<std::chrono::seconds> wait;
  std::string text;

  static ChannelApiError wait_for(std::chrono::seconds s) { return {s, {}}; }
  static ChannelApiError message(std::string t) { return {std::nullopt, std::move(t)}; }
  friend bool operator==(const ChannelApiError&, const ChannelApiError&) = default;
};

using ChannelReply = std::variant<ChannelInfo, ChannelApiError>;

class ChannelApi {
 public:
  virtual ~ChannelApi() = default;
  virtual boost::asio::awaitable<ChannelReply> get_channel(uint64_t channel) = 0;
  // Sends "name" and "topic" only when given.
  virtual boost::asio::awaitable<ChannelReply> update_channel(uint64_t channel,
                                                              std::optional<std::string> name,
                                                              std::optional<std::string> topic) = 0;
};

// GET and PATCH {api_base}/channels/{id} with the bot token read from
// `secret_file` for every request. Errors: "봇 토큰이 저장되어 있지 않습니다",
// "봇에 이 채널의 채널 관리 권한이 없습니다" (403), "디스코드에서 이 채널을 찾지
// 못했습니다" (404), a wait (429: retry_after rounded up, 60 s without it),
// "디스코드가 거절했습니다 ({}): {}", "디스코드에 연결하지 못했습니다: {}".
std::shared_ptr<ChannelApi> rest_channel_api(std::filesystem::path secret_file,
                                             std::string api_base);

struct SyncApplied {
  std::string name;  // Discord's name of the channel
  friend bool operator==(const SyncApplied&, const SyncApplied&) = default;
};
struct SyncPending {
  uint64_t retry_in_sec = 1;
  friend bool operator==(const SyncPending&, const SyncPending&) = default;
};
struct SyncFailed {
  std::string reason;
  friend bool operator==(const SyncFailed&, const SyncFailed&) = default;
};
using SyncStatus = std::variant<SyncApplied, SyncPending, SyncFailed>;

// {"state": "applied", "name"}, {"state": "pending", "retryInSec"} or
// {"state": "failed", "reason"}.
base::Json sync_status_json(const SyncStatus& status);

// The settings editor of the screens, which the write-back edits through:
// `edit` reads the flat values of the file, lets the given function choose a
// change of some of them (or none) and applies it, holding the process-wide
// settings-file lock from the read to the write. It answers whether it
// wrote; the function is not called when the file cannot be read.
struct SettingsEditor {
  using Choice = std::function<std::optional<base::Json>(const base::Json& values)>;
  std::function<Result<bool>(const std::filesystem::path&, const Choice&)> edit;
};

class ChannelSync : public std::enable_shared_from_this<ChannelSync> {
 public:
  // Use new_channel_sync.
  ChannelSync(std::shared_ptr<ChannelApi> api, std::filesystem::path settings_file,
              SettingsEditor editor, boost::asio::any_io_executor executor,
              const base::Clock& clock);
  ~ChannelSync();

  const std::filesystem::path settings_file;
  const std::shared_ptr<ChannelApi> api;
  const SettingsEditor editor;
  // Where the retries run: the given one, else that of the first push.
  base::Guarded<std::optional<boost::asio::any_io_executor>> executor;
  const base::Clock& clock;
  base::Guarded<std::map<uint64_t, SyncStatus>> statuses;
  // A channel whose retry is scheduled and has not started -> its is_new.
  base::Guarded<std::map<uint64_t, bool>> retries;
  // Held for the whole Discord exchange of one channel.
  base::AsyncMutex edit_lock;

  // Starts a retry task of the sync; none starts once the sync is closed.
  void spawn_retry(std::chrono::seconds wait, uint64_t channel);
  // Ends the retries that still wait and completes when they have ended; no
  // retry starts after it. Not to be awaited by a retry of the sync.
  boost::asio::awaitable<void> close();
  // The names of the retries that have not ended yet, oldest first.
  std::vector<std::string> retry_tasks() const;

 private:
  // The retries are children of one scope, made on the executor they run
  // on once it is known. A retry holds the sync, so the sync goes only when
  // its last retry has ended (or with the executor's context); it cancels
  // what may still be scheduled when it goes without a close.
  struct RetryTasks {
    bool closed = false;
    std::unique_ptr<base::TaskScope> scope;
  };
  base::Guarded<RetryTasks> retry_tasks_;
};

// `clock` must outlive the sync; an empty `executor` is taken from the first
// push.
std::shared_ptr<ChannelSync> new_channel_sync(std::shared_ptr<ChannelApi> api,
                                              std::filesystem::path settings_file,
                                              SettingsEditor editor,
                                              boost::asio::any_io_executor executor,
                                              const base::Clock& clock);

// The entries of `now` with syncDiscord on that are new or whose name,
// description or syncDiscord changed against the first entry of `old` with
// the same id.
std::vector<core::ChatChannelEntry> channels_to_push(
    const std::vector<core::ChatChannelEntry>& old, const std::vector<core::ChatChannelEntry>& now);

// Pushes each entry in turn (is_new: no entry of `old` has its id).
boost::asio::awaitable<std::vector<std::pair<uint64_t, SyncStatus>>> sync_channels(
    std::shared_ptr<ChannelSync> sync, std::vector<core::ChatChannelEntry> entries,
    std::vector<core::ChatChannelEntry> old);

// Pushes one channel; the status is also stored.
boost::asio::awaitable<SyncStatus> sync_channel(std::shared_ptr<ChannelSync> sync,
                                                core::ChatChannelEntry entry, bool is_new);

// A failed request's status: a wait schedules the channel's one retry.
SyncStatus handle_sync_result(ChannelSync& sync, uint64_t channel, const ChannelApiError& error,
                              bool is_new);

// The retry of one channel after `wait`.
boost::asio::awaitable<void> channel_sync_task(std::chrono::seconds wait,
                                               std::shared_ptr<ChannelSync> sync, uint64_t channel);

// Puts Discord's name into the settings' items of `channel` that still hold
// `sent_name`. Failures are logged, not returned.
void write_back_channel_names(const ChannelSync& sync, uint64_t channel,
                              const std::string& sent_name, const std::string& discord_name);

std::map<uint64_t, SyncStatus> sync_status(ChannelSync& sync);

}  // namespace halvik::discord
