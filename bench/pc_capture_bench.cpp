// A "fast" desktop capture of the X screen (listing windows twice, the
// frame, blanking excluded windows, scaling to 768 and JPEG encoding)
// against libjpeg-turbo encoding the same frame alone, side by side.
// Goal: the capture's median under 30 ms on a 1920x1080 screen. Run under
// xvfb-run -s "-screen 0 1920x1080x24".
// Side by side with its anchor (bench/side_by_side.hpp prints the ratio):
// XShmGetImage of the screen into a segment attached once, the same box
// scale to 768 and tjCompress2 (goal: ratio 1.5).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pc/screen.hpp"
#include "platform/desktop.hpp"
#include "platform/jpeg.hpp"
#include "side_by_side.hpp"

namespace {

using namespace halvik;

// Windows of the test client give the screen something to show.
class Windows {
 public:
  Windows() {
    const auto client =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "x11_test_client";
    start(client, {"--title", "backdrop", "--color", "3070B0", "--geometry", "1920x1080+0+0"});
    start(client, {"--title", "editor", "--color", "E0E0D0", "--geometry", "900x700+200+150"});
    usleep(300000);
  }
  ~Windows() {
    for (pid_t p : pids_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }

 private:
  void start(const std::filesystem::path& program, std::vector<std::string> args) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      std::string p = program.string();
      argv.push_back(p.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(p.c_str(), argv.data());
      _exit(127);
    }
    pids_.push_back(pid);
  }
  std::vector<pid_t> pids_;
};

bool have_display(benchmark::State& state) {
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) {
    state.SkipWithError("no X display (run under xvfb-run)");
    return false;
  }
  static Windows windows;
  return true;
}

void BM_FastDesktopCapture(benchmark::State& state) {
  if (!have_display(state)) return;
  auto desktop = platform::system_desktop_capture();
  core::PcControlSettings settings;
  settings.allowed_users = {1};
  worker::ScreenAction action{"b", "capture", "1", {}, {}, {}, "fast"};
  for (auto _ : state) {
    auto r = pc::run_screen_action(settings, *desktop, action);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  auto monitors = desktop->list_monitors();
  if (!monitors.empty()) {
    state.counters["width"] = monitors.front().rect.width;
    state.counters["height"] = monitors.front().rect.height;
  }
}
BENCHMARK(BM_FastDesktopCapture)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_JpegEncodeFrameAlone(benchmark::State& state) {
  if (!have_display(state)) return;
  auto desktop = platform::system_desktop_capture();
  auto monitors = desktop->list_monitors();
  auto frame = desktop->capture_monitor(monitors.at(0));
  if (!frame) {
    state.SkipWithError(frame.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto jpeg = platform::encode_bgra_jpeg(frame->pixels.data(), frame->width, frame->height, 80);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_JpegEncodeFrameAlone)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// The bare calls: a connection and a shared-memory image made once, then
// for each frame the server's copy into it, the box scale and the encoding.
class RawCapture {
 public:
  RawCapture() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    int screen = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    image_ = XShmCreateImage(display_, DefaultVisual(display_, screen),
                             DefaultDepth(display_, screen), ZPixmap, nullptr, &shm_,
                             static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height_,
                        IPC_CREAT | 0600);
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(display_, &shm_);
    XSync(display_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
  }
  ~RawCapture() {
    if (!display_) return;
    XShmDetach(display_, &shm_);
    image_->data = nullptr;
    XDestroyImage(image_);
    shmdt(shm_.shmaddr);
    XCloseDisplay(display_);
  }
  bool frame() {
    if (!XShmGetImage(display_, DefaultRootWindow(display_), image_, 0, 0, AllPlanes)) return false;
    auto small =
        pc::resize_pixels(reinterpret_cast<const uint8_t*>(image_->data),
                          static_cast<uint32_t>(width_), static_cast<uint32_t>(height_), 768);
    auto jpeg = platform::encode_bgra_jpeg(small.pixels.data(), small.width, small.height, 80);
    return static_cast<bool>(jpeg);
  }

 private:
  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  int width_ = 0, height_ = 0;
};

void BM_FastCaptureVsShmScaleEncode(benchmark::State& state) {
  if (!have_display(state)) return;
  RawCapture raw;
  auto desktop = platform::system_desktop_capture();
  core::PcControlSettings settings;
  settings.allowed_users = {1};
  worker::ScreenAction action{"b", "capture", "1", {}, {}, {}, "fast"};
  halvik::bench::side_by_side(
      state, [&] { return raw.frame(); },
      [&] { return static_cast<bool>(pc::run_screen_action(settings, *desktop, action)); });
}
BENCHMARK(BM_FastCaptureVsShmScaleEncode)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace
