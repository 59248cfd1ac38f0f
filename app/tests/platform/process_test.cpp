#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <fstream>
#include <optional>
#include <thread>

#include "testing/run_sync.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::platform {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

ProcessSpec shell(std::string script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.env = current_environment();
  return spec;
}

// Output streams bind to the executor of their first read and must not
// outlive its context: every read of these tests runs on one context that
// lives as long as the program.
boost::asio::io_context& test_io() {
  static boost::asio::io_context* io = new boost::asio::io_context;
  return *io;
}

template <typename T>
T run_here(boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(
      test_io(), [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { error = e; });
  test_io().restart();
  test_io().run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

void run_here(boost::asio::awaitable<void> task) {
  std::exception_ptr error;
  boost::asio::co_spawn(test_io(), std::move(task), [&](std::exception_ptr e) { error = e; });
  test_io().restart();
  test_io().run();
  if (error) std::rethrow_exception(error);
}

std::unique_ptr<ChildProcess> start(std::string script) {
  auto child = spawn_process(shell(std::move(script)));
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return child ? std::move(*child) : nullptr;
}

std::vector<std::string> all_lines(OutputLines& lines) {
  return run_here([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto line = co_await lines.next_line()) out.push_back(std::move(*line));
    co_return out;
  }());
}

// A process that runs (a zombie waiting for its reaper does not).
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Waits (a little) until `pid` is gone; a killed process may take a moment.
bool gone_soon(int pid) {
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

TEST(ChildOutput, LinesAsWritten) {
  struct Case {
    const char* script;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"printf 'one\\ntwo\\n'", {"one", "two"}},
      {"printf 'crlf\\r\\nbare\\r'", {"crlf", "bare"}},  // "\r" of the last line too
      {"printf 'a\\n\\nb'", {"a", "", "b"}},             // empty lines; a last unended one
      {"printf ''", {}},
      {"printf '\\377\\376 raw\\n'", {"\xFF\xFE raw"}},  // bytes, not decoded
      {"printf 'mid\\rdle\\n'", {"mid\rdle"}},
  };
  for (const Case& c : cases) {
    auto child = start(c.script);
    ASSERT_TRUE(child);
    auto out = child->take_output(OutputStream::out);
    ASSERT_TRUE(out);
    EXPECT_EQ(all_lines(*out), c.lines) << c.script;
    EXPECT_EQ(child->wait(), 0);
  }
}

TEST(ChildOutput, StreamsApartAndTakenOnce) {
  auto child = start("echo to-out; echo to-err >&2");
  ASSERT_TRUE(child);
  auto out = child->take_output(OutputStream::out);
  auto err = child->take_output(OutputStream::err);
  ASSERT_TRUE(out && err);
  EXPECT_FALSE(child->take_output(OutputStream::out));
  EXPECT_EQ(all_lines(*err), std::vector<std::string>{"to-err"});
  EXPECT_EQ(all_lines(*out), std::vector<std::string>{"to-out"});
}

TEST(ChildOutput, OverlongLineComesInPieces) {
  // 2.5 pieces' worth of 'x' without a line end, then a short line.
  const size_t total = kLongestOutputLine * 5 / 2;
  auto child =
      start("head -c " + std::to_string(total) + " /dev/zero | tr '\\0' x; echo; echo end");
  ASSERT_TRUE(child);
  auto out = child->take_output(OutputStream::out);
  auto lines = all_lines(*out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].size(), kLongestOutputLine);
  EXPECT_EQ(lines[1].size(), kLongestOutputLine);
  EXPECT_EQ(lines[2].size(), total - 2 * kLongestOutputLine);
  EXPECT_EQ(lines[3], "end");
}

TEST(ChildExit, CodesOfEndsAndSignals) {
  struct Case {
    const char* script;
    int code;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 7", 7}, Case{"kill -9 $$", 128 + 9}}) {
    auto child = start(c.script);
    ASSERT_TRUE(child);
    EXPECT_EQ(run_here(child->wait_exit()), c.code) << c.script;
    // Reaped once: every later look answers the same.
    EXPECT_EQ(child->try_wait(), std::optional<std::optional<int>>(c.code));
    EXPECT_EQ(run_here(child->wait_exit()), c.code);
  }
}

