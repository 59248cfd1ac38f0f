#include "platform/gtk/gtk_window_host.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>

#include "base/guarded.hpp"
#include "base/json.hpp"

namespace halvik::platform {
namespace {

constexpr const char* k_scheme = "halvik";
constexpr const char* k_origin = "halvik://app";

// The page's side of the bridge: window.__halvik.invoke(name, args) resolves
// with the command's JSON value or rejects with its error text;
// window.__halvik.listen(event, callback) receives the events we emit.
constexpr const char* k_bridge_script = R"JS(
(function () {
  if (window.__halvik) return;
  var listeners = {};
  // Looked up at each call: the handler may not exist yet at document start.
  function handler() {
    return window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvik;
  }
  window.__halvik = Object.freeze({
    invoke: function (name, args) {
      var message = JSON.stringify({name: String(name), args: args === undefined ? {} : args});
      // Early in the page's life the handler can still be missing: wait for
      // it a little before giving up.
      return new Promise(function (resolve, reject) {
        var tries = 0;
        (function attempt() {
          var h = handler();
          if (h) {
            h.postMessage(message).then(function (text) { resolve(JSON.parse(text)); }, reject);
          } else if (++tries > 100) {
            reject('no window bridge');
          } else {
            setTimeout(attempt, 20);
          }
        })();
      });
    },
    listen: function (event, callback) {
      (listeners[event] = listeners[event] || []).push(callback);
    },
    _emit: function (event, payload) {
      (listeners[event] || []).forEach(function (cb) {
        try { cb({event: event, payload: payload}); } catch (e) { console.error(e); }
      });
    }
  });
})();
)JS";

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

class GtkWindowHost final : public WindowHost {
 public:
  explicit GtkWindowHost(WindowHostOptions options) : options_(std::move(options)) {
    for (unsigned long i = 0; i < options_.asset_count; ++i) {
      assets_.emplace(options_.assets[i].path, &options_.assets[i]);
    }
  }

  ~GtkWindowHost() override {
    // Functions still queued refer to this host: they go unrun.
    std::deque<std::function<void()>> unrun = posted_->queue.take();
    unrun.clear();
    Posted::unref(posted_);
    for (auto& [label, w] : windows_) {
      if (w.window) gtk_widget_destroy(w.window);
    }
    if (indicator_) g_object_unref(indicator_);
    if (context_) g_object_unref(context_);
    if (!icon_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_dir_, ec);
    }
  }

