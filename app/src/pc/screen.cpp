/*
 * Answers screen requests: a list of monitors and windows, or a picture of one window, one monitor
 * or the whole desktop as base64 JPEGs in JSON. run_screen_action checks the user's permission
 * first, then parses the target and passes it to the window or monitor capture, and the finish
 * functions scale, encode and pack the result. For monitors, the places of excluded windows are
 * blanked in the pixels, and the picture is kept only if those places are the same when looked up
 * again afterwards. Pixels are four bytes each, with the three colours first. The CaptureBackend
 * is passed in, and only the last overload opens the system's own.
 */
#include "pc/screen.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <optional>
#include <system_error>

#include "base/decimal.hpp"
#include "base/text.hpp"
#include "pc/game.hpp"
#include "platform/jpeg.hpp"

namespace halvik::pc {

namespace {

using base::Json;

// The longest side of a fast and of a normal picture.
constexpr uint32_t kFastSide = 768;
// Also the limit for any detail word that parse_screen_target does not know, since normal is its
// default.
constexpr uint32_t kNormalSide = 1280;

// These texts go back as the error of the request. The first three are refusals of permission, and
// kAsk tells which setting would allow the view; kDark is for a capture that came out black.
constexpr std::string_view kNotAllowed = "PC 제어 화면에 등록된 사람만 화면을 볼 수 있습니다";
constexpr std::string_view kAsk =
    "화면 보기가 '먼저 묻기'로 되어 있어 지금은 볼 수 없습니다(PC 제어 화면에서 '자동'으로 "
    "바꾸면 됩니다)";
constexpr std::string_view kNever = "화면 보기가 꺼져 있습니다";
constexpr std::string_view kDark =
    "화면이 검게 나와 볼 수 없습니다 (보호된 영상이나 전체 화면 게임일 수 있습니다)";

// Only a lower-case ".exe" is removed, so it relies on program names that are already lower-cased.
std::string without_exe(const std::string& program) {
  if (program.size() >= 4 && program.ends_with(".exe")) {
    return program.substr(0, program.size() - 4);
  }
  return program;
}

// The windows that a list shows and a name may pick.
bool is_listable(const core::PcControlSettings& settings, const WindowInfo& w) {
  // Both the list and the search by name go through these tests, so a window left out of the list
  // cannot be captured by naming it either. A window whose program is unknown is left out too,
  // because it cannot be compared with screen_exclude.
  if (w.tool_or_owned || w.own_process) return false;
  if (base::trim_white_space(w.title).empty()) return false;
  if (w.program.empty()) return false;
  return !program_name_matches(w.program, settings.screen_exclude);
}

Json monitor_item(const MonitorInfo& m) {
  return Json{
      {"number", m.number}, {"width", m.rect.width}, {"height", m.rect.height}, {"main", m.main}};
}

// Pixels in memory: rows `stride` bytes apart, the fourth byte unused.
struct PixelView {
  // Borrowed: the view must not outlive the image or lent frame it was made from, and writing
  // through it changes those pixels in place.
  uint8_t* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
};

// A BgraImage has no padding, so its stride is just width * 4; a lent frame brings its own.
PixelView view_of(BgraImage& image) {
  return {image.pixels.data(), image.width, image.height, size_t{image.width} * 4};
}

PixelView view_of(const platform::LentFrame& frame) {
  return {frame.pixels(), frame.width(), frame.height(), frame.stride()};
}

// Dark means that no colour byte of any pixel exceeds kDarkLevel; the first brighter one ends the
// scan. Rows are reached by stride, so padding is not read as pixels. A view without pixels counts
// as dark.
bool view_is_dark(const PixelView& v) {
  for (uint32_t y = 0; y < v.height; ++y) {
    const uint8_t* p = v.data + y * v.stride;
    for (size_t i = 0; i < size_t{v.width} * 4; i += 4) {
      if (p[i] > kDarkLevel || p[i + 1] > kDarkLevel || p[i + 2] > kDarkLevel) return false;
    }
  }
  return true;
}

// Blanks the parts of `rects` that fall inside `area`, where both are in desktop coordinates and
// the view shows `area` at whatever size it has. Rectangles that lie partly or wholly outside are
// clipped.
void blank_view_regions(const PixelView& v, const ScreenRect& area,
                        const std::vector<ScreenRect>& rects) {
  if (area.width < 1 || area.height < 1 || rects.empty()) return;
  // View pixels per desktop unit. With a view 960 wide for an area 1920 wide, sx is 0.5.
  const double sx = static_cast<double>(v.width) / area.width;
  const double sy = static_cast<double>(v.height) / area.height;
  for (const auto& r : rects) {
    auto clamp_low = [](double x) { return x < 0 ? 0.0 : x; };
    // The start is rounded down and the end up, so a pixel that is only partly covered is blanked
    // as well. With sx 0.5 and an area at x = 1920, a window at x = 2001 and 101 wide runs from
    // 40.5 to 91, and columns 40 to 90 are cleared. Negative values become 0 before the casts to
    // size_t below, which could not hold them.
    double y0 = clamp_low(std::floor((static_cast<double>(r.y) - area.y) * sy));
    double y1 = clamp_low(std::ceil((static_cast<double>(r.y) + r.height - area.y) * sy));
    double x0 = clamp_low(std::floor((static_cast<double>(r.x) - area.x) * sx));
    double x1 = clamp_low(std::ceil((static_cast<double>(r.x) + r.width - area.x) * sx));
    y1 = std::min<double>(y1, v.height);
    x0 = std::min<double>(x0, v.width);
    x1 = std::min<double>(x1, v.width);
    // Nothing is left of a rectangle that lies wholly outside the view or has no size.
    if (!(y0 < y1 && x0 < x1)) continue;
    const auto cx0 = static_cast<size_t>(x0), cx1 = static_cast<size_t>(x1);
    for (auto row = static_cast<size_t>(y0); row < static_cast<size_t>(y1); ++row) {
      std::memset(v.data + row * v.stride + cx0 * 4, 0, (cx1 - cx0) * 4);
    }
  }
}

// Packs the encoded parts in their given order. `width` and `height` are those of the picture
// before scaling, so they can be larger than the JPEGs themselves.
Result<Json> finish(const std::vector<BgraImage>& parts, uint32_t width, uint32_t height,
                    std::string what) {
  std::vector<std::string> jpegs;
  size_t total = 0;
  for (const auto& part : parts) {
    HALVIK_TRY_ASSIGN(std::string jpeg, encode_jpeg(part));
    total += jpeg.size();
    jpegs.push_back(std::move(jpeg));
  }
  // The limit is on the JPEG bytes of all parts together, before base64 makes them a third longer.
  if (total > kMaxJpegBytes) {
    return Error("그림이 너무 커서 보낼 수 없습니다 (화질을 낮춰 다시 보세요)");
  }
  Json images = Json::array();
  for (const auto& jpeg : jpegs) images.push_back(base64_encode(jpeg));
  return Json{
      {"item",
       {{"what", std::move(what)}, {"width", width}, {"height", height}, {"parts", jpegs.size()}}},
      {"images", std::move(images)}};
}

Result<Json> finish(const BgraImage& picture, ScreenDetail detail, std::string what) {
  return finish(scale_for_detail(picture, detail), picture.width, picture.height, std::move(what));
}

// A frame finished where it lies: a picture that only needs scaling down
// is scaled straight from the frame's pixels; any other is copied first.
Result<Json> finish(platform::LentFrame& frame, ScreenDetail detail, std::string what) {
  const uint32_t w = frame.width(), h = frame.height();
  const uint32_t limit = detail == ScreenDetail::fast ? kFastSide : kNormalSide;
  // A 2560x1440 frame at normal detail is scaled straight to 1280x720, with no full-size copy in
  // between. The frame's stride has to go along, as its rows may be padded.
  if (detail != ScreenDetail::detailed && std::max(w, h) > limit) {
    return finish({resize_pixels(frame.pixels(), w, h, limit, frame.stride())}, w, h,
                  std::move(what));
  }
  // This takes the image out of the frame, which the caller must not use as a picture afterwards;
  // the width and height were read before for the other branch.
  return finish(std::move(frame).take_image(), detail, std::move(what));
}

Result<Json> list_action(const core::PcControlSettings& settings, CaptureBackend& backend) {
  Json monitors = monitor_list_json(backend.list_monitors());
  Json windows = window_list_json(settings, backend.list_windows());
  return Json{{"item", {{"monitors", std::move(monitors)}, {"windows", std::move(windows)}}}};
}

Result<Json> capture_window_action(const core::PcControlSettings& settings, CaptureBackend& backend,
                                   const WindowTarget& target, ScreenDetail detail) {
  // The first match decides: if it is minimised the request is refused, and no later match is
  // tried.
  auto window = find_window_by_name(settings, backend.list_windows(), target.name);
  if (!window) return Error("그런 창을 찾지 못했습니다");
  if (window->minimised) return Error("그 창은 최소화되어 있어 볼 수 없습니다");
  HALVIK_TRY_ASSIGN(BgraImage picture, backend.capture_window(*window));
  if (is_dark(picture)) return Error(std::string(kDark));
  return finish(picture, detail, "창 " + without_exe(window->program));
}

// Takes one monitor or all of them. Each attempt notes the excluded windows, borrows and blanks
// the frames, builds the result and looks at the windows again; a difference throws the result
// away and starts over, up to kCaptureAttempts times.
Result<Json> capture_monitors_action(const core::PcControlSettings& settings,
                                     CaptureBackend& backend, const ScreenTarget& target,
                                     ScreenDetail detail) {
  std::vector<MonitorInfo> all = backend.list_monitors();
  std::vector<MonitorInfo> chosen;
  if (auto* m = std::get_if<MonitorTarget>(&target)) {
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const MonitorInfo& info) { return info.number == m->number; });
    if (it == all.end()) return Error(missing_monitor_error(all, m->number));
    chosen.push_back(*it);
  } else {
    if (all.empty()) return Error("모니터를 찾지 못했습니다");
    chosen = all;
  }

