#pragma once

// The bot browser: a private Chromium that the voice worker drives over the
// DevTools protocol. It runs with a profile of its own in the data folder,
// reaches the network only through the filtering proxy, may navigate only to
// http and https addresses, and runs headless or, shown, as windows on the
// virtual monitor that are kept out of the user's way.
//
//   auto browser = co_await start_bot_browser(chrome, browser_profile_dir(data), std::nullopt);
//   environment["HALVIK_BROWSER_CDP"] = cdp_url(**browser);  // with its token
//   co_await stop_bot_browser(*browser);

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace halvik::platform {
class ChildProcess;
}
namespace halvik::browser {
class ProxyHandle;
struct IpAddress;
}  // namespace halvik::browser

namespace halvik::pc {

// The virtual monitor's rectangle on the desktop.
struct MonitorRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Settles the bot browser's new windows every 200 ms on a thread of its own.
// stop() wakes and joins that thread, so it waits at most for one pass; the
// destructor stops it.
class WindowWatcher {
 public:
  WindowWatcher() = default;
  ~WindowWatcher() { stop(); }
  WindowWatcher(const WindowWatcher&) = delete;
  WindowWatcher& operator=(const WindowWatcher&) = delete;

  // Starts watching the windows of process `pid` (a no-op while it runs).
  void start(uint32_t pid);
  void stop();
  bool running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under mutex_
  std::thread thread_;     // under mutex_
};

class DevToolsRelay;

class BotBrowser {
 public:
  struct Outputs;
  BotBrowser();
  // Ends the window watcher (joined: at most one pass away), the DevTools
  // relay (and with it the navigation guard), Chromium (with what it
  // started) and the proxy, without waiting for the others.
  ~BotBrowser();
  BotBrowser(const BotBrowser&) = delete;
  BotBrowser& operator=(const BotBrowser&) = delete;

  std::mutex chrome_mutex;
  std::unique_ptr<platform::ChildProcess> chrome;  // under chrome_mutex
  bool chrome_exited = false;                      // under chrome_mutex
  std::unique_ptr<browser::ProxyHandle> proxy;
  WindowWatcher watcher;  // runs while a shown browser is up
  // Where other programs reach the browser's DevTools: the relay's port and
  // the token its addresses carry.
  uint16_t devtools_port = 0;
  std::string devtools_token;
  std::unique_ptr<DevToolsRelay> devtools;
  std::shared_ptr<Outputs> outputs;  // the readers of Chromium's output
};

struct BrowserRunning {
  std::optional<std::string> note;
  std::shared_ptr<BotBrowser> browser;
};
struct BrowserOff {
  std::optional<std::string> note;
};
struct BrowserFailed {
  std::string error;
};
using BrowserState = std::variant<BrowserRunning, BrowserOff, BrowserFailed>;

// How one start and stop behave: the times (tests shorten them) and the
// proxy's address filter (the public Internet; a test allows its own
// loopback server).
struct BrowserOptions {
  std::function<bool(const browser::IpAddress&)> allow;  // empty: is_public_address
  std::chrono::milliseconds ready_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds version_limit{std::chrono::seconds(2)};
  std::chrono::milliseconds cdp_limit{std::chrono::seconds(5)};
  std::chrono::milliseconds close_limit{std::chrono::seconds(2)};
  std::chrono::milliseconds exit_limit{std::chrono::seconds(5)};
  int settle_attempts = 25;
};

// The window class of Chromium's top-level windows on this system.
inline constexpr std::string_view kChromeWindowClass = "Chromium";

std::filesystem::path browser_profile_dir(const std::filesystem::path& data_dir);

std::vector<std::string> chrome_args(const std::filesystem::path& profile, uint16_t proxy_port,
                                     bool shown);

// Sets translate.enabled to false in <profile>/Default/Preferences; a
// failure is logged.
void disable_translation(const std::filesystem::path& profile);

// The port on the first line of DevToolsActivePort's text.
std::optional<uint16_t> devtools_port_from_file(std::string_view text);

// GET {address}/json/version (address as cdp_url gives it): the JSON
// answer, or none.
boost::asio::awaitable<std::optional<base::Json>> devtools_version(
    std::string address, std::chrono::milliseconds limit = std::chrono::seconds(2));

// One request over a fresh WebSocket: the answer's "result", or "timeout",
// "connection closed", the client's error text, the answer's error.message
// or "error".
boost::asio::awaitable<Result<base::Json>> cdp_call(
    std::string address, base::Json request,
    std::chrono::milliseconds limit = std::chrono::seconds(5));

// Whether the guard lets a request through: http and https only.
bool is_allowed_navigation(std::string_view url);
// Whether a page may stay on this address: besides http and https, the
// blank page and pages made from data or blobs; never the browser's own
// pages, local files or view-source.
bool is_allowed_page(std::string_view url);

boost::asio::awaitable<Result<std::shared_ptr<BotBrowser>>> start_bot_browser(
    std::filesystem::path chrome, std::filesystem::path profile, std::optional<MonitorRect> monitor,
    BrowserOptions options = {});
boost::asio::awaitable<void> stop_bot_browser(std::shared_ptr<BotBrowser> browser,
                                              BrowserOptions options = {});

// "http://127.0.0.1:PORT/TOKEN": the relay through which other programs
// reach the browser's DevTools.
std::string cdp_url(const BotBrowser& browser);
uint32_t bot_browser_pid(BotBrowser& browser);
bool bot_browser_running(BotBrowser& browser);
base::Json browser_status_json(const BrowserState& state);

// One pass over the bot Chromium's windows (see platform/app_windows.hpp).
int settle_browser_windows(uint32_t pid);

}  // namespace halvik::pc
