#pragma once

// The tests' io thread, and a bounded wait for a future.

#include <chrono>
#include <future>
#include <thread>

#include "base/testing/io_thread.hpp"

namespace discord_client::testing {

using halvik::base::testing::IoThread;

template <class T>
bool ready_within(std::future<T>& f, std::chrono::milliseconds timeout) {
  return f.wait_for(timeout) == std::future_status::ready;
}

}  // namespace discord_client::testing
