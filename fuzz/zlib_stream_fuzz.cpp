// The gateway's zlib stream: compressed messages from outside are decoded or
// refused; what our encoder writes decodes to the same payloads.

#include "discord_client/zlib_stream.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvik::fuzz::Input in(data, size);
  const bool ours = in.byte() & 1;
  auto pieces = in.pieces();
  discord_client::ZlibStreamDecoder decoder;
  if (!ours) {
    for (const auto& p : pieces) {
      if (!decoder.feed(p)) decoder.reset();
    }
    return 0;
  }
  discord_client::ZlibStreamEncoder encoder;
  for (const auto& p : pieces) {
    auto decoded = decoder.feed(encoder.encode(p));
    if (!decoded || !decoded->has_value() || **decoded != p) halvik::fuzz::fail();
  }
  // An empty payload after the others is a message of its own too.
  auto empty = decoder.feed(encoder.encode(""));
  if (!empty || !empty->has_value() || !(*empty)->empty()) halvik::fuzz::fail();
  return 0;
}
