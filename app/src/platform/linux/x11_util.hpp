#pragma once

// Small helpers over Xlib shared by the X11 layers: a connection (per call,
// or kept by the layer that owns it), errors caught per connection instead
// of ending the process, and the window manager's properties.

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvik::platform::x11 {

// One connection to the X server of DISPLAY, closed with the object.
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  explicit operator bool() const { return display_ != nullptr; }
  Display* get() const { return display_; }
  Window root() const;
  Atom atom(const char* name) const;

  // Waits for the server and answers whether any request since the last
  // call failed (a window that vanished, a bad match); clears the mark.
  bool had_error();
  // The same without waiting: right after a request that waits for its
  // reply, every earlier request's error has already come in.
  bool had_error_before_reply();

 private:
  Display* display_ = nullptr;
};

// A property of 32-bit items (windows, atoms, cardinals).
std::vector<unsigned long> property_longs(Display* d, Window w, Atom property, Atom type);
std::optional<unsigned long> property_long(Display* d, Window w, Atom property, Atom type);
// A text property: UTF8_STRING, or a Latin-1 STRING converted to UTF-8.
std::optional<std::string> property_text(Display* d, Window w, Atom property);

// The top-level client windows, bottom of the stacking order first: the
// window manager's stacking list when there is one, else the root's children
// (a client under a manager's frame is found one level down by WM_STATE).
std::vector<Window> client_windows(Connection& c);

// The window's rectangle on the root.
struct Geometry {
  int32_t x = 0, y = 0, width = 0, height = 0;
};
std::optional<Geometry> window_geometry(Display* d, Window w);

}  // namespace halvik::platform::x11