  // The box around the chosen monitors, in 64 bits because a position plus a size may exceed 32.
  // Monitors at x = -1920 (1920x1080) and x = 0 (2560x1440) give left -1920 and right 2560, so a
  // canvas of 4480x1440.
  int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (const auto& m : chosen) {
    left = std::min<int64_t>(left, m.rect.x);
    top = std::min<int64_t>(top, m.rect.y);
    right = std::max<int64_t>(right, int64_t{m.rect.x} + m.rect.width);
    bottom = std::max<int64_t>(bottom, int64_t{m.rect.y} + m.rect.height);
  }
  const auto canvas_w = static_cast<uint32_t>(std::max<int64_t>(1, right - left));
  const auto canvas_h = static_cast<uint32_t>(std::max<int64_t>(1, bottom - top));

  for (int attempt = 0; attempt < kCaptureAttempts; ++attempt) {
    // Taken before any frame, so that together with the second look it brackets the capture in
    // time.
    auto before = excluded_window_rects(settings.screen_exclude, backend.list_window_places());
    // One monitor whose frame has its size is the whole picture, used where
    // the desktop lent it; others are copied into a canvas.
    platform::LentFrame whole;
    BgraImage canvas;  // made when the first frame is copied in
    bool all_dark = true;
    for (const auto& m : chosen) {
      HALVIK_TRY_ASSIGN(platform::LentFrame lent, backend.lend_monitor_frame(m));
      // Judged before the blanking, so a screen that is black only because excluded windows were
      // blanked is not reported as dark. Once one frame is bright the others are not scanned.
      all_dark = all_dark && view_is_dark(view_of(lent));
      const auto want_w = static_cast<uint32_t>(std::max(1, m.rect.width));
      const auto want_h = static_cast<uint32_t>(std::max(1, m.rect.height));
      if (chosen.size() == 1 && lent.width() == want_w && lent.height() == want_h) {
        // Blanked in the lent pixels themselves, before anything is scaled, so no colour of an
        // excluded window is averaged into its neighbours.
        blank_view_regions(view_of(lent), m.rect, before);
        whole = std::move(lent);
        continue;
      }
      BgraImage frame = std::move(lent).take_image();
      // A frame may come in another size than the monitor has on the desktop. It is brought to the
      // desktop size so that it fits its place in the canvas.
      if (frame.width != want_w || frame.height != want_h) {
        frame = scale_nearest(frame, want_w, want_h);
      }
      blank_excluded_regions(frame, m.rect, before);
      if (chosen.size() == 1) {
        canvas = std::move(frame);  // one monitor: the frame is the whole picture
        continue;
      }
      // Starts black, so places of the box that no monitor covers stay black.
      if (canvas.pixels.empty()) canvas = platform::new_black_image(canvas_w, canvas_h);
      // The monitor's place in the canvas. `left` and `top` are the smallest positions, so neither
      // is negative: in the example above the monitor at x = 0 starts at column 1920.
      const int64_t ox = m.rect.x - left, oy = m.rect.y - top;
      for (uint32_t row = 0; row < frame.height; ++row) {
        int64_t cy = oy + row;
        if (cy < 0 || cy >= canvas_h) continue;
        int64_t x0 = std::max<int64_t>(0, ox);
        // The row is cut to the canvas before the copy, and x0 - ox skips the same number of
        // pixels in the source.
        int64_t x1 = std::min<int64_t>(canvas_w, ox + frame.width);
        if (x1 <= x0) continue;
        std::memcpy(canvas.pixels.data() + (static_cast<size_t>(cy) * canvas_w + x0) * 4,
                    frame.pixels.data() + (static_cast<size_t>(row) * frame.width + (x0 - ox)) * 4,
                    static_cast<size_t>(x1 - x0) * 4);
      }
    }
    // The second look at the windows waits on the window system; the
    // picture is scaled and encoded meanwhile, and kept only when nothing
    // excluded moved.
    auto look = [&settings, &backend] {
      return excluded_window_rects(settings.screen_exclude, backend.list_window_places());
    };
    std::future<std::vector<ScreenRect>> after;
    try {
      after = std::async(std::launch::async, look);
    } catch (const std::system_error&) {
      // No thread to spare: the look is taken here, after the picture.
    }
    // Stays empty for a dark capture, which is not encoded. An error from finish is kept here too
    // and is returned only if the windows stayed put.
    std::optional<Result<Json>> finished;
    if (!all_dark) {
      finished = whole.pixels() ? finish(whole, detail, monitor_label(target))
                                : finish(canvas, detail, monitor_label(target));
    }
    whole = platform::LentFrame();  // the desktop's buffer is free again
    // Compares the whole lists, so an excluded window that moved, changed size, appeared or went
    // away makes them differ, and so does a changed order of unequal places. Other windows may
    // move freely. Without a future the look is taken right here.
    if ((after.valid() ? after.get() : look()) != before) continue;
    // Reported only after the comparison, so a dark capture during a move is tried again like any
    // other. It also guards the next line, where `finished` would be empty.
    if (all_dark) return Error(std::string(kDark));
    return std::move(*finished);
  }
  return Error("보면 안 되는 창이 움직이는 중이라 지금은 볼 수 없습니다");
}

}  // namespace

