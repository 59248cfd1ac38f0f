/*
 * Connects the Discord side's screen actions to the desktop functions of pc/screen, behind the
 * shared pointer that system_screen_control returns.
 */
#include "services/screen_control.hpp"

#include "pc/screen.hpp"

namespace halvik::services {

namespace {

class DesktopScreenControl : public discord::ScreenControl {
 public:
  Result<base::Json> run_screen_action(const core::Settings& settings,
                                       const worker::ScreenAction& action) override {
    return pc::run_screen_action(settings, action);
  }

  std::string capture_label(const worker::ScreenAction& action) override {
    // Only the first part of the parsed target goes into the label; a target that does not parse
    // gives "?".
    auto parsed = pc::parse_screen_target(action);
    if (!parsed) return "?";
    return pc::monitor_label(parsed->first);
  }
};

}  // namespace

std::shared_ptr<discord::ScreenControl> system_screen_control() {
  return std::make_shared<DesktopScreenControl>();
}

}  // namespace halvik::services
