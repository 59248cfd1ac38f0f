// x11_test_client: opens one top-level window and keeps it painted in one
// colour until it is killed.
//
//   x11_test_client --title T --color RRGGBB --geometry WxH+X+Y
//                   [--transient] [--tool] [--no-pid] [--chrome-class] [--iconic]
//
// Prints "ready <window id>" once the window is mapped (with --iconic, once
// it has then been unmapped and marked iconic, as a minimised window is), so
// that what reads the window after "ready" finds it in its final state. Runs
// until it is killed.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string title = "test window";
  unsigned long color = 0x336699;
  int w = 200, h = 150, x = 0, y = 0;
  bool transient = false, tool = false, pid = true, chrome_class = false, iconic = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--title" && i + 1 < argc)
      title = argv[++i];
    else if (a == "--color" && i + 1 < argc)
      color = std::strtoul(argv[++i], nullptr, 16);
    else if (a == "--geometry" && i + 1 < argc)
      std::sscanf(argv[++i], "%dx%d+%d+%d", &w, &h, &x, &y);
    else if (a == "--transient")
      transient = true;
    else if (a == "--tool")
      tool = true;
    else if (a == "--no-pid")
      pid = false;
    else if (a == "--chrome-class")
      chrome_class = true;
    else if (a == "--iconic")
      iconic = true;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  Window root = DefaultRootWindow(d);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = color;
  attrs.override_redirect = False;
  Window win = XCreateWindow(d, root, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel, &attrs);
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = w;
  hints.height = h;
  XSetWMNormalHints(d, win, &hints);
  XStoreName(d, win, title.c_str());
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  if (pid) {
    long self = getpid();
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&self), 1);
  }
  if (transient) XSetTransientForHint(d, win, root);
  if (tool) {
    Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False);
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&type), 1);
  }
  XClassHint cls;
  std::string res_name = chrome_class ? "chromium" : "x11_test_client";
  std::string res_class = chrome_class ? "Chromium" : "X11TestClient";
  cls.res_name = res_name.data();
  cls.res_class = res_class.data();
  XSetClassHint(d, win, &cls);
  XSelectInput(d, win, ExposureMask | StructureNotifyMask);
  XMapWindow(d, win);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  XClearWindow(d, win);
  XSync(d, False);
  if (iconic) {
    long state[2] = {3, 0};
    Atom wm_state = XInternAtom(d, "WM_STATE", False);
    XChangeProperty(d, win, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(state), 2);
    XUnmapWindow(d, win);
    XSync(d, False);
  }
  std::printf("ready %lu\n", win);
  std::fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == Expose) XClearWindow(d, win);
  }
  XCloseDisplay(d);
  return 0;
}