// The user is checked before the mode, so someone who is not registered gets the same refusal
// whatever the mode is. A user id that is not a number is refused, and an empty allowed_users
// refuses everyone. Only the automatic mode lets a view through.
Result<void> check_view_permission(const core::PcControlSettings& settings, std::string_view user) {
  auto id = base::parse_u64(user);
  if (!id || std::find(settings.allowed_users.begin(), settings.allowed_users.end(), *id) ==
                 settings.allowed_users.end()) {
    return Error(std::string(kNotAllowed));
  }
  switch (settings.view) {
    case core::AccessMode::kAuto:
      return Ok();
    case core::AccessMode::kAsk:
      return Error(std::string(kAsk));
    case core::AccessMode::kNever:
      break;
  }
  return Error(std::string(kNever));
}

Result<std::pair<ScreenTarget, ScreenDetail>> parse_screen_target(
    const worker::ScreenAction& action) {
  // An unknown detail word leaves normal, and a target other than "window" or "monitor" means the
  // whole desktop.
  ScreenDetail detail = ScreenDetail::normal;
  if (action.detail == "detailed") detail = ScreenDetail::detailed;
  if (action.detail == "fast") detail = ScreenDetail::fast;
  if (action.target == "window") {
    std::string name = base::trim_white_space(action.window.value_or(""));
    // An empty name must stop here: find_window_by_name would find it in every title and pick the
    // first listable window.
    if (name.empty()) return Error("창 이름이 필요합니다");
    return std::pair<ScreenTarget, ScreenDetail>{
        WindowTarget{base::truncate_scalars(name, kMaxWindowName)}, detail};
  }
  if (action.target == "monitor") {
    // Zero is refused like a missing number.
    if (!action.monitor || *action.monitor == 0) return Error("모니터 번호가 필요합니다");
    return std::pair<ScreenTarget, ScreenDetail>{MonitorTarget{*action.monitor}, detail};
  }
  return std::pair<ScreenTarget, ScreenDetail>{DesktopTarget{}, detail};
}

