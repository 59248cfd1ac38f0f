#pragma once

// Keeping one program's windows out of the user's way: each new top-level
// window of the process (visible, unowned, of the given window class) is
// hidden, marked as a tool window (no taskbar entry), shown again without
// taking the focus, fitted to its monitor and put at the bottom of the
// stacking order. The tool-window mark is what makes a window "settled".

#include <cstdint>
#include <string_view>

namespace halvik::platform {

// One pass; answers how many windows it settled (0 when none was new; the
// windows settled before are only lowered again).
int settle_process_windows(uint32_t pid, std::string_view window_class);

}  // namespace halvik::platform
