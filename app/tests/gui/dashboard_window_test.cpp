// The real window with the embedded web UI: after the first-run setup the
// page opens the dashboard through the "admin" command, and the window is
// photographed for a person to look at (ui-screenshots/window-dashboard.png
// beside the build's bin folder).

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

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

struct Shot {
  platform::WindowHost* host = nullptr;
  std::filesystem::path file;
  bool saved = false;
  int width = 0;
  int height = 0;
};

gboolean take_shot(gpointer data) {
  auto* shot = static_cast<Shot*>(data);
  shot->saved = window_walk::save_shot(shot->file, &shot->width, &shot->height);
  shot->host->request_exit(0);
  return G_SOURCE_REMOVE;
}

TEST(DashboardWindow, PageOpensTheDashboardThroughTheAdminCommand) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  testing::TempDir tmp;
  ::setenv("APPDATA", (tmp / "appdata").c_str(), 1);
  ::unsetenv("HALVIK_DATA_DIR");
  auto location = tmp / "appdata" / "location.json";
  auto data = tmp / "data";
  ASSERT_TRUE(core::choose_data_dir(data, location));
  std::ofstream(data / "config" / "setup.json") << R"({"done":true,"step":6})";

  // The runtime outlives the administration layer: what the commands made on
  // its executors (the updater's strand) is released before the runtime ends.
  base::Runtime runtime;
  auto logger = core::new_logger(std::nullopt);
  auto api = new_admin_api(location, logger);
  runtime.start(2);
  WindowApp app(api, runtime.executor());

  auto options = window_walk::page_window_options(app, tmp / "webview");

  Shot shot;
  shot.file = std::filesystem::path(HALVIK_BIN_DIR).parent_path() / "ui-screenshots" /
              "window-dashboard.png";
  std::filesystem::remove(shot.file);
  std::mutex m;
  std::set<std::string> commands;
  std::atomic<bool> dashboard_answered{false};
  auto forward = options.handlers.invoke;
  options.handlers.invoke = [&](const std::string& name, const std::string& args,
                                platform::InvokeReply reply) {
    auto parsed = base::parse_json(args);
    std::string command = parsed && parsed->is_object() && parsed->contains("command") &&
                                  (*parsed)["command"].is_string()
                              ? (*parsed)["command"].get<std::string>()
                              : "";
    {
      std::lock_guard lock(m);
      commands.insert(command);
    }
    if (name == "admin" && command == "dashboard") {
      // Give the page a moment to draw the answer, then photograph it.
      reply = [&, reply](Result<std::string> value) {
        reply(std::move(value));
        if (!dashboard_answered.exchange(true)) {
          shot.host->post([&] { g_timeout_add(1500, &take_shot, &shot); });
        }
      };
    }
    forward(name, args, std::move(reply));
  };
  auto host = platform::make_gtk_window_host(std::move(options));
  ASSERT_TRUE(host) << host.error();
  shot.host = host->get();
  app.attach(shot.host);
  window_walk::give_up_after(shot.host, 60);

  int code = (*host)->run();
  base::block_on(runtime.executor(), [&app] { return app.close(); });
  runtime.stop();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(dashboard_answered);
  EXPECT_TRUE(commands.count("app_status"));
  EXPECT_TRUE(commands.count("dashboard"));
  EXPECT_TRUE(shot.saved) << shot.file;
  EXPECT_EQ(shot.width, 1200);
  EXPECT_EQ(shot.height, 820);
  ::unsetenv("APPDATA");
}

}  // namespace
}  // namespace halvik::admin
