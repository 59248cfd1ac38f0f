#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "platform/foreground.hpp"
#include "platform/linux/x11_util.hpp"

namespace halvik::platform {

std::optional<ForegroundWindow> foreground_window() {
  x11::Connection c;
  if (!c) return std::nullopt;
  Display* d = c.get();
  auto active = x11::property_long(d, c.root(), c.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
  if (!active || *active == 0) return std::nullopt;
  Window w = static_cast<Window>(*active);
  ForegroundWindow out;
  if (auto pid = x11::property_long(d, w, c.atom("_NET_WM_PID"), XA_CARDINAL)) {
    out.pid = static_cast<uint32_t>(*pid);
  }
  auto states = x11::property_longs(d, w, c.atom("_NET_WM_STATE"), XA_ATOM);
  const Atom fullscreen = c.atom("_NET_WM_STATE_FULLSCREEN");
  out.fullscreen = std::find(states.begin(), states.end(), fullscreen) != states.end();
  // Motif hints: flags bit 1 says the decorations field counts; 0 there is
  // a window without any frame.
  Atom motif = c.atom("_MOTIF_WM_HINTS");
  auto hints = x11::property_longs(d, w, motif, motif);
  out.frameless = out.fullscreen || (hints.size() >= 3 && (hints[0] & 2) && hints[2] == 0);
  if (auto g = x11::window_geometry(d, w)) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, c.root(), True, &count);
    // The monitor holding the window's centre, else the first one.
    const int cx = g->x + g->width / 2, cy = g->y + g->height / 2;
    int pick = -1;
    for (int i = 0; monitors && i < count; ++i) {
      const auto& m = monitors[i];
      if (cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height) pick = i;
    }
    if (pick < 0 && count > 0) pick = 0;
    if (pick >= 0) {
      const auto& m = monitors[pick];
      out.covers_monitor = g->x <= m.x && g->y <= m.y && g->x + g->width >= m.x + m.width &&
                           g->y + g->height >= m.y + m.height;
    } else {
      Screen* s = DefaultScreenOfDisplay(d);
      out.covers_monitor = g->x <= 0 && g->y <= 0 && g->x + g->width >= WidthOfScreen(s) &&
                           g->y + g->height >= HeightOfScreen(s);
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  c.had_error();
  return out;
}

}  // namespace halvik::platform
