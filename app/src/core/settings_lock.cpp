#include "core/settings_lock.hpp"

namespace halvik::core {

std::mutex& settings_file_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace halvik::core
