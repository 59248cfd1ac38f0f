#include "pc/browser.hpp"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "base/watch.hpp"
#include "browser/proxy.hpp"
#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "install/runner.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "platform/app_windows.hpp"
#include "platform/process.hpp"

namespace halvik::pc {

namespace asio = boost::asio;
using base::Json;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTag = "browser";

void log_info(const std::string& text) { core::log(core::LogLevel::info, kTag, text); }
void log_warn(const std::string& text) { core::log(core::LogLevel::warn, kTag, text); }

// Runs `op`; none when `limit` passes first (the operation is cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> op) {
  auto deadline = base::sleep_for(base::system_clock(), limit);
  auto race = std::move(op) || std::move(deadline);
  auto which = co_await std::move(race);
  if (which.index() == 1) co_return std::nullopt;
  std::optional<T> out(std::move(std::get<0>(which)));
  co_return out;
}

asio::awaitable<bool> wait_exit_of(platform::ChildProcess& child) {
  co_await child.wait_exit();
  co_return true;
}

std::optional<std::string> websocket_address(const std::optional<Json>& version) {
  if (!version || !version->is_object()) return std::nullopt;
  auto it = version->find("webSocketDebuggerUrl");
  if (it == version->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The text of one WebSocket message as the CDP reader sees it.
std::string frame_text(const net::WebSocketFrame& frame) {
  if (frame.kind == net::FrameKind::text) return frame.data;
  return base::is_valid_utf8(frame.data) ? frame.data : std::string();
}

asio::awaitable<void> drain(std::shared_ptr<platform::OutputLines> lines) {
  if (!lines) co_return;
  while (auto line = co_await lines->next_line()) {
    core::log_debug(kTag, [&] { return "chrome: " + base::to_valid_utf8(*line); });
  }
}

}  // namespace

// The navigation guard: a browser-level DevTools session that attaches to
// every page (new ones are held until it has), intercepts their requests and
// fails every one that is not http or https (file:, the browser's own pages,
// ftp: ...), which the proxy never sees.
struct BotBrowser::Guard {
  base::Watch<int> state{0};  // 0 starting, 1 ready, 2 failed
  std::string error;          // set before state 2
  std::optional<base::TaskHandle<void>> task;
  std::vector<base::TaskHandle<void>> drains;
  std::atomic<int> refused{0};
};

namespace {

asio::awaitable<void> guard_loop(std::shared_ptr<BotBrowser::Guard> keep, std::string address) {
  BotBrowser::Guard& guard = *keep;
  auto ex = co_await asio::this_coro::executor;
  net::WebSocket ws(ex);
  auto fail = [&](std::string text) {
    guard.error = std::move(text);
    guard.state.set(2);
  };
  auto connecting = ws.connect(address);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    fail(connected.error().text);
    co_return;
  }
  int next_id = 1;
  std::set<int> outstanding;
  int targets_id = 0;
  bool listed = false;
  auto send = [&](Json message, const std::optional<std::string>& session) {
    message["id"] = next_id;
    outstanding.insert(next_id++);
    if (session) message["sessionId"] = *session;
    ws.send(message.dump(), false);
  };
  // The session of each attached page, by target.
  std::map<std::string, std::string> sessions;
  Json auto_attach = {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
  send({{"method", "Target.setAutoAttach"}, {"params", auto_attach}}, std::nullopt);
  send({{"method", "Target.setDiscoverTargets"}, {"params", {{"discover", true}}}}, std::nullopt);
  targets_id = next_id;
  send({{"method", "Target.getTargets"}, {"params", Json::object()}}, std::nullopt);

  for (;;) {
    auto frame = co_await ws.read();
    if (!frame || frame->kind == net::FrameKind::close) break;
    auto message = base::Json::parse(frame_text(*frame), nullptr, false);
    if (!message.is_object()) continue;
    std::optional<std::string> session;
    if (auto s = message.find("sessionId"); s != message.end() && s->is_string()) {
      session = s->get<std::string>();
    }
    if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
      int n = id->get<int>();
      outstanding.erase(n);
      if (message.contains("error") && !listed) {
        fail(message["error"].value("message", std::string("error")));
        co_return;
      }
      if (n == targets_id) {
        listed = true;
        for (const auto& info : message["result"].value("targetInfos", Json::array())) {
          if (info.value("type", "") == "page" && !info.value("attached", false)) {
            send({{"method", "Target.attachToTarget"},
                  {"params", {{"targetId", info.value("targetId", "")}, {"flatten", true}}}},
                 std::nullopt);
          }
        }
      }
      if (listed && outstanding.empty() && guard.state.get() == 0) guard.state.set(1);
      continue;
    }
    const std::string method = message.value("method", "");
    const Json& params = message.contains("params") ? message["params"] : Json::object();
    if (method == "Target.attachedToTarget") {
      std::string child = params.value("sessionId", "");
      std::string type =
          params.contains("targetInfo") ? params["targetInfo"].value("type", "") : "";
      if (type == "page") sessions[params["targetInfo"].value("targetId", "")] = child;
      if (type == "page" || type == "iframe") {
        send({{"method", "Fetch.enable"}, {"params", {{"patterns", {{{"urlPattern", "*"}}}}}}},
             child);
        send({{"method", "Target.setAutoAttach"}, {"params", auto_attach}}, child);
      }
      send({{"method", "Runtime.runIfWaitingForDebugger"}, {"params", Json::object()}}, child);
    } else if (method == "Target.detachedFromTarget") {
      std::erase_if(sessions, [&](const auto& entry) {
        return entry.second == params.value("sessionId", "");
      });
    } else if (method == "Target.targetInfoChanged") {
      // The browser's own pages load without a request that can be held:
      // a page that shows one is sent back to a blank page at once.
      const Json& info = params.contains("targetInfo") ? params["targetInfo"] : Json::object();
      std::string url = info.value("url", "");
      auto it = sessions.find(info.value("targetId", ""));
      if (info.value("type", "") == "page" && it != sessions.end() && !is_allowed_page(url)) {
        guard.refused.fetch_add(1);
        log_info("navigation refused: " + base::truncate_scalars(url, 200));
        send({{"method", "Page.navigate"}, {"params", {{"url", "about:blank"}}}}, it->second);
      }
    } else if (method == "Fetch.requestPaused") {
      std::string request_id = params.value("requestId", "");
      std::string url = params.contains("request") ? params["request"].value("url", "") : "";
      if (is_allowed_navigation(url)) {
        send({{"method", "Fetch.continueRequest"}, {"params", {{"requestId", request_id}}}},
             session);
      } else {
        guard.refused.fetch_add(1);
        log_info("navigation refused: " + base::truncate_scalars(url, 200));
        send({{"method", "Fetch.failRequest"},
              {"params", {{"requestId", request_id}, {"errorReason", "AccessDenied"}}}},
             session);
      }
    }
  }
  if (guard.state.get() == 0) fail("connection closed");
}

asio::awaitable<bool> send_browser_close(net::WebSocket& ws, std::string address) {
  auto connecting = ws.connect(address);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return false;
  auto sending = ws.send_text(R"({"id":1,"method":"Browser.close"})");
  auto sent = co_await std::move(sending);
  co_return static_cast<bool>(sent);
}

// The guard's state once it is no longer starting: 1 ready, 2 failed.
asio::awaitable<int> wait_guard(base::Watch<int>::Receiver& rx) {
  int state = rx.get();
  while (state == 0) {
    bool changed = co_await rx.changed();
    if (!changed) co_return 2;
    state = rx.get();
  }
  co_return state;
}

asio::awaitable<void> kill_process_tree(platform::ChildProcess& chrome) {
  if (chrome.try_wait()) co_return;
  chrome.end_tree();
  co_await chrome.wait_exit();
}

void end_guard(BotBrowser::Guard& guard) {
  if (guard.task) guard.task->abort();
  for (auto& d : guard.drains) d.abort();
}

asio::awaitable<void> join_guard(BotBrowser::Guard& guard) {
  end_guard(guard);
  if (guard.task) {
    co_await guard.task->join();
    guard.task.reset();
  }
  for (auto& d : guard.drains) co_await d.join();
  guard.drains.clear();
}

}  // namespace

