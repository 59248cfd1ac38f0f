#pragma once

// AdminApi: the application core behind every administration command of the
// management window. `call` takes a command name and its JSON arguments and
// answers a JSON value or an error text.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace halvik::core {
class Logger;
}
namespace halvik::engine {
struct SystemSource;
}
namespace halvik::install {
class Component;
class RuntimeInstaller;
class Updater;
}  // namespace halvik::install
namespace halvik::base {
class Clock;
}
namespace halvik::pc {
class DisplaySystem;
}
namespace halvik::services {
class ServicesControl;
}

namespace halvik::admin {

class ChannelSyncHandle;
using services::ServicesControl;

// The application's own version text.
inline constexpr std::string_view kAppVersion = "0.1.21";

// Makes the services controller of a data folder.
using ServicesFactory =
    std::function<std::shared_ptr<ServicesControl>(const std::filesystem::path& data)>;
// Makes the chat-channel sync handle from the secrets file, settings.json
// and the Discord REST base address.
using ChannelSyncFactory = std::function<std::shared_ptr<ChannelSyncHandle>(
    const std::filesystem::path& secrets, const std::filesystem::path& settings,
    const std::string& api_base)>;
// The runtime components that an installer installs.
using ComponentsFactory = std::function<std::vector<std::shared_ptr<const install::Component>>()>;
// Runs the display driver's action program with its arguments: its exit code.
using DriverRunner =
    std::function<Result<int>(const std::filesystem::path&, const std::vector<std::string>&)>;
// Starts a downloaded application installer elevated.
using InstallerLauncher = Result<void> (*)(const std::filesystem::path& installer);

// What the core is built from: the outside world it reaches, fixed for its
// life. Application builds the real one, tests build their own; an empty
// member means this system's own.
struct AdminDependencies {
  const base::Clock* clock = nullptr;  // the system clock
  std::string discord_api_base = "https://discord.com/api/v10";
  std::string discord_gateway_url = "wss://gateway.discord.gg";
  std::shared_ptr<const engine::SystemSource> system_probe;  // this system's programs
  pc::DisplaySystem* display_system = nullptr;               // this system's displays
  DriverRunner driver_runner;                                // run_driver_action
  InstallerLauncher installer_launcher = nullptr;            // run_installer
  ComponentsFactory install_components;                      // the real eight
  ServicesFactory services;                                  // stopped_services()
  ChannelSyncFactory channel_sync;                           // the Discord side's sync
};

class AdminApi {
 public:
  AdminApi(std::filesystem::path location_path, std::shared_ptr<core::Logger> logger,
           AdminDependencies dependencies = {});
  ~AdminApi();
  AdminApi(const AdminApi&) = delete;
  AdminApi& operator=(const AdminApi&) = delete;

  // Runs one administration command. Unknown names give "알 수 없는 명령: {}".
  boost::asio::awaitable<Result<base::Json>> call(std::string command, base::Json args);

  // The chosen data folder, or "데이터 폴더를 먼저 골라 주세요".
  Result<std::filesystem::path> data_folder() const;
  // A copy of the chosen data folder, if any.
  std::optional<std::filesystem::path> chosen_folder() const;
  // <data>/config/secrets.dat.
  Result<std::filesystem::path> secrets_file() const;
  // The stored bot token, or the secrets file's error, or
  // "봇 토큰을 먼저 저장해 주세요".
  Result<std::string> saved_bot_token() const;

  // The close button's choice: true only when a data folder is known, its
  // settings load and app.closeButton is "tray".
  bool close_to_tray() const;

  // Marks a display-driver job as running; refuses while one runs or while
  // the services are starting, running or stopping.
  Result<void> begin_display_driver_job();
  void end_display_driver_job();

  // Stops a running install and the services before the application quits
  // or replaces itself.
  boost::asio::awaitable<Result<void>> stop_everything();
  // Ends the tasks of the runtime installer and the updater (those of the
  // data folders forgotten before too) and waits for them: the owner's last
  // call on the runtime before the core goes. Later commands start no
  // install or update download.
  boost::asio::awaitable<void> close();

  // The start of the services unless a display-driver job runs:
  // {"ok": true}, "가상 모니터 드라이버 작업이 끝난 뒤에 시작해 주세요" or the
  // controller's refusal.
  Result<base::Json> start_services_command(ServicesControl& services);

