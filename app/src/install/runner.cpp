/*
 * Runs an outside program for a step and turns its output and exit into step notes, log lines and
 * one result. run_step_command spawns the child, starts one reader task per output stream, then
 * alternates between waiting for the exit and reading the cancel flag. Readers pass each line
 * through take_line into the shared StepTable and a LastLine, which supplies the failure text.
 * Once the child has ended, the readers get a limited time to finish before the result is made.
 */
#include "install/runner.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "core/logs.hpp"
#include "install/runtime_layout.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace halvik::install {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// The longest wait between two reads of the cancel flag, and between two attempts to end a
// cancelled group.
constexpr auto kCancelTick = 200ms;
constexpr auto kDrainLimit = 5s;

// The latest non-empty output line of either stream of one run.
struct LastLine {
  // Needed because both readers write text while the run reads it, and a reader may still be
  // writing after the run stopped waiting for it.
  std::mutex mu;
  std::string text;

  void set(std::string t) {
    std::lock_guard lock(mu);
    text = std::move(t);
  }
  std::string get() {
    std::lock_guard lock(mu);
    return text;
  }
};

// Where a reader delivers its lines. The shared pointers keep the step table and the last line
// alive for a reader that outlasts its run.
struct LineTarget {
  std::string tag;
  std::shared_ptr<StepTable> steps;
  size_t index;
  std::shared_ptr<LastLine> last;
};

void take_line(const LineTarget& target, std::string_view bytes) {
  std::string text = base::trim_white_space(decode_console_line(bytes));
  if (text.empty()) return;
  if (auto logger = core::installed_logger()) {
    core::log_to(*logger, core::LogLevel::info, target.tag, text);
  }
  // Only the note is shortened; the log and the last line used in the error text get the full
  // line.
  std::string note = base::truncate_scalars(text, kStepNoteMax);
  target.steps->update(target.index, [&](StepStatus& s) { s.note = std::move(note); });
  target.last->set(std::move(text));
}

// Reads one output stream to its end (or a read error), a line at a time.
asio::awaitable<void> read_output(std::shared_ptr<platform::OutputLines> lines, LineTarget target) {
  if (!lines) co_return;
  while (std::optional<std::string> line = co_await lines->next_line()) take_line(target, *line);
}

// Waits until the child has ended (true) or `limit` has passed (false).
asio::awaitable<bool> wait_exit_for(platform::ChildProcess& child, const base::Clock& clock,
                                    std::chrono::nanoseconds limit) {
  // A child that has already ended is reported at once, without starting a timer.
  if (child.try_wait()) co_return true;
  // An aborted run ends here with operation_aborted; the caller's handle on
  // the child then ends it.
  (void)co_await (child.wait_exit() || base::sleep_for(clock, limit));
  // The child is asked again instead of trusting which wait won, so an exit that coincides with
  // the timeout still counts as ended.
  co_return child.try_wait().has_value();
}

asio::awaitable<void> drain(const base::Clock& clock,
                            std::vector<base::TaskHandle<void>>& readers) {
  // One deadline covers all readers together: if the first takes 4 s, the second has 1 s left.
  const auto deadline = clock.now() + kDrainLimit;
  for (auto& reader : readers) {
    auto which = co_await (reader.join() || base::sleep_until(clock, deadline));
    if (which.index() == 1) break;
  }
}

}  // namespace

std::vector<StepStatus> StepTable::snapshot() const {
  std::lock_guard lock(mu_);
  return steps_;
}

StepStatus StepTable::get(size_t index) const {
  std::lock_guard lock(mu_);
  // at() throws std::out_of_range for an index outside the table.
  return steps_.at(index);
}

StepContext single_step_job(const fs::path& data_dir, const fs::path& python_src, std::string name,
                            CancelFlag cancel) {
  StepStatus step;
  // Copied here because name is moved into the tag further down.
  step.id = name;
  step.state = StepState::running;
  StepContext c;
  c.data_dir = data_dir;
  c.python_src = python_src;
  c.steps = std::make_shared<StepTable>(std::vector<StepStatus>{std::move(step)});
  c.index = 0;
  c.cancel = std::move(cancel);
  c.tag = std::move(name);
  return c;
}

StepContext single_step_job(const InstallContext& context, std::string name, CancelFlag cancel) {
  return single_step_job(context.data_dir, context.python_src.value_or(fs::path()), std::move(name),
                         std::move(cancel));
}

void set_step_bytes(const StepContext& context, uint64_t done, std::optional<uint64_t> total) {
  context.steps->update(context.index, [&](StepStatus& s) { s.bytes = StepBytes{done, total}; });
}