BotBrowser::BotBrowser() = default;

BotBrowser::~BotBrowser() {
  watcher.stop();
  if (guard) end_guard(*guard);
  {
    std::lock_guard lock(chrome_mutex);
    chrome.reset();
  }
  proxy.reset();
}

std::filesystem::path browser_profile_dir(const std::filesystem::path& data_dir) {
  return data_dir / "browser" / "profile";
}

std::vector<std::string> chrome_args(const std::filesystem::path& profile, uint16_t proxy_port,
                                     bool shown) {
  std::vector<std::string> args;
  if (!shown) args.push_back("--headless=new");
  args.push_back("--user-data-dir=" + profile.string());
  args.push_back("--remote-debugging-port=0");
  args.push_back("--proxy-server=http://127.0.0.1:" + std::to_string(proxy_port));
  args.push_back("--proxy-bypass-list=<-loopback>");
  args.push_back("--disable-quic");
  args.push_back("--force-webrtc-ip-handling-policy=disable_non_proxied_udp");
  args.push_back("--no-first-run");
  args.push_back("--no-default-browser-check");
  args.push_back("--disable-sync");
  args.push_back("--disable-background-networking");
  args.push_back("--disable-component-update");
  args.push_back("--disable-default-apps");
  args.push_back("--disable-features=Translate,MediaRouter,OptimizationHints");
  args.push_back("--window-size=1280,800");
  args.push_back("--autoplay-policy=no-user-gesture-required");
  // Chromium refuses to run as root with its sandbox on.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  if (shown) {
    for (const char* a :
         {"--no-startup-window", "--disable-backgrounding-occluded-windows",
          "--disable-renderer-backgrounding", "--disable-background-timer-throttling"}) {
      args.push_back(a);
    }
  } else {
    args.push_back("about:blank");
  }
  return args;
}

