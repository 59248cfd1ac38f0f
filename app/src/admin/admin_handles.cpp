// The AdminApi's lazily made handles: the services controller and the
// chat-channel sync, with the factories that make them.

#include "admin/admin_api.hpp"
#include "admin/channel_sync_port.hpp"
#include "admin/services_port.hpp"
#include "core/data_dir.hpp"
#include "core/settings.hpp"
#include "install/components.hpp"
#include "install/installer.hpp"
#include "install/update.hpp"

namespace halvik::admin {

namespace {
constexpr std::string_view kClosingText = "the application is closing";
}  // namespace

Result<std::shared_ptr<ServicesControl>> AdminApi::services_controller() {
  HALVIK_TRY_ASSIGN(std::filesystem::path folder, data_folder());
  std::lock_guard lock(services_mutex_);
  if (!services_) services_ = services_factory_ ? services_factory_(folder) : stopped_services();
  return services_;
}

std::shared_ptr<ServicesControl> AdminApi::existing_services_controller() const {
  std::lock_guard lock(services_mutex_);
  return services_;
}

void AdminApi::forget_folder_handles() {
  {
    std::lock_guard lock(services_mutex_);
    services_.reset();
  }
  {
    // A running install goes on until its task ends; close() awaits it.
    std::lock_guard lock(runtime_installer_mutex_);
    if (runtime_installer_) retired_installers_.push_back(std::move(runtime_installer_));
    runtime_installer_.reset();
  }
  std::lock_guard lock(updater_mutex_);
  if (updater_) retired_updaters_.push_back(std::move(updater_));
  updater_.reset();
}

boost::asio::awaitable<void> AdminApi::close() {
  std::vector<std::shared_ptr<install::RuntimeInstaller>> installers;
  {
    std::lock_guard lock(runtime_installer_mutex_);
    installers_closed_ = true;
    installers = retired_installers_;
    if (runtime_installer_) installers.push_back(runtime_installer_);
  }
  std::vector<std::shared_ptr<install::Updater>> updaters;
  {
    std::lock_guard lock(updater_mutex_);
    updaters_closed_ = true;
    updaters = retired_updaters_;
    if (updater_) updaters.push_back(updater_);
  }
  for (const auto& installer : installers) co_await install::close_installer(*installer);
  for (const auto& updater : updaters) co_await install::close_updater(*updater);
}

Result<std::shared_ptr<install::RuntimeInstaller>> AdminApi::installer_handle(
    const boost::asio::any_io_executor& executor) {
  HALVIK_TRY_ASSIGN(std::filesystem::path folder, data_folder());
  std::lock_guard lock(runtime_installer_mutex_);
  if (!runtime_installer_) {
    // After close() no installer is made: nothing would close it.
    if (installers_closed_) return Error(std::string(kClosingText));
    auto components = components_factory_ ? components_factory_()
                                          : install::component_list(install::install_sources());
    runtime_installer_ = install::new_installer(
        executor, folder, core::default_settings().voice_worker.cwd, std::move(components));
  }
  return runtime_installer_;
}

std::shared_ptr<install::RuntimeInstaller> AdminApi::existing_installer() const {
  std::lock_guard lock(runtime_installer_mutex_);
  return runtime_installer_;
}

void AdminApi::set_install_components(ComponentsFactory factory) {
  std::lock_guard lock(runtime_installer_mutex_);
  components_factory_ = std::move(factory);
}

Result<std::shared_ptr<install::Updater>> AdminApi::updater_handle(
    const boost::asio::any_io_executor& executor) {
  HALVIK_TRY_ASSIGN(std::filesystem::path folder, data_folder());
  std::lock_guard lock(updater_mutex_);
  if (!updater_) {
    if (updaters_closed_) return Error(std::string(kClosingText));
    updater_ = install::new_updater(executor, install::update_source(), std::string(kAppVersion),
                                    folder / "cache" / "updates");
  }
  return updater_;
}

AdminApi::InstallerLauncher AdminApi::installer_launcher() const {
  return installer_launcher_.load();
}

void AdminApi::set_installer_launcher(InstallerLauncher launcher) {
  installer_launcher_.store(launcher);
}

void AdminApi::set_services_factory(ServicesFactory factory) {
  std::lock_guard lock(services_mutex_);
  services_factory_ = std::move(factory);
}

Result<std::shared_ptr<ChannelSyncHandle>> AdminApi::channel_sync_handle() {
  HALVIK_TRY_ASSIGN(std::filesystem::path folder, data_folder());
  std::string base = discord_api_base();
  std::lock_guard lock(channel_sync_mutex_);
  if (!channel_sync_) {
    auto secrets = core::secrets_path(folder);
    auto settings = core::settings_path(folder);
    channel_sync_ = channel_sync_factory_
                        ? channel_sync_factory_(secrets, settings, base)
                        : discord_channel_sync_handle(secrets, settings, base, clock());
  }
  return channel_sync_;
}

void AdminApi::set_channel_sync_factory(ChannelSyncFactory factory) {
  std::lock_guard lock(channel_sync_mutex_);
  channel_sync_factory_ = std::move(factory);
}

std::string AdminApi::discord_api_base() const {
  std::lock_guard lock(discord_mutex_);
  return discord_api_base_;
}

void AdminApi::set_discord_api_base(std::string base) {
  std::lock_guard lock(discord_mutex_);
  discord_api_base_ = std::move(base);
}

}  // namespace halvik::admin
