/*
 * Tests the screen viewing code from the permission check to the finished JPEG text, without a
 * real screen. Many tests fill a FakeDesktop with monitors, window lists and frames, pass a
 * ScreenAction to run_screen_action and compare the JSON or the exact Korean error; others call
 * single steps of that path, such as parsing, window matching, scaling, blanking and encoding. The
 * desktop counts its calls, so tests can also see how often a capture was tried. Pixels are four
 * bytes each, in the order blue, green, red, alpha.
 */
#include "pc/screen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <random>

#include "base64_text.hpp"
#include "fake_desktop.hpp"
#include "platform/jpeg.hpp"

namespace halvik::pc {
namespace {

using testing::FakeDesktop;
using testing::noise;
using testing::solid;
using testing::window;

// action() sends this as text and allowed() lists it as a number, so an action made here passes
// the user check unless a test changes it.
constexpr uint64_t kUser = 42;

// Sets only the user list. The other settings keep their defaults, with which viewing is let
// through and the well-known password managers in these tests are excluded.
core::PcControlSettings allowed() {
  core::PcControlSettings s;
  s.allowed_users = {kUser};
  return s;
}

// Leaves the window name and the monitor number unset; tests that need them set them on the
// result.
worker::ScreenAction action(std::string act, std::optional<std::string> target = std::nullopt,
                            std::optional<std::string> detail = std::nullopt) {
  worker::ScreenAction a;
  a.id = "r1";
  a.action = std::move(act);
  a.user = std::to_string(kUser);
  a.target = std::move(target);
  a.detail = std::move(detail);
  return a;
}

// The values after the rectangle are handle, number and main flag. The handle picks the entry in
// monitor_frames, while the number is what a user asks for, so the two can differ.
FakeDesktop one_monitor(int32_t w = 1920, int32_t h = 1080) {
  FakeDesktop d;
  d.monitors = {{{0, 0, w, h}, 0, 1, true}};
  return d;
}

using testing::decode_b64;

// The size of each part as the JPEG files say.
std::vector<std::pair<uint32_t, uint32_t>> part_sizes(const base::Json& result) {
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (const auto& image : result["images"]) {
    // Decodes the picture itself, so the sizes do not rest on what "item" says about it.
    auto decoded = platform::decode_jpeg(decode_b64(image.get<std::string>()));
    EXPECT_TRUE(decoded) << decoded.error();
    if (decoded) sizes.emplace_back(decoded->width, decoded->height);
  }
  return sizes;
}

// The user text has to be a decimal number with at most a plus in front; blanks, a minus or a plus
// alone are refused. The user is checked before the view setting: user 7 gets the text for
// strangers even when viewing is off, and so learns nothing about the setting.
TEST(ScreenPermission, UserTextAndViewSetting) {
  struct Case {
    std::string user;
    core::AccessMode view;
    std::optional<std::string> error;
  };
  const std::string not_allowed = "PC 제어 화면에 등록된 사람만 화면을 볼 수 있습니다";
  const std::vector<Case> cases = {
      {"42", core::AccessMode::kAuto, std::nullopt},
      {"+42", core::AccessMode::kAuto, std::nullopt},
      {"-42", core::AccessMode::kAuto, not_allowed},
      {" 42", core::AccessMode::kAuto, not_allowed},
      {"42 ", core::AccessMode::kAuto, not_allowed},
      {"", core::AccessMode::kAuto, not_allowed},
      {"+", core::AccessMode::kAuto, not_allowed},
      {"43", core::AccessMode::kAuto, not_allowed},
      {"18446744073709551658", core::AccessMode::kAuto, not_allowed},  // wraps to 42
      {"42", core::AccessMode::kAsk,
       "화면 보기가 '먼저 묻기'로 되어 있어 지금은 볼 수 없습니다(PC 제어 화면에서 '자동'으로 "
       "바꾸면 됩니다)"},
      {"42", core::AccessMode::kNever, "화면 보기가 꺼져 있습니다"},
      {"7", core::AccessMode::kNever, not_allowed},
  };
  for (const auto& c : cases) {
    auto settings = allowed();
    settings.view = c.view;
    auto r = check_view_permission(settings, c.user);
    if (c.error) {
      ASSERT_FALSE(r) << c.user;
      EXPECT_EQ(r.error(), *c.error) << c.user;
    } else {
      EXPECT_TRUE(r) << c.user;
    }
  }
  auto big = allowed();
  // The largest 64-bit number still has to be accepted; only values above it overflow.
  big.allowed_users = {18446744073709551615ull};
  EXPECT_TRUE(check_view_permission(big, "18446744073709551615"));
}

TEST(ScreenDispatch, RefusalsComeBeforeTheAction) {
  FakeDesktop d = one_monitor();
  // Both the user and the action are wrong here, and the text about the user has to win.
  auto stranger = action("dance");
  stranger.user = "7";
  auto r = run_screen_action(allowed(), d, stranger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "PC 제어 화면에 등록된 사람만 화면을 볼 수 있습니다");

  struct Case {
    std::string act, error;
  };
  // Action names are matched by exact case, so "List" is unknown. The error repeats at most 20
  // characters of the name, counted as characters and not bytes: the 21 Korean syllables lose just
  // the last one, whereas a cut after 20 bytes would split a three-byte syllable.
  for (const Case& c : std::vector<Case>{
           {"List", "모르는 화면 동작입니다: List"},
           {"abcdefghijklmnopqrstuvwxyz", "모르는 화면 동작입니다: abcdefghijklmnopqrst"},
           {"가나다라마바사아자차카타파하가나다라마바사",
            "모르는 화면 동작입니다: "
            "가나다라마바사아자차카타파하가나다라마바"},
       }) {
    auto res = run_screen_action(allowed(), d, action(c.act));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), c.error);
  }
  // No refusal above got as far as taking a picture.
  EXPECT_EQ(d.monitor_captures, 0);
}