void disable_translation(const std::filesystem::path& profile) {
  const auto file = profile / "Default" / "Preferences";
  Json prefs = Json::object();
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      auto parsed = Json::parse(text.str(), nullptr, false);
      if (parsed.is_object()) prefs = std::move(parsed);
    }
  }
  if (!prefs.contains("translate") || !prefs["translate"].is_object()) {
    prefs["translate"] = Json::object();
  }
  prefs["translate"]["enabled"] = false;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    log_warn("could not turn off translation in the profile: " + ec.message());
    return;
  }
  if (auto written = core::write_atomic(file, prefs.dump()); !written) {
    log_warn("could not turn off translation in the profile: " + written.error());
  }
}

std::optional<uint16_t> devtools_port_from_file(std::string_view text) {
  auto first = text.substr(0, text.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::string trimmed = base::trim_white_space(first);
  std::string_view digits = trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

asio::awaitable<std::optional<Json>> devtools_version(uint16_t port,
                                                      std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  net::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/json/version";
  net::HttpOptions options;
  options.timeout = limit;
  auto asking = net::http_request(ex, std::move(request), options);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::nullopt;
  auto json = Json::parse(answer->body, nullptr, false);
  if (json.is_discarded()) co_return std::nullopt;
  co_return json;
}

namespace {

asio::awaitable<Result<Json>> cdp_exchange(net::WebSocket& ws, std::string address, Json request) {
  auto connecting = ws.connect(address);
  HALVIK_CO_TRY(co_await std::move(connecting));
  auto sending = ws.send_text(request.dump());
  HALVIK_CO_TRY(co_await std::move(sending));
  const Json id = request.contains("id") ? request["id"] : Json(nullptr);
  for (;;) {
    auto frame = co_await ws.read();
    if (!frame) co_return Error(frame.error());
    if (frame->kind == net::FrameKind::close) co_return Error("connection closed");
    auto message = Json::parse(frame_text(*frame), nullptr, false);
    if (message.is_discarded()) continue;
    Json got = message.is_object() && message.contains("id") ? message["id"] : Json(nullptr);
    if (got != id) continue;
    if (message.contains("error")) {
      const Json& e = message["error"];
      if (e.is_object() && e.contains("message") && e["message"].is_string()) {
        co_return Error(e["message"].get<std::string>());
      }
      co_return Error("error");
    }
    co_return message.contains("result") ? message["result"] : Json(nullptr);
  }
}

}  // namespace

asio::awaitable<Result<Json>> cdp_call(std::string address, Json request,
                                       std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  net::WebSocket ws(ex);
  auto exchange = cdp_exchange(ws, std::move(address), std::move(request));
  auto answer = co_await within(limit, std::move(exchange));
  ws.cancel();
  if (!answer) co_return Error("timeout");
  co_return std::move(*answer);
}

bool is_allowed_page(std::string_view url) {
  if (is_allowed_navigation(url) || url.empty()) return true;
  auto colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (char& ch : scheme) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return scheme == "about" || scheme == "data" || scheme == "blob";
}

bool is_allowed_navigation(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& ch : scheme) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return scheme == "http" || scheme == "https";
}

std::string cdp_url(const BotBrowser& browser) {
  return "http://127.0.0.1:" + std::to_string(browser.devtools_port);
}

uint32_t bot_browser_pid(BotBrowser& browser) {
  std::lock_guard lock(browser.chrome_mutex);
  if (!browser.chrome || browser.chrome_exited) return 0;
  return static_cast<uint32_t>(browser.chrome->pid());
}

bool bot_browser_running(BotBrowser& browser) {
  std::lock_guard lock(browser.chrome_mutex);
  if (!browser.chrome || browser.chrome_exited) return false;
  if (browser.chrome->try_wait()) {
    browser.chrome_exited = true;
    return false;
  }
  return true;
}

Json browser_status_json(const BrowserState& state) {
  auto note = [](const std::optional<std::string>& n) { return n ? Json(*n) : Json(nullptr); };
  if (auto* r = std::get_if<BrowserRunning>(&state)) {
    bool running = r->browser && bot_browser_running(*r->browser);
    return Json{{"state", running ? "ready" : "exited"}, {"note", note(r->note)}};
  }
  if (auto* o = std::get_if<BrowserOff>(&state))
    return Json{{"state", "off"}, {"note", note(o->note)}};
  return Json{{"state", "failed"}, {"note", std::get<BrowserFailed>(state).error}};
}

int settle_browser_windows(uint32_t pid) {
  return platform::settle_process_windows(pid, kChromeWindowClass);
}

void WindowWatcher::start(uint32_t pid) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this, pid] {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      if (settle_browser_windows(pid) > 0) {
        core::log_debug(kTag,
                        [] { return "a new bot browser window settled on the virtual monitor"; });
      }
      lock.lock();
      wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; });
    }
  });
}

