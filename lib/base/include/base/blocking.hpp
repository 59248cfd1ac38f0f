#pragma once

// run_blocking: runs a blocking function on the blocking pool that belongs to
// the caller's execution context (the Runtime's pool; a plain io_context gets
// a pool of its own on first use) and resumes the coroutine on its own
// executor with the function's value.
//
//   Result<std::string> text = co_await run_blocking([&path] { return read_file(path); });
//
// When the function returns a Result, an exception it throws becomes that
// Result's error text; otherwise the exception is rethrown in the coroutine.
// The coroutine resumes only after the function has returned, also when its
// task is aborted meanwhile (it then ends at its next wait), so the function
// may capture the awaiting coroutine's locals by reference.
//
// g++ 12 destroys a temporary lambda that owns captures (by-value std::string,
// shared_ptr, unique_ptr, std::function, ...) twice when it stands inside a
// co_await expression: a double free. Capture by reference there, pass the
// owned values as arguments after a capture-less function, or name the
// lambda first:
//
//   auto a = co_await run_blocking([&path] { return read_file(path); });
//   auto b = co_await run_blocking([](const fs::path& p) { return read_file(p); }, path);
//   auto job = [path = std::move(path)] { return read_file(path); };
//   auto c = co_await run_blocking(std::move(job));
//
// The same fault strikes any other temporary with a destructor that a
// co_await expression makes, most often an argument of the awaited
// coroutine: a JSON value or string built in place, `{}` for a struct of
// strings, a string literal for a std::string parameter. Name such values
// first and pass the names (or std::move them):
//
//   const Json steps = script.value("steps", Json::array());
//   auto flow = co_await run_steps(ws, steps, none);

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/result.hpp"

namespace boost::asio {
class execution_context;
}

namespace halvik::base {

// Sets the size of the blocking pool of `context` (creating it); later calls
// once the pool exists do nothing. The Runtime calls it.
void set_blocking_threads(boost::asio::execution_context& context, size_t threads);
// The blocking pool's executor for the execution context of `ex`.
boost::asio::any_io_executor blocking_executor_for(const boost::asio::any_io_executor& ex);

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class R>
struct BlockingBox {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingBox<void> {
  std::exception_ptr error;
};

// Runs `work` on the blocking pool of the context of `ex`.
void post_blocking(const boost::asio::any_io_executor& ex, std::function<void()> work);

}  // namespace detail

namespace detail {

template <class R, class F>
boost::asio::awaitable<R> run_blocking_on_pool(std::shared_ptr<F> fn) {
  namespace asio = boost::asio;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto box = std::make_shared<BlockingBox<R>>();
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [ex, box, fn](auto handler) {
        using H = std::decay_t<decltype(handler)>;
        auto resume_ex = asio::prefer(asio::get_associated_executor(handler, ex),
                                      asio::execution::outstanding_work.tracked);
        auto h = std::make_shared<H>(std::move(handler));
        post_blocking(ex, [box, fn, h, resume_ex]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              (*fn)();
            } else {
              box->value.emplace((*fn)());
            }
          } catch (...) {
            box->error = std::current_exception();
          }
          fn.reset();
          asio::post(resume_ex, [h = std::move(h)]() mutable { std::move (*h)(); });
        });
      },
      asio::use_awaitable);
  fn.reset();
  co_await std::move(op);
  if (box->error) {
    if constexpr (IsResult<R>::value) {
      try {
        std::rethrow_exception(box->error);
      } catch (const std::exception& e) {
        co_return Error(e.what());
      } catch (...) {
        co_return Error("unknown error");
      }
    } else {
      std::rethrow_exception(box->error);
    }
  }
  if constexpr (!std::is_void_v<R>) co_return std::move(*box->value);
}

}  // namespace detail

template <class F>
auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return detail::run_blocking_on_pool<std::invoke_result_t<F&>>(std::make_shared<F>(std::move(f)));
}

// Runs f(args...) on the blocking pool; the arguments are moved into the work
// (and f gets them as lvalues).
template <class F, class Arg, class... Args>
auto run_blocking(F f, Arg arg, Args... args)
    -> boost::asio::awaitable<std::invoke_result_t<F&, Arg&, Args&...>> {
  auto bound = [f = std::move(f), arg = std::move(arg), ... args = std::move(args)]() mutable {
    return f(arg, args...);
  };
  return run_blocking(std::move(bound));
}

}  // namespace halvik::base
