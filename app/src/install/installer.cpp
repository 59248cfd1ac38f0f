/*
 * Runs the components in list order, one at a time, and records finished ones in marker files that
 * outlive the process. start_install spawns install_task, which skips steps whose marker still
 * matches, installs the others and stops at the first failure. Progress goes into the shared
 * StepTable, from which install_status_json takes its snapshot. Two atomic flags link callers and
 * task: running admits a single run at a time, cancel asks that run to end.
 */
#include "install/installer.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/timer.hpp"
#include "core/data_dir.hpp"
#include "core/logs.hpp"
#include "install/runtime_layout.hpp"
#include "platform/process.hpp"

namespace halvik::install {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Json;

namespace {

// Entry i describes components[i]; install_task and refresh_done_states address the table by that
// same index, so neither order may change alone.
std::vector<StepStatus> initial_steps(const ComponentList& components) {
  std::vector<StepStatus> steps;
  steps.reserve(components.size());
  for (const auto& c : components) {
    StepStatus s;
    s.id = c->id();
    s.label = c->label();
    s.size_hint = c->size_hint();
    steps.push_back(std::move(s));
  }
  return steps;
}

std::optional<std::string> read_marker(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty marker still yields an empty string: inserting nothing sets the failbit of ss, not of
  // in. Only a real read error counts as no marker.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// uv cache clean, run directly (not through the runner): no output lines,
// no note, no cancel check.
bool clean_download_cache(const fs::path& data_dir) {
  platform::ProcessSpec spec;
  spec.program = uv_exe_path(data_dir).string();
  spec.args = {"cache", "clean"};
  spec.env = platform::child_environment();
  for (auto& [name, value] : child_env(data_dir)) platform::set_env_entry(spec.env, name, value);
  auto run = platform::run_program(spec);
  return run && run->code == 0;
}

// Clears the running flag however the task ends: at its end, or at the wait
// where a close ended it.
struct RunningUntilEnd {
  std::atomic<bool>& running;
  ~RunningUntilEnd() { running.store(false); }
};

// A later run picks up where a failed one stopped: if component 3 fails, 0 to 2 keep their markers
// and 4 onwards are not tried; the next run skips 0 to 2 and begins at 3. self is held by value,
// so the installer outlives the guard that clears its flag.
asio::awaitable<void> install_task(std::shared_ptr<RuntimeInstaller> self) {
  RunningUntilEnd running{self->running};
  bool something_installed = false;
  bool failed = false;
  for (size_t i = 0; i < self->components.size(); ++i) {
    const Component& component = *self->components[i];
    if (is_step_done(self->data_dir, self->python_src, component)) continue;
    something_installed = true;
    const std::string id = component.id();
    self->steps->update(i, [](StepStatus& s) {
      s.state = StepState::running;
      s.note.reset();
      s.bytes.reset();
    });
    core::log(core::LogLevel::info, "install", fmt::format("step {} started", id));
    StepContext context;
    context.data_dir = self->data_dir;
    context.python_src = self->python_src;
    context.steps = self->steps;
    context.index = i;
    context.cancel = self->cancel;
    context.tag = "install";
    Result<void> result = co_await component.install(context);
    if (result) {
      // Computed after the install, because is_step_done will compute it again from the installed
      // state and compare the two.
      const std::string fingerprint = component.fingerprint(self->data_dir, self->python_src);
      self->steps->update(i, [&](StepStatus& s) {
        (void)core::write_atomic(done_marker_path(self->data_dir, id), fingerprint);
        s.state = StepState::done;
      });
      core::log(core::LogLevel::info, "install", fmt::format("step {} done", id));
      continue;
    }
    const std::string error = result.error();
    self->steps->update(i, [&](StepStatus& s) {
      s.state = StepState::failed;
      // Matches the exact text only; a component that wraps "cancelled" in a longer message has
      // that message shown as its note.
      s.note = error == "cancelled" ? std::string(kCancelledNote) : error;
    });
    core::log(core::LogLevel::error, "install", fmt::format("step {} failed: {}", id, error));
    failed = true;
    break;
  }
  // A run that found every step done leaves the cache alone, and so does a failed or cancelled
  // one.
  if (!failed && something_installed) {
    std::error_code ec;
    if (fs::exists(fs::status(uv_exe_path(self->data_dir), ec)) && !ec) {
      const fs::path data = self->data_dir;
      const bool cleaned =
          co_await base::run_blocking([&data] { return clean_download_cache(data); });
      core::log(core::LogLevel::info, "install",
                fmt::format("download cache cleaned: {}", cleaned ? "true" : "false"));
    }
  }
}

}  // namespace

// The step table is built from the member components, as components_in has been moved from;
// components must therefore stay declared before steps in the class.
RuntimeInstaller::RuntimeInstaller(asio::any_io_executor executor, fs::path data_dir_in,
                                   fs::path python_src_in, ComponentList components_in)
    : data_dir(std::move(data_dir_in)),
      python_src(std::move(python_src_in)),
      components(std::move(components_in)),
      steps(std::make_shared<StepTable>(initial_steps(components))),
      cancel(new_cancel_flag()),
      executor(executor),
      tasks(std::move(executor)) {}

RuntimeInstaller::~RuntimeInstaller() = default;

std::shared_ptr<RuntimeInstaller> new_installer(asio::any_io_executor executor, fs::path data_dir,
                                                fs::path python_src, ComponentList components) {
  auto installer = std::make_shared<RuntimeInstaller>(std::move(executor), std::move(data_dir),
                                                      std::move(python_src), std::move(components));
  // Steps finished by an earlier process show as done before any run has started.
  refresh_done_states(*installer);
  return installer;
}

bool start_install(const std::shared_ptr<RuntimeInstaller>& installer) {
  // The exchange lets one of two simultaneous callers through. The cancel flag is reset only after
  // winning it: a losing call must not undo a cancel meant for the current run, while a flag left
  // raised by an earlier run would end the new one.
  if (installer->running.exchange(true)) return false;
  installer->cancel->store(false);
  // The task holds its installer until it ends; its end is seen through the
  // running flag (stop_installer waits for it), and close_installer awaits it.
  const bool started =
      installer->tasks.spawn("install", [installer] { return install_task(installer); });
  if (!started) installer->running.store(false);
  return started;
}

void cancel_install(RuntimeInstaller& installer) { installer.cancel->store(true); }

bool install_running(const RuntimeInstaller& installer) { return installer.running.load(); }

// Polls every 100 ms, so a run that ends after 250 ms is noticed at about 300 ms. An idle
// installer gives true at once; on a timeout the result is false and the cancel flag stays raised.
asio::awaitable<bool> stop_installer(RuntimeInstaller& installer, const base::Clock& clock) {
  cancel_install(installer);
  const auto deadline = clock.now() + kInstallerStopWait;
  while (installer.running.load() && clock.now() < deadline) {
    co_await base::sleep_for(clock, std::chrono::milliseconds(100));
  }
  co_return !installer.running.load();
}

asio::awaitable<void> close_installer(RuntimeInstaller& installer) {
  // The run ends by its own cancel first, so that its step records how it
  // ended; the scope's close then ends whatever still waits.
  (void)co_await stop_installer(installer, base::system_clock());
  co_await installer.tasks.close();
}

std::string_view step_state_name(StepState state) {
  switch (state) {
    case StepState::pending:
      return "pending";
    case StepState::running:
      return "running";
    case StepState::done:
      return "done";
    case StepState::failed:
      return "failed";
  }
  return "pending";
}

Json step_status_json(const StepStatus& step) {
  Json j = Json::object();
  j["id"] = step.id;
  j["label"] = step.label;
  j["sizeHint"] = step.size_hint;
  j["state"] = std::string(step_state_name(step.state));
  if (step.bytes) {
    // With 4096 bytes done the pair is [4096, null] while the size is unknown; a step without byte
    // counts has null in place of the pair.
    j["bytes"] = Json::array(
        {step.bytes->done, step.bytes->total ? Json(*step.bytes->total) : Json(nullptr)});
  } else {
    j["bytes"] = nullptr;
  }
  j["note"] = step.note ? Json(*step.note) : Json(nullptr);
  return j;
}

// Asking for the status re-reads the markers and can change the table. running and done can both
// be true, as the cache is cleaned after the last step is done.
Json install_status_json(RuntimeInstaller& installer) {
  refresh_done_states(installer);
  const std::vector<StepStatus> steps = installer.steps->snapshot();
  bool done = true;
  Json list = Json::array();
  for (const auto& s : steps) {
    if (s.state != StepState::done) done = false;
    list.push_back(step_status_json(s));
  }
  Json j = Json::object();
  j["running"] = installer.running.load();
  j["done"] = done;
  j["steps"] = std::move(list);
  return j;
}

bool is_step_done(const fs::path& data_dir, const fs::path& python_src,
                  const Component& component) {
  // The system's answer overrides the marker both ways: a false here means not done, even with a
  // matching marker.
  if (std::optional<bool> present = component.provided_by_system()) return *present;
  auto marker = read_marker(done_marker_path(data_dir, component.id()));
  if (!marker) return false;
  return *marker == component.fingerprint(data_dir, python_src);
}

// A running step is left to install_task. A failed one turns done if its marker matches but does
// not fall back to pending, so its note stays meaningful; a done step whose marker is gone becomes
// pending.
void refresh_done_states(RuntimeInstaller& installer) {
  for (size_t i = 0; i < installer.components.size(); ++i) {
    const Component& component = *installer.components[i];
    installer.steps->update(i, [&](StepStatus& s) {
      if (s.state == StepState::running) return;
      if (is_step_done(installer.data_dir, installer.python_src, component)) {
        s.state = StepState::done;
      } else if (s.state != StepState::failed) {
        s.state = StepState::pending;
      }
    });
  }
}

// Checks the system or the marker afresh instead of the step table; an unknown id gives false.
bool component_done(const RuntimeInstaller& installer, std::string_view id) {
  for (const auto& c : installer.components) {
    if (c->id() == id && is_step_done(installer.data_dir, installer.python_src, *c)) return true;
  }
  return false;
}

// Needs uv in place already, since its program creates the environment. --clear empties an
// existing environment of that name, so a repeated step starts afresh.
asio::awaitable<Result<fs::path>> new_venv(StepContext context, std::string name,
                                           std::string python_version) {
  const fs::path data = context.data_dir;
  std::vector<std::string> args = {"venv", "--clear", "--python", python_version,
                                   venv_dir(data, name).string()};
  Result<void> run = co_await run_step_command(context, uv_exe_path(data), std::move(args));
  if (!run) co_return Error(run.error());
  co_return venv_python(data, name);
}

}  // namespace halvik::install
