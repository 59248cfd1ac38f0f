// The child-process runner with real programs (sh and its tools): outcomes
// and their texts, output lines into the log, the note and the last line,
// console decoding, cancellation of the whole process group, the drain of a
// pipe that a descendant keeps open, and the child's environment.

#include "install/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "install/io_threads.hpp"
#include "install/runtime_layout.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvik::testing::read_text;
using testing::eventually;
using testing::IoThreads;
using testing::LogCapture;

// Gone, or a zombie that nobody has reaped yet.
bool process_gone(int pid) {
  // Signal 0 only asks whether the process exists. ESRCH means it does not; another error, such as
  // a missing permission, means that it is still there.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The line reads: pid, name in parentheses, state. A name may itself contain parentheses or
  // spaces, so the last closing one is searched, and the state letter stands two characters after
  // it.
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Polls because the file may not exist yet or may still be empty when the shell has only just
// opened it. If no pid comes in time the result is 0, which callers have to check before they use
// it as a process id.
int read_pid(const fs::path& p) {
  int pid = 0;
  eventually([&] {
    std::ifstream in(p);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

// There are two layers: the join's own result, and inside it the result of the run. This is true
// only if both succeeded, so an aborted task gives false.
boost::asio::awaitable<bool> finished_well(base::TaskHandle<Result<void>> task) {
  auto r = co_await task.join();
  co_return r&&* r;
}

// Holds one job with a single running step. Tests read its note and set its cancel flag while a
// run works on it, or replace the job before they start one.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    testing::test_logger();
    job = single_step_job(InstallContext{tmp.path(), std::nullopt}, "install", new_cancel_flag());
  }

  Result<void> sh(const std::string& script,
                  std::optional<fs::path> working_folder = std::nullopt) {
    return io.run_task(run_step_command(job, "sh", {"-c", script}, std::move(working_folder)));
  }

  // Starts `sh -c script` with the cancel ticks and the drain limit on the
  // test's fake clock.
  base::TaskHandle<Result<void>> start_sh(const std::string& script) {
    // The job keeps the fake clock from here on, so time limits pass only when the test advances
    // it.
    job.clock = &clock;
    // The task works on its own copy of the job. The steps and the cancel flag are held by pointer
    // and so stay shared, and the test can still follow the note and cancel through job.
    return base::spawn_task(io.executor(), [context = job, script] {
      return run_step_command(context, "sh", {"-c", script});
    });
  }

  Result<void> result_of(const base::TaskHandle<Result<void>>& run) {
    auto r = io.run(run.join());
    // A failure of the task itself gets a prefix, so that it cannot be taken for an error of the
    // program that was run.
    if (!r) return Error("the run's task: " + r.error());
    return std::move(*r);
  }

  // Declared before io, so it is destroyed after the io threads that may still wait on it.
  base::FakeClock clock;
  halvik::testing::TempDir tmp;
  IoThreads io;
  StepContext job;
};

// Exit code 0 is success whatever was printed. Any other code gives an error with the program, the
// code and the last output line, trimmed; without output the text ends after the colon. A program
// killed by a signal counts as 128 plus the signal's number, so signal 9 gives 137.
TEST_F(RunnerTest, OutcomesAndTheirTexts) {
  struct Case {
    std::string script;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"exit 0", std::nullopt},
      {"echo fine; exit 0", std::nullopt},
      {"exit 1", "sh이(가) 실패했습니다 (exit code: 1): "},
      // The latest line of either stream; the pause orders the two readers.
      {"echo first; sleep 0.3; echo ' last words ' >&2; exit 3",
       "sh이(가) 실패했습니다 (exit code: 3): last words"},
      {"echo out; exit 255", "sh이(가) 실패했습니다 (exit code: 255): out"},
      {"kill -9 $$", "sh이(가) 실패했습니다 (exit code: 137): "},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    if (!c.error) {
      EXPECT_TRUE(r) << c.script << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.script;
      EXPECT_EQ(r.error(), *c.error) << c.script;
    }
  }
}

// A program that cannot be started is told apart from one that fails: the error has the file's
// bare name and the system's reason, and no exit code.
TEST_F(RunnerTest, AProgramThatCannotStart) {
  auto missing = io.run_task(run_step_command(job, tmp / "no-such-tool", {"x"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no-such-tool을(를) 실행하지 못했습니다: No such file or directory");

  const fs::path plain = tmp / "plain.txt";
  // The file exists but has no execute bit, so the reason differs from that of a missing one.
  std::ofstream(plain) << "not a program\n";
  ::chmod(plain.c_str(), 0644);
  auto refused = io.run_task(run_step_command(job, plain, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "plain.txt을(를) 실행하지 못했습니다: Permission denied");
}

TEST_F(RunnerTest, SilentFailureLeavesTheNoteAsItWas) {
  // Gives the step a note in advance, so that the test can tell an untouched note from an emptied
  // one.
  job.steps->update(0, [](StepStatus& s) { s.note = "earlier line"; });
  auto r = sh("exit 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sh이(가) 실패했습니다 (exit code: 1): ");
  EXPECT_EQ(step_note(job), "earlier line");
}

TEST_F(RunnerTest, OutputLinesGoToTheLogAndTheNote) {
  LogCapture log;
  job = single_step_job(InstallContext{tmp.path(), std::nullopt}, "llm", new_cancel_flag());
  // The blank lines in the middle must leave no trace. The pause makes three the last line to
  // arrive, whichever of the two streams is read first before it.
  ASSERT_TRUE(sh("echo '  one  '; printf '   \\n\\t\\n'; echo two >&2; sleep 0.2; echo three"));
  EXPECT_EQ(step_note(job), "three");
  auto lines = log.lines();
  // The start of the run is logged before any output, with the -c but without the script's text.
  EXPECT_EQ(lines.front(), "INFO [llm] run sh -c");
  std::vector<std::string> output(lines.begin() + 1, lines.end());
  // The two streams are read independently, so one and two may come in either order; sorting takes
  // that out of the comparison.
  std::sort(output.begin(), output.end());
  EXPECT_EQ(output,
            (std::vector<std::string>{"INFO [llm] one", "INFO [llm] three", "INFO [llm] two"}));
}

TEST_F(RunnerTest, WhiteSpaceOnlyOutputChangesNothing) {
  LogCapture log;
  job.steps->update(0, [](StepStatus& s) { s.note = "kept"; });
  // Standard output carries blanks, tabs and line ends, and standard error a white space character
  // outside ASCII. Neither counts as an output line.
  auto r = sh("printf '  \\n\\r\\n\\t \\n'; printf '\\342\\200\\203' >&2; exit 2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sh이(가) 실패했습니다 (exit code: 2): ");
  EXPECT_EQ(step_note(job), "kept");
  EXPECT_EQ(log.lines().size(), 1u);  // only "run sh -c"
}

TEST_F(RunnerTest, LongLineIsLoggedWholeAndNotedShort) {
  LogCapture log;
  // 1000 characters, the Korean syllables three bytes each.
  const std::string line = [] {
    // Each round adds 4 bytes but 2 characters, so the line has 2000 bytes and 1000 characters.
    std::string s;
    for (int i = 0; i < 500; ++i) s += "a가";
    return s;
  }();
  const fs::path file = tmp / "line.txt";
  std::ofstream(file) << line << "\n";
  auto r = sh("cat '" + file.string() + "'; exit 4");
  ASSERT_FALSE(r);
  // The error and the log keep the whole line; only the note is shortened. Its limit counts
  // characters and not bytes, so no Korean syllable is cut in half: 300 characters are 600 bytes
  // here.
  EXPECT_EQ(r.error(), "sh이(가) 실패했습니다 (exit code: 4): " + line);
  auto note = step_note(job);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, line.substr(0, 150 * 4));  // 300 scalars: 150 x "a가"
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "INFO [install] " + line);
}

TEST_F(RunnerTest, VeryLongLineAcrossManyReads) {
  // 100000 bytes in one line, longer than many read blocks.
  auto r = sh("head -c 100000 /dev/zero | tr '\\0' x; echo; echo -n tail-without-newline; exit 9");
  ASSERT_FALSE(r);
  // The last line has no line end and still counts, since what is left at the end of the stream is
  // taken as a line.
  EXPECT_EQ(r.error(), "sh이(가) 실패했습니다 (exit code: 9): tail-without-newline");
  ASSERT_TRUE(sh("head -c 100000 /dev/zero | tr '\\0' y; exit 0"));
  EXPECT_EQ(step_note(job), std::string(300, 'y'));
}

// A carriage return does not end a line, so a progress display that rewrites itself arrives as one
// line with the returns still inside.
TEST_F(RunnerTest, CarriageReturnsAccumulateIntoOneLine) {
  auto r = sh("printf '10%%\\r20%%\\r30%%'; exit 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sh이(가) 실패했습니다 (exit code: 1): 10%\r20%\r30%");
  EXPECT_EQ(step_note(job), "10%\r20%\r30%");
}

TEST_F(RunnerTest, ConsoleCodePageOutputIsDecoded) {
  // "한글 설치" in code page 949; the test program runs with a Korean locale.
  ASSERT_TRUE(sh("printf '\\307\\321\\261\\333 \\274\\263\\304\\241\\n'"));
  EXPECT_EQ(step_note(job), "한글 설치");
  // Valid UTF-8 is never reinterpreted.
  ASSERT_TRUE(sh("printf '\\355\\225\\234\\352\\270\\200\\n'"));
  EXPECT_EQ(step_note(job), "한글");
}

// Bytes that are valid UTF-8 are kept whatever the code page is. Others are converted from the
// code page, and a byte without a mapping becomes the replacement character. With an unknown page
// the ASCII part stays and the rest is replaced.
TEST(DecodeConsoleLine, Cases) {
  struct Case {
    std::string bytes;
    std::string code_page;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain ascii", "CP949", "plain ascii"},
      {"\xED\x95\x9C\xEA\xB8\x80", "CP949", "한글"},  // UTF-8 stays
      {"\xC7\xD1\xB1\xDB", "CP949", "한글"},          // code page 949
      {"\x82\xA0", "CP932", "あ"},                    // code page 932
      {"caf\x82", "CP437", "café"},                   // code page 437
      {"\xC7\xD1\xFF", "CP949", "한\xEF\xBF\xBD"},    // unmapped byte
      {"ab\xC7", "NO-SUCH-PAGE", "ab\xEF\xBF\xBD"},   // no converter
      {"", "CP949", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_console_line(c.bytes, c.code_page), c.text) << c.code_page;
  }
}

// The form changes at the top bit: 0x7fffffff is still written in decimal, and from 0x80000000 on
// the code is written as hexadecimal in lower case.
TEST(ExitStatusText, DecimalOrNtStatus) {
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, "exit code: 0"},
      {1, "exit code: 1"},
      {137, "exit code: 137"},
      {0x7fffffffu, "exit code: 2147483647"},
      {0x80000000u, "exit code: 0x80000000"},
      {0xC0000005u, "exit code: 0xc0000005"},
      {0xFFFFFFFFu, "exit code: 0xffffffff"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(exit_status_text(code), text);
}

TEST_F(RunnerTest, CancelBeforeTheRunEndsItAtTheFirstTick) {
  LogCapture log;
  job.cancel->store(true);
  // exec replaces the shell by sleep under the same process id, so the pid in the file is that of
  // the program still running.
  auto run = start_sh("echo $$ > '" + (tmp / "pid").string() + "'; exec sleep 30");
  const int pid = read_pid(tmp / "pid");
  ASSERT_GT(pid, 0);
  // The flag is first read once the first tick has passed.
  const std::vector<std::chrono::nanoseconds> first_tick{200ms};
  // The clock may be advanced only once the runner is waiting on it. The comparison also shows
  // that this tick is the only wait.
  ASSERT_TRUE(eventually([&] { return clock.waits_left() == first_tick; }));
  clock.advance(199ms);
  // One millisecond short of the tick the flag has not been looked at, so the program still runs
  // although the cancel was set before the start.
  EXPECT_FALSE(run.is_finished());
  EXPECT_FALSE(process_gone(pid));
  clock.advance(1ms);
  auto r = result_of(run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_EQ(log.lines().front(), "INFO [install] run sh -c");
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST_F(RunnerTest, AProgramEndingBeforeTheFirstTickIsJudgedByItsExit) {
  job.cancel->store(true);
  // No tick passes on the fake clock: the exit alone decides.
  EXPECT_TRUE(result_of(start_sh("exit 0")));
  auto r = result_of(start_sh("exit 5"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sh이(가) 실패했습니다 (exit code: 5): ");
}

TEST_F(RunnerTest, CancelDuringTheRunKillsTheWholeGroup) {
  const fs::path pid_file = tmp / "grandchild";
  const fs::path ready = tmp / "ready";
  // Written only if the grandchild lives to the end of its sleep.
  const fs::path slept = tmp / "slept";
  // The thread gets its own share of the flag.
  auto cancel = job.cancel;
  // The ready file is the last thing the script makes before it waits. The cancel therefore comes
  // when the grandchild runs and its pid has been written.
  std::thread canceller([&] {
    eventually([&] { return fs::exists(ready); });
    cancel->store(true);
  });
  // The shell's wait keeps it alive beside its background child, so two processes of the group
  // must die.
  auto r = sh("(sleep 30; touch '" + slept.string() + "') & echo $! > '" + pid_file.string() +
              "'; echo started; touch '" + ready.string() + "'; wait");
  // The thread is joined before the first ASSERT, because a failed one returns from the test, and
  // destroying a thread that was not joined ends the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_EQ(step_note(job), "started");
  const int grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
  // Killed with the group, not ended by its sleep.
  EXPECT_FALSE(fs::exists(slept));
}

TEST_F(RunnerTest, ADescendantHoldingThePipeIsDrainedForFiveSeconds) {
  const fs::path group_file = tmp / "group";
  const fs::path release = tmp / "release";
  // The descendant keeps the output pipe open until the test releases it.
  auto run = start_sh("echo $$ > '" + group_file.string() + "'; (until [ -e '" + release.string() +
                      "' ]; do sleep 0.02; done; echo late) & echo early");
  // The program has ended; the drain waits at most 5 s for the pipe.
  const std::vector<std::chrono::nanoseconds> drain_limit{5s};
  // Seeing only this wait means that the program's exit has been noticed and the cancel ticks have
  // stopped.
  ASSERT_TRUE(eventually([&] { return clock.waits_left() == drain_limit; }));
  EXPECT_TRUE(eventually([&] { return step_note(job) == "early"; }));
  clock.advance(4999ms);
  // One millisecond before the limit the run still waits for the pipe.
  EXPECT_FALSE(run.is_finished());
  clock.advance(1ms);
  auto r = result_of(run);
  // The program itself ended with 0, so running into the drain limit does not turn the result into
  // a failure.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(step_note(job), "early");
  // The reader goes on by itself after the run has returned.
  std::ofstream(release).put('\n');
  EXPECT_TRUE(eventually([&] { return step_note(job) == "late"; }));
  const int group = read_pid(group_file);
  // A negative id sends the signal to the whole group, which takes along a descendant that is
  // still there. The check matters because an id of 0 would hit the test's own group.
  if (group > 0) ::kill(-group, SIGKILL);
}

// Dropping the task is different from cancelling: the flag is never set, and the program must be
// ended all the same.
TEST_F(RunnerTest, AnAbandonedRunKillsTheProgram) {
  const fs::path pid_file = tmp / "pid";
  auto task = base::spawn_task(io.executor(), [this, pid_file] {
    return run_step_command(job, "sh",
                            {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"});
  });
  const int pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  // The pid has been read by now, so the abort meets a program that has really started.
  task.abort();
  EXPECT_FALSE(io.run_task(finished_well(task)));
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST_F(RunnerTest, TheChildGetsTheChildEnvironmentAndItsFolder) {
  const fs::path work = tmp / "work";
  fs::create_directories(work);
  // Restored at the end: a TMP that does not exist would break every later
  // temporary folder of this process.
  halvik::testing::ScopedEnv tmp_var("TMP", "/somewhere/else");
  halvik::testing::ScopedEnv kept("HALVIK_RUNNER_TEST", "kept");
  ASSERT_TRUE(sh("env > env.txt; pwd > pwd.txt", work));
  std::map<std::string, std::string> env;
  std::istringstream lines(read_text(work / "env.txt"));
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // What child_env names has to arrive with the value given there; other variables, such as
  // HALVIK_RUNNER_TEST, are inherited.
  for (const auto& [name, value] : child_env(tmp.path())) EXPECT_EQ(env[name], value) << name;
  EXPECT_EQ(env["HALVIK_RUNNER_TEST"], "kept");
  EXPECT_FALSE(env["PATH"].empty());
  // The temporary folder may lie behind a symbolic link, so the path is resolved before it is
  // compared.
  EXPECT_EQ(read_text(work / "pwd.txt"), fs::canonical(work).string() + "\n");
  // The test itself creates only the work folder; these must be there once the run has returned.
  for (const auto& sub : {tmp / "cache" / "tmp", orvane_dir(tmp.path()) / "appdata",
                          orvane_dir(tmp.path()) / "localappdata"}) {
    EXPECT_TRUE(fs::is_directory(sub)) << sub;
  }
}

TEST(StepJob, OneRunningStepNamedAfterTheJob) {
  auto cancel = new_cancel_flag();
  auto job = single_step_job(InstallContext{"/data", fs::path("/src")}, "llm", cancel);
  EXPECT_EQ(job.tag, "llm");
  EXPECT_EQ(job.index, 0u);
  EXPECT_EQ(job.python_src, fs::path("/src"));
  // The same flag object and not a copy of its value, so setting it from outside reaches the job.
  EXPECT_EQ(job.cancel, cancel);
  auto steps = job.steps->snapshot();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].id, "llm");
  EXPECT_EQ(steps[0].state, StepState::running);
  EXPECT_FALSE(steps[0].bytes);
  EXPECT_FALSE(step_note(job));
  // The total may be unknown at first. The second call replaces both numbers and does not add to
  // them, so 20 of 100 is left.
  set_step_bytes(job, 10, std::nullopt);
  set_step_bytes(job, 20, 100);
  EXPECT_EQ(job.steps->get(0).bytes, (StepBytes{20, 100}));
}

}  // namespace
}  // namespace halvik::install
