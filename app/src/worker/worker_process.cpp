#include "worker/worker_process.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <random>

#include "base/clock.hpp"
#include "base/notify.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "core/log.hpp"
#include "core/log_tools.hpp"
#include "platform/machine.hpp"
#include "platform/process.hpp"

namespace halvik::worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct WorkerProcess::Shared {
  std::mutex status_mu;
  WorkerProcessStatus status;
  std::optional<int> pid;  // the running child, for the listener check
  base::Notify stop;
  base::Broadcast<WorkerProcessEvent> events{64};
  std::mutex task_mu;
  std::optional<base::TaskHandle<void>> task;
};

namespace {

constexpr auto kTag = "worker";
constexpr auto kJoinReadersWithin = std::chrono::seconds(5);

const base::Clock& clock_of(const WorkerProcess& p) {
  return p.clock ? *p.clock : base::system_clock();
}

std::string some(std::optional<int32_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

long long whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Everything the supervisor task needs, copied at the start.
struct Supervisor {
  WorkerCommand command;
  std::chrono::nanoseconds restart_delay;
  std::chrono::nanoseconds max_restart_delay;
  const base::Clock* clock;
  std::shared_ptr<WorkerProcess::Shared> shared;
  LineSink sink;
  uint16_t port;
};

void set_problem(WorkerProcess::Shared& s, std::optional<std::string> problem) {
  std::lock_guard lock(s.status_mu);
  s.status.start_problem = std::move(problem);
}

bool is_stopping(WorkerProcess::Shared& s) {
  std::lock_guard lock(s.status_mu);
  return s.status.stopping;
}

// True when the supervisor should end.
asio::awaitable<bool> wait_unless_stopped(const Supervisor& sv, std::chrono::nanoseconds delay) {
  if (is_stopping(*sv.shared)) co_return true;
  auto which = co_await (base::sleep_for(*sv.clock, delay) || sv.shared->stop.notified());
  if (which.index() == 1) co_return true;
  co_return is_stopping(*sv.shared);
}

// Hands on every line of a stream as text until its end or a read error.
// Bytes that are not UTF-8 become U+FFFD; the reading goes on.
template <class OnLine>
asio::awaitable<void> read_lines(std::shared_ptr<platform::OutputLines> lines, OnLine on_line) {
  if (!lines) co_return;
  while (std::optional<std::string> line = co_await lines->next_line()) {
    if (base::is_valid_utf8(*line)) {
      on_line(std::string_view(*line));
    } else {
      on_line(std::string_view(base::to_valid_utf8(*line)));
    }
  }
}

asio::awaitable<void> watch_worker_ready(std::shared_ptr<platform::OutputLines> lines,
                                         std::chrono::steady_clock::time_point start,
                                         const base::Clock* clock,
                                         std::shared_ptr<WorkerProcess::Shared> shared,
                                         LineSink sink) {
  co_await read_lines(lines, [&](std::string_view line) {
    if (is_ready_line(line)) {
      core::log(core::LogLevel::info, kTag,
                fmt::format("voice worker READY after {} ms", whole_ms(clock->now() - start)));
      set_problem(*shared, std::nullopt);
      shared->events.send(Ready{});
      return;
    }
    sink(line);
  });
}

asio::awaitable<void> forward_worker_lines(std::shared_ptr<platform::OutputLines> lines,
                                           LineSink sink) {
  co_await read_lines(lines, [&](std::string_view line) { sink(line); });
}

asio::awaitable<void> join_readers(const base::Clock& clock,
                                   std::vector<base::TaskHandle<void>>& readers) {
  const auto deadline = clock.now() + kJoinReadersWithin;
  for (auto& reader : readers) {
    auto which = co_await (reader.join() || base::sleep_until(clock, deadline));
    if (which.index() == 1) reader.abort();
  }
  readers.clear();
}

void set_pid(WorkerProcess::Shared& s, std::optional<int> pid) {
  std::lock_guard lock(s.status_mu);
  s.pid = pid;
}

asio::awaitable<void> supervise_worker(Supervisor sv) {
  auto ex = co_await asio::this_coro::executor;
  const base::Clock& clock = *sv.clock;
  auto& events = sv.shared->events;
  auto delay = sv.restart_delay;
  for (;;) {
    const auto start = clock.now();
    platform::ProcessSpec spec{sv.command.program, sv.command.args, sv.command.env,
                               sv.command.working_folder};
    // What the worker is handed: its run token, the MCP values and the bot
    // browser's DevTools address; never the bot token.
    spec.handed_secrets = {"HALVIK_VOICE_TOKEN", "HALVIK_MCP_ENV", "HALVIK_BROWSER_CDP"};
    auto spawned = platform::spawn_process(spec);
    if (!spawned) {
      core::log(core::LogLevel::error, kTag, "voice worker could not start: " + spawned.error());
      set_problem(*sv.shared, fmt::format("음성 워커를 시작하지 못했습니다 ({}): {}",
                                          sv.command.program, spawned.error()));
      events.send(Exited{std::nullopt});
      if (co_await wait_unless_stopped(sv, delay)) co_return;
      delay = std::min(2 * delay, sv.max_restart_delay);
      continue;
    }
    std::unique_ptr<platform::ChildProcess> child = std::move(*spawned);
    core::log(core::LogLevel::info, kTag,
              fmt::format("voice worker started pid=Some({}) port={}", child->pid(), sv.port));
    set_pid(*sv.shared, child->pid());

    auto mine = events.subscribe();
    std::vector<base::TaskHandle<void>> readers;
    std::shared_ptr<platform::OutputLines> out(child->take_output(platform::OutputStream::out));
    std::shared_ptr<platform::OutputLines> err(child->take_output(platform::OutputStream::err));
    readers.push_back(
        base::spawn_task(ex, [out, start, clock = sv.clock, shared = sv.shared, sink = sv.sink] {
          return watch_worker_ready(out, start, clock, shared, sink);
        }));
    readers.push_back(
        base::spawn_task(ex, [err, sink = sv.sink] { return forward_worker_lines(err, sink); }));

    auto which = co_await (child->wait_exit() || sv.shared->stop.notified());
    if (which.index() == 1) {
      // Stop: the whole process group goes, not only its first process.
      child->end_tree();
      std::optional<int> code = co_await child->wait_exit();
      set_pid(*sv.shared, std::nullopt);
      co_await join_readers(clock, readers);
      events.send(Exited{code});
      co_return;
    }

    const std::optional<int> code = std::get<0>(which);
    set_pid(*sv.shared, std::nullopt);
    // What the worker left behind in its group would keep the port and the
    // output pipes: it goes with its leader.
    child->end_tree();
    // The readers first, so that a ready line still in the pipe is counted.
    co_await join_readers(clock, readers);
    bool was_ready = false;
    while (auto got = mine.try_recv()) {
      if (got->value && std::holds_alternative<Ready>(*got->value)) {
        delay = sv.restart_delay;
        was_ready = true;
      }
    }
    if (!was_ready && !is_stopping(*sv.shared)) {
      set_problem(*sv.shared,
                  code ? fmt::format("음성 워커가 준비되기 전에 끝났습니다 (종료 코드 {})", *code)
                       : std::string("음성 워커가 준비되기 전에 끝났습니다"));
    }
    events.send(Exited{code});
    if (is_stopping(*sv.shared)) co_return;
    core::log(core::LogLevel::error, kTag,
              fmt::format("voice worker exited (code {}); restarting in {} ms", some(code),
                          whole_ms(delay)));
    if (co_await wait_unless_stopped(sv, delay)) co_return;
    {
      std::lock_guard lock(sv.shared->status_mu);
      ++sv.shared->status.restarts;
    }
    delay = std::min(2 * delay, sv.max_restart_delay);
  }
}

std::string base64url(const unsigned char* data, size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
  return out;
}

}  // namespace

bool is_ready_line(std::string_view line) {
  return line.size() >= 6 && line.substr(0, 6) == "READY ";
}

WorkerProcess new_worker_process(std::string python, std::filesystem::path working_folder,
                                 std::vector<std::string> args) {
  WorkerProcess p;
  p.python = std::move(python);
  p.working_folder = std::move(working_folder);
  p.args = std::move(args);
  return p;
}

namespace {

bool can_listen_on(uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (!ec) acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

}  // namespace

Result<uint16_t> free_local_port() {
  // The worker binds the port itself, a moment after this check. A port of
  // the system's own choosing comes from the range it also hands to every
  // outgoing connection, which could take it in that moment; a port below
  // that range is only taken by a program that asks for it by number.
  const platform::PortRange dynamic = platform::dynamic_port_range();
  if (dynamic.first > 1024 + 1) {
    const uint16_t last = static_cast<uint16_t>(dynamic.first - 1);
    const uint16_t first = static_cast<uint16_t>(std::max(1025, dynamic.first - 16384));
    uint32_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) seed = ::getpid();
    std::minstd_rand pick(seed);
    std::uniform_int_distribution<int> in_range(first, last);
    for (int attempt = 0; attempt < 64; ++attempt) {
      const auto port = static_cast<uint16_t>(in_range(pick));
      if (can_listen_on(port)) return port;
    }
  }
  // Everything there is taken: the system's choice, as before.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (!ec) {
    acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  }
  if (ec) return Error(ec.message());
  auto local = acceptor.local_endpoint(ec);
  if (ec) return Error(ec.message());
  return local.port();
}

