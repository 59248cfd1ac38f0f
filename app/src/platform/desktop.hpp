#pragma once

// The desktop as the screen actions see it: the monitors, the top-level
// windows and their pixels. Every call looks afresh and keeps nothing; the
// system's implementation talks to the X server named by DISPLAY (monitors
// through RandR, the window tree with the window manager's hints, pixels
// through shared memory or XGetImage).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace halvik::platform {

// A rectangle of the desktop: its top-left corner and its size.
struct ScreenRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// A picture in memory: 4 bytes a pixel (blue, green, red, alpha), rows from
// the top, no padding between rows.
struct BgraImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
  bool operator==(const BgraImage&) const = default;
};

// A picture of that size with every byte 0.
BgraImage new_black_image(uint32_t width, uint32_t height);

// A captured frame, either lent in place from the desktop's own buffer (no
// copy is made) or holding a picture of its own. Rows are stride() bytes
// apart and the fourth byte of a pixel is not alpha: it may hold anything.
// The holder may write into the pixels. A lent buffer stays reserved to the
// frame until the frame is destroyed (the desktop must outlive it); other
// captures meanwhile use buffers of their own.
class LentFrame {
 public:
  LentFrame() = default;
  explicit LentFrame(BgraImage image);
  LentFrame(uint8_t* pixels, uint32_t width, uint32_t height, size_t stride,
            std::function<void()> give_back);
  LentFrame(LentFrame&& other) noexcept;
  LentFrame& operator=(LentFrame&& other) noexcept;
  LentFrame(const LentFrame&) = delete;
  LentFrame& operator=(const LentFrame&) = delete;
  ~LentFrame();

  uint8_t* pixels() const { return pixels_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  size_t stride() const { return stride_; }
  // The frame as a picture of its own, and the buffer given back: a lent
  // frame is copied (alpha 255), one holding its own picture hands it over.
  BgraImage take_image() &&;

 private:
  void give_back();

  BgraImage own_;
  bool owned_ = false;  // the pixels are own_'s
  uint8_t* pixels_ = nullptr;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  size_t stride_ = 0;
  std::function<void()> give_back_;
};

struct MonitorInfo {
  ScreenRect rect;
  uint64_t handle = 0;  // the system's name for it (an index here)
  uint32_t number = 0;  // as the user counts them, from 1; 0 when unknown
  bool main = false;    // the primary monitor
  bool operator==(const MonitorInfo&) const = default;
};

struct WindowInfo {
  std::string program;  // the lower-cased file name of the window's program; empty: unknown
  std::string title;
  uint64_t handle = 0;
  ScreenRect rect;
  bool minimised = false;
  bool tool_or_owned = false;  // a tool window, or one owned by another window
  bool own_process = false;    // belongs to this application
  uint32_t pid = 0;            // 0 when unknown
  bool operator==(const WindowInfo&) const = default;
};

class DesktopCapture {
 public:
  virtual ~DesktopCapture() = default;
  // In the system's order; never fail: what cannot be read is left out.
  virtual std::vector<MonitorInfo> list_monitors() = 0;
  virtual std::vector<WindowInfo> list_windows() = 0;
  // The same windows with only what blanking them needs: program, rect,
  // minimised (the other fields may be left empty); by default the full list.
  virtual std::vector<WindowInfo> list_window_places();
  virtual Result<BgraImage> capture_monitor(const MonitorInfo& monitor) = 0;
  virtual Result<BgraImage> capture_window(const WindowInfo& window) = 0;
  // The same frame as capture_monitor, lent in place where the desktop can
  // (the pixels its server wrote, not a copy); by default a captured copy.
  virtual Result<LentFrame> lend_monitor_frame(const MonitorInfo& monitor);
};

// The desktop of this system (the X server of DISPLAY). Without a display
// the lists are empty and captures fail.
std::shared_ptr<DesktopCapture> system_desktop_capture();

}  // namespace halvik::platform
