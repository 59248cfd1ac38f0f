#pragma once

// The services controller as the administration commands see it
// (services::ServicesControl: run state, start time, speech speed, start and
// stop). The core makes one per data folder through its services factory;
// until the services commands give it the real controller, the default is
// `stopped_services`, whose services never run.

#include <memory>

#include "services/control.hpp"

namespace halvik::admin {

using services::ServiceRunState;
using services::ServicesControl;

// A controller whose services are always stopped; a start is refused.
std::shared_ptr<ServicesControl> stopped_services();

}  // namespace halvik::admin
