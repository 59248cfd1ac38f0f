#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "base/text.hpp"
#include "platform/desktop.hpp"
#include "platform/linux/x11_util.hpp"
#include "platform/processes.hpp"

namespace halvik::platform {

BgraImage new_black_image(uint32_t width, uint32_t height) {
  BgraImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  return image;
}

LentFrame::LentFrame(BgraImage image)
    : own_(std::move(image)),
      owned_(true),
      pixels_(own_.pixels.data()),
      width_(own_.width),
      height_(own_.height),
      stride_(static_cast<size_t>(own_.width) * 4) {}

LentFrame::LentFrame(uint8_t* pixels, uint32_t width, uint32_t height, size_t stride,
                     std::function<void()> give_back)
    : pixels_(pixels),
      width_(width),
      height_(height),
      stride_(stride),
      give_back_(std::move(give_back)) {}

LentFrame::LentFrame(LentFrame&& other) noexcept { *this = std::move(other); }

LentFrame& LentFrame::operator=(LentFrame&& other) noexcept {
  if (this == &other) return *this;
  give_back();
  // A moved vector keeps its buffer, so an owned frame's pixels stay put.
  own_ = std::exchange(other.own_, {});
  owned_ = std::exchange(other.owned_, false);
  pixels_ = std::exchange(other.pixels_, nullptr);
  width_ = std::exchange(other.width_, 0);
  height_ = std::exchange(other.height_, 0);
  stride_ = std::exchange(other.stride_, 0);
  give_back_ = std::exchange(other.give_back_, nullptr);
  return *this;
}

LentFrame::~LentFrame() { give_back(); }

void LentFrame::give_back() {
  if (auto f = std::exchange(give_back_, nullptr)) f();
}

BgraImage LentFrame::take_image() && {
  if (owned_) {
    BgraImage out = std::move(own_);
    *this = LentFrame();
    return out;
  }
  // Rows copied once (no clearing first), then the alpha bytes set.
  BgraImage out;
  out.width = width_;
  out.height = height_;
  const size_t row_bytes = static_cast<size_t>(width_) * 4;
  if (stride_ == row_bytes) {
    out.pixels.assign(pixels_, pixels_ + row_bytes * height_);
  } else {
    out.pixels.reserve(row_bytes * height_);
    for (uint32_t y = 0; y < height_; ++y) {
      const uint8_t* row = pixels_ + static_cast<size_t>(y) * stride_;
      out.pixels.insert(out.pixels.end(), row, row + row_bytes);
    }
  }
  *this = LentFrame();
  // Whole pixels at a time (little-endian: alpha is the top byte), which
  // the compiler turns into vector instructions.
  uint8_t* p = out.pixels.data();
  const size_t count = out.pixels.size() / 4;
  for (size_t i = 0; i < count; ++i) {
    uint32_t v;
    std::memcpy(&v, p + i * 4, 4);
    v |= 0xFF000000u;
    std::memcpy(p + i * 4, &v, 4);
  }
  return out;
}

std::vector<WindowInfo> DesktopCapture::list_window_places() { return list_windows(); }

Result<LentFrame> DesktopCapture::lend_monitor_frame(const MonitorInfo& monitor) {
  HALVIK_TRY_ASSIGN(BgraImage image, capture_monitor(monitor));
  return LentFrame(std::move(image));
}

namespace {

constexpr int kWmIconic = 3;

// The last component of a path, lower-cased.
std::string program_of(const std::string& path) {
  auto slash = path.find_last_of("\\/");
  return base::to_lower(slash == std::string::npos ? path : path.substr(slash + 1));
}

// At most `max` UTF-16 units of the text, whole characters only.
std::string cut_utf16(const std::string& text, size_t max) {
  std::string valid = base::to_valid_utf8(text);
  if (base::count_utf16(valid) <= max) return valid;
  std::u32string scalars = base::to_u32(valid);
  size_t units = 0, keep = 0;
  for (char32_t c : scalars) {
    size_t n = c >= 0x10000 ? 2 : 1;
    if (units + n > max) break;
    units += n;
    ++keep;
  }
  return base::from_u32(std::u32string_view(scalars).substr(0, keep));
}

// Whether the server's pixels are laid out as ours but for the fourth byte
// (blue, green, red, unused: 32 bits a pixel, little-endian).
bool bgrx_layout(const XImage* image) {
  return image->bits_per_pixel == 32 && image->depth >= 24 && image->red_mask == 0xFF0000 &&
         image->green_mask == 0xFF00 && image->blue_mask == 0xFF && image->byte_order == LSBFirst;
}

// Copies an XImage of 24 or 32 bits a pixel into BGRA.
Result<BgraImage> to_bgra(XImage* image) {
  if (image->bits_per_pixel != 32 || image->depth < 24) {
    return Error("화면을 캡처하지 못했습니다 (depth " + std::to_string(image->depth) + ")");
  }
  if (bgrx_layout(image)) {
    return LentFrame(reinterpret_cast<uint8_t*>(image->data), static_cast<uint32_t>(image->width),
                     static_cast<uint32_t>(image->height),
                     static_cast<size_t>(image->bytes_per_line), {})
        .take_image();
  }
  BgraImage out =
      new_black_image(static_cast<uint32_t>(image->width), static_cast<uint32_t>(image->height));
  const size_t row_bytes = static_cast<size_t>(image->width) * 4;
  for (int y = 0; y < image->height; ++y) {
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * row_bytes;
    for (int x = 0; x < image->width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      auto channel = [p](unsigned long mask) {
        return mask ? static_cast<uint8_t>((p & mask) >> __builtin_ctzl(mask)) : uint8_t{0};
      };
      dst[x * 4 + 0] = channel(image->blue_mask);
      dst[x * 4 + 1] = channel(image->green_mask);
      dst[x * 4 + 2] = channel(image->red_mask);
      dst[x * 4 + 3] = 255;
    }
  }
  return out;
}

// One shared-memory segment a desktop keeps between captures, attached to
// the server once: a new segment for every frame costs more than the frame's
// copy (the kernel clears each fresh page and tears the segment down again,
// on both sides), and attaching and detaching are round trips of their own.
// It grows when a larger frame comes; it is marked for removal as soon as
// it is made, so it goes with the process even when the desktop object is
// never destroyed. While a frame in it is lent out it is busy: captures
// meanwhile go through the connection instead of waiting for it.
class ShmSegment {
 public:
  ShmSegment() = default;
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  ~ShmSegment() { release(); }

