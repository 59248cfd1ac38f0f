/*
 * Checks the switching of the virtual monitor, the install and removal of its driver, and the
 * private folder through which a result is handed over. FakeDisplays plays the operating system:
 * its calls change the devices, modes, registered path and device count it holds, so each step
 * sees the effect of the one before. Its log keeps the order of changes, and an empty log shows
 * that a refusal came first. The install tests write real files below a temporary folder that the
 * fake reports as program data. The last test works with real modes and links on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "pc/vdisplay.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::pc {
namespace {

namespace fs = std::filesystem;

// A display system of the test's making; it records every change.
class FakeDisplays : public DisplaySystem {
 public:
  bool is_supported = true;
  std::optional<fs::path> data = fs::path("C:\\ProgramData");
  std::optional<std::string> vddpath;
  std::vector<DisplayDevice> devices;
  std::map<std::string, DisplayRect> modes;
  // Success needs both numbers to be 0; any other pair appears in the error text, as in "(-2, 0)".
  std::pair<int32_t, int32_t> change_result{0, 0};
  bool change_attaches = true;  // a successful change attaches the display
  size_t vdd = 0;
  size_t stuck = 0;  // devices that removal cannot remove
  std::optional<std::string> create_error;
  // Empty means success, here and in package_error.
  std::optional<uint32_t> update_error;
  std::optional<uint32_t> package_error;
  bool device_appears = true;  // the virtual display comes with the driver
  std::vector<std::string> log;

  bool supported() const override { return is_supported; }
  std::optional<fs::path> program_data() override { return data; }
  std::optional<std::string> registered_driver_path() override { return vddpath; }
  std::vector<DisplayDevice> display_devices() override { return devices; }
  std::optional<DisplayRect> current_mode(const std::string& d) override {
    auto it = modes.find(d);
    if (it == modes.end()) return std::nullopt;
    return it->second;
  }
  std::pair<int32_t, int32_t> change_display_mode(const std::string& d,
                                                  const std::optional<DisplayRect>& m) override {
    // Logged before the outcome is decided, so a refused change is visible too. A missing mode
    // stands for a detach.
    log.push_back(m ? "mode " + d + " " + std::to_string(m->x) + "," + std::to_string(m->y) + " " +
                          std::to_string(m->width) + "x" + std::to_string(m->height)
                    : "detach " + d);
    // State moves only on success. With change_attaches off, the call reports success and yet
    // nothing happens, which the caller has to notice for itself.
    if (change_result == std::pair<int32_t, int32_t>{0, 0} && change_attaches) {
      for (auto& dev : devices) {
        if (dev.name == d) dev.attached = m.has_value();
      }
      if (m)
        modes[d] = *m;
      else
        modes.erase(d);
    }
    return change_result;
  }
  size_t vdd_device_count() override { return vdd; }
  Result<void> create_vdd_device() override {
    log.push_back("create device");
    if (create_error) return Error(*create_error);
    ++vdd;
    return Ok();
  }
  size_t remove_vdd_devices() override {
    log.push_back("remove devices");
    // The return value is the number left over, not the number removed: one device with stuck at 1
    // gives 1, with stuck at 0 gives 0.
    vdd = std::min(vdd, stuck);
    return vdd;
  }
  std::optional<uint32_t> update_driver(const fs::path& inf) override {
    log.push_back("update " + inf.filename().string());
    // The new display arrives already attached, so an install has something to switch off at its
    // end.
    if (!update_error && device_appears) {
      devices.push_back({std::string(kVirtualDisplayString), "\\\\.\\DISPLAY9", true});
      modes["\\\\.\\DISPLAY9"] = {3000, 0, 1280, 720};
    }
    return update_error;
  }
  std::optional<uint32_t> uninstall_driver_package(const fs::path&) override {
    log.push_back("uninstall package");
    // 1168 means the package was gone already, so its displays vanish just as after a success.
    // Other errors leave them in place.
    if (!package_error || *package_error == 1168) {
      std::erase_if(devices, [](const DisplayDevice& dev) {
        return dev.device_string == kVirtualDisplayString;
      });
    }
    return package_error;
  }
  Result<void> run_hidden_command(const std::string& program,
                                  const std::vector<std::string>& args) override {
    // Only the first argument is logged, which keeps the expected logs short: "reg add" without
    // key or value.
    log.push_back(program + " " + args.at(0));
    // The eighth argument is taken as the registered path, so a later ownership check sees what
    // the install wrote. A shorter argument list makes at() throw.
    if (program == "reg" && args[0] == "add") vddpath = args.at(7);
    if (program == "reg" && args[0] == "delete") vddpath.reset();
    return Ok();
  }
  void sleep_ms(int) override {}

  // Needs program data to be set, since the folder is derived from it and dereferenced unchecked.
  void make_own() { vddpath = driver_install_dir(*this)->string() + "\\"; }
};

DisplayDevice real(std::string name) { return {"NVIDIA GeForce", std::move(name), true}; }

TEST(VirtualMonitor, PlacementAtTheBottomRightCorner) {
  struct Case {
    std::vector<DisplayRect> monitors;
    DisplayRect expected;
  };
  // The new display starts where the right and bottom edges meet. In the second case x is 1920 +
  // 2560 = 4480 and y is 0 + 1440. In the third both right edges are 1920, and the lower bottom
  // edge counts: 1080 + 1200 = 2280. With no monitor the origin is used.
  const std::vector<Case> cases = {
      {{{0, 0, 1920, 1080}}, {1920, 1080, 1280, 720}},
      {{{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}}, {4480, 1440, 1280, 720}},
      {{{0, 0, 1920, 1080}, {0, 1080, 1920, 1200}}, {1920, 2280, 1280, 720}},  // same right edge
      {{}, {0, 0, 1280, 720}},
  };
  for (const auto& c : cases) {
    FakeDisplays d;
    d.make_own();
    for (size_t i = 0; i < c.monitors.size(); ++i) {
      std::string name = "\\\\.\\DISPLAY" + std::to_string(i + 1);
      d.devices.push_back(real(name));
      d.modes[name] = c.monitors[i];
    }
    // It starts detached and without a mode, so switching on has to do both: attach it and place
    // it.
    d.devices.push_back({std::string(kVirtualDisplayString), "\\\\.\\DISPLAY7", false});
    auto on = virtual_monitor_on(d);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(*on, c.expected);
    EXPECT_EQ(active_virtual_display_name(d), "\\\\.\\DISPLAY7");
    virtual_monitor_off(d);
    EXPECT_EQ(d.log.back(), "detach \\\\.\\DISPLAY7");
    EXPECT_FALSE(active_virtual_display_name(d));
    const size_t changes = d.log.size();
    virtual_monitor_off(d);  // already off: nothing
    EXPECT_EQ(d.log.size(), changes);
  }
}

TEST(VirtualMonitor, RefusalsAndOwnership) {
  FakeDisplays d;
  // The virtual display is attached, but no driver path is registered, so it does not count as
  // ours.
  d.devices = {real("\\\\.\\DISPLAY1"),
               {std::string(kVirtualDisplayString), "\\\\.\\DISPLAY2", true}};
  EXPECT_EQ(virtual_monitor_on(d).error(), "가상 모니터 드라이버가 설치되지 않았습니다");
  virtual_monitor_off(d);  // another program's display is left alone
  EXPECT_TRUE(d.log.empty());

  std::string own = driver_install_dir(d)->string();
  // One extra letter is enough to fail: the whole path has to match, not just its beginning.
  d.vddpath = own + "x";
  EXPECT_FALSE(is_own_vdd_registered(d));
  std::string shouting = own;
  for (char& ch : shouting) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  d.vddpath = shouting + "\\\\";  // other letter case, trailing backslashes
  EXPECT_TRUE(is_own_vdd_registered(d));
  // Without program data there is no folder of our own to compare the registered path with.
  d.data.reset();
  EXPECT_FALSE(is_own_vdd_registered(d));

  FakeDisplays none;
  none.make_own();
  EXPECT_EQ(virtual_monitor_on(none).error(), "가상 모니터를 찾지 못했습니다");
  FakeDisplays refusing;
  refusing.make_own();
  refusing.devices = {{std::string(kVirtualDisplayString), "V", false}};
  refusing.change_result = {-2, 0};
  EXPECT_EQ(virtual_monitor_on(refusing).error(), "화면 설정을 바꾸지 못했습니다 (-2, 0)");
  refusing.change_result = {0, 0};
  // A reported success is not enough: the display must really be attached afterwards.
  refusing.change_attaches = false;
  EXPECT_EQ(virtual_monitor_on(refusing).error(), "가상 모니터가 켜지지 않았습니다");
}

class DriverInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_.path() / "display-driver";
    fs::create_directories(source_);
    std::ofstream(source_ / std::string(kDriverInfName)) << "[Version]";
    // Program data lies inside the temporary folder, so installs write and delete real files
    // without touching the machine's own.
    d_.data = dir_.path() / "ProgramData";
  }
  fs::path settings_file() { return *driver_install_dir(d_) / "vdd_settings.xml"; }
  halvik::testing::TempDir dir_;
  fs::path source_;
  FakeDisplays d_;
};

TEST_F(DriverInstall, FirstInstallWritesSettingsRegistersAndCreatesTheDevice) {
  auto r = install_display_driver(d_, source_);
  ASSERT_TRUE(r) << r.error();
  // The order matters here: icacls handles the folder before its path is registered, and the
  // device exists before the driver update. The detach comes last because the fake's display
  // appears attached, while an install should leave the monitor off.
  EXPECT_EQ(d_.log, (std::vector<std::string>{"icacls " + driver_install_dir(d_)->string(),
                                              "reg add", "create device", "update halvik_vdd.inf",
                                              "detach \\\\.\\DISPLAY9"}));
  // Binary mode keeps the "\r\n" line ends as stored, so the comparison is byte for byte.
  std::ifstream in(settings_file(), std::ios::binary);
  std::string xml((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(xml, vdd_settings_xml());
  EXPECT_TRUE(xml.starts_with("<?xml version='1.0' encoding='utf-8'?>\r\n<vdd_settings>\r\n"));
  EXPECT_EQ(std::count(xml.begin(), xml.end(), '\n'), 8);
  EXPECT_NE(xml.find("<width>1280</width><height>720</height><refresh_rate>30</refresh_rate>"),
            std::string::npos);
  EXPECT_TRUE(is_own_vdd_registered(d_));
  auto status = display_driver_status(d_);
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.action, "uninstall");

  // A repair: no second device.
  d_.log.clear();
  // The path is registered as ours and one device exists, so the install goes ahead but skips
  // creating another.
  ASSERT_TRUE(install_display_driver(d_, source_));
  EXPECT_EQ(std::count(d_.log.begin(), d_.log.end(), "create device"), 0);
  EXPECT_EQ(d_.vdd, 1u);
}

TEST_F(DriverInstall, RefusalsBeforeAnyChange) {
  fs::remove(source_ / std::string(kDriverInfName));
  EXPECT_EQ(install_display_driver(d_, source_).error(),
            "드라이버 파일이 없습니다 (display-driver\\halvik_vdd.inf)");
  std::ofstream(source_ / std::string(kDriverInfName)) << "[Version]";
  // A device with no registration of ours belongs to someone else. Below, a display with the
  // driver's name leads to the same refusal, even though it is detached.
  d_.vdd = 1;  // another program's device
  EXPECT_EQ(install_display_driver(d_, source_).error(),
            "다른 프로그램이 설치한 가상 디스플레이 드라이버가 이미 있습니다");
  d_.vdd = 0;
  d_.devices = {{std::string(kVirtualDisplayString), "X", false}};
  EXPECT_EQ(install_display_driver(d_, source_).error(),
            "다른 프로그램이 설치한 가상 디스플레이 드라이버가 이미 있습니다");
  // Covers all three refusals above: none of them got as far as a logged change.
  EXPECT_TRUE(d_.log.empty());
  auto status = display_driver_status(d_);
  EXPECT_TRUE(status.other);
  // Neither install nor uninstall is offered while the driver is another program's.
  EXPECT_FALSE(status.action);

  FakeDisplays unsupported;
  unsupported.is_supported = false;
  EXPECT_FALSE(install_display_driver(unsupported, source_));
  EXPECT_FALSE(display_driver_status(unsupported).action);
}

TEST_F(DriverInstall, FailedInstallCleansUpWhatItCan) {
  struct Case {
    std::optional<uint32_t> update_error;
    size_t stuck;
    std::optional<uint32_t> package_error;
    std::string error;
    bool registered_after;
  };
  // 1223 and 0xE0000243 are both reported as a cancelled install, other codes with their number.
  // When the cleanup fails as well, its error is added in brackets. A package error of 1168 does
  // not count as a failed cleanup, so the second case ends like the first.
  const std::vector<Case> cases = {
      {1223, 0, std::nullopt, "드라이버 설치를 취소했습니다", false},
      {0xE0000243u, 0, 1168, "드라이버 설치를 취소했습니다", false},
      {5, 0, std::nullopt, "드라이버를 설치하지 못했습니다 (5)", false},
      {5, 1, std::nullopt,
       "드라이버를 설치하지 못했습니다 (5). 정리하지 못한 것이 남아 있으니 제거를 눌러 주세요 "
       "(가상 모니터 장치 1개를 지우지 못했습니다. 다시 시도해 주세요)",
       true},
      {5, 0, 87,
       "드라이버를 설치하지 못했습니다 (5). 정리하지 못한 것이 남아 있으니 제거를 눌러 주세요 "
       "(드라이버 패키지를 지우지 못했습니다 (87). 다시 시도해 주세요)",
       true},
  };
  for (const auto& c : cases) {
    FakeDisplays d;
    d.data = d_.data;
    d.update_error = c.update_error;
    d.stuck = c.stuck;
    d.package_error = c.package_error;
    auto r = install_display_driver(d, source_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The registration must survive a failed cleanup: uninstall refuses a driver that is not
    // registered as ours, so the user could not finish the removal without it.
    EXPECT_EQ(is_own_vdd_registered(d), c.registered_after) << c.error;
    EXPECT_EQ(fs::exists(*driver_install_dir(d)), c.registered_after) << c.error;
    if (c.registered_after) {
      EXPECT_EQ(display_driver_status(d).action, "uninstall");
      // The cases share one program data folder, so what this one leaves behind would reach the
      // next.
      remove_driver_install_dir(d);
    } else {
      // After a complete cleanup the parent folder goes as well.
      EXPECT_FALSE(fs::exists(*d.data / "HalvikBot"));
    }
  }
}

TEST_F(DriverInstall, UninstallStepsAndStops) {
  ASSERT_TRUE(install_display_driver(d_, source_));
  // The removal fails first on the device, then on the package. Each failure keeps the
  // registration, so the same call can be repeated until it succeeds.
  d_.stuck = 1;
  EXPECT_EQ(uninstall_display_driver(d_, source_).error(),
            "가상 모니터 장치 1개를 지우지 못했습니다. 다시 시도해 주세요");
  EXPECT_TRUE(is_own_vdd_registered(d_));
  d_.stuck = 0;
  d_.package_error = 2;
  EXPECT_EQ(uninstall_display_driver(d_, source_).error(),
            "드라이버 패키지를 지우지 못했습니다 (2). 다시 시도해 주세요");
  d_.package_error = 1168;  // not in the driver store: removed already
  ASSERT_TRUE(uninstall_display_driver(d_, source_));
  EXPECT_FALSE(is_own_vdd_registered(d_));
  EXPECT_FALSE(fs::exists(*d_.data / "HalvikBot"));
  // The success above removed the registration, so a further call is refused.
  EXPECT_EQ(uninstall_display_driver(d_, source_).error(),
            "이 앱이 설치한 가상 디스플레이 드라이버가 아닙니다");
  // The state is back to that of a machine without the driver, with install on offer again.
  EXPECT_EQ(display_driver_status_json(display_driver_status(d_)),
            (base::Json{{"supported", true},
                        {"installed", false},
                        {"leftover", false},
                        {"other", false},
                        {"action", "install"}}));
}

TEST(DriverResult, PrivateFolderAndNoLinkFollowed) {
  halvik::testing::TempDir dir;
  // The folder is named after the user id below the given base, and only its owner may enter it.
  auto folder = driver_result_dir(dir.path());
  ASSERT_TRUE(folder) << folder.error();
  struct stat st {};
  ASSERT_EQ(stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(driver_result_dir(dir.path()));  // again: the same folder

  const auto result = *folder / "halvik-display-1.txt";
  ASSERT_TRUE(write_driver_result(result, "실패"));
  ASSERT_EQ(stat(result.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted in the result's place is not followed.
  const auto victim = dir.path() / "victim.txt";
  std::ofstream(victim) << "keep me";
  // The link sits inside the accepted folder, so the write itself has to refuse it.
  const auto planted = *folder / "halvik-display-2.txt";
  fs::create_symlink(victim, planted);
  EXPECT_FALSE(write_driver_result(planted, "overwritten"));
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "keep me");

  // A folder open to others, or a link in the folder's place, is refused.
  halvik::testing::TempDir other;
  fs::create_directory(other.path() / ("halvik-" + std::to_string(getuid())));
  // Set explicitly because the umask would narrow the mode that create_directory gives.
  fs::permissions(other.path() / ("halvik-" + std::to_string(getuid())), fs::perms::all);
  EXPECT_FALSE(driver_result_dir(other.path()));
  halvik::testing::TempDir linked;
  fs::create_directory_symlink(dir.path(), linked.path() / ("halvik-" + std::to_string(getuid())));
  EXPECT_FALSE(driver_result_dir(linked.path()));
}

}  // namespace
}  // namespace halvik::pc
