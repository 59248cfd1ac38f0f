// Our JSON reader: any text is read or refused; what is read writes back to
// text that reads to the same value.

#include "base/json.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvik::fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  halvik::base::JsonReadOptions options;
  options.max_depth = 1 + flags % 64;
  options.refuse_duplicate_names = flags & 0x40;
  options.skip_bom = flags & 0x80;
  auto value = halvik::base::parse_json(in.rest_view(), options);
  if (!value) return 0;
  const std::string text = halvik::base::write_json(*value);
  halvik::base::JsonReadOptions again;
  again.max_depth = options.max_depth;
  auto back = halvik::base::parse_json(text, again);
  if (!back || !halvik::base::json_strict_equal(*value, *back)) halvik::fuzz::fail();
  (void)halvik::base::json_type_name(*value);
  return 0;
}
