#pragma once

// The composition root: the one object that owns what a run of the program
// is made of. Its parts are built in this order, each by one call, and torn
// down in the reverse order when the Application goes:
//
//   1. the Logger          (memory only without a data folder), installed
//   2. the runtime         the io_context threads and the blocking pool
//   3. the core            the AdminApi and the WindowApp over it
//   4. the instance claim  the single-instance socket; a later copy hands
//                          its arguments over and ends here
//   5. the window host     the event loop, windows and tray
//   6. the listener        hands a later copy's arrival to the window host
//
// Before the first of them goes, the parts are stopped in the same reverse
// order: the listener thread ends, then the core's tasks (on the runtime,
// which still runs: the WindowApp's commands first, then the AdminApi's
// install and update download). So nothing outlives what it uses: no later
// copy and no task of the core reaches the window host once it goes, and
// the runtime's threads have stopped before the Logger is released.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin_api.hpp"
#include "base/result.hpp"
#include "platform/file_lock.hpp"
#include "platform/window_host.hpp"

namespace boost::asio {
class io_context;
}
namespace halvik::base {
class Runtime;
}
namespace halvik::core {
class Logger;
}
namespace halvik::platform {
class SingleInstance;
}
namespace halvik::services {
class PcSide;
}

namespace halvik::admin {

class WindowApp;

// What a test or a development tool may change of the real services.
struct RealServicesOptions {
  // The longest wait for the Discord login of a start.
  std::chrono::nanoseconds login_limit = std::chrono::seconds(60);
  // The game watcher, virtual monitor and bot browser; null: this system's.
  std::shared_ptr<services::PcSide> pc;
};

// The real services controller of a data folder (the start and stop
// sequences on `io`), with the clock, the Discord addresses and the system
// probe of the core's `dependencies`: the services member of them.
ServicesFactory real_services_factory(boost::asio::io_context& io,
                                      const AdminDependencies& dependencies,
                                      RealServicesOptions options = {});

class Application {
 public:
  using HostFactory =
      std::function<Result<std::unique_ptr<platform::WindowHost>>(platform::WindowHostOptions)>;

  Application();
  // Tears down what was built, in the reverse order.
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // 1. The data folder from the location file, and the Logger over its logs
  // folder (memory only when there is none), installed for the process.
  void start_logger(const std::filesystem::path& location);
  // 2. The runtime with `threads` threads (at least two).
  void start_runtime(size_t threads);
  // 3. The AdminApi and the WindowApp; the stale web-view folders of copies
  // that are gone are removed and this run's folder is chosen.
  void start_core(const std::filesystem::path& temp_dir);
  // 4. The single-instance claim. False when the arguments were handed to the
  // copy that runs already (this one then ends with 0).
  Result<bool> claim_instance(const std::filesystem::path& socket_path,
                              const std::vector<std::string>& args, const std::string& cwd);
  // 5. The window host, made by `make_host` with the core's handlers.
  Result<void> open_window_host(const HostFactory& make_host, platform::WindowHostOptions options);
  // 6. Later copies show this one's window.
  void listen_for_later_copies();

  // The event loop on the calling thread until it ends; its exit code.
  int run();

  // The parts, for tests.
  base::Runtime* runtime() const { return runtime_.get(); }
  WindowApp* window_app() const { return window_app_.get(); }
  platform::WindowHost* window_host() const { return host_.get(); }
  const std::filesystem::path& webview_dir() const { return webview_dir_; }

 private:
  std::optional<std::filesystem::path> data_dir_;
  std::filesystem::path location_;
  // Build order; the destructor releases them in the reverse one.
  std::shared_ptr<core::Logger> logger_;                // 1
  std::unique_ptr<base::Runtime> runtime_;              // 2
  std::shared_ptr<AdminApi> core_;                      // 3
  std::unique_ptr<WindowApp> window_app_;               // 3
  std::filesystem::path temp_dir_;                      // 3
  std::filesystem::path webview_dir_;                   // 3
  std::optional<platform::FileLock> webview_claim_;     // 4
  std::unique_ptr<platform::SingleInstance> instance_;  // 4
  std::unique_ptr<platform::WindowHost> host_;          // 5
  // 6 is the listener thread inside instance_.
};

}  // namespace halvik::admin
