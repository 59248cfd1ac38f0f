#pragma once

// run_on_strand: awaits an awaitable run on another strand, forwarding the
// awaiting coroutine's cancellation to it.
//
//   Result<void> r = co_await run_on_strand(strand, do_connect(self, channel));
//
// The awaiting coroutine gets the awaitable's value, or the exception that
// ended it. A cancellation of the awaiting coroutine (a `||` that another
// branch won, a bound signal) reaches the awaitable's current wait as
// operation_aborted.
//
// Why not `co_await co_spawn(strand, op, use_awaitable)`: the cancellation
// handler co_spawn installs there hands the strand a raw pointer to the
// spawned operation's own signal. When the operation finishes before that
// step runs on the strand, the awaiting coroutine resumes and frees the
// signal, and the step then emits on freed memory. Here the signal lives in
// shared state that the forwarding handler, every step on its way to the
// strand and the operation's completion all keep alive, and it is emitted only
// on the strand: once the operation has finished, its waits have all let go
// of the signal's slot there and emitting does nothing.
//
// Holds Asio templates: include it only in the sources that call it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace halvik::base {

namespace detail {

// The signal that reaches the operation on the strand. Emitted on the strand
// only; lives as long as anything that may still emit it.
struct StrandCancellation {
  explicit StrandCancellation(boost::asio::any_io_executor s) : strand(std::move(s)) {}
  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;
};

// Installed in the awaiting coroutine's cancellation slot for the time of the
// wait (the coroutine clears the slot when it resumes, which destroys it).
struct StrandCancellationForwarder {
  explicit StrandCancellationForwarder(std::shared_ptr<StrandCancellation> s)
      : state(std::move(s)) {}
  std::shared_ptr<StrandCancellation> state;
  void operator()(boost::asio::cancellation_type_t type) const {
    boost::asio::dispatch(state->strand, [s = state, type] { s->signal.emit(type); });
  }
};

// Starts `op` on the strand and completes `handler` (the awaiting coroutine)
// on its own executor with the operation's outcome.
struct StartOnStrand {
  boost::asio::any_io_executor strand;

  template <class Handler, class T>
  void operator()(Handler&& handler, boost::asio::awaitable<T> op) const {
    namespace asio = boost::asio;
    using H = std::decay_t<Handler>;
    auto state = std::make_shared<StrandCancellation>(strand);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<StrandCancellationForwarder>(state);
    auto resume_ex = asio::prefer(asio::get_associated_executor(handler),
                                  asio::execution::outstanding_work.tracked);
    // The completion runs on the strand; `state` stays alive with it.
    auto done = [h = H(std::forward<Handler>(handler)), resume_ex, state](std::exception_ptr e,
                                                                          auto&&... value) mutable {
      asio::dispatch(resume_ex, [h = std::move(h), e, ... v = std::move(value)]() mutable {
        std::move(h)(e, std::move(v)...);
      });
    };
    asio::co_spawn(strand, std::move(op),
                   asio::bind_cancellation_slot(state->signal.slot(), std::move(done)));
  }
};

template <class T>
struct StrandCompletion {
  using type = void(std::exception_ptr, T);
};
template <>
struct StrandCompletion<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

template <class T>
boost::asio::awaitable<T> run_on_strand(boost::asio::any_io_executor strand,
                                        boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  using Signature = typename detail::StrandCompletion<T>::type;
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      detail::StartOnStrand{std::move(strand)}, asio::use_awaitable, std::move(op));
}

}  // namespace halvik::base
