#pragma once

// The waiting machinery under the async primitives (queue, broadcast, watch,
// one-shot, mutex, notify, task handle). A primitive keeps its state in a
// shared object derived from SyncState; a coroutine that must wait queues
// itself on a WaitList and is resumed on its own executor when woken. Waits
// honour cancellation of the awaiting coroutine: a cancelled waiter leaves the
// list and its co_await throws boost::system::system_error
// (boost::asio::error::operation_aborted).
//
// The std::mutex of a state is only ever held for short, non-suspending
// sections; never across a co_await.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace halvik::base::detail {

class WaiterRegistry;

// One suspended coroutine.
struct Waiter {
  // Posts the coroutine's resumption with the given outcome; empty once used.
  std::function<void(boost::system::error_code)> resume;
  bool queued = false;
  // The registry of the coroutine's execution context (see below).
  WaiterRegistry* registry = nullptr;
};

// Every waiter suspended on an execution context, so that the context's
// shutdown destroys the suspended coroutines (as it does for its own pending
// operations) instead of leaving them in a primitive's list for ever.
class WaiterRegistry;
WaiterRegistry& waiter_registry(boost::asio::execution_context& context);
void register_waiter(WaiterRegistry& registry, const std::shared_ptr<Waiter>& w);
void unregister_waiter(WaiterRegistry& registry, Waiter* w);

// Resumes `w` once (later calls do nothing).
inline void complete(const std::shared_ptr<Waiter>& w, boost::system::error_code ec = {}) {
  auto resume = std::move(w->resume);
  w->resume = nullptr;
  if (!resume) return;
  if (w->registry != nullptr) unregister_waiter(*w->registry, w.get());
  resume(ec);
}

// Waiters in arrival order. Every call is made with the owning state's mutex held.
class WaitList {
 public:
  void push(std::shared_ptr<Waiter> w) {
    w->queued = true;
    list_.push_back(std::move(w));
  }
  // The longest-waiting waiter, taken off the list; null when empty.
  std::shared_ptr<Waiter> pop() {
    if (list_.empty()) return nullptr;
    auto w = std::move(list_.front());
    list_.pop_front();
    w->queued = false;
    return w;
  }
  // Takes `w` off the list; false when it was not on it (already woken).
  bool remove(const std::shared_ptr<Waiter>& w) {
    if (!w->queued) return false;
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (*it == w) {
        list_.erase(it);
        w->queued = false;
        return true;
      }
    }
    return false;
  }
  // Wakes the first waiter with success; false when nobody waits.
  bool wake_one() {
    auto w = pop();
    if (!w) return false;
    complete(w);
    return true;
  }
  // Wakes every waiter with `ec`.
  void wake_all(boost::system::error_code ec = {}) {
    while (auto w = pop()) complete(w, ec);
  }
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }

 private:
  std::deque<std::shared_ptr<Waiter>> list_;
};

// Base of every primitive's shared state.
struct SyncState {
  std::mutex mu;
  WaitList waiters;
  ~SyncState() {
    // Nobody can wake these any more: end their waits with an error.
    waiters.wake_all(boost::asio::error::operation_aborted);
  }
};

// Takes a cancelled waiter off its list and resumes it with operation_aborted.
struct WaitCanceller {
  // A constructor of its own: emplace() initialises it with parentheses,
  // which only g++ accepts for an aggregate.
  WaitCanceller(std::shared_ptr<SyncState> s, WaitList* l, std::shared_ptr<Waiter> w)
      : state(std::move(s)), list(l), waiter(std::move(w)) {}
  std::shared_ptr<SyncState> state;
  WaitList* list;
  std::shared_ptr<Waiter> waiter;
  void operator()(boost::asio::cancellation_type_t) {
    std::lock_guard lock(state->mu);
    if (list->remove(waiter)) complete(waiter, boost::asio::error::operation_aborted);
  }
};

// Suspends the calling coroutine on `list` (a member of *state) until woken.
// `ready` is called with state->mu held right before the coroutine would be
// queued; when it returns true the wait ends at once (it may take what it was
// waiting for, e.g. a permit). Throws operation_aborted when the coroutine is
// cancelled while queued, or the state goes away.
//
// Returns the awaitable without starting it. Keep it in a named variable and
// co_await that (`auto wait = suspend(...); co_await std::move(wait);`): g++ 12
// can destroy a non-trivial temporary of a co_await full-expression twice.
template <class Ready>
boost::asio::awaitable<void> suspend(std::shared_ptr<SyncState> state, WaitList& list,
                                     Ready ready) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [state = std::move(state), list_ptr = &list, ready = std::move(ready)](auto handler) mutable {
        using H = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        auto h = std::make_shared<H>(std::move(handler));
        auto w = std::make_shared<Waiter>();
        w->resume = [h, ex](boost::system::error_code ec) {
          asio::post(ex, [h, ec]() { std::move (*h)(ec); });
        };
        w->registry = &waiter_registry(asio::query(ex, asio::execution::context));
        register_waiter(*w->registry, w);
        if (slot.is_connected()) slot.template emplace<WaitCanceller>(state, list_ptr, w);
        std::lock_guard lock(state->mu);
        if (ready()) {
          complete(w);
        } else {
          list_ptr->push(w);
        }
      },
      asio::use_awaitable);
}

}  // namespace halvik::base::detail
