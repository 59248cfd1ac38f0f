#pragma once

// TaskHandle<T>: a coroutine spawned on an executor that can be aborted and
// awaited.
//
//   auto task = spawn_task(ex, [q]() -> awaitable<int> { ... co_return 5; });
//   task.abort();                        // ends it at its current or next wait
//   Result<int> r = co_await task.join();
//
// The task runs on a strand of the given executor, so that its own steps
// never run at the same time. abort() is safe from any thread; an aborted
// task's waits (timers, queues, locks, ...) end with operation_aborted and
// the task unwinds. join() yields the value, Error("aborted") for an aborted
// task, or the text of an exception that ended it. Dropping the handle leaves
// the task running (detached).
//
// Prefer the overload that takes a function returning the awaitable (a
// lambda): the function object lives as long as the task, so its captures
// stay valid. A coroutine lambda called in place dies with the statement.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/async_wait.hpp"
#include "base/result.hpp"

namespace halvik::base {

namespace detail {

template <class T>
struct TaskState : SyncState {
  explicit TaskState(boost::asio::any_io_executor ex) : strand(std::move(ex)) {}
  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;  // used on the strand only
  std::optional<Result<T>> result;
  bool finished = false;         // under mu
  bool abort_requested = false;  // under mu
  bool joined = false;           // under mu

  void finish(Result<T> r) {
    std::lock_guard lock(mu);
    result.emplace(std::move(r));
    finished = true;
    waiters.wake_all();
  }
};

template <class T, class F>
boost::asio::awaitable<void> run_task_body(std::shared_ptr<TaskState<T>> s, F& make) {
  if constexpr (std::is_void_v<T>) {
    co_await make();
    s->finish(Result<void>());
  } else {
    T value = co_await make();
    s->finish(Result<T>(std::move(value)));
  }
}

std::string task_exception_text(std::exception_ptr e, bool abort_requested);

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop: the wait it is in (or its next one) ends with
  // operation_aborted. Does nothing once it has finished.
  void abort() const {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      if (s_->finished) return;
      s_->abort_requested = true;
    }
    auto s = s_;
    boost::asio::dispatch(s->strand, [s] {
      bool finished;
      {
        std::lock_guard lock(s->mu);
        finished = s->finished;
      }
      if (!finished) s->signal.emit(boost::asio::cancellation_type::all);
    });
  }

  bool is_finished() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->finished;
  }
  bool valid() const { return s_ != nullptr; }

  // Waits for the end of the task: its value, Error("aborted"), or the text
  // of the exception that ended it. Only one join receives the value.
  boost::asio::awaitable<Result<T>> join() const {
    if (!s_) co_return Error("no task");
    std::shared_ptr<detail::TaskState<T>> s = s_;
    auto wait = detail::suspend(s, s->waiters, [&s] { return s->finished; });
    co_await std::move(wait);
    std::lock_guard lock(s->mu);
    if (s->joined) co_return Error("task already joined");
    s->joined = true;
    co_return std::move(*s->result);
  }

 private:
  template <class U, class F>
  friend TaskHandle<U> spawn_task_impl(const boost::asio::any_io_executor& ex, F make);
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TaskState<T>> s_;
};

template <class T, class F>
TaskHandle<T> spawn_task_impl(const boost::asio::any_io_executor& ex, F make) {
  namespace asio = boost::asio;
  asio::any_io_executor strand = asio::make_strand(ex);
  auto s = std::make_shared<detail::TaskState<T>>(strand);
  // The entry function (and so `s` and `make`) lives in the outermost frame
  // of the task until its very end.
  asio::co_spawn(
      strand, [s, make = std::move(make)]() mutable { return detail::run_task_body<T>(s, make); },
      asio::bind_cancellation_slot(s->signal.slot(),
                                   asio::bind_executor(strand, [s](std::exception_ptr e) {
                                     if (!e) return;
                                     bool aborted;
                                     {
                                       std::lock_guard lock(s->mu);
                                       aborted = s->abort_requested;
                                     }
                                     s->finish(Error(detail::task_exception_text(e, aborted)));
                                   })));
  return TaskHandle<T>(std::move(s));
}

// Spawns the coroutine that `make()` returns; `make` lives as long as the task.
template <class F, class A = std::invoke_result_t<F&>>
auto spawn_task(const boost::asio::any_io_executor& ex, F make)
    -> TaskHandle<typename A::value_type> {
  return spawn_task_impl<typename A::value_type>(ex, std::move(make));
}

// Spawns an awaitable that is already made (its captured references must
// outlive the task).
template <class T>
TaskHandle<T> spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  return spawn_task_impl<T>(ex, [t = std::make_shared<boost::asio::awaitable<T>>(
                                     std::move(task))]() mutable { return std::move(*t); });
}

}  // namespace halvik::base
