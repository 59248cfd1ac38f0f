/*
 * Gives each Asio execution context its own thread pool for work that may block. Callers pass an
 * executor or a context; the context's service registry finds or creates its one BlockingService,
 * and the pool is built on the first request that reaches it. A thread count therefore has an
 * effect only if it arrives before that first use.
 */
#include "base/blocking.hpp"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <optional>
#include <thread>

namespace halvik::base {
namespace {

size_t default_threads() { return std::max<size_t>(4, std::thread::hardware_concurrency()); }

// The blocking pool of one execution context, made on first use and joined
// when the context shuts down.
class BlockingService : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit BlockingService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  boost::asio::thread_pool& pool(size_t threads = 0) {
    std::lock_guard lock(mu_);
    // Once the pool exists, `threads` is ignored. 0 picks the default, which is 4 even when
    // hardware_concurrency() reports 0.
    if (!pool_) pool_.emplace(threads != 0 ? threads : default_threads());
    return *pool_;
  }

  void shutdown() override {
    std::lock_guard lock(mu_);
    if (pool_) {
      // stop() abandons functions still in the queue, so join() waits only for those already
      // running.
      pool_->stop();
      pool_->join();
    }
  }

 private:
  std::mutex mu_;
  std::optional<boost::asio::thread_pool> pool_;
};

boost::asio::execution_context::id BlockingService::id;

BlockingService& service_for(const boost::asio::any_io_executor& ex) {
  auto& context = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<BlockingService>(context);
}

}  // namespace

void set_blocking_threads(boost::asio::execution_context& context, size_t threads) {
  boost::asio::use_service<BlockingService>(context).pool(threads);
}

boost::asio::any_io_executor blocking_executor_for(const boost::asio::any_io_executor& ex) {
  return service_for(ex).pool().get_executor();
}

namespace detail {

void post_blocking(const boost::asio::any_io_executor& ex, std::function<void()> work) {
  boost::asio::post(service_for(ex).pool(), std::move(work));
}

}  // namespace detail
}  // namespace halvik::base
