// A "fast" desktop capture of the X screen (listing windows twice, the
// frame, blanking excluded windows, scaling to 768 and JPEG encoding)
// against libjpeg-turbo encoding the same frame alone, side by side.
// Goal: the capture's median under 30 ms on a 1920x1080 screen. Run under
// xvfb-run -s "-screen 0 1920x1080x24".

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pc/screen.hpp"
#include "platform/desktop.hpp"
#include "platform/jpeg.hpp"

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

}  // namespace
