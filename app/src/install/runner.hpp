#pragma once

// The one way the application runs an outside program for an installer step
// or an engine command: in a process group of its own, with the child
// environment, its output streamed line by line into the log and into the
// progress note of the step it belongs to, cancellable through the step's
// flag (which ends the whole group), and its outcome turned into success or
// one error text.
//
//   auto job = single_step_job(context, "llm", cancel);
//   Result<void> r = co_await run_step_command(job, orvane_cmd_path(data), {"launch", "--stop"},
//                                              orvane_dir(data));
//   std::optional<std::string> progress = step_note(job);

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace halvik::base {
class Clock;
}

namespace halvik::install {

enum class StepState { pending, running, done, failed };

// Bytes received so far and the total when it is known.
struct StepBytes {
  uint64_t done = 0;
  std::optional<uint64_t> total;
  bool operator==(const StepBytes&) const = default;
};

struct StepStatus {
  std::string id;
  std::string label;
  std::string size_hint;
  StepState state = StepState::pending;
  std::optional<StepBytes> bytes;
  std::optional<std::string> note;
  bool operator==(const StepStatus&) const = default;
};

// The steps of one install or engine command, behind one mutex. Its length
// is fixed when it is made; an index outside it is a programming error.
class StepTable {
 public:
  explicit StepTable(std::vector<StepStatus> steps) : steps_(std::move(steps)) {}
  StepTable(const StepTable&) = delete;
  StepTable& operator=(const StepTable&) = delete;

  size_t size() const { return steps_.size(); }
  std::vector<StepStatus> snapshot() const;
  StepStatus get(size_t index) const;
  // Runs `change` on the entry under the table's mutex.
  template <class F>
  void update(size_t index, F&& change) {
    std::lock_guard lock(mu_);
    change(steps_.at(index));
  }

 private:
  mutable std::mutex mu_;
  std::vector<StepStatus> steps_;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Where the installer and the engine work: the data folder and the voice
// worker's source folder of the settings (none when the settings name none).
struct InstallContext {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> python_src;
};

// One run's context; copies share the step table and the cancel flag.
struct StepContext {
  std::filesystem::path data_dir;
  std::filesystem::path python_src;  // used by the install components only
  std::shared_ptr<StepTable> steps;
  size_t index = 0;
  CancelFlag cancel;  // only read here
  std::string tag;    // log tag of the runner's lines and of the output lines
  // The clock of the cancel ticks and the drain limit; null: the system's.
  const base::Clock* clock = nullptr;
};

// A context with a table of one step (id = name, state running), index 0
// and tag = name. The engine uses the name "llm".
StepContext single_step_job(const InstallContext& context, std::string name, CancelFlag cancel);
StepContext single_step_job(const std::filesystem::path& data_dir,
                            const std::filesystem::path& python_src, std::string name,
                            CancelFlag cancel);

// Replaces the bytes of the context's step.
void set_step_bytes(const StepContext& context, uint64_t done, std::optional<uint64_t> total);

// The note of the context's step: the latest output line of its run.
std::optional<std::string> step_note(const StepContext& context);

// One output line as text: valid UTF-8 as it is; otherwise converted from the
// console code page; failing that, UTF-8 with U+FFFD for what is invalid.
std::string decode_console_line(std::string_view bytes);
std::string decode_console_line(std::string_view bytes, std::string_view code_page);

// "exit code: 1", or with bit 31 set "exit code: 0xc0000005".
std::string exit_status_text(uint32_t code);

// Longest note kept for a step, in Unicode scalar values.
inline constexpr size_t kStepNoteMax = 300;

// Runs `program` (a path, or a bare name looked up on PATH) with `args` in
// `working_folder` (none: the application's), with the application's
// environment plus child_env of the data folder. Every non-empty output line
// of either stream is logged under the context's tag and becomes the step's
// note. The cancel flag is read every 200 ms; once it is seen the whole
// process group is killed and the result is "cancelled". After the exit the
// output is drained for at most 5 s; readers still going (a descendant
// holds the pipe) go on by themselves until the pipe closes.
// Errors:
//   "{name}을(를) 실행하지 못했습니다: {system error}"
//   "{name}이(가) 실패했습니다 ({exit status text}): {last output line}"
//   "cancelled"
// A run abandoned before the program ends kills the program with its group.
// Like every task of the application it must run on a strand (base::spawn_task).
boost::asio::awaitable<Result<void>> run_step_command(
    StepContext context, std::filesystem::path program, std::vector<std::string> args,
    std::optional<std::filesystem::path> working_folder = std::nullopt);

}  // namespace halvik::install
