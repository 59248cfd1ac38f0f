// End-to-end media frames from other members: trailer, ranges and
// decryption under the keys of two epochs. With the first byte's low bit
// set the rest is a frame our encryptor seals, then altered at one byte.

#include "discord_client/dave/frame_crypto.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace discord_client::dave;
  halvik::fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  const std::uint8_t flip = in.byte();
  const auto now = Clock::time_point{} + std::chrono::hours(1);
  auto old_key = std::make_shared<KeyRatchet>(Bytes(16, 0x11));
  auto new_key = std::make_shared<KeyRatchet>(Bytes(16, 0x22));
  FrameDecryptor decryptor;
  decryptor.add_ratchet(old_key, now);
  decryptor.add_ratchet(new_key, now);
  decryptor.set_passthrough(flags & 2, now);
  auto bytes = in.rest_bytes();
  Bytes frame(bytes.begin(), bytes.end());
  Bytes out;
  if (flags & 1) {
    FrameEncryptor encryptor;
    encryptor.set_ratchet(flags & 4 ? old_key : new_key);
    Bytes sealed;
    if (!encryptor.encrypt(frame.data(), frame.size(), sealed, now)) halvik::fuzz::fail();
    if (flags & 8 && !sealed.empty()) sealed[flip % sealed.size()] ^= 1 + (flags >> 4);
    auto outcome = decryptor.decrypt(sealed.data(), sealed.size(), out, now);
    if (!(flags & 8) && !is_silence_frame(sealed.data(), sealed.size()) &&
        (outcome != FrameDecryptor::Outcome::decrypted || out != frame))
      halvik::fuzz::fail();
    return 0;
  }
  (void)is_protocol_frame(frame.data(), frame.size());
  (void)decryptor.decrypt(frame.data(), frame.size(), out, now);
  (void)decryptor.decrypt(frame.data(), frame.size(), out, now + std::chrono::seconds(20));
  return 0;
}
