#pragma once

// The virtual display driver and the driver-action mode: the application runs
// itself a second time, with administrator rights, as
//   halvik --display-driver install|uninstall --result <file>
// and reads the outcome from the exit code and the result file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace halvik::pc {

// Exit codes of the driver-action mode.
inline constexpr int kDriverDone = 0;
inline constexpr int kDriverFailed = 1;
inline constexpr int kDriverNothingToUninstall = 2;

// The system's side of the display driver. Windows installs a root-enumerated
// display device from the shipped package; a system without such a driver
// model answers that nothing of ours is registered and refuses installs.
class DisplayDriverBackend {
 public:
  virtual ~DisplayDriverBackend() = default;
  // Whether the driver registered on this system is this application's.
  virtual bool is_own_vdd_registered() const = 0;
  virtual Result<void> install_display_driver(const std::filesystem::path& source) = 0;
  virtual Result<void> uninstall_display_driver(const std::filesystem::path& source) = 0;
};

// The backend of this system.
DisplayDriverBackend& system_display_driver();

// One display device as the system lists it.
struct DisplayDevice {
  std::string device_string;  // "Virtual Display Driver" for the virtual monitor
  std::string name;           // the device's name, e.g. \\.\DISPLAY3
  bool attached = false;      // part of the desktop
  bool operator==(const DisplayDevice&) const = default;
};

// A display's place and size on the desktop.
struct DisplayRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const DisplayRect&) const = default;
};

inline constexpr std::string_view kVirtualDisplayString = "Virtual Display Driver";
inline constexpr uint32_t kVirtualWidth = 1280;
inline constexpr uint32_t kVirtualHeight = 720;
inline constexpr std::string_view kDriverInfName = "halvik_vdd.inf";

// What the driver's install, removal, status and the virtual monitor need of
// the system: its display devices and their modes, the driver's registration
// and device, and the driver store. Windows has them all; a system without
// that driver model says so through `supported` and lists only its real
// displays. Tests give a fake.
class DisplaySystem {
 public:
  virtual ~DisplaySystem() = default;
  virtual bool supported() const = 0;
  // The install folder's parent (ProgramData), none when unknown.
  virtual std::optional<std::filesystem::path> program_data() = 0;
  // The folder the driver's registration names (VDDPATH), none when unset.
  virtual std::optional<std::string> registered_driver_path() = 0;
  virtual std::vector<DisplayDevice> display_devices() = 0;
  virtual std::optional<DisplayRect> current_mode(const std::string& device) = 0;
  // Stores the mode (none: detach) and applies every stored change; answers
  // the two result codes (0 each on success).
  virtual std::pair<int32_t, int32_t> change_display_mode(
      const std::string& device, const std::optional<DisplayRect>& mode) = 0;
  virtual size_t vdd_device_count() = 0;
  virtual Result<void> create_vdd_device() = 0;
  // Removes every VDD device; answers how many are still there.
  virtual size_t remove_vdd_devices() = 0;
  // Installs the package for the device; the system's error code on failure.
  virtual std::optional<uint32_t> update_driver(const std::filesystem::path& inf) = 0;
  // Removes the package from the driver store; the error code on failure.
  virtual std::optional<uint32_t> uninstall_driver_package(const std::filesystem::path& inf) = 0;
  // Runs a program found on the search path, hidden, output discarded.
  virtual Result<void> run_hidden_command(const std::string& program,
                                          const std::vector<std::string>& args) = 0;
  virtual void sleep_ms(int ms) = 0;
};

DisplaySystem& system_display_system();

// The driver's install folder: <ProgramData>/HalvikBot/display-driver.
std::optional<std::filesystem::path> driver_install_dir(DisplaySystem& system);
bool is_own_vdd_registered(DisplaySystem& system);
std::optional<DisplayDevice> find_virtual_display(DisplaySystem& system);
std::optional<std::string> active_virtual_display_name(DisplaySystem& system);
Result<void> set_display_mode(DisplaySystem& system, const std::string& device,
                              const std::optional<DisplayRect>& mode);
Result<DisplayRect> virtual_monitor_on(DisplaySystem& system);
void virtual_monitor_off(DisplaySystem& system);

// The eight lines of vdd_settings.xml with CR LF ends.
std::string vdd_settings_xml();
Result<void> install_display_driver(DisplaySystem& system, const std::filesystem::path& source);
Result<void> uninstall_display_driver(DisplaySystem& system, const std::filesystem::path& source);
void remove_driver_install_dir(DisplaySystem& system);

struct DisplayDriverStatus {
  bool supported = false;
  bool installed = false;
  bool leftover = false;
  bool other = false;
  std::optional<std::string> action;  // "install", "uninstall" or none
};
DisplayDriverStatus display_driver_status(DisplaySystem& system);
base::Json display_driver_status_json(const DisplayDriverStatus& status);

// The driver backend over a display system.
class SystemDriverBackend final : public DisplayDriverBackend {
 public:
  explicit SystemDriverBackend(DisplaySystem& system) : system_(system) {}
  bool is_own_vdd_registered() const override;
  Result<void> install_display_driver(const std::filesystem::path& source) override;
  Result<void> uninstall_display_driver(const std::filesystem::path& source) override;

 private:
  DisplaySystem& system_;
};

// Writes the driver action's result: a new file only the user can read, or
// the existing file truncated; a link in its place is never followed.
Result<void> write_driver_result(const std::filesystem::path& path, const std::string& text);

// The folder that holds the result files of driver actions: made by the
// caller for the user alone (mode 0700), refused when something else stands
// there (a link, a folder of another user or open to others).
Result<std::filesystem::path> driver_result_dir(const std::filesystem::path& base);

// The display-driver folder beside the executable, or none when the
// executable's path or folder cannot be found.
std::optional<std::filesystem::path> driver_source_dir();

// Handles the driver-action mode when an argument equals "--display-driver"
// (returns the exit code); otherwise answers none and does nothing.
// `args` is the whole argument list, the program path first.
std::optional<int> display_driver_mode(const std::vector<std::string>& args,
                                       DisplayDriverBackend& backend,
                                       const std::optional<std::filesystem::path>& source_dir);
std::optional<int> display_driver_mode(const std::vector<std::string>& args);

}  // namespace halvik::pc