std::string monitor_label(const ScreenTarget& target) {
  if (auto* m = std::get_if<MonitorTarget>(&target)) return "모니터 " + std::to_string(m->number);
  if (std::holds_alternative<WindowTarget>(target)) return "창";
  return "전체 화면";
}

// Returns the first listable window, in the order given, whose title or program contains the name.
// Title and name are both folded, but the program is compared as it is and so has to be
// lower-cased already. "fire" finds a window of "firefox.exe" whatever its title.
std::optional<WindowInfo> find_window_by_name(const core::PcControlSettings& settings,
                                              const std::vector<WindowInfo>& windows,
                                              std::string_view name) {
  const std::string needle = base::to_lower(name);
  for (const auto& w : windows) {
    if (!is_listable(settings, w)) continue;
    if (base::to_lower(w.title).find(needle) != std::string::npos ||
        without_exe(w.program).find(needle) != std::string::npos) {
      return w;
    }
  }
  return std::nullopt;
}

base::Json window_list_json(const core::PcControlSettings& settings,
                            const std::vector<WindowInfo>& windows) {
  Json items = Json::array();
  for (const auto& w : windows) {
    // The limit counts the windows that were listed, not the ones skipped.
    if (items.size() >= kMaxListedWindows) break;
    if (!is_listable(settings, w)) continue;
    items.push_back(
        Json{{"program", without_exe(w.program)}, {"title", w.title}, {"minimised", w.minimised}});
  }
  return items;
}

