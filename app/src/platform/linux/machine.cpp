#include "platform/machine.hpp"

#include <sys/utsname.h>
#include <unistd.h>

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

}  // namespace halvik::platform
