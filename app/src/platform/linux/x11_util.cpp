#include "platform/linux/x11_util.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <mutex>

namespace halvik::platform::x11 {
namespace {

// Xlib reports a failed request to one process-wide handler; ours marks the
// connection it came from and hands errors of other connections (the window
// toolkit's) to the handler that was there before.
std::mutex g_error_mutex;
std::vector<Display*> g_ours;
std::vector<Display*> g_failed;
XErrorHandler g_previous = nullptr;

int on_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(g_error_mutex);
    for (Display* ours : g_ours) {
      if (ours == d) {
        g_failed.push_back(d);
        return 0;
      }
    }
  }
  return g_previous ? g_previous(d, e) : 0;
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous = XSetErrorHandler(&on_error); });
}

}  // namespace

Connection::Connection() {
  install_handler();
  display_ = XOpenDisplay(nullptr);
  if (display_) {
    std::lock_guard lock(g_error_mutex);
    g_ours.push_back(display_);
  }
}

Connection::~Connection() {
  if (!display_) return;
  XSync(display_, False);
  {
    std::lock_guard lock(g_error_mutex);
    std::erase(g_ours, display_);
    std::erase(g_failed, display_);
  }
  XCloseDisplay(display_);
}

Window Connection::root() const { return DefaultRootWindow(display_); }

Atom Connection::atom(const char* name) const { return XInternAtom(display_, name, False); }

bool Connection::had_error() {
  XSync(display_, False);
  return had_error_before_reply();
}

bool Connection::had_error_before_reply() {
  std::lock_guard lock(g_error_mutex);
  auto it = std::find(g_failed.begin(), g_failed.end(), display_);
  if (it == g_failed.end()) return false;
  std::erase(g_failed, display_);
  return true;
}

std::vector<unsigned long> property_longs(Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data) {
    if (actual == type && format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + count);
    }
    XFree(data);
  }
  return out;
}

std::optional<unsigned long> property_long(Display* d, Window w, Atom property, Atom type) {
  auto items = property_longs(d, w, property, type);
  if (items.empty()) return std::nullopt;
  return items.front();
}

std::optional<std::string> property_text(Display* d, Window w, Atom property) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, AnyPropertyType, &actual, &format,
                         &count, &after, &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (format == 8) {
    std::string raw(reinterpret_cast<const char*>(data), count);
    if (actual == XA_STRING) {
      std::string utf8;
      for (unsigned char ch : raw) {
        if (ch < 0x80) {
          utf8.push_back(static_cast<char>(ch));
        } else {
          utf8.push_back(static_cast<char>(0xC0 | (ch >> 6)));
          utf8.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
        }
      }
      out = std::move(utf8);
    } else {
      out = std::move(raw);
    }
  }
  XFree(data);
  return out;
}

namespace {

bool has_wm_state(Connection& c, Window w) {
  return !property_longs(c.get(), w, c.atom("WM_STATE"), c.atom("WM_STATE")).empty();
}

std::vector<Window> children(Display* d, Window w) {
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, w, &root, &parent, &kids, &n) && kids) {
    out.assign(kids, kids + n);
    XFree(kids);
  }
  return out;
}

}  // namespace

std::vector<Window> client_windows(Connection& c) {
  Display* d = c.get();
  auto managed = property_longs(d, c.root(), c.atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
  if (!managed.empty()) return {managed.begin(), managed.end()};
  std::vector<Window> out;
  for (Window top : children(d, c.root())) {
    if (has_wm_state(c, top)) {
      out.push_back(top);
      continue;
    }
    bool found = false;
    for (Window inner : children(d, top)) {
      if (has_wm_state(c, inner)) {
        out.push_back(inner);
        found = true;
        break;
      }
    }
    // Without a window manager nothing sets WM_STATE: the root's children
    // are the clients themselves.
    if (!found) out.push_back(top);
  }
  return out;
}

std::optional<Geometry> window_geometry(Display* d, Window w) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs)) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) {
    return std::nullopt;
  }
  return Geometry{x, y, attrs.width, attrs.height};
}

}  // namespace halvik::platform::x11
