// The first run in the real window (WebKitGTK): a fresh home folder, the
// application's own install task and components fetching this system's
// forms from a loopback release host of ours (uv's Linux archive whose `uv`
// is the installer's stand-in tool, the engine's shell install script that
// lays out the fake engine, and the ".sha256" digest beside each), the fake
// Discord behind the bot and server steps, and the wizard walked through
// every step to "시작" and the dashboard. The dashboard is photographed
// (ui-screenshots/window-first-run-dashboard.png beside the build's bin
// folder) and compared with the browser suite's photograph of the same
// screen (first-run-dashboard.png in the same folder).

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <discord_client/fake_discord.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin_api.hpp"
#include "admin/application.hpp"
#include "admin/window_app.hpp"
#include "base/block_on.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "core/logs.hpp"
#include "install/download.hpp"
#include "install/peer_server.hpp"
#include "install/tar_gz.hpp"
#include "platform/gtk/gtk_window_host.hpp"
#include "testing/temp_dir.hpp"
#include "window_walk.hpp"

namespace halvik::admin {
namespace {

namespace fs = std::filesystem;
using base::Json;
using discord_client::fake::FakeDiscord;
using discord_client::fake::RestReply;
using window_walk::ScopedEnv;
using window_walk::Step;
using window_walk::Walk;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

void post_digest(const fs::path& file) {
  write_all(file.string() + ".sha256",
            *install::sha256_file(file) + "  " + file.filename().string() + "\n");
}

// The release host's folder, laid out as the releases are.
void lay_out_releases(const fs::path& root) {
  const std::string bin = HALVIK_BIN_DIR;
  const fs::path uv =
      root / "astral-sh/uv/releases/download/0.11.20/uv-x86_64-unknown-linux-gnu.tar.gz";
  install::testing::make_tar_gz(
      uv, {{"uv-x86_64-unknown-linux-gnu/", "", 0755, '5'},
           {"uv-x86_64-unknown-linux-gnu/uv", read_all(bin + "/fake_runtime_tool"), 0755}});
  post_digest(uv);
  const fs::path script = root / "orvane-ai/orvane/releases/download/v1.0.0/install.sh";
  write_all(script,
            "set -e\nbin=\"$ORVANE_DATA_DIR/terminal/current/bin\"\nmkdir -p \"$bin\"\ncp '" + bin +
                "/fake_engine' \"$bin/orvane\"\n");
  post_digest(script);
}

RestReply ok(nlohmann::json body) {
  RestReply reply;
  reply.body = std::move(body);
  return reply;
}

// The bot behind a token and its two servers, as the browser suite's fake
// Discord answers them.
void answer_as_the_bot(FakeDiscord& discord) {
  discord.set_rest_reply("GET", "/users/@me",
                         ok({{"id", "111111111111111111"},
                             {"username", "halvik-bot"},
                             {"discriminator", "0"},
                             {"bot", true}}));
  discord.set_rest_reply(
      "GET", "/oauth2/applications/@me",
      ok({{"id", "222222222222222222"}, {"name", "Halvik"}, {"flags", 1 << 19}}));
  discord.set_rest_reply(
      "GET", "/users/@me/guilds",
      ok(nlohmann::json::array({{{"id", "333333333333333333"}, {"name", "우리 서버"}},
                                {{"id", "444444444444444444"}, {"name", "연습 서버"}}})));
  discord.set_rest_reply(
      "GET", "/guilds/333333333333333333/channels",
      ok(nlohmann::json::array(
          {{{"id", "555555555555555551"}, {"name", "일반"}, {"type", 0}, {"position", 0}},
           {{"id", "555555555555555552"}, {"name", "수다방"}, {"type", 2}, {"position", 1}}})));
}

// Scripts of the walk. `when` is an expression that is truthy once the page
// is ready for `then`, a statement list; the script answers null until then.
std::string once(const std::string& when, const std::string& then) {
  return "(() => { if (!(" + when + ")) return null; " + then + " return 'done'; })()";
}
std::string q(const std::string& selector) { return "document.querySelector('" + selector + "')"; }
// Clicks the button under `scope` whose text is `text`.
std::string click_text(const std::string& scope, const std::string& text) {
  return "[...document.querySelectorAll('" + scope +
         " button')].find((b) => "
         "b.textContent.trim() === '" +
         text + "' && !b.disabled).click();";
}
std::string has_text(const std::string& scope, const std::string& text) {
  return "[...document.querySelectorAll('" + scope +
         " button')].some((b) => "
         "b.textContent.trim() === '" +
         text + "' && !b.disabled)";
}
// Types into a field as a person does: the value, then its input event.
std::string fill(const std::string& selector, const std::string& value) {
  return "{ const f = " + q(selector) + "; f.value = '" + value +
         "'; f.dispatchEvent(new Event('input', {bubbles: true})); "
         "f.dispatchEvent(new Event('change', {bubbles: true})); }";
}

// The mean brightness (0..255) of each cell of a kGrid x kGrid grid laid over
// the image; nothing when the file does not load.
constexpr int kGrid = 12;
std::optional<std::vector<double>> cell_brightness(const fs::path& file, int* width, int* height) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(file.c_str(), &error);
  if (!image) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  *width = gdk_pixbuf_get_width(image);
  *height = gdk_pixbuf_get_height(image);
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  std::vector<double> sum(kGrid * kGrid, 0), count(kGrid * kGrid, 0);
  for (int y = 0; y < *height; ++y) {
    for (int x = 0; x < *width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      const int cell = (y * kGrid / *height) * kGrid + x * kGrid / *width;
      sum[cell] += 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
      count[cell] += 1;
    }
  }
  g_object_unref(image);
  for (size_t i = 0; i < sum.size(); ++i) sum[i] /= std::max(1.0, count[i]);
  return sum;
}

TEST(WindowFirstRun, WizardFromAFreshHomeToTheDashboardLooksAsInTheBrowser) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  testing::TempDir tmp;
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  ScopedEnv home_env("HOME", home.c_str());
  ScopedEnv appdata("APPDATA", (tmp / "appdata").c_str());
  ::unsetenv("HALVIK_DATA_DIR");
  ::unsetenv("FAKE_TOOL_LOG");
  lay_out_releases(tmp / "release");
  install::testing::DownloadServer releases(tmp / "release");
  ScopedEnv source("HALVIK_INSTALL_SOURCE", (releases.base() + "/files").c_str());
  FakeDiscord discord;
  answer_as_the_bot(discord);

