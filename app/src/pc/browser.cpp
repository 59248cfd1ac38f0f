/*
 * Starts, watches and stops the private Chromium, with the helpers and address rules around it.
 * start_bot_browser builds the parts in the order they depend on each other: the proxy whose port
 * goes on the command line, the profile, the process with its DevTools socket pair, the readers of
 * its output, the relay and, for a shown browser, a window and the WindowWatcher. stop_bot_browser
 * asks Chromium to close, kills it if it does not, and then ends the tasks that served it. The
 * process handle is shared by status queries, the relay's end callback and the stop path, which is
 * why chrome_mutex guards it.
 */
#include "pc/browser.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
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
#include "pc/devtools_relay.hpp"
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
  // The || operator cancels the side that loses and yields a variant: index 0 is the operation's
  // value, index 1 the timer.
  auto deadline = base::sleep_for(base::system_clock(), limit);
  auto race = std::move(op) || std::move(deadline);
  auto which = co_await std::move(race);
  if (which.index() == 1) co_return std::nullopt;
  std::optional<T> out(std::move(std::get<0>(which)));
  co_return out;
}

// Gives the wait a value to return, because within() stores its result in a std::optional<T>,
// which cannot hold void.
asio::awaitable<bool> wait_exit_of(platform::ChildProcess& child) {
  co_await child.wait_exit();
  co_return true;
}

// The text of one WebSocket message as the CDP reader sees it.
std::string frame_text(const net::WebSocketFrame& frame) {
  // A binary frame counts as text if it is valid UTF-8. Otherwise the empty string comes back,
  // which does not parse as JSON, so cdp_exchange skips the frame.
  if (frame.kind == net::FrameKind::text) return frame.data;
  return base::is_valid_utf8(frame.data) ? frame.data : std::string();
}

// Reads one output stream line by line until it ends. The lines are made valid UTF-8 first because
// Chromium may print any bytes.
asio::awaitable<void> drain(std::shared_ptr<platform::OutputLines> lines) {
  if (!lines) co_return;
  while (auto line = co_await lines->next_line()) {
    core::log_debug(kTag, [&] { return "chrome: " + base::to_valid_utf8(*line); });
  }
}

}  // namespace

struct BotBrowser::Outputs {
  std::vector<base::TaskHandle<void>> drains;
};

namespace {

// Returns at once for a process that has already ended; otherwise ends it together with what it
// started and waits for the exit, so that callers can go on to join the output readers.
asio::awaitable<void> kill_process_tree(platform::ChildProcess& chrome) {
  if (chrome.try_wait()) co_return;
  chrome.end_tree();
  co_await chrome.wait_exit();
}

// Each reader runs until its stream ends, so this is called after the process has ended; before
// that it would wait for as long as Chromium runs.
asio::awaitable<void> join_outputs(BotBrowser::Outputs& outputs) {
  for (auto& d : outputs.drains) co_await d.join();
  outputs.drains.clear();
}

}  // namespace

BotBrowser::BotBrowser() = default;

BotBrowser::~BotBrowser() {
  // The watcher goes first because its thread works on the windows of this process. Resetting the
  // relay only signals its task to stop, and the output readers are aborted rather than joined,
  // since a destructor cannot co_await.
  watcher.stop();
  devtools.reset();
  if (outputs) {
    for (auto& d : outputs->drains) d.abort();
  }
  {
    std::lock_guard lock(chrome_mutex);
    chrome.reset();
  }
  proxy.reset();
}

std::filesystem::path browser_profile_dir(const std::filesystem::path& data_dir) {
  return data_dir / "browser" / "profile";
}

