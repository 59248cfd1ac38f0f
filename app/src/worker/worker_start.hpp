#pragma once

// The pieces of the services start-up that belong to the voice worker link:
// the environment helper, the recordings folder and the task that starts the
// link when the worker is first ready.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "worker/worker_client.hpp"
#include "worker/worker_process.hpp"

namespace halvik::core {
struct Settings;
}

namespace halvik::base {
class TaskScope;
}

namespace halvik::worker {

// Inserts each pair into env in list order; a later pair replaces the value
// of a name already there.
void extend_env(const std::vector<std::pair<std::string, std::string>>& pairs,
                std::map<std::string, std::string>& env);

// data folder/"recordings" when voice.record is on, otherwise none.
std::optional<std::filesystem::path> recordings_dir(const std::filesystem::path& data_dir,
                                                    const core::Settings& settings);

// Waits for the worker process's first Ready and then starts
// worker_client_task as the child "worker link" of `tasks` (the services'
// scope, which must outlive this task: it is meant to run in the same scope).
// Exited announcements and lost ones are passed over; when the channel
// closes first it ends without starting the link. Never fails.
boost::asio::awaitable<void> worker_link_task(WorkerProcessEvents events, WorkerClientRef client,
                                              base::TaskScope& tasks);

}  // namespace halvik::worker
