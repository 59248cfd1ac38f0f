#include "admin/service_commands.hpp"

#include <boost/asio/io_context.hpp>

#include "admin/admin_api.hpp"
#include "admin/dashboard.hpp"
#include "admin/services_port.hpp"
#include "base/clock.hpp"
#include "base/timer.hpp"
#include "engine/orvane.hpp"
#include "engine/system.hpp"
#include "install/installer.hpp"
#include "services/pc_port.hpp"
#include "services/screen_control.hpp"
#include "services/services.hpp"

namespace halvik::admin {

namespace asio = boost::asio;
using base::Json;

Result<Json> AdminApi::start_services_command(ServicesControl& services) {
  std::lock_guard lock(display_driver_mutex_);
  if (display_driver_busy_) return Error("가상 모니터 드라이버 작업이 끝난 뒤에 시작해 주세요");
  HALVIK_TRY(services.start_services());
  return Json{{"ok", true}};
}

void AdminApi::set_installer(std::shared_ptr<InstallJobFlags> installer) {
  std::lock_guard lock(installer_mutex_);
  installer_ = std::move(installer);
}

std::shared_ptr<AdminApi::InstallJobFlags> AdminApi::installer() const {
  std::lock_guard lock(installer_mutex_);
  return installer_;
}

void AdminApi::set_clock(const base::Clock* clock) { clock_.store(clock); }

const base::Clock& AdminApi::clock() const {
  const base::Clock* c = clock_.load();
  return c ? *c : base::system_clock();
}

std::string AdminApi::discord_gateway_url() const {
  std::lock_guard lock(discord_mutex_);
  return discord_gateway_url_;
}

void AdminApi::set_discord_gateway_url(std::string url) {
  std::lock_guard lock(discord_mutex_);
  discord_gateway_url_ = std::move(url);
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
  if (auto job = installer(); job && job->running.load()) {
    job->cancel.store(true);
    const auto deadline = clock.now() + kInstallStopWait;
    while (job->running.load() && clock.now() < deadline) {
      co_await base::sleep_for(clock, kRestPoll);
    }
    if (job->running.load()) co_return Error(std::string("설치를 멈추지 못했습니다"));
  }
  std::shared_ptr<ServicesControl> services = existing_services_controller();
  if (!services) co_return Ok();
  auto state = services->run_state();
  if (state == ServiceRunState::kStarting || state == ServiceRunState::kRunning) {
    (void)co_await services->stop_services();
  }
  const auto deadline = clock.now() + kServicesRestWait;
  auto busy = [&services] {
    auto s = services->run_state();
    return s == ServiceRunState::kStarting || s == ServiceRunState::kStopping;
  };
  while (busy() && clock.now() < deadline) co_await base::sleep_for(clock, kRestPoll);
  if (busy()) co_return Error(std::string("서비스가 아직 멈추지 않았습니다"));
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
  if (state != ServiceRunState::kRunning) {
    co_return Error("cannot restart while " + std::string(services::run_state_label(state)));
  }
  HALVIK_CO_TRY(co_await services->stop_services());
  co_return api.start_services_command(*services);
}

asio::awaitable<Result<Json>> dashboard_command(AdminApi& api, const Json&) {
  HALVIK_CO_TRY_ASSIGN(auto services, api.services_controller());
  co_return co_await services->dashboard_status();
}

void use_real_services(AdminApi& api, asio::io_context& io, RealServicesOptions real) {
  AdminApi* core = &api;
  api.set_services_factory([core, &io, real](const std::filesystem::path& data) {
    services::ServicesEnvironment env;
    env.io = &io;
    env.login_limit = real.login_limit;
    env.screen_control = services::system_screen_control();
    env.pc = real.pc ? real.pc : services::system_pc_side();
    env.clock = &core->clock();
    env.discord_api = core->discord_api_base();
    env.discord_gateway = core->discord_gateway_url();
    // A loopback gateway (the fake Discord) has loopback voice servers.
    env.voice_scheme = env.discord_gateway.rfind("ws://", 0) == 0 ? "ws" : "wss";
    auto engine = engine::new_llm_engine(data);
    engine->clock = env.clock;
    auto launcher = std::make_unique<services::AppLauncher>(data, engine, std::move(env));
    services::ControllerOptions options;
    options.executor = io.get_executor();
    options.clock = &core->clock();
    options.new_run_record = [] { return new_run_record(); };
    options.system = core->system_probe();
    return std::shared_ptr<ServicesControl>(
        services::new_services_controller(std::move(launcher), std::move(options)));
  });
}

}  // namespace halvik::admin