TEST(ScreenTarget, ParsesTargetsAndDetail) {
  auto w = action("capture", "window");
  // A name of blanks only counts as missing, just like one that is not set.
  w.window = "   ";
  EXPECT_EQ(parse_screen_target(w).error(), "창 이름이 필요합니다");
  w.window.reset();
  EXPECT_EQ(parse_screen_target(w).error(), "창 이름이 필요합니다");
  // Blanks are trimmed before the cut to 200. The other way round, the two leading blanks would
  // use up part of the limit and leave only 198 letters.
  w.window = "  " + std::string(250, 'n') + " ";
  auto parsed = parse_screen_target(w);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<WindowTarget>(parsed->first).name, std::string(200, 'n'));

  auto m = action("capture", "monitor");
  EXPECT_EQ(parse_screen_target(m).error(), "모니터 번호가 필요합니다");
  // Monitor numbers start at 1, so 0 is treated as no number at all.
  m.monitor = 0;
  EXPECT_EQ(parse_screen_target(m).error(), "모니터 번호가 필요합니다");
  m.monitor = 2;
  EXPECT_EQ(parse_screen_target(m)->first, ScreenTarget(MonitorTarget{2}));

  // A target that is not known falls back to the whole desktop and is not an error.
  auto other = action("capture", "screen");
  EXPECT_EQ(parse_screen_target(other)->first, ScreenTarget(DesktopTarget{}));
  EXPECT_EQ(monitor_label(DesktopTarget{}), "전체 화면");
  EXPECT_EQ(monitor_label(MonitorTarget{3}), "모니터 3");
  EXPECT_EQ(monitor_label(WindowTarget{"x"}), "창");

  struct D {
    std::optional<std::string> text;
    ScreenDetail detail;
  };
  // Unknown detail falls back to normal, and so does "Fast", because the case has to match.
  for (const D& c : std::vector<D>{{std::nullopt, ScreenDetail::normal},
                                   {"fast", ScreenDetail::fast},
                                   {"Fast", ScreenDetail::normal},
                                   {"detailed", ScreenDetail::detailed},
                                   {"whatever", ScreenDetail::normal}}) {
    EXPECT_EQ(parse_screen_target(action("capture", std::nullopt, c.text))->second, c.detail);
  }
}

TEST(ScreenList, FiltersWindowsAndCapsTheList) {
  FakeDesktop d;
  d.monitors = {{{0, 0, 1920, 1080}, 0, 1, true}, {{1920, 0, 1280, 1024}, 1, 2, false}};
  auto tool = window("gedit", "Tool");
  tool.tool_or_owned = true;
  auto own = window("halvik", "Halvik");
  own.own_process = true;
  auto mini = window("gimp", "Image");
  mini.minimised = true;
  // Of these eight only the first and the last may appear. The tool window, the program's own
  // window, the blank title, the missing program name and the two password managers are dropped.
  // With the 40 added below, 42 are left, and the cap of 30 ends the list at "Window 27".
  std::vector<platform::WindowInfo> list = {window("notepad.exe", "Untitled - Notepad"),
                                            tool,
                                            own,
                                            window("xterm", "   "),
                                            window("", "No program"),
                                            window("keepassxc", "Passwords"),
                                            window("bitwarden.exe", "Vault"),
                                            mini};
  for (int i = 0; i < 40; ++i) list.push_back(window("app", "Window " + std::to_string(i)));
  d.window_lists = {list};
  auto r = run_screen_action(allowed(), d, action("list"));
  ASSERT_TRUE(r) << r.error();
  const auto& item = (*r)["item"];
  ASSERT_EQ(item["monitors"].size(), 2u);
  EXPECT_EQ(item["monitors"][1],
            (base::Json{{"number", 2}, {"width", 1280}, {"height", 1024}, {"main", false}}));
  const auto& windows = item["windows"];
  ASSERT_EQ(windows.size(), 30u);
  // The program is shown without its ".exe".
  EXPECT_EQ(
      windows[0],
      (base::Json{{"program", "notepad"}, {"title", "Untitled - Notepad"}, {"minimised", false}}));
  // A minimised window stays in the list, marked as such, although a capture of it is refused.
  EXPECT_EQ(windows[1]["program"], "gimp");
  EXPECT_EQ(windows[1]["minimised"], true);
  EXPECT_EQ(windows[2]["title"], "Window 0");
  // A list answer has "item" alone and no "images".
  EXPECT_EQ(r->size(), 1u);
}