TEST(ChildExit, CancelledWaitLeavesTheChildRunning) {
  auto child = start("sleep 30");
  ASSERT_TRUE(child);
  auto timed_out = run_here([&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto which = co_await (child->wait_exit() || timer.async_wait(asio::use_awaitable));
    co_return which.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  EXPECT_FALSE(child->try_wait().has_value());
  EXPECT_TRUE(alive(child->pid()));
  // A second wait works after the cancelled one.
  child->end_tree();
  EXPECT_EQ(run_here(child->wait_exit()), 128 + SIGKILL);
}

// The tree tests read one stream over several steps: all of them run on one
// io_context, which the stream binds to at its first read.

// The number on the first line of `lines`.
asio::awaitable<int> first_number(OutputLines& lines) {
  auto line = co_await lines.next_line();
  co_return line ? std::stoi(*line) : -1;
}

TEST(ChildTree, EndTreeKillsDescendants) {
  auto child = start("sleep 60 & echo $!; wait");
  ASSERT_TRUE(child);
  auto out = child->take_output(OutputStream::out);
  run_here([&]() -> asio::awaitable<void> {
    const int grandchild = co_await first_number(*out);
    EXPECT_TRUE(alive(grandchild));
    child->end_tree();
    EXPECT_EQ(co_await child->wait_exit(), 128 + SIGKILL);
    EXPECT_TRUE(gone_soon(grandchild));
    // The pipe closed with the last of the tree.
    EXPECT_FALSE(co_await out->next_line());
  }());
}

TEST(ChildTree, DroppedHandleEndsARunningTree) {
  auto child = start("sleep 60 & echo $!; wait");
  ASSERT_TRUE(child);
  auto out = child->take_output(OutputStream::out);
  run_here([&]() -> asio::awaitable<void> {
    const int grandchild = co_await first_number(*out);
    child->keep_tree();  // only for a child that has ended by itself
    child.reset();
    EXPECT_TRUE(gone_soon(grandchild));
    EXPECT_FALSE(co_await out->next_line());
  }());
}

TEST(ChildTree, KeptTreeOutlivesTheHandleAndItsStream) {
  // The descendant keeps the output open and writes after its parent ended.
  auto child = start("(sleep 0.3; echo late) & echo $!");
  ASSERT_TRUE(child);
  auto out = child->take_output(OutputStream::out);
  run_here([&]() -> asio::awaitable<void> {
    const int grandchild = co_await first_number(*out);
    EXPECT_EQ(co_await child->wait_exit(), 0);
    child->keep_tree();
    child.reset();
    EXPECT_EQ(co_await out->next_line(), std::optional<std::string>("late"));
    EXPECT_FALSE(co_await out->next_line());
    EXPECT_TRUE(gone_soon(grandchild));
  }());
}

TEST(ChildStart, UnknownProgramIsAnError) {
  ProcessSpec spec;
  spec.program = "/no/such/program";
  auto child = spawn_process(spec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
}

TEST(ChildStart, WorkingFolderAndEnvironment) {
  testing::TempDir dir;
  ProcessSpec spec = shell("pwd; echo \"$ONLY_HERE\"");
  spec.env = {{"ONLY_HERE", "값"}, {"PATH", "/usr/bin:/bin"}};
  spec.working_folder = dir.path();
  auto run = run_program(spec);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, std::filesystem::canonical(dir.path()).string() + "\n값\n");
}

TEST(RunProgram, CollectsBothStreamsAndTheCode) {
  auto run = run_program(shell("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->err, "err\n");
  EXPECT_EQ(run->code, 3);
  EXPECT_FALSE(run->timed_out);
}

TEST(RunProgram, LimitEndsTheWholeTree) {
  testing::TempDir dir;
  const auto pid_file = dir / "pid";
  // Writes its descendant's pid, then waits on it with its output open.
  auto run = run_program(shell("sleep 60 & echo $! > " + pid_file.string() + "; echo begun; wait"),
                         std::chrono::milliseconds(300));
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->code);
  EXPECT_EQ(run->out, "begun\n");
  int grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_soon(grandchild));
}

TEST(RunProgram, LimitCountsTheExitToo) {
  // Closes its output early, then goes on past the limit.
  auto run = run_program(shell("exec >/dev/null 2>&1; sleep 60"), std::chrono::milliseconds(200));
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
}

TEST(Environment, EntriesAreSetReplacedAndRemoved) {
  EnvPairs env = {{"A", "1"}, {"B", "2"}, {"A", "3"}};
  set_env_entry(env, "A", "x");  // the first replaced in place, later copies go
  set_env_entry(env, "C", "y");
  EXPECT_EQ(env, (EnvPairs{{"A", "x"}, {"B", "2"}, {"C", "y"}}));
  remove_env_entry(env, "B");
  EXPECT_EQ(env, (EnvPairs{{"A", "x"}, {"C", "y"}}));
}

}  // namespace
}  // namespace halvik::platform
