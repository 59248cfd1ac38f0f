/*
 * Answers the commands that drive the runtime installer and the self-update. A handler takes the
 * coroutine's executor, asks AdminApi for the installer or updater handle on it, and returns that
 * handle's error when there is none to use. The work itself is done by the functions in `install`;
 * the handlers turn the outcome into a JSON reply or an error. Installing an update is the one
 * sequence where order matters: find the ready installer, stop everything, launch.
 */
#include "admin/install_commands.hpp"

#include <boost/asio/this_coro.hpp>

#include "admin/admin_api.hpp"
#include "core/logs.hpp"
#include "install/installer.hpp"
#include "install/update.hpp"

namespace halvik::admin {

namespace asio = boost::asio;
using base::Json;

asio::awaitable<Result<Json>> install_status_command(AdminApi& api, const Json&) {
  auto ex = co_await asio::this_coro::executor;
  HALVIK_CO_TRY_ASSIGN(auto installer, api.installer_handle(ex));
  co_return install::install_status_json(*installer);
}

asio::awaitable<Result<Json>> install_start_command(AdminApi& api, const Json&) {
  auto ex = co_await asio::this_coro::executor;
  HALVIK_CO_TRY_ASSIGN(auto installer, api.installer_handle(ex));
  // A false return means an install is already under way, and the caller gets an error instead of
  // a second run.
  if (!install::start_install(installer)) co_return Error("설치가 이미 진행 중입니다");
  co_return Json{{"started", true}};
}

asio::awaitable<Result<Json>> install_cancel_command(AdminApi& api, const Json&) {
  auto ex = co_await asio::this_coro::executor;
  HALVIK_CO_TRY_ASSIGN(auto installer, api.installer_handle(ex));
  // Nothing is awaited here, so the reply says that cancelling was asked for, not that the install
  // has ended.
  install::cancel_install(*installer);
  co_return Json{{"cancelling", true}};
}

asio::awaitable<Result<Json>> update_check_command(AdminApi& api, const Json&) {
  auto ex = co_await asio::this_coro::executor;
  HALVIK_CO_TRY_ASSIGN(auto updater, api.updater_handle(ex));
  co_return co_await install::update_check(updater);
}

asio::awaitable<Result<Json>> update_status_command(AdminApi& api, const Json&) {
  auto ex = co_await asio::this_coro::executor;
  HALVIK_CO_TRY_ASSIGN(auto updater, api.updater_handle(ex));
  co_return install::update_status_json(*updater);
}

asio::awaitable<Result<Json>> update_download_command(AdminApi& api, const Json&) {
  auto ex = co_await asio::this_coro::executor;
  HALVIK_CO_TRY_ASSIGN(auto updater, api.updater_handle(ex));
  // A download that cannot start ends the command with its error; otherwise the reply is the
  // updater's status taken just after the start.
  HALVIK_CO_TRY(install::start_update_download(updater));
  co_return install::update_status_json(*updater);
}

asio::awaitable<Result<Json>> update_install_command(AdminApi& api, const Json&) {
  auto ex = co_await asio::this_coro::executor;
  HALVIK_CO_TRY_ASSIGN(auto updater, api.updater_handle(ex));
  // Looked up before anything is stopped, so that without a ready update the command fails while
  // the services keep running.
  HALVIK_CO_TRY_ASSIGN(std::filesystem::path installer, install::ready_update(*updater));
  Result<void> stopped = co_await api.stop_everything();
  if (!stopped) {
    co_return Error("실행 중인 것을 멈추지 못해 업데이트를 설치하지 않았습니다: " +
                    stopped.error());
  }
  Result<void> started = api.installer_launcher()(installer);
  // By now stop_everything has succeeded and nothing here starts the services again, so the
  // launcher's message gets a note that they are stopped.
  if (!started) co_return Error(started.error() + ". 서비스는 정지된 상태입니다");
  core::log(core::LogLevel::info, "app", "update installer started: the app closes");
  // The reply carries the exit request as data; the process is not ended here.
  co_return Json{{"exit", true}};
}

}  // namespace halvik::admin
