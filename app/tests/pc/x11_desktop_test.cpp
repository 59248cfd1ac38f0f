// The desktop layer against a real X server (the test command runs under
// Xvfb) with windows of x11_test_client.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "base/testing/eventually.hpp"
#include "base64_text.hpp"
#include "pc/screen.hpp"
#include "platform/desktop.hpp"
#include "platform/jpeg.hpp"
#include "platform/processes.hpp"
#include "testing/temp_dir.hpp"
#include "x11_client.hpp"

namespace halvik::pc {
namespace {

using testing::client_path;
using testing::X11Client;

std::optional<platform::WindowInfo> by_title(const std::vector<platform::WindowInfo>& list,
                                             const std::string& title) {
  for (const auto& w : list) {
    if (w.title == title) return w;
  }
  return std::nullopt;
}

using testing::decode_b64;

class X11Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_display()) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(std::filesystem::exists(client_path()));
  }
  std::shared_ptr<platform::DesktopCapture> desktop = platform::system_desktop_capture();
};

TEST_F(X11Desktop, ListsMonitorsAndWindowsWithTheirPrograms) {
  auto monitors = desktop->list_monitors();
  ASSERT_FALSE(monitors.empty());
  EXPECT_TRUE(monitors.front().main);
  EXPECT_EQ(monitors.front().number, 1u);
  EXPECT_GT(monitors.front().rect.width, 0);

  X11Client plain(client_path(), {"--title", "halvik plain", "--geometry", "120x90+30+40"});
  X11Client owned(client_path(), {"--title", "halvik owned", "--transient"});
  X11Client tool(client_path(), {"--title", "halvik tool", "--tool"});
  X11Client anonymous(client_path(), {"--title", "halvik anonymous", "--no-pid"});
  X11Client mini(client_path(), {"--title", "halvik iconic", "--iconic"});
  ASSERT_NE(plain.window(), 0u);
  ASSERT_NE(mini.window(), 0u);

  auto windows = desktop->list_windows();
  auto p = by_title(windows, "halvik plain");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->program, "x11_test_client");
  EXPECT_EQ(p->pid, static_cast<uint32_t>(plain.pid()));
  EXPECT_EQ(p->rect, (platform::ScreenRect{30, 40, 120, 90}));
  EXPECT_FALSE(p->tool_or_owned);
  EXPECT_FALSE(p->minimised);
  EXPECT_FALSE(p->own_process);
  EXPECT_TRUE(by_title(windows, "halvik owned")->tool_or_owned);
  EXPECT_TRUE(by_title(windows, "halvik tool")->tool_or_owned);
  EXPECT_EQ(by_title(windows, "halvik anonymous")->program, "");
  auto m = by_title(windows, "halvik iconic");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->minimised);

  // The lighter list for blanking has the same windows, each with the same
  // program, place and minimised mark (other tests' windows may come and go
  // on a shared display meanwhile: only this test's are compared).
  auto places = desktop->list_window_places();
  for (const char* title :
       {"halvik plain", "halvik owned", "halvik tool", "halvik anonymous", "halvik iconic"}) {
    auto full = by_title(windows, title);
    ASSERT_TRUE(full) << title;
    auto place = std::find_if(places.begin(), places.end(), [&](const platform::WindowInfo& w) {
      return w.handle == full->handle;
    });
    ASSERT_NE(place, places.end()) << title;
    EXPECT_EQ(std::tie(place->program, place->rect, place->minimised, place->pid),
              std::tie(full->program, full->rect, full->minimised, full->pid))
        << title;
  }

  // Through the screen action: the plain window is listed with its program.
  core::PcControlSettings settings;
  settings.allowed_users = {1};
  worker::ScreenAction list{"r", "list", "1", {}, {}, {}, {}};
  auto r = run_screen_action(settings, *desktop, list);
  ASSERT_TRUE(r) << r.error();
  bool found = false;
  for (const auto& item : (*r)["item"]["windows"]) {
    if (item["title"] == "halvik plain") found = item["program"] == "x11_test_client";
    EXPECT_NE(item["title"], "halvik anonymous");
    EXPECT_NE(item["title"], "halvik tool");
  }
  EXPECT_TRUE(found);
}

