/*
 * Packs 16-bit samples into binary messages tagged 0x01 and unpacks messages tagged 0x02; in both,
 * a one-byte length and the name or id follow the tag.
 */
#include "worker/audio_frames.hpp"

#include <bit>
#include <cstring>

#include "base/text.hpp"

namespace halvik::worker {

bool encode_audio_frame_into(std::string_view name, std::span<const int16_t> samples,
                             std::string& out) {
  const size_t n = name.size();
  // The length must fit one byte; a refusal here leaves out untouched.
  if (n == 0 || n > 255) return false;
  // Name "ab" with 3 samples gives 2 + 2 + 6 = 10 bytes.
  out.resize(2 + n + 2 * samples.size());
  char* p = out.data();
  *p++ = 0x01;
  *p++ = static_cast<char>(static_cast<uint8_t>(n));
  std::memcpy(p, name.data(), n);
  p += n;
  if constexpr (std::endian::native == std::endian::little) {
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!samples.empty()) std::memcpy(p, samples.data(), 2 * samples.size());
  } else {
    for (int16_t s : samples) {
      const auto u = static_cast<uint16_t>(s);
      *p++ = static_cast<char>(u & 0xFF);
      *p++ = static_cast<char>(u >> 8);
    }
  }
  return true;
}

std::optional<std::string> encode_audio_frame(std::string_view name,
                                              std::span<const int16_t> samples) {
  std::string frame;
  if (!encode_audio_frame_into(name, samples, frame)) return std::nullopt;
  return frame;
}

std::optional<SpeechFrame> decode_speech_frame(std::string_view message) {
  if (message.size() < 2 || static_cast<uint8_t>(message[0]) != 0x02) return std::nullopt;
  // Without the cast, a signed char would turn lengths above 127 into huge sizes.
  const size_t n = static_cast<uint8_t>(message[1]);
  if (n == 0) return std::nullopt;
  // Tag, length and the 4-byte chunk number make 6; the payload may be empty.
  if (message.size() < 6 + n) return std::nullopt;
  std::string_view id = message.substr(2, n);
  if (!base::is_valid_utf8(id)) return std::nullopt;
  const auto* c = reinterpret_cast<const uint8_t*>(message.data() + 2 + n);
  const uint32_t chunk = static_cast<uint32_t>(c[0]) | (static_cast<uint32_t>(c[1]) << 8) |
                         (static_cast<uint32_t>(c[2]) << 16) | (static_cast<uint32_t>(c[3]) << 24);
  return SpeechFrame{std::string(id), chunk, std::string(message.substr(6 + n))};
}

}  // namespace halvik::worker
