#pragma once

// Between the window framework and the administration core: the managed
// state (core and quit state), the window "main" and its tray, the close
// button, the quit sequence with its "closing" and "close-failed" events, the
// end of the event loop, and the one window command "admin".

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/task_scope.hpp"
#include "platform/window_host.hpp"

namespace halvik::admin {

class AdminApi;

// The quit state: 0 idle, 1 quitting, 2 the stop during quitting failed.
enum QuitState : uint8_t { kIdle = 0, kQuitting = 1, kStopFailed = 2 };

// The PNG of the tray icon and the window icon, built into the program.
std::string app_icon_png();

class WindowApp {
 public:
  // `runtime` runs the quit task and the admin commands; both belong to the
  // WindowApp and end with close().
  WindowApp(std::shared_ptr<AdminApi> core, boost::asio::any_io_executor runtime);

  // Ends the quit task and the admin commands still running and waits for
  // them; later quits and commands start nothing. Call before the WindowApp
  // goes.
  boost::asio::awaitable<void> close();

  // The host is made after the handlers (they are part of its options).
  void attach(platform::WindowHost* host) { host_ = host; }

  // The framework's handlers, bound to this object.
  platform::WindowHandlers handlers(std::filesystem::path webview_data_dir);

  Result<void> setup_window_and_tray(const std::filesystem::path& webview_data_dir);
  void show_main_window();
  void on_second_instance();
  void on_tray_click();
  void on_tray_menu(const std::string& id);
  // Returns true to keep the window open.
  bool on_close_requested(const std::string& label);
  void quit();
  // Blocks until the stop has run when the loop ends while idle (the
  // caller is the window's event loop thread, never one of the runtime's).
  void on_exit_requested();
  void admin_command(const std::string& name, const std::string& args_json,
                     platform::InvokeReply reply);

  uint8_t quit_state() const { return quit_.load(); }

  // What quitting and the end of the loop run (the core's stop_everything)
  // and what the "admin" command runs (the core's call); tests replace them.
  using StopRoutine = std::function<boost::asio::awaitable<Result<void>>()>;
  using CommandRunner =
      std::function<boost::asio::awaitable<Result<base::Json>>(std::string, base::Json)>;
  void set_stop_routine(StopRoutine stop) { stop_ = std::move(stop); }
  void set_command_runner(CommandRunner run) { run_ = std::move(run); }
  const std::shared_ptr<AdminApi>& core() const { return core_; }

 private:
  std::shared_ptr<AdminApi> core_;
  std::atomic<uint8_t> quit_{kIdle};
  boost::asio::any_io_executor runtime_;
  platform::WindowHost* host_ = nullptr;
  std::atomic<bool> has_tray_{false};
  StopRoutine stop_;
  CommandRunner run_;
  base::TaskScope tasks_;

  boost::asio::awaitable<void> quit_task();
  boost::asio::awaitable<void> command_task(std::string command, base::Json args,
                                            platform::InvokeReply reply);
};

// The content security policy of the embedded web UI.
std::string content_security_policy();

}  // namespace halvik::admin