TEST_F(X11Desktop, CaptureDecodesAndExcludedWindowIsBlack) {
  // A copy of the client under a password manager's name.
  halvik::testing::TempDir dir;
  auto vault = dir.path() / "keepassxc";
  std::filesystem::copy_file(client_path(), vault);
  std::filesystem::permissions(vault, std::filesystem::perms::owner_all);
  X11Client open(client_path(), {"--title", "halvik visible", "--color", "20C040", "--geometry",
                                 "200x150+1300+800"});
  X11Client secret(
      vault, {"--title", "halvik secret", "--color", "E02020", "--geometry", "120x100+1320+600"});
  ASSERT_NE(open.window(), 0u);
  ASSERT_NE(secret.window(), 0u);
  // A capture is refused while an excluded window moves: it starts once the
  // desktop shows the secret window mapped in its place under its program.
  ASSERT_TRUE(base::testing::eventually([&] {
    auto w = by_title(desktop->list_windows(), "halvik secret");
    return w && w->program == "keepassxc" && w->rect == (platform::ScreenRect{1320, 600, 120, 100});
  }));

  core::PcControlSettings settings;
  settings.allowed_users = {1};
  worker::ScreenAction capture{"r", "capture", "1", {}, {}, {}, "detailed"};
  auto r = run_screen_action(settings, *desktop, capture);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["item"]["parts"], 1);
  auto jpeg = platform::decode_jpeg(decode_b64((*r)["images"][0].get<std::string>()));
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->width, (*r)["item"]["width"].get<uint32_t>());
  auto px = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = jpeg->pixels.data() + (size_t{y} * jpeg->width + x) * 4;
    return std::array<int, 3>{p[2], p[1], p[0]};  // red, green, blue
  };
  auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
    for (int i = 0; i < 3; ++i) {
      if (std::abs(a[i] - b[i]) > 30) return false;
    }
    return true;
  };
  EXPECT_TRUE(near(px(1400, 875), {0x20, 0xC0, 0x40}));
  EXPECT_TRUE(near(px(1380, 650), {0, 0, 0}));

  // A fast capture is scaled straight from the server's frame, blanked in
  // place: the same windows show and hide at their scaled places.
  worker::ScreenAction fast{"r", "capture", "1", {}, {}, {}, "fast"};
  auto f = run_screen_action(settings, *desktop, fast);
  ASSERT_TRUE(f) << f.error();
  jpeg = platform::decode_jpeg(decode_b64((*f)["images"][0].get<std::string>()));
  ASSERT_TRUE(jpeg) << jpeg.error();
  const double scale = jpeg->width / (*f)["item"]["width"].get<double>();
  ASSERT_LT(scale, 1.0);
  auto scaled = [&](uint32_t x, uint32_t y) {
    return px(static_cast<uint32_t>(x * scale), static_cast<uint32_t>(y * scale));
  };
  EXPECT_TRUE(near(scaled(1400, 875), {0x20, 0xC0, 0x40}));
  EXPECT_TRUE(near(scaled(1380, 650), {0, 0, 0}));

  // The window itself, by a part of its title.
  worker::ScreenAction window{"r", "capture", "1", "window", {}, "VISIBLE", {}};
  auto w = run_screen_action(settings, *desktop, window);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ((*w)["item"]["what"], "창 x11_test_client");
  EXPECT_EQ((*w)["item"]["width"], 200);
  auto wj = platform::decode_jpeg(decode_b64((*w)["images"][0].get<std::string>()));
  ASSERT_TRUE(wj);
  const uint8_t* c = wj->pixels.data() + (75 * 200 + 100) * 4;
  EXPECT_NEAR(c[1], 0xC0, 30);

  // The excluded program cannot be chosen as a window.
  worker::ScreenAction excluded{"r", "capture", "1", "window", {}, "halvik secret", {}};
  EXPECT_EQ(run_screen_action(settings, *desktop, excluded).error(), "그런 창을 찾지 못했습니다");
}

