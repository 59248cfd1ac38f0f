#pragma once

// TaskScope: the tasks an object starts, owned by that object. Each child is
// a named coroutine on the scope's executor (on a strand of its own, as
// spawn_task runs it); close() cancels every child at its current or next
// wait and completes when each one has ended. The owner closes its scope in
// its own stop, before anything the children use goes away:
//
//   class Session {
//     base::TaskScope tasks_;
//     asio::awaitable<void> reader();
//    public:
//     explicit Session(asio::any_io_executor ex) : tasks_(ex) {}
//     void start() { tasks_.spawn("reader", [this] { return reader(); }); }
//     asio::awaitable<void> stop() { co_await tasks_.close(); }
//   };
//
// Because close() awaits every child, a child may use its owner (`this`)
// freely; no child outlives the scope's close. Destroying a scope that
// started children without a finished close() (or a cancel()) is a bug: it
// asserts in builds with assertions (the tests), and otherwise cancels what
// still runs.
//
// A child that ends with an exception is reported to the failure handler
// (when set) with its name; one ended by close() is not. close() must not be
// awaited by one of the scope's own children (it would wait for itself).
// Thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvik::base {

namespace detail {

// A child's body: the function that makes its coroutine, kept as long as the
// child runs.
struct ScopeChild {
  virtual ~ScopeChild() = default;
  virtual boost::asio::awaitable<void> run() = 0;
};

template <class F>
struct ScopeChildOf final : ScopeChild {
  explicit ScopeChildOf(F f) : make(std::move(f)) {}
  boost::asio::awaitable<void> run() override { return make(); }
  F make;
};

}  // namespace detail

class TaskScope {
 public:
  using FailureHandler = std::function<void(const std::string& name, const std::string& error)>;

  explicit TaskScope(boost::asio::any_io_executor executor);
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Starts the child `name` with the coroutine that make() returns (`make`
  // lives as long as the child, so its captures stay valid). False, and
  // nothing started, once close() has begun.
  template <class F>
  bool spawn(std::string name, F make) {
    return spawn_child(std::move(name), std::make_unique<detail::ScopeChildOf<F>>(std::move(make)));
  }

  // Cancels every child and completes when all have ended; spawns are
  // refused from its start on. Closing again (or concurrently) waits the
  // same way.
  boost::asio::awaitable<void> close();

  // Cancels every child at its current or next wait without waiting for
  // the ends, and refuses spawns from then on. After it the scope may go
  // without a close(); the children then end on their own strands after the
  // scope has gone, so this is only for an owner whose children hold
  // nothing of it but what they own or a weak reference (an owner that can
  // go without an awaited stop, as on an error path).
  void cancel();

  // Called (on the child's strand) with the name and error text of a child
  // that ended with an exception.
  void set_failure_handler(FailureHandler handler);

  // The names of the children still running, oldest first.
  std::vector<std::string> children() const;
  bool closing() const;

  const boost::asio::any_io_executor& executor() const { return executor_; }

  struct State;

 private:
  bool spawn_child(std::string name, std::unique_ptr<detail::ScopeChild> body);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> s_;
};

}  // namespace halvik::base
