#pragma once

// The part of the Discord core that only the Discord side's own sources see:
// the voice lock, the executor and the tasks the core has started. Every
// task the core starts is kept here; when the core goes away the tasks that
// hold only a weak reference to it are ended at once, whatever they wait for.

#include <boost/asio/any_io_executor.hpp>
#include <mutex>
#include <utility>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/task.hpp"
#include "discord/discord_core.hpp"

namespace halvik::discord {

struct CoreRuntime {
  explicit CoreRuntime(boost::asio::io_context& io_context);

  boost::asio::io_context& io;
  boost::asio::any_io_executor executor;
  // Held for the whole of a join, a leave or a driver-disconnect clean-up.
  base::AsyncMutex voice_lock;

  // Starts the coroutine that make() returns as a task of the core.
  template <class F>
  void spawn(F make) {
    base::TaskHandle<void> handle = base::spawn_task(executor, std::move(make));
    std::lock_guard lock(tasks_mu_);
    std::erase_if(tasks_, [](const base::TaskHandle<void>& t) { return t.is_finished(); });
    tasks_.push_back(std::move(handle));
  }

  // The tasks that have not finished yet.
  std::vector<base::TaskHandle<void>> tasks();
  // Ends every task that is still running.
  void abort_all();

 private:
  std::mutex tasks_mu_;
  std::vector<base::TaskHandle<void>> tasks_;
};

// The core's unfinished tasks (the services' stop and tests wait for them).
std::vector<base::TaskHandle<void>> core_tasks(DiscordCore& core);

}  // namespace halvik::discord
