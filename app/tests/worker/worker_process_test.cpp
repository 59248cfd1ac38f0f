// The worker process against the fake voice worker: command line and
// environment, the ready line and the output lines, restart delays on a fake
// clock, start failures and the stop.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <vector>

#include "platform/machine.hpp"
#include "worker/fake_worker.hpp"

namespace halvik::worker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeWorker;
using testing::LogCapture;

// Each test builds a process description from the fake, passes it to start() and reads what
// happened through next_event(). The line sink runs on the io threads and writes to lines under
// mu. Both members are destroyed before io, so TearDown has to stop the supervisor while they
// still exist; a test that stops it itself resets proc afterwards.
class WorkerProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (proc) io.run(stop_worker_process(*proc));
  }

  // Subscribes before the supervisor starts, so even the first event reaches the test. The ASSERT
  // only leaves this helper: after a failed prepare the test body goes on with proc empty.
  void start(WorkerProcess p) {
    auto prepared = prepare_worker_process(std::move(p));
    ASSERT_TRUE(prepared) << prepared.error();
    proc.emplace(std::move(*prepared));
    events = subscribe_process_events(*proc);
    start_worker_process(*proc, io.executor());
  }

  WorkerProcess with_sink(WorkerProcess p) {
    p.line_sink = [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    return p;
  }

  // Waits up to ten real seconds, whatever the fake clock says. A result that has neither a value
  // nor the closed mark is skipped and the receive repeated. A timeout gives exit code -999 and a
  // closed channel -998, values that no test expects, so the comparison in the caller fails too.
  WorkerProcessEvent next_event() {
    for (;;) {
      auto f = asio::co_spawn(io.context(), events.recv(), asio::use_future);
      if (f.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "no process event";
        return Exited{-999};
      }
      auto got = f.get();
      if (got.value) return *got.value;
      if (got.closed()) return Exited{-998};
    }
  }

  // Returns a copy taken under the lock, because the sink may still be appending.
  std::vector<std::string> sink_lines() {
    std::lock_guard lock(mu);
    return lines;
  }

  std::vector<std::string> errors(const LogCapture& log) {
    std::vector<std::string> out;
    for (auto& l : log.lines()) {
      if (l.rfind("ERROR", 0) == 0) out.push_back(l);
    }
    return out;
  }

  base::FakeClock clock;  // outlives the tasks that sleep on it
  testing::IoThreads io{3};
  FakeWorker fake;
  std::optional<WorkerProcess> proc;
  WorkerProcessEvents events;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(WorkerProcessTest, CommandLineAndEnvironment) {
  ::setenv("HALVIK_DISCORD_TOKEN", "bot-token-value", 1);
  ::setenv("HALVIK_TEST_INHERITED", "yes", 1);
  auto p = fake.process(clock);
  p.args.push_back("--extra");
  // Two of these entries must lose: the run token and the unbuffered flag are set by the process
  // code itself. The other two must win, A as a new variable and HALVIK_TEST_INHERITED over the
  // parent's "yes".
  p.env = {{"A", "1"},
           {"HALVIK_VOICE_TOKEN", "mine"},
           {"PYTHONUNBUFFERED", "0"},
           {"HALVIK_TEST_INHERITED", "replaced"}};
  start(std::move(p));
  // Waiting for ready before the unsetenv calls guarantees that the child was created while both
  // variables were still set in the parent.
  EXPECT_EQ(next_event(), WorkerProcessEvent(Ready{}));
  ::unsetenv("HALVIK_DISCORD_TOKEN");
  ::unsetenv("HALVIK_TEST_INHERITED");

  auto starts = fake.records_of("start");
  ASSERT_EQ(starts.size(), 1u);
  const Json& s = starts[0];
  // The caller's own arguments follow the generated ones, so "--extra" comes last.
  EXPECT_EQ(s["args"], Json::array({"-m", "voice_worker", "--host", "127.0.0.1", "--port",
                                    std::to_string(proc->chosen_port), "--fake-dir",
                                    fake.dir().string(), "--extra"}));
  const Json& env = s["env"];
  EXPECT_EQ(env["HALVIK_VOICE_TOKEN"], proc->run_token);
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(env["A"], "1");
  EXPECT_EQ(env["HALVIK_TEST_INHERITED"], "replaced");
  EXPECT_TRUE(env.contains("PATH"));
  // The bot token was set in the parent, yet it must not reach the worker, although other
  // inherited variables such as PATH do.
  EXPECT_FALSE(env.contains("HALVIK_DISCORD_TOKEN"));
  EXPECT_EQ(std::filesystem::path(s["cwd"].get<std::string>()), fake.dir());
  EXPECT_EQ(worker_url(*proc), "ws://127.0.0.1:" + std::to_string(proc->chosen_port));
  EXPECT_EQ(worker_pid(*proc), s["pid"].get<int>());
}

TEST_F(WorkerProcessTest, RunTokensAreFreshBase64Url) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = new_run_token();
    ASSERT_TRUE(t);
    // 43 characters is the unpadded base64url length of 32 bytes: 256 bits at 6 bits each is
    // 42.67, rounded up.
    EXPECT_EQ(t->size(), 43u);
    EXPECT_EQ(
        t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 20u);
  // Preparing alone chooses the token and the port without starting anything, so the program "p"
  // need not exist. Identical input still gives different tokens, and a port set by the caller is
  // kept.
  auto a = prepare_worker_process(new_worker_process("p", "/", {}));
  auto b = prepare_worker_process(new_worker_process("p", "/", {}));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->run_token, b->run_token);
  EXPECT_NE(a->chosen_port, 0);
  auto fixed = new_worker_process("p", "/", {});
  fixed.port = 4321;
  EXPECT_EQ(prepare_worker_process(std::move(fixed))->chosen_port, 4321);
}

