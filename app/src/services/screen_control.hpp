#pragma once

// The Discord side's screen actions on this system's desktop.

#include <memory>

#include "discord/services.hpp"

namespace halvik::services {

std::shared_ptr<discord::ScreenControl> system_screen_control();

}  // namespace halvik::services
