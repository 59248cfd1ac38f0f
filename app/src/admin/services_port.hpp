#pragma once

// What the administration commands need of the services controller (its run
// state, the start time of the current run, the speech speed change that
// reaches running services at once, start, stop and the dashboard). The
// services subsystem's controller implements it; until one is made for the
// data folder the core uses `stopped_services`, which never runs anything.

#include <memory>

#include "services/control.hpp"

namespace halvik::admin {

using services::ServiceRunState;
using services::ServicesControl;

// A controller whose services are always stopped.
std::shared_ptr<ServicesControl> stopped_services();

}  // namespace halvik::admin
