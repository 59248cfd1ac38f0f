// A downloaded zip archive as the installer unpacks it: whatever its entry
// names, nothing lands outside the target folder. The input is the archive
// itself; its first line is also tried as an entry name.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz_input.hpp"
#include "install/archive.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& work() {
  // Kept to the end of the process so that the exit handler can remove it.
  static const fs::path* dir = [] {
    std::string pattern = (fs::temp_directory_path() / "halvik-fuzz-zip-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) __builtin_trap();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*dir, ec);
    });
    return new fs::path(pattern);
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvik::fuzz::Input whole(data, size);
  halvik::fuzz::Input first(data, size);
  if (auto safe = halvik::install::safe_entry_path(first.line())) {
    if (safe->is_absolute()) __builtin_trap();
    for (const auto& part : *safe) {
      if (part == "..") __builtin_trap();
    }
  }
  const fs::path archive = work() / "archive.zip";
  const fs::path target = work() / "target";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(whole.rest_view().data(), static_cast<std::streamsize>(whole.rest_view().size()));
  }
  std::error_code ec;
  fs::create_directories(target, ec);
  (void)halvik::install::unzip_tree(archive, target);
  (void)halvik::install::unzip_flat(archive, target);
  // Only the archive and the target folder may be there.
  for (const auto& entry : fs::directory_iterator(work(), ec)) {
    if (entry.path() != archive && entry.path() != target) __builtin_trap();
  }
  fs::remove_all(target, ec);
  return 0;
}
