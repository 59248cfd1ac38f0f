/*
 * Installs, removes and reports a virtual display driver, and switches its monitor on beside the
 * real displays or off again. Registry, device and mode calls go through a DisplaySystem
 * reference, while the order of steps, the rollback and the error texts are decided here. Whether
 * the driver belongs to this app comes from one comparison, the registered driver path against the
 * install folder, and switching, installing, removing and status rest on it. The command-line mode
 * at the end drives install or uninstall through a DisplayDriverBackend and answers with an exit
 * code and, on request, a result file.
 */
#include "pc/vdisplay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/text.hpp"
#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "install/runner.hpp"
#include "platform/desktop.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace halvik::pc {
namespace {

constexpr std::string_view kNoDriverModel =
    "이 시스템에서는 가상 모니터 드라이버를 설치할 수 없습니다";

// A system without the driver model: its real displays and nothing else.
class NoDriverSystem final : public DisplaySystem {
 public:
  // False stops install_display_driver before it changes anything and keeps display_driver_status
  // from offering "install".
  bool supported() const override { return false; }
  std::optional<std::filesystem::path> program_data() override { return std::nullopt; }
  std::optional<std::string> registered_driver_path() override { return std::nullopt; }
  std::vector<DisplayDevice> display_devices() override {
    std::vector<DisplayDevice> out;
    for (const auto& m : platform::system_desktop_capture()->list_monitors()) {
      // The name "monitor N" is the key that current_mode rebuilds and compares, so both must keep
      // the same format.
      out.push_back({"X11 monitor", "monitor " + std::to_string(m.number), true});
    }
    return out;
  }
  // Lists the monitors afresh on each call, so one that went away since display_devices gives no
  // mode, and virtual_monitor_on skips it.
  std::optional<DisplayRect> current_mode(const std::string& device) override {
    for (const auto& m : platform::system_desktop_capture()->list_monitors()) {
      if (device == "monitor " + std::to_string(m.number)) {
        return DisplayRect{m.rect.x, m.rect.y, static_cast<uint32_t>(m.rect.width),
                           static_cast<uint32_t>(m.rect.height)};
      }
    }
    return std::nullopt;
  }
  std::pair<int32_t, int32_t> change_display_mode(const std::string&,
                                                  const std::optional<DisplayRect>&) override {
    // set_display_mode accepts nothing but two zeros, so this pair reads as a failure.
    return {-1, -1};
  }
  size_t vdd_device_count() override { return 0; }
  Result<void> create_vdd_device() override { return Error(std::string(kNoDriverModel)); }
  size_t remove_vdd_devices() override { return 0; }
  // A value is an error code and nullopt is success, so 1 reports a failed update.
  std::optional<uint32_t> update_driver(const std::filesystem::path&) override { return 1; }
  std::optional<uint32_t> uninstall_driver_package(const std::filesystem::path&) override {
    return std::nullopt;
  }
  Result<void> run_hidden_command(const std::string& program,
                                  const std::vector<std::string>& args) override {
    platform::ProcessSpec spec{program, args, platform::child_environment(), {}};
    auto run = platform::run_program(spec);
    if (!run) return Error(program + ": " + run.error());
    // A run without an exit code counts as failed too. It is shown as -1 cast to unsigned,
    // 4294967295.
    if (!run->code || *run->code != 0) {
      return Error(program + " failed (" +
                   install::exit_status_text(static_cast<uint32_t>(run->code.value_or(-1))) + ")");
    }
    return Ok();
  }
  void sleep_ms(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

std::string trim_backslashes(std::string text) {
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return text;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z alone. Other bytes, such as those of Korean folder names in UTF-8, must match
    // exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The path of the driver vendor's registry key, as the shipped package reads it.
constexpr std::string_view kVendorKey = "SOFTWARE\\MikeTheTech\\VirtualDisplayDriver";

// The argument after the first one equal to `option`; none when the option
// is absent or last.
std::optional<std::string> value_after(const std::vector<std::string>& args,
                                       std::string_view option) {
  auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

void write_result(const std::optional<std::string>& path, const std::string& text) {
  if (!path) return;
  (void)write_driver_result(*path, text);  // best effort: the exit code alone tells the outcome
}

}  // namespace

DisplaySystem& system_display_system() {
  static NoDriverSystem system;
  return system;
}

DisplayDriverBackend& system_display_driver() {
  // Evaluating the argument finishes the display system's static before the backend's, so the
  // system is destroyed after the backend that was built on it.
  static SystemDriverBackend backend(system_display_system());
  return backend;
}

std::optional<std::filesystem::path> driver_install_dir(DisplaySystem& system) {
  auto base = system.program_data();
  if (!base) return std::nullopt;
  return *base / "HalvikBot" / "display-driver";
}

bool is_own_vdd_registered(DisplaySystem& system) {
  auto registered = system.registered_driver_path();
  if (!registered) return false;
  auto dir = driver_install_dir(system);
  if (!dir) return false;
  return ascii_iequals(trim_backslashes(*registered), trim_backslashes(dir->string()));
}

std::optional<DisplayDevice> find_virtual_display(DisplaySystem& system) {
  // The first match wins whether attached or not; callers that need it switched on check attached
  // themselves.
  for (auto& d : system.display_devices()) {
    if (d.device_string == kVirtualDisplayString) return d;
  }
  return std::nullopt;
}

std::optional<std::string> active_virtual_display_name(DisplaySystem& system) {
  auto d = find_virtual_display(system);
  if (d && d->attached) return d->name;
  return std::nullopt;
}

// The rectangle is the wanted place and size; nullopt detaches the display, as virtual_monitor_off
// does. Both result codes must be zero, and both appear in the error text.
Result<void> set_display_mode(DisplaySystem& system, const std::string& device,
                              const std::optional<DisplayRect>& mode) {
  auto [r1, r2] = system.change_display_mode(device, mode);
  if (r1 == 0 && r2 == 0) return Ok();
  return Error("화면 설정을 바꾸지 못했습니다 (" + std::to_string(r1) + ", " + std::to_string(r2) +
               ")");
}

Result<DisplayRect> virtual_monitor_on(DisplaySystem& system) {
  if (!is_own_vdd_registered(system)) return Error("가상 모니터 드라이버가 설치되지 않았습니다");
  auto virtual_display = find_virtual_display(system);
  if (!virtual_display) return Error("가상 모니터를 찾지 못했습니다");
  std::optional<DisplayRect> corner_of;
  // Finds the real display that reaches furthest right, and among equal right edges the one that
  // reaches furthest down. The virtual display is skipped, or it would be placed relative to
  // itself.
  for (const auto& d : system.display_devices()) {
    if (!d.attached || d.device_string == kVirtualDisplayString) continue;
    auto mode = system.current_mode(d.name);
    if (!mode) continue;
    // Widened to 64 bits because int32 plus uint32 would be computed unsigned: x = -1920 with
    // width 1280 must give -640, not a huge positive number.
    auto right = [](const DisplayRect& r) { return int64_t{r.x} + r.width; };
    auto bottom = [](const DisplayRect& r) { return int64_t{r.y} + r.height; };
    if (!corner_of || right(*mode) > right(*corner_of) ||
        (right(*mode) == right(*corner_of) && bottom(*mode) >= bottom(*corner_of))) {
      corner_of = mode;
    }
  }
  // Stays at the origin when no real display has a readable mode.
  DisplayRect wanted{0, 0, kVirtualWidth, kVirtualHeight};
  if (corner_of) {
    // The new monitor starts at the chosen display's bottom right corner. With 1920x1080 at (0,0)
    // and 1280x1024 at (1920,0), the right edge 3200 wins and the position is (3200,1024). No
    // measured display extends past that x, so none overlaps it.
    wanted.x = static_cast<int32_t>(corner_of->x + static_cast<int64_t>(corner_of->width));
    wanted.y = static_cast<int32_t>(corner_of->y + static_cast<int64_t>(corner_of->height));
  }
  HALVIK_TRY(set_display_mode(system, virtual_display->name, wanted));
  // Reads the mode back, since an accepted change alone does not prove the monitor is on. The
  // caller gets the rectangle the system reports, which may differ from the wanted one.
  auto now = system.current_mode(virtual_display->name);
  if (!now || now->width == 0) return Error("가상 모니터가 켜지지 않았습니다");
  return *now;
}

void virtual_monitor_off(DisplaySystem& system) {
  // Leaves a virtual display of another program alone.
  if (!is_own_vdd_registered(system)) return;
  auto d = find_virtual_display(system);
  if (!d || !d->attached) return;
  // The function returns nothing, so the log is where a failure shows.
  if (auto r = set_display_mode(system, d->name, std::nullopt); !r) {
    core::log(core::LogLevel::warn, "browser",
              "Warning: the virtual monitor stays on: " + r.error());
  }
}

std::string vdd_settings_xml() {
  const std::vector<std::string> lines = {
      "<?xml version='1.0' encoding='utf-8'?>",
      "<vdd_settings>",
      "<monitors><count>1</count></monitors>",
      "<gpu><friendlyname>default</friendlyname></gpu>",
      "<global><g_refresh_rate>30</g_refresh_rate></global>",
      "<resolutions><resolution><width>1280</width><height>720</height><refresh_rate>30</"
      "refresh_rate></resolution></resolutions>",
      "<options><CustomEdid>false</CustomEdid><PreventSpoof>false</PreventSpoof><EdidCeaOverride>"
      "false</EdidCeaOverride><HardwareCursor>true</HardwareCursor><SDR10bit>false</SDR10bit>"
      "<HDRPlus>false</HDRPlus><logging>false</logging><debuglogging>false</debuglogging></"
      "options>",
      "</vdd_settings>"};
  std::string out;
  // Each line ends in CRLF, the last one included. Neighbouring literals above join into one
  // element, so the split resolutions and options entries are still single lines.
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

void remove_driver_install_dir(DisplaySystem& system) {
  auto dir = driver_install_dir(system);
  if (!dir) return;
  // Errors of both removals are dropped, so a caller cannot tell whether the folder is really
  // gone.
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  std::filesystem::remove(dir->parent_path(), ec);  // only when empty
}

// Runs in three parts: checks that change nothing, the steps, and a rollback when a step fails.
// The rollback undoes just what this run added, so a failed reinstall keeps the earlier
// installation's registration and folder.
Result<void> install_display_driver(DisplaySystem& system, const std::filesystem::path& source) {
  if (!system.supported()) return Error(std::string(kNoDriverModel));
  const auto inf = source / kDriverInfName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(inf, ec)) {
    return Error("드라이버 파일이 없습니다 (display-driver\\" + std::string(kDriverInfName) + ")");
  }
  // These values describe the state before the steps. The rollback needs them as they were,
  // because registering the path below makes the ownership check true.
  const bool own = is_own_vdd_registered(system);
  const size_t count = system.vdd_device_count();
  const bool display = count == 0 && find_virtual_display(system).has_value();
  // An existing driver of our own passes and is installed over; a foreign one ends the attempt
  // before anything is touched.
  if ((count > 0 || display) && !own) {
    return Error("다른 프로그램이 설치한 가상 디스플레이 드라이버가 이미 있습니다");
  }
  // A lambda, so that an early return from HALVIK_TRY leaves the steps alone and still reaches the
  // rollback below.
  auto steps = [&]() -> Result<void> {
    auto dir = driver_install_dir(system);
    if (!dir) return Error("ProgramData 폴더를 찾지 못했습니다");
    std::error_code mk;
    std::filesystem::create_directories(*dir, mk);
    if (mk) return Error(mk.message());
    HALVIK_TRY(core::write_atomic(*dir / "vdd_settings.xml", vdd_settings_xml()));
    const std::string folder = base::to_valid_utf8(dir->string());
    // Drops inherited rights and replaces the granted ones: full control for SYSTEM and
    // Administrators, read and execute for Local Service and Users. SIDs are used because account
    // names vary with the Windows language. (OI)(CI) passes the rights on to files and subfolders.
    HALVIK_TRY(system.run_hidden_command(
        "icacls", {folder, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                   "*S-1-5-32-544:(OI)(CI)F", "*S-1-5-19:(OI)(CI)RX", "*S-1-5-32-545:(OI)(CI)RX"}));
    // From here on is_own_vdd_registered sees this folder as ours, which the virtual_monitor_off
    // call below depends on. /f overwrites an old value without asking.
    HALVIK_TRY(system.run_hidden_command("reg", {"add", "HKLM\\" + std::string(kVendorKey), "/v",
                                                 "VDDPATH", "/t", "REG_SZ", "/d", folder, "/f"}));
    // A reinstall keeps the device that is already there instead of adding a second one.
    if (count == 0) HALVIK_TRY(system.create_vdd_device());
    if (auto code = system.update_driver(inf)) {
      // Both codes are reported as a cancelled installation instead of by number.
      if (*code == 1223 || *code == 0xE0000243u) return Error("드라이버 설치를 취소했습니다");
      return Error("드라이버를 설치하지 못했습니다 (" + std::to_string(*code) + ")");
    }
    // Waits up to 50 x 200 ms, 10 seconds, for the new monitor to attach, then switches it off so
    // that it stays dark until virtual_monitor_on. A monitor that does not appear in that time is
    // no error.
    for (int i = 0; i < 50; ++i) {
      auto d = find_virtual_display(system);
      if (d && d->attached) {
        virtual_monitor_off(system);
        break;
      }
      system.sleep_ms(200);
    }
    return Ok();
  };
  auto outcome = steps();
  if (outcome) return Ok();

  size_t left = 0;
  // With no devices beforehand, those present now came from this run. The result is how many could
  // not be removed.
  if (count == 0) left = system.remove_vdd_devices();
  std::optional<uint32_t> package_error;
  // The package stays while devices remain, and it also stays when an earlier installation of ours
  // was there before.
  if (!own && left == 0) {
    auto code = system.uninstall_driver_package(inf);
    // 1168 is not counted as a problem, here or in uninstall_display_driver.
    if (code && *code != 1168) package_error = code;
  }
  std::optional<std::string> problem;
  if (left > 0) {
    problem =
        "가상 모니터 장치 " + std::to_string(left) + "개를 지우지 못했습니다. 다시 시도해 주세요";
  } else if (package_error) {
    problem = "드라이버 패키지를 지우지 못했습니다 (" + std::to_string(*package_error) +
              "). 다시 시도해 주세요";
  }
  // Returns before the key and folder are deleted. A path already registered thus still marks the
  // driver as ours, and the uninstall that the message asks for can finish the work.
  if (problem) {
    return Error(outcome.error() + ". 정리하지 못한 것이 남아 있으니 제거를 눌러 주세요 (" +
                 *problem + ")");
  }
  if (!own) {
    (void)system.run_hidden_command("reg", {"delete", "HKLM\\" + std::string(kVendorKey), "/f"});
    // Failures of this last cleanup go unreported; the caller gets the error of the step that
    // failed.
    remove_driver_install_dir(system);
  }
  return Error(outcome.error());
}

// Removes devices, then the package, then the key, then the folder. The key goes late because the
// ownership check reads it: a failure before that point leaves the driver recognisable as ours, so
// a second attempt is let in.
Result<void> uninstall_display_driver(DisplaySystem& system, const std::filesystem::path& source) {
  if (!is_own_vdd_registered(system)) {
    return Error("이 앱이 설치한 가상 디스플레이 드라이버가 아닙니다");
  }
  if (size_t left = system.remove_vdd_devices(); left > 0) {
    return Error("가상 모니터 장치 " + std::to_string(left) +
                 "개를 지우지 못했습니다. 다시 시도해 주세요");
  }
  if (auto code = system.uninstall_driver_package(source / kDriverInfName); code && *code != 1168) {
    return Error("드라이버 패키지를 지우지 못했습니다 (" + std::to_string(*code) +
                 "). 다시 시도해 주세요");
  }
  if (auto r =
          system.run_hidden_command("reg", {"delete", "HKLM\\" + std::string(kVendorKey), "/f"});
      !r) {
    return Error("드라이버 등록 정보를 지우지 못했습니다: " + r.error());
  }
  remove_driver_install_dir(system);
  return Ok();
}

DisplayDriverStatus display_driver_status(DisplaySystem& system) {
  DisplayDriverStatus s;
  const bool own = is_own_vdd_registered(system);
  const bool display = find_virtual_display(system).has_value();
  const size_t count = system.vdd_device_count();
  s.supported = system.supported();
  // A detached display counts as well, so a monitor that is switched off still shows as installed.
  s.installed = own && display;
  s.leftover = own && !display;
  s.other = !own && (display || count > 0);
  // A leftover registration gets "uninstall" too. A foreign driver gets no action, and neither
  // does a system without support.
  if (own) {
    s.action = "uninstall";
  } else if (!s.other && s.supported) {
    s.action = "install";
  }
  return s;
}

base::Json display_driver_status_json(const DisplayDriverStatus& s) {
  return base::Json{{"supported", s.supported},
                    {"installed", s.installed},
                    {"leftover", s.leftover},
                    {"other", s.other},
                    {"action", s.action ? base::Json(*s.action) : base::Json(nullptr)}};
}

bool SystemDriverBackend::is_own_vdd_registered() const {
  // The pc:: prefix is needed: the unqualified name would find this member function first and hide
  // the free one.
  return pc::is_own_vdd_registered(system_);
}
Result<void> SystemDriverBackend::install_display_driver(const std::filesystem::path& source) {
  return pc::install_display_driver(system_, source);
}
Result<void> SystemDriverBackend::uninstall_display_driver(const std::filesystem::path& source) {
  return pc::uninstall_display_driver(system_, source);
}

Result<void> write_driver_result(const std::filesystem::path& path, const std::string& text) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The mode 0600
  // applies just when the file is created; an existing file keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so the loop goes on from done. Empty text skips it
    // and leaves an empty file, which is how success is reported.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Copied before close, which may overwrite errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      return Error(why);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return Ok();
}

Result<std::filesystem::path> driver_result_dir(const std::filesystem::path& base) {
  const auto dir = base / ("halvik-" + std::to_string(::getuid()));
  // An existing entry is accepted at this point and judged by the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error(std::strerror(errno));
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link of this name fails the directory test even
  // when it points to a directory.
  if (::lstat(dir.c_str(), &st) != 0) return Error(std::strerror(errno));
  // Group and others must have no rights at all: 0700 & 077 is 0, while 0750 & 077 leaves 050 and
  // is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return Error("the folder for driver results is not this user's own: " + dir.string());
  }
  return dir;
}

std::optional<std::filesystem::path> driver_source_dir() {
  auto dir = platform::executable_dir();
  if (!dir) return std::nullopt;
  return *dir / "display-driver";
}

// Returns nullopt when the flag is absent, so the program can start as usual, and otherwise the
// exit code. A flag in last place gives an empty action, which ends as an unknown one.
std::optional<int> display_driver_mode(const std::vector<std::string>& args,
                                       DisplayDriverBackend& backend,
                                       const std::optional<std::filesystem::path>& source_dir) {
  auto flag = std::find(args.begin(), args.end(), "--display-driver");
  if (flag == args.end()) return std::nullopt;
  std::string action = flag + 1 == args.end() ? std::string() : *(flag + 1);
  std::optional<std::string> result_path = value_after(args, "--result");

  // Tested before the source folder, so having nothing to uninstall gets its own exit code even
  // when the app folder cannot be found.
  if (action == "uninstall" && !backend.is_own_vdd_registered()) {
    write_result(result_path, "");
    return kDriverNothingToUninstall;
  }

  Result<void> outcome = Ok();
  if (!source_dir) {
    outcome = Error("앱 폴더를 찾지 못했습니다");
  } else if (action == "install") {
    outcome = backend.install_display_driver(*source_dir);
  } else if (action == "uninstall") {
    outcome = backend.uninstall_display_driver(*source_dir);
  } else {
    outcome = Error("알 수 없는 동작: " + action);
  }
  // An empty result text means success; otherwise it holds the error message.
  write_result(result_path, outcome ? std::string() : outcome.error());
  return outcome ? kDriverDone : kDriverFailed;
}

std::optional<int> display_driver_mode(const std::vector<std::string>& args) {
  // Repeats the flag test so that an ordinary start neither creates the static backend nor looks
  // up the program folder.
  if (std::find(args.begin(), args.end(), "--display-driver") == args.end()) return std::nullopt;
  return display_driver_mode(args, system_display_driver(), driver_source_dir());
}

}  // namespace halvik::pc
