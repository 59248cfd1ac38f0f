#pragma once

// The tests' io threads, and the one ring-only Logger of the test program.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/logs.hpp"
#include "testing/io_threads.hpp"

namespace halvik::install::testing {

using ::halvik::testing::eventually;
using ::halvik::testing::IoThreads;

inline core::Logger& test_logger() {
  static std::shared_ptr<core::Logger> logger = [] {
    core::install_logger(core::new_logger(std::nullopt));
    return core::installed_logger();
  }();
  return *logger;
}

// "LEVEL [tab] text" of the lines logged since the capture was made.
class LogCapture {
 public:
  LogCapture() {
    test_logger().inspect([&](const core::Logger::View& v) {
      start_ = v.ring.empty() ? 0 : v.ring.back().seq + 1;
      return 0;
    });
  }
  std::vector<std::string> lines() const {
    return test_logger().inspect([&](const core::Logger::View& v) {
      std::vector<std::string> out;
      for (const auto& e : v.ring) {
        if (e.seq < start_) continue;
        out.push_back(std::string(core::log_level_name(e.level)) + " [" + e.tab + "] " + e.text);
      }
      return out;
    });
  }

 private:
  uint64_t start_ = 0;
};

}  // namespace halvik::install::testing