Result<std::string> new_run_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Error("the system's random generator failed");
  }
  return base64url(bytes, sizeof bytes);
}

Result<WorkerProcess> prepare_worker_process(WorkerProcess process) {
  process.chosen_port = process.port;
  if (process.chosen_port == 0) {
    HALVIK_TRY_ASSIGN(auto port, free_local_port());
    process.chosen_port = port;
  }
  HALVIK_TRY_ASSIGN(auto token, new_run_token());
  process.run_token = std::move(token);
  process.shared = std::make_shared<WorkerProcess::Shared>();
  return process;
}

WorkerProcessEvents subscribe_process_events(const WorkerProcess& process) {
  return process.shared->events.subscribe();
}

WorkerCommand worker_command(const WorkerProcess& p) {
  WorkerCommand c;
  c.program = p.python;
  c.args = {"-m", "voice_worker", "--host", "127.0.0.1", "--port", std::to_string(p.chosen_port)};
  c.args.insert(c.args.end(), p.args.begin(), p.args.end());
  c.env = platform::child_environment();
  for (const auto& [name, value] : p.env) platform::set_env_entry(c.env, name, value);
  platform::set_env_entry(c.env, "HALVIK_VOICE_TOKEN", p.run_token);
  platform::set_env_entry(c.env, "PYTHONUNBUFFERED", "1");
  // The bot token is ours alone.
  platform::remove_env_entry(c.env, "HALVIK_DISCORD_TOKEN");
  c.working_folder = p.working_folder;
  return c;
}

