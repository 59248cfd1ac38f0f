// The AdminApi's lazily made handles: those of the data folder (services
// controller, runtime installer, updater), swapped whole when the wizard
// chooses another folder, and the chat-channel sync kept for the core's life.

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
// The refusal given when an installer or updater would have to be made after close() has begun.
constexpr std::string_view kClosingText = "the application is closing";
}  // namespace

// data_folder() has released the folder's mutex before this one is taken, so the two are not held
// together. The factory runs under handles_mutex_, which keeps two first callers from making two
// controllers; it must not call back into a method that takes this mutex.
Result<std::shared_ptr<ServicesControl>> AdminApi::services_controller() {
  HALVIK_TRY_ASSIGN(std::filesystem::path folder, data_folder());
  std::lock_guard lock(handles_mutex_);
  if (!handles_.services) {
    handles_.services = deps_.services ? deps_.services(folder) : stopped_services();
  }
  return handles_.services;
}

// Null until services_controller() has made one, and null again after a folder change.
std::shared_ptr<ServicesControl> AdminApi::existing_services_controller() const {
  std::lock_guard lock(handles_mutex_);
  return handles_.services;
}

void AdminApi::forget_folder_handles() {
  // Declared before the lock so that it is destroyed after the unlock: if the last reference to
  // the old services controller goes here, its destructor runs without the mutex.
  FolderHandles old;
  std::lock_guard lock(handles_mutex_);
  std::swap(old, handles_);
  // A running install or download goes on until its task ends; close()
  // awaits it.
  if (old.installer) retired_installers_.push_back(std::move(old.installer));
  if (old.updater) retired_updaters_.push_back(std::move(old.updater));
}

boost::asio::awaitable<void> AdminApi::close() {
  std::vector<std::shared_ptr<install::RuntimeInstaller>> installers;
  std::vector<std::shared_ptr<install::Updater>> updaters;
  {
    // Setting closed_ under the mutex that guards creation leaves no gap: a handle is either
    // stored already and collected here, or its creation sees closed_ and is refused. The lists
    // are copied out because the mutex must not be held across the co_await below.
    std::lock_guard lock(handles_mutex_);
    closed_ = true;
    installers = retired_installers_;
    if (handles_.installer) installers.push_back(handles_.installer);
    updaters = retired_updaters_;
    if (handles_.updater) updaters.push_back(handles_.updater);
  }
  // Awaited one after another: with one retired and one current installer, the second is closed
  // once the first has finished, and the updaters follow.
  for (const auto& installer : installers) co_await install::close_installer(*installer);
  for (const auto& updater : updaters) co_await install::close_updater(*updater);
}

// The executor matters only to the call that makes the installer; later calls get the existing
// one, even after close().
Result<std::shared_ptr<install::RuntimeInstaller>> AdminApi::installer_handle(
    const boost::asio::any_io_executor& executor) {
  HALVIK_TRY_ASSIGN(std::filesystem::path folder, data_folder());
  std::lock_guard lock(handles_mutex_);
  if (!handles_.installer) {
    // After close() no installer is made: nothing would close it.
    if (closed_) return Error(std::string(kClosingText));
    auto components = deps_.install_components
                          ? deps_.install_components()
                          : install::component_list(install::install_sources());
    // The voice worker's directory comes from the default settings, not from the settings.json of
    // this folder.
    handles_.installer = install::new_installer(
        executor, folder, core::default_settings().voice_worker.cwd, std::move(components));
  }
  return handles_.installer;
}

std::shared_ptr<install::RuntimeInstaller> AdminApi::existing_installer() const {
  std::lock_guard lock(handles_mutex_);
  return handles_.installer;
}

// Follows the same rules as installer_handle; downloads belong to the data folder, under
// cache/updates.
Result<std::shared_ptr<install::Updater>> AdminApi::updater_handle(
    const boost::asio::any_io_executor& executor) {
  HALVIK_TRY_ASSIGN(std::filesystem::path folder, data_folder());
  std::lock_guard lock(handles_mutex_);
  if (!handles_.updater) {
    if (closed_) return Error(std::string(kClosingText));
    handles_.updater = install::new_updater(executor, install::update_source(),
                                            std::string(kAppVersion), folder / "cache" / "updates");
  }
  return handles_.updater;
}

// Has its own mutex and lies outside FolderHandles, so forget_folder_handles() does not touch it:
// after a folder change it still works with the two paths it was made with.
Result<std::shared_ptr<ChannelSyncHandle>> AdminApi::channel_sync_handle() {
  HALVIK_TRY_ASSIGN(std::filesystem::path folder, data_folder());
  std::lock_guard lock(channel_sync_mutex_);
  if (!channel_sync_) {
    auto secrets = core::secrets_path(folder);
    auto settings = core::settings_path(folder);
    channel_sync_ =
        deps_.channel_sync
            ? deps_.channel_sync(secrets, settings, deps_.discord_api_base)
            : discord_channel_sync_handle(secrets, settings, deps_.discord_api_base, clock());
  }
  return channel_sync_;
}

}  // namespace halvik::admin
