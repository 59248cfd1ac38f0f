#pragma once

// Facts about the machine the application runs on.

#include <cstdint>
#include <optional>
#include <string>

namespace halvik::platform {

// The processor architecture as the system names it ("x86_64", "aarch64"),
// or "unknown".
std::string machine_architecture();

// The installed memory in bytes, when the system tells it.
std::optional<uint64_t> physical_memory_bytes();

}  // namespace halvik::platform
