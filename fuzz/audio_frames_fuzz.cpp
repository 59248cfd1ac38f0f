// Binary speech frames of the voice worker.

#include "fuzz_input.hpp"
#include "worker/audio_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvik::fuzz::Input in(data, size);
  auto frame = halvik::worker::decode_speech_frame(in.rest_view());
  if (frame && frame->id.size() > 255) halvik::fuzz::fail();
  return 0;
}