base::Json monitor_list_json(const std::vector<MonitorInfo>& monitors) {
  Json items = Json::array();
  for (const auto& m : monitors) items.push_back(monitor_item(m));
  return items;
}

// Keeps the order of `windows`, which matters to the comparison of two looks in
// capture_monitors_action.
std::vector<ScreenRect> excluded_window_rects(const std::vector<std::string>& exclude,
                                              const std::vector<WindowInfo>& windows) {
  std::vector<ScreenRect> rects;
  for (const auto& w : windows) {
    // A minimised window shows nothing on the desktop, so there is nothing to blank.
    if (w.minimised) continue;
    // An unknown program counts as excluded: when it cannot be told whose window it is, its place
    // is blanked.
    if (w.program.empty() || program_name_matches(w.program, exclude)) rects.push_back(w.rect);
  }
  return rects;
}

void blank_excluded_regions(BgraImage& image, const ScreenRect& area,
                            const std::vector<ScreenRect>& rects) {
  blank_view_regions(view_of(image), area, rects);
}

// The result has the requested size even where that reaches past the source; the part beyond its
// right or bottom edge stays black.
BgraImage crop_image(const BgraImage& image, uint32_t x, uint32_t y, uint32_t width,
                     uint32_t height) {
  BgraImage out = platform::new_black_image(width, height);
  for (uint32_t row = 0; row < height && y + row < image.height; ++row) {
    if (x >= image.width) break;
    uint32_t n = std::min(width, image.width - x);
    std::memcpy(out.pixels.data() + static_cast<size_t>(row) * width * 4,
                image.pixels.data() + (static_cast<size_t>(y + row) * image.width + x) * 4,
                static_cast<size_t>(n) * 4);
  }
  return out;
}

