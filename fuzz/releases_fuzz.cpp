// What a release host answers: the list of releases (JSON, the current
// version on the first line) and a checksum file (after a line "--").

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_input.hpp"
#include "install/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvik::fuzz::Input in(data, size);
  const std::string current(in.line());
  (void)halvik::install::parse_version(current);
  std::string list;
  std::string sums;
  bool in_sums = false;
  while (in.remaining() > 0) {
    std::string_view line = in.line();
    if (!in_sums && line == "--") {
      in_sums = true;
      continue;
    }
    (in_sums ? sums : list).append(line).append("\n");
  }
  const std::string source = "https://releases.example/api/releases";
  if (auto releases = halvik::base::parse_json(list)) {
    (void)halvik::install::pick_update(*releases, current, source);
    if (releases->is_array()) {
      for (const auto& release : *releases) {
        (void)halvik::install::find_asset_url(release, "HalvikSetup.exe", source);
      }
    }
  }
  (void)halvik::install::parse_sha256_text(sums, "HalvikSetup.exe");
  (void)halvik::install::url_origin(current);
  return 0;
}