  base::Runtime runtime;
  auto logger = core::new_logger(std::nullopt);
  AdminDependencies dependencies;
  dependencies.discord_api_base = discord.rest_url();
  dependencies.discord_gateway_url = discord.gateway_url();
  dependencies.services = real_services_factory(runtime.context(), dependencies);
  auto api = new_admin_api(tmp / "appdata" / "location.json", logger, std::move(dependencies));
  runtime.start(2);
  WindowApp app(api, runtime.executor());

  auto host = window_walk::open_page_window(app, tmp / "webview");
  ASSERT_TRUE(host) << host.error();

  const std::string folder = (home / "HalvikBot").string();
  std::string suggested, badges, state, state_after;
  const std::string dashboard_state =
      "(() => { const b = " + q("#layout:not([hidden]) [data-screen=\"dashboard\"] .badge") +
      "; if (!b || document.fonts.status !== 'loaded') return null; return "
      "b.textContent.trim() + (document.body.textContent.includes('대화 모델 준비 중') ? "
      "' notice' : ''); })()";
  const auto nothing = [](const std::string&) {};
  std::vector<Step> steps = {
      // 0: the folder, suggested in the fresh home folder.
      {"(() => { const f = " + q("[data-step=\"0\"] [data-field=path]") +
           "; return f && f.value ? f.value : null; })()",
       [&suggested](const std::string& a) { suggested = a; }, ""},
      {once("true", click_text("[data-step=\"0\"]", "이 폴더 사용")), nothing, ""},
      // 1: the PC check.
      {once(q("[data-step=\"1\"] .nav-row button.primary:not([disabled])"),
            q("[data-step=\"1\"] .nav-row button.primary") + ".click();"),
       nothing, ""},
      // 2: the install; the browser row is the system's chromium, done at once.
      {once(has_text("[data-step=\"2\"]", "설치 시작"),
            click_text("[data-step=\"2\"]", "설치 시작")),
       nothing, ""},
      {"(() => " + q("[data-step=\"2\"] .nav-row button.primary:not([disabled])") +
           " ? JSON.stringify([...document.querySelectorAll('[data-step=\"2\"] .install-row "
           ".badge')].map((b) => b.textContent.trim())) : null)()",
       [&badges](const std::string& a) { badges = a; }, ""},
      {once("true", q("[data-step=\"2\"] .nav-row button.primary") + ".click();"), nothing, ""},
      // 3 to 6: the bot, the server, the wake words, the start.
      {once(q("[data-step=\"3\"] [data-field=token]"),
            fill("[data-step=\"3\"] [data-field=token]", "good-token") +
                click_text("[data-step=\"3\"]", "연결 확인")),
       nothing, ""},
      {once(q("[data-answer=token] dl") + " && " + has_text("[data-step=\"3\"]", "다음"),
            click_text("[data-step=\"3\"]", "다음")),
       nothing, ""},
      {once(q("[data-step=\"4\"] [data-field=guild] option[value=\"333333333333333333\"]"),
            fill("[data-step=\"4\"] [data-field=guild]", "333333333333333333")),
       nothing, ""},
      {once(has_text("[data-step=\"4\"]", "다음"), click_text("[data-step=\"4\"]", "다음")),
       nothing, ""},
      {once(q("[data-step=\"5\"] [data-field=wakeWords]"),
            fill("[data-step=\"5\"] [data-field=wakeWords]", "할비크")),
       nothing, ""},
      {once(has_text("[data-step=\"5\"]", "다음"), click_text("[data-step=\"5\"]", "다음")),
       nothing, ""},
      {once(q("[data-step=\"6\"] button.primary:not([disabled])"),
            q("[data-step=\"6\"] button.primary") + ".click();"),
       nothing, ""},
      // The dashboard, once its fonts are drawn and it shows the start that
      // "시작" asked for, with the run's state before and after the photograph.
      {"(() => { const s = " + dashboard_state +
           "; return s && !s.startsWith('꺼짐') ? s : null; })()",
       [&state](const std::string& a) { state = a; }, "first-run-dashboard"},
      {dashboard_state, [&state_after](const std::string& a) { state_after = a; }, ""},
  };
  const fs::path shots = fs::path(HALVIK_BIN_DIR).parent_path() / "ui-screenshots";
  fs::remove(shots / "window-first-run-dashboard.png");
  Walk walk(host->get(), std::move(steps), shots);
  walk.begin();
  // Each step waits for what it needs.
  window_walk::give_up_after(host->get(), 240);