TEST(ScreenWindows, NameMatchesTitleOrProgram) {
  std::vector<platform::WindowInfo> list = {window("keepass.exe", "Note vault"),
                                            window("gedit", "Untitled - Notepad", {}, 1),
                                            window("notepad.exe", "Other", {}, 2)};
  auto s = allowed();
  // The first window's title also contains "Note", but it belongs to an excluded program and has
  // to be passed over for the next match.
  auto found = find_window_by_name(s, list, "Note");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->handle, 1u);  // the excluded password manager is never picked
  // Case does not matter. Window 2 would match as well, through its program name, but window 1 is
  // taken.
  EXPECT_EQ(find_window_by_name(s, list, "PAD")->handle, 1u);
  // The title "Other" does not match, so this one is found by its program name.
  EXPECT_EQ(find_window_by_name(s, {list[2]}, "notepad")->handle, 2u);
  // A name that fits only an excluded window gives the same result as one that fits nothing.
  EXPECT_FALSE(find_window_by_name(s, list, "vault"));
}

TEST(ScreenWindows, CaptureWindowPathsAndTexts) {
  FakeDesktop d = one_monitor();
  auto mini = window("gimp", "Image", {0, 0, 50, 50}, 5);
  mini.minimised = true;
  d.window_lists = {{window("notepad.exe", "Notes", {0, 0, 640, 480}, 1), mini,
                     window("vlc", "Movie", {0, 0, 320, 200}, 6)}};
  // 8 is the highest value that still counts as dark, so this window's picture is refused as
  // black. Window 1 has no frame set here and still gives a picture from the fake.
  d.window_frames[6] = solid(320, 200, 8, 8, 8);

  auto a = action("capture", "window");
  a.window = "notes";
  auto r = run_screen_action(allowed(), d, a);
  ASSERT_TRUE(r) << r.error();
  // At 640 x 480 the picture is below the normal limit of 1280, so it goes out unscaled in one
  // part.
  EXPECT_EQ((*r)["item"],
            (base::Json{{"what", "창 notepad"}, {"width", 640}, {"height", 480}, {"parts", 1}}));
  EXPECT_EQ(part_sizes(*r), (std::vector<std::pair<uint32_t, uint32_t>>{{640, 480}}));

  struct Case {
    std::string name, error;
  };
  // The window has to be found first, then must not be minimised, and only then is its picture
  // checked for darkness.
  for (const Case& c :
       std::vector<Case>{{"nothing", "그런 창을 찾지 못했습니다"},
                         {"image", "그 창은 최소화되어 있어 볼 수 없습니다"},
                         {"movie",
                          "화면이 검게 나와 볼 수 없습니다 (보호된 영상이나 전체 화면 게임일 수 "
                          "있습니다)"}}) {
    a.window = c.name;
    auto res = run_screen_action(allowed(), d, a);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error(), c.error);
  }
  // A failure of the capture itself reaches the caller with its text unchanged.
  d.capture_error = "창을 캡처하지 못했습니다 (BadWindow)";
  a.window = "notes";
  EXPECT_EQ(run_screen_action(allowed(), d, a).error(), "창을 캡처하지 못했습니다 (BadWindow)");
}

TEST(ScreenScaling, PartsForEachDetail) {
  struct Case {
    uint32_t w, h;
    ScreenDetail detail;
    std::vector<std::pair<uint32_t, uint32_t>> parts;
  };
  // Fast limits the larger side to 768 and normal to 1280. Detailed keeps pictures up to 1600
  // whole and cuts larger ones into quadrants, each limited to 1280: 3840 x 2160 gives quadrants
  // of 1920 x 1080, scaled to 1280 x 720. An odd width leaves the extra column on the right, so
  // 1601 becomes 800 and 801. A side that would scale to nothing stays 1: 768 * 1 / 5000 is 0, yet
  // the part is 1 wide.
  const std::vector<Case> cases = {
      {3840, 2160, ScreenDetail::fast, {{768, 432}}},
      {1920, 1080, ScreenDetail::normal, {{1280, 720}}},
      {1000, 700, ScreenDetail::normal, {{1000, 700}}},
      {1600, 900, ScreenDetail::detailed, {{1600, 900}}},
      {1601, 900, ScreenDetail::detailed, {{800, 450}, {801, 450}, {800, 450}, {801, 450}}},
      {3840, 2160, ScreenDetail::detailed, {{1280, 720}, {1280, 720}, {1280, 720}, {1280, 720}}},
      {1, 5000, ScreenDetail::fast, {{1, 768}}},
  };
  for (const auto& c : cases) {
    auto parts = scale_for_detail(solid(c.w, c.h, 1, 2, 3), c.detail);
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (const auto& p : parts) {
      // Rows lie without padding, so the buffer is exactly width * height * 4 bytes.
      EXPECT_EQ(p.pixels.size(), size_t{p.width} * p.height * 4);
      sizes.emplace_back(p.width, p.height);
    }
    EXPECT_EQ(sizes, c.parts) << c.w << "x" << c.h;
  }
}

