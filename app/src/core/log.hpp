#pragma once

// Logging for code that only logs: a level, a tag and a text go to the
// process-wide Logger (see "core/logs.hpp" for the Logger itself).
//
//   if (core::debug_enabled()) core::log(core::LogLevel::debug, "llm", fmt::format(...));
//   core::log(core::LogLevel::info, "worker", "voice worker started pid=1 port=2");
//   core::log_debug("llm", [&] { return fmt::format(...); });

#include <cstdint>
#include <string_view>
#include <utility>

namespace halvik::core {

enum class LogLevel : uint8_t { debug = 0, info = 1, warn = 2, error = 3 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view log_level_name(LogLevel level);

// True only when HALVIK_DEBUG is exactly "1"; read once per process. Callers
// build and log DEBUG lines only when it is on: `log` filters nothing.
bool debug_enabled();

// Echoes the masked line to standard error, then, when a Logger is installed,
// writes it there under the tag's stem at the Logger's current time. Never
// fails.
void log(LogLevel level, std::string_view tag, std::string_view text);

// Logs DEBUG through `log` when debug_enabled; `make_text` (returning a
// string) is called only then.
template <class F>
void log_debug(std::string_view tag, F&& make_text) {
  if (debug_enabled()) log(LogLevel::debug, tag, std::forward<F>(make_text)());
}

}  // namespace halvik::core