  // A segment of at least `size` bytes attached to `d`'s server, or null
  // when none can be made or attached.
  XShmSegmentInfo* reserve(x11::Connection& c, size_t size) {
    Display* d = c.get();
    if (addr_ && size_ >= size && display_ == d) return &info_;
    release();
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return nullptr;
    }
    info_ = {};
    info_.shmid = id;
    info_.shmaddr = static_cast<char*>(addr);
    info_.readOnly = False;
    addr_ = static_cast<char*>(addr);
    size_ = size;
    bool attached = XShmAttach(d, &info_) && !c.had_error();
    XSync(d, False);
    attached = attached && !c.had_error();
    // Linux lets the server keep a segment marked for removal; it goes when
    // both sides have let go.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
      release();
      return nullptr;
    }
    display_ = d;
    return &info_;
  }

  // Lets go of the segment; its server side goes with the connection (or
  // is detached here while the connection lives).
  void release(bool connection_alive = true) {
    if (display_ && connection_alive) {
      XShmDetach(display_, &info_);
      XSync(display_, False);
    }
    if (addr_) shmdt(addr_);
    addr_ = nullptr;
    display_ = nullptr;
    size_ = 0;
  }

  bool busy = false;  // a frame in it is lent out

 private:
  XShmSegmentInfo info_{};
  Display* display_ = nullptr;  // the connection it is attached on
  char* addr_ = nullptr;
  size_t size_ = 0;
};