void start_worker_process(WorkerProcess& process, asio::any_io_executor executor) {
  Supervisor sv{worker_command(process), process.restart_delay, process.max_restart_delay,
                &clock_of(process),      process.shared,        process.line_sink,
                process.chosen_port};
  if (!sv.sink) {
    auto sink = core::worker_line_sink();
    sv.sink = [sink](std::string_view line) { core::on_worker_stderr_line(*sink, line); };
  }
  auto handle = base::spawn_task(
      executor, [sv = std::move(sv)]() mutable { return supervise_worker(std::move(sv)); });
  std::lock_guard lock(process.shared->task_mu);
  process.shared->task = std::move(handle);
}

std::string worker_url(const WorkerProcess& process) {
  return fmt::format("ws://127.0.0.1:{}", process.chosen_port);
}

uint32_t worker_restarts(const WorkerProcess& process) {
  std::lock_guard lock(process.shared->status_mu);
  return process.shared->status.restarts;
}

std::optional<std::string> worker_start_problem(const WorkerProcess& process) {
  std::lock_guard lock(process.shared->status_mu);
  return process.shared->status.start_problem;
}

std::optional<int> worker_pid(const WorkerProcess& process) {
  std::lock_guard lock(process.shared->status_mu);
  return process.shared->pid;
}

asio::awaitable<void> stop_worker_process(WorkerProcess& process) {
  auto shared = process.shared;
  {
    std::lock_guard lock(shared->status_mu);
    shared->status.stopping = true;
  }
  shared->stop.notify_one();
  std::optional<base::TaskHandle<void>> handle;
  {
    std::lock_guard lock(shared->task_mu);
    handle = std::exchange(shared->task, std::nullopt);
  }
  if (handle) (void)co_await handle->join();
}

std::function<Result<void>(uint16_t, uint16_t)> worker_listener_check(
    const WorkerProcess& process) {
  std::weak_ptr<WorkerProcess::Shared> weak = process.shared;
  return [weak](uint16_t port, uint16_t local_port) -> Result<void> {
    auto shared = weak.lock();
    std::optional<int> pid;
    if (shared) {
      std::lock_guard lock(shared->status_mu);
      pid = shared->pid;
    }
    if (!pid) return Error("the voice worker process is not running");
    return platform::check_connection_owner(port, local_port, *pid);
  };
}

}  // namespace halvik::worker
