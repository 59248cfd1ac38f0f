// Lines of the activity journal: a line that reads as a record writes back
// to a line that reads to the same record.

#include "core/activity.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvik::core;
  halvik::fuzz::Input in(data, size);
  auto entry = parse_activity_line(in.rest_view());
  if (!entry) return 0;
  auto back = parse_activity_line(activity_entry_line(*entry));
  if (!back || !(*back == *entry)) halvik::fuzz::fail();
  return 0;
}