TEST(ScreenScaling, BoxAverageAndQuadrants) {
  // 4x2: left half blue 200, right half blue 100; halving averages each box.
  auto image = solid(4, 2, 200, 0, 0);
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 2; x < 4; ++x) image.pixels[(y * 4 + x) * 4] = 100;
  }
  image.pixels[3] = 7;  // alpha of the source does not matter
  // The larger side goes from 4 to 2 and the 2 rows become 1, so each target pixel is the mean of
  // a 2 x 2 box.
  auto half = resize_image(image, 2);
  ASSERT_EQ(half.width, 2u);
  ASSERT_EQ(half.height, 1u);
  EXPECT_EQ(half.pixels, (std::vector<uint8_t>{200, 0, 0, 255, 100, 0, 0, 255}));
  // 3 -> 2 columns: boxes [0,2) and [1,3) overlap in the middle column.
  auto row = solid(3, 1, 0, 0, 0);
  row.pixels[0] = 30;
  row.pixels[4] = 60;
  row.pixels[8] = 91;
  auto two = resize_image(row, 2);
  // (30 + 60) / 2 is 45 and (60 + 91) / 2 is 75.5, which is cut down to 75 and not rounded up.
  EXPECT_EQ(two.pixels[0], 45);
  EXPECT_EQ(two.pixels[4], 75);

  // Takes columns 1 and 2 of the second row, one from each coloured half, which shows that the
  // offset is applied in both directions.
  auto crop = crop_image(image, 1, 1, 2, 1);
  EXPECT_EQ(crop.pixels, (std::vector<uint8_t>{200, 0, 0, 255, 100, 0, 0, 255}));
  // Picks single pixels and does not average, so the second column is exactly the 100 of the right
  // half.
  auto near = scale_nearest(image, 2, 4);
  EXPECT_EQ(near.width, 2u);
  EXPECT_EQ(near.pixels[4], 100);
}

// The mean of each target pixel's box, pixel by pixel, as the definition
// reads: the scaler must give exactly this for every size.
BgraImage box_mean_reference(const BgraImage& image, uint32_t limit) {
  const uint32_t w = image.width, h = image.height, larger = std::max(w, h);
  // An image within the limit is returned as it is, alpha included.
  if (larger <= limit) return image;
  // The product is made in 64 bits and the division rounds down. The lower bound of 1 keeps a thin
  // image from vanishing: 1000 x 1 at limit 7 gives 7 * 1 / 1000 = 0 rows, raised to 1.
  const auto nw = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{limit} * w / larger));
  const auto nh = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{limit} * h / larger));
  const double fx = static_cast<double>(w) / nw, fy = static_cast<double>(h) / nh;
  BgraImage out{nw, nh, std::vector<uint8_t>(size_t{nw} * nh * 4)};
  for (uint32_t j = 0; j < nh; ++j) {
    const auto r0 = static_cast<uint32_t>(std::floor(j * fy));
    // Floor at the start and ceil at the end take in every source row the box touches, so
    // neighbouring boxes can share one: 5 columns onto 2 have a factor of 2.5 and give [0,3) and
    // [2,5). The upper bound guards against a product that rounding puts just above h, whose ceil
    // would point past the last row.
    const auto r1 = std::min<uint32_t>(h, static_cast<uint32_t>(std::ceil((j + 1) * fy)));
    for (uint32_t i = 0; i < nw; ++i) {
      const auto c0 = static_cast<uint32_t>(std::floor(i * fx));
      const auto c1 = std::min<uint32_t>(w, static_cast<uint32_t>(std::ceil((i + 1) * fx)));
      uint64_t sum[3] = {0, 0, 0};
      for (uint32_t r = r0; r < r1; ++r)
        for (uint32_t c = c0; c < c1; ++c)
          for (int k = 0; k < 3; ++k) sum[k] += image.pixels[(size_t{r} * w + c) * 4 + k];
      const uint64_t count = uint64_t{r1 - r0} * (c1 - c0);
      for (int k = 0; k < 3; ++k)
        out.pixels[(size_t{j} * nw + i) * 4 + k] = static_cast<uint8_t>(sum[k] / count);
      // Alpha is not averaged; scaled pixels are opaque.
      out.pixels[(size_t{j} * nw + i) * 4 + 3] = 255;
    }
  }
  return out;
}

TEST(ScreenScaling, EverySizeGivesTheMeanOfEachBox) {
  struct Case {
    uint32_t w, h, limit;
  };
  // The sizes mix whole and broken factors, upright pictures and single rows or columns. In the
  // last case each box has 1500 * 1500 = 2250000 pixels, so a channel can add up to 573750000, far
  // more than 16 bits hold.
  const Case cases[] = {{1920, 1080, 768}, {1920, 1080, 1280}, {1080, 1920, 768}, {7680, 4320, 768},
                        {1366, 768, 768},  {1367, 769, 300},   {5, 3, 2},         {1000, 1, 7},
                        {1, 1000, 7},      {3000, 3000, 2}};  // boxes of over 4096 pixels
  // The fixed seed gives the same pictures on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (const auto& c : cases) {
    BgraImage image{c.w, c.h, std::vector<uint8_t>(size_t{c.w} * c.h * 4)};
    for (auto& byte : image.pixels) byte = static_cast<uint8_t>(random());
    // Full-white and full-black corners: the sums' extremes.
    for (uint32_t x = 0; x < std::min(c.w, 40u); ++x) {
      for (int k = 0; k < 4; ++k) image.pixels[x * 4 + k] = 255;
      // Blackens the start of the last row. When the image has one row only, this is the row just
      // made white, and black wins.
      for (int k = 0; k < 4; ++k) image.pixels[((size_t{c.h} - 1) * c.w + x) * 4 + k] = 0;
    }
    auto got = resize_image(image, c.limit);
    auto want = box_mean_reference(image, c.limit);
    ASSERT_EQ(got.width, want.width) << c.w << "x" << c.h;
    ASSERT_EQ(got.height, want.height) << c.w << "x" << c.h;
    // Compared as one truth value, because EXPECT_EQ would try to print whole pixel buffers.
    EXPECT_TRUE(got.pixels == want.pixels) << c.w << "x" << c.h << " to " << c.limit;
  }
}

