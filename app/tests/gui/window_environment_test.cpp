// The window's environment: what the process sets before the window
// libraries start (the render node WebKit hands the web process, GTK and
// WebKit told to leave GL alone), and that with it the window's own process
// shows the page without loading a GL driver.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gtk/gtk_window_host.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::platform {
namespace {

// As main does, before gtest starts any thread or window; every window test
// of this program runs with it.
const bool k_environment_prepared = [] {
  prepare_window_environment();
  return true;
}();

std::map<std::string, std::string> as_map(const std::vector<EnvSetting>& settings) {
  std::map<std::string, std::string> out;
  for (const auto& s : settings) {
    EXPECT_FALSE(out.count(s.name)) << s.name << " is set twice";
    out[s.name] = s.value;
  }
  return out;
}

TEST(WindowEnvironment, RenderNodeIsTheFirstOneOrNone) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // in the DRM folder
    std::string expected;            // file name in the folder
  } cases[] = {
      {"no device at all", {}, "none"},
      {"a card without render node", {"card0"}, "none"},
      {"one render node", {"card0", "renderD128"}, "renderD128"},
      {"the first of two, by name", {"renderD129", "renderD128", "card1"}, "renderD128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dri;
    for (const auto& f : c.files) std::ofstream(dri / f).put('\0');
    auto env = as_map(window_environment(dri.path()));
    EXPECT_EQ(env["WEBKIT_WEB_RENDER_DEVICE_FILE"], (dri / c.expected).string());
  }
  // Without the folder there is no render node either.
  testing::TempDir dri;
  auto env = as_map(window_environment(dri / "missing"));
  EXPECT_EQ(env["WEBKIT_WEB_RENDER_DEVICE_FILE"], (dri / "missing" / "none").string());
}

TEST(WindowEnvironment, TellsGtkAndWebKitToLeaveGlAlone) {
  testing::TempDir dri;
  auto env = as_map(window_environment(dri.path()));
  EXPECT_EQ(env["GDK_GL"], "disable");
  EXPECT_EQ(env["WEBKIT_DISABLE_DMABUF_RENDERER"], "1");
  EXPECT_EQ(env["JSC_useJIT"], "false");
}

TEST(WindowEnvironment, ValuesTheUserSetStay) {
  // This program prepared its environment at start; a second run keeps
  // what is there, as it keeps what a user set before the start.
  ASSERT_EQ(::setenv("JSC_useJIT", "true", 1), 0);
  prepare_window_environment();
  EXPECT_STREQ(std::getenv("JSC_useJIT"), "true");
  ASSERT_EQ(::setenv("JSC_useJIT", "false", 1), 0);
}

// The libraries of a GL driver (Mesa's software one and what it brings).
std::vector<std::string> gl_driver_mappings() {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> found;
  std::string line;
  for (const char* lib : {"libGLX_mesa", "libEGL_mesa", "swrast_dri", "libLLVM"}) {
    maps.clear();
    maps.seekg(0);
    while (std::getline(maps, line)) {
      if (line.find(lib) != std::string::npos) {
        found.push_back(lib);
        break;
      }
    }
  }
  return found;
}

constexpr char k_page[] =
    "<!doctype html><html><head><meta charset=utf-8><title>t</title>"
    "<script src=\"shown.js\"></script></head><body>안녕하세요</body></html>";
constexpr char k_script[] = "window.__halvik.invoke('shown', {});";
const EmbeddedFile k_assets[] = {
    {"/index.html", reinterpret_cast<const unsigned char*>(k_page), sizeof k_page - 1},
    {"/shown.js", reinterpret_cast<const unsigned char*>(k_script), sizeof k_script - 1},
};

TEST(WindowEnvironment, WindowShowsThePageWithoutAGlDriverInItsProcess) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  ASSERT_TRUE(k_environment_prepared);
  testing::TempDir tmp;

  WindowHostOptions options;
  options.app_id = "kr.halvik.test";
  options.assets = k_assets;
  options.asset_count = std::size(k_assets);
  options.content_security_policy = "default-src halvik:; script-src halvik:";
  WindowHost* host = nullptr;
  bool shown = false;
  std::vector<std::string> mapped;
  options.handlers.setup = [&]() -> Result<void> {
    WindowSpec spec;
    spec.label = "main";
    spec.page = "index.html";
    spec.title = "t";
    spec.width = 400;
    spec.height = 300;
    spec.webview_data_dir = tmp / "webview";
    return host->create_window(spec);
  };
  options.handlers.invoke = [&](const std::string& name, const std::string&, InvokeReply reply) {
    reply(std::string("null"));
    if (name != "shown") return;
    // The page ran its script: the web process is up and drew it.
    host->post([&] {
      shown = true;
      mapped = gl_driver_mappings();
      host->request_exit(0);
    });
  };
  auto made = make_gtk_window_host(std::move(options));
  ASSERT_TRUE(made) << made.error();
  host = made->get();
  g_timeout_add_seconds(
      60,
      [](gpointer h) -> gboolean {
        static_cast<WindowHost*>(h)->request_exit(99);
        return G_SOURCE_REMOVE;
      },
      host);
  EXPECT_EQ(host->run(), 0);
  EXPECT_TRUE(shown);
  std::ostringstream list;
  for (const auto& m : mapped) list << m << " ";
  EXPECT_TRUE(mapped.empty()) << "the window's process loaded " << list.str();
}

}  // namespace
}  // namespace halvik::platform
