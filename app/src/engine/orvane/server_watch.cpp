// Which process answers on the engine's port, and the watch over the
// server process of a managed start.

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "base/task.hpp"
#include "core/log.hpp"
#include "engine/orvane.hpp"
#include "install/runtime_layout.hpp"
#include "platform/process.hpp"

namespace halvik::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct ServerWatch {
  std::mutex mu;
  uint64_t generation = 0;  // under mu; every launch and stop moves it on
  std::atomic<bool> exited{false};
};

std::shared_ptr<ServerWatch> new_server_watch() { return std::make_shared<ServerWatch>(); }

namespace {

// Whether `program` lies inside `folder` (both as the system resolves them).
bool inside(const fs::path& program, const fs::path& folder) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec || program.empty()) return false;
  auto p = program.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the trailing separator of a folder
    if (p == program.end() || *p != *r) return false;
  }
  return true;
}

// The holders of the listening socket when all of them run a program of
// the engine's installation; none otherwise, with `who` saying who it is.
std::optional<std::vector<int>> engine_holders(const LlmEngine& engine,
                                               const platform::PortListeners& listeners,
                                               std::string& who) {
  if (listeners.holders.empty()) {
    who = "a process of another user";
    return std::nullopt;
  }
  const fs::path folder = install::orvane_dir(engine.context.data_dir);
  for (int pid : listeners.holders) {
    const fs::path program = platform::process_program(pid);
    if (!inside(program, folder)) {
      who = fmt::format("process {} ({})", pid,
                        program.empty() ? std::string("?") : program.filename().string());
      return std::nullopt;
    }
  }
  return listeners.holders;
}

}  // namespace

std::string port_in_use_text(uint16_t port) {
  return fmt::format(
      "대화 모델 포트 {}을(를) 다른 프로그램이 쓰고 있습니다. 설정의 대화 모델 포트(llm.port)를 "
      "비어 있는 번호로 바꾸거나 그 프로그램을 꺼 주세요",
      port);
}

Result<void> check_port_before_launch(const LlmEngine& engine, uint16_t port) {
  const platform::PortListeners listeners = platform::port_listeners(port);
  if (!listeners.listening) return Ok();
  std::string who;
  if (engine_holders(engine, listeners, who)) return Ok();
  return Error(port_in_use_text(port));
}

Result<int> engine_server_on_port(const LlmEngine& engine, uint16_t port) {
  const platform::PortListeners listeners = platform::port_listeners(port);
  if (!listeners.listening) {
    return Error(fmt::format("127.0.0.1:{}에서 대화 모델이 기다리고 있지 않습니다", port));
  }
  std::string who;
  auto holders = engine_holders(engine, listeners, who);
  if (!holders) {
    return Error(fmt::format(
        "127.0.0.1:{}에서 답하는 것은 Halvik이 띄운 대화 모델이 아닙니다 ({}). 대화 모델 포트"
        "(llm.port)를 바꿔 주세요",
        port, who));
  }
  return holders->front();
}

namespace {

asio::awaitable<void> server_watch_task(std::weak_ptr<LlmEngine> weak,
                                        std::shared_ptr<ServerWatch> watch, uint64_t generation,
                                        int pid) {
  co_await platform::wait_process_gone(pid);
  auto engine = weak.lock();
  if (!engine) co_return;
  {
    std::lock_guard lock(watch->mu);
    if (watch->generation != generation) co_return;
    ++watch->generation;
  }
  // The log line and the notice come before the state that shows them.
  core::log(core::LogLevel::warn, "llm",
            fmt::format("the engine server ended by itself (pid {}); the model is gone", pid));
  watch->exited.store(true);
  set_llm_state(*engine, LlmState::failed, std::string(kServerExitedNote));
}

}  // namespace

asio::awaitable<void> watch_server(LlmEngineRef engine, int pid) {
  auto executor = co_await asio::this_coro::executor;
  auto watch = engine->server_watch;
  uint64_t generation;
  {
    std::lock_guard lock(watch->mu);
    generation = ++watch->generation;
  }
  // The task ends with the process; a watch that is over by then (a stop
  // or a new launch came first) only ends.
  std::weak_ptr<LlmEngine> weak = engine;
  (void)base::spawn_task(executor, [weak, watch, generation, pid] {
    return server_watch_task(weak, watch, generation, pid);
  });
}

void forget_server(LlmEngine& engine) {
  auto watch = engine.server_watch;
  std::lock_guard lock(watch->mu);
  ++watch->generation;
}

bool take_server_exit(LlmEngine& engine) { return engine.server_watch->exited.exchange(false); }

}  // namespace halvik::engine