void WindowWatcher::stop() {
  std::thread ending;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ending = std::move(thread_);
  }
  wake_.notify_all();
  if (ending.joinable()) ending.join();
}

bool WindowWatcher::running() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable();
}

asio::awaitable<void> stop_bot_browser(std::shared_ptr<BotBrowser> browser, BrowserOptions timing) {
  browser->watcher.stop();
  std::unique_ptr<platform::ChildProcess> chrome;
  {
    std::lock_guard lock(browser->chrome_mutex);
    chrome = std::move(browser->chrome);
  }
  if (chrome) {
    auto version = co_await devtools_version(browser->devtools_port, timing.version_limit);
    if (auto address = websocket_address(version)) {
      auto ex = co_await asio::this_coro::executor;
      net::WebSocket ws(ex);
      auto sending = send_browser_close(ws, *address);
      co_await within(timing.close_limit, std::move(sending));
      ws.cancel();
    }
    if (browser->guard) co_await join_guard(*browser->guard);
    auto exiting = wait_exit_of(*chrome);
    auto ended = co_await within(timing.exit_limit, std::move(exiting));
    if (!ended) {
      log_warn("Chrome did not close in " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::seconds>(timing.exit_limit).count()) +
               " s; killing it");
      co_await kill_process_tree(*chrome);
    }
    log_info("bot browser stopped");
    chrome.reset();
  }
  if (browser->guard) co_await join_guard(*browser->guard);
  if (browser->proxy) co_await browser->proxy->stop();
}