// Builds the command line. The switches that matter for the network belong together: whatever
// Chromium sends past the proxy would also pass the proxy's address filter.
std::vector<std::string> chrome_args(const std::filesystem::path& profile, uint16_t proxy_port,
                                     bool shown) {
  std::vector<std::string> args;
  if (!shown) args.push_back("--headless=new");
  args.push_back("--user-data-dir=" + profile.string());
  // DevTools goes over a pipe to us alone (descriptors 3 and 4); other
  // programs reach it through our relay, which needs its token.
  args.push_back("--remote-debugging-pipe");
  args.push_back("--proxy-server=http://127.0.0.1:" + std::to_string(proxy_port));
  // Chromium bypasses a proxy for loopback addresses by default. This rule removes that exception,
  // so a page's request to localhost also meets the proxy's filter.
  args.push_back("--proxy-bypass-list=<-loopback>");
  // QUIC runs over UDP, which an HTTP proxy does not carry; the next switch likewise keeps WebRTC
  // from sending UDP around the proxy.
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
  // A shown browser starts without a window, because start_bot_browser opens one itself at the
  // monitor's rectangle. The other three switches keep pages running at full speed while their
  // windows are covered or in the background.
  if (shown) {
    for (const char* a :
         {"--no-startup-window", "--disable-backgrounding-occluded-windows",
          "--disable-renderer-backgrounding", "--disable-background-timer-throttling"}) {
      args.push_back(a);
    }
  } else {
    // The headless browser gets its first page here, as no Target.createTarget call follows for
    // it.
    args.push_back("about:blank");
  }
  return args;
}

// Merges one setting into the existing preferences, so the profile keeps its other settings. It
// has to run before Chromium starts, since a running Chromium holds these preferences in memory
// and writes the file itself.
void disable_translation(const std::filesystem::path& profile) {
  const auto file = profile / "Default" / "Preferences";
  Json prefs = Json::object();
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      // With exceptions turned off a broken file gives a discarded value, which is not an object,
      // so the settings then start from an empty object.
      auto parsed = Json::parse(text.str(), nullptr, false);
      if (parsed.is_object()) prefs = std::move(parsed);
    }
  }
  // A "translate" entry of another type is replaced, because indexing a number or a string by key
  // in the next step would throw.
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