// The worker's port comes from below the range the system hands to outgoing
// connections and port-0 listeners, so none of those can take it between the
// choice and the worker's bind; a port taken there is not chosen.
TEST_F(WorkerProcessTest, TheChosenPortIsFreeAndOutsideTheSystemsOwnRange) {
  const platform::PortRange dynamic = platform::dynamic_port_range();
  // Leaves at least one port that can pass both checks below: with a first dynamic port of 1026,
  // only 1025 is above 1024 and below the range.
  ASSERT_GT(dynamic.first, 1025);
  asio::io_context io;
  std::vector<asio::ip::tcp::acceptor> held;
  for (int i = 0; i < 50; ++i) {
    auto port = free_local_port();
    ASSERT_TRUE(port) << port.error();
    EXPECT_LT(*port, dynamic.first);
    EXPECT_GT(*port, 1024);
    // Held from here on: a later choice must not be one of these.
    boost::system::error_code ec;
    asio::ip::tcp::acceptor a(io);
    a.open(asio::ip::tcp::v4(), ec);
    // Binding is enough to occupy the port; the acceptor never has to listen.
    a.bind({asio::ip::address_v4::loopback(), *port}, ec);
    EXPECT_FALSE(ec) << "port " << *port << " was chosen but is not free: " << ec.message();
    held.push_back(std::move(a));
  }
}

