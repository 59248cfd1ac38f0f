#include "admin/application.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "admin/dashboard.hpp"
#include "admin/window_app.hpp"
#include "base/block_on.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "core/data_dir.hpp"
#include "core/logs.hpp"
#include "engine/orvane.hpp"
#include "engine/system.hpp"
#include "platform/single_instance.hpp"
#include "services/pc_port.hpp"
#include "services/screen_control.hpp"
#include "services/services.hpp"

namespace halvik::admin {

ServicesFactory real_services_factory(boost::asio::io_context& io,
                                      const AdminDependencies& dependencies,
                                      RealServicesOptions real) {
  const base::Clock* clock = dependencies.clock ? dependencies.clock : &base::system_clock();
  std::shared_ptr<const engine::SystemSource> probe = dependencies.system_probe;
  if (!probe) probe = std::make_shared<engine::SystemSource>(engine::real_system_source());
  return [&io, real, clock, probe, api = dependencies.discord_api_base,
          gateway = dependencies.discord_gateway_url](const std::filesystem::path& data) {
    services::ServicesEnvironment env;
    env.io = &io;
    env.login_limit = real.login_limit;
    env.screen_control = services::system_screen_control();
    env.pc = real.pc ? real.pc : services::system_pc_side();
    env.clock = clock;
    env.discord_api = api;
    env.discord_gateway = gateway;
    // A loopback gateway (the fake Discord) has loopback voice servers.
    env.voice_scheme = env.discord_gateway.rfind("ws://", 0) == 0 ? "ws" : "wss";
    auto engine = engine::new_llm_engine(data);
    engine->clock = env.clock;
    auto launcher = std::make_unique<services::AppLauncher>(data, engine, std::move(env));
    services::ControllerOptions options;
    options.executor = io.get_executor();
    options.clock = clock;
    options.new_run_record = [] { return new_run_record(); };
    options.system = probe;
    return std::shared_ptr<ServicesControl>(
        services::new_services_controller(std::move(launcher), std::move(options)));
  };
}

Application::Application() = default;

Application::~Application() {
  // 6. No later copy reaches the window host from here on.
  if (instance_) instance_->close();
  // The core's tasks end first (on the runtime, which still runs): they
  // emit to the window host and answer its page.
  if (window_app_ && runtime_ && runtime_->running()) {
    WindowApp* app = window_app_.get();
    base::block_on(runtime_->executor(), [app] { return app->close(); });
  }
  // Then the core's own tasks (the install and the update download): no
  // command starts new ones now.
  if (core_ && runtime_ && runtime_->running()) {
    AdminApi* core = core_.get();
    base::block_on(runtime_->executor(), [core] { return core->close(); });
  }
  // 5. The window host (and with it the windows and the tray).
  host_.reset();
  // 4. The single-instance claim and the web-view folder's claim.
  instance_.reset();
  webview_claim_.reset();
  // 3. The core.
  window_app_.reset();
  core_.reset();
  // 2. The runtime's threads stop; what still waits on it is destroyed.
  runtime_.reset();
  // 1. The Logger stays installed for the rest of the process (a log line
  // written during exit still finds it); this reference goes.
  logger_.reset();
}

void Application::start_logger(const std::filesystem::path& location) {
  location_ = location;
  data_dir_ = core::data_dir(location);
  std::optional<std::filesystem::path> logs;
  if (data_dir_) logs = core::logs_dir(*data_dir_);
  logger_ = core::new_logger(logs);
  core::install_logger(logger_);
}

void Application::start_runtime(size_t threads) {
  runtime_ = std::make_unique<base::Runtime>();
  runtime_->start(std::max<size_t>(2, threads));
}

void Application::start_core(const std::filesystem::path& temp_dir) {
  AdminDependencies dependencies;
  dependencies.services = real_services_factory(runtime_->context(), dependencies);
  core_ = new_admin_api(location_, logger_, std::move(dependencies));
  window_app_ = std::make_unique<WindowApp>(core_, runtime_->executor());
  temp_dir_ = temp_dir;
  core::remove_stale_webview_dirs(temp_dir);
  webview_dir_ = core::webview_data_dir(location_, temp_dir);
}

Result<bool> Application::claim_instance(const std::filesystem::path& socket_path,
                                         const std::vector<std::string>& args,
                                         const std::string& cwd) {
  HALVIK_TRY_ASSIGN(auto outcome, platform::SingleInstance::acquire(socket_path, args, cwd));
  if (outcome.handed_over) return false;
  instance_ = std::move(outcome.primary);
  // A temporary web-view folder stays claimed while this copy runs, so that
  // another copy's clean-up leaves it alone.
  // A folder whose claim failed (in use, or prepared by someone else) is not
  // used: a fresh one of our own takes its place.
  if (!data_dir_) {
    auto claim = core::claim_webview_dir(webview_dir_);
    if (claim) {
      webview_claim_.emplace(std::move(*claim));
    } else {
      auto fresh = core::claim_fresh_webview_dir(temp_dir_);
      if (!fresh) return Error("could not prepare the web view's folder: " + fresh.error());
      core::log_to(*logger_, core::LogLevel::warn, "app",
                   claim.error() + "; using " + platform::path_text(fresh->dir));
      webview_dir_ = std::move(fresh->dir);
      webview_claim_.emplace(std::move(fresh->lock));
    }
  }
  return true;
}

Result<void> Application::open_window_host(const HostFactory& make_host,
                                           platform::WindowHostOptions options) {
  options.content_security_policy = content_security_policy();
  options.handlers = window_app_->handlers(webview_dir_);
  HALVIK_TRY_ASSIGN(host_, make_host(std::move(options)));
  window_app_->attach(host_.get());
  return Ok();
}

void Application::listen_for_later_copies() {
  // The listener posts to the host and the WindowApp: both outlive it, as
  // the destructor ends it first.
  WindowApp* app = window_app_.get();
  platform::WindowHost* host = host_.get();
  instance_->listen(
      [app, host](platform::SecondInstance) { host->post([app] { app->on_second_instance(); }); });
}

int Application::run() { return host_->run(); }

}  // namespace halvik::admin
