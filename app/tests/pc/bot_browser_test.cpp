/*
 * Exercises the bot's Chromium from its pure helpers up to a real running process: argument lists,
 * the port and preferences files, status and navigation rules, then start, DevTools traffic, stop
 * and window settling. The live tests share a fixture whose run() blocks the test thread on a
 * coroutine. call() sends one DevTools message through it, and visit() builds on call() to
 * navigate and poll the page. Data goes out through the relay's tokened address and the filtering
 * proxy, so both are checked from the client's side. Tests that need Chromium or an X display skip
 * themselves without one.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/block_on.hpp"
#include "base/runtime.hpp"
#include "browser/proxy.hpp"
#include "loopback_upstream.hpp"
#include "net/http.hpp"
#include "pc/browser.hpp"
#include "platform/app_windows.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"
#include "x11_client.hpp"

namespace halvik::pc {
namespace {

using base::Json;
namespace fs = std::filesystem;
using halvik::testing::read_text;

TEST(BotBrowserArgs, HeadlessAndShownLists) {
  auto headless = chrome_args("/data/browser/profile", 4567, false);
  // Stops the test before the fixed indexes below could read past the end of a shorter list.
  ASSERT_GE(headless.size(), 17u);
  EXPECT_EQ(headless.front(), "--headless=new");
  EXPECT_EQ(headless[1], "--user-data-dir=/data/browser/profile");
  EXPECT_EQ(headless[2], "--remote-debugging-pipe");
  EXPECT_EQ(headless[3], "--proxy-server=http://127.0.0.1:4567");
  EXPECT_EQ(headless[4], "--proxy-bypass-list=<-loopback>");
  EXPECT_EQ(headless.back(), "about:blank");
  auto shown = chrome_args("/p", 1, true);
  EXPECT_EQ(shown.front(), "--user-data-dir=/p");
  // The shown list must end in exactly these four flags. It has no start page, so about:blank,
  // which closes the headless list, must not appear at all.
  EXPECT_EQ(std::vector<std::string>(shown.end() - 4, shown.end()),
            (std::vector<std::string>{
                "--no-startup-window", "--disable-backgrounding-occluded-windows",
                "--disable-renderer-backgrounding", "--disable-background-timer-throttling"}));
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "about:blank"), 0);
  EXPECT_EQ(browser_profile_dir("/d"), fs::path("/d/browser/profile"));
}

TEST(BotBrowserFiles, PortFileAndPreferences) {
  // An empty port means the text must be rejected.
  struct Case {
    std::string text;
    std::optional<uint16_t> port;
  };
  // Only the first line counts, with blanks around it dropped: "  9333  \r\n" gives 9333. "70000"
  // does not fit in 16 bits (at most 65535), and "\n9222" fails because its first line is empty,
  // even though a number follows.
  for (const Case& c : std::vector<Case>{{"9222\n/devtools/browser/abc\n", 9222},
                                         {"  9333  \r\n", 9333},
                                         {"+80", 80},
                                         {"", std::nullopt},
                                         {"70000\n", std::nullopt},
                                         {"port\n", std::nullopt},
                                         {"\n9222", std::nullopt}}) {
    EXPECT_EQ(devtools_port_from_file(c.text), c.port) << c.text;
  }

  halvik::testing::TempDir dir;
  const auto prefs = dir.path() / "Default" / "Preferences";
  // Neither Default nor the file in it exists yet, so this call has to create both under the
  // profile folder.
  disable_translation(dir.path());
  EXPECT_EQ(read_text(prefs), R"({"translate":{"enabled":false}})");
  {
    // The inner block closes the stream, which flushes the text to disk before disable_translation
    // reads it.
    std::ofstream out(prefs);
    out << R"({"a":{"b":1},"translate":{"enabled":true,"x":2}})";
  }
  disable_translation(dir.path());
  // Compares parsed values, so spacing and key order do not matter. Only translate.enabled may
  // change; the neighbour "x" and the unrelated "a" must survive.
  EXPECT_EQ(Json::parse(read_text(prefs)),
            Json::parse(R"({"a":{"b":1},"translate":{"enabled":false,"x":2}})"));
  {
    std::ofstream out(prefs);
    // Valid JSON whose root is an array has no place for a "translate" key, so the whole file is
    // replaced, as if it had been missing.
    out << "[1,2]";
  }
  disable_translation(dir.path());
  EXPECT_EQ(read_text(prefs), R"({"translate":{"enabled":false}})");
}

TEST(BotBrowserStatus, StatesAndNavigationRule) {
  EXPECT_EQ(browser_status_json(BrowserOff{}), (Json{{"state", "off"}, {"note", nullptr}}));
  EXPECT_EQ(browser_status_json(BrowserOff{"설치되지 않음"}),
            (Json{{"state", "off"}, {"note", "설치되지 않음"}}));
  EXPECT_EQ(browser_status_json(BrowserFailed{"proxy: x"}),
            (Json{{"state", "failed"}, {"note", "proxy: x"}}));
  // A default-constructed browser has no process. Wrapped in BrowserRunning it must therefore
  // report "exited", with the note kept, and its pid is 0.
  auto stopped = std::make_shared<BotBrowser>();
  EXPECT_EQ(browser_status_json(BrowserRunning{"n", stopped}),
            (Json{{"state", "exited"}, {"note", "n"}}));
  EXPECT_EQ(bot_browser_pid(*stopped), 0u);
  stopped->devtools_port = 9222;
  stopped->devtools_token = "0a1b";
  EXPECT_EQ(cdp_url(*stopped), "http://127.0.0.1:9222/0a1b");

  for (const char* ok : {"http://example.com/", "HTTPS://example.com", "https:x"}) {
    EXPECT_TRUE(is_allowed_navigation(ok)) << ok;
  }
  // The rule for pages also admits about:blank and data: addresses, which are not http or https.
  // The browser's own pages and local files stay refused.
  EXPECT_TRUE(is_allowed_page("about:blank"));
  EXPECT_TRUE(is_allowed_page("data:text/html,hi"));
  EXPECT_FALSE(is_allowed_page("chrome://version"));
  EXPECT_FALSE(is_allowed_page("file:///"));
  for (const char* no :
       {"file:///etc/passwd", "chrome://settings", "chrome-untrusted://x", "devtools://devtools",
        "view-source:http://a", "ftp://a", "javascript:1", "httpx://a", "", "about"}) {
    EXPECT_FALSE(is_allowed_navigation(no)) << no;
  }
}

// TCP sockets listening that belong to a process of the group `group` (the
// bot browser's tree), from /proc.
int listening_sockets_of_group(pid_t group) {
  // Keyed by inode, so a socket that several processes of the group hold open is still counted
  // once.
  std::set<std::string> inodes;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders in /proc have purely numeric names; entries such as "net" or "self" are
    // skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto st = platform::process_status(std::atoi(name.c_str()));
    // A process may end between the listing and this lookup, which leaves no status; it is passed
    // over like one of another group.
    if (!st || st->group != group) continue;
    std::error_code ec;
    // With the error code, a descriptor folder that cannot be opened yields no entries instead of
    // throwing. A link that cannot be read gives an empty target, which fails the prefix test
    // below.
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", ec)) {
      auto target = fs::read_symlink(fd.path(), ec).string();
      // Cuts the inode out of the link text: "socket:[12345]" has 14 characters, so 5 are taken
      // from position 8, giving "12345".
      if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  int count = 0;
  // IPv6 sockets are listed in a table of their own, so both must be read to find every TCP
  // listener.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      // The kernel joins the two queue sizes with a colon, and likewise the timer and its expiry,
      // so each pair reads as one word and the inode is the tenth.
      fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      // State 0A, hexadecimal for 10, is LISTEN; connected sockets are not counted.
      if (st == "0A" && inodes.contains(inode)) ++count;
    }
  }
  return count;
}

// Runs a coroutine of the test on the runtime and waits for it.
class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns at once and keeps the test body from running, so the runtime is not
    // started either.
    if (!fs::exists(kChromium)) GTEST_SKIP() << "no chromium";
    runtime_.start(2);
  }
  template <class F>
  auto run(F make) {
    // The test thread waits here until the coroutine is done, which is why callers may pass
    // lambdas that capture their locals by reference.
    return base::block_on(runtime_.executor(), std::move(make));
  }
  // The first page target's WebSocket address.
  std::string page_address(const std::string& cdp) {
    // A failed request and a list without a page entry both give an empty string, so callers must
    // check for it before using the address.
    return run([cdp]() -> boost::asio::awaitable<std::string> {
      auto ex = co_await boost::asio::this_coro::executor;
      net::HttpRequest r;
      r.url = cdp + "/json/list";
      auto asking = net::http_request(ex, r, net::HttpOptions{});
      auto answer = co_await std::move(asking);
      if (!answer) co_return std::string();
      for (const auto& t : Json::parse(answer->body, nullptr, false)) {
        if (t.value("type", "") == "page") co_return t.value("webSocketDebuggerUrl", "");
      }
      co_return std::string();
    });
  }
  Result<Json> call(const std::string& address, Json request) {
    return run([&]() { return cdp_call(address, request, std::chrono::seconds(10)); });
  }
  // Navigates and reads the page's text once it has loaded.
  std::string visit(const std::string& page, const std::string& url, std::string* error_text) {
    auto nav = call(page, {{"id", 5}, {"method", "Page.navigate"}, {"params", {{"url", url}}}});
    // When the call itself fails, its error is handed out and the text stays empty. A navigation
    // that Chromium refuses is different: the call succeeds and carries errorText, and the polling
    // below still runs.
    if (!nav) {
      *error_text = nav.error();
      return {};
    }
    *error_text = nav->value("errorText", "");
    std::string text;
    // Up to 300 tries with 100 ms between them, so about 30 seconds plus the time of the calls.
    // After that the last text read is returned, loaded or not.
    for (int i = 0; i < 300; ++i) {
      auto r = call(page, {{"id", 6},
                           {"method", "Runtime.evaluate"},
                           {"params",
                            {{"expression",
                              "document.readyState + '|' + location.href + '|' + "
                              "(document.body ? document.body.innerText : '')"},
                             {"returnByValue", true}}}});
      // A failed call keeps the text of the previous try and simply leads to another one.
      if (r) text = (*r)["result"].value("value", "");
      if (text.starts_with("complete|")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return text;
  }

  static constexpr const char* kChromium = "/usr/bin/chromium";
  base::Runtime runtime_{2};
  halvik::testing::TempDir dir_;
};

TEST_F(ChromiumTest, HeadlessBehindTheProxyAndStoppedByBrowserClose) {
  // Content-Length must match the body: 42 characters of markup and text plus the closing CRLF
  // make 44. Change both together.
  pc::testing::Upstream page(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 44\r\n\r\n"
      "<html><body>halvik test page</body></html>\r\n");
  BrowserOptions options;
  // This test's filter: only the loopback server's own address.
  options.allow = [](const browser::IpAddress& a) {
    return a == *browser::IpAddress::parse("127.0.0.1");
  };
  const auto profile = dir_.path() / "browser" / "profile";
  // The folder has to exist before the stale port file can be written into it, since opening a
  // stream does not create folders.
  fs::create_directories(profile);
  { std::ofstream(profile / "DevToolsActivePort") << "1\n"; }  // left by an earlier run
  auto started = run([&] { return start_bot_browser(kChromium, profile, std::nullopt, options); });
  ASSERT_TRUE(started) << started.error();
  auto browser = *started;
  // The port 1 from the stale file must not be taken for this run's port.
  EXPECT_NE(browser->devtools_port, 1);
  EXPECT_TRUE(bot_browser_running(*browser));
  // Kept in a local because bot_browser_pid gives 0 after the stop, while the check at the end
  // still needs the old number.
  const uint32_t pid = bot_browser_pid(*browser);
  ASSERT_NE(pid, 0u);

  const std::string cdp = cdp_url(*browser);
  auto version = run([&] { return devtools_version(cdp); });
  ASSERT_TRUE(version);
  ASSERT_TRUE((*version)["webSocketDebuggerUrl"].is_string());
  // The WebSocket address carries the token too.
  EXPECT_TRUE((*version)["webSocketDebuggerUrl"].get<std::string>().starts_with(
      "ws://127.0.0.1:" + std::to_string(browser->devtools_port) + "/" + browser->devtools_token +
      "/devtools/browser"));
  EXPECT_EQ(Json::parse(read_text(profile / "Default" / "Preferences"))["translate"]["enabled"],
            false);

  // The browser itself listens nowhere: another local user finds no port
  // of it, only the relay, which wants the token.
  EXPECT_EQ(listening_sockets_of_group(static_cast<pid_t>(pid)), 0);
  const std::string browser_ws = (*version)["webSocketDebuggerUrl"];
  // One method would attach a local file to a page, the other would choose where downloads are
  // written. Both must come back as errors that name the method.
  for (auto [method, params] : std::vector<std::pair<std::string, Json>>{
           {"DOM.setFileInputFiles", {{"files", {"/etc/hostname"}}, {"nodeId", 1}}},
           {"Browser.setDownloadBehavior",
            {{"behavior", "allow"}, {"downloadPath", dir_.path().string()}}}}) {
    auto refused = call(browser_ws, {{"id", 3}, {"method", method}, {"params", params}});
    ASSERT_FALSE(refused) << method;
    EXPECT_EQ(refused.error(), "not allowed: " + method);
  }
  // A harmless method on the same address still works, so the refusals above depend on the method
  // and not on the connection.
  auto evaluated = call(browser_ws, {{"id", 4}, {"method", "Browser.getVersion"}});
  ASSERT_TRUE(evaluated) << evaluated.error();
  EXPECT_TRUE((*evaluated)["product"].is_string());

  std::string page_ws = page_address(cdp);
  ASSERT_FALSE(page_ws.empty());
  std::string error;
  const std::string port = std::to_string(page.port());
  std::string text = visit(page_ws, "http://127.0.0.1:" + port + "/hello", &error);
  EXPECT_NE(text.find("halvik test page"), std::string::npos) << text << " " << error;
  EXPECT_NE(page.received().find("GET /hello HTTP/1.1\r\n"), std::string::npos);

  // A private address the filter does not allow: the proxy answers 403.
  text = visit(page_ws, "http://127.0.0.2:" + port + "/private", &error);
  EXPECT_EQ(text.find("halvik test page"), std::string::npos) << text;
  // The missing page text alone could come from a failed load; the server's own record shows that
  // the request never arrived.
  EXPECT_EQ(page.received().find("/private"), std::string::npos);

  // Pages the proxy never sees are refused by the navigation guard.
  { std::ofstream(dir_.path() / "secret.txt") << "top secret words"; }
  // A local file's request is failed before anything is read.
  text = visit(page_ws, "file://" + (dir_.path() / "secret.txt").string(), &error);
  EXPECT_EQ(text.find("top secret words"), std::string::npos) << text;
  EXPECT_EQ(error, "net::ERR_ACCESS_DENIED");
  // The browser's own pages have no request to fail: the page is sent back
  // to a blank one.
  for (std::string url :
       {std::string("chrome://version"), "view-source:http://127.0.0.1:" + port + "/"}) {
    // The returned text is ignored, because the page may still be on its way back to the blank
    // one. The loop below polls the address until it gets there.
    visit(page_ws, url, &error);
    bool blank = false;
    for (int i = 0; i < 300 && !blank; ++i) {
      auto r =
          call(page_ws, {{"id", 7},
                         {"method", "Runtime.evaluate"},
                         {"params", {{"expression", "location.href"}, {"returnByValue", true}}}});
      // A failed call counts as not blank yet, so the loop tries again.
      blank = r && (*r)["result"].value("value", "") == "about:blank";
      if (!blank) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(blank) << url;
  }

  run([&] { return stop_bot_browser(browser); });
  EXPECT_EQ(bot_browser_pid(*browser), 0u);
  EXPECT_FALSE(bot_browser_running(*browser));
  // Signal 0 delivers nothing and only asks whether the process exists. An unreaped child would
  // still answer, so a failure here also shows that it was waited for.
  EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0);  // gone and reaped
  // A second stop finds nothing to stop.
  run([&] { return stop_bot_browser(browser); });
}

TEST_F(ChromiumTest, FailedStartsAndTheirTexts) {
  // A program that ends at once with code 3.
  const auto fake = dir_.path() / "fake-chrome";
  {
    std::ofstream out(fake);
    out << "#!/bin/sh\nexit 3\n";
  }
  // A script needs the execute bit to be started. The stream above is already closed, as Linux
  // refuses to execute a file that is still open for writing.
  fs::permissions(fake, fs::perms::owner_all);
  auto ended = run([&] { return start_bot_browser(fake, dir_.path() / "p", std::nullopt); });
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "Chrome이 바로 끝났습니다 (exit code: 3)");

  // What Chromium is handed: the DevTools pipe as descriptors 3 and 4, and
  // none of the application's secrets.
  const auto seen = dir_.path() / "seen";
  // Writes its environment and the result of the descriptor check into the "seen" folder, then
  // exits with 4, so its error text differs from the first script's.
  const auto telling = dir_.path() / "telling-chrome";
  {
    std::ofstream out(telling);
    out << "#!/bin/sh\nenv > '" << (seen / "env").string() << "'\n"
        << "[ -e /proc/self/fd/3 ] && [ -e /proc/self/fd/4 ] && echo yes > '"
        << (seen / "pipe").string() << "'\nexit 4\n";
  }
  // The script's redirections create files but not folders, so this must come before the start.
  fs::create_directories(seen);
  fs::permissions(telling, fs::perms::owner_all);
  ::setenv("HALVIK_DISCORD_TOKEN", "bot-token-of-the-app", 1);
  // The variable is set only around this start and removed before the assertions, since a failed
  // ASSERT returns early and would leave it set for later tests.
  auto told = run([&] { return start_bot_browser(telling, dir_.path() / "p", std::nullopt); });
  ::unsetenv("HALVIK_DISCORD_TOKEN");
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error(), "Chrome이 바로 끝났습니다 (exit code: 4)");
  EXPECT_EQ(read_text(seen / "pipe"), "yes\n");
  const std::string env = read_text(seen / "env");
  // PATH must be present: this shows that the environment was really recorded and not emptied,
  // which gives the token's absence below its meaning.
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_EQ(env.find("HALVIK_DISCORD_TOKEN"), std::string::npos);

  auto missing =
      run([&] { return start_bot_browser(dir_.path() / "none", dir_.path() / "p", std::nullopt); });
  ASSERT_FALSE(missing);
  // Only the fixed beginning is compared, and the full text is printed on a mismatch.
  EXPECT_TRUE(missing.error().starts_with("Chrome을 실행하지 못했습니다: ")) << missing.error();

  // A program that never writes the port file: killed after the limit.
  const auto sleeper = dir_.path() / "sleepy-chrome";
  {
    std::ofstream out(sleeper);
    out << "#!/bin/sh\nsleep 30\n";
  }
  fs::permissions(sleeper, fs::perms::owner_all);
  BrowserOptions quick;
  // Well below the script's 30-second sleep, so the limit is what ends the wait, and the test
  // stays short.
  quick.ready_limit = std::chrono::milliseconds(600);
  auto slow =
      run([&] { return start_bot_browser(sleeper, dir_.path() / "p", std::nullopt, quick); });
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "Chrome이 30초 안에 준비되지 않았습니다");

  // The profile folder cannot be made under a file.
  auto blocked = run([&] { return start_bot_browser(kChromium, fake / "profile", std::nullopt); });
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().empty());
}

TEST_F(ChromiumTest, ShownWindowSettlesOnTheMonitor) {
  if (!testing::have_display()) GTEST_SKIP() << "no X display";
  // Passing a monitor instead of nullopt asks for a shown window, which is also what sets the
  // watcher going.
  MonitorRect monitor{0, 0, 800, 600};
  auto started = run([&] { return start_bot_browser(kChromium, dir_.path() / "shown", monitor); });
  ASSERT_TRUE(started) << started.error();
  auto browser = *started;
  EXPECT_TRUE(browser->watcher.running());
  // Every bot window is settled now: another pass finds nothing new.
  EXPECT_EQ(settle_browser_windows(bot_browser_pid(*browser)), 0);
  run([&] { return stop_bot_browser(browser); });
  EXPECT_FALSE(browser->watcher.running());
}

// The watcher of a shown browser is a thread of its own that its owner stops
// and joins (a destroyed browser leaves no thread behind), and that can be
// started again.
TEST(BrowserWindows, WatcherStopsJoinsAndStartsAgain) {
  WindowWatcher watcher;
  EXPECT_FALSE(watcher.running());
  watcher.stop();  // stopping what never ran is harmless
  // The second round shows that a stopped watcher can be started again. One stop is enough after
  // the doubled start.
  for (int round = 0; round < 2; ++round) {
    watcher.start(0x7ffffff0);  // a process with no windows
    watcher.start(0x7ffffff0);  // a second start while it runs changes nothing
    EXPECT_TRUE(watcher.running());
    watcher.stop();
    EXPECT_FALSE(watcher.running());
  }
  watcher.start(0x7ffffff0);  // the destructor ends this one
}

TEST(BrowserWindows, SettlingTouchesOnlyTheProcessWindowsOfItsClass) {
  if (!testing::have_display()) GTEST_SKIP() << "no X display";
  using testing::client_path;
  using testing::X11Client;
  // Placed at 700,500 with a size of 300x200, so it reaches to 1000,700 and does not fill the
  // monitor. The title is how the loop at the end finds it.
  X11Client chrome_like(client_path(),
                        {"--title", "bot page", "--chrome-class", "--geometry", "300x200+700+500"});
  // Has the matching class but belongs to another window, so settling must pass over it; the next
  // client is passed over for its class instead.
  X11Client owned(client_path(), {"--title", "bot popup", "--chrome-class", "--transient"});
  X11Client other(client_path(), {"--title", "other class"});
  ASSERT_NE(chrome_like.window(), 0u);
  EXPECT_EQ(platform::settle_process_windows(static_cast<uint32_t>(owned.pid()), "Chromium"), 0);
  EXPECT_EQ(platform::settle_process_windows(static_cast<uint32_t>(other.pid()), "Chromium"), 0);
  // The result is the number of windows newly settled: 1 on the first pass, then 0, because the
  // same window is already done.
  EXPECT_EQ(settle_browser_windows(static_cast<uint32_t>(chrome_like.pid())), 1);
  EXPECT_EQ(settle_browser_windows(static_cast<uint32_t>(chrome_like.pid())), 0);
  // Pid 0 is what bot_browser_pid gives for a stopped browser; it must match no window.
  EXPECT_EQ(settle_browser_windows(0), 0);
  // Fitted to the monitor it is nearest to.
  auto desktop = platform::system_desktop_capture();
  auto monitor = desktop->list_monitors().front();
  for (const auto& w : desktop->list_windows()) {
    if (w.title != "bot page") continue;
    EXPECT_EQ(w.rect, monitor.rect);
    EXPECT_TRUE(w.tool_or_owned);  // marked as a tool window
  }
}

}  // namespace
}  // namespace halvik::pc
