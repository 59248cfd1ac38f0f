/*
 * Runs an io_context on a group of threads and hands out executors for it and for its blocking
 * pool. start() and stop() exclude each other through a mutex, and a non-empty thread list is what
 * counts as running, so a stopped runtime can be started again.
 */
#include "base/runtime.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/blocking.hpp"

namespace halvik::base {

struct Runtime::Impl {
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::mutex mu;  // start/stop
};

Runtime::Runtime(size_t blocking_threads) : impl_(std::make_unique<Impl>()) {
  // Done before the context is handed out, because the first request for the pool fixes its size.
  set_blocking_threads(impl_->context, blocking_threads);
}

Runtime::~Runtime() {
  stop();
  // The io_context goes with impl_: its services (timers, the blocking pool)
  // shut down and pending handlers are destroyed.
}

void Runtime::start(size_t threads) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->threads.empty()) return;
  // After a stop, run() would return at once until restart() is called.
  if (impl_->context.stopped()) impl_->context.restart();
  // Without this guard run() would return, and its thread end, whenever no work is pending.
  impl_->work.emplace(impl_->context.get_executor());
  threads = std::max<size_t>(1, threads);
  for (size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([this] { impl_->context.run(); });
  }
}

void Runtime::stop() {
  std::lock_guard lock(impl_->mu);
  impl_->work.reset();
  // Handlers still queued are not run; they wait for the next start() or go with the context. The
  // joins below mean that stop() must not be called from one of these threads.
  impl_->context.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

bool Runtime::running() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->threads.empty();
}

boost::asio::any_io_executor Runtime::executor() const { return impl_->context.get_executor(); }

boost::asio::io_context& Runtime::context() { return impl_->context; }

boost::asio::any_io_executor Runtime::blocking_executor() const {
  return blocking_executor_for(impl_->context.get_executor());
}

}  // namespace halvik::base