TEST(ScreenBlanking, RectanglesScaleWithTheImage) {
  auto image = solid(10, 10, 255, 255, 255);
  // The first rectangle is the screen area that the image shows, and the others are in screen
  // coordinates too. Twenty screen units on ten pixels give a factor of 0.5.
  blank_excluded_regions(image, {100, 100, 20, 20}, {{104, 104, 3, 3}, {90, 90, 12, 11}});
  auto at = [&](uint32_t x, uint32_t y) { return image.pixels[(y * 10 + x) * 4]; };
  // (104..107) * 0.5 -> rows and columns 2..3 (floor 2, ceil 3.5 = 4).
  EXPECT_EQ(at(2, 2), 0);
  EXPECT_EQ(at(3, 3), 0);
  EXPECT_EQ(at(4, 4), 255);
  // The second rectangle is clipped at the top-left: columns 0..0, rows 0..0.
  EXPECT_EQ(at(0, 0), 0);
  // The second rectangle ends at 102, and (102 - 100) * 0.5 = 1, so column 1 is already outside
  // it.
  EXPECT_EQ(at(1, 0), 255);
  EXPECT_EQ(image.pixels[3], 0);  // all four bytes

  auto untouched = solid(4, 4, 9, 9, 9);
  auto copy = untouched;
  // Each of these three calls has to leave the image alone: an area without width, for which no
  // scale factor exists, an empty list, and rectangles wholly outside the area. The one at -9 ends
  // at -7, left of the area's edge.
  blank_excluded_regions(untouched, {0, 0, 0, 4}, {{0, 0, 4, 4}});
  blank_excluded_regions(untouched, {0, 0, 4, 4}, {});
  blank_excluded_regions(untouched, {0, 0, 4, 4}, {{10, 10, 5, 5}, {-9, 0, 2, 2}});
  EXPECT_EQ(untouched, copy);
}

// A window with no program name cannot be compared with the list, so it is blanked even when the
// list is empty. A minimised one covers nothing on the screen and is left out.
TEST(ScreenExclusion, UnknownProgramsAreAlwaysBlank) {
  auto mini = window("", "hidden", {5, 5, 5, 5});
  mini.minimised = true;
  auto rects = excluded_window_rects(
      {}, {window("", "?", {1, 2, 3, 4}), mini, window("gedit", "x", {9, 9, 9, 9})});
  EXPECT_EQ(rects, (std::vector<ScreenRect>{{1, 2, 3, 4}}));
  // Names are compared without outer blanks, case or ".exe" on either side, so " KeePass " covers
  // both keepass.exe and keepass.
  rects = excluded_window_rects(
      {" KeePass ", "bitwarden.exe"},
      {window("keepass.exe", "a", {1, 1, 1, 1}), window("bitwarden.exe", "b", {2, 2, 2, 2}),
       window("keepass", "c", {3, 3, 3, 3})});
  EXPECT_EQ(rects.size(), 3u);
}

