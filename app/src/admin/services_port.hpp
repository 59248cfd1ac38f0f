#pragma once

// What the administration commands need of the services controller: its run
// state, the start time of the current run and the speech speed change that
// reaches running services at once. The controller of the services
// subsystem implements it; until one is made for the data folder the core
// uses `stopped_services`, which never runs anything.

#include <memory>
#include <optional>

namespace halvik::admin {

enum class ServiceRunState { kStopped, kStarting, kRunning, kStopping, kFailed };

class ServicesControl {
 public:
  virtual ~ServicesControl() = default;
  virtual ServiceRunState run_state() const = 0;
  // Unix seconds at which the current run started, if one did.
  virtual std::optional<double> started_at() const = 0;
  // Applies the speech speed to the running services and keeps it for the
  // next start.
  virtual void set_tts_speed(double speed) = 0;
};

// A controller whose services are always stopped.
std::shared_ptr<ServicesControl> stopped_services();

}  // namespace halvik::admin