// The segment and the lock that guards it (held only briefly: never while
// a frame is lent out).
struct SharedSegment {
  std::mutex mu;
  ShmSegment segment;
};

// The pixels of a rectangle of a drawable: lent from the shared-memory
// segment when the server offers it, the segment is free and the server's
// layout is ours; else a picture of its own, through the segment or the
// connection.
Result<LentFrame> grab(x11::Connection& c, SharedSegment& shared, Drawable drawable, int x, int y,
                       unsigned width, unsigned height, const std::string& failure) {
  Display* d = c.get();
  if (width == 0 || height == 0) {
    return LentFrame(new_black_image(std::max(1u, width), std::max(1u, height)));
  }
  int screen = DefaultScreen(d);
  if (XShmQueryExtension(d)) {
    std::unique_lock lock(shared.mu);
    XShmSegmentInfo shape{};
    XImage* image = shared.segment.busy
                        ? nullptr
                        : XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen),
                                          ZPixmap, nullptr, &shape, width, height);
    if (image) {
      XShmSegmentInfo* shm =
          shared.segment.reserve(c, static_cast<size_t>(image->bytes_per_line) * image->height);
      if (shm) {
        image->data = shm->shmaddr;
        image->obdata = reinterpret_cast<char*>(shm);
        // The failure mark is let go of whether or not the call failed.
        bool got = XShmGetImage(d, drawable, image, x, y, AllPlanes);
        got = !c.had_error_before_reply() && got;
        Result<LentFrame> out = Error(failure);
        if (got && bgrx_layout(image)) {
          shared.segment.busy = true;
          out = LentFrame(reinterpret_cast<uint8_t*>(image->data),
                          static_cast<uint32_t>(image->width), static_cast<uint32_t>(image->height),
                          static_cast<size_t>(image->bytes_per_line), [&shared] {
                            std::lock_guard give_back(shared.mu);
                            shared.segment.busy = false;
                          });
        } else if (got) {
          auto copy = to_bgra(image);
          if (copy) {
            out = LentFrame(std::move(*copy));
          } else {
            out = Error(copy.error());
          }
        }
        image->data = nullptr;
        XDestroyImage(image);
        return out;
      }
      image->data = nullptr;
      XDestroyImage(image);
    }
  }
  XImage* image = XGetImage(d, drawable, x, y, width, height, AllPlanes, ZPixmap);
  if (c.had_error_before_reply() || !image) {
    if (image) XDestroyImage(image);
    return Error(failure);
  }
  auto out = to_bgra(image);
  XDestroyImage(image);
  if (!out) return Error(out.error());
  return LentFrame(std::move(*out));
}

