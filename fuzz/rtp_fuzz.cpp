// Voice UDP datagrams: RTP and RTCP framing and transport decryption in both
// modes. With the first byte's low bit set the rest is sealed first (as the
// voice server would), so that the decrypted extension, payload and padding
// are read too; the delivered Opus lies inside the packet.

#include "discord_client/voice_receiver.hpp"
#include "discord_client/voice_rtp.hpp"
#include "discord_client/voice_transport_crypto.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace discord_client;
  halvik::fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  const TransportMode mode =
      flags & 2 ? TransportMode::kXChaCha20Poly1305RtpSize : TransportMode::kAes256GcmRtpSize;
  static const std::vector<std::uint8_t> key(kTransportKeySize, 0x5A);
  auto rx = TransportCipher::create(mode, key);
  auto tx = TransportCipher::create(mode, key);
  if (!rx || !tx) halvik::fuzz::fail();
  VoiceReceiver receiver(std::move(*rx));
  receiver.map_ssrc(0x01020304, 77);
  auto bytes = in.rest_bytes();
  std::vector<std::uint8_t> datagram(bytes.begin(), bytes.end());
  if (flags & 1) {
    auto header = parse_rtp_header(bytes);
    if (!header) return 0;
    std::vector<std::uint8_t> sealed;
    auto clear = bytes.first(header->unencrypted_size);
    auto secret = bytes.subspan(header->unencrypted_size);
    if (!tx->seal(clear, secret, 7, sealed)) halvik::fuzz::fail();
    datagram = std::move(sealed);
  }
  const VoiceReceiver::Sink sink = [](const RtpPacket& p) {
    auto opus = p.opus();
    if (!opus.empty() && (opus.data() < p.packet.data() ||
                          opus.data() + opus.size() > p.packet.data() + p.packet.size()))
      halvik::fuzz::fail();
  };
  receiver.process(datagram, sink);
  (void)is_rtcp(datagram);
  return 0;
}