// Never enlarges: an image within the limit comes back as a copy of itself.
BgraImage resize_image(const BgraImage& image, uint32_t limit) {
  if (image.width == 0 || image.height == 0 || std::max(image.width, image.height) <= limit) {
    return image;
  }
  return resize_pixels(image.pixels.data(), image.width, image.height, limit);
}

// `limit` bounds the longer side and the other follows in proportion. `stride` is the distance
// between source rows in bytes, and 0 means rows without padding. The result has no padding.
BgraImage resize_pixels(const uint8_t* pixels, uint32_t w, uint32_t h, uint32_t limit,
                        size_t stride) {
  const uint32_t larger = std::max(w, h);
  const size_t row_bytes = static_cast<size_t>(w) * 4;
  if (stride == 0) stride = row_bytes;
  // Nothing to scale: the rows are copied one by one, which drops any padding.
  if (w == 0 || h == 0 || larger <= limit) {
    BgraImage same = platform::new_black_image(w, h);
    for (uint32_t y = 0; y < h; ++y) {
      std::memcpy(same.pixels.data() + y * row_bytes, pixels + y * stride, row_bytes);
    }
    return same;
  }
  // Multiplied in 64 bits, and at least 1 so that a very thin picture keeps a pixel. 3840x2160
  // with limit 768 gives 768 and 768 * 2160 / 3840 = 432, each target pixel covering 5x5 source
  // pixels.
  const auto nw = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{limit} * w / larger));
  const auto nh = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{limit} * h / larger));
  BgraImage out = platform::new_black_image(nw, nh);
  const double fx = static_cast<double>(w) / nw, fy = static_cast<double>(h) / nh;
  // Each target pixel is the mean of the source box it covers (boxes of
  // neighbours share their edge rows and columns). The box is summed in two
  // passes: the box's rows for every source column at once (a plain loop
  // over the row's bytes), then the columns of each box from those sums.
  std::vector<uint32_t> col0(nw), col1(nw);
  for (uint32_t i = 0; i < nw; ++i) {
    col0[i] = static_cast<uint32_t>(std::floor(i * fx));
    // From 1920 to 1280, fx is 1.5: pixel 0 covers columns 0 and 1, pixel 1 covers 1 and 2,
    // sharing column 1. The minimum keeps the last box inside the row should the product round to
    // slightly more than w.
    col1[i] = std::min<uint32_t>(w, static_cast<uint32_t>(std::ceil((i + 1) * fx)));
  }
  std::vector<uint32_t> column_sums(row_bytes);
  // The means divide by the box's pixel count. For the small counts of a
  // screen-sized scale, floor(sum / count) is (sum * ceil(2^32 / count)) >> 32
  // exactly (the error stays below 1 / count while 255 * count^2 < 2^32), so
  // a table of those factors replaces three divisions a pixel.
  uint32_t max_cols = 0;
  for (uint32_t i = 0; i < nw; ++i) max_cols = std::max(max_cols, col1[i] - col0[i]);
  // A box of height fy that starts within a row can touch one row more than ceil(fy), hence the +
  // 1. This makes max_count an upper bound for every count used below.
  const auto max_rows = static_cast<uint64_t>(std::ceil(fy)) + 1;
  const uint64_t max_count = max_rows * max_cols;
  // The largest power of two that keeps the bound above: 255 * 4096^2 is 4278190080, just under
  // 2^32 = 4294967296.
  constexpr uint64_t kExactCounts = 4096;
  std::vector<uint64_t> factor;
  if (max_count < kExactCounts) {
    factor.resize(max_count + 1);
    // The factor is rounded up, as rounding down could make an exact mean one too small. For c = 3
    // it is 1431655766, and a sum of 765 gives 255 after the shift. Entry 0 is never used, because
    // counts start at 1.
    for (uint64_t c = 1; c <= max_count; ++c) factor[c] = ((uint64_t{1} << 32) + c - 1) / c;
  }
  auto mean = [&factor](uint64_t sum, uint64_t count) -> uint8_t {
    // With large boxes the table stays empty, its size is 0 and every mean takes the plain
    // division.
    if (count < factor.size()) return static_cast<uint8_t>((sum * factor[count]) >> 32);
    return static_cast<uint8_t>(sum / count);
  };
  for (uint32_t j = 0; j < nh; ++j) {
    const auto r0 = static_cast<uint32_t>(std::floor(j * fy));
    const auto r1 = std::min<uint32_t>(h, static_cast<uint32_t>(std::ceil((j + 1) * fy)));
    // The sums belong to one target row and start from zero for each.
    std::fill(column_sums.begin(), column_sums.end(), 0);
    for (uint32_t r = r0; r < r1; ++r) {
      const uint8_t* __restrict row = pixels + static_cast<size_t>(r) * stride;
      uint32_t* __restrict sums = column_sums.data();
      // Runs over all four bytes of each pixel to keep the loop plain; the sums of the fourth are
      // not read.
      for (size_t k = 0; k < row_bytes; ++k) sums[k] += row[k];
    }
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(j) * nw * 4;
    for (uint32_t i = 0; i < nw; ++i) {
      uint64_t b = 0, g = 0, rr = 0;
      for (uint32_t c = col0[i]; c < col1[i]; ++c) {
        b += column_sums[c * 4];
        g += column_sums[c * 4 + 1];
        rr += column_sums[c * 4 + 2];
      }
      // The same number of source pixels went into each of the three sums; the minimum of 1 keeps
      // the division defined.
      const uint64_t count = std::max<uint64_t>(1, uint64_t{r1 - r0} * (col1[i] - col0[i]));
      dst[i * 4] = mean(b, count);
      dst[i * 4 + 1] = mean(g, count);
      dst[i * 4 + 2] = mean(rr, count);
      dst[i * 4 + 3] = 255;
    }
  }
  return out;
}

