#include "platform/machine.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

namespace halvik::platform {

std::string machine_architecture() {
  struct utsname u {};
  if (::uname(&u) == 0 && u.machine[0] != '\0') return u.machine;
  return "unknown";
}

std::optional<uint64_t> physical_memory_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

PortRange dynamic_port_range() {
  // The kernel's default when its setting cannot be read.
  PortRange range{32768, 60999};
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 0, last = 0;
  if (in >> first >> last && first > 0 && first <= last && last <= 65535) {
    range = {static_cast<uint16_t>(first), static_cast<uint16_t>(last)};
  }
  return range;
}

}  // namespace halvik::platform