TEST_F(WorkerProcessTest, ReadyLineAndOutputLines) {
  // The prefix is "READY" plus one space at the very start of the line. What follows may be empty.
  EXPECT_TRUE(is_ready_line("READY "));
  EXPECT_TRUE(is_ready_line("READY 1234"));
  EXPECT_FALSE(is_ready_line("READY"));
  EXPECT_FALSE(is_ready_line("READYX"));
  EXPECT_FALSE(is_ready_line(" READY x"));

  fake.set_script({{"runs", Json::array({{{"stdout", {"plain", "READY", "READYX", " READY x"}},
                                          {"stdout_hex", {"62616420c32062797465"}},
                                          {"stderr", {"[stt] loading", "err\r"}},
                                          {"ready_line", "READY "}}})}});
  LogCapture log;
  start(with_sink(fake.process(clock)));
  EXPECT_EQ(next_event(), WorkerProcessEvent(Ready{}));
  // The script writes four plain stdout lines, one given as hex and two on stderr, which makes
  // seven; the ready line itself is not passed to the sink. Ready can be reported before stderr
  // has been read, hence the wait.
  ASSERT_TRUE(eventually([&] { return sink_lines().size() == 7; }));
  auto got = sink_lines();
  std::vector<std::string> out(got.begin(), got.end());
  // Stdout and stderr are separate pipes with no order between them, so the lines are compared as
  // sorted lists.
  std::sort(out.begin(), out.end());
  // EF BF BD is U+FFFD, the Unicode replacement character, expected in the line sent as hex. "err"
  // arrives without its carriage return.
  std::vector<std::string> expected = {
      "plain", "READY", "READYX", " READY x", "bad \xEF\xBF\xBD byte", "[stt] loading", "err"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(out, expected);
  auto l = log.lines();
  // The fake clock has not moved since the start, so the measured time is exactly 0 ms.
  EXPECT_NE(std::find(l.begin(), l.end(), "INFO voice worker READY after 0 ms"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(),
                      "INFO voice worker started pid=Some(" + std::to_string(*worker_pid(*proc)) +
                          ") port=" + std::to_string(proc->chosen_port)),
            l.end());
}

TEST_F(WorkerProcessTest, RestartDelaysOfAWorkerThatNeverGetsReady) {
  fake.set_script({{"runs", Json::array({{{"ready", false}, {"exit", 1}}})}});
  LogCapture log;
  start(fake.process(clock));
  std::vector<std::string> expected;
  // The delay doubles from one second and is capped: after 16000 comes 30000, not 32000, and it
  // stays there.
  for (int delay : {1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
    EXPECT_EQ(next_event(), WorkerProcessEvent(Exited{1}));
    // The supervisor must already be asleep before time moves. An advance made earlier would not
    // count towards its delay, and the test would hang on the next start.
    ASSERT_TRUE(eventually([&] { return clock.waiter_count() == 1; }));
    const size_t starts = fake.records_of("start").size();
    // One millisecond short of the delay the sleeper must still be there; the last millisecond
    // then brings the next start. For the first round that is 999 ms and then 1 ms.
    clock.advance(std::chrono::milliseconds(delay) - 1ms);
    EXPECT_EQ(clock.waiter_count(), 1u) << delay;
    clock.advance(1ms);
    ASSERT_TRUE(fake.wait_event("start", starts + 1));
    expected.push_back("ERROR voice worker exited (code Some(1)); restarting in " +
                       std::to_string(delay) + " ms");
  }
  EXPECT_EQ(next_event(), WorkerProcessEvent(Exited{1}));
  EXPECT_EQ(worker_restarts(*proc), 7u);
  auto got = errors(log);
  // The eighth exit may or may not have logged its own line by now, so only the first seven are
  // compared.
  got.resize(std::min(got.size(), expected.size()));
  EXPECT_EQ(got, expected);
}

TEST_F(WorkerProcessTest, AReadyLineJustBeforeTheExitResetsTheDelay) {
  // Ready then exit at once (the ready line is the last thing in the pipe),
  // then a start that dies before its ready line, then ready again.
  fake.set_script({{"runs", Json::array({{{"exit", 3}},
                                         {{"ready", false}, {"exit", 4}},
                                         {{"exit", 5}},
                                         {{"ready", false}, {"exit", 6}}})}});
  LogCapture log;
  start(fake.process(clock));
  // Why the worker is down: only a start that ended before its ready line
  // leaves a reason; a ready line clears it.
  auto step = [&](int code, int delay, bool was_ready) {
    // Runs that print the ready line deliver Ready before Exited; skipping it lets one step serve
    // both kinds of run.
    for (;;) {
      auto e = next_event();
      if (std::holds_alternative<Ready>(e)) continue;
      EXPECT_EQ(e, WorkerProcessEvent(Exited{code}));
      break;
    }
    // Once the supervisor sleeps, the error line and the start problem for this exit are in place
    // and can be read without a race.
    ASSERT_TRUE(eventually([&] { return clock.waiter_count() == 1; }));
    auto errs = errors(log);
    ASSERT_FALSE(errs.empty());
    EXPECT_EQ(errs.back(), "ERROR voice worker exited (code Some(" + std::to_string(code) +
                               ")); restarting in " + std::to_string(delay) + " ms");
    EXPECT_EQ(worker_start_problem(*proc),
              was_ready
                  ? std::nullopt
                  : std::optional<std::string>("음성 워커가 준비되기 전에 끝났습니다 (종료 코드 " +
                                               std::to_string(code) + ")"));
    clock.advance(std::chrono::milliseconds(delay));
  };
  // Without the reset the delays would be 1000, 2000, 4000, 8000. Run 5 got ready, so its delay
  // falls back to 1000 and the failure after it doubles that to 2000.
  step(3, 1000, true);
  step(4, 2000, false);
  step(5, 1000, true);
  step(6, 2000, false);
}

TEST_F(WorkerProcessTest, AProgramThatCannotStartIsRetried) {
  auto p = fake.process(clock);
  p.python = "/nonexistent/python";
  LogCapture log;
  start(std::move(p));
  for (int delay : {1000, 2000, 4000}) {
    // With no process there is no exit code, so the event carries nullopt. The delays grow just as
    // they do after real exits.
    EXPECT_EQ(next_event(), WorkerProcessEvent(Exited{std::nullopt}));
    ASSERT_TRUE(eventually([&] { return clock.waiter_count() == 1; }));
    clock.advance(std::chrono::milliseconds(delay));
  }
  EXPECT_EQ(next_event(), WorkerProcessEvent(Exited{std::nullopt}));
  // Four attempts were made, but attempts that never produced a process do not count as restarts.
  EXPECT_EQ(worker_restarts(*proc), 0u);
  EXPECT_EQ(worker_start_problem(*proc),
            "음성 워커를 시작하지 못했습니다 (/nonexistent/python): No such file or directory");
  auto errs = errors(log);
  ASSERT_GE(errs.size(), 4u);
  for (auto& e : errs)
    EXPECT_EQ(e, "ERROR voice worker could not start: No such file or directory");
}

// Uses a blocking connect on its own io_context, so the answer does not depend on the fixture's io
// threads.
bool port_accepts(uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

TEST_F(WorkerProcessTest, StopKillsTheWholeProcessGroup) {
  // The listening socket lives in a forked child of the worker.
  fake.set_connections(Json::array({Json::object()}), {{"listen_in_child", true}});
  LogCapture log;
  start(fake.process(clock));
  EXPECT_EQ(next_event(), WorkerProcessEvent(Ready{}));
  // Kept now because worker_pid is empty once the process has been stopped.
  const int pid = *worker_pid(*proc);
  ASSERT_TRUE(eventually([&] { return port_accepts(proc->chosen_port); }));
  io.run(stop_worker_process(*proc));
  // A death by signal is reported the way shells do it, as 128 plus the signal number: 137 for
  // SIGKILL, which is 9.
  EXPECT_EQ(next_event(), WorkerProcessEvent(Exited{128 + SIGKILL}));
  // Signal 0 delivers nothing and only tests whether the pid exists. An unreaped zombie would
  // still count as existing, so this also shows that the worker was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(port_accepts(proc->chosen_port));  // the grandchild is gone too
  EXPECT_TRUE(errors(log).empty());
  EXPECT_FALSE(worker_pid(*proc));
  proc.reset();
}

TEST_F(WorkerProcessTest, StopWhileWaitingToRestart) {
  fake.set_script({{"runs", Json::array({{{"ready", false}, {"exit", 2}}})}});
  start(fake.process(clock));
  EXPECT_EQ(next_event(), WorkerProcessEvent(Exited{2}));
  ASSERT_TRUE(eventually([&] { return clock.waiter_count() == 1; }));
  // The stop has to interrupt the restart sleep, since nobody advances the clock here. One
  // recorded start and no sleeper left show that it neither restarted nor kept waiting.
  io.run(stop_worker_process(*proc));
  EXPECT_EQ(fake.records_of("start").size(), 1u);
  EXPECT_EQ(clock.waiter_count(), 0u);
  proc.reset();
}

TEST_F(WorkerProcessTest, StopRightAfterTheStartIsNotLost) {
  // No event is awaited on purpose: the stop may arrive before the worker has been spawned.
  start(fake.process(clock));
  io.run(stop_worker_process(*proc));
  // Whatever state the supervisor was in, it has ended and nothing runs.
  EXPECT_FALSE(worker_pid(*proc));
  io.run(stop_worker_process(*proc));  // a second stop finds no task
  proc.reset();
}

}  // namespace
}  // namespace halvik::worker
