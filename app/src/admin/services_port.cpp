#include "admin/services_port.hpp"

#include <string>

namespace halvik::admin {

namespace {

// Starting and stopping both fail with a message, while clearing a failed run succeeds because
// there is never one to clear. Since run_state never reports starting or running, stop_everything
// passes over this controller without calling stop_services.
class StoppedServices : public ServicesControl {
 public:
  ServiceRunState run_state() const override { return ServiceRunState::kStopped; }
  std::optional<double> started_at() const override { return std::nullopt; }
  bool set_tts_speed(double) override { return false; }
  Result<void> start_services() override { return Error("이 기능은 아직 준비되지 않았습니다"); }
  boost::asio::awaitable<Result<void>> stop_services() override {
    co_return Error(std::string("cannot stop while Stopped"));
  }
  boost::asio::awaitable<base::Json> dashboard_status() override {
    co_return base::Json{{"state", "stopped"}};
  }
  boost::asio::awaitable<Result<void>> clear_failed_run() override { co_return Ok(); }
  std::optional<std::string> last_error() const override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<ServicesControl> stopped_services() { return std::make_shared<StoppedServices>(); }

}  // namespace halvik::admin