std::optional<std::string> step_note(const StepContext& context) {
  return context.steps->get(context.index).note;
}

std::string decode_console_line(std::string_view bytes, std::string_view code_page) {
  if (base::is_valid_utf8(bytes)) return std::string(bytes);
  // An empty conversion counts as failed, so the line falls through to the replacement of invalid
  // bytes instead of vanishing.
  if (auto converted = platform::decode_code_page(bytes, code_page);
      converted && !converted->empty()) {
    return *converted;
  }
  return base::to_valid_utf8(bytes);
}

std::string decode_console_line(std::string_view bytes) {
  return decode_console_line(bytes, platform::console_code_page());
}

std::string exit_status_text(uint32_t code) {
  // Negative exit codes arrive here as large unsigned values: -1 becomes 0xffffffff and is shown
  // in hexadecimal, while 3 stays decimal.
  if ((code & 0x80000000u) != 0) return fmt::format("exit code: 0x{:08x}", code);
  return fmt::format("exit code: {}", code);
}

asio::awaitable<Result<void>> run_step_command(StepContext context, fs::path program,
                                               std::vector<std::string> args,
                                               std::optional<fs::path> working_folder) {
  const base::Clock& clock = context.clock != nullptr ? *context.clock : base::system_clock();
  auto ex = co_await asio::this_coro::executor;

  platform::ProcessSpec spec;
  spec.program = program.string();
  spec.args = args;
  spec.env = platform::child_environment();
  // Applied after the application's own environment, so the data folder's entries are set last.
  for (auto& [name, value] : child_env(context.data_dir)) {
    platform::set_env_entry(spec.env, name, value);
  }
  if (working_folder) spec.working_folder = *working_folder;

  for (const fs::path& folder :
       {context.data_dir / "cache" / "tmp", orvane_dir(context.data_dir) / "appdata",
        orvane_dir(context.data_dir) / "localappdata"}) {
    // A folder that cannot be made does not stop the run; the program is started regardless.
    std::error_code ignored;
    fs::create_directories(folder, ignored);
  }

  const std::string display = platform::path_text(program.filename());
  // Only the first argument is logged; the others stay out of the log.
  core::log(core::LogLevel::info, context.tag,
            fmt::format("run {} {}", display, args.empty() ? std::string() : args.front()));

  auto spawned = platform::spawn_process(spec);
  if (!spawned) {
    co_return Error(fmt::format("{}을(를) 실행하지 못했습니다: {}", display, spawned.error()));
  }
  std::unique_ptr<platform::ChildProcess> child = std::move(*spawned);

  auto last = std::make_shared<LastLine>();
  std::vector<base::TaskHandle<void>> readers;
  // Both streams are read at the same time, so the child cannot block on a full pipe of one while
  // the other is being read.
  for (auto which : {platform::OutputStream::out, platform::OutputStream::err}) {
    std::shared_ptr<platform::OutputLines> lines = child->take_output(which);
    LineTarget target{context.tag, context.steps, context.index, last};
    // A reader holds only shared state: when a descendant keeps its pipe
    // open it may go on after this run has returned, until the pipe closes.
    readers.push_back(base::spawn_task(
        ex, [lines, target = std::move(target)] { return read_output(lines, target); }));
  }

  bool cancelled = false;
  for (;;) {
    const bool ended = co_await wait_exit_for(*child, clock, kCancelTick);
    // The exit is looked at before the flag, so a program that ended within the tick keeps its own
    // result even if a cancel came meanwhile.
    if (ended) break;
    if (context.cancel && context.cancel->load()) {
      cancelled = true;
      break;
    }
  }
  if (cancelled) {
    // The whole group (the program among it), then wait for the program's end.
    for (;;) {
      // Repeated each tick until the program is seen to have ended, so "cancelled" is never
      // returned while it still runs.
      child->end_tree();
      const bool ended = co_await wait_exit_for(*child, clock, kCancelTick);
      if (ended) break;
    }
  }
  const std::optional<int> code = child->wait();  // already reaped: returns at once
  // Descendants that outlive a finished program are left alone.
  if (!cancelled) child->keep_tree();
  child.reset();

  // Runs before the error text is built, so that last normally holds the program's final line.
  co_await drain(clock, readers);

  // Comes before the exit code, which after a kill says nothing about the program's own outcome.
  if (cancelled) co_return Error("cancelled");
  if (!code) co_return Error(platform::errno_text(ECHILD));
  if (*code == 0) co_return Ok();
  co_return Error(fmt::format("{}이(가) 실패했습니다 ({}): {}", display,
                              exit_status_text(static_cast<uint32_t>(*code)), last->get()));
}

}  // namespace halvik::install
