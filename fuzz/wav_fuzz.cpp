// WAV files given to play.

#include "discord_client/voice_wav.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)discord_client::parse_wav(std::span<const std::uint8_t>(data, size));
  return 0;
}
