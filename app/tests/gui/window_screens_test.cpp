// The real window's web view (WebKitGTK) showing the screens a person uses,
// with the system's locale set to C: the chat-channel editor's switches keep
// their labels on one line, the 앱 screen's close-button field and its
// choice read as one line and say that closing quits (no tray here), and a
// date field reads in the Korean order. The screens are photographed for a
// person to look at (ui-screenshots/window-*.png beside the build's bin
// folder).

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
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
using window_walk::ScopedEnv;
using window_walk::Step;
using window_walk::Walk;

std::string open_screen(const std::string& id) {
  return "(() => { const b = document.querySelector('#nav button[data-screen=\"" + id +
         "\"]'); if (!b) return null; b.click(); return 'clicked'; })()";
}

// The boxes of the labels under `selector`, with the page's line height, as
// {"line": px, "boxes": [{"text", "height", "width"}]}; null until there is one.
std::string label_boxes(const std::string& selector) {
  return "(() => { const els = [...document.querySelectorAll('" + selector +
         "')]; if (!els.length) return null;"
         " const line = parseFloat(getComputedStyle(els[0]).lineHeight);"
         " return JSON.stringify({line, boxes: els.map((e) => { const r = "
         "e.getBoundingClientRect(); return {text: e.textContent, height: r.height, width: "
         "r.width}; })}); })()";
}

void expect_one_line(const std::string& answer, const std::string& where) {
  auto parsed = base::parse_json(answer);
  ASSERT_TRUE(parsed) << answer;
  const double line = (*parsed)["line"].get<double>();
  ASSERT_GT(line, 0) << where;
  for (const Json& box : (*parsed)["boxes"]) {
    EXPECT_LT(box["height"].get<double>(), line * 1.5)
        << where << ": \"" << box["text"].get<std::string>() << "\" wraps";
    EXPECT_GT(box["width"].get<double>(), 0) << where;
  }
}

TEST(WindowScreens, ChatChannelsAppScreenAndDatesUnderTheCLocale) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  testing::TempDir tmp;
  // The web process starts with this environment: a system without Korean.
  ScopedEnv lang("LANG", "C");
  ScopedEnv all("LC_ALL", "C");
  ScopedEnv language("LANGUAGE", "C");
  ScopedEnv appdata("APPDATA", (tmp / "appdata").c_str());
  ::unsetenv("HALVIK_DATA_DIR");
  auto location = tmp / "appdata" / "location.json";
  auto data = tmp / "data";
  ASSERT_TRUE(core::choose_data_dir(data, location));
  std::ofstream(data / "config" / "setup.json") << R"({"done":true,"step":6})";
  std::ofstream(data / "config" / "settings.json")
      << R"({"chatChannels":[{"id":"555555555555555551","name":"일반",)"
      << R"("description":"아무 이야기나 하는 곳"}]})";

  base::Runtime runtime;
  auto logger = core::new_logger(std::nullopt);
  auto api = new_admin_api(location, logger);
  runtime.start(2);
  WindowApp app(api, runtime.executor());

  auto host = window_walk::open_page_window(app, tmp / "webview");
  ASSERT_TRUE(host) << host.error();

  std::string date_value;
  std::vector<Step> steps = {
      // The main layout is up.
      {"document.querySelector('#layout:not([hidden]) .badge[data-state]') ? 'up' : null",
       [](const std::string&) {}, "dashboard-c-locale"},
      {open_screen("chat"), [](const std::string&) {}, ""},
      {label_boxes("[data-row=chatChannel] .switch span"),
       [](const std::string& a) { expect_one_line(a, "chat-channel switches"); }, "chat"},
      {"(() => { const i = [...document.querySelectorAll('[data-row=chatChannel] .switch "
       "input')]; return i.length ? JSON.stringify(i.map((e) => "
       "Math.round(e.getBoundingClientRect().width))) : null; })()",
       [](const std::string& a) {
         auto widths = base::parse_json(a);
         ASSERT_TRUE(widths && widths->size() == 7) << a;
         for (const Json& w : *widths) EXPECT_EQ(w, 36) << a;
       },
       ""},
      {open_screen("app"), [](const std::string&) {}, ""},
      {label_boxes(".field[data-path=\"app.closeButton\"] label.name"),
       [](const std::string& a) { expect_one_line(a, "the close-button field"); }, ""},
      {"(() => { const o = document.querySelector('.field[data-path=\"app.closeButton\"] "
       "option[value=tray]'); return o ? JSON.stringify({option: o.textContent, hint: "
       "document.body.textContent.includes('트레이로 최소화하면 창만 숨고')}) : null; })()",
       [](const std::string& a) {
         auto shown = base::parse_json(a);
         ASSERT_TRUE(shown) << a;
         // This window has no tray (no panel hosts one under the test's display).
         EXPECT_EQ((*shown)["option"],
                   "트레이로 최소화 (트레이 아이콘이 없어 창을 닫으면 종료됩니다)");
         EXPECT_EQ((*shown)["hint"], false);
       },
       "app"},
      {open_screen("logs"), [](const std::string&) {}, ""},
      {"(() => { const d = document.querySelector('[data-date=from]'); return d ? d.value : "
       "null; })()",
       [&date_value](const std::string& a) { date_value = a; }, "logs"},
  };
  Walk walk(host->get(), std::move(steps),
            std::filesystem::path(HALVIK_BIN_DIR).parent_path() / "ui-screenshots");
  walk.begin();
  window_walk::give_up_after(host->get(), 90);

  int code = (*host)->run();
  base::block_on(runtime.executor(), [&app] { return app.close(); });
  runtime.stop();
  EXPECT_EQ(code, 0) << "the walk ended after " << walk.done() << " steps";
  EXPECT_TRUE(std::regex_match(date_value, std::regex(R"(\d{4}\. \d\d\. \d\d\.)"))) << date_value;
}

}  // namespace
}  // namespace halvik::admin