// The desktop keeps one shared-memory segment between captures: a capture
// after a smaller one, a larger one and one of the same size each shows its
// own pixels, none the last frame's.
TEST_F(X11Desktop, CapturesOfEverySizeInTurnShowTheirOwnPixels) {
  X11Client green(client_path(), {"--title", "halvik green", "--color", "20C040", "--geometry",
                                  "200x150+100+100"});
  X11Client blue(client_path(),
                 {"--title", "halvik blue", "--color", "2040E0", "--geometry", "320x240+700+300"});
  ASSERT_NE(green.window(), 0u);
  ASSERT_NE(blue.window(), 0u);
  auto windows = desktop->list_windows();
  auto g = by_title(windows, "halvik green");
  auto b = by_title(windows, "halvik blue");
  ASSERT_TRUE(g && b);
  auto monitors = desktop->list_monitors();
  ASSERT_FALSE(monitors.empty());
  // Blue, green and red of a pixel.
  auto at = [](const platform::BgraImage& image, uint32_t x, uint32_t y) {
    const uint8_t* p = image.pixels.data() + (size_t{y} * image.width + x) * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  const std::array<int, 3> kGreen{0x40, 0xC0, 0x20}, kBlue{0xE0, 0x40, 0x20};
  for (int round = 0; round < 2; ++round) {
    auto small = desktop->capture_window(*g);
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(small->width, 200u);
    EXPECT_EQ(at(*small, 100, 75), kGreen) << round;
    auto larger = desktop->capture_window(*b);
    ASSERT_TRUE(larger) << larger.error();
    EXPECT_EQ(larger->width, 320u);
    EXPECT_EQ(at(*larger, 10, 10), kBlue) << round;
    EXPECT_EQ(at(*larger, 300, 220), kBlue) << round;
    auto whole = desktop->capture_monitor(monitors.front());
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(at(*whole, 150, 150), kGreen) << round;
    EXPECT_EQ(at(*whole, 800, 400), kBlue) << round;
  }

  // A window gone before its capture fails that capture alone.
  platform::WindowInfo gone = *g;
  gone.handle = 0x7FFFFFF;
  EXPECT_EQ(desktop->capture_window(gone).error(), "창을 캡처하지 못했습니다 (BadWindow)");
  auto after = desktop->capture_monitor(monitors.front());
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(at(*after, 150, 150), kGreen);
}

// A monitor's frame lent from the shared-memory segment shows the screen;
// while it is out, captures and a second lend get frames of their own (none
// waits for it, none writes into it), and once it is back the next lend
// shows the screen afresh, not what the holder wrote into the last one.
TEST_F(X11Desktop, LentFrameShowsTheScreenAndOthersDoNotWaitForIt) {
  X11Client green(client_path(),
                  {"--title", "halvik lent", "--color", "20C040", "--geometry", "200x150+100+100"});
  ASSERT_NE(green.window(), 0u);
  ASSERT_TRUE(base::testing::eventually(
      [&] { return by_title(desktop->list_windows(), "halvik lent").has_value(); }));
  auto monitors = desktop->list_monitors();
  ASSERT_FALSE(monitors.empty());
  const auto& m = monitors.front();
  auto at = [](const platform::LentFrame& f, uint32_t x, uint32_t y) {
    const uint8_t* p = f.pixels() + y * f.stride() + size_t{x} * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  const std::array<int, 3> kGreen{0x40, 0xC0, 0x20};
  ASSERT_TRUE(base::testing::eventually([&] {
    auto f = desktop->lend_monitor_frame(m);
    return f && at(*f, 150, 150) == kGreen;
  }));

  for (int round = 0; round < 2; ++round) {
    auto lent = desktop->lend_monitor_frame(m);
    ASSERT_TRUE(lent) << lent.error();
    EXPECT_EQ(lent->width(), static_cast<uint32_t>(m.rect.width));
    EXPECT_EQ(lent->height(), static_cast<uint32_t>(m.rect.height));
    EXPECT_GE(lent->stride(), size_t{lent->width()} * 4);
    EXPECT_EQ(at(*lent, 150, 150), kGreen) << round;
    // The holder blanks a box, as the screen action does.
    for (uint32_t y = 140; y < 160; ++y) std::memset(lent->pixels() + y * lent->stride(), 0, 800);

    auto copy = desktop->capture_monitor(m);
    ASSERT_TRUE(copy) << copy.error();
    const uint8_t* c = copy->pixels.data() + (150 * size_t{copy->width} + 150) * 4;
    EXPECT_EQ((std::array<int, 4>{c[0], c[1], c[2], c[3]}),
              (std::array<int, 4>{0x40, 0xC0, 0x20, 255}));
    auto second = desktop->lend_monitor_frame(m);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->pixels(), lent->pixels());
    EXPECT_EQ(at(*second, 150, 150), kGreen);
    EXPECT_EQ(at(*lent, 150, 150), (std::array<int, 3>{0, 0, 0}));
  }
}

// A monitor rectangle that reaches past the screen gives the part on it in
// place and black elsewhere; one wholly off it is refused.
TEST_F(X11Desktop, MonitorsPartlyOffTheScreenShowTheirPartOnIt) {
  X11Client green(client_path(),
                  {"--title", "halvik edge", "--color", "20C040", "--geometry", "200x150+100+100"});
  ASSERT_NE(green.window(), 0u);
  auto monitors = desktop->list_monitors();
  ASSERT_FALSE(monitors.empty());
  const platform::ScreenRect screen = monitors.front().rect;
  std::optional<platform::BgraImage> whole;
  ASSERT_TRUE(base::testing::eventually([&] {
    auto f = desktop->capture_monitor(monitors.front());
    if (f) whole = std::move(*f);
    return whole && whole->pixels[(150 * size_t{whole->width} + 150) * 4 + 1] == 0xC0;
  }));
  auto at = [](const platform::BgraImage& image, int64_t x, int64_t y) {
    const uint8_t* p = image.pixels.data() + (static_cast<size_t>(y) * image.width + x) * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  struct Case {
    platform::ScreenRect rect;
    uint32_t inside_x, inside_y;    // on the screen
    uint32_t outside_x, outside_y;  // off the screen: black
  };
  const Case cases[] = {
      {{-100, -50, 400, 300}, 250, 200, 50, 20},  // the green window
      {{100, 100, screen.width, 100}, 50, 50, static_cast<uint32_t>(screen.width) - 10, 50},
      {{140, screen.height - 40, 50, 80}, 10, 10, 10, 60},
  };
  for (const auto& c : cases) {
    platform::MonitorInfo m{c.rect, 0, 1, true};
    auto frame = desktop->capture_monitor(m);
    ASSERT_TRUE(frame) << frame.error() << " at " << c.rect.x << "," << c.rect.y;
    ASSERT_EQ(frame->width, static_cast<uint32_t>(c.rect.width));
    ASSERT_EQ(frame->height, static_cast<uint32_t>(c.rect.height));
    EXPECT_EQ(at(*frame, c.inside_x, c.inside_y),
              at(*whole, c.rect.x + int64_t{c.inside_x}, c.rect.y + int64_t{c.inside_y}))
        << c.rect.x << "," << c.rect.y;
    EXPECT_EQ(at(*frame, c.outside_x, c.outside_y), (std::array<int, 3>{0, 0, 0}))
        << c.rect.x << "," << c.rect.y;
  }
  EXPECT_EQ(at(*desktop->capture_monitor({{-100, -50, 400, 300}, 0, 1, true}), 250, 200),
            (std::array<int, 3>{0x40, 0xC0, 0x20}));
  platform::MonitorInfo off{{screen.width + 10, 0, 100, 100}, 0, 1, true};
  auto refused = desktop->capture_monitor(off);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "모니터를 캡처하지 못했습니다 (outside the screen)");
}

TEST(Processes, ImagePathsAndLiveness) {
  auto self = platform::process_image_path(static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(std::filesystem::path(*self).filename(), "halvik_pc_tests");
  EXPECT_TRUE(platform::is_process_running(static_cast<uint32_t>(getpid())));
  EXPECT_FALSE(platform::is_process_running(0));
  EXPECT_FALSE(platform::process_image_path(0));
  auto all = platform::running_process_paths();
  EXPECT_NE(std::find(all.begin(), all.end(), *self), all.end());

  pid_t child = fork();
  if (child == 0) _exit(0);
  // Ended but not yet reaped (WNOWAIT leaves it a zombie): a zombie has ended.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(platform::is_process_running(static_cast<uint32_t>(child)));
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace halvik::pc
