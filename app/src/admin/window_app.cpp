/*
 * Runs the main window and its tray icon, and carries the page's commands to AdminApi. The
 * platform calls in through handlers(); setup creates the window first and then tries the tray.
 * Closing hides the window or starts quit(), which moves quit_ from kIdle to kQuitting and spawns
 * the stop; the exit is requested once that succeeds, while a failure sets kStopFailed and lets
 * the next attempt exit anyway. A page command goes through admin_command into its own task, which
 * answers through the reply callback. quit_ and has_tray_ are atomics because window callbacks and
 * runtime tasks share them.
 */
#include "admin/window_app.hpp"

#include "admin/admin_api.hpp"
#include "base/block_on.hpp"
#include "base/embedded_file.hpp"
#include "base/json.hpp"
#include "core/logs.hpp"

// The embedded web UI and icons (generated at build time).
const halvik::EmbeddedFile* halvik_ui_files();
unsigned long halvik_ui_count();

namespace halvik::admin {
namespace {

constexpr const char* k_main = "main";

void log_app(AdminApi& core, core::LogLevel level, std::string_view text) {
  core::log_to(core.logger(), level, "app", text);
}

}  // namespace

std::string app_icon_png() {
  const EmbeddedFile* files = halvik_ui_files();
  for (unsigned long i = 0; i < halvik_ui_count(); ++i) {
    if (std::string_view(files[i].path) == "/icons/icon.png") return std::string(files[i].bytes());
  }
  // A build without the icon gives an empty string, which is handed on to create_tray as it is.
  return {};
}

std::string content_security_policy() {
  // Inline code is allowed for styles alone. Scripts have no entry of their own and fall back to
  // default-src 'self', so an inline script in the page would not run.
  return "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

// runtime is copied for runtime_ and moved into tasks_, so runtime_ must be declared before tasks_
// in the class; in the other order it would copy a moved-from executor.
WindowApp::WindowApp(std::shared_ptr<AdminApi> core, boost::asio::any_io_executor runtime)
    : core_(std::move(core)), runtime_(runtime), tasks_(std::move(runtime)) {
  AdminApi* api = core_.get();
  // The lambdas hold a plain pointer, which stays valid because core_ keeps the AdminApi alive as
  // long as this object.
  stop_ = [api] { return api->stop_everything(); };
  run_ = [api](std::string command, base::Json args) {
    return api->call(std::move(command), std::move(args));
  };
}

// The handlers capture this, so the object must outlive the platform loop that calls them.
platform::WindowHandlers WindowApp::handlers(std::filesystem::path webview_data_dir) {
  platform::WindowHandlers h;
  h.setup = [this, dir = std::move(webview_data_dir)] { return setup_window_and_tray(dir); };
  h.close_requested = [this](const std::string& label) { return on_close_requested(label); };
  h.tray_menu = [this](const std::string& id) { on_tray_menu(id); };
  h.tray_click = [this] { on_tray_click(); };
  h.exit_requested = [this](int) { on_exit_requested(); };
  h.invoke = [this](const std::string& name, const std::string& args, platform::InvokeReply r) {
    admin_command(name, args, std::move(r));
  };
  return h;
}

Result<void> WindowApp::setup_window_and_tray(const std::filesystem::path& webview_data_dir) {
  platform::WindowSpec window;
  window.label = k_main;
  window.page = "index.html";
  window.title = "Halvik 관리";
  window.width = 1200;
  window.height = 820;
  window.min_width = 900;
  window.min_height = 600;
  window.webview_data_dir = webview_data_dir;
  // Without a window the setup fails and returns here; a missing tray, by contrast, is only
  // logged.
  HALVIK_TRY(host_->create_window(window));

  platform::TraySpec tray;
  tray.id = "main";
  tray.tooltip = "Halvik";
  tray.png = app_icon_png();
  tray.menu = {{"open", "열기"}, {"quit", "완전 종료"}};
  // Without a tray (no panel, no session bus) the window still serves: the
  // close button then cannot hide it out of reach, see on_close_requested.
  if (auto made = host_->create_tray(tray); !made) {
    log_app(*core_, core::LogLevel::warn, "no tray icon: " + made.error());
  } else {
    has_tray_.store(true);
  }
  return Ok();
}

void WindowApp::show_main_window() {
  // Late calls from the tray or a second instance can arrive when the window is gone; they then do
  // nothing.
  if (!host_->has_window(k_main)) return;
  host_->unminimize(k_main);
  host_->show(k_main);
  host_->focus(k_main);
}

void WindowApp::on_second_instance() { show_main_window(); }

void WindowApp::on_tray_click() { show_main_window(); }

void WindowApp::on_tray_menu(const std::string& id) {
  if (id == "open") {
    show_main_window();
  } else if (id == "quit") {
    quit();
  }
}

// True keeps the window open and false lets it close. The window therefore stays during a running
// stop, and closes at once only after a stop that failed.
bool WindowApp::on_close_requested(const std::string&) {
  switch (quit_.load()) {
    case kQuitting:
      return true;
    case kStopFailed:
      log_app(*core_, core::LogLevel::warn,
              "window closed again: quitting although the stop was not confirmed");
      return false;
    default:
      break;
  }
  // Both are needed: hiding without a tray icon would leave no icon to bring the window back.
  if (core_->close_to_tray() && has_tray_.load()) {
    host_->hide(k_main);
    log_app(*core_, core::LogLevel::info, "window hidden to the tray");
  } else {
    quit();
  }
  return true;
}

void WindowApp::quit() {
  uint8_t expected = kIdle;
  // Of several callers just one can move kIdle to kQuitting, so the stop is spawned once. When the
  // exchange fails, expected holds the current state: kStopFailed exits below, and kQuitting is
  // ignored because a stop is already running.
  if (quit_.compare_exchange_strong(expected, kQuitting)) {
    show_main_window();
    host_->emit("closing", "null");
    tasks_.spawn("quit", [this] { return quit_task(); });
    return;
  }
  if (expected == kStopFailed) {
    log_app(*core_, core::LogLevel::warn,
            "quitting again: quitting although the stop was not confirmed");
    host_->request_exit(0);
  }
}

boost::asio::awaitable<void> WindowApp::quit_task() {
  log_app(*core_, core::LogLevel::info, "quitting: stopping what the app started");
  auto stopped = co_await stop_();
  if (stopped) {
    host_->request_exit(0);
  } else {
    // The state changes before the page hears of the failure, so a user who closes again right
    // after the message already gets the forced exit.
    quit_.exchange(kStopFailed);
    host_->emit("close-failed", base::write_json(base::Json(stopped.error())));
  }
}

void WindowApp::on_exit_requested() {
  // Any other state means that quit() or an exit reply has dealt with the stop, or that the user
  // gave up on it. The exit requested by quit_task arrives here too and must not stop everything a
  // second time.
  if (quit_.load() != kIdle) return;
  // The event loop thread waits while the runtime runs the stop.
  StopRoutine stop = stop_;
  // Neither an error result nor an exception holds up the exit; the exception is logged.
  try {
    (void)base::block_on(runtime_, std::move(stop));
  } catch (const std::exception& e) {
    log_app(*core_, core::LogLevel::error, std::string("the stop failed: ") + e.what());
  }
}

// Spawned tasks use this, so close() must be awaited before the object is destroyed.
boost::asio::awaitable<void> WindowApp::close() { co_await tasks_.close(); }

void WindowApp::admin_command(const std::string& name, const std::string& args_json,
                              platform::InvokeReply reply) {
  if (name != "admin") {
    reply(Error("unknown window command: " + name));
    return;
  }
  auto message = base::parse_json(args_json);
  if (!message || !message->is_object()) {
    reply(Error("admin: the arguments must be an object"));
    return;
  }
  auto command = message->find("command");
  auto args = message->find("args");
  // args must be present but may be any JSON value, as in {"command":"notes_list","args":null};
  // its content is left to the command.
  if (command == message->end() || !command->is_string() || args == message->end()) {
    reply(Error("admin: command (text) and args are required"));
    return;
  }
  // Refused only once close() has begun, when the window is gone.
  std::string name_of = "admin " + command->get<std::string>();
  // The task can outlive this call, so it takes its own copies of the command and args, not the
  // iterators into message.
  tasks_.spawn(std::move(name_of), [this, command = command->get<std::string>(), args = *args,
                                    reply = std::move(reply)]() mutable {
    return command_task(std::move(command), std::move(args), std::move(reply));
  });
}

boost::asio::awaitable<void> WindowApp::command_task(std::string command, base::Json args,
                                                     platform::InvokeReply reply) {
  // Noted before the call because command is moved away in the next step.
  const bool app_status = command == "app_status";
  auto result = co_await run_(std::move(command), std::move(args));
  if (!result) {
    reply(Error(result.error()));
    co_return;
  }
  base::Json& value = *result;
  // The page offers the tray only where this window shows one.
  if (app_status && value.is_object()) value["tray"] = has_tray_.load();
  if (value.is_object()) {
    auto exit = value.find("exit");
    if (exit != value.end() && exit->is_boolean() && exit->get<bool>()) {
      // Setting kQuitting before the exit request makes on_exit_requested return at once, so a
      // command that answers exit: true ends the app without another stop.
      quit_.exchange(kQuitting);
      host_->request_exit(0);
    }
  }
  reply(base::write_json(value));
}

}  // namespace halvik::admin
