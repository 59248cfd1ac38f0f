#include "platform/env.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/text.hpp"

namespace halvik::platform {

std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

long current_pid() { return static_cast<long>(::getpid()); }

}  // namespace halvik::platform
