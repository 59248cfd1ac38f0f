#pragma once

// The voice worker process of one run of the services: a free loopback port,
// a fresh run token, the child started with its fixed command line and
// environment, its output lines filed in the logs, its ready line published,
// restarts with a growing delay, and a stop that kills its whole process
// group.
//
//   auto wp = new_worker_process(python, folder, args);
//   wp.env[...] = ...;
//   auto prepared = prepare_worker_process(std::move(wp));   // port + token
//   auto events = subscribe_process_events(*prepared);      // before the start
//   start_worker_process(*prepared, executor);
//   ... worker_url(*prepared), prepared->run_token ...
//   co_await stop_worker_process(*prepared);

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/broadcast.hpp"
#include "base/result.hpp"

namespace halvik::base {
class Clock;
}

namespace halvik::worker {

// The worker ended (or could not be started: no code).
struct Exited {
  std::optional<int32_t> code;
  bool operator==(const Exited&) const = default;
};
// The worker printed its ready line.
struct Ready {
  bool operator==(const Ready&) const = default;
};
using WorkerProcessEvent = std::variant<Exited, Ready>;
using WorkerProcessEvents = base::Broadcast<WorkerProcessEvent>::Receiver;

struct WorkerProcessStatus {
  uint32_t restarts = 0;  // starts after an ended child
  bool stopping = false;
  // Why the worker is not running, in Korean with the system's reason: it
  // could not be started, or it ended before its ready line. Cleared by the
  // ready line.
  std::optional<std::string> start_problem;
};

using LineSink = std::function<void(std::string_view line)>;

struct WorkerProcess {
  // The configuration.
  std::string python;                    // a path or a program name
  std::filesystem::path working_folder;  // always applied
  std::vector<std::string> args;         // appended after the fixed arguments
  std::chrono::nanoseconds restart_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds max_restart_delay = std::chrono::seconds(30);
  std::map<std::string, std::string> env;  // set on top of the inherited environment
  LineSink line_sink;                      // empty: the log tools' worker line sink
  uint16_t port = 0;                       // 0: prepare picks a free one
  const base::Clock* clock = nullptr;      // timers; null: the system clock

  // What prepare_worker_process adds.
  uint16_t chosen_port = 0;
  std::string run_token;  // 43 characters, never logged
  struct Shared;
  std::shared_ptr<Shared> shared;
};

// A configuration with an empty env, delays 1 s and 30 s, no sink, port 0.
WorkerProcess new_worker_process(std::string python, std::filesystem::path working_folder,
                                 std::vector<std::string> args);

// Picks the port (when 0) and makes the run token, the status, the stop
// signal and the event channel (capacity 64).
Result<WorkerProcess> prepare_worker_process(WorkerProcess process);

// A free TCP port on 127.0.0.1 at this moment.
Result<uint16_t> free_local_port();

// 32 random bytes as base64url without padding (43 characters).
Result<std::string> new_run_token();

WorkerProcessEvents subscribe_process_events(const WorkerProcess& process);

// Starts the supervisor task on `executor`.
void start_worker_process(WorkerProcess& process, boost::asio::any_io_executor executor);

std::string worker_url(const WorkerProcess& process);
uint32_t worker_restarts(const WorkerProcess& process);
std::optional<std::string> worker_start_problem(const WorkerProcess& process);

// Completes when the supervisor task has ended (the child killed with its
// whole process group).
boost::asio::awaitable<void> stop_worker_process(WorkerProcess& process);

// The check the link runs before its hello: the socket that accepted the
// link's connection (from local_port to port) must belong to the current
// worker process or one of its descendants.
std::function<Result<void>(uint16_t port, uint16_t local_port)> worker_listener_check(
    const WorkerProcess& process);

// The pid of the running worker, if one runs.
std::optional<int> worker_pid(const WorkerProcess& process);

// The command line of one start: program, arguments and the complete
// environment (ours without HALVIK_DISCORD_TOKEN, then env, then the run
// token and PYTHONUNBUFFERED).
struct WorkerCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path working_folder;
};
WorkerCommand worker_command(const WorkerProcess& process);

// True for a ready line: at least 6 bytes beginning "READY ".
bool is_ready_line(std::string_view line);

}  // namespace halvik::worker
