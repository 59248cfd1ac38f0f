/*
 * Starts, stops and restarts the services on command, and brings a running install and the
 * services to rest together. Both the start and the restart command go through
 * AdminApi::start_services_command, so the display driver check covers them alike. stop_everything
 * deals with the install first and then with the services, judging their progress by polling the
 * run state.
 */
#include "admin/service_commands.hpp"

#include "admin/admin_api.hpp"
#include "admin/dashboard.hpp"
#include "admin/services_port.hpp"
#include "base/clock.hpp"
#include "base/timer.hpp"
#include "install/installer.hpp"

namespace halvik::admin {

namespace asio = boost::asio;
using base::Json;

Result<Json> AdminApi::start_services_command(ServicesControl& services) {
  // Held across both the busy check and the start, so that the flag cannot change under this mutex
  // between the two.
  std::lock_guard lock(display_driver_mutex_);
  if (display_driver_busy_) return Error("가상 모니터 드라이버 작업이 끝난 뒤에 시작해 주세요");
  HALVIK_TRY(services.start_services());
  return Json{{"ok", true}};
}

// An injected clock also drives the deadline and the sleeps of stop_everything.
const base::Clock& AdminApi::clock() const {
  return deps_.clock ? *deps_.clock : base::system_clock();
}

asio::awaitable<Result<void>> AdminApi::stop_everything() {
  const base::Clock& clock = this->clock();
  if (auto runtime = existing_installer(); runtime && install::install_running(*runtime)) {
    // An install that has not ended by the deadline leaves the services as
    // they are.
    if (!co_await install::stop_installer(*runtime, clock)) {
      co_return Error(std::string("설치를 멈추지 못했습니다"));
    }
  }
  std::shared_ptr<ServicesControl> services = existing_services_controller();
  // With no controller there are no services to stop, which counts as success.
  if (!services) co_return Ok();
  auto state = services->run_state();
  // A controller that is already stopping gets no second stop request; the wait below covers it.
  if (state == ServiceRunState::kStarting || state == ServiceRunState::kRunning) {
    (void)co_await services->stop_services();
  }
  // 150 s at 100 ms a sleep gives at most about 1500 looks at the state.
  const auto deadline = clock.now() + kServicesRestWait;
  auto busy = [&services] {
    auto s = services->run_state();
    return s == ServiceRunState::kStarting || s == ServiceRunState::kStopping;
  };
  while (busy() && clock.now() < deadline) co_await base::sleep_for(clock, kRestPoll);
  // Looked at once more because the loop also ends at the deadline; services that came to rest
  // just then are not an error.
  if (busy()) co_return Error(std::string("서비스가 아직 멈추지 않았습니다"));
  // A failed run is at rest too, but it is cleared first, and the result of clearing becomes the
  // answer.
  if (services->run_state() == ServiceRunState::kFailed) {
    co_return co_await services->clear_failed_run();
  }
  co_return Ok();
}

asio::awaitable<Result<Json>> service_start_command(AdminApi& api, const Json&) {
  HALVIK_CO_TRY_ASSIGN(auto services, api.services_controller());
  co_return api.start_services_command(*services);
}

asio::awaitable<Result<Json>> service_stop_command(AdminApi& api, const Json&) {
  HALVIK_CO_TRY_ASSIGN(auto services, api.services_controller());
  HALVIK_CO_TRY(co_await services->stop_services());
  co_return Json{{"ok", true}};
}

asio::awaitable<Result<Json>> service_restart_command(AdminApi& api, const Json&) {
  HALVIK_CO_TRY_ASSIGN(auto services, api.services_controller());
  auto state = services->run_state();
  // Starting, stopping, stopped and failed services are all refused, with the state named in the
  // message.
  if (state != ServiceRunState::kRunning) {
    co_return Error("cannot restart while " + std::string(services::run_state_label(state)));
  }
  // A failed stop ends the restart here, before any start is tried.
  HALVIK_CO_TRY(co_await services->stop_services());
  co_return api.start_services_command(*services);
}

asio::awaitable<Result<Json>> dashboard_command(AdminApi& api, const Json&) {
  HALVIK_CO_TRY_ASSIGN(auto services, api.services_controller());
  co_return co_await services->dashboard_status();
}

}  // namespace halvik::admin