  Result<void> create_window(const WindowSpec& spec) override {
    if (windows_.count(spec.label)) return Error("a window labelled " + spec.label + " exists");
    if (!context_) HALVIK_TRY(make_context(spec.webview_data_dir));

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(k_bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "halvik",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::halvik",
                     G_CALLBACK(&GtkWindowHost::on_script_message), this);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // The page is plain documents and CSS: drawn in software it looks the
    // same, and the web process keeps no GL compositor of its own.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Only our own pages: anything else that tries to load is refused.
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkWindowHost::on_decide_policy), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(&GtkWindowHost::on_load_failed), this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(&GtkWindowHost::on_web_process_terminated), this);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (!icon_png_.empty()) set_window_icon(window);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    auto& w = windows_[spec.label];
    w.label = spec.label;
    w.window = window;
    w.view = view;
    g_object_set_data_full(G_OBJECT(window), "halvik-label", g_strdup(spec.label.c_str()), g_free);
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkWindowHost::on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkWindowHost::on_destroy), this);

    std::string uri = std::string(k_origin) + "/" + spec.page;
    webkit_web_view_load_uri(view, uri.c_str());
    gtk_widget_show_all(window);
    return Ok();
  }

  Result<void> create_tray(const TraySpec& spec) override {
    icon_png_ = spec.png;
    for (auto& [label, w] : windows_) set_window_icon(w.window);

    // The indicator talks to the panel over the session bus; without one
    // there is no tray to show.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      std::string text = error ? error->message : "no session bus";
      if (error) g_error_free(error);
      return Error("no session bus for the tray icon: " + text);
    }
    // The icon shows only where a panel hosts status notifier items; without
    // one there is no tray to put it in.
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean hosted = FALSE;
    if (owner) {
      g_variant_get(owner, "(b)", &hosted);
      g_variant_unref(owner);
    }
    g_object_unref(bus);
    if (!hosted) return Error("no tray host on the session bus");

    // The indicator takes icons by name from a theme folder.
    char templ[] = "/tmp/halvik-tray-XXXXXX";
    if (char* dir = ::mkdtemp(templ)) {
      icon_dir_ = dir;
      std::ofstream(icon_dir_ / (spec.id + "-icon.png"), std::ios::binary) << spec.png;
    }
    indicator_ = app_indicator_new(("halvik-" + spec.id).c_str(), (spec.id + "-icon").c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!icon_dir_.empty()) app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    app_indicator_set_title(indicator_, spec.tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : spec.menu) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(mi), "halvik-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(&GtkWindowHost::on_menu_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return Ok();
  }

  bool has_window(const std::string& label) const override { return windows_.count(label) > 0; }

  void unminimize(const std::string& label) override {
    if (auto* w = find(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
  }
  void show(const std::string& label) override {
    if (auto* w = find(label)) gtk_widget_show_all(w->window);
  }
  void focus(const std::string& label) override {
    if (auto* w = find(label)) gtk_window_present(GTK_WINDOW(w->window));
  }
  void hide(const std::string& label) override {
    if (auto* w = find(label)) gtk_widget_hide(w->window);
  }

  void emit(const std::string& event, const std::string& payload_json) override {
    std::string script = "window.__halvik && window.__halvik._emit(" +
                         nlohmann::json(event).dump() + ", " + payload_json + ");";
    post([this, script] {
      for (auto& [label, w] : windows_) {
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
      }
    });
  }

  void request_exit(int code) override {
    post([this, code] { finish(code); });
  }

  // The function goes through our own queue (under a std::mutex) rather
  // than inside the idle source, so that its hand-over from the posting
  // thread is ordered by a lock that every checker sees; each idle callback
  // runs the oldest function queued (sources of one priority run in the
  // order they were added). The queue outlives the host while sources are
  // pending; what the host left unrun is dropped with it.
  void post(std::function<void()> fn) override {
    posted_->queue.with([&](std::deque<std::function<void()>>& q) { q.push_back(std::move(fn)); });
    posted_->refs.fetch_add(1, std::memory_order_relaxed);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          std::function<void()> next =
              static_cast<Posted*>(data)->queue.with([](std::deque<std::function<void()>>& q) {
                std::function<void()> front;
                if (!q.empty()) {
                  front = std::move(q.front());
                  q.pop_front();
                }
                return front;
              });
          if (next) next();
          return G_SOURCE_REMOVE;
        },
        posted_, &Posted::unref);
  }

  int run() override {
    post([this] {
      if (!options_.handlers.setup) return;
      auto r = options_.handlers.setup();
      if (!r) {
        std::fprintf(stderr, "the window did not start: %s\n", r.error().c_str());
        ending_ = true;
        exit_code_ = 101;
        gtk_main_quit();
      }
    });
    gtk_main();
    return exit_code_;
  }

 private:
  Window* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
  }

  void finish(int code) {
    if (ending_) return;
    ending_ = true;
    exit_code_ = code;
    if (options_.handlers.exit_requested) options_.handlers.exit_requested(code);
    gtk_main_quit();
  }

  void set_window_icon(GtkWidget* window) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon_png_.data()),
                                icon_png_.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader))
        gtk_window_set_icon(GTK_WINDOW(window), pix);
    }
    g_object_unref(loader);
  }

  Result<void> make_context(const std::filesystem::path& data_dir) {
    std::string base = data_dir.string();
    std::string cache = (data_dir / "cache").string();
    WebKitWebsiteDataManager* data = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", base.c_str(),
                     "base-cache-directory", cache.c_str(), nullptr));
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // One local page, no browsing history: the smallest caches.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context_, k_scheme, &GtkWindowHost::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, k_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_scheme);
    return Ok();
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkWindowHost*>(self_ptr);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string p = path && *path ? path : "/";
    if (p == "/") p = "/index.html";
    auto it = self->assets_.find(p);
    if (it == self->assets_.end()) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const EmbeddedFile* f = it->second;
    GInputStream* stream =
        g_memory_input_stream_new_from_data(f->data, static_cast<gssize>(f->size), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(f->size));
    std::string mime(mime_type_for(p));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                self->options_.content_security_policy.c_str());
    // No nosniff here: WebKit then refuses scripts from a custom scheme.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer) {
    std::fprintf(stderr, "the page %s did not load: %s\n", uri ? uri : "",
                 error ? error->message : "unknown error");
    return FALSE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer) {
    std::fprintf(stderr, "the web view's process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory or stopped");
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    std::string u = uri ? uri : "";
    std::string origin = std::string(k_origin) + "/";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && u.rfind(origin, 0) == 0) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self_ptr) {
    auto* self = static_cast<GtkWindowHost*>(self_ptr);
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    auto answer = [self, reply, js](Result<std::string> result) {
      // Replies may come from any thread; WebKit wants them on the loop.
      self->post([reply, js, result = std::move(result)] {
        if (result) {
          JSCValue* v = jsc_value_new_string(js, result.value().c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, result.error().c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    };
    if (!jsc_value_is_string(value)) {
      answer(Error("invoke: the message must be text"));
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    auto message = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (!message.is_object() || !message.contains("name") || !message["name"].is_string() ||
        !message.contains("args")) {
      answer(Error("invoke: malformed message"));
      return TRUE;
    }
    if (!self->options_.handlers.invoke) {
      answer(Error("invoke: no handler"));
      return TRUE;
    }
    self->options_.handlers.invoke(message["name"].get<std::string>(), message["args"].dump(),
                                   std::move(answer));
    return TRUE;
  }

  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkWindowHost*>(self_ptr);
    const char* label =
        static_cast<const char*>(g_object_get_data(G_OBJECT(window), "halvik-label"));
    if (!self->options_.handlers.close_requested) return FALSE;
    return self->options_.handlers.close_requested(label ? label : "") ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget* window, gpointer self_ptr) {
    auto* self = static_cast<GtkWindowHost*>(self_ptr);
    const char* label =
        static_cast<const char*>(g_object_get_data(G_OBJECT(window), "halvik-label"));
    if (label) self->windows_.erase(label);
    // The last window closed: the application ends.
    if (self->windows_.empty() && !self->ending_) self->finish(0);
  }

  static void on_menu_item(GtkMenuItem* item, gpointer self_ptr) {
    auto* self = static_cast<GtkWindowHost*>(self_ptr);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "halvik-id"));
    if (self->options_.handlers.tray_menu) self->options_.handlers.tray_menu(id ? id : "");
  }

  // The functions posted to the loop, shared by the host and its pending
  // idle sources.
  struct Posted {
    base::Guarded<std::deque<std::function<void()>>> queue;
    std::atomic<int> refs{1};
    static void unref(gpointer data) {
      auto* self = static_cast<Posted*>(data);
      if (self->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete self;
    }
  };
  Posted* posted_ = new Posted;
  WindowHostOptions options_;
  std::map<std::string, const EmbeddedFile*> assets_;
  std::map<std::string, Window> windows_;
  WebKitWebContext* context_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::string icon_png_;
  std::filesystem::path icon_dir_;
  bool ending_ = false;
  int exit_code_ = 0;
};

}  // namespace

std::vector<EnvSetting> window_environment(const std::filesystem::path& dri_dir) {
  // WebKit passes the web process a render node to allocate buffers on;
  // unless told one, it opens an EGL display on the X server to ask, and
  // that loads and starts Mesa's GL driver (with LLVM) in this process. The
  // first render node is what WebKit itself falls back to without EGL; with
  // none, a name that opens nothing (buffers are shared in memory anyway).
  std::vector<std::string> nodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dri_dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("renderD", 0) == 0) nodes.push_back(entry.path().string());
  }
  std::sort(nodes.begin(), nodes.end());
  std::string render_node = nodes.empty() ? (dri_dir / "none").string() : nodes.front();
  return {
      // GTK draws our windows with cairo; opening the display would
      // otherwise probe GLX, which loads the same driver.
      {"GDK_GL", "disable"},
      // The page is drawn without hardware acceleration and comes over as
      // shared-memory bitmaps: no DMA-BUF formats to ask EGL for.
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", render_node},
      // The page's scripts are small: the interpreter runs them, and the
      // JIT's compilers and code stay out of the web process.
      {"JSC_useJIT", "false"},
  };
}

void prepare_window_environment() {
  for (const auto& setting : window_environment("/dev/dri")) {
    ::setenv(setting.name.c_str(), setting.value.c_str(), 0);
  }
}

Result<std::unique_ptr<WindowHost>> make_gtk_window_host(WindowHostOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
  return std::unique_ptr<WindowHost>(std::make_unique<GtkWindowHost>(std::move(options)));
}

void show_info_message(const std::string& caption, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace halvik::platform