// Accepts white space around the number, a trailing carriage return and one leading plus sign:
// "+9222\r\n/devtools" gives 9222, while "92a2" and an empty line give none.
std::optional<uint16_t> devtools_port_from_file(std::string_view text) {
  auto first = text.substr(0, text.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::string trimmed = base::trim_white_space(first);
  std::string_view digits = trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Five digits at most keep the sum at 99999 or below, so the 32-bit value cannot overflow and
  // the later range check sees the true number. For example, 65536 gets through here and is
  // refused there.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// A failed request, a timeout and a body that is not JSON all come back as none, so a caller
// cannot tell them apart.
asio::awaitable<std::optional<Json>> devtools_version(std::string address,
                                                      std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  net::HttpRequest request;
  request.url = address + "/json/version";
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

// Connects, sends the request and reads until the message with the same id arrives. Events and
// answers to other ids that come in between are dropped.
asio::awaitable<Result<Json>> cdp_exchange(net::WebSocket& ws, std::string address, Json request) {
  auto connecting = ws.connect(address);
  HALVIK_CO_TRY(co_await std::move(connecting));
  auto sending = ws.send_text(request.dump());
  HALVIK_CO_TRY(co_await std::move(sending));
  // The request needs an id of its own. Without one this is null, and an event, which has no id
  // either, would be taken for the answer.
  const Json id = request.contains("id") ? request["id"] : Json(nullptr);
  for (;;) {
    auto frame = co_await ws.read();
    if (!frame) co_return Error(frame.error());
    if (frame->kind == net::FrameKind::close) co_return Error("connection closed");
    auto message = Json::parse(frame_text(*frame), nullptr, false);
    if (message.is_discarded()) continue;
    Json got = message.is_object() && message.contains("id") ? message["id"] : Json(nullptr);
    if (got != id) continue;
    // The protocol puts a failure in "error" instead of "result". Its message text becomes the
    // error when it is a string; any other shape gives the plain word "error".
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

// One limit covers connecting, sending and waiting for the answer together. The socket is local to
// this call, so nothing of the connection is kept for the next one.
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

// Widens is_allowed_navigation for addresses that pages reach without a network request. The empty
// address counts as allowed, as a new page may not have one yet.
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

// The token is the first path segment, which the relay checks on each connection. Port and token
// are filled in by start_bot_browser once the relay is ready; until then the port is 0.
std::string cdp_url(const BotBrowser& browser) {
  std::string url = "http://127.0.0.1:" + std::to_string(browser.devtools_port);
  if (!browser.devtools_token.empty()) url += "/" + browser.devtools_token;
  return url;
}

// Gives 0 without a process or after a noticed exit. It does not poll: an exit is noticed by
// bot_browser_running, so between the two calls this may still give the pid of a process that has
// ended.
uint32_t bot_browser_pid(BotBrowser& browser) {
  std::lock_guard lock(browser.chrome_mutex);
  if (!browser.chrome || browser.chrome_exited) return 0;
  return static_cast<uint32_t>(browser.chrome->pid());
}

bool bot_browser_running(BotBrowser& browser) {
  std::lock_guard lock(browser.chrome_mutex);
  if (!browser.chrome || browser.chrome_exited) return false;
  // The exit is remembered, so later calls answer without asking the process again and
  // bot_browser_pid stops giving out its pid.
  if (browser.chrome->try_wait()) {
    browser.chrome_exited = true;
    return false;
  }
  return true;
}

// The variant records how the start went, not what happened since. A BrowserRunning state is
// therefore checked against the process and reported as "exited" once it has ended. A failure puts
// its error text in "note", so the reader finds the explanation in one field for all states.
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
    // The new thread blocks here until start() has stored thread_ and released the mutex.
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // The pass over the windows runs without the mutex, so stop() and running() need not wait
      // for it to get the lock.
      lock.unlock();
      if (settle_browser_windows(pid) > 0) {
        core::log_debug(kTag,
                        [] { return "a new bot browser window settled on the virtual monitor"; });
      }
      lock.lock();
      // The predicate catches a stop that was asked for during the pass: the wait then returns at
      // once, although the notification came before anyone was waiting.
      wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; });
    }
  });
}

// The thread handle is moved out under the mutex and joined without it. Joining with the mutex
// held would deadlock, because the loop locks it again after each pass. A second stop() finds no
// thread and returns.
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

// True from start() until stop() takes the thread, whether or not the watched process still lives.
bool WindowWatcher::running() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable();
}

