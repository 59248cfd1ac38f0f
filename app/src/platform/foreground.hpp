#pragma once

// The window in front, as game detection sees it: its process, whether it
// covers its monitor, whether it has no frame, and whether it asked for full
// screen. Read from the X server's active window (_NET_ACTIVE_WINDOW).

#include <cstdint>
#include <optional>

namespace halvik::platform {

struct ForegroundWindow {
  uint32_t pid = 0;  // 0 when the window names no process
  bool covers_monitor = false;
  bool frameless = false;
  bool fullscreen = false;
};

// None when there is no display or no active window.
std::optional<ForegroundWindow> foreground_window();

}  // namespace halvik::platform
