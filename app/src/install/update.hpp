#pragma once

// The self-update: the release list on the maker's update server, the choice
// of the release to offer, the download of its installer (checked against
// the release's .sha256 asset) and the elevated start of that installer.
// One Updater per process, shared by the update commands and the download
// task. The download task belongs to the updater's task scope; the
// updater's owner ends it with close_updater before letting the updater go
// (a scope that started a task and was not closed asserts).

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/task_scope.hpp"
#include "install/download.hpp"
#include "install/elevation.hpp"

namespace halvik::install {

enum class UpdateState { idle, checking, upToDate, available, downloading, ready, failed };
std::string_view update_state_name(UpdateState state);

struct UpdateInfo {
  std::string version;
  std::string notes;
  std::string file;
  std::string installer_url;
  std::string checksum_url;
  uint64_t size = 0;
  bool operator==(const UpdateInfo&) const = default;
};

struct UpdaterState {
  UpdateState phase = UpdateState::idle;
  std::optional<UpdateInfo> latest;
  std::optional<std::string> error;
  std::optional<std::string> ready_digest;
  uint64_t done = 0;
  std::optional<uint64_t> total;
};

class Updater {
 public:
  Updater(boost::asio::any_io_executor executor, std::string source, std::string current_version,
          std::filesystem::path folder);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  const std::string source;
  const std::string current_version;
  const std::filesystem::path folder;
  base::Guarded<UpdaterState> state;
  // Limits of the installer's download; tests shorten them.
  DownloadLimits limits;
  // Time limit of each request for the release list and the checksum file.
  std::chrono::milliseconds request_limit = std::chrono::seconds(30);

  // Where the download task runs.
  const boost::asio::any_io_executor executor;
  // Raised by close_updater: a running download ends as cancelled.
  const std::shared_ptr<std::atomic<bool>> cancel;
  // The download task; closed by close_updater.
  base::TaskScope tasks;
};

std::shared_ptr<Updater> new_updater(boost::asio::any_io_executor executor, std::string source,
                                     std::string current_version, std::filesystem::path folder);

// HALVIK_UPDATE_SOURCE when set and not empty, else the built-in address.
std::string update_source();
inline constexpr std::string_view kBuiltInUpdateSource =
    "https://updates.halvik.app/api/v1/repos/halvik/halvik-bot/releases";

// https to any host, or http to 127.0.0.1 or localhost with a port; the
// address is parsed and may carry no user name or password.
bool is_allowed_update_url(std::string_view url);
// "scheme://host:port" of a parsed http or https address (the default port
// filled in), none otherwise.
std::optional<std::string> url_origin(std::string_view url);
// The release-list address with "limit=50" added to its query.
std::string release_list_request_url(std::string_view source);

using Version = std::array<uint64_t, 4>;
std::optional<Version> parse_version(std::string_view text);

Result<std::optional<UpdateInfo>> pick_update(const base::Json& releases,
                                              std::string_view current_version,
                                              std::string_view source);
std::optional<std::string> find_asset_url(const base::Json& release, std::string_view name,
                                          std::string_view source);

// The check of the update_check command: {current, phase, latest}.
boost::asio::awaitable<Result<base::Json>> update_check(std::shared_ptr<Updater> updater);
// Phase failed with `message` as the error, logged; returns the message.
std::string update_failed(Updater& updater, std::string message);
base::Json update_status_json(Updater& updater);
base::Json update_info_json(const UpdateInfo& info);

// Starts the download task for the latest release (nothing when one runs
// or the release is ready); refused once the updater is closed.
Result<void> start_update_download(const std::shared_ptr<Updater>& updater);
// Ends a running download, waits for its task and refuses later ones: the
// owner's last call before it lets the updater go.
boost::asio::awaitable<void> close_updater(Updater& updater);
boost::asio::awaitable<void> update_download_task(std::shared_ptr<Updater> updater,
                                                  UpdateInfo release);
Result<std::string> parse_sha256_text(std::string_view text, std::string_view file_name);
void set_download_progress(Updater& updater, uint64_t done, std::optional<uint64_t> total);
Result<std::filesystem::path> ready_update(Updater& updater);

// Starts the installer elevated with "/S /RUN".
Result<void> run_installer_with(const ElevatedLauncher& launcher,
                                const std::filesystem::path& installer);
Result<void> run_installer(const std::filesystem::path& installer);

}  // namespace halvik::install
