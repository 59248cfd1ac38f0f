#pragma once

// Walks the real window's page: the window's options with the application's
// page, scripts the web view evaluates until they answer, photographs of the
// window, a limit that ends a walk that hangs, and environment variables set
// for one test.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/window_app.hpp"
#include "platform/gtk/gtk_window_host.hpp"
#include "platform/window_host.hpp"

// The application's page, embedded in the test program.
const halvik::EmbeddedFile* halvik_ui_files();
unsigned long halvik_ui_count();

namespace halvik::admin::window_walk {

// The options of a window that shows the application's page through `app`.
inline platform::WindowHostOptions page_window_options(WindowApp& app,
                                                       const std::filesystem::path& webview_dir) {
  platform::WindowHostOptions options;
  options.app_id = "kr.halvik.test";
  options.assets = halvik_ui_files();
  options.asset_count = halvik_ui_count();
  options.content_security_policy = content_security_policy();
  options.handlers = app.handlers(webview_dir);
  return options;
}

// A window showing the application's page through `app`, attached to it.
inline Result<std::unique_ptr<platform::WindowHost>> open_page_window(
    WindowApp& app, const std::filesystem::path& webview_dir) {
  auto host = platform::make_gtk_window_host(page_window_options(app, webview_dir));
  if (host) app.attach(host->get());
  return host;
}

// Ends the window's loop with 99 after `seconds`: only a test that hangs
// gets there.
inline void give_up_after(platform::WindowHost* host, unsigned seconds) {
  g_timeout_add_seconds(
      seconds,
      [](gpointer h) -> gboolean {
        static_cast<platform::WindowHost*>(h)->request_exit(99);
        return G_SOURCE_REMOVE;
      },
      host);
}

inline WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = kids; l && !found; l = l->next) found = find_view(GTK_WIDGET(l->data));
  g_list_free(kids);
  return found;
}

inline GtkWindow* main_toplevel() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    if (std::string(gtk_window_get_title(GTK_WINDOW(l->data)) ?: "") == "Halvik 관리") {
      found = GTK_WINDOW(l->data);
    }
  }
  g_list_free(all);
  return found;
}

// Photographs the main window into `file` (PNG); its size goes to `width`
// and `height` when given.
inline bool save_shot(const std::filesystem::path& file, int* width = nullptr,
                      int* height = nullptr) {
  GtkWindow* w = main_toplevel();
  GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
  if (!gdk) return false;
  const int shot_width = gdk_window_get_width(gdk);
  const int shot_height = gdk_window_get_height(gdk);
  if (width) *width = shot_width;
  if (height) *height = shot_height;
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk, 0, 0, shot_width, shot_height);
  if (!pixels) return false;
  std::filesystem::create_directories(file.parent_path());
  bool saved = gdk_pixbuf_save(pixels, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
  return saved;
}

// One step of the walk: a script the page evaluates again every 100 ms until
// it answers a text (null: not there yet), then what to do with the answer.
struct Step {
  std::string script;
  std::function<void(const std::string&)> check;
  std::string shot;  // a photograph once the answer came, when named
};

// Runs the steps one after the other on the window's event loop, then ends
// the loop.
class Walk {
 public:
  Walk(platform::WindowHost* host, std::vector<Step> steps, std::filesystem::path shots)
      : host_(host), steps_(std::move(steps)), shots_(std::move(shots)) {}

  void begin() { g_timeout_add(100, &Walk::tick, this); }
  size_t done() const { return next_; }

 private:
  static gboolean tick(gpointer data) {
    auto* walk = static_cast<Walk*>(data);
    GtkWindow* window = main_toplevel();
    WebKitWebView* view = window ? find_view(GTK_WIDGET(window)) : nullptr;
    if (!view) return G_SOURCE_CONTINUE;
    const std::string& script = walk->steps_[walk->next_].script;
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        &Walk::answered, walk);
    return G_SOURCE_REMOVE;
  }

  static void answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* walk = static_cast<Walk*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::optional<std::string> text;
    if (error) {
      ADD_FAILURE() << "script failed: " << error->message;
      g_error_free(error);
    } else if (value && jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      text = s;
      g_free(s);
    }
    if (value) g_object_unref(value);
    if (!text) {
      g_timeout_add(100, &Walk::tick, walk);
      return;
    }
    Step& step = walk->steps_[walk->next_];
    step.check(*text);
    if (!step.shot.empty()) {
      // The answer is on screen once the page has painted: a moment for the
      // photograph only, nothing is checked on it.
      g_timeout_add(400, &Walk::photograph, walk);
      return;
    }
    walk->advance();
  }

  static gboolean photograph(gpointer data) {
    auto* walk = static_cast<Walk*>(data);
    const auto file = walk->shots_ / ("window-" + walk->steps_[walk->next_].shot + ".png");
    EXPECT_TRUE(save_shot(file)) << file;
    walk->advance();
    return G_SOURCE_REMOVE;
  }

  void advance() {
    ++next_;
    if (next_ == steps_.size()) {
      host_->request_exit(0);
    } else {
      g_timeout_add(100, &Walk::tick, this);
    }
  }

  platform::WindowHost* host_;
  std::vector<Step> steps_;
  std::filesystem::path shots_;
  size_t next_ = 0;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace halvik::admin::window_walk
