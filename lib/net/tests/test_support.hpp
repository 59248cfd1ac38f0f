#pragma once

// The tests' io thread, a wait for a condition and the tests' temporary
// folder.

#include <atomic>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/testing/io_thread.hpp"
#include "base/testing/temp_dir.hpp"

namespace halvik::net::testing {

using base::testing::IoThread;
using base::testing::TempDir;

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace halvik::net::testing