class X11Desktop final : public DesktopCapture {
 public:
  std::vector<MonitorInfo> list_monitors() override {
    std::lock_guard lock(mu_);
    x11::Connection* open = connection();
    if (!open) return {};
    x11::Connection& c = *open;
    std::vector<MonitorInfo> out;
    int event = 0, error = 0, count = 0;
    if (XRRQueryExtension(c.get(), &event, &error)) {
      XRRMonitorInfo* monitors = XRRGetMonitors(c.get(), c.root(), True, &count);
      for (int i = 0; monitors && i < count; ++i) {
        MonitorInfo m;
        m.rect = {monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
        m.handle = static_cast<uint64_t>(i);
        m.number = static_cast<uint32_t>(i + 1);
        m.main = monitors[i].primary != 0;
        out.push_back(m);
      }
      if (monitors) XRRFreeMonitors(monitors);
    }
    if (out.empty()) {
      // A server without monitors of its own shows one screen.
      Screen* s = DefaultScreenOfDisplay(c.get());
      out.push_back({{0, 0, WidthOfScreen(s), HeightOfScreen(s)}, 0, 1, true});
    }
    if (std::none_of(out.begin(), out.end(), [](const MonitorInfo& m) { return m.main; })) {
      out.front().main = true;
    }
    return out;
  }

  std::vector<WindowInfo> list_windows() override { return windows(true); }
  std::vector<WindowInfo> list_window_places() override { return windows(false); }

  Result<BgraImage> capture_monitor(const MonitorInfo& monitor) override {
    HALVIK_TRY_ASSIGN(LentFrame frame, lend_monitor_frame(monitor));
    return std::move(frame).take_image();
  }

  Result<LentFrame> lend_monitor_frame(const MonitorInfo& monitor) override {
    std::lock_guard lock(mu_);
    x11::Connection* open = connection();
    if (!open) return Error("화면 캡처를 쓸 수 없습니다 (no display)");
    x11::Connection& c = *open;
    const ScreenRect& r = monitor.rect;
    const std::string failure = "화면을 캡처하지 못했습니다 (GetImage)";
    // A monitor that lies on the root, as they do, is read at once; only
    // when that fails is the root's size asked for.
    if (r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0) {
      auto whole = grab(c, shm_, c.root(), r.x, r.y, static_cast<unsigned>(r.width),
                        static_cast<unsigned>(r.height), failure);
      if (whole) return whole;
    }
    // Only the part of the rectangle that lies on the root can be read.
    Window root_back = 0;
    int root_x = 0, root_y = 0;
    unsigned root_w = 0, root_h = 0, border = 0, depth = 0;
    XGetGeometry(c.get(), c.root(), &root_back, &root_x, &root_y, &root_w, &root_h, &border,
                 &depth);
    const int root_width = static_cast<int>(root_w), root_height = static_cast<int>(root_h);
    int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    int x1 = std::min(root_width, r.x + r.width), y1 = std::min(root_height, r.y + r.height);
    if (x1 <= x0 || y1 <= y0) return Error("모니터를 캡처하지 못했습니다 (outside the screen)");
    HALVIK_TRY_ASSIGN(LentFrame part, grab(c, shm_, c.root(), x0, y0, x1 - x0, y1 - y0, failure));
    if (x0 == r.x && y0 == r.y && x1 - x0 == r.width && y1 - y0 == r.height) return part;
    BgraImage frame = new_black_image(static_cast<uint32_t>(std::max(1, r.width)),
                                      static_cast<uint32_t>(std::max(1, r.height)));
    for (uint32_t row = 0; row < part.height(); ++row) {
      uint8_t* dst = frame.pixels.data() +
                     ((static_cast<size_t>(y0 - r.y) + row) * frame.width + (x0 - r.x)) * 4;
      std::memcpy(dst, part.pixels() + row * part.stride(), static_cast<size_t>(part.width()) * 4);
      for (uint32_t x = 0; x < part.width(); ++x) dst[x * 4 + 3] = 255;
    }
    return LentFrame(std::move(frame));
  }

  Result<BgraImage> capture_window(const WindowInfo& window) override {
    std::lock_guard lock(mu_);
    x11::Connection* open = connection();
    if (!open) return Error("화면 캡처를 쓸 수 없습니다 (no display)");
    x11::Connection& c = *open;
    XWindowAttributes attrs;
    Window w = static_cast<Window>(window.handle);
    // The failure mark is let go of whether or not the call failed, so that
    // a window gone meanwhile does not fail the next capture.
    const bool found = XGetWindowAttributes(c.get(), w, &attrs);
    if (c.had_error_before_reply() || !found) {
      return Error("창을 캡처하지 못했습니다 (BadWindow)");
    }
    if (attrs.map_state != IsViewable) return Error("창을 캡처하지 못했습니다 (not viewable)");
    HALVIK_TRY_ASSIGN(LentFrame frame, grab(c, shm_, w, 0, 0, static_cast<unsigned>(attrs.width),
                                            static_cast<unsigned>(attrs.height),
                                            "화면을 캡처하지 못했습니다 (GetImage)"));
    return std::move(frame).take_image();
  }

 private:
  // The windows the system lists; without `full` only what blanking needs
  // (program, place and whether minimised), which takes fewer requests.
  std::vector<WindowInfo> windows(bool full) {
    std::lock_guard lock(mu_);
    x11::Connection* open = connection();
    if (!open) return {};
    x11::Connection& c = *open;
    Display* d = c.get();
    const Atom wm_state = c.atom("WM_STATE");
    const Atom net_wm_pid = c.atom("_NET_WM_PID");
    const Atom net_wm_name = c.atom("_NET_WM_NAME");
    const Atom net_wm_state = c.atom("_NET_WM_STATE");
    const Atom hidden = c.atom("_NET_WM_STATE_HIDDEN");
    const Atom skip_taskbar = c.atom("_NET_WM_STATE_SKIP_TASKBAR");
    const Atom window_type = c.atom("_NET_WM_WINDOW_TYPE");
    const Atom type_normal = c.atom("_NET_WM_WINDOW_TYPE_NORMAL");
    const Atom type_dialog = c.atom("_NET_WM_WINDOW_TYPE_DIALOG");
    const uint32_t self = static_cast<uint32_t>(getpid());

    auto clients = x11::client_windows(c);
    std::vector<WindowInfo> out;
    // The system's order is the top of the stacking order first.
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
      Window w = *it;
      // Each request of the last window waited for its reply, so a failure
      // among them (the window went away meanwhile) has come in: let go of it.
      c.had_error_before_reply();
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(d, w, &attrs) || c.had_error_before_reply()) continue;
      auto state = x11::property_long(d, w, wm_state, wm_state);
      auto net_states = x11::property_longs(d, w, net_wm_state, XA_ATOM);
      auto has_state = [&](Atom a) {
        return std::find(net_states.begin(), net_states.end(), a) != net_states.end();
      };
      bool iconic = (state && *state == kWmIconic) || has_state(hidden);
      if (attrs.map_state != IsViewable && !iconic) continue;
      if (attrs.c_class == InputOnly) continue;

      WindowInfo info;
      info.handle = w;
      if (full) {
        auto title = x11::property_text(d, w, net_wm_name);
        if (!title || title->empty()) title = x11::property_text(d, w, XA_WM_NAME);
        info.title = cut_utf16(title.value_or(""), 511);
      }
      if (auto pid = x11::property_long(d, w, net_wm_pid, XA_CARDINAL)) {
        info.pid = static_cast<uint32_t>(*pid);
        if (auto path = process_image_path(info.pid)) info.program = program_of(*path);
      }
      // The size from the attributes above; the place on the root needs one
      // more request.
      int root_x = 0, root_y = 0;
      Window child = 0;
      if (XTranslateCoordinates(d, w, c.root(), 0, 0, &root_x, &root_y, &child)) {
        info.rect = {root_x, root_y, attrs.width, attrs.height};
      }
      info.minimised = iconic;
      info.own_process = info.pid != 0 && info.pid == self;
      if (full) {
        Window owner = 0;
        bool owned = XGetTransientForHint(d, w, &owner) && owner != 0;
        auto types = x11::property_longs(d, w, window_type, XA_ATOM);
        bool tool =
            attrs.override_redirect || has_state(skip_taskbar) ||
            (!types.empty() && types.front() != type_normal && types.front() != type_dialog);
        info.tool_or_owned = owned || tool;
      }
      out.push_back(std::move(info));
    }
    c.had_error_before_reply();
    return out;
  }

  // One connection for the desktop's life: opening one costs about a
  // millisecond, a capture and its two window listings took four, and Xlib
  // keeps the atoms it has looked up. Reopened when it could not be opened.
  x11::Connection* connection() {
    if (!connection_ || !*connection_) connection_ = std::make_unique<x11::Connection>();
    return *connection_ ? connection_.get() : nullptr;
  }

  std::mutex mu_;  // one call at a time uses the connection
  std::unique_ptr<x11::Connection> connection_;
  SharedSegment shm_;  // one capture at a time uses the segment
};

}  // namespace

std::shared_ptr<DesktopCapture> system_desktop_capture() { return std::make_shared<X11Desktop>(); }

}  // namespace halvik::platform