  int code = (*host)->run();
  (void)base::block_on(runtime.executor(), [api] { return api->stop_everything(); });
  base::block_on(runtime.executor(), [&app] { return app.close(); });
  base::block_on(runtime.executor(), [api] { return api->close(); });
  runtime.stop();
  ASSERT_EQ(code, 0) << "the walk ended after " << walk.done() << " steps";
  EXPECT_EQ(suggested, folder);
  EXPECT_TRUE(fs::exists(fs::path(folder) / "config"));
  EXPECT_EQ(badges, Json(std::vector<std::string>(8, "완료")).dump()) << badges;
  EXPECT_TRUE(fs::exists(fs::path(folder) / "runtime" / "uv" / "uv"));

  // The comparison with the browser's photograph of the same screen. The two
  // engines draw fonts differently (hinting, antialiasing, a pixel more or
  // less per line), so no pixel is compared: both photographs must be of the
  // same size, and over a 12 x 12 grid (cells of 100 x 68 pixels at
  // 1200 x 820) each cell's mean brightness must be close. Text drawn a
  // little differently moves a cell's mean by a level or two (the same
  // screen differs by 0.4 on the whole and 2.6 at most here); a card missing
  // or moved, the navigation column gone or the wizard still showing turns
  // whole cells from the page's background to a card's or a text block's,
  // a dozen levels and more.
  int ww = 0, wh = 0, bw = 0, bh = 0;
  auto window = cell_brightness(shots / "window-first-run-dashboard.png", &ww, &wh);
  ASSERT_TRUE(window) << "no photograph of the window";
  auto browser = cell_brightness(shots / "first-run-dashboard.png", &bw, &bh);
  if (!browser) {
    GTEST_SKIP() << "the browser suite's photograph is not there yet (ctest -R ui_first_run)";
  }
  EXPECT_EQ(ww, bw);
  EXPECT_EQ(wh, bh);
  // The browser's photograph shows the run starting with the model notice,
  // as it is right after "시작". Where this run's state was another one or
  // changed while the photograph was taken (a start that ends early on a
  // busy machine: the header's button changes and the cards move up without
  // the notice), only the navigation column, the two left cells of each row,
  // is compared.
  const bool same_state = state == "켜는 중 notice" && state_after == state;
  if (!same_state) {
    std::cout << "the dashboard shows \"" << state << "\", then \"" << state_after
              << "\": the column only\n";
  }
  double total = 0, worst = 0;
  int worst_cell = 0, compared = 0;
  for (int i = 0; i < kGrid * kGrid; ++i) {
    if (!same_state && i % kGrid >= 2) continue;
    ++compared;
    const double d = std::abs((*window)[i] - (*browser)[i]);
    total += d;
    if (d > worst) {
      worst = d;
      worst_cell = i;
    }
  }
  const double mean = total / compared;
  std::cout << "mean cell difference " << mean << ", worst " << worst << " at row "
            << worst_cell / kGrid << " column " << worst_cell % kGrid << "\n";
  EXPECT_LT(mean, 3.0);
  EXPECT_LT(worst, 10.0) << "row " << worst_cell / kGrid << " column " << worst_cell % kGrid;
}

}  // namespace
}  // namespace halvik::admin
