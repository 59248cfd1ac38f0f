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

// The ports, first and last, that the system hands out itself: to outgoing
// connections and to listeners that ask for port 0.
struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;
};
PortRange dynamic_port_range();

}  // namespace halvik::platform
