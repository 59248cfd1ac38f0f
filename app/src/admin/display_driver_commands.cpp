#include "admin/display_driver_commands.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "admin/admin_api.hpp"
#include "base/blocking.hpp"
#include "core/logs.hpp"
#include "pc/vdisplay.hpp"
#include "platform/paths.hpp"

namespace halvik::admin {

namespace {

using base::Json;
namespace fs = std::filesystem;

Result<Json> status_json(AdminApi& api) {
  return pc::display_driver_status_json(pc::display_driver_status(api.display_system()));
}

// One driver action: the result file lives in a folder of the user's own.
Result<void> run_action(AdminApi& api, const std::string& action) {
  HALVIK_TRY_ASSIGN(fs::path exe, platform::executable_path());
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return Error(ec.message());
  HALVIK_TRY_ASSIGN(fs::path folder, pc::driver_result_dir(temp));
  static std::atomic<unsigned> counter{0};
  const fs::path result = folder / ("halvik-display-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(counter.fetch_add(1)) + ".txt");
  fs::remove(result, ec);
  auto code =
      api.driver_action_runner()(exe, {"--display-driver", action, "--result", result.string()});
  std::string text;
  {
    std::ifstream in(result, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  fs::remove(result, ec);
  if (!code) return Error(code.error());
  if (*code == pc::kDriverDone) return Ok();
  if (*code == pc::kDriverNothingToUninstall && action == "uninstall") return Ok();
  if (!text.empty()) return Error(text);
  return Error("드라이버 작업이 실패했습니다 (종료 코드 " + std::to_string(*code) + ")");
}

// Ends the job that began with it, also when the command's task is dropped
// while the driver action runs (the window closed).
class DriverJobGuard {
 public:
  explicit DriverJobGuard(AdminApi& api) : api_(api) {}
  ~DriverJobGuard() { api_.end_display_driver_job(); }
  DriverJobGuard(const DriverJobGuard&) = delete;
  DriverJobGuard& operator=(const DriverJobGuard&) = delete;

 private:
  AdminApi& api_;
};

boost::asio::awaitable<Result<Json>> driver_job(AdminApi& api, std::string action) {
  auto begun = api.begin_display_driver_job();
  if (!begun) co_return Error(begun.error());
  Result<void> outcome = Ok();
  {
    DriverJobGuard guard(api);
    outcome = co_await base::run_blocking(
        [&api](const std::string& a) { return run_action(api, a); }, action);
  }
  if (!outcome) {
    core::log_to(api.logger(), core::LogLevel::warn, "admin",
                 "Warning: display driver " + action + " failed: " + outcome.error());
    co_return Error(outcome.error());
  }
  core::log_to(api.logger(), core::LogLevel::info, "admin", "display driver " + action + " done");
  co_return status_json(api);
}

}  // namespace

Result<int> run_driver_action(const fs::path& program, const std::vector<std::string>& args) {
  // No elevation prompt here and nothing that needs one: the driver-action
  // mode runs in this process, with the same arguments, result file and
  // exit code as a second run of the program would have.
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  auto code = pc::display_driver_mode(all);
  if (!code) return Error("the driver action was not recognised");
  return *code;
}

boost::asio::awaitable<Result<Json>> display_driver_status_command(AdminApi& api, const Json&) {
  auto status = co_await base::run_blocking([&api] { return status_json(api); });
  co_return status;
}

boost::asio::awaitable<Result<Json>> display_driver_install_command(AdminApi& api, const Json&) {
  auto job = driver_job(api, "install");
  co_return co_await std::move(job);
}

boost::asio::awaitable<Result<Json>> display_driver_uninstall_command(AdminApi& api, const Json&) {
  auto job = driver_job(api, "uninstall");
  co_return co_await std::move(job);
}

}  // namespace halvik::admin
