#pragma once

// A wait for a condition that another thread makes true, for tests.

#include <chrono>
#include <thread>

namespace halvik::base::testing {

// Polls `cond` until it holds or `limit` of real time has passed; the last
// look is taken after the limit.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace halvik::base::testing
