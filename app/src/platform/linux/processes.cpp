#include "platform/processes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "platform/process.hpp"

namespace halvik::platform {

std::optional<std::string> process_image_path(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  std::string path = target.string();
  // A program file replaced while it runs reads "/path (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

std::vector<std::string> running_process_paths() {
  std::vector<std::string> paths;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    if (auto path = process_image_path(static_cast<uint32_t>(std::stoul(name)))) {
      paths.push_back(std::move(*path));
    }
  }
  return paths;
}

bool is_process_running(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<int>::max())) return false;
  auto st = process_status(static_cast<int>(pid));
  return st && st->state != 'Z' && st->state != 'X' && st->state != 'x';
}

}  // namespace halvik::platform
