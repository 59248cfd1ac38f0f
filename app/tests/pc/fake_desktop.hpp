/*
 * Gives tests a desktop held wholly in memory: they fill the public fields, and the overridden
 * calls play them back and count some of the calls. A set capture_error goes before any frame;
 * otherwise a capture looks up its frame by handle and, finding none, makes a plain image of the
 * monitor's or window's size. Nothing here locks, so calls must not overlap.
 */
#pragma once

// A desktop of a test's making: monitors, window lists (one per call, the
// last repeated), frames per monitor and per window.

#include <map>
#include <vector>

#include "platform/desktop.hpp"

namespace halvik::pc::testing {

inline platform::BgraImage solid(uint32_t w, uint32_t h, uint8_t b, uint8_t g, uint8_t r) {
  platform::BgraImage image = platform::new_black_image(w, h);
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = b;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = r;
    image.pixels[i + 3] = 255;
  }
  return image;
}

// Pseudo-random pixels: they make large JPEG files.
inline platform::BgraImage noise(uint32_t w, uint32_t h, uint32_t seed = 1) {
  platform::BgraImage image = platform::new_black_image(w, h);
  uint32_t x = seed;
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    // A linear congruential step that wraps at 32 bits. The top byte is used because the low bits
    // of such a sequence repeat soonest; the same seed gives the same image.
    x = x * 1664525u + 1013904223u;
    image.pixels[i] = static_cast<uint8_t>(x >> 24);
  }
  return image;
}

class FakeDesktop : public platform::DesktopCapture {
 public:
  std::vector<platform::MonitorInfo> monitors;
  // Starts with one empty list and must never be left without any, since list_windows() takes
  // size() - 1.
  std::vector<std::vector<platform::WindowInfo>> window_lists{{}};
  std::map<uint64_t, platform::BgraImage> monitor_frames;  // by handle
  std::map<uint64_t, platform::BgraImage> window_frames;   // by handle
  std::optional<std::string> capture_error;
  int window_calls = 0;
  int monitor_captures = 0;

  std::vector<platform::MonitorInfo> list_monitors() override { return monitors; }
  std::vector<platform::WindowInfo> list_windows() override {
    // With two lists the calls use index 0, 1, 1 and so on, while window_calls keeps counting.
    size_t i = std::min<size_t>(window_calls++, window_lists.size() - 1);
    return window_lists[i];
  }
  Result<platform::BgraImage> capture_monitor(const platform::MonitorInfo& m) override {
    ++monitor_captures;
    if (capture_error) return Error(*capture_error);
    auto it = monitor_frames.find(m.handle);
    if (it != monitor_frames.end()) return it->second;
    return solid(static_cast<uint32_t>(m.rect.width), static_cast<uint32_t>(m.rect.height), 200,
                 100, 50);
  }
  Result<platform::BgraImage> capture_window(const platform::WindowInfo& w) override {
    if (capture_error) return Error(*capture_error);
    auto it = window_frames.find(w.handle);
    if (it != window_frames.end()) return it->second;
    // An empty or negative size still gives an image of one pixel.
    return solid(static_cast<uint32_t>(std::max(1, w.rect.width)),
                 static_cast<uint32_t>(std::max(1, w.rect.height)), 90, 90, 90);
  }
};

inline platform::WindowInfo window(std::string program, std::string title,
                                   platform::ScreenRect rect = {10, 10, 100, 80},
                                   uint64_t handle = 0) {
  platform::WindowInfo w;
  w.program = std::move(program);
  w.title = std::move(title);
  w.rect = rect;
  w.handle = handle;
  return w;
}

}  // namespace halvik::pc::testing