  // Where the core's waits take their time from.
  const base::Clock& clock() const;

  // Discord's gateway address for the services' login.
  const std::string& discord_gateway_url() const { return deps_.discord_gateway_url; }

  const std::filesystem::path& location_path() const { return location_path_; }
  core::Logger& logger() const { return *logger_; }

  // Replaces the chosen data folder (the wizard's folder choice) and forgets
  // the handles made for the old one.
  void set_chosen_folder(std::filesystem::path folder);

  // The services controller for the data folder, made on first use (through
  // the services factory) and shared until the wizard chooses another folder.
  Result<std::shared_ptr<ServicesControl>> services_controller();
  // The controller when one has been made, without making one.
  std::shared_ptr<ServicesControl> existing_services_controller() const;
  // Forgets the handles made for the data folder (the wizard chose another):
  // the next command makes them for the folder chosen now.
  void forget_folder_handles();

  // The chat-channel sync handle, made on first use for the data folder of
  // that moment and kept for the life of the core.
  Result<std::shared_ptr<ChannelSyncHandle>> channel_sync_handle();

  // Base address of Discord's REST API (version 10) for the token and
  // Discord lookup commands.
  const std::string& discord_api_base() const { return deps_.discord_api_base; }

  // The runtime installer of the data folder, made on first use with the
  // components of the dependencies.
  Result<std::shared_ptr<install::RuntimeInstaller>> installer_handle(
      const boost::asio::any_io_executor& executor);
  std::shared_ptr<install::RuntimeInstaller> existing_installer() const;
  // The display system the driver commands look at, and the runner of the
  // driver actions.
  pc::DisplaySystem& display_system() const;
  DriverRunner driver_action_runner() const;

  // The process's one Updater, made on first use for the data folder.
  Result<std::shared_ptr<install::Updater>> updater_handle(
      const boost::asio::any_io_executor& executor);
  // Starts a downloaded application installer elevated.
  InstallerLauncher installer_launcher() const { return deps_.installer_launcher; }

  // Outside programs for the PC check.
  const std::shared_ptr<const engine::SystemSource>& system_probe() const {
    return deps_.system_probe;
  }

 private:
  // What the core made for the chosen data folder, swapped whole when the
  // wizard chooses another; each is made on first use.
  struct FolderHandles {
    std::shared_ptr<ServicesControl> services;
    std::shared_ptr<install::RuntimeInstaller> installer;
    std::shared_ptr<install::Updater> updater;
  };

  std::filesystem::path location_path_;
  std::shared_ptr<core::Logger> logger_;
  const AdminDependencies deps_;

  mutable std::mutex folder_mutex_;
  std::optional<std::filesystem::path> chosen_folder_;

  std::mutex display_driver_mutex_;
  bool display_driver_busy_ = false;

  mutable std::mutex handles_mutex_;
  FolderHandles handles_;
  // The installers and updaters of data folders forgotten since, closed by
  // close(); and whether close() has begun (no new ones are made then).
  std::vector<std::shared_ptr<install::RuntimeInstaller>> retired_installers_;
  std::vector<std::shared_ptr<install::Updater>> retired_updaters_;
  bool closed_ = false;

  std::mutex channel_sync_mutex_;
  std::shared_ptr<ChannelSyncHandle> channel_sync_;
};

// Builds the core: resolves the data folder (HALVIK_DATA_DIR, else the
// location file) and hands the stored secret values to the Logger for
// masking. Never fails.
std::shared_ptr<AdminApi> new_admin_api(std::filesystem::path location_path,
                                        std::shared_ptr<core::Logger> logger,
                                        AdminDependencies dependencies = {});

// Argument readers; `key` names the member in the Korean messages.
Result<base::Json> required_arg(const base::Json& args, std::string_view key);
Result<std::string> required_text(const base::Json& args, std::string_view key);
Result<std::string> required_date(const base::Json& args, std::string_view key);  // "YYYY-MM-DD"
std::optional<std::string> text_arg(const base::Json& args, std::string_view key);

// The names of every administration command, in the order of the command
// table.
const std::vector<std::string_view>& admin_command_names();

}  // namespace halvik::admin
