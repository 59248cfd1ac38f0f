#pragma once

// The shared asynchronous runtime: one boost::asio::io_context run by a
// number of threads, plus a separate pool for blocking work (file exports,
// SQLite, capture, downloads), reached through run_blocking (base/blocking.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace halvik::base {

class Runtime {
 public:
  // `blocking_threads` sizes the blocking pool (0: max(4, hardware threads)).
  explicit Runtime(size_t blocking_threads = 0);
  // Stops and joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `threads` threads (at least one) that run the io_context until
  // stop(). Does nothing when already started.
  void start(size_t threads);
  // Stops the io_context and joins its threads. Idempotent. Must not be called
  // from one of the runtime's own threads (it would wait for itself). The
  // blocking pool finishes the work it has begun when the Runtime goes away.
  void stop();
  // True between start() and stop().
  bool running() const;

  // The io_context's executor: spawn coroutines on it.
  boost::asio::any_io_executor executor() const;
  boost::asio::io_context& context();
  // The executor of the blocking pool.
  boost::asio::any_io_executor blocking_executor() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvik::base
