#pragma once

// The Logger of a test program and the lines logged during a test.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/logs.hpp"

namespace halvik::testing {

// The Logger installed for the test program; a ring-only one is installed at
// the first call when there is none.
inline core::Logger& test_logger() {
  static std::shared_ptr<core::Logger> logger = [] {
    if (!core::installed_logger()) core::install_logger(core::new_logger(std::nullopt));
    return core::installed_logger();
  }();
  return *logger;
}

// The lines logged since the capture was made.
class LogCapture {
 public:
  // How lines() shows a line: "LEVEL [tab] text", or "LEVEL text".
  enum class Form { with_tab, without_tab };

  explicit LogCapture(Form form = Form::with_tab) : form_(form) {
    start_ = test_logger().inspect([](const core::Logger::View& v) -> uint64_t {
      return v.ring.empty() ? 0 : v.ring.back().seq + 1;
    });
  }

  std::vector<core::LogEntry> entries() const {
    return test_logger().inspect([&](const core::Logger::View& v) {
      std::vector<core::LogEntry> out;
      for (const auto& e : v.ring) {
        if (e.seq >= start_) out.push_back(e);
      }
      return out;
    });
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) {
      std::string line(core::log_level_name(e.level));
      if (form_ == Form::with_tab) line += " [" + e.tab + "]";
      out.push_back(line + " " + e.text);
    }
    return out;
  }
  // The lines of one level.
  std::vector<std::string> lines(std::string_view level) const {
    std::vector<std::string> out;
    for (std::string& l : lines()) {
      if (l.starts_with(level)) out.push_back(std::move(l));
    }
    return out;
  }

 private:
  Form form_;
  uint64_t start_ = 0;
};

}  // namespace halvik::testing