asio::awaitable<void> stop_bot_browser(std::shared_ptr<BotBrowser> browser, BrowserOptions timing) {
  browser->watcher.stop();
  std::unique_ptr<platform::ChildProcess> chrome;
  {
    std::lock_guard lock(browser->chrome_mutex);
    // Taking the handle out first also tells the relay's end callback that this stop is wanted: it
    // finds no process and neither warns nor kills when the pipe closes.
    chrome = std::move(browser->chrome);
  }
  if (chrome) {
    // A polite close lets Chromium write its profile to disk. No answer is awaited, as the exit
    // itself is what counts; after exit_limit the whole process tree is killed.
    if (browser->devtools) browser->devtools->send("Browser.close", Json::object());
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
  // Every task that reads the browser's pipe or output ends before what it
  // uses goes.
  if (browser->devtools) co_await browser->devtools->stop();
  if (browser->outputs) co_await join_outputs(*browser->outputs);
  if (browser->proxy) co_await browser->proxy->stop();
}

namespace {

// The exit status text of a Chromium that has ended, polled every `poll`.
asio::awaitable<std::string> ended_status(BotBrowser& browser, std::chrono::milliseconds poll) {
  // Looks at the process once per round and releases chrome_mutex before sleeping, since a mutex
  // held across co_await would block the other users of the handle.
  for (;;) {
    // The outer optional says whether the process has ended, the inner one whether it left an exit
    // code. An ended process without a code gives "exit code: unknown".
    std::optional<std::optional<int>> exited;
    {
      std::lock_guard lock(browser.chrome_mutex);
      if (browser.chrome) exited = browser.chrome->try_wait();
    }
    if (exited) {
      co_return *exited ? install::exit_status_text(static_cast<uint32_t>(**exited))
                        : std::string("exit code: unknown");
    }
    co_await base::sleep_for(base::system_clock(), poll);
  }
}

// Marks each closed descriptor with -1, so that closing it again cannot hit an unrelated file that
// has been given the same number.
void close_fds(std::initializer_list<int*> fds) {
  for (int* fd : fds) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace

// Gives a browser that is ready for use or an error text. Once the process runs, each failure path
// ends it and joins its output readers before returning.
asio::awaitable<Result<std::shared_ptr<BotBrowser>>> start_bot_browser(
    std::filesystem::path chrome_path, std::filesystem::path profile,
    std::optional<MonitorRect> monitor, BrowserOptions timing) {
  auto ex = co_await asio::this_coro::executor;
  const bool shown = monitor.has_value();
  auto browser = std::make_shared<BotBrowser>();

  browser::AddressFilter allow = timing.allow;
  if (!allow) allow = &browser::is_public_address;
  // The proxy comes first because Chromium needs its port on the command line.
  auto proxy = browser::start_proxy(ex, std::move(allow));
  if (!proxy) co_return Error("proxy: " + proxy.error());
  browser->proxy = std::move(*proxy);

  std::error_code ec;
  std::filesystem::create_directories(profile, ec);
  if (ec) co_return Error(ec.message());
  disable_translation(profile);
  std::filesystem::remove(profile / "DevToolsActivePort", ec);

  // The DevTools pipe: Chromium reads commands from its descriptor 3 and
  // writes answers and events to its descriptor 4, both one end of a
  // socket pair whose other end is the relay's.
  int pair[2] = {-1, -1};
  // Both ends are close-on-exec, so other child processes do not inherit them; Chromium gets its
  // end through extra_fds.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    co_return Error("Chrome을 실행하지 못했습니다: " + std::string(std::strerror(errno)));
  }
  platform::ProcessSpec spec;
  spec.program = chrome_path.string();
  spec.args = chrome_args(profile, browser->proxy->port(), shown);
  spec.env = platform::child_environment();
  // A socket carries both directions, so the same end serves as descriptor 3 and as descriptor 4.
  spec.extra_fds = {pair[1], pair[1]};
  auto child = platform::spawn_process(spec);
  // Our copy of Chromium's end must go. While it stayed open, the relay would not see the end of
  // the stream when Chromium exits.
  close_fds({&pair[1]});
  if (!child) {
    close_fds({&pair[0]});
    co_return Error("Chrome을 실행하지 못했습니다: " + child.error());
  }
  browser->outputs = std::make_shared<BotBrowser::Outputs>();
  // Chromium writes to its output streams; they are read so that it never
  // blocks on a full pipe.
  for (auto which : {platform::OutputStream::out, platform::OutputStream::err}) {
    std::shared_ptr<platform::OutputLines> lines = (*child)->take_output(which);
    browser->outputs->drains.push_back(base::spawn_task(ex, [lines] { return drain(lines); }));
  }
  {
    std::lock_guard lock(browser->chrome_mutex);
    browser->chrome = std::move(*child);
  }
  // A relay whose pipe or guard ends leaves no browser running unguarded.
  std::weak_ptr<BotBrowser> weak = browser;
  // Holds the browser weakly: the browser owns the relay, and a strong reference in the relay's
  // callback would keep both alive in a circle.
  auto on_end = [weak] {
    auto held = weak.lock();
    if (!held) return;
    std::lock_guard lock(held->chrome_mutex);
    if (held->chrome && !held->chrome->try_wait()) {
      log_warn("the bot browser's DevTools connection ended; the browser is stopped");
      held->chrome->end_tree();
    }
  };
  // The relay owns pair[0] from here on, also when its start fails, so the failure path below does
  // not close it.
  auto relay = DevToolsRelay::start(ex, pair[0], on_end);
  if (!relay) {
    co_await kill_process_tree(*browser->chrome);
    co_await join_outputs(*browser->outputs);
    co_return Error("Chrome을 실행하지 못했습니다: " + relay.error());
  }
  browser->devtools = std::move(*relay);

  // Ready once Chromium answers on the pipe and the navigation guard has
  // attached to every page, before anything else can reach it.
  auto readying = browser->devtools->wait_ready(timing.ready_limit);
  // Watches for an early exit beside the wait for readiness. A Chromium that dies at once is then
  // reported with its exit status instead of after the full time limit.
  auto ending = ended_status(*browser, timing.poll);
  auto which = co_await (std::move(readying) || std::move(ending));
  std::optional<std::string> failed;
  if (which.index() == 1) {
    failed = "Chrome이 바로 끝났습니다 (" + std::get<1>(which) + ")";
  } else if (auto& ready = std::get<0>(which); !ready) {
    // Matches the error text that DevToolsRelay::wait_ready gives on its deadline, so the two have
    // to change together.
    if (ready.error() == "timeout") {
      failed = "Chrome이 30초 안에 준비되지 않았습니다";
    } else {
      // The pipe ended: Chromium is ending, or the guard failed.
      auto exiting = ended_status(*browser, timing.poll);
      auto status = co_await within(timing.exit_limit, std::move(exiting));
      failed = status ? "Chrome이 바로 끝났습니다 (" + *status + ")"
                      : "Chrome의 탐색 제한을 켜지 못했습니다: " + ready.error();
    }
  }
  if (failed) {
    // Killing comes first: it ends the output streams, and without that joining their readers
    // would not return.
    co_await kill_process_tree(*browser->chrome);
    co_await browser->devtools->stop();
    co_await join_outputs(*browser->outputs);
    co_return Error(*failed);
  }
  browser->devtools_port = browser->devtools->port();
  browser->devtools_token = browser->devtools->token();

  Result<void> opened = Ok();
  if (shown) {
    // Opens the first window directly on the virtual monitor, in the background so that it does
    // not take the focus.
    Json params = {{"url", "about:blank"},     {"newWindow", true}, {"background", true},
                   {"left", monitor->x},       {"top", monitor->y}, {"width", monitor->width},
                   {"height", monitor->height}};
    auto creating =
        browser->devtools->call("Target.createTarget", std::move(params), timing.cdp_limit);
    auto created = co_await std::move(creating);
    if (!created) {
      opened = Error("Chrome 창을 열지 못했습니다: " + created.error());
    } else {
      const uint32_t pid = bot_browser_pid(*browser);
      bool settled = false;
      // The window may appear a little after the call was answered. With the defaults this makes
      // 25 tries 200 ms apart, about five seconds, before giving up.
      for (int attempt = 0; attempt < timing.settle_attempts && !settled; ++attempt) {
        settled = settle_browser_windows(pid) > 0;
        if (!settled) co_await base::sleep_for(base::system_clock(), timing.poll);
      }
      if (!settled) opened = Error("Chrome 창을 찾지 못했습니다");
    }
  }
  // By now all parts are running, so the regular stop is used, with its polite close.
  if (!opened) {
    auto stopping = stop_bot_browser(browser, timing);
    co_await std::move(stopping);
    co_return Error(opened.error());
  }
  if (shown) {
    // Takes over for windows that pages open later; the first one was settled above.
    browser->watcher.start(bot_browser_pid(*browser));
  }
  log_info("bot browser ready (CDP on 127.0.0.1:" + std::to_string(browser->devtools_port) +
           (shown ? ", on the virtual monitor" : "") + ")");
  co_return browser;
}

}  // namespace halvik::pc
