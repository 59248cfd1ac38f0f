#pragma once

// The assistant's look at the user's screen: the voice worker's
// "screen_action" ("list" or "capture") checked against the PC-control
// settings and answered with the monitors and windows, or with the desktop,
// one monitor or one window as JPEG pictures in base64. Programs on the
// exclusion list never appear in lists, cannot be captured as windows and
// are painted black in monitor captures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/settings.hpp"
#include "platform/desktop.hpp"
#include "worker/worker_records.hpp"

namespace halvik::pc {

using platform::BgraImage;
using platform::MonitorInfo;
using platform::ScreenRect;
using platform::WindowInfo;
using CaptureBackend = platform::DesktopCapture;

struct DesktopTarget {
  bool operator==(const DesktopTarget&) const = default;
};
struct MonitorTarget {
  uint32_t number = 0;
  bool operator==(const MonitorTarget&) const = default;
};
struct WindowTarget {
  std::string name;
  bool operator==(const WindowTarget&) const = default;
};
using ScreenTarget = std::variant<DesktopTarget, MonitorTarget, WindowTarget>;

enum class ScreenDetail { fast, normal, detailed };

inline constexpr size_t kMaxListedWindows = 30;
inline constexpr size_t kMaxWindowName = 200;
inline constexpr size_t kMaxQuotedAction = 20;
inline constexpr uint8_t kDarkLevel = 8;
inline constexpr int kCaptureAttempts = 3;
inline constexpr size_t kMaxJpegBytes = 3145728;
inline constexpr int kJpegQuality = 80;

// The action of one request: a JSON object ("item" and for a capture
// "images") or a Korean error text. Blocking; run it on the blocking pool.
Result<base::Json> run_screen_action(const core::PcControlSettings& settings,
                                     CaptureBackend& backend, const worker::ScreenAction& action);
Result<base::Json> run_screen_action(const core::Settings& settings, CaptureBackend& backend,
                                     const worker::ScreenAction& action);
// The same on this system's desktop (the X server of DISPLAY).
Result<base::Json> run_screen_action(const core::Settings& settings,
                                     const worker::ScreenAction& action);

Result<void> check_view_permission(const core::PcControlSettings& settings, std::string_view user);
Result<std::pair<ScreenTarget, ScreenDetail>> parse_screen_target(
    const worker::ScreenAction& action);
std::string monitor_label(const ScreenTarget& target);

std::optional<WindowInfo> find_window_by_name(const core::PcControlSettings& settings,
                                              const std::vector<WindowInfo>& windows,
                                              std::string_view name);
base::Json window_list_json(const core::PcControlSettings& settings,
                            const std::vector<WindowInfo>& windows);
base::Json monitor_list_json(const std::vector<MonitorInfo>& monitors);
std::vector<ScreenRect> excluded_window_rects(const std::vector<std::string>& exclude,
                                              const std::vector<WindowInfo>& windows);
void blank_excluded_regions(BgraImage& image, const ScreenRect& area,
                            const std::vector<ScreenRect>& rects);
std::vector<BgraImage> scale_for_detail(const BgraImage& image, ScreenDetail detail);
BgraImage resize_image(const BgraImage& image, uint32_t longest_side);
// The same for pixels in memory laid out as a BgraImage's, rows `stride`
// bytes apart (0: width x 4); a scaled copy does not read the fourth byte of
// the source (its alpha is 255).
BgraImage resize_pixels(const uint8_t* pixels, uint32_t width, uint32_t height,
                        uint32_t longest_side, size_t stride = 0);
BgraImage crop_image(const BgraImage& image, uint32_t x, uint32_t y, uint32_t width,
                     uint32_t height);
// Nearest-neighbour scaling to exactly width x height.
BgraImage scale_nearest(const BgraImage& image, uint32_t width, uint32_t height);
bool is_dark(const BgraImage& image);
Result<std::string> encode_jpeg(const BgraImage& image);
std::string missing_monitor_error(const std::vector<MonitorInfo>& monitors, uint32_t number);
// RFC 4648 base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace halvik::pc
