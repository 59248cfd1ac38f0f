#pragma once

// Binary audio frames between the application and the voice worker.
//   kind 1 (to the worker):   01 | n | name[n] | int16 LE samples...
//   kind 2 (from the worker): 02 | n | id[n] | chunk u32 LE | payload...

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvik::worker {

// One decoded speech frame of the worker.
struct SpeechFrame {
  std::string id;
  uint32_t chunk = 0;
  std::string payload;  // raw PCM bytes
  bool operator==(const SpeechFrame&) const = default;
};

// The kind 1 frame for one block of a speaker's PCM; none when the name is
// empty or longer than 255 bytes.
std::optional<std::string> encode_audio_frame(std::string_view name,
                                              std::span<const int16_t> samples);
// The same frame written over `out` (whose capacity is kept); false, and
// `out` unchanged, when the name is empty or longer than 255 bytes.
bool encode_audio_frame_into(std::string_view name, std::span<const int16_t> samples,
                             std::string& out);

// A kind 2 frame, or none when the message is not a valid one.
std::optional<SpeechFrame> decode_speech_frame(std::string_view message);

}  // namespace halvik::worker