asio::awaitable<Result<std::shared_ptr<BotBrowser>>> start_bot_browser(
    std::filesystem::path chrome_path, std::filesystem::path profile,
    std::optional<MonitorRect> monitor, BrowserOptions timing) {
  auto ex = co_await asio::this_coro::executor;
  const bool shown = monitor.has_value();
  auto browser = std::make_shared<BotBrowser>();

  browser::AddressFilter allow = timing.allow;
  if (!allow) allow = &browser::is_public_address;
  auto proxy = browser::start_proxy(ex, std::move(allow));
  if (!proxy) co_return Error("proxy: " + proxy.error());
  browser->proxy = std::move(*proxy);

  std::error_code ec;
  std::filesystem::create_directories(profile, ec);
  if (ec) co_return Error(ec.message());
  disable_translation(profile);
  std::filesystem::remove(profile / "DevToolsActivePort", ec);

  platform::ProcessSpec spec;
  spec.program = chrome_path.string();
  spec.args = chrome_args(profile, browser->proxy->port(), shown);
  spec.env = platform::current_environment();
  auto child = platform::spawn_process(spec);
  if (!child) co_return Error("Chrome을 실행하지 못했습니다: " + child.error());
  browser->guard = std::make_shared<BotBrowser::Guard>();
  BotBrowser::Guard& guard = *browser->guard;
  // Chromium writes to its output streams; they are read so that it never
  // blocks on a full pipe.
  for (auto which : {platform::OutputStream::out, platform::OutputStream::err}) {
    std::shared_ptr<platform::OutputLines> lines = (*child)->take_output(which);
    guard.drains.push_back(base::spawn_task(ex, [lines] { return drain(lines); }));
  }
  {
    std::lock_guard lock(browser->chrome_mutex);
    browser->chrome = std::move(*child);
  }

  // DevTools is ready once the port file names a port that answers.
  const auto deadline = std::chrono::steady_clock::now() + timing.ready_limit;
  for (;;) {
    std::optional<uint16_t> port;
    {
      std::ifstream in(profile / "DevToolsActivePort", std::ios::binary);
      if (in) {
        std::stringstream text;
        text << in.rdbuf();
        port = devtools_port_from_file(text.str());
      }
    }
    if (port) {
      auto version = co_await devtools_version(*port, timing.version_limit);
      if (version) {
        browser->devtools_port = *port;
        break;
      }
    }
    std::optional<std::optional<int>> exited;
    {
      std::lock_guard lock(browser->chrome_mutex);
      exited = browser->chrome->try_wait();
    }
    if (exited) {
      co_await join_guard(guard);
      std::string status = *exited ? install::exit_status_text(static_cast<uint32_t>(**exited))
                                   : std::string("exit code: unknown");
      co_return Error("Chrome이 바로 끝났습니다 (" + status + ")");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      co_await kill_process_tree(*browser->chrome);
      co_await join_guard(guard);
      co_return Error("Chrome이 30초 안에 준비되지 않았습니다");
    }
    co_await base::sleep_for(base::system_clock(), timing.poll);
  }

  // The navigation guard attaches before anything is opened.
  auto version = co_await devtools_version(browser->devtools_port, timing.version_limit);
  auto address = websocket_address(version);
  Result<void> failed = Ok();
  if (!address) {
    failed = Error("Chrome의 CDP 주소를 읽지 못했습니다");
  } else {
    auto state = guard.state.subscribe();
    guard.task.emplace(base::spawn_task(
        ex, [g = browser->guard, where = *address] { return guard_loop(g, where); }));
    auto settled = wait_guard(state);
    auto outcome = co_await within(timing.cdp_limit, std::move(settled));
    if (!outcome || *outcome != 1) {
      failed = Error("Chrome의 탐색 제한을 켜지 못했습니다: " +
                     (outcome ? guard.error : std::string("timeout")));
    }
  }
  if (failed && shown) {
    Json request = {{"id", 1},
                    {"method", "Target.createTarget"},
                    {"params",
                     {{"url", "about:blank"},
                      {"newWindow", true},
                      {"background", true},
                      {"left", monitor->x},
                      {"top", monitor->y},
                      {"width", monitor->width},
                      {"height", monitor->height}}}};
    auto creating = cdp_call(*address, std::move(request), timing.cdp_limit);
    auto created = co_await std::move(creating);
    if (!created) {
      failed = Error("Chrome 창을 열지 못했습니다: " + created.error());
    } else {
      const uint32_t pid = bot_browser_pid(*browser);
      bool settled = false;
      for (int attempt = 0; attempt < timing.settle_attempts && !settled; ++attempt) {
        settled = settle_browser_windows(pid) > 0;
        if (!settled) co_await base::sleep_for(base::system_clock(), timing.poll);
      }
      if (!settled) failed = Error("Chrome 창을 찾지 못했습니다");
    }
  }
  if (!failed) {
    auto stopping = stop_bot_browser(browser, timing);
    co_await std::move(stopping);
    co_return Error(failed.error());
  }
  if (shown) {
    browser->watcher.start(bot_browser_pid(*browser));
  }
  log_info("bot browser ready (CDP on 127.0.0.1:" + std::to_string(browser->devtools_port) +
           (shown ? ", on the virtual monitor" : "") + ")");
  co_return browser;
}

}  // namespace halvik::pc
