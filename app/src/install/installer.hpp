#pragma once

// The runtime installer: a fixed list of components installed one after
// another by one background task, each marked complete by a marker file
// (runtime/.done/<id>) holding its fingerprint. An interrupted, cancelled or
// failed install resumes with the first component that is not complete; a
// component whose fingerprint changed installs again.
//
//   auto installer = new_installer(executor, data, python_src, component_list());
//   start_install(installer);              // false while a run is going
//   base::Json status = install_status_json(*installer);
//   cancel_install(*installer);
//   co_await stop_installer(*installer);   // the run ends; a later start may follow
//   co_await close_installer(*installer);  // by its owner, before it is dropped
//
// The install task belongs to the installer's task scope; the installer's
// owner closes it with close_installer before letting the installer go (a
// scope that started a task and was not closed asserts).

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/task_scope.hpp"
#include "install/runner.hpp"

namespace halvik::base {
class Clock;
}

namespace halvik::install {

// One runtime component. Components hold no state.
class Component {
 public:
  virtual ~Component() = default;
  virtual std::string id() const = 0;
  virtual std::string label() const = 0;
  virtual std::string size_hint() const = 0;
  // What the marker must hold for the component to count as installed.
  virtual std::string fingerprint(const std::filesystem::path& data_dir,
                                  const std::filesystem::path& python_src) const = 0;
  virtual boost::asio::awaitable<Result<void>> install(StepContext context) const = 0;
  // For a component that the system itself provides (a program installed
  // with the system's packages): whether it is there, which alone decides
  // whether the component is installed. None for the installer's own.
  virtual std::optional<bool> provided_by_system() const { return std::nullopt; }
};

using ComponentList = std::vector<std::shared_ptr<const Component>>;

class RuntimeInstaller {
 public:
  RuntimeInstaller(boost::asio::any_io_executor executor, std::filesystem::path data_dir,
                   std::filesystem::path python_src, ComponentList components);
  ~RuntimeInstaller();
  RuntimeInstaller(const RuntimeInstaller&) = delete;
  RuntimeInstaller& operator=(const RuntimeInstaller&) = delete;

  const std::filesystem::path data_dir;
  const std::filesystem::path python_src;
  const ComponentList components;
  const std::shared_ptr<StepTable> steps;
  const CancelFlag cancel;
  std::atomic<bool> running{false};

  // Where the install task runs.
  const boost::asio::any_io_executor executor;
  // The install task; closed by close_installer.
  base::TaskScope tasks;
};

// One pending step per component, then refresh_done_states.
std::shared_ptr<RuntimeInstaller> new_installer(boost::asio::any_io_executor executor,
                                                std::filesystem::path data_dir,
                                                std::filesystem::path python_src,
                                                ComponentList components);

// Starts the install task unless one runs or the installer is closed (then
// false); clears the cancel flag.
bool start_install(const std::shared_ptr<RuntimeInstaller>& installer);
// Sets the cancel flag; not an error when nothing runs.
void cancel_install(RuntimeInstaller& installer);
bool install_running(const RuntimeInstaller& installer);
inline constexpr std::chrono::seconds kInstallerStopWait{60};
// Cancels a running install and waits until its task has ended: the
// running flag is read every 100 ms on `clock`, for at most 60 s. False
// when the install still runs after that.
boost::asio::awaitable<bool> stop_installer(RuntimeInstaller& installer, const base::Clock& clock);
// Cancels a running install, waits until its task has ended and refuses
// later starts: the owner's last call before it lets the installer go.
boost::asio::awaitable<void> close_installer(RuntimeInstaller& installer);

// {running, done, steps}; refreshes the step states from the markers first.
base::Json install_status_json(RuntimeInstaller& installer);
base::Json step_status_json(const StepStatus& step);
std::string_view step_state_name(StepState state);

bool is_step_done(const std::filesystem::path& data_dir, const std::filesystem::path& python_src,
                  const Component& component);
void refresh_done_states(RuntimeInstaller& installer);
bool component_done(const RuntimeInstaller& installer, std::string_view id);

// uv venv --clear --python <version> <venv_dir>: the new environment's Python.
boost::asio::awaitable<Result<std::filesystem::path>> new_venv(StepContext context,
                                                               std::string name,
                                                               std::string python_version);

// The note of a step whose install was cancelled.
inline constexpr std::string_view kCancelledNote = "취소했습니다. 다시 시도하면 이어서 받습니다.";

}  // namespace halvik::install
