// Drives the real window (GTK, WebKitGTK) under a display: the page calls the
// "admin" command and gets the core's answer (and a refusal), the close button
// starts the quit (there is no tray host under a bare display, so hiding to
// the tray is not offered), the quit emits "closing" to the page and the loop
// ends with 0.

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "admin/admin_api.hpp"
#include "admin/window_app.hpp"
#include "base/block_on.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "core/data_dir.hpp"
#include "core/logs.hpp"
#include "platform/gtk/gtk_window_host.hpp"
#include "testing/temp_dir.hpp"
#include "window_walk.hpp"

namespace halvik::admin {
namespace {

using base::Json;

// The test page: asks app_status, reports the answer, and reports "closing".
constexpr char k_page[] =
    "<!doctype html><html><head><meta charset=utf-8><title>t</title>"
    "<script src=\"test.js\"></script></head><body>test</body></html>";
constexpr char k_script[] = R"JS(
window.__halvik.listen('closing', function (e) {
  window.__halvik.invoke('report', {event: e.event, payload: e.payload});
});
window.__halvik.invoke('admin', {command: 'app_status', args: {}}).then(
  function (v) { return window.__halvik.invoke('report', {status: v}); },
  function (e) { return window.__halvik.invoke('report', {error: String(e)}); });
window.__halvik.invoke('admin', {command: 'no_such_command', args: {}}).then(
  function (v) { return window.__halvik.invoke('report', {unexpected: v}); },
  function (e) { return window.__halvik.invoke('report', {refused: String(e.message || e)}); });
)JS";

const EmbeddedFile k_assets[] = {
    {"/index.html", reinterpret_cast<const unsigned char*>(k_page), sizeof k_page - 1},
    {"/test.js", reinterpret_cast<const unsigned char*>(k_script), sizeof k_script - 1},
};

using window_walk::main_toplevel;

// Every text of the window is Korean: without an installed font that covers
// Hangul each letter is drawn as an empty box. fontconfig's language match
// for "ko" finds such fonts (scripts/setup installs fonts-noto-cjk).
TEST(Window, AnInstalledFontCoversHangul) {
  ASSERT_TRUE(FcInit());
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(":lang=ko"));
  ASSERT_NE(pattern, nullptr);
  FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, FC_CHARSET, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, pattern, fields);
  std::vector<std::string> covering;
  for (int i = 0; fonts && i < fonts->nfont; ++i) {
    FcCharSet* chars = nullptr;
    FcChar8* family = nullptr;
    if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &chars) != FcResultMatch) continue;
    // The window's own title, "Halvik 관리", must be drawable.
    if (!FcCharSetHasChar(chars, 0xAD00) || !FcCharSetHasChar(chars, 0xB9AC)) continue;
    if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch) {
      covering.emplace_back(reinterpret_cast<const char*>(family));
    }
  }
  if (fonts) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(fields);
  FcPatternDestroy(pattern);
  EXPECT_FALSE(covering.empty())
      << "no installed font covers Hangul: install fonts-noto-cjk (scripts/setup does)";
}

TEST(Window, PageCallsTheCoreCloseHidesQuitEnds) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  testing::TempDir tmp;
  ::setenv("APPDATA", (tmp / "appdata").c_str(), 1);
  ::unsetenv("HALVIK_DATA_DIR");
  auto location = tmp / "appdata" / "location.json";
  auto data = tmp / "data";
  ASSERT_TRUE(core::choose_data_dir(data, location));
  std::ofstream(core::settings_path(data)) << R"({"app":{"closeButton":"tray"}})";

  auto logger = core::new_logger(std::nullopt);
  base::Runtime runtime;  // outlives what the commands make on its executors
  auto api = new_admin_api(location, logger);
  runtime.start(2);
  WindowApp app(api, runtime.executor());
  // The stop waits until the page has answered the "closing" event, so the
  // loop does not end before the event's round trip is seen.
  std::atomic<bool> page_saw_closing{false};
  app.set_stop_routine([&]() -> boost::asio::awaitable<Result<void>> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 250 && !page_saw_closing; ++i) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return Ok();
  });

  std::mutex m;
  std::vector<Json> reports;
  platform::WindowHostOptions options;
  options.app_id = "kr.halvik.test";
  options.assets = k_assets;
  options.asset_count = 2;
  options.content_security_policy = content_security_policy();
  options.handlers = app.handlers(tmp / "webview");
  auto forward = options.handlers.invoke;
  platform::WindowHost* host_ptr = nullptr;
  bool close_checked = false;
  options.handlers.invoke = [&](const std::string& name, const std::string& args,
                                platform::InvokeReply reply) {
    if (name != "report") return forward(name, args, std::move(reply));
    auto value = base::parse_json(args);
    reply(std::string("null"));
    std::lock_guard lock(m);
    reports.push_back(value ? *value : Json("bad report"));
    if (reports.back().contains("event")) page_saw_closing = true;
    // Both answers are in: press the close button. Without a tray it quits;
    // the window stays until the stop has run.
    if (reports.size() == 2) {
      host_ptr->post([&] {
        GtkWindow* w = main_toplevel();
        ASSERT_NE(w, nullptr);
        gtk_window_close(w);
        host_ptr->post([&, w] {
          close_checked = true;
          EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w)));
          EXPECT_NE(app.quit_state(), kIdle);
        });
      });
    }
  };
  auto host = platform::make_gtk_window_host(std::move(options));
  ASSERT_TRUE(host) << host.error();
  host_ptr = host->get();
  app.attach(host_ptr);
  // Give up rather than hang when the page never answers.
  window_walk::give_up_after(host_ptr, 60);

  int code = (*host)->run();
  base::block_on(runtime.executor(), [&app] { return app.close(); });
  runtime.stop();
  EXPECT_EQ(code, 0);
  ASSERT_GE(reports.size(), 3u);
  bool saw_status = false, saw_refusal = false;
  for (const auto& r : reports) {
    if (r.contains("status")) {
      saw_status = true;
      EXPECT_EQ(r["status"]["version"], "0.1.21");
      EXPECT_EQ(r["status"]["dataDir"], data.string());
    }
    if (r.contains("refused")) {
      saw_refusal = true;
      EXPECT_EQ(r["refused"], "알 수 없는 명령: no_such_command");
    }
  }
  EXPECT_TRUE(saw_status);
  EXPECT_TRUE(saw_refusal);
  EXPECT_EQ(reports.back(), (Json{{"event", "closing"}, {"payload", nullptr}}));
  EXPECT_TRUE(close_checked);
  ::unsetenv("APPDATA");
}

}  // namespace
}  // namespace halvik::admin