// Takes one source pixel per target pixel and can enlarge as well as shrink. The integer division
// rounds down, so the index stays inside the source: from 1080 rows to 720, row 719 reads row
// 1078. An empty source gives a black picture.
BgraImage scale_nearest(const BgraImage& image, uint32_t width, uint32_t height) {
  BgraImage out = platform::new_black_image(width, height);
  if (image.width == 0 || image.height == 0) return out;
  for (uint32_t y = 0; y < height; ++y) {
    const auto sy = static_cast<uint32_t>(uint64_t{y} * image.height / height);
    for (uint32_t x = 0; x < width; ++x) {
      const auto sx = static_cast<uint32_t>(uint64_t{x} * image.width / width);
      std::memcpy(out.pixels.data() + (static_cast<size_t>(y) * width + x) * 4,
                  image.pixels.data() + (static_cast<size_t>(sy) * image.width + sx) * 4, 4);
    }
  }
  return out;
}

std::vector<BgraImage> scale_for_detail(const BgraImage& image, ScreenDetail detail) {
  switch (detail) {
    case ScreenDetail::fast:
      return {resize_image(image, kFastSide)};
    case ScreenDetail::normal:
      return {resize_image(image, kNormalSide)};
    case ScreenDetail::detailed:
      break;
  }
  const uint32_t w = image.width, h = image.height;
  // Up to 1600 on the longer side a detailed picture is sent whole and unscaled.
  if (std::max(w, h) <= 1600) return {image};
  // Larger pictures are cut into quarters: top left, top right, bottom left, bottom right. For odd
  // sizes the right and bottom ones get the extra pixel, as w - hw shows: 2561 is cut into 1280
  // and 1281. Quarters of 2560x1440 keep their full 1280x720, while those of 3840x2160 are scaled
  // from 1920x1080 to 1280x720.
  const uint32_t hw = w / 2, hh = h / 2;
  return {resize_image(crop_image(image, 0, 0, hw, hh), 1280),
          resize_image(crop_image(image, hw, 0, w - hw, hh), 1280),
          resize_image(crop_image(image, 0, hh, hw, h - hh), 1280),
          resize_image(crop_image(image, hw, hh, w - hw, h - hh), 1280)};
}

