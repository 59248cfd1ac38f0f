/*
 * Tracks the registered waiters of an execution context, so that shutting the context down can
 * destroy resumptions that would otherwise stay pending. The free functions at the end find the
 * context's registry and add or remove waiters.
 */
#include "base/async_wait.hpp"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace halvik::base::detail {

class WaiterRegistry : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit WaiterRegistry(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  void add(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu_);
    waiters_[w.get()] = w;
  }
  void remove(Waiter* w) {
    std::lock_guard lock(mu_);
    waiters_.erase(w);
  }

  // Destroys the resumption (and so the suspended coroutine) of every waiter
  // still registered. asio unwinds such coroutines through the executor.
  void shutdown() override {
    // Filled under the lock but destroyed after it: destroying a coroutine runs its destructors,
    // and one that called remove() would deadlock on mu_.
    std::vector<std::function<void(boost::system::error_code)>> dropped;
    {
      std::lock_guard lock(mu_);
      for (auto& [raw, weak] : waiters_) {
        if (auto w = weak.lock()) {
          dropped.push_back(std::move(w->resume));
          // A moved-from std::function has an unspecified value; this makes it reliably empty.
          w->resume = nullptr;
        }
      }
      waiters_.clear();
    }
    dropped.clear();
  }

 private:
  std::mutex mu_;
  // Weak, so registration doesn't prolong a waiter's life.
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> waiters_;
};

boost::asio::execution_context::id WaiterRegistry::id;

WaiterRegistry& waiter_registry(boost::asio::execution_context& context) {
  // Creates the registry on the context's first use.
  return boost::asio::use_service<WaiterRegistry>(context);
}

void register_waiter(WaiterRegistry& registry, const std::shared_ptr<Waiter>& w) {
  registry.add(w);
}

void unregister_waiter(WaiterRegistry& registry, Waiter* w) { registry.remove(w); }

}  // namespace halvik::base::detail
