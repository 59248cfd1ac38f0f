#include "admin/services_port.hpp"

namespace halvik::admin {

namespace {

class StoppedServices : public ServicesControl {
 public:
  ServiceRunState run_state() const override { return ServiceRunState::kStopped; }
  std::optional<double> started_at() const override { return std::nullopt; }
  void set_tts_speed(double) override {}
};

}  // namespace

std::shared_ptr<ServicesControl> stopped_services() { return std::make_shared<StoppedServices>(); }

}  // namespace halvik::admin