TEST(ScreenCapture, DesktopStitchesMonitorsAndBlanksExcludedWindows) {
  FakeDesktop d;
  d.monitors = {{{0, 0, 1920, 1080}, 0, 1, true}, {{1920, 0, 1280, 1024}, 1, 2, false}};
  d.monitor_frames[1] = solid(640, 512, 10, 220, 30);  // half size: scaled up
  d.window_lists = {{window("keepassxc", "Passwords", {100, 100, 200, 100}),
                     window("", "Unknown", {2000, 10, 50, 50})}};
  auto r = run_screen_action(allowed(), d, action("capture", std::nullopt, "detailed"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["item"]["what"], "전체 화면");
  // The picture spans both monitors side by side, 1920 + 1280 = 3200 wide, and is as high as the
  // taller one.
  EXPECT_EQ((*r)["item"]["width"], 3200);
  EXPECT_EQ((*r)["item"]["height"], 1080);
  EXPECT_EQ((*r)["item"]["parts"], 4);
  auto sizes = part_sizes(*r);
  ASSERT_EQ(sizes.size(), 4u);
  // 3200 is over 1600, so the picture is cut into quadrants of 1600 x 540, and at a limit of 1280
  // each becomes 1280 x 432.
  EXPECT_EQ(sizes[0], (std::pair<uint32_t, uint32_t>{1280, 432}));

  // The first part is the top-left quadrant unscaled in height terms: check
  // the blanked window and the uncovered area in a normal capture instead.
  auto normal = run_screen_action(allowed(), d, action("capture", std::nullopt, "normal"));
  ASSERT_TRUE(normal);
  auto jpeg = platform::decode_jpeg(decode_b64((*normal)["images"][0].get<std::string>()));
  ASSERT_TRUE(jpeg);
  // 3200 x 1080 at 1280: factor 0.4.
  auto px = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = jpeg->pixels.data() + (size_t{y} * jpeg->width + x) * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // JPEG loses detail, so colours may be off by up to 24 in each channel. The points below lie
  // inside their areas, away from edges where colours mix.
  auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
    for (int i = 0; i < 3; ++i) {
      if (std::abs(a[i] - b[i]) > 24) return false;
    }
    return true;
  };
  // The window covers 100..300 by 100..200 on the screen, which is 40..120 by 40..80 at 0.4; the
  // point is its centre.
  EXPECT_TRUE(near(px(80, 60), {0, 0, 0}));         // the password manager
  EXPECT_TRUE(near(px(20, 20), {200, 100, 50}));    // first monitor
  EXPECT_TRUE(near(px(1000, 200), {10, 220, 30}));  // second monitor
  // The second monitor ends at 1024 * 0.4 = 409.6 while the picture goes on to 432, and the strip
  // in between was never drawn on.
  EXPECT_TRUE(near(px(1000, 425), {0, 0, 0}));      // below the smaller monitor
  EXPECT_TRUE(near(px(808, 12), {0, 0, 0}));        // the unknown program's window
}

