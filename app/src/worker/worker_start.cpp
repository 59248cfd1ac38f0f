/*
 * Start-up helpers for the voice worker link. The one with a lifetime is a coroutine that waits on
 * the process events, spawns the client task once and ends, so a later Ready starts no second
 * link.
 */
#include "worker/worker_start.hpp"

#include "base/task_scope.hpp"
#include "core/settings.hpp"

namespace halvik::worker {

namespace asio = boost::asio;

void extend_env(const std::vector<std::pair<std::string, std::string>>& pairs,
                std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : pairs) env[name] = value;
}

std::optional<std::filesystem::path> recordings_dir(const std::filesystem::path& data_dir,
                                                    const core::Settings& settings) {
  if (!settings.voice.record) return std::nullopt;
  return data_dir / "recordings";
}

asio::awaitable<void> worker_link_task(WorkerProcessEvents events, WorkerClientRef client,
                                       base::TaskScope& tasks) {
  for (;;) {
    base::BroadcastRecv<WorkerProcessEvent> got;
    try {
      got = co_await events.recv();
    } catch (const std::exception&) {
      co_return;
    }
    if (got.closed()) co_return;
    // An empty value on an open channel is a lost event, and a Ready may still follow it.
    if (!got.value || !std::holds_alternative<Ready>(*got.value)) continue;
    // The job holds its own client reference, since this coroutine ends right after the spawn.
    tasks.spawn("worker link", [client] { return worker_client_task(client); });
    co_return;
  }
}

}  // namespace halvik::worker
