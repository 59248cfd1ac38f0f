// The engine's console output and the tail of its log, as the application
// reads them for progress, thread counts, memory and staging sizes.

#include <string_view>

#include "engine/orvane.hpp"
#include "engine/placement.hpp"
#include "engine/system.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvik::fuzz::Input in(data, size);
  const std::string_view all = in.rest_view();
  (void)halvik::engine::parse_cpu_threads(all);
  (void)halvik::engine::parse_staging_gib(all);
  (void)halvik::engine::parse_gpu_memory(all);
  (void)halvik::engine::parse_meminfo(all);
  (void)halvik::engine::parse_gpu_csv(all);
  while (in.remaining() > 0) {
    (void)halvik::engine::parse_progress_percent(in.line());
  }
  return 0;
}
