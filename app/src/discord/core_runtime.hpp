#pragma once

// The part of the Discord core that only the Discord side's own sources see:
// the voice lock, the executor and the tasks the core has started. Every
// task the core starts is a child of its scope: the run's stop closes it
// (close_core_tasks) before the core goes. A core that goes without that
// close (an error path) cancels what still runs; those tasks hold only a
// weak reference to the core, so they end at their next wait without it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/task_scope.hpp"
#include "discord/discord_core.hpp"

namespace halvik::discord {

struct CoreRuntime {
  explicit CoreRuntime(boost::asio::io_context& io_context);
  ~CoreRuntime();
  CoreRuntime(const CoreRuntime&) = delete;
  CoreRuntime& operator=(const CoreRuntime&) = delete;

  boost::asio::io_context& io;
  boost::asio::any_io_executor executor;
  // Held for the whole of a join, a leave or a driver-disconnect clean-up.
  base::AsyncMutex voice_lock;
  // The tasks the core has started.
  base::TaskScope tasks;

  // Starts the coroutine that make() returns as the task `name` of the
  // core; nothing starts once the core's tasks have been closed.
  template <class F>
  void spawn(std::string name, F make) {
    (void)tasks.spawn(std::move(name), std::move(make));
  }
};

// Ends every task of the core and completes when all have ended; the core
// starts none after it. Not to be awaited by a task of the core.
boost::asio::awaitable<void> close_core_tasks(DiscordCore& core);

// The names of the core's tasks that have not ended yet, oldest first.
std::vector<std::string> core_tasks(const DiscordCore& core);

}  // namespace halvik::discord
