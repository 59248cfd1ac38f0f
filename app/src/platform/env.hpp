#pragma once

// The running process: its environment as UTF-8, its number.

#include <optional>
#include <string>

namespace halvik::platform {

// The value of environment variable `name`; none when it is unset or its
// value is not valid UTF-8. An empty value is a value.
std::optional<std::string> env_utf8(const char* name);

// True when `name` is set (even to an empty or non-UTF-8 value).
bool env_is_set(const char* name);

// The number of the running process.
long current_pid();

}  // namespace halvik::platform
