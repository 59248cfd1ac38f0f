// config/settings.json as a user or another program may leave it.

#include "base/json.hpp"
#include "core/settings.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvik::fuzz::Input in(data, size);
  auto value = halvik::base::parse_json(in.rest_view());
  if (!value) return 0;
  auto settings = halvik::core::parse_settings(*value);
  if (settings) (void)halvik::core::worker_args_with_speed(*settings);
  return 0;
}
