#include "base/task_scope.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>
#include <exception>
#include <map>
#include <optional>

#include "base/async_wait.hpp"
#include "base/task.hpp"

namespace halvik::base {

namespace asio = boost::asio;

struct TaskScope::State : detail::SyncState {
  struct Child {
    std::string name;
    std::optional<TaskHandle<void>> handle;  // set right after the spawn
  };
  // Everything below under mu.
  std::map<uint64_t, Child> children;  // by start order
  uint64_t next_id = 0;
  bool started_any = false;
  bool closing = false;
  bool closed = false;     // a close() has seen every child end
  bool cancelled = false;  // cancel(): the children may outlive the scope
  FailureHandler on_failure;
};

namespace {

// One child: its body and its membership. It lives in the function that
// spawn_task keeps for the whole task, so it goes however the task ends
// (returned, threw, or destroyed unrun with its execution context): the body
// first, then the entry, and the last child out wakes close().
struct ChildRun {
  std::shared_ptr<TaskScope::State> s;
  uint64_t id;
  std::unique_ptr<detail::ScopeChild> body;
  ChildRun(std::shared_ptr<TaskScope::State> state, uint64_t i,
           std::unique_ptr<detail::ScopeChild> b)
      : s(std::move(state)), id(i), body(std::move(b)) {}
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;
  ~ChildRun() {
    body.reset();
    std::lock_guard lock(s->mu);
    s->children.erase(id);
    if (s->children.empty()) s->waiters.wake_all();
  }
};

void report_failure(TaskScope::State& s, uint64_t id, std::exception_ptr e) {
  std::string name;
  std::string text;
  TaskScope::FailureHandler handler;
  {
    std::lock_guard lock(s.mu);
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      // The cancellation close() asked for is how a child is meant to end.
      if (s.closing && err.code() == asio::error::operation_aborted) return;
      text = err.what();
    } catch (const std::exception& err) {
      text = err.what();
    } catch (...) {
      text = "unknown error";
    }
    auto it = s.children.find(id);
    if (it != s.children.end()) name = it->second.name;
    handler = s.on_failure;
  }
  if (handler) handler(name, text);
}

asio::awaitable<void> run_child(ChildRun& child) {
  std::exception_ptr failure;
  try {
    co_await child.body->run();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) report_failure(*child.s, child.id, failure);
}

}  // namespace

TaskScope::TaskScope(asio::any_io_executor executor)
    : executor_(std::move(executor)), s_(std::make_shared<State>()) {}

TaskScope::~TaskScope() {
  std::vector<TaskHandle<void>> running;
  bool unclosed = false;
  {
    std::lock_guard lock(s_->mu);
    unclosed = s_->started_any && !s_->closed && !s_->cancelled;
    s_->closing = true;
    for (auto& [id, child] : s_->children) {
      if (child.handle) running.push_back(*child.handle);
    }
  }
  assert(!unclosed && "a TaskScope that started children must be closed before it goes");
  (void)unclosed;
  for (auto& task : running) task.abort();
}

bool TaskScope::spawn_child(std::string name, std::unique_ptr<detail::ScopeChild> body) {
  uint64_t id = 0;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closing) return false;
    id = s_->next_id++;
    s_->started_any = true;
    s_->closed = false;
    s_->children[id].name = std::move(name);
  }
  // Not under the lock: the child may run (and end) inside spawn_task.
  auto run = std::make_unique<ChildRun>(s_, id, std::move(body));
  auto task = spawn_task(executor_, [run = std::move(run)] { return run_child(*run); });
  bool abort_now = false;
  {
    std::lock_guard lock(s_->mu);
    auto it = s_->children.find(id);
    if (it != s_->children.end()) {
      it->second.handle = task;
      // A close() that began meanwhile could not cancel this child yet.
      abort_now = s_->closing;
    }
  }
  if (abort_now) task.abort();
  return true;
}

asio::awaitable<void> TaskScope::close() {
  std::shared_ptr<State> s = s_;
  std::vector<TaskHandle<void>> running;
  {
    std::lock_guard lock(s->mu);
    s->closing = true;
    for (auto& [id, child] : s->children) {
      if (child.handle) running.push_back(*child.handle);
    }
  }
  for (auto& task : running) task.abort();
  auto wait = detail::suspend(s, s->waiters, [&s] { return s->children.empty(); });
  co_await std::move(wait);
  std::lock_guard lock(s->mu);
  s->closed = true;
}

void TaskScope::cancel() {
  std::vector<TaskHandle<void>> running;
  {
    std::lock_guard lock(s_->mu);
    s_->closing = true;
    s_->cancelled = true;
    for (auto& [id, child] : s_->children) {
      if (child.handle) running.push_back(*child.handle);
    }
  }
  for (auto& task : running) task.abort();
}

void TaskScope::set_failure_handler(FailureHandler handler) {
  std::lock_guard lock(s_->mu);
  s_->on_failure = std::move(handler);
}

std::vector<std::string> TaskScope::children() const {
  std::lock_guard lock(s_->mu);
  std::vector<std::string> names;
  for (const auto& [id, child] : s_->children) names.push_back(child.name);
  return names;
}

bool TaskScope::closing() const {
  std::lock_guard lock(s_->mu);
  return s_->closing;
}

}  // namespace halvik::base