TEST(ScreenCapture, MovingExcludedWindowRetriesThenRefuses) {
  FakeDesktop d = one_monitor(800, 600);
  auto at = [](int32_t x) { return std::vector{window("1password", "Vault", {x, 0, 10, 10})}; };
  // The window list is read before and after the frames of each attempt, and the capture counts
  // only if the excluded windows stayed put. Here 0 and 1 differ, so the first picture is dropped,
  // and 1 and 1 agree. Without this check a window could move out from under its blanked area.
  d.window_lists = {at(0), at(1), at(1), at(1)};  // moved during the first attempt only
  auto r = run_screen_action(allowed(), d, action("capture"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(d.monitor_captures, 2);

  FakeDesktop moving = one_monitor(800, 600);
  moving.window_lists.clear();
  // The position changes with every reading, so no attempt can succeed. After three attempts with
  // two readings each the action gives up, having used 6 of the 8 lists.
  for (int i = 0; i < 8; ++i) moving.window_lists.push_back(at(i));
  auto refused = run_screen_action(allowed(), moving, action("capture"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "보면 안 되는 창이 움직이는 중이라 지금은 볼 수 없습니다");
  EXPECT_EQ(moving.monitor_captures, 3);
  EXPECT_EQ(moving.window_calls, 6);
}

TEST(ScreenCapture, MonitorChoiceDarknessAndErrors) {
  FakeDesktop d;
  // The numbers are 1 and 3, with a gap, so looking a monitor up by its place in the list would
  // wrongly find something for 2.
  d.monitors = {{{0, 0, 800, 600}, 0, 1, true}, {{800, 0, 800, 600}, 1, 3, false}};
  auto m = action("capture", "monitor");
  m.monitor = 2;
  EXPECT_EQ(run_screen_action(allowed(), d, m).error(),
            "2번 모니터가 없습니다 (있는 모니터: 1, 3)");
  m.monitor = 3;
  auto r = run_screen_action(allowed(), d, m);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["item"]["what"], "모니터 3");

  // Dark means blue, green and red of 8 or less, whatever the alpha; the
  // desktop is refused only when every frame is dark.
  d.monitor_frames[0] = solid(800, 600, 8, 8, 8);
  // The second monitor still has its bright default picture, so one dark monitor does not stop a
  // desktop capture.
  EXPECT_TRUE(run_screen_action(allowed(), d, action("capture")));
  d.monitor_frames[1] = solid(800, 600, 0, 8, 3);
  EXPECT_EQ(run_screen_action(allowed(), d, action("capture")).error(),
            "화면이 검게 나와 볼 수 없습니다 (보호된 영상이나 전체 화면 게임일 수 있습니다)");

  FakeDesktop none;
  EXPECT_EQ(run_screen_action(allowed(), none, action("capture")).error(),
            "모니터를 찾지 못했습니다");
  // With no monitors the list after the colon is simply empty.
  EXPECT_EQ(missing_monitor_error({}, 4), "4번 모니터가 없습니다 (있는 모니터: )");
  FakeDesktop failing = one_monitor();
  failing.capture_error = "화면이 제때 오지 않았습니다";
  EXPECT_EQ(run_screen_action(allowed(), failing, action("capture")).error(),
            "화면이 제때 오지 않았습니다");
}

TEST(ScreenCapture, SizeLimitOnTheJpegBytes) {
  // Noise in four unscaled parts of 1280 x 1280 makes over 3 MiB of JPEG.
  FakeDesktop d = one_monitor(2560, 2560);
  // Noise hardly compresses, which is what pushes the JPEG bytes over the limit.
  d.monitor_frames[0] = noise(2560, 2560);
  auto r = run_screen_action(allowed(), d, action("capture", std::nullopt, "detailed"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "그림이 너무 커서 보낼 수 없습니다 (화질을 낮춰 다시 보세요)");
  // The same frame passes at fast, as a single part of 768 x 768, which is the way out that the
  // error text suggests.
  EXPECT_TRUE(run_screen_action(allowed(), d, action("capture", std::nullopt, "fast")));
}

// A desktop that lends its frames in place as the system's does: rows with
// padding after them and the fourth byte of every pixel not alpha. It notes
// each frame given back and whether one was lent while another was out.
class LendingDesktop : public FakeDesktop {
 public:
  int lends = 0;
  int given_back = 0;
  bool lent_while_out = false;

  // Takes its picture from capture_monitor, so it shows the same pixels as the copying desktop. A
  // difference between the two counts, checked before this loan is added, means that an earlier
  // frame is still out.
  Result<platform::LentFrame> lend_monitor_frame(const platform::MonitorInfo& m) override {
    HALVIK_TRY_ASSIGN(BgraImage image, capture_monitor(m));
    if (lends != given_back) lent_while_out = true;
    ++lends;
    // For a frame 1920 wide a row has 7680 bytes and the stride is 7692. Code that took the rows
    // as packed would drift by 12 bytes with each row.
    const size_t row = size_t{image.width} * 4, stride = row + 12;
    auto& buffer = buffers_.emplace_back(stride * image.height, uint8_t{0xAB});
    for (uint32_t y = 0; y < image.height; ++y) {
      uint8_t* dst = buffer.data() + y * stride;
      std::memcpy(dst, image.pixels.data() + y * row, row);
      // A changing fourth byte makes the pictures differ if it is ever read as alpha or passed on.
      for (uint32_t x = 0; x < image.width; ++x) dst[x * 4 + 3] = static_cast<uint8_t>(x * 37 + y);
    }
    return platform::LentFrame(buffer.data(), image.width, image.height, stride,
                               [this] { ++given_back; });
  }

 private:
  // A list does not move its elements when it grows, so pointers in frames already lent stay
  // valid.
  std::list<std::vector<uint8_t>> buffers_;
};

// A capture from lent frames (scaled where they lie, blanked in place, or
// copied first) gives exactly the picture of one from copied frames, and
// every lent frame is given back before the action returns.
TEST(ScreenCapture, LentFramesGiveTheSamePictureAndAreGivenBack) {
  struct Case {
    const char* name;
    std::vector<platform::MonitorInfo> monitors;
    std::optional<std::string> detail;
    bool dark = false;
    uint32_t frame_divisor = 1;  // frames smaller than their monitor are scaled up
  };
  // Each row leads to a different way of handling the frame: scaled down, left at its size, cut
  // into quadrants, placed at a negative origin, stitched from two monitors, refused as dark, or
  // scaled up from half size.
  const std::vector<Case> cases = {
      {"fast", {{{0, 0, 1920, 1080}, 0, 1, true}}, "fast"},
      {"normal", {{{0, 0, 1920, 1080}, 0, 1, true}}, std::nullopt},
      {"unscaled", {{{0, 0, 1000, 700}, 0, 1, true}}, std::nullopt},
      {"quadrants", {{{0, 0, 1601, 900}, 0, 1, true}}, "detailed"},
      {"offset monitor", {{{-300, 50, 1280, 1024}, 0, 1, true}}, "fast"},
      {"two monitors",
       {{{0, 0, 1920, 1080}, 0, 1, true}, {{1920, 0, 1280, 1024}, 1, 2, false}},
       "fast"},
      {"dark", {{{0, 0, 1920, 1080}, 0, 1, true}}, "fast", true},
      {"half-size frame", {{{0, 0, 1920, 1080}, 0, 1, true}}, "fast", false, 2},
  };
  const std::vector<platform::WindowInfo> windows = {
      window("keepassxc", "Passwords", {100, 100, 201, 99}),
      window("", "Unknown", {1900, -20, 50, 50}), window("gedit", "Notes", {0, 0, 500, 500})};
  for (const auto& c : cases) {
    FakeDesktop copied;
    LendingDesktop lending;
    for (FakeDesktop* d : {&copied, static_cast<FakeDesktop*>(&lending)}) {
      d->monitors = c.monitors;
      d->window_lists = {windows};
      for (const auto& m : c.monitors) {
        const auto w = static_cast<uint32_t>(m.rect.width) / c.frame_divisor;
        const auto h = static_cast<uint32_t>(m.rect.height) / c.frame_divisor;
        // The seed depends on the handle, so two monitors have different noise and a mix-up
        // between them would show.
        d->monitor_frames[m.handle] =
            c.dark ? solid(w, h, 8, 0, 8) : noise(w, h, static_cast<uint32_t>(m.handle) + 3);
      }
    }
    auto want = run_screen_action(allowed(), copied, action("capture", std::nullopt, c.detail));
    auto got = run_screen_action(allowed(), lending, action("capture", std::nullopt, c.detail));
    ASSERT_EQ(got.ok(), want.ok()) << c.name;
    // In the dark case both desktops have to refuse, and with the same text.
    if (want) {
      EXPECT_TRUE(*got == *want) << c.name;
    } else {
      EXPECT_EQ(got.error(), want.error()) << c.name;
    }
    // The windows stay put in these cases, so one attempt is enough and each monitor is lent once,
    // also when the picture is then refused.
    EXPECT_EQ(lending.lends, static_cast<int>(c.monitors.size())) << c.name;
    EXPECT_EQ(lending.given_back, lending.lends) << c.name;
    EXPECT_FALSE(lending.lent_while_out) << c.name;
  }

  // A retry lends afresh: the first attempt's frame is back before it.
  LendingDesktop moving;
  moving.monitors = {{{0, 0, 800, 600}, 0, 1, true}};
  auto at = [](int32_t x) { return std::vector{window("1password", "Vault", {x, 0, 10, 10})}; };
  moving.window_lists = {at(0), at(1), at(1), at(1)};
  ASSERT_TRUE(run_screen_action(allowed(), moving, action("capture", std::nullopt, "fast")));
  EXPECT_EQ(moving.lends, 2);
  EXPECT_EQ(moving.given_back, 2);
  EXPECT_FALSE(moving.lent_while_out);
}

// A frame moved on keeps its pixels and gives its buffer back once; a
// picture taken from it is the frame with alpha 255.
TEST(ScreenCapture, LentFrameMovesAndHandsItsPixelsOver) {
  int given_back = 0;
  // Two rows of two pixels: 8 bytes of picture and 2 of padding make the stride of 10. The fourth
  // bytes are 0, 9, 0 and 1 and must not come through as alpha.
  std::vector<uint8_t> buffer = {1, 2, 3, 0, 4,  5,  6,  9, 0xEE, 0xEE,
                                 7, 8, 9, 0, 10, 11, 12, 1, 0xEE, 0xEE};
  platform::LentFrame first(buffer.data(), 2, 2, 10, [&] { ++given_back; });
  platform::LentFrame moved(std::move(first));
  // A frame that was moved from holds no pixels and no longer owes the buffer. That is why the
  // count is still 0 after two moves.
  EXPECT_EQ(first.pixels(), nullptr);
  EXPECT_EQ(moved.pixels(), buffer.data());
  platform::LentFrame assigned;
  assigned = std::move(moved);
  EXPECT_EQ(given_back, 0);
  // Copies the pixels out without the padding, sets alpha to 255 and then gives the buffer back.
  // The cast is needed because taking the picture uses the frame up.
  BgraImage image = std::move(assigned).take_image();
  EXPECT_EQ(given_back, 1);
  EXPECT_EQ(image, (BgraImage{2, 2, {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}}));

  // A frame of its own hands its picture over as it is.
  auto own = noise(3, 2);
  platform::LentFrame holding(own);
  platform::LentFrame other(std::move(holding));
  // A picture of its own has packed rows: 3 pixels * 4 bytes = 12.
  EXPECT_EQ(other.stride(), 12u);
  EXPECT_EQ(std::move(other).take_image(), own);

  // Replacing a lent frame gives its buffer back at once.
  platform::LentFrame replaced(buffer.data(), 2, 2, 10, [&] { ++given_back; });
  replaced = platform::LentFrame(noise(1, 1));
  // One from the picture taken above and one from the frame just replaced.
  EXPECT_EQ(given_back, 2);
}

TEST(ScreenEncoding, JpegIsBaseline420AndBase64Pads) {
  // Neither side is a multiple of 16, the block size of 4:2:0, so the encoder has to pad inside,
  // yet the decoded width stays 33.
  auto jpeg = encode_jpeg(solid(33, 17, 10, 20, 30));
  ASSERT_TRUE(jpeg);
  auto decoded = platform::decode_jpeg(*jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 33u);
  EXPECT_EQ(decoded->subsampling, 2);  // TJSAMP_420
  EXPECT_EQ(static_cast<uint8_t>((*jpeg)[0]), 0xFF);
  // FF C0 marks a baseline frame, while a progressive file would have FF C2. The length is given
  // because the pattern is raw bytes.
  EXPECT_NE(jpeg->find("\xFF\xC0", 0, 2), std::string::npos);  // baseline frame

  struct B {
    std::string in, out;
  };
  // Input of one, two or three bytes past a full group ends in two, one or no "=". The last row
  // has bytes above 127, which would go wrong if they were taken as signed, and needs the "/" of
  // the standard alphabet.
  for (const B& c : std::vector<B>{{"", ""},
                                   {"f", "Zg=="},
                                   {"fo", "Zm8="},
                                   {"foo", "Zm9v"},
                                   {"foob", "Zm9vYg=="},
                                   {"\xff\xfe", "//4="}}) {
    EXPECT_EQ(base64_encode(c.in), c.out);
  }
  // A picture without any pixels has to come back as an error. Only the start of the text is
  // checked, as the reason follows it.
  auto empty = encode_jpeg(platform::BgraImage{});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("그림을 만들지 못했습니다: "));
}

}  // namespace
}  // namespace halvik::pc
