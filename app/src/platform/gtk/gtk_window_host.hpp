#pragma once

// The window framework on Linux: GTK 3 windows with a WebKitGTK web view, an
// Ayatana AppIndicator tray icon, and the embedded web UI served through the
// "halvik" URI scheme.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/window_host.hpp"

namespace halvik::platform {

// One variable of the environment that the window libraries read once, at
// their first use.
struct EnvSetting {
  std::string name;
  std::string value;
};

// What the window's process sets so that neither it nor its web process
// holds a GL stack the page does not need (the page is drawn in software
// either way), given the folder of the system's DRM device nodes.
std::vector<EnvSetting> window_environment(const std::filesystem::path& dri_dir);

// Sets window_environment("/dev/dri") for each name not set yet, so that a
// value the user set stays. Call it first in main: before any other thread
// starts (setenv is unsafe beside threads that read the environment) and
// before any window or message box opens the display.
void prepare_window_environment();

// Fails when there is no display to open.
Result<std::unique_ptr<WindowHost>> make_gtk_window_host(WindowHostOptions options);

// A modal information box without owner window (caption, text, OK). Without
// a display the text goes to standard error instead.
void show_info_message(const std::string& caption, const std::string& text);

}  // namespace halvik::platform
