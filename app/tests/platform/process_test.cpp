#include "platform/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
bool alive(int pid) { return process_alive(pid); }

// Waits until `pid` is gone; a killed process may take a moment (longer on a
// busy machine).
bool gone_soon(int pid) {
  for (int i = 0; i < 3000 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

// No child gets a secret variable of the application unless it is handed
// that one by name; every child's environment starts without them, and the
// start itself drops any that a caller left in.
TEST(ChildEnvironment, SecretsReachOnlyTheChildHandedThem) {
  ::setenv("HALVIK_DISCORD_TOKEN", "bot-token-of-the-app", 1);
  ::setenv("HALVIK_VOICE_TOKEN", "run-token", 1);
  const EnvPairs base = child_environment();
  ::unsetenv("HALVIK_DISCORD_TOKEN");
  ::unsetenv("HALVIK_VOICE_TOKEN");
  for (const auto& [name, value] : base) {
    for (std::string_view secret : kSecretVariables) EXPECT_NE(name, secret);
  }
  EXPECT_FALSE(base.empty());

  struct Case {
    std::vector<std::string> handed;
    std::vector<std::string> seen;  // the secret variables the child sees
  };
  for (const Case& c : std::vector<Case>{
           {{}, {}},
           {{"HALVIK_VOICE_TOKEN", "HALVIK_MCP_ENV", "HALVIK_BROWSER_CDP"},
            {"HALVIK_BROWSER_CDP", "HALVIK_MCP_ENV", "HALVIK_VOICE_TOKEN"}},
       }) {
    ProcessSpec spec;
    spec.program = "/usr/bin/env";
    spec.env = base;
    for (std::string_view secret : kSecretVariables) {
      set_env_entry(spec.env, std::string(secret), "secret");
    }
    spec.handed_secrets = c.handed;
    auto run = run_program(spec, std::chrono::seconds(20));
    ASSERT_TRUE(run) << run.error();
    std::vector<std::string> seen;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) {
      for (std::string_view secret : kSecretVariables) {
        if (line.starts_with(std::string(secret) + "=")) seen.emplace_back(secret);
      }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(run->out.find("bot-token-of-the-app"), std::string::npos);
  }
}

// The status read from the system: this process, a child that ended and is
// not yet waited for, a child whose name holds the separators, and ids with
// no process.
TEST(ProcessStatus, NameStateParentAndGroup) {
  auto self = process_status(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_EQ(self->group, ::getpgrp());
  EXPECT_NE(self->state, 'Z');
  EXPECT_TRUE(process_alive(::getpid()));

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t named = ::fork();
  ASSERT_GE(named, 0);
  if (named == 0) {
    ::prctl(PR_SET_NAME, "a) (b c) Z 1");
    char one = 1;
    (void)!::write(ready[1], &one, 1);
    ::pause();
    ::_exit(0);
  }
  char one = 0;
  ASSERT_EQ(::read(ready[0], &one, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  auto st = process_status(named);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->name, "a) (b c) Z 1");
  EXPECT_NE(st->state, 'Z');
  EXPECT_EQ(st->parent, ::getpid());
  EXPECT_TRUE(process_alive(named));

  ::kill(named, SIGKILL);
  // Ended but not waited for: still listed, as a zombie.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(named), &info, WEXITED | WNOWAIT), 0);
  st = process_status(named);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, 'Z');
  EXPECT_FALSE(process_alive(named));
  ASSERT_EQ(::waitpid(named, nullptr, 0), named);

  for (int pid : {0, -1, static_cast<int>(named)}) {
    EXPECT_FALSE(process_status(pid)) << pid;
    EXPECT_FALSE(process_alive(pid)) << pid;
  }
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

// Descriptors of ours that are not marked close-on-exec (a library's, or
// one made on another thread while the child starts) stay out of the child:
// it sees its three standard streams and nothing else.
TEST(ChildStart, InheritsNoDescriptorBeyondTheStandardThree) {
  testing::TempDir dir;
  std::vector<std::pair<std::string, int>> leaked;
  leaked.emplace_back("a file", ::open((dir.path() / "f").c_str(), O_RDWR | O_CREAT, 0600));
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  leaked.emplace_back("a listening socket", listener);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  leaked.emplace_back("a pipe's read end", p[0]);
  leaked.emplace_back("a pipe's write end", p[1]);
  leaked.emplace_back("a high descriptor", ::fcntl(p[0], F_DUPFD, 900));
  std::string script;
  for (const auto& [name, fd] : leaked) {
    ASSERT_GE(fd, 3) << name;
    script +=
        "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo open " + std::to_string(fd) + "; ";
  }
  script += "echo checked";
  auto run = run_program(shell(script));
  for (const auto& [name, fd] : leaked) ::close(fd);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "checked\n");
}

uint16_t local_port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return ntohs(addr.sin_port);
}

int loopback_socket(uint16_t port, bool listen_there) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (listen_there) {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
  } else if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whoever listens on a port may change between the connect and the check;
// the check follows the connection that is open, so a listener that took
// the connection and then gave the port to the expected process is caught.
TEST(ConnectionOwner, FollowsTheOpenConnectionNotThePort) {
  int stranger = loopback_socket(0, true);
  ASSERT_GE(stranger, 0);
  const uint16_t port = local_port_of(stranger);
  int ours = loopback_socket(port, false);
  ASSERT_GE(ours, 0);
  int taken = ::accept(stranger, nullptr, nullptr);
  ASSERT_GE(taken, 0);
  ::close(stranger);

  // The expected process listens on the port from now on and keeps what it
  // accepts.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = loopback_socket(port, true);
    char ok = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    while (fd >= 0) (void)::accept(fd, nullptr, nullptr);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  // A look at the listener alone would be deceived.
  EXPECT_TRUE(check_listener_owner(port, child));
  Result<void> first = check_connection_owner(port, local_port_of(ours), child);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("was accepted by process " + std::to_string(::getpid())),
            std::string::npos)
      << first.error();

  // A connection the expected process accepted passes.
  int second = loopback_socket(port, false);
  ASSERT_GE(second, 0);
  Result<void> checked = check_connection_owner(port, local_port_of(second), child);
  EXPECT_TRUE(checked) << checked.error();

  // A connection nobody took from the queue is refused after the wait.
  Result<void> nobody = check_connection_owner(port, local_port_of(ours) == 1 ? 2 : 1, child,
                                               std::chrono::milliseconds(20));
  ASSERT_FALSE(nobody);
  EXPECT_NE(nobody.error().find("no process has accepted"), std::string::npos) << nobody.error();

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ours, taken, second, ready[0], ready[1]}) ::close(fd);
}

// A busy server takes a connection from its queue some time after the
// handshake; the kernel lists the connection before that, held by nobody.
// The check waits for the accept instead of calling the server unknown.
TEST(ConnectionOwner, WaitsForAServerThatAcceptsLate) {
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = loopback_socket(0, true);
    const uint16_t port = fd >= 0 ? local_port_of(fd) : 0;
    (void)!::write(ready[1], &port, sizeof port);
    char byte = 0;
    (void)!::read(go[0], &byte, 1);
    while (fd >= 0) (void)::accept(fd, nullptr, nullptr);
    ::pause();
    ::_exit(0);
  }
  uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ASSERT_NE(port, 0);
  int conn = loopback_socket(port, false);
  ASSERT_GE(conn, 0);
  // The check looks while the connection still waits in the queue; the
  // server accepts it only then.
  auto checking = std::async(std::launch::async, [&] {
    return check_connection_owner(port, local_port_of(conn), child, std::chrono::seconds(30));
  });
  char byte = 1;
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  Result<void> checked = checking.get();
  EXPECT_TRUE(checked) << checked.error();

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (int fd : {conn, ready[0], ready[1], go[0], go[1]}) ::close(fd);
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
