// Process start-up: command line to event loop. The Application owns every
// part that is built here and tears them down in the reverse order.

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "admin/application.hpp"
#include "core/data_dir.hpp"
#include "pc/vdisplay.hpp"
#if HALVIK_WINDOW
#include "platform/gtk/gtk_window_host.hpp"
#endif
#include "platform/installer_check.hpp"
#include "platform/paths.hpp"
#include "platform/single_instance.hpp"

const halvik::EmbeddedFile* halvik_ui_files();
unsigned long halvik_ui_count();

namespace {

using namespace halvik;

constexpr int kStartFailed = 101;
constexpr int kInstallerRunning = 3;
constexpr const char* kAppId = "kr.halvik.manager";

// The location file: the argument after the first "--location", else the
// default path.
std::optional<std::filesystem::path> location_file(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--location") continue;
    if (i + 1 < args.size()) return std::filesystem::path(args[i + 1]);
    break;
  }
  return core::default_location_path();
}

std::string current_folder() {
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

using HostResult = Result<std::unique_ptr<platform::WindowHost>>;

#if HALVIK_WINDOW
using platform::prepare_window_environment;
using platform::show_info_message;

HostResult make_window_host(platform::WindowHostOptions options) {
  return platform::make_gtk_window_host(std::move(options));
}
#else
// A build without the window libraries: the driver action and the texts for
// standard error work as they do with them; the window itself does not start.
void prepare_window_environment() {}

void show_info_message(const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

HostResult make_window_host(platform::WindowHostOptions) {
  return Error("this program was built without the window (HALVIK_GUI=OFF)");
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, while this is the only thread: what the window
  // libraries read from the environment.
  prepare_window_environment();
  std::vector<std::string> args(argv, argv + argc);

  // 1. The elevated driver action runs alone and ends the process.
  if (auto code = pc::display_driver_mode(args)) return *code;

  // 2. Not while the installer runs.
  if (platform::installer_running(platform::installer_lock_path())) {
    show_info_message("Halvik",
                      "Halvik를 설치하거나 제거하는 중입니다. 끝난 뒤 다시 실행해 주세요.");
    return kInstallerRunning;
  }

  // 3. The location file.
  auto location = location_file(args);
  if (!location) {
    std::fprintf(stderr, "no location file path: pass --location\n");
    return kStartFailed;
  }

  admin::Application app;
  // 4-5. The data folder and the Logger (memory only without a folder).
  app.start_logger(*location);
  // 6-7. The runtime, the app core and the managed state.
  app.start_runtime(std::thread::hardware_concurrency());
  // 8-9. Stale web-view folders and this run's web-view folder.
  app.start_core(platform::temp_dir());

  // 12. Single-instance hand-over: a second copy shows the first one's
  // window and ends.
  auto first =
      app.claim_instance(platform::single_instance_socket_path(kAppId), args, current_folder());
  if (!first) {
    std::fprintf(stderr, "the window did not start: %s\n", first.error().c_str());
    return kStartFailed;
  }
  if (!*first) return 0;

  platform::WindowHostOptions options;
  options.app_id = kAppId;
  options.assets = halvik_ui_files();
  options.asset_count = halvik_ui_count();
  if (auto opened = app.open_window_host(make_window_host, std::move(options)); !opened) {
    std::fprintf(stderr, "the window did not start: %s\n", opened.error().c_str());
    return kStartFailed;
  }
  app.listen_for_later_copies();

  // 13. The event loop owns the main thread until the end; then the
  // Application tears everything down in the reverse order.
  return app.run();
}