// The same test as view_is_dark, for an image without padding; one with no pixels is dark.
bool is_dark(const BgraImage& image) {
  const uint8_t* p = image.pixels.data();
  for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    if (p[i] > kDarkLevel || p[i + 1] > kDarkLevel || p[i + 2] > kDarkLevel) return false;
  }
  return true;
}

Result<std::string> encode_jpeg(const BgraImage& image) {
  auto jpeg =
      platform::encode_bgra_jpeg(image.pixels.data(), image.width, image.height, kJpegQuality);
  if (!jpeg) return Error("그림을 만들지 못했습니다: " + jpeg.error());
  return std::move(*jpeg);
}

// Names the monitors there are, so the next request can pick a valid one: with 1 and 2 present,
// asking for 3 gives "1, 2" in the brackets.
std::string missing_monitor_error(const std::vector<MonitorInfo>& monitors, uint32_t number) {
  std::string have;
  for (const auto& m : monitors) {
    if (!have.empty()) have += ", ";
    have += std::to_string(m.number);
  }
  return std::to_string(number) + "번 모니터가 없습니다 (있는 모니터: " + have + ")";
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Each byte goes through uint8_t first; where char is signed, one above 127 would otherwise
    // spread its sign bit over the other bytes.
    uint32_t v = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                 (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes are left. The missing ones count as zero bits and "=" fills the group to four
  // characters: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i < bytes.size()) {
    uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (i + 1 < bytes.size()) v |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<base::Json> run_screen_action(const core::PcControlSettings& settings,
                                     CaptureBackend& backend, const worker::ScreenAction& action) {
  // Comes before any look at the action, so a refused user gets neither the list nor a picture,
  // nor an answer about unknown actions.
  HALVIK_TRY(check_view_permission(settings, action.user));
  if (action.action == "list") return list_action(settings, backend);
  if (action.action != "capture") {
    // The unknown word is quoted back, cut to kMaxQuotedAction so that a long one cannot swell the
    // message.
    return Error("모르는 화면 동작입니다: " +
                 base::truncate_scalars(action.action, kMaxQuotedAction));
  }
  HALVIK_TRY_ASSIGN(auto parsed, parse_screen_target(action));
  auto& [target, detail] = parsed;
  if (auto* w = std::get_if<WindowTarget>(&target)) {
    return capture_window_action(settings, backend, *w, detail);
  }
  return capture_monitors_action(settings, backend, target, detail);
}

Result<base::Json> run_screen_action(const core::Settings& settings, CaptureBackend& backend,
                                     const worker::ScreenAction& action) {
  return run_screen_action(settings.pc_control, backend, action);
}

Result<base::Json> run_screen_action(const core::Settings& settings,
                                     const worker::ScreenAction& action) {
  // The desktop capture is opened for this one action and let go when it returns, after the result
  // has been built.
  auto desktop = platform::system_desktop_capture();
  return run_screen_action(settings.pc_control, *desktop, action);
}

}  // namespace halvik::pc
